// KxModuleUniversal: the abstract base class of a module program.
//
// The framework owns the command line, the module parameters, the data-mover
// runs, the work files, the resource lock, the signal handler, local
// restrictions, client-defined storages, e-signature checks and the
// configuration-file upgrade. A concrete module (the VM module) derives from
// it and supplies the operations that touch the protected system through the
// virtual functions below, whose order is fixed.
//
// The class is implemented in several units, one per concern
// (kx_module_options.cpp, kx_module_core.cpp, kx_module_params.cpp,
// kx_module_kxfd_runner.cpp, ...). Each block of declarations below names the
// concern it belongs to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "module_framework/client_defined_storage.h"
#include "module_framework/kx_module_options.h"
#include "module_framework/module_resource_lock.h"

namespace kx_config {
class ConfigFile;
}
class KxModuleSignalHandler;
class PrivateWorkDirectory;
class Snapshot;
struct OsSnapshot;

// Backslash before each shell-special character of `text`, in place (the
// escaping with which the framework puts paths into the data mover's and
// tar's command lines).
void shield_string_for_command(std::string& text);

// Splits a dotted full version "a.b.c.d" into "a.b", "c" and "d".
int split_full_version(const std::string& full, std::string& version, std::string& third, std::string& fourth);

class KxModuleUniversal {
public:
    using ClientDefinedStorageInfo = korvanex::module::ClientDefinedStorageInfo;
    using ClientDefinedArchiveInfo = korvanex::module::ClientDefinedArchiveInfo;

    explicit KxModuleUniversal(const KxModuleOptions& opts);
    KxModuleUniversal(const KxModuleUniversal&) = delete;
    KxModuleUniversal& operator=(const KxModuleUniversal&) = delete;

