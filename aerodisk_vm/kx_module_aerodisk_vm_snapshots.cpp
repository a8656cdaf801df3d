// External KVM snapshots of a running VM: every disk gets a qcow2 overlay in
// the backup's temporary directory on the VM's node, so the data mover reads
// frozen images; afterwards the overlays are merged back (active block
// commit with pivot) and removed.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_node_address.h"
#include "common/kx_sleep.h"
#include "common/command_runner.h"
#include "common/korvanex_common.h"
#include "common/machine_identity.h"
#include "logging/kx_logger.h"
#include "module_framework/shutdown_deadline.h"

namespace {

// A job of the hypervisor that a virsh left running (a snapshot, a merge) is
// looked at once a second, at most this many times.
constexpr int kJobPolls = 60;

// The release after an unfinished snapshot command logs under this signature.
const char* const kUnfinishedSig = "int KxModuleAeroDiskVm::commit_unfinished_snapshots(bool&)";

std::string connection_for(const std::string& vm_node, const conf& config)
{
    return vm_commands::connection_piece(vm_node, kx_utils_common::get_nodename(), config.local_backup_admin);
}

}  // namespace

int KxModuleAeroDiskVm::get_VM_domblklist(std::vector<domblklist>& rows, bool only_disks)
{
    return get_VM_domblklist(rows, only_disks, nullptr);
}

int KxModuleAeroDiskVm::get_VM_domblklist(std::vector<domblklist>& rows, bool only_disks, std::string* unread)
{
    static const char* sig = "int KxModuleAeroDiskVm::get_VM_domblklist(std::vector<domblklist>&, bool)";
    // Each failure is logged as an Error, or, with `unread`, only described there.
    const auto failed = [&](const std::string& text) {
        if (unread != nullptr)
            *unread = text;
        else
            KxLogStream(KxLogLvl::Error) << sig << ": " << text << std::endl;
        return 1;
    };
    if (vm_config.name.empty()) {
        // virsh would read the next word as the domain.
        return failed("the VM has an empty name in vAIR; virsh cannot be asked about it");
    }
    const bool remote = vm_node != kx_utils_common::get_nodename();
    if (unread != nullptr) {
        if (vm_node.empty())
            return failed("vAIR names no node for the VM");
        if (!vm_node_address::is_host_or_ip(vm_node))
            return failed("the node " + korvanex::as_quoted_single(vm_node) +
                          " that vAIR names is neither a host name nor an IP address");
        if (remote && !is_user_name(config.local_backup_admin))
            return failed("the local administrator account " + korvanex::as_quoted_single(config.local_backup_admin) +
                          " cannot be used to reach the node " + korvanex::as_quoted_single(vm_node));
    } else if (!vm_node_address::usable(vm_config.name, vm_node) ||
               (remote && !local_admin_usable(config.local_backup_admin))) {
        return 1;
    }
    try {
        std::string output;
        const std::string cmd = vm_commands::domblklist_command(connection_for(vm_node, config), vm_config.name);
        if (node_outage.run(cmd, output) != 0) {
            if (unread != nullptr)
                return failed("virsh on the node " + korvanex::as_quoted_single(vm_node) + " answered: " +
                              boost::algorithm::trim_copy(output));
            KxLogStream(KxLogLvl::Error) << sig << ": can't get domblklist of VM. " << std::endl;
            KxLogStream(KxLogLvl::Error) << output << std::endl;
            return 1;
        }
        // The source is the rest of the row as virsh prints it, blanks
        // included; it is compared with the printed form of a path
        // (row_shows), never taken for the path itself.
        for (const vm_commands::BlockDevice& d : vm_commands::parse_block_devices(output, only_disks))
            rows.push_back(domblklist{d.type, d.device, d.target, d.source});
        return 0;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

bool KxModuleAeroDiskVm::overlay_paths_are_free(const std::vector<domblklist>& rows)
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    // The hypervisor would write an overlay through a link standing at its
    // path, out of the work directory, where the merge and the removal never
    // look; a file there may be another's. Nothing may stand there.
    const bool local = vm_node == kx_utils_common::get_nodename();
    for (const domblklist& row : rows) {
        std::string why;
        if (local) {
            struct stat st;
            if (lstat(row.source.c_str(), &st) == 0)
                why = S_ISLNK(st.st_mode) ? "a symbolic link stands" : "a file stands";
            else if (errno != ENOENT)
                why = std::string("can't tell whether anything stands (") + std::strerror(errno) + ")";
        } else {
            std::string output;
            const int status = node_outage.run(
                vm_commands::remote_presence_test(config.local_backup_admin, vm_node, row.source), output);
            if (status == 0)
                why = "something stands";
            else if (status != 1)
                why = "can't tell whether anything stands (status " + std::to_string(status) + ": " + output + ")";
        }
        if (!why.empty()) {
            KxLogStream(KxLogLvl::Error) << sig << ": " << why << " at the overlay path " << row.source
                                         << " of disk " << row.target << " on the node " << vm_node
                                         << "; no snapshot is made" << std::endl;
            return false;
        }
    }
    return true;
}

bool KxModuleAeroDiskVm::row_shows(const domblklist& row, const std::string& path)
{
    return row.source == vm_commands::table_form(path);
}

std::string KxModuleAeroDiskVm::files_instead_of_disks(const std::vector<domblklist>& rows)
{
    // An overlay of this program is named TARGET.ARCHIVE.qcow2 after the
    // disk it was made for.
    const auto made_by_a_backup = [](const domblklist& row) {
        const std::string name = row.source.substr(row.source.rfind('/') + 1);
        const std::string begin = row.target + ".", end = ".qcow2";
        return name.size() > begin.size() + end.size() && name.compare(0, begin.size(), begin) == 0 &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    std::string files = rows.size() == 1 ? "" : "one of ";
    std::string overlays;
    std::size_t overlay_count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string file = korvanex::as_quoted_single(rows[i].source);
        files += (i == 0 ? "" : ", ") + file + " (target " + rows[i].target + ")";
        if (made_by_a_backup(rows[i])) {
            overlays += (overlay_count == 0 ? "" : ", ") + file;
            ++overlay_count;
        }
    }
    if (overlay_count == 0)
        return files;
    const char* const left = " that an earlier backup made and did not merge back";
    if (overlay_count == rows.size())
        return files + (overlay_count == 1 ? ": an overlay" : ": overlays") + left;
    return files + ": " + overlays + (overlay_count == 1 ? " is an overlay" : " are overlays") + left;
}

int KxModuleAeroDiskVm::plan_kvm_snapshots()
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    const std::string& admin = config.local_backup_admin;
    const std::string& tmp = options.tmp_operation_directory;
    const std::string& archive = options.archive_name;
    planned_snapshot_disks.clear();
    planned_diskspecs.clear();
    snapshot_planned = false;
    if (vm_config.name.empty()) {
        // virsh would read the next word of its command line as the domain.
        KxLogStream(KxLogLvl::Error) << sig << ": the VM has an empty name in vAIR, which virsh cannot be given; "
                                     << "no snapshot is made" << std::endl;
        return 6;
    }
    if (!vm_node_address::usable(vm_config.name, vm_node) || !local_admin_usable(admin))
        return 6;
    // virsh writes an overlay path into the snapshot's XML as it is, whose
    // parser turns a tab or a line feed into a blank: the hypervisor would
    // write the overlay elsewhere. No such path is handed over.
    const auto has_control = [](const std::string& text) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return true;
        return false;
    };
    if (has_control(tmp) || has_control(archive)) {
        KxLogStream(KxLogLvl::Error) << sig << ": the work directory " << korvanex::as_quoted_single(tmp)
                                     << " or the archive name " << korvanex::as_quoted_single(archive)
                                     << " holds a control character, which an overlay path in the hypervisor's "
                                     << "snapshot cannot carry; no snapshot is made" << std::endl;
        return 6;
    }

    // The overlays are written into the temporary directory on the VM's node.
    std::string output;
    if (node_outage.run(vm_commands::remote_directory_test(admin, vm_node, tmp), output) != 0) {
        KxLogStream(KxLogLvl::Warning) << sig << ": a required catalog '" << tmp
                                       << "' doesn't exist at the node: " << vm_node << std::endl;
        output.clear();
        if (node_outage.run(vm_commands::remote_directory_create(admin, vm_node, tmp), output) != 0) {
            KxLogStream(KxLogLvl::Error) << sig << ": can't create catalog: " << tmp << " at the node: " << vm_node
                                         << std::endl;
            KxLogStream(KxLogLvl::Error) << "Create it manually to perform a backup" << std::endl;
            return 6;
        }
    }

    return plan_from_block_devices();
}

