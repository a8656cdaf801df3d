// Lines for standard output and standard error (see kx_console.h).
#include "common/kx_console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace kx_console {

namespace {

thread_local bool t_lock_free = false;

// How long a lock-free line may wait for a slow reader. Once one line did
// not get through, the output counts as stalled and later lines are written
// only as far as they fit at once, so a shutdown never adds up waits.
constexpr int kFirstWaitMs = 200;

// A descriptor of our own on standard output or standard error, opened the
// first time a lock-free line is written there.
struct OwnOutput {
    int target;
    std::atomic<int> fd{-2};  // -2: not opened yet, -1: none
    std::atomic<bool> stalled{false};
};

OwnOutput g_out{STDOUT_FILENO};
OwnOutput g_err{STDERR_FILENO};

// A pipe or a terminal is reopened through /proc/self/fd/N: that gives a
// new open file description of it, so O_NONBLOCK there does not change the
// client's (or a child's) view of the descriptor. Anything else is
// duplicated: a regular file must keep the offset it shares with the main
// flow's writes (and never blocks), and a socket cannot be reopened; a
// blocking duplicate waits for room before every write.
int open_own(int target) {
    struct stat st {};
    if (fstat(target, &st) != 0) return -1;
    int fd = -1;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", target);
        fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) fd = fcntl(target, F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? -1 : fd;
}

int own_fd(OwnOutput& output) {
    int fd = output.fd.load();
    if (fd != -2) return fd;
    const int opened = open_own(output.target);
    int expected = -2;
    if (output.fd.compare_exchange_strong(expected, opened)) return opened;
    if (opened >= 0) close(opened);  // another thread was first
    return expected;
}

void write_lock_free(OwnOutput& output, const std::string& text) {
    const int fd = own_fd(output);
    if (fd < 0 || text.empty()) return;
    const int wait_ms = output.stalled.load() ? 0 : kFirstWaitMs;
    if (!write_bounded(fd, text.data(), text.size(), wait_ms)) output.stalled = true;
}

}  // namespace

void mark_lock_free_thread() { t_lock_free = true; }

int lock_free_descriptor(int target) {
    if (target == STDOUT_FILENO) return own_fd(g_out);
    if (target == STDERR_FILENO) return own_fd(g_err);
    return -1;
}

bool on_lock_free_thread() { return t_lock_free; }

bool write_bounded(int fd, const char* data, std::size_t size, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool nonblocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    while (size > 0) {
        if (!nonblocking) {
            // Room for PIPE_BUF bytes is never waited for in write() itself.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        }
        const std::size_t piece = nonblocking || size < PIPE_BUF ? size : PIPE_BUF;
        const ssize_t written = write(fd, data, piece);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!nonblocking) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

void out(const std::string& text) {
    if (t_lock_free) {
        write_lock_free(g_out, text);
        return;
    }
    std::cout << text << std::flush;
}

void err(const std::string& text) {
    if (t_lock_free) {
        write_lock_free(g_err, text);
        return;
    }
    std::cerr << text << std::flush;
}

}  // namespace kx_console
