// SHA-256 block function for processors with AVX2 and BMI2. Two consecutive
// blocks are loaded into the two 128-bit halves of 256-bit registers and
// their message schedules are computed together; the scheduled words plus
// constants of both go to the stack frame. The rounds of the first block and
// then of the second run from the stored words in general registers, using
// the BMI2 rotate (rorx), which leaves its source alone.
//
// The schedule of the next pair is computed while this pair's 128 rounds
// run, one group of four words per eight rounds, so that the vector work is
// spread evenly among the rounds instead of crowding the first block's. A
// last odd block is processed alone.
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

// The message-schedule window of one pair of blocks: W[t-16..t-1] of both.
struct schedule_window {
    __m256i x0, x1, x2, x3;
};

inline void load_window(schedule_window& s, const unsigned char* first, const unsigned char* second, __m256i flip)
{
    s.x0 = load_pair(first, second, flip);
    s.x1 = load_pair(first + 16, second + 16, flip);
    s.x2 = load_pair(first + 32, second + 32, flip);
    s.x3 = load_pair(first + 48, second + 48, flip);
}

// Stores group i (words 4i..4i+3 of both blocks, plus constants) to wk;
// groups 0..3 are the message itself, later ones extend the window.
inline void produce_group(schedule_window& s, int i, uint32_t* wk)
{
    __m256i v;
    switch (i) {
    case 0: v = s.x0; break;
    case 1: v = s.x1; break;
    case 2: v = s.x2; break;
    case 3: v = s.x3; break;
    default:
        v = next_schedule(s.x0, s.x1, s.x2, s.x3);
        s.x0 = s.x1;
        s.x1 = s.x2;
        s.x2 = s.x3;
        s.x3 = v;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * i), _mm256_add_epi32(v, load_k2(4 * i)));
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
    // Scheduled words plus constants of the pair being hashed (cur) and of
    // the next pair (nxt). Group i: first block at 8i..8i+3, second at
    // 8i+4..8i+7.
    alignas(32) uint32_t wk_a[128];
    alignas(32) uint32_t wk_b[128];
    uint32_t* cur = wk_a;
    uint32_t* nxt = wk_b;

    schedule_window s;
    load_window(s, p, num_blks >= 2 ? p + 64 : p, flip);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
        produce_group(s, i, cur);

    for (;;) {
        const bool pair = num_blks >= 2;
        const uint64_t left = num_blks - (pair ? 2 : 1);
        const unsigned char* np = p + (pair ? 128 : 64);
        // The next pair's schedule is computed beside this pair's rounds,
        // one group per eight rounds. Without a next pair the current
        // blocks are read again and the result is not used.
        if (left > 0)
            load_window(s, np, left >= 2 ? np + 64 : np, flip);
        else
            load_window(s, p, p, flip);

        uint32_t bc, ab, bc_and, ab_and;
        SHA256_START_HELPERS(b, c, bc, bc_and);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, cur + 16 * i, bc, ab, bc_and, ab_and);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, cur + 16 * i + 8, bc, ab, bc_and, ab_and);
            produce_group(s, i, nxt);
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

        SHA256_START_HELPERS(b, c, bc, bc_and);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            SHA256_ROUNDS4(a, b, c, d, e, f, g, h, cur + 16 * i + 4, bc, ab, bc_and, ab_and);
            SHA256_ROUNDS4(e, f, g, h, a, b, c, d, cur + 16 * i + 12, bc, ab, bc_and, ab_and);
            produce_group(s, 8 + i, nxt);
        }
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;

        if (left == 0)
            break;
        p = np;
        num_blks = left;
        uint32_t* t = cur;
        cur = nxt;
        nxt = t;
    }
    _mm256_zeroupper();
}

#pragma GCC pop_options
