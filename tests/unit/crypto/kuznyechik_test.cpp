/*
 * Tests the Kuznyechik block cipher and its lookup tables. It checks the published key schedule
 * and example, S against its inverse IS and the T tables, multi-block calls against single-block
 * ones on unaligned buffers, and that clone and clear leave zero round keys. Encryption and
 * decryption each need an object keyed for that direction with init. round_keys() is read as ten
 * round keys of two words, 16 bytes each.
 */
#include "crypto/kuznyechik.h"
#include "crypto/kuznyechik_tables.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kuznyechik_test {

using namespace cppcrypto;
using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

const auto key = from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const auto plain = from_hex("1122334455667700ffeeddccbbaa9988");
const char* const cipher_hex = "7f679d90bebc24305a468d42b9d4edcd";

// Hex of round key i, taking its 16 bytes in memory order.
std::string round_key_hex(const kuznyechik& k, int i)
{
    return to_hex(reinterpret_cast<const unsigned char*>(k.round_keys()[i]), 16);
}

// True only when both words of all ten round keys are zero.
bool round_keys_are_zero(const kuznyechik& k)
{
    for (int i = 0; i < 10; ++i)
        if (k.round_keys()[i][0] != 0 || k.round_keys()[i][1] != 0)
            return false;
    return true;
}

}  // namespace

TEST(Kuznyechik, PublishedRoundKeysAndExample)
{
    const char* const expected[10] = {
        "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
        "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
        "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
        "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
        "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
    };
    kuznyechik enc;
    // init returns a success flag.
    ASSERT_TRUE(enc.init(key.data(), block_cipher::encryption));
    // The first two expected round keys are the two halves of the key itself.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(round_key_hex(enc, i), expected[i]) << "K" << i + 1;

    unsigned char out[16];
    enc.encrypt_block(plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), cipher_hex);

    // Another object, keyed for decryption, returns the plaintext; in place.
    kuznyechik dec;
    // Decryption uses its own object, keyed in the decryption direction.
    ASSERT_TRUE(dec.init(key.data(), block_cipher::decryption));
    dec.decrypt_block(out, out);
    EXPECT_EQ(to_hex(out, 16), to_hex(plain));

    std::vector<unsigned char> block = plain;
    // Input and output may be the same buffer.
    enc.encrypt_block(block.data(), block.data());
    EXPECT_EQ(to_hex(block), cipher_hex);
}

TEST(Kuznyechik, TablesFollowFromPi)
{
    EXPECT_EQ(S[0], 252);
    EXPECT_EQ(S[255], 182);
    // IS must invert S for every byte value.
    for (int x = 0; x < 256; ++x)
        ASSERT_EQ(IS[S[x]], x);
    // The linear map of the standard's example: L(64a594000...) = d456584d...
    // T[0][x] is L of pi(x) at byte 0, and pi(IS[0x64]) = 0x64.
    const kuz_block& t = T[0][IS[0x64]];
    const kuz_block& u = T[1][IS[0xa5]];
    const kuz_block& v = T[2][IS[0x94]];
    // XORing the three rows gives L of the whole block, since L is linear over XOR and every other
    // input byte is zero.
    const kuz_block sum = {t[0] ^ u[0] ^ v[0], t[1] ^ u[1] ^ v[1]};
    EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(sum.data()), 16), "d456584dd0e3e84cc3166e4b7fa2890d");
}

TEST(Kuznyechik, ManyBlocksEqualSingleBlocks)
{
    kuznyechik k;
    k.init(key.data(), block_cipher::encryption);
    // Block counts from zero up, each with its own random input.
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u}) {
        const auto in = crypto_test::random_bytes(16 * n + 1, static_cast<uint32_t>(n));
        // Both outputs start as 0x5a, so byte 0, which lies before the blocks, must stay equal in
        // both.
        std::vector<unsigned char> many(16 * n + 1, 0x5a), single(16 * n + 1, 0x5a);
        // Offset 1: unaligned input and output.
        k.encrypt_blocks(in.data() + 1, many.data() + 1, n);
        for (size_t b = 0; b < n; ++b)
            k.encrypt_block(in.data() + 1 + 16 * b, single.data() + 1 + 16 * b);
        EXPECT_EQ(many, single) << n;

        kuznyechik d;
        d.init(key.data(), block_cipher::decryption);
        std::vector<unsigned char> back(16 * n + 1);
        d.decrypt_blocks(many.data() + 1, back.data() + 1, n);
        // Only the n blocks after offset 1 are compared; byte 0 of back is never written.
        EXPECT_EQ(0, std::memcmp(back.data() + 1, in.data() + 1, 16 * n)) << n;
    }
}

TEST(Kuznyechik, CloneHasNoKeyAndClearWipes)
{
    kuznyechik k;
    k.init(key.data(), block_cipher::encryption);
    // The caller owns the clone; its round keys read as zero although the original is keyed.
    std::unique_ptr<block_cipher> copy(k.clone());
    EXPECT_TRUE(round_keys_are_zero(static_cast<kuznyechik&>(*copy)));
    EXPECT_EQ(copy->blocksize(), 128u);
    EXPECT_EQ(copy->keysize(), 256u);
    EXPECT_FALSE(round_keys_are_zero(k));
    // clear() zeroes the round keys.
    k.clear();
    EXPECT_TRUE(round_keys_are_zero(k));
}

}  // namespace kuznyechik_test
