// Entry point of the VM module program: wires the loggers, sets the module's
// capability flags, builds the module and hands control to the framework.
#include "aerodisk_vm/deployment_cleanup.h"
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include "logging/kx_logger.h"

int main(int argc, char** argv)
{
    // Started by a shutdown of this program to delete the disks of its
    // deployment: nothing of an ordinary run applies.
    if (is_cleanup_process(argc, argv))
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

    KxModuleAeroDiskVm module(make_module_options());
    if (module.init(argc, argv))
        return static_cast<int>(module.run());

    KxLogStream(KxLogLvl::Error) << "int main(int, char**)" << ": wrong combination of options\n";
    return 14;
}