int KxModuleAeroDiskVm::plan_from_block_devices()
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    const std::string& tmp = options.tmp_operation_directory;
    const std::string& archive = options.archive_name;
    snapshot_planned = false;
    std::vector<domblklist> rows;
    if (get_VM_domblklist(rows, true) != 0)
        return 6;

    // Every disk of the VM must get an overlay: a disk left out would go on
    // changing while the data mover reads it. Every other disk row (a disk
    // that vAIR reports read-only, or one it does not list) is named with
    // snapshot=no: left out, it would get an overlay of libvirt's own
    // choosing beside its image, which nothing merges.
    std::vector<domblklist> snapshotted;
    std::vector<std::string> images;
    std::vector<vm_commands::DiskSpec> specs;
    std::vector<bool> matched(vm_config.disks.size(), false);
    // The rows on files that no disk of vAIR names.
    std::vector<domblklist> others;
    for (domblklist row : rows) {
        bool found = false;
        for (std::size_t i = 0; i < vm_config.disks.size(); ++i) {
            if (row_shows(row, vm_config.disks[i].source)) {
                matched[i] = true;
                found = true;
            }
        }
        if (!found) {
            others.push_back(row);
            specs.push_back({row.target, ""});
            continue;
        }
        // The target names the overlay file, which the merge later removes
        // with rm -rf on the VM's node: it must stay inside the directory.
        if (!is_single_path_component(row.target)) {
            KxLogStream(KxLogLvl::Error) << sig << ": wrong target '" << row.target << "' of disk " << row.source
                                         << " in the block-device list of the VM, no snapshot is made" << std::endl;
            return 6;
        }
        images.push_back(row.source);
        row.source = vm_commands::overlay_path(tmp, row.target, archive);
        specs.push_back({row.target, row.source});
        snapshotted.push_back(row);
    }
    if (!every_vair_disk_listed(matched, others))
        return 6;
    // The other rows are disks that vAIR does not back up.
    for (const domblklist& row : others)
        KxLogStream(KxLogLvl::Info) << sig << ": disk " << row.target << " (" << row.source
                                    << ") is not a disk of the VM in vAIR (read-only or not listed); it gets "
                                       "no overlay and is not backed up"
                                    << std::endl;
    if (snapshotted.empty()) {
        KxLogStream(KxLogLvl::Error) << sig << ": the VM has no disk to snapshot" << std::endl;
        return 6;
    }
    if (!overlay_paths_are_free(snapshotted))
        return 6;
    planned_snapshot_disks = snapshotted;
    planned_snapshot_images = images;
    planned_disk_rows = rows;
    planned_diskspecs = specs;
    snapshot_planned = true;
    return 0;
}

