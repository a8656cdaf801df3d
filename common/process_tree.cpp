// The process tree below this program: listing, signalling, ending and
// reaping its processes.
#include "common/process_tree.h"

#include "common/command_runner.h"
#include "common/kx_console.h"
#include "common/kx_sleep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kx_utils_common {

int read_proc_stat_fields(int pid, char& state, long long* fields, int count) {
    if (pid <= 0) return 0;
    char path[32] = "/proc/";
    char digits[12];
    int length = 0;
    for (int rest = pid; rest > 0; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
    std::size_t at = 6;
    while (length > 0) path[at++] = digits[--length];
    std::memcpy(path + at, "/stat", 6);

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses, so
    // the fields start after the last ')'. The name has at most 64 bytes,
    // the 52 fields at most 21 characters each.
    char line[1280];
    ssize_t got;
    do {
        got = read(fd, line, sizeof line - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return 0;
    line[got] = '\0';
    const char* close_paren = std::strrchr(line, ')');
    if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return 0;
    state = close_paren[2];
    const char* next = close_paren + 3;
    int found = 0;
    while (found < count && *next == ' ') {
        const char* digit = next + 1;
        const bool negative = *digit == '-';
        if (negative) ++digit;
        if (*digit < '0' || *digit > '9') break;
        // Some fields are unsigned and may pass the largest value of the
        // type: they stop there, as strtoll would.
        long long value = 0;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            const int d = *digit - '0';
            value = value > (LLONG_MAX - d) / 10 ? LLONG_MAX : value * 10 + d;
        }
        fields[found++] = negative ? -value : value;
        next = digit;
    }
    return found;
}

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

// The state letter and the parent of `pid` from /proc/PID/stat, read
// without allocating so that a signal handler may call it. False when the
// process does not exist (or its line cannot be read).
bool read_proc_stat(int pid, char& state, int& parent) {
    long long field = 0;
    if (read_proc_stat_fields(pid, state, &field, 1) < 1) return false;
    parent = static_cast<int>(field);
    return true;
}

int pidfd_open_process(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int signal_number) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

}  // namespace

std::string child_listing_command(int pid) { return "LC_ALL=C ps -eo pid -h --ppid=" + std::to_string(pid); }

ProcessState process_state(int pid) {
    char state = 0;
    int parent = 0;
    if (!read_proc_stat(pid, state, parent)) return ProcessState::Gone;
    return state == 'Z' || state == 'X' ? ProcessState::Ended : ProcessState::Running;
}

namespace {

// Whether `pid` is below `ancestor` right now: up the chain of parents until
// `ancestor` or the top of the tree. The bound only guards against a chain
// that changes while it is read. Async-signal-safe.
bool is_below(int pid, int ancestor) {
    if (pid <= 1 || pid == ancestor) return false;
    int current = pid;
    for (int depth = 0; depth < 4096; ++depth) {
        char state = 0;
        int parent = 0;
        if (!read_proc_stat(current, state, parent)) return false;
        if (parent == ancestor) return true;
        if (parent <= 1) return false;
        current = parent;
    }
    return false;
}

}  // namespace

bool is_descendant(int pid) { return is_below(pid, getpid()); }

SignalResult signal_descendant(int pid, int signal_number) {
    if (is_protected_pid(pid)) return SignalResult::NotDescendant;
    // The descriptor names this very process: should it end and its id go
    // to another process after the check, the signal fails instead of
    // reaching the newcomer. Without process descriptors (an old kernel)
    // the check and the signal stand as close together as they can.
    const int pidfd = pidfd_open_process(pid);
    if (pidfd < 0 && errno != ENOSYS) {
        // No such process, or an id that names a thread, not a process.
        return errno == ESRCH || errno == EINVAL ? SignalResult::NotRunning : SignalResult::Failed;
    }
    SignalResult result = SignalResult::Sent;
    if (process_state(pid) != ProcessState::Running) {
        result = SignalResult::NotRunning;
    } else if (!is_descendant(pid)) {
        result = SignalResult::NotDescendant;
    } else {
        const int sent = pidfd >= 0 ? pidfd_signal(pidfd, signal_number) : kill(pid, signal_number);
        if (sent != 0) result = errno == ESRCH ? SignalResult::NotRunning : SignalResult::Failed;
    }
    if (pidfd >= 0) {
        const int saved_errno = errno;
        close(pidfd);
        errno = saved_errno;
    }
    return result;
}

namespace {

std::string not_descendant_text(int pid) {
    return "the process: " + std::to_string(pid) + ", which is not a descendant of this program\n";
}

// A probe after SIGTERM: true when the process has ended; `error` is set
// when the probe itself failed for another reason than the process's end.
bool has_ended(int pid, int& error) {
    error = 0;
    if (kill(pid, 0) != 0) {
        if (errno == ESRCH) return true;
        error = errno;
        return false;
    }
    return process_state(pid) != ProcessState::Running;
}

}  // namespace

bool send_signal(int pid, int signal) {
    if (pid == 0) return true;
    if (is_protected_pid(pid)) {
        kx_console::err("Refused to send signal " + std::to_string(signal) + " to the process: " + std::to_string(pid) + "\n");
        return false;
    }
    switch (signal_descendant(pid, signal)) {
        case SignalResult::Sent:
            kx_console::out("sent signal " + std::to_string(signal) + " to the process: " + std::to_string(pid) + "\n");
            return true;
        case SignalResult::NotRunning:
            return false;
        case SignalResult::NotDescendant:
            kx_console::err("Refused to send signal " + std::to_string(signal) + " to " + not_descendant_text(pid));
            return false;
        case SignalResult::Failed:
            break;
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
    const auto does_not_exist = [pid] {
        kx_console::err("Process with pid:" + std::to_string(pid) + " does not exist\n");
        return false;
    };
    const auto exited = [pid] {
        kx_console::err("Process with pid:" + std::to_string(pid) + " exited\n");
        return true;
    };
    if (process_state(pid) != ProcessState::Running) return does_not_exist();
    switch (signal_descendant(pid, SIGTERM)) {
        case SignalResult::Sent:
            break;
        case SignalResult::NotRunning:
            return does_not_exist();
        case SignalResult::NotDescendant:
            kx_console::err("Refused to terminate " + not_descendant_text(pid));
            return false;
        case SignalResult::Failed:
            kx_console::err(" Error send signal:" + signal_text(SIGTERM) + " to process with pid:" +
                            std::to_string(pid) + "\n");
            return false;
    }
    // Probe at once, and once more after the grace second, so that a process
    // that ended on SIGTERM counts as terminated and is not sent SIGKILL.
    for (int probe = 0; probe < 2; ++probe) {
        if (probe == 1) korvanex_common::sleep_seconds(1);
        int error = 0;
        if (has_ended(pid, error)) return exited();
        if (error != 0) {
            kx_console::err("Error calling kill for process with pid:" + std::to_string(pid) + ", :" +
                            error_text(error) + "\n");
            return false;
        }
    }
    switch (signal_descendant(pid, SIGKILL)) {
        case SignalResult::Sent:
            return true;
        case SignalResult::NotRunning:  // it ended between the probe and SIGKILL
            return exited();
        case SignalResult::NotDescendant:
            kx_console::err("Refused to terminate " + not_descendant_text(pid));
            return false;
        case SignalResult::Failed:
            break;
    }
    const int error = errno;
    kx_console::err("Error calling kill SIGKILL for process with pid:" + std::to_string(pid) + ", :" +
                    error_text(error) + "\n");
    return false;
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

namespace {

// Whether `pid` is `root` itself (when `with_root`) or a process below it
// right now. Async-signal-safe.
bool in_tree(int pid, int root, bool with_root) {
    if (pid == root) return with_root && pid > 1;
    return is_below(pid, root);
}

// One entry of the getdents64 system call's answer.
struct DirectoryEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// The processes of a tree that end_process_tree has listed, each held by
// a process descriptor (-1 on a kernel without them), and whether it has
// had its SIGTERM. The table has a fixed size (no allocation in a signal
// handler); an entry whose process has ended is given back when room is
// needed, and a process that finds no room is listed on a later round.
struct TreeProcesses {
    static constexpr int kCapacity = 512;
    int pids[kCapacity];
    int pidfds[kCapacity];
    bool termed[kCapacity];
    int count = 0;

    bool known(int pid) const {
        for (int i = 0; i < count; ++i)
            if (pids[i] == pid) return true;
        return false;
    }
    // Gives back the entries of processes that no longer run.
    void forget_ended() {
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            if (process_state(pids[i]) == ProcessState::Running) {
                pids[kept] = pids[i];
                pidfds[kept] = pidfds[i];
                termed[kept] = termed[i];
                ++kept;
            } else if (pidfds[i] >= 0) {
                close(pidfds[i]);
            }
        }
        count = kept;
    }
    void add(int pid) {
        if (known(pid)) return;
        if (count == kCapacity) forget_ended();
        if (count == kCapacity) return;
        pids[count] = pid;
        pidfds[count] = pidfd_open_process(pid);
        termed[count] = false;
        ++count;
    }
    void close_all() {
        for (int i = 0; i < count; ++i)
            if (pidfds[i] >= 0) close(pidfds[i]);
        count = 0;
    }
};

// Processes that a listing leaves out, with everything below them (null:
// none).
bool spared_here(int pid, const std::vector<int>* spared) {
    if (spared == nullptr) return false;
    for (int s : *spared)
        if (pid == s || is_below(pid, s)) return true;
    return false;
}

// Calls `visit` with the id of every process that /proc lists now, other
// than this program. Async-signal-safe: raw directory reads, no allocation.
// False when /proc cannot be read.
template <typename Visit>
bool for_each_listed_process(Visit visit) {
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const int self = getpid();
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            int pid = 0;
            const char* digit = entry->name;
            for (; *digit >= '0' && *digit <= '9' && pid < 100000000; ++digit) pid = pid * 10 + (*digit - '0');
            if (*digit != '\0' || pid == 0 || pid == self) continue;
            visit(pid);
        }
    }
    close(fd);
    return true;
}

// Adds every running process of the tree that /proc lists now to `tree`;
// the number of them (known before or not). Async-signal-safe.
int list_running_tree(int root, bool with_root, TreeProcesses& tree, const std::vector<int>* spared = nullptr) {
    int running = 0;
    for_each_listed_process([&](int pid) {
        if (!in_tree(pid, root, with_root) || process_state(pid) != ProcessState::Running) return;
        if (spared_here(pid, spared)) return;
        ++running;
        tree.add(pid);
    });
    return running;
}

// Sends `signal_number` to every listed process that still runs below this
// program; a descriptor pins the process it was opened for.
void signal_one(const TreeProcesses& tree, int i, int signal_number) {
    const int pid = tree.pids[i];
    if (tree.pidfds[i] < 0) {
        signal_descendant(pid, signal_number);
        return;
    }
    if (process_state(pid) == ProcessState::Running && is_descendant(pid))
        pidfd_signal(tree.pidfds[i], signal_number);
}

void signal_tree(const TreeProcesses& tree, int signal_number) {
    for (int i = 0; i < tree.count; ++i) signal_one(tree, i, signal_number);
}

// SIGTERM, then SIGCONT (so that a stopped process acts on it), to every
// listed process that has not had them yet.
void terminate_new(TreeProcesses& tree) {
    for (int i = 0; i < tree.count; ++i) {
        if (tree.termed[i]) continue;
        signal_one(tree, i, SIGTERM);
        signal_one(tree, i, SIGCONT);
        tree.termed[i] = true;
    }
}

void pause_with_program_sleep(unsigned milliseconds) { korvanex_common::sleep_milliseconds(milliseconds); }

}  // namespace

