// External snapshots and their merge, against a scripted hypervisor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/kx_utils_common.h"
#include "vm_backup_test_support.h"

namespace {

using vm_backup_test::FakeHypervisor;
using vm_backup_test::LogCapture;
using Reply = FakeHypervisor::Reply;

const std::string DOMBLKLIST =
    "Type   Device   Target   Source\n"
    "------------------------------------\n"
    "file\tdisk\tvda\t/vair/nfs/d1.img\n"
    "  network   disk  vdb     pool1/disk2  \n"
    "file     cdrom  hda  /iso/x.iso\n"
    "file disk ../../etc /vair/odd.img\n"
    "\n";

struct Module : KxModuleAeroDiskVm {
    Module() : KxModuleAeroDiskVm(KxModuleOptions{})
    {
        options.tmp_operation_directory = "/tmp/op";
        options.archive_name = "arch1";
        vm_config.name = "vm-1";
        vm_node = kx_utils_common::get_nodename();
        for (const char* source : {"/vair/nfs/d1.img", "pool1/disk2"}) {
            disk d;
            d.source = source;
            d.name = source;
            vm_config.disks.push_back(d);
        }
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VmSnapshots, EveryDiskGetsAnOverlay)
{
    FakeHypervisor hv;
    hv.answer = [](const std::string& cmd) -> Reply {
        return {0, has(cmd, "domblklist") ? DOMBLKLIST : ""};
    };
    Module m;
    EXPECT_EQ(m.create_kvm_snapshots(), 0);
    EXPECT_EQ(hv.commands,
              (std::vector<std::string>{
                  "ssh root@" + m.vm_node + " test -d /tmp/op",
                  "LANG=C /usr/bin/virsh -c qemu:///system -q domblklist vm-1 --details ",
                  "LANG=C /usr/bin/virsh -c qemu:///system  snapshot-create-as --domain vm-1 arch1"
                  " --diskspec vda,file=/tmp/op/vda.arch1.qcow2,snapshot=external "
                  " --diskspec vdb,file=/tmp/op/vdb.arch1.qcow2,snapshot=external "
                  " --disk-only --quiesce --atomic --no-metadata"}));
    ASSERT_EQ(m.snapshot_disks.size(), 2u);
    EXPECT_EQ(m.snapshot_disks[1].type, "network");
    EXPECT_EQ(m.snapshot_disks[1].device, "disk");
    EXPECT_EQ(m.snapshot_disks[1].target, "vdb");
    EXPECT_EQ(m.snapshot_disks[1].source, "/tmp/op/vdb.arch1.qcow2");
}

TEST(VmSnapshots, FailuresBeforeAndOfTheSnapshot)
{
    struct Case {
        const char* name;
        int dir_test, mkdir, domblk, snapshot;
        std::vector<std::string> vm_sources;
        bool snapshot_runs;
        std::string log_part;
    } cases[] = {
        {"a VM disk missing from the list", 0, 0, 0, 0, {"/vair/nfs/d1.img", "/vair/other.img"}, false,
         "'/vair/other.img' ("},
        {"a VM without disks", 0, 0, 0, 0, {}, false, "no disk to snapshot"},
        {"a disk target that is not one path component", 0, 0, 0, 0, {"/vair/nfs/d1.img", "/vair/odd.img"}, false,
         "wrong target '../../etc'"},
        {"work directory not creatable", 1, 1, 0, 0, {"/vair/nfs/d1.img"}, false,
         "Create it manually to perform a backup"},
        {"block-device list unreadable", 0, 0, 1, 0, {"/vair/nfs/d1.img"}, false, "can't get domblklist of VM."},
        {"snapshot command fails", 0, 0, 0, 1, {"/vair/nfs/d1.img"}, true, "Command was: LANG=C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, " test -d "))
                return {c.dir_test, ""};
            if (has(cmd, " mkdir "))
                return {c.mkdir, ""};
            if (has(cmd, "domblklist"))
                return {c.domblk, DOMBLKLIST};
            return {c.snapshot, "error: x"};
        };
        Module m;
        m.vm_config.disks.clear();
        for (const std::string& s : c.vm_sources) {
            disk d;
            d.source = d.name = s;
            m.vm_config.disks.push_back(d);
        }
        LogCapture log;
        EXPECT_EQ(m.create_kvm_snapshots(), 6);
        EXPECT_EQ(hv.matching("snapshot-create-as").size() == 1, c.snapshot_runs);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        if (!c.snapshot_runs) {
            EXPECT_TRUE(m.snapshot_disks.empty());
        }
    }
}

TEST(VmSnapshots, MissingWorkDirectoryIsCreated)
{
    FakeHypervisor hv;
    hv.answer = [](const std::string& cmd) -> Reply {
        if (has(cmd, " test -d "))
            return {1, ""};
        return {0, has(cmd, "domblklist") ? DOMBLKLIST : ""};
    };
    Module m;
    m.vm_node = "node-b";
    m.config.local_backup_admin = "admin";
    EXPECT_EQ(m.create_kvm_snapshots(), 0);
    EXPECT_EQ(hv.matching("mkdir"), (std::vector<std::string>{"ssh admin@node-b mkdir /tmp/op"}));
    EXPECT_EQ(hv.matching("snapshot-create-as").at(0).rfind(
                  "LANG=C /usr/bin/virsh -c qemu+ssh://admin@node-b/system  snapshot-create-as", 0),
              0u);
}

TEST(VmSnapshots, ReleaseMergesEachDiskAndKeepsAnOverlayWhoseMergeFailed)
{
    struct Case {
        const char* name;
        int commit_vdb, remove_vda;
        bool release_ok;
        std::vector<std::string> removed;
    } cases[] = {
        {"all merged", 0, 0, true, {"/tmp/op/vda.arch1.qcow2", "/tmp/op/vdb.arch1.qcow2"}},
        {"merge of vdb fails", 1, 0, false, {"/tmp/op/vda.arch1.qcow2"}},
        {"removal of vda fails", 0, 1, true, {"/tmp/op/vda.arch1.qcow2", "/tmp/op/vdb.arch1.qcow2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        std::vector<std::string> removed;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "blockcommit vm-1 vdb"))
                return {c.commit_vdb, "error: block commit failed"};
            if (has(cmd, "/bin/rm -rf ")) {
                removed.push_back(cmd.substr(cmd.find("-rf ") + 4, cmd.size() - cmd.find("-rf ") - 5));
                return {has(cmd, "vda") ? c.remove_vda : 0, ""};
            }
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"file", "disk", "vda", "/tmp/op/vda.arch1.qcow2"},
                            {"network", "disk", "vdb", "/tmp/op/vdb.arch1.qcow2"}};
        m.snapshots_made = true;
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.release_ok);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(hv.matching("blockcommit").size(), 2u);
        if (c.commit_vdb) {
            EXPECT_TRUE(has(log.text(), "disk vdb of VM vm-1 still runs on the overlay /tmp/op/vdb.arch1.qcow2"))
                << log.text();
        }
        // A second release (the shutdown handler) does not merge again.
        hv.commands.clear();
        EXPECT_TRUE(m.release_resource_after_backup());
        EXPECT_TRUE(hv.commands.empty());
    }
    EXPECT_EQ(Module().commit_kvm_snapshots(), 0);
}

TEST(VmSnapshots, ReleaseAfterAnUnfinishedSnapshotMergesExactlyTheDisksOnOverlaysOfThisRun)
{
    const std::string vda_overlay = "/tmp/op/vda.arch1.qcow2", vdb_overlay = "/tmp/op/vdb.arch1.qcow2";
    auto listing = [](const std::string& vda, const std::string& vdb) {
        return "file disk vda " + vda + "\nnetwork disk vdb " + vdb + "\nfile cdrom hda /iso/x.iso\n";
    };
    struct Case {
        const char* name;
        int list_status;
        std::string list;
        std::vector<std::string> merged;
        bool release_ok;
        std::string log_part;
    } cases[] = {
        {"both switched", 0, listing(vda_overlay, vdb_overlay), {"vda", "vdb"}, true, "disk vda runs on the overlay"},
        {"only vdb switched", 0, listing("/vair/nfs/d1.img", vdb_overlay), {"vdb"}, true,
         "disk vda does not run on an overlay of this run"},
        {"none switched", 0, listing("/vair/nfs/d1.img", "pool1/disk2"), {}, true, "nothing to merge"},
        {"an overlay of another run", 0, listing("/tmp/op/vda.other.qcow2", "pool1/disk2"), {}, true,
         "nothing to merge"},
        {"list unreadable", 1, "", {}, false, "disk vdb of VM vm-1 may run on the overlay " + vdb_overlay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "domblklist"))
                return {c.list_status, c.list};
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"file", "disk", "vda", vda_overlay}, {"network", "disk", "vdb", vdb_overlay}};
        m.snapshot_command_started = true;
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.release_ok);
        std::vector<std::string> merged, removed;
        for (const std::string& cmd : hv.matching("blockcommit vm-1 "))
            merged.push_back(cmd.substr(cmd.find("vm-1 ") + 5, 3));
        for (const std::string& cmd : hv.matching("/bin/rm -rf "))
            removed.push_back(cmd.substr(cmd.find("-rf ") + 4, cmd.size() - cmd.find("-rf ") - 5));
        EXPECT_EQ(merged, c.merged);
        std::vector<std::string> expected_removed;
        for (const std::string& target : c.merged)
            expected_removed.push_back("/tmp/op/" + target + ".arch1.qcow2");
        EXPECT_EQ(removed, expected_removed);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();

        // A second release asks again only when the first could not find out.
        hv.commands.clear();
        m.release_resource_after_backup();
        EXPECT_EQ(hv.matching("domblklist").empty(), c.list_status == 0);
        EXPECT_TRUE(hv.matching("blockcommit").empty());
    }
}

TEST(VmSnapshots, ReleaseWithoutSnapshotsRunsNothing)
{
    FakeHypervisor hv;
    Module m;
    m.snapshot_disks = {{"file", "disk", "vda", "/tmp/op/vda.arch1.qcow2"}};
    EXPECT_TRUE(m.release_resource_after_backup());
    EXPECT_TRUE(hv.commands.empty());
}

}  // namespace
