// Small helpers shared by the crypto unit tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

// Reads two hex digits per byte; a trailing odd digit is ignored.
inline std::vector<unsigned char> from_hex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case hex, high nibble first, for n bytes from p.
inline std::string to_hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const std::vector<unsigned char>& v)
{
    return to_hex(v.data(), v.size());
}

// The same n and seed always give the same bytes; each byte is the low 8 bits of one mt19937
// output.
inline std::vector<unsigned char> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

}  // namespace crypto_test
