/*
 * Tests reading and writing the logger settings file, whose three keys feed
 * KxLogStream::global_log_level_ and FileLogger's max_size_ and max_rotate_. load_properties
 * parses an existing file, set_properties writes a file and applies the values, and
 * apply_default_properties always applies the defaults but writes the default file only where
 * nothing readable would be overwritten. Each test works in its own temporary directory. TearDown
 * puts the statics back to the values kDefaultFile holds, because they are process-wide. poison()
 * stores sentinel values before a call, so each check can tell an applied value from an untouched
 * one.
 */
#include "logging/kx_logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <sstream>

namespace logger_config_test {

namespace fs = boost::filesystem;
using KxDestination::FileLogger;

namespace {

// The exact bytes expected for Info, 1 MiB and 10 rotations; tests compare whole files against it.
const std::string kDefaultFile =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

// A missing or empty file reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LoggerConfig : public testing::Test {
protected:
    void SetUp() override {
        // unique_path fills each '%' with a random hex digit, so each test gets a fresh directory.
        dir_ = fs::temp_directory_path() / fs::unique_path("kx_logcfg_%%%%%%%%");
        fs::create_directories(dir_);
        path_ = (dir_ / "kx_logger.config").string();
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // These are the values of kDefaultFile, with the size stored in bytes.
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        FileLogger::max_size_ = 1048576;
        FileLogger::max_rotate_ = 10;
    }
    // Values that no setting gives, to see what a load applied.
    static void poison() {
        KxLogStream::global_log_level_ = 0xdead;
        FileLogger::max_size_ = 0xdead;
        FileLogger::max_rotate_ = 0xdead;
    }
    fs::path dir_;
    std::string path_;
};

}  // namespace

TEST_F(LoggerConfig, LoadTable)
{
    // largest has all 64 bits set; it is the value that a size too large to fit saturates to.
    const std::uint64_t MiB = 1048576, untouched = 0xdead, largest = ~std::uint64_t(0);
    struct Case {
        std::string text;
        bool loaded;
        std::uint32_t mask;
        std::uint64_t size, rotate;
        std::string warning;
    };
    const std::string absent = "Warning: KxLogStream config variable is absent: ";
    // Level names are stored as masks (Debug 15, Error 1, FuncBase 3840), and an unknown name such
    // as "debug" or "ErrorMask" still loads, as InfoMask 7. Numbers take only their leading digits
    // ("5MB" is 5, "x" and "big" are 0). 17592186044416 MiB is 2^44 · 2^20 = 2^64, so it
    // saturates, while one less fits exactly. A missing key, including a key joined to its value
    // by "=", fails the load and applies nothing. The single warning names log_level before
    // log_file_max_rotate.
    const Case cases[] = {
        {"log_level Debug\nlog_file_max_size 2\nlog_file_max_rotate 3\n", true, 15, 2 * MiB, 3, ""},
        {"log_level debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n", true, 7, MiB, 10, ""},
        {"log_level ErrorMask\nlog_file_max_size 1\nlog_file_max_rotate 10\n", true, 7, MiB, 10, ""},
        {"log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n", true, 1, MiB, 10, ""},
        {"log_level WarningMask\nlog_file_max_size 1\nlog_file_max_rotate 10\n", true, 3, MiB, 10, ""},
        {"log_level FuncBase\nlog_file_max_size 1\nlog_file_max_rotate 10\n", true, 3840, MiB, 10, ""},
        {"log_level FuncAll\nlog_file_max_size 5MB\nlog_file_max_rotate x\n", true, 3840, 5 * MiB, 0, ""},
        {"log_level Info\nlog_file_max_size big\nlog_file_max_rotate 4 copies\n", true, 7, 0, 4, ""},
        // Sizes whose bytes do not fit 64 bits are the largest size, never
        // a wrapped one; the largest that fits is taken as it is.
        {"log_level Info\nlog_file_max_size 17592186044416\nlog_file_max_rotate 1\n", true, 7, largest, 1, ""},
        {"log_level Info\nlog_file_max_size 17592186044417\nlog_file_max_rotate 1\n", true, 7, largest, 1, ""},
        {"log_level Info\nlog_file_max_size 99999999999999999999999\nlog_file_max_rotate 1\n", true, 7,
         largest, 1, ""},
        {"log_level Info\nlog_file_max_size 17592186044415\nlog_file_max_rotate 1\n", true, 7,
         17592186044415 * MiB, 1, ""},
        {"log_level Debug\nlog_file_max_size 2\n", false, untouched, untouched, untouched,
         absent + "log_file_max_rotate\n"},
        {"log_file_max_size 2\n", false, untouched, untouched, untouched, absent + "log_level\n"},
        {"log_level=Debug\nlog_file_max_size 2\nlog_file_max_rotate 3\n", false, untouched, untouched,
         untouched, absent + "log_level\n"},
    };
    for (const auto& c : cases) {
        // Binary mode with truncation makes the file hold exactly c.text, so the final check
        // compares bytes.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
        poison();
        testing::internal::CaptureStderr();
        EXPECT_EQ(KxLogStream::load_properties(path_), c.loaded) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.text;
        EXPECT_EQ(KxLogStream::global_log_level_, c.mask) << c.text;
        EXPECT_EQ(FileLogger::max_size_, c.size) << c.text;
        EXPECT_EQ(FileLogger::max_rotate_, c.rotate) << c.text;
        EXPECT_EQ(read_file(path_), c.text) << "loading never changes the file";
    }
}

