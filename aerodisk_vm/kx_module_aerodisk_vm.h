// KxModuleAeroDiskVm: the VM module, the one concrete module of the program.
//
// It derives from the framework's KxModuleUniversal and supplies the
// operations that touch the vAIR cluster, KVM and the guest. The members are
// implemented in one unit per concern:
//   kx_module_aerodisk_vm.cpp           construction, version, usage, backup options
//   kx_module_aerodisk_vm_config.cpp    the module configuration file
//   kx_module_aerodisk_vm_listing.cpp   client check and resource listing
//   kx_module_aerodisk_vm_backup.cpp    backup preparation and release
//   kx_module_aerodisk_vm_snapshots.cpp external KVM snapshots
//   kx_module_aerodisk_vm_guest.cpp     scripts run inside the guest
//   kx_module_aerodisk_vm_restore.cpp   restore directory and VM deployment
//   kx_module_aerodisk_vm_archiving.cpp VM deletion after a full backup
//   kx_module_aerodisk_vm_pools.cpp     storage-pool mounting
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/deployment_disks.h"
#include "aerodisk_vm/node_outage.h"
#include "aerodisk_vm/restore_paths.h"
#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_model.h"
#include "common/replaceable_command_runner.h"
#include "module_framework/kx_module_universal.h"
#include "module_framework/module_resource_lock.h"

// Fixed paths of the VM module.
constexpr const char* KX_MODULE_LOG_DIRECTORY = "/opt/korvanex/log/";
constexpr const char* KX_MODULE_CONFIG_PATH = "/opt/korvanex/etc/kx_module_aerodisk-vm.conf";
constexpr const char* KX_MODULE_RESTRICTION_LIST_PATH = "/opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm";
// The program's installed file name; stands in for argv[0] when a launcher
// gives none.
constexpr const char* KX_MODULE_PROGRAM_NAME = "kx_module_aerodisk-vm";
// Build tag appended to the framework's version in the module version.
constexpr const char* KX_MODULE_BUILD_TAG = "7337b0d";

// ---- program entry (kx_module_aerodisk_vm.cpp) ----

// "/opt/korvanex/log/" + the file-name part of argv0 + ".log"; an absent or
// empty argv0 counts as the installed program name.
std::string module_log_file_path(const char* argv0);

// The options that main hands to the module: capability flags and the
// restriction-list path.
KxModuleOptions make_module_options();

// Routes the log levels: default loggers = file + standard output, Error =
// file + standard error, Warning = file only.
void wire_module_loggers(const std::string& log_file_path);

// Runs a command line of the module (/bin/cp, /bin/sync, /bin/mount, ...)
// through kx_utils_common::execute_command, output appended to `output`;
// returns the exit status. Tests replace the runner so that nothing on the
// machine is touched; an empty function restores execute_command.
using ModuleCommandRunner = kx_utils_common::CommandRunner;
int run_module_command(const std::string& command, std::string& output);
void set_module_command_runner(ModuleCommandRunner runner);

// ---- module configuration file (kx_module_aerodisk_vm_config.cpp) ----

// How one line of the module configuration file was taken.
enum class ModuleConfigLine { Skipped, Applied, Unknown };

// Tabs become blanks; leading and trailing white space is removed and every
// inner run of white space shortened to its first character.
std::string trim_module_config_line(const std::string& line);

// Applies one physical line of the module configuration file to `config`:
// Skipped for empty and comment lines, Unknown for a line that names no key.
// A timeout value without leading digits throws std::invalid_argument
// (std::out_of_range when it does not fit an int).
ModuleConfigLine apply_module_config_line(const std::string& line, conf& config);

// Whether `name` can stand as the local administrator account in an ssh
// command line and a libvirt URI: not empty, not beginning with "-" (an
// option of ssh), no blank and no control character. Domain and machine
// accounts ("svc@corp.local", "backup$") are accounts.
bool is_user_name(const std::string& name);

// is_user_name, with an Error naming the account when it is false. Checked
// where the account is used, so that operations without ssh never fail on it.
bool local_admin_usable(const std::string& name);

// ---- restore directory and VM deployment (kx_module_aerodisk_vm_restore.cpp) ----

