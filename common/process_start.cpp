// Starting a child process apart from the program's process group (see
// process_start.h).
//
// The child is made as posix_spawn makes it: clone with the program's
// memory shared and the calling thread waiting until the child has run its
// program (CLONE_VM | CLONE_VFORK), all signals blocked from the first
// instruction on. Until the exec it runs on a stack of its own inside the
// program's memory, so it makes system calls only: nothing that takes a
// lock the program's other threads may hold. The watcher of an OwnGroup
// child is made from the child, before it places its descriptors
// (group_watcher.h).
#include "common/process_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/group_watcher.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kx_utils_common {

namespace {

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

    // The watcher of the child's group, a child of the program beside it
    // (group_watcher.h), made while the child still holds nothing of the
    // command's descriptors.
    if (plan.terminal == ChildTerminal::OwnGroup && args.watch_fd >= 0)
        args.watcher = start_group_watcher(args.watch_fd, args.watcher_stack, plan.envp, args.watcher_error);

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
    StartArgs args{&plan, plan.terminal == ChildTerminal::OwnGroup ? program_end_pipe() : -1,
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

}  // namespace kx_utils_common
