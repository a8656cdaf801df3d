// The data mover's backup command line, piece by piece.
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "test_module.h"

namespace backup_command_test {

namespace fs = boost::filesystem;
using Parts = KxModuleUniversal::BackupCommandParts;

namespace {

// The fixed start of every backup command here, including the double space after "-2" that each
// expected line carries.
const std::string kHead = "cd / && /opt/korvanex/bin/kxfd -a sha2 -2  -b 16384";
// The key files passed after -x; restricted paths are appended to this list, each after a comma.
const std::string kKeys = " -x /opt/korvanex/keys/master-key,/opt/korvanex/keys/secret-key.pem";

// The baseline parts: a media-server run with no encryption, no signing and no restrictions, so
// the command ends with -M, -N, -T, -s and -m.
Parts defaults()
{
    Parts p;
    p.hash_algorithm = "sha2";
    p.source = "/tmp/op/a1.kxfd.list";
    p.compress_mode = "None";
    p.archive_file = "/tmp/op/a1";
    p.meta_file = "/tmp/op/a1.snap_dir/a1.meta";
    p.media_server = "media1";
    p.archive_name = "a1";
    p.task_id = "77";
    p.task_secret = "/opt/korvanex/var/tasks//task_secret_77";
    return p;
}

// The full command line is the common half followed by the local half.
std::string whole(const Parts& p)
{
    return KxModuleUniversal::backup_command_common(p) + KxModuleUniversal::backup_command_local(p);
}

}  // namespace

TEST(BackupCommand, PiecesInTheirOrder)
{
    // Each row names the change, applies it through a function pointer (the captureless lambdas
    // convert to one), and gives the full expected line.
    struct Case {
        const char* what;
        void (*change)(Parts&);
        std::string expected;
    } cases[] = {
        {"defaults through the media server", [](Parts&) {},
         kHead + " -c /tmp/op/a1.kxfd.list" + kKeys +
             " -z None -M media1 -N a1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 -m "
             "/tmp/op/a1.snap_dir/a1.meta 2>&1"},
        {"512-bit hash, parallelism 4, numeric owner, memory limit",
         [](Parts& p) {
             // With hash_length 512 the hash flag becomes "-5"; each value set here adds its own
             // flag at a fixed place in the line.
             p.hash_length = 512;
             p.parallelism = 4;
             p.numeric_owner = true;
             p.memory_threshold = 2048;
         },
         "cd / && /opt/korvanex/bin/kxfd -a sha2 -5  -b 16384 -c /tmp/op/a1.kxfd.list -p 4" + kKeys +
             " --numeric-owner -z None --memory-threshold 2048 -M media1 -N a1 -T 77 -s "
             "/opt/korvanex/var/tasks//task_secret_77 -m /tmp/op/a1.snap_dir/a1.meta 2>&1"},
        {"parallelism 0, directory resource, no compression",
         [](Parts& p) {
             // A parallelism of 0 is still written ("-p 0"), a directory source becomes "-c ."
             // followed by two spaces, and an empty compress_mode drops -z.
             p.parallelism = 0;
             p.source_is_directory = true;
             p.compress_mode.clear();
         },
         kHead + " -c .  -p 0" + kKeys +
             " -M media1 -N a1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 -m /tmp/op/a1.snap_dir/a1.meta 2>&1"},
        {"restrictions, reference, autonomous, signed, encrypted",
         [](Parts& p) {
             // Autonomous mode replaces -M/-N/-T/-s with "-n archive". Signing adds -g, --passin
             // and --sign, the restriction list adds -X, and the crypto part -C and -k comes last
             // before "2>&1".
             p.local_restrictions = true;
             p.restricted = {"/data/a", "/data/b"};
             p.reference_meta = "/tmp/op/ref.snap_dir/r.meta";
             p.autonomous = true;
             p.archive_file = "/tmp/op/a1.kxfd";
             p.sign = true;
             p.sign_file = "/tmp/op/a1.kxfd.signature";
             p.restriction_list = "/opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm";
             p.crypto = "gost";
             p.key_file = "/keys/k";
         },
         kHead + " -c /tmp/op/a1.kxfd.list" + kKeys +
             ",/data/a,/data/b -S /tmp/op/ref.snap_dir/r.meta -z None -n /tmp/op/a1.kxfd -m "
             "/tmp/op/a1.snap_dir/a1.meta -g /tmp/op/a1.kxfd.signature --passin /opt/korvanex/keys/master-key "
             "--sign /opt/korvanex/keys/secret-key.pem -X /opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm "
             "-C gost -k /keys/k 2>&1"},
        {"empty restriction list leaves a trailing comma",
         [](Parts& p) { p.local_restrictions = true; },
         kHead + " -c /tmp/op/a1.kxfd.list" + kKeys +
             ", -z None -M media1 -N a1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 -m "
             "/tmp/op/a1.snap_dir/a1.meta 2>&1"},
        {"a relative key file or reference that begins with a dash stays a path",
         [](Parts& p) {
             // A value that starts with a dash gets "./" in front, so the data mover cannot read
             // it as an option.
             p.crypto = "gost";
             p.key_file = "-k";
             p.reference_meta = "-r.meta";
         },
         kHead + " -c /tmp/op/a1.kxfd.list" + kKeys +
             " -S ./-r.meta -z None -M media1 -N a1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 -m "
             "/tmp/op/a1.snap_dir/a1.meta -C gost -k ./-k 2>&1"},
        {"values that a shell would read are single-quoted",
         [](Parts& p) {
             // Values with shell-special characters are wrapped in single quotes, and an inner
             // apostrophe becomes '\''. Plain values such as the task secret stay unquoted.
             p.source = "/tmp/my op/a1.kxfd.list";
             p.media_server = "m;reboot";
             p.archive_name = "a$(id)";
             p.local_restrictions = true;
             p.restricted = {"/data/it's"};
         },
         kHead + " -c '/tmp/my op/a1.kxfd.list'" + kKeys +
             ",'/data/it'\\''s' -z None -M 'm;reboot' -N 'a$(id)' -T 77 -s /opt/korvanex/var/tasks//task_secret_77 "
             "-m /tmp/op/a1.snap_dir/a1.meta 2>&1"},
    };
    for (const auto& c : cases) {
        // Each row starts from fresh defaults, so no change leaks into the next row.
        Parts p = defaults();
        c.change(p);
        EXPECT_EQ(whole(p), c.expected) << c.what;
    }
}

TEST(BackupCommand, ModuleGathersItsValues)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kx-cmd-%%%%-%%%%");
    fs::create_directories(dir);
    const std::string list = (dir / "a1.kxfd.list").string();
    std::ofstream(list) << "KXFD file list:\n";
    // LogCapture collects the log lines, which are printed if an assertion fails.
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    // Fills in the flag names only when the module has none yet.
    if (module.kxfd_flag_names.empty())
        module.init_kxfd_flags();
    module.options.kxfd_list_file = list;
    module.options.compress = 0;
    // Given in another order, the flags follow the fixed order of names.
    module.kxfd_flags = {{"enable_multithreading", "true"}, {"worker_parallelism", "8"}};

