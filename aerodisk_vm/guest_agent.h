// Requests to the QEMU guest agent of a VM and the reading of its replies.
//
// A program is started inside the guest with guest-exec, which answers with
// its process id, and followed with guest-exec-status until it has exited.
// Requests are JSON texts in a fixed layout with every inserted text
// JSON-escaped; replies are parsed as JSON and read by member name, so the
// order and spacing of the agent's members do not matter.
#pragma once

#include <string>

namespace guest_agent {

// The program run by default before and after the snapshots, when the guest
// has it, and the program with which its presence is probed.
constexpr const char* DEFAULT_GUEST_SCRIPT = "/opt/korvanex/scripts/aerodisk-vm.sh";
constexpr const char* GUEST_TEST_PROGRAM = "/usr/bin/test";

// The argument text split at every blank, each piece a JSON string, joined
// with ", ": "-f /x" gives "\"-f\", \"/x\"". Two blanks in a row give an
// empty string; an empty text gives one empty string.
std::string argument_list(const std::string& args);

// {"execute":"guest-exec", "arguments":{"path":"PATH","arg":[ARGS]}}
// with ARGS an argument_list.
std::string exec_request(const std::string& path, const std::string& quoted_args);

// {"execute":"guest-exec-status", "arguments":{"pid":PID}}
std::string exec_status_request(long long pid);

// return.pid of a guest-exec reply. False when the output holds no JSON
// object or no integer pid.
bool parse_exec_pid(const std::string& output, long long& pid);

// What a guest-exec-status reply says.
struct ExecStatus {
    bool exited = false;         // return.exited is true
    bool has_exit_code = false;  // return.exitcode is an integer
    long long exit_code = 0;
};

// Reads return.exited and return.exitcode. False when the output holds no
// JSON object with a "return" object.
bool parse_exec_status(const std::string& output, ExecStatus& status);

}  // namespace guest_agent
