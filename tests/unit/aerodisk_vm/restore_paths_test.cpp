// The places that a restore writes to: links are followed only where no
// other user could have put them, the restore directory lies below
// directories that no other user may change, and a copy destination is the
// run's own regular file on the pool's file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "aerodisk_vm/restore_paths.h"

namespace restore_paths_test {

namespace fs = boost::filesystem;

namespace {

class RestorePaths : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / fs::unique_path("kx-paths-%%%%-%%%%");
        fs::create_directories(root);
        chmod(root.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string file(const std::string& name, const std::string& text = "x")
    {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string()) << text;
        return path.string();
    }

    fs::path root;
};

}  // namespace

TEST_F(RestorePaths, LinksAreFollowedOnlyWhereNoOtherUserCouldHavePutThem)
{
    fs::create_directories(root / "real");
    fs::create_directories(root / "open");
    chmod((root / "open").c_str(), 01777);
    fs::create_symlink(root / "real", root / "trusted-link");
    fs::create_symlink(root / "real", root / "open" / "planted-link");

    std::string why;
    EXPECT_TRUE(restore_paths::without_foreign_links((root / "trusted-link" / "x.rest").string(), why)) << why;
    EXPECT_FALSE(restore_paths::without_foreign_links((root / "open" / "planted-link" / "x.rest").string(), why));
    EXPECT_NE(why.find("planted-link' is a symbolic link in a directory that other users may write"),
              std::string::npos)
        << why;

    // The restore directory itself is never a link, wherever it stands.
    EXPECT_FALSE(restore_paths::own_directory((root / "trusted-link").string(), true, why));
    EXPECT_NE(why.find("is a symbolic link; it is not followed"), std::string::npos) << why;

    // A new one is made private; an existing private one is accepted again
    // (the later runs of one restore).
    const std::string made = (root / "base" / "12.rest").string();
    ASSERT_TRUE(restore_paths::own_directory(made, true, why)) << why;
    EXPECT_EQ(fs::status(made).permissions() & fs::all_all, fs::owner_all);
    EXPECT_TRUE(restore_paths::own_directory(made, false, why)) << why;
    chmod(made.c_str(), 0777);
    EXPECT_FALSE(restore_paths::own_directory(made, false, why));
    EXPECT_FALSE(restore_paths::own_directory((root / "missing.rest").string(), false, why));
}