namespace {

void end_tree(int root, PauseFunction pause, const std::vector<int>* spared) {
    if (root <= 1) return;
    const int saved_errno = errno;
    const bool with_root = root != getpid();
    if (!with_root) {
        // Every descendant is a child or below one: with no child at all,
        // not even a zombie, there is nothing to end, and the walk through
        // /proc (a read of every process of the machine) is spared, as on a
        // capability query.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
            errno = saved_errno;
            return;
        }
    }
    TreeProcesses tree;
    if (list_running_tree(root, with_root, tree, spared) > 0) {
        terminate_new(tree);
        constexpr unsigned kGraceMs = 1000;
        constexpr unsigned kStepMs = 50;
        bool running = true;
        for (unsigned waited = 0; running && waited < kGraceMs; waited += kStepMs) {
            pause(kStepMs);
            // Entries of ended processes make room for those that did not
            // fit before; each gets its SIGTERM as soon as it is listed.
            tree.forget_ended();
            running = list_running_tree(root, with_root, tree, spared) > 0;
            terminate_new(tree);
        }
        // A process killed now ends at once; the rounds catch one that was
        // started in between or did not fit into the table before. The
        // bound keeps a process that the kernel holds (uninterruptible
        // sleep) from holding the end for long.
        for (int round = 0; running && round < 100; ++round) {
            signal_tree(tree, SIGKILL);
            pause(10);
            tree.forget_ended();
            running = list_running_tree(root, with_root, tree, spared) > 0;
        }
    }
    tree.close_all();
    errno = saved_errno;
}

}  // namespace

