// The seam through which a part of the program runs its shell commands.
//
// Commands go to kx_utils_common::execute_command, unless an in-process test
// has set a replacement that plays the machine (the hypervisor, cp, mount).
// Each part that needs such a seam keeps its own runner object, so a test
// replaces exactly the commands of that part.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "common/command_runner.h"

namespace kx_utils_common {

// Runs `command`, appends its output to `output`, returns the exit status.
using CommandRunner = std::function<int(const std::string& command, std::string& output)>;

class ReplaceableCommandRunner {
public:
    int run(const std::string& command, std::string& output) const
    {
        return replacement_ ? replacement_(command, output) : execute_command(command, output);
    }
    // The same for a command whose output is followed while it runs; a
    // replacement's output is shown to `on_output` once it is complete.
    int run(const std::string& command, std::string& output, const OutputWatcher& on_output) const
    {
        if (!replacement_)
            return execute_command(command, output, on_output);
        std::string own;
        const int status = replacement_(command, own);
        if (on_output && !own.empty())
            on_output(own.data(), own.size());
        output += own;
        return status;
    }
    // The same for a command bounded in time (execute_command's `limit`);
    // a replacement plays the machine and is not bounded.
    int run(const std::string& command, std::string& output, std::chrono::milliseconds limit) const
    {
        return replacement_ ? replacement_(command, output) : execute_command(command, output, limit);
    }
    // An empty function restores execute_command.
    void replace(CommandRunner replacement) { replacement_ = std::move(replacement); }

private:
    CommandRunner replacement_;
};

}  // namespace kx_utils_common
