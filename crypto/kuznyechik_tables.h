// The constant tables of Kuznyechik (GOST R 34.12-2015).
//
// Only the substitution pi is written out, as the standard prints it; its
// inverse, the key-schedule constants and the two 64 KiB round tables are
// computed by the compiler from pi and the linear map L, so they are fixed
// data in the program and cannot drift from the standard's definitions.
//
// A 128-bit value a15..a0 of the standard is stored with a15 at byte 0; a
// kuz_block holds those 16 bytes as two 64-bit words loaded in memory order
// (bytes 0-7 in w[0], 8-15 in w[1], on this little-endian platform).
#pragma once

#include <array>
#include <cstdint>

namespace cppcrypto {

using kuz_block = std::array<uint64_t, 2>;

// pi and its inverse.
extern const std::array<uint8_t, 256> S;
extern const std::array<uint8_t, 256> IS;
// C[i - 1] = L(Vec128(i)), the iteration constants C1..C32.
extern const std::array<kuz_block, 32> C;
// T[j][x] = L(block with pi(x) at byte j, zero elsewhere).
alignas(64) extern const std::array<std::array<kuz_block, 256>, 16> T;
// IT[j][x] = L^-1(block with pi^-1(x) at byte j, zero elsewhere).
alignas(64) extern const std::array<std::array<kuz_block, 256>, 16> IT;

}  // namespace cppcrypto
