/*
 * Builds every OS-snapshot command line as plain text from its values and sends commands through
 * one process-wide runner that tests can replace. The builders only concatenate text and run
 * nothing. run_command and set_command_runner share the same runner object.
 */
#include "os_snapshot/os_snapshot_commands.h"

#include <boost/filesystem/path.hpp>

#include "common/replaceable_command_runner.h"
#include "common/shell_quote.h"

namespace os_snapshot {

namespace {

using korvanex_common::quote_for_shell;
using korvanex_common::ShellForm;

// Per the header's forms, bare leaves an ordinary value unquoted, while single wraps it in single
// quotes, as in "realpath '/dev/sda1'".
std::string bare(const std::string& value) { return quote_for_shell(value, ShellForm::Bare); }
std::string single(const std::string& value) { return quote_for_shell(value, ShellForm::SingleQuoted); }

// A function-local static is built on first use and shared by run_command and set_command_runner,
// so a replacement applies to every later run_command in the process.
kx_utils_common::ReplaceableCommandRunner& command_runner()
{
    static kx_utils_common::ReplaceableCommandRunner runner;
    return runner;
}

}  // namespace

std::string mountpoint_command(const std::string& path) { return "stat -c %m -- " + single(path); }

std::string realpath_command(const std::string& device) { return "realpath " + single(device); }

std::string lsblk_command(const std::string& device, bool filesystem)
{
    return std::string(filesystem ? "lsblk -bfJ " : "lsblk -bJ ") + single(device);
}

std::string lvm_volume_path(const std::string& name) { return "/dev/mapper/" + name; }

std::string lvm_snapshot_path(const std::string& name, const std::string& task_id)
{
    return lvm_volume_path(name) + "--kx--snap--" + task_id;
}

std::string lvcreate_command(uintmax_t size, const std::string& snapshot_path, const std::string& name)
{
    // The size goes out in bytes with a "B" suffix: 1073741824 gives "--size=1073741824B".
    return std::string(kLvcreate) + " --size=" + std::to_string(size) + "B --snapshot --name " +
           single(snapshot_path) + " " + bare(lvm_volume_path(name));
}

std::string lvremove_command(const std::string& snapshot_path)
{
    return std::string(kLvremove) + " -y " + bare(snapshot_path);
}

std::string dattobd_ready_command() { return std::string(kLsmod) + " | grep ^dattobd"; }

std::string datto_info_command() { return std::string("cat ") + kDattoInfo; }

std::string dattobd_device(const std::string& minor) { return "/dev/datto" + minor; }

std::string dattobd_cow_file_name(const std::string& task_id) { return ".korvanex_dattobd_" + task_id; }

std::string dbdctl_setup_command(uintmax_t size, const std::string& device, const std::string& cow_file,
                                 const std::string& minor)
{
    // Integer division rounds down: 1572864 bytes gives "-f 1", and any size below 1048576 gives
    // "-f 0".
    return "dbdctl setup-snapshot -f " + std::to_string(size / 1048576) + " " + bare(device) + " " +
           bare(cow_file) + " " + bare(minor);
}

std::string dbdctl_destroy_command(const std::string& minor) { return "dbdctl destroy " + bare(minor); }

std::string mount_options_for(const std::string& fstype)
{
    std::string options = "-o ro,norecovery";
    // The comparison is exact, so only the lower-case "xfs" gets ",nouuid".
    if (fstype == "xfs")
        options += ",nouuid";
    return options;
}

std::string mount_command(const std::string& options, const std::string& device, const std::string& directory)
{
    return "mount " + options + " " + bare(device) + " " + bare(directory);
}

std::string umount_command(const std::string& device) { return "umount -lf " + bare(device); }

std::string script_run_path(const std::string& script, bool& changed)
{
    const boost::filesystem::path path(script);
    // The parent text is compared exactly. "/opt/korvanex/scripts/pre.sh" is kept. "/tmp/pre.sh"
    // becomes "/opt/korvanex/scripts/pre.sh". A bare "pre.sh" has an empty parent, so it is
    // changed too.
    changed = path.parent_path().string() != kScriptsDirectory;
    if (!changed)
        return script;
    return std::string(kScriptsDirectory) + "/" + path.filename().string();
}

std::string script_command(const std::string& script_path, const std::string& args)
{
    // The args are appended unquoted, so the shell sees them as separate words after the script
    // path.
    return bare(script_path) + " " + args;
}

int run_command(const std::string& command, std::string& output)
{
    return command_runner().run(command, output);
}

void set_command_runner(CommandRunner runner) { command_runner().replace(std::move(runner)); }

}  // namespace os_snapshot
