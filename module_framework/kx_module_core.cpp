// Construction, init and the operation dispatch of a module run: init reads
// the command line, run performs the one operation it selected and maps the
// outcome to the program's exit code.
#include "module_framework/kx_module_universal.h"

#include <unistd.h>

#include <iostream>

#include <boost/filesystem.hpp>

#include "common/korvanex_common.h"
#include "common/kx_version.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/kx_module_signal_handler.h"
#include "os_snapshot/os_snapshot.h"

namespace {

const char* const kRunSignature = "unsigned int KxModuleUniversal::run()";
// Logged when an operation that needs the module configuration cannot load it.
const char* const kConfigNotLoaded = "Unable to load configuration from config file.";

}  // namespace

// Options are copied in before init_kxfd_flags runs; init later overwrites them from the command
// line.
KxModuleUniversal::KxModuleUniversal(const KxModuleOptions& opts) : options(opts) { init_kxfd_flags(); }

KxModuleUniversal::~KxModuleUniversal() {
    // The default handling of the signals comes back before anything else of
    // the module goes away.
    signal_handler.reset();
}

bool KxModuleUniversal::init(int argc, char** argv) {
    // The handler is installed first, so it is already in place when option parsing fails.
    signal_handler = KxModuleSignalHandler::init(this);
    if (!parse_module_options(argc, argv, options)) return false;
    client_tmp_operation_directory = options.tmp_operation_directory;

    const KxModuleOperations op = options.operation;
    // Only these four operations use client defined storages. Every other operation finishes init
    // here.
    if (op != Backup && op != Restore && op != DeleteFromClientDefinedStorage && op != VerifyInClientDefinedStorage)
        return true;
    // A need_esign run only answers a query in run, so no storages are loaded for it.
    if (options.need_esign) return true;

    if (!load_client_defined_storages()) {
        KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::init(int, char**): Can't load cliend defined storages info"
                                     << std::endl;
        return false;
    }
    // With no client defined storages there is nothing to prepare, and init succeeds.
    if (client_defined_storages.empty()) return true;
    if (client_defined_storage_prepare()) return true;
    KxLogStream(KxLogLvl::Error)
        << "bool KxModuleUniversal::init(int, char**): can't prepare the module to work with client defined storage"
        << std::endl;
    return false;
}

unsigned int KxModuleUniversal::run() {
    try {
        // A need_esign run performs no operation. It exits kExitOk when the selected operation
        // needs an e-signature, and kExitUsage otherwise.
        if (options.need_esign) return need_esign_for_operation(options.operation) ? kExitOk : kExitUsage;

        const KxModuleOperations op = options.operation;
        // The PID line is printed only for backup, restore and replica operations.
        if (op == Backup || op == BackupList || op == Restore || op == CreateReplica || op == ApplyReplica)
            kx_print("MODULE PID:" + std::to_string(getpid()) + "\n");
        return run_operation(op);
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kRunSignature << ": filesystem error: " << e.what() << std::endl;
        return kExitUnexpected;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRunSignature << ": Database error: " << e.what() << std::endl;
        return kExitUnexpected;
    }
}

// Operations that touch the protected system or the task read the module
// configuration first.
bool KxModuleUniversal::module_config_loaded() {
    if (load_module_config()) return true;
    KxLogStream(KxLogLvl::Error) << kConfigNotLoaded << std::endl;
    return false;
}

