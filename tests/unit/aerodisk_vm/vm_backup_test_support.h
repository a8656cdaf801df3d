// Helpers of the VM backup tests: a scripted hypervisor behind the module's
// command runner, a recording clock, and the module's log as text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aerodisk_vm/virsh_commands.h"
#include "common/kx_sleep.h"
#include "logging/kx_logger.h"

namespace vm_backup_test {

// Answers every virsh and ssh command line through `answer` and records them.
struct FakeHypervisor {
    struct Reply {
        int status;
        std::string output;
    };
    std::function<Reply(const std::string& command)> answer = [](const std::string&) { return Reply{0, ""}; };
    std::vector<std::string> commands;

    FakeHypervisor()
    {
        vm_commands::set_command_runner([this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            Reply r = answer(cmd);
            out += r.output;
            return r.status;
        });
    }
    ~FakeHypervisor() { vm_commands::set_command_runner(nullptr); }

    // The recorded commands that contain `part`.
    std::vector<std::string> matching(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const std::string& c : commands)
            if (c.find(part) != std::string::npos)
                out.push_back(c);
        return out;
    }
};

// Sleeps recorded in milliseconds instead of slept.
struct SleepRecorder {
    std::vector<unsigned> sleeps;
    SleepRecorder()
    {
        korvanex_common::set_sleep_function([this](unsigned ms) { sleeps.push_back(ms); });
    }
    ~SleepRecorder() { korvanex_common::set_sleep_function(nullptr); }
};

// Every log line of the test goes to standard output, which is captured.
struct LogCapture {
    LogCapture()
    {
        KxLogStream::read_config_ = false;
        KxLogStream::set_default_loggers(KxDestination::Stdout());
        KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::Stdout());
        KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::Stdout());
        testing::internal::CaptureStdout();
    }
    std::string text()
    {
        if (!done) {
            captured = testing::internal::GetCapturedStdout();
            done = true;
        }
        return captured;
    }
    ~LogCapture() { text(); }
    bool done = false;
    std::string captured;
};

}  // namespace vm_backup_test
