// External snapshots and their merge, against a scripted hypervisor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <map>
#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/machine_identity.h"
#include "vm_backup_test_support.h"

namespace vm_snapshot_merge_test {

namespace {

using vm_backup_test::FakeHypervisor;
using vm_backup_test::LogCapture;
using Reply = FakeHypervisor::Reply;

const std::string DOMBLKLIST =
    "Type   Device   Target   Source\n"
    "------------------------------------\n"
    "file\tdisk\tvda\t/vair/nfs/d1.img\n"
    "  network   disk  vdb     pool1/disk2\n"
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

// DOMBLKLIST once the snapshot has switched vda and vdb to their overlays
// in `tmp` (archive arch1).
std::string switched(const std::string& tmp)
{
    return "file\tdisk\tvda\t" + tmp + "/vda.arch1.qcow2\n  network   disk  vdb     " + tmp +
           "/vdb.arch1.qcow2\nfile     cdrom  hda  /iso/x.iso\nfile disk ../../etc /vair/odd.img\n";
}

// A hypervisor whose block-device list is DOMBLKLIST until the snapshot
// command, and then `switched`; `other` answers everything else.
std::function<Reply(const std::string&)> snapshotting(const std::string& tmp, std::function<Reply(const std::string&)> other = {})
{
    auto snapped = std::make_shared<bool>(false);
    return [=](const std::string& cmd) -> Reply {
        if (has(cmd, "domblklist"))
            return {0, *snapped ? switched(tmp) : DOMBLKLIST};
        if (other) {
            const Reply reply = other(cmd);
            if (has(cmd, "snapshot-create-as") && reply.status == 0)
                *snapped = true;
            return reply;
        }
        if (has(cmd, "snapshot-create-as"))
            *snapped = true;
        return {0, ""};
    };
}

TEST(VmSnapshots, EveryDiskGetsAnOverlay)
{
    FakeHypervisor hv;
    hv.answer = snapshotting("/tmp/op");
    Module m;
    EXPECT_EQ(m.create_kvm_snapshots(), 0);
    const std::string list = "LANG=C LC_ALL=C.UTF-8 /usr/bin/virsh -c qemu:///system -q domblklist vm-1 --details ";
    EXPECT_EQ(hv.commands,
              (std::vector<std::string>{
                  "ssh root@" + m.vm_node + " test -d /tmp/op",
                  list,
                  // Read again just before the snapshot, and after it.
                  list,
                  "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system  snapshot-create-as --domain vm-1 arch1"
                  " --diskspec vda,file=/tmp/op/vda.arch1.qcow2,snapshot=external "
                  " --diskspec vdb,file=/tmp/op/vdb.arch1.qcow2,snapshot=external "
                  // A disk row that vAIR does not list gets no overlay.
                  " --diskspec ../../etc,snapshot=no "
                  " --disk-only --quiesce --atomic --no-metadata",
                  list}));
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
    hv.answer = snapshotting("/tmp/op", [](const std::string& cmd) -> Reply {
        return {has(cmd, " test -d ") || has(cmd, "test -e ") ? 1 : 0, ""};
    });
    Module m;
    m.vm_node = "node-b";
    m.config.local_backup_admin = "admin";
    EXPECT_EQ(m.create_kvm_snapshots(), 0);
    EXPECT_EQ(hv.matching("mkdir"), (std::vector<std::string>{"ssh admin@node-b mkdir /tmp/op"}));
    EXPECT_EQ(hv.matching("snapshot-create-as").at(0).rfind(
                  "LANG=C LC_ALL=C /usr/bin/virsh -c qemu+ssh://admin@node-b/system  snapshot-create-as", 0),
              0u);
}

// The VM "vm-1" of the merge tests: vda and vdb run on the overlays of
// archive arch1 until a merge pivots them back onto their images. A test
// changes `answer` for the commands whose outcome it chooses.
struct Overlays {
    std::map<std::string, std::string> source{{"vda", "/tmp/op/vda.arch1.qcow2"}, {"vdb", "/tmp/op/vdb.arch1.qcow2"}};
    const std::map<std::string, std::string> image{{"vda", "/vair/nfs/d1.img"}, {"vdb", "pool1/disk2"}};
    std::string listing() const
    {
        return "file disk vda " + source.at("vda") + "\nnetwork disk vdb " + source.at("vdb") +
               "\nfile cdrom hda /iso/x.iso\n";
    }
    // A merge that ends with `status`; 0 pivots the disk back unless `pivot` is false.
    Reply merge(const std::string& cmd, int status = 0, bool pivot = true)
    {
        const std::string target = cmd.substr(cmd.find("blockcommit vm-1 ") + 17, 3);
        if (status == 0 && pivot)
            source[target] = image.at(target);
        return {status, status == 0 ? "Block commit: [ 50 %]\rBlock commit: [100 %]\r\nSuccessfully pivoted\n"
                                    : "error: block commit failed"};
    }
};

std::string removed_path(const std::string& cmd)
{
    return cmd.substr(cmd.find("-rf ") + 4, cmd.size() - cmd.find("-rf ") - 5);
}

void make_merging(Module& m)
{
    m.snapshot_disks = {{"file", "disk", "vda", "/tmp/op/vda.arch1.qcow2"},
                        {"network", "disk", "vdb", "/tmp/op/vdb.arch1.qcow2"}};
    m.snapshot_disk_images = {"/vair/nfs/d1.img", "pool1/disk2"};
    m.snapshots_made = true;
}

TEST(VmSnapshots, ReleaseRemovesAnOverlayOnlyOnceTheVmNoLongerRunsOnIt)
{
    const std::string vda = "/tmp/op/vda.arch1.qcow2", vdb = "/tmp/op/vdb.arch1.qcow2";
    struct Case {
        const char* name;
        int commit_vdb;
        bool pivot_vdb;     // the merge of vdb exits 0 and pivots
        int list_after;     // status of the block-device list once vda is merged
        int remove_vda;
        bool release_ok;
        std::vector<std::string> removed;
        std::string log_part;
        // The merge of vdb fails, but the hypervisor has pivoted the disk
        // back (virsh lost its connection after the pivot).
        bool vdb_pivoted_though_failed = false;
    } cases[] = {
        {"all merged", 0, true, 0, 0, true, {vda, vdb}, "removed obsolete file: " + vdb},
        {"merge of vdb fails", 1, true, 0, 0, false, {vda},
         "disk vdb of VM vm-1 still runs on the overlay " + vdb + ", which is kept; merge it manually"},
        {"removal of vda fails", 0, true, 0, 1, true, {vda, vdb}, "can't remove obsolete file: " + vda},
        {"merge of vdb exits 0 without a pivot", 0, false, 0, 0, false, {vda},
         "the merge of disk vdb of VM vm-1 ended, but the VM still runs on the overlay " + vdb +
             ", which is kept; merge it manually"},
        {"block-device list unreadable after the merges", 0, true, 1, 0, false, {},
         "disk vda of VM vm-1 may still run on the overlay " + vda},
        {"merge of vdb fails after its pivot", 1, true, 0, 0, true, {vda, vdb},
         "disk vdb of VM vm-1 runs on its image again: the merge was done though its command failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        Overlays vm;
        std::vector<std::string> removed;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "blockcommit vm-1 vdb") && c.vdb_pivoted_though_failed) {
                vm.source["vdb"] = vm.image.at("vdb");
                return {1, "error: End of file while reading data: Input/output error"};
            }
            if (has(cmd, "blockcommit vm-1 vdb"))
                return vm.merge(cmd, c.commit_vdb, c.pivot_vdb);
            if (has(cmd, "blockcommit"))
                return vm.merge(cmd);
            if (has(cmd, "domblklist"))
                return {c.list_after, vm.listing()};
            if (has(cmd, "/bin/rm -rf ")) {
                removed.push_back(removed_path(cmd));
                return {has(cmd, "vda") ? c.remove_vda : 0, ""};
            }
            return {0, ""};
        };
        Module m;
        make_merging(m);
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.release_ok);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(hv.matching("blockcommit").size(), 2u);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        // What the shutdown's deadline would name: the disks left on overlays.
        std::string left;
        if (!c.release_ok)
            left = "disk vdb of VM vm-1 may still run on the overlay " + vdb + "; merge it manually";
        if (c.list_after != 0)
            left = "disk vda of VM vm-1 may still run on the overlay " + vda + "; disk vdb of VM vm-1 may still "
                   "run on the overlay " + vdb + "; merge them manually";
        EXPECT_EQ(m.describe_what_may_remain(), left);
        // A second release (the shutdown handler) does not merge again.
        hv.commands.clear();
        EXPECT_TRUE(m.release_resource_after_backup());
        EXPECT_TRUE(hv.commands.empty());
    }
    EXPECT_EQ(Module().commit_kvm_snapshots(), 0);
}

