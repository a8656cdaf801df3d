// Backup through a remote host: the data mover runs on another host over ssh.
//
// The framework checks the ssh connection, prepares the directories there,
// copies the task secret, the resource list and the restriction list over
// with scp, runs the backup command remotely, copies the resulting meta file
// back and cleans the remote host. The remote host uses the same paths as
// this one. A module selects this road by setting options.remote_host; no
// command-line option does.
//
// Every value is quoted for the remote shell first; the whole remote command
// is then one word for the local shell: in double quotes when it holds no
// character that is special inside them, else single-quoted. A path that is
// an operand of test, mkdir, rm, rmdir or scp goes through as_path_operand,
// so that a relative path beginning with "-" is no option there.
#include "module_framework/kx_module_universal.h"

#include <boost/filesystem.hpp>

#include "common/command_runner.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

namespace fs = boost::filesystem;
using korvanex_common::quote_for_shell;

namespace {

// A path operand of a command line, quoted for the shell.
std::string path_word(const std::string& path)
{
    return quote_for_shell(korvanex_common::as_path_operand(path));
}

constexpr const char* kSshProgram = "/usr/bin/ssh";
constexpr const char* kScpProgram = "/usr/bin/scp";
constexpr const char* kSshConnectTimeout = "5";

const char* const kRemoteSignature = "bool KxModuleUniversal::make_backup_remotely()";

// One remote backup: where it runs, the files it copies over and back (the
// remote host uses the same paths), and the output of every remote command,
// which is never cleared.
struct RemoteBackup {
    std::string host;
    std::string prefix;     // the ssh command line up to the remote command
    std::string user_host;  // user@host for scp
    std::string secret;
    std::string list;
    std::string snapdir;
    std::string meta;
    std::string rlist;
    bool rlist_exists = false;
    std::string rlist_copy;
    std::string out;

