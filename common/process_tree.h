// The processes below this program: listing, signalling, ending, reaping.
//
// These functions serve the shutdown path: forwarding a signal, and ending
// the program's descendants. They signal only processes below this program,
// so never a process id of 1 or less (0 in send_signal means "nobody") nor
// the program's own id. Their few messages go straight to standard output
// or standard error.
#pragma once

#include <string>
#include <vector>

namespace kx_utils_common {

// The ids of this program's children right now (running or ended).
std::vector<int> child_processes();
// Ends the tree of every child of this program that is not in `spared`
// (what a command left behind and the program adopted, say).
void end_children_except(const std::vector<int>& spared);
// Collects the exit status of every ended child of this program that is not
// in `spared` (the children that others wait for): orphans below the run
// that the program adopted (adopt_orphans) and that nobody else waits for.
void reap_adopted_orphans(const std::vector<int>& spared);

// The fields of /proc/PID/stat from the state on: the state letter (field
// 3) into `state` and the numbers of fields 4, 5, ... into `fields`, at most
// `count` of them; how many were read (0: the process is gone or its line
// cannot be read). Async-signal-safe (no allocation).
int read_proc_stat_fields(int pid, char& state, long long* fields, int count);
// Whether a process other than this one, and not ended, is in process group
// `group` right now; also true when /proc cannot be read (nothing is known).
// Reads the state of every process of the node.
bool other_process_runs_in_group(int group);

// What a process id stands for right now. An ended process that its parent
// has not collected yet (a zombie) counts as ended: it runs no code and a
// signal can no longer reach it.
enum class ProcessState { Gone, Ended, Running };
// Async-signal-safe (reads /proc without allocating).
ProcessState process_state(int pid);

// True when `pid` is a process below this program (a child, a child's child,
// ...) right now. A number that another program printed is no proof that
// the process belongs to this run: only the process tree is. Async-signal-safe.
bool is_descendant(int pid);

// Outcome of signal_descendant.
enum class SignalResult { Sent, NotRunning, NotDescendant, Failed };
// Sends `signal` to `pid` only when it is a running descendant of this
// program at the moment of sending: the process is pinned by a process file
// descriptor before the check, so a reused id cannot slip in between.
// Failed leaves errno set. Async-signal-safe.
SignalResult signal_descendant(int pid, int signal);

// Sends `signal` to `pid` after probing that it exists and is a descendant
// of this program. Process id 0 is a no-op that succeeds.
bool send_signal(int pid, int signal);

// SIGTERM, then SIGKILL after one second of grace unless the process has
// ended by then. True when the process ended or SIGKILL was delivered. Only
// a descendant of this program is signalled.
bool synchronous_terminate(const int& pid);

// Terminates every descendant of `pid` that has no children of its own when
// it is visited, deepest first; `pid` itself is terminated only when it has
// no children (and never when it is this program).
void kill_childs(int pid);

// How end_process_tree waits; async-signal-safe where it must be.
using PauseFunction = void (*)(unsigned milliseconds);

// Ends the whole tree of processes below `root` and `root` itself; for this
// program's own id, every process below the program (never the program).
// Each gets SIGTERM and then SIGCONT, so that a stopped process acts on the
// SIGTERM; after up to one second of grace, whatever of the tree still runs
// gets SIGKILL, again until nothing runs. The tree is listed anew on every
// round, so a process started meanwhile ends as well. Only descendants of
// this program are signalled, each checked at the moment of sending and held
// by a process descriptor from the moment it is listed (a reused id is never
// signalled); a process that the tree left as an orphan stays below the
// program (see adopt_orphans) and is listed with it. Async-signal-safe with
// an async-signal-safe `pause`.
void end_process_tree(int root, PauseFunction pause);
// The same, waiting with the program's sleep function.
void end_process_tree(int root);
// Sends SIGCONT to `root` and every process below it (for this program's
// own id, every process below it), so that a stopped one goes on.
// Async-signal-safe.
void continue_process_tree(int root);

// Makes this program the reaper of the orphans below it: a process whose
// parent ends while it runs becomes a child of this program instead of
// leaving the run, so it can still be found and ended.
void adopt_orphans();

// The command that lists the direct children of `pid`, one id a line,
// exiting non-zero when there are none (ps in the C locale, as its output
// is read).
std::string child_listing_command(int pid);

}  // namespace kx_utils_common
