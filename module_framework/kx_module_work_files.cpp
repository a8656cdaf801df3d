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
// snapshot of a restore (-M), unpacked into T/<its stem>.snap_dir.
#include "module_framework/kx_modules_common.h"

#include <sys/stat.h>

#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/korvanex_common.h"
#include "common/kx_utils_common.h"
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
    return std::string(kTar) + " xzf " + quote_for_shell(korvanex_common::as_path_operand(container)) + " -C " +
           quote_for_shell(korvanex_common::as_path_operand(directory), ShellForm::Shielded);
}

std::string KxModuleUniversal::pack_snapshot_command(const std::string& snapshot_directory, const std::string& container)
{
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

bool KxModuleUniversal::backup_work_paths_are_own() const
{
    std::vector<std::string> paths = {snapshot_directory_path(), leveldb_directory_path(), meta_filename(),
                                      snapshot_filename()};
    if (options.autonomous)
        paths.push_back(archive_filename());
    if (options.sign_backup)
        paths.push_back(archive_sign_filename());
    bool own = true;
    for (const std::string& path : paths) {
        if (is_symbolic_link(path)) {
            KxLogStream(KxLogLvl::Error) << "Backup module: the work file " << korvanex::as_quoted(path)
                                         << " is a symbolic link; it is not followed" << std::endl;
            own = false;
        }
    }
    return own;
}

std::string KxModuleUniversal::reference_snapshot_directory_path() const
{
    KxLogStream(KxLogLvl::Debug) << kReferenceSignature << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}

int KxModuleUniversal::unpack_snapshot_file(const std::string& path)
{
    KxLogStream(KxLogLvl::Debug) << kUnpackSignature << " : " << "unpacking: " << path << std::endl;
    const std::string file_name = fs::path(path).filename().string();
    const std::string ext = name_extension(file_name);

    if (ext == ".meta") {
        options.resolved_meta_file = path;
        return 0;
    }
    if (ext != ".snap") {
        KxLogStream(KxLogLvl::Error) << "Invalid snapshot file extension: " << korvanex::as_quoted(path) << std::endl;
        return 12;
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
    const bool backup = options.operation == Backup || options.operation == BackupList ||
                        options.operation == CreateReplica;
    // A backup's reference gets a directory of its own work set: T/stem.snap_dir
    // may be the run's own snapshot directory (where the data mover writes
    // the new meta file) or another run's.
    const std::string dir = backup ? backup_reference_directory_path()
                                   : options.tmp_operation_directory + "/" + stem + ".snap_dir";
    reference_snapshot_directory = dir;
    if (backup && is_symbolic_link(dir)) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": the reference directory " << korvanex::as_quoted(dir)
                                     << " is a symbolic link; it is not followed" << std::endl;
        return 12;
    }
    if (fs::exists(dir)) {
        KxLogStream(KxLogLvl::Warning) << kUnpackSignature << ": Removing already existing directory " << dir
                                       << std::endl;
        fs::remove_all(dir);
    }
    fs::create_directories(dir);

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

    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        if (name_extension(it->path().filename().string()) == ".meta") {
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
    // The packing command would write through a link at the container's
    // path, or pack the directory a linked snapshot directory names.
    for (const std::string& path : {snapshot_directory_path(), snapshot_filename()}) {
        if (is_symbolic_link(path)) {
            KxLogStream(KxLogLvl::Error) << "Unable to pack snapshot file: " << korvanex::as_quoted(path)
                                         << " is a symbolic link" << std::endl;
            return 12;
        }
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