TEST(VmSnapshots, ReleaseThatFollowsAnInterruptedOneMergesOnlyTheRest)
{
    // The first release merged vda and was interrupted during the merge of
    // vdb, which had or had not completed by then.
    for (bool vdb_completed : {false, true}) {
        SCOPED_TRACE(vdb_completed ? "the merge of vdb had completed" : "vdb still on its overlay");
        FakeHypervisor hv;
        Overlays vm;
        vm.source["vda"] = vm.image.at("vda");
        if (vdb_completed)
            vm.source["vdb"] = vm.image.at("vdb");
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "blockcommit"))
                return vm.merge(cmd);
            return {0, has(cmd, "domblklist") ? vm.listing() : ""};
        };
        Module m;
        make_merging(m);
        m.snapshot_disks_released = {1, 0};
        m.merge_running = 1;
        EXPECT_EQ(m.describe_what_may_remain(),
                  "disk vdb of VM vm-1 may still run on the overlay /tmp/op/vdb.arch1.qcow2; merge it manually");
        LogCapture log;
        EXPECT_TRUE(m.release_resource_after_backup());
        EXPECT_EQ(hv.matching("blockcommit vm-1 vda"), std::vector<std::string>{});
        EXPECT_EQ(hv.matching("blockcommit vm-1 vdb").size(), vdb_completed ? 0u : 1u);
        EXPECT_EQ(hv.matching("/bin/rm -rf "), std::vector<std::string>{"ssh root@" + m.vm_node +
                                                                         " \"/bin/rm -rf /tmp/op/vdb.arch1.qcow2\""});
        EXPECT_FALSE(has(log.text(), "vda")) << log.text();
        EXPECT_EQ(m.describe_what_may_remain(), "");
    }
}

