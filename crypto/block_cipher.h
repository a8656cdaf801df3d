// The interface of a keyed permutation of fixed-size blocks.
//
// A cipher is prepared with init for one direction and then transforms
// blocks of blocksize() / 8 bytes. Sizes are in bits. Ciphers are never
// copied: clone makes a fresh object of the same class without a key.
#pragma once

#include <cstddef>

namespace cppcrypto {

class block_cipher {
public:
    enum direction { encryption = 0, decryption = 1 };

    block_cipher() = default;
    block_cipher(const block_cipher&) = delete;
    block_cipher& operator=(const block_cipher&) = delete;
    virtual ~block_cipher() = default;

    virtual size_t blocksize() const = 0;
    virtual size_t keysize() const = 0;
    virtual block_cipher* clone() const = 0;
    virtual void clear() = 0;
    // Reads keysize() / 8 bytes of key.
    virtual bool init(const unsigned char* key, direction dir) = 0;
    virtual void encrypt_block(const unsigned char* in, unsigned char* out) = 0;
    virtual void decrypt_block(const unsigned char* in, unsigned char* out) = 0;
    // n consecutive blocks; a cipher may override these to work on several
    // blocks at once, with the same result.
    virtual void encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
    virtual void decrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
};

}  // namespace cppcrypto
