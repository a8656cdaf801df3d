/*
 * Pins the korvanex SHA digest to HMAC-SHA256 values under a fixed key, and pins its text form.
 * For each input make_hash and the Hasher functor must give the same bytes. forward_hex prints
 * bytes in memory order, so expected values compare directly, while to_string prints the 32 bytes
 * from last to first.
 */
#include "crypto/korvanex_hash.h"

#include <gtest/gtest.h>

#include <array>

namespace korvanex_hash_test {

using digest = std::array<unsigned char, 32>;

namespace {

// Hexadecimal of the digest in byte order (not the reversed text form).
std::string forward_hex(const digest& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

TEST(KorvanexHash, IsHmacSha256UnderTheNamingKey)
{
    // Expected values from an independent HMAC-SHA256 implementation with
    // the 93 ASCII digits of the key.
    struct Case { std::string text; const char* mac; };
    // Empty text, ASCII names and a multi-byte UTF-8 string.
    const Case cases[] = {
        {"", "2c344db59ded25081a7ee78802dd3c95dafb93dff3a704481b09863d2b111d99"},
        {"kx_module_aerodisk-vm", "9c7b4d1400ba219ab5aaf8181508f45e4ff005b935945d47d133c1dcea17c379"},
        {"kx_module_aerodisk-vmf3a1c2d4-0000-4bbb-9ccc-123456789abc",
         "7814a49f3118943e217a94d6f0417dbad8ac02562ffa032f9973b3a930cd0d39"},
        {"\xd0\xb8\xd0\xbc\xd1\x8f \xd1\x80\xd0\xb5\xd1\x81\xd1\x83\xd1\x80\xd1\x81\xd0\xb0",
         "6e3e83ab7d4117029cca76626c874bf7f651e284f945836fcf1dd5abc3f6904d"},
    };
    for (const auto& c : cases) {
        const digest d = korvanex::hash::sha::make_hash<digest, std::string>(c.text);
        EXPECT_EQ(forward_hex(d), c.mac) << c.text;
        // The functor form must give the same bytes as make_hash.
        const digest again = korvanex::hash::sha::Hasher<digest>{}.operator()<std::string>(c.text);
        EXPECT_EQ(again, d);
    }
}

TEST(KorvanexHash, TextFormShowsTheLastByteFirst)
{
    digest d{};
    for (int i = 0; i < 32; ++i)
        d[i] = static_cast<unsigned char>(i);
    // Bytes 0 to 31 print from 1f down to 00.
    EXPECT_EQ(korvanex::hash::to_string(d), "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    digest e{};
    e[31] = 0xab;
    e[30] = 0x05;
    e[0] = 0xf0;
    // Byte 31 (ab) and byte 30 (05) print first and byte 0 (f0) last, with 58 zero digits for the
    // 29 zero bytes between.
    EXPECT_EQ(korvanex::hash::to_string(e), "ab05" + std::string(58, '0') + "f0");
}

}  // namespace korvanex_hash_test
