// Starting a child process apart from the program's process group (see
// process_start.h).
//
// The child is made as posix_spawn makes it: clone with the program's
// memory shared and the calling thread waiting until the child has run its
// program (CLONE_VM | CLONE_VFORK), all signals blocked from the first
// instruction on. Until the exec it runs on a stack of its own inside the
// program's memory, so it makes system calls only: nothing that takes a
// lock the program's other threads may hold.
#include "common/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kx_utils_common {

namespace {

// The pipe whose write end only this program holds, for as long as it
// lives: its read end reports the end of the program to the watchers of
// the OwnGroup children (end of file once the program is gone, however it
// ended). Made on first use; both ends close on exec and lie above the
// descriptors that children are given.
std::atomic<int> g_watch_read_end{-1};

int watch_read_end()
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

struct StartArgs {
    const ChildPlan* plan;
    int watch_fd;
    // Set by the child when it could not run the program.
    volatile int error;
};

// The watcher of an OwnGroup child (a child of the program in the child's
// process group, made before the child runs its program): waits until the
// program has ended, then ends the group, or until the child has ended,
// then ends itself. `child` is a process descriptor of the child (-1: none
// could be had; then only the program's end is watched).
[[noreturn]] void watch_the_group(int watch_fd, int child)
{
    prctl(PR_SET_NAME, "kx_group_watch", 0, 0, 0);
    // Nothing of the program's is held open here: no output pipe of the
    // child, no copy of the watch pipe's write end.
    const int low = child >= 0 && child < watch_fd ? child : watch_fd;
    const int high = child > watch_fd ? child : watch_fd;
    if (low > 0)
        syscall(SYS_close_range, 0u, static_cast<unsigned>(low - 1), 0u);
    if (high > low + 1)
        syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
    // The program's shutdown ends the watcher with its SIGTERM at once. A
    // SIGHUP comes from the kernel when the program has ended while the
    // data mover was paused (the group is then orphaned with a stopped
    // member): that is the very moment the watcher is there for, so it
    // must not end it.
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pollfd ready[2] = {{watch_fd, POLLIN, 0}, {child, POLLIN, 0}};
    for (;;) {
        const int polled = poll(ready, child >= 0 ? 2 : 1, -1);
        if (polled < 0 && errno != EINTR)
            _exit(0);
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
        if (child >= 0 && ready[1].revents != 0)
            _exit(0);  // the child has ended: nothing left to watch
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

// Puts the planned descriptors in place; false (errno set) on failure.
bool place_descriptors(const ChildPlan& plan)
{
    for (std::size_t i = 0; i < plan.descriptor_count; ++i) {
        const ChildDescriptor& d = plan.descriptors[i];
        int source = d.source;
        if (d.path != nullptr) {
            // The raw call: a library preloaded into the program may stand
            // in front of open().
            source = static_cast<int>(syscall(SYS_openat, AT_FDCWD, d.path, d.open_flags, 0));
            if (source < 0)
                return false;
        }
        if (source == d.target) {
            if (fcntl(d.target, F_SETFD, 0) != 0)
                return false;
            continue;
        }
        if (dup2(source, d.target) < 0)
            return false;
        if (d.path != nullptr)
            close(source);
    }
    if (plan.close_from >= 0)
        syscall(SYS_close_range, static_cast<unsigned>(plan.close_from), ~0u, 0u);
    return true;
}

int child_main(void* argument)
{
    StartArgs& args = *static_cast<StartArgs*>(argument);
    const ChildPlan& plan = *args.plan;

    // The program's handlers live in the memory that the child shares, and
    // the command gets no handler of the program's anyway: every caught
    // signal back to its default action, and those of plan.defaults. (The
    // C library keeps two signals for itself, which it refuses here; an
    // exec gives them their default too.)
    struct sigaction to_default {};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP)
            continue;
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) != 0)
            continue;
        const bool kept = (old.sa_flags & SA_SIGINFO) == 0 && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
        if (kept && !(plan.defaults != nullptr && sigismember(plan.defaults, signal_number) == 1))
            continue;
        sigaction(signal_number, &to_default, nullptr);
    }

    // Out of the program's process group, first of all.
    if (plan.terminal == ChildTerminal::NewSession ? setsid() < 0 : setpgid(0, 0) != 0) {
        args.error = errno;
        _exit(127);
    }
    // Whatever waits now was sent while the child stood in the program's
    // group (or before it ran its command): meant for the program, it is
    // discarded. A signal that is set to be ignored is dropped at once.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&pending, signal_number) != 1)
            continue;
        struct sigaction old {};
        if (sigaction(signal_number, &ignore, &old) == 0)
            sigaction(signal_number, &old, nullptr);
    }

    if (plan.terminal == ChildTerminal::OwnGroup && args.watch_fd >= 0) {
        // A descriptor of this very process, made before the watcher, so
        // that the watcher never watches another process that got its id.
        const int self = static_cast<int>(syscall(SYS_pidfd_open, static_cast<int>(syscall(SYS_getpid)), 0u));
        // A copy of the memory (no exec follows), a child of the program.
        // The raw call: the C library's fork would take its locks.
        const long watcher = syscall(SYS_clone, static_cast<unsigned long>(CLONE_PARENT | SIGCHLD), nullptr,
                                     nullptr, nullptr, 0ul);
        if (watcher == 0)
            watch_the_group(args.watch_fd, self);
        if (self >= 0)
            close(self);
    }

    if (!place_descriptors(plan)) {
        args.error = errno;
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.program, plan.argv, plan.envp);
    args.error = errno;
    _exit(127);
}

}  // namespace

pid_t start_child(const ChildPlan& plan)
{
    StartArgs args{&plan, plan.terminal == ChildTerminal::OwnGroup ? watch_read_end() : -1, 0};
    // The child's stack until its exec; the calling thread waits meanwhile.
    alignas(64) char stack[32 * 1024];
    const int saved_errno = errno;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int error = pid < 0 ? errno : args.error;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The child's frames on the buffer were never left (it ran its program
    // instead): the marks that an AddressSanitizer build set for their
    // variables are taken back, as the buffer is this frame's again.
    ASAN_UNPOISON_MEMORY_REGION(stack, sizeof stack);
#endif
    if (pid < 0) {
        errno = error;
        return -1;
    }
    if (error != 0) {
        // The child ended without running its program: collected here.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = error;
        return -1;
    }
    errno = saved_errno;
    return pid;
}

}  // namespace kx_utils_common
