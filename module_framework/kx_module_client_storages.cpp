// Client-defined storages of a task.
//
// The product's client leaves two files in the task directory: the task
// secret and the methods file, whose records (one JSON object a line, the
// whole file encrypted with Kuznyechik in counter mode under a key derived
// from the secret) describe where the task's archives are kept. This unit
// loads those records, chooses the storage the run works with, splits
// client-defined archive names ("local-directory:12@name") and reads the JSON
// of the deletion request.
//
// The decrypted records may hold access settings of the storage (an S3
// object, for example), so they never reach a log line: messages name a
// record by its position in the file and its length.
#include "module_framework/kx_module_universal.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>

#include <boost/algorithm/string/erase.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "crypto/ctr.h"
#include "crypto/kuznyechik.h"
#include "logging/kx_logger.h"
#include "module_framework/json_object.h"

namespace fs = boost::filesystem;
namespace json = boost::json;
using korvanex::module::json_key_text;
using korvanex::module::json_value_text;
using korvanex::module::read_json_object;
using kx_utils_common::GuardedRead;
using kx_utils_common::guarded_read_reason;
using kx_utils_common::kMaxListFileSize;
using kx_utils_common::kMaxSmallFileSize;
using kx_utils_common::read_guarded_file;

namespace {

// Appended straight to the task ID, with no separator, to name the methods file: task ID "7" gives
// kx_tasks_directory followed by "7.client_defined_storages".
constexpr const char* kMethodsFileSuffix = ".client_defined_storages";
// The counter block of the methods file starts with the first kIvLength
// characters of this constant; the rest of the block is zero.
constexpr const char kMethodsIv[] = "qTz84!k#Wm2@pLr";
// Only this many leading bytes of kMethodsIv are handed to the counter mode's init as its IV.
constexpr std::size_t kMethodsIvLength = 2;
// Kuznyechik takes a 256-bit key; the task secret is cut or zero-padded to this size.
constexpr std::size_t kMethodsKeyLength = 32;

// "record 2 (57 bytes)": how messages name a decrypted record.
std::string record_label(std::size_t position, const std::string& record)
{
    // Only the position and the length go into the label, so that no byte of a decrypted record,
    // which may hold storage access settings, reaches a log line.
    return "record " + std::to_string(position) + " (" + std::to_string(record.size()) + " bytes)";
}

}  // namespace

// Drops every double-quote character and keeps the rest in order: the text a"b"c becomes abc, and
// text without quotes comes back unchanged.
std::string korvanex::module::without_double_quotes(std::string text)
{
    boost::algorithm::erase_all(text, "\"");
    return text;
}

// The path is kx_tasks_directory, then the task ID, then the suffix.
std::string KxModuleUniversal::client_defined_storages_methods_file(const std::string& task_id)
{
    return std::string(kx_tasks_directory) + task_id + kMethodsFileSuffix;
}

// Counter mode produces exactly as many bytes as it is given, so plain starts at the ciphertext's
// size and is then cut at its first NUL byte.
std::string KxModuleUniversal::decrypt_client_defined_storages(const std::string& secret,
                                                                const std::string& ciphertext)
{
    // Key: the secret's bytes, cut or zero-extended to the cipher's 32 bytes.
    unsigned char key[kMethodsKeyLength] = {};
    // With the secret "abc", key[0..2] are 'a', 'b', 'c' and the other 29 bytes stay zero; bytes
    // past the 32nd are ignored.
    for (std::size_t i = 0; i < secret.size() && i < kMethodsKeyLength; ++i)
        key[i] = static_cast<unsigned char>(secret[i]);
    std::string plain(ciphertext.size(), '\0');
    {
        // The cipher object lives only inside this block, and the key buffer is zeroed right after
        // it.
        cppcrypto::ctr mode(cppcrypto::kuznyechik{});
        mode.init(key, sizeof key, reinterpret_cast<const unsigned char*>(kMethodsIv), kMethodsIvLength);
        mode.decrypt(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(),
                     reinterpret_cast<unsigned char*>(&plain[0]));
    }
    for (auto& byte : key)
        byte = 0;
    // Everything from the first NUL on is dropped, so the JSON lines end at that byte.
    const auto end = plain.find('\0');
    if (end != std::string::npos)
        plain.resize(end);
    return plain;
}

