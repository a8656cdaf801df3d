// The restore side of the VM module: the restore directory into which the
// data mover extracts a backup, and the deployment that re-creates the disks
// and the VM in vAIR from the extracted "vm.config" and disk images.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "aerodisk_vm/deployment_cleanup.h"
#include "aerodisk_vm/deployment_disks.h"
#include "aerodisk_vm/restore_paths.h"
#include "aerodisk_vm/vair_task_wait.h"
#include "aerodisk_vm/vm_config_file.h"
#include "aerodisk_vm/vair_endpoint_common.h"
#include "common/guarded_file.h"
#include "common/kx_sleep.h"
#include "common/machine_identity.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"
#include "module_framework/module_resource_lock.h"
#include "module_framework/shutdown_deadline.h"

namespace fs = boost::filesystem;

namespace {

const char* const kRestoreDirSignature = "virtual int KxModuleAeroDiskVm::define_restore_directory()";
const char* const kDeploymentSignature = "virtual bool KxModuleAeroDiskVm::deployment(const bool&)";
constexpr int kPolls = 300;

const vair_task_texts kDiskTaskTexts = {"Task ID to create the disk: ", "Error of disk physical creation. ",
                                        "Disk physical creation completed with warnings",
                                        "Disk physical creation completed", "Done"};
const vair_task_texts kVmTaskTexts = {"Task ID to create a VM: ", "Error of VM deployment. ",
                                      "VM deployment completed with warnings", "VM deployment completed successfully",
                                      "Completed"};

// The last logged states of the disk tasks (shared by all disks) and of the
// VM tasks, kept for the whole process.
int last_disk_state = -1;
int last_vm_state = -1;

// The key of the lock that the runs on this node hold while they choose a
// free disk or VM name, until vAIR has taken the name. The "/" keeps it
// apart from the record ids that the restores of this module lock (single
// path components).
const char* const kFreeNamesLockKey = "deployment/free names";

// Held from the check of a free name to vAIR's acceptance of the object
// under that name: two runs on this node never choose the same name.
class free_names_lock {
public:
    explicit free_names_lock(const fs::path& directory)
        : lock_(KX_MODULE_PROGRAM_NAME, kFreeNamesLockKey, directory), held_(lock_, boost::interprocess::try_to_lock)
    {
        if (!held_.owns()) {
            KxLogStream(KxLogLvl::Info) << "Another deployment on this node is choosing its names; waiting for it"
                                        << std::endl;
            held_ = korvanex::module::resource_file_scoped_lock(lock_);
        }
    }

private:
    korvanex::module::resource_file_lock lock_;
    korvanex::module::resource_file_scoped_lock held_;  // released before lock_ goes
};

// The volumes of `volumes` that lie in the pool `pool_id` (by the storage id
// that vAIR lists for each: the id of its pool, ACFS or NFS share).
std::vector<disk_to_create> in_pool(const std::vector<disk_to_create>& volumes, const std::string& pool_id)
{
    std::vector<disk_to_create> kept;
    for (const auto& volume : volumes)
        if (!pool_id.empty() && volume.share_id == pool_id)
            kept.push_back(volume);
    return kept;
}

// The file systems of the node itself, which never receive a restored image:
// its system and data directories, and those of the kernel and of the
// running system (/proc, /sys, /dev, /run).
const char* const kNodeOwnPlaces[] = {"/",     "/etc", "/usr",  "/var",  "/boot", "/opt/korvanex", "/home",
                                      "/root", "/tmp", "/proc", "/sys", "/dev",  "/run"};

// The mount table of this process, which tells where a pool's file system
// is mounted.
const char* const kMountTable = "/proc/self/mountinfo";

// The pool types whose volume lists the copy checks against.
const char* const kVolumeKinds[] = {"rdfs", "acfs", "nfs"};

// The volumes of `now` whose ids are not among those of `before`.
std::vector<disk_to_create> new_volumes(const std::vector<disk_to_create>& before,
                                        const std::vector<disk_to_create>& now)
{
    std::vector<disk_to_create> fresh;
    for (const auto& volume : now) {
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const disk_to_create& old) { return old.id == volume.id; });
        if (!known)
            fresh.push_back(volume);
    }
    return fresh;
}

