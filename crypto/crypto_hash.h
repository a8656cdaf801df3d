// The interface of every hash of this library (SHA-256, SHA-224, HMAC).
//
// A hash is driven with init, update (any number of times) and final;
// hash_string runs one such cycle. Every size that a hash reports is in bits.
// Hash objects are never copied: clone makes a fresh object of the same class
// without any key or message.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace cppcrypto {

class crypto_hash {
public:
    crypto_hash() = default;
    crypto_hash(const crypto_hash&) = delete;
    crypto_hash& operator=(const crypto_hash&) = delete;
    virtual ~crypto_hash() = default;

    virtual void init() = 0;
    virtual void update(const unsigned char* data, size_t len) = 0;
    // Writes hashsize() / 8 bytes.
    virtual void final(unsigned char* hash) = 0;
    virtual size_t hashsize() const = 0;
    virtual size_t blocksize() const = 0;
    // A new object of the same class (owned by the caller), freshly constructed.
    virtual crypto_hash* clone() const = 0;
    // Wipes the secret-bearing state.
    virtual void clear() = 0;

    void hash_string(const unsigned char* data, size_t len, unsigned char* hash);
    void hash_string(const char* data, size_t len, unsigned char* hash);
    void hash_string(const std::string& data, unsigned char* hash);

protected:
    // Checks of a selectable output size; throw std::runtime_error.
    void validate_hash_size(size_t hs, size_t max) const;
    void validate_hash_size(size_t hs, std::initializer_list<size_t> set) const;
};

}  // namespace cppcrypto