TEST_F(LoggerConfig, MissingFileWarnsAndDefaultsAreWritten)
{
    // A missing file returns false and prints one warning line that includes the path.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KxLogStream::load_properties(path_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: KxLogStream config file is absent: Can't open file '" + path_ + "'\n");

    poison();
    // Writes kDefaultFile byte for byte and applies it: mask 7, and the size of 1 becomes 1048576
    // bytes.
    KxLogStream::set_properties(KxLogLvl::Info, 1, 10, path_);
    EXPECT_EQ(read_file(path_), kDefaultFile);
    EXPECT_EQ(KxLogStream::global_log_level_, 7u);
    EXPECT_EQ(FileLogger::max_size_, 1048576u);
    EXPECT_EQ(FileLogger::max_rotate_, 10u);

    // An existing file is replaced whole; the settings read back.
    KxLogStream::set_properties(KxLogLvl::Debug, 3, 2, path_);
    // Rewriting with Debug, 3 and 2, then loading the file back, must give 15, 3 MiB and 2.
    EXPECT_NE(read_file(path_).find("log_level Debug\n"), std::string::npos);
    poison();
    EXPECT_TRUE(KxLogStream::load_properties(path_));
    EXPECT_EQ(KxLogStream::global_log_level_, 15u);
    EXPECT_EQ(FileLogger::max_size_, 3u * 1048576u);
    EXPECT_EQ(FileLogger::max_rotate_, 2u);

    // A directory that does not exist: nothing is written, the values apply.
    poison();
    // The values still apply (Warning gives mask 3), but no directory is created to hold the file.
    KxLogStream::set_properties(KxLogLvl::Warning, 4, 5, (dir_ / "missing" / "x.config").string());
    EXPECT_EQ(KxLogStream::global_log_level_, 3u);
    EXPECT_EQ(FileLogger::max_rotate_, 5u);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LoggerConfig, DefaultsAreWrittenOnlyWhereNothingReadableIsLost)
{
    // (what stands at the path, whether the defaults are written there)
    const std::string big(2u << 20, '#');
    // Both keys are valid, but log_file_max_rotate is missing, so a load would fail on this file.
    const std::string lacking_a_key = "log_level Debug\nlog_file_max_size 5\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool written;
    };
    // A file is written only for "nothing" and for a readable file lacking a key. The oversized
    // file, the FIFO, the link to a character device and the directory must all stay as they were.
    const Case cases[] = {
        {"nothing", [] {}, true},
        {"a readable file lacking a key", [&] { std::ofstream(path_) << lacking_a_key; }, true},
        {"a file beyond the bound", [&] { std::ofstream(path_) << big; }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, false},
        {"a link to a character device", [&] { fs::create_symlink("/dev/null", path_); }, false},
        {"a directory", [&] { fs::create_directory(path_); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's entry; for the symlink, remove_all removes the link itself,
        // not /dev/null.
        fs::remove_all(path_);
        c.make();
        poison();
        // In every case the defaults are applied to the statics, whether or not anything is
        // written.
        KxLogStream::apply_default_properties(path_);
        EXPECT_EQ(KxLogStream::global_log_level_, 7u);
        EXPECT_EQ(FileLogger::max_size_, 1048576u);
        EXPECT_EQ(FileLogger::max_rotate_, 10u);
        // symlink_status does not follow a link, so the check sees whether the link itself was
        // replaced by a regular file.
        const fs::file_status status = fs::symlink_status(path_);
        if (c.written) {
            EXPECT_EQ(read_file(path_), kDefaultFile);
        } else if (std::string(c.name) == "a file beyond the bound") {
            EXPECT_EQ(read_file(path_), big);
        } else {
            EXPECT_FALSE(fs::is_regular_file(status)) << "left as it was";
        }
    }
    fs::remove_all(path_);
    // /dev/null must still read empty, showing that nothing was written through the link.
    EXPECT_EQ(read_file("/dev/null"), "");
}

}  // namespace logger_config_test
