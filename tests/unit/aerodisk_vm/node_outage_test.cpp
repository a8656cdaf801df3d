// The node's outage: which commands count as the node's answer, what the
// hypervisor said of the domain, and the actions put off until the node
// answers, with the release's own bounded look at the node.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "aerodisk_vm/node_outage.h"
#include "common/kx_sleep.h"
#include "vm_backup_test_support.h"

namespace node_outage_test {

using vm_backup_test::FakeHypervisor;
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
        // A guest agent's own words are no word of the hypervisor's.
        {"the agent says so in libvirt's message",
         {1, "error: internal error: unable to execute QEMU agent command 'guest-exec-status': Requested "
             "operation is not valid: domain is not running\n"},
         true, false},
        {"the agent says so on a line of its own",
         {1, "error: internal error: unable to execute QEMU agent command 'guest-exec-status': x\n"
             "error: Requested operation is not valid: domain is not running\n"},
         true, false},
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
        // finds it there and names what may remain).
        const auto& listed = node.put_off_actions();
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const NodeOutage::PutOff& p) {
            return p.action == e.action && p.disk == e.disk;
        }));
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
// every kSecondsBetweenLooks (through the replaceable sleep), and no look
// and no command of a look outlasts kLookSeconds. The test's clock moves
// with the sleeps and with the time that each look takes.
TEST(NodeOutage, TheFinalLookIsBoundedInTime)
{
    struct Case {
        const char* name;
        int unreachable_looks;  // looks that fail before the node answers
        unsigned look_seconds;  // how long each look takes
        std::size_t looks, sleeps;
        bool performed;
    } cases[] = {
        {"the node answers at once", 0, 0, 1, 0, true},
        {"the node answers at the third look", 2, 0, 3, 2, true},
        {"the node never answers", 1000, 0, NodeOutage::kLooks, NodeOutage::kLooks - 1, false},
        // Looks at 0 s and 5 s; one at 10 s would outlast the bound.
        {"each look waits 3 s before it fails", 1000, 3, 2, 1, false},
        // The first look is ended with the bound; no second command starts.
        {"the node drops every packet", 1000, 60, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        std::chrono::steady_clock::time_point now;
        std::vector<unsigned> sleeps;
        korvanex_common::set_sleep_function([&](unsigned ms) {
            sleeps.push_back(ms);
            now += std::chrono::milliseconds(ms);
        });
        int failing = c.unreachable_looks;
        hv.answer = [&](const std::string&) {
            now += std::chrono::seconds(c.look_seconds);
            return failing-- > 0 ? Reply{1, kLost} : Reply{0, ""};
        };
        NodeOutage node;
        node.set_clock([&] { return now; });
        node.put_off(Action::Merge, 0);
        node.put_off(Action::Removal, 1);
        std::size_t looks = 0;
        std::vector<std::size_t> performed, given_up;
        node.look_then_perform(
            [&] {
                ++looks;
                std::string output;
                node.run("virsh domblklist", output);
                // A command after the bound is not started, and is no answer.
                if (c.look_seconds >= NodeOutage::kLookSeconds) {
                    EXPECT_EQ(node.run("virsh domblklist", output), 128 + SIGTERM);
                }
            },
            [&](const NodeOutage::PutOff& e) { performed.push_back(e.disk); },
            [&](const NodeOutage::PutOff& e) { given_up.push_back(e.disk); });
        korvanex_common::set_sleep_function(nullptr);
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(sleeps, std::vector<unsigned>(c.sleeps, NodeOutage::kSecondsBetweenLooks * 1000));
        const std::vector<std::size_t> both{0, 1}, none;
        EXPECT_EQ(performed, c.performed ? both : none);
        EXPECT_EQ(given_up, c.performed ? none : both);
        EXPECT_FALSE(node.anything_put_off());
        if (c.look_seconds >= NodeOutage::kLookSeconds) {
            EXPECT_EQ(hv.commands.size(), 1u);
        }
    }
}

}  // namespace node_outage_test
