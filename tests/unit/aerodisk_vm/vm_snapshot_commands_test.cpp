// Command lines of the snapshot, merge and guest-agent steps: the exact text
// for ordinary values, and for awkward values the words that the shell (and,
// for ssh, the remote shell) really sees.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aerodisk_vm/virsh_commands.h"
#include "common/shell_quote.h"

namespace vm_snapshot_commands_test {

namespace {

using namespace vm_commands;

// The words into which /bin/sh splits `words` (as popen's shell would).
std::vector<std::string> shell_words(const std::string& words)
{
    const std::string cmd = "/bin/sh -c 'printf \"%s\\0\" \"$@\"' sh " + words;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\0') {
            result.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return result;
}

// What the remote shell sees of an ssh command line: ssh joins the words
// after its target with blanks and hands them to a shell.
std::vector<std::string> remote_words(const std::string& ssh_cmd)
{
    std::vector<std::string> local = shell_words(ssh_cmd);
    std::string joined;
    for (size_t i = 2; i < local.size(); ++i)
        joined += (i > 2 ? " " : "") + local[i];
    return shell_words(joined);
}

TEST(VmSnapshotCommands, AccountIsTheUserPartOfTheUriAndTheSshLogin)
{
    // Domain and machine accounts: libvirt decodes the percent-encoding of
    // the URI's user part; ssh takes the host after the last "@".
    const std::pair<std::string, std::string> cases[] = {
        {"svc@corp.local", "+ssh://svc%40corp.local@node2"},
        {"backup$", "+ssh://'backup$'@node2"},
        {"CORP\\svc", "+ssh://CORP%5Csvc@node2"},
        {"a/b?command=x#y", "+ssh://a%2Fb%3Fcommand=x%23y@node2"},
        {"a:b", "+ssh://a%3Ab@node2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_piece("node2", "node1", c.first), c.second) << c.first;
    EXPECT_EQ(remote_directory_test("svc@corp.local", "node2", "/tmp/op"), "ssh svc@corp.local@node2 test -d /tmp/op");
    EXPECT_EQ(remote_directory_test("backup$", "node2", "/tmp/op"), "ssh 'backup$'@node2 test -d /tmp/op");
}

TEST(VmSnapshotCommands, OrdinaryValuesGiveTheUsualText)
{
    const std::string local = connection_piece("node1", "node1", "root");
    const std::string remote = connection_piece("node2", "node1", "admin");
    EXPECT_EQ(local, "://");
    EXPECT_EQ(remote, "+ssh://admin@node2");

    struct Case {
        std::string actual, expected;
    } cases[] = {
        // The table is read in the locale in which virsh prints UTF-8 as it is.
        {domblklist_command(local, "vm-1"),
         "LANG=C LC_ALL=C.UTF-8 /usr/bin/virsh -c qemu:///system -q domblklist vm-1 --details "},
        {domblklist_command(remote, "vm-1"),
         "LANG=C LC_ALL=C.UTF-8 /usr/bin/virsh -c qemu+ssh://admin@node2/system -q domblklist vm-1 --details "},
        {remote_directory_test("root", "node2", "/tmp/op"), "ssh root@node2 test -d /tmp/op"},
        {remote_directory_create("root", "node2", "/tmp/op"), "ssh root@node2 mkdir /tmp/op"},
        {overlay_path("/tmp/op", "vda", "arch1"), "/tmp/op/vda.arch1.qcow2"},
        {snapshot_create_command(local, "vm-1", "arch1",
                                 {{"vda", "/tmp/op/vda.arch1.qcow2"}, {"vdb", "/tmp/op/vdb.arch1.qcow2"}}),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system  snapshot-create-as --domain vm-1 arch1"
         " --diskspec vda,file=/tmp/op/vda.arch1.qcow2,snapshot=external "
         " --diskspec vdb,file=/tmp/op/vdb.arch1.qcow2,snapshot=external "
         " --disk-only --quiesce --atomic --no-metadata"},
        {blockcommit_command(remote, "vm-1", "vdb"),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu+ssh://admin@node2/system blockcommit vm-1 vdb --active --verbose --pivot"},
        {blockjob_info_command(remote, "vm-1", "vdb"),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu+ssh://admin@node2/system blockjob vm-1 vdb --info"},
        {blockjob_pivot_command(local, "vm-1", "vda"),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system blockjob vm-1 vda --pivot"},
        {remote_remove_command("root", "node1", "/tmp/op/vda.arch1.qcow2"),
         "ssh root@node1 \"/bin/rm -rf /tmp/op/vda.arch1.qcow2\""},
        {agent_exec_command(local, "vm-1", "{\"execute\":\"x\"}"),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system qemu-agent-command vm-1 '{\"execute\":\"x\"}'"},
        {agent_status_command(local, "vm-1", "{\"pid\":5}"),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system  qemu-agent-command vm-1 '{\"pid\":5}'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// Values from vAIR, the command line or the configuration that a shell
// would otherwise read as syntax.
const std::string awkward[] = {"a b", "x;touch /tmp/kx-pwned", "$(id)", "it's", "q\"uote", "back`tick`", "a\\b"};

// The account as the URI's user part: what RFC 3986 allows there raw
// (unreserved characters and sub-delimiters) stays, the rest is encoded.
const std::map<std::string, std::string> awkward_uri_user = {
    {"a b", "a%20b"}, {"x;touch /tmp/kx-pwned", "x;touch%20%2Ftmp%2Fkx-pwned"}, {"$(id)", "$(id)"},
    {"it's", "it's"}, {"q\"uote", "q%22uote"}, {"back`tick`", "back%60tick%60"}, {"a\\b", "a%5Cb"}};

TEST(VmSnapshotCommands, LocalWordsSurviveTheShell)
{
    for (const std::string& v : awkward) {
        SCOPED_TRACE(v);
        const std::string x = connection_piece(v, "here", v);
        EXPECT_EQ(shell_words(domblklist_command(x, v)),
                  (std::vector<std::string>{"LANG=C", "LC_ALL=C.UTF-8", VIRSH_PATH, "-c",
                                            "qemu+ssh://" + awkward_uri_user.at(v) + "@" + v + "/system",
                                            "-q", "domblklist", v, "--details"}));
        EXPECT_EQ(shell_words(blockcommit_command("://", v, v)),
                  (std::vector<std::string>{"LANG=C", "LC_ALL=C", VIRSH_PATH, "-c", "qemu:///system", "blockcommit", v, v,
                                            "--active", "--verbose", "--pivot"}));
        const std::vector<std::string> snap =
            shell_words(snapshot_create_command("://", v, v, {{v, "/tmp/" + v + "/o.qcow2"}}));
        ASSERT_GE(snap.size(), 11u);
        EXPECT_EQ(snap[6], "--domain");
        EXPECT_EQ(snap[7], v);
        EXPECT_EQ(snap[8], v);
        EXPECT_EQ(snap[9], "--diskspec");
        EXPECT_EQ(snap[10], v + ",file=/tmp/" + v + "/o.qcow2,snapshot=external");
        const std::string request = "{\"path\":\"" + v + "\"}";
        const std::vector<std::string> agent = shell_words(agent_exec_command("://", v, request));
        ASSERT_EQ(agent.size(), 8u);
        EXPECT_EQ(agent[6], v);
        EXPECT_EQ(agent[7], request);
    }
}

TEST(VmSnapshotCommands, RemoteWordsSurviveBothShells)
{
    for (const std::string& v : awkward) {
        SCOPED_TRACE(v);
        const std::string dir = "/tmp/" + v;
        EXPECT_EQ(shell_words(ssh_target(v, v)), (std::vector<std::string>{"ssh", v + "@" + v}));
        EXPECT_EQ(remote_words(remote_directory_test("root", "n", dir)),
                  (std::vector<std::string>{"test", "-d", dir}));
        EXPECT_EQ(remote_words(remote_directory_create("root", "n", dir)),
                  (std::vector<std::string>{"mkdir", dir}));
        EXPECT_EQ(remote_words(remote_remove_command("root", "n", dir + "/vda.q")),
                  (std::vector<std::string>{"/bin/rm", "-rf", dir + "/vda.q"}));
    }
}

// A relative work directory beginning with "-" reaches test, mkdir and rm
// as a path, never as their options.
TEST(VmSnapshotCommands, RemotePathOperandsAreNoOptions)
{
    for (const std::string dir : {"-rf", "--no-preserve-root/op", "-x y"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(remote_words(remote_directory_test("root", "n", dir)),
                  (std::vector<std::string>{"test", "-d", "./" + dir}));
        EXPECT_EQ(remote_words(remote_directory_create("root", "n", dir)),
                  (std::vector<std::string>{"mkdir", "./" + dir}));
        EXPECT_EQ(remote_words(remote_remove_command("root", "n", dir + "/vda.q")),
                  (std::vector<std::string>{"/bin/rm", "-rf", "./" + dir + "/vda.q"}));
    }
    EXPECT_EQ(remote_directory_create("root", "n", "-op"), "ssh root@n mkdir ./-op");
}

// The block-device list as virsh prints it: three columns, then the source,
// which is the rest of the row (blanks and tabs inside it included, and the
// blanks that end it: virsh does not pad its last column).
TEST(VmSnapshotCommands, BlockDeviceRowsKeepTheWholeSource)
{
    struct Case {
        std::string row;
        bool only_disks;
        std::vector<BlockDevice> expected;
    } cases[] = {
        {"file\tdisk\tvda\t/vair/nfs/d1.img", true, {{"file", "disk", "vda", "/vair/nfs/d1.img"}}},
        {"  network   disk  vdb     pool1/disk2  ", true, {{"network", "disk", "vdb", "pool1/disk2  "}}},
        {"file   disk   vda    /tmp/op dir/vda.arch 1.qcow2", true,
         {{"file", "disk", "vda", "/tmp/op dir/vda.arch 1.qcow2"}}},
        {"file disk vda /tmp/a  b\tc/x,,y.qcow2 ", true, {{"file", "disk", "vda", "/tmp/a  b\tc/x,,y.qcow2 "}}},
        {"file disk vda", true, {{"file", "disk", "vda", ""}}},
        {"file disk", true, {{"file", "disk", "", ""}}},
        {"file     cdrom  hda  /iso/x.iso", true, {}},
        {"file     cdrom  hda  /iso/x.iso", false, {{"file", "cdrom", "hda", "/iso/x.iso"}}},
        {"Type   Device   Target   Source\n------------------------\n", true, {}},
        {" \t \n\n", false, {}},
        {"file disk vda /a b\nfile disk vdb /c d\n", true,
         {{"file", "disk", "vda", "/a b"}, {"file", "disk", "vdb", "/c d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::vector<BlockDevice> rows = parse_block_devices(c.row, c.only_disks);
        ASSERT_EQ(rows.size(), c.expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].type, c.expected[i].type);
            EXPECT_EQ(rows[i].device, c.expected[i].device);
            EXPECT_EQ(rows[i].target, c.expected[i].target);
            EXPECT_EQ(rows[i].source, c.expected[i].source);
        }
    }
}

// What virsh 9.0 printed in its table under LC_ALL=C.UTF-8 for these paths
// (its test driver, virsh -c test:///FILE -q domblklist DOMAIN --details).
TEST(VmSnapshotCommands, PathsInTheFormThatVirshPrints)
{
    struct Case {
        std::string path, printed;
    } cases[] = {
        {"/vair/nfs1/disk-a.img", "/vair/nfs1/disk-a.img"},
        {"/var/tmp/\xd0\xb0\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2/x", "/var/tmp/\xd0\xb0\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2/x"},
        {"/a\\xb/x", "/a\\x5cxb/x"},
        {"/a\\Xb", "/a\\Xb"},
        {"/a\\\\xb", "/a\\\\x5cxb"},
        {"/end\\", "/end\\"},
        {"/a\\x", "/a\\x5cx"},
        {"/bs\\n/x", "/bs\\n/x"},
        {"/trail  ", "/trail  "},
        {"/amp&<>\"'/x", "/amp&<>\"'/x"},
        {"/del\x7f/x", "/del\\x7f/x"},
        {"/tab\tx", "/tab\\x09x"},
        {"/nl\nx", "/nl\\x0ax"},
        // U+0085 and U+2028: valid, not printable: each byte as a signed char.
        {"/c1\xc2\x85/x", "/c1\\xff\\xff/x"},
        {"/ls\xe2\x80\xa8x", "/ls\\xff\\xff\\xffx"},
        // U+00A0, U+200B, a combining accent, U+FFFD, private use, a tag, an emoji: printable.
        {"/nbsp\xc2\xa0/x", "/nbsp\xc2\xa0/x"},
        {"/zw\xe2\x80\x8b/x", "/zw\xe2\x80\x8b/x"},
        {"/e\xcc\x81/x", "/e\xcc\x81/x"},
        {"/r\xef\xbf\xbdx", "/r\xef\xbf\xbdx"},
        {"/pua\xee\x80\x80x", "/pua\xee\x80\x80x"},
        {"/tag\xf3\xa0\x80\x81x", "/tag\xf3\xa0\x80\x81x"},
        {"/emoji\xf0\x9f\x98\x80/x", "/emoji\xf0\x9f\x98\x80/x"},
        // Not UTF-8 (a stray byte, a cut sequence, an overlong form, a
        // surrogate): each byte alone.
        {"/bad\xff\xfe", "/bad\\xff\\xff"},
        {"/cut\xd0", "/cut\\xff"},
        {"/cut\xd0/x", "/cut\\xff/x"},
        {"/long\xc0\xaf", "/long\\xff\\xff"},
        {"/sur\xed\xa0\x80", "/sur\\xff\\xff\\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(table_form(c.path), c.printed);
    }
    // Two paths that virsh prints alike under LANG=C are told apart.
    EXPECT_NE(table_form("/var/tmp/\xd0\xb0"), table_form("/var/tmp/\xd0\xb1"));
}

// Values inside virsh's own syntax: a --diskspec doubles commas, a name that
// virsh could take for an option follows the option that names it.
TEST(VmSnapshotCommands, ValuesInVirshSyntax)
{
    struct Case {
        std::string actual, expected;
    } cases[] = {
        {diskspec_value("/tmp/op/vda.arch1.qcow2"), "/tmp/op/vda.arch1.qcow2"},
        {diskspec_value("/tmp/a,b/x,,y"), "/tmp/a,,b/x,,,,y"},
        {diskspec_value(","), ",,"},
        {virsh_operand("domain", "vm-1"), "vm-1"},
        {virsh_operand("domain", "a-b=c"), "a-b=c"},
        {virsh_operand("domain", "--domain=db"), "--domain --domain=db"},
        {virsh_operand("domain", "-x y"), "--domain '-x y'"},
        {virsh_operand("domain", ""), ""},
        {snapshot_create_command("://", "vm-1", "arch,1",
                                 {{"vda", "/tmp/op,x/vda.arch,1.qcow2"}, {"vdc", ""}}),
         "LANG=C LC_ALL=C /usr/bin/virsh -c qemu:///system  snapshot-create-as --domain vm-1 arch,1"
         " --diskspec vda,file=/tmp/op,,x/vda.arch,,1.qcow2,snapshot=external "
         " --diskspec vdc,snapshot=no "
         " --disk-only --quiesce --atomic --no-metadata"},
        {remote_presence_test("root", "node2", "/tmp/op/vda.arch1.qcow2"),
         "ssh root@node2 \"test -e /tmp/op/vda.arch1.qcow2 || test -L /tmp/op/vda.arch1.qcow2\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(VmSnapshotCommands, NamesThatBeginWithADashAreNoOptions)
{
    for (const std::string v : {"--domain=db", "-x", "--help", "-- a"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(shell_words(domblklist_command("://", v)),
                  (std::vector<std::string>{"LANG=C", "LC_ALL=C.UTF-8", VIRSH_PATH, "-c", "qemu:///system", "-q",
                                            "domblklist", "--domain", v, "--details"}));
        EXPECT_EQ(shell_words(blockcommit_command("://", v, v)),
                  (std::vector<std::string>{"LANG=C", "LC_ALL=C", VIRSH_PATH, "-c", "qemu:///system", "blockcommit",
                                            "--domain", v, "--path", v, "--active", "--verbose", "--pivot"}));
        EXPECT_EQ(shell_words(blockjob_info_command("://", v, v)),
                  (std::vector<std::string>{"LANG=C", "LC_ALL=C", VIRSH_PATH, "-c", "qemu:///system", "blockjob",
                                            "--domain", v, "--path", v, "--info"}));
        const std::vector<std::string> snap = shell_words(snapshot_create_command("://", v, v, {{"vda", "/o"}}));
        ASSERT_GE(snap.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(snap.begin() + 6, snap.begin() + 10),
                  (std::vector<std::string>{"--domain", v, "--name", v}));
        for (const std::string& cmd : {agent_exec_command("://", v, "{}"), agent_status_command("://", v, "{}")})
            EXPECT_EQ(shell_words(cmd), (std::vector<std::string>{"LANG=C", "LC_ALL=C", VIRSH_PATH, "-c", "qemu:///system",
                                                                  "qemu-agent-command", "--domain", v, "{}"}));
    }
}

// What a disk's block job is, read line by line; only an active commit's
// own line at 100 % leads to a pivot.
TEST(VmSnapshotCommands, BlockJobOfADisk)
{
    using vm_commands::BlockJob;
    const struct {
        const char* output;
        BlockJob job;
    } cases[] = {
        {"No current block job for vda\n\n", BlockJob::None},
        {"Active Block Commit: [ 42 %]\n", BlockJob::Running},
        {"Active Block Commit: [100 %]\n", BlockJob::Ready},
        {"Active Block Commit: [100 %]    Bandwidth limit: 0 bytes/s\r\n", BlockJob::Ready},
        // With decimals: the whole part counts.
        {"Active Block Commit: [ 99.99 %]\n", BlockJob::Running},
        {"Active Block Commit: [100.00 %]\n", BlockJob::Ready},
        // Another kind of job, or no percentage: no pivot.
        {"Block Copy: [100 %]\n", BlockJob::Unknown},
        {"Active Block Commit: [ ? %]\n", BlockJob::Unknown},
        {"", BlockJob::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm_commands::parse_block_job(c.output), c.job) << c.output;
}

// The remote presence test, run by a shell as the remote one would run it:
// 0 for a file and for a dangling link, 1 for nothing, whatever the path holds.
TEST(VmSnapshotCommands, PresenceTestAsTheRemoteShellRunsIt)
{
    char base_template[] = "/tmp/kx-presence-XXXXXX";
    ASSERT_NE(mkdtemp(base_template), nullptr);
    const std::filesystem::path base = base_template;
    for (const std::string& v : awkward) {
        SCOPED_TRACE(v);
        const std::filesystem::path dir = base / v;
        std::filesystem::create_directories(dir);
        const std::string file = (dir / "file.q").string(), link = (dir / "link.q").string();
        const std::string missing = (dir / "missing.q").string();
        std::ofstream(file) << "x";
        std::filesystem::create_symlink(dir / "nowhere", link);
        for (const auto& [path, status] : {std::pair<std::string, int>{file, 0}, {link, 0}, {missing, 1}}) {
            const std::vector<std::string> local = shell_words(remote_presence_test("root", "n", path));
            ASSERT_EQ(local.size(), 3u);
            const int rc = std::system(("/bin/sh -c " + korvanex_common::shell_single_quote(local[2])).c_str());
            EXPECT_EQ(WEXITSTATUS(rc), status) << path;
        }
    }
    std::filesystem::remove_all(base);
}

}  // namespace

}  // namespace vm_snapshot_commands_test
