// The command line: operation rules, refusals and their messages, the usage
// text, the properties report, compression names and the -B resource list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_module.h"

namespace core_options_test {

namespace {

// Everything a single parse leaves behind: whether it was accepted, the options it filled in, the
// logged text and what it printed to stdout.
struct ParseResult {
    bool accepted = false;
    KxModuleOptions options;
    std::string log;
    std::string out;
};

// A fixed program path is inserted as argv[0] because the parser uses it as the module path in its
// printed messages. The argv pointers point into args' own strings, so args must outlive the call;
// the trailing nullptr is not counted in argc.
ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/korvanex/modules/kx_module_test");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    kx_test::LogCapture capture;
    kx_test::ScriptedModule module;
    ParseResult r;
    testing::internal::CaptureStdout();
    r.accepted = module.parse_module_options(static_cast<int>(args.size()), argv.data(), module.options);
    r.out = testing::internal::GetCapturedStdout();
    r.options = module.options;
    r.log = capture.all();
    return r;
}

// error is a piece of the logged text, and an empty one demands an empty log; check runs extra
// assertions on the parsed options.
struct RuleCase {
    std::vector<std::string> args;
    bool accepted;
    KxModuleOperations operation;
    std::string error;  // a piece of the logged message; empty: nothing is logged
    std::function<void(const KxModuleOptions&)> check;
};

// The operation is expected even for refused lines, because the first one set is kept: "-1 -2" is
// refused as BackupTypeQuery. "-h" makes the operation None and is accepted whatever else is
// given.
const RuleCase kRuleCases[] = {
    {{"-V"}, true, Version, "", nullptr},
    {{"-u", "a:b:c"}, true, UpdateConfig, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.update_config, "a:b:c"); }},
    {{"-c"}, true, ListHeaders, "", nullptr},
    {{"-L"}, true, ListAllResourcesWithHeaders, "", nullptr},
    {{"-l"}, true, ListAllResources, "", nullptr},
    {{"-t"}, true, CheckClient, "", nullptr},
    {{"--show-backup-options"}, true, ShowBackupOptions, "", nullptr},
    {{"--show-module-properties"}, true, ShowModuleProperties, "", nullptr},
    {{"--verify_in_client_defined_storage"}, true, VerifyInClientDefinedStorage, "", nullptr},
    {{"--delete_from_client_defined_storage", "J", "-T", "7"}, true, DeleteFromClientDefinedStorage, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.delete_json, "J"); EXPECT_EQ(o.task_id, "7"); }},
    {{"-2"}, true, BackupTypeQuery, "", [](const KxModuleOptions& o) { EXPECT_EQ(o.backup_type, 2u); }},
    {{"-3"}, true, BackupTypeQuery, "", [](const KxModuleOptions& o) { EXPECT_EQ(o.backup_type, 3u); }},
    {{"-D"}, true, DedupQuery, "", nullptr},
    {{"-a"}, true, ArchivingQuery, "", nullptr},
    {{"--autonomous"}, true, AutonomousQuery, "", nullptr},
    {{"-o"}, true, RestoreParameters, "", nullptr},
    {{"-h", "-t", "-l"}, true, None, "", nullptr},
    // Exclusive operations refuse each other silently.
    {{"-1", "-2"}, false, BackupTypeQuery, "", nullptr},
    {{"-t", "-l"}, false, CheckClient, "", nullptr},
    {{"-V", "-t"}, false, Version, "", nullptr},
    {{"--autonomous", "-A", "X"}, false, CreateReplica, "", nullptr},
    {{"-o", "-t"}, false, CheckClient, "", nullptr},
    {{"-x"}, false, None, "parse_module_options(int, char**, KxModuleOptions&): ", nullptr},
    {{"-p", "many", "-b", "X"}, false, None, "parse_module_options(int, char**, KxModuleOptions&): ", nullptr},
    // Backups: table order, not command-line order.
    {{"-b", "X", "-1"}, true, Backup, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.resource, "X"); EXPECT_EQ(o.backup_type, 1u); }},
    {{"-2", "-b", "VM 1", "-d", "/tmp/w", "-n", "arch", "-s", "ref.snap", "-m", "ms", "-T", "7", "-z", "3", "-j",
      "-p", "4", "-G", "100", "-C", "gost", "-k", "key", "--dgst", "-e", "last:true"},
     true, Backup, "",
     [](const KxModuleOptions& o) {
         // With -b, the operation is Backup, and -2 only sets backup_type.
         EXPECT_EQ(o.resource, "VM 1");
         EXPECT_EQ(o.backup_type, 2u);
         EXPECT_EQ(o.tmp_operation_directory, "/tmp/w");
         EXPECT_EQ(o.archive_name, "arch");
         EXPECT_EQ(o.reference_snapshot, "ref.snap");
         EXPECT_EQ(o.media_server, "ms");
         EXPECT_EQ(o.task_id, "7");
         // 3 lies inside 1..4, so it is kept as given; the restore cases below show 0 and 9 both
         // falling back to 1.
         EXPECT_EQ(o.compress, 3);
         // -j sets local_restrictions.
         EXPECT_TRUE(o.local_restrictions);
         EXPECT_EQ(o.parallelism, 4u);
         EXPECT_EQ(o.memory_threshold, 100u);
         EXPECT_EQ(o.crypto, "gost");
         EXPECT_EQ(o.key_file, "key");
         // --dgst sets sign_backup for a backup; for the restore case further down it leaves the
         // flag false.
         EXPECT_TRUE(o.sign_backup);
         EXPECT_EQ(o.module_params, "last:true");
         // Without -a, archiving_mode stays false.
         EXPECT_FALSE(o.archiving_mode);
     }},
    {{"-b", ""}, false, Backup, "Resource is empty", nullptr},
    {{"-A", ""}, false, CreateReplica, "Resource is empty", nullptr},
    {{"-B", ""}, false, BackupList,
     "bool KxModuleUniversal::parse_module_options(int, char**, KxModuleOptions&): resource is empty", nullptr},
    {{"-B", "/nonexistent/list.json"}, false, BackupList,
     "parse_module_options(int, char**, KxModuleOptions&): can't parse json file: /nonexistent/list.json", nullptr},
    {{"-b", "X", "-s", "S"}, false, Backup, "Reference snapshot cannot be defined for full backup.", nullptr},
    {{"-A", "X", "-2", "-s", "S"}, false, CreateReplica, "", nullptr},
    {{"-b", "X", "-a"}, true, Backup, "", [](const KxModuleOptions& o) { EXPECT_TRUE(o.archiving_mode); }},
    {{"-b", "X", "-2", "-a"}, false, Backup, "", nullptr},
    {{"-b", "X", "-m", "M", "--autonomous"}, false, Backup, "Can't use media server with autonomous mode", nullptr},
    {{"-b", "X", "-m", "", "--autonomous"}, false, Backup, "Can't use a media server with autonomous mode",
     nullptr},
    {{"-b", "X", "--autonomous", "-T", "7"}, true, Backup, "",
     [](const KxModuleOptions& o) { EXPECT_TRUE(o.autonomous); }},
    {{"-b", "X", "-T", "7"}, false, Backup, "You must define media-server before task ID", nullptr},
    {{"-t", "-T", "7"}, false, CheckClient, "Operation 1 incompatible with task ID", nullptr},
    {{"-t", "-m", "M"}, false, CheckClient, "", nullptr},
    {{"-t", "-d", "/tmp"}, false, CheckClient, "", nullptr},
    {{"-t", "-e", "a:b"}, false, CheckClient, "", nullptr},
    {{"-l", "-z", "2"}, false, ListAllResources, "", nullptr},
    {{"-r", "5", "-j"}, false, Restore, "", nullptr},
    // Restores and replicas.
    {{"-r", "5", "-d", "/d", "-m", "ms", "-i", "old", "-M", "m.snap", "-f", "files", "--dgst"}, true, Restore, "",
     [](const KxModuleOptions& o) {
         EXPECT_EQ(o.record_id, "5");
         EXPECT_EQ(o.tmp_operation_directory, "/d");
         EXPECT_EQ(o.archive_to_patch, "old");
         EXPECT_EQ(o.meta_file, "m.snap");
         EXPECT_EQ(o.granular_list, "files");
         // Here --dgst comes with -r, and sign_backup must stay false.
         EXPECT_FALSE(o.sign_backup);
     }},
    {{"-r", ""}, false, Restore,
     "You must define restore object, record ID in server mode or archive file for authonomous mode", nullptr},
    {{"-R", ""}, false, ApplyReplica, "Record ID is empty", nullptr},
    {{"-R", "9", "-d", "/dest"}, true, ApplyReplica, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.destination_resource, "/dest"); }},
    {{"-r", "5", "-n", "X"}, false, Restore, "", nullptr},
    {{"-r", "5", "--client-archive", "X"}, true, Restore, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.archive_name, "X"); }},
    {{"-b", "R", "-n", "first", "--client-archive", "second"}, true, Backup, "",
     [](const KxModuleOptions& o) { EXPECT_EQ(o.archive_name, "second"); }},
    {{"-r", "5", "-z", "0"}, true, Restore, "", [](const KxModuleOptions& o) { EXPECT_EQ(o.compress, 1); }},
    {{"-r", "5", "-z", "9"}, true, Restore, "", [](const KxModuleOptions& o) { EXPECT_EQ(o.compress, 1); }},
    {{"-f", "L"}, false, None, "The '-r' option must also be specified for granular restore", nullptr},
    {{"-r", "5", "--autonomous"}, true, Restore, "", [](const KxModuleOptions& o) { EXPECT_TRUE(o.autonomous); }},
    // need_esign goes with anything.
    {{"--need_esign", "-b", "X", "-d", "D", "-n", "N"}, true, Backup, "",
     [](const KxModuleOptions& o) { EXPECT_TRUE(o.need_esign); }},
};