    std::string cmd;
    ASSERT_TRUE(module.make_backup_cmd_common(cmd)) << log.all();
    // The common part stops after the key list; -z and the routing flags come from the local part.
    EXPECT_EQ(cmd, kHead + " -c " + list + " -e worker_parallelism:8,enable_multithreading:true" + kKeys);

    // Each failure uses a new module whose only difference is one change. Types 2 and 3 need a
    // reference snapshot, and type 4 is refused. Errors are matched as substrings, so for the
    // missing list only the message prefix is checked.
    struct Failure {
        const char* what;
        void (*change)(KxModuleUniversal&);
        std::string error;
    } failures[] = {
        {"incremental without reference", [](KxModuleUniversal& m) { m.options.backup_type = 2; },
         "you must define reference snapshot name (-s option)"},
        {"differential without reference", [](KxModuleUniversal& m) { m.options.backup_type = 3; },
         "you must define reference snapshot name (-s option)"},
        {"unknown type", [](KxModuleUniversal& m) { m.options.backup_type = 4; }, "wrong backup type: 4"},
        {"missing list", [](KxModuleUniversal& m) { m.options.kxfd_list_file += ".gone"; },
         "resource list file doesn't exist: "},
        {"list is a directory", [](KxModuleUniversal& m) { m.options.kxfd_list_file = "/tmp"; },
         "resource list file is not a regular file: /tmp"},
    };
    for (const auto& f : failures) {
        kx_test::LogCapture failure_log;
        kx_test::ScriptedModule failing;
        failing.options.kxfd_list_file = list;
        f.change(failing);
        std::string unused;
        EXPECT_FALSE(failing.make_backup_cmd_common(unused)) << f.what;
        EXPECT_TRUE(failure_log.contains(f.error)) << f.what << "\n" << failure_log.all();
    }