bool KxModuleAeroDiskVm::every_vair_disk_listed(const std::vector<bool>& matched,
                                                const std::vector<domblklist>& others) const
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    // A disk of vAIR that the list lacks runs on another file, where the
    // VM's latest writes are: most often an overlay that an earlier backup
    // made and, ended before its merge, left. Every such disk is named with
    // the files the VM runs on instead, and nothing is started.
    bool missing = false;
    for (std::size_t i = 0; i < vm_config.disks.size(); ++i) {
        if (matched[i])
            continue;
        missing = true;
        const disk& d = vm_config.disks[i];
        KxLogStream(KxLogLvl::Error) << sig << ": disk " << korvanex::as_quoted_single(d.name) << " ("
                                     << d.source << ") is not in the block-device list of VM " << vm_config.name
                                     << (others.empty() ? std::string()
                                                        : ", which runs on " + files_instead_of_disks(others) +
                                                              "; merge the disk back into its file first")
                                     << "; no snapshot is made" << std::endl;
    }
    return !missing;
}

int KxModuleAeroDiskVm::create_kvm_snapshots()
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    if (!snapshot_planned && plan_kvm_snapshots() != 0)
        return 6;
    // The guest script before the snapshot may have taken a while since the
    // plan, and a disk may have been attached meanwhile: the snapshot is
    // planned again from the block-device list as it is now (which looks
    // at the overlay paths once more).
    if (plan_from_block_devices() != 0)
        return 6;
    // Planned once: a second call plans anew.
    snapshot_planned = false;
    const std::string x = connection_for(vm_node, config);
    snapshot_disk_images.insert(snapshot_disk_images.end(), planned_snapshot_images.begin(),
                                planned_snapshot_images.end());
    snapshot_disks.insert(snapshot_disks.end(), planned_snapshot_disks.begin(), planned_snapshot_disks.end());
    snapshot_disks_released.resize(snapshot_disks.size(), 0);

    const std::string cmd =
        vm_commands::snapshot_create_command(x, vm_config.name, options.archive_name, planned_diskspecs);
    std::string output;
    // From here on the disks may be switched to their overlays even when the
    // command fails or is cut short (the hypervisor may finish the snapshot
    // after virsh was killed); the release finds out.
    snapshot_command_started = true;
    snapshot_command_status = -1;
    int status = 0;
    {
        // A shutdown meanwhile lets the command end on its own.
        kx_utils_common::LetEndOnShutdown let_end;
        status = node_outage.run(cmd, output);
    }
    snapshot_command_status = status;
    if (status == 0) {
        KxLogStream(KxLogLvl::Info) << "Snapshots have been created successfully" << std::endl;
        // A disk attached after the plan got an overlay of the hypervisor's
        // choosing, which nothing merges: the exit status alone is no proof.
        return snapshot_left_no_other_file() ? 0 : 6;
    }
    KxLogStream(KxLogLvl::Error) << sig << ": can't create snapshot(s): " << status << std::endl;
    KxLogStream(KxLogLvl::Error) << "Command was: " << cmd << std::endl;
    KxLogStream(KxLogLvl::Error) << "Command result: " << output << std::endl;
    return 6;
}

bool KxModuleAeroDiskVm::snapshot_left_no_other_file()
{
    static const char* sig = "int KxModuleAeroDiskVm::create_kvm_snapshots()";
    std::vector<domblklist> rows;
    if (get_VM_domblklist(rows, true) != 0) {
        KxLogStream(KxLogLvl::Error) << sig << ": the block-device list of VM " << vm_config.name
                                     << " could not be read after the snapshot; the disks are released" << std::endl;
        return false;
    }
    bool clean = true;
    const auto other_file = [&](const std::string& target, const std::string& shown, const std::string& why) {
        clean = false;
        KxLogStream(KxLogLvl::Error) << sig << ": after the snapshot disk " << target << " of VM " << vm_config.name
                                     << " runs on " << shown << ", " << why
                                     << "; check that file and merge it manually" << std::endl;
    };
    for (const domblklist& row : rows) {
        bool known = false;
        for (const domblklist& disk : planned_snapshot_disks) {
            if (disk.target != row.target)
                continue;
            known = true;
            if (!row_shows(row, disk.source))
                other_file(row.target, row.source, "which is not its overlay " + disk.source + " of this run");
        }
        for (std::size_t i = 0; i < planned_diskspecs.size() && !known; ++i) {
            if (planned_diskspecs[i].target != row.target || !planned_diskspecs[i].overlay.empty())
                continue;
            known = true;
            for (const domblklist& before : planned_disk_rows)
                if (before.target == row.target && before.source != row.source)
                    other_file(row.target, row.source, "not its file " + before.source + ", which it ran on before");
        }
        if (!known)
            other_file(row.target, row.source, "a disk that the snapshot did not name (attached meanwhile)");
    }
    for (const domblklist& disk : planned_snapshot_disks) {
        bool listed = false;
        for (const domblklist& row : rows)
            listed = listed || row.target == disk.target;
        if (!listed) {
            clean = false;
            KxLogStream(KxLogLvl::Error) << sig << ": disk " << disk.target << " of VM " << vm_config.name
                                         << " is not in the block-device list after the snapshot" << std::endl;
        }
    }
    return clean;
}

int KxModuleAeroDiskVm::commit_kvm_snapshots()
{
    bool merge_failed = false;
    return commit_kvm_snapshots(merge_failed);
}

int KxModuleAeroDiskVm::commit_kvm_snapshots(bool& merge_failed)
{
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < snapshot_disks.size(); ++i)
        rows.push_back(i);
    return merge_overlays(rows, merge_failed);
}

