// Running outside commands and controlling processes.
//
// Every outside program except the data mover's own backup and restore runs
// is started through execute_command. The process-control functions serve
// the shutdown path: forwarding a signal, and terminating the program's
// descendants one leaf at a time. None of them ever signals a process id of
// 1 or less (0 in send_signal means "nobody") or the program's own id.
// Their few messages go straight to standard output or standard error.
#pragma once

#include <string>

namespace kx_utils_common {

// Runs `command` + " 2>&1" with the system shell and appends its output to
// `output` (which is not cleared). Returns the exit code; 128 + the signal
// number when the command was killed by a signal; 1 when it could not be
// started; -1 when its status could not be collected or an exception was
// caught.
int execute_command(std::string command, std::string& output);

// Sends `signal` to `pid` after probing that it exists. Process id 0 is a
// no-op that succeeds.
bool send_signal(int pid, int signal);

// SIGTERM, then SIGKILL after one second of grace unless the process has
// gone by then. True when the process is gone or SIGKILL was delivered.
bool synchronous_terminate(const int& pid);

// Terminates every descendant of `pid` that has no children of its own when
// it is visited, deepest first; `pid` itself is terminated only when it has
// no children (and never when it is this program).
void kill_childs(int pid);

// The node name of this machine (uname).
std::string get_nodename();

// The command that lists the direct children of `pid`, one id a line,
// exiting non-zero when there are none.
std::string child_listing_command(int pid);

}  // namespace kx_utils_common

namespace korvanex_common {

// The same as kx_utils_common::get_nodename (used by the machine identity).
std::string get_nodename();

}  // namespace korvanex_common
