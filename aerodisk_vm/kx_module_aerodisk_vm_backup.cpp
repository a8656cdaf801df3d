// Backup preparation and release of one VM: read its configuration, disks
// and state from vAIR, save the configuration file, check that every disk's
// pool is reachable on this node, freeze a running VM's disks (guest scripts
// around external snapshots) and write the data mover's resource list;
// afterwards delete the work files and merge the snapshots back.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "aerodisk_vm/guest_agent.h"
#include "aerodisk_vm/vm_config_file.h"
#include "aerodisk_vm/vm_node_address.h"
#include "common/korvanex_common.h"
#include "common/kx_utils_common.h"
#include "logging/kx_log_text.h"
#include "logging/kx_logger.h"

namespace {

const char* const PREPARE_SIG = "virtual bool KxModuleAeroDiskVm::prepare_resource_before_backup(const bool&)";

// Default time-out of a guest script, in seconds.
constexpr unsigned int DEFAULT_SCRIPT_TIMEOUT = 5;

// The name of the VM configuration inside the archive.
const char* const VM_CONFIG_ARCHIVE_NAME = "vm.config";

// A disk as the messages name it: its name, vAIR id and the file archived.
std::string disk_description(const disk& d, const std::string& path)
{
    return korvanex::as_quoted_single(d.name) + " (id " + korvanex::as_quoted_single(d.id) + ", file " +
           korvanex::as_quoted_single(path) + ")";
}

}  // namespace

void KxModuleAeroDiskVm::get_disk_pool_type(const disk& d, std::string& type)
{
    if (d.storage == "file" || d.storage == "nfs")
        type = "nfs";
    else if (d.storage == "acfs")
        type = "acfs";
    else if (d.storage == "network" || d.storage == "rdfs")
        type = "rdfs";
}

bool KxModuleAeroDiskVm::pool_is_mounted_to_node(const pool_info& pool, const std::string& type)
{
    for (const fs_mount& m : pool.mounts) {
        if (m.node != local_node)
            continue;
        const bool mounted = type == "acfs" ? m.state == "true" : (m.state == "true" && m.is_mounted == "true");
        if (mounted) {
            KxLogStream(KxLogLvl::Info) << "Pool " << pool.name << " is mounted to the node " << local_node
                                        << std::endl;
            return true;
        }
    }
    KxLogStream(KxLogLvl::Error) << "Pool " << pool.name << " is not mounted to the node " << local_node << std::endl;
    return false;
}

void KxModuleAeroDiskVm::common_cleanup()
{
    try {
        for (const std::string& path : files_to_remove) {
            if (boost::filesystem::exists(path)) {
                kx_print(KxLogText::indent_continuations("Delete obsolete file: " + path) + "\n");
                boost::filesystem::remove(path);
            }
        }
        files_to_remove.clear();
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << "void KxModuleAeroDiskVm::common_cleanup(): filesystem exception: "
                                     << e.what() << std::endl;
    }
}

bool KxModuleAeroDiskVm::release_resource_after_backup()
{
    // The guest that the "before" script quiesced is resumed first, before
    // the merges, which may take long.
    if (after_phase_pending && !run_guest_phase("script_after_snapshot", "after", after_phase_timeout))
        KxLogStream(KxLogLvl::Error) << "The guest script after the snapshot failed; the applications of VM "
                                     << vm_config.name << " may stay as the script before the snapshot left them"
                                     << std::endl;
    common_cleanup();
    bool merge_failed = false;
    if (snapshots_made) {
        commit_kvm_snapshots(merge_failed);
        // The snapshots are merged once: a second release (from the shutdown
        // handler) must not try again on disks already pivoted back.
        snapshots_made = false;
        snapshot_command_started = false;
    } else if (snapshot_command_started) {
        // The snapshot command failed or was interrupted, yet some disks may
        // run on overlays of this run all the same.
        commit_unfinished_snapshots(merge_failed);
    }
    return !merge_failed;
}