void end_process_tree(int root, PauseFunction pause) { end_tree(root, pause, nullptr); }

void end_process_tree(int root) { end_process_tree(root, pause_with_program_sleep); }

void continue_process_tree(int root) {
    if (root <= 1) return;
    const int saved_errno = errno;
    TreeProcesses tree;
    list_running_tree(root, root != getpid(), tree);
    signal_tree(tree, SIGCONT);
    tree.close_all();
    errno = saved_errno;
}

bool other_process_runs_in_group(int group) {
    bool found = false;
    const bool listed = for_each_listed_process([&](int pid) {
        if (found || pid <= 1) return;
        // Fields 4 and 5: the parent, the process group.
        long long fields[2] = {};
        char state = 0;
        found = read_proc_stat_fields(pid, state, fields, 2) == 2 && fields[1] == group && state != 'Z' &&
                state != 'X';
    });
    return found || !listed;
}

void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

// Calls `visit` with the id and state letter of every child of this program.
template <typename Visit>
void for_each_child(Visit visit) {
    const int self = getpid();
    for_each_listed_process([&](int pid) {
        if (pid <= 1) return;
        char state = 0;
        int parent = 0;
        if (read_proc_stat(pid, state, parent) && parent == self) visit(pid, state);
    });
}

bool listed(const std::vector<int>& pids, int pid) {
    for (int p : pids)
        if (p == pid) return true;
    return false;
}

