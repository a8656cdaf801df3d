// The places that a restore writes to: links are followed only where no
// other user could have put them, and a copy destination is the run's own
// regular file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "aerodisk_vm/restore_paths.h"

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