bool KxModuleAeroDiskVm::prepare_resource_before_backup(const bool& is_replica)
{
    const std::string& resource = options.resource;
    const std::string& tmp = options.tmp_operation_directory;
    const std::string& archive = options.archive_name;

    switch (options.backup_type) {
    case 1: backup_type_text = "a full"; break;
    case 2: backup_type_text = "an incremental"; break;
    case 3: backup_type_text = "a differential"; break;
    default: break;
    }
    KxLogStream(KxLogLvl::Info) << "Got a task to make " << backup_type_text << " backup of VM '" << resource << "'"
                                << std::endl;
    KxLogStream(KxLogLvl::Info) << "Copy name: " << archive << std::endl;

    try {
        if (check_client(false) != 0) {
            KxLogStream(KxLogLvl::Error) << "Unable to run the module on this client. " << std::endl;
            return false;
        }
        options.kxfd_list_file = tmp + "/" + archive + "." + "kxfd.list";
        const std::string config_path = tmp + "/" + archive + ".vm.config";
        std::map<std::string, std::string> list;
        // The work files lie in a directory that others may write: a link in
        // the place of one would carry the configuration (with the console
        // password) or the resource list out of it. Checked here, before
        // anything is frozen; the writes themselves never follow a link.
        for (const std::string& work_file : {config_path, options.kxfd_list_file}) {
            if (is_symbolic_link(work_file)) {
                KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": the work file " << korvanex::as_quoted(work_file)
                                             << " is a symbolic link; it is not followed" << std::endl;
                return false;
            }
        }

        curlAPI api(config);
        if (api.login() != 0) {
            KxLogStream(KxLogLvl::Error) << "backup: can't login to url: " << config.url << std::endl;
            return false;
        }
        if (api.get_VM_config(resource, vm_config) != 0) {
            KxLogStream(KxLogLvl::Error) << "backup: can't get configuration of VM '" << resource << "'" << std::endl;
            return false;
        }
        for (disk& d : vm_config.disks) {
            if (api.get_disk_info(d) != 0) {
                KxLogStream(KxLogLvl::Error) << "backup: can't get additional disk info" << std::endl;
                return false;
            }
        }
        if (!vm_config_file::write(config_path, vm_config)) {
            KxLogStream(KxLogLvl::Error) << "Can't create virtual machine config file" << std::endl;
            return false;
        }
        if (is_replica) {
            KxLogStream(KxLogLvl::Info) << "Don't save VM configuration for the replica" << std::endl;
        } else {
            KxLogStream(KxLogLvl::Info) << "VM configuration was captured here: " << config_path << std::endl;
            list.emplace(config_path, VM_CONFIG_ARCHIVE_NAME);
            files_to_remove.push_back(config_path);
        }

        bool running = false;
        if (api.get_VM_state(resource, running, vm_node) != 0) {
            KxLogStream(KxLogLvl::Error) << "backup: can't get state of VM: '" << resource << "'" << std::endl;
            return false;
        }
        // Every virsh and ssh command of a running VM goes to its node.
        if (running && !vm_node_address::usable(vm_config.name, vm_node))
            return false;
        if (running)
            KxLogStream(KxLogLvl::Info) << "VM '" << resource << "' state is online, " << "running at node: "
                                        << vm_node << " as " << vm_config.name << std::endl;
        else
            KxLogStream(KxLogLvl::Info) << "VM '" << resource << "' state is offline" << std::endl;

        if (!running) {
            std::string value;
            const std::string key = "backup_if_shutdown";
            if (find_special_param(key, value) && korvanex_common::is_client_answer_no(value)) {
                KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": Flag " << korvanex::as_quoted_single(key)
                                             << " is not set - can't backup offline VM: "
                                             << korvanex::as_quoted_single(resource) << std::endl;
                return false;
            }
            KxLogStream(KxLogLvl::Info) << ": Flag " << korvanex::as_quoted_single(key) << " is set" << std::endl;
        }

        local_node = kx_utils_common::get_nodename();

        // Each file of the archive is restored under its name: two files of
        // one name, or a disk named like the configuration, would overwrite
        // each other. Name in the archive -> the disk that took it first.
        std::map<std::string, std::string> archived_disks;
        std::vector<std::string> name_clashes;
        const auto take_archive_name = [&](const std::string& path, const disk& d) {
            if (!list.emplace(path, d.name).second)
                return;  // the same file as an earlier disk: archived once
            const std::string described = disk_description(d, path);
            const auto taken = archived_disks.emplace(d.name, described);
            if (d.name == VM_CONFIG_ARCHIVE_NAME)
                name_clashes.push_back("disk " + described + " would take the name of the VM configuration " +
                                       korvanex::as_quoted_single(VM_CONFIG_ARCHIVE_NAME) + " in the archive");
            else if (!taken.second)
                name_clashes.push_back("disks " + taken.first->second + " and " + described +
                                       " would both be named " + korvanex::as_quoted_single(d.name) +
                                       " in the archive");
        };

        for (const disk& d : vm_config.disks) {
            KxLogStream(KxLogLvl::Info) << "VM disk location: " << d.source << std::endl;
            std::string type;
            get_disk_pool_type(d, type);
            // The disk name is the file name inside the archive, and for an
            // RDFS disk the pool name and disk name form the image path here
            // (the check is the framework's is_single_path_component).
            if (!is_single_path_component(d.name) ||
                (type == "rdfs" && !is_single_path_component(d.pool_name))) {
                KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": disk name " << korvanex::as_quoted_single(d.name)
                                             << " or pool name " << korvanex::as_quoted_single(d.pool_name)
                                             << " is not a single path component" << std::endl;
                release_resource_after_backup();
                return false;
            }
            if (type == "rdfs") {
                const std::string directory = config.ardfs_mount_point + "/" + d.pool_name;
                if (!boost::filesystem::exists(directory)) {
                    KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": path '" << directory << "' does not exist, "
                                                 << " it looks like the pool '" << d.pool_name
                                                 << "' is not mounted to the node " << local_node << std::endl;
                    release_resource_after_backup();
                    return false;
                }
                take_archive_name(directory + "/" + d.name, d);
            } else {
                std::vector<pool_info> pools;
                if (api.get_pools_info(type, pools) != 0) {
                    KxLogStream(KxLogLvl::Error) << ": unable to get " << type << " pools info" << std::endl;
                    return false;
                }
                for (const pool_info& pool : pools) {
                    if (pool.name == d.pool_name && !pool_is_mounted_to_node(pool, type))
                        return false;
                }
                take_archive_name(d.source, d);
            }
        }
        if (!name_clashes.empty()) {
            for (const std::string& clash : name_clashes)
                KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": " << clash << std::endl;
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": the VM cannot be backed up while names in its archive "
                                         << "would repeat; rename one of the disks" << std::endl;
            release_resource_after_backup();
            return false;
        }

        if (running) {
            unsigned int timeout = DEFAULT_SCRIPT_TIMEOUT;
            std::string value;
            if (find_special_param("execution_script_timeout", value))
                timeout = static_cast<std::uint32_t>(std::stoul(value));
            if (!run_guest_phase("script_before_snapshot", "before", timeout)) {
                release_resource_after_backup();
                return false;
            }
            if (create_kvm_snapshots() != 0) {
                KxLogStream(KxLogLvl::Error) << "Can't create snapshot" << std::endl;
                release_resource_after_backup();
                return false;
            }
            snapshots_made = true;
            if (!run_guest_phase("script_after_snapshot", "after", timeout)) {
                release_resource_after_backup();
                return false;
            }
        }

        std::string listing = "File list to backup: \n";
        // A disk path from vAIR may hold line breaks: each entry stays one line.
        for (const auto& entry : list)
            listing += KxLogText::indent_continuations(entry.first + " : " + entry.second) + "\n";
        kx_print(listing);

        if (!add_to_kxfd_list_file(options.kxfd_list_file, list, false)) {
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": failed to add paths to resource list file: "
                                         << options.kxfd_list_file << std::endl;
            release_resource_after_backup();
            return false;
        }
        files_to_remove.push_back(options.kxfd_list_file);
        KxLogStream(KxLogLvl::Info) << "All preparations to make " << backup_type_text << " backup of VM '"
                                    << resource << "' completed successfully" << std::endl;
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        release_resource_after_backup();
        KxLogStream(KxLogLvl::Error) << "backup: boost::filesystem:" << e.what() << std::endl;
    } catch (const boost::system::system_error& e) {
        KxLogStream(KxLogLvl::Error) << "backup: boost::json: " << e.what() << std::endl;
        release_resource_after_backup();
    } catch (const std::exception& e) {
        release_resource_after_backup();
        KxLogStream(KxLogLvl::Error) << "backup: " << e.what() << std::endl;
    }
    return false;
}

bool KxModuleAeroDiskVm::run_guest_phase(const std::string& script_key, const std::string& argument,
                                         unsigned int& timeout)
{
    const bool before = argument == "before";
    if (before) {
        // What needs no guest comes first: a guest that its "before" script
        // has quiesced must not wait on a snapshot that cannot be made.
        if (plan_kvm_snapshots() != 0)
            return false;
    } else {
        after_phase_pending = false;
    }
    bool ran = false;
    const bool ok = run_guest_script(script_key, argument, timeout, ran);
    if (before && ok && ran) {
        after_phase_pending = true;
        after_phase_timeout = timeout;
    }
    return ok;
}
