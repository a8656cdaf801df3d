// Fixed paths and command lines of the OS-snapshot facility.
//
// Every command line is built here from its values (values in, text out) and
// run through run_command, so the exact text is tested without running
// anything and an in-process test can play the operating system. Every value
// goes through korvanex_common::quote_for_shell: ordinary values keep the
// form shown in each comment, anything else is single-quoted safely.
#pragma once

#include <cstdint>
#include <string>

#include "common/replaceable_command_runner.h"

namespace os_snapshot {

// The kernel's mount table.
constexpr const char* kProcMounts = "/proc/mounts";
// The dattobd kernel module's state file (JSON).
constexpr const char* kDattoInfo = "/proc/datto-info";
constexpr const char* kLvcreate = "/sbin/lvcreate";
constexpr const char* kLvremove = "/sbin/lvremove";
constexpr const char* kLsmod = "/sbin/lsmod";
// The only directory from which the snapshot scripts run.
constexpr const char* kScriptsDirectory = "/opt/korvanex/scripts";

// stat -c %m -- 'PATH'
std::string mountpoint_command(const std::string& path);
// realpath 'DEVICE'
std::string realpath_command(const std::string& device);
// lsblk -bJ 'DEVICE', or lsblk -bfJ 'DEVICE' for the file-system facts
std::string lsblk_command(const std::string& device, bool filesystem);

// "/dev/mapper/" + name
std::string lvm_volume_path(const std::string& name);
// "/dev/mapper/" + name + "--kx--snap--" + task id
std::string lvm_snapshot_path(const std::string& name, const std::string& task_id);
// /sbin/lvcreate --size=SIZEB --snapshot --name 'SNAPSHOT' /dev/mapper/NAME
std::string lvcreate_command(uintmax_t size, const std::string& snapshot_path, const std::string& name);
// /sbin/lvremove -y SNAPSHOT
std::string lvremove_command(const std::string& snapshot_path);

// /sbin/lsmod | grep ^dattobd
std::string dattobd_ready_command();
// cat /proc/datto-info
std::string datto_info_command();
// "/dev/datto" + minor
std::string dattobd_device(const std::string& minor);
// The copy-on-write file's name under the snapshotted file system:
// ".korvanex_dattobd_" + task id.
std::string dattobd_cow_file_name(const std::string& task_id);
// dbdctl setup-snapshot -f MIB DEVICE COW_FILE MINOR (size in bytes, written
// in whole MiB rounded down)
std::string dbdctl_setup_command(uintmax_t size, const std::string& device, const std::string& cow_file,
                                 const std::string& minor);
// dbdctl destroy MINOR
std::string dbdctl_destroy_command(const std::string& minor);

// "-o ro,norecovery", with ",nouuid" for xfs (a snapshot of a mounted xfs
// carries the same uuid as its origin).
std::string mount_options_for(const std::string& fstype);
// mount OPTIONS DEVICE DIRECTORY (the options are the program's own text)
std::string mount_command(const std::string& options, const std::string& device, const std::string& directory);
// umount -lf DEVICE
std::string umount_command(const std::string& device);

// Where a snapshot script is run from: the script's own path when it lies
// directly in the scripts directory, else the scripts directory + its file
// name. `changed` tells which.
std::string script_run_path(const std::string& script, bool& changed);
// SCRIPT ARGS (the arguments are the program's own text: before, after, error)
std::string script_command(const std::string& script_path, const std::string& args);

// Runs `command` through this facility's own ReplaceableCommandRunner
// (common/replaceable_command_runner.h): kx_utils_common::execute_command,
// output appended to `output`, exit status returned. In-process tests
// replace the runner to play the operating system; an empty function
// restores the real one.
using CommandRunner = kx_utils_common::CommandRunner;
int run_command(const std::string& command, std::string& output);
void set_command_runner(CommandRunner runner);

}  // namespace os_snapshot
