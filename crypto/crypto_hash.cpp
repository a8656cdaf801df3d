/*
 * The shared parts of every hash: hash_string runs one whole init, update, final cycle, with the
 * char and string forms passing on the same bytes, and validate_hash_size checks a requested
 * output size in bits.
 */
#include "crypto/crypto_hash.h"

#include <algorithm>
#include <stdexcept>

namespace cppcrypto {

void crypto_hash::hash_string(const unsigned char* data, size_t len, unsigned char* hash)
{
    init();
    update(data, len);
    final(hash);
}

void crypto_hash::hash_string(const char* data, size_t len, unsigned char* hash)
{
    hash_string(reinterpret_cast<const unsigned char*>(data), len, hash);
}

void crypto_hash::hash_string(const std::string& data, unsigned char* hash)
{
    hash_string(data.data(), data.size(), hash);
}

void crypto_hash::validate_hash_size(size_t hs, size_t max) const
{
    // The checks run in this order, so 0 is reported as zero rather than as non-byte; with max
    // 256, 12 fails the byte test and 264 fails the last one.
    if (hs == 0)
        throw std::runtime_error("hash size can't be zero");
    if (hs % 8 != 0)
        throw std::runtime_error("cppcrypto does not support non-byte hash sizes");
    if (hs > max)
        throw std::runtime_error("invalid hash size");
}

void crypto_hash::validate_hash_size(size_t hs, std::initializer_list<size_t> set) const
{
    if (hs == 0)
        throw std::runtime_error("hash size can't be zero");
    if (std::find(set.begin(), set.end(), hs) == set.end())
        throw std::runtime_error("invalid hash size");
}

}  // namespace cppcrypto