TEST(VmSnapshots, MergeProgressLines)
{
    vm_commands::ProgressLines lines;
    auto feed = [&lines](const std::string& text) { return lines.feed(text.data(), text.size()); };
    // virsh's form: each state begins with a carriage return; a state is
    // complete when the next one begins. Repeated states are no progress.
    EXPECT_EQ(feed("\rBlock commit: [  0 %]\rBlock com"), 1);
    EXPECT_EQ(feed("mit: [  0 %]\rBlock commit: [ 10 %]\r"), 1);
    EXPECT_EQ(feed("Block commit: [ 20 %]\rBlock commit: [ 20 %]\r"), 1);
    EXPECT_EQ(feed("\r\r\n"), 0);
    // States that go back and forth are no progress either, nor is a line
    // without a percentage; only a percentage above every earlier one is.
    EXPECT_EQ(feed("Block commit: [ 19 %]\rBlock commit: [ 20 %]\rBlock commit: [ 19 %]\r"), 0);
    EXPECT_EQ(feed("Block commit: [ 21 %]\rBlock commit: [ 20 %]\rBlock commit: [ 21 %]\r"), 1);
    EXPECT_EQ(feed("some other text\r"), 0);
    EXPECT_EQ(feed("Block commit: [100 %]\n\nSuccessfully pivoted\n"), 1);
    EXPECT_EQ(lines.best(), 100);
    // A reader that follows a job from the middle on knows how far it got.
    vm_commands::ProgressLines later(42);
    EXPECT_EQ(later.feed("Block commit: [ 41 %]\rBlock commit: [ 42 %]\rBlock commit: [ 43 %]\r", 66), 1);
}

TEST(VmSnapshots, ReleaseAfterAnUnfinishedSnapshotMergesExactlyTheDisksOnOverlaysOfThisRun)
{
    const std::string vda_overlay = "/tmp/op/vda.arch1.qcow2", vdb_overlay = "/tmp/op/vdb.arch1.qcow2";
    struct Case {
        const char* name;
        int list_status;
        std::string vda, vdb;  // the sources that the block-device list shows
        std::vector<std::string> merged;
        bool release_ok;
        std::string log_part;
    } cases[] = {
        {"both switched", 0, vda_overlay, vdb_overlay, {"vda", "vdb"}, true, "disk vda runs on the overlay"},
        {"only vdb switched", 0, "/vair/nfs/d1.img", vdb_overlay, {"vdb"}, true,
         "disk vda does not run on an overlay of this run"},
        {"none switched", 0, "/vair/nfs/d1.img", "pool1/disk2", {}, true, "nothing to merge"},
        // A third file proves no release: named, and nothing is merged.
        {"an overlay of another run", 0, "/tmp/op/vda.other.qcow2", "pool1/disk2", {}, false,
         "disk vda of VM vm-1 runs on /tmp/op/vda.other.qcow2, neither on its image /vair/nfs/d1.img nor on the "
         "overlay " + vda_overlay + " of this run; the overlay is kept"},
        {"list unreadable", 1, "", "", {}, false, "disk vdb of VM vm-1 may run on the overlay " + vdb_overlay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        vm_backup_test::SleepRecorder clock;
        Overlays vm;
        vm.source = {{"vda", c.vda}, {"vdb", c.vdb}};
        hv.answer = [&](const std::string& cmd) -> Reply {
            // The hypervisor runs no job: the list shows the outcome.
            if (has(cmd, "domjobinfo"))
                return {0, "Job type:         None\n\n"};
            if (has(cmd, "domblklist"))
                return {c.list_status, vm.listing()};
            if (has(cmd, "blockcommit"))
                return vm.merge(cmd);
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"file", "disk", "vda", vda_overlay}, {"network", "disk", "vdb", vdb_overlay}};
        m.snapshot_disk_images = {"/vair/nfs/d1.img", "pool1/disk2"};
        m.snapshot_command_started = true;
        m.snapshot_command_status = 1;  // the command reported its failure
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.release_ok);
        std::vector<std::string> merged, removed;
        for (const std::string& cmd : hv.matching("blockcommit vm-1 "))
            merged.push_back(cmd.substr(cmd.find("vm-1 ") + 5, 3));
        for (const std::string& cmd : hv.matching("/bin/rm -rf "))
            removed.push_back(removed_path(cmd));
        EXPECT_EQ(merged, c.merged);
        std::vector<std::string> expected_removed;
        for (const std::string& target : c.merged)
            expected_removed.push_back("/tmp/op/" + target + ".arch1.qcow2");
        EXPECT_EQ(removed, expected_removed);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        EXPECT_EQ(m.describe_what_may_remain().empty(), c.release_ok) << m.describe_what_may_remain();

        // A second release asks again only when the first could not find out.
        hv.commands.clear();
        m.release_resource_after_backup();
        EXPECT_EQ(hv.matching("domblklist").empty(), c.list_status == 0);
        EXPECT_TRUE(hv.matching("blockcommit").empty());
    }
}

