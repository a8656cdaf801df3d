// The node's outage: which commands count as the node's answer, what the
// hypervisor said of the domain, and the actions put off until the node
// answers, with the release's own bounded look at the node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aerodisk_vm/node_outage.h"
#include "vm_backup_test_support.h"

namespace node_outage_test {

using vm_backup_test::FakeHypervisor;
using vm_backup_test::SleepRecorder;
using Reply = FakeHypervisor::Reply;
using Action = NodeOutage::Action;

const char* const kLost = "error: End of file while reading data: Input/output error\n";

TEST(NodeOutage, AnswersAreCountedOnPositiveEvidenceOnly)
{
    struct Case {
        const char* name;
        Reply reply;
        bool answered, stopped;
    } cases[] = {
        {"success", {0, "Job type: None\n"}, true, false},
        {"a failure of the node's own", {1, "error: failed to get domain 'x'\n"}, true, false},
        {"the domain is not running",
         {1, "error: Requested operation is not valid: domain is not running\n"}, true, true},
        {"virsh lost its connection", {1, kLost}, false, false},
        {"ssh could not connect", {255, "ssh: connect to host n1 port 22: Connection refused\n"}, false, false},
        {"ended by a signal", {128 + 9, ""}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        hv.answer = [&](const std::string&) { return c.reply; };
        NodeOutage node;
        // Text before the command's own output tells nothing about it.
        std::string output = kLost;
        EXPECT_EQ(node.run("virsh x", output), c.reply.status);
        EXPECT_EQ(output, kLost + c.reply.output);
        EXPECT_EQ(node.answers(), c.answered ? 1u : 0u);
        EXPECT_EQ(node.domain_stopped(), c.stopped);
    }
}

TEST(NodeOutage, PutOffActionsAreDoneOnceTheNodeAnsweredSince)
{
    FakeHypervisor hv;
    bool reachable = false;
    hv.answer = [&](const std::string&) { return reachable ? Reply{0, ""} : Reply{1, kLost}; };
    NodeOutage node;
    std::string output;
    node.put_off(Action::GuestAfter);
    node.put_off(Action::Merge, 1);
    node.put_off(Action::Removal, 0);
    // Putting one off again replaces its entry.
    node.put_off(Action::Merge, 1);
    std::vector<std::string> done;
    const auto perform = [&](const NodeOutage::PutOff& e) {
        // The entry is still listed while it is done (a shutdown meanwhile
        // finds it there).
        EXPECT_TRUE(node.is_put_off(e.action, e.disk));
        done.push_back(std::to_string(static_cast<int>(e.action)) + ":" + std::to_string(e.disk));
    };
    node.run("virsh x", output);
    node.perform_answered(perform);
    EXPECT_TRUE(done.empty());
    reachable = true;
    node.run("virsh x", output);
    node.perform_answered(perform);
    EXPECT_EQ(done, (std::vector<std::string>{"0:0", "2:0", "1:1"}));
    EXPECT_FALSE(node.anything_put_off());
}

// At the end of a release nothing else may reach the node: it is looked at
// a few times, through the replaceable sleep, within the bound.
TEST(NodeOutage, TheFinalLookIsBounded)
{
    struct Case {
        const char* name;
        int unreachable_looks;  // looks that fail before the node answers
        std::size_t looks, sleeps;
        bool performed;
    } cases[] = {
        {"the node answers at once", 0, 1, 0, true},
        {"the node answers at the third look", 2, 3, 2, true},
        {"the node never answers", 1000, NodeOutage::kLooks, NodeOutage::kLooks - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        SleepRecorder clock;
        int failing = c.unreachable_looks;
        hv.answer = [&](const std::string&) { return failing-- > 0 ? Reply{1, kLost} : Reply{0, ""}; };
        NodeOutage node;
        node.put_off(Action::Merge, 0);
        node.put_off(Action::Removal, 1);
        std::size_t looks = 0;
        std::vector<std::size_t> performed, given_up;
        node.look_then_perform(
            [&] {
                ++looks;
                std::string output;
                node.run("virsh domblklist", output);
            },
            [&](const NodeOutage::PutOff& e) { performed.push_back(e.disk); },
            [&](const NodeOutage::PutOff& e) { given_up.push_back(e.disk); });
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(clock.sleeps, std::vector<unsigned>(c.sleeps, NodeOutage::kSecondsBetweenLooks * 1000));
        const std::vector<std::size_t> both{0, 1}, none;
        EXPECT_EQ(performed, c.performed ? both : none);
        EXPECT_EQ(given_up, c.performed ? none : both);
        EXPECT_FALSE(node.anything_put_off());
    }
    EXPECT_LE(NodeOutage::kLookSeconds, 10u);
}

}  // namespace node_outage_test
