#include "logging/kx_logger.h"

#include "common/kx_console.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace file_logger_test {

namespace fs = boost::filesystem;
using KxDestination::FileLogger;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text, std::time_t mtime = 0) {
    std::ofstream(path.string(), std::ios::binary) << text;
    if (mtime != 0) {
        struct utimbuf times {mtime, mtime};
        utime(path.c_str(), &times);
    }
}

// Names of the entries of a directory (not recursive).
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.insert(it->path().filename().string());
    return names;
}

const std::regex kCopyName(R"(prog\.log\.\d+-\d+-\d+H\d+-\d+-\d+)");

class FileLoggerTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("kx_log_test_%%%%%%%%");
        fs::create_directories(dir_);
        log_ = dir_ / "prog.log";
        FileLogger::max_size_ = 1048576;
        FileLogger::max_rotate_ = 10;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        FileLogger::max_size_ = 1048576;
        FileLogger::max_rotate_ = 10;
    }
    // The copy names that a rotation between `from` and now can have.
    std::set<std::string> names_since(std::time_t from) {
        std::set<std::string> names;
        for (std::time_t t = from; t <= std::time(nullptr); ++t) {
            std::tm local{};
            localtime_r(&t, &local);
            names.insert(fs::path(FileLogger::rotated_name(log_.string(), local)).filename().string());
        }
        return names;
    }
    // The one copy of `names` that exists (empty when none or several do).
    std::string made_copy(const std::set<std::string>& names) {
        std::string made;
        for (const auto& name : copies())
            if (names.count(name)) {
                if (!made.empty()) return "";
                made = name;
            }
        return made;
    }
    std::set<std::string> copies() {
        std::set<std::string> found;
        for (const auto& name : entries(dir_))
            if (std::regex_match(name, kCopyName)) found.insert(name);
        return found;
    }
    fs::path dir_, log_;
};

}  // namespace

TEST(FileLoggerNames, RotatedNameAndSizeUnits)
{
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 2;
    EXPECT_EQ(FileLogger::rotated_name("/opt/korvanex/log/prog.log", t),
              "/opt/korvanex/log/prog.log.2024-3-5H9-7-2");
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(FileLogger::rotated_name("p", t), "p.2024-12-31H23-59-58");

    EXPECT_EQ(5_KB, 5120ul);
    EXPECT_EQ(5_MB, 5242880ul);
    FileLogger::set_max_size(5);
    EXPECT_EQ(FileLogger::max_size_, 5242880u);
    FileLogger::set_max_rotate(3);
    EXPECT_EQ(FileLogger::max_rotate_, 3u);
    FileLogger::max_size_ = 1048576;
    FileLogger::max_rotate_ = 10;
}

TEST_F(FileLoggerTest, MissingFileIsCreatedAndMissingDirectoryLosesTheLine)
{
    FileLogger logger(log_.string());
    EXPECT_EQ(logger.write_log("one\n"), 0);
    EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(R"(\[[^\]]+\] one\n)")));
    EXPECT_EQ(copies(), std::set<std::string>{});

    FileLogger lost((dir_ / "no-such-dir" / "prog.log").string());
    EXPECT_EQ(lost.write_log("two\n"), 1);
}

TEST_F(FileLoggerTest, RotatesOnlyAboveTheLimit)
{
    struct Case { std::uintmax_t size; bool rotated; };
    for (const Case& c : {Case{1048576, false}, Case{1048577, true}}) {
        TearDown();
        SetUp();
        const std::string old_text(c.size, 'o');
        write_file(log_, old_text);
        FileLogger logger(log_.string());
        const std::time_t before = std::time(nullptr);
        EXPECT_EQ(logger.write_log("new\n"), 0);
        const std::string live = read_file(log_);
        const std::regex new_line(R"(\[[^\]]+\] new\n)");
        if (c.rotated) {
            EXPECT_TRUE(std::regex_match(live, new_line)) << c.size;
            const std::string made = made_copy(names_since(before));
            ASSERT_NE(made, "") << c.size;
            EXPECT_EQ(copies(), std::set<std::string>{made});
            EXPECT_EQ(read_file(dir_ / made), old_text);
        } else {
            EXPECT_EQ(live.substr(0, c.size), old_text);
            EXPECT_TRUE(std::regex_match(live.substr(c.size), new_line)) << c.size;
            EXPECT_EQ(copies(), std::set<std::string>{}) << c.size;
        }
    }
}

