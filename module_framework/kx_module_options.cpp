// The command line of a module program: the option table, the rules that
// pick the one operation of a run and refuse combinations that make no sense
// for it, the usage text, the properties report, the compression-mode names
// and the resource list of a multi-resource backup (-B).
#include "module_framework/kx_module_universal.h"

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/guarded_file.h"
#include "logging/kx_logger.h"

namespace po = boost::program_options;

namespace {

// The deepest nesting of arrays and objects that a resource list may have.
// The JSON reader descends recursively, so a file of a million opening
// brackets would exhaust the stack; a resource list needs three levels.
constexpr std::size_t kResourceListMaxNesting = 64;

// The deepest nesting of arrays and objects in a JSON text; brackets inside
// strings do not count. Never less than the depth the reader reaches before
// it stops, also for text that is not JSON.
std::size_t json_nesting_depth(const std::string& text) {
    std::size_t depth = 0, deepest = 0;
    // in_string holds between an opening and a closing quote. escaped marks that the previous
    // character inside a string was a backslash, so \" does not end the string.
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            // After a backslash the next character is consumed whatever it is, so an escaped quote
            // or backslash never changes in_string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Only an opening bracket can raise the maximum, so the result is the peak reached,
            // not the depth left at the end of the text.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth zero is ignored rather than wrapping the unsigned
            // counter, so text such as ]][ still reports 1.
            --depth;
        }
    }
    // A string that is never closed hides every later bracket, so only the brackets before it are
    // counted.
    return deepest;
}

// Prefix for some log lines of the option parsing: the -B errors and the exception caught in
// parse_module_options. The other refusal messages are logged without it.
const char* const kParseSignature = "bool KxModuleUniversal::parse_module_options(int, char**, KxModuleOptions&): ";

// True when op equals any member of allowed; an empty list gives false. Each rule uses it to name
// the operations its option may combine with.
bool is_one_of(KxModuleOperations op, std::initializer_list<KxModuleOperations> allowed) {
    return std::find(allowed.begin(), allowed.end(), op) != allowed.end();
}

// The option table; values are written into `opts` when the variables map is
// notified.
po::options_description build_options_description(KxModuleOptions& opts) {
    // The caption is printed by --help. 80 is the line length and 40 the minimum width kept for
    // descriptions when boost formats the table.
    po::options_description desc("Options description", 80, 40);
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&opts.update_config),
         "Update configuration file. Format: '<old config>:<new config>:<update config>' "
         "(Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&opts.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&opts.resource), "Backup a resource")
        ("backup_list,B", po::value<std::string>(&opts.resource),
         "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&opts.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&opts.tmp_operation_directory),
         "Temporary operation directory")
        ("module-params,e", po::value<std::string>(&opts.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&opts.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&opts.key_file), "Key file for the crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&opts.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&opts.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&opts.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<std::uint32_t>(&opts.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&opts.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&opts.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&opts.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&opts.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<std::int32_t>(&opts.compress), "Compress")
        ("granular-list,f", po::value<std::string>(&opts.granular_list), "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&opts.granular_entities),
         "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<std::uint32_t>(&opts.memory_threshold), "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&opts.delete_json),
         "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage",
         "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&opts.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&opts.esign), "Signature json")
        ("client-archive", po::value<std::string>(&opts.archive_name), "Archive name for client restore.");
    // The value slots point into opts, so opts must outlive the variables map, and nothing is
    // written to opts before notify. -b, -B and -A share opts.resource, -r and -R share record_id,
    // and -n and --client-archive share archive_name.
    return desc;
}

