// The key-value configuration files: the configuration-file model (read,
// written back, copied), the logger settings file read through it, and the
// line normalisation of the product's main configuration file.
//
// Written text read back gives the same text, and a copy holds the same text.
#include <cstdlib>

#include "common/config_file.h"
#include "common/config_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("config");
    const std::string input = kx_fuzz::as_text(data, size);
    const std::string& path = file.write(input);

    kx_config::ConfigFile config;
    config.load(path);
    const std::string written = config.text();

    kx_config::ConfigFile reread;
    reread.load(file.write(written));
    if (reread.text() != written)
        std::abort();
    kx_config::ConfigFile copy(config);
    copy = reread;
    if (copy.text() != written)
        std::abort();

    file.write(input);
    KxLogStream::load_properties(path);
    KxLogStream::global_log_level_ = 0xFFFFFFFFu;

    const std::string compact = kx_utils_common::compact_config_line(input);
    if (kx_utils_common::compact_config_line(compact) != compact)
        std::abort();
    return 0;
}
