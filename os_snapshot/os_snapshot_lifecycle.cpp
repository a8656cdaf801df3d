// The OS-snapshot lifecycle of a module: find the block device under a
// file-system resource, size and make its snapshot, run the user's scripts
// around it, mount it read-only below the temporary operation directory, and
// later unmount and remove it. A single snapshot lives in os_snapshot,
// further ones in os_snapshots. No operation of the framework calls these
// members; a module calls them from its own operations.
#include <cmath>

#include <boost/filesystem.hpp>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"
#include "os_snapshot/os_snapshot.h"
#include "os_snapshot/os_snapshot_commands.h"

namespace fs = boost::filesystem;

namespace {

// These signature strings serve only as log prefixes. The single and multiple entry points share
// their code, and the prefix tells which one logged.
const char* const kCreateSignature = "bool KxModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)";
const char* const kCreateMultipleSignature =
    "bool KxModuleUniversal::create_OS_snapshot_multiple(const string&, std::string&, bool, std::string&, "
    "std::string&)";
const char* const kMountSignature =
    "bool KxModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const";
const char* const kMountMultipleSignature =
    "bool KxModuleUniversal::mount_OS_snapshot_multiple(const string&, std::string&, const string&) const";
const char* const kUmountSignature = "bool KxModuleUniversal::umount_OS_snapshot() const";
const char* const kUmountMultipleSignature = "bool KxModuleUniversal::umount_OS_snapshot_multiple(const string&) const";

}  // namespace

uintmax_t KxModuleUniversal::calculate_OS_snapshot_size(uintmax_t device_size) const
{
    // Whole bytes first, then whole 512-byte sectors; std::round takes halves
    // away from zero.
    const double bytes = std::round(static_cast<double>(snapshot_size) * static_cast<double>(device_size) / 100.0);
    // Here snapshot_size is a percentage of the device. With 10 and 1000000 bytes, 100000 bytes is
    // 195.3125 sectors, rounded to 195, giving 99840. Any result under 256 bytes rounds to zero
    // sectors, which create_OS_snapshot_steps rejects.
    const double sectors = std::round(bytes / 512.0);
    return static_cast<uintmax_t>(sectors) * 512;
}

const std::string& KxModuleUniversal::get_OS_snapshot_type() const { return snapshot_type; }
bool KxModuleUniversal::is_OS_snapshot_using() const { return use_snapshot; }
const std::string& KxModuleUniversal::script_before_snapshot() const { return before_snapshot_script; }
const std::string& KxModuleUniversal::script_after_snapshot() const { return after_snapshot_script; }
const std::string& KxModuleUniversal::script_error_snapshot() const { return error_snapshot_script; }

// The single snapshot is always taken of options.resource. An empty `device` makes the steps look
// up the mount point and block device themselves.
bool KxModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                                           std::string& mountpoint)
{
    return create_OS_snapshot_steps(false, options.resource, device, mount, mount_dir, mountpoint);
}

bool KxModuleUniversal::create_OS_snapshot_multiple(const std::string& resource, std::string& device, bool mount,
                                                    std::string& mount_dir, std::string& mountpoint)
{
    return create_OS_snapshot_steps(true, resource, device, mount, mount_dir, mountpoint);
}

