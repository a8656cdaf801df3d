// The command seam: the real shell unless a replacement is set, and back to
// the real shell when the replacement is cleared.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/replaceable_command_runner.h"

namespace replaceable_command_runner_test {

TEST(ReplaceableCommandRunner, RunsTheShellOrTheReplacement)
{
    kx_utils_common::ReplaceableCommandRunner runner;
    std::vector<std::string> seen;
    std::string output = "kept ";

    EXPECT_EQ(runner.run("echo real; exit 3", output), 3);
    EXPECT_EQ(output, "kept real\n");

    runner.replace([&seen](const std::string& command, std::string& out) {
        seen.push_back(command);
        out += "played";
        return 7;
    });
    output.clear();
    EXPECT_EQ(runner.run("echo real", output), 7);
    EXPECT_EQ(output, "played");
    EXPECT_EQ(seen, std::vector<std::string>{"echo real"});

    runner.replace(nullptr);
    output.clear();
    EXPECT_EQ(runner.run("echo again", output), 0);
    EXPECT_EQ(output, "again\n");
    EXPECT_EQ(seen, std::vector<std::string>{"echo real"});
}

}  // namespace replaceable_command_runner_test
