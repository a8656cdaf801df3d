// The data mover's resource-list file, the work-file names and the snapshot
// container.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/command_runner.h"
#include "test_module.h"

namespace backup_files_test {

namespace fs = boost::filesystem;

namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-files-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(BackupResourceList, WritesHeaderAndEntriesInPathOrder)
{
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    const std::string list = dir / "a1.kxfd.list";

    ASSERT_TRUE(module.add_to_kxfd_list_file(list, {}, false));
    EXPECT_EQ(read(list), "KXFD file list:\n");
    ASSERT_TRUE(module.add_to_kxfd_list_file(list, {}, true));
    EXPECT_EQ(read(list), "KXFD file list:\n");

    ASSERT_TRUE(module.add_to_kxfd_list_file(list, {{"/c", "c"}, {"/b", "b"}, {"/my dir/disk 1", "disk 1"}}, false));
    ASSERT_TRUE(module.add_to_kxfd_list_file(list, {{"/a", "a"}, {"/B", "B"}}, true));
    EXPECT_EQ(read(list), "KXFD file list:\n"
                          "   /b : b\n"
                          "   /c : c\n"
                          "   /my dir/disk 1 : disk 1\n"
                          "   /B : B\n"
                          "   /a : a\n");

    const std::string fresh = dir / "fresh";
    ASSERT_TRUE(module.add_to_kxfd_list_file(fresh, {}, true));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(read(fresh), "");
}

TEST(BackupResourceList, ANewListIsWritableByNobodyElseWhateverTheUmask)
{
    // The data mover reads every file the list names as root.
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    const mode_t old_mask = ::umask(002);
    const bool written = module.add_to_kxfd_list_file(dir / "a1.kxfd.list", {{"/a", "a"}}, false);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a1.kxfd.list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BackupResourceList, RefusesEntriesTheFormatCannotHoldAndUnwritableFiles)
{
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    const std::map<std::string, std::string> refused[] = {
        {{"/a\nb", "x"}},      {{"/a", "x\ny"}},       {{"/a\r", "x"}},  {{"/a : b", "x"}},
        {{"/a", "sub/x"}},     {{"/a", ".."}},         {{"/a", "."}},    {{"/a", ""}},
        {{"", "x"}},           {{"/ok", "ok"}, {"/a", "../../etc/x"}},
    };
    for (const auto& entries : refused) {
        const std::string list = dir / "list";
        EXPECT_FALSE(module.add_to_kxfd_list_file(list, entries, false)) << entries.rbegin()->second;
        EXPECT_FALSE(fs::exists(list)) << "nothing may be written for a refused list";
    }
    EXPECT_FALSE(module.add_to_kxfd_list_file(dir / "missing/list", {{"/a", "a"}}, false));
    EXPECT_TRUE(log.contains("can't create kxfd list file")) << log.all();
    // A write that fails after the file was opened is a failure too.
    EXPECT_FALSE(module.add_to_kxfd_list_file("/dev/full", {{"/a", "a"}}, false));
}

TEST(BackupResourceList, LinkInThePlaceOfTheListIsNotFollowed)
{
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    const std::string outside = dir / "outside";
    std::ofstream(outside) << "the operator's file\n";
    fs::create_symlink(outside, dir / "a1.kxfd.list");
    fs::create_symlink(dir / "absent", dir / "b1.kxfd.list");
    for (const bool append : {false, true}) {
        EXPECT_FALSE(module.add_to_kxfd_list_file(dir / "a1.kxfd.list", {{"/a", "a"}}, append));
        EXPECT_FALSE(module.add_to_kxfd_list_file(dir / "b1.kxfd.list", {{"/a", "a"}}, append));
    }
    EXPECT_EQ(read(outside), "the operator's file\n");
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_TRUE(log.contains("can't create kxfd list file")) << log.all();
}

TEST(BackupResourceList, FileOfAnotherUserOrWithOtherLinksIsNotWritten)
{
    // The data mover archives what the list names: a list that another user
    // put there could be written to through a descriptor of theirs, and one
    // with a second name is another's file too.
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    std::ofstream(dir / "theirs.kxfd.list") << "their list\n";
    std::ofstream(dir / "linked") << "linked text\n";
    ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "linked.kxfd.list").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "theirs.kxfd.list").c_str(), 65534, 65534), 0);
    }
    for (const bool append : {false, true}) {
        if (root) {
            EXPECT_FALSE(module.add_to_kxfd_list_file(dir / "theirs.kxfd.list", {{"/a", "a"}}, append));
        }
        EXPECT_FALSE(module.add_to_kxfd_list_file(dir / "linked.kxfd.list", {{"/a", "a"}}, append));
    }
    EXPECT_EQ(read(dir / "theirs.kxfd.list"), "their list\n");
    EXPECT_EQ(read(dir / "linked"), "linked text\n");
}

