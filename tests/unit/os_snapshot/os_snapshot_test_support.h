// Helpers of the OS-snapshot tests: a scripted operating system behind the
// facility's command runner, and a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "os_snapshot/os_snapshot_commands.h"
#include "tests/unit/module_framework/test_module.h"

namespace os_snapshot_test {

// Answers each command by the first rule whose text starts the command;
// an unscripted command fails with 127. Every command is recorded.
struct FakeOs {
    struct Rule {
        std::string prefix;
        int status;
        std::string output;
    };
    std::vector<Rule> rules;
    std::vector<std::string> commands;

    FakeOs()
    {
        os_snapshot::set_command_runner([this](const std::string& command, std::string& output) {
            commands.push_back(command);
            for (const Rule& rule : rules) {
                if (command.compare(0, rule.prefix.size(), rule.prefix) == 0) {
                    output += rule.output;
                    return rule.status;
                }
            }
            output += "not scripted\n";
            return 127;
        });
    }
    ~FakeOs() { os_snapshot::set_command_runner(nullptr); }

    void on(const std::string& prefix, int status, const std::string& output = "")
    {
        rules.push_back({prefix, status, output});
    }
    bool ran(const std::string& prefix) const
    {
        for (const std::string& c : commands)
            if (c.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
};

struct TempDir {
    boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kx-ossnap-%%%%-%%%%");
    TempDir() { boost::filesystem::create_directories(path); }
    ~TempDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
};

}  // namespace os_snapshot_test
