// The logger's settings file: level, size limit of the log file and number
// of rotated copies. Read by the first message of the process; written
// with the defaults when it is missing or lacks one of its keys, and left
// alone (the defaults then hold for the process) when it cannot be loaded.
#include "logging/kx_logger.h"

#include "common/config_file.h"
#include "common/guarded_file.h"
#include "logging/kx_log_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <iostream>

namespace {

// Base-10 number in the manner of strtoumax: leading white space skipped,
// the digits up to the first other character, 0 when there are none.
unsigned long to_number(const std::string& text) {
    return static_cast<unsigned long>(std::strtoumax(text.c_str(), nullptr, 10));
}

}  // namespace

bool KxLogStream::load_properties() { return load_properties(KX_LOGGER_CONFIG_PATH); }

bool KxLogStream::load_properties(const std::string& config_path) {
    try {
        kx_config::ConfigFile file(config_path);
        const std::string level_text = file["log_level"];
        const std::string size_text = file["log_file_max_size"];
        const std::string rotate_text = file["log_file_max_rotate"];

        KxLogLvl::Level level = KxLogLvl::Info;
        KxLogLvl::from_string(KxLogText::trim_and_compact(level_text), level);
        global_log_level_ = KxLogLvl::get_mask(level);
        KxDestination::FileLogger::set_max_size(to_number(size_text));
        KxDestination::FileLogger::set_max_rotate(to_number(rotate_text));
        return true;
    } catch (const kx_config::WrongConfigException& e) {
        std::cerr << "Warning: KxLogStream config file is absent: " << e.what() << std::endl;
    } catch (const kx_config::VariableAbsentException& e) {
        std::cerr << "Warning: KxLogStream config variable is absent: " << e.what() << std::endl;
    }
    return false;
}

void KxLogStream::apply_default_properties() { apply_default_properties(KX_LOGGER_CONFIG_PATH); }

void KxLogStream::apply_default_properties(const std::string& config_path) {
    constexpr KxLogLvl::Level kLevel = KxLogLvl::Info;
    constexpr unsigned long kSize = 1;
    constexpr unsigned long kRotate = 10;
    struct stat st {};
    const bool nothing_there = ::lstat(config_path.c_str(), &st) != 0 && errno == ENOENT;
    std::string text;
    const bool readable = !nothing_there && kx_utils_common::read_guarded_file(
                                                config_path, static_cast<std::size_t>(kx_config::kMaxConfigFileSize),
                                                text) == kx_utils_common::GuardedRead::Read;
    if (nothing_there || readable) {
        set_properties(kLevel, kSize, kRotate, config_path);
        return;
    }
    global_log_level_ = KxLogLvl::get_mask(kLevel);
    KxDestination::FileLogger::set_max_size(kSize);
    KxDestination::FileLogger::set_max_rotate(kRotate);
}

void KxLogStream::set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate) {
    set_properties(level, size, rotate, KX_LOGGER_CONFIG_PATH);
}

void KxLogStream::set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate,
                                 const std::string& config_path) {
    global_log_level_ = KxLogLvl::get_mask(level);
    KxDestination::FileLogger::set_max_size(size);
    KxDestination::FileLogger::set_max_rotate(rotate);

    kx_config::ConfigFile file;
    file.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
    file.addVariable("log_level", KxLogLvl::to_string(level));
    file.addComment("Maximum size of log file in Mb");
    file.addVariable("log_file_max_size", std::to_string(size));
    file.addComment("Number of stored log file rotations, log file itself is not included");
    file.addVariable("log_file_max_rotate", std::to_string(rotate));
    try {
        file.save(config_path);  // a file that cannot be written is not reported
    } catch (const std::exception&) {
    }
}
