// SHA-256 block function for processors with SSE2: the state stays in two
// 128-bit registers between blocks; the message words are byte-swapped into
// the stack frame and the schedule and rounds run in general registers.
#include "crypto/sha256_block_functions.h"

#include <cstring>
#include <emmintrin.h>

#pragma GCC push_options
#pragma GCC target("sse2")

#include "crypto/sha256_rounds.h"

using cppcrypto::SHA256_K;

#define SHA256_SSIG0(x) (SHA256_ROTR(x, 7) ^ SHA256_ROTR(x, 18) ^ ((x) >> 3))
#define SHA256_SSIG1(x) (SHA256_ROTR(x, 17) ^ SHA256_ROTR(x, 19) ^ ((x) >> 10))

void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t len)
{
    __m128i abcd = _mm_load_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 4));
    const uint32_t* const end = data + len / 4;

    do {
        // The blocks may start at any address, so the words are copied out.
        uint32_t w[16];
        std::memcpy(w, data, sizeof w);
        for (int t = 0; t < 16; ++t)
            w[t] = __builtin_bswap32(w[t]);

        alignas(16) uint32_t s[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(s), abcd);
        _mm_store_si128(reinterpret_cast<__m128i*>(s + 4), efgh);
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];

        for (int t = 0; t < 64; t += 8) {
            uint32_t wk[8];
            for (int j = 0; j < 8; ++j) {
                const int i = (t + j) & 15;
                if (t + j >= 16)
                    w[i] += SHA256_SSIG1(w[(i + 14) & 15]) + w[(i + 9) & 15] + SHA256_SSIG0(w[(i + 1) & 15]);
                wk[j] = w[i] + SHA256_K[t + j];
            }
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk + 4);
        }

        abcd = _mm_add_epi32(abcd, _mm_set_epi32(int(d), int(c), int(b), int(a)));
        efgh = _mm_add_epi32(efgh, _mm_set_epi32(int(h), int(g), int(f), int(e)));
        data += 16;
    } while (data < end);

    _mm_store_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_store_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

#pragma GCC pop_options
