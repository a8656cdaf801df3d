// Shared pieces of the fuzz targets: a log sink that formats every message
// and throws it away, waits that return at once, and a scratch file per
// process for the parsers that read a path.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/kx_sleep.h"
#include "logging/kx_logger.h"

namespace kx_fuzz {

class DiscardLogger : public KxDestination::KxLogger {
protected:
    int write_log_impl(const std::string&) override { return 0; }
};

// Every level is formatted (so the logging of odd values runs too), nothing
// is written, the logger's settings file is never read and no wait sleeps.
inline void quiet_process()
{
    KxLogStream::read_config_ = false;
    KxLogStream::global_log_level_ = 0xFFFFFFFFu;
    KxLogStream::log_level_mask_default_loggers_.clear();
    KxLogStream::set_default_loggers(std::make_unique<DiscardLogger>());
    korvanex_common::set_sleep_function([](unsigned) {});
}

inline std::string as_text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The pieces of `text` between the occurrences of `separator`, so that one
// input can carry several files or replies; there is always at least one.
inline std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + separator.size();
    }
}

// Remembers the longest input that this process has run and, when the
// environment names a file in KX_FUZZ_LONGEST_INPUT, writes its length there
// each time it grows, so that fuzz/run_fuzzers can report how long the
// inputs of a slow target really became.
inline void note_input_length(std::size_t size)
{
    static std::size_t longest = 0;
    static const char* report = std::getenv("KX_FUZZ_LONGEST_INPUT");
    if (size <= longest && longest != 0)
        return;
    longest = std::max(longest, size);
    if (report != nullptr && *report != '\0') {
        std::ofstream out(report, std::ios::trunc);
        out << longest << "\n";
    }
}

// A file of this process under the temporary directory, rewritten with the
// text of each input; removed at exit.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& tag)
        : path_((std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/kx-fuzz-"
                + tag + "-" + std::to_string(getpid()))
    {
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& write(const std::string& text)
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kx_fuzz
