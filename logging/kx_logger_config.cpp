// The logger's settings file: level, size limit and rotated copies.
#include "logging/kx_logger.h"

bool KxLogStream::load_properties() { return load_properties(KX_LOGGER_CONFIG_PATH); }

bool KxLogStream::load_properties(const std::string&) { return true; }

void KxLogStream::set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate) {
    set_properties(level, size, rotate, KX_LOGGER_CONFIG_PATH);
}

void KxLogStream::set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate,
                                 const std::string&) {
    global_log_level_ = KxLogLvl::get_mask(level);
    KxDestination::FileLogger::set_max_size(size);
    KxDestination::FileLogger::set_max_rotate(rotate);
}
