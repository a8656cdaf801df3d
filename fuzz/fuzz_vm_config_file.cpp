// The VM configuration file (the saved VM configuration that a restore
// reads back from the archive), read from a file as the restore reads it,
// and the create-VM body rendered from it.
//
// An unreadable archive throws the library's archive exception by design.
// What loads must survive a save and a second load unchanged, and the
// create-VM body rendered from it must be one JSON object.
#include <cstdlib>

#include <boost/archive/archive_exception.hpp>
#include <boost/json/parse.hpp>

#include "aerodisk_vm/vm_config_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("vm-config");
    vm_conf conf;
    try {
        if (!vm_config_file::read(file.write(kx_fuzz::as_text(data, size)), conf))
            std::abort();  // the file exists and is readable
    } catch (const boost::archive::archive_exception&) {
        return 0;
    }

    const std::string saved = vm_config_file::to_text(conf);
    vm_conf again;
    vm_config_file::from_text(saved, again);
    if (vm_config_file::to_text(again) != saved)
        std::abort();

    // Both body forms: the oldest platform and one that sends adl and priority.
    for (const std::uint32_t minor : {0u, 8u}) {
        conf.platform_version = vair_version{3, minor, 0};
        boost::json::parse_options options;
        options.allow_invalid_utf8 = true;  // plain texts are escaped, not validated
        options.max_depth = 64;             // raw values may nest 32 deep inside a list
        boost::system::error_code ec;
        const auto body = boost::json::parse(conf.out(), ec, {}, options);
        if (ec || !body.is_object())
            std::abort();
    }
    return 0;
}
