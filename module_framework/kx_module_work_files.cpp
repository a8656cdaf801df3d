// Names of the work files of a backup, and the snapshot container.
//
// With T the temporary operation directory and N the archive name:
//   T/N (+".kxfd" in autonomous mode)   the archive of an autonomous backup
//   T/N.snap_dir                        the snapshot directory
//   T/N.snap_dir/leveldb                a working directory of the data mover
//   T/N.snap_dir/N.meta                 the meta file
//   T/N.snap                            the snapshot container (gzip tar)
//   <archive>.signature                 the signature of a signed backup
//   T/N.reference                       the unpacked reference of a backup
// The container holds the meta file; it comes back later as the reference
// of an incremental backup (-s), unpacked into T/N.reference, or as the
// snapshot of a restore (-M), unpacked into T/<its stem>.snap_dir below the
// restore directory or below the directory of the run's own that a replica
// (-M) or an operation without -d works in.
#include "module_framework/kx_module_universal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "common/command_runner.h"
#include "common/made_directories.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

namespace fs = boost::filesystem;
using korvanex_common::quote_for_shell;
using korvanex_common::ShellForm;

namespace {

constexpr const char* kTar = "/bin/tar";

const char* const kUnpackSignature = "int KxModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kPackSignature = "int KxModuleUniversal::pack_snapshot_file() const";
const char* const kReferenceSignature = "std::string KxModuleUniversal::reference_snapshot_directory_path() const";
const char* const kRemoveSignature = "void KxModuleUniversal::remove_reference_snapshot_directory()";

// The text from the last "." of a file name on ("" when there is none).
std::string name_extension(const std::string& file_name)
{
    const auto dot = file_name.rfind('.');
    return dot == std::string::npos ? std::string() : file_name.substr(dot);
}

}  // namespace

std::string KxModuleUniversal::unpack_snapshot_command(const std::string& container, const std::string& directory)
{
    // GNU tar reads escape sequences (\t, \101, \\ ...) in the names that
    // follow on its command line, the directory of -C among them, and would
    // unpack into another directory than the run's; --no-unquote, which acts
    // on the names after it, makes them literal. The archive named by f is
    // taken as it is. A directory without a backslash reads the same either
    // way, so its command line keeps its usual text.
    const bool literal = directory.find('\\') != std::string::npos;
    return std::string(kTar) + " xzf " + quote_for_shell(korvanex_common::as_path_operand(container)) +
           (literal ? " --no-unquote" : "") + " -C " +
           quote_for_shell(korvanex_common::as_path_operand(directory), ShellForm::Shielded);
}

std::string KxModuleUniversal::pack_snapshot_command(const std::string& snapshot_directory, const std::string& container)
{
    // The shell changes into the directory, and tar takes the archive named
    // by f as it is: its only member name is ".", so nothing here is
    // unquoted by tar.
    return "cd " + quote_for_shell(snapshot_directory) + " && " + kTar + " czf " + quote_for_shell(container) + " .";
}

std::string KxModuleUniversal::archive_filename() const
{
    std::string name = options.tmp_operation_directory + "/" + options.archive_name;
    if (options.autonomous)
        name += ".kxfd";
    return name;
}

std::string KxModuleUniversal::snapshot_directory_path() const
{
    return options.tmp_operation_directory + "/" + options.archive_name + ".snap_dir";
}

std::string KxModuleUniversal::leveldb_directory_path() const
{
    return snapshot_directory_path() + "/leveldb";
}

std::string KxModuleUniversal::meta_filename() const
{
    return snapshot_directory_path() + "/" + options.archive_name + ".meta";
}

std::string KxModuleUniversal::snapshot_filename() const
{
    return options.tmp_operation_directory + "/" + options.archive_name + ".snap";
}

std::string KxModuleUniversal::backup_reference_directory_path() const
{
    // No name of another work set ends in ".reference": theirs end in
    // ".snap_dir", ".snap", ".kxfd", ".signature", ".vm.config", ".kxfd.list",
    // ".qcow2" or ".rest" (and T/NAME itself is written only in autonomous
    // mode, with ".kxfd").
    return options.tmp_operation_directory + "/" + options.archive_name + ".reference";
}

std::string KxModuleUniversal::archive_sign_filename() const
{
    return archive_filename() + ".signature";
}

bool KxModuleUniversal::is_symbolic_link(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool KxModuleUniversal::foreign_work_directory(const std::string& path, std::string& why)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        why = "cannot be examined: " + std::string(std::strerror(errno));
        return true;
    }
    if (S_ISLNK(st.st_mode))
        why = "is a symbolic link; it is not followed";
    else if (!S_ISDIR(st.st_mode))
        why = "is not a directory";
    else if (st.st_uid != ::geteuid())
        why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & 022) != 0)
        why = "may be written by other users";
    else
        return false;
    return true;
}

