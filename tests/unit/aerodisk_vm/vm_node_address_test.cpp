// The node of a VM as vAIR names it: only a host name or an IP address
// literal reaches virsh's connection URI and the ssh target; anything else
// is refused before any command is run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_node_address.h"
#include "vm_backup_test_support.h"

namespace vm_node_address_test {

namespace {

using vm_backup_test::FakeHypervisor;
using vm_backup_test::LogCapture;
using vm_backup_test::SleepRecorder;

TEST(VmNodeAddress, HostNamesAndAddressLiteralsOnly)
{
    struct Case {
        std::string node;
        bool usable;
        std::string connection;  // connection_piece for admin "root"
    } cases[] = {
        {"node2", true, "+ssh://root@node2"},
        {"node-b.cluster_1.local", true, "+ssh://root@node-b.cluster_1.local"},
        {"10.0.0.7", true, "+ssh://root@10.0.0.7"},
        {"fe80::1", true, "+ssh://root@'[fe80::1]'"},
        {"2001:db8::a:7", true, "+ssh://root@'[2001:db8::a:7]'"},
        {"node2/system?command=/tmp/x&x=", false, ""},
        {"node-b/system?command=/tmp/x&x=", false, ""},
        {"node2?keyfile=/tmp/k", false, ""},
        {"-oProxyCommand=x", false, ""},
        {"-node", false, ""},
        {"", false, ""},
        {"node 2", false, ""},
        {"node2\n", false, ""},
        {"user@node2", false, ""},
        {"[fe80::1]", false, ""},
        {"fe80::1%eth0", false, ""},
        {std::string("node2\0x", 7), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(vm_node_address::is_host_or_ip(c.node), c.usable);
        if (c.usable) {
            EXPECT_EQ(vm_commands::connection_piece(c.node, "this-node", "root"), c.connection);
        }
    }
}

struct Module : KxModuleAeroDiskVm {
    Module() : KxModuleAeroDiskVm(KxModuleOptions{})
    {
        options.tmp_operation_directory = "/tmp/op";
        options.archive_name = "arch1";
        vm_config.name = "vm-1";
        vm_node = "node2/system?command=/tmp/x&x=";
        disk d;
        d.source = "/vair/nfs/d1.img";
        d.name = "d1";
        vm_config.disks.push_back(d);
        snapshot_disks.push_back({"file", "disk", "vda", "/tmp/op/vda.arch1.qcow2"});
    }
};

// Each step that talks to the VM's node refuses a node that is no address,
// with an Error naming the VM and the node, and runs nothing.
TEST(VmNodeAddress, NoCommandRunsWithAnotherNode)
{
    FakeHypervisor hv;
    SleepRecorder clock;
    LogCapture log;
    Module m;
    unsigned timeout = 5;
    std::vector<domblklist> rows;
    bool merge_failed = false;
    EXPECT_EQ(m.kvm_run_script_inside_vm("/usr/bin/test", "-f /x", timeout), 1);
    EXPECT_EQ(m.kvm_run_script_inside_vm("/opt/s.sh", "before", timeout), 1);
    EXPECT_EQ(m.get_VM_domblklist(rows, true), 1);
    EXPECT_EQ(m.create_kvm_snapshots(), 6);
    EXPECT_EQ(m.commit_kvm_snapshots(merge_failed), 6);
    EXPECT_TRUE(merge_failed);
    EXPECT_TRUE(hv.commands.empty()) << hv.commands.at(0);
    EXPECT_NE(log.text().find("VM 'vm-1' runs on the node 'node2/system?command=/tmp/x&x=', which is neither"),
              std::string::npos)
        << log.text();
}

}  // namespace

}  // namespace vm_node_address_test
