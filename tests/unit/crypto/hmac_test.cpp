/*
 * Checks an HMAC-SHA256 object against published vectors and against an HMAC assembled by hand.
 * hmac_hex keys an hmac over sha256 and returns the 32-byte tag in hex. padded builds the 64-byte
 * inner and outer pads from a prepared key, and outer_inner_hex hashes them with the message in
 * the nested order. Comparing the two shows how keys of each length are prepared. The remaining
 * tests cover reuse, cloning and clear(), and show that the object does not need the sha256 handed
 * to its constructor to outlive it.
 */
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <memory>

namespace hmac_test {

using namespace cppcrypto;
using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

// The string's bytes, without a terminating zero.
std::vector<unsigned char> bytes(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

std::string hmac_hex(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    hmac mac(sha256(), key.data(), key.size());
    unsigned char out[32];
    // One-shot hashing writes the full 256-bit tag into out.
    mac.hash_string(msg.data(), msg.size(), out);
    return to_hex(out, 32);
}

// H((K ^ opad) || H((K ^ ipad) || msg)) with the padded keys given directly.
std::string outer_inner_hex(const std::vector<unsigned char>& ipad, const std::vector<unsigned char>& opad,
                            const std::vector<unsigned char>& msg)
{
    // One sha256 object serves both passes; init() restarts it before the outer hash.
    sha256 h;
    unsigned char inner[32], out[32];
    h.init();
    h.update(ipad.data(), ipad.size());
    h.update(msg.data(), msg.size());
    h.final(inner);
    h.init();
    h.update(opad.data(), opad.size());
    h.update(inner, 32);
    h.final(out);
    return to_hex(out, 32);
}

// Zero-fills the key to the 64-byte SHA-256 block and XORs each byte with pad; resize would also
// truncate a longer key, so callers shorten such keys first.
std::vector<unsigned char> padded(std::vector<unsigned char> key, unsigned char pad)
{
    key.resize(64, 0);
    for (auto& b : key)
        b ^= pad;
    return key;
}

}  // namespace

TEST(Hmac, Rfc4231Cases)
{
    struct Case { std::vector<unsigned char> key; std::vector<unsigned char> data; std::string mac; };
    // A 131-byte key, longer than the 64-byte block, shared by the last two cases.
    const std::vector<unsigned char> key131(131, 0xaa);
    const Case cases[] = {
        {std::vector<unsigned char>(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<unsigned char>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Case 5 publishes the first 128 bits only.
        {std::vector<unsigned char>(20, 0x0c), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {key131, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key131,
         bytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Case number for failure messages, counted from 1.
    int n = 1;
    for (const auto& c : cases) {
        // Only as many hex digits as the expected value has are compared: 32 for the truncated
        // case 5, 64 for the rest.
        EXPECT_EQ(hmac_hex(c.key, c.data).substr(0, c.mac.size()), c.mac) << "case " << n;
        ++n;
    }
}

TEST(Hmac, KeysUpToTheBlockAreUsedDirectlyLongerOnesHashed)
{
    const auto msg = bytes("lock name");
    // Lengths 0 and 1, one below, at and one above the 64-byte block, and a much longer key.
    for (size_t keylen : {0u, 1u, 63u, 64u, 65u, 131u}) {
        const auto key = crypto_test::random_bytes(keylen, static_cast<uint32_t>(keylen));
        std::vector<unsigned char> k = key;
        // Keys over 64 bytes are replaced by their 32-byte SHA-256 digest before padding; shorter
        // ones are padded as they are.
        if (keylen > 64) {
            k.resize(32);
            sha256().hash_string(key.data(), key.size(), k.data());
        }
        // 0x36 and 0x5c are the HMAC inner and outer pad bytes.
        EXPECT_EQ(hmac_hex(key, msg), outer_inner_hex(padded(k, 0x36), padded(k, 0x5c), msg)) << keylen;
    }
}

TEST(Hmac, CloneAndRepeatedUseGiveTheSameDigest)
{
    std::unique_ptr<hmac> mac;
    {
        // The hash handed to the constructor may end at once.
        auto h = std::make_unique<sha256>();
        // The hmac is built from *h, which is destroyed when this block ends and before any
        // hashing; the digests below must still be correct.
        mac = std::make_unique<hmac>(*h, std::string("Jefe"));
    }
    const std::string msg = "what do ya want for nothing?";
    unsigned char first[32], second[32], cloned[32];
    // Two calls on one object must agree, so each hash_string starts again from the keyed state.
    mac->hash_string(msg, first);
    mac->hash_string(msg, second);
    // The clone keeps the key: its digest matches without rekeying.
    std::unique_ptr<crypto_hash> copy(mac->clone());
    copy->hash_string(msg, cloned);
    EXPECT_EQ(to_hex(first, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(second, 32), to_hex(first, 32));
    EXPECT_EQ(to_hex(cloned, 32), to_hex(first, 32));
    // Sizes are in bits: a 256-bit tag over the 512-bit SHA-256 block.
    EXPECT_EQ(copy->hashsize(), 256u);
    EXPECT_EQ(copy->blocksize(), 512u);
}

TEST(Hmac, ClearEndsTheMessageAndKeepsTheKey)
{
    // clear() drops the message in progress; the object still computes the
    // MAC under its own key afterwards, also when cleared mid-message.
    hmac mac(sha256(), std::string("Jefe"));
    const std::string msg = "what do ya want for nothing?";
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    unsigned char out[32];
    // clear() with no message started.
    mac.clear();
    mac.hash_string(msg, out);
    EXPECT_EQ(to_hex(out, 32), expected);

    mac.init();
    // A message left open, then dropped by clear().
    mac.update(reinterpret_cast<const unsigned char*>("partial"), 7);
    mac.clear();
    mac.hash_string(msg, out);
    EXPECT_EQ(to_hex(out, 32), expected);

    // A clone of a cleared object carries the same key.
    std::unique_ptr<crypto_hash> copy(mac.clone());
    copy->hash_string(msg, out);
    EXPECT_EQ(to_hex(out, 32), expected);
}

}  // namespace hmac_test
