// HMAC (RFC 2104) over any hash of this library.
//
// The padded keys are built once, in the constructor; every message starts
// from them. The hmac owns its own clone of the hash it was built from, so
// the caller's hash object may end right after construction. clear() drops the
// message state and keeps the key; the destructor wipes the padded keys too.
#pragma once

#include "crypto/crypto_hash.h"

#include <memory>
#include <string>

namespace cppcrypto {

class hmac : public crypto_hash {
public:
    hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen);
    hmac(const crypto_hash& hash, const std::string& key);
    ~hmac() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;
    size_t hashsize() const override { return hash_->hashsize(); }
    size_t blocksize() const override { return hash_->blocksize(); }
    // A new hmac with the same padded keys over a clone of the hash.
    crypto_hash* clone() const override;
    // Wipes the hash state; the padded keys stay.
    void clear() override;

private:
    void construct(const unsigned char* key, size_t keylen);

    std::unique_ptr<unsigned char[]> ipad_;
    std::unique_ptr<unsigned char[]> opad_;
    std::unique_ptr<crypto_hash> hash_;
};

}  // namespace cppcrypto
