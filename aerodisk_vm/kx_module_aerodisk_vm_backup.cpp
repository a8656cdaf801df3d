// Backup preparation and release of one VM: read its configuration, disks
// and state from vAIR, save the configuration file, check that every disk's
// pool is reachable on this node, freeze a running VM's disks (guest scripts
// around external snapshots) and write the data mover's resource list;
// afterwards delete the work files and merge the snapshots back.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "aerodisk_vm/guest_agent.h"
#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_config_file.h"
#include "aerodisk_vm/vm_node_address.h"
#include "common/korvanex_common.h"
#include "common/machine_identity.h"
#include "logging/kx_log_text.h"
#include "logging/kx_logger.h"
#include "module_framework/shutdown_deadline.h"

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

// Every road out of the preparation but its success releases what the
// preparation made: the VM configuration file (it holds the console
// password), overlays, a guest left quiesced. The steps and handlers that
// release themselves leave nothing for this second release to do.
class ReleasedUnlessPrepared {
public:
    explicit ReleasedUnlessPrepared(KxModuleAeroDiskVm& module) : module_(module) {}
    ReleasedUnlessPrepared(const ReleasedUnlessPrepared&) = delete;
    ReleasedUnlessPrepared& operator=(const ReleasedUnlessPrepared&) = delete;
    ~ReleasedUnlessPrepared()
    {
        if (prepared_ || std::uncaught_exceptions() > 0)
            return;
        try {
            module_.release_resource_after_backup();
        } catch (const std::exception& e) {
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": release: " << e.what() << std::endl;
        }
    }
    void prepared() { prepared_ = true; }

private:
    KxModuleAeroDiskVm& module_;
    bool prepared_ = false;
};

// The guest scripts' time-out given with -e, in seconds. A negative number
// or one beyond 32 bits would wrap to another time-out (-1 to 136 years, a
// poll that never ends): false with an Error. A text that is no number
// throws the conversion's exception.
bool script_timeout_seconds(const std::string& value, unsigned int& seconds)
{
    const unsigned long number = std::stoul(value);
    const auto sign = value.find_first_not_of(" \t\n\v\f\r");
    const bool negative = sign != std::string::npos && value[sign] == '-' && number != 0;
    if (negative || number > std::numeric_limits<std::uint32_t>::max()) {
        KxLogStream(KxLogLvl::Error) << "backup: the module parameter execution_script_timeout "
                                     << korvanex::as_quoted(value) << " is no number of seconds from 0 to "
                                     << std::numeric_limits<std::uint32_t>::max() << std::endl;
        return false;
    }
    seconds = static_cast<std::uint32_t>(number);
    return true;
}

// A path with its redundant spellings taken out: runs of "/" as one, "."
// components dropped, no "/" at the end. ".." is kept, since through a
// link it need not lead back where the path came from.
std::string plain_path(const std::string& path)
{
    std::string plain;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string component = path.substr(at, end - at);
        if (!component.empty() && component != ".")
            plain += (plain.empty() && path[0] != '/' ? "" : "/") + component;
        at = end + 1;
    }
    if (plain.empty() && !path.empty())
        plain = path[0] == '/' ? "/" : ".";
    return plain;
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

std::string KxModuleAeroDiskVm::work_files_that_may_remain() const
{
    if ((options.operation != Backup && options.operation != BackupList && options.operation != CreateReplica) ||
        files_to_remove.empty())
        return std::string();
    std::string text = files_to_remove.size() == 1 ? "the work file " : "the work files ";
    for (std::size_t i = 0; i < files_to_remove.size(); ++i)
        text += (i == 0 ? "'" : ", '") + files_to_remove[i] + "'";
    return text + " may remain";
}

bool KxModuleAeroDiskVm::release_resource_after_backup()
{
    // The guest that the "before" script quiesced is resumed first, before
    // the merges, which may take long.
    if (after_phase_pending && !run_guest_phase("script_after_snapshot", "after", after_phase_timeout))
        after_phase_failed();
    common_cleanup();
    shutdown_deadline::update(describe_what_may_remain());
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
    do_what_was_put_off(merge_failed);
    return !merge_failed;
}

