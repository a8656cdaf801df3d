// E-signature verification: JSON, signature files, command lines, and the
// OpenSSL check with keys made here.
#include <set>

#include <gtest/gtest.h>

#include "module_framework/openssl_digests.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/command_runner.h"
#include "test_module.h"

namespace esign_test {

namespace fs = boost::filesystem;
using kx_test::LogCapture;
using kx_test::ScriptedModule;

namespace {

// Scratch directory with a random name under the system temp directory, made on construction and
// removed with all its contents on destruction, so each test cleans up even when an ASSERT returns
// early.
struct TempDir {
    // boost::filesystem::unique_path replaces each % with a random hex digit, so test runs at the
    // same time get different directories.
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-esign-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string at(const std::string& name) const { return (path / name).string(); }
};

// Reads the whole file in binary mode so that written signature bytes, including NUL and 0xff,
// compare exactly against the expected std::string.
std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Of the five operations tried, only VerifyInClientDefinedStorage asks for e-sign data. Streaming
// op into the failure message names the operation that failed.
TEST(Esign, NeedsSignatureDataOnlyForVerification)
{
    ScriptedModule module;
    for (auto op : {None, Backup, Restore, DeleteFromClientDefinedStorage})
        EXPECT_FALSE(module.need_esign_for_operation(op)) << op;
    EXPECT_TRUE(module.need_esign_for_operation(VerifyInClientDefinedStorage));
}

// Each output starts as "old", so a row shows which fields a parse writes and which it leaves
// alone. Unknown keys such as "x" are ignored. A numeric archive_sign (12) is taken as the text
// "12", while a missing snapshot_sign keeps "old". An empty object, an array and cut-off text all
// fail with every output untouched.
TEST(Esign, ParsesTheJsonByTable)
{
    const struct {
        std::string json;
        bool ok;
        std::string name, archive_sign, snapshot_sign;
    } cases[] = {
        {R"({"archive_name":"local-directory:1@/s/a.kxfd","archive_sign":"0aff","snapshot_sign":"01","x":2})", true,
         "local-directory:1@/s/a.kxfd", "0aff", "01"},
        {R"({"archive_name":"n","archive_sign":12})", true, "n", "12", "old"},
        {"{}", false, "old", "old", "old"},
        {"[1]", false, "old", "old", "old"},
        {"{\"a\":", false, "old", "old", "old"},
    };
    // A fresh LogCapture and module for each row keep log lines and module state from one row out
    // of the next.
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module;
        std::string name = "old", archive_sign = "old", snapshot_sign = "old";
        EXPECT_EQ(module.parse_esign_json(c.json, name, archive_sign, snapshot_sign), c.ok) << c.json;
        EXPECT_EQ(name, c.name) << c.json;
        EXPECT_EQ(archive_sign, c.archive_sign) << c.json;
        EXPECT_EQ(snapshot_sign, c.snapshot_sign) << c.json;
    }
}

// Hex digits are read in pairs, in either case ("aFF" gives 0xff), so "0aFF10" becomes three
// bytes. The table's own comments give the rules for odd lengths and non-hex pairs.
TEST(Esign, WritesSignatureBytesFromHexByTable)
{
    const struct {
        std::string hex;
        std::string bytes;
    } cases[] = {
        {"0aFF10", std::string("\x0a\xff\x10", 3)},
        {"abc", "\xab"},          // a last single digit is dropped
        {"zz01", "\x01"},         // a pair that is not hex adds nothing
        {"0z", std::string(1, '\0')},  // reading stops at the first non-hex digit
        {"", ""},
    };
    // All rows write the same "sig" file. The last row expects an empty file after earlier rows
    // wrote bytes, which holds only if write_esign replaces the file rather than appending to it.
    TempDir dir;
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module;
        const std::string file = dir.at("sig");
        ASSERT_TRUE(module.write_esign(c.hex, file)) << c.hex;
        EXPECT_EQ(read_bytes(file), c.bytes) << c.hex;
    }
    LogCapture log;
    ScriptedModule module;
    // The parent directory "missing" does not exist, so the file cannot be opened. write_esign
    // then returns false and logs "can't create: " followed by the path.
    EXPECT_FALSE(module.write_esign("00", dir.at("missing/sig")));
    EXPECT_TRUE(log.contains("can't create: " + dir.at("missing/sig")));
}