// The steps run in this order: check, before-script, create, optional mount, after-script, then
// record. A non-empty `device` means the caller supplies both the device and `mountpoint`, and the
// lookup is skipped. On success `device` is overwritten with the snapshot device's path, and
// `mountpoint` receives the resource's mount point.
bool KxModuleUniversal::create_OS_snapshot_steps(bool multiple, const std::string& resource, std::string& device,
                                                 bool mount, std::string& mount_dir, std::string& mountpoint)
{
    const char* signature = multiple ? kCreateMultipleSignature : kCreateSignature;
    if (!is_OS_snapshot_using()) {
        KxLogStream(KxLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    // Until the snapshot is made and mounted, a backup that goes on is not
    // known to be consistent.
    defect = true;

    const std::string mp = device.empty() ? get_mountpoint(resource) : mountpoint;
    const std::string dev = device.empty() ? get_block_device(mp, true) : device;
    KxLogStream(KxLogLvl::Info) << "Resource mountpoint: " << mp << std::endl;
    KxLogStream(KxLogLvl::Info) << "Resource is located at the block device: " << dev << std::endl;

    block_device_info info;
    // The facts come from one query and supply everything used below: size for sizing, name for
    // LVM naming, type for the factory and fstype for the mount options.
    if (!get_block_device_info(dev, info)) {
        KxLogStream(KxLogLvl::Error) << "Can't get block device info: " << dev << std::endl;
        return false;
    }
    const uintmax_t size = calculate_OS_snapshot_size(info.size);
    KxLogStream(KxLogLvl::Info) << "Block device " << dev << ", name: " << info.name << ", size: " << info.size
                                << " bytes" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Expected OS snapshot size: " << size << " bytes" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Try to use snapshot to make a backup: " << snapshot_type << std::endl;
    // Zero results from a zero snapshot_size or from a device too small for one whole sector of
    // it.
    if (size == 0) {
        KxLogStream(KxLogLvl::Error) << signature << ": unable to create a snapshot with a size of zero" << std::endl;
        return false;
    }

    // The single snapshot's object is kept in os_snapshot; a further one in
    // a local owner until it is recorded.
    std::unique_ptr<Snapshot> local;
    // The reference decides where the factory result lands. For the single snapshot it goes
    // straight into os_snapshot, where remove_OS_snapshot finds it. For a further one it stays in
    // `local` until it is moved into os_snapshots at the end.
    std::unique_ptr<Snapshot>& owner = multiple ? local : os_snapshot;
    owner = SnapshotFactory().createSnapshot(info.type, snapshot_type);
    // The reset leaves os_snapshot empty after a failed check, so a later remove_OS_snapshot
    // returns true without removing anything.
    if (!owner || !owner->check(dev)) {
        owner.reset();
        return false;
    }

    if (!before_snapshot_script.empty()) {
        KxLogStream(KxLogLvl::Info) << "Run script '" << before_snapshot_script << "' before snapshot creation"
                                    << std::endl;
        if (!run_script(before_snapshot_script, "before"))
            return false;
    }

    // On success `device` receives the snapshot device path, such as "/dev/datto3". From here on
    // it names the snapshot, while `dev` still names the origin.
    if (!owner->create(dev, info.name, mp, options.task_id, size, device)) {
        owner.reset();
        if (!error_snapshot_script.empty()) {
            KxLogStream(KxLogLvl::Info) << "Run script '" << error_snapshot_script
                                        << "' after snapshot creation failed" << std::endl;
            // The error script's own result is not checked; false is returned either way.
            run_script(error_snapshot_script, "error");
        }
        return false;
    }

    if (mount) {
        // The options follow the origin's file-system type, because the snapshot carries the same
        // file system.
        const std::string mount_options = os_snapshot::mount_options_for(info.fstype);
        const bool mounted = multiple ? mount_OS_snapshot_multiple(device, mount_dir, mount_options)
                                      : mount_OS_snapshot(device, mount_dir, mount_options);
        if (!mounted)
            return false;
    }

    if (!after_snapshot_script.empty()) {
        KxLogStream(KxLogLvl::Info) << "Run script '" << after_snapshot_script << "' after snapshot creation"
                                    << std::endl;
        if (!run_script(after_snapshot_script, "after"))
            return false;
    }

    // The further snapshot is recorded only after every step has succeeded. It is stored with the
    // origin device `dev`, which remove_all_OS_snapshots later passes to remove.
    if (multiple)
        os_snapshots.emplace_back(std::move(local), mount_dir, dev);
    // `mountpoint` is written only on success, and only here.
    mountpoint = mp;
    defect = false;
    return true;
}

// For example, tmp_operation_directory "/var/tmp/op" and task id "42" give "/var/tmp/op/42". The
// one-component check keeps the task id from reaching another level.
bool KxModuleUniversal::default_OS_snapshot_mount_dir(std::string& dir, const char* signature) const
{
    // The directory is removed recursively after the unmount: it must lie
    // strictly below the temporary operation directory.
    if (options.tmp_operation_directory.empty()) {
        KxLogStream(KxLogLvl::Error) << signature << ": temporary operation directory is not set" << std::endl;
        return false;
    }
    if (!is_single_path_component(options.task_id)) {
        KxLogStream(KxLogLvl::Error) << signature << ": task id is not a single path component: "
                                     << korvanex::as_quoted(options.task_id) << std::endl;
        return false;
    }
    dir = options.tmp_operation_directory + "/" + options.task_id;
    return true;
}

bool KxModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                                          const std::string& mount_options) const
{
    if (!default_OS_snapshot_mount_dir(mount_dir, kMountSignature))
        return false;
    // An existing directory is accepted here; the result of create_directory is not checked.
    fs::create_directory(mount_dir);
    const std::string command = os_snapshot::mount_command(mount_options, device, mount_dir);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kMountSignature << ": command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device << std::endl;
    return true;
}

bool KxModuleUniversal::mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                                   const std::string& mount_options) const
{
    // A mount_dir supplied by the caller is kept. Only an empty one falls back to the same default
    // directory the single snapshot uses.
    if (mount_dir.empty() && !default_OS_snapshot_mount_dir(mount_dir, kMountMultipleSignature))
        return false;
    // A directory that exists already may belong to another snapshot.
    if (!fs::create_directories(mount_dir)) {
        KxLogStream(KxLogLvl::Error) << kMountMultipleSignature << ": Create directory failed: " << mount_dir
                                     << std::endl;
        return false;
    }
    const std::string command = os_snapshot::mount_command(mount_options, device, mount_dir);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kMountMultipleSignature << ": command: " << command << "; result: " << output
                                     << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device << std::endl;
    return true;
}