TEST_F(RestorePaths, CopyDestinationIsTheRunsOwnRegularFile)
{
    const std::string own = file("pool/new-disk");
    const std::string other = file("pool/other-disk");
    fs::create_symlink(other, root / "pool" / "link-disk");
    fs::create_hard_link(other, root / "pool" / "hard-disk");
    std::string why;
    EXPECT_TRUE(restore_paths::usable_copy_destination(own, {other, "", "null"}, why)) << why;

    const struct {
        std::string path;
        const char* reason;
    } refused[] = {
        {"null", "is not an absolute path"},
        {"5", "is not an absolute path"},
        {"", "is not an absolute path"},
        {(root / "pool").string(), "is not a regular file"},
        {(root / "pool" / "gone").string(), "does not exist; it is not created"},
        {(root / "pool" / "link-disk").string(), "is a symbolic link"},
        {(root / "pool" / "hard-disk").string(), "has other hard links"},
        {(root / "pool" / ".." / "pool" / "new-disk").string(), "holds a '..' component"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(restore_paths::usable_copy_destination(c.path, {}, why)) << c.path;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
    }
    // Another volume's file, by its path (as vAIR writes it) or by the file.
    EXPECT_FALSE(restore_paths::usable_copy_destination(own, {(root / "pool//new-disk").string()}, why));
    EXPECT_NE(why.find("is the file of another volume"), std::string::npos) << why;
}

TEST_F(RestorePaths, WorkFilesAreRegularFilesNeverFollowed)
{
    const std::string image = file("12.rest/disk");
    fs::create_symlink("/etc/hostname", root / "12.rest" / "linked");
    mkfifo((root / "12.rest" / "fifo").c_str(), 0600);
    std::string why;
    EXPECT_TRUE(restore_paths::regular_work_file(image, why)) << why;
    EXPECT_FALSE(restore_paths::regular_work_file((root / "12.rest" / "linked").string(), why));
    EXPECT_NE(why.find("is a symbolic link; it is not followed"), std::string::npos) << why;
    EXPECT_FALSE(restore_paths::regular_work_file((root / "12.rest" / "fifo").string(), why));
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
    EXPECT_FALSE(restore_paths::regular_work_file((root / "12.rest" / "missing").string(), why));
}

TEST_F(RestorePaths, RestoreDirectoryNeedsParentsThatNoOtherUserMayChange)
{
    fs::create_directories(root / "sticky");
    chmod((root / "sticky").c_str(), 01777);
    fs::create_directories(root / "wide");
    chmod((root / "wide").c_str(), 0777);
    fs::create_directories(root / "foreign" / "inner");
    chown((root / "foreign").c_str(), 65534, 65534);

    struct Case {
        fs::path path;
        bool accepted;
        std::string reason;
    };
    const Case cases[] = {
        {root / "sticky" / "1.rest", true, ""},
        {root / "wide" / "1.rest", false, "wide' above the restore directory may be written by other users"},
        {root / "foreign" / "1.rest", false, "foreign' above the restore directory belongs to another user (uid 65534)"},
        // Any directory higher up could rename the whole chain.
        {root / "foreign" / "inner" / "1.rest", false, "foreign' above the restore directory belongs to another user"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(restore_paths::own_directory(c.path.string(), true, why), c.accepted) << c.path << ": " << why;
        if (!c.accepted) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_FALSE(fs::exists(c.path)) << c.path;
        }
    }
}

TEST_F(RestorePaths, CopyDestinationLiesOnThePoolsFileSystemOnly)
{
    using restore_paths::pool_placement;
    const std::string own = file("share/new-disk");
    const std::string other = file("share/other-disk");
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, own.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx), 0);
    ASSERT_TRUE(stx.stx_mask & STATX_MNT_ID);
    const std::string id = std::to_string(stx.stx_mnt_id);
    // A mount-table entry for the mount of the scratch directory, with a
    // source as an NFS share's address would be written ("\040" a blank).
    const std::string table = "1 0 0:1 / / rw - ext4 /dev/sda1 rw\n" + id +
                              " 1 0:99 / /vair/share rw,relatime shared:5 - nfs4 10.0.0.1:/exp\\040one/ rw\n";
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        std::vector<std::string> places;
        std::vector<std::string> node_places;
        pool_placement expected;
        const char* text;  // in `why` when refused, else in `seen`
        std::vector<std::string> listed = {};
    };
    const Case cases[] = {
        {"the share's address in the mount table", {"10.0.0.1:/exp one"}, {}, {"/proc"}, pool_placement::on_pool,
         "/vair/share' (source '10.0.0.1:/exp one/')"},
        {"the address with a trailing slash", {"10.0.0.1:/exp one//"}, {}, {"/proc"}, pool_placement::on_pool, ""},
        {"another volume of the share", {}, {}, {"/proc"}, pool_placement::on_pool, "", {other}},
        {"the pool's directory", {}, {other}, {"/proc"}, pool_placement::on_pool, ""},
        // A first volume on a share mounted under another spelling: none of
        // the node's own file systems is all that is known.
        {"no evidence", {"10.0.0.1:/other"}, {"relative/path", "/no/such/file"}, {"/proc"}, pool_placement::unknown,
         "lies on the mount on '/vair/share'"},
        {"the pool elsewhere", {}, {"/proc/self"}, {"/sys"}, pool_placement::refused,
         "does not lie on the file system of the pool"},
        {"a file system of the node", {"10.0.0.1:/exp one"}, {other}, {"/proc", root.string()},
         pool_placement::refused, "lies on the file system of"},
        {"a file system of the node, no evidence", {}, {}, {root.string()}, pool_placement::refused,
         "lies on the file system of"},
        // A mount of its own below a place of the node (/var/tmp mounted
        // apart, /dev/shm) is the node's, where nothing names the pool's.
        {"a mount below a place of the node, no evidence", {}, {}, {"/proc", "/vair/"},
         pool_placement::refused, "lies on the mount on '/vair/share' (source '10.0.0.1:/exp one/'), at or below "
                                  "'/vair/'"},
        {"the same mount where the mount table names the pool", {"10.0.0.1:/exp one"}, {}, {"/vair"},
         pool_placement::on_pool, ""},
        {"the same mount where the node's settings place the pool", {}, {other}, {"/vair"}, pool_placement::on_pool,
         ""},
        // vAIR's word alone does not make a place of the node the pool's.
        {"the same mount where only another listed volume lies", {}, {}, {"/vair"}, pool_placement::refused,
         "at or below '/vair' of this node", {other}},
        {"a place that is only a prefix of the mount point", {}, {}, {"/vai", "/vair/sh"}, pool_placement::unknown,
         "lies on the mount on '/vair/share'"},
    };
    for (const auto& c : cases) {
        std::string why;
        std::string seen;
        const restore_paths::pool_file_system pool{c.sources, c.places, c.listed};
        const pool_placement got = restore_paths::place_on_pool_file_system(own, pool, c.node_places, table, why, seen);
        EXPECT_EQ(got, c.expected) << c.what << ": " << why;
        const std::string& text = c.expected == pool_placement::refused ? why : seen;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }
}

TEST_F(RestorePaths, CopyDestinationIsNoFileOfTheRestoreDirectory)
{
    const std::string image = file("12.rest/disk");
    const std::string volume = file("share/new-disk");
    fs::create_symlink(root / "12.rest", root / "linked-rest");
    fs::create_hard_link(image, root / "share" / "same-file");
    std::string why;
    EXPECT_TRUE(restore_paths::outside_work_directory(volume, (root / "12.rest").string(), why)) << why;
    // A restore directory that lies beside the volumes on the pool's file
    // system is no refusal in itself.
    file("share/kxwork/12.rest/disk");
    EXPECT_TRUE(restore_paths::outside_work_directory(volume, (root / "share" / "kxwork" / "12.rest").string(), why))
        << why;

    const struct {
        std::string path;
        std::string directory;
        const char* reason;
    } refused[] = {
        {image, (root / "12.rest").string(), "lies inside the restore directory"},
        {image, (root / "linked-rest").string(), "lies inside the restore directory"},
        {(root / "linked-rest" / "disk").string(), (root / "12.rest").string(), "resolves to"},
        {(root / "share" / "same-file").string(), (root / "12.rest").string(), "12.rest/disk' of the restore directory"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(restore_paths::outside_work_directory(c.path, c.directory, why)) << c.path;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
    }
}

}  // namespace restore_paths_test