TEST(BackupWorkFiles, NamesFollowDirectoryArchiveNameAndMode)
{
    struct Case {
        std::string tmp, name;
        bool autonomous;
        std::string archive, snap_dir, leveldb, meta, snapshot, sign;
    } cases[] = {
        {"/tmp/op", "a1", false, "/tmp/op/a1", "/tmp/op/a1.snap_dir", "/tmp/op/a1.snap_dir/leveldb",
         "/tmp/op/a1.snap_dir/a1.meta", "/tmp/op/a1.snap", "/tmp/op/a1.signature"},
        {"/tmp/op", "a1", true, "/tmp/op/a1.kxfd", "/tmp/op/a1.snap_dir", "/tmp/op/a1.snap_dir/leveldb",
         "/tmp/op/a1.snap_dir/a1.meta", "/tmp/op/a1.snap", "/tmp/op/a1.kxfd.signature"},
        {"/tmp/op/", "a1", false, "/tmp/op//a1", "/tmp/op//a1.snap_dir", "/tmp/op//a1.snap_dir/leveldb",
         "/tmp/op//a1.snap_dir/a1.meta", "/tmp/op//a1.snap", "/tmp/op//a1.signature"},
    };
    for (const auto& c : cases) {
        kx_test::ScriptedModule module;
        module.options.tmp_operation_directory = c.tmp;
        module.options.archive_name = c.name;
        module.options.autonomous = c.autonomous;
        EXPECT_EQ(module.archive_filename(), c.archive);
        EXPECT_EQ(module.snapshot_directory_path(), c.snap_dir);
        EXPECT_EQ(module.leveldb_directory_path(), c.leveldb);
        EXPECT_EQ(module.meta_filename(), c.meta);
        EXPECT_EQ(module.snapshot_filename(), c.snapshot);
        EXPECT_EQ(module.archive_sign_filename(), c.sign);
    }
}

TEST(BackupWorkFiles, TarCommandLinesQuoteOnlyWhatNeedsIt)
{
    EXPECT_EQ(KxModuleUniversal::unpack_snapshot_command("/in/ref.snap", "/tmp/op/ref.snap_dir"),
              "/bin/tar xzf /in/ref.snap -C /tmp/op/ref\\.snap_dir");
    EXPECT_EQ(KxModuleUniversal::pack_snapshot_command("/tmp/op/a1.snap_dir", "/tmp/op/a1.snap"),
              "cd /tmp/op/a1.snap_dir && /bin/tar czf /tmp/op/a1.snap .");
    EXPECT_EQ(KxModuleUniversal::unpack_snapshot_command("/in/x;rm -rf y.snap", "/tmp/my op/x;y.snap_dir"),
              "/bin/tar xzf '/in/x;rm -rf y.snap' -C '/tmp/my op/x;y.snap_dir'");
    EXPECT_EQ(KxModuleUniversal::pack_snapshot_command("/tmp/my op/a.snap_dir", "/tmp/my op/a'1.snap"),
              "cd '/tmp/my op/a.snap_dir' && /bin/tar czf '/tmp/my op/a'\\''1.snap' .");
    // tar reads the names after --no-unquote literally; a directory with a
    // backslash gets it, the archive (f) is never unquoted.
    EXPECT_EQ(KxModuleUniversal::unpack_snapshot_command("/in/r\\1.snap", "/tmp/op/i\\101b.reference"),
              "/bin/tar xzf '/in/r\\1.snap' --no-unquote -C '/tmp/op/i\\101b.reference'");
    // A relative container or directory that begins with "-" stays a path.
    EXPECT_EQ(KxModuleUniversal::unpack_snapshot_command("-ref.snap", "-op/1.rest/ref.snap_dir"),
              "/bin/tar xzf ./-ref.snap -C \\./-op/1\\.rest/ref\\.snap_dir");
}

TEST(BackupWorkFiles, ContainerRoundTripThroughPackAndUnpack)
{
    // (autonomous, operation, container kept after the unpacking)
    const std::tuple<bool, KxModuleOperations, bool> cases[] = {
        {false, Restore, false},
        {true, Restore, true},
        {false, VerifyInClientDefinedStorage, true},
        {false, DeleteFromClientDefinedStorage, false},
    };
    for (const auto& [autonomous, operation, kept] : cases) {
        SCOPED_TRACE(std::to_string(operation) + (autonomous ? " autonomous" : ""));
        TempDir dir;
        kx_test::LogCapture log;
        kx_test::ScriptedModule module;
        // Blanks and a quote in the directory must not break either command.
        const std::string op = dir / "op dir's";
        module.options.tmp_operation_directory = op;
        module.options.archive_name = "a1";
        module.options.autonomous = autonomous;
        module.options.operation = operation;
        fs::create_directories(module.leveldb_directory_path());
        std::ofstream(module.meta_filename()) << "meta of a1";
        ASSERT_EQ(module.pack_snapshot_file(), 0) << log.all();

        const std::string container = dir / "ref.snap";
        fs::rename(module.snapshot_filename(), container);
        ASSERT_EQ(module.unpack_snapshot_file(container), 0) << log.all();
        EXPECT_EQ(module.reference_snapshot_directory_path(), op + "/ref.snap_dir");
        EXPECT_EQ(module.options.resolved_meta_file, op + "/ref.snap_dir/a1.meta");
        EXPECT_EQ(read(module.options.resolved_meta_file), "meta of a1");
        EXPECT_EQ(fs::exists(container), kept);

        module.remove_reference_snapshot_directory();
        EXPECT_FALSE(fs::exists(op + "/ref.snap_dir"));
        module.remove_reference_snapshot_directory();  // nothing left: nothing happens
    }
}

