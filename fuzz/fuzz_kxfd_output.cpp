// The data mover's output lines, read by the runner from a real child
// process (cat of the input), as during a backup or a restore.
#include <cstdlib>

#include "common/shell_quote.h"
#include "fuzz/bare_module.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("kxfd-output");
    const std::string command = "/bin/cat " + korvanex_common::quote_for_shell(file.write(kx_fuzz::as_text(data, size)));
    kx_fuzz::BareModule module;
    std::string output, progress;
    module.run_kxfd_command(command, output, module.kxfd_pid, progress);
    // Once the child is waited for, no process id may stay behind for the
    // signal forwarding.
    if (module.kxfd_pid != 0)
        std::abort();
    return 0;
}