TEST_F(FileLoggerTest, KeepsTheNewestCopies)
{
    // Ten older copies. The name of the log is matched as text: a file whose
    // name differs only where the name has a dot is another program's and
    // stays, though it is older than every copy. Files that do not match,
    // and copies in a subdirectory, are never touched.
    std::vector<std::string> old_copies;
    for (int day = 1; day <= 9; ++day) old_copies.push_back("prog.log.2024-1-" + std::to_string(day) + "H1-1-1");
    old_copies.insert(old_copies.begin(), "prog.log.2020-1-1H1-1-1");  // the oldest copy
    std::time_t mtime = 1700000000;
    for (const auto& name : old_copies) write_file(dir_ / name, "old", mtime += 60);
    write_file(dir_ / "progXlog.2019-1-1H1-1-1", "another program's", 1000);
    write_file(dir_ / "prog.log.old", "other", 1000);
    fs::create_directories(dir_ / "sub");
    write_file(dir_ / "sub" / "prog.log.2019-1-1H1-1-1", "nested", 1000);
    write_file(log_, std::string(200, 'x'));

    FileLogger::max_size_ = 100;
    FileLogger logger(log_.string());
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(logger.write_log("line\n"), 0);
    const std::string made = made_copy(names_since(before));

    std::set<std::string> after = entries(dir_);
    EXPECT_EQ(after.count("prog.log.2020-1-1H1-1-1"), 0u) << "the oldest copy is removed";
    EXPECT_EQ(after.count("progXlog.2019-1-1H1-1-1"), 1u);
    for (std::size_t i = 1; i < old_copies.size(); ++i) EXPECT_EQ(after.count(old_copies[i]), 1u) << old_copies[i];
    EXPECT_EQ(after.count("prog.log.old"), 1u);
    EXPECT_EQ(after.count("sub"), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "prog.log.2019-1-1H1-1-1"));
    ASSERT_NE(made, "");
    EXPECT_EQ(read_file(dir_ / made), std::string(200, 'x'));

    // With no copies to keep, every copy goes, the new one included. The
    // copy just made is moved to another copy name, so that the next
    // rotation finds its own name free even within the same second.
    fs::rename(dir_ / made, dir_ / "prog.log.2024-2-1H1-1-1");
    FileLogger::max_rotate_ = 0;
    write_file(log_, std::string(200, 'y'));
    ASSERT_EQ(logger.write_log("last\n"), 0);
    EXPECT_EQ(copies(), std::set<std::string>{});
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"prog.log", "prog.log.old", "progXlog.2019-1-1H1-1-1", "sub"}));
    EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(R"(\[[^\]]+\] last\n)")));
}

TEST_F(FileLoggerTest, ShutdownThreadRotatesButLeavesTheCopiesToTheNextRotation)
{
    // The shutdown thread never compiles the copy expression (the library
    // lock it takes may be held by the parked main flow): its rotation moves
    // the file and writes the line, and the copies wait for the next one.
    FileLogger::max_size_ = 10;
    FileLogger::max_rotate_ = 0;
    FileLogger logger(log_.string());
    write_file(dir_ / "prog.log.2024-1-1H1-1-1", "old", 1700000000);
    write_file(log_, std::string(20, 'x'));
    const std::time_t before = std::time(nullptr);
    std::thread([&] {
        kx_console::mark_lock_free_thread();
        EXPECT_EQ(logger.write_log("from the shutdown\n"), 0);
    }).join();
    EXPECT_EQ(copies().size(), 2u);
    EXPECT_NE(read_file(log_).find("from the shutdown\n"), std::string::npos);

    const std::string made = made_copy(names_since(before));
    ASSERT_NE(made, "");
    fs::rename(dir_ / made, dir_ / "prog.log.2024-1-2H1-1-1");
    write_file(log_, std::string(20, 'y'));
    ASSERT_EQ(logger.write_log("ordinary\n"), 0);
    EXPECT_EQ(copies(), std::set<std::string>{});
}

TEST_F(FileLoggerTest, TakenCopyNameKeepsTheFileLive)
{
    // Whatever holds the names that a rotation could pick in the next
    // seconds (a copy made by another run within the same second, or here a
    // directory) is never replaced: the line goes to the live file, which
    // rotates once a name is free.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 5; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        fs::create_directories(FileLogger::rotated_name(log_.string(), local) + "/blocker");
    }
    const std::string old_text(300, 'o');
    write_file(log_, old_text);
    FileLogger::max_size_ = 100;
    FileLogger logger(log_.string());
    EXPECT_EQ(logger.write_log("kept\n"), 0);
    const std::string live = read_file(log_);
    EXPECT_EQ(live.substr(0, old_text.size()), old_text);
    EXPECT_TRUE(std::regex_match(live.substr(old_text.size()), std::regex(R"(\[[^\]]+\] kept\n)")));
    for (const auto& name : copies()) EXPECT_TRUE(fs::exists(dir_ / name / "blocker")) << name;
}

TEST_F(FileLoggerTest, FailedRotationLosesTheLineAndKeepsTheFile)
{
    // A live file whose name leaves no room for the copy's ending: every
    // rename fails, so the line is lost and the file stays as it was.
    const fs::path log = dir_ / std::string(250, 'l');
    const std::string old_text(300, 'o');
    write_file(log, old_text);
    FileLogger::max_size_ = 100;
    FileLogger logger(log.string());
    EXPECT_NE(logger.write_log("lost\n"), 0);
    EXPECT_EQ(read_file(log), old_text);
}

TEST_F(FileLoggerTest, FilesByMask)
{
    EXPECT_TRUE(FileLogger::get_files_by_mask(dir_ / "missing", ".*").empty());
    write_file(dir_ / "a.1", "", 2000);
    write_file(dir_ / "a.2", "", 1000);
    write_file(dir_ / "b.1", "", 1500);
    fs::create_directories(dir_ / "a.3");
    const auto found = FileLogger::get_files_by_mask(dir_, R"(a\.[0-9])");
    std::vector<std::pair<std::time_t, std::string>> listed;
    for (const auto& entry : found) listed.emplace_back(entry.first, entry.second.filename().string());
    EXPECT_EQ(listed, (std::vector<std::pair<std::time_t, std::string>>{{1000, "a.2"}, {2000, "a.1"}}));
}

}  // namespace file_logger_test
