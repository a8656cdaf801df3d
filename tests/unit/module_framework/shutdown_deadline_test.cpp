// The shutdown's deadline, in a child process that plays a shutdown which
// never finishes: when the deadline strikes, the line prepared last, stamped
// with the time of the strike, reaches the log file and standard error, the
// watched clean-up process is killed, and the process ends with 17.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "common/kx_console.h"
#include "logging/kx_logger.h"
#include "module_framework/shutdown_deadline.h"
#include "test_module.h"

namespace shutdown_deadline_test {

namespace {

using kx_test::read_file;

// Waits up to `seconds` for `pid`; false when it has not ended by then
// (it is killed then).
bool ended_within(pid_t pid, int seconds, int& status) {
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

}  // namespace

TEST(ShutdownDeadline, StrikesWithTheLastPreparedLineKillsTheWatchedProcessAndExits17) {
    // The test process adopts the orphaned clean-up process, so its end can be seen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char log_pattern[] = "/tmp/kx-deadline-log-XXXXXX";
    char err_pattern[] = "/tmp/kx-deadline-err-XXXXXX";
    const int log_fd = mkstemp(log_pattern);
    const int err_fd = mkstemp(err_pattern);
    ASSERT_GE(log_fd, 0);
    ASSERT_GE(err_fd, 0);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const std::time_t started = std::time(nullptr);

    const pid_t run = fork();
    if (run == 0) {
        dup2(err_fd, STDERR_FILENO);
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxLogStream::set_default_loggers(KxDestination::File(log_pattern));
        KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log_pattern), KxDestination::Stderr());
        // As the shutdown's worker: the offset from UTC is known, no lock is taken.
        KxDestination::local_time(std::time(nullptr));
        kx_console::mark_lock_free_thread();
        const pid_t cleanup = fork();
        if (cleanup == 0) {
            for (;;) pause();
        }
        shutdown_deadline::arm("the disks 'a', 'b' may remain", 2);
        shutdown_deadline::update("the disk 'b' may remain");
        shutdown_deadline::watch_process(cleanup);
        if (write(ids[1], &cleanup, sizeof cleanup) != sizeof cleanup) _exit(90);
        // A shutdown that never finishes.
        for (;;) pause();
    }
    close(ids[1]);
    pid_t cleanup = 0;
    ASSERT_EQ(read(ids[0], &cleanup, sizeof cleanup), static_cast<ssize_t>(sizeof cleanup));
    close(ids[0]);

    int status = 0;
    ASSERT_TRUE(ended_within(run, 30, status)) << "the deadline never struck";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 17);
    int cleanup_status = 0;
    ASSERT_TRUE(ended_within(cleanup, 10, cleanup_status)) << "the clean-up process outlived the run";
    EXPECT_TRUE(WIFSIGNALED(cleanup_status) && WTERMSIG(cleanup_status) == SIGKILL) << cleanup_status;

    const std::regex line(
        "\\[(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\] \x1b\\[1;31mError: The shutdown did not finish "
        "within 2 seconds; the disk 'b' may remain \x1b\\[0m\n");
    for (const char* path : {log_pattern, err_pattern}) {
        SCOPED_TRACE(path);
        const std::string text = read_file(path);
        std::smatch stamp;
        ASSERT_TRUE(std::regex_match(text, stamp, line)) << text;
        // Stamped when the deadline struck, two seconds after it was armed.
        std::tm t{};
        t.tm_year = std::stoi(stamp[1]) - 1900;
        t.tm_mon = std::stoi(stamp[2]) - 1;
        t.tm_mday = std::stoi(stamp[3]);
        t.tm_hour = std::stoi(stamp[4]);
        t.tm_min = std::stoi(stamp[5]);
        t.tm_sec = std::stoi(stamp[6]);
        t.tm_isdst = -1;
        EXPECT_GE(std::mktime(&t), started + 1) << text;
    }
    close(log_fd);
    close(err_fd);
    unlink(log_pattern);
    unlink(err_pattern);
}

TEST(ShutdownDeadline, CountsFromTheLastProgressOnceTheWorkReportsProgress) {
    // A shutdown whose work reports progress for longer than the deadline's
    // two seconds, then stops moving: the deadline strikes only after the last
    // progress, and its line says what it measured.
    char log_pattern[] = "/tmp/kx-deadline-log-XXXXXX";
    const int log_fd = mkstemp(log_pattern);
    ASSERT_GE(log_fd, 0);
    int moved[2];
    ASSERT_EQ(pipe(moved), 0);

    const pid_t run = fork();
    if (run == 0) {
        close(moved[0]);
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxLogStream::set_default_loggers(KxDestination::File(log_pattern));
        KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log_pattern));
        KxDestination::local_time(std::time(nullptr));
        kx_console::mark_lock_free_thread();
        shutdown_deadline::arm("disk vda may remain", 2);
        for (int step = 0; step < 25; ++step) {
            usleep(120000);
            shutdown_deadline::progress();
        }
        shutdown_deadline::update("disk vdb may remain");
        // Still here after three seconds of progress.
        const char done = 'm';
        if (write(moved[1], &done, 1) != 1) _exit(90);
        for (;;) pause();
    }
    close(moved[1]);
    char got = 0;
    // A deadline that ignored the progress ends the run before the byte.
    EXPECT_EQ(read(moved[0], &got, 1), 1) << "the deadline struck while the work moved";
    close(moved[0]);
    int status = 0;
    ASSERT_TRUE(ended_within(run, 30, status)) << "the deadline never struck";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 17);
    const std::regex line(
        "\\[[-0-9 :]{19}\\] \x1b\\[1;31mError: The shutdown did not finish: no progress within 2 seconds; "
        "disk vdb may remain \x1b\\[0m\n");
    const std::string text = read_file(log_pattern);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    close(log_fd);
    unlink(log_pattern);
}

}  // namespace shutdown_deadline_test
