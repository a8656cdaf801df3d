// The backup road of run(): Backup (-b), BackupList (-B) and CreateReplica
// (-A). One pass, one exit code:
//
//   2   the resource or the work set (temporary directory and archive
//       name) is locked by another run, a lock cannot be set up,
//       the module configuration, the resource is missing, or the reference
//       snapshot cannot be unpacked
//   4   no temporary operation directory     5   no usable archive name
//   11  the resource is locally restricted
//   6   a work file is a symbolic link, or a work directory is not the
//       run's user's own; the crypto algorithm is empty; through the media
//       server, the task ID or media server is empty or it, the media server
//       or the archive name begins with "-"; or preparation, data-mover
//       backup, release or completion failed
//   100 done, but the data mover could not guarantee a complete backup
//   0   done
//
// The module's preparation and release always come in pairs once the
// preparation succeeded; the release also follows a failed data-mover run.
// A road out before the data mover runs leaves none of the run's work
// directories behind.
#include "module_framework/kx_module_universal.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "common/korvanex_common.h"
#include "common/made_directories.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"

namespace {

// Makes the directory `path` (mode `mode`) with its missing parents, none
// of them writable by others whatever the umask; one that stands there is
// taken as it is. True when this call made `path`, false when a directory
// stood there already. A failure is a file-system error, as from
// create_directories, and leaves none of the directories that it made.
bool make_work_directory(const std::string& path, mode_t mode = kx_utils_common::kMadeParentMode)
{
    kx_utils_common::MadeDirectories made;
    std::string why;
    if (!made.make(path, kx_utils_common::kMadeParentMode, mode, why)) {
        const int error = errno;
        throw boost::filesystem::filesystem_error(why, path,
                                                  boost::system::error_code(error, boost::system::system_category()));
    }
    const bool made_now = !made.made().empty();
    made.keep();
    return made_now;
}

// `path` made absolute against the working directory; an absolute path
// stays as it was given (so a trailing "/" still gives a double slash in
// the work-file names).
std::string absolute_directory(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    return boost::filesystem::absolute(path).generic_string();
}

// Until the data mover starts, the run's own work directories serve no one:
// every road out before it (a refusal, a failed preparation, an exception)
// removes the snapshot directory that this run made and the reference
// directory that it unpacked. A snapshot directory that stood there before
// the run is left as it was found. The module knows them meanwhile, so that
// a shutdown removes them too.
class UnusedWorkDirectories {
public:
    UnusedWorkDirectories(KxModuleUniversal& module, bool snapshot_directory_made) : module_(module)
    {
        module_.backup_snapshot_directory_made = snapshot_directory_made;
        module_.backup_work_directories_unused = true;
    }
    UnusedWorkDirectories(const UnusedWorkDirectories&) = delete;
    UnusedWorkDirectories& operator=(const UnusedWorkDirectories&) = delete;
    ~UnusedWorkDirectories()
    {
        try {
            module_.remove_unused_backup_work_directories();
        } catch (...) {
            // A destructor lets nothing out; the directory then stays.
        }
    }
    // The data mover is about to run: what it writes there is its result.
    void keep() { module_.backup_work_directories_unused = false; }

private:
    KxModuleUniversal& module_;
};

}  // namespace

void KxModuleUniversal::remove_unused_backup_work_directories()
{
    if (!backup_work_directories_unused)
        return;
    remove_reference_snapshot_directory();
    if (backup_snapshot_directory_made) {
        const std::string directory = snapshot_directory_path();
        KxLogStream(KxLogLvl::Info) << "Remove unused work directory: " << directory << std::endl;
        boost::system::error_code ec;
        boost::filesystem::remove_all(directory, ec);
        if (ec)
            KxLogStream(KxLogLvl::Error) << "Unable to remove the work directory " << korvanex::as_quoted(directory)
                                         << ": " << ec.message() << std::endl;
    }
    // Cleared only once removed: a shutdown that interrupts the removal
    // finishes it.
    backup_work_directories_unused = false;
}

