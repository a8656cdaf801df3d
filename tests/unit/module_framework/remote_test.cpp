// Command lines of the backup through a remote host, checked as text; the
// local quoting layer is also checked by handing the words to /bin/sh.
#include <gtest/gtest.h>

#include <functional>

#include "common/command_runner.h"
#include "common/shell_quote.h"
#include "test_module.h"

namespace remote_test {

namespace {

// Prefix that remote_ssh_prefix gives for root on node2, trailing space included; other rows
// append to it.
const std::string P = "/usr/bin/ssh -q -l root node2 ";

// What /bin/sh makes of `word` as the single argument of printf.
std::string shell_reading(const std::string& word)
{
    std::string out;
    kx_utils_common::execute_command("printf %s " + word, out);
    return out;
}

}  // namespace

// Each row compares a built string with literal text, and no command is run. remote_shell_word
// wraps a remote command in double quotes, and remote_cleanup_rm_command wraps its rm in single
// quotes. Empty list paths are left out of rm.
TEST(RemoteBackup, CommandLinesByTable)
{
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {KxModuleUniversal::remote_ssh_prefix("root", "node2"), P},
        {KxModuleUniversal::remote_connection_test_command(P),
         P + " -o ConnectTimeout=5 -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes 'exit 0'"},
        {P + KxModuleUniversal::remote_shell_word("test -d /tmp/op"), P + "\"test -d /tmp/op\""},
        {P + KxModuleUniversal::remote_shell_word("mkdir -p /tmp/op/a1.snap_dir /opt/korvanex/var/tasks/"),
         P + "\"mkdir -p /tmp/op/a1.snap_dir /opt/korvanex/var/tasks/\""},
        {KxModuleUniversal::remote_scp_to_command("/opt/korvanex/var/tasks//task_secret_77", "root@node2",
                                                  "/opt/korvanex/var/tasks//task_secret_77"),
         "/usr/bin/scp /opt/korvanex/var/tasks//task_secret_77 root@node2:/opt/korvanex/var/tasks//task_secret_77"},
        {KxModuleUniversal::remote_scp_from_command("root@node2", "/tmp/op/a1.snap_dir/a1.meta",
                                                    "/tmp/op/a1.snap_dir/a1.meta"),
         "/usr/bin/scp root@node2:/tmp/op/a1.snap_dir/a1.meta /tmp/op/a1.snap_dir/a1.meta"},
        {KxModuleUniversal::remote_backup_destination("media1", "a1", "77", "/opt/korvanex/var/tasks//task_secret_77",
                                                      "/tmp/op/a1.snap_dir/a1.meta"),
         " -M media1 -N a1 -T 77 -s /opt/korvanex/var/tasks//task_secret_77 -m /tmp/op/a1.snap_dir/a1.meta"},
        {KxModuleUniversal::remote_cleanup_rm_command(P, "/tmp/op/a1.kxfd.list", "/t/s", "/tmp/op/m", ""),
         P + "'rm /tmp/op/a1.kxfd.list /t/s /tmp/op/m'"},
        {KxModuleUniversal::remote_cleanup_rm_command(P, "/l", "/t/s", "/m", "/tmp/op/a1.snap_dir/r.list"),
         P + "'rm /l /t/s /m /tmp/op/a1.snap_dir/r.list'"},
        // The kxfd command keeps its double-quoted form.
        {P + KxModuleUniversal::remote_shell_word("cd / && /opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 2>&1"),
         P + "\"cd / && /opt/korvanex/bin/kxfd -a sha2 -2  -b 16384 2>&1\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// For each value, the remote command quotes it with quote_for_shell. remote_shell_word's wrapping
// must come back unchanged after one pass through the local shell, so the remote shell still sees
// the value quoted once. The values hold a space, $( ), backticks, both quote kinds, a backslash
// and !.
TEST(RemoteBackup, RemoteCommandsReachTheRemoteShellUnchanged)
{
    using korvanex_common::quote_for_shell;
    const std::string values[] = {"/tmp/op", "/tmp/my op", "/tmp/$(reboot)", "/tmp/`id`", "/tmp/a'b\"c\\d", "/t/!x"};
    for (const auto& value : values) {
        const std::string remote = "test -d " + quote_for_shell(value);
        EXPECT_EQ(shell_reading(KxModuleUniversal::remote_shell_word(remote)), remote) << value;
        // The empty prefix lets the shell read the rm command alone: the first path comes back as
        // quote_for_shell quoted it, while /s and /m stay bare.
        const std::string rm = KxModuleUniversal::remote_cleanup_rm_command("", value, "/s", "/m", "");
        EXPECT_EQ(shell_reading(rm), "rm " + quote_for_shell(value) + " /s /m") << value;
    }
}

// User and host that hold a space or ";" are single-quoted, so each stays one word for ssh.
TEST(RemoteBackup, HostileUserAndHostStayOneWordEach)
{
    EXPECT_EQ(KxModuleUniversal::remote_ssh_prefix("ro ot", "node2;reboot"),
              "/usr/bin/ssh -q -l 'ro ot' 'node2;reboot' ");
    // The whole scp destination is one single-quoted word, and inside it the remote path is quoted
    // again with '\'' escapes, so the remote side also reads "/a b" as one path.
    EXPECT_EQ(KxModuleUniversal::remote_scp_to_command("/a b", "root@node2", "/a b"),
              "/usr/bin/scp '/a b' 'root@node2:'\\''/a b'\\'''");
}

// Relative paths beginning with a dash get "./" in front, in both local and remote positions, so
// scp and rm read them as files rather than options.
TEST(RemoteBackup, PathsBeginningWithADashAreNoOptions)
{
    EXPECT_EQ(KxModuleUniversal::remote_scp_to_command("-op/a1.kxfd.list", "root@node2", "-op/a1.kxfd.list"),
              "/usr/bin/scp ./-op/a1.kxfd.list root@node2:./-op/a1.kxfd.list");
    EXPECT_EQ(KxModuleUniversal::remote_scp_from_command("root@node2", "-op/m", "-op/m"),
              "/usr/bin/scp root@node2:./-op/m ./-op/m");
    EXPECT_EQ(shell_reading(KxModuleUniversal::remote_cleanup_rm_command("", "-rf", "/s", "-op/m", "-op/r")),
              "rm ./-rf /s ./-op/m ./-op/r");
}

// Each row changes one option of an otherwise valid backup. make_backup_remotely must return false
// and log that row's message, must not reach "Testing connection to remote host", and must leave
// backup_succeeded false.
TEST(RemoteBackup, UnsupportedModesFailBeforeAnyRemoteCommand)
{
    const struct {
        const char* name;
        std::function<void(kx_test::ScriptedModule&)> setup;
        const char* message;
    } cases[] = {
        {"autonomous", [](kx_test::ScriptedModule& m) { m.options.autonomous = true; },
         "Autonomous mode is not supported for remote backup kxfd mode"},
        {"signing", [](kx_test::ScriptedModule& m) { m.options.sign_backup = true; },
         "Digital signature is not supported for remote backup kxfd mode"},
        {"encryption", [](kx_test::ScriptedModule& m) { m.options.crypto = "aes256"; },
         "Encrytping signature is not supported for remote backup kxfd mode"},
        {"task id with a path", [](kx_test::ScriptedModule& m) { m.options.task_id = "../77"; },
         "task id is not a single path component"},
    };
    for (const auto& c : cases) {
        kx_test::LogCapture log;
        kx_test::ScriptedModule module;
        // Base setup shared by every row before the row's own change is applied.
        module.options.operation = Backup;
        module.options.resource = "vm-1";
        module.options.remote_host = "node2";
        module.options.media_server = "media1";
        module.options.task_id = "77";
        module.options.archive_name = "a1";
        module.options.tmp_operation_directory = "/tmp/op";
        c.setup(module);
        EXPECT_FALSE(module.make_backup_remotely()) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.all();
        EXPECT_FALSE(log.contains("Testing connection to remote host")) << c.name;
        EXPECT_FALSE(module.backup_succeeded) << c.name;
    }
}

}  // namespace remote_test
