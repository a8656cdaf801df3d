/*
 * Encrypts and decrypts Kuznyechik blocks in SSE2 registers, each round being sixteen lookups in
 * the round table T or IT plus a round-key XOR. init runs the key schedule into rk and, for
 * decryption, passes K2..K10 through the inverse linear map. encrypt_block, decrypt_block and
 * encrypt_blocks only read rk, so init must run first, with the direction they match.
 * encrypt_blocks applies encrypt_block's rounds to four blocks at once, then handles what is left
 * one block at a time.
 */
#include "crypto/kuznyechik.h"

#include "crypto/kuznyechik_tables.h"
#include "crypto/secure_wipe.h"

#include <cstring>
#include <emmintrin.h>

namespace cppcrypto {

namespace {

inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(unsigned char* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i key(const uint64_t (&k)[2])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
}

inline __m128i key(const kuz_block& k)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.data()));
}

// An aligned load: it relies on every table entry starting on a 16-byte boundary, which the
// alignas(64) on T and IT and the 16-byte kuz_block give.
inline __m128i entry(const std::array<std::array<kuz_block, 256>, 16>& table, size_t j, uint64_t byte)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table[j][byte].data()));
}

// XOR of table[j][byte j of x] over the sixteen byte positions.
inline __m128i table_round(const std::array<std::array<kuz_block, 256>, 16>& table, __m128i x)
{
    // lo holds bytes 0-7 and hi bytes 8-15 of x, so (lo >> 8k) & 0xff is byte k; the top byte
    // needs no mask after the shift by 56.
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    // Two accumulators, a for bytes 0-7 and b for bytes 8-15, split the sixteen XORs into two
    // independent chains that are joined only at the end.
    __m128i a = _mm_xor_si128(entry(table, 0, lo & 0xff), entry(table, 1, (lo >> 8) & 0xff));
    __m128i b = _mm_xor_si128(entry(table, 8, hi & 0xff), entry(table, 9, (hi >> 8) & 0xff));
    a = _mm_xor_si128(a, entry(table, 2, (lo >> 16) & 0xff));
    b = _mm_xor_si128(b, entry(table, 10, (hi >> 16) & 0xff));
    a = _mm_xor_si128(a, entry(table, 3, (lo >> 24) & 0xff));
    b = _mm_xor_si128(b, entry(table, 11, (hi >> 24) & 0xff));
    a = _mm_xor_si128(a, entry(table, 4, (lo >> 32) & 0xff));
    b = _mm_xor_si128(b, entry(table, 12, (hi >> 32) & 0xff));
    a = _mm_xor_si128(a, entry(table, 5, (lo >> 40) & 0xff));
    b = _mm_xor_si128(b, entry(table, 13, (hi >> 40) & 0xff));
    a = _mm_xor_si128(a, entry(table, 6, (lo >> 48) & 0xff));
    b = _mm_xor_si128(b, entry(table, 14, (hi >> 48) & 0xff));
    a = _mm_xor_si128(a, entry(table, 7, lo >> 56));
    b = _mm_xor_si128(b, entry(table, 15, hi >> 56));
    return _mm_xor_si128(a, b);
}

// LS(x) = L(S(x)).
inline __m128i ls(__m128i x)
{
    return table_round(T, x);
}

// ILS(x) = L^-1(S^-1(x)).
inline __m128i ils(__m128i x)
{
    return table_round(IT, x);
}

// L^-1(x): IT holds L^-1 of pi^-1, so pi first cancels the substitution.
inline __m128i ilss(__m128i x)
{
    alignas(16) unsigned char b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), x);
    // Applying pi first cancels the pi^-1 built into IT: IT[j][pi(v)] is L^-1 of v at byte j, so
    // the result is L^-1(x) with no substitution.
    for (auto& v : b)
        v = S[v];
    return ils(_mm_load_si128(reinterpret_cast<const __m128i*>(b)));
}

inline void put_key(uint64_t (&k)[2], __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(k), v);
}

}  // namespace

