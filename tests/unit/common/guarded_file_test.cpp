/*
 * Tests read_guarded_file, which reads a file into a string only when it is a regular file within
 * a byte bound and otherwise names the problem as a GuardedRead value. Also tested are
 * unusable_file_reason and guarded_read_reason, which turn outcomes into text, and
 * claim_own_work_file, which decides whether a path may be taken as a work file. The GuardedFile
 * fixture gives each test a fresh temporary directory, removed with all its contents in TearDown.
 */
#include "common/guarded_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>

#include <boost/filesystem.hpp>

namespace guarded_file_test {

namespace fs = boost::filesystem;
using kx_utils_common::GuardedRead;
using kx_utils_common::read_guarded_file;

namespace {

class GuardedFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("kx_guarded_%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(GuardedFile, ReadsOnlyRegularFilesWithinTheBound)
{
    // Ten and eleven bytes sit on either side of the bound of 10 used below: exactly the bound is
    // read, one byte more is refused.
    write("ten", "0123456789");
    write("eleven", "0123456789A");
    // A link to a regular file is followed, while a dangling link gives CannotOpen rather than
    // Missing.
    fs::create_symlink(path("ten"), path("link"));
    fs::create_symlink(path("none"), path("dangling"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    {
        // A sparse file: large by its size, small on disk.
        std::ofstream sparse(path("sparse"), std::ios::binary);
        // Seeking to 64 << 20 (67108864) and writing one byte gives a size of 67108865 bytes while
        // using few blocks. TooLarge therefore shows the size, not the disk use, is judged.
        sparse.seekp(64 << 20);
        sparse << 'x';
    }
    // (path, outcome, text)
    const struct {
        std::string path;
        GuardedRead outcome;
        std::string text;
    } cases[] = {
        {path("ten"), GuardedRead::Read, "0123456789"},
        {path("link"), GuardedRead::Read, "0123456789"},
        {path("eleven"), GuardedRead::TooLarge, ""},
        {path("sparse"), GuardedRead::TooLarge, ""},
        {path("none"), GuardedRead::Missing, ""},
        {path("none/deeper"), GuardedRead::Missing, ""},
        {path("dangling"), GuardedRead::CannotOpen, ""},
        {path("fifo"), GuardedRead::NotRegular, ""},
        {path("dir"), GuardedRead::NotRegular, ""},
        {"/dev/zero", GuardedRead::NotRegular, ""},
        {"/dev/null", GuardedRead::NotRegular, ""},
    };
    for (const auto& c : cases) {
        // Presetting "stale" shows the output string is emptied on every outcome other than Read.
        std::string text = "stale";
        EXPECT_EQ(read_guarded_file(c.path, 10, text), c.outcome) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
        // What another program reads by its path: all but a missing file
        // are examined as they would be read.
        const std::string why = kx_utils_common::unusable_file_reason(c.path, 10);
        EXPECT_EQ(why, c.outcome == GuardedRead::Missing ? "" : kx_utils_common::guarded_read_reason(c.outcome, 10))
            << c.path;
    }
    // The reasons name what was wrong.
    EXPECT_EQ(kx_utils_common::guarded_read_reason(GuardedRead::NotRegular, 10), "it is not a regular file");
    EXPECT_EQ(kx_utils_common::guarded_read_reason(GuardedRead::TooLarge, 10), "it is larger than 10 bytes");
}

TEST_F(GuardedFile, FilesOfTheKernelThatReportNoSizeAreReadToTheirEnd)
{
    std::string text;
    // Files under /proc report no size, so this read goes to end of file. The second call shows
    // the bound is still enforced on what was read: the same file fails with a bound of 16.
    ASSERT_EQ(read_guarded_file("/proc/self/status", kx_utils_common::kMaxSmallFileSize, text), GuardedRead::Read);
    EXPECT_NE(text.find("Pid:"), std::string::npos);
    EXPECT_EQ(read_guarded_file("/proc/self/status", 16, text), GuardedRead::TooLarge);
}

TEST_F(GuardedFile, AWorkFileIsClaimedOnlyWhenNothingOrTheRunsOwnFileStandsThere)
{
    using kx_utils_common::claim_own_work_file;
    write("own", "old container");
    write("kept", "kept");
    // The hard link raises the link count of "kept" to two, which is why "second-name" is refused.
    ASSERT_EQ(::link(path("kept").c_str(), path("second-name").c_str()), 0);
    fs::create_symlink(path("own"), path("link"));
    fs::create_symlink(path("none"), path("dangling"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    // name, claimed, the reason
    const std::tuple<const char*, bool, std::string> cases[] = {
        {"new", true, ""},
        {"own", true, ""},
        {"second-name", false, "has other hard links"},
        {"link", false, "is a symbolic link; it is not followed"},
        {"dangling", false, "is a symbolic link; it is not followed"},
        {"fifo", false, "is not a regular file"},
        {"dir", false, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::get<0>(c));
        std::string why;
        // The reason is set only when a claim is refused; a claimed path leaves it empty.
        EXPECT_EQ(claim_own_work_file(path(std::get<0>(c)), why), std::get<1>(c));
        EXPECT_EQ(why, std::get<2>(c));
    }
    // What was claimed is left as it was, or made empty; nothing else changed.
    EXPECT_TRUE(fs::is_regular_file(path("new")));
    // A name that did not exist is created as an empty regular file.
    EXPECT_EQ(fs::file_size(path("new")), 0u);
    std::string text;
    ASSERT_EQ(read_guarded_file(path("own"), 100, text), GuardedRead::Read);
    // An existing regular file with one link is claimed without truncating it.
    EXPECT_EQ(text, "old container");
    ASSERT_EQ(read_guarded_file(path("kept"), 100, text), GuardedRead::Read);
    EXPECT_EQ(text, "kept");
    // Nothing was created at the dangling link's target, showing the link was not followed.
    EXPECT_FALSE(fs::exists(path("none")));
}

}  // namespace guarded_file_test