// The arguments, each in brackets, name the case in SCOPED_TRACE, so a failure shows the exact
// command line, including empty arguments.
TEST(CoreOptions, OperationRules) {
    for (const auto& c : kRuleCases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "] ";
        SCOPED_TRACE(name);
        const ParseResult r = parse(c.args);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.options.operation, c.operation);
        if (c.error.empty()) {
            EXPECT_EQ(r.log, "");
        } else {
            EXPECT_NE(r.log.find(c.error), std::string::npos) << r.log;
        }
        if (c.check) c.check(r.options);
    }
}

// The archiving notice names argv[0]. With -V and -h together, -h wins: the line is accepted with
// operation None and the usage is printed.
TEST(CoreOptions, ArchivingModeLineAndHelpListing) {
    const ParseResult archiving = parse({"-b", "X", "-a"});
    EXPECT_EQ(archiving.out,
              "Archiving mode: the module '/opt/korvanex/modules/kx_module_test' will delete the resource after the "
              "task is completed\n");

    const ParseResult help = parse({"-V", "-h"});
    EXPECT_TRUE(help.accepted);
    EXPECT_EQ(help.options.operation, None);
    EXPECT_NE(help.out.find("Usage: /opt/korvanex/modules/kx_module_test\n"), std::string::npos);
    EXPECT_NE(help.out.find("Options description:\n  -h [ --help ]"), std::string::npos);
    EXPECT_NE(help.out.find("--list-all-resource--with-headers"), std::string::npos);
}

