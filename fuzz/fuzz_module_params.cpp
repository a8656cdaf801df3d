// Module parameters given with -e, through the command-line parser that
// reads them. parse_module_options refuses a command line it cannot read
// with false; nothing may escape it.
#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string program = "kx_module_aerodisk-vm";
    std::string backup = "-b";
    std::string resource = "vm-1";
    std::string params_option = "-e";
    // The parameter text ends at its first zero byte, as an argument does.
    std::string params = kx_fuzz::as_text(data, size).c_str();
    std::vector<char*> argv = {&program[0], &backup[0], &resource[0], &params_option[0], &params[0], nullptr};

    KxModuleAeroDiskVm module(make_module_options());
    module.parse_module_options(static_cast<int>(argv.size() - 1), argv.data(), module.options);
    return 0;
}
