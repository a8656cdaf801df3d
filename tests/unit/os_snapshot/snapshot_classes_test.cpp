// The snapshot kinds: factory choice, LVM volumes and dattobd snapshots
// against a scripted operating system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os_snapshot/os_snapshot.h"
#include "os_snapshot_test_support.h"

namespace snapshot_classes_test {

namespace {

using os_snapshot_test::FakeOs;

// createSnapshot picks the class from the snapshot type. "lvm" needs the device type "lvm",
// "dattobd" takes either device type, and any other type gives none and logs it.
TEST(OsSnapshotFactory, KindByDeviceAndSnapshotType)
{
    enum Kind { None, Lvm, Dattobd };
    struct Case {
        std::string device_type;
        std::string snapshot_type;
        Kind kind;
        std::string log;
    } const cases[] = {
        {"lvm", "lvm", Lvm, ""},
        {"part", "lvm", None,
         "Unable to use LVM snapshot for non-LVM volume: part, skip"},
        {"part", "dattobd", Dattobd, ""},
        {"lvm", "dattobd", Dattobd, ""},
        {"lvm", "zfs", None, "SnapshotFactory:: wrong value of OS snapshot type: zfs"},
        {"lvm", "", None, "SnapshotFactory:: wrong value of OS snapshot type: "},
    };
    for (const Case& c : cases) {
        kx_test::LogCapture log;
        std::unique_ptr<Snapshot> s = SnapshotFactory().createSnapshot(c.device_type, c.snapshot_type);
        // dynamic_cast of a null pointer yields null, so a factory that returns nothing counts as
        // None.
        const Kind kind = dynamic_cast<SnapshotLVM*>(s.get()) ? Lvm : dynamic_cast<SnapshotDattobd*>(s.get()) ? Dattobd : None;
        EXPECT_EQ(kind, c.kind) << c.device_type << "/" << c.snapshot_type;
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log)) << c.device_type << "/" << c.snapshot_type;
        }
        // Refusing LVM for a "part" device writes two lines: the skip message and the
        // undetermined-type message.
        if (c.device_type == "part" && c.snapshot_type == "lvm") {
            EXPECT_TRUE(log.contains("SnapshotFactory:: it is impossible to determine the snapshot type. "
                                     "Block device type: part, snapshot type: lvm"));
        }
    }
}

// create builds the snapshot path as /dev/mapper/<name>--kx--snap--<task> and runs lvcreate. A
// failure returns false and leaves the output device untouched.
TEST(OsSnapshotLvm, FailedCreationKeepsThePathAndRemovesNothing)
{
    FakeOs os;
    // Status 5 with lvcreate's message on insufficient free space.
    os.on("/sbin/lvcreate", 5, "  Volume group \"vg0\" has insufficient free space\n");
    kx_test::LogCapture log;
    SnapshotLVM lvm;
    std::string snapshot_device = "<untouched>";
    // 524288 bytes is passed as --size=524288B. The origin is /dev/mapper/vg0-data, built from the
    // name; /dev/dm-3 does not appear in the command.
    EXPECT_FALSE(lvm.create("/dev/dm-3", "vg0-data", "/mnt/data", "42", 524288, snapshot_device));
    // Only lvcreate runs, so a failed creation is not followed by any lvremove.
    EXPECT_EQ(os.commands, std::vector<std::string>{"/sbin/lvcreate --size=524288B --snapshot --name "
                                                    "'/dev/mapper/vg0-data--kx--snap--42' /dev/mapper/vg0-data"});
    // snapshot_path is set before lvcreate runs and stays set after it fails.
    EXPECT_EQ(lvm.snapshot_path, "/dev/mapper/vg0-data--kx--snap--42");
    EXPECT_EQ(snapshot_device, "<untouched>");
    EXPECT_TRUE(log.contains(": Unable create LVM snapshot for /dev/mapper/vg0-data"));
    EXPECT_TRUE(log.contains("has insufficient free space"));
    EXPECT_TRUE(log.contains("LVM snapshot wasn't created"));
}