// The operations that a command line selects without any other operation:
// the one-shot commands, the backup type, deduplication and capability
// queries.
bool select_exclusive_operation(const po::variables_map& vm, KxModuleOptions& opts) {
    // No option declares a default value, so a count above zero means the option was typed on the
    // command line.
    auto given = [&vm](const char* name) { return vm.count(name) > 0; };
    // op is a reference, so every assignment here changes opts.operation for the rule helpers that
    // run later.
    KxModuleOperations& op = opts.operation;

    // Operations that only a command line without any other operation selects.
    const std::pair<const char*, KxModuleOperations> exclusive[] = {
        {"version", Version},
        {"update-config", UpdateConfig},
        {"list-headers", ListHeaders},
        {"list-all-resource--with-headers", ListAllResourcesWithHeaders},
        {"delete_from_client_defined_storage", DeleteFromClientDefinedStorage},
        {"verify_in_client_defined_storage", VerifyInClientDefinedStorage},
        {"show-backup-options", ShowBackupOptions},
        {"show-module-properties", ShowModuleProperties},
        {"check-client", CheckClient},
        {"list-all-resource", ListAllResources},
    };
    // The whole table is walked, so a second exclusive option anywhere refuses the run. With -V
    // -t, Version is taken first, and check-client then finds op not None and returns false.
    for (const auto& rule : exclusive) {
        if (!given(rule.first)) continue;
        if (op != None) return false;
        op = rule.second;
    }

    // The number of the backup type is kept in backup_type for later rules. -2 -b res gives
    // BackupTypeQuery with backup_type 2 here, and select_data_operation then turns it into
    // Backup.
    const std::pair<const char*, std::uint32_t> backup_types[] = {{"full", 1}, {"incr", 2}, {"diff", 3}};
    for (const auto& rule : backup_types) {
        if (!given(rule.first)) continue;
        // Two backup types, or a backup type after an exclusive operation, are refused.
        if (op != None) return false;
        op = BackupTypeQuery;
        opts.backup_type = rule.second;
    }

    // The deduplication query is accepted only alone. It is checked after the backup types, so -1
    // -D is refused as well.
    if (given("is-dedup-supported")) {
        if (op != None) return false;
        op = DedupQuery;
    }
    // Returns true with op still None when none of these options was given; the later helpers may
    // then choose an operation.
    return true;
}

// The backup and restore operations, each with the value it cannot do
// without; a backup operation may follow a backup type (-1, -2, -3).
bool select_data_operation(const po::variables_map& vm, KxModuleOptions& opts) {
    auto given = [&vm](const char* name) { return vm.count(name) > 0; };
    KxModuleOperations& op = opts.operation;

    // A backup may follow a backup type, and the backup_type chosen there stays with the Backup
    // operation.
    if (given("backup")) {
        if (!is_one_of(op, {None, BackupTypeQuery})) return false;
        op = Backup;
        // The value is checked only after op is set. An empty value such as -b "" refuses the run.
        if (opts.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << "Resource is empty" << std::endl;
            return false;
        }
    }

    // Because -b has already set op to Backup, -b together with -B fails the is_one_of check
    // below.
    if (given("backup_list")) {
        if (!is_one_of(op, {None, BackupTypeQuery})) return false;
        op = BackupList;
        if (opts.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << kParseSignature << "resource is empty" << std::endl;
            return false;
        }
        // The file is read now, during option parsing, so a missing or bad list refuses the run
        // before any work starts. parse_json_file logs its own reason as well.
        if (!opts.resource_list.parse_json_file(opts.resource)) {
            KxLogStream(KxLogLvl::Error) << kParseSignature << "can't parse json file: " << opts.resource
                                         << std::endl;
            return false;
        }
    }

    // Restore takes no backup type: -1 -r id is refused, and so is -r after -b.
    if (given("restore")) {
        if (op != None) return false;
        op = Restore;
        if (opts.record_id.empty()) {
            KxLogStream(KxLogLvl::Error)
                << "You must define restore object, record ID in server mode or archive file for authonomous mode"
                << std::endl;
            return false;
        }
    }

    // -R reads the same record_id as -r. Both cannot be given, because the second finds op already
    // set.
    if (given("apply-replica")) {
        if (op != None) return false;
        op = ApplyReplica;
        if (opts.record_id.empty()) {
            KxLogStream(KxLogLvl::Error) << "Record ID is empty" << std::endl;
            return false;
        }
    }

    // Create replica may follow a backup type, but not -b or -B, which leave op as Backup or
    // BackupList.
    if (given("create-replica")) {
        if (!is_one_of(op, {None, BackupTypeQuery})) return false;
        op = CreateReplica;
        if (opts.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << "Resource is empty" << std::endl;
            return false;
        }
    }
    // Returns true also when no data operation was chosen; op then stays as
    // select_exclusive_operation left it.
    return true;
}