void KxModuleAeroDiskVm::do_what_was_put_off(bool& merge_failed)
{
    if (!node_outage.anything_put_off())
        return;
    // A cheap look that the node answers when it is back: its block-device
    // list, read without an Error line.
    const auto look = [this] {
        std::vector<domblklist> rows;
        std::string unread;
        get_VM_domblklist(rows, true, &unread);
    };
    node_outage.look_then_perform(
        look, [&](const NodeOutage::PutOff& entry) { perform_put_off(entry, merge_failed); },
        [&](const NodeOutage::PutOff& entry) { give_up_put_off(entry, merge_failed); });
    shutdown_deadline::update(describe_what_may_remain());
}

void KxModuleAeroDiskVm::give_up_after_phase()
{
    // Owed no more: a second release (the preparation's guard after its
    // own) finds nothing to do, and the Error is written once.
    after_phase_pending = false;
    // A guest that shut down runs nothing that "before" could have left.
    if (guest_shut_down)
        return;
    KxLogStream(KxLogLvl::Error) << "The guest script after the snapshot failed; the applications of VM "
                                 << vm_config.name << " may stay as the script before the snapshot left them"
                                 << std::endl;
}

bool KxModuleAeroDiskVm::guest_has_shut_down()
{
    if (!node_outage.domain_stopped())
        return false;
    // Nothing runs in the guest any more: nothing of "after" is owed.
    after_phase_pending = false;
    if (!guest_shut_down) {
        guest_shut_down = true;
        KxLogStream(KxLogLvl::Error) << "VM " << vm_config.name << " shut down during the backup: the hypervisor "
                                     << "answered that the domain is not running; its guest gets no further script"
                                     << std::endl;
    }
    return true;
}

void KxModuleAeroDiskVm::after_phase_failed()
{
    if (guest_has_shut_down())
        return;
    // A guest that never took "after" because its node could not be
    // reached gets it once the node answers again in this run.
    if (!after_phase_pending || !last_guest_start_unreached) {
        give_up_after_phase();
        return;
    }
    node_outage.put_off(NodeOutage::Action::GuestAfter);
    KxLogStream(KxLogLvl::Warning) << "The guest script after the snapshot could not be started: the node " << vm_node
                                   << " of VM " << vm_config.name
                                   << " could not be reached; it is started again " << NodeOutage::once_it_answers()
                                   << std::endl;
}

void KxModuleAeroDiskVm::retry_after_phase()
{
    if (!after_phase_pending)
        return;  // The guest took "after" meanwhile, or shut down.
    KxLogStream(KxLogLvl::Info) << "The node " << vm_node << " of VM " << vm_config.name
                                << " answers again; the guest script after the snapshot is started once more"
                                << std::endl;
    if (!run_guest_phase("script_after_snapshot", "after", after_phase_timeout) && !guest_has_shut_down())
        give_up_after_phase();
    shutdown_deadline::update(describe_what_may_remain());
}