int KxModuleAeroDiskVm::commit_unfinished_snapshots(bool& merge_failed)
{
    static const char* sig = kUnfinishedSig;
    merge_failed = false;
    snapshot_disks_released.resize(snapshot_disks.size(), 0);
    KxLogStream(KxLogLvl::Warning) << sig << ": the snapshot command of VM " << vm_config.name
                                   << " did not complete; looking for disks that run on an overlay of this run"
                                   << std::endl;
    std::vector<domblklist> rows;
    const bool listed = get_VM_domblklist(rows, true) == 0;

    // A snapshot command that failed proves nothing, whatever ended it: a
    // virsh that lost its connection to the daemon, or that a signal ended,
    // leaves the daemon's job running, which may switch the disks to their
    // overlays after this look. Its job is looked at until it is over (a
    // look that fails as well, the node still out of reach, tells nothing
    // and is made again); without that evidence every disk is named, once
    // in the run, unless not even a list could be read.
    if (snapshot_command_status != 0) {
        bool last_listed = listed;
        if (!wait_for_snapshot_job(rows, last_listed)) {
            // Nothing is known when no list could be read at the end: a
            // later release asks again.
            if (last_listed)
                snapshot_command_started = false;
            return name_every_unreleased_disk(": the snapshot command failed or was ended before it reported, "
                                              "and the hypervisor's snapshot job was not seen to end",
                                              merge_failed);
        }
    } else if (!listed) {
        // Nothing is known, so nothing is merged; a later release asks again.
        return name_every_unreleased_disk("", merge_failed);
    }

    std::vector<std::size_t> on_overlay;
    bool unexplained = false;
    find_disks_on_overlays(rows, on_overlay, unexplained);
    shutdown_deadline::update(describe_what_may_remain());
    int result = merge_overlays(on_overlay, merge_failed);
    if (unexplained) {
        merge_failed = true;
        result = 6;
    }
    // Cleared only now: a release cut short during a merge is followed by
    // the shutdown's, which lists the disks again and merges what is left.
    snapshot_command_started = false;
    return result;
}

int KxModuleAeroDiskVm::name_every_unreleased_disk(const char* why, bool& merge_failed)
{
    static const char* sig = kUnfinishedSig;
    for (std::size_t i = 0; i < snapshot_disks.size(); ++i) {
        if (snapshot_disks_released[i])
            continue;
        const domblklist& planned = snapshot_disks[i];
        KxLogStream(KxLogLvl::Error) << sig << ": disk " << planned.target << " of VM " << vm_config.name
                                     << " may run on the overlay " << planned.source << why
                                     << "; check it and merge it manually" << std::endl;
    }
    merge_failed = true;
    return 6;
}

void KxModuleAeroDiskVm::find_disks_on_overlays(const std::vector<domblklist>& rows,
                                                std::vector<std::size_t>& on_overlay, bool& unexplained)
{
    static const char* sig = kUnfinishedSig;
    // Only an overlay of this run is merged: the same disk on the same
    // overlay path that the snapshot command named. A merge that an earlier
    // release began is looked at again in any case (it may have completed).
    // A disk counts as never switched only when its row shows the image it
    // ran on before; a row on a third file, or none, leaves it named.
    for (std::size_t i = 0; i < snapshot_disks.size(); ++i) {
        if (snapshot_disks_released[i])
            continue;
        const domblklist& planned = snapshot_disks[i];
        const std::string& image = i < snapshot_disk_images.size() ? snapshot_disk_images[i] : std::string();
        const domblklist* shown = nullptr;
        for (const domblklist& row : rows)
            if (row.target == planned.target && (shown == nullptr || row_shows(row, planned.source)))
                shown = &row;
        if (shown != nullptr && row_shows(*shown, planned.source)) {
            KxLogStream(KxLogLvl::Warning) << sig << ": disk " << planned.target << " runs on the overlay "
                                           << planned.source << " and is merged back" << std::endl;
            on_overlay.push_back(i);
        } else if (merge_running == static_cast<long>(i)) {
            on_overlay.push_back(i);
        } else if (shown != nullptr && !image.empty() && shown->source == image) {
            KxLogStream(KxLogLvl::Info) << sig << ": disk " << planned.target
                                        << " does not run on an overlay of this run, nothing to merge" << std::endl;
            snapshot_disks_released[i] = 1;
        } else {
            unexplained = true;
            KxLogStream(KxLogLvl::Error) << sig << ": disk " << planned.target << " of VM " << vm_config.name
                                         << (shown == nullptr ? std::string(" is not in the block-device list")
                                                              : " runs on " + shown->source)
                                         << ", neither on its image " << image << " nor on the overlay "
                                         << planned.source << " of this run; the overlay is kept; check the disk "
                                         << "and merge it manually" << std::endl;
        }
    }
}

bool KxModuleAeroDiskVm::wait_for_snapshot_job(std::vector<domblklist>& rows, bool& listed)
{
    // The job is looked at once a second, at most kJobPolls times in the
    // whole run; a shutdown ends the wait by its own deadline, naming the
    // disks.
    const std::string x = connection_for(vm_node, config);
    auto on_an_overlay = [&] {
        for (std::size_t i = 0; i < snapshot_disks.size(); ++i) {
            if (snapshot_disks_released[i])
                continue;
            for (const domblklist& row : rows)
                if (row.target == snapshot_disks[i].target && row_shows(row, snapshot_disks[i].source))
                    return true;
        }
        return false;
    };
    for (;;) {
        // The snapshot switches every disk at once: one on its overlay shows
        // that the job has done its work.
        if (on_an_overlay())
            return true;
        if (no_snapshot_job_runs(x)) {
            // No job runs: what the list shows now is the job's outcome.
            rows.clear();
            listed = read_list_while_waiting(rows);
            if (listed)
                return true;
        }
        // The polls are counted for the run: a release that follows one
        // that a shutdown interrupted goes on where that one stood.
        if (snapshot_job_polls >= kJobPolls)
            return false;
        ++snapshot_job_polls;
        korvanex_common::sleep_seconds(1);
        rows.clear();
        listed = read_list_while_waiting(rows);
    }
}