// A snapshot command that a signal ended (or whose end nobody saw) proves
// nothing: the hypervisor's job is looked at until it is over, and without
// that evidence every disk is named with its overlay.
TEST(VmSnapshots, ReleaseAfterAKilledSnapshotCommandFollowsTheHypervisorsJob)
{
    const std::string vda_overlay = "/tmp/op/vda.arch1.qcow2", vdb_overlay = "/tmp/op/vdb.arch1.qcow2";
    struct Case {
        const char* name;
        int command_status;
        int running_polls;  // domjobinfo shows a job this many times; -1: always
        bool switches;      // the job switches the disks to their overlays at its end
        std::vector<std::string> merged;
        bool release_ok;
        std::string log_part;
        // The first looks (block-device lists and job infos) that fail, the
        // node out of reach.
        int unreachable_looks = 0;
    } cases[] = {
        {"killed, the job switches the disks later", 128 + 15, 2, true, {"vda", "vdb"}, true,
         "disk vdb runs on the overlay"},
        {"end unseen, the job ends without a switch", -1, 2, false, {}, true, "nothing to merge"},
        {"killed, the job never shows its end", 128 + 9, -1, false, {}, false,
         "disk vdb of VM vm-1 may run on the overlay " + vdb_overlay},
        // virsh lost its connection to the daemon and reported a failure;
        // the daemon completed the snapshot all the same.
        {"connection lost, the job switches the disks later", 1, 3, true, {"vda", "vdb"}, true,
         "disk vda runs on the overlay"},
        {"failed, no job runs", 1, 0, false, {}, true, "nothing to merge"},
        // The node stays out of reach for a while after the lost
        // connection: the failed looks tell nothing and are made again.
        {"connection lost, the node out of reach for a while", 1, 0, true, {"vda", "vdb"}, true,
         "could not be read while the snapshot job was followed", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        vm_backup_test::SleepRecorder clock;
        Overlays vm;
        vm.source = {{"vda", "/vair/nfs/d1.img"}, {"vdb", "pool1/disk2"}};
        int job_polls = 0;
        int looks = 0;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if ((has(cmd, "domjobinfo") || has(cmd, "domblklist")) && looks++ < c.unreachable_looks)
                return {1, "error: End of file while reading data: Input/output error\n"};
            if (has(cmd, "domjobinfo")) {
                if (c.running_polls < 0 || job_polls++ < c.running_polls)
                    return {0, "Job type:         Unbounded\nOperation:        Snapshot\n\n"};
                if (c.switches)
                    vm.source = {{"vda", vda_overlay}, {"vdb", vdb_overlay}};
                return {0, "Job type:         None\n\n"};
            }
            if (has(cmd, "domblklist"))
                return {0, vm.listing()};
            if (has(cmd, "blockcommit"))
                return vm.merge(cmd);
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"file", "disk", "vda", vda_overlay}, {"network", "disk", "vdb", vdb_overlay}};
        m.snapshot_disk_images = {"/vair/nfs/d1.img", "pool1/disk2"};
        m.snapshot_command_started = true;
        m.snapshot_command_status = c.command_status;
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.release_ok);
        std::vector<std::string> merged;
        for (const std::string& cmd : hv.matching("blockcommit vm-1 "))
            merged.push_back(cmd.substr(cmd.find("vm-1 ") + 5, 3));
        EXPECT_EQ(merged, c.merged);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        if (!c.release_ok) {
            EXPECT_TRUE(has(log.text(), "disk vda of VM vm-1 may run on the overlay " + vda_overlay)) << log.text();
            EXPECT_FALSE(has(log.text(), "nothing to merge")) << log.text();
        }
        EXPECT_EQ(m.describe_what_may_remain().empty(), c.release_ok) << m.describe_what_may_remain();
        // The job is followed for at most 60 one-second polls in the run,
        // and each disk named once: a second release (the preparation's own
        // after its step's) neither waits again nor names the disks again.
        EXPECT_LE(hv.matching("domjobinfo").size(), 61u);
        EXPECT_LE(clock.sleeps.size(), 60u);
        hv.commands.clear();
        clock.sleeps.clear();
        LogCapture again;
        m.release_resource_after_backup();
        EXPECT_TRUE(hv.matching("domjobinfo").empty());
        EXPECT_TRUE(clock.sleeps.empty());
        EXPECT_FALSE(has(again.text(), "may run on the overlay")) << again.text();
    }
}