// Waits until vAIR lists the new VM: a VM named `name` whose id was not in
// the list `before` the create-VM request. At most `polls` looks at the VM
// list, one second apart. True once it is listed, with its id in `vm_id`;
// false when a list cannot be read or the looks run out.
bool wait_until_vm_listed(curlAPI& api, const std::string& name, const std::vector<vair_vm_entry>& before,
                          int polls, std::string& vm_id)
{
    auto is_new = [&](const vair_vm_entry& vm) {
        return vm.name == name && std::none_of(before.begin(), before.end(),
                                               [&](const vair_vm_entry& old) { return old.id == vm.id; });
    };
    for (int left = polls; left > 0; --left) {
        std::vector<vair_vm_entry> vms;
        if (api.get_VM_entries(vms) != 0)
            return false;
        const auto listed = std::find_if(vms.begin(), vms.end(), is_new);
        if (listed != vms.end()) {
            vm_id = listed->id;
            return true;
        }
        if (left == polls)
            KxLogStream(KxLogLvl::Info) << "Wait until Aerodisk VAIR lists the new virtual machine '" << name
                                        << "' ..." << std::endl;
        if (left > 1)
            korvanex_common::sleep_seconds(1);
    }
    KxLogStream(KxLogLvl::Error) << "deployment: the new virtual machine '" << name
                                 << "' is not listed in Aerodisk VAIR; stop waiting" << std::endl;
    return false;
}

// Names, in one Error line each, the disks whose deletion vAIR did not
// confirm (a refusal, a lost answer, one that cannot be read, no answer in
// time): they may remain.
void report_unconfirmed_deletions(const std::vector<disk_to_create>& disks, const std::vector<bool>& deleted)
{
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (i >= deleted.size() || !deleted[i])
            KxLogStream(KxLogLvl::Error) << "deployment: the disk " << describe_disks({disks[i]})
                                         << " may remain in Aerodisk VAIR: its deletion was not confirmed"
                                         << std::endl;
    }
}

// "FIRST; SECOND", or the one of them that is not empty.
std::string joined_texts(const std::string& first, const std::string& second)
{
    if (first.empty() || second.empty())
        return first + second;
    return first + "; " + second;
}

std::string to_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string restore_record_name(const std::string& record_id, bool autonomous)
{
    if (!autonomous)
        return record_id;
    const std::string stem = fs::path(record_id).stem().string();
    const std::string lower = to_lower(stem);
    const std::string marker = "_full_";
    const std::size_t first = lower.find(marker);
    if (first == std::string::npos)
        return stem;
    const std::size_t begin = first + marker.size();
    const std::size_t second = lower.find(marker, begin);
    return stem.substr(begin, second == std::string::npos ? std::string::npos : second - begin);
}

std::string copy_image_command(const std::string& source, const std::string& destination)
{
    using korvanex_common::as_path_operand;
    using korvanex_common::quote_for_shell;
    return std::string(KX_CP_PROGRAM) + " " + quote_for_shell(as_path_operand(source)) + " " +
           quote_for_shell(as_path_operand(destination));
}

int KxModuleAeroDiskVm::define_restore_directory()
{
    try {
        // An empty base (no -d, or an empty tmp_catalog) puts the directory
        // right under the file-system root: "/" + name + ".rest". It is still
        // a directory of its own, which the end of the restore may remove.
        const std::string base = config.ignore_destination_directory ? tmp_catalog : options.tmp_operation_directory;

        const bool patching = !options.archive_to_patch.empty();
        const std::string name =
            patching ? options.archive_to_patch : restore_record_name(options.record_id, options.autonomous);
        if (!is_single_path_component(name)) {
            KxLogStream(KxLogLvl::Error) << kRestoreDirSignature << ": wrong name for the restore directory: '"
                                         << name << "'" << std::endl;
            return 12;
        }

        const std::string directory = base + "/" + name + ".rest";
        options.tmp_operation_directory = directory;
        // The data mover extracts the backup (the console password among it)
        // into the directory, and the end of the restore removes it: it must
        // be the run's own, never a link or another user's directory in a
        // base that others may write.
        std::string why;
        if (patching) {
            if (!fs::exists(fs::symlink_status(directory))) {
                KxLogStream(KxLogLvl::Error) << kRestoreDirSignature
                                             << ": catalog 'archive to patch' doesn't exist: " << directory << std::endl;
                return 12;
            }
            if (!restore_paths::own_directory(directory, false, why)) {
                KxLogStream(KxLogLvl::Error) << kRestoreDirSignature << ": the restore directory is not used: "
                                             << why << std::endl;
                return 12;
            }
            return 0;
        }
        if (!restore_paths::own_directory(directory, true, why)) {
            KxLogStream(KxLogLvl::Error) << kRestoreDirSignature << ": the restore directory is not used: " << why
                                         << std::endl;
            return 12;
        }
        return 0;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kRestoreDirSignature << ": filesystem error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRestoreDirSignature << ": exception: " << e.what() << std::endl;
    }
    return 12;
}