constexpr const char* KX_CP_PROGRAM = "/bin/cp";
constexpr const char* KX_SYNC_PROGRAM = "/bin/sync";
// The saved VM configuration inside a backup.
constexpr const char* KX_VM_CONFIG_FILE_NAME = "vm.config";

// The name part of the restore directory: the record id, or, in autonomous
// mode (the record id is an archive file path), the file name without its
// last extension, cut to the part after "_full_" (any letter case) up to a
// second occurrence.
std::string restore_record_name(const std::string& record_id, bool autonomous);

// "/bin/cp SOURCE DESTINATION", both paths quoted for the shell.
std::string copy_image_command(const std::string& source, const std::string& destination);

// ---- storage-pool mounting (kx_module_aerodisk_vm_pools.cpp) ----

constexpr const char* KX_MOUNT_PROGRAM = "/bin/mount";
constexpr const char* KX_UMOUNT_PROGRAM = "/bin/umount";

// "/bin/mount -t glusterfs NODE:/POOL DIR", every value quoted for the shell.
std::string mount_pool_command(const std::string& node, const std::string& pool, const std::string& mount_dir);
// "/bin/umount -lf DIR", the directory quoted for the shell.
std::string umount_pool_command(const std::string& dir);

// One row of the hypervisor's block-device list (virsh domblklist --details).
struct domblklist {
    std::string type;
    std::string device;
    std::string target;
    std::string source;
};

class KxModuleAeroDiskVm : public KxModuleUniversal {
public:
    // How one step of the release ended for a disk or the guest: done, put
    // off until the node answers (node_outage), or failed (named in an
    // Error).
    enum class StepOutcome { Done, PutOff, Failed };

    explicit KxModuleAeroDiskVm(KxModuleOptions opts);
    ~KxModuleAeroDiskVm() override;

    // ---- small queries and trivial steps (kx_module_aerodisk_vm.cpp) ----
    void usage_custom() override;
    std::string get_full_module_version() override;
    void autonomous_options() override;
    bool resource_exists() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;

    // ---- module configuration file (kx_module_aerodisk_vm_config.cpp) ----
    bool load_module_config() override;
    // Reads the configuration text from `path` into `config` (the override
    // passes KX_MODULE_CONFIG_PATH).
    bool load_module_config_from(const std::string& path);

    // ---- client check and resource listing (kx_module_aerodisk_vm_listing.cpp) ----
    int check_client(const bool& verbose) override;
    int list_header_labels() override;
    int list_all_resources() override;
    int list_all_resources_with_header_labels() override;
    int parse_aerodisk_version(const std::string& text, vair_version& version);