bool KxModuleAeroDiskVm::no_snapshot_job_runs(const std::string& x)
{
    std::string output;
    const int status = node_outage.run(vm_commands::domjobinfo_command(x, vm_config.name), output);
    if (status == 0)
        return vm_commands::parse_domain_job(output) == vm_commands::DomainJob::None;
    // A failed look tells nothing, unless the hypervisor says why: a domain
    // that is not running (the guest shut down) runs no job, and none of
    // this run's snapshot can come any more.
    if (!vm_commands::domain_not_running(status, output))
        return false;
    if (!snapshot_job_domain_stopped) {
        snapshot_job_domain_stopped = true;
        KxLogStream(KxLogLvl::Info) << "VM " << vm_config.name << " is not running, so no snapshot job of it runs; "
                                    << "its block-device list shows what became of the snapshot" << std::endl;
    }
    return true;
}

bool KxModuleAeroDiskVm::read_list_while_waiting(std::vector<domblklist>& rows)
{
    // A list that cannot be read is looked at again: its first failure is
    // logged, the ones that follow while the node stays out of reach not.
    std::string unread;
    if (get_VM_domblklist(rows, true, &unread) == 0)
        return true;
    if (!snapshot_job_list_unread) {
        snapshot_job_list_unread = true;
        KxLogStream(KxLogLvl::Warning) << "The block-device list of VM " << vm_config.name
                                       << " could not be read while the snapshot job was followed: " << unread
                                       << "; it is read again" << std::endl;
    }
    return false;
}

KxModuleAeroDiskVm::OverlayUse KxModuleAeroDiskVm::overlay_use(std::size_t row, std::string& shown)
{
    const domblklist& disk = snapshot_disks[row];
    const std::string& image = row < snapshot_disk_images.size() ? snapshot_disk_images[row] : std::string();
    shown.clear();
    std::vector<domblklist> rows;
    // Quiet: the caller decides what the look means before any line is
    // written (a list unread while the node is out of reach is no failure
    // yet).
    if (get_VM_domblklist(rows, false, &shown) != 0)
        return OverlayUse::Unknown;
    // No device may run on the overlay, and the disk must show its image
    // again: a row that names any other file proves no merge.
    const domblklist* own = nullptr;
    for (const domblklist& r : rows) {
        if (row_shows(r, disk.source))
            return OverlayUse::InUse;
        if (r.target == disk.target)
            own = &r;
    }
    if (own == nullptr)
        return OverlayUse::Unknown;
    if (!image.empty() && own->source == image)
        return OverlayUse::Released;
    shown = own->source;
    return OverlayUse::Elsewhere;
}

namespace {
// The merges log under the signature of the release step that runs them.
const char* const kMergeSig = "int KxModuleAeroDiskVm::commit_kvm_snapshots()";
}  // namespace

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::remove_merged_overlay(std::size_t i, Attempt attempt)
{
    const domblklist& row = snapshot_disks[i];
    std::string output;
    const int status =
        node_outage.run(vm_commands::remote_remove_command(config.local_backup_admin, vm_node, row.source), output);
    if (status == 0) {
        KxLogStream(KxLogLvl::Info) << kMergeSig << ": removed obsolete file: " << row.source << std::endl;
        return StepOutcome::Done;
    }
    if (attempt == Attempt::First && vm_commands::node_out_of_reach(status, output)) {
        KxLogStream(KxLogLvl::Warning) << kMergeSig << ": the obsolete file " << row.source
                                       << " could not be removed yet: the node " << vm_node
                                       << " could not be reached; it is removed " << NodeOutage::once_it_answers()
                                       << std::endl;
        node_outage.put_off(NodeOutage::Action::Removal, i);
        // The overlay stays on the node meanwhile.
        shutdown_deadline::update(describe_what_may_remain());
        return StepOutcome::PutOff;
    }
    KxLogStream(KxLogLvl::Error) << kMergeSig << ": can't remove obsolete file: " << row.source << std::endl;
    return StepOutcome::Failed;
}

int KxModuleAeroDiskVm::run_blockcommit(std::size_t i, std::string& output)
{
    const domblklist& row = snapshot_disks[i];
    merge_running = static_cast<long>(i);
    merge_best_percent = -1;
    // A shutdown waits for a merge as long as it moves: its begin, a
    // percentage above any before and its end each count as progress.
    shutdown_deadline::progress();
    vm_commands::ProgressLines progress_lines;
    int status = 0;
    {
        // A shutdown meanwhile lets the merge end on its own.
        kx_utils_common::LetEndOnShutdown let_end;
        status = node_outage.run(
            vm_commands::blockcommit_command(connection_for(vm_node, config), vm_config.name, row.target), output,
            [this, &progress_lines](const char* data, std::size_t size) {
                if (progress_lines.feed(data, size) > 0) {
                    merge_best_percent = progress_lines.best();
                    shutdown_deadline::progress();
                }
            });
    }
    shutdown_deadline::progress();
    return status;
}

void KxModuleAeroDiskVm::name_unproven_merge(std::size_t i, OverlayUse use, const std::string& shown)
{
    const domblklist& row = snapshot_disks[i];
    const std::string image = i < snapshot_disk_images.size() ? snapshot_disk_images[i] : std::string();
    if (use == OverlayUse::Elsewhere)
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": after the merge disk " << row.target << " of VM "
                                     << vm_config.name << " runs on " << shown << ", neither on its image " << image
                                     << " nor on the overlay " << row.source
                                     << "; the overlay is kept; check the disk and merge " << "it manually"
                                     << std::endl;
    else if (use == OverlayUse::InUse)
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": the merge of disk " << row.target << " of VM "
                                     << vm_config.name << " ended, but the VM still runs on the overlay "
                                     << row.source << ", which is kept; merge it manually" << std::endl;
    else
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": disk " << row.target << " of VM " << vm_config.name
                                     << " may still run on the overlay " << row.source
                                     << ": the block-device list does not show the merge"
                                     << (shown.empty() ? std::string() : " (" + shown + ")")
                                     << "; the overlay is kept; check it and merge it manually" << std::endl;
}