TEST(BackupWorkFiles, UnpackRefusals)
{
    TempDir dir;
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    module.options.tmp_operation_directory = dir / "op";

    // A meta file is taken as it is.
    EXPECT_EQ(module.unpack_snapshot_file("rel/x.meta"), 0);
    EXPECT_EQ(module.options.resolved_meta_file, "rel/x.meta");

    for (const std::string bad : {"x.SNAP", "x.snap.gz", "x"})
        EXPECT_EQ(module.unpack_snapshot_file(dir / bad), 12) << bad;
    EXPECT_TRUE(log.contains("Invalid snapshot file extension: \"" + (dir / "x") + "\"")) << log.all();

    // A container whose meta file lies only in a subdirectory.
    fs::create_directories(dir.path / "src" / "sub");
    std::ofstream((dir.path / "src" / "sub" / "x.meta").string()) << "m";
    std::string out;
    ASSERT_EQ(kx_utils_common::execute_command("cd " + (dir / "src") + " && tar czf " + (dir / "nometa.snap") + " .",
                                               out),
              0);
    EXPECT_EQ(module.unpack_snapshot_file(dir / "nometa.snap"), 12);
    EXPECT_TRUE(log.contains("Snapshot doesn't contain any metafile!"));

    // A container that does not unpack stays where it is.
    std::ofstream(dir / "broken.snap") << "not a tar file";
    EXPECT_EQ(module.unpack_snapshot_file(dir / "broken.snap"), 12);
    EXPECT_TRUE(fs::exists(dir / "broken.snap"));

    // A FIFO or directory in the place of the container or meta file is
    // refused before anything reads it (tar or the data mover would wait
    // for a writer for ever); nothing is unpacked.
    ASSERT_EQ(::mkfifo((dir / "fifo.snap").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.meta").c_str(), 0600), 0);
    fs::create_directories(dir / "dir.snap");
    for (const std::string name : {"fifo.snap", "fifo.meta", "dir.snap"}) {
        module.options.resolved_meta_file.clear();
        EXPECT_EQ(module.unpack_snapshot_file(dir / name), 12) << name;
        EXPECT_TRUE(log.contains("the snapshot file \"" + (dir / name) + "\" is not used: it is not a regular file"))
            << log.all();
        EXPECT_EQ(module.options.resolved_meta_file, "");
    }
    EXPECT_FALSE(fs::exists(dir / "op/fifo.snap_dir"));

    // Without a temporary directory nothing is made at the file-system root.
    module.options.tmp_operation_directory.clear();
    EXPECT_EQ(module.unpack_snapshot_file(dir / "nometa.snap"), 12);
    EXPECT_FALSE(fs::exists("/nometa.snap_dir"));
}

TEST(BackupWorkFiles, RefusedUnpackingDirectoryLeavesNoDirectoryItMade)
{
    // The temporary directory is missing down from "new": each branch makes
    // it, and then cannot make the directory to unpack into (its name is too
    // long for the file system). What it made goes again.
    const std::string long_name(250, 'n');
    const struct {
        KxModuleOperations operation;
        std::string container;  // its stem names the directory of a restore or replica
        std::string archive_name;  // names the reference directory of a backup
    } cases[] = {
        {Backup, "ref.snap", long_name},
        {CreateReplica, "ref.snap", long_name},
        {Restore, long_name + ".snap", "a1"},
        {ApplyReplica, long_name + ".snap", "a1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.operation));
        TempDir dir;
        kx_test::LogCapture log;
        kx_test::ScriptedModule module;
        module.options.operation = c.operation;
        module.options.archive_name = c.archive_name;
        module.options.tmp_operation_directory = dir / "new/op";
        std::ofstream(dir / c.container) << "container";
        EXPECT_EQ(module.unpack_snapshot_file(dir / c.container), 12);
        EXPECT_TRUE(log.contains("File name too long")) << log.all();
        EXPECT_FALSE(fs::exists(dir / "new"));
        EXPECT_TRUE(fs::exists(dir / c.container));
    }
}

}  // namespace backup_files_test
