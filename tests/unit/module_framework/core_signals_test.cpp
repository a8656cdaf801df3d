// Signal handling, in a child process that plays the module run: a shutdown
// signal ends the data mover (also one with children of its own), cleans up
// for the operation and exits with 17; SIGTSTP and SIGCONT pause and continue
// the data mover while the module waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/kx_sleep.h"
#include "module_framework/kx_module_signal_handler.h"
#include "test_module.h"

namespace core_signals_test {

namespace {

using kx_test::read_file;

void write_text(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) < 0) _exit(90);
}

// A stand-in for the data mover: a process with a child of its own, which
// outlives that child and ends by itself only after a minute.
pid_t start_data_mover() {
    // As after exec, the module's handlers are not the data mover's; a signal
    // that arrives before they are reset waits until then.
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (fork() == 0) {
            sleep(60);
            _exit(0);
        }
        sleep(60);
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

// The module's release writes a mark to standard error, then does what
// `during_release` does (on the shutdown's worker).
class RecordingModule : public kx_test::ScriptedModule {
public:
    std::function<void()> during_release;

    bool release_resource_after_backup() override {
        write_text(2, "release_resource_after_backup called\n");
        if (during_release) during_release();
        return false;  // a failed release does not change the exit code
    }
};

// Waits up to `seconds` for the end of `pid`; a process that does not end
// by then is killed (the test fails instead of hanging). Whether it ended.
bool ended_within(pid_t pid, int& status, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

struct ChildRun {
    pid_t module = -1;
    pid_t data_mover = -1;
    int status = 0;
    std::string err_path;  // the module's standard error, while it runs
    std::string err;       // all of it, once the module has ended
};

// Forks the module process: it installs the handler, starts the data mover,
// reports both ids through a pipe and then runs `flow`. `drive` gets the ids
// and signals the module; then the module's end is collected.
ChildRun run_module(const std::function<void(RecordingModule&)>& setup, const std::function<void()>& flow,
                    const std::function<void(ChildRun&)>& drive) {
    char pattern[] = "/tmp/kx-core-sig-XXXXXX";
    const int err_fd = mkstemp(pattern);
    const std::string err_path = pattern;
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);

    ChildRun run;
    run.module = fork();
    if (run.module == 0) {
        // A process group of its own below this test process: the kernel
        // discards SIGTSTP for a stop by default in an orphaned process group
        // (and stops and then hangs up the stopped members of a group that
        // becomes orphaned), and whether the group that ctest shares with all
        // tests counts as orphaned depends on how the tests were started.
        setpgid(0, 0);
        dup2(err_fd, 2);
        close(pipe_fds[0]);
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = 0xFFFFFFFF;
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxLogStream::set_default_loggers(KxDestination::Stderr());
        korvanex_common::set_sleep_function([](unsigned) { usleep(20000); });
        static RecordingModule module;
        setup(module);
        module.signal_handler = KxModuleSignalHandler::init(&module);
        module.kxfd_pid = start_data_mover();
        const pid_t ids[2] = {getpid(), module.kxfd_pid};
        if (write(pipe_fds[1], ids, sizeof ids) != sizeof ids) _exit(91);
        flow();
        _exit(0);
    }
    close(pipe_fds[1]);
    pid_t ids[2] = {0, 0};
    EXPECT_EQ(read(pipe_fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(pipe_fds[0]);
    run.data_mover = ids[1];
    run.err_path = err_path;
    drive(run);
    EXPECT_TRUE(ended_within(run.module, run.status, 30)) << "the module run never ended";
    run.err = read_file(err_path);
    close(err_fd);
    unlink(err_path.c_str());
    return run;
}

void wait_forever() {
    for (;;) pause();
}

TEST(CoreSignals, ShutdownEndsTheDataMoverCleansUpAndExits17) {
    // The test process adopts the orphaned data mover, so its end can be seen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/kx-core-rest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;

    struct Case {
        std::string name;
        KxModuleOperations operation;
        int signal;
        bool crash;              // the module itself crashes instead of being signalled
        bool directory_defined;  // the restore directory was defined by the run
        bool released;
        bool directory_removed;
    };
    const Case cases[] = {
        {"SIGTERM during a backup", Backup, SIGTERM, false, false, true, false},
        {"SIGINT during a backup list", BackupList, SIGINT, false, false, true, false},
        {"a crash during a replica", CreateReplica, SIGSEGV, true, false, true, false},
        {"SIGINT during a restore", Restore, SIGINT, false, true, false, true},
        {"SIGTERM before the restore directory exists", Restore, SIGTERM, false, false, false, false},
        {"SIGTERM during a listing", ListAllResources, SIGTERM, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string directory = base + "/5.rest";
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        std::ofstream(directory + "/disk.img") << "data";

        const ChildRun run = run_module(
            [&](RecordingModule& m) {
                m.options.operation = c.operation;
                m.client_tmp_operation_directory = base;
                m.options.tmp_operation_directory = c.directory_defined ? directory : base;
            },
            [&] {
                // The fault's signal itself: a store through a null pointer
                // would be stopped by the undefined-behaviour checks of a
                // sanitizer build before any SIGSEGV.
                if (c.crash) raise(SIGSEGV);
                wait_forever();
            },
            [&](ChildRun& r) {
                if (!c.crash) kill(r.module, c.signal);
            });

        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), 17) << run.err;
        EXPECT_NE(run.err.find("Module was terminated. PID: " + std::to_string(run.module)), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("release_resource_after_backup called") != std::string::npos, c.released) << run.err;
        struct stat st {};
        EXPECT_EQ(stat(directory.c_str(), &st) != 0, c.directory_removed);
        EXPECT_EQ(stat(base.c_str(), &st), 0) << "the client's directory is never removed";

        int mover_status = 0;
        ASSERT_EQ(waitpid(run.data_mover, &mover_status, 0), run.data_mover);
        EXPECT_TRUE(WIFSIGNALED(mover_status)) << "the data mover ran to its end";
        std::system(("rm -rf '" + directory + "'").c_str());
    }
    // Collect the stand-ins' own children.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    rmdir(base.c_str());
}

char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Polls the data mover's state; the forwarding is done by the module's worker.
bool reaches_state(pid_t pid, bool stopped) {
    for (int i = 0; i < 1000; ++i) {
        if ((process_state(pid) == 'T') == stopped) return true;
        usleep(10000);
    }
    return false;
}

TEST(CoreSignals, PauseAndContinueReachTheDataMoverAndHoldTheRun) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The module's main flow counts its steps here.
    auto* steps = static_cast<volatile unsigned*>(
        mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(steps, MAP_FAILED);
    *steps = 0;
    auto advances = [steps](unsigned from) {
        for (int i = 0; i < 1000; ++i) {
            if (*steps != from) return true;
            usleep(10000);
        }
        return false;
    };
    const ChildRun run = run_module(
        [](RecordingModule& m) { m.options.operation = Backup; },
        [steps] {
            for (;;) {
                ++*steps;
                usleep(1000);
            }
        },
        [&](ChildRun& r) {
            kill(r.module, SIGTSTP);
            EXPECT_TRUE(reaches_state(r.data_mover, true));
            const unsigned held = *steps;
            usleep(100000);
            EXPECT_EQ(*steps, held) << "the run went on during the pause";
            kill(r.module, SIGCONT);
            EXPECT_TRUE(reaches_state(r.data_mover, false));
            EXPECT_TRUE(advances(held));
            kill(r.module, SIGTERM);
        });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 17) << run.err;
    const std::string pid = std::to_string(run.module);
    const std::size_t paused = run.err.find("Module pid: " + pid + " put on pause");
    const std::size_t resumed = run.err.find("Module pid: " + pid + " continue working");
    EXPECT_NE(paused, std::string::npos) << run.err;
    EXPECT_NE(resumed, std::string::npos) << run.err;
    EXPECT_LT(paused, resumed) << run.err;
    waitpid(run.data_mover, nullptr, 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    munmap(const_cast<unsigned*>(steps), sizeof(unsigned));
}

TEST(CoreSignals, ShutdownInsideTheAllocatorWaitsForTheAllocatorCallToEnd) {
    // A SIGTERM that finds the main flow inside an allocation function is
    // carried out right after it, so the parked flow holds no allocator lock.
    const ChildRun run = run_module(
        [](RecordingModule& m) { m.options.operation = Backup; },
        [] {
            {
                KxAllocatorSection inside_malloc;
                raise(SIGTERM);
                write_text(2, "the allocator call went on to its end\n");
            }
            write_text(2, "the flow went on after the allocator\n");
            wait_forever();
        },
        [](ChildRun&) {});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 17) << run.err;
    const std::size_t finished = run.err.find("the allocator call went on to its end");
    const std::size_t terminated = run.err.find("Module was terminated. PID: ");
    EXPECT_NE(finished, std::string::npos) << run.err;
    EXPECT_LT(finished, terminated) << run.err;
    EXPECT_EQ(run.err.find("the flow went on after the allocator"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("release_resource_after_backup called"), std::string::npos) << run.err;
    waitpid(run.data_mover, nullptr, 0);
}

// The pause and continue lines of `log`, in order ("pause", "continue").
std::vector<std::string> pause_lines(const std::string& log, pid_t module) {
    const std::string pid = "Module pid: " + std::to_string(module);
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(pid + " put on pause") != std::string::npos) lines.push_back("pause");
        if (line.find(pid + " continue working") != std::string::npos) lines.push_back("continue");
    }
    return lines;
}

