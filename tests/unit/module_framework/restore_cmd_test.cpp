// The data mover's restore command line and the framework's part of a restore run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>

#include "module_framework/private_work_directory.h"
#include "test_module.h"

namespace restore_cmd_test {

namespace fs = boost::filesystem;
using kx_test::LogCapture;
using kx_test::ScriptedModule;
using Result = KxModuleUniversal::RestoreCommandResult;

namespace {

// Scoped scratch directory. Each instance gets a fresh unique path under the system temp
// directory, which is created when the body of the constructor runs and removed with all its
// contents on destruction, so each case starts from an empty tree.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-restore-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string str() const { return path.string(); }
};

// A server-mode restore of record 1234 with the defaults.
KxModuleOptions server_restore()
{
    // The expected command lines below rely on these fields: record, media server, task id,
    // operation directory and unpacked snapshot file. Each case changes only a few of them from
    // this base.
    KxModuleOptions o;
    o.operation = Restore;
    o.record_id = "1234";
    o.media_server = "media1";
    o.task_id = "77";
    o.tmp_operation_directory = "/tmp/op/1234.rest";
    o.resolved_meta_file = "/tmp/op/1234.rest/ref.snap_dir/ref.meta";
    return o;
}

// Every server-mode case with the module's default hash and block settings starts this way. The
// dots of -m and -d appear backslash-escaped, so those two paths go through quoting, while -R, -M
// and -T stay bare. The secret file path is built from task id 77.
const std::string kServerPrefix =
    "/opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 -R 1234 -M media1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 "
    "-m /tmp/op/1234\\.rest/ref\\.snap_dir/ref\\.meta -d /tmp/op/1234\\.rest";

}  // namespace

// Each row starts from server_restore(), applies its setup, builds the command with or without
// replica mode and compares the whole string, so any change in option order or spacing fails the
// row.
TEST(RestoreCommand, BuildsTheCommandLineByTable)
{
    TempDir dir;
    // The key file has to exist on disk for the encryption row, because the builder refuses a key
    // file that is missing (see the refusal table).
    const std::string key = (dir.path / "key.pem").string();
    { std::ofstream(key) << "k"; }
    const struct {
        const char* name;
        std::function<void(ScriptedModule&)> setup;
        bool replica;
        std::string expected;
    } cases[] = {
        {"defaults", [](ScriptedModule&) {}, false, kServerPrefix + " 2>&1"},
        {"replica, parallelism, granular list, numeric",
         [](ScriptedModule& m) {
             // These set the order of the tail: -E for replica, then -p, -f and --set-to-numeric,
             // all after the server prefix and before the "2>&1" redirection.
             m.options.parallelism = 4;
             m.options.granular_list = "/tmp/list";
             m.options.set_to_numeric = true;
         },
         true, kServerPrefix + " -E  -p 4 -f /tmp/list --set-to-numeric 2>&1"},
        {"hash length and block size",
         [](ScriptedModule& m) {
             // hash_length 512 turns "-2" into "-5" in the expected line. An explicit parallelism
             // of 0 is still written as "-p 0", while the defaults row writes no -p at all.
             m.hash_length = 512;
             m.hash_algorithm = "gost";
             m.block_size = 65536;
             m.options.parallelism = 0;
         },
         false,
         "/opt/korvanex/bin/kxfd -a gost -5  -b 65536 -R 1234 -M media1 -T 77 -s "
         "/opt/korvanex/var/tasks//task_secret_77 -m /tmp/op/1234\\.rest/ref\\.snap_dir/ref\\.meta -d "
         "/tmp/op/1234\\.rest -p 0 2>&1"},
        {"encryption",
         [&](ScriptedModule& m) {
             // The lambda captures by reference so that it can read the key path inside this
             // test's temp directory.
             m.options.crypto = "aes256";
             m.options.key_file = key;
         },
         false, kServerPrefix + " -C aes256 -k " + key + " 2>&1"},
        {"autonomous",
         [](ScriptedModule& m) {
             // An autonomous run drops -R, -M, -T, -s and -m and names the archive with -r. The
             // archive here is a plain path, not a client-defined storage name.
             m.options.autonomous = true;
             m.options.archive_name = "/store/vm7_full_1.kxfd";
         },
         false, "/opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 -r /store/vm7_full_1.kxfd -d /tmp/op/1234\\.rest 2>&1"},
        {"outside values are quoted",
         [](ScriptedModule& m) {
             // These values carry shell metacharacters: a semicolon, a command substitution, a
             // space, a single quote and an embedded option. The expected line wraps each in
             // single quotes and writes the inner quote as '\'' (close, escaped quote, reopen),
             // while plain values such as 77 stay bare.
             m.options.record_id = "12;reboot";
             m.options.media_server = "$(id)";
             m.options.tmp_operation_directory = "/tmp/my op/x.rest";
             m.options.resolved_meta_file = "/tmp/a'b.meta";
             m.hash_algorithm = "sha2 -o x";
         },
         false,
         "/opt/korvanex/bin/kxfd -a 'sha2 -o x' -2  -b 16384 -R '12;reboot' -M '$(id)' -T 77 -s "
         "/opt/korvanex/var/tasks//task_secret_77 -m '/tmp/a'\\''b.meta' -d '/tmp/my op/x.rest' 2>&1"},
    };
    // Each row gets a fresh LogCapture and module, so log text and state cannot leak between rows.
    // The log is printed on failure to show why the builder did not answer Run.
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module(server_restore());
        c.setup(module);
        std::string cmd;
        // ASSERT stops at the first row that is not Run, since comparing its command string would
        // be meaningless.
        ASSERT_EQ(module.build_restore_command(c.replica, cmd), Result::Run) << c.name << "\n" << log.all();
        EXPECT_EQ(cmd, c.expected) << c.name;
    }
}

