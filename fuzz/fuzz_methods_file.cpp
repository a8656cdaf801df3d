// The task's client-defined storages: the records of the methods file (one
// JSON object a line, read after decryption), client-defined archive names
// and the JSON of a deletion request. Every input is offered to each.
#include <cstdlib>
#include <utility>
#include <vector>

#include "fuzz/bare_module.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = kx_fuzz::as_text(data, size);

    // The loader's own record loop, on the input as plain text and as
    // random ciphertext (whose plain text ends at its first zero byte).
    std::vector<KxModuleUniversal::ClientDefinedStorageInfo> storages;
    KxModuleUniversal::add_client_defined_storage_records(input, storages);
    const std::string plain = KxModuleUniversal::decrypt_client_defined_storages("task-secret", input);
    if (plain.size() > input.size() || plain.find('\0') != std::string::npos)
        std::abort();
    KxModuleUniversal::add_client_defined_storage_records(plain, storages);

    KxModuleUniversal::ClientDefinedArchiveInfo archive;
    KxModuleUniversal::split_client_defined_archive_name(input, archive);

    kx_fuzz::BareModule module;
    std::vector<std::pair<int, std::string>> archives;
    module.parse_json_of_client_defined_storage(input, archives);
    return 0;
}
