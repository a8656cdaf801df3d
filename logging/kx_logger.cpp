// Levels, loggers and the delivery of log messages (see kx_logger.h).
#include "logging/kx_logger.h"

#include "common/kx_console.h"
#include "logging/kx_log_text.h"

#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <iostream>
#include <locale>

// Shifting left by 10 multiplies by 1024, so 1_KB is 1024 and 4_KB is 4096; the result is narrowed
// to unsigned long.
unsigned long operator"" _KB(unsigned long long value) {
    return static_cast<unsigned long>(value << 10);
}

// 1_MB is 1 * 1024_KB = 1048576, the mebibyte that FileLogger::set_max_size multiplies by.
unsigned long operator"" _MB(unsigned long long value) {
    return static_cast<unsigned long>(value * 1024_KB);
}

namespace KxLogLvl {

namespace {

// The names are read from one text, word by word; a value keeps the first
// name it meets.
std::map<unsigned, std::string> build_level_names() {
    // The words are matched to values[] by position after their commas are stripped, so the fifth
    // word "Debug1," names values[4]; the two lists must stay in the same order.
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
        // When the words run out first, the remaining values get no name and to_string reports
        // them as "Unknown".
        if (!(words >> word)) break;
        std::string name;
        for (char c : word)
            if (c != ',') name += c;
        table.emplace(value, name);  // keeps an existing entry
    }
    return table;
}

// True only for the fourteen plain levels; every mask and any other combined value falls to
// default.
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

// A plain level maps to the first mask in list order that shares one of its bits, with FuncAll
// checked last; a value that is already a mask or combination comes back unchanged.
std::uint32_t get_mask(Level level) {
    const std::uint32_t value = level;
    if (!is_single_level(value)) return value;
    const std::uint32_t masks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                   Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
    for (std::uint32_t mask : masks)
        if (mask & value) return mask;
    return value;
}

// Any value missing from the table, such as an unnamed combination of levels, is named "Unknown".
std::string to_string(Level level) {
    auto it = log_levels_info_.find(level);
    return it == log_levels_info_.end() ? std::string("Unknown") : it->second;
}

}  // namespace KxLogLvl

std::ostream& kx_unicout() { return std::cout; }
std::ostream& kx_unicerr() { return std::cerr; }

void kx_print(const std::string& text) { kx_console::out(text); }

namespace KxDestination {

namespace {

// The offset from UTC that localtime_r gave last, for the lock-free path.
std::atomic<long> g_utc_offset{0};

// The classic locale keeps the %X time format the same whatever the process locale is, and
// local_time keeps this usable on the lock-free thread.
std::string current_timestamp() {
    const std::tm local = local_time(std::time(nullptr));
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&local, "%Y-%m-%d %X");
    return out.str();
}

}  // namespace

// Converts seconds since the epoch into UTC calendar fields by arithmetic alone, with no library
// call or lock; negative input is floored, so -1 gives days -1 and rest 86399, which is 23:59:59
// on 1969-12-31.
std::tm calendar_time(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::tm t{};
    t.tm_hour = static_cast<int>(rest / 3600);
    t.tm_min = static_cast<int>(rest % 3600 / 60);
    t.tm_sec = static_cast<int>(rest % 60);
    // days % 7 can be as low as -6, and adding 11 keeps the sum positive; day 0 gives 11 % 7 = 4
    // (Thursday), and day -1 gives 3 (Wednesday).
    t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Days to civil date in the proleptic Gregorian calendar, counted in
    // eras of 400 years from 0000-03-01.
    const std::int64_t z = days + 719468;
    // Floor division for negative z. For days 0: z is 719468, era is 4, doe is 135080, yoe is 369,
    // doy is 306, mp is 10, day is 1, month is 1 and year is 369 + 1600 + 1 = 1970, so the result
    // is 1970-01-01.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = static_cast<int>(month - 1);
    t.tm_mday = static_cast<int>(day);
    // Used for tm_yday, with one day added after February in a leap year; for 2024-03-01 that is
    // 59 + 1 - 1 + 1 = 60.
    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    t.tm_yday = kDaysBefore[month - 1] + static_cast<int>(day) - 1 + (leap && month > 2 ? 1 : 0);
    return t;
}

// On the lock-free thread the offset cached by the last localtime_r call is used instead, which is
// 0 (UTC) before any such call; tm_isdst is set to -1 because DST is not known there.
std::tm local_time(std::time_t when) {
    if (kx_console::on_lock_free_thread()) {
        const long offset = g_utc_offset.load();
        std::tm t = calendar_time(static_cast<std::int64_t>(when) + offset);
        t.tm_isdst = -1;
        t.tm_gmtoff = offset;
        return t;
    }
    std::tm local{};
    localtime_r(&when, &local);
    g_utc_offset = local.tm_gmtoff;
    return local;
}

KxLogger::KxLogger() : timestamp_(true) {}
KxLogger::~KxLogger() = default;