    // ---- backup preparation and release (kx_module_aerodisk_vm_backup.cpp) ----
    bool prepare_resource_before_backup(const bool& is_replica) override;
    bool release_resource_after_backup() override;
    void common_cleanup();
    // For the shutdown's deadline: a backup's work files that its release
    // deletes (the VM configuration, which holds the console password, and
    // the resource list) while they are listed; empty otherwise (a
    // restore's lie in the directory that the framework names).
    std::string work_files_that_may_remain() const;
    void get_disk_pool_type(const disk& d, std::string& type);
    bool pool_is_mounted_to_node(const pool_info& pool, const std::string& type);
    // The guest script of one phase around the snapshots: the program of
    // the module parameter `script_key`, else the default script when the
    // guest has it ("after": only once this run started a "before"), run
    // with `argument`; false when a script failed.
    bool run_guest_phase(const std::string& script_key, const std::string& argument, unsigned int& timeout);
    // The release's "after" that failed: nothing more when the guest shut
    // down (guest_has_shut_down); with the guest still owed "after" because
    // its node could not be reached, a Warning, and "after" is put off until
    // the node answers (node_outage); otherwise the Error that names the VM
    // (give_up_after_phase).
    void after_phase_failed();
    // "after" once more, now that the node answered after it was put off;
    // the VM is named when it fails again.
    void retry_after_phase();
    // "after" failed for good, or the node never answered for it: it is
    // owed no more, and the Error names the VM whose applications may stay
    // as "before" left them (none for a guest that shut down).
    void give_up_after_phase();
    // Whether the hypervisor has answered that the VM's domain is not
    // running: then nothing runs in the guest and nothing can, so its part
    // of the backup ends (it is owed no "after" and gets no further agent
    // call), and one Error says that the VM shut down during the backup.
    bool guest_has_shut_down();
    // The end of a release: whatever is still put off until the node
    // answers is done once it does, after a look of the release's own at
    // the node (NodeOutage::look_then_perform); what the node never
    // answered for is named as failed (`merge_failed` set for a disk that
    // may still run on its overlay).
    void do_what_was_put_off(bool& merge_failed);
    // The steps of the backup preparation, in their order. Each returns
    // false after a failure, for which it has logged (and released, where
    // the step requires it); `list` maps a file on this node to its name
    // inside the archive.
    void announce_backup();
    // Sets the resource-list path in the options; returns the path of the
    // VM configuration file.
    std::string name_backup_work_files();
    bool backup_work_files_are_own(const std::string& config_path);
    // Logs in, reads the VM's configuration and completes its disks.
    bool read_backup_vm(curlAPI& api);
    bool save_backup_vm_config(const std::string& config_path, bool is_replica,
                               std::map<std::string, std::string>& list);
    bool read_backup_vm_state(curlAPI& api, bool& running);
    // The stop rule: a stopped VM is backed up unless backup_if_shutdown
    // says no.
    bool stopped_vm_may_be_backed_up();
    // For a stopped VM: no disk runs on a file that vAIR does not give for
    // it (the hypervisor's block-device list says so); when the list cannot
    // be read (no node, a domain not defined there), a Warning that says
    // what was seen, and true.
    bool stopped_vm_runs_on_its_disks();
    // Every disk's file, its pool reachable here, each name once in the
    // archive.
    bool collect_backup_disks(curlAPI& api, std::map<std::string, std::string>& list);
    // The file on this node that holds disk `d`, once its pool is reachable.
    bool backup_disk_file(curlAPI& api, const disk& d, std::string& path);
    // The external snapshots of a running VM: the snapshot planned
    // (plan_kvm_snapshots) before the guest's "before" script, so that no
    // guest is quiesced for a snapshot that cannot be made; then the
    // script before, the snapshots (create_kvm_snapshots) and the script
    // after them.
    bool snapshot_running_vm();
    // The Error of a guest script of the preparation whose start failed
    // only because the node could not be reached (its own line was a
    // Warning, since the release may make it good): the preparation stays
    // failed.
    void guest_phase_unreached() const;
    bool write_backup_resource_list(const std::map<std::string, std::string>& list);

