/*
 * Tests the machine identity, a 64-digit lowercase hex hash of a source text, and the string
 * encryption keyed by it, which turns text into lowercase hex and back. The source is built from a
 * UUID file, or from the node name, machine-id and system name plus an optional extra string. The
 * helpers exist in two copies, under database and kx_utils_common::server, and must write the same
 * ciphertext and decrypt each other's. Fixed ciphertexts pin the stored format so that text
 * already in configuration files stays readable.
 */
#include "common/machine_identity.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>

namespace machine_identity_test {

namespace fs = boost::filesystem;
using namespace korvanex_common;

namespace {
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx_identity_%%%%%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    // Writes the file in the temporary directory and returns its full path, for use as a path
    // argument.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream((path / name).string(), std::ios::binary) << text;
        return (path / name).string();
    }
};
}  // namespace

TEST(MachineIdentity, HashIsHmacSha256FirstByteFirst)
{
    // Fixed digests pin the hash; any change to how hash_source hashes would change them.
    EXPECT_EQ(identity::hash_source("node1abc123Linuxextra"),
              "0b3d68c8dea3fbe917153a84a14ae9fa0c963188e4c60c7bdde42ddc25197024");
    EXPECT_EQ(identity::hash_source("ABC-DEF"),
              "1ba89291499ee2a481842923c4c286c3a53a242765082b43fbceda3da1da48d8");
}

TEST(MachineIdentity, SourceText)
{
    TempDir dir;
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    const std::string node = names.nodename, os = names.sysname;
    // Only the first line of each file counts, so the second lines must never appear in a source.
    const std::string machine_id = dir.write("machine-id", "abc123\nsecond line\n");
    const std::string uuid = dir.write("uuid", "abc-Def\nmore\n");
    const std::string empty_uuid = dir.write("empty-uuid", "\n");
    const std::string missing = (dir.path / "missing").string();

    struct Case { bool use_uuid; std::string extra, uuid_path, machine_id_path, source; };
    // With use_uuid and a non-blank UUID, its first line in upper case is the whole source and
    // extra is ignored. Otherwise the node name, machine-id first line, system name and extra are
    // joined with no separator. A missing or blank UUID falls back, and a missing machine-id adds
    // nothing.
    const Case cases[] = {
        {true, "extra", uuid, machine_id, "ABC-DEF"},
        {true, "", uuid, machine_id, "ABC-DEF"},
        {false, "extra", uuid, machine_id, node + "abc123" + os + "extra"},
        {true, "extra", missing, machine_id, node + "abc123" + os + "extra"},
        {true, "", empty_uuid, machine_id, node + "abc123" + os},
        {false, "", uuid, missing, node + os},
    };
    for (const auto& c : cases)
        EXPECT_EQ(identity::source_text(c.use_uuid, c.extra, c.uuid_path, c.machine_id_path), c.source)
            << c.use_uuid << " " << c.uuid_path << " " << c.extra;
}

TEST(MachineIdentity, ThisMachine)
{
    const std::string id = hardware_id(false);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
    // The result is stable across calls, and an empty extra gives the same id as none.
    EXPECT_EQ(hardware_id(false), id);
    EXPECT_EQ(hardware_id(false, ""), id);
    EXPECT_EQ(kx_utils_common::server::hardware_id(), id);
    EXPECT_NE(hardware_id(false, "x"), id);
    // The third argument sets the length: 16 truncates the digits, while 70 pads the 64 digits
    // with six zero characters.
    EXPECT_EQ(hardware_id(false, "", 16), id.substr(0, 16));
    EXPECT_EQ(hardware_id(false, "", 70), id + std::string(6, '\0'));
}

TEST(StringEncryption, SizesRoundTripsAndBothCopies)
{
    struct Case { std::string plain; std::size_t hex_length; std::string decrypted; };
    // As the cases show, ciphertext is whole 16-byte blocks written as 32 hex digits each, with
    // one block more when the text fills its last block. So 0 and 15 bytes give 32 digits and 16
    // bytes give 64. Decrypted text stops at a zero byte, which is why "ab\0cd" comes back as
    // "ab".
    const Case cases[] = {
        {"", 32, ""},
        {std::string(15, 'a'), 32, std::string(15, 'a')},
        {std::string(16, 'b'), 64, std::string(16, 'b')},
        {"pass word'\"\\", 32, "pass word'\"\\"},
        {std::string("ab\0cd", 5), 32, "ab"},
    };
    for (const auto& c : cases) {
        std::string text = c.plain;
        database::encrypt_string(text);
        EXPECT_EQ(text.size(), c.hex_length);
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]*"))) << text;

        std::string server_text = c.plain;
        kx_utils_common::server::encrypt_string(server_text);
        EXPECT_EQ(server_text, text) << "both copies write the same ciphertext";

        std::string back = text;
        database::decrypt_string(back);
        EXPECT_EQ(back, c.decrypted);
        back = text;
        kx_utils_common::server::decrypt_string(back);
        EXPECT_EQ(back, c.decrypted);
        // Upper-case hex digits decrypt just like lower-case ones.
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        database::decrypt_string(text);  // either letter case
        EXPECT_EQ(text, c.decrypted);
    }
}

TEST(StringEncryption, KeyedByTheIdentity)
{
    std::string a = "secret", b = "secret";
    crypt::encrypt_with_identity(a, std::string(64, '1'));
    // This identity differs from the first only after character 32, so equal ciphertexts show the
    // rest is ignored.
    crypt::encrypt_with_identity(b, std::string(32, '1') + std::string(32, '2'));
    EXPECT_EQ(a, b) << "only the first 32 characters are the key";
    std::string c = "secret";
    crypt::encrypt_with_identity(c, std::string(64, '2'));
    EXPECT_NE(a, c);
    crypt::decrypt_with_identity(c, std::string(64, '2'));
    EXPECT_EQ(c, "secret");
}

TEST(StringEncryption, StoredFormatIsKept)
{
    // Ciphertexts as configuration files already hold them: a change of the
    // key, the counter block or the text form would make them unreadable.
    struct Case { std::string plain, identity, cipher; };
    const Case cases[] = {
        {"secret", std::string(64, '1'), "0dff1331dccb2896243e84c83d941ced"},
        {"0123456789abcdef", "0b3d68c8dea3fbe917153a84a14ae9fa0c963188e4c60c7bdde42ddc25197024",
         "cf4c273c6bed2631286fe947e7bbc29669799702c2900c2ee45a00f917b633b3"},
    };
    for (const auto& c : cases) {
        std::string text = c.plain;
        crypt::encrypt_with_identity(text, c.identity);
        // A mismatch means existing stored passwords could no longer be decrypted.
        EXPECT_EQ(text, c.cipher) << c.plain;
        crypt::decrypt_with_identity(text, c.identity);
        EXPECT_EQ(text, c.plain);
    }
}

TEST(StringEncryption, TextThatIsNoCiphertextGivesNothing)
{
    // Odd length, a non-hex digit, a blank or a single digit each decrypt to an empty string
    // without throwing, in both copies.
    for (const std::string bad : {"abc", "zz", "0g", "12 4", "1"}) {
        std::string text = bad;
        EXPECT_NO_THROW(database::decrypt_string(text));
        EXPECT_EQ(text, "") << bad;
        text = bad;
        EXPECT_NO_THROW(kx_utils_common::server::decrypt_string(text));
        EXPECT_EQ(text, "") << bad;
    }
}

}  // namespace machine_identity_test
