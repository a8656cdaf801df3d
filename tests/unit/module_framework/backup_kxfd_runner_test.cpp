// The data-mover runner: echoed and collected lines, the announced process
// id, wait statuses, and the escaping of paths for command lines.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "test_module.h"

namespace backup_kxfd_runner_test {

namespace fs = boost::filesystem;

namespace {

using kx_test::StdoutCapture;

const std::string kFakeKxfd = std::string(KX_SOURCE_DIR) + "/tests/standins/fake_kxfd";

struct RunResult {
    bool ok;
    std::string echoed, output, progress, log;
    pid_t pid_after;
    bool defect;
};

RunResult run(const std::string& cmd)
{
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    StdoutCapture out;
    std::string output, progress;
    const bool ok = module.run_kxfd_command(cmd, output, module.kxfd_pid, progress);
    return {ok, out.text(), output, progress, log.all(), module.kxfd_pid, module.defect};
}

}  // namespace

TEST(BackupKxfdRunner, ProgressLinesAreEchoedAndOtherLinesCollected)
{
    const RunResult r = run("printf 'Packed: 10%%\\nsome text\\nUnpacked: 3 of 4\\n KXFD PID: 7\\nkxfd pid: 7\\n"
                            "Transferred: 5 GB\\r\\nlast line without end'");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.echoed, "Packed: 10%\nUnpacked: 3 of 4\nTransferred: 5 GB\n");
    // The carriage return ends a line, so the line feed after it adds one
    // empty line; the unterminated last line is dropped.
    EXPECT_EQ(r.output, "some text\n KXFD PID: 7\nkxfd pid: 7\n\n");
    EXPECT_EQ(r.progress, "5 GB");
    EXPECT_EQ(r.pid_after, 0);
}

TEST(BackupKxfdRunner, ExitStatusesGiveResultDefectAndWarnings)
{
    struct Case {
        std::string cmd;
        bool ok, defect;
        std::string warning;
    } cases[] = {
        {"exit 0", true, false, ""},
        {"exit 1", false, false, "kxfd finished with an error flag"},
        {"exit 100", true, true, "kxfd finished with a defect flag"},
        {"exit 2", false, false, ""},
        {"kill -9 $$", false, false, "kxfd process terminates with 0x9 signal."},
        {"kill -15 $$", false, false, "kxfd process terminates with 0xf signal."},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.cmd);
        EXPECT_EQ(r.ok, c.ok) << c.cmd;
        EXPECT_EQ(r.defect, c.defect) << c.cmd;
        if (!c.warning.empty())
            EXPECT_NE(r.log.find(c.warning), std::string::npos) << c.cmd << "\n" << r.log;
        else
            EXPECT_EQ(r.log.find("Warning"), std::string::npos) << c.cmd << "\n" << r.log;
    }
}

TEST(BackupKxfdRunner, AnnouncedPidIsKeptWhileTheDataMoverRuns)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kx-runner-%%%%-%%%%");
    fs::create_directories(dir);
    const std::string list = (dir / "list").string(), ready = (dir / "ready").string(),
                      go = (dir / "go").string();
    std::ofstream(list) << "KXFD file list:\n   " << list << " : list\n";
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    StdoutCapture out;

    // While the fake waits, the pid it announced must be the module's.
    std::atomic<pid_t> seen{0};
    std::thread watcher([&] {
        while (!fs::exists(ready))
            std::this_thread::yield();
        while ((seen = *static_cast<volatile pid_t*>(&module.kxfd_pid)) == 0)
            std::this_thread::yield();
        std::ofstream(go) << "";
    });
    const std::string cmd = "KXFD_READY_FILE=" + ready + " KXFD_WAIT_FILE=" + go + " KXFD_RECORD=" +
                            (dir / "calls").string() + " " + kFakeKxfd + " -c " + list + " -n " +
                            (dir / "a.kxfd").string() + " -m " + (dir / "a.meta").string() + " 2>&1";
    std::string output, progress;
    const bool ok = module.run_kxfd_command(cmd, output, module.kxfd_pid, progress);
    watcher.join();
    EXPECT_TRUE(ok) << output;
    const std::string echoed = out.text();
    EXPECT_EQ(echoed.rfind("KXFD PID: " + std::to_string(seen.load()) + "\n", 0), 0u) << echoed;
    EXPECT_EQ(module.kxfd_pid, 0);
    fs::remove_all(dir);
}

