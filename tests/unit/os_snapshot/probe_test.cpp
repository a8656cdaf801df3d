// Block-device probing: mount point, the device in the mount table, and the
// device's facts from lsblk's JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "os_snapshot_test_support.h"

namespace probe_test {

namespace {

using os_snapshot_test::FakeOs;
using os_snapshot_test::TempDir;

// The signature that get_block_device_info puts in front of its log lines. It is handed straight
// to parse_block_device_info below, so that parser's errors read as that method's, and the log
// checks put it in front of each expected message.
const char* const kInfoS =
    "bool KxModuleUniversal::get_block_device_info(const string&, KxModuleUniversal::block_device_info&) const";

// get_mountpoint runs stat -c %m on the single-quoted path and returns the output without its
// newline. A nonzero status returns an empty string and logs both the command and stat's output.
TEST(OsSnapshotProbe, MountpointFromStat)
{
    FakeOs os;
    // Each on() rule gives the exit status and output for one command text, and it must be set
    // before the module runs that command.
    os.on("stat -c %m -- '/etc/passwd'", 0, "/\n");
    os.on("stat -c %m -- '/gone'", 1, "stat: cannot statx '/gone': No such file or directory\n");
    kx_test::LogCapture log;
    kx_test::ScriptedModule m;
    EXPECT_EQ(m.get_mountpoint("/etc/passwd"), "/");
    EXPECT_EQ(m.get_mountpoint("/gone"), "");
    // A log line is the method signature, then ": command: ", then the command exactly as it was
    // run, quotes included.
    EXPECT_TRUE(log.contains("std::string KxModuleUniversal::get_mountpoint(const string&) const: command: "
                             "stat -c %m -- '/gone'"));
    EXPECT_TRUE(log.contains("stat: cannot statx '/gone': No such file or directory"));
}

// get_block_device_from reads a file in the /proc/mounts format and compares its second field with
// the mount point, after writing blanks as \040. It returns the first field, passed through
// realpath when asked.
TEST(OsSnapshotProbe, DeviceFromTheMountTable)
{
    TempDir dir;
    const std::string mounts = dir.str() + "/mounts";
    // There are six entries: the root; a mount point with an escaped blank; /srv mounted twice; a
    // tab left as \011; and a line with two blanks before the mount point.
    std::ofstream(mounts) << "/dev/sda1 / ext4 rw 0 0\n"
                             "/dev/mapper/vg0-data /mnt/my\\040disk xfs rw 0 0\n"
                             "/dev/sdb1 /srv ext4 rw 0 0\n"
                             "/dev/sdc1 /srv ext4 rw 0 0\n"
                             "/dev/sdd1 /mnt/tab\\011x ext4 rw 0 0\n"
                             "/dev/sde1  /double ext4 rw 0 0\n";
    FakeOs os;
    // Only the devices that a resolving case reaches have realpath rules. /dev/sda1 is never
    // resolved.
    os.on("realpath '/dev/mapper/vg0-data'", 0, "/dev/dm-3\n");
    os.on("realpath '/dev/sdb1'", 1, "realpath: /dev/sdb1: No such file or directory\n");
    kx_test::LogCapture log;
    kx_test::ScriptedModule m;
    // A case gives the mount point asked for, whether the device is resolved, and the expected
    // device. An empty device means the mount point was not found or realpath failed.
    struct Case {
        std::string mountpoint;
        bool resolve;
        std::string device;
    } const cases[] = {
        {"/", false, "/dev/sda1"},
        {"/mnt/my disk", false, "/dev/mapper/vg0-data"},
        {"/mnt/my disk", true, "/dev/dm-3"},
        {"/srv", false, "/dev/sdb1"},  // mounted twice: the first line wins
        {"/srv", true, ""},           // realpath failed
        {"/mnt/tab\tx", false, ""},   // only blanks are escaped in the lookup
        {"/double", false, ""},       // two blanks give an empty mount-point field
        {"/mnt", false, ""},
    };
    // All cases share one module and one log, so any case may have written the log lines checked
    // below.
    for (const Case& c : cases)
        EXPECT_EQ(m.get_block_device_from(mounts, c.mountpoint, c.resolve), c.device) << c.mountpoint;
    // The not-found message shows the mount point as it was asked, with a real tab, and the
    // table's path in single quotes.
    EXPECT_TRUE(log.contains("Mount point /mnt/tab\tx not found in '" + mounts + "'"));
    // The realpath failure is logged under get_block_device's signature, not under
    // get_block_device_from's.
    EXPECT_TRUE(log.contains("get_block_device(const string&, bool) const: command: realpath '/dev/sdb1'"));
    EXPECT_TRUE(log.contains("realpath: /dev/sdb1: No such file or directory"));

    // A table that cannot be opened gives an empty device and a "can't open" line naming the path.
    EXPECT_EQ(m.get_block_device_from(dir.str() + "/missing", "/", false), "");
    EXPECT_TRUE(log.contains(": can't open " + dir.str() + "/missing"));
}

// get_block_device_info runs lsblk -bJ and then lsblk -bfJ on the quoted device. It fills one
// block_device_info from the first entry of each blockdevices array.
TEST(OsSnapshotProbe, DeviceFactsFromBothLsblkPasses)
{
    FakeOs os;
    // Only the first of the two top-level devices is read, and its children are ignored. Because
    // of -b, the size is a JSON number of bytes.
    os.on("lsblk -bJ '/dev/dm-3'", 0,
          R"({"blockdevices": [{"name": "vg0-data", "maj:min": "253:3", "rm": false, "size": 10737418240,
              "ro": false, "type": "lvm", "mountpoints": ["/mnt/data"],
              "children": [{"name": "other", "size": 1, "type": "part"}]},
             {"name": "second", "type": "disk"}]})");
    // In the file-system pass, nulls are kept as the text "null", and fsavail comes as a string
    // that is converted to a number.
    os.on("lsblk -bfJ '/dev/dm-3'", 0,
          R"({"blockdevices": [{"name": "vg0-data", "fstype": "xfs", "fsver": null, "label": null,
              "uuid": "1c2b-77", "fsavail": "5368709120", "fsuse%": "50%",
              "mountpoints": ["/mnt/data", null]}]})");
    kx_test::ScriptedModule m;
    KxModuleUniversal::block_device_info info;
    ASSERT_TRUE(m.get_block_device_info("/dev/dm-3", info));
    EXPECT_EQ(info.name, "vg0-data");
    // 10737418240 bytes is 10 GiB, which is more than 32 bits can hold, so the field must be
    // wider.
    EXPECT_EQ(info.size, 10737418240ULL);
    EXPECT_FALSE(info.ro);
    EXPECT_EQ(info.type, "lvm");
    EXPECT_EQ(info.fstype, "xfs");
    EXPECT_EQ(info.fsver, "null");
    EXPECT_EQ(info.label, "null");
    EXPECT_EQ(info.uuid, "1c2b-77");
    EXPECT_EQ(info.fsavail, 5368709120ULL);
    // Each mount point is stored as its element's JSON text: strings keep their quotes and null
    // stays null.
    EXPECT_EQ(info.mountpoints, (std::vector<std::string>{"\"/mnt/data\"", "null"}));
}