    // ---- virtual operations, in their fixed order ----
    virtual ~KxModuleUniversal();
    virtual bool prepare_resource_before_backup(const bool& is_replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    virtual int check_client(const bool& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual bool deployment(const bool& is_replica) = 0;
    virtual void autonomous_options() = 0;
    virtual void make_archiving() = 0;
    virtual bool check_supported_client_defined_storage(int type);
    virtual std::string archive_sign_filename() const;
    // Replaces tmp_operation_directory by the restore directory of a
    // Restore, which the module names and makes: 0 on success.
    virtual int define_restore_directory() = 0;
    virtual void list_restore_parameters();
    virtual void load_custom_module_parameters();
    virtual void handle_shutdown_signal();
    virtual bool apply_replica();
    virtual bool need_esign_for_operation(KxModuleOperations op);
    virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> archives);
    virtual bool verify_in_client_defined_storage();
    virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                  std::string& snapshot_sign);
    virtual int get_config_option_presence_type(const std::string& name);
    virtual std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value);
    virtual void close_restore();
    // What a shutdown that does not finish may leave behind, for the Error
    // line that the shutdown's deadline prepares (shutdown_deadline.h); it
    // runs on the shutdown's worker while the main flow is parked. Base:
    // the paths that the framework's shutdown clean-up removes last
    // (work_paths_that_may_remain).
    virtual std::string describe_what_may_remain();
    // A shutdown's first step, before it ends the run's processes: a
    // command whose work goes on without it (kx_utils_common::
    // LetEndOnShutdown) is let end on its own, within the shutdown's
    // deadline. Runs on the shutdown's worker while the main flow is parked.
    // Base: nothing.
    virtual void let_unfinished_command_end();

    // ---- construction, init and dispatch (kx_module_core.cpp) ----
    bool init(int argc, char** argv);
    unsigned int run();
    // The steps of run(): the road of the selected operation, giving its
    // exit code (an exception goes out to run(), which maps it); the module
    // configuration loaded for an operation that needs it (false after an
    // Error); the answer to the backup-type query (--full, --incr, --diff);
    // the deletion in a client-defined storage, once the configuration is
    // loaded.
    unsigned int run_operation(KxModuleOperations op);
    bool module_config_loaded();
    unsigned int answer_backup_type_query();
    unsigned int run_delete_operation();

    // ---- command line (kx_module_options.cpp) ----
    bool parse_module_options(int argc, char** argv, KxModuleOptions& opts);
    void usage(const std::string& module_path);
    std::ostream& module_properties();
    std::string compress_mode_str(unsigned int mode);

    // ---- module parameters (kx_module_params.cpp) ----
    void parce_param_string();
    bool find_special_param(const std::string& name, std::string& value) const;
    bool has_special_param_passed_from_client(const std::string& name) const;

    // ---- backup and restore roads (kx_module_backup_flow.cpp, kx_module_restore_flow.cpp) ----
    unsigned int run_backup_operation();
    unsigned int run_restore_operation();
    // The steps of the backup road. The lock of the resource (false after
    // an Error); the settings that a backup needs (the configuration, -d and
    // -n, the data mover's values) and the resource itself (restrictions,
    // existence, the reference snapshot), each kExitOk or the code that
    // refuses the run; the data mover's run and the release and completion
    // around it once the resource is prepared, giving the road's exit code.
    bool lock_backup_resource(korvanex::module::resource_file_scoped_lock& scoped);
    unsigned int backup_settings_refusal();
    unsigned int backup_resource_refusal();
    unsigned int backup_prepared_resource(bool is_replica);
    // Until the data mover starts, the backup's work directories that this
    // run made (its snapshot directory) or unpacked (its reference) serve no
    // one: every road out removes them, a shutdown as well (which runs no
    // destructors). The flag is set while they are unused; the removal
    // clears it.
    void remove_unused_backup_work_directories();
    std::atomic<bool> backup_work_directories_unused{false};
    bool backup_snapshot_directory_made = false;
    // The two roads of run_restore_operation once the record is locked and
    // the module configuration loaded, each giving the exit code:
    // ApplyReplica into a directory of its own inside the client's directory
    // (-d), and Restore into the restore directory that the module names.
    unsigned int restore_replica();
    unsigned int restore_record();
    // The media server, archive name and task ID of a backup through the
    // media server, as the data mover reads them: false, after an Error,
    // when the task ID is empty or any of them begins with "-".
    bool data_mover_values_usable() const;

    // ---- resource locks (module_resource_lock.cpp) ----
    bool reassign_resource_locker(const std::string& resource);
    // Locks the work set of a backup, the temporary operation directory and
    // archive name, with the resource lock's mechanism; the scoped lock keeps
    // it. False after an Error when it cannot be set up or another run holds it.
    bool lock_backup_work_set(korvanex::module::resource_file_scoped_lock& scoped);
    // The same lock for the work set of `name` in the temporary operation
    // directory; `head` begins its Error lines.
    bool lock_work_set(const std::string& name, const char* head,
                       korvanex::module::resource_file_scoped_lock& scoped);
    // Locks the restore directory (the temporary operation directory once
    // the module has named it) for the run; false after an Error when it
    // cannot be set up or another run holds it.
    bool lock_restore_directory(korvanex::module::resource_file_lock& lock,
                                korvanex::module::resource_file_scoped_lock& scoped);
    // Locks the e-signature files of the run's task, waiting while another
    // run holds them; false after an Error when the lock cannot be set up.
    bool lock_esign_files(korvanex::module::resource_file_lock& lock,
                          korvanex::module::resource_file_scoped_lock& scoped);
    // The lock of `resource` (under the program's file name) in `lock`, then
    // held by `scoped`. Another run holding it: with `wait`, an Info line and
    // a wait until it is free; without, the Error head + subject + busy and
    // false. A lock that cannot be set up: an Error and false.
    bool take_run_lock(korvanex::module::resource_file_lock& lock, const std::string& resource,
                       const std::string& head, const std::string& subject, const std::string& busy, bool wait,
                       korvanex::module::resource_file_scoped_lock& scoped);
    // A path as a lock names it: absolute, the links that exist resolved.
    static std::string lock_path_text(const std::string& path);

    // ---- data-mover runner and resource list (kx_module_kxfd_runner.cpp, kx_module_kxfd_list.cpp) ----
    bool run_kxfd_command(const std::string& cmd, std::string& output, pid_t& pid, std::string& progress);
    // The process id that a "KXFD PID: " line announces, `text` being the
    // rest of the line, read as std::stoi reads it (which throws when no
    // number can be read); 0 when the value can never be the data mover:
    // more text after the number, 1 or less, or `self`, this program's pid.
    static pid_t kxfd_pid_from_announcement(const std::string& text, pid_t self);
    bool add_to_kxfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries,
                               bool append);

    // ---- work files and snapshot container (kx_module_work_files.cpp) ----
    std::string archive_filename() const;
    std::string meta_filename() const;
    std::string snapshot_filename() const;
    std::string snapshot_directory_path() const;
    std::string leveldb_directory_path() const;
    std::string reference_snapshot_directory_path() const;
    // Where a backup unpacks its reference container: T/N.reference, a
    // directory of the run's own work set (never its snapshot directory,
    // never another archive name's).
    std::string backup_reference_directory_path() const;
    int unpack_snapshot_file(const std::string& path);
    // The snapshot container given with -M as the unpacking takes it: false,
    // after an Error, when its name ends in neither ".snap" nor ".meta", or
    // when it is no regular file (a missing one is left to tar).
    static bool snapshot_file_usable(const std::string& path);
    int pack_snapshot_file() const;
    void remove_reference_snapshot_directory();
    // The tar command lines that unpack a container into a directory and
    // pack the snapshot directory into the container.
    static std::string unpack_snapshot_command(const std::string& container, const std::string& directory);
    static std::string pack_snapshot_command(const std::string& snapshot_directory, const std::string& container);
    // The file named by -k (a key file) or -f (a list of files for a
    // granular restore), which the data mover or OpenSSL reads by its path,
    // examined as the snapshot file is: false, after the Error head + "the
    // key file (-k) PATH is not used: " + why, when it is a FIFO, a device or
    // a directory, larger than its bound (1 MiB for a key, 16 MiB for a
    // list) or cannot be opened. A missing file is left to the program.
    static bool option_file_usable(const std::string& head, char option, const std::string& path);
    // True when `path` itself is a symbolic link (whatever it points to).
    static bool is_symbolic_link(const std::string& path);
    // True, with the reason in `why`, when something stands at `path` that
    // is not a directory of this process's user that nobody else may write
    // (a link, a file, another user's directory); false when nothing does.
    static bool foreign_work_directory(const std::string& path, std::string& why);
    // Makes the directory into which a container of file-name stem `stem` is
    // unpacked and records it as the reference snapshot directory: a
    // backup's T/N.reference, else T/stem.snap_dir. False after an Error.
    bool make_unpacking_directory(const std::string& stem, std::string& dir);
    // The run's work files of a backup lie in a directory that others may
    // write: false, after an Error naming each, when one of them (snapshot
    // directory, leveldb directory, meta file, container, autonomous archive
    // and signature) is a symbolic link, which the run would follow, or when
    // the snapshot or reference directory stands there and is not the run's
    // user's own (foreign_work_directory).
    bool backup_work_paths_are_own() const;

    // ---- data-mover backup command and completion (kx_module_backup_cmd.cpp, kx_module_close_backup.cpp) ----
    bool make_backup();
    bool make_backup_cmd_common(std::string& cmd);
    void add_kxfd_options_to_command(std::string& cmd) const;
    void init_kxfd_flags();
    bool make_backup_locally();
    // The steps of make_backup_locally before the data mover runs: its whole
    // command line (the common pieces, then the local ones); the meta file
    // of an earlier run of the work set removed, refused when it is the
    // reference that the backup reads. Each false after an Error.
    bool make_local_backup_cmd(std::string& cmd);
    bool remove_earlier_meta_file(const std::string& meta);
    bool append_some_special();
    bool close_backup(const bool& is_replica);
    // The values of the data mover's backup command line, gathered by
    // make_backup_cmd_common (first group) and make_backup_locally (second).
    struct BackupCommandParts {
        std::string hash_algorithm;
        int hash_length = 256;
        int block_size = 16384;
        std::string source;                // resource-list file or resource
        bool source_is_directory = false;  // " -c . " instead of the source
        unsigned int parallelism = 1;
        std::string flag_list;             // " -e ..." or empty
        bool local_restrictions = false;
        std::vector<std::string> restricted;
        bool numeric_owner = false;
        std::string reference_meta;        // empty: no reference
        std::string compress_mode;         // empty: no compression piece
        unsigned int memory_threshold = 0;
        bool autonomous = false;
        std::string archive_file;
        std::string meta_file;
        std::string media_server;
        std::string archive_name;
        std::string task_id;
        std::string task_secret;           // the path of the task-secret file
        bool sign = false;
        std::string sign_file;
        std::string restriction_list;      // empty: no restriction-list piece
        std::string crypto = "nocrypt";
        std::string key_file;
    };
    // The common pieces of the backup command (from "cd / && " to the memory
    // limit) and the local pieces (destination to " 2>&1").
    static std::string backup_command_common(const BackupCommandParts& parts);
    static std::string backup_command_local(const BackupCommandParts& parts);
    // The data mover's listing of the archive described by `meta_file`.
    static std::string file_listing_command(const std::string& meta_file);

    // ---- data-mover restore and completion (kx_module_restore_cmd.cpp) ----
    bool make_restore(const bool& is_replica);
    int check_file_to_restore_for_sparse(const std::string& path) const;
    // The data mover program.
    static constexpr const char* kxfd_program = "/opt/korvanex/bin/kxfd";
    // What building the data mover's restore command decided.
    enum class RestoreCommandResult { Run, SkipDefaultStorage, Refused };
    // Builds the whole restore command line into `cmd` (the archive-name
    // rename of a local-directory storage included); Refused after an Error.
    RestoreCommandResult build_restore_command(const bool& is_replica, std::string& cmd);
    // Its steps, in their order, after the hash and block settings: the
    // client-defined storage of an autonomous restore (Refused after an
    // Error, SkipDefaultStorage for the module's default storage; a local
    // directory renames the archive), else Run; what is restored (-r, or -R
    // -M -T -s -m through the media server); the restore directory,
    // encryption, replica, parallelism, file list and the data mover's
    // flags. The last two give false after an Error.
    RestoreCommandResult choose_restore_storage();
    bool add_restore_source(std::string& cmd);
    bool add_restore_settings(const bool& is_replica, std::string& cmd);
    // True when `name` can stand as one path component: not empty, not "."
    // or "..", no "/" and no control character.
    static bool is_single_path_component(const std::string& name);

    // ---- the directory of an ApplyReplica (kx_module_replica_directory.cpp) ----
    // Makes the run's own directory inside -d (tmp_operation_directory,
    // made when missing), "-d/STEM.replica.XXXXXX" for the container's stem
    // (else "replica"; cut where the name would not fit a file name); null
    // after an Error when it cannot be made.
    std::unique_ptr<PrivateWorkDirectory> make_replica_directory(const std::string& stem);
    // Names in a Warning each replica directory in -d other than `own`
    // (of any stem, this user's, closed to others) whose lock no running
    // program holds: a run that was killed outright left it.
    void name_replica_directories_left(const std::string& own) const;

    // ---- backup through a remote host (kx_module_remote_backup.cpp) ----
    bool make_backup_remotely();
    bool cleanup_remote_host(const std::string& ssh_prefix);
    // Command lines of the remote road (values in, text out).
    // "/usr/bin/ssh -q -l USER HOST " (ends with a blank).
    static std::string remote_ssh_prefix(const std::string& user, const std::string& host);
    // A command for the remote shell as one word for the local shell.
    static std::string remote_shell_word(const std::string& remote_command);
    static std::string remote_connection_test_command(const std::string& ssh_prefix);
    static std::string remote_scp_to_command(const std::string& local, const std::string& user_host,
                                             const std::string& remote);
    static std::string remote_scp_from_command(const std::string& user_host, const std::string& remote,
                                               const std::string& local);
    // " -M media -N archive -T task -s secret -m meta" of the remote data mover.
    static std::string remote_backup_destination(const std::string& media_server, const std::string& archive_name,
                                                 const std::string& task_id, const std::string& secret_file,
                                                 const std::string& meta_file);
    static std::string remote_cleanup_rm_command(const std::string& ssh_prefix, const std::string& list_file,
                                                 const std::string& secret_file, const std::string& meta_file,
                                                 const std::string& restriction_copy);

    // ---- signals and shutdown (kx_module_signals.cpp) ----
    void send_signal_to_kxfd(int signal_number);
    void set_to_pause();
    // The two halves of set_to_pause: announce the pause and set the flag;
    // hold the calling flow until continue_working clears it.
    void begin_pause();
    void hold_while_paused();
    bool is_paused();
    // The data mover's process id is known only once its output has
    // announced it. From await_data_mover_pid (before the data mover is
    // started) until stop_awaiting_pid_and_hold_any_pause (the announcement
    // was read, or the output ended without one) a pause is announced and
    // set at once, while the main flow reads on; that call then passes it on
    // to the announced process and holds the calling flow until the
    // continue (it may block until a SIGCONT). A continue that comes before
    // then cancels the pause.
    void await_data_mover_pid();
    void stop_awaiting_pid_and_hold_any_pause();
    // A pause that waits for the id holds the run before the data mover's
    // progress reaches the client: a data mover that works before it has
    // announced itself, or never does, shows no progress during a pause.
    void hold_pause_awaiting_pid();
    void continue_working();
    // The temporary operation directory as the command line gave it (-d),
    // recorded by init. A shutdown during a Restore removes
    // tmp_operation_directory only once define_restore_directory has made it
    // the restore directory, never the client's own directory.
    std::string client_tmp_operation_directory;
    // A directory that the framework's part of a shutdown removes, with
    // everything in it, after the module's own clean-up: the restore
    // directory of a Restore, the run's private directory (an
    // ApplyReplica's, or the unpacking directory of a deletion or a
    // verification), or a work directory that a backup made and its data
    // mover has not used yet (its snapshot directory, its unpacked reference).
    enum class ShutdownDirectoryKind { Restore, Private, UnusedBackupWork };
    struct ShutdownDirectory {
        ShutdownDirectoryKind kind;
        std::string path;
    };
    // The one place that says which directories those are at this moment:
    // handle_shutdown_signal removes them, and work_paths_that_may_remain
    // names them in the deadline's line. Runs on the shutdown's worker.
    std::vector<ShutdownDirectory> directories_removed_at_shutdown() const;
    // The same directories as the text that names them in the deadline's
    // line; empty when there are none (shutdown_deadline.cpp).
    std::string work_paths_that_may_remain() const;

    // ---- local restrictions (kx_module_restrictions.cpp) ----
    std::vector<std::string> read_local_restrictions() const;
    bool check_local_restrictions() const;

    // ---- configuration-file upgrade (kx_module_config_upgrade.cpp) ----
    bool upgrade_config();
    kx_config::ConfigFile get_merged_config(const kx_config::ConfigFile& old_config,
                                            const kx_config::ConfigFile& new_config,
                                            const kx_config::ConfigFile& update_config);

    // ---- client-defined storages (kx_module_client_storages.cpp) ----
    std::string get_task_secret();
    bool load_client_defined_storages();
    static bool split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info);
    bool client_defined_storage_prepare();
    static bool split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& info);
    bool parse_json_of_client_defined_storage(const std::string& json, std::vector<std::pair<int, std::string>>& out);
    // The task directory, where the task-secret, methods and signature files lie.
    static constexpr const char* kx_tasks_directory = "/opt/korvanex/var/tasks/";
    // The methods file of a task: the task directory + id + ".client_defined_storages".
    static std::string client_defined_storages_methods_file(const std::string& task_id);
    // The plain text of a methods file (up to its first zero byte): Kuznyechik
    // in counter mode, key = the secret cut or zero-extended to 32 bytes, a
    // 2-byte initialisation vector. Encryption is the same operation.
    static std::string decrypt_client_defined_storages(const std::string& secret, const std::string& ciphertext);
    // The record parser; `position` (1-based, 0 for none) names the record in
    // messages, which never carry the record's text.
    static bool split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info,
                                                    std::size_t position);
    // The records of a decrypted methods file, one a line (empty lines
    // skipped, the others numbered from 1): each that parses is added to
    // `storages`. The loader's own loop, also run by the fuzz target.
    static void add_client_defined_storage_records(const std::string& plain,
                                                   std::vector<ClientDefinedStorageInfo>& storages);

    // ---- e-signatures (kx_module_esign.cpp) ----
    bool write_esign(const std::string& hex, const std::string& path);
    bool check_filename_by_esing(const std::string& public_key, const std::string& hash, const std::string& sign_file,
                                 const std::string& file, bool use_openssl);
    // The verifying command line: OpenSSL (in the C locale, as its verdict
    // is read) for the snapshot file, the data mover for the archive.
    static std::string esign_verify_command(const std::string& public_key, const std::string& hash,
                                            const std::string& sign_file, const std::string& file, bool use_openssl);
    // The signature file of a task: task directory + "task_" + id + "." + which + ".sign".
    static std::string esign_file_path(const std::string& task_id, const std::string& which);
    // True when the digest name may follow OpenSSL's dash: the empty name,
    // or a name that OpenSSL knows as a digest.
    static bool is_usable_digest_name(const std::string& hash);
    // True when OpenSSL's output holds its "Verified OK" line.
    static bool openssl_verified(const std::string& output);
    // The verification checks the snapshot container that the client named
    // (-M): outside autonomous mode the unpacking keeps it for this
    // operation, and the verification removes it once the check has run.
    bool keeps_snapshot_container_for_check() const;
    // The VerifyInClientDefinedStorage road of run(): unpacks the container
    // named with -M (run_with_unpacked_snapshot_file), then verifies; returns
    // the exit code (0, 2 or 12).
    unsigned int run_verify_operation();

    // ---- private unpacking directory (kx_module_private_directory.cpp) ----
    // The roads of run() for the operations that take no -d (deletion and
    // verification in a client-defined storage): unpacks the snapshot
    // container named with -M, if any, then runs `operation` and returns its
    // exit code; 2 when the container cannot be unpacked. Without a
    // temporary operation directory the container goes into a private
    // directory under the tasks directory that this run makes and removes.
    unsigned int run_with_unpacked_snapshot_file(const std::function<unsigned int()>& operation);
    // The run's private directory while it exists (it registers itself):
    // the shutdown clean-up removes it, as the shutdown path runs no
    // destructors.
    std::atomic<PrivateWorkDirectory*> private_directory{nullptr};

    // ---- OS block-device snapshots (os_snapshot/block_device_probe.cpp, os_snapshot/os_snapshot_lifecycle.cpp) ----
    // The facts of a block device, from lsblk -bJ and lsblk -bfJ.
    struct block_device_info {
        block_device_info();
        ~block_device_info();
        std::string name;
        uintmax_t size = 0;
        bool ro = false;
        std::string type;
        std::vector<std::string> mountpoints;  // JSON texts ("/mnt" keeps its quotes, null stays null)
        std::string fstype;
        std::string fsver;
        std::string label;
        std::string uuid;
        uintmax_t fsavail = 0;
    };
    std::string get_mountpoint(const std::string& path) const;
    std::string get_block_device(const std::string& mountpoint, bool resolve) const;
    bool get_block_device_info(const std::string& device, block_device_info& info) const;
    // get_block_device on the mount table `mounts_file` (the program passes "/proc/mounts").
    std::string get_block_device_from(const std::string& mounts_file, const std::string& mountpoint,
                                      bool resolve) const;
    // One pass of get_block_device_info over lsblk's JSON output (`filesystem`:
    // the lsblk -bfJ pass); `signature` begins its Error lines.
    static bool parse_block_device_info(const std::string& json, bool filesystem, block_device_info& info,
                                        const char* signature);

    bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir, std::string& mountpoint);
    bool mount_OS_snapshot(const std::string& device, std::string& mount_dir, const std::string& options) const;
    bool umount_OS_snapshot() const;
    bool remove_OS_snapshot();
    bool create_OS_snapshot_multiple(const std::string& resource, std::string& device, bool mount,
                                     std::string& mount_dir, std::string& mountpoint);
    bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                    const std::string& options) const;
    bool umount_OS_snapshot_multiple(const std::string& mount_dir) const;
    bool remove_all_OS_snapshots();
    uintmax_t calculate_OS_snapshot_size(uintmax_t device_size) const;
    const std::string& get_OS_snapshot_type() const;
    bool is_OS_snapshot_using() const;
    const std::string& script_before_snapshot() const;
    const std::string& script_after_snapshot() const;
    const std::string& script_error_snapshot() const;
    bool run_script(const std::string& script, const std::string& args);

