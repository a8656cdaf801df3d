// The data mover's backup command line, and the local backup run.
//
// The command line is made of fixed pieces in a fixed order (hash and block
// settings, what to back up, parallelism, tuning flags, excluded paths, the
// reference of an incremental backup, compression, memory limit, where the
// archive goes, signing, restriction list, encryption). The text is built by
// the pure functions backup_command_common and backup_command_local from a
// BackupCommandParts record; the members below gather the values (checking
// the files they need) and run the result. Every value goes through the
// shell-quoting helper, so ordinary values keep their plain form while any
// other value cannot change what the shell runs.
#include "module_framework/kx_module_universal.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "common/korvanex_common.h"
#include "common/command_runner.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

namespace fs = boost::filesystem;
using korvanex_common::quote_for_shell;

namespace {

constexpr const char* kMasterKey = "/opt/korvanex/keys/master-key";
constexpr const char* kSecretKey = "/opt/korvanex/keys/secret-key.pem";

const char* const kCommonSignature = "bool KxModuleUniversal::make_backup_cmd_common(std::string&)";
const char* const kLocalSignature = "bool KxModuleUniversal::make_backup_locally()";
const char* const kSpecialSignature = "bool KxModuleUniversal::append_some_special()";

// Checks a file that the data mover must be handed, before it is started.
bool key_file_usable(const std::string& key_file, const char* signature)
{
    if (key_file.empty()) {
        KxLogStream(KxLogLvl::Error) << signature << "you must define key file" << std::endl;
        return false;
    }
    if (!fs::exists(key_file)) {
        KxLogStream(KxLogLvl::Error) << signature << "there is no key file: " << key_file << std::endl;
        return false;
    }
    return KxModuleUniversal::option_file_usable(signature, 'k', key_file);
}

// Whether two paths name one file: both absolute, the links that exist
// resolved.
bool same_path(const std::string& a, const std::string& b)
{
    auto normal = [](const std::string& path) {
        boost::system::error_code ec;
        const fs::path absolute = fs::absolute(path);
        const fs::path resolved = fs::weakly_canonical(absolute, ec);
        return ec ? absolute.lexically_normal() : resolved;
    };
    return normal(a) == normal(b);
}

// The meta file that a data mover which ended with success must have
// written: a regular file that is not empty; false after an Error.
bool data_mover_wrote_meta_file(const std::string& meta)
{
    if (!fs::is_regular_file(fs::symlink_status(meta))) {
        // An exit status alone is no archive: without the meta file the
        // snapshot container would describe nothing.
        KxLogStream(KxLogLvl::Error) << kLocalSignature << ": the data mover ended with success but wrote no "
                                     << "meta file " << korvanex::as_quoted(meta) << std::endl;
        return false;
    }
    if (fs::file_size(meta) == 0) {
        // Nor is an empty one: it describes no archive either.
        KxLogStream(KxLogLvl::Error) << kLocalSignature << ": the data mover ended with success but its "
                                     << "meta file " << korvanex::as_quoted(meta) << " is empty" << std::endl;
        return false;
    }
    return true;
}

}  // namespace

std::string KxModuleUniversal::backup_command_common(const BackupCommandParts& p)
{
    std::string cmd = std::string("cd / && ") + kxfd_program + " -a " + quote_for_shell(p.hash_algorithm);
    cmd += p.hash_length == 256 ? " -2 " : " -5 ";
    cmd += " -b " + std::to_string(static_cast<unsigned int>(p.block_size));
    if (p.source_is_directory)
        cmd += " -c . ";
    else
        cmd += " -c " + quote_for_shell(p.source);
    if (p.parallelism != 1)
        cmd += " -p " + std::to_string(p.parallelism);
    cmd += p.flag_list;
    cmd += std::string(" -x ") + kMasterKey + "," + kSecretKey;
    if (p.local_restrictions) {
        cmd += ",";
        for (std::size_t i = 0; i < p.restricted.size(); ++i)
            cmd += (i ? "," : "") + quote_for_shell(p.restricted[i]);
    }
    if (p.numeric_owner)
        cmd += " --numeric-owner";
    if (!p.reference_meta.empty())
        cmd += " -S " + quote_for_shell(korvanex_common::as_path_operand(p.reference_meta));
    if (!p.compress_mode.empty())
        cmd += " -z " + quote_for_shell(p.compress_mode);
    if (p.memory_threshold != 0)
        cmd += " --memory-threshold " + std::to_string(p.memory_threshold);
    return cmd;
}