// True when this program has no child at all, not even an ended one.
bool has_no_child() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

}  // namespace

std::vector<int> child_processes() {
    std::vector<int> children;
    // Cheap first: the walk reads the state of every process of the node.
    const int saved_errno = errno;
    const bool none = has_no_child();
    errno = saved_errno;
    if (none) return children;
    for_each_child([&children](int pid, char) { children.push_back(pid); });
    return children;
}

void end_children_except(const std::vector<int>& spared) { end_tree(getpid(), pause_with_program_sleep, &spared); }

void reap_adopted_orphans(const std::vector<int>& spared) {
    const int saved_errno = errno;
    // Cheap first: the kernel names an ended child, if there is one, and it
    // is collected unless it is spared. Only an ended child that is spared
    // hides the others, which are then looked for among all processes.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            errno = saved_errno;
            return;
        }
        if (listed(spared, info.si_pid)) break;
        if (waitpid(info.si_pid, nullptr, WNOHANG) <= 0) break;
    }
    std::vector<int> ended;
    for_each_child([&](int pid, char state) {
        if ((state == 'Z' || state == 'X') && !listed(spared, pid)) ended.push_back(pid);
    });
    for (int pid : ended) waitpid(pid, nullptr, WNOHANG);
    errno = saved_errno;
}
}  // namespace kx_utils_common
