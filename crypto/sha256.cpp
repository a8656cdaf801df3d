/*
 * Computes SHA-256 and SHA-224 digests. The constructor picks a block function from the processor
 * features and wraps it in transfunc, bound to this object's state words H. update compresses
 * whole 64-byte blocks straight from the caller's data, buffers only partial blocks in m and
 * counts the message length in bits in total. final pads, appends that length and writes the state
 * out big-endian. sha224 shares all of this and differs only in its initial state and in hashsize,
 * which makes final copy 28 bytes instead of 32.
 */
#include "crypto/sha256.h"

#include "crypto/secure_wipe.h"
#include "crypto/sha256_block_functions.h"

#include <cstring>

namespace cppcrypto {

const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

const uint32_t sha256_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

const uint32_t sha224_initial[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};

// n must lie in 1..31, since a shift by 32 is undefined; every call here uses 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void sha256_transform_portable(uint32_t* state, const void* blocks, uint64_t num_blks)
{
    const unsigned char* p = static_cast<const unsigned char*>(blocks);
    for (uint64_t blk = 0; blk < num_blks; ++blk, p += 64) {
        uint32_t w[64];
        // The first 16 schedule words are the block's bytes read big-endian; the other 48 are
        // mixed from earlier words.
        for (int t = 0; t < 16; ++t)
            w[t] = load_be32(p + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            // All sums wrap modulo 2^32 through uint32_t arithmetic, as the algorithm requires.
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                SHA256_K[t] + w[t];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the working variables back into the state chains this block onto the next;
        // num_blks of zero leaves state untouched.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

sha256_block_path select_sha256_block_path(const cpu_info::cpu_info_impl& f)
{
    // The AVX2 function uses 256-bit registers, which only work when the OS
    // saves their state; its single blocks go to the SSE4.1 function.
    if (f.avx2() && f.bmi2() && f.os_avx_state() && f.sse41())
        return sha256_block_path::avx2;
    if (f.sse41())
        return sha256_block_path::sse41;
    if (f.sse2())
        return sha256_block_path::sse2;
    return sha256_block_path::portable;
}

sha256::sha256() : sha256(cpu_info::features()) {}

sha256::sha256(const cpu_info::cpu_info_impl& features) : path_(select_sha256_block_path(features))
{
    // The state block never moves, so its address can be captured here.
    uint32_t* state = H;
    switch (path_) {
    case sha256_block_path::avx2:
        transfunc = [state](void* blocks, uint64_t n) {
            // n of 0 or 1 goes to sha256_sse4, so sha256_rorx only ever gets two or more blocks.
            if (n <= 1)
                sha256_sse4(blocks, state, n);
            else
                sha256_rorx(blocks, state, n);
        };
        break;
    case sha256_block_path::sse41:
        transfunc = [state](void* blocks, uint64_t n) { sha256_sse4(blocks, state, n); };
        break;
    case sha256_block_path::sse2:
        transfunc = [state](void* blocks, uint64_t n) {
            // This function takes a byte count, not a block count: 3 blocks become 192 bytes.
            X86_SHA256_HashBlocks(state, static_cast<const uint32_t*>(blocks), n * 64);
        };
        break;
    case sha256_block_path::portable:
        // The portable path captures this rather than the state pointer and reaches H through
        // transform.
        transfunc = [this](void* blocks, uint64_t n) { transform(blocks, n); };
        break;
    }
}

sha256::~sha256()
{
    clear();
}

void sha256::transform(void* blocks, uint64_t num_blks)
{
    sha256_transform_portable(H, blocks, num_blks);
}

void sha256::start(const uint32_t (&initial)[8])
{
    std::memcpy(H.get(), initial, sizeof initial);
    pos = 0;
    total = 0;
}

void sha256::init()
{
    start(sha256_initial);
}

void sha256::update(const unsigned char* data, size_t len)
{
    // Example: pos 40, len 100: 24 bytes complete the buffered block, leaving 76; one whole block
    // is compressed straight from data, and the last 12 bytes are buffered with pos 12. If pos +
    // len stays below 64, the input is only appended.
    if (pos != 0 && pos + len >= 64) {
        const size_t head = 64 - pos;
        std::memcpy(m.data() + pos, data, head);
        transfunc(m.data(), 1);
        // total counts bits, so each byte adds 8.
        total += uint64_t(head) * 8;
        data += head;
        len -= head;
        pos = 0;
    }
    if (len >= 64) {
        const size_t blocks = len / 64;
        transfunc(const_cast<unsigned char*>(data), blocks);
        total += uint64_t(blocks) * 64 * 8;
        data += blocks * 64;
        len %= 64;
    }
    if (len > 0) {
        std::memcpy(m.data() + pos, data, len);
        pos += len;
        total += uint64_t(len) * 8;
    }
}

void sha256::final(unsigned char* hash)
{
    // update leaves pos below 64, so the 0x80 byte fits in the buffer.
    m[pos++] = 0x80;
    // The last 8 bytes of a block hold the length; past 56 there is no room, so this block is
    // closed with zeros and the length goes in one more block. pos 55 before the 0x80 still fits,
    // 56 does not.
    if (pos > 56) {
        std::memset(m.data() + pos, 0, 64 - pos);
        transfunc(m.data(), 1);
        pos = 0;
        std::memset(m.data(), 0, 56);
    } else {
        std::memset(m.data() + pos, 0, 56 - pos);
    }
    for (int i = 0; i < 8; ++i)
        m[56 + i] = static_cast<unsigned char>(total >> (56 - 8 * i));
    transfunc(m.data(), 1);

    uint32_t* state = H;
    for (int i = 0; i < 8; ++i) {
        const uint32_t v = state[i];
        // Each state word is rewritten in place as big-endian bytes, so H no longer holds a usable
        // state and a new message needs init again.
        unsigned char* b = reinterpret_cast<unsigned char*>(state + i);
        b[0] = static_cast<unsigned char>(v >> 24);
        b[1] = static_cast<unsigned char>(v >> 16);
        b[2] = static_cast<unsigned char>(v >> 8);
        b[3] = static_cast<unsigned char>(v);
    }
    // hashsize() is virtual: sha256 copies all 32 bytes, sha224 the first 28.
    std::memcpy(hash, state, hashsize() / 8);
}

void sha256::clear()
{
    // pos and total are left as they are; start resets them on the next init.
    secure_wipe(H.get(), 8 * sizeof(uint32_t));
    secure_wipe(m.data(), m.size());
}

void sha224::init()
{
    // Only the starting state differs from SHA-256; compression and padding are shared.
    start(sha224_initial);
}

}  // namespace cppcrypto
