// The backup road of run(): call order and exit code of every step, the
// completion output and the resource lock between two runs.
//
// Tests named BackupSandbox* use the program's fixed paths (the data mover
// at /opt/korvanex/bin/kxfd, the lock directory): they run only inside
// tools/sandbox, where tests/e2e/test_backup_framework.py starts this
// program with KX_SANDBOXED=1 and the fake data mover installed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/kx_sleep.h"
#include "common/command_runner.h"
#include "test_module.h"

namespace backup_flow_test {

namespace fs = boost::filesystem;
using Calls = std::vector<std::string>;

namespace {

using kx_test::StdoutCapture;

std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A module whose preparation writes a real resource list of one data file.
class BackupModule : public kx_test::ScriptedModule {
public:
    // Sets up an autonomous, uncompressed backup of resource "vm-1" into archive "a1" under tmp.
    // Each test then changes single fields, so every case differs from this baseline only in what
    // it names.
    explicit BackupModule(const std::string& tmp)
    {
        options.module_path = "/opt/korvanex/modules/kx_module_aerodisk-vm";
        options.operation = Backup;
        options.resource = "vm-1";
        options.tmp_operation_directory = tmp;
        options.archive_name = "a1";
        options.autonomous = true;
        options.compress = 0;
    }
    // Writes a real data file and a one-entry resource list before handing over to the scripted
    // base step, which then decides the outcome. If the list is refused, false comes back without
    // the base step being reached.
    bool prepare_resource_before_backup(const bool& is_replica) override
    {
        const std::string data = options.tmp_operation_directory + "/disk-1.img";
        // The content "disk bytes of vm-1" is 18 bytes long. FileListingIsPrintedOrFailsTheBackup
        // expects the listing line "disk-1 18", and
        // DataMoverOutcomesDecideReleaseCompletionAndExitCode reads these exact bytes back out of
        // the archive.
        std::ofstream(data) << "disk bytes of vm-1";
        // CommandLineReachesTheDataMoverAsBuilt expects this path right after "-c" in the
        // arguments the data mover receives.
        options.kxfd_list_file = options.tmp_operation_directory + "/a1.kxfd.list";
        // Append is false, so the list is rewritten on each run as the header "KXFD file list:"
        // plus the single line "<data path> : disk-1".
        if (!add_to_kxfd_list_file(options.kxfd_list_file, {{data, "disk-1"}}, false))
            return false;
        return kx_test::ScriptedModule::prepare_resource_before_backup(is_replica);
    }
};

// Each TempDir is a fresh, uniquely named directory under the system temporary directory. Its
// destructor removes it with all contents, so no work file of one case survives into the next.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-flow-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string str() const { return path.string(); }
};

// Environment of the fake data mover for one test.
class KxfdEnv {
public:
    // Overwrites any existing value and remembers the name so the destructor can clear it. A value
    // the variable had before the test is not restored; it is only removed.
    void set(const std::string& name, const std::string& value)
    {
        setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    // Unsets every name given to set(), so the fake data mover's settings from one case or test do
    // not reach the next. A name set twice is just unset twice.
    ~KxfdEnv()
    {
        for (const auto& name : names_)
            unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

// Only the presence of KX_SANDBOXED counts, not its value; even an empty value enables the sandbox
// tests.
bool sandboxed()
{
    return std::getenv("KX_SANDBOXED") != nullptr;
}

}  // namespace

// Each case changes one thing in the baseline module. The exit code, the recorded calls and a log
// fragment show where run_backup_operation stopped. For example, a missing resource ends with 2
// after load_module_config and resource_exists, before any preparation.
TEST(BackupFlow, EarlyFailuresEndWithTheirCodesBeforeAnythingIsPrepared)
{
    struct Case {
        const char* what;
        void (*change)(BackupModule&, const std::string& tmp);
        unsigned int code;
        Calls calls;
        std::string message;
    } cases[] = {
        {"configuration", [](BackupModule& m, const std::string&) { m.results["load_module_config"] = false; }, 2,
         {"load_module_config"}, "Unable to load configuration from config file."},
        {"no temporary directory", [](BackupModule& m, const std::string&) { m.options.tmp_operation_directory.clear(); },
         4, {"load_module_config"}, "Backup module: you must define tmp_operation_directory directory."},
        {"no archive name", [](BackupModule& m, const std::string&) { m.options.archive_name.clear(); }, 5,
         {"load_module_config"}, "Backup module: you must define archive name."},
        {"archive name leading out", [](BackupModule& m, const std::string&) { m.options.archive_name = "../a1"; }, 5,
         {"load_module_config"}, "archive name is not a single path component"},
        {"restricted resource",
         [](BackupModule& m, const std::string& tmp) {
             // With local restrictions on, a list naming "vm-1" on any of its lines is enough to
             // refuse the backup with 11. Here "vm-1" is the second line, after "vm-0".
             m.options.local_restrictions = true;
             m.options.restriction_list_path = tmp + "/restrictions";
             std::ofstream(m.options.restriction_list_path) << "vm-0\nvm-1\n";
         },
         11, {"load_module_config"}, "Backup module: Unable to backup this resource \"vm-1\". Local restriction."},
        {"restricted replica",
         [](BackupModule& m, const std::string& tmp) {
             // A replica of a restricted resource is refused with the same code 11, but it is
             // logged with the wording "due to the local restriction".
             m.options.operation = CreateReplica;
             m.options.local_restrictions = true;
             m.options.restriction_list_path = tmp + "/restrictions";
             std::ofstream(m.options.restriction_list_path) << "vm-1\n";
         },
         11, {"load_module_config"},
         "Backup module: Unable to backup this resource \"vm-1\" due to the local restriction."},
        {"missing resource", [](BackupModule& m, const std::string&) { m.results["resource_exists"] = false; }, 2,
         {"load_module_config", "resource_exists"},
         "Backup module: Unable to backup this resource \"vm-1\". Resource doesn't exist."},
        {"reference snapshot missing",
         [](BackupModule& m, const std::string& tmp) { m.options.reference_snapshot = tmp + "/gone.snap"; }, 2,
         {"load_module_config", "resource_exists"}, "Backup module: Unable to unpack reference snapshot file: "},
        {"preparation", [](BackupModule& m, const std::string&) { m.results["prepare_resource_before_backup"] = false; },
         6, {"load_module_config", "resource_exists", "prepare_resource_before_backup"}, ""},
    };
    // Each case gets its own directory, log capture and module, so a file or message left by one
    // case cannot satisfy the expectations of another.
    for (const auto& c : cases) {
        TempDir tmp;
        kx_test::LogCapture log;
        BackupModule module(tmp.str());
        c.change(module, tmp.str());
        EXPECT_EQ(module.run_backup_operation(), c.code) << c.what;
        EXPECT_EQ(module.calls, c.calls) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
    }
}

// close_backup packs the snapshot directory into a1.snap, prints the result lines and removes both
// the snapshot directory and the reference directory. The archive and signature names gain ".kxfd"
// only in autonomous mode.
TEST(BackupFlow, CompletionPrintsResultLinesAndRemovesWorkDirectories)
{
    struct Case {
        bool autonomous;
        int storage_type;
        std::string lines;
    } cases[] = {
        {false, 0, "MAIN ARCHIVE FILENAME:T/a1.snap\nMAIN SNAPSHOT FILENAME:T/a1.snap\n"
                   "MAIN ARCHIVE SIGN FILENAME:T/a1.signature\n"},
        {true, 0, "MAIN ARCHIVE FILENAME:T/a1.kxfd\nMAIN SNAPSHOT FILENAME:T/a1.snap\n"
                  "MAIN ARCHIVE SIGN FILENAME:T/a1.kxfd.signature\n"},
        {true, 2, "CLIENT DEFINED STORAGE:s3@5\nMAIN ARCHIVE FILENAME:T/a1.kxfd\nMAIN SNAPSHOT FILENAME:T/a1.snap\n"
                  "MAIN ARCHIVE SIGN FILENAME:T/a1.kxfd.signature\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        kx_test::LogCapture log;
        BackupModule module(tmp.str());
        module.options.autonomous = c.autonomous;
        // With storage type 2 the first case prints an extra "CLIENT DEFINED STORAGE:s3@5" line,
        // taking the id 5 set below; type 0 prints no such line.
        module.client_defined_storage_type = c.storage_type;
        module.client_defined_storage_id = 5;
        // Autonomous and no archive file on disk: no listing is attempted.
        module.file_list = c.autonomous;
        fs::create_directories(module.leveldb_directory_path());
        std::ofstream(module.meta_filename()) << "meta";
        fs::create_directories(tmp.str() + "/ref.snap_dir");
        // Pointing the module at this directory makes close_backup responsible for removing it, as
        // the check on ref.snap_dir below shows.
        module.reference_snapshot_directory = tmp.str() + "/ref.snap_dir";

        StdoutCapture out;
        ASSERT_TRUE(module.close_backup(false)) << log.all();
        std::string expected = c.lines;
        // Only the "T" of each "T/" is replaced, so the slash stays. For tmp
        // "/tmp/kx-flow-ab12-cd34", "T/a1.snap" becomes "/tmp/kx-flow-ab12-cd34/a1.snap". Each
        // search starts again from the beginning of the string.
        for (std::size_t at; (at = expected.find("T/")) != std::string::npos;)
            expected.replace(at, 1, tmp.str());
        EXPECT_EQ(out.text(), expected);
        EXPECT_TRUE(fs::is_regular_file(module.snapshot_filename()));
        EXPECT_FALSE(fs::exists(module.snapshot_directory_path()));
        EXPECT_FALSE(fs::exists(tmp.str() + "/ref.snap_dir"));
        EXPECT_TRUE(log.contains("The task to make a full backup of resource 'vm-1' completed successfully\n\n"))
            << log.all();
    }
}

// make_archiving is called only when archiving is supported, archiving is requested and the backup
// has no defect. A defective backup still closes with true; it just is not archived.
TEST(BackupFlow, ArchivingFollowsOnlyACompleteBackup)
{
    struct Case {
        bool supports, requested, defect, archived;
    } cases[] = {
        {true, true, false, true},
        {true, true, true, false},
        {false, true, false, false},
        {true, false, false, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        kx_test::LogCapture log;
        BackupModule module(tmp.str());
        module.options.supports_archiving = c.supports;
        module.options.archiving_mode = c.requested;
        module.defect = c.defect;
        fs::create_directories(module.leveldb_directory_path());
        StdoutCapture out;
        ASSERT_TRUE(module.close_backup(false));
        EXPECT_EQ(module.called("make_archiving"), c.archived)
            << c.supports << c.requested << c.defect;
    }
}

// Without the snapshot directory there is nothing to pack, so close_backup fails before any result
// line is printed. Standard output therefore stays empty.
TEST(BackupFlow, FailedPackingPrintsNothing)
{
    TempDir tmp;
    kx_test::LogCapture log;
    BackupModule module(tmp.str());  // no snapshot directory
    StdoutCapture out;
    EXPECT_FALSE(module.close_backup(false));
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(log.contains("can't create the main snapshot file: ")) << log.all();
}

// ---- inside the sandbox ----

TEST(BackupSandbox, DataMoverOutcomesDecideReleaseCompletionAndExitCode)
{
    // GTEST_SKIP returns from the test body, so nothing below touches the fixed paths outside the
    // sandbox.
    if (!sandboxed())
        GTEST_SKIP() << "runs inside tools/sandbox (tests/e2e/test_backup_framework.py)";
    // release_resource_after_backup follows the data-mover run in every case, even when the data
    // mover fails or is killed. make_archiving is added only after a successful run.
    const Calls through_release = {"load_module_config", "resource_exists", "prepare_resource_before_backup",
                                   "release_resource_after_backup"};
    Calls archived = through_release;
    archived.push_back("make_archiving");
    // kxfd_exit and kxfd_signal reach the fake data mover through KXFD_EXIT and KXFD_SIGNAL. Exit
    // status 100 is passed through as the run's own exit code, yet the completion lines are still
    // printed.
    struct Case {
        const char* what;
        std::string kxfd_exit, kxfd_signal;
        bool release_ok;
        unsigned int code;
        Calls calls;
        bool completed;
    } cases[] = {
        {"success", "0", "", true, 0, archived, true},
        {"data mover fails", "1", "", true, 6, through_release, false},
        {"data mover killed", "0", "9", true, 6, through_release, false},
        {"defect status", "100", "", true, 100, through_release, true},
        {"release fails", "0", "", false, 6, through_release, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        KxfdEnv env;
        env.set("KXFD_EXIT", c.kxfd_exit);
        // When no signal is wanted, KXFD_SIGNAL is left out of the environment altogether rather
        // than set to an empty value.
        if (!c.kxfd_signal.empty())
            env.set("KXFD_SIGNAL", c.kxfd_signal);
        kx_test::LogCapture log;
        BackupModule module(tmp.str());
        module.options.one_backup_at_a_time = true;
        module.options.supports_archiving = true;
        module.options.archiving_mode = true;
        module.results["release_resource_after_backup"] = c.release_ok;
        StdoutCapture out;
        EXPECT_EQ(module.run_backup_operation(), c.code) << c.what << "\n" << log.all();
        EXPECT_EQ(module.calls, c.calls) << c.what;
        EXPECT_EQ(out.text().find("MAIN ARCHIVE FILENAME:" + tmp.str() + "/a1.kxfd\n") != std::string::npos,
                  c.completed)
            << c.what << "\n" << out.text();
        // The "KXFD PID: " line appears in every case, including the failed ones, so it is printed
        // as soon as the data mover is started and not on completion.
        EXPECT_NE(out.text().find("KXFD PID: "), std::string::npos) << c.what;
        if (c.completed) {
            // The archive holds the listed file under its name, and the
            // container holds the meta file.
            std::string bytes;
            // "tar xOf" writes member "disk-1" to standard output. This shows the archive stores
            // the file under the name given in the list, not under its path.
            EXPECT_EQ(kx_utils_common::execute_command("tar xOf " + tmp.str() + "/a1.kxfd disk-1", bytes), 0);
            EXPECT_EQ(bytes, "disk bytes of vm-1");
            std::string members;
            EXPECT_EQ(kx_utils_common::execute_command("tar tzf " + tmp.str() + "/a1.snap", members), 0);
            EXPECT_NE(members.find("./a1.meta"), std::string::npos) << members;
            EXPECT_FALSE(fs::exists(tmp.str() + "/a1.snap_dir"));
        }
        if (c.code == 100) {
            EXPECT_TRUE(log.contains("completed without a guarantee of completeness")) << log.all();
        }
    }
}

TEST(BackupSandbox, CommandLineReachesTheDataMoverAsBuilt)
{
    if (!sandboxed())
        GTEST_SKIP() << "runs inside tools/sandbox";
    TempDir tmp;
    KxfdEnv env;
    env.set("KXFD_RECORD", tmp.str() + "/calls");
    kx_test::LogCapture log;
    BackupModule module(tmp.str());
    // In non-autonomous mode the main archive line names the snapshot container a1.snap, not
    // a1.kxfd.
    module.options.autonomous = false;
    module.options.media_server = "media1";
    module.options.task_id = "77";
    StdoutCapture out;
    ASSERT_EQ(module.run_backup_operation(), 0u) << log.all();
    const std::string calls = read(tmp.str() + "/calls");
    // The fake writes each argument as a double-quoted string followed by ", ". The checks
    // therefore match each option together with its value, in order.
    EXPECT_NE(calls.find("\"-c\", \"" + tmp.str() + "/a1.kxfd.list\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"-M\", \"media1\", \"-N\", \"a1\", \"-T\", \"77\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"-m\", \"" + tmp.str() + "/a1.snap_dir/a1.meta\""), std::string::npos) << calls;
    EXPECT_NE(out.text().find("MAIN ARCHIVE FILENAME:" + tmp.str() + "/a1.snap\n"), std::string::npos);
}

TEST(BackupSandbox, FileListingIsPrintedOrFailsTheBackup)
{
    if (!sandboxed())
        GTEST_SKIP() << "runs inside tools/sandbox";
    for (const bool listing_fails : {false, true}) {
        TempDir tmp;
        KxfdEnv env;
        env.set("KXFD_LIST_EXIT", listing_fails ? "3" : "0");
        kx_test::LogCapture log;
        BackupModule module(tmp.str());
        module.file_list = true;
        StdoutCapture out;
        EXPECT_EQ(module.run_backup_operation(), listing_fails ? 6u : 0u) << log.all();
        const std::string text = out.text();
        const std::string sign_line = "MAIN ARCHIVE SIGN FILENAME:" + tmp.str() + "/a1.kxfd.signature\n";
        if (listing_fails) {
            // The result lines, including the signature line, are printed before the listing is
            // attempted. A failing listing therefore still leaves them on standard output while
            // the run ends with 6.
            EXPECT_NE(text.find(sign_line), std::string::npos);
            EXPECT_EQ(text.find("FILE LISTING START:"), std::string::npos);
            EXPECT_TRUE(log.contains("command produced error: /opt/korvanex/bin/kxfd -l '" + tmp.str() +
                                     "/a1.snap_dir/a1.meta' -v 1"))
                << log.all();
        } else {
            EXPECT_NE(text.find(sign_line + "FILE LISTING START:\ndisk-1 18\nFILE LISTING END\n"), std::string::npos)
                << text;
        }
    }
}

TEST(BackupSandbox, SecondRunOnTheSameResourceGetsBusyWhileTheFirstHoldsIt)
{
    if (!sandboxed())
        GTEST_SKIP() << "runs inside tools/sandbox";
    TempDir first_tmp, second_tmp;
    const std::string ready = first_tmp.str() + "/kxfd-ready", go = first_tmp.str() + "/kxfd-go";
    // The child runs the first backup. The fake data mover creates the ready file once it is
    // running and then waits for the go file, so the lock stays held for as long as the parent
    // needs.
    const pid_t first = fork();
    if (first == 0) {
        setenv("KXFD_READY_FILE", ready.c_str(), 1);
        setenv("KXFD_WAIT_FILE", go.c_str(), 1);
        BackupModule module(first_tmp.str());
        module.options.one_backup_at_a_time = true;
        StdoutCapture out;
        // _exit ends the child without running atexit handlers or flushing inherited stdio
        // buffers, so gtest output and results are not produced a second time.
        _exit(static_cast<int>(module.run_backup_operation()));
    }
    // The first run is inside its data-mover run, holding the lock.
    while (!fs::exists(ready))
        korvanex_common::sleep_milliseconds(10);

    {
        kx_test::LogCapture log;
        BackupModule second(second_tmp.str());
        second.options.one_backup_at_a_time = true;
        // The busy check comes before the configuration is read, so the refused run records no
        // calls at all.
        EXPECT_EQ(second.run_backup_operation(), 2u);
        EXPECT_TRUE(second.calls.empty()) << "the configuration is read only after the lock";
        EXPECT_TRUE(log.contains("resource \"vm-1\" is busy by another process!")) << log.all();
        // Another resource is not held up.
        BackupModule other(second_tmp.str());
        other.options.one_backup_at_a_time = true;
        other.options.resource = "vm-2";
        other.options.archive_name = "b1";
        StdoutCapture out;
        EXPECT_EQ(other.run_backup_operation(), 0u) << log.all();
    }

    // Creating the go file lets the child's fake data mover finish. waitpid then reaps the child
    // so its exit status can be checked.
    std::ofstream(go) << "";
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    kx_test::LogCapture log;
    // Once the first run has ended, the same resource is accepted again, so the lock is released
    // at the end of a run.
    BackupModule again(second_tmp.str());
    again.options.one_backup_at_a_time = true;
    StdoutCapture out;
    EXPECT_EQ(again.run_backup_operation(), 0u) << log.all();
}

TEST(BackupSandbox, LockThatCannotBeSetUpEndsWithTwo)
{
    if (!sandboxed())
        GTEST_SKIP() << "runs inside tools/sandbox";
    const fs::path lock_dir = "/opt/korvanex/var/korvanex-modules";
    // remove_all clears any lock directory left by earlier sandbox runs. A regular file is then
    // put in its place, so the lock cannot be set up.
    fs::remove_all(lock_dir);
    fs::create_directories(lock_dir.parent_path());
    std::ofstream(lock_dir.string()) << "not a directory";
    TempDir tmp;
    kx_test::LogCapture log;
    BackupModule module(tmp.str());
    module.options.one_backup_at_a_time = true;
    EXPECT_EQ(module.run_backup_operation(), 2u);
    EXPECT_TRUE(module.calls.empty());
    EXPECT_TRUE(log.contains("bool KxModuleUniversal::reassign_resource_locker(const string&): \"vm-1\" resource "
                             "locking failed ("))
        << log.all();
    // Removing the file lets later runs create the lock directory again.
    fs::remove(lock_dir);
}

}  // namespace backup_flow_test