kuznyechik::~kuznyechik()
{
    clear();
}

void kuznyechik::clear()
{
    secure_wipe(rk, sizeof rk);
}

bool kuznyechik::init(const unsigned char* k, direction dir)
{
    // The first 16 key bytes are K1 and the next 16 are K2; they become the first two round keys
    // unchanged.
    __m128i a1 = load(k);       // K1
    __m128i a0 = load(k + 16);  // K2
    put_key(rk[0], a1);
    put_key(rk[1], a0);
    // 32 Feistel rounds F[C1]..F[C32], two per step without swapping
    // halves; every eight rounds give the next pair of round keys.
    for (int i = 0; i < 32; i += 2) {
        // Each line is one Feistel round, and the half just computed feeds the next, so after the
        // pair a1 holds the newer half and a0 the older, the same as two rounds with swaps.
        a0 = _mm_xor_si128(a0, ls(_mm_xor_si128(a1, key(C[i]))));
        a1 = _mm_xor_si128(a1, ls(_mm_xor_si128(a0, key(C[i + 1]))));
        // After rounds 8, 16, 24 and 32 (i = 6, 14, 22, 30) the halves are the next round-key
        // pair: i = 6 writes rk[2] and rk[3], i = 30 writes rk[8] and rk[9].
        if (i % 8 == 6) {
            put_key(rk[2 + i / 4 - 1], a1);
            put_key(rk[2 + i / 4], a0);
        }
    }
    // K1 stays as it is because decryption XORs it after the final inverse substitution, outside
    // any linear map.
    if (dir == decryption) {
        for (int i = 1; i < 10; ++i)
            put_key(rk[i], ilss(key(rk[i])));
    }
    return true;
}

void kuznyechik::encrypt_block(const unsigned char* in, unsigned char* out)
{
    __m128i x = _mm_xor_si128(load(in), key(rk[0]));
    for (int i = 1; i < 10; ++i)
        x = _mm_xor_si128(ls(x), key(rk[i]));
    store(out, x);
}

void kuznyechik::decrypt_block(const unsigned char* in, unsigned char* out)
{
    // ilss gives L^-1(c), and XOR with the stored L^-1(K10) equals L^-1(c XOR K10) by linearity;
    // each ils step then undoes one substitution and linear map, its key already in the
    // inverse-mapped form.
    __m128i y = _mm_xor_si128(ilss(load(in)), key(rk[9]));
    for (int i = 8; i >= 1; --i)
        y = _mm_xor_si128(ils(y), key(rk[i]));
    alignas(16) unsigned char b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), y);
    // The last step has no linear map, so only pi^-1 is undone byte by byte before the plain K1 is
    // XORed in.
    for (auto& v : b)
        v = IS[v];
    store(out, _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b)), key(rk[0])));
}

void kuznyechik::encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n)
{
    // Four independent blocks per pass keep more table loads in flight.
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        const __m128i k0 = key(rk[0]);
        __m128i x0 = _mm_xor_si128(load(in), k0);
        __m128i x1 = _mm_xor_si128(load(in + 16), k0);
        __m128i x2 = _mm_xor_si128(load(in + 32), k0);
        __m128i x3 = _mm_xor_si128(load(in + 48), k0);
        for (int i = 1; i < 10; ++i) {
            const __m128i ki = key(rk[i]);
            x0 = _mm_xor_si128(ls(x0), ki);
            x1 = _mm_xor_si128(ls(x1), ki);
            x2 = _mm_xor_si128(ls(x2), ki);
            x3 = _mm_xor_si128(ls(x3), ki);
        }
        store(out, x0);
        store(out + 16, x1);
        store(out + 32, x2);
        store(out + 48, x3);
    }
    // The zero to three blocks left over take the single-block path, which gives the same output
    // per block.
    for (; n > 0; --n, in += 16, out += 16)
        encrypt_block(in, out);
}

}  // namespace cppcrypto