    std::string command_error(const std::string& cmd) const
    {
        return std::string(kRemoteSignature) + ": the following command produced an error: " + cmd +
               "\ncommand output: " + out;
    }
};

// The ssh connection works and the remote host has the temporary operation
// directory `tmp_directory`; the snapshot and task directories are made
// there.
bool prepare_remote_host(RemoteBackup& run, const std::string& tmp_directory)
{
    const char* const S = kRemoteSignature;
    KxLogStream(KxLogLvl::Info) << "Testing connection to remote host: " << run.host << std::endl;
    if (kx_utils_common::execute_command(KxModuleUniversal::remote_connection_test_command(run.prefix), run.out) !=
        0) {
        KxLogStream(KxLogLvl::Error) << S << ": the ssh unable to connect. " << "command output: " << run.out
                                     << "\nssh connection failed to: " << run.host << std::endl;
        return false;
    }
    if (kx_utils_common::execute_command(
            run.prefix + KxModuleUniversal::remote_shell_word("test -d " + path_word(tmp_directory)), run.out) != 0) {
        KxLogStream(KxLogLvl::Error) << S << ": " << "command output: " << run.out << "\nfolder: " << tmp_directory
                                     << " does not exist on remote host: " << run.host << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Creating directories on remote host: " << run.host << std::endl;
    const std::string mkdir_cmd =
        run.prefix + KxModuleUniversal::remote_shell_word("mkdir -p " + path_word(run.snapdir) + " " +
                                                          KxModuleUniversal::kx_tasks_directory);
    if (kx_utils_common::execute_command(mkdir_cmd, run.out) != 0) {
        KxLogStream(KxLogLvl::Error) << run.command_error(mkdir_cmd) << std::endl;
        return false;
    }
    return true;
}

// The task secret, the resource list and the restriction list (when there
// is one) copied to the remote host.
bool copy_to_remote_host(RemoteBackup& run)
{
    KxLogStream(KxLogLvl::Info) << "Coping files to remote host: " << run.host << std::endl;
    std::vector<std::string> copies = {KxModuleUniversal::remote_scp_to_command(run.secret, run.user_host, run.secret),
                                       KxModuleUniversal::remote_scp_to_command(run.list, run.user_host, run.list)};
    if (run.rlist_exists)
        copies.push_back(KxModuleUniversal::remote_scp_to_command(run.rlist, run.user_host, run.snapdir));
    for (const auto& copy : copies) {
        if (kx_utils_common::execute_command(copy, run.out) != 0) {
            KxLogStream(KxLogLvl::Error) << run.command_error(copy) << std::endl;
            return false;
        }
    }
    return true;
}

// The meta file that the remote data mover wrote, copied back.
bool copy_meta_file_back(RemoteBackup& run)
{
    const std::string test_meta =
        run.prefix + KxModuleUniversal::remote_shell_word("test -f " + path_word(run.meta));
    if (kx_utils_common::execute_command(test_meta, run.out) != 0) {
        KxLogStream(KxLogLvl::Error) << run.command_error(test_meta) << "\nmetafile: " << run.meta
                                     << " does not exist on remote host: " << run.host << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Coping resulting files from remote host: " << run.host << std::endl;
    const std::string copy_back = KxModuleUniversal::remote_scp_from_command(run.user_host, run.meta, run.meta);
    if (kx_utils_common::execute_command(copy_back, run.out) != 0) {
        KxLogStream(KxLogLvl::Error) << run.command_error(copy_back) << std::endl;
        return false;
    }
    return true;
}

// The data mover's command line for the remote host (without ssh), and the
// names of the files that the run copies, into `run`. False, after an Error,
// for what the remote road does not support: autonomous mode, a task id
// that is no single path component, a digital signature, encryption.
bool remote_data_mover_command(KxModuleUniversal& module, RemoteBackup& run, std::string& command)
{
    const char* const S = kRemoteSignature;
    const KxModuleOptions& options = module.options;
    if (!module.make_backup_cmd_common(command))
        return false;
    if (options.autonomous) {
        KxLogStream(KxLogLvl::Error) << S << ": Autonomous mode is not supported for remote backup kxfd mode"
                                     << std::endl;
        return false;
    }
    // The task id names the task-secret file copied to the remote host.
    if (!KxModuleUniversal::is_single_path_component(options.task_id)) {
        KxLogStream(KxLogLvl::Error) << S << ": task id is not a single path component" << std::endl;
        return false;
    }
    run.secret = module.get_task_secret();
    run.list = options.kxfd_list_file;
    run.snapdir = module.snapshot_directory_path();
    run.meta = module.meta_filename();
    run.rlist = options.restriction_list_path;
    // Only a regular file is copied and named: what the local reader
    // refuses is not handed on to the data mover either.
    run.rlist_exists = !run.rlist.empty() && fs::is_regular_file(run.rlist);
    run.rlist_copy = run.rlist_exists ? run.snapdir + "/" + fs::path(run.rlist).filename().string() : "";

    command += KxModuleUniversal::remote_backup_destination(options.media_server, options.archive_name,
                                                            options.task_id, run.secret, run.meta);
    if (options.sign_backup) {
        KxLogStream(KxLogLvl::Error) << S << ": Digital signature is not supported for remote backup kxfd mode"
                                     << std::endl;
        return false;
    }
    if (options.local_restrictions && run.rlist_exists)
        command += " -X " + quote_for_shell(run.rlist_copy);
    if (options.crypto != "nocrypt") {
        KxLogStream(KxLogLvl::Error) << S << ": Encrytping signature is not supported for remote backup kxfd mode"
                                     << std::endl;
        return false;
    }
    command += " 2>&1";
    return true;
}

}  // namespace

std::string KxModuleUniversal::remote_ssh_prefix(const std::string& user, const std::string& host)
{
    return std::string(kSshProgram) + " -q -l " + quote_for_shell(user) + " " + quote_for_shell(host) + " ";
}

std::string KxModuleUniversal::remote_shell_word(const std::string& remote_command)
{
    // Inside double quotes the shell still expands $, ` and \ (and " ends
    // the word); a command without them keeps its double-quoted form.
    if (remote_command.find_first_of("$`\\\"!\n") == std::string::npos)
        return "\"" + remote_command + "\"";
    return korvanex_common::shell_single_quote(remote_command);
}

std::string KxModuleUniversal::remote_connection_test_command(const std::string& ssh_prefix)
{
    return ssh_prefix + " -o ConnectTimeout=" + kSshConnectTimeout +
           " -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes 'exit 0'";
}

std::string KxModuleUniversal::remote_scp_to_command(const std::string& local, const std::string& user_host,
                                                     const std::string& remote)
{
    return std::string(kScpProgram) + " " + path_word(local) + " " +
           quote_for_shell(user_host + ":" + path_word(remote));
}

std::string KxModuleUniversal::remote_scp_from_command(const std::string& user_host, const std::string& remote,
                                                       const std::string& local)
{
    return std::string(kScpProgram) + " " + quote_for_shell(user_host + ":" + path_word(remote)) + " " +
           path_word(local);
}

std::string KxModuleUniversal::remote_backup_destination(const std::string& media_server,
                                                         const std::string& archive_name, const std::string& task_id,
                                                         const std::string& secret_file, const std::string& meta_file)
{
    return " -M " + quote_for_shell(media_server) + " -N " + quote_for_shell(archive_name) + " -T " +
           quote_for_shell(task_id) + " -s " + quote_for_shell(secret_file) + " -m " + quote_for_shell(meta_file);
}

std::string KxModuleUniversal::remote_cleanup_rm_command(const std::string& ssh_prefix, const std::string& list_file,
                                                         const std::string& secret_file, const std::string& meta_file,
                                                         const std::string& restriction_copy)
{
    std::string remote = "rm " + path_word(list_file) + " " + path_word(secret_file) + " " + path_word(meta_file);
    if (!restriction_copy.empty())
        remote += " " + path_word(restriction_copy);
    return ssh_prefix + korvanex_common::shell_single_quote(remote);
}

bool KxModuleUniversal::make_backup_remotely()
{
    RemoteBackup run;
    run.host = options.remote_host;
    run.prefix = remote_ssh_prefix(options.remote_user, run.host);
    run.user_host = options.remote_user + "@" + run.host;
    // Once files may have reached the remote host, a failure removes them.
    auto fail_with_cleanup = [&]() {
        cleanup_remote_host(run.prefix);
        return false;
    };

    backup_succeeded = false;
    std::string command;
    if (!remote_data_mover_command(*this, run, command) || !prepare_remote_host(run, options.tmp_operation_directory))
        return false;
    if (!copy_to_remote_host(run))
        return fail_with_cleanup();

    KxLogStream(KxLogLvl::Info) << "Starting remote KXFD execution on remote host: " << run.host << std::endl;
    command = run.prefix + remote_shell_word(command);
    std::string output;
    std::string progress;
    if (!run_kxfd_command(command, output, kxfd_pid, progress)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": remote KXFD command " << command
                                     << "\n produced an error, " << "kxfd out: " << output << std::endl;
        return fail_with_cleanup();
    }
    KxLogStream(KxLogLvl::Info) << "Remote KXFD execution finished successfully" << std::endl;
    if (!copy_meta_file_back(run))
        return fail_with_cleanup();
    if (!cleanup_remote_host(run.prefix))
        KxLogStream(KxLogLvl::Warning) << kRemoteSignature << ": unable to cleanup remote host: " << run.host
                                       << std::endl;
    backup_succeeded = true;
    return true;
}

bool KxModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix)
{
    static const char* S = "bool KxModuleUniversal::cleanup_remote_host(const string&)";
    KxLogStream(KxLogLvl::Info) << "Cleaning remote host" << std::endl;
    bool result = true;
    std::string output;
    const std::string snapdir = snapshot_directory_path();
    const std::string& rlist = options.restriction_list_path;
    const std::string rlist_copy =
        !rlist.empty() && fs::is_regular_file(rlist) ? snapdir + "/" + fs::path(rlist).filename().string() : "";
    const std::string commands[] = {
        remote_cleanup_rm_command(ssh_prefix, options.kxfd_list_file, get_task_secret(), meta_filename(), rlist_copy),
        ssh_prefix + remote_shell_word("rmdir " + path_word(snapdir)),
    };
    for (const auto& cmd : commands) {
        if (kx_utils_common::execute_command(cmd, output) != 0) {
            KxLogStream(KxLogLvl::Warning) << S << ": the following command produced an error: " << cmd
                                           << "\ncommand output: " << output << std::endl;
            result = false;
        }
    }
    return result;
}