TEST(BackupKxfdRunner, PidsThatAreNotOurDataMoverAreIgnored)
{
    for (const std::string& pid : std::vector<std::string>{"1", "0", "-5", "12abc", std::to_string(getpid())}) {
        kx_test::LogCapture log;
        kx_test::ScriptedModule module;
        StdoutCapture out;
        std::string output, progress;
        EXPECT_TRUE(module.run_kxfd_command("echo 'KXFD PID: " + pid + "'", output, module.kxfd_pid, progress));
        EXPECT_EQ(module.kxfd_pid, 0) << pid;
        EXPECT_TRUE(log.contains("it is ignored")) << pid << "\n" << log.all();
        EXPECT_EQ(out.text(), "KXFD PID: " + pid + "\n");
    }
}

// The announced process id is taken as the data mover gives it: a process
// that is not below this program (a data mover that hands its work to a
// process of its own) keeps pause, continue and termination. Only values
// that can never be the data mover are refused.
TEST(BackupKxfdRunner, AnnouncedPidRuleByTable)
{
    const pid_t self = getpid();
    const pid_t not_below_us = getppid();  // alive, but no child of this program
    ASSERT_GT(not_below_us, 1);
    const struct {
        std::string text;
        pid_t kept;
    } cases[] = {
        {"4242", 4242},
        {" 4242", 4242},
        {"+4242", 4242},
        {"4242 ", 4242},
        {"2", 2},
        {std::to_string(not_below_us), not_below_us},
        {"12abc", 0},
        {"12 13", 0},
        {"4.5", 0},
        {"1", 0},
        {"0", 0},
        {"-5", 0},
        {std::to_string(self), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KxModuleUniversal::kxfd_pid_from_announcement(c.text, self), c.kept) << c.text;
    // No number at all, or one beyond the 32-bit range, cannot be read.
    for (const std::string text : {"abc", "", "99999999999"})
        EXPECT_ANY_THROW(KxModuleUniversal::kxfd_pid_from_announcement(text, self)) << text;

    // In a run such a pid is taken without a warning.
    kx_test::LogCapture log;
    kx_test::ScriptedModule module;
    StdoutCapture out;
    std::string output, progress;
    EXPECT_TRUE(module.run_kxfd_command("echo 'KXFD PID: " + std::to_string(not_below_us) + "'", output,
                                        module.kxfd_pid, progress));
    EXPECT_FALSE(log.contains("it is ignored")) << log.all();
}

TEST(BackupKxfdRunner, UnreadablePidFailsAndTheChildIsEndedAndReaped)
{
    // Another child of this process (whatever embeds the runner may have
    // some) is not the runner's to end.
    const pid_t sibling = fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0) {
        pause();
        _exit(0);
    }
    const fs::path pid_file = fs::temp_directory_path() / fs::unique_path("kx-runner-%%%%-%%%%");
    // Without the clean-up the child would sleep on with its output unread
    // and the run would never return.
    const RunResult r = run("echo $$ > " + pid_file.string() + "; echo 'KXFD PID: abc'; exec sleep 1000");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("run_kxfd_command(const string&, std::string&, pid_t&, std::string&): stoi"),
              std::string::npos)
        << r.log;
    pid_t child = 0;
    std::ifstream(pid_file.string()) >> child;
    ASSERT_GT(child, 1);
    EXPECT_EQ(kill(child, 0), -1) << "the child is still there (running or unreaped)";
    EXPECT_EQ(errno, ESRCH);
    fs::remove(pid_file);
    EXPECT_EQ(waitpid(sibling, nullptr, WNOHANG), 0) << "the sibling was ended";
    kill(sibling, SIGKILL);
    waitpid(sibling, nullptr, 0);
}

TEST(BackupKxfdRunner, ShieldingEscapesShellSpecialCharacters)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b.c", "a\\ b\\.c"},
        {"abc/123_-", "abc/123_-"},
        {"", ""},
        {"\\", "\\\\"},
        {"/tmp/op/1234.rest", "/tmp/op/1234\\.rest"},
        {"$(x);`y`|&<>'\"", "\\$\\(x\\)\\;\\`y\\`\\|\\&\\<\\>\\'\\\""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        shield_string_for_command(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(BackupKxfdRunner, DataMoverStartsWithNoSignalBlocked)
{
    // Signals that the program blocks must still reach the data mover.
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    // exec: the mask is read from the process that popen started, not from
    // a shell that may be in the middle of forking (which blocks all signals).
    const RunResult r = run("exec grep SigBlk /proc/self/status");
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
}

}  // namespace backup_kxfd_runner_test
