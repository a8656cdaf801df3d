// Entry point of the VM module program: wires the loggers, sets the module's
// capability flags, builds the module and hands control to the framework.
#include "aerodisk_vm/deployment_cleanup.h"
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <unistd.h>

#include "common/process_tree.h"
#include "common/program_start.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/kx_module_signal_handler.h"

namespace {

void begin_the_start(int, char**, char**)
{
    KxModuleSignalHandler::install_startup_handlers();
    kx_utils_common::open_closed_standard_descriptors();
}

}  // namespace

// Runs before the libraries and the program are initialised (their
// constructors among them), so that a shutdown or a pause that the client
// sends at the very start neither kills nor stops the program: it is
// handled from its first instruction on; and so that no descriptor that the
// program makes takes the number of a standard descriptor that the client
// left closed.
__attribute__((section(".preinit_array"), used)) void (*const kx_startup_handlers)(int, char**, char**) =
    begin_the_start;

int main(int argc, char** argv)
{
    // A start may be the program started again by itself (program_start.h).
    // As the clean-up process of a shutdown, it deletes the disks of the
    // deployment: nothing of an ordinary run applies. The watcher of a data
    // mover's group never comes here: a constructor made that start the
    // watcher before the program's initialisation (group_watcher.h).
    if (started_as_cleanup_process(argc, argv))
        return cleanup_process_main();

    // A launcher may start the program with an empty argument vector; the
    // framework then sees the program name alone, as for a run without
    // arguments.
    char fallback_name[] = "kx_module_aerodisk-vm";
    char* fallback_argv[] = {fallback_name, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = fallback_argv;
    }

    wire_module_loggers(module_log_file_path(argv[0]));
    // The run's own handlers as soon as they can log; a shutdown asked for
    // until now is carried out here. The module takes them over once it
    // exists.
    KxModuleSignalHandler::install(nullptr);

    int exit_code = kExitUsage;  // the options were refused
    {
        KxModuleAeroDiskVm module(make_module_options());
        if (module.init(argc, argv))
            exit_code = static_cast<int>(module.run());
        else
            KxLogStream(KxLogLvl::Error) << "int main(int, char**)" << ": wrong combination of options\n";
        // However the run ended, nothing it started runs on below it (a
        // helper that the data mover left behind, say). This happens while
        // the run's handlers stand, so a shutdown signal meanwhile still
        // ends the run with 17; from then on a signal leaves the run's own
        // exit code standing. The handling is removed (its worker joined)
        // before any member of the module goes away.
        kx_utils_common::end_process_tree(getpid());
        KxModuleSignalHandler::remove_for_exit();
    }
    return exit_code;
}