// One lsblk pass over a JSON text: the result, what it fills, what it logs.
TEST(OsSnapshotProbe, ShapesOfTheJson)
{
    using Info = KxModuleUniversal::block_device_info;
    // A case gives the JSON text, which pass parses it (true means the -bfJ keys), the expected
    // result, a log piece, and an optional check of the filled fields.
    struct Case {
        std::string json;
        bool filesystem;
        bool result;
        std::string log;  // a piece of the log after the signature; empty: no Error
        std::function<void(const Info&)> check;
    } const cases[] = {
        {"[]", false, false, ": json value is not an object", nullptr},
        {"{}", false, false, ": json object value is empty", nullptr},
        {R"({"blockdevices": {}})", false, false, ": json value is not an array", nullptr},
        {R"({"blockdevices": []})", false, false, ": array is empty", nullptr},
        {R"({"blockdevices": [1]})", false, false, ": json value is not an object", nullptr},
        {R"({"blockdevices": [{}]})", false, false, ": json object value is empty", nullptr},
        {R"({"other": 1})", false, true, "", [](const Info& i) { EXPECT_EQ(i.name, ""); }},
        {R"({"blockdevices": [{"ro": "1", "size": "4096", "type": "part"}]})", false, true, "",
         [](const Info& i) {
             // The string "1" leaves ro false. Only the JSON literal true sets it, as the next
             // case shows.
             EXPECT_FALSE(i.ro);
             // A numeric string converts: "4096" gives 4096.
             EXPECT_EQ(i.size, 4096u);
             EXPECT_EQ(i.type, "part");
         }},
        {R"({"blockdevices": [{"ro": true, "name": "sr0"}]})", false, true, "",
         [](const Info& i) { EXPECT_TRUE(i.ro); }},
        {R"({"blockdevices": [{"name": "sdz", "size": null, "type": "disk"}]})", false, false,
         ": can't convert null to uintmax_t", [](const Info& i) { EXPECT_EQ(i.type, ""); }},
        {R"({"blockdevices": [{"size": -5}]})", false, false, ": can't convert -5 to uintmax_t", nullptr},
        // A device without a file system: texts "null", free space unchanged, still true.
        {R"({"blockdevices": [{"fstype": null, "fsver": null, "label": null, "uuid": null, "fsavail": null,
             "mountpoints": [null]}]})",
         true, true, ": can't convert null to uintmax_t", [](const Info& i) {
             // A null fsavail fails to convert and is logged, yet the field keeps 0 and the
             // file-system pass still returns true. A null size in the first pass returns false
             // instead.
             EXPECT_EQ(i.fstype, "null");
             EXPECT_EQ(i.uuid, "null");
             EXPECT_EQ(i.fsavail, 0u);
             EXPECT_EQ(i.mountpoints, std::vector<std::string>{"null"});
         }},
        {R"({"blockdevices": [{"mountpoints": "/x", "size": "x", "name": "n"}]})", true, true, "",
         [](const Info& i) {
             // A mountpoints value that is a string, not an array, leaves the list empty and logs
             // nothing. The file-system pass never reads "size", so "x" gives no conversion error.
             EXPECT_TRUE(i.mountpoints.empty());
             EXPECT_EQ(i.name, "");  // not a key of the file-system pass
         }},
    };
    // Each case gets its own log and Info, so nothing left by an earlier case can satisfy its
    // checks.
    for (const Case& c : cases) {
        kx_test::LogCapture log;
        Info info;
        // The parser is called on the class with no module. The last argument is the prefix of its
        // log lines.
        EXPECT_EQ(KxModuleUniversal::parse_block_device_info(c.json, c.filesystem, info, kInfoS), c.result) << c.json;
        if (c.log.empty()) {
            // An empty log piece means nothing at all is logged under the signature.
            EXPECT_FALSE(log.contains(kInfoS)) << c.json;
        } else {
            EXPECT_TRUE(log.contains(std::string(kInfoS) + c.log)) << c.json;
        }
        // The check runs even when the result is false. In the null-size case, type stays empty,
        // so nothing is filled after the failed conversion.
        if (c.check) {
            c.check(info);
        }
    }
}