// argc 0 with a lone null argv leaves module_path empty and prints "Usage: " with nothing after
// it; argc 1 takes the path from argv[0]. Both are refused.
TEST(CoreOptions, EmptyCommandLineShowsUsageAndIsRefused) {
    for (int argc : {0, 1}) {
        char program[] = "/path/prog";
        char* argv_with_path[] = {program, nullptr};
        char* argv_empty[] = {nullptr};
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module;
        testing::internal::CaptureStdout();
        const bool ok = module.parse_module_options(argc, argc == 0 ? argv_empty : argv_with_path, module.options);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_EQ(module.options.module_path, argc == 0 ? "" : "/path/prog");
        EXPECT_NE(out.find(argc == 0 ? "Usage: \n" : "Usage: /path/prog\n"), std::string::npos) << out;
    }
}

// The usage text is compared exactly, so any change of wording or spacing breaks this test; after
// it, usage_custom must be the only module step reached.
TEST(CoreOptions, UsageText) {
    kx_test::ScriptedModule module;
    testing::internal::CaptureStdout();
    module.usage("/m/prog");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "\n"
        "Version: 0.0.0.test\n"
        "Usage: /m/prog\n"
        "       -V (show version)\n"
        "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)\n"
        "       -1 (Full backup supported? It returns 0 if yes)\n"
        "       -2 (Incremental backup supported? It returns 0 if yes)\n"
        "       -3 (Differential backup supported? It returns 0 if yes)\n"
        "       -D (Is client-side deduplication supported? It returns 0 if yes\n"
        "       -a (Does module support archiving? It returns 0 if yes\n"
        "       -h (this message)\n"
        "       -c (list header labels if module is not browsable)\n"
        "       -l (list all resources at this client without headers if module is not browsable)\n"
        "       -L (list all resources at this client with headers if module is not browsable)\n"
        "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server "
        "-T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create "
        "full backup or make archiving with -a option )\n"
        "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
        "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] "
        "(create incremental backup)\n"
        "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
        "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] "
        "(create differential backup)\n"
        "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism ] "
        "-d destination_directory [ -i archive_to_patch ] (restore record ID)\n"
        "       -t (check the ability to run the module on this client)\n"
        "       --show-backup-options (show supported module special backup options)\n"
        "       --show-module-properties\n"
        "       -o (List restore options)\n"
        "       --autonomous (Autonomous mode supported? It returns 0 if yes)\n"
        "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"
        "       Remote replication: \n"
        "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
        "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) \n"
        "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m "
        "media_server [ -p parallelism ] (apply remote replica)\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(module.calls, std::vector<std::string>{"usage_custom"});
}

