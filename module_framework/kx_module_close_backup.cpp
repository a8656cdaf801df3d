// The end of a successful backup: the snapshot container is packed, the
// product's client is told the names of the result files (and, when asked,
// the archive's file listing), the work directories are removed, and the
// module's archiving step runs when archiving was requested.
#include "module_framework/kx_module_universal.h"

#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "common/command_runner.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

namespace fs = boost::filesystem;

namespace {

// Prefix for every error line that close_backup logs, so that each message names the method it
// came from.
const char* const kCloseSignature = "bool KxModuleUniversal::close_backup(const bool&)";

// Gives the word printed after "CLIENT DEFINED STORAGE:". Any type outside the three known ones
// gives nullptr, and the caller then prints no storage line at all.
const char* storage_type_text(int type)
{
    switch (type) {
    case korvanex::module::LocalDirectoryStorage:
        return "local-directory";
    case korvanex::module::S3Storage:
        return "s3";
    case korvanex::module::DefaultStorage:
        return "default";
    default:
        return nullptr;
    }
}

// Gives the article and kind for the completion message, so type 2 reads "make an incremental
// backup". Any other type gives an empty string, which leaves two spaces in "make  backup".
const char* backup_kind_text(unsigned int backup_type)
{
    switch (backup_type) {
    case 1:
        return "a full";
    case 2:
        return "an incremental";
    case 3:
        return "a differential";
    default:
        return "";
    }
}

}  // namespace

std::string KxModuleUniversal::file_listing_command(const std::string& meta_file)
{
    // The meta file path is single-quoted for the shell, so a path with spaces or quotes stays one
    // argument after -l.
    return std::string(kxfd_program) + " -l " +
           korvanex_common::quote_for_shell(meta_file, korvanex_common::ShellForm::SingleQuoted) + " -v 1";
}

bool KxModuleUniversal::close_backup(const bool& is_replica)
{
    // If the LevelDB directory cannot be removed, the close fails before the snapshot is packed
    // and before the client is told anything.
    try {
        fs::remove_all(leveldb_directory_path());
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
        return false;
    }

    // A nonzero result from packing fails the close. No result names have been printed at this
    // point.
    if (pack_snapshot_file() != 0) {
        KxLogStream(KxLogLvl::Error) << kCloseSignature << ": can't create the main snapshot file: " << std::endl;
        return false;
    }

    // The storage line is printed only in autonomous mode, and only for a storage type that
    // storage_type_text knows.
    if (options.autonomous) {
        if (const char* type = storage_type_text(client_defined_storage_type))
            kx_print(std::string("CLIENT DEFINED STORAGE:") + type + "@" + std::to_string(client_defined_storage_id) + "\n");
    }
    // In autonomous mode the archive has its own file name. Otherwise the snapshot file name is
    // printed both as the archive and as the snapshot.
    const std::string main_archive = options.autonomous ? archive_filename() : snapshot_filename();
    kx_print("MAIN ARCHIVE FILENAME:" + main_archive + "\n" + "MAIN SNAPSHOT FILENAME:" + snapshot_filename() + "\n" +
             "MAIN ARCHIVE SIGN FILENAME:" + archive_sign_filename() + "\n");

    // The listing is skipped for a replica, when no listing was asked for, and when the main
    // archive file is not on disk. The existence check is on the archive, but the command reads
    // the meta file.
    if (!is_replica && file_list && fs::exists(main_archive)) {
        const std::string cmd = file_listing_command(meta_filename());
        std::string output;
        // On a nonzero exit the whole command output is logged between dash rulers and the close
        // fails. The work directories are then left in place, because their removal comes later.
        if (kx_utils_common::execute_command(cmd, output) != 0) {
            KxLogStream(KxLogLvl::Error) << kCloseSignature << ": command produced error: " << cmd << std::endl;
            KxLogStream(KxLogLvl::Error) << "Command output start: " << std::string(46, '-') << " " << std::endl;
            KxLogStream(KxLogLvl::Error) << output << std::endl;
            KxLogStream(KxLogLvl::Error) << "Command output end " << std::string(49, '-') << " " << std::endl;
            return false;
        }
        // The output goes out unchanged. If it does not end with a newline, "FILE LISTING END"
        // lands on its last line.
        kx_print("FILE LISTING START:\n" + output + "FILE LISTING END\n");
    }

    try {
        // The work directories are removed only after the client has received the file names and
        // the listing.
        fs::remove_all(snapshot_directory_path());
        const std::string reference = reference_snapshot_directory_path();
        // An empty reference path is skipped, and the path is removed only when it names a
        // directory.
        if (!reference.empty() && fs::is_directory(reference)) {
            KxLogStream(KxLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
            fs::remove_all(reference);
        }
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
        return false;
    }

    // Archiving needs both the module's support and the run's request; either one alone does
    // nothing.
    if (options.supports_archiving && options.archiving_mode) {
        // Archiving removes the backed-up resource: never after a backup
        // whose completeness the data mover could not guarantee.
        if (defect) {
            KxLogStream(KxLogLvl::Warning)
                << "Archiving is skipped: the data mover reported that the backup may be incomplete" << std::endl;
        } else {
            make_archiving();
        }
    }

    KxLogStream(KxLogLvl::Info) << "The task to make " << backup_kind_text(options.backup_type)
                                << " backup of resource '" << options.resource << "' completed successfully"
                                << std::endl
                                << std::endl;
    // Also true when archiving was skipped because of a defect, and no result of make_archiving is
    // checked here.
    return true;
}
