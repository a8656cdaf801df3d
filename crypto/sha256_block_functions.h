// The SHA-256 block functions: each compresses whole 64-byte blocks into the
// eight state words H0..H7 (in the processor's byte order), reading the
// message words big-endian. All of them give exactly the compression of
// FIPS 180-4; they differ in speed and in the instruction sets they need:
//
//   sha256_transform_portable  any processor
//   X86_SHA256_HashBlocks      SSE2; len in bytes, a positive multiple of 64;
//                              the state must be 16-byte aligned
//   sha256_sse4                SSE4.1
//   sha256_rorx                AVX2 and BMI2, two blocks per pass
//
// The processor-specific functions must only be called when cpu_info says
// the processor (and, for AVX2, the operating system) supports them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cppcrypto {

// The 64 round constants of FIPS 180-4 section 4.2.2.
extern const uint32_t SHA256_K[64];

void sha256_transform_portable(uint32_t* state, const void* blocks, uint64_t num_blks);

}  // namespace cppcrypto

void sha256_sse4(void* blocks, uint32_t* state, uint64_t num_blks);
void sha256_rorx(void* blocks, uint32_t* state, uint64_t num_blks);
void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t len);