// Options not set print false, and the last line has no trailing newline.
TEST(CoreOptions, PropertiesReport) {
    KxModuleOptions opts;
    opts.one_backup_at_a_time = true;
    opts.supports_incremental = true;
    opts.supports_archiving = true;
    opts.restriction_list_path = "/etc/list";
    kx_test::ScriptedModule module(opts);
    testing::internal::CaptureStdout();
    module.module_properties();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Module properties:\n\n"
              "Only one data source backup operation is allowed at one time       : true\n"
              "Does the module support working in the client's autonomous mode    : false\n"
              "Does the module support incremental backup                         : true\n"
              "Does the module support differential backup                        : false\n"
              "Does this module support deduplication                             : false\n"
              "Does this module support archiving                                 : true\n"
              "Location of the restriction list                                   : /etc/list");
}

// Only 1 to 4 have names; any other value, 0 or 5, gives a message that carries the number.
TEST(CoreOptions, CompressModeNames) {
    kx_test::ScriptedModule module;
    const std::pair<unsigned, std::string> cases[] = {
        {1, "None"}, {2, "fast"}, {3, "optimal"}, {4, "best"},
        {0, "Wrong or deprecated compression type: 0"}, {5, "Wrong or deprecated compression type: 5"}};
    for (const auto& c : cases) EXPECT_EQ(module.compress_mode_str(c.first), c.second) << c.first;
}

class ResourceListFile : public testing::Test {
protected:
    // Same mkdtemp pattern as in the other fixtures: a writable array, filled in place, removed
    // with rm -rf in TearDown.
    void SetUp() override {
        char pattern[] = "/tmp/kx-core-rl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& text) {
        const std::string path = dir_ + "/list.json";
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

// Only "path" members at the second level are collected: inside array elements, or inside the top
// object's member objects. A top-level or deeper path is ignored, and duplicate keys are both
// kept. Depth rule traced: 65 nested arrays are refused before reading, while 62+1+1 = 64 levels
// are read but hold no second-level path.
TEST_F(ResourceListFile, ReadsSecondLevelPathMembers) {
    struct Case {
        std::string json;
        bool ok;
        std::list<std::string> resources;
        std::string log;
    };
    const Case cases[] = {
        {R"([{"path":"/a"},{"path":"/b"}])", true, {"/a", "/b"}, ""},
        {R"({"x":{"path":"/a"},"y":{"path":"/b","name":"n"}})", true, {"/a", "/b"}, ""},
        {R"({"path":"/top","x":{"deep":{"path":"/deep"}},"y":{"path":"/1","path":"/2"}})", true, {"/1", "/2"}, ""},
        {R"({"x":{"name":"n"}})", true, {}, "there is no any resource in json file: "},
        {R"([{"path":"/a"},)", false, {}, "bool ResourceList::parse_json_file(const string&): json parser error: "},
        // Nesting deep enough to exhaust the reader's stack is refused before reading.
        {std::string(1000000, '['), false, {}, "json parser error: "},
        {std::string(200000, '{') + R"("a":)", false, {}, "json parser error: "},
        {std::string(65, '[') + std::string(65, ']'), false, {}, "json parser error: "},
        {std::string(62, '[') + R"([{"path":"/a"}])" + std::string(62, ']'), true, {}, "there is no any resource"},
        // Brackets inside strings are text.
        {R"([{"path":")" + std::string(1000, '[') + R"(\"{"}])", true, {std::string(1000, '[') + "\"{"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        const std::string path = write(c.json);
        kx_test::LogCapture capture;
        ResourceList list;
        // The stale entry shows that parsing replaces earlier contents, and that a failure leaves
        // the list empty.
        list.resources = {"/stale"};
        EXPECT_EQ(list.parse_json_file(path), c.ok);
        EXPECT_EQ(list.resources, c.resources);
        if (!c.log.empty()) {
            EXPECT_TRUE(capture.contains(c.log)) << capture.all();
        }
    }
}

// -B keeps the file's own path as options.resource and fills resource_list from the paths read out
// of it.
TEST_F(ResourceListFile, BackupListKeepsTheFileAsResource) {
    const std::string path = write(R"([{"path":"/a"}])");
    const ParseResult r = parse({"-B", path, "-d", "/w", "-n", "a"});
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.options.operation, BackupList);
    EXPECT_EQ(r.options.resource, path);
    EXPECT_EQ(r.options.resource_list.resources, std::list<std::string>{"/a"});
}

}  // namespace

}  // namespace core_options_test
