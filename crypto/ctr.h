// Counter mode (NIST SP 800-38A) over any block cipher of this library.
//
// The keystream is the encryption of successive counter blocks; the counter
// block is one big-endian number, started from the initialisation vector
// followed by zero bytes. A message gives the same output whether it is
// processed in one call or in any sequence of calls after one init.
//
// Usage:
//   cppcrypto::ctr c(cppcrypto::kuznyechik{});
//   c.init(key, 32, iv, ivlen);      // throws std::invalid_argument on bad sizes
//   c.encrypt(in, len, out);         // decrypt is the same operation
#pragma once

#include "crypto/block_cipher.h"
#include "crypto/stream_cipher.h"

#include <memory>

namespace cppcrypto {

class ctr : public stream_cipher {
public:
    // Keeps its own clone of the cipher; the given object is not kept.
    explicit ctr(const block_cipher& cipher);
    ~ctr() override;

    size_t keysize() const override { return cipher_->keysize(); }
    size_t ivsize() const override { return cipher_->blocksize(); }
    stream_cipher* clone() const override { return new ctr(*cipher_); }
    void clear() override;
    // keylen must be at least keysize() / 8 (the cipher reads that many
    // bytes) and ivlen at most ivsize() / 8; anything else throws
    // std::invalid_argument and leaves the object unchanged.
    void init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen) override;
    // in and out may be the same buffer.
    void encrypt(const unsigned char* in, size_t len, unsigned char* out) override;
    void decrypt(const unsigned char* in, size_t len, unsigned char* out) override { encrypt(in, len, out); }

private:
    void increment_counter();
    void xor_block(const unsigned char* in, const unsigned char* keystream, unsigned char* out) const;

    std::unique_ptr<unsigned char[]> block_;  // the current keystream block
    std::unique_ptr<unsigned char[]> iv_;     // the counter block
    size_t pos = 0;                           // bytes of block_ already used
    size_t nb_;                               // block size in bytes
    std::unique_ptr<block_cipher> cipher_;
};

}  // namespace cppcrypto
