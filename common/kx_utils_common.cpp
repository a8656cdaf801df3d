#include "common/kx_utils_common.h"

#include "common/kx_console.h"
#include "common/kx_sleep.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kx_utils_common {

namespace {

// Texts of an error number and a signal as strerror and strsignal give them
// in the C locale, without their translation lookup (and its lock).
std::string error_text(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error " + std::to_string(error);
}

std::string signal_text(int signal_number) {
    const char* text = sigdescr_np(signal_number);
    return text != nullptr ? text : "Unknown signal " + std::to_string(signal_number);
}

// Process ids that are never signalled: "every process" (-1 and below),
// the process group (0), init (1) and this program itself.
bool is_protected_pid(int pid) { return pid <= 1 || pid == getpid(); }

// Starts "/bin/sh -c line" with its standard output on a pipe, like popen,
// but without popen's process-wide list of streams (and its lock), so a
// signal handler may run a command even when it interrupted one. The child
// starts with no signals blocked, whatever this process blocks right now.
bool start_shell(const std::string& line, pid_t& pid, int& read_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    char sh[] = "sh";
    char dash_c[] = "-c";
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    char* argv[] = {sh, dash_c, command.data(), nullptr};
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);

    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }
    read_fd = fds[0];
    return true;
}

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

}  // namespace

std::string child_listing_command(int pid) { return "ps -eo pid -h --ppid=" + std::to_string(pid); }

namespace {

// Appends the command's output to `output` in the pieces that a line
// reader with a 1024-byte buffer would give: a piece ends after a line
// break or at 1023 bytes, and only its text before a first zero byte counts.
void read_output(int fd, std::string& output) {
    std::string piece;
    auto flush_piece = [&] {
        output.append(piece.c_str());
        piece.clear();
    };
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            piece += buffer[i];
            if (buffer[i] == '\n' || piece.size() == 1023) flush_piece();
        }
    }
    flush_piece();
}

// execute_command, telling in `shell` the id of the shell it started (-1
// when none was started).
int run_shell_command(const std::string& command, std::string& output, pid_t& shell) {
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
        // The pipe is read with read(2), not through a FILE: opening and
        // closing a FILE takes the C library's list lock, which a parked
        // main flow may hold when the shutdown path runs a command.
        try {
            read_output(fd, output);
        } catch (...) {
            close(fd);
            wait_status(pid);
            throw;
        }
        close(fd);
        return wait_status(pid);
    } catch (const std::exception& e) {
        kx_console::err(std::string("kx_utils_common::execute_command: error: ") + e.what() + "\n");
        return -1;
    }
}

}  // namespace

int execute_command(std::string command, std::string& output) {
    pid_t shell = -1;
    return run_shell_command(command, output, shell);
}

bool send_signal(int pid, int signal) {
    if (pid == 0) return true;
    if (is_protected_pid(pid)) {
        kx_console::err("Refused to send signal " + std::to_string(signal) + " to the process: " + std::to_string(pid) + "\n");
        return false;
    }
    if (kill(pid, 0) != 0) return false;
    if (kill(pid, signal) == 0) {
        kx_console::out("sent signal " + std::to_string(signal) + " to the process: " + std::to_string(pid) + "\n");
        return true;
    }
    kx_console::out("No permissions to send signal " + std::to_string(signal) + " the process: " + std::to_string(pid) + "\n");
    return false;
}

bool synchronous_terminate(const int& pid) {
    if (pid == 0) return false;
    if (is_protected_pid(pid)) {
        kx_console::err("Refused to terminate the process: " + std::to_string(pid) + "\n");
        return false;
    }
    if (kill(pid, 0) != 0) {
        kx_console::err("Process with pid:" + std::to_string(pid) + " does not exist\n");
        return false;
    }
    if (kill(pid, SIGTERM) != 0) {
        kx_console::err(" Error send signal:" + signal_text(SIGTERM) + " to process with pid:" +
                        std::to_string(pid) + "\n");
        return false;
    }
    // Probe at once, and once more after the grace second, so that a process
    // that ended on SIGTERM counts as terminated and is not sent SIGKILL.
    for (int probe = 0; probe < 2; ++probe) {
        if (probe == 1) korvanex_common::sleep_seconds(1);
        if (kill(pid, 0) != 0) {
            const int error = errno;
            if (error == ESRCH) {
                kx_console::err("Process with pid:" + std::to_string(pid) + " exited\n");
                return true;
            }
            kx_console::err("Error calling kill for process with pid:" + std::to_string(pid) + ", :" +
                            error_text(error) + "\n");
            return false;
        }
    }
    if (kill(pid, SIGKILL) != 0) {
        const int error = errno;
        if (error == ESRCH) {  // it ended between the probe and SIGKILL
            kx_console::err("Process with pid:" + std::to_string(pid) + " exited\n");
            return true;
        }
        kx_console::err("Error calling kill SIGKILL for process with pid:" + std::to_string(pid) + ", :" +
                        error_text(error) + "\n");
        return false;
    }
    return true;
}

namespace {

// Trimmed, non-empty lines of a listing, each read as a decimal number.
std::vector<int> parse_pid_listing(const std::string& listing) {
    std::vector<int> pids;
    std::size_t start = 0;
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string piece = listing.substr(start, end - start);
        const auto first = piece.find_first_not_of(" \t\r\v\f");
        if (first != std::string::npos) {
            piece = piece.substr(first, piece.find_last_not_of(" \t\r\v\f") - first + 1);
            pids.push_back(std::stoi(piece));  // throws on a line that is not a number
        }
        start = end + 1;
    }
    return pids;
}

}  // namespace

void kill_childs(int pid) {
    try {
        if (pid <= 1 && pid != getpid()) {
            kx_console::err("Refused to terminate the descendants of the process: " + std::to_string(pid) + "\n");
            return;
        }
        std::string listing;
        pid_t listing_shell = -1;
        if (run_shell_command(child_listing_command(pid), listing, listing_shell) == 0) {
            // The shell that ran the listing (or ps, when the shell became
            // it) is a child of this program while the listing runs; it has
            // ended by now and is never a target.
            for (int child : parse_pid_listing(listing)) {
                if (child != listing_shell) kill_childs(child);
            }
            return;
        }
        if (pid == getpid()) return;  // this program is never terminated here
        if (synchronous_terminate(pid))
            kx_console::out("PID was terminated: " + std::to_string(pid) + "\n");
        else
            kx_console::out("Error terminate PID: " + std::to_string(pid) + "\n");
    } catch (const std::exception& e) {
        kx_console::err(std::string("kx_utils_common::kill_childs: error: ") + e.what() + "\n");
    }
}

std::string get_nodename() {
    struct utsname names {};
    if (uname(&names) != 0) return std::string();
    return names.nodename;
}

}  // namespace kx_utils_common

namespace korvanex_common {

std::string get_nodename() { return kx_utils_common::get_nodename(); }

}  // namespace korvanex_common