    // ---- external KVM snapshots (kx_module_aerodisk_vm_snapshots.cpp) ----
    int get_VM_domblklist(std::vector<domblklist>& rows, bool only_disks);
    // The same; with `unread` given, a list that cannot be read is described
    // there (what was seen: no node, virsh's answer) instead of in Error
    // lines.
    int get_VM_domblklist(std::vector<domblklist>& rows, bool only_disks, std::string* unread);
    // The checks of the snapshot that need no guest, made before the guest
    // script that precedes it: the work directory on the VM's node, the
    // block-device list, every disk of the VM in it, nothing standing at an
    // overlay path. Keeps the snapshot's disks for create_kvm_snapshots.
    // 0 ok, 6 after an Error.
    int plan_kvm_snapshots();
    // The part of the plan that reads the block-device list: made once more
    // just before the snapshot, since a disk may have been attached while
    // the guest script ran. 0 ok, 6 after an Error.
    int plan_from_block_devices();
    // Its check that every disk of vAIR has a row in the block-device list
    // (`matched`, by index of vm_config.disks): false after an Error per
    // missing disk, naming the files of `others` (the rows on files that no
    // disk of vAIR names) that the VM runs on instead.
    bool every_vair_disk_listed(const std::vector<bool>& matched, const std::vector<domblklist>& others) const;
    // After the snapshot command succeeded: every disk row must run on this
    // run's overlay, or, for a disk left out, on the file it ran on before.
    // Any other file is named in an Error; false then (or when the list
    // could not be read).
    bool snapshot_left_no_other_file();
    // True when nothing stands at the overlay path (the source) of any of
    // `rows` on the VM's node; an Error names the first path that is taken
    // or that could not be looked at.
    bool overlay_paths_are_free(const std::vector<domblklist>& rows);
    // Makes the planned snapshot (plans it first when no plan is kept).
    int create_kvm_snapshots();
    int commit_kvm_snapshots();
    // As above; `merge_failed` tells whether a merge itself failed (the VM
    // then still runs on that overlay), as opposed to a failed removal.
    int commit_kvm_snapshots(bool& merge_failed);
    // After a snapshot command that failed or was cut short (the hypervisor
    // may have completed it all the same): follows the hypervisor's job
    // until it is over, then merges exactly the disks that run on an overlay
    // of this run; reports what was merged and what was left. 0 when every
    // such disk was merged, 6 otherwise (also when the list could not be
    // read, which a later release asks again, or when the job was not seen
    // to end, whose disks are named once in the run).
    int commit_unfinished_snapshots(bool& merge_failed);
    // Its steps. Without evidence, every disk not yet released is named
    // with its overlay in an Error (`why` says what was not seen; 6, with
    // `merge_failed` set). With the block-device list `rows`: the disks of
    // snapshot_disks that run on their overlay of this run (or whose merge
    // was running) into `on_overlay`, those on their image marked released,
    // and any other named in an Error, with `unexplained` set.
    int name_every_unreleased_disk(const char* why, bool& merge_failed);
    void find_disks_on_overlays(const std::vector<domblklist>& rows, std::vector<std::size_t>& on_overlay,
                                bool& unexplained);
    // After a snapshot command that proves nothing: looks at the VM's disks
    // (`rows`, refreshed; `listed` says whether they were read at the last
    // look) until a disk shows its overlay of this run or the hypervisor
    // reports no job and the list is read; false when neither was seen
    // within the run's looks. A look that fails is made again.
    bool wait_for_snapshot_job(std::vector<domblklist>& rows, bool& listed);
    // One look at the hypervisor's job during that wait (domjobinfo over
    // the connection piece `x`): true when it reports no job, or that the
    // domain is not running; a look that fails otherwise tells nothing.
    bool no_snapshot_job_runs(const std::string& x);
    // One look at the VM's disks during that wait; false (the first failure
    // of the run logged as a Warning) when the list could not be read.
    bool read_list_while_waiting(std::vector<domblklist>& rows);
    enum class OverlayUse { Released, InUse, Unknown, Elsewhere };
    // Merges the overlays of the listed rows of snapshot_disks (by index)
    // back (blockcommit) and removes each overlay once the block-device list
    // shows that the VM no longer runs on it; an overlay whose merge failed,
    // or that the VM may still use, is kept and named. Disks merged by an
    // earlier release are skipped. A merge or removal that failed only
    // because the node could not be reached is put off (node_outage) and
    // done as soon as the node answered since, between the merges and at
    // their end; what is still put off then is left to the release's end
    // (do_what_was_put_off). 0 when no step failed for good (an action put
    // off has not failed yet), else 6.
    int merge_overlays(const std::vector<std::size_t>& rows, bool& merge_failed);
    // One action put off for the node's outage: done now that the node
    // answered (Failed when it failed again, and then named), or given up
    // and named because the node never answered.
    StepOutcome perform_put_off(const NodeOutage::PutOff& entry, bool& merge_failed);
    void give_up_put_off(const NodeOutage::PutOff& entry, bool& merge_failed);
    // Which try of a disk's merge or removal: the first, or one after the
    // node answered again: the merge's (AfterOutage), or the look at the
    // disk after a merge that reported success (AfterUnansweredLook). A try
    // after the node answered looks at the disk first and is never put off
    // again.
    enum class Attempt { First, AfterOutage, AfterUnansweredLook };
    // The merge of one disk, snapshot_disks[i], not yet released, in its
    // steps: look when a merge may have begun before
    // (merge_may_have_begun), follow a merge job that the hypervisor still
    // runs (follow_commit_job), else commit (commit_overlay), decide
    // (decide_merge) and only then write and act (act_on_merge). The
    // overlay is removed once the list shows the disk on its image, else
    // kept and named (`merge_failed` set), or the merge is put off. A
    // domain that is not running gets no merge (keep_overlay_of_stopped_vm).
    StepOutcome merge_overlay(std::size_t i, Attempt attempt, bool& merge_failed);
    // A merge that an interrupted release ran (merge_running), or one tried
    // again after the node was out of reach, may have completed or may
    // still run in the hypervisor; any other merge finds the disk on its
    // overlay.
    bool merge_may_have_begun(std::size_t i, Attempt attempt) const;
    // Asks the hypervisor for the block job of disk i: an active commit
    // that still copies is waited for (at most kJobPolls seconds); one at
    // its end is pivoted (pivot_commit_job). true with `outcome` set when it
    // dealt with the disk; false when no job was seen (the merge is asked
    // again). Meanwhile the merge counts as running (merge_running), so a
    // shutdown's release looks at the job too rather than merging blind.
    bool follow_commit_job(std::size_t i, StepOutcome& outcome, bool& merge_failed);
    // Asks for the pivot of a job at 100 %: false when the hypervisor
    // refused it (the job goes on and is waited for), else true with
    // `outcome` set.
    bool pivot_commit_job(std::size_t i, StepOutcome& outcome, bool& merge_failed);
    // The disk of a VM that the hypervisor reported not running: no merge
    // can be made, and its overlay, the disk's current image, stays; an
    // Error names it with what can be done on a VM that is shut off (once
    // the Error that the VM shut down during the backup was written).
    StepOutcome keep_overlay_of_stopped_vm(std::size_t i, bool& merge_failed);
    // The merge command of one disk and the look at the disks after it.
    struct MergeRun {
        int status = 0;
        std::string output;
        // The command failed only because the node could not be reached
        // (and the attempt may be put off).
        bool unreached = false;
        // node_outage.answers() before the look after the command: a look
        // that reached the node counts as its answer.
        unsigned long answers_before_look = 0;
        // That look was the first try's and the node did not answer it (no
        // evidence either way; it may be put off).
        bool look_unanswered = false;
        OverlayUse use = OverlayUse::Unknown;
        std::string shown;
    };
    MergeRun commit_overlay(std::size_t i, Attempt attempt);
    // The look at the disks after a merge command or a pivot (`run` holds
    // its status and output).
    void look_after_merge_command(std::size_t i, Attempt attempt, MergeRun& run);
    // What becomes of the disk after that run: its image again (Released);
    // the merge put off for the node's outage (PutOff); the look after a
    // merge that reported success put off, since the node did not answer
    // it (LookPutOff); kept on its overlay after the command failed
    // (OnOverlay); kept because the list does not show the merge
    // (Unproven).
    enum class MergeDecision { Released, PutOff, LookPutOff, OnOverlay, Unproven };
    static MergeDecision decide_merge(const MergeRun& run);
    StepOutcome act_on_merge(std::size_t i, Attempt attempt, const MergeRun& run, MergeDecision decision,
                             bool& merge_failed);
    // Disk i runs on its image again: marked released, its overlay removed.
    StepOutcome release_disk(std::size_t i, Attempt attempt);
    // The blockcommit of snapshot_disks[i] followed through its progress
    // (its exit status); the Error that names a disk whose merge the
    // block-device list does not show (the overlay is kept).
    int run_blockcommit(std::size_t i, std::string& output);
    void name_unproven_merge(std::size_t i, OverlayUse use, const std::string& shown);
    // The removal of a merged overlay: Done, PutOff (a Warning says that it
    // waits for the node to answer) or Failed (an Error names the file).
    StepOutcome remove_merged_overlay(std::size_t i, Attempt attempt);
    // Whether the VM still runs on the overlay of snapshot_disks[row], read
    // from the block-device list without an Error line: Released only when
    // the disk's row shows the image it ran on before the snapshot;
    // Elsewhere when it shows a third file (`shown`, as virsh prints it);
    // Unknown with why the list could not be read in `shown` (empty when it
    // was read and has no row of the disk).
    OverlayUse overlay_use(std::size_t row, std::string& shown);
    // Whether a row of the block-device list shows `path` (compared in the
    // form in which virsh prints it).
    static bool row_shows(const domblklist& row, const std::string& path);
    // The files of `rows` (rows on files that no disk of vAIR names), for
    // the Error about a disk that runs on one of them instead of its own:
    // each quoted with its target ("one of" in front of several), then
    // which of them are overlays of an earlier backup (by their names).
    static std::string files_instead_of_disks(const std::vector<domblklist>& rows);
    // For the shutdown's deadline: each disk of snapshot_disks that may still
    // run on its overlay, with the overlay's path, each overlay whose removal
    // waits for the node to answer again, and the guest when it is still
    // owed "after"; empty when nothing is left.
    std::string overlays_that_may_remain() const;