// A failed look at the job proves nothing, but the hypervisor's word that
// the domain is not running does: a shut-off domain runs no job, so the wait
// ends at once and the block-device list decides.
TEST(VmSnapshots, ADomainThatIsNotRunningHasNoSnapshotJob)
{
    const std::string vda_overlay = "/tmp/op/vda.arch1.qcow2", vdb_overlay = "/tmp/op/vdb.arch1.qcow2";
    const std::string not_running = "error: Requested operation is not valid: domain is not running\n";
    struct Case {
        const char* name;
        std::string job_failure;  // what a failed domjobinfo prints
        bool switched;            // the disks were switched before the guest shut down
        std::size_t sleeps;
        std::vector<std::string> merges;
        bool release_ok;
        std::string log_part;
    } cases[] = {
        {"shut down before the snapshot", not_running, false, 0, {}, true,
         "disk vdb does not run on an overlay of this run, nothing to merge"},
        // The list shows the overlays: once the hypervisor refused the
        // first merge on a domain that is not running, no merge is asked
        // for again, and each overlay is named as the disk's image.
        {"shut down after the switch", not_running, true, 0, {"vda"}, false,
         "the overlay " + vdb_overlay + " is the current image of disk vdb of VM vm-1, which is shut off"},
        {"any other failure of the look tells nothing", "error: failed to get domain 'vm-1'\n", false, 60, {},
         false, "disk vdb of VM vm-1 may run on the overlay " + vdb_overlay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        vm_backup_test::SleepRecorder clock;
        Overlays vm;
        if (!c.switched)
            vm.source = {{"vda", "/vair/nfs/d1.img"}, {"vdb", "pool1/disk2"}};
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "domblklist"))
                return {0, vm.listing()};
            if (has(cmd, "domjobinfo"))
                return {1, c.job_failure};
            if (has(cmd, "blockcommit"))
                return {1, not_running};
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"file", "disk", "vda", vda_overlay}, {"network", "disk", "vdb", vdb_overlay}};
        m.snapshot_disk_images = {"/vair/nfs/d1.img", "pool1/disk2"};
        m.snapshot_command_started = true;
        m.snapshot_command_status = 1;
        LogCapture capture;
        const bool released = m.release_resource_after_backup();
        const std::string log = capture.text();
        EXPECT_EQ(released, c.release_ok) << log;
        EXPECT_EQ(clock.sleeps.size(), c.sleeps);
        std::vector<std::string> merges;
        for (const std::string& cmd : hv.matching("blockcommit vm-1 "))
            merges.push_back(cmd.substr(cmd.find("vm-1 ") + 5, 3));
        EXPECT_EQ(merges, c.merges);
        EXPECT_TRUE(has(log, c.log_part)) << log;
        if (c.release_ok) {
            EXPECT_FALSE(has(log, "overlay " + vda_overlay)) << log;
        }
    }
}

