// The e-signature JSON of a verification request: the JSON itself, the
// client-defined archive name it carries and the hexadecimal signatures,
// decoded as they are written to a signature file.
#include "fuzz/bare_module.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("esign");
    kx_fuzz::BareModule module;
    std::string archive_name, archive_sign, snapshot_sign;
    if (!module.parse_esign_json(kx_fuzz::as_text(data, size), archive_name, archive_sign, snapshot_sign))
        return 0;
    KxModuleUniversal::ClientDefinedArchiveInfo archive;
    KxModuleUniversal::split_client_defined_archive_name(archive_name, archive);
    module.write_esign(archive_sign, file.path());
    module.write_esign(snapshot_sign, file.path());
    return 0;
}
