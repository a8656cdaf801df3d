// The OS-snapshot lifecycle of a module against a scripted operating system:
// creation step by step, its failures, further snapshots and their removal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "os_snapshot/os_snapshot.h"
#include "os_snapshot_test_support.h"

namespace lifecycle_test {

namespace {

using os_snapshot_test::FakeOs;
using os_snapshot_test::TempDir;
namespace fs = boost::filesystem;

// The partition as plain lsblk -bJ reports it: 10485760 bytes and type part, read by the size rule
// and by the check that LVM needs a non-partition volume.
const char* const kPartInfo = R"({"blockdevices": [{"name": "sdb1", "size": 10485760, "ro": false, "type": "part"}]})";
// An empty dattobd device list, so the first snapshot gets minor 0 and appears as /dev/datto0.
const char* const kNoSnapshots = R"({"devices": []})";

// lsblk -bfJ output whose fstype chooses the mount options, as the xfs and ext4 cases show.
std::string fs_info(const std::string& fstype)
{
    return R"({"blockdevices": [{"fstype": ")" + fstype + R"(", "fsavail": 100, "mountpoints": ["/srv"]}]})";
}

// Task id 42 names both the mount directory under the temporary operation directory and the
// dattobd file .korvanex_dattobd_42; use_snapshot and the dattobd type turn on the path under
// test.
struct Module : kx_test::ScriptedModule {
    explicit Module(const TempDir& dir)
    {
        options.tmp_operation_directory = dir.str();
        options.task_id = "42";
        options.resource = "/srv/data";
        use_snapshot = true;
        snapshot_type = "dattobd";
    }
};

// A machine whose /dev/sdb1 (a 10 MiB xfs partition) can get a dattobd snapshot.
void script_dattobd_machine(FakeOs& os, const std::string& fstype = "xfs")
{
    // The order of these rules is relied on: later code edits os.rules[3], the cat
    // /proc/datto-info answer, to list snapshots that exist by then.
    os.on("lsblk -bJ '/dev/sdb1'", 0, kPartInfo);
    os.on("lsblk -bfJ '/dev/sdb1'", 0, fs_info(fstype));
    os.on("/sbin/lsmod | grep ^dattobd", 0, "dattobd 53248 0\n");
    os.on("cat /proc/datto-info", 0, kNoSnapshots);
    os.on("dbdctl setup-snapshot", 0);
    os.on("mount ", 0);
}

// With snapshots off, both creation calls return false without marking a defect, both removals
// report success, and no command reaches the system.
TEST(OsSnapshotLifecycle, NotUsedChangesNothing)
{
    TempDir dir;
    FakeOs os;
    kx_test::LogCapture log;
    Module m(dir);
    m.use_snapshot = false;
    std::string device, mount_dir, mountpoint;
    EXPECT_FALSE(m.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_FALSE(m.create_OS_snapshot_multiple("/srv", device, true, mount_dir, mountpoint));
    EXPECT_FALSE(m.defect);
    EXPECT_TRUE(log.contains("Snapshots are not used "));
    EXPECT_TRUE(m.remove_OS_snapshot());
    EXPECT_TRUE(m.remove_all_OS_snapshots());
    EXPECT_TRUE(os.commands.empty());
}

TEST(OsSnapshotLifecycle, SnapshotOfTheDeviceUnderTheResource)
{
    struct Case {
        std::string fstype;
        std::string mount_options;
    } const cases[] = {{"xfs", "-o ro,norecovery,nouuid"}, {"ext4", "-o ro,norecovery"}};
    for (const Case& c : cases) {
        TempDir dir;
        FakeOs os;
        // "/" is always in the kernel's mount table; realpath names its device.
        os.on("stat -c %m -- '/srv/data'", 0, "/\n");
        // Any realpath call resolves to /dev/sdb1, the partition the rest of the script describes.
        os.on("realpath ", 0, "/dev/sdb1\n");
        script_dattobd_machine(os, c.fstype);
        kx_test::LogCapture log;
        Module m(dir);
        std::string device, mount_dir, mountpoint;
        // On failure the captured log is printed to show which step stopped the creation.
        ASSERT_TRUE(m.create_OS_snapshot(device, true, mount_dir, mountpoint)) << log.all();
        EXPECT_EQ(device, "/dev/datto0");
        EXPECT_EQ(mount_dir, dir.str() + "/42");
        EXPECT_EQ(mountpoint, "/");
        EXPECT_FALSE(m.defect);
        EXPECT_NE(dynamic_cast<SnapshotDattobd*>(m.os_snapshot.get()), nullptr);
        EXPECT_TRUE(fs::is_directory(mount_dir));
        // The logged expected size, 1048576 of 10485760 bytes, is exactly one mebibyte, hence -f
        // 1; the dattobd file is placed under the mountpoint, and / joined with
        // /.korvanex_dattobd_42 gives the double slash.
        EXPECT_TRUE(os.ran("dbdctl setup-snapshot -f 1 /dev/sdb1 //.korvanex_dattobd_42 0"));
        // Mounting is the final command, with options chosen by the filesystem type.
        EXPECT_EQ(os.commands.back(), "mount " + c.mount_options + " /dev/datto0 " + dir.str() + "/42");
        EXPECT_TRUE(log.contains("Resource mountpoint: /"));
        EXPECT_TRUE(log.contains("Resource is located at the block device: /dev/sdb1"));
        EXPECT_TRUE(log.contains("Block device /dev/sdb1, name: sdb1, size: 10485760 bytes"));
        EXPECT_TRUE(log.contains("Expected OS snapshot size: 1048576 bytes"));
        EXPECT_TRUE(log.contains("Mount: " + dir.str() + "/42, block device: /dev/datto0"));
    }
}

// Each failing step of the creation: the result, whether the snapshot object
// is kept, what is logged, and what never ran.
TEST(OsSnapshotLifecycle, FailuresOfTheCreation)
{
    // Prefix of the messages create_OS_snapshot logs: its full signature as the logging writes it.
    const std::string S = "bool KxModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)";
    struct Case {
        std::string name;
        std::function<void(Module&, FakeOs&)> setup;
        bool object_kept;
        std::vector<std::string> logs;
        std::string never;  // a command that must not run
    } const cases[] = {
        {"lsblk fails", [](Module&, FakeOs& os) { os.rules.insert(os.rules.begin(), {"lsblk -bJ", 32, "lsblk: x\n"}); },
         false, {"Can't get block device info: /dev/sdb1"}, "/sbin/lsmod"},
        {"size rounds to zero",
         [](Module&, FakeOs& os) {
             // 2540 bytes gives a snapshot size of zero by the size rule, so creation stops before
             // the module check.
             os.rules.insert(os.rules.begin(), {"lsblk -bJ", 0, R"({"blockdevices": [{"size": 2540, "type": "part"}]})"});
         },
         false, {S + ": unable to create a snapshot with a size of zero"}, "/sbin/lsmod"},
        {"lvm on a partition", [](Module& m, FakeOs&) { m.snapshot_type = "lvm"; }, false,
         {"Unable to use LVM snapshot for non-LVM volume: part, skip"}, "/sbin/lvcreate"},
        {"dattobd not loaded",
         [](Module&, FakeOs& os) { os.rules.insert(os.rules.begin(), {"/sbin/lsmod", 1, ""}); }, false,
         {"Dattobd is not ready or not installed"}, "dbdctl"},
        {"before-script missing", [](Module& m, FakeOs&) { m.before_snapshot_script = "/tmp/kx-missing-before.sh"; },
         true,
         {"Run script '/tmp/kx-missing-before.sh' before snapshot creation",
          "Change script path to: /opt/korvanex/scripts",
          "Script doesn't exist: \"/opt/korvanex/scripts/kx-missing-before.sh\""},
         "dbdctl"},
        {"snapshot creation fails",
         [](Module& m, FakeOs& os) {
             // The error script runs only after setup fails; lying outside the scripts directory,
             // it is looked for there and not found.
             m.error_snapshot_script = "/tmp/kx-missing-error.sh";
             os.rules.insert(os.rules.begin(), {"dbdctl setup-snapshot", 1, "dbdctl: failed\n"});
         },
         false,
         {"Run script '/tmp/kx-missing-error.sh' after snapshot creation failed",
          "Script doesn't exist: \"/opt/korvanex/scripts/kx-missing-error.sh\""},
         "mount "},
        {"mount fails",
         [](Module&, FakeOs& os) { os.rules.insert(os.rules.begin(), {"mount ", 32, "mount: wrong fs type\n"}); }, true,
         {"bool KxModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const: command: mount",
          "mount: wrong fs type"},
         ""},
        {"after-script missing", [](Module& m, FakeOs&) { m.after_snapshot_script = "/opt/korvanex/scripts/kx-none.sh"; },
         true, {"Script doesn't exist: \"/opt/korvanex/scripts/kx-none.sh\""}, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeOs os;
        script_dattobd_machine(os);
        Module m(dir);
        c.setup(m, os);
        kx_test::LogCapture log;
        // Device and mountpoint are passed in already filled, and no stat or realpath rule is
        // scripted here.
        std::string device = "/dev/sdb1", mount_dir, mountpoint = "/srv";
        EXPECT_FALSE(m.create_OS_snapshot(device, true, mount_dir, mountpoint)) << c.name;
        EXPECT_TRUE(m.defect) << c.name;
        // The object survives the before-script, mount and after-script failures, but not the
        // earlier checks or a failed setup.
        EXPECT_EQ(m.os_snapshot != nullptr, c.object_kept) << c.name;
        for (const std::string& piece : c.logs) {
            EXPECT_TRUE(log.contains(piece)) << c.name << ": " << piece << "\n" << log.all();
        }
        // An empty entry skips the check, since the mount and after-script failures come after
        // every command has run.
        if (!c.never.empty()) {
            EXPECT_FALSE(os.ran(c.never)) << c.name;
        }
    }
}

// Snapshots made with create_OS_snapshot_multiple are recorded in os_snapshots, and each uses the
// default directory named by the task id.
TEST(OsSnapshotLifecycle, FurtherSnapshotsShareTheDefaultDirectory)
{
    TempDir dir;
    FakeOs os;
    script_dattobd_machine(os);
    os.on("lsblk -bJ '/dev/sdc1'", 0, R"({"blockdevices": [{"name": "sdc1", "size": 10485760, "type": "part"}]})");
    os.on("lsblk -bfJ '/dev/sdc1'", 0, fs_info("ext4"));
    kx_test::LogCapture log;
    Module m(dir);

    std::string device = "/dev/sdb1", mount_dir, mountpoint = "/srv";
    ASSERT_TRUE(m.create_OS_snapshot_multiple("/srv", device, true, mount_dir, mountpoint)) << log.all();
    EXPECT_EQ(mount_dir, dir.str() + "/42");
    ASSERT_FALSE(m.os_snapshots.empty());
    EXPECT_EQ(m.os_snapshots[0].mount_dir, dir.str() + "/42");
    EXPECT_EQ(m.os_snapshots[0].block_device, "/dev/sdb1");
    // The multiple path leaves the single-snapshot object unset.
    EXPECT_EQ(m.os_snapshot, nullptr);

    // dattobd now lists the first snapshot; the second device gets minor 1
    // but its mount directory exists already.
    os.rules[3].output = R"({"devices": [{"minor": 0, "block_device": "/dev/sdb1"}]})";
    // The second device is set up as minor 1, but its mount fails because the default directory
    // from the first snapshot already exists.
    std::string device2 = "/dev/sdc1", mount_dir2, mountpoint2 = "/opt";
    EXPECT_FALSE(m.create_OS_snapshot_multiple("/opt", device2, true, mount_dir2, mountpoint2));
    EXPECT_TRUE(log.contains("bool KxModuleUniversal::mount_OS_snapshot_multiple(const string&, std::string&, const "
                             "string&) const: Create directory failed: " + dir.str() + "/42"));
    EXPECT_TRUE(os.ran("dbdctl setup-snapshot -f 1 /dev/sdc1 /opt/.korvanex_dattobd_42 1"));
    // No record is added for the failed second snapshot.
    EXPECT_EQ(m.os_snapshots.back().block_device, "/dev/sdb1");  // the failed one left no record
    EXPECT_TRUE(m.defect);

    // Removal: the directory is not a mount point here, so only the recorded
    // snapshot is destroyed.
    os.rules[3].output = R"({"devices": [{"minor": 0, "block_device": "/dev/sdb1"},
                                         {"minor": 1, "block_device": "/dev/sdc1"}]})";
    // The destroy rule is added only now, so no destroy could have succeeded earlier.
    os.on("dbdctl destroy", 0);
    EXPECT_TRUE(m.remove_all_OS_snapshots());
    // Minor 1 is listed by dattobd but has no record, so only minor 0 is destroyed.
    EXPECT_TRUE(os.ran("dbdctl destroy 0"));
    EXPECT_FALSE(os.ran("dbdctl destroy 1"));
    EXPECT_FALSE(os.ran("umount"));
}

TEST(OsSnapshotLifecycle, UnmountAndMountDirectories)
{
    TempDir dir;
    FakeOs os;
    kx_test::LogCapture log;
    Module m(dir);
    // A directory that is gone: nothing to unmount.
    EXPECT_TRUE(m.umount_OS_snapshot_multiple(dir.str() + "/gone"));
    EXPECT_TRUE(m.umount_OS_snapshot());
    EXPECT_TRUE(os.commands.empty());

    // The task id names the default directory, which is removed after the
    // unmount: it must not lead out of the temporary operation directory.
    for (const std::string& task : {std::string(".."), std::string(""), std::string("a/../../b")}) {
        m.options.task_id = task;
        std::string mount_dir;
        EXPECT_FALSE(m.mount_OS_snapshot("/dev/datto0", mount_dir, "-o ro")) << task;
        EXPECT_FALSE(m.umount_OS_snapshot()) << task;
        std::string multiple_dir;
        EXPECT_FALSE(m.mount_OS_snapshot_multiple("/dev/datto0", multiple_dir, "-o ro")) << task;
    }
    EXPECT_TRUE(os.commands.empty());
    // Only the third rejection is checked by its message.
    EXPECT_TRUE(log.contains(": task id is not a single path component: \"a/../../b\""));
}

}  // namespace

}  // namespace lifecycle_test