// The options that shape a backup or restore operation (autonomous mode,
// directories, module parameters, compression, restrictions, archiving) or
// select a query when no operation was chosen.
bool apply_mode_options(const po::variables_map& vm, KxModuleOptions& opts) {
    auto given = [&vm](const char* name) { return vm.count(name) > 0; };
    KxModuleOperations& op = opts.operation;

    // --autonomous alone becomes AutonomousQuery. With a backup, list backup or restore it only
    // sets the autonomous flag. After any other operation it is refused.
    if (given("autonomous")) {
        if (op == None) {
            op = AutonomousQuery;
        } else if (is_one_of(op, {Backup, BackupList, Restore})) {
            // media_server was already filled by notify, so -m is caught here whatever its place
            // on the command line.
            if (!opts.media_server.empty()) {
                KxLogStream(KxLogLvl::Error) << "Can't use media server with autonomous mode" << std::endl;
                return false;
            }
            opts.autonomous = true;
        } else {
            return false;
        }
    }

    // For ApplyReplica the -d value is taken as destination_resource, as the usage text lists. For
    // the other four operations it stays in tmp_operation_directory, and with any other operation
    // -d is refused.
    if (given("tmp-operation-directory")) {
        if (op == ApplyReplica)
            opts.destination_resource = opts.tmp_operation_directory;
        else if (!is_one_of(op, {Backup, BackupList, Restore, CreateReplica}))
            return false;
    }

    // Module parameters are accepted for the data operations and the client defined storage
    // commands. Their content is examined only later, by parce_param_string.
    if (given("module-params") &&
        !is_one_of(op, {Backup, BackupList, Restore, CreateReplica, ApplyReplica, DeleteFromClientDefinedStorage,
                        VerifyInClientDefinedStorage}))
        return false;

    if (given("compress")) {
        if (!is_one_of(op, {Backup, BackupList, Restore, CreateReplica, ApplyReplica})) return false;
        // A level outside 1 to 4 is not refused but reset. For example, -z 7 gives compress 1,
        // which compress_mode_str names None.
        if (opts.compress < 1 || opts.compress > 4) opts.compress = 1;
    }

    if (given("local-restrictions")) {
        // Local restrictions combine only with the backup-like operations, not with restore or
        // apply replica.
        if (!is_one_of(op, {Backup, BackupList, CreateReplica})) return false;
        opts.local_restrictions = true;
    }

    // -n is checked only against the operation; leaving it out is not refused here.
    if (given("archive-name") && !is_one_of(op, {Backup, BackupList, CreateReplica})) return false;

    // Alone, -a is the archiving query. With a backup it needs backup_type 1, which is also the
    // default, so -b res -a archives while -2 -b res -a is refused.
    if (given("is-archiving-supported")) {
        if (op == None) {
            op = ArchivingQuery;
        } else if (is_one_of(op, {Backup, BackupList}) && opts.backup_type == 1) {
            opts.archiving_mode = true;
            // The notice goes to standard output, not to the log.
            std::cout << "Archiving mode: the module '" << opts.module_path
                      << "' will delete the resource after the task is completed" << std::endl;
        } else {
            return false;
        }
    }
    return true;
}

// The options of the run's peers and extras: the reference snapshot, the
// media server and task, granular restore, the signature and the restore
// parameters query.
bool apply_peer_options(const po::variables_map& vm, KxModuleOptions& opts) {
    auto given = [&vm](const char* name) { return vm.count(name) > 0; };
    KxModuleOperations& op = opts.operation;

    // A reference snapshot is accepted only for incremental or differential backup. Since
    // backup_type defaults to 1, -b res -s snap without -2 or -3 is refused.
    if (given("reference-snapshot")) {
        if (!is_one_of(op, {Backup, BackupList})) return false;
        if (opts.backup_type == 1) {
            KxLogStream(KxLogLvl::Error) << "Reference snapshot cannot be defined for full backup." << std::endl;
            return false;
        }
    }

    // apply_mode_options already refused --autonomous with a non-empty media server. This check
    // also catches -m "" together with --autonomous, where media_server is empty.
    if (given("media-server")) {
        if (!is_one_of(op, {Backup, BackupList, Restore, CreateReplica, ApplyReplica})) return false;
        if (opts.autonomous) {
            KxLogStream(KxLogLvl::Error) << "Can't use a media server with autonomous mode" << std::endl;
            return false;
        }
    }

    // For the data operations, a task ID needs a peer: a media server or autonomous mode. The
    // client defined storage commands take it alone. Any other operation is refused with its
    // numeric code; for example, -V -T x logs "Operation 14".
    if (given("task-id")) {
        if (is_one_of(op, {Backup, BackupList, Restore, CreateReplica, ApplyReplica})) {
            if (opts.media_server.empty() && !opts.autonomous) {
                KxLogStream(KxLogLvl::Error) << "You must define media-server before task ID" << std::endl;
                return false;
            }
        } else if (!is_one_of(op, {DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage})) {
            KxLogStream(KxLogLvl::Error) << "Operation " << static_cast<std::uint32_t>(op)
                                         << " incompatible with task ID" << std::endl;
            return false;
        }
    }

    // A granular list requires restore as the operation. The log text ends with both a newline and
    // endl.
    if (given("granular-list") && op != Restore) {
        KxLogStream(KxLogLvl::Error) << "The '-r' option must also be specified for granular restore\n"
                                     << std::endl;
        return false;
    }

    // --dgst with any other operation, or with none, is accepted and ignored.
    if (given("dgst") && is_one_of(op, {Backup, BackupList, CreateReplica})) opts.sign_backup = true;

    if (given("restore-parameters")) {
        // This rule runs last, so op != None refuses -o together with any operation chosen above.
        if (op != None) return false;
        op = RestoreParameters;
    }
    return true;
}

