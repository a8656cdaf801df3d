// Guest-agent requests and replies.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/guest_agent.h"

namespace vm_guest_agent_test {

namespace {

using namespace guest_agent;

TEST(VmGuestAgent, ArgumentListAndRequests)
{
    struct Case {
        std::string args, expected;
    } cases[] = {
        {"before", "\"before\""},
        {"-f /opt/korvanex/scripts/aerodisk-vm.sh", "\"-f\", \"/opt/korvanex/scripts/aerodisk-vm.sh\""},
        {"a  b", "\"a\", \"\", \"b\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say\", \"\\\"hi\\\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(argument_list(c.args), c.expected) << c.args;

    EXPECT_EQ(exec_request("/s.sh", argument_list("before")),
              "{\"execute\":\"guest-exec\", \"arguments\":{\"path\":\"/s.sh\",\"arg\":[\"before\"]}}");
    EXPECT_EQ(exec_status_request(1234), "{\"execute\":\"guest-exec-status\", \"arguments\":{\"pid\":1234}}");

    // Awkward paths and arguments still give a request that parses to them.
    const std::string path = "C:\\dir\\\"x\".bat";
    // Parsing the request back with boost::json checks the escaping by round trip: backslashes and
    // quotes in the path and in the arguments must come back unchanged, and "a\"b c\\" splits at
    // its one space into a"b and c\.
    const boost::json::value v = boost::json::parse(exec_request(path, argument_list("a\"b c\\")));
    EXPECT_EQ(v.at("arguments").at("path").as_string(), path);
    EXPECT_EQ(v.at("arguments").at("arg").as_array(), (boost::json::array{"a\"b", "c\\"}));
}

TEST(VmGuestAgent, ExecReplies)
{
    long long pid = 0;
    // Blank lines after the JSON reply are accepted.
    EXPECT_TRUE(parse_exec_pid("{\"return\":{\"pid\":4711}}\n\n", pid));
    EXPECT_EQ(pid, 4711);
    // Text before the reply is skipped, even when it holds braces as in "{y}", and spaces inside
    // the JSON are allowed, so the pid read here is 12.
    EXPECT_TRUE(parse_exec_pid("warning: x {y}\n{ \"return\" : { \"pid\" : 12 } }", pid));
    EXPECT_EQ(pid, 12);
    // Each of these gives false: empty output, a plain error line, a return with no pid, a pid
    // written as a string, and an error object in place of return.
    for (const char* bad : {"", "error: agent not responding", "{\"return\":{}}", "{\"return\":{\"pid\":\"7\"}}",
                            "{\"error\":{\"class\":\"GenericError\"}}"})
        EXPECT_FALSE(parse_exec_pid(bad, pid)) << bad;
}

TEST(VmGuestAgent, StatusRepliesAreReadByMemberName)
{
    struct Case {
        std::string reply;
        bool parsed, exited, has_code;
        // Only checked when has_code is true.
        long long code;
    } cases[] = {
        {"{\"return\":{\"exitcode\":0,\"exited\":true}}", true, true, true, 0},
        {"{\"return\":{\"exited\":true,\"exitcode\":3}}", true, true, true, 3},
        {"{ \"return\" : { \"exited\" : true , \"exitcode\" : 0 } }\n", true, true, true, 0},
        {"{\"return\":{\"exited\":false}}", true, false, false, 0},
        {"{\"return\":{\"exited\":true}}", true, true, false, 0},
        {"{\"return\":{\"exited\":true,\"signal\":9}}", true, true, false, 0},
        {"{\"return\":{\"exited\":\"true\",\"exitcode\":0}}", true, false, true, 0},
        {"not json", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ExecStatus st;
        ASSERT_EQ(parse_exec_status(c.reply, st), c.parsed);
        // After a failed parse the fields of st are not checked; only the false result is tested.
        if (!c.parsed)
            continue;
        EXPECT_EQ(st.exited, c.exited);
        EXPECT_EQ(st.has_exit_code, c.has_code);
        if (c.has_code) {
            EXPECT_EQ(st.exit_code, c.code);
        }
    }
}

}  // namespace

}  // namespace vm_guest_agent_test
