/*
 * Builds every Kuznyechik constant from the substitution pi at compile time: its inverse, the 32
 * key-schedule constants and the two round tables that merge substitution and linear map per byte
 * position. The linear map L is sixteen applications of the step R, a byte shift plus one GF(2^8)
 * linear combination computed with gf_mul. to_words packs each 16-byte result into the two-word
 * layout the SSE2 code loads. static_asserts stop the build if pi is not a permutation or if the
 * inverse map fails to undo L on a test vector.
 */
#include "crypto/kuznyechik_tables.h"

#include <cstddef>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the Kuznyechik tables assume a little-endian processor"
#endif

namespace cppcrypto {

namespace {

using bytes16 = std::array<uint8_t, 16>;

// The substitution pi of GOST R 34.12-2015, section 4.1.1.
constexpr std::array<uint8_t, 256> pi = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,
    233, 119, 240, 219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193,
    249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,  139, 1,   142, 79,
    5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,
    235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204,
    181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,  135,
    21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
    50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,
    223, 245, 36,  169, 62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,
    224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,  51,  10,  74,
    167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,
    7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137,
    225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,
    32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

// Correct only because pi is a permutation: each output value is hit exactly once, so every inv
// entry gets written.
constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& p)
{
    std::array<uint8_t, 256> inv{};
    for (size_t x = 0; x < 256; ++x)
        inv[p[x]] = static_cast<uint8_t>(x);
    return inv;
}

constexpr bool is_permutation(const std::array<uint8_t, 256>& p)
{
    // seen records each output byte; a repeat means two inputs share an image, and the table could
    // not be inverted.
    std::array<bool, 256> seen{};
    for (size_t x = 0; x < 256; ++x) {
        if (seen[p[x]])
            return false;
        seen[p[x]] = true;
    }
    return true;
}
static_assert(is_permutation(pi), "pi must be a permutation of the bytes");

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        // Multiplying a by x: when the top bit shifts out, the x^8 term is reduced by XORing 0xc3,
        // the polynomial's terms x^7 + x^6 + x + 1. b loses one bit per pass, so the loop runs at
        // most eight times.
        a = static_cast<uint8_t>((a & 0x80) ? ((a << 1) ^ 0xc3) : (a << 1));
        b >>= 1;
    }
    return r;
}

// The coefficients of the linear function l for a15 .. a0, i.e. for memory
// bytes 0 .. 15.
constexpr std::array<uint8_t, 16> l_coefficients = {148, 32, 133, 16, 194, 192, 1, 251,
                                                    1,   192, 194, 16, 133, 32, 148, 1};

// R(a15..a0) = l(a15..a0) || a15..a1.
constexpr bytes16 r_step(const bytes16& v)
{
    uint8_t l = 0;
    for (size_t k = 0; k < 16; ++k)
        l ^= gf_mul(l_coefficients[k], v[k]);
    bytes16 out{};
    // The new l goes to byte 0 (a15) and the old bytes move one place up, dropping byte 15 (a0).
    out[0] = l;
    for (size_t i = 1; i < 16; ++i)
        out[i] = v[i - 1];
    return out;
}

// R^-1(a15..a0) = a14..a0 || l(a14..a0, a15).
constexpr bytes16 r_step_inverse(const bytes16& v)
{
    bytes16 out{};
    for (size_t i = 0; i < 15; ++i)
        out[i] = v[i + 1];
    // The dropped a15 sits at byte 15 for now; since the coefficient for byte 15 is 1, the sum
    // below equals a15 XOR l of the other bytes, which is exactly the old byte 15.
    out[15] = v[0];
    uint8_t l = 0;
    for (size_t k = 0; k < 16; ++k)
        l ^= gf_mul(l_coefficients[k], out[k]);
    out[15] = l;
    return out;
}

constexpr bytes16 l_map(bytes16 v)
{
    for (int i = 0; i < 16; ++i)
        v = r_step(v);
    return v;
}

constexpr bytes16 l_map_inverse(bytes16 v)
{
    for (int i = 0; i < 16; ++i)
        v = r_step_inverse(v);
    return v;
}

constexpr kuz_block to_words(const bytes16& v)
{
    kuz_block b{};
    for (size_t k = 0; k < 16; ++k)
        b[k / 8] |= uint64_t(v[k]) << (8 * (k % 8));
    return b;
}

constexpr std::array<kuz_block, 32> make_constants()
{
    std::array<kuz_block, 32> c{};
    for (size_t i = 1; i <= 32; ++i) {
        bytes16 v{};
        v[15] = static_cast<uint8_t>(i);  // Vec128(i): a0 = i
        c[i - 1] = to_words(l_map(v));
    }
    return c;
}

// The round table of a linear map M and a substitution sub:
// table[j][x] = M(block with sub(x) at byte j). M is linear over GF(2), so it
// is applied once per bit position and each entry is a XOR of those images.
template <bool Inverse>
constexpr std::array<std::array<kuz_block, 256>, 16> make_round_table(const std::array<uint8_t, 256>& sub)
{
    std::array<std::array<kuz_block, 256>, 16> table{};
    for (size_t j = 0; j < 16; ++j) {
        // Linearity means only 8 L evaluations per byte position, 128 per table, instead of one
        // per entry, 4096 per table.
        std::array<kuz_block, 8> bit_image{};
        for (size_t bit = 0; bit < 8; ++bit) {
            bytes16 v{};
            v[j] = static_cast<uint8_t>(1u << bit);
            bit_image[bit] = to_words(Inverse ? l_map_inverse(v) : l_map(v));
        }
        for (size_t x = 0; x < 256; ++x) {
            kuz_block e{};
            for (size_t bit = 0; bit < 8; ++bit) {
                // Example: if sub[x] is 0x05, bits 0 and 2 are set and the entry is bit_image[0]
                // XOR bit_image[2].
                if (sub[x] & (1u << bit)) {
                    e[0] ^= bit_image[bit][0];
                    e[1] ^= bit_image[bit][1];
                }
            }
            table[j][x] = e;
        }
    }
    return table;
}

constexpr bool l_inverse_undoes_l()
{
    bytes16 v{};
    // Sixteen bytes of pi, at indices 0, 7, ..., 105, form the test vector; a mismatch in any byte
    // after the round trip fails the static_assert below.
    for (size_t k = 0; k < 16; ++k)
        v[k] = pi[k * 7];
    const bytes16 back = l_map_inverse(l_map(v));
    for (size_t k = 0; k < 16; ++k)
        if (back[k] != v[k])
            return false;
    return true;
}
static_assert(l_inverse_undoes_l(), "R^-1 must invert R");

}  // namespace

constexpr std::array<uint8_t, 256> S = pi;
constexpr std::array<uint8_t, 256> IS = invert(pi);
constexpr std::array<kuz_block, 32> C = make_constants();
// Each table is 16 x 256 entries of 16 bytes, 64 KiB; alignas(64) keeps every entry 16-byte
// aligned for the aligned loads in the round function.
alignas(64) constexpr std::array<std::array<kuz_block, 256>, 16> T = make_round_table<false>(pi);
alignas(64) constexpr std::array<std::array<kuz_block, 256>, 16> IT = make_round_table<true>(invert(pi));

}  // namespace cppcrypto