void KxModuleAeroDiskVm::clean_after_deployment(const std::vector<disk_to_create>& created, curlAPI* api)
{
    common_cleanup();
    if (api == nullptr) {
        KxLogStream(KxLogLvl::Error) << "clean_after_deployment: " << "curlAPI object is empty" << std::endl;
        return;
    }
    // Each disk whose deletion is confirmed leaves the record at once: a
    // shutdown in the middle deletes only the rest.
    report_unconfirmed_deletions(created, delete_disks(*api, created, [this, &created](std::size_t i) {
                                     deployment_record.deleted(created[i]);
                                 }));
}

void KxModuleAeroDiskVm::report_disks_left()
{
    disk_to_create pending;
    std::string pending_pool;
    if (deployment_record.unconfirmed(pending, pending_pool)) {
        KxLogStream(KxLogLvl::Error) << "deployment: the disk '" << pending.name << "'"
                                     << (pending.id.empty() ? std::string() : ", ID: '" + pending.id + "'")
                                     << " is not deleted: its creation was not confirmed, so it may not exist or "
                                     << "be the disk of another run; check the pool '" << pending_pool
                                     << "' of Aerodisk VAIR" << std::endl;
    }
    std::string vm_name;
    const std::vector<disk_to_create> owned = deployment_record.owned();
    if (!owned.empty() && deployment_record.handed_to_vm(vm_name)) {
        KxLogStream(KxLogLvl::Error) << "deployment: the disks stay in Aerodisk VAIR: they belong to the VM '"
                                     << vm_name << "' that Aerodisk VAIR was asked to create with them: "
                                     << describe_disks(owned) << std::endl;
    }
}

void KxModuleAeroDiskVm::clean_failed_deployment(curlAPI* api)
{
    // The run's own disks are deleted unless they already belong to the VM
    // that vAIR was asked to create; what stays is named.
    report_disks_left();
    clean_after_deployment(deployment_record.deletable(), api);
    deployment_record.forget();
}

bool KxModuleAeroDiskVm::rdfs_pool_directory(const std::string& pool_name, std::string& directory) const
{
    directory = config.ardfs_mount_point + "/" + pool_name;
    if (is_single_path_component(pool_name) && fs::exists(directory))
        return true;
    KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": path '" << directory << "' does not exist, "
                                 << " it looks like the pool '" << pool_name << "' is not mounted to the node "
                                 << local_node << std::endl;
    return false;
}

bool KxModuleAeroDiskVm::check_deployment_pools(curlAPI& api)
{
    // The type text is shared by all disks: a disk whose storage is not
    // recognised keeps the type of the disk before it.
    std::string type;
    for (auto& d : vm_config.disks) {
        if (!config.pool_type.empty() && !config.pool_name.empty()) {
            d.storage = config.pool_type;
            d.pool_name = config.pool_name;
        }
        get_disk_pool_type(d, type);

        std::vector<pool_info> pools;
        if (api.get_pools_info(type, pools) != 0) {
            KxLogStream(KxLogLvl::Error) << "deployment: unable to get " << type << " pools info" << std::endl;
            return false;
        }
        bool pool_found = false;
        for (const auto& pool : pools) {
            if (pool.name != d.pool_name)
                continue;
            pool_found = true;
            KxLogStream(KxLogLvl::Info) << "Pool " << pool.name << " exists in Aerodisk VAIR" << std::endl;
            d.pool_id = pool.id;
            if ((type == "nfs" || type == "acfs") && !pool_is_mounted_to_node(pool, type))
                return false;
            const long free_kib = std::stol(pool.size);
            const long need_kib = std::stol(d.size);
            KxLogStream(KxLogLvl::Info) << "Available disk size in the pool " << pool.name << " : " << free_kib
                                        << " K" << std::endl;
            if (static_cast<std::uint64_t>(need_kib) > static_cast<std::uint64_t>(free_kib)) {
                KxLogStream(KxLogLvl::Error) << "deployment: it is not enough free space in the pool "
                                             << pool.name << " to create a disk of size " << d.size << " K" << std::endl;
                return false;
            }
        }
        if (!pool_found) {
            KxLogStream(KxLogLvl::Error) << "Pool " << d.pool_name << " does not exist in Aerodisk VAIR" << std::endl;
            return false;
        }
        std::string pool_dir;
        if (type == "rdfs" && !rdfs_pool_directory(d.pool_name, pool_dir))
            return deployment_failed(api);
    }
    return true;
}

bool KxModuleAeroDiskVm::deployment_failed(curlAPI& api)
{
    clean_failed_deployment(&api);
    return false;
}

