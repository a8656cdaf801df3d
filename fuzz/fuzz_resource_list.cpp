// The -B resource list (a JSON file of resource paths).
#include "fuzz/fuzz_support.h"
#include "module_framework/kx_module_options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("resource-list");
    ResourceList list;
    list.parse_json_file(file.write(kx_fuzz::as_text(data, size)));
    return 0;
}
