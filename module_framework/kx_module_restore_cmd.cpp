// The data mover's restore run and what the framework does around it: the
// restore command line, applying a replica, and the clean-up at the end of
// a restore run. (The restore directory is the module's:
// define_restore_directory.)
#include "module_framework/kx_module_universal.h"

#include <iomanip>
#include <utility>
#include <sstream>

#include <boost/filesystem.hpp>

#include "common/korvanex_common.h"
#include "common/kx_utils_files.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"

namespace fs = boost::filesystem;
using korvanex_common::quote_for_shell;
using korvanex_common::ShellForm;

namespace {

// The building of the restore command logs under the signature of make_restore.
const char* const kRestoreCommandSig = "bool KxModuleUniversal::make_restore(const bool&)";

// The data mover must never be handed an empty value: it would take the
// next option as the value. True, after an Error, when `value` is empty.
bool refuse_empty(const std::string& value, const char* what)
{
    // Returns true for an empty value, so callers chain several checks with || and the first empty
    // one stops the chain after logging a single Error naming `what`.
    if (!value.empty())
        return false;
    KxLogStream(KxLogLvl::Error) << kRestoreCommandSig << ": " << what << " is not defined" << std::endl;
    return true;
}

// True when removing `dir` recursively could never reach the file-system root.
bool removable_work_directory(const std::string& dir)
{
    if (dir.empty())
        return false;
    // The path is made absolute against the working directory and normalized lexically, with no
    // symlinks resolved. For example "/tmp/.." becomes "/", which has no relative path and is
    // refused; "/tmp/work/.." becomes "/tmp" and passes.
    const fs::path normal = fs::absolute(fs::path(dir)).lexically_normal();
    return normal.has_relative_path() && normal != normal.root_path();
}

}  // namespace

