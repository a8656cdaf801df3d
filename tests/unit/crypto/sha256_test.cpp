/*
 * Checks SHA-256 and SHA-224 digests with every block function this processor can run. It does so
 * by building the hash objects from hand-made feature records that steer the block-path choice.
 * Other tests check that SHA-224 writes only its 28 bytes and that any split of update calls gives
 * the one-shot digest. They also cover object reuse, the sizes reported by clones, and the error
 * texts of validate_hash_size. digest_hex sizes its output from hashsize(), which is given in
 * bits.
 */
#include "crypto/sha256.h"
#include "crypto/sha256_block_functions.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>

namespace sha256_test {

using namespace cppcrypto;
using crypto_test::random_bytes;
using crypto_test::to_hex;

namespace {

// Feature records that select each block function, kept only when this
// processor can run that function.
std::vector<cpu_info::cpu_info_impl> records_for_this_processor()
{
    const auto& real = cpu_info::features();
    std::vector<cpu_info::cpu_info_impl> out;
    // An empty record, which selects the portable path.
    cpu_info::cpu_info_impl none;
    out.push_back(none);
    // A record is added only for a path this processor supports, so each chosen function can run.
    if (real.sse2()) {
        cpu_info::cpu_info_impl r;
        // The SSE2 bit alone selects the sse2 path.
        r.edx1_[26] = true;
        out.push_back(r);
    }
    if (real.sse41()) {
        cpu_info::cpu_info_impl r;
        r.edx1_[26] = true;
        // Adding SSE4.1 selects the sse41 path.
        r.ecx1_[19] = true;
        out.push_back(r);
    }
    if (select_sha256_block_path(real) == sha256_block_path::avx2)
        out.push_back(real);
    return out;
}

std::string digest_hex(crypto_hash& h, const std::string& msg)
{
    // hashsize() is in bits: 32 bytes for SHA-256, 28 for SHA-224.
    std::vector<unsigned char> out(h.hashsize() / 8);
    h.hash_string(msg, out.data());
    return to_hex(out);
}

}  // namespace

TEST(Sha256, PublishedDigestsWithEveryBlockFunction)
{
    struct Case { std::string msg; const char* sha256; const char* sha224; };
    // 56 bytes; with the padding byte and the 8-byte length this needs two 64-byte blocks.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Empty, short, two-block and one-million-byte messages.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    };
    for (const auto& record : records_for_this_processor()) {
        sha256 h256(record);
        sha224 h224(record);
        for (const auto& c : cases) {
            // The failure label includes the block path the object chose.
            EXPECT_EQ(digest_hex(h256, c.msg), c.sha256) << int(h256.block_path()) << " len " << c.msg.size();
            EXPECT_EQ(digest_hex(h224, c.msg), c.sha224) << int(h224.block_path()) << " len " << c.msg.size();
        }
    }
}

TEST(Sha256, Sha224WritesExactlyTwentyEightBytes)
{
    sha224 h;
    unsigned char out[40];
    // Bytes past the digest are set to 0xee, so any write beyond 28 bytes shows.
    std::fill(std::begin(out), std::end(out), 0xee);
    h.hash_string("abc", 3, out);
    EXPECT_EQ(to_hex(out, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    for (int i = 28; i < 40; ++i)
        EXPECT_EQ(out[i], 0xee) << i;
}

TEST(Sha256, AnySplitGivesTheSameDigest)
{
    // A fixed seed gives the same splits on every run.
    std::mt19937 gen(7);
    // Lengths up to 200 cross the 64-byte block boundary up to three times.
    for (size_t len = 0; len <= 200; ++len) {
        const auto msg = random_bytes(len, static_cast<uint32_t>(len));
        sha256 whole;
        unsigned char expected[32];
        whole.hash_string(msg.data(), msg.size(), expected);

        for (int trial = 0; trial < 3; ++trial) {
            sha256 h;
            h.init();
            size_t at = 0;
            while (at < len) {
                // A piece of 0 up to all remaining bytes; the loop ends when at reaches len, so
                // length 0 makes no update.
                std::uniform_int_distribution<size_t> piece(0, len - at);
                const size_t n = piece(gen);
                h.update(msg.data() + at, n);  // n may be 0
                at += n;
            }
            unsigned char got[32];
            // final after the split updates must equal the one-shot digest.
            h.final(got);
            ASSERT_EQ(to_hex(got, 32), to_hex(expected, 32)) << "len " << len;
        }
    }
}

TEST(Sha256, ObjectIsReusableAndClonesAreFresh)
{
    sha256 h;
    // hash_string twice on one object must agree.
    EXPECT_EQ(digest_hex(h, "abc"), digest_hex(h, "abc"));
    h.init();
    // Leaves h mid-message before cloning.
    h.update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    std::unique_ptr<crypto_hash> copy(h.clone());
    EXPECT_EQ(copy->hashsize(), 256u);
    EXPECT_EQ(copy->blocksize(), 512u);
    // The clone gives the plain digest of abc.
    EXPECT_EQ(digest_hex(*copy, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    sha224 h224;
    std::unique_ptr<crypto_hash> copy224(h224.clone());
    EXPECT_EQ(copy224->hashsize(), 224u);
    EXPECT_EQ(copy224->blocksize(), 512u);
}

namespace {
// Exposes the protected size checks.
struct size_checker : sha256 {
    using sha256::validate_hash_size;
};
}  // namespace

TEST(Sha256, HashSizeChecks)
{
    size_checker c;
    struct Case { size_t hs; const char* error; };
    // With a maximum of 256, zero, a size that is not a multiple of 8 and one above the maximum
    // each throw their own message; 8 and 256 pass.
    const Case with_max[] = {
        {0, "hash size can't be zero"},
        {12, "cppcrypto does not support non-byte hash sizes"},
        {264, "invalid hash size"},
        {256, nullptr},
        {8, nullptr},
    };
    for (const auto& k : with_max) {
        if (k.error) {
            try {
                // Reaching the next line means nothing was thrown, which fails the case.
                c.validate_hash_size(k.hs, 256);
                ADD_FAILURE() << k.hs;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), k.error) << k.hs;
            }
        } else {
            EXPECT_NO_THROW(c.validate_hash_size(k.hs, 256)) << k.hs;
        }
    }
    // With the allowed set {224, 256}, any size outside it, even 12, gives invalid hash size; only
    // zero keeps its own message.
    const Case with_set[] = {
        {0, "hash size can't be zero"},
        {160, "invalid hash size"},
        {12, "invalid hash size"},
        {224, nullptr},
    };
    for (const auto& k : with_set) {
        if (k.error) {
            try {
                c.validate_hash_size(k.hs, {224, 256});
                ADD_FAILURE() << k.hs;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), k.error) << k.hs;
            }
        } else {
            EXPECT_NO_THROW(c.validate_hash_size(k.hs, {224, 256})) << k.hs;
        }
    }
}

}  // namespace sha256_test
