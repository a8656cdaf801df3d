// Running outside commands and controlling processes.
//
// Every outside program except the data mover's own backup and restore runs
// is started through execute_command. The process-control functions serve
// the shutdown path: forwarding a signal, and terminating the program's
// descendants one leaf at a time. They signal only processes below this
// program, so never a process id of 1 or less (0 in send_signal means
// "nobody") nor the program's own id.
// Their few messages go straight to standard output or standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct termios;

// One variable of the process environment for the object's lifetime: set by
// the constructor, removed by the destructor (an earlier value is not
// restored). The value is always read from the environment.
class EnvironmentVariable {
public:
    EnvironmentVariable(const std::string& name, const std::string& value);
    explicit EnvironmentVariable(const std::string& name);
    ~EnvironmentVariable();
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

    std::string getName() const;
    std::string getValue() const;
    void setValue(const std::string& value);
    void unset();

    // Empty when the variable is not set.
    static std::string getValue(const std::string& name);
    static void setValue(const std::string& name, const std::string& value);
    static void unset(const std::string& name);

private:
    std::string name_;
};

namespace kx_utils_common {

// Runs `command` + " 2>&1" with the system shell and appends its output to
// `output` (which is not cleared). Returns the exit code; 128 + the signal
// number when the command was killed by a signal; 1 when it could not be
// started; -1 when its status could not be collected or an exception was
// caught.
int execute_command(std::string command, std::string& output);
// The same; `on_output` sees each piece of the output as it arrives, before
// the piece is appended (a command that reports its progress is followed
// while it runs).
using OutputWatcher = std::function<void(const char* data, std::size_t size)>;
int execute_command(std::string command, std::string& output, const OutputWatcher& on_output);

// While an object lives, the command that the calling thread runs through
// execute_command may be left to end on its own by a shutdown: work that
// goes on without the command (a snapshot or a merge that the hypervisor
// completes although its client is killed) is waited for rather than cut.
class LetEndOnShutdown {
public:
    LetEndOnShutdown();
    ~LetEndOnShutdown();
    LetEndOnShutdown(const LetEndOnShutdown&) = delete;
    LetEndOnShutdown& operator=(const LetEndOnShutdown&) = delete;
};
// Whether such a command runs now (its shell has not been collected).
bool unfinished_command_running();
// Waits until that command's shell has ended, reading what it prints
// meanwhile (so it never waits for a full pipe) and showing it to
// `on_output`. The command, if stopped, is continued first. For the
// shutdown, while the flow that started the command stands still; it
// returns at once when there is no such command. Gives the shell's status
// as execute_command would (128 + the signal number when a signal ended
// it), -1 when there was no command or its status is unknown.
int wait_for_unfinished_command(const OutputWatcher& on_output);

// The ids of this program's children right now (running or ended).
std::vector<int> child_processes();
// Ends the tree of every child of this program that is not in `spared`
// (what a command left behind and the program adopted, say).
void end_children_except(const std::vector<int>& spared);
// Collects the exit status of every ended child of this program that is not
// in `spared` (the children that others wait for): orphans below the run
// that the program adopted (adopt_orphans) and that nobody else waits for.
void reap_adopted_orphans(const std::vector<int>& spared);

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

// Starts "/bin/sh -c line" with its standard output on the pipe whose read
// end (close-on-exec) it gives in `read_fd`, like popen but with the child's
// process id and without popen's process-wide list of streams (and its
// lock), so a signal handler may run a command even when it interrupted
// one. The child starts with no signal blocked, whatever this process blocks
// right now. False when the shell could not be started.
//
// The child never belongs to the client's process group and reads
// /dev/null: a signal that the client sends to its whole group reaches only
// the program. By default it runs in a session of its own, without a
// controlling terminal. OwnGroup keeps it in this program's session, in a
// process group of its own: the kernel discards a SIGTSTP with its default
// action (a stop) in a group without a parent in the same session, so the
// data mover, which the program pauses with SIGTSTP, runs so.
enum class ChildTerminal { NewSession, OwnGroup };
bool start_shell(const std::string& line, int& pid, int& read_fd,
                 ChildTerminal terminal = ChildTerminal::NewSession);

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

// The node name of this machine (uname).
std::string get_nodename();

// The command that lists the direct children of `pid`, one id a line,
// exiting non-zero when there are none.
std::string child_listing_command(int pid);

// ---- Checks of user input (never fail: bad input gives false) ----

// A canonical decimal number from 0 to 2^64-1: no sign, blanks or leading zeros.
bool is_uint(const std::string& text);
// is_uint, then the low 32 bits of the number into `value`.
bool string_to_uint(const std::string& text, std::uint32_t& value);
// HH:MM:SS (characters after the seconds are not examined).
bool is_time(const std::string& text);
bool is_hostname(const std::string& text);
bool is_email(const std::string& text);
bool is_https_url_strict(const std::string& text);
// "https://" and a dotted IPv4 address or a full (unshortened) IPv6 address.
bool is_https_ip_strict(const std::string& text);
bool is_ip_address(const std::string& text);
bool is_valid_uuid(const std::string& text);
// At least 12 bytes with an upper-case letter, a punctuation character and a
// digit; otherwise `message` receives the requirement text. `reject` fails
// every password.
bool check_password_complexity(const std::string& password, std::string& message, bool reject);

// ---- Conversions ----

// Standard Base64 with padding, no line breaks; empty on failure.
std::string base64_encode(const std::string& bytes);
// Bytes of standard Base64 text; empty when a character is outside the alphabet.
std::string base64_decode(const std::string& text);
// "1.50 kB", "1 kB", "100 B".
std::string size_to_human(float size, std::uint32_t precision);
// The first bits/8 bytes as "xx " to standard output, then a newline. The
// stream's format is restored afterwards.
void print_digest(unsigned char* bytes, std::uint32_t bits);
// Lower-case hexadecimal of the first `length` bytes.
std::string digest_as_string(const unsigned char* bytes, std::uint32_t length);

// ---- Files and free space (report on standard error, never throw) ----

// Size of a regular file or block device; 0 otherwise. Never waits on a FIFO.
long get_file_size(const std::string& path);
// Length of a symbolic link's target text; 0 for anything else.
long get_symlink_size(const std::string& path);
bool check_free_space(const std::string& directory, const std::uint64_t& needed);
// Whether `directory` has room for the file at `file` (never waits on a FIFO).
bool check_free_space(const std::string& directory, const std::string& file);
// `sparse`: fewer bytes allocated than the file's size.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// Writes all of `text` to `fd`, going on after short writes and interrupted
// calls; false at the first error (reports nothing).
bool write_all(int fd, const std::string& text);

// Appends the manufacturer and product lines of the machine to `output`.
bool get_hw_platform(std::string& output);

// ---- Terminal and user ----

// Reads one line from standard input without echo. Echo comes back on
// however the read ends.
void get_client_secret_input(std::string& secret);
// Saves the terminal attributes of `fd` into `saved` and switches echo off.
void echo_off(int fd, struct termios* saved);
// Applies the saved attributes; the result of tcsetattr.
int echo_on(int fd, struct termios* saved);
// One key press, without waiting for Enter and without echo; EOF at the end.
int getkey();
// getlogin, else the user name of the effective user id, else empty.
std::string get_loginname();

namespace server {
// The machine identity without product UUID and extra text (the same text
// as korvanex_common::hardware_id(false)).
std::string hardware_id();
// The string encryption of korvanex_common::database, keyed by hardware_id().
void encrypt_string(std::string& text);
void decrypt_string(std::string& text);
}  // namespace server

// The product's main configuration file and the log path used when it names none.
constexpr const char* PRODUCT_CONFIG_PATH = "/opt/korvanex/etc/config.file";
constexpr const char* PRODUCT_DEFAULT_LOGFILE = "/opt/korvanex/log/Korvanex.log";
// The path of the product's main log file: the last "logfile <path>" line of
// the main configuration file. Ends the process with exit code 1 when the
// file cannot be opened.
std::string get_logfile();
std::string get_logfile(const std::string& config_path);

}  // namespace kx_utils_common

namespace korvanex_common {

// The same as kx_utils_common::get_nodename (used by the machine identity).
std::string get_nodename();

}  // namespace korvanex_common
