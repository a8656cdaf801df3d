// The unpacking of the snapshot container of an operation that takes no -d
// (deletion from, and verification in, a client-defined storage) into a
// private directory of the run (private_work_directory.h): made under a
// unique name in the tasks directory, removed again when the operation
// ends, and removed by the shutdown clean-up when a signal ends the run
// first (the shutdown path runs no destructors).
#include "module_framework/kx_module_universal.h"

#include <cstring>
#include <memory>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/private_work_directory.h"

unsigned int KxModuleUniversal::run_with_unpacked_snapshot_file(const std::function<unsigned int()>& operation)
{
    static const char* S =
        "unsigned int KxModuleUniversal::run_with_unpacked_snapshot_file(const std::function<unsigned int()>&)";
    if (options.meta_file.empty())
        return operation();

    // Without a temporary operation directory the container would be
    // unpacked right under the file-system root.
    std::unique_ptr<PrivateWorkDirectory> work;
    if (options.tmp_operation_directory.empty()) {
        work = std::make_unique<PrivateWorkDirectory>(kx_tasks_directory, "kx_unpack", *this);
        if (work->path().empty()) {
            KxLogStream(KxLogLvl::Error) << S << ": can't create a directory to unpack the snapshot file into: "
                                         << std::strerror(work->error()) << std::endl;
            KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: " << korvanex::as_quoted(options.meta_file)
                                         << "." << std::endl;
            return kExitSetup;
        }
        options.tmp_operation_directory = work->path();
    }
    unsigned int code = kExitSetup;
    if (unpack_snapshot_file(options.meta_file) != 0)
        KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: " << korvanex::as_quoted(options.meta_file)
                                     << "." << std::endl;
    else
        code = operation();
    if (work)
        options.tmp_operation_directory.clear();
    return code;
}