bool KxModuleUniversal::umount_OS_snapshot() const
{
    std::string dir;
    if (!default_OS_snapshot_mount_dir(dir, kUmountSignature))
        return false;
    // The directory is recomputed from options rather than remembered from the mount, so
    // tmp_operation_directory and task_id must be unchanged since mounting.
    return umount_OS_snapshot_directory(dir, kUmountSignature);
}

bool KxModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_dir) const
{
    return umount_OS_snapshot_directory(mount_dir, kUmountMultipleSignature);
}

bool KxModuleUniversal::umount_OS_snapshot_directory(const std::string& dir, const char* signature) const
{
    try {
        // A missing directory counts as already unmounted and succeeds.
        if (!fs::exists(dir))
            return true;
        // Never the file-system root, whatever the caller passed.
        const fs::path normal = fs::absolute(fs::path(dir)).lexically_normal();
        // A relative path is made absolute against the current directory before normalizing.
        // "/tmp/.." normalizes to "/", which is refused.
        if (normal == normal.root_path()) {
            KxLogStream(KxLogLvl::Error) << signature << ": refused to unmount and remove the root directory"
                                         << std::endl;
            return false;
        }
        // An empty result means nothing is mounted there, so the call succeeds and the directory
        // is left in place.
        const std::string dev = get_block_device(dir, true);
        if (dev.empty())
            return true;
        // The unmount targets the device rather than the directory. -l detaches it lazily, even
        // while files are busy.
        const std::string command = os_snapshot::umount_command(dev);
        std::string output;
        if (os_snapshot::run_command(command, output) != 0) {
            KxLogStream(KxLogLvl::Error) << signature << ": command: " << command << "; result: " << output
                                         << std::endl;
            return false;
        }
        // remove_all runs only after the unmount succeeded, so it deletes the detached mount
        // directory rather than the snapshot's contents.
        fs::remove_all(dir);
        KxLogStream(KxLogLvl::Info) << "Unmount successful: " << dir << ", block device: " << dev
                                    << "; remove obsoleted: " << dir << std::endl;
        return true;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": " << e.what() << std::endl;
        return false;
    }
}

bool KxModuleUniversal::remove_OS_snapshot()
{
    if (!is_OS_snapshot_using())
        return true;
    umount_OS_snapshot();
    // The origin device is looked up again from options.resource, the same way create_OS_snapshot
    // finds it when given an empty device. SnapshotDattobd::remove searches its state for this
    // device, while SnapshotLVM ignores it.
    const std::string dev = get_block_device(get_mountpoint(options.resource), true);
    if (!os_snapshot)
        return true;
    return os_snapshot->remove(dev);
}

bool KxModuleUniversal::remove_all_OS_snapshots()
{
    if (os_snapshot)
        remove_OS_snapshot();
    if (!is_OS_snapshot_using())
        return true;
    bool result = true;
    // Each record is tried even after a failure. Records stay in os_snapshots afterwards.
    for (OsSnapshot& record : os_snapshots) {
        if (!umount_OS_snapshot_multiple(record.mount_dir))
            result = false;
        if (record.snapshot && !record.snapshot->remove(record.block_device))
            result = false;
    }
    return result;
}

bool KxModuleUniversal::run_script(const std::string& script, const std::string& args)
{
    bool changed = false;
    // The script always runs from the scripts directory. The warning names only that directory,
    // not the original path.
    const std::string path = os_snapshot::script_run_path(script, changed);
    if (changed)
        KxLogStream(KxLogLvl::Warning) << "Change script path to: " << os_snapshot::kScriptsDirectory << std::endl;
    const fs::path script_path(path);
    boost::system::error_code ec;
    // The error_code overloads do not throw; any error reads as "does not exist" or "not a regular
    // file".
    if (!fs::exists(script_path, ec)) {
        KxLogStream(KxLogLvl::Error) << "Script doesn't exist: " << script_path << std::endl;
        return false;
    }
    if (!fs::is_regular_file(script_path, ec)) {
        KxLogStream(KxLogLvl::Error) << script_path << " is not a regular file" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Run script. Script name: " << path << " " << args << std::endl;
    std::string output;
    // The args are "before", "after" or "error". The output is logged whatever the status.
    const int status = os_snapshot::run_command(os_snapshot::script_command(path, args), output);
    KxLogStream(KxLogLvl::Info) << output << std::endl;
    KxLogStream(KxLogLvl::Info) << "Script returned code: " << status << std::endl;
    // A non-zero exit fails the before and after steps, which makes create_OS_snapshot_steps
    // return false.
    if (status != 0) {
        KxLogStream(KxLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
        return false;
    }
    return true;
}
