// Command lines of the OS-snapshot facility, the script path rule and the
// snapshot size rule.
#include <gtest/gtest.h>

#include <string>

#include "os_snapshot/os_snapshot_commands.h"
#include "os_snapshot_test_support.h"

namespace commands_test {

namespace {

using namespace os_snapshot;

// Pairs the text a builder returned with the exact command line expected; comparing whole strings
// also pins the quoting of every argument.
struct TextCase {
    std::string built;
    std::string expected;
};

TEST(OsSnapshotCommands, CommandLines)
{
    // Arguments with spaces, quotes, backquotes, $( ), semicolons or && come back inside single
    // quotes, an embedded quote becoming '\''. stat, realpath and lsblk quote every path, while
    // the lvcreate origin, lvremove, dbdctl, mount and script arguments stay bare when plain. The
    // dbdctl -f field is the byte count cut down to whole mebibytes: 1048575 gives 0, and 5 MiB
    // plus 1048575 gives 5. xfs adds nouuid to ro,norecovery.
    const TextCase cases[] = {
        {mountpoint_command("/srv/data/file"), "stat -c %m -- '/srv/data/file'"},
        {mountpoint_command("/mnt/my disk"), "stat -c %m -- '/mnt/my disk'"},
        {mountpoint_command("/mnt/it's$(id)"), "stat -c %m -- '/mnt/it'\\''s$(id)'"},
        {realpath_command("/dev/mapper/vg0-data"), "realpath '/dev/mapper/vg0-data'"},
        {lsblk_command("/dev/sda1", false), "lsblk -bJ '/dev/sda1'"},
        {lsblk_command("/dev/sda1", true), "lsblk -bfJ '/dev/sda1'"},
        {lsblk_command("/dev/x'; reboot; '", true), "lsblk -bfJ '/dev/x'\\''; reboot; '\\'''"},
        {lvcreate_command(524288, lvm_snapshot_path("vg0-data", "42"), "vg0-data"),
         "/sbin/lvcreate --size=524288B --snapshot --name '/dev/mapper/vg0-data--kx--snap--42' /dev/mapper/vg0-data"},
        {lvcreate_command(512, "/dev/mapper/a b", "a b"),
         "/sbin/lvcreate --size=512B --snapshot --name '/dev/mapper/a b' '/dev/mapper/a b'"},
        {lvremove_command("/dev/mapper/vg0-data--kx--snap--42"), "/sbin/lvremove -y /dev/mapper/vg0-data--kx--snap--42"},
        {lvremove_command("/dev/mapper/v;rm -rf /"), "/sbin/lvremove -y '/dev/mapper/v;rm -rf /'"},
        {dattobd_ready_command(), "/sbin/lsmod | grep ^dattobd"},
        {datto_info_command(), "cat /proc/datto-info"},
        {dbdctl_setup_command(1048575, "/dev/sdb1", "/srv/.korvanex_dattobd_7", "4"),
         "dbdctl setup-snapshot -f 0 /dev/sdb1 /srv/.korvanex_dattobd_7 4"},
        {dbdctl_setup_command(5 * 1048576 + 1048575, "/dev/sdb1", "/mnt/my disk/.korvanex_dattobd_7", "0"),
         "dbdctl setup-snapshot -f 5 /dev/sdb1 '/mnt/my disk/.korvanex_dattobd_7' 0"},
        {dbdctl_destroy_command("2"), "dbdctl destroy 2"},
        {dbdctl_destroy_command("2 && reboot"), "dbdctl destroy '2 && reboot'"},
        {mount_command(mount_options_for("xfs"), "/dev/datto0", "/tmp/op/42"),
         "mount -o ro,norecovery,nouuid /dev/datto0 /tmp/op/42"},
        {mount_command(mount_options_for("ext4"), "/dev/datto0", "/tmp/op dir/42"),
         "mount -o ro,norecovery /dev/datto0 '/tmp/op dir/42'"},
        {umount_command("/dev/dm-4"), "umount -lf /dev/dm-4"},
        {script_command("/opt/korvanex/scripts/x.sh", "before"), "/opt/korvanex/scripts/x.sh before"},
        {script_command("/opt/korvanex/scripts/a`b`.sh", "after"), "'/opt/korvanex/scripts/a`b`.sh' after"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

// A script outside the scripts directory, a bare name, one in a subdirectory or one reached
// through .. is replaced by the scripts directory plus its file name, and the flag reports that
// change.
TEST(OsSnapshotCommands, ScriptsRunOnlyFromTheScriptsDirectory)
{
    struct Case {
        std::string script;
        std::string path;
        bool changed;
    } const cases[] = {
        {"/opt/korvanex/scripts/x.sh", "/opt/korvanex/scripts/x.sh", false},
        {"/tmp/x.sh", "/opt/korvanex/scripts/x.sh", true},
        {"x.sh", "/opt/korvanex/scripts/x.sh", true},
        {"/opt/korvanex/scripts/sub/x.sh", "/opt/korvanex/scripts/x.sh", true},
        {"/opt/korvanex/scripts/../bin/x.sh", "/opt/korvanex/scripts/x.sh", true},
    };
    for (const Case& c : cases) {
        // The flag starts opposite to the expected value, so a passing case proves script_run_path
        // writes it, both when raising and when clearing it.
        bool changed = !c.changed;
        EXPECT_EQ(script_run_path(c.script, changed), c.path) << c.script;
        EXPECT_EQ(changed, c.changed) << c.script;
    }
}

// The percentage is taken to whole bytes first, then rounded to 512-byte sectors with half
// rounding up: 10% of 2555 is 255.5, so 256 bytes, so 512; 10% of 2540 is 254 bytes, under half a
// sector, so 0; 50% of 1536 is 768 bytes, 1.5 sectors, so 1024.
TEST(OsSnapshotSize, RoundsToBytesThenToSectors)
{
    struct Case {
        int percent;
        uintmax_t device;
        uintmax_t snapshot;
    } const cases[] = {
        {10, 10737418240ULL, 1073741824ULL},
        {10, 4096, 512},
        {10, 2559, 512},  // 255.9 -> 256 bytes: exactly half a sector, rounded up
        {10, 2555, 512},  // 255.5 -> 256 bytes first, so again half a sector
        {10, 2540, 0},
        {50, 1536, 1024},  // 1.5 sectors -> 2
        {100, 513, 512},
        {100, 0, 0},
        {20, 5 * 1048576, 1048576},
    };
    for (const Case& c : cases) {
        // A fresh module per case, since snapshot_size lives on the object that computes the size.
        kx_test::ScriptedModule m;
        m.snapshot_size = c.percent;
        EXPECT_EQ(m.calculate_OS_snapshot_size(c.device), c.snapshot) << c.percent << "% of " << c.device;
    }
}

}  // namespace

}  // namespace commands_test
