// Running outside commands.
//
// Every outside program except the data mover's own backup and restore runs
// is started through execute_command, in a shell of its own (start_shell).
// A command that a shutdown lets end on its own is known here, so the
// shutdown can wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/process_start.h"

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
// The same for a command that may run at most `limit` (a look bounded in
// time): when it runs out, the command's whole process tree is ended
// (end_process_tree), and the status is that of a command killed by a
// signal (128 + the signal number). A `limit` of zero or less sets none.
int execute_command(std::string command, std::string& output, std::chrono::milliseconds limit);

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

// execute_command, also telling in `shell` the id of the shell it started
// (-1 when none was started): a caller that lists the program's children
// meanwhile can tell that shell apart.
int run_shell_command(const std::string& command, std::string& output, int& shell,
                      const OutputWatcher& on_output = nullptr,
                      std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// Starts "/bin/sh -c line" with its standard output and error on the pipe
// whose read end (close-on-exec) it gives in `read_fd` and no other
// descriptor of the program, like popen but with the child's process id and
// without popen's process-wide list of streams (and its lock), so a signal
// handler may run a command even when it interrupted one. The child starts
// with no signal blocked, whatever this process blocks right now. False when
// the shell could not be started.
//
// The child never belongs to the client's process group, not even while it
// is started (process_start.h), and reads /dev/null: a signal that the
// client sends to its whole group reaches only the program. By default it
// runs in a session of its own, without a controlling terminal. OwnGroup
// keeps it in this program's session, in a process group of its own: the
// kernel discards a SIGTSTP with its default action (a stop) in a group
// without a parent in the same session, so the data mover, which the
// program pauses with SIGTSTP, runs so; and that group ends when the
// program ends, also by SIGKILL (its watcher's id goes to `watcher` when
// given: see ChildPlan::watcher).
bool start_shell(const std::string& line, int& pid, int& read_fd,
                 ChildTerminal terminal = ChildTerminal::NewSession, pid_t* watcher = nullptr);

}  // namespace kx_utils_common
