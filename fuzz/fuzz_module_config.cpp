// The module configuration file, read through the module's own reader.
//
// A timeout value that is no number throws std::invalid_argument or
// std::out_of_range by design (the framework turns it into exit code 13);
// every other exception, crash or sanitizer report is a fault.
#include <stdexcept>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("module-config");
    KxModuleAeroDiskVm module(make_module_options());
    try {
        module.load_module_config_from(file.write(kx_fuzz::as_text(data, size)));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    // Trimmed values never carry leading, trailing or doubled blanks.
    const std::string trimmed = trim_module_config_line(kx_fuzz::as_text(data, size));
    if (trim_module_config_line(trimmed) != trimmed)
        std::abort();
    return 0;
}
