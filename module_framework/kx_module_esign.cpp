// E-signature verification of a backup kept in a client-defined storage.
//
// The client hands over, as JSON, the client-defined archive name and the
// detached signatures (hexadecimal text) of the archive and of its snapshot
// file. The signatures are written into the task directory, the data mover
// verifies the archive and OpenSSL the snapshot file against the public key
// given with -k, the signature files are removed again and one result line
// tells the client whether both signatures hold. The snapshot container
// named with -M is first unpacked into a directory private to the run (the
// operation takes no -d) and kept until it has been checked.
#include "module_framework/kx_module_universal.h"

#include <iostream>
#include <new>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "common/command_runner.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"
#include "module_framework/json_object.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/openssl_digests.h"

namespace fs = boost::filesystem;
namespace json = boost::json;
using korvanex_common::quote_for_shell;
using korvanex_common::ShellForm;

namespace {

constexpr const char* kOpensslProgram = "/usr/bin/openssl";
// Its verdict is read in the C locale, whatever the client's.
constexpr const char* kOpensslLocale = "LC_ALL=C ";

}  // namespace

bool KxModuleUniversal::need_esign_for_operation(KxModuleOperations op)
{
    return op == VerifyInClientDefinedStorage;
}

bool KxModuleUniversal::keeps_snapshot_container_for_check() const
{
    return options.operation == VerifyInClientDefinedStorage;
}

unsigned int KxModuleUniversal::run_verify_operation()
{
    // OpenSSL and the data mover read the public key by its path.
    if (!option_file_usable("", 'k', options.key_file))
        return kExitClientDefinedStorage;
    // Every run of the task writes, checks and removes the same signature
    // files: a run that comes while another holds them waits for it, for
    // the whole of the other run.
    korvanex::module::resource_file_lock esign_lock;
    korvanex::module::resource_file_scoped_lock esign_scoped_lock;
    if (!lock_esign_files(esign_lock, esign_scoped_lock))
        return kExitSetup;
    return run_with_unpacked_snapshot_file(
        [this]() { return verify_in_client_defined_storage() ? kExitOk : kExitClientDefinedStorage; });
}

bool KxModuleUniversal::is_usable_digest_name(const std::string& hash)
{
    // The empty name leaves OpenSSL's bare dash, which selects nothing.
    return hash.empty() || korvanex::module::openssl_knows_digest(hash);
}

std::string KxModuleUniversal::esign_verify_command(const std::string& public_key, const std::string& hash,
                                                    const std::string& sign_file, const std::string& file,
                                                    bool use_openssl)
{
    // Each path reaches the program as a path, never as one of its options.
    const auto path = [](const std::string& value) {
        return quote_for_shell(korvanex_common::as_path_operand(value), ShellForm::SingleQuoted);
    };
    if (use_openssl)
        return std::string(kOpensslLocale) + kOpensslProgram + " dgst -signature " + path(sign_file) + " -" +
               quote_for_shell(hash, ShellForm::Bare) + " -verify " + path(public_key) + " " + path(file);
    return std::string(kxfd_program) + " -n " + path(file) + " -g " + path(sign_file) + " --verify --public-key " +
           path(public_key);
}

bool KxModuleUniversal::openssl_verified(const std::string& output)
{
    // OpenSSL's own verdict line; an exit status of 0 alone is also what
    // its listing and help give.
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "Verified OK")
            return true;
        begin = end + 1;
    }
    return false;
}

std::string KxModuleUniversal::esign_file_path(const std::string& task_id, const std::string& which)
{
    return std::string(kx_tasks_directory) + "task_" + task_id + "." + which + ".sign";
}