// get_block_device_info returns false when either lsblk run fails, or when the first run's JSON
// fails.
TEST(OsSnapshotProbe, FailuresOfTheLsblkRuns)
{
    kx_test::ScriptedModule m;
    KxModuleUniversal::block_device_info info;
    {
        // A failing first pass: the second one never runs.
        FakeOs os;
        // A rule text that is the start of the command answers for any device, and ran() is
        // checked the same way.
        os.on("lsblk -bJ", 0, R"({"blockdevices": [{"size": null}]})");
        EXPECT_FALSE(m.get_block_device_info("/dev/sdz", info));
        EXPECT_FALSE(os.ran("lsblk -bfJ"));
    }
    {
        FakeOs os;
        // With status 32, the log gets the quoted command and lsblk's message, and the result is
        // false.
        os.on("lsblk -bJ", 32, "lsblk: /dev/nope: not a block device\n");
        kx_test::LogCapture log;
        EXPECT_FALSE(m.get_block_device_info("/dev/nope", info));
        EXPECT_TRUE(log.contains(std::string(kInfoS) + ": command: lsblk -bJ '/dev/nope'"));
        EXPECT_TRUE(log.contains("lsblk: /dev/nope: not a block device"));
    }
    {
        // Text that is not JSON leaves the operation as the parser's exception.
        FakeOs os;
        os.on("lsblk -bJ", 0, "not json");
        // Text that is not JSON is not caught here, so the JSON parser's exception reaches the
        // caller.
        EXPECT_ANY_THROW(m.get_block_device_info("/dev/sdz", info));
    }
}

}  // namespace

}  // namespace probe_test
