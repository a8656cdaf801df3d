// SHA-256 block function for processors with SSE4.1: the message words are
// loaded with a byte shuffle, the schedule is extended four words at a time
// in 128-bit registers, and the rounds run in general registers from the
// scheduled words plus constants stored in the stack frame.
#include "crypto/sha256_block_functions.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "crypto/sha256_rounds.h"

using cppcrypto::SHA256_K;

namespace {

inline __m128i ror32(__m128i x, int n)
{
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

// sigma1 of the two words in 32-bit lanes 0 and 2 of d, each duplicated into
// the upper lane of its 64-bit half so that a 64-bit shift acts as a rotate;
// the results come back in lanes 0 and 1.
inline __m128i small_sigma1_pair(__m128i d)
{
    const __m128i s = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(d, 17), _mm_srli_epi64(d, 19)),
                                    _mm_srli_epi32(d, 10));
    return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// W[t..t+3] from W[t-16..t-1] held in x0..x3.
inline __m128i next_schedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);  // W[t-15..t-12]
    const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);   // W[t-7..t-4]
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(ror32(w15, 7), ror32(w15, 18)), _mm_srli_epi32(w15, 3));
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, s0), w7);
    // W[t] and W[t+1] need sigma1 of W[t-2] and W[t-1] (lanes 2 and 3 of x3).
    const __m128i lo = small_sigma1_pair(_mm_shuffle_epi32(x3, _MM_SHUFFLE(3, 3, 2, 2)));
    w = _mm_add_epi32(w, _mm_move_epi64(lo));
    // W[t+2] and W[t+3] need sigma1 of the W[t] and W[t+1] just made.
    const __m128i hi = small_sigma1_pair(_mm_shuffle_epi32(w, _MM_SHUFFLE(1, 1, 0, 0)));
    return _mm_add_epi32(w, _mm_slli_si128(hi, 8));
}

inline __m128i load_k(int t)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + t));
}

}  // namespace

void sha256_sse4(void* blocks, uint32_t* state, uint64_t num_blks)
{
    if (num_blks == 0)
        return;
    const __m128i flip = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const unsigned char* p = static_cast<const unsigned char*>(blocks);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    for (uint64_t blk = 0; blk < num_blks; ++blk, p += 64) {
        const __m128i* in = reinterpret_cast<const __m128i*>(p);
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), flip);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), flip);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), flip);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), flip);
        alignas(16) uint32_t wk0[4];
        alignas(16) uint32_t wk1[4];
        uint32_t bc, ab, bc_and, ab_and;
        SHA256_START_HELPERS(b, c, bc, bc_and);

        // Rounds 0..47: each group of four rounds beside the schedule of the
        // group twelve words ahead.
        for (int t = 0; t < 48; t += 8) {
            _mm_store_si128(reinterpret_cast<__m128i*>(wk0), _mm_add_epi32(x0, load_k(t)));
            __m128i x4 = next_schedule(x0, x1, x2, x3);
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk0, bc, ab, bc_and, ab_and);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk1), _mm_add_epi32(x1, load_k(t + 4)));
            __m128i x5 = next_schedule(x1, x2, x3, x4);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk1, bc, ab, bc_and, ab_and);
            x0 = x2;
            x1 = x3;
            x2 = x4;
            x3 = x5;
        }
        // Rounds 48..63 use the last four scheduled groups.
        _mm_store_si128(reinterpret_cast<__m128i*>(wk0), _mm_add_epi32(x0, load_k(48)));
        SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk0, bc, ab, bc_and, ab_and);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk1), _mm_add_epi32(x1, load_k(52)));
        SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk1, bc, ab, bc_and, ab_and);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk0), _mm_add_epi32(x2, load_k(56)));
        SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk0, bc, ab, bc_and, ab_and);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk1), _mm_add_epi32(x3, load_k(60)));
        SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk1, bc, ab, bc_and, ab_and);

        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
}

#pragma GCC pop_options