// A node that the release cannot reach for a while: "after", a merge or an
// overlay's removal that failed only for that is tried once more when the
// node has answered since, and named in an Error only when it never was.
TEST(VmSnapshots, ActionsStoppedByTheNodesOutageAreTriedAgainOnceItAnswers)
{
    const std::string vda = "/tmp/op/vda.arch1.qcow2", vdb = "/tmp/op/vdb.arch1.qcow2";
    const std::string lost = "error: End of file while reading data: Input/output error\n";
    const std::string after_left = "the applications of VM vm-1 may stay as the script before the snapshot left them";
    struct Case {
        const char* name;
        std::string outage_at;  // the first command holding this begins the outage
        int outage_commands;    // the commands that then fail, that one included
        std::size_t after_starts, vda_merges;
        std::vector<std::string> removed;
        bool release_ok;
        std::vector<std::string> errors;  // texts of Error lines
        std::vector<std::string> no_errors;
        // A guest agent that answers every start with a failure of its own.
        bool agent_refuses = false;
        // Without script_after_snapshot, "after" is the default script's,
        // once a probe finds it in the guest.
        bool after_script_configured = true;
    } cases[] = {
        {"after, the merges reach the node", "guest-exec", 1, 2, 1, {vda, vdb}, true, {}, {after_left}},
        {"after and the merges, the node never answers again", "guest-exec", 1000, 1, 1, {}, false,
         {after_left, "disk vda of VM vm-1 may still run on the overlay " + vda,
          "disk vdb of VM vm-1 may still run on the overlay " + vdb},
         {}},
        {"after refused by the guest agent", "", 0, 1, 1, {vda, vdb}, true, {after_left}, {}, true},
        {"merge of vda and the look after it", "blockcommit vm-1 vda", 2, 1, 2, {vdb, vda}, true, {},
         {"may still run", after_left}},
        {"removal of vda's overlay", "rm -rf " + vda, 1, 1, 1, {vdb, vda}, true, {},
         {"can't remove obsolete file", after_left}},
        // Nothing after it reaches the node: the release's own look does.
        {"merge of vdb, the last disk, and the look after it", "blockcommit vm-1 vdb", 2, 1, 1, {vda, vdb},
         true, {}, {"may still run", "can't blockcommit", "can't get domblklist", after_left}},
        {"removal of vdb's overlay, the last one", "rm -rf " + vdb, 1, 1, 1, {vda, vdb}, true, {},
         {"can't remove obsolete file", after_left}},
        {"removal of vdb's overlay, the node never answers again", "rm -rf " + vdb, 1000, 1, 1, {vda}, true,
         {"can't remove obsolete file: " + vdb}, {after_left}},
        // The probe, then the probe and the default script once more.
        {"the probe for the default script of after", "guest-exec", 1, 3, 1, {vda, vdb}, true, {},
         {after_left}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        vm_backup_test::SleepRecorder clock;
        Overlays vm;
        std::vector<std::string> removed;
        int outage_left = -1;  // -1: not begun
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (outage_left < 0 && !c.outage_at.empty() && has(cmd, c.outage_at))
                outage_left = c.outage_commands;
            if (outage_left > 0) {
                --outage_left;
                return has(cmd, "ssh ") ? Reply{255, "ssh: connect to host n1 port 22: Connection refused\n"}
                                        : Reply{1, lost};
            }
            if (has(cmd, "guest-exec-status"))
                return {0, "{\"return\":{\"exitcode\":0,\"exited\":true}}"};
            if (has(cmd, "guest-exec"))
                return c.agent_refuses ? Reply{1, "error: Guest agent is not responding: QEMU guest agent is not "
                                                  "connected\n"}
                                       : Reply{0, "{\"return\":{\"pid\":7}}"};
            if (has(cmd, "blockcommit"))
                return vm.merge(cmd);
            if (has(cmd, "domblklist"))
                return {0, vm.listing()};
            if (has(cmd, "/bin/rm -rf ")) {
                removed.push_back(removed_path(cmd));
                return {0, ""};
            }
            return {0, ""};
        };
        Module m;
        make_merging(m);
        if (c.after_script_configured)
            m.special_params["script_after_snapshot"] = "/opt/s.sh";
        m.after_phase_pending = true;
        m.after_phase_timeout = 5;
        LogCapture capture;
        const bool released = m.release_resource_after_backup();
        const std::string log = capture.text();
        EXPECT_EQ(released, c.release_ok) << log;
        EXPECT_EQ(hv.matching("\"guest-exec\"").size(), c.after_starts) << log;
        EXPECT_EQ(hv.matching("blockcommit vm-1 vda").size(), c.vda_merges) << log;
        EXPECT_EQ(removed, c.removed);
        std::string errors;
        for (std::size_t at = log.find("Error"); at != std::string::npos; at = log.find("Error", at + 1))
            errors += log.substr(at, log.find('\n', at) - at) + "\n";
        for (const std::string& text : c.errors)
            EXPECT_TRUE(has(errors, text)) << text << " in\n" << log;
        for (const std::string& text : c.no_errors)
            EXPECT_FALSE(has(errors, text)) << text << " in\n" << log;
        // The release owes nothing more: "after" was taken or given up and
        // named. A second release (the preparation's guard after its own)
        // runs no command and writes nothing.
        EXPECT_FALSE(m.after_phase_pending);
        const std::size_t commands = hv.commands.size();
        LogCapture again;
        m.release_resource_after_backup();
        EXPECT_EQ(again.text(), "");
        EXPECT_EQ(hv.commands.size(), commands);
    }
}

