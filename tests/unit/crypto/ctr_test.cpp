/*
 * Checks a counter-mode stream cipher built over the Kuznyechik block cipher. It covers a
 * published example, round trips, input split across calls, counter carries, the size checks in
 * init, and cloning. The helper run keys a fresh ctr with the shared key and a given IV, encrypts
 * the input in the listed pieces and then the remainder, so each test compares objects keyed
 * independently. Counter mode XORs the input with a keystream. Encrypting a ciphertext again under
 * the same key and IV therefore restores the plaintext, and encrypting zeros yields the keystream
 * itself.
 */
#include "crypto/ctr.h"
#include "crypto/kuznyechik.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace ctr_test {

using namespace cppcrypto;
using crypto_test::from_hex;
using crypto_test::random_bytes;
using crypto_test::to_hex;

namespace {

// Shared 32-byte key, matching the 256-bit keysize(), used by every test here.
const auto key = from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");

// Feeds in through a fresh cipher as consecutive calls of the sizes in pieces, then the rest; the
// pieces must sum to at most in.size() or in.size() - at wraps around. E.g. pieces {3,13,24} on
// 400 bytes give calls of 3, 13, 24 and 360.
std::vector<unsigned char> run(const std::vector<unsigned char>& iv, const std::vector<unsigned char>& in,
                               const std::vector<size_t>& pieces)
{
    ctr c{kuznyechik()};
    c.init(key.data(), key.size(), iv.data(), iv.size());
    std::vector<unsigned char> out(in.size());
    size_t at = 0;
    for (size_t n : pieces) {
        c.encrypt(in.data() + at, n, out.data() + at);
        at += n;
    }
    // The final call takes whatever the pieces left, possibly zero bytes.
    c.encrypt(in.data() + at, in.size() - at, out.data() + at);
    return out;
}

}  // namespace

TEST(Ctr, GostCounterModeExample)
{
    // An 8-byte IV, half the block; as the carry cases below show, a short IV fills the leading
    // counter bytes and the rest start at zero.
    const auto iv = from_hex("1234567890abcef0");
    const auto plain = from_hex(
        "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011");
    const std::string cipher =
        "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
        "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73";
    // An empty piece list encrypts all 64 bytes, four blocks, in one call.
    EXPECT_EQ(to_hex(run(iv, plain, {})), cipher);
    // In place, and back again.
    ctr c{kuznyechik()};
    c.init(key.data(), key.size(), iv.data(), iv.size());
    auto buf = plain;
    c.encrypt(buf.data(), buf.size(), buf.data());
    EXPECT_EQ(to_hex(buf), cipher);
    // Re-init rewinds the counter to the IV; without it decryption would continue the keystream
    // after block four and not match.
    c.init(key.data(), key.size(), iv.data(), iv.size());
    c.decrypt(buf.data(), buf.size(), buf.data());
    EXPECT_EQ(buf, plain);
}

TEST(Ctr, DecryptReturnsTheInput)
{
    const auto iv = from_hex("a1b2");
    // Lengths around the 16-byte block plus 0 and a long one; each length also seeds its random
    // input.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        const auto in = random_bytes(len, static_cast<uint32_t>(len));
        const auto enc = run(iv, in, {});
        // Below a block, equality can happen by chance (one byte matches when its keystream byte
        // is zero) and at length 0 it is certain, so inequality is only asserted from 16 bytes up.
        if (len >= 16) {
            EXPECT_NE(enc, in);
        }
        // Applying the same keystream twice restores the input.
        EXPECT_EQ(run(iv, enc, {}), in) << len;
    }
}

