// Start-up pieces, version parsing, archiving and pool mounting of the VM
// module.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/kx_sleep.h"
#include "rest_test_support.h"

namespace vm_entry_module_test {

using rest_test::FakeVair;
using rest_test::LogCapture;

// The basename of argv[0] is placed under /opt/korvanex/log with ".log" added. A null, empty or
// bare "/" argument has no basename, so the module's own name is used instead.
TEST(ModuleEntry, LogFilePathFollowsTheProgramName)
{
    const struct {
        const char* argv0;
        const char* expected;
    } cases[] = {
        {"/opt/korvanex/modules/kx_module_aerodisk-vm", "/opt/korvanex/log/kx_module_aerodisk-vm.log"},
        {"./kx_link", "/opt/korvanex/log/kx_link.log"},
        {"kx_bare", "/opt/korvanex/log/kx_bare.log"},
        {"", "/opt/korvanex/log/kx_module_aerodisk-vm.log"},
        {nullptr, "/opt/korvanex/log/kx_module_aerodisk-vm.log"},
        {"/", "/opt/korvanex/log/kx_module_aerodisk-vm.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(module_log_file_path(c.argv0), c.expected) << (c.argv0 ? c.argv0 : "(null)");
}

// These flags are the capabilities that make_module_options reports, together with the exact
// version text of the module.
TEST(ModuleEntry, CapabilitiesAndVersion)
{
    const KxModuleOptions o = make_module_options();
    EXPECT_TRUE(o.supports_incremental && o.supports_differential && o.supports_deduplication &&
                o.supports_archiving && o.one_backup_at_a_time);
    EXPECT_FALSE(o.supports_autonomous || o.set_to_numeric);
    EXPECT_EQ(o.restriction_list_path, "/opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm");
    KxModuleAeroDiskVm module(o);
    EXPECT_EQ(module.get_full_module_version(), "2.1.0.7337b0d");
}

// The result is 0 on success and 1 on failure. Three numbers are needed, separated by '.' or '_'.
// Blanks around the parts are allowed, and text after the third number, such as "-beta", is
// ignored. Two parts, an empty part, a sign, or a part too large to store all fail.
TEST(ModuleEntry, PlatformVersionParsing)
{
    const struct {
        const char* text;
        int result;
        unsigned major, minor, patch;
    } cases[] = {
        {"3.7.1", 0, 3, 7, 1},        {"3.7.1-beta", 0, 3, 7, 1}, {" 3 . 8 . 0", 0, 3, 8, 0},
        {"10_20_30", 0, 10, 20, 30},  {"3.7", 1, 0, 0, 0},        {"latest", 1, 0, 0, 0},
        {"", 1, 0, 0, 0},             {"3..7.1", 1, 0, 0, 0},     {"-3.7.1", 1, 0, 0, 0},
        {"99999999999.1.1", 1, 0, 0, 0},
    };
    LogCapture log;
    KxModuleAeroDiskVm module(make_module_options());
    for (const auto& c : cases) {
        vair_version v;
        // ASSERT stops on a wrong result. The parts are only compared after a success.
        ASSERT_EQ(module.parse_aerodisk_version(c.text, v), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        }
    }
}

// Sleeping is replaced with a no-op, so task polling returns at once, even the 300 polls of a
// timeout. One log capture spans the whole test.
class Archiving : public ::testing::Test {
protected:
    LogCapture log;
    void SetUp() override { korvanex_common::set_sleep_function([](unsigned) {}); }
    void TearDown() override { korvanex_common::set_sleep_function(nullptr); }

    // Runs make_archiving for VM vm-7 ("web") against a fake with `scenario_extra`.
    std::unique_ptr<FakeVair> run(const std::string& version, const std::string& task_states)
    {
        // The fake returns the given version, one VM vm-7 named web, and the task states for the
        // deletion. The fake is returned so that its recorded requests can still be read after the
        // module is gone.
        auto vair = std::make_unique<FakeVair>(R"({"version": ")" + version +
                                               R"(", "vms": [{"id": "vm-7", "name": "web"}], "task_states": )" +
                                               task_states + "}");
        KxModuleAeroDiskVm module(make_module_options());
        module.config = rest_test::settings_for(*vair);
        module.options.resource = "vm-7";
        module.vm_config.id = "vm-7";
        module.vm_config.name = "web";
        module.make_archiving();
        return vair;
    }

    // The bodies of the delete POSTs, in the order they were sent.
    static std::vector<std::string> deletions(const FakeVair& vair)
    {
        std::vector<std::string> bodies;
        for (const auto& r : vair.requests())
            if (r.method == "POST" && r.path == "/api/v2/virtual-machines/delete")
                bodies.push_back(r.body);
        return bodies;
    }
};

// On 3.7.1, each run sends exactly one delete, which keeps the disks with "disk": "no". State 3
// logs success, 2 logs warnings, 4 logs an error, and a task that stays at 0 ends in the timeout.
TEST_F(Archiving, DeletesTheVmKeepingItsDisksAndFollowsTheTask)
{
    const struct {
        const char* states;
        const char* outcome;
    } cases[] = {
        {"[3]", "VM removal completed successfully"},
        {"[0, 0, 2]", "VM removal completed with warnings"},
        {"[4]", "Error of VM removal. Check Aerodisk VAIR logs"},
        {"[0]", "Didn't get task state \"Completed\", stop waiting due timeout 300 sec... "},
    };
    for (const auto& c : cases) {
        auto vair = run("3.7.1", c.states);
        const auto bodies = deletions(*vair);
        ASSERT_EQ(bodies.size(), 1u) << c.states;
        EXPECT_EQ(bodies[0], R"({"disk": "no", "id": "vm-7"})");
        EXPECT_TRUE(log.has(c.outcome)) << c.states << log.all();
    }
}

// Version 3.9.0 fails the client check, so no delete is sent. The failure is logged with the full
// function signature.
TEST_F(Archiving, RefusedPlatformDeletesNothing)
{
    auto vair = run("3.9.0", "[3]");
    EXPECT_TRUE(deletions(*vair).empty());
    EXPECT_TRUE(log.has("virtual void KxModuleAeroDiskVm::make_archiving(): failed to check client"));
}

// Values with no special characters stay bare; any other value is single-quoted, and an embedded
// quote is written as '\''. The node and the pool are quoted separately around ":/".
TEST(PoolMounting, CommandLinesQuoteEveryValue)
{
    EXPECT_EQ(mount_pool_command("node1", "pool1", "/vair/ARDFS/pool1"),
              "/bin/mount -t glusterfs node1:/pool1 /vair/ARDFS/pool1");
    EXPECT_EQ(mount_pool_command("node 1", "p;rm -rf /", "/mnt/a'b"),
              "/bin/mount -t glusterfs 'node 1':/'p;rm -rf /' '/mnt/a'\\''b'");
    EXPECT_EQ(umount_pool_command("/vair/ARDFS/pool1"), "/bin/umount -lf /vair/ARDFS/pool1");
    EXPECT_EQ(umount_pool_command("/mnt/$(reboot)"), "/bin/umount -lf '/mnt/$(reboot)'");
}

// Any command containing "fails" gets exit status 32 and an error text, so failures can be chosen
// by pool name or path.
TEST(PoolMounting, MountAndUnmountThroughTheRunner)
{
    namespace fs = boost::filesystem;
    LogCapture log;
    const fs::path root = fs::temp_directory_path() / fs::unique_path("kx-pools-%%%%-%%%%");
    fs::create_directories(root / "empty");
    fs::create_directories(root / "busy");
    std::ofstream((root / "busy" / "file").string()) << "x";

    std::vector<std::string> commands;
    set_module_command_runner([&commands](const std::string& command, std::string& output) {
        commands.push_back(command);
        if (command.find("fails") != std::string::npos) {
            output += "mount: permission denied";
            return 32;
        }
        return 0;
    });

    KxModuleAeroDiskVm module(make_module_options());
    // With no recorded mounts, nothing is run and nothing is logged.
    module.umount_pools();
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(log.all(), "");

    // A failure returns 1 and logs the pool, the command and the command's output.
    EXPECT_EQ(module.mount_pool("fails", "/mnt/x"), 1);
    EXPECT_TRUE(log.has("Can't mount pool: fails") && log.has("Can't execute command: /bin/mount") &&
                log.has("mount: permission denied"));
    EXPECT_EQ(module.mount_pool("pool1", "/mnt/x"), 0);
    // A successful mount_pool does not add an entry to pool_mounts.
    EXPECT_TRUE(module.pool_mounts.empty());

    // An unmount failure and a directory that cannot be removed are reported
    // and the walk goes on; an empty directory is removed.
    module.pool_mounts = {{"a", (root / "fails").string()}, {"b", (root / "busy").string()},
                          {"c", (root / "empty").string()}};
    // "a" fails to unmount and is logged, and the walk goes on. "b" unmounts, but its directory
    // still holds a file and stays. "c" unmounts and its directory is removed, so its unmount is
    // the last command.
    module.umount_pools();
    EXPECT_TRUE(log.has("Can't unmount pool: 'a' from " + (root / "fails").string()));
    EXPECT_TRUE(fs::exists(root / "busy" / "file"));
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_EQ(commands.back(), "/bin/umount -lf " + (root / "empty").string());

    // The default runner is restored so that later tests run real commands again.
    set_module_command_runner(nullptr);
    fs::remove_all(root);
}

}  // namespace vm_entry_module_test