// The operation rules, examined in their fixed order whatever the order of
// the options on the command line. False refuses the command line; the
// refusal's message, where it has one, is already logged.
bool apply_operation_rules(const po::variables_map& vm, KxModuleOptions& opts) {
    // The helpers must run in this order, because each reads op as the earlier ones left it; for
    // example, apply_mode_options needs the Backup set by select_data_operation. The chain stops
    // at the first refusal and leaves opts partly filled.
    if (!select_exclusive_operation(vm, opts) || !select_data_operation(vm, opts) || !apply_mode_options(vm, opts) ||
        !apply_peer_options(vm, opts))
        return false;
    // need_esign is accepted with any operation and never refuses.
    if (vm.count("need_esign") > 0) opts.need_esign = true;
    return true;
}

}  // namespace

// Also returns true after --help, with operation still None, so a caller tells help from a run by
// the operation.
bool KxModuleUniversal::parse_module_options(int argc, char** argv, KxModuleOptions& opts) {
    // A process may be started with no argv[0] at all; its path is then empty.
    opts.module_path = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    // A bare program name prints the usage and refuses, whereas --help prints it and succeeds.
    if (argc <= 1) {
        usage(opts.module_path);
        return false;
    }
    try {
        po::options_description desc = build_options_description(opts);
        po::variables_map vm;
        // store converts each value and throws for an unknown option, a missing value or a bad
        // number such as -p abc. notify then writes the converted values into the fields of opts
        // bound in the table.
        po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
        po::notify(vm);

        // --help wins over every other option, and no rule runs.
        if (vm.count("help")) {
            usage(opts.module_path);
            std::cout << desc << std::endl;
            return true;
        }
        // Where the failing rule logs a message, the refusal has already been logged by it.
        if (!apply_operation_rules(vm, opts)) return false;
        // Runs only after the rules accept. An exception from it, such as a number that stoi
        // cannot read, also lands in the catch below and refuses the command line.
        parce_param_string();
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kParseSignature << e.what() << std::endl;
        return false;
    }
}

// Prints the version, the program path and the fixed usage lines, then calls usage_custom for text
// specific to the module.
void KxModuleUniversal::usage(const std::string& module_path) {
    std::ostream& out = std::cout;
    out << "\n";
    out << "Version: " << get_full_module_version() << "\n";
    out << "Usage: " << module_path << "\n";
    // This fixed text is separate from the boost option table that --help prints after it.
    static const char* const lines[] = {
        "       -V (show version)",
        "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
        "       -1 (Full backup supported? It returns 0 if yes)",
        "       -2 (Incremental backup supported? It returns 0 if yes)",
        "       -3 (Differential backup supported? It returns 0 if yes)",
        "       -D (Is client-side deduplication supported? It returns 0 if yes",
        "       -a (Does module support archiving? It returns 0 if yes",
        "       -h (this message)",
        "       -c (list header labels if module is not browsable)",
        "       -l (list all resources at this client without headers if module is not browsable)",
        "       -L (list all resources at this client with headers if module is not browsable)",
        "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server "
        "-T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] "
        "(create full backup or make archiving with -a option )",
        "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
        "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] "
        "[ -p parallelism ] (create incremental backup)",
        "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
        "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] "
        "[ -p parallelism ] (create differential backup)",
        "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] "
        "[ -p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
        "       -t (check the ability to run the module on this client)",
        "       --show-backup-options (show supported module special backup options)",
        "       --show-module-properties",
        "       -o (List restore options)",
        "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
        "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
        "       Remote replication: ",
        "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory "
        "-m media_server -T task_id -n archive_name [ -p parallelism ] (create replica) ",
        "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource "
        "-m media_server [ -p parallelism ] (apply remote replica)",
    };
    for (const char* line : lines) out << line << "\n";
    out.flush();
    // usage_custom runs after the flush, so its output follows the common lines.
    usage_custom();
}

