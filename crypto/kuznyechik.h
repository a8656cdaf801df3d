// Kuznyechik, the 128-bit block cipher of GOST R 34.12-2015 (RFC 7801),
// with a 256-bit key.
//
// One round is sixteen lookups in a 64 KiB table that combines the
// substitution and the linear map, XORed together. Decryption moves the
// inverse linear map into its round keys once, in init, so its rounds cost
// the same. Keys prepared for one direction serve that direction only.
#pragma once

#include "crypto/block_cipher.h"

#include <cstdint>

namespace cppcrypto {

class kuznyechik : public block_cipher {
public:
    kuznyechik() = default;
    ~kuznyechik() override;

    size_t blocksize() const override { return 128; }
    size_t keysize() const override { return 256; }
    block_cipher* clone() const override { return new kuznyechik; }
    void clear() override;
    // key: 32 bytes. Always returns true.
    bool init(const unsigned char* key, direction dir) override;
    // in and out may be the same block.
    void encrypt_block(const unsigned char* in, unsigned char* out) override;
    void decrypt_block(const unsigned char* in, unsigned char* out) override;
    // Several blocks interleaved, for the throughput of counter mode.
    void encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n) override;

    // The round keys K1..K10 as prepared by init (for decryption, K2..K10
    // are held through the inverse linear map).
    const uint64_t (&round_keys() const)[10][2] { return rk; }

private:
    uint64_t rk[10][2] = {};
};

}  // namespace cppcrypto