// After lvcreate succeeds, create reads the new volume. If that fails, it runs lvremove -y on the
// volume and returns false.
TEST(OsSnapshotLvm, UnreadableVolumeIsRemovedAgain)
{
    FakeOs os;
    os.on("/sbin/lvcreate", 0);
    os.on("/sbin/lvremove", 0);
    kx_test::LogCapture log;
    SnapshotLVM lvm;
    std::string snapshot_device;
    // No such volume exists on the test machine, so it cannot be opened.
    EXPECT_FALSE(lvm.create("/dev/dm-3", "kxtest-none", "/mnt", "77", 4096, snapshot_device));
    // The lvremove is the last command run, after the lvcreate.
    EXPECT_EQ(os.commands.back(), "/sbin/lvremove -y /dev/mapper/kxtest-none--kx--snap--77");
    EXPECT_TRUE(log.contains(": Unable to read LVM snapshot: /dev/mapper/kxtest-none--kx--snap--77. Error: "));
    EXPECT_TRUE(log.contains("LVM snapshot has been deleted"));
}

// remove runs lvremove -y on snapshot_path. An empty path returns false, runs nothing and logs
// why.
TEST(OsSnapshotLvm, Removal)
{
    {
        FakeOs os;
        kx_test::LogCapture log;
        SnapshotLVM never_created;
        // The device argument does not help here: with no stored path, no command runs.
        EXPECT_FALSE(never_created.remove("/dev/dm-3"));
        EXPECT_TRUE(os.commands.empty());
        EXPECT_TRUE(log.contains("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
    }
    {
        FakeOs os;
        os.on("/sbin/lvremove", 5, "  Logical volume in use\n");
        kx_test::LogCapture log;
        SnapshotLVM lvm;
        // snapshot_path is a public field and is set directly here.
        lvm.snapshot_path = "/dev/mapper/vg0-data--kx--snap--42";
        // An empty device argument still runs lvremove on the stored path.
        EXPECT_FALSE(lvm.remove(""));
        EXPECT_TRUE(log.contains("SnapshotLVM: command: /sbin/lvremove -y /dev/mapper/vg0-data--kx--snap--42"));
        EXPECT_TRUE(log.contains("Logical volume in use"));
        // A second call runs lvremove again.
        os.rules.front().status = 0;
        EXPECT_TRUE(lvm.remove(""));
        // Each call ran the same command once, and a successful removal leaves snapshot_path as it
        // was.
        EXPECT_EQ(os.commands, std::vector<std::string>(2, "/sbin/lvremove -y /dev/mapper/vg0-data--kx--snap--42"));
        EXPECT_EQ(lvm.snapshot_path, "/dev/mapper/vg0-data--kx--snap--42");
    }
}

TEST(OsSnapshotLvm, NameThatLeavesTheMapperDirectoryIsRefused)
{
    // The task text becomes part of a /dev/mapper name. Each of these three is refused before any
    // command runs, and snapshot_path stays empty.
    for (const std::string& task : {std::string("../../etc/x"), std::string("a/b"), std::string("1\n2")}) {
        FakeOs os;
        SnapshotLVM lvm;
        std::string snapshot_device;
        EXPECT_FALSE(lvm.create("/dev/dm-3", "vg0-data", "/mnt", task, 4096, snapshot_device)) << task;
        EXPECT_TRUE(os.commands.empty()) << task;
        EXPECT_EQ(lvm.snapshot_path, "") << task;
    }
}

// check calls the module ready only when this pipeline exits with 0.
const std::string kLsmod = "/sbin/lsmod | grep ^dattobd";
// This file holds the dattobd state as JSON, with a devices array of minor and block_device
// entries.
const std::string kState = "cat /proc/datto-info";

struct DattobdCase {
    std::string name;
    int lsmod_status;
    int state_status;
    std::string state;
    bool result;
    // An empty value means no minor was stored.
    std::string minor;              // the stored minor after check
    std::vector<std::string> logs;  // pieces of the log
};

// check finds a minor one above the highest minor in use, or 0 when there are none, and stores it.
// When the device already has a snapshot, check stores that snapshot's minor and returns false.
// For minors 0 and "3", the result is 4, and a string minor counts as its number.
TEST(OsSnapshotDattobd, CheckFindsAFreeMinor)
{
    // The signature in front of the log lines for reading and parsing the state file.
    const std::string S = "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::string&) const";
    const DattobdCase cases[] = {
        {"not loaded", 1, 0, "", false, "", {"Dattobd is not ready or not installed"}},
        {"no devices", 0, 0, R"({"version": "0.10", "devices": []})", true, "0",
         {"Free dattobd minor to create a snapshot: 0"}},
        {"gaps are not reused", 0, 0,
         R"({"devices": [{"minor": 0, "block_device": "/dev/sda1"}, {"minor": "3", "block_device": "/dev/sdc1"}]})",
         true, "4", {"Free dattobd minor to create a snapshot: 4"}},
        {"device has a snapshot", 0, 0,
         R"({"devices": [{"minor": 0, "block_device": "/dev/sda1"}, {"minor": 2, "block_device": "/dev/sdb1"}]})",
         false, "2",
         {"Can't create dattobd snapshot of the device /dev/sdb1. The snapshot exists: /dev/datto2",
          "Command to destroy the snapshot: dbdctl destroy 2"}},
        {"state unreadable", 0, 1, "cat: /proc/datto-info: No such file or directory", false, "",
         {S + ": command: cat /proc/datto-info",
          "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: /dev/sdb1"}},
        {"no devices member", 0, 0, R"({"version": "0.10"})", false, "",
         {"Can't get free minor of dattobd to create snapshot"}},
        {"devices not an array", 0, 0, R"({"devices": 1})", false, "", {S + ": json value is not an array"}},
        {"state not an object", 0, 0, "[1]", false, "", {S + ": json value is not an object"}},
        {"empty state", 0, 0, "{}", false, "", {S + ": json object value is empty"}},
        {"empty entry", 0, 0, R"({"devices": [{}]})", false, "", {S + ": json object value is empty"}},
    };
    // Each case gets its own rules, log and object, so state cannot leak from one case into the
    // next.
    for (const DattobdCase& c : cases) {
        FakeOs os;
        os.on(kLsmod, c.lsmod_status, c.lsmod_status == 0 ? "dattobd 53248 0\n" : "");
        os.on(kState, c.state_status, c.state);
        kx_test::LogCapture log;
        SnapshotDattobd d;
        EXPECT_EQ(d.check("/dev/sdb1"), c.result) << c.name;
        // Failures before a minor is chosen leave minor empty.
        EXPECT_EQ(d.minor, c.minor) << c.name;
        for (const std::string& piece : c.logs)
            EXPECT_TRUE(log.contains(piece)) << c.name << ": " << piece << "\n" << log.all();
    }
}

// A minor that is not a number throws out of check instead of returning false.
TEST(OsSnapshotDattobd, NonNumericMinorLeavesAsAnException)
{
    FakeOs os;
    os.on(kLsmod, 0);
    os.on(kState, 0, R"({"devices": [{"minor": "x", "block_device": "/dev/sda1"}]})");
    SnapshotDattobd d;
    EXPECT_ANY_THROW(d.check("/dev/sdb1"));
}

// create runs dbdctl setup-snapshot -f <MiB> <device> <mount point>/.korvanex_dattobd_<task>
// <minor>. The minor is the one check stored, and it yields /dev/datto<minor>.
TEST(OsSnapshotDattobd, CreateUsesTheMinorOfCheck)
{
    FakeOs os;
    os.on(kLsmod, 0);
    os.on(kState, 0, R"({"devices": [{"minor": 3, "block_device": "/dev/sdc1"}]})");
    os.on("dbdctl setup-snapshot", 0);
    SnapshotDattobd d;
    ASSERT_TRUE(d.check("/dev/sdb1"));
    std::string snapshot_device;
    // 1048575 bytes is one byte short of 1 MiB and gives -f 0, so the byte count is rounded down
    // to whole MiB.
    EXPECT_TRUE(d.create("/dev/sdb1", "sdb1", "/srv", "42", 1048575, snapshot_device));
    EXPECT_EQ(os.commands.back(), "dbdctl setup-snapshot -f 0 /dev/sdb1 /srv/.korvanex_dattobd_42 4");
    EXPECT_EQ(snapshot_device, "/dev/datto4");

    // The last rule is the setup-snapshot rule, so this makes the next dbdctl fail.
    os.rules.back().status = 1;
    os.rules.back().output = "dbdctl: error\n";
    kx_test::LogCapture log;
    snapshot_device = "<untouched>";
    // 3 * 1048576 bytes gives -f 3. On failure, the output device is left as it was and the
    // command is logged with dbdctl's output.
    EXPECT_FALSE(d.create("/dev/sdb1", "sdb1", "/srv", "42", 3 * 1048576, snapshot_device));
    EXPECT_EQ(snapshot_device, "<untouched>");
    EXPECT_TRUE(log.contains(": command: dbdctl setup-snapshot -f 3 /dev/sdb1 /srv/.korvanex_dattobd_42 4"));
    EXPECT_TRUE(log.contains("dbdctl: error"));

    // The copy-on-write file must stay directly under the file system.
    const std::vector<std::string> before = os.commands;
    // A task with ".." is refused before any command runs, so the command list is unchanged.
    EXPECT_FALSE(d.create("/dev/sdb1", "sdb1", "/srv", "../../etc/x", 1048576, snapshot_device));
    EXPECT_EQ(os.commands, before);
}

// remove reads the state file again and runs dbdctl destroy only for the entry whose block_device
// is the device. If there is no such entry, or the state cannot be read, it returns true and runs
// nothing.
TEST(OsSnapshotDattobd, RemoveDestroysOnlyAFoundSnapshot)
{
    struct Case {
        std::string state;
        int state_status;
        int destroy_status;
        bool result;
        std::string destroy;  // the dbdctl command, empty: none runs
    } const cases[] = {
        {R"({"devices": [{"minor": 0, "block_device": "/dev/sda1"}]})", 0, 0, true, ""},
        {R"({"devices": [{"minor": 2, "block_device": "/dev/sdb1"}]})", 0, 0, true, "dbdctl destroy 2"},
        {R"({"devices": [{"minor": 2, "block_device": "/dev/sdb1"}]})", 0, 1, false, "dbdctl destroy 2"},
        {"", 1, 0, true, ""},
    };
    for (const Case& c : cases) {
        FakeOs os;
        os.on(kState, c.state_status, c.state);
        os.on("dbdctl destroy", c.destroy_status);
        kx_test::LogCapture log;
        SnapshotDattobd d;
        // The stored 9 never appears in a command; destroy takes 2 from the table.
        d.minor = "9";  // remove looks the device up again
        EXPECT_EQ(d.remove("/dev/sdb1"), c.result) << c.state;
        // A dbdctl command runs only in the cases that expect a destroy.
        EXPECT_EQ(os.ran("dbdctl"), !c.destroy.empty()) << c.state;
        if (!c.destroy.empty()) {
            EXPECT_EQ(os.commands.back(), c.destroy);
        }
        if (c.result && !c.destroy.empty()) {
            EXPECT_TRUE(log.contains("Dattobd snapshot was destroyed: /dev/datto2"));
        }
        if (!c.result) {
            // A failed destroy logs the command under remove's signature.
            EXPECT_TRUE(log.contains("virtual bool SnapshotDattobd::remove(const string&): command: dbdctl destroy 2"));
        }
    }
}

}  // namespace

}  // namespace snapshot_classes_test