// Maps the one selected operation to an exit code. Operations that touch the protected system read
// the module configuration first and return kExitSetup when it cannot be loaded.
unsigned int KxModuleUniversal::run_operation(KxModuleOperations op) {
    switch (op) {
        case None:
            return kExitNoOperation;
        case CheckClient:
            if (!module_config_loaded()) return kExitSetup;
            return static_cast<unsigned int>(check_client(true));
        case UpdateConfig:
            // A failed configuration upgrade exits with kExitNoOperation, not a setup code.
            return upgrade_config() ? kExitOk : kExitNoOperation;
        case ListAllResources:
            if (!module_config_loaded()) return kExitSetup;
            return static_cast<unsigned int>(list_all_resources());
        case ListAllResourcesWithHeaders:
            if (!module_config_loaded()) return kExitSetup;
            return static_cast<unsigned int>(list_all_resources_with_header_labels());
        case ListHeaders:
            if (!module_config_loaded()) return kExitSetup;
            return static_cast<unsigned int>(list_header_labels());
        case BackupTypeQuery:
            return answer_backup_type_query();
        case DedupQuery:
            return options.supports_deduplication ? kExitOk : kExitNoDeduplication;
        case ArchivingQuery:
            return options.supports_archiving ? kExitOk : kExitNoArchiving;
        case Backup:
        case BackupList:
        case CreateReplica:
            return run_backup_operation();
        case Restore:
        case ApplyReplica:
            return run_restore_operation();
        case Version:
            std::cout << korvanex::version_current << std::endl;
            return kExitOk;
        case ShowBackupOptions:
            autonomous_options();
            return kExitOk;
        case AutonomousQuery:
            return options.supports_autonomous ? kExitOk : kExitUsage;
        case ShowModuleProperties:
            module_properties();
            return kExitOk;
        case RestoreParameters:
            list_restore_parameters();
            return kExitOk;
        case DeleteFromClientDefinedStorage:
            if (!module_config_loaded()) return kExitSetup;
            return run_delete_operation();
        case VerifyInClientDefinedStorage:
            if (!module_config_loaded()) return kExitSetup;
            return run_verify_operation();
    }
    // Reached only for a value outside the enumeration, since every listed case returns.
    return kExitNoOperation;  // a value outside the enumeration
}

// Full backup (type 1) is always accepted. Incremental and differential depend on the module's
// support flags, and any other type is rejected.
unsigned int KxModuleUniversal::answer_backup_type_query() {
    switch (options.backup_type) {
        case 1:
            return kExitOk;
        case 2:
            if (options.supports_incremental) return kExitOk;
            KxLogStream(KxLogLvl::Error) << kRunSignature << ": incremental backup is not supported by module "
                                         << options.module_path << std::endl;
            return kExitBackupTypeUnsupported;
        case 3:
            if (options.supports_differential) return kExitOk;
            KxLogStream(KxLogLvl::Error) << kRunSignature << ": differential backup is not supported by module "
                                         << options.module_path << std::endl;
            return kExitBackupTypeUnsupported;
        default:
            KxLogStream(KxLogLvl::Error) << kRunSignature << ": unknown backup type!" << std::endl;
            return kExitBackupTypeUnsupported;
    }
}

unsigned int KxModuleUniversal::run_delete_operation() {
    // An empty JSON is a usage error; JSON that cannot be parsed is a storage error.
    if (options.delete_json.empty()) {
        KxLogStream(KxLogLvl::Error) << "Empty json content" << std::endl;
        return kExitUsage;
    }
    std::vector<std::pair<int, std::string>> pairs;
    if (!parse_json_of_client_defined_storage(options.delete_json, pairs)) {
        KxLogStream(KxLogLvl::Error) << kRunSignature << ": can't parse json" << std::endl;
        return kExitClientDefinedStorage;
    }
    // The deletion runs inside the unpacked snapshot. Capturing pairs by reference relies on the
    // lambda being called before this method returns.
    return run_with_unpacked_snapshot_file([this, &pairs]() {
        return delete_from_client_defined_storage(pairs) ? kExitOk : kExitClientDefinedStorage;
    });
}

// Prints no parameters.
void KxModuleUniversal::list_restore_parameters() {}

int split_full_version(const std::string& full, std::string& version, std::string& third, std::string& fourth) {
    try {
        std::string pieces[4];
        std::size_t count = 0;
        std::size_t begin = 0;
        while (count < 4) {
            const std::size_t dot = full.find('.', begin);
            pieces[count++] = full.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
            if (dot == std::string::npos) break;
            begin = dot + 1;
        }
        std::string joined = pieces[0] + "." + pieces[1];
        version = std::move(joined);
        third = pieces[2];
        fourth = pieces[3];
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
