#include "common/guarded_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>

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
    write("ten", "0123456789");
    write("eleven", "0123456789A");
    fs::create_symlink(path("ten"), path("link"));
    fs::create_symlink(path("none"), path("dangling"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    {
        // A sparse file: large by its size, small on disk.
        std::ofstream sparse(path("sparse"), std::ios::binary);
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
        std::string text = "stale";
        EXPECT_EQ(read_guarded_file(c.path, 10, text), c.outcome) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
    // The reasons name what was wrong.
    EXPECT_EQ(kx_utils_common::guarded_read_reason(GuardedRead::NotRegular, 10), "it is not a regular file");
    EXPECT_EQ(kx_utils_common::guarded_read_reason(GuardedRead::TooLarge, 10), "it is larger than 10 bytes");
}

TEST_F(GuardedFile, FilesOfTheKernelThatReportNoSizeAreReadToTheirEnd)
{
    std::string text;
    ASSERT_EQ(read_guarded_file("/proc/self/status", kx_utils_common::kMaxSmallFileSize, text), GuardedRead::Read);
    EXPECT_NE(text.find("Pid:"), std::string::npos);
    EXPECT_EQ(read_guarded_file("/proc/self/status", 16, text), GuardedRead::TooLarge);
}