// The task ID checks here only log; the path is returned in every case, and
// load_client_defined_storages checks the ID before calling this.
std::string KxModuleUniversal::get_task_secret()
{
    if (options.task_id.empty())
        KxLogStream(KxLogLvl::Error) << "Task ID is empty" << std::endl;
    else if (!is_single_path_component(options.task_id))
        KxLogStream(KxLogLvl::Error) << "Task ID is not a single path component" << std::endl;
    // Here a "/" is put between the directory and the file name, unlike in the methods file path.
    return std::string(kx_tasks_directory) + "/task_secret_" + options.task_id;
}

// True means the run can go on: no task ID, a secret file that cannot be opened, an empty secret,
// a missing methods file, or records loaded. False means the task ID or the secret file is missing
// or bad, a guarded read failed, or an exception was thrown. Valid records are appended to
// client_defined_storages.
bool KxModuleUniversal::load_client_defined_storages()
{
    static const char* S = "bool KxModuleUniversal::load_client_defined_storages()";
    // Without a task ID there is no secret or methods file to name, so nothing is loaded and the
    // run goes on.
    if (options.task_id.empty()) {
        KxLogStream(KxLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
        return true;
    }
    try {
        // The task id names files: it must not lead out of the task directory.
        if (!is_single_path_component(options.task_id)) {
            KxLogStream(KxLogLvl::Error) << S << ": task id is not a single path component: "
                                         << korvanex::as_quoted(options.task_id) << std::endl;
            return false;
        }
        const std::string secret_file = get_task_secret();
        KxLogStream(KxLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
        // A secret file that is missing is refused outright, while one that exists but cannot be
        // opened is only logged and the run goes on.
        if (!fs::exists(secret_file)) {
            KxLogStream(KxLogLvl::Error) << S << ": task secret file doesn't exist: " << secret_file << std::endl;
            return false;
        }
        std::string secret;
        {
            // Only a regular file of a bounded size is read: a FIFO there
            // would hold the run (and the data mover, which is handed the
            // same path) for ever.
            std::string content;
            const auto read = read_guarded_file(secret_file, kMaxSmallFileSize, content);
            // Missing can still come back here if the file disappears between the exists check and
            // the read.
            if (read == GuardedRead::CannotOpen || read == GuardedRead::Missing) {
                KxLogStream(KxLogLvl::Error) << S << ": can't open task secret file: " << secret_file << std::endl;
                return true;
            }
            if (read != GuardedRead::Read) {
                KxLogStream(KxLogLvl::Error) << S << ": can't read task secret file: " << secret_file << ": "
                                             << guarded_read_reason(read, kMaxSmallFileSize) << std::endl;
                return false;
            }
            // Only the first line is the secret: with "k1\nrest", the secret is "k1"; a file
            // without a newline is taken whole.
            secret = content.substr(0, content.find('\n'));
            std::fill(content.begin(), content.end(), '\0');
        }
        // With an empty secret nothing is decrypted, and the run goes on with no storages loaded.
        if (secret.empty()) {
            KxLogStream(KxLogLvl::Error) << S << ": task secret is empty" << std::endl;
            return true;
        }
        const std::string methods_file = client_defined_storages_methods_file(options.task_id);
        // A task without a methods file has no client-defined storages; that is not an error.
        if (!fs::exists(methods_file))
            return true;
        std::string ciphertext;
        const auto read = read_guarded_file(methods_file, kMaxListFileSize, ciphertext);
        if (read == GuardedRead::CannotOpen || read == GuardedRead::Missing) {
            KxLogStream(KxLogLvl::Error) << S << ": can't open: " << methods_file << std::endl;
            return true;
        }
        if (read != GuardedRead::Read) {
            KxLogStream(KxLogLvl::Error) << S << ": read error from " << methods_file << ": "
                                         << guarded_read_reason(read, kMaxListFileSize) << std::endl;
            return false;
        }
        KxLogStream(KxLogLvl::Debug) << "Found the file of methods: " << methods_file
                                     << ", size: " << ciphertext.size() << std::endl;
        // The secret is wiped as soon as the key has been derived from it and the text decrypted.
        std::string plain = decrypt_client_defined_storages(secret, ciphertext);
        std::fill(secret.begin(), secret.end(), '\0');

        // Records are appended, so storages from an earlier load stay in the list; plain is wiped
        // once they are parsed.
        add_client_defined_storage_records(plain, client_defined_storages);
        std::fill(plain.begin(), plain.end(), '\0');
        if (!client_defined_storages.empty())
            KxLogStream(KxLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                         << client_defined_storages.size() << std::endl;
        else
            KxLogStream(KxLogLvl::Debug) << client_defined_storages.size()
                                         << " methods of access to client defined storage loaded" << std::endl;
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << ": " << e.what() << std::endl;
    }
    return false;
}

// Each non-empty line is one JSON record; a record that fails to parse is logged and left out, and
// the others are still added.
void KxModuleUniversal::add_client_defined_storage_records(const std::string& plain,
                                                           std::vector<ClientDefinedStorageInfo>& storages)
{
    std::istringstream lines(plain);
    std::string record;
    std::size_t position = 0;
    // Blank lines are skipped without being counted, so with "A\n\nB", A is record 1 and B is
    // record 2.
    while (std::getline(lines, record, '\n')) {
        if (record.empty())
            continue;
        // The position goes up before the record is parsed, so a rejected record still uses its
        // number and later labels keep matching lines in the file.
        ++position;
        ClientDefinedStorageInfo info;
        if (split_client_defined_storage_record(record, info, position))
            storages.push_back(info);
    }
    std::fill(record.begin(), record.end(), '\0');
}

// Without a position, messages label the record as "record 0".
bool KxModuleUniversal::split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info)
{
    return split_client_defined_storage_record(record, info, 0);
}

// A record must be an object with an integer "id" and an object "method"; its storage type comes
// from the method's members.
bool KxModuleUniversal::split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info,
                                                            std::size_t position)
{
    static const char* S =
        "static bool KxModuleUniversal::split_client_defined_storage_record(const string&, "
        "KxModuleUniversal::ClientDefinedStorageInfo&)";
    const std::string label = record_label(position, record);
    json::value value;
    if (!read_json_object(record, {S, ": ", &label}, value))
        return false;
    const json::object& object = value.as_object();
    const json::value* id = object.if_contains("id");
    const json::value* method = object.if_contains("method");
    if (id == nullptr || method == nullptr) {
        KxLogStream(KxLogLvl::Error) << S << ": storage record format is invalid: " << label << std::endl;
        return false;
    }
    // A JSON number that is fractional, or too large for int64, fails this check and the record is
    // refused.
    if (!id->is_int64()) {
        KxLogStream(KxLogLvl::Error) << S << ": id is not a number: " << label << std::endl;
        return false;
    }
    if (!method->is_object()) {
        KxLogStream(KxLogLvl::Error) << S << ": method is not an object" << std::endl;
        return false;
    }
    // The low 32 bits of the JSON integer.
    info.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(id->as_int64())));
    const json::object& methods = method->as_object();
    // An empty method object, as in {"id":3,"method":{}}, selects the module's default storage
    // with an empty path.
    if (methods.empty()) {
        info.type = korvanex::module::DefaultStorage;
        info.path.clear();
        return true;
    }
    // The first member keyed "local-directory" or "s3" decides the type, in the object's member
    // order; members with other keys are passed over.
    for (const auto& member : methods) {
        const std::string key = json_key_text(member.key());
        if (key == "local-directory") {
            info.type = korvanex::module::LocalDirectoryStorage;
            info.path = json_value_text(member.value());
            return true;
        }
        // For S3 the path holds the member's value serialized back to JSON text, such as the
        // settings object, and not a file-system path.
        if (key == "s3") {
            info.type = korvanex::module::S3Storage;
            info.path = json::serialize(member.value());
            return true;
        }
    }
    KxLogStream(KxLogLvl::Error) << S << ": can't parse client defined storage json string: " << label << std::endl;
    return false;
}