std::string KxModuleUniversal::backup_command_local(const BackupCommandParts& p)
{
    std::string cmd;
    if (p.autonomous) {
        cmd += " -n " + quote_for_shell(p.archive_file) + " -m " + quote_for_shell(p.meta_file);
    } else {
        cmd += " -M " + quote_for_shell(p.media_server) + " -N " + quote_for_shell(p.archive_name) + " -T " +
               quote_for_shell(p.task_id) + " -s " + quote_for_shell(p.task_secret) + " -m " +
               quote_for_shell(p.meta_file);
    }
    if (p.sign)
        cmd += " -g " + quote_for_shell(p.sign_file) + " --passin " + kMasterKey + " --sign " + kSecretKey;
    if (!p.restriction_list.empty())
        cmd += " -X " + quote_for_shell(p.restriction_list);
    if (p.crypto != "nocrypt")
        cmd += " -C " + quote_for_shell(p.crypto) + " -k " +
               quote_for_shell(korvanex_common::as_path_operand(p.key_file));
    cmd += " 2>&1";
    return cmd;
}

void KxModuleUniversal::init_kxfd_flags()
{
    for (const char* name : {"worker_parallelism", "network_parallelism", "enable_multithreading",
                             "enable_flexible_dedup"})
        kxfd_flag_names.emplace_back(name);
}

void KxModuleUniversal::add_kxfd_options_to_command(std::string& cmd) const
{
    std::string list;
    for (const auto& name : kxfd_flag_names) {
        const auto it = kxfd_flags.find(name);
        if (it != kxfd_flags.end())
            list += name + ":" + quote_for_shell(it->second) + ",";
    }
    if (!list.empty()) {
        list.pop_back();
        cmd += " -e " + list;
    }
}

bool KxModuleUniversal::make_backup()
{
    if (options.remote_host.empty())
        return make_backup_locally();
    return make_backup_remotely();
}

bool KxModuleUniversal::make_backup_cmd_common(std::string& cmd)
{
    BackupCommandParts p;
    p.hash_algorithm = hash_algorithm;
    p.hash_length = hash_length;
    p.block_size = block_size;

    if (!options.kxfd_list_file.empty()) {
        if (!fs::exists(options.kxfd_list_file)) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature << ": resource list file doesn't exist: "
                                         << options.kxfd_list_file << std::endl;
            return false;
        }
        if (!fs::is_regular_file(options.kxfd_list_file)) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature << ": resource list file is not a regular file: "
                                         << options.kxfd_list_file << std::endl;
            return false;
        }
        p.source = options.kxfd_list_file;
    } else {
        p.source_is_directory = fs::is_directory(options.resource);
        p.source = options.resource;
    }

    p.parallelism = options.parallelism;
    add_kxfd_options_to_command(p.flag_list);
    p.local_restrictions = options.local_restrictions;
    if (p.local_restrictions)
        p.restricted = read_local_restrictions();
    p.numeric_owner = numeric_owner;

    switch (options.backup_type) {
    case 1:
        break;
    case 2:
    case 3:
        if (options.backup_type == 2 && skip_incremental_reference)
            break;
        if (options.resolved_meta_file.empty()) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature << ": you must define reference snapshot name (-s option)"
                                         << std::endl;
            return false;
        }
        p.reference_meta = options.resolved_meta_file;
        break;
    default:
        KxLogStream(KxLogLvl::Error) << kCommonSignature << ": wrong backup type: " << options.backup_type
                                     << std::endl;
        return false;
    }

    if (options.compress != 0)
        p.compress_mode = compress_mode_str(static_cast<unsigned int>(options.compress));
    p.memory_threshold = options.memory_threshold;
    cmd = backup_command_common(p);
    return true;
}

bool KxModuleUniversal::make_backup_locally()
{
    try {
        backup_succeeded = false;
        std::string cmd;
        if (!make_local_backup_cmd(cmd))
            return false;

        // The data mover's files (archive, meta file, signature) are made
        // readable for the product; everything after it is private.
        const std::string meta = meta_filename();
        if (!remove_earlier_meta_file(meta))
            return false;
        umask(022);
        std::string output;
        std::string progress;
        bool ok = run_kxfd_command(cmd, output, kxfd_pid, progress);
        if (ok && !data_mover_wrote_meta_file(meta))
            ok = false;
        if (!ok) {
            KxLogStream(KxLogLvl::Error) << kLocalSignature << ": " << cmd << std::endl;
            KxLogStream(KxLogLvl::Error) << "kxfd out: " << output << std::endl;
        }
        umask(077);
        backup_succeeded = ok;
        return ok;
    } catch (const fs::filesystem_error& e) {
        umask(077);
        KxLogStream(KxLogLvl::Error) << kLocalSignature << ": filesystem error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        umask(077);
        KxLogStream(KxLogLvl::Error) << kLocalSignature << ": exception: " << e.what() << std::endl;
    }
    return false;
}