bool KxModuleUniversal::backup_work_paths_are_own() const
{
    bool own = true;
    for (const std::string& path : {snapshot_directory_path(), leveldb_directory_path()}) {
        if (is_symbolic_link(path)) {
            KxLogStream(KxLogLvl::Error) << "Backup module: the work file " << korvanex::as_quoted(path)
                                         << " is a symbolic link; it is not followed" << std::endl;
            own = false;
        }
    }
    // The files that tar and the data mover write by their paths: a FIFO
    // there would hold the run for ever, and a device, another user's file
    // or one with other hard links would be written in place.
    std::vector<std::string> files = {meta_filename(), snapshot_filename()};
    if (options.autonomous)
        files.push_back(archive_filename());
    if (options.sign_backup)
        files.push_back(archive_sign_filename());
    for (const std::string& path : files) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        const std::string why = kx_utils_common::foreign_work_file_reason(st);
        if (!why.empty()) {
            KxLogStream(KxLogLvl::Error) << "Backup module: the work file " << korvanex::as_quoted(path) << " "
                                         << why << std::endl;
            own = false;
        }
    }
    // What stands in the work directories is packed into the container or
    // taken as the reference: a directory that another user made there (or
    // may write) would bring in files of theirs.
    for (const std::string& directory : {snapshot_directory_path(), backup_reference_directory_path()}) {
        std::string why;
        if (foreign_work_directory(directory, why)) {
            KxLogStream(KxLogLvl::Error) << "Backup module: the work directory " << korvanex::as_quoted(directory)
                                         << " " << why << std::endl;
            own = false;
        }
    }
    return own;
}

bool KxModuleUniversal::option_file_usable(const std::string& head, char option, const std::string& path)
{
    // A FIFO would hold the program that opens it until a signal ends the
    // run, a device such as /dev/zero never ends, and a huge or sparse file
    // is read for minutes; a directory gives no key at all.
    const bool key = option == 'k';
    const std::size_t bound = key ? kx_utils_common::kMaxSmallFileSize : kx_utils_common::kMaxListFileSize;
    const std::string why = kx_utils_common::unusable_file_reason(path, bound);
    if (why.empty())
        return true;
    KxLogStream(KxLogLvl::Error) << head << "the " << (key ? "key file" : "list of files") << " (-" << option << ") "
                                 << korvanex::as_quoted(path) << " is not used: " << why << std::endl;
    return false;
}

std::string KxModuleUniversal::reference_snapshot_directory_path() const
{
    KxLogStream(KxLogLvl::Debug) << kReferenceSignature << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}

bool KxModuleUniversal::make_unpacking_directory(const std::string& stem, std::string& dir)
{
    const std::string& tmp = options.tmp_operation_directory;
    const bool backup = options.operation == Backup || options.operation == BackupList ||
                        options.operation == CreateReplica;
    // What each branch makes goes again when it refuses, and stays once
    // the directory is the run's.
    kx_utils_common::MadeDirectories made;
    if (!backup) {
        // The restore directory, or the run's private directory (a
        // replica's, or that of a deletion or verification).
        dir = tmp + "/" + stem + ".snap_dir";
        reference_snapshot_directory = dir;
        if (fs::exists(dir)) {
            KxLogStream(KxLogLvl::Warning) << kUnpackSignature << ": Removing already existing directory " << dir
                                           << std::endl;
            fs::remove_all(dir);
        }
        std::string why;
        if (!made.make(dir, kx_utils_common::kMadeParentMode, kx_utils_common::kPrivateDirectoryMode, why)) {
            KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": " << why << std::endl;
            return false;
        }
        made.keep();
        return true;
    }
    // A backup's reference gets a directory of its own work set: T/stem.snap_dir
    // may be the run's own snapshot directory (where the data mover writes
    // the new meta file) or another run's. It is recorded as the run's only
    // once the run has made it: a directory of another user there is
    // neither used nor removed.
    dir = backup_reference_directory_path();
    std::string why;
    if (foreign_work_directory(dir, why)) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": the reference directory " << korvanex::as_quoted(dir)
                                     << " " << why << std::endl;
        return false;
    }
    if (fs::exists(fs::symlink_status(dir))) {
        KxLogStream(KxLogLvl::Warning) << kUnpackSignature << ": Removing already existing directory " << dir
                                       << std::endl;
        fs::remove_all(dir);
    }
    if (!made.make(tmp, kx_utils_common::kMadeParentMode, why)) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": " << why << std::endl;
        return false;
    }
    if (!made.make_new(dir, kx_utils_common::kPrivateDirectoryMode, why)) {
        // Something appeared there since: not the run's.
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": can't create the reference directory "
                                     << korvanex::as_quoted(dir) << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    made.keep();
    reference_snapshot_directory = dir;
    return true;
}