int KxModuleAeroDiskVm::merge_overlays(const std::vector<std::size_t>& rows, bool& merge_failed)
{
    merge_failed = false;
    if (!rows.empty() && !vm_node_address::usable(vm_config.name, vm_node)) {
        merge_failed = true;
        return 6;
    }
    bool failed = false;
    const auto perform = [&](const NodeOutage::PutOff& entry) {
        if (perform_put_off(entry, merge_failed) == StepOutcome::Failed)
            failed = true;
    };
    snapshot_disks_released.resize(snapshot_disks.size(), 0);
    for (std::size_t i : rows) {
        // What was put off for the node's outage (a guest still owed
        // "after" first of all) is done as soon as the node answered.
        node_outage.perform_answered(perform);
        if (i >= snapshot_disks.size() || snapshot_disks_released[i])
            continue;
        if (merge_overlay(i, Attempt::First, merge_failed) == StepOutcome::Failed)
            failed = true;
    }
    node_outage.perform_answered(perform);
    return failed ? 6 : 0;
}

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::merge_overlay(std::size_t i, Attempt attempt, bool& merge_failed)
{
    const domblklist& row = snapshot_disks[i];
    std::string shown;
    const bool may_have_begun = merge_may_have_begun(i, attempt);
    const OverlayUse before = may_have_begun ? overlay_use(i, shown) : OverlayUse::InUse;
    if (before == OverlayUse::Released) {
        KxLogStream(KxLogLvl::Info) << kMergeSig << ": disk " << row.target << " of VM " << vm_config.name
                                    << (attempt == Attempt::AfterOutage
                                            ? " runs on its image again: the merge was done though its command failed"
                                        : attempt == Attempt::AfterUnansweredLook
                                            ? " runs on its image again, as the block-device list now shows"
                                            // The release that was interrupted had merged this disk.
                                            : " was merged back before the interruption")
                                    << std::endl;
        return release_disk(i, attempt);
    }
    if (before == OverlayUse::Elsewhere) {
        // A merge now would commit that file, which is not this run's.
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": disk " << row.target << " of VM " << vm_config.name
                                     << " runs on " << shown << ", neither on its image "
                                     << (i < snapshot_disk_images.size() ? snapshot_disk_images[i] : "")
                                     << " nor on the overlay " << row.source
                                     << "; the overlay is kept; check the disk and merge it manually"
                                     << std::endl;
        merge_running = -1;
        merge_failed = true;
        return StepOutcome::Failed;
    }
    if (node_outage.domain_stopped())
        return keep_overlay_of_stopped_vm(i, merge_failed);
    // The hypervisor goes on with a merge job whose virsh lost its
    // connection: a new merge of the disk would be refused meanwhile.
    StepOutcome outcome = StepOutcome::Failed;
    if (may_have_begun && follow_commit_job(i, outcome, merge_failed))
        return outcome;
    const MergeRun run = commit_overlay(i, attempt);
    return act_on_merge(i, attempt, run, decide_merge(run), merge_failed);
}

bool KxModuleAeroDiskVm::merge_may_have_begun(std::size_t i, Attempt attempt) const
{
    return merge_running == static_cast<long>(i) || attempt != Attempt::First;
}