// An overlay whose removal waits for the node to answer again stays on the
// node until then: what the shutdown's deadline would name meanwhile (here,
// while the next disk merges) includes it, and no longer once it is gone.
TEST(VmSnapshots, AnOverlayWhoseRemovalWaitsForTheNodeIsNamedUntilRemoved)
{
    const std::string vda = "/tmp/op/vda.arch1.qcow2";
    FakeHypervisor hv;
    vm_backup_test::SleepRecorder clock;
    Overlays vm;
    Module m;
    make_merging(m);
    bool vda_refused = false;
    std::string named_while_vdb_merges;
    hv.answer = [&](const std::string& cmd) -> Reply {
        if (has(cmd, "/bin/rm -rf " + vda) && !vda_refused) {
            vda_refused = true;
            return {255, "ssh: connect to host n1 port 22: Connection refused\n"};
        }
        if (has(cmd, "blockcommit vm-1 vdb")) {
            named_while_vdb_merges = m.describe_what_may_remain();
            return vm.merge(cmd);
        }
        if (has(cmd, "blockcommit"))
            return vm.merge(cmd);
        if (has(cmd, "domblklist"))
            return {0, vm.listing()};
        return {0, ""};
    };
    bool released = false;
    std::string log;
    {
        LogCapture capture;
        released = m.release_resource_after_backup();
        log = capture.text();
    }
    EXPECT_TRUE(released) << log;
    EXPECT_TRUE(has(log, "it is removed once the node answers")) << log;
    EXPECT_TRUE(has(named_while_vdb_merges, vda)) << named_while_vdb_merges;
    EXPECT_EQ(m.describe_what_may_remain(), "");
}

// The snapshot is planned again from the list as it is just before it, and
// the list after it must show every disk on this run's overlay or, for a
// disk left out, on the file it ran on before.
TEST(VmSnapshots, DisksAttachedOrSwitchedAroundTheSnapshot)
{
    const std::string attached = "file disk vdc /vair/hot.img\n";
    struct Case {
        const char* name;
        std::string before, after;  // the list once planned, and after the snapshot
        int result;
        std::string diskspec, log_part;
    } cases[] = {
        {"attached before the snapshot", DOMBLKLIST + attached, switched("/tmp/op") + attached, 0,
         " --diskspec vdc,snapshot=no ", ""},
        {"attached between the list and the snapshot", DOMBLKLIST, switched("/tmp/op") + "file disk vdc /vair/hot.img.arch1\n",
         6, "", "after the snapshot disk vdc of VM vm-1 runs on /vair/hot.img.arch1, a disk that the snapshot did "
                "not name"},
        {"a disk left out runs on another file", DOMBLKLIST,
         switched("/tmp/op") + "file disk ../../etc /vair/odd.img.arch1\n", 6, "",
         "runs on /vair/odd.img.arch1, not its file /vair/odd.img"},
        {"a disk not switched", DOMBLKLIST,
         "file disk vda /vair/nfs/d1.img\nnetwork disk vdb /tmp/op/vdb.arch1.qcow2\nfile disk ../../etc /vair/odd.img\n",
         6, "", "disk vda of VM vm-1 runs on /vair/nfs/d1.img, which is not its overlay /tmp/op/vda.arch1.qcow2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHypervisor hv;
        Module m;
        bool planned = false, snapped = false;
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "domblklist"))
                return {0, snapped ? c.after : planned ? c.before : DOMBLKLIST};
            if (has(cmd, "snapshot-create-as"))
                snapped = true;
            return {0, ""};
        };
        ASSERT_EQ(m.plan_kvm_snapshots(), 0);
        planned = true;
        LogCapture log;
        EXPECT_EQ(m.create_kvm_snapshots(), c.result);
        ASSERT_EQ(hv.matching("snapshot-create-as").size(), 1u);
        EXPECT_TRUE(has(hv.matching("snapshot-create-as")[0], c.diskspec));
        if (!c.log_part.empty()) {
            EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        }
    }
}