bool KxModuleUniversal::snapshot_file_usable(const std::string& path)
{
    const std::string ext = name_extension(fs::path(path).filename().string());
    if (ext != ".meta" && ext != ".snap") {
        KxLogStream(KxLogLvl::Error) << "Invalid snapshot file extension: " << korvanex::as_quoted(path) << std::endl;
        return false;
    }
    // The file is read by tar, the data mover or OpenSSL by its path: a
    // FIFO, device or directory there would hold them for ever or give
    // them no file. A missing file is left to them (tar then fails with a
    // message of its own).
    const std::string unusable =
        kx_utils_common::unusable_file_reason(path, std::numeric_limits<std::size_t>::max());
    if (!unusable.empty()) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": the snapshot file " << korvanex::as_quoted(path)
                                     << " is not used: " << unusable << std::endl;
        return false;
    }
    return true;
}

int KxModuleUniversal::unpack_snapshot_file(const std::string& path)
{
    KxLogStream(KxLogLvl::Debug) << kUnpackSignature << " : " << "unpacking: " << path << std::endl;
    const std::string file_name = fs::path(path).filename().string();
    const std::string ext = name_extension(file_name);

    if (!snapshot_file_usable(path))
        return 12;
    if (ext == ".meta") {
        options.resolved_meta_file = path;
        return 0;
    }
    // Without a temporary directory the reference directory would be made
    // (and first removed) directly under the file-system root.
    if (options.tmp_operation_directory.empty()) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature
                                     << ": no temporary operation directory to unpack the snapshot file into: "
                                     << korvanex::as_quoted(path) << std::endl;
        return 12;
    }

    const std::string stem = file_name.substr(0, file_name.size() - ext.size());
    std::string dir;
    if (!make_unpacking_directory(stem, dir))
        return 12;

    const std::string cmd = unpack_snapshot_command(path, dir);
    std::string output;
    const int status = kx_utils_common::execute_command(cmd, output);
    if (status != 0) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": command: '" << cmd << "' returned code: " << status
                                     << " result: " << output << std::endl;
        return 12;
    }

    // The container is obsolete once unpacked, unless the client keeps it
    // (autonomous mode) or this operation still has to check it.
    if (!options.autonomous && !keeps_snapshot_container_for_check()) {
        KxLogStream(KxLogLvl::Info) << "Removing obsolete snapshot file: " << path << std::endl;
        try {
            fs::remove(path);
        } catch (const fs::filesystem_error& e) {
            KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": filesystem error: " << e.what() << std::endl;
            return 12;
        }
    }

    // Only a regular file is a meta file: a directory, FIFO or link of that
    // name from the container is none.
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        if (name_extension(it->path().filename().string()) == ".meta" &&
            fs::is_regular_file(fs::symlink_status(it->path()))) {
            options.resolved_meta_file = it->path().string();
            return 0;
        }
    }
    KxLogStream(KxLogLvl::Debug) << kUnpackSignature << ": command: '" << cmd << "' returned code: " << status
                                 << " result: " << output << std::endl;
    KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": " << "Snapshot doesn't contain any metafile!" << std::endl;
    return 12;
}

int KxModuleUniversal::pack_snapshot_file() const
{
    // The packing command would pack the directory a linked snapshot
    // directory names.
    if (is_symbolic_link(snapshot_directory_path())) {
        KxLogStream(KxLogLvl::Error) << "Unable to pack snapshot file: "
                                     << korvanex::as_quoted(snapshot_directory_path()) << " is a symbolic link"
                                     << std::endl;
        return 12;
    }
    // tar writes the container by its path, through a link, into a FIFO or
    // device, or over a file that another user put there while the data
    // mover ran: the file is the run's own before tar opens it.
    std::string why;
    if (!kx_utils_common::claim_own_work_file(snapshot_filename(), why)) {
        KxLogStream(KxLogLvl::Error) << "Unable to pack snapshot file: " << korvanex::as_quoted(snapshot_filename())
                                     << " " << why << std::endl;
        return 12;
    }
    const std::string cmd = pack_snapshot_command(snapshot_directory_path(), snapshot_filename());
    std::string output;
    const int status = kx_utils_common::execute_command(cmd, output);
    if (status == 0)
        return 0;
    KxLogStream(KxLogLvl::Debug) << kPackSignature << ": command: '" << cmd << "' returned code: " << status
                                 << " result: " << output << std::endl;
    KxLogStream(KxLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
    return 12;
}

void KxModuleUniversal::remove_reference_snapshot_directory()
{
    try {
        const std::string dir = reference_snapshot_directory_path();
        if (!dir.empty() && fs::exists(dir)) {
            KxLogStream(KxLogLvl::Info) << "Remove obsolete snapshot directory: " << dir << std::endl;
            fs::remove_all(dir);
        }
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kRemoveSignature << ": boost::filesystem: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRemoveSignature << ": exception: " << e.what() << std::endl;
    }
}
