// Command lines of the snapshot, merge and guest-agent steps: the exact text
// for ordinary values, and for awkward values the words that the shell (and,
// for ssh, the remote shell) really sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "aerodisk_vm/virsh_commands.h"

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

TEST(VmSnapshotCommands, OrdinaryValuesGiveTheUsualText)
{
    const std::string local = connection_piece("node1", "node1", "root");
    const std::string remote = connection_piece("node2", "node1", "admin");
    EXPECT_EQ(local, "://");
    EXPECT_EQ(remote, "+ssh://admin@node2");

    struct Case {
        std::string actual, expected;
    } cases[] = {
        {domblklist_command(local, "vm-1"), "LANG=C /usr/bin/virsh -c qemu:///system -q domblklist vm-1 --details "},
        {domblklist_command(remote, "vm-1"),
         "LANG=C /usr/bin/virsh -c qemu+ssh://admin@node2/system -q domblklist vm-1 --details "},
        {remote_directory_test("root", "node2", "/tmp/op"), "ssh root@node2 test -d /tmp/op"},
        {remote_directory_create("root", "node2", "/tmp/op"), "ssh root@node2 mkdir /tmp/op"},
        {overlay_path("/tmp/op", "vda", "arch1"), "/tmp/op/vda.arch1.qcow2"},
        {snapshot_create_command(local, "vm-1", "arch1",
                                 {{"vda", "/tmp/op/vda.arch1.qcow2"}, {"vdb", "/tmp/op/vdb.arch1.qcow2"}}),
         "LANG=C /usr/bin/virsh -c qemu:///system  snapshot-create-as --domain vm-1 arch1"
         " --diskspec vda,file=/tmp/op/vda.arch1.qcow2,snapshot=external "
         " --diskspec vdb,file=/tmp/op/vdb.arch1.qcow2,snapshot=external "
         " --disk-only --quiesce --atomic --no-metadata"},
        {blockcommit_command(remote, "vm-1", "vdb"),
         "LANG=C /usr/bin/virsh -c qemu+ssh://admin@node2/system blockcommit vm-1 vdb --active --verbose --pivot"},
        {remote_remove_command("root", "node1", "/tmp/op/vda.arch1.qcow2"),
         "ssh root@node1 \"/bin/rm -rf /tmp/op/vda.arch1.qcow2\""},
        {agent_exec_command(local, "vm-1", "{\"execute\":\"x\"}"),
         "LANG=C /usr/bin/virsh -c qemu:///system qemu-agent-command vm-1 '{\"execute\":\"x\"}'"},
        {agent_status_command(local, "vm-1", "{\"pid\":5}"),
         "LANG=C /usr/bin/virsh -c qemu:///system  qemu-agent-command vm-1 '{\"pid\":5}'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// Values from vAIR, the command line or the configuration that a shell
// would otherwise read as syntax.
const std::string awkward[] = {"a b", "x;touch /tmp/kx-pwned", "$(id)", "it's", "q\"uote", "back`tick`", "a\\b"};

TEST(VmSnapshotCommands, LocalWordsSurviveTheShell)
{
    for (const std::string& v : awkward) {
        SCOPED_TRACE(v);
        const std::string x = connection_piece(v, "here", v);
        EXPECT_EQ(shell_words(domblklist_command(x, v)),
                  (std::vector<std::string>{"LANG=C", VIRSH_PATH, "-c", "qemu+ssh://" + v + "@" + v + "/system",
                                            "-q", "domblklist", v, "--details"}));
        EXPECT_EQ(shell_words(blockcommit_command("://", v, v)),
                  (std::vector<std::string>{"LANG=C", VIRSH_PATH, "-c", "qemu:///system", "blockcommit", v, v,
                                            "--active", "--verbose", "--pivot"}));
        const std::vector<std::string> snap =
            shell_words(snapshot_create_command("://", v, v, {{v, "/tmp/" + v + "/o.qcow2"}}));
        ASSERT_GE(snap.size(), 10u);
        EXPECT_EQ(snap[5], "--domain");
        EXPECT_EQ(snap[6], v);
        EXPECT_EQ(snap[7], v);
        EXPECT_EQ(snap[8], "--diskspec");
        EXPECT_EQ(snap[9], v + ",file=/tmp/" + v + "/o.qcow2,snapshot=external");
        const std::string request = "{\"path\":\"" + v + "\"}";
        const std::vector<std::string> agent = shell_words(agent_exec_command("://", v, request));
        ASSERT_EQ(agent.size(), 7u);
        EXPECT_EQ(agent[5], v);
        EXPECT_EQ(agent[6], request);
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

}  // namespace
