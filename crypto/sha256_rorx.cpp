// SHA-256 block function for processors with AVX2 and BMI2. Two consecutive
// blocks are loaded into the two 128-bit halves of 256-bit registers and
// their message schedules are computed together; the scheduled words plus
// constants of both go to the stack frame. The rounds of the first block run
// beside the schedule, then the rounds of the second block run from the
// stored words. The rounds use the BMI2 rotate (rorx), which leaves the
// flags and its source alone. A last odd block is processed alone.
#include "crypto/sha256_block_functions.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

#include "crypto/sha256_rounds.h"

using cppcrypto::SHA256_K;

namespace {

inline __m256i ror32(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// sigma1 of the words in 32-bit lanes 0 and 2 of each half (duplicated into
// lanes 1 and 3), results in lanes 0 and 1 of each half.
inline __m256i small_sigma1_pair(__m256i d)
{
    const __m256i s = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(d, 17), _mm256_srli_epi64(d, 19)),
                                       _mm256_srli_epi32(d, 10));
    return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// W[t..t+3] of both blocks from W[t-16..t-1] held in x0..x3.
inline __m256i next_schedule(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
    const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
    const __m256i s0 =
        _mm256_xor_si256(_mm256_xor_si256(ror32(w15, 7), ror32(w15, 18)), _mm256_srli_epi32(w15, 3));
    __m256i w = _mm256_add_epi32(_mm256_add_epi32(x0, s0), w7);
    const __m256i lo = small_sigma1_pair(_mm256_shuffle_epi32(x3, _MM_SHUFFLE(3, 3, 2, 2)));
    w = _mm256_add_epi32(w, _mm256_blend_epi32(_mm256_setzero_si256(), lo, 0x33));
    const __m256i hi = small_sigma1_pair(_mm256_shuffle_epi32(w, _MM_SHUFFLE(1, 1, 0, 0)));
    return _mm256_add_epi32(w, _mm256_bslli_epi128(hi, 8));
}

// Constants t..t+3 in both halves.
inline __m256i load_k2(int t)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + t)));
}

inline __m256i load_pair(const unsigned char* first, const unsigned char* second, __m256i flip)
{
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    return _mm256_shuffle_epi8(v, flip);
}

}  // namespace

void sha256_rorx(void* blocks, uint32_t* state, uint64_t num_blks)
{
    if (num_blks == 0)
        return;
    const __m256i flip = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                         12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const unsigned char* p = static_cast<const unsigned char*>(blocks);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Group i of four rounds: wk[8i..8i+3] first block, wk[8i+4..8i+7] second.
    alignas(32) uint32_t wk[128];

    while (num_blks > 0) {
        const bool pair = num_blks >= 2;
        // A lone block fills both halves; the second half is then unused.
        const unsigned char* q = pair ? p + 64 : p;
        __m256i x0 = load_pair(p, q, flip);
        __m256i x1 = load_pair(p + 16, q + 16, flip);
        __m256i x2 = load_pair(p + 32, q + 32, flip);
        __m256i x3 = load_pair(p + 48, q + 48, flip);

        // First block: rounds 0..47 beside the schedule of both blocks.
        for (int t = 0; t < 48; t += 8) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * t), _mm256_add_epi32(x0, load_k2(t)));
            const __m256i x4 = next_schedule(x0, x1, x2, x3);
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk + 2 * t);
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * t + 8), _mm256_add_epi32(x1, load_k2(t + 4)));
            const __m256i x5 = next_schedule(x1, x2, x3, x4);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk + 2 * t + 8);
            x0 = x2;
            x1 = x3;
            x2 = x4;
            x3 = x5;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 96), _mm256_add_epi32(x0, load_k2(48)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 104), _mm256_add_epi32(x1, load_k2(52)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 112), _mm256_add_epi32(x2, load_k2(56)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 120), _mm256_add_epi32(x3, load_k2(60)));
        for (int t = 48; t < 64; t += 8) {
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk + 2 * t);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk + 2 * t + 8);
        }
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
        if (!pair)
            break;

        // Second block, from the stored schedule.
        for (int t = 0; t < 64; t += 8) {
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk + 2 * t + 4);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, wk + 2 * t + 12);
        }
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;

        p += 128;
        num_blks -= 2;
    }
    _mm256_zeroupper();
}

#pragma GCC pop_options
