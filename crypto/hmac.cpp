#include "crypto/hmac.h"

#include "crypto/secure_wipe.h"

#include <cstring>

namespace cppcrypto {

hmac::hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen) : hash_(hash.clone())
{
    construct(key, keylen);
}

hmac::hmac(const crypto_hash& hash, const std::string& key) : hash_(hash.clone())
{
    construct(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

hmac::~hmac()
{
    // The object ends: its key material goes with it.
    clear();
    const size_t b = blocksize() / 8;
    secure_wipe(ipad_.get(), b);
    secure_wipe(opad_.get(), b);
}

void hmac::construct(const unsigned char* key, size_t keylen)
{
    const size_t b = blocksize() / 8;
    ipad_.reset(new unsigned char[b]());
    opad_.reset(new unsigned char[b]());
    if (keylen > b) {
        // A key longer than the block is replaced by its hash.
        hash_->hash_string(key, keylen, ipad_.get());
        std::memcpy(opad_.get(), ipad_.get(), hashsize() / 8);
    } else if (keylen > 0) {
        std::memcpy(ipad_.get(), key, keylen);
        std::memcpy(opad_.get(), key, keylen);
    }
    for (size_t i = 0; i < b; ++i) {
        opad_[i] ^= 0x5c;
        ipad_[i] ^= 0x36;
    }
}

void hmac::init()
{
    hash_->init();
    hash_->update(ipad_.get(), blocksize() / 8);
}

void hmac::update(const unsigned char* data, size_t len)
{
    hash_->update(data, len);
}

void hmac::final(unsigned char* hash)
{
    const size_t n = hashsize() / 8;
    std::unique_ptr<unsigned char[]> inner(new unsigned char[n]);
    hash_->final(inner.get());
    hash_->init();
    hash_->update(opad_.get(), blocksize() / 8);
    hash_->update(inner.get(), n);
    // The inner digest is a function of the key and the message: not left
    // behind in freed memory.
    secure_wipe(inner.get(), n);
    hash_->final(hash);
}

crypto_hash* hmac::clone() const
{
    auto* copy = new hmac(*hash_, nullptr, 0);
    const size_t b = blocksize() / 8;
    std::memcpy(copy->ipad_.get(), ipad_.get(), b);
    std::memcpy(copy->opad_.get(), opad_.get(), b);
    return copy;
}

void hmac::clear()
{
    // Only the message state goes: the padded keys are the object's key and
    // stay, so the next init() starts a correct MAC again.
    hash_->clear();
}

}  // namespace cppcrypto