bool KxModuleUniversal::verify_in_client_defined_storage()
{
    static const char* S = "virtual bool KxModuleUniversal::verify_in_client_defined_storage()";
    std::string archive_name;
    std::string archive_sign;
    std::string snapshot_sign;
    if (!parse_esign_json(options.esign, archive_name, archive_sign, snapshot_sign)) {
        KxLogStream(KxLogLvl::Error) << S << ": can't parse json: " << options.esign << std::endl;
        return false;
    }
    ClientDefinedArchiveInfo archive;
    if (!split_client_defined_archive_name(archive_name, archive) ||
        archive.type != korvanex::module::LocalDirectoryStorage) {
        KxLogStream(KxLogLvl::Error) << S << ": unsupported client defined storage here: " << archive_name
                                     << std::endl;
        return false;
    }
    // The task id names the signature files, so it must keep them in the
    // tasks directory; without one (-T is optional here) they are
    // "task_.archive.sign" and "task_.snapshot.sign".
    if (!options.task_id.empty() && !is_single_path_component(options.task_id)) {
        KxLogStream(KxLogLvl::Error) << S << ": task id is not a single path component: "
                                     << korvanex::as_quoted(options.task_id) << std::endl;
        return false;
    }

    const std::string archive_sign_file = esign_file_path(options.task_id, "archive");
    if (!write_esign(archive_sign, archive_sign_file))
        return false;
    KxLogStream(KxLogLvl::Debug) << "Create e-sign " << archive_sign_file << std::endl;

    const std::string snapshot_sign_file = esign_file_path(options.task_id, "snapshot");
    if (!write_esign(snapshot_sign, snapshot_sign_file)) {
        fs::remove(archive_sign_file);
        KxLogStream(KxLogLvl::Debug) << "Remove obsoleted e-sign " << archive_sign_file << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Debug) << "Create e-sign " << snapshot_sign_file << std::endl;

    const bool ok_archive = check_filename_by_esing(options.key_file, options.sign_hash, archive_sign_file,
                                                    archive.name, false);
    const bool ok_snapshot = check_filename_by_esing(options.key_file, options.sign_hash, snapshot_sign_file,
                                                     options.meta_file, true);

    fs::remove(archive_sign_file);
    KxLogStream(KxLogLvl::Debug) << "Remove obsoleted e-sign " << archive_sign_file << std::endl;
    fs::remove(snapshot_sign_file);
    KxLogStream(KxLogLvl::Debug) << "Remove obsoleted e-sign " << snapshot_sign_file << std::endl;

    // The container named with -M was kept for the check (see
    // keeps_snapshot_container_for_check); outside autonomous mode it is
    // obsolete now, as after any other unpacking.
    if (!options.autonomous && fs::path(options.meta_file).extension() == ".snap" &&
        fs::is_regular_file(options.meta_file)) {
        KxLogStream(KxLogLvl::Info) << "Removing obsolete snapshot file: " << options.meta_file << std::endl;
        fs::remove(options.meta_file);
    }

    std::cout << "VERIFICATION RESULT:" << (ok_archive && ok_snapshot ? "Trusted" : "Wrong status") << std::endl;
    return true;
}

bool KxModuleUniversal::parse_esign_json(const std::string& text, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign)
{
    static const char* S =
        "virtual bool KxModuleUniversal::parse_esign_json(const string&, std::string&, std::string&, std::string&)";
    json::value value;
    if (!korvanex::module::read_json_object(text, {S}, value))
        return false;
    const json::object& object = value.as_object();
    if (object.empty()) {
        KxLogStream(KxLogLvl::Error) << S << ": json object value is empty" << std::endl;
        return false;
    }
    for (const auto& member : object) {
        const std::string key = korvanex::module::json_key_text(member.key());
        const std::string item = korvanex::module::json_value_text(member.value());
        if (key == "archive_name")
            archive_name = item;
        else if (key == "archive_sign")
            archive_sign = item;
        else if (key == "snapshot_sign")
            snapshot_sign = item;
    }
    return true;
}

bool KxModuleUniversal::write_esign(const std::string& hex, const std::string& path)
{
    static const char* S = "bool KxModuleUniversal::write_esign(const string&, const string&)";
    try {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            std::istringstream pair(hex.substr(i, 2));
            unsigned int byte = 0;
            if (pair >> std::hex >> byte)
                bytes += static_cast<char>(byte & 0xff);
        }
        // The tasks directory may hold what others put there: a link at
        // this name is never followed (it would replace the file it names),
        // and a file that is not the run's is never written over.
        if (!kx_utils_common::write_own_work_file(path, bytes, 0600)) {
            KxLogStream(KxLogLvl::Error) << S << ": can't create: " << path << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << ": " << e.what() << std::endl;
    }
    return false;
}

bool KxModuleUniversal::check_filename_by_esing(const std::string& public_key, const std::string& hash,
                                                const std::string& sign_file, const std::string& file,
                                                bool use_openssl)
{
    static const char* S =
        "bool KxModuleUniversal::check_filename_by_esing(const string&, const string&, const string&, const "
        "string&, bool)";
    try {
        KxLogStream(KxLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << sign_file
                                     << ", public key: " << public_key << std::endl;
        // A name that OpenSSL does not know as a digest fails the check as
        // OpenSSL itself would fail it, without reaching OpenSSL, which
        // could take it for one of its options.
        const bool unknown_digest = use_openssl && !is_usable_digest_name(hash);
        if (unknown_digest)
            KxLogStream(KxLogLvl::Warning) << "OpenSSL knows no digest named " << korvanex::as_quoted(hash)
                                           << "; the file " << korvanex::as_quoted(file)
                                           << " is not given to OpenSSL" << std::endl;
        std::string output;
        const bool verified =
            !unknown_digest &&
            kx_utils_common::execute_command(esign_verify_command(public_key, hash, sign_file, file, use_openssl),
                                             output) == 0 &&
            (!use_openssl || openssl_verified(output));
        if (!verified) {
            KxLogStream(KxLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
            return false;
        }
        KxLogStream(KxLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << ": " << e.what() << std::endl;
    }
    return false;
}