bool KxModuleUniversal::data_mover_values_usable() const
{
    // The data mover reads a value by its place after -C, -M, -N and -T: an
    // empty one, or one that begins with "-", would be taken for its next
    // option (an empty crypto algorithm would make it read "-k" as the
    // algorithm and the key file as a stray word).
    bool usable = true;
    if (options.crypto.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: the crypto algorithm (-C) is empty." << std::endl;
        usable = false;
    }
    // The key file is read by the data mover only with an algorithm; one
    // that is no file to read is refused before anything is prepared.
    if (!options.crypto.empty() && options.crypto != "nocrypt" &&
        !option_file_usable("Backup module: ", 'k', options.key_file))
        usable = false;
    // In autonomous mode no other value reaches the data mover.
    if (options.autonomous)
        return usable;
    if (options.media_server.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: media server is empty; a backup through the media server "
                                     << "needs one." << std::endl;
        usable = false;
    }
    if (options.task_id.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: task ID is empty; a backup through the media server needs "
                                     << "one." << std::endl;
        usable = false;
    }
    const std::pair<const char*, const std::string*> values[] = {{"media server", &options.media_server},
                                                                 {"archive name", &options.archive_name},
                                                                 {"task ID", &options.task_id}};
    for (const auto& value : values) {
        if (!value.second->empty() && (*value.second)[0] == '-') {
            KxLogStream(KxLogLvl::Error) << "Backup module: the " << value.first << " "
                                         << korvanex::as_quoted(*value.second)
                                         << " begins with \"-\"; the data mover would read it as an option."
                                         << std::endl;
            usable = false;
        }
    }
    return usable;
}

bool KxModuleUniversal::lock_backup_work_set(korvanex::module::resource_file_scoped_lock& scoped)
{
    return lock_work_set(options.archive_name, "Backup module: ", scoped);
}

bool KxModuleUniversal::lock_work_set(const std::string& name, const char* head,
                                      korvanex::module::resource_file_scoped_lock& scoped)
{
    // The directory as the lock names it, then the name as it is.
    const std::string work_set =
        (boost::filesystem::path(lock_path_text(options.tmp_operation_directory)) / name).generic_string();
    return take_run_lock(work_set_lock, "work files " + work_set, head, "work files " + korvanex::as_quoted(work_set),
                         " are busy by another process!", false, scoped);
}

unsigned int KxModuleUniversal::run_backup_operation()
{
    // Held until the branch is left, by any exit or an exception.
    korvanex::module::resource_file_scoped_lock scoped_lock;
    if (options.one_backup_at_a_time && !lock_backup_resource(scoped_lock))
        return kExitSetup;

    const unsigned int refused = backup_settings_refusal();
    if (refused != kExitOk)
        return refused;

    // Two runs with one directory and archive name would write each other's
    // work files and archive, whatever resources they back up: a module that
    // has its runs locked gets the work set locked as well.
    korvanex::module::resource_file_scoped_lock work_set_scoped_lock;
    if (options.one_backup_at_a_time && !lock_backup_work_set(work_set_scoped_lock))
        return kExitSetup;

    // A file-system error here leaves the branch as an exception (run()
    // turns it into its exit code). The work paths are checked before and
    // after, so that no link in their place is followed and no directory
    // of another user is used.
    if (!backup_work_paths_are_own())
        return kExitBackupFailed;
    make_work_directory(options.tmp_operation_directory);
    UnusedWorkDirectories unused(*this,
                                 make_work_directory(snapshot_directory_path(), kx_utils_common::kPrivateDirectoryMode));
    make_work_directory(leveldb_directory_path(), kx_utils_common::kPrivateDirectoryMode);
    if (!backup_work_paths_are_own())
        return kExitBackupFailed;

    const unsigned int unusable = backup_resource_refusal();
    if (unusable != kExitOk)
        return unusable;

    const bool is_replica = options.operation == CreateReplica;
    if (!prepare_resource_before_backup(is_replica))
        return kExitBackupFailed;
    // From here on the work directories are the data mover's results.
    unused.keep();
    return backup_prepared_resource(is_replica);
}

