// The idle processes of a busy node, for bench/process_cost: a virtualization
// node runs thousands of processes, and whatever the program does per process
// of the node shows against a run on a node without them.
//
// usage: idle_processes N
// Starts N processes that only wait and prints "ready" once they all exist.
// When its standard input reaches its end, it ends them and collects every
// one of them before it exits, so the node is as before once it has ended.
// Should it be killed instead, each of them ends with it.
//
// They are made with this program's memory shared (the kernel copies no page
// tables) and never leave a small stack of their own: each is a process of
// its own all the same, with its own entry in /proc. Forking as many copies
// took seconds on a busy machine.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t kStack = 16 * 1024;
pid_t g_parent;

// The whole life of an idle process: system calls only, on its own stack.
int idle_process(void*)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != g_parent)
        _exit(0);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: idle_processes N\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    g_parent = getpid();
    std::vector<pid_t> idle;
    idle.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    void* stacks = count > 0 ? mmap(nullptr, kStack * static_cast<std::size_t>(count), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : nullptr;
    if (stacks == MAP_FAILED) {
        std::perror("idle_processes: mmap");
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        char* stack_top = static_cast<char*>(stacks) + kStack * static_cast<std::size_t>(i + 1);
        // The table of descriptors is shared as well: no copy of the
        // bench's pipes stays open in them once this program has ended.
        const pid_t pid = clone(idle_process, stack_top, CLONE_VM | CLONE_FILES | SIGCHLD, nullptr);
        if (pid < 0) {
            std::perror("idle_processes: clone");
            for (pid_t p : idle)
                kill(p, SIGKILL);
            return 1;
        }
        idle.push_back(pid);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        break;
    }
    for (pid_t p : idle)
        kill(p, SIGKILL);
    for (pid_t p : idle) {
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}