    // ---- scripts inside the guest (kx_module_aerodisk_vm_guest.cpp) ----
    int kvm_run_script_inside_vm(const std::string& path, std::string args, unsigned int& timeout);
    // The same; `taken` (when set) is called once the guest has started the
    // program (guest-exec gave its process id). kGuestProgramTimedOut in
    // place of 1 when the program had not exited at the time-out.
    static constexpr int kGuestProgramTimedOut = 2;
    int run_guest_program(const std::string& path, std::string args, unsigned int& timeout,
                          const std::function<void()>& taken);
    // Its polls of the started program `pid` (guest-exec-status over the
    // connection piece `x`) until it exits or `timeout` seconds pass.
    int follow_guest_program(const std::string& x, const std::string& path, long long pid, unsigned int timeout);
    // The script of one phase (see run_guest_phase); `ran` tells whether a
    // script was run at all.
    bool run_guest_script(const std::string& script_key, const std::string& argument, unsigned int& timeout,
                          bool& ran);

    // ---- restore directory and VM deployment (kx_module_aerodisk_vm_restore.cpp) ----
    int define_restore_directory() override;
    bool deployment(const bool& is_replica) override;
    void clean_after_deployment(const std::vector<disk_to_create>& created, curlAPI* api);
    // The steps of the deployment. Each returns false after a failure, which
    // it has logged. The steps that may leave disks of the run in vAIR clean
    // up after their own failure (deployment_failed), holding the lock of
    // the free names where they hold it; copy_deployment_image leaves that
    // to deployment().
    // The restored VM configuration at `config_path` into vm_config (a
    // regular work file of the run, listed for removal once loaded), whose
    // disk names must each name one file of its own in the restore
    // directory and the pools. For a replica, a missing file is a replica
    // made with -A, which holds none, and is named so.
    bool read_deployment_config(const std::string& config_path, bool is_replica);
    bool deployment_disk_names_usable(const std::string& config_path) const;
    // Every disk's pool: known to vAIR, mounted here, with room for the disk
    // (a missing RDFS pool directory is cleaned up after).
    bool check_deployment_pools(curlAPI& api);
    // A new volume for `d` under a free name: `record` is the run's volume,
    // the one new id of that name in the pool of `d` once its creation task
    // is over.
    bool create_deployment_disk(curlAPI& api, disk& d, disk_to_create& record);
    // Its steps: the first free name of the form name, name_2, name_3, ...
    // into `record` and `d`; the create request, with the volumes of that
    // name before it in `before`; the wait until vAIR lists one new volume
    // of the name in the pool of `d`; the data on the node synced; the
    // creation task followed and the new volume proven the run's.
    bool choose_free_disk_name(curlAPI& api, disk& d, disk_to_create& record);
    bool request_deployment_disk(curlAPI& api, const disk& d, const disk_to_create& record,
                                 std::vector<disk_to_create>& before, std::string& task);
    bool wait_until_volume_listed(curlAPI& api, const disk& d, disk_to_create& record,
                                  const std::vector<disk_to_create>& before);
    bool sync_deployment_disk(const disk_to_create& record, disk& d);
    bool prove_deployment_disk(curlAPI& api, disk& d, disk_to_create& record, const std::string& task,
                               const std::vector<disk_to_create>& before);
    // The image restored as `saved_name` copied into the run's volume.
    bool copy_deployment_image(curlAPI& api, const disk& d, const std::string& saved_name,
                               const disk_to_create& record);
    // Its steps: the restored image at `source`, in the run's restore
    // directory, listed for removal and then checked to be a regular file
    // (false after an Error when it is none); the file of the run's volume
    // `record` into `destination`, once it is known to be the run's own and
    // to lie on the pool.
    bool list_restored_image_and_check(const std::string& source, const disk_to_create& record);
    bool image_copy_destination(curlAPI& api, const disk& d, const std::string& source,
                                const disk_to_create& record, std::string& destination);
    // The files of every volume that vAIR lists but `record` into
    // other_volume_files, and those of the other volumes of the ACFS or NFS
    // share of `d` into `pool.listed_files`; false when a list cannot be read.
    bool listed_volume_files(curlAPI& api, const disk& d, const disk_to_create& record,
                             restore_paths::pool_file_system& pool);
    // The VM under a free name, followed until vAIR lists it.
    bool create_deployment_vm(curlAPI& api);
    // Its request: a free name, the VMs before it in `vms_before`, the
    // create-VM request whose task id comes into `task`.
    bool request_deployment_vm(curlAPI& api, std::vector<vair_vm_entry>& vms_before, std::string& task);
    // The one failure path of the deployment's steps: clean_failed_deployment,
    // then false.
    bool deployment_failed(curlAPI& api);
    // The clean-up after a failed deployment: the work files, and the run's
    // disks unless vAIR was asked to create the VM with them; what stays is
    // named.
    void clean_failed_deployment(curlAPI* api);
    // The directory of an RDFS pool on this node, which must exist (the pool
    // name becomes one component of the path); false after an Error.
    bool rdfs_pool_directory(const std::string& pool_name, std::string& directory) const;
    // Error lines for the disks that the clean-up of a deployment leaves in
    // vAIR: one whose creation was not confirmed, and those that belong to
    // the VM that vAIR was asked to create.
    void report_disks_left();
    // A shutdown signal during a deployment deletes the disks that are the
    // run's, as a failed deployment does, unless vAIR was already asked to
    // create the VM with them; a VM that was made is named with its disks in
    // an Error line. Then the framework's clean-up for the operation runs.
    void handle_shutdown_signal() override;
    // For the shutdown's deadline: the run's disks, the one whose creation
    // was not confirmed, and those handed to the VM; for a backup, the disks
    // that may still run on a snapshot overlay and its work files; then the
    // framework's directories.
    std::string describe_what_may_remain() override;
    // A snapshot or merge command that a shutdown interrupted ends on its
    // own: the hypervisor completes that work even when virsh is killed, so
    // the release must find its outcome, not a moment in between.
    void let_unfinished_command_end() override;
    // The same, with `disks` in place of the run's own disks.
    std::string disks_that_may_remain(std::vector<disk_to_create> disks) const;
    // "the VM 'NAME' (ID: 'ID') was made in Aerodisk VAIR with the disks ...":
    // the VM that the deployment made and the run's disks that it has.
    std::string made_vm_text(const std::string& vm_name, const std::string& vm_id) const;