bool KxModuleUniversal::lock_backup_resource(korvanex::module::resource_file_scoped_lock& scoped)
{
    const std::string& resource = options.resource;
    if (!reassign_resource_locker(resource))
        return false;
    if (!resource_lock.try_lock()) {
        KxLogStream(KxLogLvl::Error) << "resource " << korvanex::as_quoted(resource) << " is busy by another process!"
                                     << std::endl;
        return false;
    }
    korvanex::module::resource_file_scoped_lock taken(resource_lock, boost::interprocess::accept_ownership);
    scoped.swap(taken);
    KxLogStream(KxLogLvl::Debug) << "resource" << korvanex::as_quoted(resource) << " locked." << std::endl;
    return true;
}

unsigned int KxModuleUniversal::backup_settings_refusal()
{
    if (!load_module_config()) {
        KxLogStream(KxLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
        return kExitSetup;
    }
    if (options.tmp_operation_directory.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory.";
        return kExitNoTmpDirectory;
    }
    if (options.archive_name.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: you must define archive name.";
        return kExitNoArchiveName;
    }
    // The data mover runs after "cd /" and the hypervisor on another node:
    // a relative directory would name other files there. It is made
    // absolute once, here, and every work file is named from it.
    options.tmp_operation_directory = absolute_directory(options.tmp_operation_directory);
    // Every work file is named after the archive inside the temporary
    // directory: the name must not lead out of it.
    if (!is_single_path_component(options.archive_name)) {
        KxLogStream(KxLogLvl::Error) << "Backup module: archive name is not a single path component: "
                                     << korvanex::as_quoted(options.archive_name) << std::endl;
        return kExitNoArchiveName;
    }
    if (!data_mover_values_usable())
        return kExitBackupFailed;
    return kExitOk;
}

unsigned int KxModuleUniversal::backup_resource_refusal()
{
    const std::string quoted = korvanex::as_quoted(options.resource);
    const bool is_replica = options.operation == CreateReplica;
    // CreateReplica writes its messages with the blank moved behind the
    // colon; the texts come out the same.
    const char* const head = is_replica ? "Backup module: " : "Backup module:";
    const char* const unable = is_replica ? "Unable to backup this resource " : " Unable to backup this resource ";
    const char* const unpack = is_replica ? "Unable to unpack reference snapshot file: "
                                          : " Unable to unpack reference snapshot file: ";

    if (options.local_restrictions) {
        switch (options.operation) {
        case BackupList:
            if (!options.resource_list.check_local_restrictions(read_local_restrictions()))
                return kExitRestricted;
            break;
        case CreateReplica:
            if (!check_local_restrictions()) {
                KxLogStream(KxLogLvl::Error) << "Backup module: " << "Unable to backup this resource " << quoted
                                             << " due to the local restriction." << std::endl;
                return kExitRestricted;
            }
            break;
        default:
            if (!check_local_restrictions()) {
                KxLogStream(KxLogLvl::Error) << "Backup module:" << " Unable to backup this resource " << quoted
                                             << "." << " Local restriction." << std::endl;
                return kExitRestricted;
            }
            break;
        }
    }

    if (!resource_exists()) {
        KxLogStream(KxLogLvl::Error) << head << unable << quoted << "." << " Resource doesn't exist." << std::endl;
        return kExitSetup;
    }

    if (!options.reference_snapshot.empty() && unpack_snapshot_file(options.reference_snapshot) != 0) {
        KxLogStream(KxLogLvl::Error) << head << unpack << korvanex::as_quoted(options.reference_snapshot) << "."
                                     << std::endl;
        return kExitSetup;
    }
    return kExitOk;
}

unsigned int KxModuleUniversal::backup_prepared_resource(bool is_replica)
{
    const bool backed_up = make_backup();
    if (!release_resource_after_backup())
        return kExitBackupFailed;
    if (!backed_up || !close_backup(is_replica))
        return kExitBackupFailed;

    if (defect) {
        KxLogStream(KxLogLvl::Warning)
            << "The work of the module is completed without a guarantee of completeness and consistency of the data"
            << std::endl;
        return kExitDefect;
    }
    return kExitOk;
}
