// Running a program inside the guest: start, polls, time-out and results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/machine_identity.h"
#include "vm_backup_test_support.h"

namespace vm_guest_script_test {

namespace {

using vm_backup_test::FakeHypervisor;
using vm_backup_test::LogCapture;
using vm_backup_test::SleepRecorder;

// Status replies used by several cases: finished with exit code 0, and still running.
const std::string EXITED0 = "{\"return\":{\"exitcode\":0,\"exited\":true}}";
const std::string RUNNING = "{\"return\":{\"exited\":false}}";

struct Case {
    const char* name;
    int start_status;
    std::string start_reply;
    std::vector<std::string> status_replies;  // one per poll; the last repeats
    unsigned timeout;
    // Result of kvm_run_script_inside_vm: the cases show 0 only for exit code 0, and 1 for every
    // failure, exit code 3 included.
    int expected;
    // Number of guest-exec-status commands the fake should see.
    std::size_t polls;
    // Durations handed to the sleep function, in order, as SleepRecorder records them.
    std::vector<unsigned> sleeps;
    std::string log_part;  // a text the log must hold ("" for none)
};

TEST(VmGuestScript, StartPollAndResult)
{
    const std::string pid_reply = "{\"return\":{\"pid\":77}}";
    // Traced for the first case: start, sleep 10, poll (running), sleep 1000, poll (running),
    // sleep 1000, poll (exited 0), which gives 3 polls. With timeout 3 there is one more sleep
    // after the third running poll and then a time-out without a fourth poll. Timeout 0 still
    // polls once. When the start fails or has no pid, there is no sleep and no poll.
    const Case cases[] = {
        {"exits 0 at the third poll", 0, pid_reply, {RUNNING, RUNNING, EXITED0}, 5, 0, 3, {10, 1000, 1000}, ""},
        {"exit code 3", 0, pid_reply, {"{\"return\":{\"exitcode\":3,\"exited\":true}}"}, 5, 1, 1, {10},
         "Internal VM script returned: 3"},
        {"members in another order and spacing", 0, pid_reply, {"{ \"return\": { \"exited\": true, \"exitcode\": 0 } }"},
         5, 0, 1, {10}, ""},
        {"exited without exit code", 0, pid_reply, {"{\"return\":{\"exited\":true}}"}, 5, 1, 1, {10},
         "no exit code"},
        {"runs past the time-out", 0, pid_reply, {RUNNING}, 3, 1, 3, {10, 1000, 1000, 1000},
         "Internal VM script execution timed out"},
        {"time-out 0 polls once", 0, pid_reply, {RUNNING}, 0, 1, 1, {10}, "Internal VM script execution timed out"},
        {"agent unreachable", 1, "error: Guest agent is not responding", {EXITED0}, 5, 1, 0, {},
         "Can't execute script inside VM. /usr/bin/virsh returned: 1"},
        {"no process id", 0, "{\"return\":{}}", {EXITED0}, 5, 1, 0, {}, "returned no process id"},
        {"status request fails", 0, pid_reply, {"x"}, 5, 1, 1, {10}, "Can't get exec status of running script."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        SleepRecorder clock;
        std::size_t polls = 0;
        hv.answer = [&](const std::string& cmd) -> FakeHypervisor::Reply {
            if (cmd.find("guest-exec-status") != std::string::npos) {
                // The index stops at the last reply, so a one-reply list answers every poll.
                const std::string& r = c.status_replies[std::min(polls, c.status_replies.size() - 1)];
                ++polls;
                // The reply "x" also makes the command exit with status 1, which drives the
                // "status request fails" case.
                return {r == "x" ? 1 : 0, r};
            }
            // Any other command is taken to be the guest-exec start.
            return {c.start_status, c.start_reply};
        };
        KxModuleAeroDiskVm module{KxModuleOptions{}};
        module.vm_config.name = "vm-1";
        module.vm_node = kx_utils_common::get_nodename();
        unsigned timeout = c.timeout;
        LogCapture log;
        EXPECT_EQ(module.kvm_run_script_inside_vm("/opt/s.sh", "before", timeout), c.expected);
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        // The timeout is passed by reference and must come back unchanged.
        EXPECT_EQ(timeout, c.timeout);
        if (!c.log_part.empty()) {
            EXPECT_NE(log.text().find(c.log_part), std::string::npos) << log.text();
        } else {
            // When no log text is expected, the log must hold no "Error" at all.
            EXPECT_EQ(log.text().find("Error"), std::string::npos) << log.text();
        }
        if (c.polls > 0) {
            // commands[0] is the start request; commands[1] is the first status request, which
            // carries pid 77 from pid_reply.
            EXPECT_EQ(hv.commands.at(1),
                      "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system  qemu-agent-command vm-1 "
                      "'{\"execute\":\"guest-exec-status\", \"arguments\":{\"pid\":77}}'");
        }
    }
}

// On another node the URI becomes qemu+ssh with local_backup_admin as the user. The whole request
// is wrapped in single quotes for the shell, so the ' in the path is written as '\''.
TEST(VmGuestScript, StartCommandOnAnotherNodeQuotesTheRequest)
{
    FakeHypervisor hv;
    SleepRecorder clock;
    hv.answer = [](const std::string& cmd) -> FakeHypervisor::Reply {
        if (cmd.find("guest-exec-status") != std::string::npos)
            return {0, EXITED0};
        return {0, "{\"return\":{\"pid\":5}}"};
    };
    KxModuleAeroDiskVm module{KxModuleOptions{}};
    module.vm_config.name = "vm-1";
    module.vm_node = "node-elsewhere";
    module.config.local_backup_admin = "backup";
    unsigned timeout = 5;
    EXPECT_EQ(module.kvm_run_script_inside_vm("/opt/it's.sh", "before", timeout), 0);
    EXPECT_EQ(hv.commands.at(0),
              "LANG=C LC_ALL=C /usr/bin/virsh -c qemu+ssh://backup@node-elsewhere/system qemu-agent-command vm-1 "
              "'{\"execute\":\"guest-exec\", \"arguments\":{\"path\":\"/opt/it'\\''s.sh\",\"arg\":[\"before\"]}}'");
}

TEST(VmGuestScript, ProbeForTheDefaultScriptIsQuiet)
{
    FakeHypervisor hv;
    SleepRecorder clock;
    hv.answer = [](const std::string& cmd) -> FakeHypervisor::Reply {
        if (cmd.find("guest-exec-status") != std::string::npos)
            return {0, "{\"return\":{\"exitcode\":1,\"exited\":true}}"};
        return {0, "{\"return\":{\"pid\":5}}"};
    };
    KxModuleAeroDiskVm module{KxModuleOptions{}};
    module.vm_config.name = "vm-1";
    module.vm_node = kx_utils_common::get_nodename();
    unsigned timeout = 1;
    LogCapture log;
    // An exit code of 1 from this call returns 1, like any failure, but the log must stay empty.
    EXPECT_EQ(module.kvm_run_script_inside_vm("/usr/bin/test", "-f /opt/korvanex/scripts/aerodisk-vm.sh", timeout), 1);
    EXPECT_EQ(log.text(), "");
    // The argument text is split at its space into two "arg" elements.
    EXPECT_NE(hv.commands.at(0).find("\"arg\":[\"-f\", \"/opt/korvanex/scripts/aerodisk-vm.sh\"]"), std::string::npos);
}

}  // namespace

}  // namespace vm_guest_script_test
