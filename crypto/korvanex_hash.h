// The keyed hash that turns a text into a fixed-length, key-dependent
// identifier (the resource-lock file names take the first 8 hexadecimal
// characters of it).
//
// The digest is HMAC-SHA256 of the text under the program's fixed naming
// key. Instantiated for std::array<unsigned char, 32> and std::string.
//
//   auto d = korvanex::hash::sha::make_hash<std::array<unsigned char, 32>, std::string>(text);
//   std::string hex = korvanex::hash::to_string(d);   // 64 characters
#pragma once

#include "crypto/hmac.h"
#include "crypto/sha256.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

namespace korvanex {
namespace hash {
namespace sha {

// The naming key, used as its ASCII bytes.
extern const char* const hash_key;

template <typename Result>
class Hasher {
public:
    // Callable on a temporary only: Hasher<R>{}.operator()<std::string>(text).
    template <typename Text>
    Result operator()(std::string text) &&
    {
        const std::string key(hash_key);
        Result result{};
        // The hmac keeps its own clone of the hash.
        cppcrypto::hmac mac(cppcrypto::sha256(), key);
        mac.hash_string(text, result.data());
        return result;
    }
};

template <typename Result, typename Text>
Result make_hash(std::string text)
{
    return Hasher<Result>{}.template operator()<Text>(std::move(text));
}

}  // namespace sha

// 64 lower-case hexadecimal characters, showing the digest from its LAST
// byte to its first (characters 1-2 show byte 31).
template <typename Digest>
std::string to_string(const Digest& digest)
{
    std::ostringstream out;
    out << std::hex << std::setfill('0') << std::right;
    for (auto it = digest.rbegin(); it != digest.rend(); ++it)
        out << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(*it));
    return out.str();
}

}  // namespace hash
}  // namespace korvanex