    // An incremental backup may skip its reference when the module says so.
    kx_test::ScriptedModule skipping;
    skipping.options.kxfd_list_file = list;
    skipping.options.backup_type = 2;
    // With this flag set, type 2 is accepted without a reference, and no " -S " is written.
    skipping.skip_incremental_reference = true;
    EXPECT_TRUE(skipping.make_backup_cmd_common(cmd));
    EXPECT_EQ(cmd.find(" -S "), std::string::npos);
    fs::remove_all(dir);
}

TEST(BackupCommand, LocalRunRefusesBeforeStartingTheDataMover)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kx-cmd-%%%%-%%%%");
    fs::create_directories(dir);
    const std::string list = (dir / "a1.kxfd.list").string();
    std::ofstream(list) << "KXFD file list:\n";
    struct Case {
        const char* what;
        void (*change)(KxModuleUniversal&);
        std::string error;
    } cases[] = {
        {"encryption without key file", [](KxModuleUniversal& m) { m.options.crypto = "gost"; },
         "you must define key file"},
        {"encryption with a missing key file",
         [](KxModuleUniversal& m) {
             m.options.crypto = "gost";
             m.options.key_file = "/nonexistent/key";
         },
         "there is no key file: /nonexistent/key"},
        {"task id leading out of the tasks directory", [](KxModuleUniversal& m) { m.options.task_id = "../x"; },
         "task id is not a single path component"},
    };
    for (const auto& c : cases) {
        kx_test::LogCapture log;
        kx_test::ScriptedModule module;
        module.options.kxfd_list_file = list;
        module.options.tmp_operation_directory = dir.string();
        module.options.archive_name = "a1";
        c.change(module);
        EXPECT_FALSE(module.make_backup_locally()) << c.what;
        EXPECT_TRUE(log.contains(c.error)) << c.what << "\n" << log.all();
        EXPECT_FALSE(log.contains("kxfd command:")) << c.what << ": the data mover was started";
    }
    fs::remove_all(dir);
}

TEST(BackupCommand, FileListingRunsTheSameDataMover)
{
    // The meta path is single-quoted even when it is plain, and an apostrophe inside it becomes
    // '\''.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/op/a1.snap_dir/a1.meta", "/opt/korvanex/bin/kxfd -l '/tmp/op/a1.snap_dir/a1.meta' -v 1"},
        {"/tmp/it's.meta", "/opt/korvanex/bin/kxfd -l '/tmp/it'\\''s.meta' -v 1"},
    };
    for (const auto& [meta, expected] : cases)
        EXPECT_EQ(KxModuleUniversal::file_listing_command(meta), expected) << meta;
}

}  // namespace backup_command_test