bool KxModuleAeroDiskVm::prepare_resource_before_backup(const bool& is_replica)
{
    announce_backup();
    ReleasedUnlessPrepared release(*this);
    try {
        // A time-out that cannot be kept is refused before anything is done
        // (the guest phases convert the value checked here).
        std::string script_timeout;
        unsigned int seconds = 0;
        if (find_special_param("execution_script_timeout", script_timeout) &&
            !script_timeout_seconds(script_timeout, seconds))
            return false;
        if (check_client(false) != 0) {
            KxLogStream(KxLogLvl::Error) << "Unable to run the module on this client. " << std::endl;
            return false;
        }
        const std::string config_path = name_backup_work_files();
        if (!backup_work_files_are_own(config_path))
            return false;

        // Path of a file on this node -> its name inside the archive.
        std::map<std::string, std::string> list;
        curlAPI api(config);
        if (!read_backup_vm(api))
            return false;
        if (!save_backup_vm_config(config_path, is_replica, list))
            return false;
        bool running = false;
        if (!read_backup_vm_state(api, running))
            return false;
        if (!running && !stopped_vm_may_be_backed_up())
            return false;
        local_node = kx_utils_common::get_nodename();
        if (!running && !stopped_vm_runs_on_its_disks())
            return false;
        if (!collect_backup_disks(api, list))
            return false;
        if (running && !snapshot_running_vm())
            return false;
        if (!write_backup_resource_list(list))
            return false;
        release.prepared();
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

void KxModuleAeroDiskVm::announce_backup()
{
    switch (options.backup_type) {
    case 1: backup_type_text = "a full"; break;
    case 2: backup_type_text = "an incremental"; break;
    case 3: backup_type_text = "a differential"; break;
    default: break;
    }
    KxLogStream(KxLogLvl::Info) << "Got a task to make " << backup_type_text << " backup of VM '" << options.resource
                                << "'" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Copy name: " << options.archive_name << std::endl;
}

std::string KxModuleAeroDiskVm::name_backup_work_files()
{
    const std::string& tmp = options.tmp_operation_directory;
    const std::string& archive = options.archive_name;
    options.kxfd_list_file = tmp + "/" + archive + "." + "kxfd.list";
    return tmp + "/" + archive + ".vm.config";
}

bool KxModuleAeroDiskVm::backup_work_files_are_own(const std::string& config_path)
{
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
    return true;
}

bool KxModuleAeroDiskVm::read_backup_vm(curlAPI& api)
{
    const std::string& resource = options.resource;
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
    return true;
}

bool KxModuleAeroDiskVm::save_backup_vm_config(const std::string& config_path, bool is_replica,
                                               std::map<std::string, std::string>& list)
{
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
    return true;
}

bool KxModuleAeroDiskVm::read_backup_vm_state(curlAPI& api, bool& running)
{
    const std::string& resource = options.resource;
    if (api.get_VM_state(resource, running, vm_node) != 0) {
        KxLogStream(KxLogLvl::Error) << "backup: can't get state of VM: '" << resource << "'" << std::endl;
        return false;
    }
    // Every virsh and ssh command of a running VM goes to its node, through
    // the local administrator account.
    if (running && (!vm_node_address::usable(vm_config.name, vm_node) || !local_admin_usable(config.local_backup_admin)))
        return false;
    vm_stopped_at_backup = !running;
    if (running)
        KxLogStream(KxLogLvl::Info) << "VM '" << resource << "' state is online, " << "running at node: " << vm_node
                                    << " as " << vm_config.name << std::endl;
    else
        KxLogStream(KxLogLvl::Info) << "VM '" << resource << "' state is offline" << std::endl;
    return true;
}

bool KxModuleAeroDiskVm::stopped_vm_runs_on_its_disks()
{
    // A stopped VM may still be defined on an overlay (of an earlier backup
    // whose merge failed): its latest writes are then in the overlay, not in
    // the file that vAIR gives, and archiving that file would lose them. A
    // list that shows this refuses the backup. A stopped VM's state often
    // names no node, and its domain need not be defined where vAIR last ran
    // it: then no list can be read, nothing is known against the files, and
    // the backup (and archiving) go on, saying so.
    stopped_vm_list_unread.clear();
    std::vector<domblklist> rows;
    std::string unread;
    if (get_VM_domblklist(rows, true, &unread) != 0) {
        stopped_vm_list_unread = unread.empty() ? std::string("it could not be read") : unread;
        KxLogStream(KxLogLvl::Warning) << PREPARE_SIG << ": the block-device list of the stopped VM "
                                       << korvanex::as_quoted_single(vm_config.name)
                                       << " could not be read; its disks are archived from the files that vAIR "
                                       << "gives, unchecked: " << stopped_vm_list_unread << std::endl;
        return true;
    }
    const auto is_vair_source = [this](const domblklist& row) {
        for (const disk& d : vm_config.disks)
            if (row_shows(row, d.source))
                return true;
        return false;
    };
    // The rows on files that no disk of vAIR names: where a disk runs instead.
    std::vector<domblklist> elsewhere;
    for (const domblklist& row : rows)
        if (!is_vair_source(row))
            elsewhere.push_back(row);

    std::vector<const disk*> missing;
    for (const disk& d : vm_config.disks) {
        bool found = false;
        for (const domblklist& row : rows)
            found = found || row_shows(row, d.source);
        if (!found)
            missing.push_back(&d);
    }
    if (missing.empty())
        return true;
    // A disk that libvirt does not list, while no row names another file,
    // has nothing that its file would miss.
    if (elsewhere.empty()) {
        for (const disk* d : missing)
            KxLogStream(KxLogLvl::Warning) << PREPARE_SIG << ": disk " << korvanex::as_quoted_single(d->name)
                                           << " of the stopped VM " << korvanex::as_quoted_single(vm_config.name)
                                           << " is not in the VM's block-device list; it is archived from its file "
                                           << korvanex::as_quoted_single(d->source) << std::endl;
        return true;
    }
    for (const disk* d : missing)
        KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": disk " << korvanex::as_quoted_single(d->name)
                                     << " of the stopped VM " << korvanex::as_quoted_single(vm_config.name)
                                     << " does not run on its file " << korvanex::as_quoted_single(d->source)
                                     << ": it runs on " << files_instead_of_disks(elsewhere)
                                     << "; the backup would miss what the VM wrote there. Merge the disk back first"
                                     << std::endl;
    release_resource_after_backup();
    return false;
}

bool KxModuleAeroDiskVm::stopped_vm_may_be_backed_up()
{
    std::string value;
    const std::string key = "backup_if_shutdown";
    if (find_special_param(key, value) && korvanex_common::is_client_answer_no(value)) {
        KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": Flag " << korvanex::as_quoted_single(key)
                                     << " is not set - can't backup offline VM: "
                                     << korvanex::as_quoted_single(options.resource) << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << ": Flag " << korvanex::as_quoted_single(key) << " is set" << std::endl;
    return true;
}

namespace {

// What the archive will hold: each file once, under the name of its disk.
// Each file of the archive is restored under its name: two files of one
// name, or a disk named like the configuration, would overwrite each other;
// one file of two disks would be archived under one name only, and the
// restore of the other disk would find nothing.
class ArchiveContents {
public:
    explicit ArchiveContents(std::map<std::string, std::string>& list) : list_(list) {}

    void add(const std::string& path, const disk& d)
    {
        const std::string described = disk_description(d, path);
        const auto listed = list_.emplace(path, d.name);
        if (!listed.second) {
            // The same file as an earlier entry: archived once, which is
            // enough only when both go by one name.
            if (listed.first->second != d.name) {
                const auto earlier = files_.find(path);
                shared_files_.push_back((earlier == files_.end() ? std::string("the VM configuration")
                                                                 : "disk " + earlier->second) +
                                        " and disk " + described + " are one file " +
                                        korvanex::as_quoted_single(path));
            }
            return;
        }
        files_.emplace(path, described);
        const auto taken = archived_disks_.emplace(d.name, described);
        if (d.name == VM_CONFIG_ARCHIVE_NAME)
            clashes_.push_back("disk " + described + " would take the name of the VM configuration " +
                               korvanex::as_quoted_single(VM_CONFIG_ARCHIVE_NAME) + " in the archive");
        else if (!taken.second)
            clashes_.push_back("disks " + taken.first->second + " and " + described + " would both be named " +
                               korvanex::as_quoted_single(d.name) + " in the archive");
    }

    // false, after an Error per clash, when names in the archive repeat or
    // two disks of different names are one file.
    bool names_are_distinct() const
    {
        for (const std::string& clash : clashes_)
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": " << clash << std::endl;
        if (!clashes_.empty())
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": the VM cannot be backed up while names in its archive "
                                         << "would repeat; rename one of the disks" << std::endl;
        for (const std::string& shared : shared_files_)
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": " << shared << std::endl;
        if (!shared_files_.empty())
            KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": the VM cannot be backed up while two of its disks "
                                         << "are one file: the archive would hold it under one name only"
                                         << std::endl;
        return clashes_.empty() && shared_files_.empty();
    }

private:
    std::map<std::string, std::string>& list_;
    // Name in the archive -> the disk that took it first.
    std::map<std::string, std::string> archived_disks_;
    // File -> the disk that listed it first.
    std::map<std::string, std::string> files_;
    std::vector<std::string> clashes_;
    std::vector<std::string> shared_files_;
};

}  // namespace

bool KxModuleAeroDiskVm::collect_backup_disks(curlAPI& api, std::map<std::string, std::string>& list)
{
    ArchiveContents contents(list);
    for (const disk& d : vm_config.disks) {
        std::string path;
        if (!backup_disk_file(api, d, path))
            return false;
        contents.add(path, d);
    }
    if (!contents.names_are_distinct()) {
        release_resource_after_backup();
        return false;
    }
    return true;
}

bool KxModuleAeroDiskVm::backup_disk_file(curlAPI& api, const disk& d, std::string& path)
{
    KxLogStream(KxLogLvl::Info) << "VM disk location: " << d.source << std::endl;
    std::string type;
    get_disk_pool_type(d, type);
    // The disk name is the file name inside the archive, and for an RDFS
    // disk the pool name and disk name form the image path here (the check
    // is the framework's is_single_path_component).
    if (!is_single_path_component(d.name) || (type == "rdfs" && !is_single_path_component(d.pool_name))) {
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
        path = directory + "/" + d.name;
        return true;
    }
    std::vector<pool_info> pools;
    if (api.get_pools_info(type, pools) != 0) {
        KxLogStream(KxLogLvl::Error) << ": unable to get " << type << " pools info" << std::endl;
        return false;
    }
    for (const pool_info& pool : pools) {
        if (pool.name == d.pool_name && !pool_is_mounted_to_node(pool, type))
            return false;
    }
    // The file archived is the one that vAIR lists for the disk's volume, as
    // for RDFS: a source in the VM configuration that names another file
    // (any file of this node) is not taken on its word.
    // The same file spelled with "//" or "/./" is the same file.
    if (plain_path(d.source) != plain_path(d.volume_path)) {
        KxLogStream(KxLogLvl::Error) << PREPARE_SIG << ": disk " << korvanex::as_quoted_single(d.name) << " (id "
                                     << korvanex::as_quoted_single(d.id) << ") has the source "
                                     << korvanex::as_quoted_single(d.source) << ", which is not the path "
                                     << korvanex::as_quoted_single(d.volume_path)
                                     << " that vAIR lists for its volume; nothing is archived" << std::endl;
        release_resource_after_backup();
        return false;
    }
    path = d.source;
    return true;
}

bool KxModuleAeroDiskVm::snapshot_running_vm()
{
    unsigned int timeout = DEFAULT_SCRIPT_TIMEOUT;
    std::string value;
    if (find_special_param("execution_script_timeout", value))
        timeout = static_cast<std::uint32_t>(std::stoul(value));
    // What needs no guest comes first: a guest that its "before" script
    // has quiesced must not wait on a snapshot that cannot be made.
    if (plan_kvm_snapshots() != 0) {
        release_resource_after_backup();
        return false;
    }
    if (!run_guest_phase("script_before_snapshot", "before", timeout)) {
        guest_phase_unreached();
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
        guest_phase_unreached();
        release_resource_after_backup();
        return false;
    }
    return true;
}

void KxModuleAeroDiskVm::guest_phase_unreached() const
{
    if (last_guest_start_unreached)
        KxLogStream(KxLogLvl::Error) << "Can't execute script inside VM. " << vm_commands::VIRSH_PATH
                                     << " returned: " << last_guest_start_status << std::endl;
}

bool KxModuleAeroDiskVm::write_backup_resource_list(const std::map<std::string, std::string>& list)
{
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
                                << options.resource << "' completed successfully" << std::endl;
    return true;
}

bool KxModuleAeroDiskVm::run_guest_phase(const std::string& script_key, const std::string& argument,
                                         unsigned int& timeout)
{
    if (argument == "before")
        before_ran_default_script = false;
    // The script keeps after_phase_pending: set once "before" is started,
    // cleared once the guest took "after".
    bool ran = false;
    return run_guest_script(script_key, argument, timeout, ran);
}
