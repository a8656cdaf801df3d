// SHA-256 and SHA-224 (FIPS 180-4).
//
// Whole 64-byte blocks are compressed straight from the caller's data by a
// block function chosen once, in the constructor, from the processor's
// features; only the head and tail of a message pass through the block
// buffer. The choice changes speed only, never the digest.
#pragma once

#include "crypto/aligned_pod_array.h"
#include "crypto/cpuinfo.h"
#include "crypto/crypto_hash.h"

#include <array>
#include <cstdint>
#include <functional>

namespace cppcrypto {

// Which block function serves a processor.
enum class sha256_block_path {
    portable,  // sha256_transform_portable
    sse2,      // X86_SHA256_HashBlocks
    sse41,     // sha256_sse4
    avx2,      // sha256_rorx for two or more blocks, sha256_sse4 for one
};

// The choice of block function: a pure function of the feature record.
sha256_block_path select_sha256_block_path(const cpu_info::cpu_info_impl& features);

class sha256 : public crypto_hash {
public:
    // Chooses the block function from this processor's features.
    sha256();
    // Chooses the block function from the given record (which must not claim
    // more than the processor has).
    explicit sha256(const cpu_info::cpu_info_impl& features);
    ~sha256() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;
    size_t hashsize() const override { return 256; }
    size_t blocksize() const override { return 512; }
    crypto_hash* clone() const override { return new sha256; }
    void clear() override;

    // The block function in use.
    sha256_block_path block_path() const { return path_; }

protected:
    // Starts a message from the given initial hash value.
    void start(const uint32_t (&initial)[8]);

private:
    void transform(void* blocks, uint64_t num_blks);

    std::function<void(void*, uint64_t)> transfunc;
    aligned_pod_array<uint32_t, 8, 32> H;
    std::array<unsigned char, 64> m{};
    size_t pos = 0;
    uint64_t total = 0;
    sha256_block_path path_;
};

class sha224 : public sha256 {
public:
    sha224() = default;
    explicit sha224(const cpu_info::cpu_info_impl& features) : sha256(features) {}
    ~sha224() override = default;

    void init() override;
    size_t hashsize() const override { return 224; }
    crypto_hash* clone() const override { return new sha224; }
};

}  // namespace cppcrypto