bool KxModuleUniversal::check_supported_client_defined_storage(int)
{
    return false;
}

// With no records this returns true and nothing changes. Otherwise the records are tried in order:
// a local directory that is missing or is not a directory moves on to the next record, and the
// first usable local directory or default storage sets the mode to autonomous and returns. Any
// other outcome returns false.
bool KxModuleUniversal::client_defined_storage_prepare()
{
    static const char* S = "bool KxModuleUniversal::client_defined_storage_prepare()";
    if (client_defined_storages.empty()) {
        KxLogStream(KxLogLvl::Warning) << S << "No client defined storage" << std::endl;
        return true;
    }
    // Each record is looked at through a copy of it.
    for (ClientDefinedStorageInfo storage : client_defined_storages) {
        // An unsupported type stops the whole selection, not just this record.
        if (!check_supported_client_defined_storage(storage.type)) {
            KxLogStream(KxLogLvl::Info) << "The module doesn't support client defined storage type: "
                                        << storage.type << std::endl;
            return false;
        }
        // These are set for each record that is tried, so after a skipped directory they still
        // hold that record's values.
        client_defined_storage_id = storage.id;
        client_defined_storage_type = storage.type;
        if (storage.type == korvanex::module::LocalDirectoryStorage) {
            KxLogStream(KxLogLvl::Info) << "Use client defined storage '" << "local-directory" << "'@"
                                        << storage.path << std::endl;
            if (!fs::exists(storage.path)) {
                KxLogStream(KxLogLvl::Error) << storage.path << " doen't exist" << std::endl;
                continue;
            }
            if (!fs::is_directory(storage.path)) {
                KxLogStream(KxLogLvl::Error) << storage.path << " is not a directory" << std::endl;
                continue;
            }
            // A restore keeps its own temporary directory; every other operation works inside the
            // storage directory.
            if (options.operation != Restore)
                options.tmp_operation_directory = storage.path;
            if (!options.supports_autonomous) {
                KxLogStream(KxLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                             << std::endl;
                return false;
            }
            options.autonomous = true;
            ClientDefinedArchiveInfo archive;
            // Archive names in the client-defined form, such as "local-directory:12@snap", are cut
            // down to the part after "@" ("snap"), and a name that does not split is kept as it
            // is.
            switch (options.operation) {
            case Backup:
                if (!options.remote_host.empty()) {
                    KxLogStream(KxLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                                << std::endl;
                    options.remote_host.clear();
                }
                if (!options.reference_snapshot.empty() &&
                    split_client_defined_archive_name(options.reference_snapshot, archive)) {
                    options.reference_snapshot = archive.name;
                    KxLogStream(KxLogLvl::Info) << "Rename reference snapshot to: " << options.reference_snapshot
                                                << std::endl;
                }
                break;
            case Restore:
                if (!options.meta_file.empty() && split_client_defined_archive_name(options.meta_file, archive)) {
                    options.meta_file = archive.name;
                    KxLogStream(KxLogLvl::Info) << "Rename snapshot to: " << options.meta_file << std::endl;
                }
                break;
            case DeleteFromClientDefinedStorage:
            case VerifyInClientDefinedStorage:
                break;
            default:
                KxLogStream(KxLogLvl::Info) << S << ", line: " << __LINE__
                                            << ": unsupported operation: " << options.operation << std::endl;
                return false;
            }
            return true;
        }
        // The default storage needs no path check and no renaming; it only switches the module to
        // autonomous mode.
        if (storage.type == korvanex::module::DefaultStorage) {
            KxLogStream(KxLogLvl::Info) << S << " Using module default storage." << std::endl;
            options.autonomous = true;
            return true;
        }
        KxLogStream(KxLogLvl::Error) << S << ": unsupported client defined storage type: " << storage.type
                                     << std::endl;
        return false;
    }
    // Reached when every record was a local directory that could not be used.
    KxLogStream(KxLogLvl::Error) << "There is no good client defined storage" << std::endl;
    return false;
}

// The prefix and one separator character are skipped before the ID: "local-directory:12@name"
// reads 12 from offset 16 and takes "name" after the "@", so it returns true. A name with no "@",
// or with nothing after it, returns false.
bool KxModuleUniversal::split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& info)
{
    std::size_t id_position = 0;
    // The checks run in this order, and any name that starts with "s3", such as "s3x", counts as
    // S3.
    if (name.compare(0, 15, "local-directory") == 0 && name.size() >= 15) {
        info.type = korvanex::module::LocalDirectoryStorage;
        id_position = 16;
    } else if (name.compare(0, 7, "default") == 0 && name.size() >= 7) {
        info.type = korvanex::module::DefaultStorage;
        id_position = 8;
    } else if (name.compare(0, 2, "s3") == 0 && name.size() >= 2) {
        info.type = korvanex::module::S3Storage;
        id_position = 3;
    } else {
        return false;
    }
    // A bare prefix is refused: "local-directory" (15 characters) or "local-directory:" (16) leave
    // nothing to read an ID from.
    if (name.size() <= id_position)
        return false;
    // A decimal integer with optional leading blanks and sign, as stream
    // extraction reads it; a failure or an overflow refuses the name.
    std::istringstream in(name.substr(id_position));
    int id = 0;
    if (!(in >> id))
        return false;
    info.id = id;
    // The "@" is searched for from the ID's start, so any text between the digits and the "@" is
    // ignored: "s3:5abc@x" gives ID 5 and name "x".
    const auto at = name.find('@', id_position);
    info.name = at == std::string::npos ? std::string() : name.substr(at + 1);
    return !info.name.empty();
}

// An empty object gives one default-storage entry with empty text. Otherwise each member's value
// names a type with a one-character separator: "local-directory:/d" gives (local directory, "/d")
// and "s3:b" gives (S3, "b"). Keys are only logged.
bool KxModuleUniversal::parse_json_of_client_defined_storage(const std::string& text,
                                                             std::vector<std::pair<int, std::string>>& out)
{
    static const char* S =
        "bool KxModuleUniversal::parse_json_of_client_defined_storage(const string&, std::vector<std::pair<int, "
        "std::__cxx11::basic_string<char> > >&)";
    json::value value;
    if (!read_json_object(text, {S, ": exception: "}, value))
        return false;
    const json::object& object = value.as_object();
    if (object.empty()) {
        out.emplace_back(korvanex::module::DefaultStorage, std::string());
        return true;
    }
    // Empty values are skipped and unknown types are logged; neither stops the parse, and the
    // result is still true.
    for (const auto& member : object) {
        const std::string key = json_key_text(member.key());
        const std::string item = json_value_text(member.value());
        KxLogStream(KxLogLvl::Debug) << "Key: " << key << ", value: " << item << std::endl;
        if (item.empty())
            continue;
        // A value that is exactly "local-directory", or that has nothing past the separator, gives
        // an empty text.
        if (item.compare(0, 15, "local-directory") == 0) {
            out.emplace_back(korvanex::module::LocalDirectoryStorage, item.size() > 16 ? item.substr(16) : "");
        } else if (item.compare(0, 2, "s3") == 0) {
            out.emplace_back(korvanex::module::S3Storage, item.size() > 3 ? item.substr(3) : "");
        } else {
            KxLogStream(KxLogLvl::Error) << S << ": wrong client defined storage type here: " << item << std::endl;
        }
    }
    return true;
}

// Deletion is only logged here: each archive's type number and text go out as a warning, and the
// result is true whatever the list holds.
bool KxModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> archives)
{
    KxLogStream(KxLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
    for (const auto& archive : archives)
        KxLogStream(KxLogLvl::Warning) << "Type: " << archive.first << " " << archive.second << std::endl;
    return true;
}