TEST(CoreSignals, APauseDuringAPauseThatWaitsForTheAllocatorIsDroppedAtTheContinue) {
    // Two pauses inside an allocation function: the first holds the run
    // once the call has ended; the second is dropped, as a second pause
    // during the pause handler's hold is (blocked there, and discarded by
    // the continue): one pause line, and one continue ends the pause.
    const ChildRun run = run_module(
        [](RecordingModule& m) { m.options.operation = Backup; },
        [] {
            {
                KxAllocatorSection inside_malloc;
                raise(SIGTSTP);
                raise(SIGTSTP);
            }
            write_text(2, "the flow went on\n");
            wait_forever();
        },
        [](ChildRun& r) {
            auto within = [&r](const std::function<bool(const std::string&)>& holds) {
                for (int i = 0; i < 1000; ++i) {
                    if (holds(read_file(r.err_path))) return true;
                    usleep(10000);
                }
                return false;
            };
            EXPECT_TRUE(within([&r](const std::string& log) {
                return pause_lines(log, r.module) == std::vector<std::string>{"pause"};
            }));
            kill(r.module, SIGCONT);
            EXPECT_TRUE(within([](const std::string& log) { return log.find("the flow went on") != std::string::npos; }));
            kill(r.module, SIGTERM);
        });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 17) << run.err;
    EXPECT_EQ(pause_lines(run.err, run.module), (std::vector<std::string>{"pause", "continue"})) << run.err;
    EXPECT_NE(run.err.find("the flow went on"), std::string::npos) << run.err;
    waitpid(run.data_mover, nullptr, 0);
}

