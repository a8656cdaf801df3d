// Client-defined storages: methods-file decryption, records, archive names,
// the deletion JSON and the choice of a storage.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "test_module.h"

namespace storages_test {

namespace fs = boost::filesystem;
using kx_test::LogCapture;
using kx_test::ScriptedModule;

namespace {

// Turns a hex string into bytes two digits at a time. An odd trailing digit is dropped by the i +
// 1 bound, and a non-hex pair makes std::stoi throw.
std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Scoped scratch directory, created on construction and removed with its contents on destruction.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-storages-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

// Ciphertexts made by an independent reference of the cipher (checked
// against the GOST R 34.12/34.13-2015 examples) with the methods-file rules:
// the key is the secret cut or zero-extended to 32 bytes, the counter block
// starts with "qT".
TEST(StoragesMethodsFile, DecryptsKnownAnswers)
{
    // The first secret is longer than 32 bytes and tests the cut; "s3cr" is shorter and tests the
    // zero extension. The second row's 3-byte ciphertext gives a 3-byte plaintext, so no padding
    // is involved.
    const struct {
        std::string secret;
        std::string cipher_hex;
        std::string plain;
    } cases[] = {
        {"correct horse battery staple, and more than thirty-two bytes",
         "8ca30d9dfe2a37d1017eb197d605f41532bf5acc51e88a36e7ea9657c063702625efeceef57e5ddfe04a53515a53a43fb8c7e6d3e57c9c"
         "b4b3b207d7f55c9a88f19c83dc80e3a15fdf",
         "{\"id\":5,\"method\":{\"local-directory\":\"/backup/dir\"}}\n{\"id\":7,\"method\":{}}\n"},
        {"s3cr", "435eff", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KxModuleUniversal::decrypt_client_defined_storages(c.secret, from_hex(c.cipher_hex)), c.plain)
            << c.secret;
}

TEST(StoragesMethodsFile, PlainTextEndsAtFirstZeroByte)
{
    const std::string secret = "secret";
    // The explicit length of 21 takes exactly the record and its newline. A NUL byte and "tail"
    // follow it.
    const std::string plain = std::string("{\"id\":1,\"method\":{}}\n", 21) + std::string(1, '\0') + "tail";
    // The same call applied to the plaintext produces the file bytes, because decryption with this
    // counter keystream is its own inverse.
    const std::string file = KxModuleUniversal::decrypt_client_defined_storages(secret, plain);  // encrypts
    // Decrypting those bytes returns the text only up to the first zero byte, so "tail" is
    // dropped.
    EXPECT_EQ(KxModuleUniversal::decrypt_client_defined_storages(secret, file), "{\"id\":1,\"method\":{}}\n");
}

// Type codes in the rows: local-directory gives 1 with its directory as path, an empty method
// gives 3, and s3 gives 2 with its JSON value kept as serialized text in path.
TEST(StoragesRecords, SplitsRecordsByTable)
{
    const struct {
        std::string record;
        bool ok;
        int type;
        int id;
        std::string path;
    } cases[] = {
        {R"({"id":5,"method":{"local-directory":"/backup/dir"}})", true, 1, 5, "/backup/dir"},
        {R"({"id":7,"method":{}})", true, 3, 7, ""},
        {R"({"id":9,"method":{"s3":{"bucket":"b1"}}})", true, 2, 9, R"({"bucket":"b1"})"},
        {R"({"id":2,"method":{"other":1,"local-directory":"/a","s3":{}}})", true, 1, 2, "/a"},
        {R"({"id":2,"extra":true,"method":{"s3":"x","local-directory":"/a"}})", true, 2, 2, R"("x")"},
        {R"({"id":4294967301,"method":{}})", true, 3, 5, ""},
        {R"({"id":-1,"method":{}})", true, 3, -1, ""},
        {R"({"id":"5","method":{}})", false, 0, 0, ""},
        {R"({"id":5.5,"method":{}})", false, 0, 0, ""},
        {R"({"id":18446744073709551615,"method":{}})", false, 0, 0, ""},
        {R"({"method":{}})", false, 0, 0, ""},
        {R"({"id":1,"method":[]})", false, 0, 0, ""},
        {R"({"id":1,"method":{"ftp":"x"}})", false, 0, 0, ""},
        {R"([1,2])", false, 0, 0, ""},
        {R"({"id":1,)", false, 0, 0, ""},
    };
    // When two known methods appear, the first known key in the object wins (the id 2 rows), and
    // unknown keys beside it are ignored. Id 4294967301 (2^32 + 5) comes out as 5, while 2^64 - 1
    // is rejected, as are string or fractional ids, a missing id, a non-object method, an unknown
    // method alone, a non-object record and broken JSON.
    LogCapture log;
    for (const auto& c : cases) {
        KxModuleUniversal::ClientDefinedStorageInfo info;
        ASSERT_EQ(KxModuleUniversal::split_client_defined_storage_record(c.record, info), c.ok) << c.record;
        if (c.ok) {
            EXPECT_EQ(info.type, c.type) << c.record;
            EXPECT_EQ(info.id, c.id) << c.record;
            EXPECT_EQ(info.path, c.path) << c.record;
        }
    }
}

TEST(StoragesRecords, ErrorsNameTheRecordByPositionNeverByContent)
{
    // Each record holds a secret-looking string and is rejected for a different reason. The log
    // must name it only by position and byte size, never by content.
    const std::string secret_bits = "AKIA-very-secret-key";
    const std::string records[] = {
        R"({"id":"x","method":{"s3":{"key":")" + secret_bits + R"("}}})",
        R"({"method":{"s3":{"key":")" + secret_bits + R"("}}})",
        R"({"id":1,"method":{"ftp":")" + secret_bits + R"("}})",
        R"({"id":1,"method":{"s3":")" + secret_bits + R"("},)",
    };
    for (const auto& record : records) {
        LogCapture log;
        KxModuleUniversal::ClientDefinedStorageInfo info;
        // The third argument is the record's position, which the error message reports as "record
        // 3".
        EXPECT_FALSE(KxModuleUniversal::split_client_defined_storage_record(record, info, 3));
        EXPECT_FALSE(log.contains(secret_bits)) << log.all();
        EXPECT_TRUE(log.contains("record 3 (" + std::to_string(record.size()) + " bytes)")) << log.all();
    }
}

// A type word, a separator, an integer id, '@' and a non-empty archive name. default maps to 3,
// local-directory to 1 and s3 to 2, and the rows accept ':', '_' and '/' as separators.
TEST(StoragesArchiveNames, SplitsByTable)
{
    const struct {
        std::string name;
        bool ok;
        int type;
        int id;
        std::string archive;
    } cases[] = {
        {"local-directory:12@arch", true, 1, 12, "arch"},
        {"default_3@x", true, 3, 3, "x"},
        {"s3/9@arch2@more", true, 2, 9, "arch2@more"},
        {"local-directory: -4xyz@a", true, 1, -4, "a"},
        {"local-directory:12", false, 0, 0, ""},
        {"local-directory:12@", false, 0, 0, ""},
        {"local-directory:", false, 0, 0, ""},
        {"local-directory:x@a", false, 0, 0, ""},
        {"local-directory:99999999999@a", false, 0, 0, ""},
        {"ftp:1@x", false, 0, 0, ""},
        {"s3", false, 0, 0, ""},
    };
    // Only the first '@' splits, so "arch2@more" stays whole. The id is read as a leading integer
    // that allows a space and a sign and stops at other characters ("-4xyz" gives -4); an id too
    // large for int fails.
    for (const auto& c : cases) {
        KxModuleUniversal::ClientDefinedArchiveInfo info;
        ASSERT_EQ(KxModuleUniversal::split_client_defined_archive_name(c.name, info), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(info.type, c.type) << c.name;
            EXPECT_EQ(info.id, c.id) << c.name;
            EXPECT_EQ(info.name, c.archive) << c.name;
        }
    }
}

// The parser appends to the vector it is given instead of replacing it, which the {0, "kept"}
// entry checks.
TEST(StoragesDeleteJson, ParsesPairsByTable)
{
    using Pairs = std::vector<std::pair<int, std::string>>;
    const struct {
        std::string json;
        bool ok;
        Pairs pairs;
    } cases[] = {
        {R"({"a":"local-directory:5@arch1","b":"s3/9@arch2","c":"nfs:1@x"})", true, {{1, "5@arch1"}, {2, "9@arch2"}}},
        {"{}", true, {{3, ""}}},
        {R"({"a":"","b":"local-directory"})", true, {{1, ""}}},
        {R"(["local-directory:5@a"])", false, {}},
        {"{not json", false, {}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        ScriptedModule module;
        Pairs pairs = {{0, "kept"}};
        // For each known type found, the pair holds the id@archive part; "nfs" and an empty value
        // add nothing. A bare "local-directory" gives {1, ""}, and an empty object gives the
        // single pair {3, ""}. A non-object or broken JSON returns false and appends nothing.
        ASSERT_EQ(module.parse_json_of_client_defined_storage(c.json, pairs), c.ok) << c.json;
        Pairs expected = {{0, "kept"}};
        expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
        EXPECT_EQ(pairs, expected) << c.json;
    }
}

TEST(StoragesDeleteJson, BaseDeletionOnlyWarns)
{
    LogCapture log;
    ScriptedModule module;
    // The base module cannot delete. It logs a warning naming the type and the id@archive value
    // and still returns true.
    EXPECT_TRUE(module.delete_from_client_defined_storage({{1, "5@arch1"}}));
    EXPECT_TRUE(log.contains("The module doesn't support deletion from client defined storage"));
    EXPECT_TRUE(log.contains("Type: 1 5@arch1"));
}

TEST(StoragesTaskFiles, NamesTheTaskFiles)
{
    LogCapture log;
    ScriptedModule module;
    module.options.task_id = "77";
    // The double slash belongs to the expected secret path. The methods file is "<task
    // id>.client_defined_storages" in the same tasks directory.
    EXPECT_EQ(module.get_task_secret(), "/opt/korvanex/var/tasks//task_secret_77");
    EXPECT_EQ(KxModuleUniversal::client_defined_storages_methods_file("77"),
              "/opt/korvanex/var/tasks/77.client_defined_storages");
}

TEST(StoragesTaskFiles, RefusesATaskIdThatIsNotOnePathComponent)
{
    // Any id holding a slash, or equal to "..", makes the load fail with a logged reason.
    for (const std::string task_id : {"../etc", "a/b", ".."}) {
        LogCapture log;
        ScriptedModule module;
        module.options.task_id = task_id;
        EXPECT_FALSE(module.load_client_defined_storages()) << task_id;
        EXPECT_TRUE(log.contains("task id is not a single path component")) << task_id;
    }
}

// Rows: a Backup on a supported local directory turns autonomous mode on and moves the operation
// directory into the storage, while a Restore keeps its own directory. Missing and non-directory
// paths are skipped in turn. A default storage works without autonomous support, and s3 is
// refused.
TEST(StoragesPrepare, ChoosesTheStorageByTable)
{
    TempDir dir;
    const std::string good = dir.path.string();
    const std::string file = (dir.path / "file").string();
    { std::ofstream(file) << "x"; }
    using Info = KxModuleUniversal::ClientDefinedStorageInfo;
    const struct {
        const char* name;
        KxModuleOperations operation;
        std::vector<Info> storages;
        std::vector<int> supported;
        bool supports_autonomous;
        bool ok;
        bool autonomous;
        std::string tmp_dir;
        int chosen_type;
        const char* message;
    } cases[] = {
        {"base accepts no type", Backup, {{1, 5, good}}, {}, true, false, false, "/op", 0,
         "The module doesn't support client defined storage type: 1"},
        {"backup works in the storage directory", Backup, {{1, 5, good}}, {1}, true, true, true, good, 1, nullptr},
        {"restore keeps its directory", Restore, {{1, 5, good}}, {1}, true, true, true, "/op", 1, nullptr},
        {"missing and non-directory storages are skipped", Backup,
         {{1, 4, good + "/missing"}, {1, 6, file}, {1, 5, good}}, {1}, true, true, true, good, 1, nullptr},
        {"no usable local directory", Backup, {{1, 4, good + "/missing"}}, {1}, true, false, false, "/op", 1,
         "There is no good client defined storage"},
        {"autonomous mode required", Backup, {{1, 5, good}}, {1}, false, false, false, good, 1,
         "MUST support autonomous mode"},
        {"default storage", Backup, {{3, 7, ""}}, {3}, false, true, true, "/op", 3, "Using module default storage."},
        {"s3 cannot be used", Backup, {{2, 7, "{}"}}, {2}, true, false, false, "/op", 2,
         "unsupported client defined storage type: 2"},
        {"other operations are refused", BackupList, {{1, 5, good}}, {1}, true, false, true, good, 1,
         "unsupported operation: 10"},
    };
    // The failing "autonomous mode required" and "other operations" rows still end with the
    // operation directory switched (and, for the latter, autonomous on), so those checks come
    // after the storage is taken.
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module;
        module.options.operation = c.operation;
        module.options.tmp_operation_directory = "/op";
        module.options.supports_autonomous = c.supports_autonomous;
        module.client_defined_storages = c.storages;
        module.supported_storage_types = c.supported;
        EXPECT_EQ(module.client_defined_storage_prepare(), c.ok) << c.name;
        EXPECT_EQ(module.options.autonomous, c.autonomous) << c.name;
        EXPECT_EQ(module.options.tmp_operation_directory, c.tmp_dir) << c.name;
        // The chosen type is recorded even in most failing rows. It stays 0 only when the base
        // module accepts no type.
        EXPECT_EQ(module.client_defined_storage_type, c.chosen_type) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.all();
        }
    }
}

TEST(StoragesPrepare, RenamesSnapshotNamesToTheirArchivePart)
{
    TempDir dir;
    LogCapture log;
    ScriptedModule backup;
    backup.options.operation = Backup;
    backup.options.supports_autonomous = true;
    backup.options.remote_host = "node2";
    backup.options.reference_snapshot = "local-directory:5@ref1.snap";
    backup.client_defined_storages = {{1, 5, dir.path.string()}};
    backup.supported_storage_types = {1};
    ASSERT_TRUE(backup.client_defined_storage_prepare());
    EXPECT_EQ(backup.options.reference_snapshot, "ref1.snap");
    EXPECT_EQ(backup.options.remote_host, "");
    EXPECT_EQ(backup.client_defined_storage_id, 5);

    ScriptedModule restore;
    restore.options.operation = Restore;
    restore.options.supports_autonomous = true;
    restore.options.meta_file = "local-directory:5@snap1.snap";
    restore.client_defined_storages = {{1, 5, dir.path.string()}};
    restore.supported_storage_types = {1};
    ASSERT_TRUE(restore.client_defined_storage_prepare());
    EXPECT_EQ(restore.options.meta_file, "snap1.snap");
}

}  // namespace storages_test
