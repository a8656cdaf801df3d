// The watcher of a child's process group (see group_watcher.h).
//
// The watcher is made as start_child makes the child: clone with the
// program's memory shared and the calling process waiting until the watcher
// has run its program (CLONE_VM | CLONE_VFORK), on a stack of its own, with
// system calls only until its exec. CLONE_PARENT makes it a child of the
// program beside the child it watches, in the child's process group.
#include "common/group_watcher.h"

#include "common/process_tree.h"
#include "common/program_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kx_utils_common {

namespace {

// The read end of the pipe whose write end only this program holds, for as
// long as it lives (see program_end_pipe).
std::atomic<int> g_watch_read_end{-1};

// Whether the child, the leader of the watcher's group, was ended by a
// signal rather than by the end of its command: its exit code (field 52 of
// its stat) while it waits to be collected by the program. False once it
// has been collected: the program then ends the watcher at once.
bool child_ended_by_signal()
{
    // Fields 4 to 52.
    long long fields[49] = {};
    char state = 0;
    if (read_proc_stat_fields(static_cast<int>(getpgrp()), state, fields, 49) < 49)
        return false;
    return (fields[48] & 0x7f) != 0;
}

// The watcher, once it runs as kGroupWatcherName: waits until the program
// has ended, then ends the group, or until nothing of the group but itself
// runs any more, then ends itself. Its process group is the child's;
// `child` is a process descriptor of the child (-1: none could be had; then
// only the program's end is watched).
[[noreturn]] void watch_the_group(int watch_fd, int child)
{
    // A program run again by its file is named "exe" by the kernel.
    prctl(PR_SET_NAME, kGroupWatcherName, 0, 0, 0);
    // Neither signal ends the watcher while its work may still come. A
    // SIGHUP comes from the kernel when the program has ended while the
    // data mover was paused (the group is then orphaned with a stopped
    // member): that is the very moment the watcher is there for. A SIGTERM
    // comes with the program's shutdown, which gives the group a second of
    // grace before its SIGKILL: a program killed within that second (a
    // `timeout -k`) leaves a data mover that outlives its SIGTERM to the
    // watcher. The watcher ends with the group, with end_watcher's SIGKILL,
    // or with the shutdown's.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pollfd ready[2] = {{watch_fd, POLLIN, 0}, {child, POLLIN, 0}};
    // Once the child has ended, the group is looked at after `look_in_ms`,
    // and then every 100 ms: what the child's command left in it (a helper
    // on its output, a command that outlived its shell's SIGTERM) is still
    // the watcher's to end if the program dies.
    bool watching_the_group = false;
    int look_in_ms = -1;
    for (;;) {
        const int polled = poll(ready, child >= 0 ? 2 : 1, look_in_ms);
        if (polled < 0 && errno != EINTR)
            _exit(0);
        if (polled == 0 && watching_the_group) {
            if (!other_process_runs_in_group(static_cast<int>(getpgrp())))
                _exit(0);  // nothing of the group runs any more
            look_in_ms = 100;
        }
        if (polled <= 0)
            continue;
        if (ready[0].revents != 0) {
            char byte;
            const ssize_t got = read(watch_fd, &byte, 1);
            if (got == 0)
                break;  // the program has ended
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                _exit(0);
        }
        if (child >= 0 && ready[1].revents != 0) {
            // The child has ended. When its command came to its end, the
            // program collects it and ends the watcher at once: the first
            // look waits a moment for that, so the ordinary end of a data
            // mover costs no look through the node's processes. A child
            // ended by a signal (the program's shutdown, or anyone) may have
            // left its command running: the group is looked at now.
            look_in_ms = child_ended_by_signal() ? 0 : 200;
            close(child);
            child = -1;
            watching_the_group = true;
        }
    }
    // The group ends as the program would have ended it: SIGTERM (and
    // SIGCONT for a stopped process), a second of grace, SIGKILL. The
    // watcher outlives its own SIGTERM and ends with the SIGKILL.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    kill(0, SIGTERM);
    kill(0, SIGCONT);
    poll(nullptr, 0, 1000);
    kill(0, SIGKILL);
    _exit(0);
}

// Every program that starts OwnGroup children holds this: a start that
// program_start.h recognises as the watcher of a group is that and nothing
// else. It runs before the program's own initialisation (the C++ objects
// of its files, the loggers), which the watcher needs none of; the C and
// C++ libraries have been initialised by then.
__attribute__((constructor(101))) void run_as_watcher_when_started_so(int argc, char** argv, char**)
{
    if (start_role(argc, argv) != StartRole::GroupWatcher)
        return;
    watch_the_group(kGroupWatcherPipeFd, fcntl(kGroupWatcherChildFd, F_GETFD) >= 0 ? kGroupWatcherChildFd : -1);
}

struct WatcherStart {
    int watch_fd;
    // A process descriptor of the child (-1: none).
    int child;
    char* const* envp;
    volatile int error;
};

// The watcher between its clone and its exec, on its own stack in the
// program's memory (the child waits meanwhile): its descriptors in place,
// SIGHUP and SIGTERM ignored, and this program run again as
// kGroupWatcherName.
int start_watcher(void* argument)
{
    WatcherStart& start = *static_cast<WatcherStart*>(argument);
    // Nothing of the program's is held open there: no output pipe of the
    // child, no copy of the watch pipe's write end; its standard streams
    // are /dev/null. (The raw open: a library preloaded into the program
    // may stand in front of open().)
    int child = start.child;
    if (child >= 0 && child <= kGroupWatcherChildFd)
        child = fcntl(child, F_DUPFD_CLOEXEC, kGroupWatcherChildFd + 1);
    bool placed = dup2(start.watch_fd, kGroupWatcherPipeFd) == kGroupWatcherPipeFd &&
                  (child < 0 || dup2(child, kGroupWatcherChildFd) == kGroupWatcherChildFd);
    const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
    placed = placed && null >= 0;
    for (int fd = STDIN_FILENO; placed && fd <= STDERR_FILENO; ++fd)
        placed = fd == null || dup2(null, fd) == fd;
    if (!placed) {
        start.error = errno;
        _exit(127);
    }
    syscall(SYS_close_range, static_cast<unsigned>(child >= 0 ? kGroupWatcherChildFd + 1 : kGroupWatcherChildFd),
            ~0u, 0u);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
    char* const argv[] = {const_cast<char*>(kGroupWatcherName), nullptr};
    // The raw call, as for the descriptors: a library preloaded into the
    // program may stand in front of execve().
    syscall(SYS_execve, KX_RUNNING_IMAGE_PATH, argv, start.envp);
    start.error = errno;
    _exit(127);
}

}  // namespace