TEST(CoreSignals, AFaultOfTheShutdownsWorkEndsTheProcessByItsDefaultAction) {
    // The worker that carries out the shutdown faults: a fault handed to
    // that same thread as a shutdown would wait for itself, and neither a
    // SIGTERM nor the deadline would end the run any more. The process ends
    // by the fault's default action instead, and what the clean-up started
    // does not run on.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto* helper = static_cast<volatile pid_t*>(
        mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(helper, MAP_FAILED);
    struct Case {
        std::string name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"an abort", [] { abort(); }},
        {"an exception that escapes the shutdown's work", [] { throw std::runtime_error("unexpected"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *helper = 0;
        const ChildRun run = run_module(
            [&](RecordingModule& m) {
                // The fault's default action leaves no core file behind.
                prctl(PR_SET_DUMPABLE, 0);
                m.options.operation = Backup;
                m.during_release = [&] {
                    *helper = start_data_mover();
                    c.fault();
                };
            },
            wait_forever,
            [](ChildRun& r) {
                kill(r.module, SIGTERM);
                // Further SIGTERMs find the run ending already.
                usleep(200000);
                kill(r.module, SIGTERM);
            });
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << "\n" << run.err;
        EXPECT_EQ(WTERMSIG(run.status), SIGABRT) << run.err;
        EXPECT_NE(run.err.find("release_resource_after_backup called"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Module was terminated."), std::string::npos) << run.err;
        ASSERT_GT(*helper, 0);
        int helper_status = 0;
        EXPECT_TRUE(ended_within(*helper, helper_status, 10)) << "a process of the clean-up ran on";
        EXPECT_TRUE(WIFSIGNALED(helper_status));
        waitpid(run.data_mover, nullptr, 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    munmap(const_cast<pid_t*>(helper), sizeof(pid_t));
}

TEST(CoreSignals, BrokenPipeDoesNotEndTheRun) {
    const ChildRun run = run_module(
        [](RecordingModule& m) { m.options.operation = CheckClient; },
        [] {
            int fds[2];
            if (pipe(fds) != 0) _exit(92);
            close(fds[0]);
            const bool failed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
            write_text(2, failed ? "write failed with EPIPE\n" : "write did not fail\n");
            kill(KxModuleSignalHandler::module_ptr_->kxfd_pid, SIGKILL);
        },
        [](ChildRun&) {});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_NE(run.err.find("write failed with EPIPE"), std::string::npos) << run.err;
}

}  // namespace

}  // namespace core_signals_test