bool KxModuleAeroDiskVm::create_deployment_disk(curlAPI& api, disk& d, disk_to_create& record)
{
    record = disk_to_create{};
    record.name = d.name;
    record.pool_type = d.storage;
    std::string task;
    // The volumes of the chosen name before the run's create request: the
    // run's volume is the one id of that name that is not among them.
    std::vector<disk_to_create> before;
    {
        // From the check of a free name until vAIR lists the new volume
        // under it; a failure meanwhile is cleaned up while it is held.
        const free_names_lock names(deployment_lock_directory);
        if (!choose_free_disk_name(api, d, record) || !request_deployment_disk(api, d, record, before, task) ||
            !wait_until_volume_listed(api, d, record, before))
            return deployment_failed(api);
    }
    if (!sync_deployment_disk(record, d) || !prove_deployment_disk(api, d, record, task, before))
        return deployment_failed(api);
    return true;
}

bool KxModuleAeroDiskVm::choose_free_disk_name(curlAPI& api, disk& d, disk_to_create& record)
{
    unsigned counter = 2;
    bool found = false;
    if (api.disk_exists_by_name(record, found))
        return false;
    while (found) {
        KxLogStream(KxLogLvl::Info) << "Disk with the name: '" << record.name << "' exists in the pool "
                                    << d.pool_name << " of Aerodisk VAIR" << std::endl;
        record.name += "_" + std::to_string(counter);
        KxLogStream(KxLogLvl::Info) << "Check new disk name: '" << record.name << "'" << std::endl;
        ++counter;
        if (api.disk_exists_by_name(record, found))
            return false;
    }
    // The lookups of taken names left the details of those volumes in
    // the record; the new one's come when it appears.
    record.id.clear();
    record.share_id.clear();
    record.abspath.clear();
    d.name = record.name;
    KxLogStream(KxLogLvl::Info) << "Using pool '" << d.pool_name << "', ID: " << d.pool_id << std::endl;
    return true;
}