// A row is compared with the form in which virsh prints the expected path:
// a work directory that virsh spells otherwise ("\x" as "\x5c", a
// character that is not printable as "\xff") still proves the disk on its
// overlay, and a disk is released only when its row shows its image.
TEST(VmSnapshots, ReleaseReadsPathsAsVirshPrintsThem)
{
    const std::string tmp = "/tmp/a\\xb \xe2\x80\xa8", printed_tmp = "/tmp/a\\x5cxb \\xff\\xff\\xff";
    struct Case {
        const char* name;
        std::string vdb_after;  // what the list shows for vdb after its merge
        bool released;
        std::string log_part;
    } cases[] = {
        {"pivoted back onto the image", "pool1/disk2", true, "removed obsolete file: " + tmp + "/vdb.arch1.qcow2"},
        {"no pivot", printed_tmp + "/vdb.arch1.qcow2", false,
         "the VM still runs on the overlay " + tmp + "/vdb.arch1.qcow2, which is kept"},
        {"onto a third file", "/vair/elsewhere.img", false,
         "after the merge disk vdb of VM vm-1 runs on /vair/elsewhere.img, neither on its image pool1/disk2 nor on "
         "the overlay " + tmp + "/vdb.arch1.qcow2; the overlay is kept"},
        // The raw path itself is not how virsh prints it: no proof either way.
        {"the path unescaped", tmp + "/vdb.arch1.qcow2", false, "neither on its image pool1/disk2"},
    };
    // Also as the release that follows one interrupted during this merge:
    // the row on the overlay's printed form is no merge done before.
    for (const bool interrupted : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (interrupted ? ", after an interrupted merge" : ""));
        FakeHypervisor hv;
        std::string vdb = printed_tmp + "/vdb.arch1.qcow2";
        hv.answer = [&](const std::string& cmd) -> Reply {
            if (has(cmd, "blockcommit"))
                vdb = c.vdb_after;
            if (has(cmd, "domblklist"))
                return {0, "file disk vda /vair/nfs/d1.img\nnetwork disk vdb " + vdb + "\n"};
            return {0, ""};
        };
        Module m;
        m.snapshot_disks = {{"network", "disk", "vdb", tmp + "/vdb.arch1.qcow2"}};
        m.snapshot_disk_images = {"pool1/disk2"};
        m.snapshots_made = true;
        if (interrupted)
            m.merge_running = 0;
        LogCapture log;
        EXPECT_EQ(m.release_resource_after_backup(), c.released);
        EXPECT_EQ(hv.matching("blockcommit").size(), 1u);
        EXPECT_EQ(hv.matching("/bin/rm -rf ").size(), c.released ? 1u : 0u);
        EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        EXPECT_FALSE(has(log.text(), "before the interruption")) << log.text();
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

// Nothing may stand at an overlay path: on this node looked at with lstat,
// on another node with test over ssh; an answer that is neither yes nor no
// refuses too. A refusal comes before any snapshot.
TEST(VmSnapshots, AnythingAtAnOverlayPathRefusesTheSnapshot)
{
    char dir_template[] = "/tmp/kx-overlay-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    struct Case {
        const char* name;
        bool local;
        const char* planted;  // "link", "file" or nothing
        int remote_status;
        std::string log_part;
    } cases[] = {
        {"nothing here", true, "", 0, ""},
        {"dangling link here", true, "link", 0, "a symbolic link stands at the overlay path " + dir + "/vdb.arch1.qcow2"},
        {"file here", true, "file", 0, "a file stands at the overlay path " + dir + "/vdb.arch1.qcow2"},
        {"nothing on the node", false, "", 1, ""},
        {"something on the node", false, "", 0, "something stands at the overlay path " + dir + "/vda.arch1.qcow2"},
        {"no answer from the node", false, "", 255, "can't tell whether anything stands (status 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vdb = dir + "/vdb.arch1.qcow2";
        std::remove(vdb.c_str());
        if (std::string(c.planted) == "link")
            ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), vdb.c_str()), 0);
        else if (std::string(c.planted) == "file")
            std::fclose(std::fopen(vdb.c_str(), "w"));
        FakeHypervisor hv;
        hv.answer = snapshotting(dir, [&](const std::string& cmd) -> Reply {
            return {has(cmd, "test -e ") ? c.remote_status : 0, ""};
        });
        Module m;
        m.options.tmp_operation_directory = dir;
        if (!c.local)
            m.vm_node = "node-b";
        LogCapture log;
        const bool refused = !c.log_part.empty();
        EXPECT_EQ(m.create_kvm_snapshots(), refused ? 6 : 0);
        EXPECT_EQ(hv.matching("snapshot-create-as").size(), refused ? 0u : 1u);
        EXPECT_EQ(hv.matching("test -e ").size(), c.local ? 0u : refused ? 1u : 4u);
        if (refused) {
            EXPECT_TRUE(has(log.text(), c.log_part)) << log.text();
        }
    }
    std::remove((dir + "/vdb.arch1.qcow2").c_str());
    rmdir(dir.c_str());
}

}  // namespace

}  // namespace vm_snapshot_merge_test