bool KxModuleUniversal::make_local_backup_cmd(std::string& cmd)
{
    if (!make_backup_cmd_common(cmd))
        return false;

    BackupCommandParts p;
    p.autonomous = options.autonomous;
    p.archive_file = archive_filename();
    p.meta_file = meta_filename();
    if (!p.autonomous) {
        // The task id names the task's files (the task secret among them).
        if (!options.task_id.empty() && !is_single_path_component(options.task_id)) {
            KxLogStream(KxLogLvl::Error) << kLocalSignature << ": task id is not a single path component: "
                                         << korvanex::as_quoted(options.task_id) << std::endl;
            return false;
        }
        p.media_server = options.media_server;
        p.archive_name = options.archive_name;
        p.task_id = options.task_id;
        p.task_secret = get_task_secret();
    }
    p.sign = options.sign_backup;
    if (p.sign)
        p.sign_file = archive_sign_filename();
    // The data mover opens the list it is named itself: only a regular
    // file is named, a FIFO there would hold it for ever.
    if (options.local_restrictions && fs::is_regular_file(options.restriction_list_path))
        p.restriction_list = options.restriction_list_path;
    p.crypto = options.crypto;
    if (p.crypto != "nocrypt") {
        if (!key_file_usable(options.key_file, ""))
            return false;
        p.key_file = options.key_file;
    }
    cmd += backup_command_local(p);
    return true;
}

bool KxModuleUniversal::remove_earlier_meta_file(const std::string& meta)
{
    // The meta file proves the data mover's work: one left by an earlier
    // run of this work set must not stand in for it.
    // The reference (-S) is read, the new meta file (-m) written: one
    // file for both would be overwritten while it is read, and the old
    // meta file would then stand for the new one.
    if (!options.resolved_meta_file.empty() && same_path(meta, options.resolved_meta_file)) {
        KxLogStream(KxLogLvl::Error) << kLocalSignature << ": the reference meta file "
                                     << korvanex::as_quoted(options.resolved_meta_file)
                                     << " is the meta file that this backup writes" << std::endl;
        return false;
    }
    if (meta != options.resolved_meta_file && fs::is_regular_file(fs::symlink_status(meta))) {
        KxLogStream(KxLogLvl::Info) << "Removing the meta file of an earlier run: " << meta << std::endl;
        fs::remove(meta);
    }
    return true;
}

bool KxModuleUniversal::append_some_special()
{
    if (special_files.empty())
        return true;
    if (options.kxfd_list_file.empty()) {
        KxLogStream(KxLogLvl::Debug) << kSpecialSignature << ": options_.resource_list_file is empty" << std::endl;
        return false;
    }
    if (!add_to_kxfd_list_file(options.kxfd_list_file, special_files, false))
        return false;

    // An operand of cd: a relative directory beginning with "-" gets "./".
    const std::string dir = korvanex_common::as_path_operand(fs::path(archive_filename()).parent_path().string());
    std::string cmd = "cd " + quote_for_shell(dir, korvanex_common::ShellForm::SingleQuoted) + " && " + kxfd_program +
                      " -a " + quote_for_shell(hash_algorithm) + (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
                      std::to_string(static_cast<unsigned int>(block_size));
    if (options.autonomous) {
        cmd += " -u " + quote_for_shell(archive_filename()) + " --add " + quote_for_shell(options.kxfd_list_file);
    } else {
        cmd += " -U " + quote_for_shell(options.archive_name) + " --add " + quote_for_shell(options.kxfd_list_file) +
               " -M " + quote_for_shell(options.media_server) + " -T " + quote_for_shell(options.task_id) + " -s " +
               quote_for_shell(get_task_secret()) + " -m " + quote_for_shell(meta_filename());
    }
    if (options.sign_backup)
        cmd += " -g " + quote_for_shell(archive_sign_filename()) + " --passin " + kMasterKey + " --sign " + kSecretKey;
    if (options.parallelism != 1)
        cmd += " -p " + std::to_string(options.parallelism);
    if (options.crypto.empty()) {
        KxLogStream(KxLogLvl::Error) << kSpecialSignature << ": the crypto algorithm is empty" << std::endl;
        return false;
    }
    if (options.crypto != "nocrypt") {
        if (!key_file_usable(options.key_file, ""))
            return false;
        cmd += " -C " + quote_for_shell(options.crypto) + " -k " +
               quote_for_shell(korvanex_common::as_path_operand(options.key_file));
    }
    if (options.compress != 0)
        cmd += " -z " + quote_for_shell(compress_mode_str(static_cast<unsigned int>(options.compress)));
    if (options.memory_threshold != 0)
        cmd += " --memory-threshold " + std::to_string(options.memory_threshold);

    KxLogStream(KxLogLvl::Info) << kSpecialSignature << ": " << "Execute command:" << cmd << std::endl;
    std::string output;
    if (kx_utils_common::execute_command(cmd, output) != 0) {
        KxLogStream(KxLogLvl::Error) << "base_backup command: " << cmd << std::endl;
        KxLogStream(KxLogLvl::Error) << "base_backup command result: " << output << std::endl;
        return false;
    }
    return true;
}
