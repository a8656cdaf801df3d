/*
 * Tests a scoped environment variable, the logfile lookup in the product's configuration file, and
 * terminal helpers that switch off echo or canonical mode while they read. PtyStdin puts a
 * pseudo-terminal on standard input, so a test can type from a second thread and inspect the
 * terminal's local flags. type_when_cleared waits until the function under test has changed those
 * flags, so keys never arrive in the old mode.
 */
#include "common/kx_environment.h"
#include "common/kx_utils_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace environment_terminal_test {

namespace fs = boost::filesystem;

TEST(EnvironmentVariable, ScopedVariable)
{
    const std::string name = "KX_TEST_SCOPED_VARIABLE";
    ::setenv(name.c_str(), "earlier", 1);
    {
        // Constructing with a name alone leaves the variable present in the environment, yet its
        // value reads back empty.
        EnvironmentVariable variable(name);
        EXPECT_NE(std::getenv(name.c_str()), nullptr);
        EXPECT_EQ(variable.getValue(), "");
        variable.setValue("v1");
        // The static getValue reads the environment by name, so it sees what the object's setValue
        // wrote.
        EXPECT_EQ(EnvironmentVariable::getValue(name), "v1");
        EXPECT_EQ(variable.getName(), name);
        variable.unset();
        EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    }  // removing an absent variable does not throw
    {
        EnvironmentVariable variable(name, "v2");
        EXPECT_STREQ(std::getenv(name.c_str()), "v2");
    }
    // The value "earlier", set before the object existed, is not put back when the object goes.
    EXPECT_EQ(std::getenv(name.c_str()), nullptr) << "removed, not restored";
    EXPECT_EQ(EnvironmentVariable::getValue(name), "");

    // setenv rejects an empty name and a name containing '='. The constructor turns that into a
    // runtime_error naming the variable in quotes.
    for (const std::string bad : {"", "A=B"}) {
        try {
            EnvironmentVariable variable(bad, "x");
            FAIL() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "environment variable \"" + bad + "\" set failure");
        }
    }
    try {
        // The static unset checks names the same way and reports "unset failure".
        EnvironmentVariable::unset("A=B");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "environment variable \"A=B\" unset failure");
    }
}

TEST(ProductLogfile, LastLogfileLineWins)
{
    const fs::path file = fs::temp_directory_path() / fs::unique_path("kx_main_%%%%%%%%.conf");
    struct Case { std::string text, path; };
    // Only the exact lowercase key counts, the last logfile line wins, and # lines are skipped.
    // Inner blank runs become one blank, and a trailing \r is dropped. No value, or no file
    // content, gives PRODUCT_DEFAULT_LOGFILE.
    const Case cases[] = {
        {"logfile  \t /var/log/k.log  \n", "/var/log/k.log"},
        {"logfile\nother 1\n", kx_utils_common::PRODUCT_DEFAULT_LOGFILE},
        {"logfile /a\n# logfile /c\nlogfile /b\n", "/b"},
        {"logfile /my  dir/x.log\n", "/my dir/x.log"},
        {"LOGFILE /x\nlogfile_x /y\n", kx_utils_common::PRODUCT_DEFAULT_LOGFILE},
        {"logfile /crlf.log\r\n", "/crlf.log"},
        {"", kx_utils_common::PRODUCT_DEFAULT_LOGFILE},
    };
    for (const auto& c : cases) {
        // trunc rewrites the one file per case, so no earlier text leaks into the next case.
        std::ofstream(file.string(), std::ios::trunc) << c.text;
        EXPECT_EQ(kx_utils_common::get_logfile(file.string()), c.path) << c.text;
    }
    fs::remove(file);
    EXPECT_EXIT(kx_utils_common::get_logfile("/nonexistent/config.file"), testing::ExitedWithCode(1),
                "Can't open config file: /nonexistent/config.file");
}

namespace {

// A pseudo-terminal put on standard input for the duration of a test; the
// test types into `master` and reads back what the terminal echoes.
struct PtyStdin {
    int master = -1, saved_stdin = -1;
    PtyStdin() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        // The real standard input is kept so the destructor can put it back over descriptor 0.
        saved_stdin = ::dup(STDIN_FILENO);
        ::dup2(slave, STDIN_FILENO);
        ::close(slave);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        // Any end-of-file or error state left on the streams by earlier reads is cleared, since
        // the descriptor under them has changed.
        std::clearerr(stdin);
        std::cin.clear();
    }
    ~PtyStdin() {
        ::dup2(saved_stdin, STDIN_FILENO);
        ::close(saved_stdin);
        ::close(master);
        std::clearerr(stdin);
        std::cin.clear();
    }
    void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // The master is nonblocking, so the loop stops once nothing more is waiting. It returns what
    // was echoed so far without blocking.
    std::string echoed() {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    // Types `keys` from another thread once the terminal's local flags no
    // longer hold `cleared`, that is once the function under test has
    // switched the mode, as a person would type at the prompt.
    std::thread type_when_cleared(tcflag_t cleared, std::string keys) {
        // The thread captures this, so it must be joined before the PtyStdin is destroyed.
        return std::thread([this, cleared, keys] {
            while (lflag() & cleared) std::this_thread::yield();
            type(keys);
        });
    }
    tcflag_t lflag() {
        termios t{};
        ::tcgetattr(STDIN_FILENO, &t);
        return t.c_lflag;
    }
};

}  // namespace

TEST(Terminal, SecretIsNotEchoedAndEchoComesBack)
{
    PtyStdin pty;
    // A fresh terminal echoes, which makes the later check that echo came back meaningful.
    ASSERT_TRUE(pty.lflag() & ECHO);
    std::string secret;
    std::thread typist = pty.type_when_cleared(ECHO, "s3cret\n");
    testing::internal::CaptureStdout();
    kx_utils_common::get_client_secret_input(secret);
    typist.join();
    // The helper prints only a newline after the hidden input, standing in for the Enter that was
    // not echoed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_EQ(secret, "s3cret");
    EXPECT_EQ(pty.echoed().find("s3cret"), std::string::npos);
    EXPECT_TRUE(pty.lflag() & ECHO);

    // The read ends without a line (end of input): echo is back all the same.
    typist = pty.type_when_cleared(ECHO, "\x04");
    // \x04 is the default end-of-file character in canonical mode, so the read ends with no line,
    // and echo must be restored on that path too.
    testing::internal::CaptureStdout();
    kx_utils_common::get_client_secret_input(secret);
    typist.join();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pty.lflag() & ECHO);
}

TEST(Terminal, GetkeyReadsOneKeyWithoutEnter)
{
    PtyStdin pty;
    // With ICANON cleared, getkey gets the byte without waiting for Enter.
    std::thread typist = pty.type_when_cleared(ICANON, "k");
    EXPECT_EQ(kx_utils_common::getkey(), 'k');
    typist.join();
    EXPECT_EQ(pty.echoed(), "");
    // Both local flags are back on once getkey returns.
    EXPECT_TRUE(pty.lflag() & ICANON);
    EXPECT_TRUE(pty.lflag() & ECHO);
}

TEST(Terminal, LoginNameIsKnown)
{
    EXPECT_NE(kx_utils_common::get_loginname(), "");
}

}  // namespace environment_terminal_test
