// Running outside commands: execute_command and the shell it starts.
#include "common/command_runner.h"

#include "common/kx_console.h"
#include "common/kx_sleep.h"
#include "common/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kx_utils_common {

namespace {

thread_local bool t_let_end = false;

// The command that a shutdown lets end on its own (LetEndOnShutdown): its
// shell, the read end of its output. Written by the thread that runs it,
// read by the shutdown's worker while that thread stands still.
std::atomic<int> g_unfinished_pid{0};
std::atomic<int> g_unfinished_fd{-1};

}  // namespace

LetEndOnShutdown::LetEndOnShutdown() { t_let_end = true; }
LetEndOnShutdown::~LetEndOnShutdown() { t_let_end = false; }

bool unfinished_command_running() { return g_unfinished_pid.load() > 0; }

int wait_for_unfinished_command(const OutputWatcher& on_output) {
    const int pid = g_unfinished_pid.load();
    const int fd = g_unfinished_fd.load();
    if (pid <= 0) return -1;
    char buffer[4096];
    bool open_output = fd >= 0;
    // A command that a pause or anyone else stopped would never end: it is
    // continued before the wait, and again now and then while it lasts.
    continue_process_tree(pid);
    unsigned since_continue = 0;
    for (;;) {
        const bool ended = process_state(pid) != ProcessState::Running;
        if (!ended && ++since_continue >= 10) {
            since_continue = 0;
            continue_process_tree(pid);
        }
        if (open_output) {
            // After the end only what is already there is read.
            pollfd ready{fd, POLLIN, 0};
            const int polled = poll(&ready, 1, ended ? 0 : 100);
            if (polled > 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    if (on_output) on_output(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) open_output = false;
                continue;
            }
        } else if (!ended) {
            korvanex_common::sleep_milliseconds(100);
        }
        if (ended) break;
    }
    // The status is looked at, not collected: the flow that started the
    // command collects it.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return -1;
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return -1;
}

bool start_shell(const std::string& line, pid_t& pid, int& read_fd, ChildTerminal terminal, pid_t* watcher) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // No child reads the client's terminal or input, nor writes on the
    // client's output or error: the program alone speaks with the client.
    // The shell's own error stream is the capture pipe too (the command
    // line's " 2>&1" then changes nothing), so that no process of the
    // command holds the client's streams open, also after a kill -9 of the
    // program. No other descriptor of the program reaches the child
    // (ChildPlan::close_from).
    const ChildDescriptor descriptors[] = {{STDIN_FILENO, -1, "/dev/null", O_RDONLY},
                                           {STDOUT_FILENO, fds[1], nullptr, 0},
                                           {STDERR_FILENO, fds[1], nullptr, 0}};
    char sh[] = "sh";
    char dash_c[] = "-c";
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    char* argv[] = {sh, dash_c, command.data(), nullptr};
    ChildPlan plan;
    plan.program = "/bin/sh";
    plan.argv = argv;
    plan.envp = environ;
    plan.descriptors = descriptors;
    plan.descriptor_count = sizeof descriptors / sizeof descriptors[0];
    plan.terminal = terminal;
    plan.watcher = watcher;
    pid = start_child(plan);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    read_fd = fds[0];
    return true;
}

namespace {

// Waits for the child; -1 when its status cannot be collected.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}


// Waits until `fd` can be read or `end` has come; false at the end.
bool readable_before(int fd, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (polled > 0) return true;
        if (polled < 0 && errno != EINTR) return true;  // read() tells what is wrong
    }
}

// Appends the command's output to `output` in the pieces that a line
// reader with a 1024-byte buffer would give: a piece ends after a line
// break or at 1023 bytes, and only its text before a first zero byte counts.
// `on_output`, when set, sees each piece as read. With a positive `limit`,
// false once it has run out before the output ended.
bool read_output(int fd, std::string& output, const OutputWatcher& on_output, std::chrono::milliseconds limit) {
    const bool bounded = limit.count() > 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string piece;
    auto flush_piece = [&] {
        output.append(piece.c_str());
        piece.clear();
    };
    char buffer[4096];
    for (;;) {
        if (bounded && !readable_before(fd, end)) {
            flush_piece();
            return false;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (on_output) on_output(buffer, static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
            piece += buffer[i];
            if (buffer[i] == '\n' || piece.size() == 1023) flush_piece();
        }
    }
    flush_piece();
    return true;
}

}  // namespace

int run_shell_command(const std::string& command, std::string& output, int& shell,
                      const OutputWatcher& on_output, std::chrono::milliseconds limit) {
    shell = -1;
    try {
        const std::string line = command + " 2>&1";
        pid_t pid = -1;
        int fd = -1;
        if (!start_shell(line, pid, fd)) {
            kx_console::err("Couldn't start OS command: " + line + "\n");
            return 1;
        }
        shell = pid;
        const bool let_end = t_let_end;
        if (let_end) {
            g_unfinished_fd.store(fd);
            g_unfinished_pid.store(pid);
        }
        auto forget = [let_end] {
            if (!let_end) return;
            g_unfinished_pid.store(0);
            g_unfinished_fd.store(-1);
        };
        // The pipe is read with read(2), not through a FILE: opening and
        // closing a FILE takes the C library's list lock, which a parked
        // main flow may hold when the shutdown path runs a command.
        try {
            // A command that outlives its limit is ended with every process
            // it started: the shell runs in a session of its own.
            if (!read_output(fd, output, on_output, limit)) end_process_tree(pid);
        } catch (...) {
            forget();
            close(fd);
            wait_status(pid);
            throw;
        }
        forget();
        close(fd);
        return wait_status(pid);
    } catch (const std::exception& e) {
        kx_console::err(std::string("kx_utils_common::execute_command: error: ") + e.what() + "\n");
        return -1;
    }
}

int execute_command(std::string command, std::string& output) {
    pid_t shell = -1;
    return run_shell_command(command, output, shell);
}

int execute_command(std::string command, std::string& output, const OutputWatcher& on_output) {
    pid_t shell = -1;
    return run_shell_command(command, output, shell, on_output);
}

int execute_command(std::string command, std::string& output, std::chrono::milliseconds limit) {
    pid_t shell = -1;
    return run_shell_command(command, output, shell, nullptr, limit);
}

}  // namespace kx_utils_common
