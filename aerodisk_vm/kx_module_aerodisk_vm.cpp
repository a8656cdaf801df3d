// Construction of the VM module, its answers to the small queries (version,
// usage, backup options), the steps it leaves empty, and the start-up pieces
// that main uses (log path, logger routing, capability flags).
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <iostream>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "common/kx_version.h"
#include "logging/kx_logger.h"

std::string module_log_file_path(const char* argv0)
{
    std::string name;
    if (argv0 != nullptr && *argv0 != '\0')
        name = boost::filesystem::path(argv0).filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        name = KX_MODULE_PROGRAM_NAME;
    return std::string(KX_MODULE_LOG_DIRECTORY) + name + ".log";
}

KxModuleOptions make_module_options()
{
    KxModuleOptions options;
    options.supports_incremental = true;
    options.supports_differential = true;
    options.supports_deduplication = true;
    options.supports_archiving = true;
    options.supports_autonomous = false;
    options.one_backup_at_a_time = true;
    options.restriction_list_path = KX_MODULE_RESTRICTION_LIST_PATH;
    return options;
}

void wire_module_loggers(const std::string& log_file_path)
{
    KxLogStream::set_default_loggers(KxDestination::File(log_file_path), KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log_file_path),
                                      KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log_file_path));
}

KxModuleAeroDiskVm::KxModuleAeroDiskVm(KxModuleOptions opts) : KxModuleUniversal(std::move(opts)) {}

KxModuleAeroDiskVm::~KxModuleAeroDiskVm() = default;

// The framework's usage text has no module-specific lines.
void KxModuleAeroDiskVm::usage_custom() {}

std::string KxModuleAeroDiskVm::get_full_module_version()
{
    return korvanex::version_current_string + "." + KX_MODULE_BUILD_TAG;
}

void KxModuleAeroDiskVm::autonomous_options()
{
    std::cout << "backup_if_shutdown" << "\t : [boolean] \t" << "- Perform a backup if the VM is shut down"
              << std::endl;
    std::cout << "script_before_snapshot" << "\t : [string] \t"
              << "- Path to a script to be executed the snapshot(s) creation" << std::endl;
    std::cout << "script_after_snapshot" << "\t : [string] \t"
              << "- Path to a script to be executed after the snapshot(s) creation" << std::endl;
    std::cout << "execution_script_timeout" << " : [integer] \t" << "- Script timeout, seconds" << std::endl;
}

// A VM that vAIR lists exists; the backup preparation finds out otherwise.
bool KxModuleAeroDiskVm::resource_exists() { return true; }
bool KxModuleAeroDiskVm::before_restore() { return true; }
bool KxModuleAeroDiskVm::after_restore() { return true; }
bool KxModuleAeroDiskVm::after_restore_last_file() { return true; }

namespace {

// Made before main, as the shutdown's worker may run module commands.
kx_utils_common::ReplaceableCommandRunner g_module_command_runner;

kx_utils_common::ReplaceableCommandRunner& module_command_runner()
{
    return g_module_command_runner;
}

}  // namespace

int run_module_command(const std::string& command, std::string& output)
{
    return module_command_runner().run(command, output);
}

void set_module_command_runner(ModuleCommandRunner runner) { module_command_runner().replace(std::move(runner)); }
