// A measuring library that bench/process_cost preloads (LD_PRELOAD) into
// one run of the module program, so that the run's wall time can be split
// into the program's own time and the time it spends waiting for others.
//
// It wraps the few calls through which the program waits:
//   popen .. pclose          the data mover's backup and restore runs
//   clone .. waitpid         every command ("/bin/sh -c ...", started as
//                            posix_spawn starts a child); a command line
//                            that starts the data mover counts as the data
//                            mover's time
//   posix_spawn .. waitpid   the same, for a program that starts its
//                            commands with posix_spawn (earlier versions)
//   nanosleep, clock_nanosleep  the mandated waits (one-second polls)
// and counts the program's reads of other processes' state: the opens of
// "/proc/N/stat" (open, open64, openat, openat64). When the program ends,
// it writes one JSON object to the file named by KX_PROBE_OUT: these wall
// times and that count, the CPU time of the process (getrusage
// RUSAGE_SELF: all its threads) and of its waited-for descendants
// (RUSAGE_CHILDREN), and the process's own peak resident set (VmHWM of
// /proc/self/status; ru_maxrss would not do, as Linux carries it over an
// exec, so a child started by a large parent reports the parent's peak).
//
// The constructor removes LD_PRELOAD and KX_PROBE_OUT from the environment,
// so the children of the program run without the probe.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr const char* kDataMover = "/opt/korvanex/bin/kxfd";

enum Share { kMover = 0, kCommands = 1, kWaits = 2, kShares = 3 };

std::atomic<std::int64_t> g_share_ns[kShares];
std::atomic<int> g_share_count[kShares];
char g_out_path[4096];
// Opens of "/proc/N/stat"; counted also in signal handlers and in children
// that share the program's memory, so only an atomic is touched.
std::atomic<int> g_stat_reads;

std::int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void add(Share share, std::int64_t started)
{
    g_share_ns[share] += now_ns() - started;
    g_share_count[share] += 1;
}

template <class Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Children started by clone, until waitpid collects them.
struct Started {
    pid_t pid;
    std::int64_t at;
    Share share;
};
constexpr int kSlots = 64;
Started g_started[kSlots];

// The one stream that popen returned last (the program runs one data mover
// at a time).
FILE* g_popen_stream;
std::int64_t g_popen_at;
Share g_popen_share;

bool starts_mover(char* const argv[])
{
    for (int i = 0; argv && argv[i]; ++i)
        if (strstr(argv[i], kDataMover)) return true;
    return false;
}

// What each child told before its exec: its id and whether it runs the data
// mover. A child started by clone with the program's memory shared (as the
// program starts every command) writes here, in the wrapped execve, and the
// program reads it once clone has returned.
struct Exec {
    std::atomic<pid_t> pid;
    bool mover;
};
Exec g_execs[kSlots];

// Looked up in the constructor: the wrapped execve runs in a child that
// shares the program's memory, where the lookup's lock must not be taken.
int (*g_real_execve)(const char*, char* const[], char* const[]);

bool exec_ran_mover(pid_t pid)
{
    for (Exec& e : g_execs) {
        if (e.pid.load() == pid) {
            const bool mover = e.mover;
            e.pid.store(0);
            return mover;
        }
    }
    return false;
}

// Whether `path` is "/proc/N/stat" for a number N.
bool names_process_stat(const char* path)
{
    if (path == nullptr || strncmp(path, "/proc/", 6) != 0) return false;
    const char* at = path + 6;
    if (*at < '0' || *at > '9') return false;
    while (*at >= '0' && *at <= '9') ++at;
    return strcmp(at, "/stat") == 0;
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
// Looked up in the constructor: the program opens /proc/N/stat in signal
// handlers too, where the lookup's lock must not be taken.
OpenFunction g_real_open;
OpenFunction g_real_open64;
OpenatFunction g_real_openat;
OpenatFunction g_real_openat64;

// The mode argument of an open, present when the flags create a file.
mode_t mode_of(int flags, va_list more)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(more, int))
                                                                       : 0;
}

// A child started at `at` that the program will wait for.
void remember(pid_t pid, std::int64_t at, Share share)
{
    for (Started& slot : g_started) {
        if (slot.pid == 0) {
            slot = Started{pid, at, share};
            break;
        }
    }
}

double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Peak resident set of this process's memory in KiB; -1 when unknown.
long peak_resident_kib()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

