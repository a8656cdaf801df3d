// Starting a child process apart from the program's process group (see
// process_start.h).
//
// The child is made as posix_spawn makes it: clone with the program's
// memory shared and the calling thread waiting until the child has run its
// program (CLONE_VM | CLONE_VFORK), all signals blocked from the first
// instruction on. Until the exec it runs on a stack of its own inside the
// program's memory, so it makes system calls only: nothing that takes a
// lock the program's other threads may hold. The watcher of an OwnGroup
// child is made the same way from the child, and runs this very program
// file again (/proc/self/exe) as "kx_group_watch": a constructor below
// turns such a process into the watcher before any other part of the
// program is initialised.
#include "common/process_start.h"

#include "common/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

// The watcher's name (its command line and its command name in ps) and its
// descriptors once it runs: the read end of the watch pipe, and a process
// descriptor of the child it watches (closed when none could be had).
constexpr char kWatcherName[] = "kx_group_watch";
constexpr int kWatchFd = 3;
constexpr int kChildFd = 4;

struct StartArgs {
    const ChildPlan* plan;
    int watch_fd;
    // The watcher's stack until its exec (its top).
    char* watcher_stack;
    // Set by the child when it could not run the program.
    volatile int error;
    // Set by the child: the watcher's id, and whether it could not run its
    // program (it has then ended and is left for start_child to collect).
    volatile pid_t watcher;
    volatile int watcher_error;
};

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

// The watcher (see process_start.h), once it runs as kx_group_watch: waits
// until the program has ended, then ends the group, or until nothing of the
// group but itself runs any more, then ends itself. Its process group is
// the child's; `child` is a process descriptor of the child (-1: none could
// be had; then only the program's end is watched).
[[noreturn]] void watch_the_group(int watch_fd, int child)
{
    // A program run again by its file is named "exe" by the kernel.
    prctl(PR_SET_NAME, kWatcherName, 0, 0, 0);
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

// Every program that starts OwnGroup children holds this: a process that
// the program started again through its running image as kx_group_watch,
// alone on its command line and with the watch pipe in place, is the
// watcher of a group and nothing else. It runs before
// the program's own initialisation (the C++ objects of its files, the
// loggers), which the watcher needs none of; the C and C++ libraries have
// been initialised by then.
__attribute__((constructor(101))) void run_as_watcher_when_started_so(int argc, char** argv, char**)
{
    if (argc != 1 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], kWatcherName) != 0)
        return;
    // A client may name the program so and leave a pipe at 3: that is an
    // ordinary run, never a watcher that would end the client's group.
    if (!started_as_running_image())
        return;
    struct stat pipe_end {};
    if (fstat(kWatchFd, &pipe_end) != 0 || !S_ISFIFO(pipe_end.st_mode))
        return;
    watch_the_group(kWatchFd, fcntl(kChildFd, F_GETFD) >= 0 ? kChildFd : -1);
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
// SIGHUP and SIGTERM ignored, and this program run again as kx_group_watch.
int start_watcher(void* argument)
{
    WatcherStart& start = *static_cast<WatcherStart*>(argument);
    // Nothing of the program's is held open there: no output pipe of the
    // child, no copy of the watch pipe's write end; its standard streams
    // are /dev/null. (The raw open: a library preloaded into the program
    // may stand in front of open().)
    int child = start.child;
    if (child >= 0 && child <= kChildFd)
        child = fcntl(child, F_DUPFD_CLOEXEC, kChildFd + 1);
    bool placed = dup2(start.watch_fd, kWatchFd) == kWatchFd && (child < 0 || dup2(child, kChildFd) == kChildFd);
    const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
    placed = placed && null >= 0;
    for (int fd = STDIN_FILENO; placed && fd <= STDERR_FILENO; ++fd)
        placed = fd == null || dup2(null, fd) == fd;
    if (!placed) {
        start.error = errno;
        _exit(127);
    }
    syscall(SYS_close_range, static_cast<unsigned>(child >= 0 ? kChildFd + 1 : kChildFd), ~0u, 0u);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
    char* const argv[] = {const_cast<char*>(kWatcherName), nullptr};
    // The raw call, as for the descriptors: a library preloaded into the
    // program may stand in front of execve().
    syscall(SYS_execve, KX_RUNNING_IMAGE_PATH, argv, start.envp);
    start.error = errno;
    _exit(127);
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
        // A child of the program in this process group, made as this child
        // was made (no copy of the program's memory), that has run its
        // program when the clone returns.
        WatcherStart start{args.watch_fd, self, plan.envp, 0};
        const pid_t watcher = clone(start_watcher, args.watcher_stack, CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD,
                                    &start);
        if (watcher > 0) {
            args.watcher_error = start.error;
            args.watcher = watcher;
        }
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
    if (plan.watcher != nullptr)
        *plan.watcher = 0;
    // The stacks of the child and of its watcher until their execs; the
    // calling thread waits meanwhile.
    alignas(64) char stack[32 * 1024];
    alignas(64) char watcher_stack[16 * 1024];
    StartArgs args{&plan, plan.terminal == ChildTerminal::OwnGroup ? watch_read_end() : -1,
                   watcher_stack + sizeof watcher_stack, 0, 0, 0};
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
    ASAN_UNPOISON_MEMORY_REGION(watcher_stack, sizeof watcher_stack);
#endif
    if (pid < 0) {
        errno = error;
        return -1;
    }
    pid_t watcher = args.watcher;
    if (watcher > 0 && (error != 0 || args.watcher_error != 0)) {
        // A watcher without a child to watch, or one that never ran its
        // program (the child then runs without one, as when none could be
        // made): nothing of it is left.
        end_watcher(watcher);
        watcher = 0;
    }
    if (error != 0) {
        // The child ended without running its program: collected here.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = error;
        return -1;
    }
    if (plan.watcher != nullptr)
        *plan.watcher = watcher;
    errno = saved_errno;
    return pid;
}

bool started_as_running_image()
{
    // The path given to the exec, as the kernel handed it to the new image.
    const char* const path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr && std::strcmp(path, KX_RUNNING_IMAGE_PATH) == 0;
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