// A name counts as a single component only if it is non-empty, is not "." or "..", and has no '/',
// control byte (below 0x20) or DEL. Bytes of 0x80 and above pass, because each char is read as
// unsigned, so UTF-8 names are accepted.
bool KxModuleUniversal::is_single_path_component(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

KxModuleUniversal::RestoreCommandResult KxModuleUniversal::build_restore_command(const bool& is_replica,
                                                                                 std::string& cmd)
{
    // A hash length of 256 selects -2 and any other value selects -5. Extra blanks between options
    // are harmless, because the shell splits words on them.
    cmd = std::string(kxfd_program) + " -a " + quote_for_shell(hash_algorithm);
    cmd += hash_length == 256 ? " -2 " : " -5 ";
    cmd += " -b " + std::to_string(static_cast<unsigned int>(block_size));

    // The storage choice has to come before the source is added, because in autonomous mode it may
    // replace options.archive_name with the inner name that add_restore_source then passes with
    // -r.
    const RestoreCommandResult storage = choose_restore_storage();
    if (storage != RestoreCommandResult::Run)
        return storage;
    if (!add_restore_source(cmd) || !add_restore_settings(is_replica, cmd))
        return RestoreCommandResult::Refused;
    return RestoreCommandResult::Run;
}

KxModuleUniversal::RestoreCommandResult KxModuleUniversal::choose_restore_storage()
{
    static const char* S = kRestoreCommandSig;
    // This only matters for an autonomous restore when client-defined storages are configured. A
    // name that cannot be split, or any type other than a local directory or the default storage,
    // refuses the command.
    if (options.autonomous && !client_defined_storages.empty()) {
        ClientDefinedArchiveInfo info;
        const bool split = split_client_defined_archive_name(options.archive_name, info);
        if (!split || (info.type != korvanex::module::LocalDirectoryStorage &&
                       info.type != korvanex::module::DefaultStorage)) {
            KxLogStream(KxLogLvl::Error) << S << ": unsupported client defined storage here: "
                                         << options.archive_name << std::endl;
            return RestoreCommandResult::Refused;
        }
        if (info.type == korvanex::module::DefaultStorage) {
            KxLogStream(KxLogLvl::Info) << "Module default storage. Skipping kxfd run." << std::endl;
            // For the module's default storage the data mover is not run at all; make_restore
            // reports this as success.
            return RestoreCommandResult::SkipDefaultStorage;
        }
        options.archive_name = info.name;
        KxLogStream(KxLogLvl::Info) << "Rename restored object to: " << options.archive_name << std::endl;
    }
    return RestoreCommandResult::Run;
}

bool KxModuleUniversal::add_restore_source(std::string& cmd)
{
    static const char* S = kRestoreCommandSig;
    if (options.autonomous) {
        if (refuse_empty(options.archive_name, "archive name"))
            return false;
        // as_path_operand keeps an archive path that begins with "-" from being read as an option,
        // which the non-autonomous branch instead refuses outright.
        cmd += " -r " + quote_for_shell(korvanex_common::as_path_operand(options.archive_name));
    } else {
        if (refuse_empty(options.record_id, "record id") || refuse_empty(options.media_server, "media server") ||
            refuse_empty(options.task_id, "task id") ||
            refuse_empty(options.resolved_meta_file, "snapshot file (-M)"))
            return false;
        // The data mover reads each value by its place: one that begins with
        // "-" would be taken for an option of its own.
        for (const auto& value : {std::make_pair("record id", &options.record_id),
                                  std::make_pair("media server", &options.media_server),
                                  std::make_pair("task id", &options.task_id)}) {
            // Indexing [0] is safe here because the refuse_empty chain above has already rejected
            // empty values.
            if ((*value.second)[0] == '-') {
                KxLogStream(KxLogLvl::Error) << S << ": " << value.first << " " << korvanex::as_quoted(*value.second)
                                             << " begins with \"-\"; the data mover would read it as an option"
                                             << std::endl;
                return false;
            }
        }
        // A task id such as "a/b" or ".." passes the leading-dash test but is still refused here.
        if (!is_single_path_component(options.task_id)) {
            KxLogStream(KxLogLvl::Error) << S << ": task id is not a single path component: "
                                         << korvanex::as_quoted(options.task_id) << std::endl;
            return false;
        }
        cmd += " -R " + quote_for_shell(options.record_id) + " -M " + quote_for_shell(options.media_server) +
               " -T " + quote_for_shell(options.task_id) + " -s " + quote_for_shell(get_task_secret()) + " -m " +
               quote_for_shell(korvanex_common::as_path_operand(options.resolved_meta_file), ShellForm::Shielded);
    }
    return true;
}

bool KxModuleUniversal::add_restore_settings(const bool& is_replica, std::string& cmd)
{
    static const char* S = kRestoreCommandSig;
    if (refuse_empty(options.tmp_operation_directory, "restore directory"))
        return false;
    // The restore directory is required in both modes; the data mover extracts into it.
    cmd += " -d " + quote_for_shell(korvanex_common::as_path_operand(options.tmp_operation_directory), ShellForm::Shielded);

    if (refuse_empty(options.crypto, "crypto algorithm (-C)"))
        return false;
    // Only "nocrypt" skips encryption. Any other algorithm needs a key file that is named, exists
    // and passes option_file_usable for option 'k'; the key file must pass all three checks before
    // -C and -k are added.
    if (options.crypto != "nocrypt") {
        if (options.key_file.empty()) {
            KxLogStream(KxLogLvl::Error) << S << ": you must define key file" << std::endl;
            return false;
        }
        if (!fs::exists(options.key_file)) {
            KxLogStream(KxLogLvl::Error) << S << ": there is no key file: " << options.key_file << std::endl;
            return false;
        }
        if (!option_file_usable(std::string(S) + ": ", 'k', options.key_file))
            return false;
        cmd += " -C " + quote_for_shell(options.crypto) + " -k " +
               quote_for_shell(korvanex_common::as_path_operand(options.key_file));
    }
    // Only a replica gets -E. Only a parallelism other than 1 adds -p, with the value passed on as
    // given.
    if (is_replica)
        cmd += " -E ";
    if (options.parallelism != 1)
        cmd += " -p " + std::to_string(options.parallelism);
    if (!options.granular_list.empty()) {
        if (!option_file_usable(std::string(S) + ": ", 'f', options.granular_list))
            return false;
        cmd += " -f " + quote_for_shell(korvanex_common::as_path_operand(options.granular_list));
    }
    if (options.set_to_numeric)
        cmd += " --set-to-numeric";
    add_kxfd_options_to_command(cmd);
    // The redirection is appended after every option, including the module's own, so the data
    // mover's error output reaches the captured output that make_restore logs on failure.
    cmd += " 2>&1";
    return true;
}

bool KxModuleUniversal::make_restore(const bool& is_replica)
{
    static const char* S = "bool KxModuleUniversal::make_restore(const bool&)";
    try {
        std::string cmd;
        // Refused returns false, SkipDefaultStorage returns true without running the data mover,
        // and Run goes on to execute the command.
        switch (build_restore_command(is_replica, cmd)) {
        case RestoreCommandResult::Refused:
            return false;
        case RestoreCommandResult::SkipDefaultStorage:
            return true;
        case RestoreCommandResult::Run:
            break;
        }
        std::string output;
        std::string progress;
        const bool ok = run_kxfd_command(cmd, output, kxfd_pid, progress);
        // The command line and everything the data mover printed are logged only when the run
        // fails.
        if (!ok) {
            KxLogStream(KxLogLvl::Error) << S << ": " << cmd << std::endl;
            KxLogStream(KxLogLvl::Error) << "kxfd out: " << output << std::endl;
        }
        // A successful replica is not reported here; only a plain restore logs the record id.
        if (ok && !is_replica)
            KxLogStream(KxLogLvl::Info) << "The archive '" << options.record_id << "' has been unpacked successfully"
                                        << std::endl;
        return ok;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << S << ": filesystem error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << ": std exception: " << e.what() << std::endl;
        KxLogStream(KxLogLvl::Error) << S << ": " << e.what() << std::endl;
    }
    return false;
}

bool KxModuleUniversal::apply_replica()
{
    return make_restore(true);
}

void KxModuleUniversal::close_restore()
{
    static const char* S = "virtual void KxModuleUniversal::close_restore()";
    try {
        // The reference snapshot directory is removed on every call. The temporary operation
        // directory is removed only for a Restore operation, on the last call, and when
        // remove_tmp_directory is set.
        remove_reference_snapshot_directory();
        if (options.operation == Restore && last && remove_tmp_directory) {
            const std::string& dir = options.tmp_operation_directory;
            // A directory that normalizes to the root, or is empty, is never passed to remove_all;
            // the function returns with an Error instead.
            if (!removable_work_directory(dir)) {
                KxLogStream(KxLogLvl::Error) << S << ": refusing to remove temporary operation directory: "
                                             << korvanex::as_quoted(dir) << std::endl;
                return;
            }
            KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: " << dir << std::endl;
            fs::remove_all(dir);
        }
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << S << ": boost::filesystem: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << ": exception: " << e.what() << std::endl;
    }
}

int KxModuleUniversal::check_file_to_restore_for_sparse(const std::string& path) const
{
    static const char* S = "int KxModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
    bool sparse = false;
    std::string error;
    // If the sparse state cannot be determined, only a Warning is logged and kExitOk is returned,
    // so the restore is not failed on that account.
    if (!kx_utils_common::is_sparse_file(path, sparse, error)) {
        KxLogStream(KxLogLvl::Warning) << S << ": unable to check sparse status of " << korvanex::as_quoted(path)
                                       << " file, error: " << error << std::endl;
        return kExitOk;
    }
    if (!sparse)
        return kExitOk;
    const std::string& dir = options.tmp_operation_directory;
    // The free-space share stays "Unknown" if the space query fails or the capacity is 0, which
    // avoids a division by zero.
    std::string share = "Unknown";
    boost::system::error_code ec;
    const fs::space_info space = fs::space(dir, ec);
    if (ec) {
        KxLogStream(KxLogLvl::Warning) << S << ": unable to get space info of \"" << dir
                                       << "\", error: " << ec.message() << std::endl;
    } else if (space.capacity != 0) {
        // For example, 25 GiB free of 100 GiB capacity gives 25.0 and is shown as "25.000000%".
        const float percent = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
        std::ostringstream text;
        text << std::fixed << std::setprecision(6) << percent << "%";
        share = text.str();
    }
    KxLogStream(KxLogLvl::Error) << S << ": file " << korvanex::as_quoted(path)
                                 << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                                 << " Probably it is not enough free space in a \"" << dir
                                 << "\" folder. Free space is: " << share << std::endl;
    // A sparse file always ends the restore with kExitRestoreFailed, whatever the free space turns
    // out to be.
    return kExitRestoreFailed;
}
