// Levels, loggers and the delivery of log messages (see kx_logger.h).
#include "logging/kx_logger.h"

#include "logging/kx_log_text.h"

#include <signal.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <locale>

unsigned long operator"" _KB(unsigned long long value) {
    return static_cast<unsigned long>(value << 10);
}

unsigned long operator"" _MB(unsigned long long value) {
    return static_cast<unsigned long>(value * 1024_KB);
}

namespace KxLogLvl {

namespace {

// The names are read from one text, word by word; a value keeps the first
// name it meets.
std::map<unsigned, std::string> build_level_names() {
    const std::string names =
        "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, "
        "FuncDetail, FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, "
        "InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";
    const unsigned values[] = {Error,      Warning,    Info,       Debug,      Debug1,
                               Debug2,     Debug3,     Debug4,     FuncBase,   FuncDetail,
                               FuncCycle,  FuncAny,    Measure,    SqlReq,     ErrorMask,
                               WarningMask, InfoMask,  DebugMask,  Debug1Mask, Debug2Mask,
                               Debug3Mask, Debug4Mask, FuncAll};
    std::map<unsigned, std::string> table;
    std::istringstream words(names);
    std::string word;
    for (unsigned value : values) {
        if (!(words >> word)) break;
        std::string name;
        for (char c : word)
            if (c != ',') name += c;
        table.emplace(value, name);  // keeps an existing entry
    }
    return table;
}

bool is_single_level(std::uint32_t value) {
    switch (value) {
        case Error: case Warning: case Info: case Debug: case Debug1: case Debug2:
        case Debug3: case Debug4: case FuncBase: case FuncDetail: case FuncCycle:
        case FuncAny: case Measure: case SqlReq:
            return true;
        default:
            return false;
    }
}

}  // namespace

const std::map<unsigned, std::string> log_levels_info_ = build_level_names();

std::uint32_t get_mask(Level level) {
    const std::uint32_t value = level;
    if (!is_single_level(value)) return value;
    const std::uint32_t masks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                   Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
    for (std::uint32_t mask : masks)
        if (mask & value) return mask;
    return value;
}

std::string to_string(Level level) {
    auto it = log_levels_info_.find(level);
    return it == log_levels_info_.end() ? std::string("Unknown") : it->second;
}

}  // namespace KxLogLvl

std::ostream& kx_unicout() { return std::cout; }
std::ostream& kx_unicerr() { return std::cerr; }

KxHandledSignalsBlock::KxHandledSignalsBlock()
{
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&block, sig);
    blocked_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
}

KxHandledSignalsBlock::~KxHandledSignalsBlock()
{
    if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void kx_print(const std::string& text)
{
    KxHandledSignalsBlock signals_blocked;
    std::cout << text << std::flush;
}

namespace KxDestination {

namespace {

std::string current_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&local, "%Y-%m-%d %X");
    return out.str();
}

}  // namespace

KxLogger::KxLogger() : timestamp_(true) {}
KxLogger::~KxLogger() = default;

int KxLogger::write_log(const std::string& text) {
    KxHandledSignalsBlock signals_blocked;  // outlives the lock below
    std::lock_guard<std::mutex> lock(mutex_);
    std::string output;
    if (timestamp_) output = "[" + current_timestamp() + "] ";
    output += text;
    return write_log_impl(output);
}

int StdoutLogger::write_log_impl(const std::string& text) {
    kx_unicout() << text << std::flush;
    return 0;
}

int StderrLogger::write_log_impl(const std::string& text) {
    kx_unicerr() << text << std::flush;
    return 0;
}

std::unique_ptr<KxLogger> Stdout() { return std::make_unique<StdoutLogger>(); }
std::unique_ptr<KxLogger> Stderr() { return std::make_unique<StderrLogger>(); }
std::unique_ptr<KxLogger> File(const std::string& path) { return std::make_unique<FileLogger>(path); }

}  // namespace KxDestination

std::uint32_t KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
bool KxLogStream::m_logging_enabled = true;
bool KxLogStream::read_config_ = true;
std::string KxLogStream::tag_;
KxLogStream::LoggerList KxLogStream::default_loggers_;
std::map<KxLogLvl::MaskLevel, KxLogStream::LoggerList> KxLogStream::log_level_mask_default_loggers_;

KxLogStream::KxLogStream(KxLogLvl::Level level) : level_(level) {
    if (read_config_) {
        if (!load_properties()) set_properties(KxLogLvl::Info, 1, 10);
        read_config_ = false;
    }
    if (!tag_.empty()) stream_ << tag_ << "[" << getpid() << "] ";
    stream_ << KxLogLvl::to_string(level) << ": ";
}

KxLogStream::~KxLogStream() {
    try {
        deliver();
    } catch (...) {
        // A message that cannot be delivered is lost; the writer never hears of it.
    }
}

namespace {

const std::string kColourReset = "\x1b[0m";

}  // namespace

std::string KxLogStream::format_line(KxLogLvl::Level level, const std::string& text) {
    static const std::map<KxLogLvl::Level, std::string> level_to_color = {
        {KxLogLvl::Error, "\x1b[1;31m"},
        {KxLogLvl::Warning, "\x1b[1;33m"},
        {KxLogLvl::Debug, "\x1b[1;97m"},
    };
    auto colour = level_to_color.find(level);
    if (colour == level_to_color.end()) return text;

    const std::string trimmed = KxLogText::trim_and_compact(text);
    std::string body;
    for (char c : trimmed) {
        if (c == '\n')
            body += " " + kColourReset + "\n" + colour->second;
        else
            body += c;
    }
    return colour->second + body + " " + kColourReset + "\n";
}

void KxLogStream::deliver() {
    const std::uint32_t level = level_;
    if ((level & global_log_level_) == 0 || !m_logging_enabled) return;

    auto first_route = log_level_mask_default_loggers_.begin();
    for (; first_route != log_level_mask_default_loggers_.end(); ++first_route)
        if (first_route->first & level) break;
    const bool routed = first_route != log_level_mask_default_loggers_.end() &&
                        !first_route->second.empty();

    if (loggers_.empty() && default_loggers_.empty() && !routed)
        loggers_.push_back(KxDestination::Stdout());

    std::vector<KxDestination::KxLogger*> receivers;
    if (!loggers_.empty()) {
        for (auto& logger : loggers_) receivers.push_back(logger.get());
    } else if (!routed) {
        for (auto& logger : default_loggers_) receivers.push_back(logger.get());
    } else {
        for (auto it = first_route; it != log_level_mask_default_loggers_.end(); ++it) {
            if ((it->first & level) == 0) continue;
            for (auto& logger : it->second) receivers.push_back(logger.get());
        }
    }

    const std::string line = format_line(level_, stream_.str());
    for (auto* logger : receivers) logger->write_log(line);
}
