// The restore road of run(): Restore (-r) and ApplyReplica (-R).
//
// The framework locks the record id, loads the module configuration, lets the
// module name the restore directory, unpacks the snapshot given with -M, and
// then alternates the module's restore steps with the data mover's restore
// run. Every failure says which clean-up follows it: a Restore that failed
// from before_restore on marks itself the last run so close_restore removes
// the restore directory. An ApplyReplica works in a directory of its own
// inside -d (kx_module_replica_directory.cpp), which it removes with
// everything in it by any road out, after a success as well; it also takes
// the lock of the work set that a backup of the container's name in -d
// would use.
#include "module_framework/kx_module_universal.h"

#include <memory>
#include <optional>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/private_work_directory.h"

namespace {

unsigned int finished(bool defect)
{
    if (!defect)
        return kExitOk;
    KxLogStream(KxLogLvl::Warning)
        << "The work of the module is completed without a guarantee of completeness and consistency of the data"
        << std::endl;
    return kExitDefect;
}

// The name of the work set that a replica's container would share with a
// backup: the container's file name without ".snap" (empty for any other
// file, which is not unpacked).
std::string replica_work_set_name(const std::string& container)
{
    const std::string suffix = ".snap";
    const std::string file_name = boost::filesystem::path(container).filename().string();
    if (file_name.size() <= suffix.size() ||
        file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    return file_name.substr(0, file_name.size() - suffix.size());
}

void log_unpack_failure(const std::string& meta_file)
{
    KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: " << korvanex::as_quoted(meta_file) << "."
                                 << std::endl;
}

}  // namespace

unsigned int KxModuleUniversal::run_restore_operation()
{
    const std::string& record = options.record_id;

    // Held until the road is left, by any exit or an exception.
    std::optional<korvanex::module::resource_file_scoped_lock> scoped_lock;
    if (options.one_backup_at_a_time) {
        if (!reassign_resource_locker(record))
            return kExitSetup;
        if (!resource_lock.try_lock()) {
            KxLogStream(KxLogLvl::Error) << "resource " << korvanex::as_quoted(record)
                                         << " is busy by another process!" << std::endl;
            return kExitSetup;
        }
        scoped_lock.emplace(resource_lock, boost::interprocess::accept_ownership);
        KxLogStream(KxLogLvl::Debug) << "resource" << korvanex::as_quoted(record) << " locked." << std::endl;
    }

    if (!load_module_config()) {
        KxLogStream(KxLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
        return kExitSetup;
    }

    if (options.operation == ApplyReplica)
        return restore_replica();
    return restore_record();
}

unsigned int KxModuleUniversal::restore_replica()
{
    // A container that the unpacking refuses ends the run before anything
    // is made.
    if (!snapshot_file_usable(options.meta_file)) {
        log_unpack_failure(options.meta_file);
        return kExitSetup;
    }
    // The replica works in the client's directory (-d), where a backup of
    // the container's name keeps its work set: runs of one name in one
    // directory are kept apart by that work set's lock, held until the
    // road is left.
    korvanex::module::resource_file_scoped_lock work_set_scoped_lock;
    const std::string stem = replica_work_set_name(options.meta_file);
    const bool locks_work_set =
        options.one_backup_at_a_time && !stem.empty() && !options.tmp_operation_directory.empty();
    if (locks_work_set && !lock_work_set(stem, "", work_set_scoped_lock))
        return kExitSetup;
    // The snapshot is unpacked, the data mover extracts and the deployment
    // reads in a directory of the run's own inside -d; it goes with
    // everything in it (the unpacked snapshot too) when the road is left,
    // before the lock is let go.
    std::unique_ptr<PrivateWorkDirectory> own_directory;
    if (!options.tmp_operation_directory.empty()) {
        own_directory = make_replica_directory(stem);
        if (!own_directory) {
            log_unpack_failure(options.meta_file);
            return kExitSetup;
        }
        name_replica_directories_left(own_directory->path());
        options.tmp_operation_directory = own_directory->path();
    }
    if (unpack_snapshot_file(options.meta_file) != 0) {
        log_unpack_failure(options.meta_file);
        return kExitSetup;
    }
    if (!before_restore())
        return kExitRestoreFailed;
    const bool ok = apply_replica();
    const bool after_ok = after_restore();
    if (!after_ok || !ok || !after_restore_last_file() || !deployment(true))
        return kExitRestoreFailed;
    return finished(defect);
}

unsigned int KxModuleUniversal::restore_record()
{
    // Runs of other records may name the same restore directory (the
    // archive to patch given with -i, or the same file name of archives in
    // other places): one of them at a time works in it, as the end of a run
    // (or a signal) removes it with everything in it. Until the run holds
    // the directory's lock, a signal leaves the directory to its holder.
    // Held until the road is left.
    const bool removes_directory = remove_tmp_directory;
    remove_tmp_directory = false;
    if (define_restore_directory() != 0)
        return kExitRestoreFailed;
    korvanex::module::resource_file_lock directory_lock;
    korvanex::module::resource_file_scoped_lock directory_scoped_lock;
    if (options.one_backup_at_a_time && !lock_restore_directory(directory_lock, directory_scoped_lock))
        return kExitSetup;
    remove_tmp_directory = removes_directory;
    if (!options.meta_file.empty() && unpack_snapshot_file(options.meta_file) != 0) {
        log_unpack_failure(options.meta_file);
        return kExitSetup;
    }
    if (!before_restore()) {
        last = true;
        close_restore();
        return kExitRestoreFailed;
    }
    const bool ok = make_restore(false);
    const bool after_ok = after_restore();
    if (!after_ok || !ok) {
        last = true;
        close_restore();
        return kExitRestoreFailed;
    }
    if (last) {
        if (!after_restore_last_file() || (!without_deployment_restore && !deployment(false))) {
            close_restore();
            return kExitRestoreFailed;
        }
    }
    if (without_deployment_restore)
        remove_reference_snapshot_directory();
    else
        close_restore();
    return finished(defect);
}