    // ---- archiving (kx_module_aerodisk_vm_archiving.cpp) ----
    void make_archiving() override;

    // ---- storage-pool mounting (kx_module_aerodisk_vm_pools.cpp) ----
    int mount_pool(const std::string& pool, const std::string& mount_dir);
    int umount_pool(const std::string& dir);
    void umount_pools();

    // ---- members, in their fixed order ----
    conf config;
    vm_conf vm_config;
    std::map<std::string, std::string> pool_mounts;
    std::array<std::string, 3> supported_platform_versions{{"3.6.0", "3.7.0", "3.7.1"}};
    std::string platform_version_text;
    std::vector<domblklist> snapshot_disks;
    std::string local_node;
    std::string vm_node;
    std::string backup_type_text;
    std::vector<std::string> files_to_remove;
    bool snapshots_made = false;
    // Set just before the snapshot command runs: until a release has found
    // out which disks that command switched to overlays, a failed or
    // interrupted command may still have left some there.
    bool snapshot_command_started = false;
    // The snapshot command's status as execute_command gave it; -1 while it
    // is unknown (the command was cut short by a shutdown). Any status but 0
    // proves nothing about the hypervisor's snapshot job.
    int snapshot_command_status = -1;
    // The looks at the hypervisor's snapshot job after such a command, in
    // the whole run (they are bounded per run, not per release).
    int snapshot_job_polls = 0;
    // Set once a look during that wait could not read the list.
    bool snapshot_job_list_unread = false;
    // Set once a look during that wait found the domain not running.
    bool snapshot_job_domain_stopped = false;
    // Per row of snapshot_disks: set once the VM runs on that disk's image
    // again (merged and pivoted back, as the block-device list shows, or
    // never switched to the overlay). A release that a shutdown interrupts
    // is followed by the shutdown's, which merges only the rest. Sized with
    // snapshot_disks, before any merge, and then only written in place.
    std::vector<char> snapshot_disks_released;
    // Per row of snapshot_disks: the image it ran on before the snapshot,
    // as virsh printed it; only that row proves the disk released.
    std::vector<std::string> snapshot_disk_images;
    // Every virsh and ssh command of the VM's node runs through it: what
    // their answers tell (the node answered, the domain is not running), and
    // the actions put off until the node answers again.
    NodeOutage node_outage;
    // The row of snapshot_disks whose merge runs (-1: none): a shutdown that
    // finds it set first asks whether that merge completed.
    long merge_running = -1;
    // Set by the backup preparation when the VM was stopped: archiving then
    // reads its state again and deletes it only when it is still stopped.
    bool vm_stopped_at_backup = false;
    // Why the block-device list of the VM stopped at backup could not be
    // read (what was seen); empty when it was read. Archiving says so when
    // it deletes the VM.
    std::string stopped_vm_list_unread;
    // The highest percentage that the running merge reported (-1: none).
    int merge_best_percent = -1;
    // What the deployment in progress has done to the disks of vAIR: a
    // failed or interrupted deployment learns from it what to delete.
    deployment_disks deployment_record;
    // The snapshot that plan_kvm_snapshots prepared: the disks that get an
    // overlay (source = overlay path) and the --diskspec of every disk row.
    bool snapshot_planned = false;
    std::vector<domblklist> planned_snapshot_disks;
    // The image of each planned disk and every disk row as the plan read it
    // (sources as virsh printed them).
    std::vector<std::string> planned_snapshot_images;
    std::vector<domblklist> planned_disk_rows;
    std::vector<vm_commands::DiskSpec> planned_diskspecs;
    // Set once a guest script before the snapshot is started (whether it
    // then succeeds, fails or outlives its time-out), cleared once the guest
    // took the script after it, or the release gave it up (named in an
    // Error): a release that finds it set runs the
    // after-phase (with this time-out), so a guest that its "before" script
    // quiesced is resumed on every road out, failures and shutdown included.
    bool after_phase_pending = false;
    unsigned int after_phase_timeout = 0;
    // Set once guest_has_shut_down said so in an Error.
    bool guest_shut_down = false;
    // Whether the last start of a guest program failed only because the
    // node could not be reached (the start may then be made again), and
    // that start's exit status, for the Error that keeps it failed.
    bool last_guest_start_unreached = false;
    int last_guest_start_status = 0;
    // Set when the guest's "before" was its default script: "after" then
    // runs that script without asking the guest again.
    bool before_ran_default_script = false;
    // The files of the volumes that vAIR lists beside the run's newest disk
    // (all pool types), as vAIR gave their paths and, for RDFS, under the
    // mount root: the copy into the new disk reaches none.
    std::vector<std::string> other_volume_files;
    // The places of the node whose file systems never receive a restored
    // image; empty: the fixed ones ("/", "/etc", "/usr", "/var", "/boot",
    // "/opt/korvanex", "/home", "/root", "/tmp", "/proc", "/sys", "/dev",
    // "/run"). In-process tests, whose scratch directories lie on one file
    // system, hand others.
    std::vector<std::string> node_places_for_copy;
    // Where the lock of the free names lies (tests hand a scratch directory).
    boost::filesystem::path deployment_lock_directory =
        korvanex::module::resource_lock_file_handler::make_lock_files_dir_path();
};