// Reports the capability flags of options, one labelled line each, padded so the colons align. The
// last line, the restriction list path, has no newline, and the stream is returned so the caller
// can end or extend it.
std::ostream& KxModuleUniversal::module_properties() {
    std::ostream& out = std::cout;
    auto flag = [](bool value) { return value ? "true" : "false"; };
    out << "Module properties:\n\n";
    out << "Only one data source backup operation is allowed at one time       : "
        << flag(options.one_backup_at_a_time) << "\n";
    out << "Does the module support working in the client's autonomous mode    : "
        << flag(options.supports_autonomous) << "\n";
    out << "Does the module support incremental backup                         : "
        << flag(options.supports_incremental) << "\n";
    out << "Does the module support differential backup                        : "
        << flag(options.supports_differential) << "\n";
    out << "Does this module support deduplication                             : "
        << flag(options.supports_deduplication) << "\n";
    out << "Does this module support archiving                                 : "
        << flag(options.supports_archiving) << "\n";
    out << "Location of the restriction list                                   : "
        << options.restriction_list_path;
    out.flush();
    return out;
}

// Maps the -z levels 1 to 4 to names. Any other value, such as 0 or 5, gives a message containing
// the number instead of throwing.
std::string KxModuleUniversal::compress_mode_str(unsigned int mode) {
    switch (mode) {
        case 1: return "None";
        case 2: return "fast";
        case 3: return "optimal";
        case 4: return "best";
        default: return "Wrong or deprecated compression type: " + std::to_string(mode);
    }
}

void ResourceList::clear() { resources.clear(); }

bool ResourceList::is_empty() const { return resources.empty(); }

bool ResourceList::parse_json_file(const std::string& path) {
    static const char* const signature = "bool ResourceList::parse_json_file(const string&): ";
    // Every failure below happens before any path is stored, so a refused file leaves resources
    // empty.
    clear();
    try {
        // exists may throw filesystem_error, which is caught at the end of the method.
        if (!boost::filesystem::exists(path)) {
            KxLogStream(KxLogLvl::Error) << signature << "resource list file does not exist: " << path << std::endl;
            return false;
        }
        // Only a regular file of a bounded size is read: a FIFO or a device
        // named by -B would hold the run or never end.
        std::string text;
        // read_guarded_file fills text and reports through GuardedRead. Any result but Read, such
        // as a file larger than kMaxListFileSize, refuses the file with its reason.
        const auto read = kx_utils_common::read_guarded_file(path, kx_utils_common::kMaxListFileSize, text);
        if (read != kx_utils_common::GuardedRead::Read) {
            KxLogStream(KxLogLvl::Error) << signature << "unable to read the resource list file: " << path << ": "
                                         << kx_utils_common::guarded_read_reason(read, kx_utils_common::kMaxListFileSize)
                                         << std::endl;
            return false;
        }
        // The depth is checked before the recursive reader runs. Throwing json_parser_error lets
        // the same handler log it as a parse error.
        if (json_nesting_depth(text) > kResourceListMaxNesting)
            throw boost::property_tree::json_parser_error(
                "arrays and objects nested deeper than " + std::to_string(kResourceListMaxNesting), path, 0);
        // For [{"path":"/a"},{"path":"/b","x":1}] the loop below stores /a then /b, and
        // {"r":{"path":"/c"}} stores /c. Top-level scalars have no members and add nothing, and
        // duplicates are kept in order.
        boost::property_tree::ptree document;
        // The JSON is read from the checked text rather than reopened from path, so the depth test
        // and the parse see the same bytes.
        std::istringstream in(text);
        try {
            boost::property_tree::read_json(in, document);
        } catch (const boost::property_tree::json_parser_error& e) {
            // Named by the file, as a read from the path names it.
            throw boost::property_tree::json_parser_error(e.message(), path, e.line());
        }
        // Only the second level is read: the members named "path" of every
        // element (array) or member (object) of the document.
        for (const auto& element : document)
            for (const auto& member : element.second)
                if (member.first == "path") resources.push_back(member.second.get_value<std::string>());
    } catch (const boost::property_tree::json_parser_error& e) {
        KxLogStream(KxLogLvl::Error) << signature << "json parser error: " << e.what() << std::endl;
        return false;
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << signature << "filesystem error: " << e.what() << std::endl;
        return false;
    }
    // An empty list still counts as success and is only warned about; the caller can see it
    // through is_empty.
    if (resources.empty())
        KxLogStream(KxLogLvl::Warning) << signature << "there is no any resource in json file: " << path << std::endl;
    return true;
}
