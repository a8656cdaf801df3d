// The interface of a stream cipher: data is XORed with a keystream, so
// encryption and decryption are the same operation. Sizes are in bits.
// Stream ciphers are never copied: clone makes a fresh object without key
// or position.
#pragma once

#include <cstddef>

namespace cppcrypto {

class stream_cipher {
public:
    stream_cipher() = default;
    stream_cipher(const stream_cipher&) = delete;
    stream_cipher& operator=(const stream_cipher&) = delete;
    virtual ~stream_cipher() = default;

    virtual size_t keysize() const = 0;
    // The largest initialisation vector.
    virtual size_t ivsize() const = 0;
    virtual stream_cipher* clone() const = 0;
    virtual void clear() = 0;
    virtual void init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen) = 0;
    virtual void encrypt(const unsigned char* in, size_t len, unsigned char* out) = 0;
    virtual void decrypt(const unsigned char* in, size_t len, unsigned char* out) = 0;
};

}  // namespace cppcrypto
