/*
 * Unit tests for the kx_utils_common checks (numbers, times, names, addresses, UUIDs, passwords),
 * conversions (base64, human-readable sizes, hex digests) and file helpers (sizes, sparse
 * detection, free space). Most tests run a table of cases through one function and stream the
 * input into each failure message, so a failing row names itself. The file test builds a temporary
 * directory holding a regular file, a sparse file, a symbolic link and a FIFO, then captures
 * standard error to match the lines the helpers print on failure.
 */
#include "common/kx_utils_checks.h"
#include "common/kx_utils_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>

namespace checks_conversions_test {

namespace fs = boost::filesystem;
using namespace kx_utils_common;

TEST(Checks, Numbers)
{
    // value is what string_to_uint must leave in its out parameter; failing rows expect the seed
    // 7. The rows show wrap-around: 4294967296 gives 0 and 4294967297 gives 1. Only input beyond
    // 18446744073709551615 is refused.
    struct Case { std::string text; bool ok; std::uint32_t value; };
    const Case cases[] = {
        {"0", true, 0}, {"42", true, 42}, {"4294967296", true, 0}, {"4294967297", true, 1},
        {"18446744073709551615", true, 4294967295u}, {"18446744073709551616", false, 7},
        {"042", false, 7}, {"+1", false, 7}, {"-1", false, 7}, {" 1", false, 7}, {"1 ", false, 7},
        {"1.0", false, 7}, {"", false, 7}, {"x", false, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_uint(c.text), c.ok) << c.text;
        // Seeded with 7 so that a failing parse which still writes the out parameter is caught.
        std::uint32_t value = 7;
        EXPECT_EQ(string_to_uint(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // is_time needs only a valid HH:MM:SS prefix, so trailing text passes. Hours must be 0 to 23
    // and minutes 0 to 59, and all three fields must be present.
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"00:00:00", true}, {"23:59:59", true}, {"12:30:00 trailing", true},
             {"24:00:00", false}, {"12:60:00", false}, {"12:30", false}, {"12", false},
             {"12:30:", false}, {"", false}})
        EXPECT_EQ(is_time(text), ok) << text;
}

TEST(Checks, NamesAndAddresses)
{
    // A function pointer lets one table hold cases for several checkers of the same signature.
    struct Case { bool (*check)(const std::string&); std::string text; bool ok; };
    // is_https_url_strict accepts a bare host but not localhost. is_https_ip_strict needs the
    // https scheme and refuses a port, leading zeros and compressed IPv6.
    const Case cases[] = {
        {is_hostname, "node-1.example.com", true}, {is_hostname, "a", true},
        {is_hostname, "-node", false}, {is_hostname, "node_1", false}, {is_hostname, "a..b", false},
        {is_email, "a.b+c@mail.example.org", true}, {is_email, "a@b.c", false}, {is_email, "a@@b.com", false},
        {is_https_url_strict, "https://vair.example.com/api", true}, {is_https_url_strict, "example.com", true},
        {is_https_url_strict, "https://localhost", false},
        {is_https_ip_strict, "https://10.0.0.1", true}, {is_https_ip_strict, "https://255.255.255.255", true},
        {is_https_ip_strict, "https://10.0.0.1:8443", false}, {is_https_ip_strict, "https://256.1.1.1", false},
        {is_https_ip_strict, "https://010.0.0.1", false}, {is_https_ip_strict, "10.0.0.1", false},
        {is_https_ip_strict, "https://fe80:0:0:0:0:0:0:1", true}, {is_https_ip_strict, "https://fe80::1", false},
        {is_ip_address, "10.0.0.1", true}, {is_ip_address, "fe80::1", true}, {is_ip_address, "10.0.0", false},
        {is_ip_address, "host", false},
        {is_valid_uuid, "0f6d2c8e-5b1a-4c3e-9a7f-2d4b6e8f0a1c", true},
        {is_valid_uuid, "{0f6d2c8e-5b1a-1c3e-9a7f-2d4b6e8f0a1c}", true},
        {is_valid_uuid, "0f6d2c8e-5b1a-7c3e-9a7f-2d4b6e8f0a1c", false},  // version 7 is unknown here
        {is_valid_uuid, "0f6d2c8e-5b1a-4c3e-9a7f", false}, {is_valid_uuid, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << c.text;
}

TEST(Checks, PasswordComplexity)
{
    const std::string requirement =
        "Password minimum length must be no shorter than 12 symbols and must contain at least 1 upper "
        "case letter, 1 special character, 1 digit";
    struct Case { std::string password; bool reject, ok; };
    // The first failing row is one byte short of 12. The next three each lack one class in turn:
    // upper case, special character, digit.
    const Case cases[] = {
        {"Abcdefgh12!x", false, true}, {"Abcdefgh1!x", false, false},  // 11 bytes
        {"abcdefgh12!x", false, false}, {"Abcdefghi2xx", false, false}, {"Abcdefghi!xx", false, false},
        {"Abcdefgh12!x", true, false},
    };
    for (const auto& c : cases) {
        // Seeded so that passing rows prove the message is not written.
        std::string message = "untouched";
        EXPECT_EQ(check_password_complexity(c.password, message, c.reject), c.ok) << c.password;
        EXPECT_EQ(message, c.ok ? "untouched" : requirement) << c.password;
    }
}

TEST(Conversions, Base64RoundTripAndPadding)
{
    struct Case { std::string bytes, text; };
    // The rows cover every padding length: 1 byte gives two '=', 2 bytes give one and 3 give none.
    // The binary row checks that a zero byte and high bytes survive.
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
    // Any newline, space, foreign character or misplaced '=' makes the decoder return an empty
    // string rather than partial output.
    for (const char* bad : {"Zm9v\nYg==", "Zm 9v", "Zm9v*", "Zg=a"}) EXPECT_EQ(base64_decode(bad), "") << bad;
}

TEST(Conversions, SizesAndDigests)
{
    struct Case { float size; std::uint32_t precision; std::string text; };
    // 1536 / 1024 = 1.5 shows as "1.50 kB" with precision 2, while an exact 1024 gives "1 kB" with
    // no decimals. Values below 1024 stay in bytes, and 1048576 * 1024 reaches "1 GB".
    const Case cases[] = {
        {1536, 2, "1.50 kB"}, {1024, 2, "1 kB"}, {100, 1, "100 B"}, {1023, 0, "1023 B"},
        {1048576.0f * 1024, 1, "1 GB"}, {0, 2, "0 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_to_human(c.size, c.precision), c.text) << c.size;

    unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff};
    // Each byte becomes two lower-case hex digits, and only the given count of bytes is read.
    EXPECT_EQ(digest_as_string(bytes, 4), "000fabff");
    EXPECT_EQ(digest_as_string(bytes, 2), "000f");

    testing::internal::CaptureStdout();
    std::cout << std::setw(4);  // the flags and fill in place before are given back
    // The expected output shows three bytes, each followed by a space, printed for a length of 24.
    print_digest(bytes, 24);
    // Decimal 255 without padding proves the stream's base and width were restored. The setw(3) on
    // 7 proves later formatting still applies.
    std::cout << 255 << '|' << std::setw(3) << 7 << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f ab \n255|  7\n");
}

namespace {
// The directory gets a random name under the system temporary path. remove_all in the destructor
// clears it even when an ASSERT returns early.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx_files_%%%%%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Files, SizesSparseAndFreeSpace)
{
    TempDir dir;
    const std::string full = (dir.path / "full").string(), sparse = (dir.path / "sparse").string();
    const std::string link = (dir.path / "link").string(), fifo = (dir.path / "fifo").string();
    std::ofstream(full) << std::string(8192, 'x');
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // One byte at a 10 MiB offset leaves a hole in front of it, so the file's size far exceeds
        // the blocks it occupies.
        ASSERT_EQ(::pwrite(fd, "y", 1, 10 * 1048576), 1);
        ::close(fd);
    }
    // The relative target "full" resolves beside the link, and its 4 bytes are what
    // get_symlink_size must report.
    ASSERT_EQ(::symlink("full", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(get_file_size(full), 8192);
    EXPECT_EQ(get_file_size(link), 8192);  // follows the link
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_file_size(fifo), 0);      // no writer: must not wait
    EXPECT_EQ(get_file_size(dir.path.string()), 0);
    EXPECT_EQ(get_file_size((dir.path / "missing").string()), 0);
    const std::string size_errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(size_errors.find("get_file_size: wrong input file type" + fifo + "\n"), std::string::npos);
    EXPECT_NE(size_errors.find("get_file_size: open input_file: " + (dir.path / "missing").string() + ": : "),
              std::string::npos);

    EXPECT_EQ(get_symlink_size(link), 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_symlink_size(full), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_symlink_size: wrong input file type" + full + " is not a link!\n");

    struct SparseCase { std::string path; bool sparse; };
    for (const auto& c : {SparseCase{full, false}, SparseCase{sparse, true}}) {
        // Seeded to the opposite answer so that the test proves the function writes the flag.
        bool is_sparse = !c.sparse;
        std::string error;
        EXPECT_TRUE(is_sparse_file(c.path, is_sparse, error)) << c.path;
        EXPECT_EQ(is_sparse, c.sparse) << c.path;
    }
    bool unused = false;
    std::string error;
    EXPECT_FALSE(is_sparse_file((dir.path / "missing").string(), unused, error));
    // The error is the system's text for ENOENT.
    EXPECT_EQ(error, "No such file or directory");

    const std::string d = dir.path.string();
    // One overload takes a byte count and another takes a file whose size must fit. A request of
    // all bits set can never fit.
    EXPECT_TRUE(check_free_space(d, std::uint64_t{1}));
    EXPECT_FALSE(check_free_space(d, std::uint64_t{~0ull}));
    EXPECT_TRUE(check_free_space(d, full));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(check_free_space(d, fifo));  // not seekable, and never waits
    EXPECT_FALSE(check_free_space((dir.path / "missing").string(), std::uint64_t{1}));
    EXPECT_FALSE(check_free_space(d, (dir.path / "missing").string()));
    const std::string space_errors = testing::internal::GetCapturedStderr();
    // The lseek message shows that a file's size is found by seeking, which a FIFO does not allow.
    EXPECT_NE(space_errors.find("Can't lseek: " + fifo + ": "), std::string::npos);
    EXPECT_NE(space_errors.find("Can't call statfs for: " + (dir.path / "missing").string() + ": "),
              std::string::npos);
    EXPECT_NE(space_errors.find("Can't open: " + (dir.path / "missing").string() + ": "), std::string::npos);
}

}  // namespace checks_conversions_test