TEST(Ctr, CallBoundariesDoNotChangeTheOutput)
{
    const auto iv = from_hex("1234567890abcef0");
    const auto in = random_bytes(400, 99);
    const auto whole = run(iv, in, {});
    // Each split must match the single call, so the keystream position has to carry across calls
    // that end mid-block, exactly on a block, or are empty.
    const std::vector<std::vector<size_t>> splits = {
        {3, 13, 24},
        {5, 0, 11},                   // a zero-length call in between
        {16, 16, 1, 15},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {127, 129, 17},               // across the batches of counter blocks
        {200, 199},
    };
    for (const auto& s : splits) {
        std::string name;
        for (size_t n : s)
            name += std::to_string(n) + " ";
        // The split sizes, space separated, label a failure.
        EXPECT_EQ(run(iv, in, s), whole) << name;
    }
}

TEST(Ctr, CounterCarriesAcrossBytes)
{
    // An IV and the three counter blocks whose encryption should form the keystream for 48 bytes.
    struct Case { std::string iv; std::vector<std::string> counters; };
    // The cases show a big-endian counter incremented from the last byte with carry into earlier
    // bytes, wrapping from all ff to all zero, and a 2-byte IV placed at the front with zeros
    // after it.
    const Case cases[] = {
        {"00000000000000000000000000fffffe",
         {"00000000000000000000000000fffffe", "00000000000000000000000000ffffff",
          "00000000000000000000000001000000"}},
        {"ffffffffffffffffffffffffffffffff",
         {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000",
          "00000000000000000000000000000001"}},
        {"12ff", {"12ff0000000000000000000000000000", "12ff0000000000000000000000000001",
                  "12ff0000000000000000000000000002"}},
    };
    // The bare block cipher under the same key builds the expected keystream, one counter block at
    // a time.
    kuznyechik k;
    k.init(key.data(), block_cipher::encryption);
    for (const auto& c : cases) {
        std::string expected;
        for (const auto& counter : c.counters) {
            unsigned char ks[16];
            k.encrypt_block(from_hex(counter).data(), ks);
            expected += to_hex(ks, 16);
        }
        // Zero input: the output is the keystream.
        EXPECT_EQ(to_hex(run(from_hex(c.iv), std::vector<unsigned char>(48, 0), {})), expected) << c.iv;
    }
}

TEST(Ctr, RefusesSizesThatWouldOverrunItsBuffers)
{
    ctr c{kuznyechik()};
    // Sizes are in bits: a 256-bit key and a 128-bit IV.
    EXPECT_EQ(c.keysize(), 256u);
    EXPECT_EQ(c.ivsize(), 128u);
    // Buffers one byte longer than the IV and the key, so every accepted call can read its full
    // length.
    const auto iv = random_bytes(17, 1);
    const auto longkey = random_bytes(33, 2);
    // Keys of 31 or 0 bytes and an IV over 16 bytes are refused; a 33-byte key and an empty IV are
    // accepted.
    EXPECT_THROW(c.init(longkey.data(), 31, iv.data(), 2), std::invalid_argument);
    EXPECT_THROW(c.init(longkey.data(), 0, iv.data(), 2), std::invalid_argument);
    EXPECT_THROW(c.init(longkey.data(), 32, iv.data(), 17), std::invalid_argument);
    EXPECT_NO_THROW(c.init(longkey.data(), 33, iv.data(), 16));
    EXPECT_NO_THROW(c.init(longkey.data(), 32, iv.data(), 0));
}

TEST(Ctr, CloneStartsWithoutKey)
{
    ctr c{kuznyechik()};
    // Keyed with no IV (null pointer, length 0), which init accepts.
    c.init(key.data(), key.size(), nullptr, 0);
    // The caller owns the clone; once keyed on its own it must match a fresh cipher with the same
    // key and IV.
    std::unique_ptr<stream_cipher> copy(c.clone());
    const auto iv = from_hex("1234567890abcef0");
    copy->init(key.data(), key.size(), iv.data(), iv.size());
    const auto in = random_bytes(50, 5);
    std::vector<unsigned char> out(50);
    copy->encrypt(in.data(), in.size(), out.data());
    EXPECT_EQ(out, run(iv, in, {}));
}

}  // namespace ctr_test