// Each row breaks one precondition of a server-mode restore. The builder must answer Refused and
// log the given fragment, and make_restore on the same options must report failure as well.
TEST(RestoreCommand, RefusesBeforeTheRunByTable)
{
    const struct {
        const char* name;
        std::function<void(ScriptedModule&)> setup;
        const char* message;
    } cases[] = {
        {"no media server", [](ScriptedModule& m) { m.options.media_server.clear(); }, "media server is not defined"},
        {"no snapshot file", [](ScriptedModule& m) { m.options.resolved_meta_file.clear(); }, "(-M) is not defined"},
        {"no task id", [](ScriptedModule& m) { m.options.task_id.clear(); }, "task id is not defined"},
        {"task id with a path", [](ScriptedModule& m) { m.options.task_id = "../77"; }, "single path component"},
        {"autonomous without archive name", [](ScriptedModule& m) { m.options.autonomous = true; },
         "archive name is not defined"},
        {"encryption without key file", [](ScriptedModule& m) { m.options.crypto = "aes256"; },
         "you must define key file"},
        {"encryption with a missing key file",
         [](ScriptedModule& m) {
             // The key file's existence is checked while the command is built, so a missing file
             // is refused before any run.
             m.options.crypto = "aes256";
             m.options.key_file = "/nonexistent/key";
         },
         "there is no key file: /nonexistent/key"},
        {"s3 archive of a client-defined storage",
         [](ScriptedModule& m) {
             // A type-1 storage is registered, but the archive name asks for an s3 storage, which
             // the restore refuses here.
             m.options.autonomous = true;
             m.client_defined_storages = {{1, 1, "/x"}};
             m.options.archive_name = "s3:1@x";
         },
         "unsupported client defined storage here: s3:1@x"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScriptedModule module(server_restore());
        c.setup(module);
        std::string cmd;
        EXPECT_EQ(module.build_restore_command(false, cmd), Result::Refused) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.all();
        // make_restore is run on the same module after the builder, checking that the whole
        // restore step also returns false for every refused row.
        EXPECT_FALSE(module.make_restore(false)) << c.name;
    }
}

// A name of the form "type:id@name" matches the registered type-1 storage with id 12. Only the
// part after '@' reaches -r, not joined with the storage path "/store", and the rename is logged.
TEST(RestoreCommand, ClientDefinedArchiveNames)
{
    LogCapture log;
    ScriptedModule module(server_restore());
    module.options.autonomous = true;
    module.client_defined_storages = {{1, 12, "/store"}};
    module.options.archive_name = "local-directory:12@vm7.kxfd";
    std::string cmd;
    ASSERT_EQ(module.build_restore_command(false, cmd), Result::Run);
    EXPECT_EQ(cmd, "/opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 -r vm7.kxfd -d /tmp/op/1234\\.rest 2>&1");
    EXPECT_TRUE(log.contains("Rename restored object to: vm7.kxfd"));

    // A default-storage archive (type 3, empty path) makes the builder answer SkipDefaultStorage
    // instead of a command. make_restore counts that as success and logs that the data mover was
    // skipped.
    ScriptedModule defaulted(server_restore());
    defaulted.options.autonomous = true;
    defaulted.client_defined_storages = {{3, 3, ""}};
    defaulted.options.archive_name = "default:3@vm7";
    EXPECT_EQ(defaulted.build_restore_command(false, cmd), Result::SkipDefaultStorage);
    EXPECT_TRUE(defaulted.make_restore(false));
    EXPECT_TRUE(log.contains("Module default storage. Skipping kxfd run."));
}

TEST(RestoreCommand, PathsBeginningWithADashReachTheDataMoverAsPaths)
{
    // The archive, the key file, the granular list and the restore directory
    // are paths from the command line; relative ones that begin with "-" get
    // "./" in front so that the data mover cannot read them as options of
    // its own.
    TempDir dir;
    // The working directory is changed so that the relative paths resolve inside the temp dir, in
    // particular so the key-file existence check finds "-key.pem".
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    { std::ofstream("-key.pem") << "k"; }
    LogCapture log;
    ScriptedModule module(server_restore());
    module.options.autonomous = true;
    module.options.archive_name = "-vm7_full_1.kxfd";
    module.options.crypto = "aes256";
    module.options.key_file = "-key.pem";
    module.options.granular_list = "-list";
    module.options.tmp_operation_directory = "-op/vm7.rest";
    std::string cmd;
    // The result is kept and checked only after the old working directory is restored. An ASSERT
    // failing earlier would return and leave the process inside a directory that is about to be
    // deleted.
    const Result result = module.build_restore_command(false, cmd);
    fs::current_path(before);
    ASSERT_EQ(result, Result::Run) << log.all();
    // Only -d goes through escaping, so its dot and its "./" prefix come out backslashed. The
    // archive, key and list paths get just the "./" prefix.
    EXPECT_EQ(cmd, "/opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 -r ./-vm7_full_1.kxfd -d \\./-op/vm7\\.rest "
                   "-C aes256 -k ./-key.pem -f ./-list 2>&1");
}

// Rows: a last Restore run removes the directory with its contents, a Restore run that is not last
// keeps it, and ApplyReplica keeps it even when last.
TEST(RestoreClose, RemovesTheRestoreDirectoryOnlyInTheLastRestoreRun)
{
    const struct {
        KxModuleOperations operation;
        bool last;
        bool removed;
    } cases[] = {
        {Restore, true, true},
        {Restore, false, false},
        {ApplyReplica, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LogCapture log;
        const fs::path rest = dir.path / "5.rest";
        // The inner subdirectory makes the case need a recursive removal, not just the removal of
        // an empty directory.
        fs::create_directories(rest / "inner");
        ScriptedModule module;
        module.options.operation = c.operation;
        module.options.tmp_operation_directory = rest.string();
        module.last = c.last;
        module.close_restore();
        // The failure message prints the operation and the last flag to identify the row.
        EXPECT_EQ(!fs::exists(rest), c.removed) << c.operation << " " << c.last;
    }
}

TEST(RestoreSparseCheck, ReportsASparseRestoredFile)
{
    TempDir dir;
    const std::string sparse = (dir.path / "sparse.img").string();
    const std::string dense = (dir.path / "dense.img").string();
    {
        std::ofstream out(sparse, std::ios::binary);
        // Seeking 64 MiB past the start and writing one byte leaves a hole, so the file's size is
        // far larger than its allocated blocks on filesystems with holes. The 8 KiB dense file has
        // every byte written.
        out.seekp(64 << 20);
        out.put('x');
    }
    { std::ofstream(dense, std::ios::binary) << std::string(8192, 'd'); }
    LogCapture log;
    ScriptedModule module;
    module.options.tmp_operation_directory = dir.str();
    // The check gives 0 for a fully allocated file. It also gives 0 for a file it cannot inspect,
    // only logging a warning. A sparse file gives 7 and a message naming the operation directory
    // set above and its free space.
    EXPECT_EQ(module.check_file_to_restore_for_sparse(dense), 0);
    EXPECT_EQ(module.check_file_to_restore_for_sparse((dir.path / "missing").string()), 0);
    EXPECT_TRUE(log.contains("unable to check sparse status of"));
    EXPECT_EQ(module.check_file_to_restore_for_sparse(sparse), 7);
    EXPECT_TRUE(log.contains("is a sparse file, i.e. it doesn't contain all the data required for restore. "
                             "Probably it is not enough free space in a \"" + dir.str() + "\" folder. Free space is: "));
}

TEST(RestoreShutdown, NamesThePathsThatTheFrameworksCleanUpWouldRemove)
{
    ScriptedModule module;
    module.options.operation = Restore;
    module.client_tmp_operation_directory = "/base";
    module.options.tmp_operation_directory = "/base";
    // Before the restore directory is defined, -d is the client's own.
    EXPECT_EQ(module.describe_what_may_remain(), "");
    // Once the operation directory differs from the client's own, the text names it as the restore
    // directory.
    module.options.tmp_operation_directory = "/base/12.rest";
    EXPECT_EQ(module.describe_what_may_remain(),
              "the restore directory '/base/12.rest' may remain with the files restored into it");
    // Until the run holds the directory's lock it is not the run's to remove.
    module.remove_tmp_directory = false;
    EXPECT_EQ(module.describe_what_may_remain(), "");

    // A replica's directory of its own, while it is registered; the
    // snapshot unpacked there goes with it.
    ScriptedModule replica;
    replica.options.operation = ApplyReplica;
    // A replica with no registered private directory reports nothing.
    EXPECT_EQ(replica.describe_what_may_remain(), "");
    const TempDir client;
    {
        // PrivateWorkDirectory registers itself in the module for its lifetime. While the snapshot
        // directory lies inside it, the text names the whole work directory. When the scope ends
        // it is unregistered and the text is empty again.
        PrivateWorkDirectory own(client.str(), "web.replica", replica);
        ASSERT_FALSE(own.path().empty());
        replica.reference_snapshot_directory = own.path() + "/web.snap_dir";
        EXPECT_EQ(replica.describe_what_may_remain(),
                  "the replica's work directory '" + own.path() + "' may remain with the files restored into it");
    }
    EXPECT_EQ(replica.describe_what_may_remain(), "");

    // A backup's work directories until its data mover starts: the
    // snapshot directory only when this run made it.
    ScriptedModule backup;
    backup.options.operation = Backup;
    backup.options.tmp_operation_directory = "/op";
    backup.options.archive_name = "arch1";
    backup.reference_snapshot_directory = "/op/arch1.reference";
    // A backup reports nothing until backup_work_directories_unused is set, and then names the
    // reference directory. The snap_dir path, built from "/op" and "arch1" plus ".snap_dir", is
    // added only once backup_snapshot_directory_made is set, joined with "; ".
    EXPECT_EQ(backup.describe_what_may_remain(), "");
    backup.backup_work_directories_unused = true;
    EXPECT_EQ(backup.describe_what_may_remain(), "the work directory '/op/arch1.reference' may remain");
    backup.backup_snapshot_directory_made = true;
    EXPECT_EQ(backup.describe_what_may_remain(), "the work directory '/op/arch1.reference' may remain; "
                                                 "the work directory '/op/arch1.snap_dir' may remain");
}

// The run's private directory (a replica's): under its name only once it is
// locked, gone with its lock when the owner goes; and what a look at the
// lock of a directory of that form says of its owner.
TEST(PrivateWorkDirectory, HasItsNameOnlyLockedAndGoesWithItsOwner)
{
    const TempDir parent;
    ScriptedModule module;
    std::string path;
    {
        PrivateWorkDirectory own(parent.path.string(), "web.replica", module, "Remove: ");
        path = own.path();
        ASSERT_FALSE(path.empty()) << own.error();
        // The directory is made directly under the given parent and named from the base plus a
        // suffix ("web.replica." is 12 characters), with mode 0700.
        EXPECT_EQ(fs::path(path).parent_path(), parent.path);
        EXPECT_EQ(fs::path(path).filename().string().substr(0, 12), "web.replica.");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The name it was made under is gone; the lock is taken.
        EXPECT_EQ(std::distance(fs::directory_iterator(parent.path), fs::directory_iterator()), 1);
        // The live object holds the lock, so owner_of says Running, and the module's atomic
        // private_directory points at this object.
        EXPECT_EQ(PrivateWorkDirectory::owner_of(path), PrivateWorkDirectory::Owner::Running);
        EXPECT_EQ(module.private_directory.load(), &own);
    }
    // Leaving the scope removes the directory and resets the module's pointer to null.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(module.private_directory.load(), nullptr);
}

// Only a regular lock file whose name ends in the directory's own suffix ("Ab12Cd") and is not
// held gives Gone. No lock, a lock with another suffix, or a symlink all give Unknown, so such a
// directory is not taken as abandoned.
TEST(PrivateWorkDirectory, OnlyAFreeLockOfItsOwnFormSaysTheOwnerIsGone)
{
    const TempDir parent;
    const struct {
        const char* lock_file;  // inside "x.replica.Ab12Cd"; null: none
        bool link;
        PrivateWorkDirectory::Owner expected;
    } cases[] = {
        {".lock.Ab12Cd", false, PrivateWorkDirectory::Owner::Gone},
        {nullptr, false, PrivateWorkDirectory::Owner::Unknown},
        {".lock.Zz99Zz", false, PrivateWorkDirectory::Owner::Unknown},
        {".lock.Ab12Cd", true, PrivateWorkDirectory::Owner::Unknown},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row gets its own numbered parent, so no row sees another's files.
        const fs::path dir = parent.path / std::to_string(n++) / "x.replica.Ab12Cd";
        fs::create_directories(dir);
        // The symlink points at a regular file in the same directory, so the only difference from
        // the Gone row is that the lock is a link.
        if (c.lock_file != nullptr && c.link) {
            std::ofstream(dir / "target") << "";
            fs::create_symlink(dir / "target", dir / c.lock_file);
        } else if (c.lock_file != nullptr) {
            std::ofstream(dir / c.lock_file) << "";
        }
        EXPECT_EQ(PrivateWorkDirectory::owner_of(dir.string()), c.expected) << n;
    }
}

}  // namespace restore_cmd_test