bool KxModuleAeroDiskVm::request_deployment_disk(curlAPI& api, const disk& d, const disk_to_create& record,
                                                 std::vector<disk_to_create>& before, std::string& task)
{
    // The volumes that carry the name now (another node's client may
    // have taken it since the check).
    if (api.volumes_by_name(record, before))
        return false;
    // A volume took the name since the check: the files of the pool are
    // named by the volumes' names, so a second volume of this name would
    // share its file with that one.
    if (!before.empty()) {
        KxLogStream(KxLogLvl::Error) << "Can't create disk: " << d.name << " in the pool: " << d.pool_name
                                     << ": the name was taken meanwhile by " << describe_disks(before)
                                     << std::endl;
        return false;
    }
    // From the moment the request may reach vAIR the disk may exist: a
    // failure names it, but never deletes it before its task has
    // completed.
    deployment_record.requested(record, d.pool_name);
    if (api.create_disk(d, task) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't create disk: " << d.name << " in the pool: " << d.pool_name
                                     << std::endl;
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::wait_until_volume_listed(curlAPI& api, const disk& d, disk_to_create& record,
                                                  const std::vector<disk_to_create>& before)
{
    KxLogStream(KxLogLvl::Info) << "Wait for new disk creation ..." << std::endl;
    for (int countdown = kPolls;;) {
        korvanex_common::sleep_seconds(1);
        --countdown;
        if (countdown <= 0) {
            KxLogStream(KxLogLvl::Error) << "Can't create disk: " << d.name << " in the pool: " << d.pool_name
                                         << ". Break by timeout " << kPolls << std::endl;
            return false;
        }
        std::vector<disk_to_create> now;
        if (api.volumes_by_name(record, now))
            return false;
        // Only a volume in the pool that the request named can be the
        // run's: one of the name in another pool is another party's.
        const std::vector<disk_to_create> fresh = new_volumes(before, in_pool(now, d.pool_id));
        if (fresh.size() > 1) {
            KxLogStream(KxLogLvl::Error) << "deployment: " << fresh.size() << " new volumes are named '" << d.name
                                         << "' in the pool " << d.pool_name << ": " << describe_disks(fresh)
                                         << "; which one is this run's is not known, none is used" << std::endl;
            return false;
        }
        if (fresh.size() == 1) {
            record.id = fresh[0].id;
            record.abspath = fresh[0].abspath;
            record.share_id = fresh[0].share_id;
            return true;
        }
    }
}

bool KxModuleAeroDiskVm::sync_deployment_disk(const disk_to_create& record, disk& d)
{
    deployment_record.requested(record, d.pool_name);
    KxLogStream(KxLogLvl::Info) << "A new disk '" << record.name << "', ID: '" << record.id
                                << "' is going to be created" << std::endl;
    d.id = record.id;
    d.source = record.abspath;

    std::string output;
    if (run_module_command(KX_SYNC_PROGRAM, output) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't sync" << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::prove_deployment_disk(curlAPI& api, disk& d, disk_to_create& record,
                                               const std::string& task, const std::vector<disk_to_create>& before)
{
    KxLogStream(KxLogLvl::Info) << "Wait for physical file creation ... " << std::endl;
    // A volume that the run cannot prove its own is recorded by its name
    // only: the clean-up names it and never deletes what another party may own.
    auto give_up_unproven_disk = [&]() {
        record.id.clear();
        record.abspath.clear();
        record.share_id.clear();
        deployment_record.requested(record, d.pool_name);
        return false;
    };
    const vair_task_end disk_task = follow_vair_task(api, task, last_disk_state, kDiskTaskTexts);
    if (disk_task == vair_task_end::Unreadable || disk_task == vair_task_end::Failed)
        return false;
    // Only a completed task makes the volume of the name the run's: until
    // then the one new volume of that name may be another party's, listed
    // while the run's own is still being made (or never made). So after the
    // time-out the disk is neither used nor deleted, but named.
    if (disk_task == vair_task_end::TimedOut) {
        KxLogStream(KxLogLvl::Error) << "Can't create disk: " << d.name << " in the pool: " << d.pool_name
                                     << ": its creation task " << task << " did not complete within " << kPolls
                                     << " polls, so no volume of that name is known to be this run's" << std::endl;
        return give_up_unproven_disk();
    }
    // The volume that appeared first may have been another party's, listed
    // while the run's own was still being made: the run's volume is the one
    // new id of its name now that the task is over.
    std::vector<disk_to_create> listed;
    if (api.list_volumes(record, listed))
        return false;
    std::vector<disk_to_create> settled;
    for (const auto& volume : in_pool(listed, d.pool_id))
        if (volume.name == record.name)
            settled.push_back(volume);
    const std::vector<disk_to_create> fresh = new_volumes(before, settled);
    if (fresh.size() != 1 || fresh[0].id != record.id) {
        KxLogStream(KxLogLvl::Error) << "deployment: the volume of the disk '" << record.name << "' in the pool "
                                     << d.pool_name << " is not known: '" << record.id
                                     << "' was listed while its creation task ran, the new volumes of its "
                                     << "name after the task are "
                                     << (fresh.empty() ? std::string("none") : describe_disks(fresh))
                                     << "; none is used" << std::endl;
        return give_up_unproven_disk();
    }
    record.abspath = fresh[0].abspath;
    record.share_id = fresh[0].share_id;
    d.source = record.abspath;
    deployment_record.confirmed(record);
    return true;
}

bool KxModuleAeroDiskVm::listed_volume_files(curlAPI& api, const disk& d, const disk_to_create& record,
                                             restore_paths::pool_file_system& pool)
{
    // Every volume that vAIR lists, in every pool type, but the run's new
    // one: the copy reaches none of their files. An RDFS volume's file is
    // also known by its path under the mount root.
    other_volume_files.clear();
    const auto* own_kind = vair_paths::storage_kind(record.pool_type);
    for (const char* type : kVolumeKinds) {
        const auto* kind = vair_paths::storage_kind(type);
        std::vector<disk_to_create> volumes;
        std::vector<std::string> pool_names;
        // A pool type without volumes is no news here.
        if (api.list_volumes(disk_to_create{"", "", type, "", ""}, volumes, &pool_names, false))
            return false;
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const disk_to_create& volume = volumes[i];
            if (kind == own_kind && volume.id == record.id)
                continue;
            other_volume_files.push_back(volume.abspath);
            if (vair_paths::is_rdfs(type) && is_single_path_component(pool_names[i]) &&
                is_single_path_component(volume.name))
                other_volume_files.push_back(config.ardfs_mount_point + "/" + pool_names[i] + "/" + volume.name);
            // The files of the other volumes of an ACFS or NFS share show
            // where the share's file system lies.
            if (kind == own_kind && !vair_paths::is_rdfs(type) && volume.share_id == d.pool_id)
                pool.listed_files.push_back(volume.abspath);
        }
    }
    return true;
}

bool KxModuleAeroDiskVm::list_restored_image_and_check(const std::string& source, const disk_to_create& record)
{
    files_to_remove.push_back(source);
    std::string why;
    if (!restore_paths::regular_work_file(source, why)) {
        KxLogStream(KxLogLvl::Error) << "Can't copy the restored image of the disk " << record.name << ": " << why
                                     << std::endl;
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::image_copy_destination(curlAPI& api, const disk& d, const std::string& source,
                                                const disk_to_create& record, std::string& destination)
{
    destination = record.abspath;
    restore_paths::pool_file_system pool;
    if (record.pool_type == "rdfs") {
        std::string pool_dir;
        if (!rdfs_pool_directory(d.pool_name, pool_dir))
            return false;
        destination = pool_dir + "/" + record.name;
        pool.places.push_back(pool_dir);
    } else {
        // An NFS share is mounted from its address; an ACFS as its name.
        pool.mount_sources.push_back(d.pool_name);
    }
    if (!listed_volume_files(api, d, record, pool))
        return false;
    std::string mount_table;
    const auto read = kx_utils_common::read_guarded_file(kMountTable, kx_utils_common::kMaxListFileSize, mount_table);
    if (read != kx_utils_common::GuardedRead::Read) {
        KxLogStream(KxLogLvl::Error) << "Can't copy file: " << source << " to: " << destination << ": the mount table "
                                     << kMountTable << " cannot be read: "
                                     << kx_utils_common::guarded_read_reason(read, kx_utils_common::kMaxListFileSize)
                                     << std::endl;
        return false;
    }
    std::vector<std::string> node_places = node_places_for_copy;
    if (node_places.empty())
        node_places.assign(std::begin(kNodeOwnPlaces), std::end(kNodeOwnPlaces));
    // Only the run's own volume file receives the image: it must already be
    // there as a regular file of its own (cp would create a missing one and
    // follow a link), be the file of no other volume and none of the
    // restore directory (which may itself lie on the cluster's storage),
    // and lie on none of the node's own file systems; where the mount table
    // or the share's other volumes show where the pool lies, on that.
    std::string why;
    std::string seen;
    restore_paths::pool_placement placement = restore_paths::pool_placement::refused;
    if (restore_paths::usable_copy_destination(destination, other_volume_files, why) &&
        restore_paths::outside_work_directory(destination, options.tmp_operation_directory, why))
        placement = restore_paths::place_on_pool_file_system(destination, pool, node_places, mount_table, why, seen);
    if (placement == restore_paths::pool_placement::refused) {
        KxLogStream(KxLogLvl::Error) << "Can't copy file: " << source << " to: " << destination
                                     << ": the file of the new disk '" << record.name << "' (ID: '" << record.id
                                     << "') is not usable: " << why << std::endl;
        return false;
    }
    if (placement == restore_paths::pool_placement::unknown)
        KxLogStream(KxLogLvl::Info) << "No mount-table entry has the source '" << d.pool_name
                                    << "' and no other volume of the pool is listed, so where the pool lies on "
                                    << "this node is not known; the file that Aerodisk VAIR lists for the new disk '"
                                    << record.name << "' (ID: '" << record.id << "') is used: " << seen
                                    << ", none of the node's own file systems" << std::endl;
    return true;
}

bool KxModuleAeroDiskVm::copy_deployment_image(curlAPI& api, const disk& d, const std::string& saved_name,
                                               const disk_to_create& record)
{
    // The image is copied from the name it was restored under: two saved
    // disks may be called "d" and "d_2", so renaming "d" to a free "d_2" in
    // the restore directory would overwrite the other image.
    const std::string source = options.tmp_operation_directory + "/" + saved_name;
    if (!list_restored_image_and_check(source, record))
        return false;
    KxLogStream(KxLogLvl::Info) << "The following disk was created successfully: " << std::endl;
    KxLogStream(KxLogLvl::Info) << "Disk name: " << record.name << std::endl;
    KxLogStream(KxLogLvl::Info) << "Disk ID: " << record.id << std::endl;

    std::string destination;
    if (!image_copy_destination(api, d, source, record, destination))
        return false;
    KxLogStream(KxLogLvl::Info) << "Copy: " << source << " to: " << destination << std::endl;
    std::string output;
    if (run_module_command(copy_image_command(source, destination), output) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't copy file: " << source << " to: " << destination << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::create_deployment_vm(curlAPI& api)
{
    std::string task;
    vair_task_end vm_task = vair_task_end::TimedOut;
    {
        // From the check of a free name until vAIR lists the VM under it (or
        // its task has failed, or the wait has run out): until then another
        // run on this node would find the name free. A failed request is
        // cleaned up while it is held.
        const free_names_lock names(deployment_lock_directory);
        // The VMs before the request: the new one is the VM of the name
        // whose id is not among them.
        std::vector<vair_vm_entry> vms_before;
        if (!request_deployment_vm(api, vms_before, task))
            return deployment_failed(api);

        // The VM has been accepted with the disks: a failure from here on
        // fails the run, but leaves the disks to the VM.
        int polls_made = 0;
        vm_task = follow_vair_task(api, task, last_vm_state, kVmTaskTexts, kPolls, &polls_made);
        // Neither a completed task nor a time-out proves the VM: only vAIR
        // listing it under a new id does (at least one look, also after the
        // time-out).
        std::string vm_id;
        if (vm_task != vair_task_end::Unreadable && vm_task != vair_task_end::Failed) {
            if (wait_until_vm_listed(api, vm_config.name, vms_before, std::max(1, kPolls - polls_made), vm_id))
                deployment_record.vm_made(vm_id);
            else
                vm_task = vair_task_end::Unreadable;
        }
    }

    if (vm_task == vair_task_end::Unreadable || vm_task == vair_task_end::Failed)
        return deployment_failed(api);
    return true;
}

bool KxModuleAeroDiskVm::request_deployment_vm(curlAPI& api, std::vector<vair_vm_entry>& vms_before,
                                               std::string& task)
{
    if (api.get_free_instance_name(vm_config.name) != 0)
        return false;
    KxLogStream(KxLogLvl::Info) << "Virtual machine will be restored with the name: '" << vm_config.name << "'"
                                << std::endl;
    if (api.get_VM_entries(vms_before) != 0)
        return false;
    // Another party may have taken the name since the free-name check:
    // two VMs of one name could not be told apart afterwards.
    for (const auto& vm : vms_before) {
        if (vm.name == vm_config.name) {
            KxLogStream(KxLogLvl::Error) << "Can't deploy VM: the name '" << vm_config.name
                                         << "' was taken meanwhile by the VM with ID '" << vm.id << "'" << std::endl;
            return false;
        }
    }

    std::string body = vm_config.out();
    // From the moment the request may reach vAIR the disks may be the
    // new VM's: nothing deletes them any more.
    deployment_record.vm_requested(true, vm_config.name);
    if (api.create_VM(body, task) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't deploy VM" << std::endl;
        // Only a clear no gives the disks back to the run; after a lost
        // or unreadable answer vAIR may have made the VM.
        if (api.VM_creation_refused())
            deployment_record.vm_requested(false);
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::read_deployment_config(const std::string& config_path, bool is_replica)
{
    // A replica made with -A is archived without the VM configuration. The
    // path would name a file in the replica's own directory, which is gone
    // once the run has ended.
    struct stat st {};
    if (is_replica && ::lstat(config_path.c_str(), &st) != 0 && errno == ENOENT) {
        KxLogStream(KxLogLvl::Error) << "deployment: the record holds no VM configuration (a replica made with -A)"
                                     << std::endl;
        return false;
    }
    std::string why;
    if (!restore_paths::regular_work_file(config_path, why)) {
        KxLogStream(KxLogLvl::Error) << "deployment: can't open " << config_path << ": " << why << std::endl;
        return false;
    }
    // Listed before the load: a file that cannot be loaded goes with the
    // clean-up of the failure.
    files_to_remove.push_back(config_path);
    if (!vm_config_file::read(config_path, vm_config)) {
        files_to_remove.pop_back();
        KxLogStream(KxLogLvl::Error) << "deployment: can't open " << config_path << std::endl;
        return false;
    }
    return deployment_disk_names_usable(config_path);
}

bool KxModuleAeroDiskVm::deployment_disk_names_usable(const std::string& config_path) const
{
    // Disk names from the archive become file names in the restore
    // directory and in the pools: each names one file of its own, as a
    // backup made them.
    std::set<std::string> disk_names;
    for (const auto& d : vm_config.disks) {
        if (!is_single_path_component(d.name)) {
            KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": wrong disk name in " << config_path
                                         << ": '" << d.name << "'" << std::endl;
            return false;
        }
        if (d.name == KX_VM_CONFIG_FILE_NAME) {
            KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": a disk in " << config_path
                                         << " is named like the VM configuration: '" << d.name
                                         << "'; its image is not in the archive" << std::endl;
            return false;
        }
        if (!disk_names.insert(d.name).second) {
            KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": two disks in " << config_path
                                         << " are named '" << d.name << "'; the archive holds one image of "
                                         << "that name" << std::endl;
            return false;
        }
    }
    return true;
}

bool KxModuleAeroDiskVm::deployment(const bool& is_replica)
{
    const int checked = check_client(false);
    if (checked != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to deploy VM on this client. " << "Reason: " << checked << std::endl;
        return false;
    }

    const std::string dir = options.tmp_operation_directory;
    std::unique_ptr<curlAPI> api;
    // Kept in the module, so that a shutdown signal in the middle of the
    // deployment finds what to undo (handle_shutdown_signal).
    deployment_record.begin(0);

    try {
        api = std::make_unique<curlAPI>(config);
        if (api->login() != 0) {
            KxLogStream(KxLogLvl::Error) << "deployment: can't login to url: " << config.url << std::endl;
            return false;
        }

        if (!read_deployment_config(dir + "/" + KX_VM_CONFIG_FILE_NAME, is_replica))
            return false;

        local_node = kx_utils_common::get_nodename();
        deployment_record.begin(vm_config.disks.size());

        // Every disk needs an existing pool with room for it before anything
        // is created.
        if (!check_deployment_pools(*api))
            return false;

        for (auto& d : vm_config.disks) {
            const std::string saved_name = d.name;
            disk_to_create record;
            if (!create_deployment_disk(*api, d, record))
                return false;
            if (!copy_deployment_image(*api, d, saved_name, record))
                return deployment_failed(*api);
        }

        // The record keeps the VM that was made: a stop before the end of
        // the run names it.
        return create_deployment_vm(*api);
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << "deployment: boost::filesystem: " << e.what() << std::endl;
    } catch (const boost::system::system_error& e) {
        KxLogStream(KxLogLvl::Error) << "deployment: boost::json: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << "deployment: " << e.what() << std::endl;
    }
    clean_failed_deployment(api.get());
    return false;
}

void KxModuleAeroDiskVm::handle_shutdown_signal()
{
    // The deployment stopped where the signal found it: its own disks are
    // deleted as after a failure, unless vAIR was already asked to create
    // the VM with them; what stays is named. The requests go out from the
    // clean-up process (deployment_cleanup.h): the parked main flow may hold
    // the locks of the HTTP library. A VM that was made stays, and is named:
    // the stop ends the run with its own exit code, and a client that runs
    // the restore again would make a second VM.
    std::string vm_name;
    std::string vm_id;
    if (deployment_record.made_vm(vm_name, vm_id))
        KxLogStream(KxLogLvl::Error) << "deployment: the restore was stopped after " << made_vm_text(vm_name, vm_id)
                                     << "; they stay, and a new restore of this record makes another VM" << std::endl;
    else
        report_disks_left();
    const std::vector<disk_to_create> deletable = deployment_record.deletable();
    if (!deletable.empty()) {
        KxLogStream(KxLogLvl::Info) << "The deployment was interrupted: delete the disks it created" << std::endl;
        std::vector<disk_to_create> left = deletable;
        try {
            const std::vector<bool> deleted = delete_disks_after_shutdown(config, deletable);
            report_unconfirmed_deletions(deletable, deleted);
            left.clear();
            for (std::size_t i = 0; i < deletable.size(); ++i)
                if (i >= deleted.size() || !deleted[i])
                    left.push_back(deletable[i]);
        } catch (const std::exception& e) {
            KxLogStream(KxLogLvl::Error) << "deployment: " << e.what() << "; the disks it created may remain in "
                                         << "Aerodisk VAIR: " << describe_disks(deletable) << std::endl;
        }
        // Should the rest of the shutdown not finish, the deadline's line
        // names only what may still be there.
        shutdown_deadline::update(joined_texts(disks_that_may_remain(left), work_paths_that_may_remain()));
    }
    deployment_record.forget();
    KxModuleUniversal::handle_shutdown_signal();
}

std::string KxModuleAeroDiskVm::describe_what_may_remain()
{
    // The module's clean-up comes first, then the framework's removals.
    return joined_texts(joined_texts(joined_texts(disks_that_may_remain(deployment_record.deletable()),
                                                  overlays_that_may_remain()),
                                     work_files_that_may_remain()),
                        work_paths_that_may_remain());
}

std::string KxModuleAeroDiskVm::disks_that_may_remain(std::vector<disk_to_create> disks) const
{
    disk_to_create pending;
    std::string pending_pool;
    if (deployment_record.unconfirmed(pending, pending_pool))
        disks.push_back(pending);
    std::string text;
    if (!disks.empty())
        text = "disks of the deployment may remain in Aerodisk VAIR: " + describe_disks(disks);
    std::string vm_name;
    std::string vm_id;
    const std::vector<disk_to_create> owned = deployment_record.owned();
    if (deployment_record.made_vm(vm_name, vm_id)) {
        text += text.empty() ? "" : "; ";
        text += made_vm_text(vm_name, vm_id);
    } else if (!owned.empty() && deployment_record.handed_to_vm(vm_name)) {
        text += text.empty() ? "" : "; ";
        text += "the disks of the VM '" + vm_name + "' stay in Aerodisk VAIR: " + describe_disks(owned);
    }
    return text;
}

std::string KxModuleAeroDiskVm::made_vm_text(const std::string& vm_name, const std::string& vm_id) const
{
    const std::vector<disk_to_create> owned = deployment_record.owned();
    return "the VM '" + vm_name + "' (ID: '" + vm_id + "') was made in Aerodisk VAIR" +
           (owned.empty() ? std::string() : " with the disks " + describe_disks(owned));
}