bool KxModuleAeroDiskVm::follow_commit_job(std::size_t i, StepOutcome& outcome, bool& merge_failed)
{
    const domblklist& row = snapshot_disks[i];
    const std::string x = connection_for(vm_node, config);
    // The wait's bound holds for its looks too: each gets the time that is
    // left of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kJobPolls);
    merge_running = static_cast<long>(i);
    bool seen_running = false;
    for (int polls = 0;; ++polls) {
        std::string output;
        const unsigned long answers_before = node_outage.answers();
        const int status =
            node_outage.run(vm_commands::blockjob_info_command(x, vm_config.name, row.target), output,
                            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (node_outage.domain_stopped()) {
            outcome = keep_overlay_of_stopped_vm(i, merge_failed);
            return true;
        }
        // A look that the node did not answer tells nothing of the job: it
        // is looked at again while the bound lasts.
        const bool answered = node_outage.answers() != answers_before;
        vm_commands::BlockJob job =
            status == 0 ? vm_commands::parse_block_job(output) : vm_commands::BlockJob::Unknown;
        if (job == vm_commands::BlockJob::Ready) {
            if (pivot_commit_job(i, outcome, merge_failed))
                return true;
            job = vm_commands::BlockJob::Running;
        }
        // No job seen: the merge is asked again (a job that the answer did
        // not show makes the hypervisor refuse it, which is named).
        if (answered && job != vm_commands::BlockJob::Running)
            return false;
        if (job == vm_commands::BlockJob::Running && !seen_running) {
            seen_running = true;
            KxLogStream(KxLogLvl::Info) << kMergeSig << ": the merge job of disk " << row.target << " of VM "
                                        << vm_config.name << " still runs in the hypervisor; it is waited for, "
                                        << "for up to " << kJobPolls << " seconds" << std::endl;
        }
        const bool time_left = end - std::chrono::steady_clock::now() > std::chrono::seconds(1);
        if (!seen_running && (polls >= kJobPolls || !time_left))
            return false;
        if (polls >= kJobPolls || !time_left) {
            KxLogStream(KxLogLvl::Error) << kMergeSig << ": the merge job of disk " << row.target << " of VM "
                                         << vm_config.name << " did not reach its end within " << kJobPolls
                                         << " seconds; the VM still runs on the overlay " << row.source
                                         << ", which is kept; once the job is ready, pivot it (virsh blockjob "
                                         << vm_config.name << " " << row.target
                                         << " --pivot) and remove the overlay" << std::endl;
            merge_running = -1;
            merge_failed = true;
            outcome = StepOutcome::Failed;
            return true;
        }
        korvanex_common::sleep_seconds(1);
    }
}

bool KxModuleAeroDiskVm::pivot_commit_job(std::size_t i, StepOutcome& outcome, bool& merge_failed)
{
    const domblklist& row = snapshot_disks[i];
    MergeRun run;
    const unsigned long answers_before = node_outage.answers();
    run.status = node_outage.run(
        vm_commands::blockjob_pivot_command(connection_for(vm_node, config), vm_config.name, row.target), run.output);
    // A job that has only just begun shows 100 % before it knows its size,
    // and the hypervisor refuses its pivot: it goes on, and is waited for.
    if (run.status != 0 && node_outage.answers() != answers_before && !node_outage.domain_stopped())
        return false;
    KxLogStream(KxLogLvl::Info) << kMergeSig << ": the merge job of disk " << row.target << " of VM "
                                << vm_config.name << " has reached its end in the hypervisor; it is pivoted"
                                << std::endl;
    look_after_merge_command(i, Attempt::AfterOutage, run);
    outcome = act_on_merge(i, Attempt::AfterOutage, run, decide_merge(run), merge_failed);
    return true;
}

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::keep_overlay_of_stopped_vm(std::size_t i, bool& merge_failed)
{
    const domblklist& row = snapshot_disks[i];
    const std::string image = i < snapshot_disk_images.size() ? snapshot_disk_images[i] : std::string();
    guest_has_shut_down();
    KxLogStream(KxLogLvl::Error) << kMergeSig << ": the overlay " << row.source << " is the current image of disk "
                                 << row.target << " of VM " << vm_config.name
                                 << ", which is shut off; it is kept, since it holds what the VM wrote since the "
                                 << "snapshot: start the VM and merge it (virsh blockcommit " << vm_config.name << " "
                                 << row.target << " --active --pivot), or, while the VM stays off, commit it into "
                                 << "its image " << image << " (qemu-img commit) and point the disk at that image "
                                 << "again" << std::endl;
    merge_running = -1;
    merge_failed = true;
    return StepOutcome::Failed;
}

KxModuleAeroDiskVm::MergeRun KxModuleAeroDiskVm::commit_overlay(std::size_t i, Attempt attempt)
{
    MergeRun run;
    run.status = run_blockcommit(i, run.output);
    run.unreached = attempt == Attempt::First && vm_commands::node_out_of_reach(run.status, run.output);
    look_after_merge_command(i, attempt, run);
    return run;
}

void KxModuleAeroDiskVm::look_after_merge_command(std::size_t i, Attempt attempt, MergeRun& run)
{
    // Neither the exit status nor a failure proves where the disk runs (a
    // virsh that lost its connection may have seen the pivot or not): the
    // block-device list decides.
    run.answers_before_look = node_outage.answers();
    run.use = overlay_use(i, run.shown);
    run.look_unanswered = attempt == Attempt::First && node_outage.answers() == run.answers_before_look;
}

KxModuleAeroDiskVm::MergeDecision KxModuleAeroDiskVm::decide_merge(const MergeRun& run)
{
    if (run.use == OverlayUse::Released)
        return MergeDecision::Released;
    // Stopped only by the node's outage, with nothing seen against a merge
    // once it answers.
    if (run.unreached && (run.use == OverlayUse::InUse || run.use == OverlayUse::Unknown))
        return MergeDecision::PutOff;
    // A look that the node did not answer tells nothing about the merge.
    if (run.status == 0 && run.look_unanswered)
        return MergeDecision::LookPutOff;
    if (run.status != 0 && run.use == OverlayUse::InUse)
        return MergeDecision::OnOverlay;
    return MergeDecision::Unproven;
}

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::act_on_merge(std::size_t i, Attempt attempt,
                                                                const MergeRun& run, MergeDecision decision,
                                                                bool& merge_failed)
{
    const domblklist& row = snapshot_disks[i];
    merge_running = -1;
    if (decision != MergeDecision::Released && node_outage.domain_stopped())
        return keep_overlay_of_stopped_vm(i, merge_failed);
    switch (decision) {
    case MergeDecision::Released:
        if (run.status == 0) {
            KxLogStream(KxLogLvl::Info) << "Blockcommited: " << row.target << std::endl;
        } else {
            // The run made the failure good: no Error for it.
            KxLogStream(KxLogLvl::Warning) << kMergeSig << ": can't blockcommit snapshot(s): " << run.output
                                           << std::endl;
            KxLogStream(KxLogLvl::Info) << kMergeSig << ": disk " << row.target << " of VM " << vm_config.name
                                        << " runs on its image again: the merge was done though its command failed"
                                        << std::endl;
        }
        return release_disk(i, attempt);
    case MergeDecision::PutOff:
        KxLogStream(KxLogLvl::Warning) << kMergeSig << ": the node " << vm_node << " could not be reached for the "
                                       << "merge of disk " << row.target << " of VM " << vm_config.name << " ("
                                       << boost::algorithm::trim_copy(run.output) << "); its overlay " << row.source
                                       << " is kept, and the merge is tried again " << NodeOutage::once_it_answers()
                                       << std::endl;
        // The look after the command counts as the node's answer.
        node_outage.put_off(NodeOutage::Action::Merge, i, run.answers_before_look);
        return StepOutcome::PutOff;
    case MergeDecision::LookPutOff:
        KxLogStream(KxLogLvl::Info) << "Blockcommited: " << row.target << std::endl;
        KxLogStream(KxLogLvl::Warning) << kMergeSig << ": the block-device list of VM " << vm_config.name
                                       << " could not be read after the merge of disk " << row.target << " ("
                                       << boost::algorithm::trim_copy(run.shown) << "); its overlay " << row.source
                                       << " is kept until the list shows the disk on its image, which is looked at "
                                       << "again " << NodeOutage::once_it_answers() << std::endl;
        node_outage.put_off(NodeOutage::Action::Check, i);
        return StepOutcome::PutOff;
    case MergeDecision::OnOverlay:
        // The overlay holds every write since the snapshot: it must stay.
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": can't blockcommit snapshot(s): " << run.output << std::endl;
        KxLogStream(KxLogLvl::Error) << kMergeSig << ": disk " << row.target << " of VM " << vm_config.name
                                     << " still runs on the overlay " << row.source
                                     << ", which is kept; merge it manually" << std::endl;
        break;
    case MergeDecision::Unproven:
        if (run.status == 0)
            KxLogStream(KxLogLvl::Info) << "Blockcommited: " << row.target << std::endl;
        else
            KxLogStream(KxLogLvl::Error) << kMergeSig << ": can't blockcommit snapshot(s): " << run.output
                                         << std::endl;
        name_unproven_merge(i, run.use, run.shown);
        break;
    }
    merge_failed = true;
    return StepOutcome::Failed;
}

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::release_disk(std::size_t i, Attempt attempt)
{
    snapshot_disks_released[i] = 1;
    merge_running = -1;
    shutdown_deadline::update(describe_what_may_remain());
    return remove_merged_overlay(i, attempt);
}

KxModuleAeroDiskVm::StepOutcome KxModuleAeroDiskVm::perform_put_off(const NodeOutage::PutOff& entry,
                                                                    bool& merge_failed)
{
    switch (entry.action) {
    case NodeOutage::Action::GuestAfter:
        retry_after_phase();
        return after_phase_pending ? StepOutcome::Failed : StepOutcome::Done;
    case NodeOutage::Action::Removal:
        if (entry.disk >= snapshot_disks.size())
            return StepOutcome::Done;
        return remove_merged_overlay(entry.disk, Attempt::AfterOutage);
    case NodeOutage::Action::Merge:
    case NodeOutage::Action::Check:
        break;
    }
    if (entry.disk >= snapshot_disks.size() || snapshot_disks_released[entry.disk])
        return StepOutcome::Done;
    if (entry.action == NodeOutage::Action::Check) {
        KxLogStream(KxLogLvl::Info) << kMergeSig << ": the node " << vm_node << " answers again; disk "
                                    << snapshot_disks[entry.disk].target << " of VM " << vm_config.name
                                    << " is looked at once more" << std::endl;
        return merge_overlay(entry.disk, Attempt::AfterUnansweredLook, merge_failed);
    }
    KxLogStream(KxLogLvl::Info) << kMergeSig << ": the node " << vm_node
                                << " answers again; the merge of disk " << snapshot_disks[entry.disk].target
                                << " of VM " << vm_config.name << " is tried once more" << std::endl;
    return merge_overlay(entry.disk, Attempt::AfterOutage, merge_failed);
}

void KxModuleAeroDiskVm::give_up_put_off(const NodeOutage::PutOff& entry, bool& merge_failed)
{
    const std::string unreached = "the node " + vm_node + " could not be reached";
    switch (entry.action) {
    case NodeOutage::Action::GuestAfter:
        if (after_phase_pending)
            give_up_after_phase();
        return;
    case NodeOutage::Action::Removal:
        if (entry.disk < snapshot_disks.size())
            KxLogStream(KxLogLvl::Error) << kMergeSig << ": can't remove obsolete file: "
                                         << snapshot_disks[entry.disk].source << std::endl;
        return;
    case NodeOutage::Action::Merge:
    case NodeOutage::Action::Check:
        if (entry.disk >= snapshot_disks.size() || snapshot_disks_released[entry.disk])
            return;
        name_unproven_merge(entry.disk, OverlayUse::Unknown, unreached);
        merge_failed = true;
        return;
    }
}

std::string KxModuleAeroDiskVm::overlays_that_may_remain() const
{
    std::string text;
    std::size_t left = 0;
    for (std::size_t i = 0; i < snapshot_disks.size(); ++i) {
        if (i < snapshot_disks_released.size() && snapshot_disks_released[i])
            continue;
        text += text.empty() ? "" : "; ";
        if (node_outage.domain_stopped())
            text += "the overlay " + snapshot_disks[i].source + " is the current image of disk " +
                    snapshot_disks[i].target + " of VM " + vm_config.name + ", which is shut off";
        else
            text += "disk " + snapshot_disks[i].target + " of VM " + vm_config.name +
                    " may still run on the overlay " + snapshot_disks[i].source;
        ++left;
    }
    if (left > 0)
        text += left == 1 ? "; merge it manually" : "; merge them manually";
    // An overlay that no disk runs on any more, whose removal waits for the
    // node to answer again, stays on the node until then.
    for (const NodeOutage::PutOff& entry : node_outage.put_off_actions()) {
        if (entry.action != NodeOutage::Action::Removal || entry.disk >= snapshot_disks.size())
            continue;
        text += std::string(text.empty() ? "" : "; ") + "the obsolete file " + snapshot_disks[entry.disk].source +
                " of disk " + snapshot_disks[entry.disk].target + " of VM " + vm_config.name + " may remain";
    }
    // The guest that "before" may have quiesced and that has not taken
    // "after" is left as well.
    if (after_phase_pending)
        text += std::string(text.empty() ? "" : "; ") + "the guest of VM " + vm_config.name +
                " has not got the script after the snapshot; its applications may stay as the script before the "
                "snapshot left them";
    return text;
}

void KxModuleAeroDiskVm::let_unfinished_command_end()
{
    if (!kx_utils_common::unfinished_command_running())
        return;
    const bool merge = merge_running >= 0;
    KxLogStream(KxLogLvl::Info) << "The shutdown lets the " << (merge ? "merge" : "snapshot") << " command of VM "
                                << vm_config.name
                                << " end on its own: the hypervisor completes that work even without it"
                                << std::endl;
    // A merge moves on while it reports higher percentages than before.
    vm_commands::ProgressLines progress_lines(merge_best_percent);
    const int status =
        kx_utils_common::wait_for_unfinished_command([&progress_lines](const char* data, std::size_t size) {
            if (progress_lines.feed(data, size) > 0)
                shutdown_deadline::progress();
        });
    if (!merge)
        snapshot_command_status = status;
}
