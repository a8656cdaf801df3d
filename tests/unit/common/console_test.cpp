// The console writer: a thread marked lock-free never waits for the
// standard streams' locks nor for a reader that does not read.
#include "common/kx_console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace console_test {

namespace {

// Runs `body` in a child process that is killed by an alarm if it hangs;
// returns its exit code (or 128 + the signal that ended it).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

std::string drain(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string all;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
    return all;
}

}  // namespace

TEST(Console, BoundedWriteGivesUpOnAFullPipeAndDeliversWhenThereIsRoom) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string line = std::string(3 * PIPE_BUF, 'a') + "\n";  // more than one atomic piece
    EXPECT_TRUE(kx_console::write_bounded(fds[1], line.data(), line.size(), 100));
    EXPECT_EQ(drain(fds[0]), line);

    fill(fds[1]);
    EXPECT_FALSE(kx_console::write_bounded(fds[1], line.data(), line.size(), 50));  // a blocking descriptor
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    EXPECT_FALSE(kx_console::write_bounded(fds[1], line.data(), line.size(), 50));  // a non-blocking one
    close(fds[0]);
    close(fds[1]);
}

TEST(Console, LockFreeThreadWritesWhileTheStreamLockIsHeld) {
    // The main flow holds standard output's lock (as inside a long write);
    // the lock-free thread's line still arrives.
    const int code = in_child([] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return 2;
        flockfile(stdout);
        std::thread([] {
            kx_console::mark_lock_free_thread();
            kx_console::out("from the shutdown path\n");
        }).join();
        const std::string got = drain(fds[0]);
        funlockfile(stdout);
        return got == "from the shutdown path\n" ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(Console, LockFreeLinesToAReaderThatNeverReadsAreDroppedNotWaitedFor) {
    const int code = in_child([] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) return 2;
        fill(fds[1]);
        kx_console::mark_lock_free_thread();
        for (int i = 0; i < 100; ++i) {
            kx_console::out("dropped line\n");
            kx_console::err("dropped line\n");
        }
        // Room again: the next line gets through whole.
        drain(fds[0]);
        kx_console::out("after the drain\n");
        return drain(fds[0]) == "after the drain\n" ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(Console, LockFreeLinesKeepTheOffsetOfARegularFile) {
    // Standard output redirected to a file (without O_APPEND): the lock-free
    // lines and the ordinary ones follow each other, none overwrites another.
    char path[] = "/tmp/kx-console-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const int code = in_child([file] {
        if (dup2(file, STDOUT_FILENO) < 0) return 2;
        kx_console::out("one\n");
        std::thread([] {
            kx_console::mark_lock_free_thread();
            kx_console::out("two\n");
        }).join();
        kx_console::out("three\n");
        return 0;
    });
    EXPECT_EQ(code, 0);
    char text[64] = {};
    EXPECT_EQ(pread(file, text, sizeof text - 1, 0), 14);
    EXPECT_STREQ(text, "one\ntwo\nthree\n");
    close(file);
    unlink(path);
}

}  // namespace console_test