private:
    // The steps shared by create_OS_snapshot (multiple false) and
    // create_OS_snapshot_multiple.
    bool create_OS_snapshot_steps(bool multiple, const std::string& resource, std::string& device, bool mount,
                                  std::string& mount_dir, std::string& mountpoint);
    // The default mount directory, tmp_operation_directory + "/" + task id;
    // false (with an Error behind `signature`) when the task id is not one
    // path component or there is no temporary operation directory.
    bool default_OS_snapshot_mount_dir(std::string& dir, const char* signature) const;
    // Unmounts what is mounted at `dir` and removes the directory.
    bool umount_OS_snapshot_directory(const std::string& dir, const char* signature) const;

public:

    // ---- members, in their fixed order ----
    KxModuleOptions options;
    std::map<std::string, std::string> special_files;
    bool skip_incremental_reference = false;
    bool remove_tmp_directory = true;
    std::string hash_algorithm = "sha2";
    int hash_length = 256;
    int block_size = 16384;
    bool file_list = false;
    bool numeric_owner = false;
    bool ignore_errors_snapshot = true;
    std::vector<std::string> kxfd_flag_names;
    std::map<std::string, std::string> kxfd_flags;
    bool last = false;
    std::string tmp_catalog;
    bool without_deployment_restore = false;
    pid_t kxfd_pid = 0;
    std::atomic<bool> paused{false};  // written and read by signal handlers
    korvanex::module::resource_file_lock resource_lock;
    std::string reference_snapshot_directory;
    std::unique_ptr<KxModuleSignalHandler> signal_handler;
    std::map<std::string, std::string> special_params;
    bool terminated_by_signal = false;
    bool backup_succeeded = false;
    bool defect = false;
    std::vector<ClientDefinedStorageInfo> client_defined_storages;
    int client_defined_storage_type = 0;
    int client_defined_storage_id = 0;
    std::unique_ptr<Snapshot> os_snapshot;
    std::vector<OsSnapshot> os_snapshots;
    bool use_snapshot = false;
    std::string snapshot_type;
    int snapshot_size = 10;
    std::string before_snapshot_script;
    std::string after_snapshot_script;
    std::string error_snapshot_script;
    // The lock of the backup's work set (temporary directory and archive
    // name), taken by the backup road for the whole run.
    korvanex::module::resource_file_lock work_set_lock;
};