// Every path and digest name becomes one single-quoted word, and an embedded quote becomes '\''
// (close, escaped quote, reopen). With the openssl flag the command runs /usr/bin/openssl dgst
// under LC_ALL=C; without it, kxfd is called with -n, -g and --public-key. An empty digest name
// leaves a lone "-". Quoting "sha256 -engine /tmp/x.so" keeps -engine inside the digest word,
// never as a separate option. A relative path beginning with a dash gets "./" in front, while
// "k-.pem" and "a/-x" are left bare.
TEST(Esign, BuildsTheVerifyingCommandsWithQuotedValues)
{
    const struct {
        std::string key, hash, sign, file;
        bool openssl;
        std::string expected;
    } cases[] = {
        {"/k/pub.pem", "sha256", "/t/task_7.snapshot.sign", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/task_7.snapshot.sign' -sha256 -verify '/k/pub.pem' '/s/a.snap'"},
        {"/k/pub.pem", "", "/t/s", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' - -verify '/k/pub.pem' '/s/a.snap'"},
        {"/k/pub.pem", "sha256", "/t/task_7.archive.sign", "/s/a.kxfd", false,
         "/opt/korvanex/bin/kxfd -n '/s/a.kxfd' -g '/t/task_7.archive.sign' --verify --public-key '/k/pub.pem'"},
        {"/k/my key", "sha256", "/t/s", "/s/it's.kxfd", false,
         "/opt/korvanex/bin/kxfd -n '/s/it'\\''s.kxfd' -g '/t/s' --verify --public-key '/k/my key'"},
        // Any digest name is one word after the dash: an OID or a provider's
        // name stays bare, anything else is single-quoted.
        {"/k/pub.pem", "2.16.840.1.101.3.4.2.1", "/t/s", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' -2.16.840.1.101.3.4.2.1 -verify '/k/pub.pem' '/s/a.snap'"},
        {"/k/pub.pem", "md_gost12_256", "/t/s", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' -md_gost12_256 -verify '/k/pub.pem' '/s/a.snap'"},
        {"/k/pub.pem", "sha256 -engine /tmp/x.so", "/t/s", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' -'sha256 -engine /tmp/x.so' -verify '/k/pub.pem' '/s/a.snap'"},
        {"/k/pub.pem", "x'$(id)`id`;id", "/t/task_'$(id) b.snapshot.sign", "/s/a.snap", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/task_'\\''$(id) b.snapshot.sign' -'x'\\''$(id)`id`;id' -verify "
         "'/k/pub.pem' '/s/a.snap'"},
        // A relative path that begins with a dash is still a path for the program.
        {"-k.pem", "sha256", "/t/s", "-out=x", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' -sha256 -verify './-k.pem' './-out=x'"},
        {"-k.pem", "sha256", "/t/s", "-M-x", false,
         "/opt/korvanex/bin/kxfd -n './-M-x' -g '/t/s' --verify --public-key './-k.pem'"},
        {"k-.pem", "sha256", "/t/s", "a/-x", true,
         "LC_ALL=C /usr/bin/openssl dgst -signature '/t/s' -sha256 -verify 'k-.pem' 'a/-x'"},
    };
    // esign_verify_command is static, so the rows need no module instance.
    for (const auto& c : cases)
        EXPECT_EQ(KxModuleUniversal::esign_verify_command(c.key, c.hash, c.sign, c.file, c.openssl), c.expected);
    // The path is the tasks directory, then "task_", the id, ".", the kind and ".sign". An empty
    // id is not refused here and gives "task_.snapshot.sign"; the single-component check on task
    // ids is made by verify_in_client_defined_storage.
    EXPECT_EQ(KxModuleUniversal::esign_file_path("7", "archive"), "/opt/korvanex/var/tasks/task_7.archive.sign");
    EXPECT_EQ(KxModuleUniversal::esign_file_path("", "snapshot"), "/opt/korvanex/var/tasks/task_.snapshot.sign");
}

// Accepted names include case variants, hyphenated names, an OID and the empty name, which
// esign_verify_command turns into a lone dash. Refused are OpenSSL's list and help, any name with
// "=" or a leading dash, spaces, shell characters, names not in OpenSSL's list ("nosuchdigest"),
// and the 7-byte string with a NUL after "sha".
TEST(Esign, DigestNamesAreThoseOpensslKnows)
{
    for (const std::string ok : {"sha256", "SHA256", "sha3-512", "SHA1", "SHA2-256", "", "2.16.840.1.101.3.4.2.1"})
        EXPECT_TRUE(KxModuleUniversal::is_usable_digest_name(ok)) << ok;
    // OpenSSL's own options, names that begin with its dash or hold its "=",
    // and names it does not know.
    for (const std::string& bad : std::vector<std::string>{"list", "help", "engine=/tmp/x.so", "out=/tmp/x", "writerand=/tmp/x", "-sha256",
                                  "sha256 -engine x", "sha256;id", "x'$(id)", "nosuchdigest", "sha256=",
                                  std::string("sha\0" "256", 7)})
        EXPECT_FALSE(KxModuleUniversal::is_usable_digest_name(bad)) << bad;
}

// parse_openssl_digest_list takes both sides of "A => B" and each comma-separated alias inside
// braces, drops the "@ provider" suffix, and upper-cases each name (whirlpool gives WHIRLPOOL).
// Headings ending in ":" and the unindented "Error: list" line add nothing. The indented "-engine,
// out=x" entry adds nothing either, since neither word has a digest name's form.
TEST(Esign, DigestListOfOpensslGivesEveryNameOfItsEntries)
{
    const std::string output =
        "Legacy:\n"
        "  RSA-SHA256 => SHA256\n"
        "  RSA-SHA512/224 => SHA512-224\n"
        "  whirlpool\n"
        "Provided:\n"
        "  { 2.16.840.1.101.3.4.2.1, SHA-256, SHA2-256, SHA256 } @ default\n"
        "  MD5-SHA1 @ default\n"
        "Error: list\n"
        "  { -engine, out=x } @ default\n";
    // SHA256 appears in both sections but is held once by the set. The OID is kept as written.
    const std::set<std::string> expected = {"RSA-SHA256", "SHA256", "RSA-SHA512/224", "SHA512-224", "WHIRLPOOL",
                                            "2.16.840.1.101.3.4.2.1", "SHA-256", "SHA2-256", "MD5-SHA1"};
    EXPECT_EQ(korvanex::module::parse_openssl_digest_list(output), expected);
    // has_digest_name_form accepts letters, digits and the characters -, /, . and _ inside a name.
    // Per these cases it refuses an empty name, a leading "-", "/" or ".", and any "=", space or
    // non-ASCII byte (the UTF-8 umlaut).
    for (const std::string ok : {"sha256", "SHA512/224", "2.16.840.1.101.3.4.2.1", "md5-sha1", "a_b.c"})
        EXPECT_TRUE(korvanex::module::has_digest_name_form(ok)) << ok;
    for (const std::string bad : {"", "-sha256", "sha256=", "sha 256", "/sha", ".sha", "sh\xc3\xa4"})
        EXPECT_FALSE(korvanex::module::has_digest_name_form(bad)) << bad;
}

TEST(Esign, UnindentedDigestListOfOlderOpensslGivesItsNames)
{
    // One entry a line, without indentation; a message is no entry.
    const std::string output =
        "BLAKE2b512\n"
        "RSA-SHA256 => SHA256\n"
        "SHA512-224\n"
        "whirlpool\n"
        "Error: list failed\n"
        "Digests:\n"
        "-engine, out=x\n";
    // Mixed case is upper-cased here too (BLAKE2b512 gives BLAKE2B512). The "Error:" message, the
    // "Digests:" heading and "-engine, out=x" add no names.
    const std::set<std::string> expected = {"BLAKE2B512", "RSA-SHA256", "SHA256", "SHA512-224", "WHIRLPOOL"};
    EXPECT_EQ(korvanex::module::parse_openssl_digest_list(output), expected);
    // Where the entries are indented, an unindented line is a heading or a
    // message, even when it reads as a name.
    EXPECT_EQ(korvanex::module::parse_openssl_digest_list("Provided:\n  SHA256 @ default\nlist\n"),
              std::set<std::string>{"SHA256"});
}

// Verification counts only when some whole line reads exactly "Verified OK"; a trailing \r is
// allowed and earlier warning lines are skipped. Any text before or after it on that line, or
// empty output, means not verified.
TEST(Esign, OpensslVerdictIsItsOwnLine)
{
    const struct {
        std::string output;
        bool verified;
    } cases[] = {
        {"Verified OK\n", true},
        {"Verified OK\r\n", true},
        {"warning\nVerified OK\n", true},
        {"", false},
        {"Verification failure\n", false},
        {"Not Verified OK\n", false},
        {"Verified OKAY\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KxModuleUniversal::openssl_verified(c.output), c.verified) << c.output;
}

// Each bad request must be refused before "Create e-sign" is logged, which this test takes as the
// sign that no signature file was written. Storage must be local-directory; default and s3 are
// refused. A task id containing "/", equal to "..", or holding a line feed is refused.
TEST(Esign, RefusesRequestsBeforeWritingAnyFile)
{
    const struct {
        const char* name;
        std::string esign;
        std::string task_id;
        std::string hash;
        const char* message;
    } cases[] = {
        {"not json", "{x", "7", "sha256", "can't parse json: {x"},
        {"default storage", R"({"archive_name":"default:1@x"})", "7", "sha256",
         "unsupported client defined storage here: default:1@x"},
        {"s3 storage", R"({"archive_name":"s3:1@x"})", "7", "sha256", "unsupported client defined storage here: s3:1@x"},
        {"task id with a path", R"({"archive_name":"local-directory:1@x"})", "../7", "sha256",
         "task id is not a single path component"},
        {"task id that is a parent directory", R"({"archive_name":"local-directory:1@x"})", "..", "sha256",
         "task id is not a single path component"},
        {"task id with a line feed", R"({"archive_name":"local-directory:1@x"})", "7\nx", "sha256",
         "task id is not a single path component"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module;
        // VerifyInClientDefinedStorage is the one operation that needs e-sign data.
        module.options.operation = VerifyInClientDefinedStorage;
        module.options.esign = c.esign;
        module.options.task_id = c.task_id;
        module.options.sign_hash = c.hash;
        EXPECT_FALSE(module.verify_in_client_defined_storage()) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.all();
        EXPECT_FALSE(log.contains("Create e-sign")) << c.name;
    }
}

// The snapshot file's signature is checked by the real OpenSSL against a key
// pair made for the test.
TEST(Esign, OpensslCheckAcceptsTheSignatureAndRejectsAnyChange)
{
    // This test runs the real /usr/bin/openssl, and the key pair and files live in the scratch
    // directory.
    TempDir dir;
    std::string out;
    // Makes a 2048-bit RSA private key, then writes its public half. The && stops after a failed
    // genpkey, so execute_command reports a nonzero status.
    const std::string make_keys = "/usr/bin/openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                  dir.at("priv.pem") + " && /usr/bin/openssl pkey -in " + dir.at("priv.pem") +
                                  " -pubout -out " + dir.at("pub.pem");
    ASSERT_EQ(kx_utils_common::execute_command(make_keys, out), 0) << out;
    { std::ofstream(dir.at("a.snap")) << "snapshot container bytes"; }
    // The braced block above closes the ofstream, flushing the snapshot bytes before openssl reads
    // them. The signature is made with SHA-256, so only an sha256 check should pass.
    ASSERT_EQ(kx_utils_common::execute_command("/usr/bin/openssl dgst -sha256 -sign " + dir.at("priv.pem") +
                                                   " -out " + dir.at("a.sig") + " " + dir.at("a.snap"),
                                               out),
              0)
        << out;

    LogCapture log;
    ScriptedModule module;
    // The final true picks the OpenSSL command rather than kxfd.
    EXPECT_TRUE(module.check_filename_by_esing(dir.at("pub.pem"), "sha256", dir.at("a.sig"), dir.at("a.snap"), true));
    EXPECT_TRUE(log.contains("Verification of: '" + dir.at("a.snap") + "': [ ok ]"));
    // The same signature under another digest, or over changed bytes, fails.
    EXPECT_FALSE(module.check_filename_by_esing(dir.at("pub.pem"), "sha512", dir.at("a.sig"), dir.at("a.snap"), true));
    { std::ofstream(dir.at("a.snap"), std::ios::app) << "!"; }
    // After "!" is appended, the file no longer matches the bytes that were signed.
    EXPECT_FALSE(module.check_filename_by_esing(dir.at("pub.pem"), "sha256", dir.at("a.sig"), dir.at("a.snap"), true));
    EXPECT_TRUE(log.contains(": Verification of: '" + dir.at("a.snap") + "': [ failed ]"));

    // A name that is one of OpenSSL's options never reaches it: no file is
    // written, the check fails and a Warning says why.
    EXPECT_FALSE(module.check_filename_by_esing(dir.at("pub.pem"), "out=" + dir.at("written"), dir.at("a.sig"),
                                                dir.at("a.snap"), true));
    // "out=<path>" would be an output-file option of openssl dgst. No file exists because the name
    // fails the digest-name check, as the logged warning shows, and no command is run.
    EXPECT_FALSE(fs::exists(dir.at("written")));
    EXPECT_TRUE(log.contains("OpenSSL knows no digest named \"out=" + dir.at("written") + "\"")) << log.all();
}

}  // namespace esign_test