__attribute__((constructor)) void probe_start()
{
    g_real_execve = next<int (*)(const char*, char* const[], char* const[])>("execve");
    g_real_open = next<OpenFunction>("open");
    g_real_open64 = next<OpenFunction>("open64");
    g_real_openat = next<OpenatFunction>("openat");
    g_real_openat64 = next<OpenatFunction>("openat64");
    const char* out = getenv("KX_PROBE_OUT");
    if (out) snprintf(g_out_path, sizeof g_out_path, "%s", out);
    unsetenv("KX_PROBE_OUT");
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) void probe_report()
{
    if (!g_out_path[0]) return;
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    FILE* f = fopen(g_out_path, "w");
    if (!f) return;
    fprintf(f,
            "{\"self_cpu\": %.6f, \"peak_kib\": %ld, \"children_cpu\": %.6f, "
            "\"mover_wall\": %.6f, \"mover_runs\": %d, "
            "\"commands_wall\": %.6f, \"commands_runs\": %d, \"waits_wall\": %.6f, \"waits\": %d, "
            "\"stat_reads\": %d}\n",
            seconds(self.ru_utime) + seconds(self.ru_stime), peak_resident_kib(),
            seconds(children.ru_utime) + seconds(children.ru_stime),
            g_share_ns[kMover] / 1e9, g_share_count[kMover].load(), g_share_ns[kCommands] / 1e9,
            g_share_count[kCommands].load(), g_share_ns[kWaits] / 1e9, g_share_count[kWaits].load(),
            g_stat_reads.load());
    fclose(f);
}

}  // namespace

extern "C" {

FILE* popen(const char* command, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("popen");
    const std::int64_t at = now_ns();
    FILE* stream = real(command, mode);
    if (stream) {
        g_popen_stream = stream;
        g_popen_at = at;
        g_popen_share = strstr(command, kDataMover) ? kMover : kCommands;
    }
    return stream;
}

int pclose(FILE* stream)
{
    static auto real = next<int (*)(FILE*)>("pclose");
    const int status = real(stream);
    if (stream == g_popen_stream) {
        add(g_popen_share, g_popen_at);
        g_popen_stream = nullptr;
    }
    return status;
}

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    static auto real = next<int (*)(int (*)(void*), void*, int, void*, ...)>("clone");
    va_list more;
    va_start(more, arg);
    pid_t* parent_tid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    pid_t* child_tid = va_arg(more, pid_t*);
    va_end(more);
    const std::int64_t at = now_ns();
    const int pid = real(fn, stack, flags, arg, parent_tid, tls, child_tid);
    // A child that the caller waited for (CLONE_VFORK) has passed its exec
    // by now. One that a child of the program makes for the program
    // (CLONE_PARENT: the watcher beside the data mover) is no command that
    // the program waits for.
    if (pid > 0 && (flags & CLONE_VFORK) && !(flags & CLONE_PARENT))
        remember(pid, at, exec_ran_mover(pid) ? kMover : kCommands);
    return pid;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    static auto real = next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                    const posix_spawnattr_t*, char* const[], char* const[])>("posix_spawn");
    const std::int64_t at = now_ns();
    const int rc = real(pid, path, actions, attributes, argv, envp);
    if (rc == 0 && pid != nullptr) remember(*pid, at, starts_mover(argv) ? kMover : kCommands);
    return rc;
}

int execve(const char* path, char* const argv[], char* const envp[])
{
    const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
    for (Exec& e : g_execs) {
        pid_t free_slot = 0;
        if (e.pid.compare_exchange_strong(free_slot, -1)) {
            e.mover = starts_mover(argv);
            e.pid.store(self);
            break;
        }
    }
    return g_real_execve(path, argv, envp);
}

int open(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    if (names_process_stat(path)) ++g_stat_reads;
    if (!g_real_open) g_real_open = next<OpenFunction>("open");
    return g_real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    if (names_process_stat(path)) ++g_stat_reads;
    if (!g_real_open64) g_real_open64 = next<OpenFunction>("open64");
    return g_real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    if (names_process_stat(path)) ++g_stat_reads;
    if (!g_real_openat) g_real_openat = next<OpenatFunction>("openat");
    return g_real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    if (names_process_stat(path)) ++g_stat_reads;
    if (!g_real_openat64) g_real_openat64 = next<OpenatFunction>("openat64");
    return g_real_openat64(dir, path, flags, mode);
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    static auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    const pid_t done = real(pid, status, options);
    if (done > 0) {
        for (Started& slot : g_started) {
            if (slot.pid == done) {
                add(slot.share, slot.at);
                slot.pid = 0;
                break;
            }
        }
    }
    return done;
}

int nanosleep(const timespec* request, timespec* remaining)
{
    static auto real = next<int (*)(const timespec*, timespec*)>("nanosleep");
    const std::int64_t at = now_ns();
    const int rc = real(request, remaining);
    add(kWaits, at);
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining)
{
    static auto real = next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
    const std::int64_t at = now_ns();
    const int rc = real(clock, flags, request, remaining);
    add(kWaits, at);
    return rc;
}

}  // extern "C"