// The mutex is skipped on the lock-free thread, so the shutdown path never waits for a lock held
// elsewhere.
int KxLogger::write_log(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!kx_console::on_lock_free_thread()) lock.lock();
    std::string output;
    if (timestamp_) output = "[" + current_timestamp() + "] ";
    output += text;
    return write_log_impl(output);
}

// Through the console writer: std::cout / std::cerr, flushed, or the
// lock-free path on the shutdown thread.
int StdoutLogger::console_target() const { return STDOUT_FILENO; }
int StderrLogger::console_target() const { return STDERR_FILENO; }

int StdoutLogger::write_log_impl(const std::string& text) {
    kx_console::out(text);
    return 0;
}

int StderrLogger::write_log_impl(const std::string& text) {
    kx_console::err(text);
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

// Only the first stream of the process loads the logger settings, falling back to the defaults
// when loading fails; clearing read_config_ stops every later stream from trying again.
KxLogStream::KxLogStream(KxLogLvl::Level level) : level_(level) {
    if (read_config_) {
        if (!load_properties()) apply_default_properties();
        read_config_ = false;
    }
    stream_ << prefix(level);
}

// Gives "tag[pid] Level: ", or just "Level: " when no tag is set.
std::string KxLogStream::prefix(KxLogLvl::Level level) {
    std::string text;
    if (!tag_.empty()) text = tag_ + "[" + std::to_string(getpid()) + "] ";
    return text + KxLogLvl::to_string(level) + ": ";
}

std::string KxLogStream::compose(KxLogLvl::Level level, const std::string& text) {
    return format_line(level, prefix(level) + text);
}

// A throwing destructor would call std::terminate, so any delivery failure is swallowed here.
KxLogStream::~KxLogStream() {
    try {
        deliver();
    } catch (...) {
        // A message that cannot be delivered is lost; the writer never hears of it.
    }
}

namespace {

const char* const kColourReset = "\x1b[0m";

// The colour of a level's lines; null for a level without one. No
// function-local static: the shutdown's worker formats lines too and must
// never wait for a first initialisation that the parked main flow began.
const char* level_colour(KxLogLvl::Level level) {
    switch (level) {
        case KxLogLvl::Error:
            return "\x1b[1;31m";
        case KxLogLvl::Warning:
            return "\x1b[1;33m";
        case KxLogLvl::Debug:
            return "\x1b[1;97m";
        default:
            return nullptr;
    }
}

}  // namespace

// A level without a colour only gets indented continuation lines and no added newline. A coloured
// level is also trimmed and compacted, so "a \nb" keeps only the space of its white-space run and
// becomes "a b"; each line ends with a reset before its break, and the whole line ends with " ", a
// reset and "\n".
std::string KxLogStream::format_line(KxLogLvl::Level level, const std::string& text) {
    // Continuation lines are indented in every channel (see
    // KxLogText::indent_continuations): a line break in a logged value
    // never starts a line that reads as one of the program's own.
    const char* const colour_code = level_colour(level);
    if (colour_code == nullptr) return KxLogText::indent_continuations(text);
    const std::string colour = colour_code;

    const std::string trimmed = KxLogText::indent_continuations(KxLogText::trim_and_compact(text));
    std::string body;
    for (char c : trimmed) {
        if (c == '\n')
            body += std::string(" ") + kColourReset + "\n" + colour;
        else
            body += c;
    }
    return colour + body + " " + kColourReset + "\n";
}

// The routes are scanned in key order. If none shares a bit with the level, or the first one that
// does has no loggers, every default logger receives the message. Otherwise each route that shares
// a bit adds its loggers, so a logger listed on two matching routes receives the line twice.
std::vector<KxDestination::KxLogger*> KxLogStream::receivers(KxLogLvl::Level level) {
    std::vector<KxDestination::KxLogger*> list;
    if ((level & global_log_level_) == 0 || !m_logging_enabled) return list;

    auto first_route = log_level_mask_default_loggers_.begin();
    for (; first_route != log_level_mask_default_loggers_.end(); ++first_route)
        if (first_route->first & level) break;
    const bool routed = first_route != log_level_mask_default_loggers_.end() &&
                        !first_route->second.empty();
    if (!routed) {
        for (auto& logger : default_loggers_) list.push_back(logger.get());
        return list;
    }
    for (auto it = first_route; it != log_level_mask_default_loggers_.end(); ++it) {
        if ((it->first & level) == 0) continue;
        for (auto& logger : it->second) list.push_back(logger.get());
    }
    return list;
}

void KxLogStream::deliver() {
    const std::uint32_t level = level_;
    if ((level & global_log_level_) == 0 || !m_logging_enabled) return;

    std::vector<KxDestination::KxLogger*> list = receivers(level_);
    if (list.empty()) {
        // No logger set at all: the message goes to standard output.
        loggers_.push_back(KxDestination::Stdout());
        list.push_back(loggers_.back().get());
    }

    // The line is formatted once, and every receiver gets the same text.
    const std::string line = format_line(level_, stream_.str());
    for (auto* logger : list) logger->write_log(line);
}
