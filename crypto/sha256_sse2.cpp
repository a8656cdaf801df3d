// SHA-256 block function for processors with SSE2: the state stays in two
// 128-bit registers between blocks; the message words are byte-swapped into
// the stack frame, and the schedule and the rounds run in general registers.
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
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + len;

    // At least one block; the end is tested after each.
    do {
        // The blocks may start at any address, so the words are copied out.
        uint32_t w[64];
        std::memcpy(w, p, 64);
        for (int t = 0; t < 16; ++t)
            w[t] = __builtin_bswap32(w[t]);
        for (int t = 16; t < 64; ++t)
            w[t] = w[t - 16] + SHA256_SSIG0(w[t - 15]) + w[t - 7] + SHA256_SSIG1(w[t - 2]);
        for (int t = 0; t < 64; ++t)
            w[t] += SHA256_K[t];

        alignas(16) uint32_t s[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(s), abcd);
        _mm_store_si128(reinterpret_cast<__m128i*>(s + 4), efgh);
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint32_t bc, ab, bc_and, ab_and;
        SHA256_START_HELPERS(b, c, bc, bc_and);
        for (int t = 0; t < 64; t += 8) {
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, w + t, bc, ab, bc_and, ab_and);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, w + t + 4, bc, ab, bc_and, ab_and);
        }

        abcd = _mm_add_epi32(abcd, _mm_set_epi32(int(d), int(c), int(b), int(a)));
        efgh = _mm_add_epi32(efgh, _mm_set_epi32(int(h), int(g), int(f), int(e)));
        p += 64;
    } while (p < end);

    _mm_store_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_store_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

#pragma GCC pop_options