int program_end_pipe()
{
    const int known = g_watch_read_end.load();
    if (known >= 0)
        return known;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const int read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[0]);
    close(fds[1]);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
        return -1;
    }
    int expected = -1;
    if (!g_watch_read_end.compare_exchange_strong(expected, read_end)) {
        close(read_end);
        close(write_end);
        return expected;
    }
    // The write end stays open until the program ends.
    return read_end;
}

pid_t start_group_watcher(int watch_fd, char* stack_top, char* const* envp, volatile int& error)
{
    // A descriptor of the calling process (the child), made before the
    // watcher, so that the watcher never watches another process that got
    // its id.
    const int self = static_cast<int>(syscall(SYS_pidfd_open, static_cast<int>(syscall(SYS_getpid)), 0u));
    WatcherStart start{watch_fd, self, envp, 0};
    const pid_t watcher = clone(start_watcher, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, &start);
    if (self >= 0)
        close(self);
    if (watcher <= 0)
        return 0;
    error = start.error;
    return watcher;
}

void end_watcher(pid_t watcher)
{
    if (watcher <= 0)
        return;
    const int saved_errno = errno;
    // A child of this program that nobody else collects: until it is
    // collected here its id names it, also once it has ended.
    kill(watcher, SIGKILL);
    while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

}  // namespace kx_utils_common
