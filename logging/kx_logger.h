// Log levels, loggers and the log stream of the program.
//
// Every log message is one temporary KxLogStream:
//
//     KxLogStream(KxLogLvl::Error) << "some_function(): " << "text" << std::endl;
//
// The object collects the text and, when it is destroyed at the end of the
// statement, hands one formatted line to each logger that the level is
// routed to. `main` fills the routing tables (set_default_loggers,
// set_log_level_logger) before the first message. The first message of the
// process also reads the logger's settings file (load_properties).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

// Writes `text` to standard output and flushes it: the program's own lines
// for the client ("MODULE PID:", the data mover's progress, the result
// lines) go through it (see common/kx_console.h for the thread that must
// never wait for the main flow).
void kx_print(const std::string& text);

// The settings file of the logger: level, log size limit, rotated copies.
constexpr const char* KX_LOGGER_CONFIG_PATH = "/opt/korvanex/etc/kx_logger.config";

// Size literals: 5_KB is 5 * 1024, 5_MB is 5 * 1048576.
unsigned long operator"" _KB(unsigned long long value);
unsigned long operator"" _MB(unsigned long long value);

namespace KxLogLvl {

// Single-bit levels of a message.
enum Level : std::uint32_t {
    Error = 1,
    Warning = 2,
    Info = 4,
    Debug = 8,
    Debug1 = 16,
    Debug2 = 32,
    Debug3 = 64,
    Debug4 = 128,
    FuncBase = 256,
    FuncDetail = 512,
    FuncCycle = 1024,
    FuncAny = 2048,
    Measure = 0x10000,
    SqlReq = 0x20000,
};

// Cumulative masks: a level together with every more important one.
enum MaskLevel : std::uint32_t {
    ErrorMask = 1,
    WarningMask = 3,
    InfoMask = 7,
    DebugMask = 15,
    Debug1Mask = 31,
    Debug2Mask = 63,
    Debug3Mask = 127,
    Debug4Mask = 255,
    FuncAll = 0xF00,
};

// Value -> name. A value keeps the first name it was given, so 1 is "Error"
// and "ErrorMask" names nothing.
extern const std::map<unsigned, std::string> log_levels_info_;

// The mask that a level stands for in the settings (Info -> 7, FuncCycle ->
// 3840); a value that is not a single level comes back unchanged.
std::uint32_t get_mask(Level level);

// Name of the value, or "Unknown".
std::string to_string(Level level);

// Exact, case-sensitive lookup of a name; `level` is left alone when the
// name is not in the table.
template <typename LevelType>
bool from_string(const std::string& text, LevelType& level) {
    for (const auto& entry : log_levels_info_) {
        if (entry.second == text) {
            level = static_cast<LevelType>(entry.first);
            return true;
        }
    }
    return false;
}

}  // namespace KxLogLvl

std::ostream& kx_unicout();  // the process's std::cout
std::ostream& kx_unicerr();  // the process's std::cerr

namespace KxDestination {

// Local time of `when`. Ordinarily localtime_r, which also remembers the
// offset from UTC; on a lock-free thread (kx_console.h) that remembered
// offset and plain arithmetic, because localtime_r takes the time-zone lock,
// which the parked main flow may hold.
std::tm local_time(std::time_t when);

// The calendar fields of a number of seconds since 1970-01-01 00:00 (no time
// zone applied), as gmtime would give them.
std::tm calendar_time(std::int64_t seconds);

// A log sink. write_log adds the time stamp and writes under the logger's
// own mutex. A lock-free thread (the shutdown path) takes no mutex: it
// must not wait for a logger that the interrupted main flow holds, and each
// logger writes a whole line at once anyway.
class KxLogger {
public:
    KxLogger();
    virtual ~KxLogger();
    KxLogger(const KxLogger&) = delete;
    KxLogger& operator=(const KxLogger&) = delete;

    int write_log(const std::string& text);

    // Where a line made in advance can be written later with write(2) alone
    // (a signal handler's last line): the file that this logger appends to,
    // or the standard stream it writes to (STDOUT_FILENO, STDERR_FILENO).
    // Empty and -1 when it has neither.
    virtual std::string file_path() const { return std::string(); }
    virtual int console_target() const { return -1; }

protected:
    virtual int write_log_impl(const std::string& text) = 0;

    std::mutex mutex_;
    bool timestamp_;
};

class StdoutLogger : public KxLogger {
public:
    int console_target() const override;

protected:
    int write_log_impl(const std::string& text) override;
};

class StderrLogger : public KxLogger {
public:
    int console_target() const override;

protected:
    int write_log_impl(const std::string& text) override;
};

// Appends each line to a file; rotates the file once it has grown beyond
// max_size_ bytes and keeps the newest max_rotate_ rotated copies.
class FileLogger : public KxLogger {
public:
    explicit FileLogger(const std::string& path);

    std::string file_path() const override { return path_; }

    static void set_max_size(unsigned long megabytes);
    static void set_max_rotate(unsigned long count);

    bool is_file_max_size_reached();
    int log_rotate();
    static std::multimap<std::time_t, boost::filesystem::path> get_files_by_mask(
        const boost::filesystem::path& directory, const std::string& expression);

    // The name of a copy rotated at the given local time:
    // path + ".2024-3-5H9-7-2".
    static std::string rotated_name(const std::string& path, const std::tm& local_time);

    static std::uint64_t max_size_;
    static std::uint64_t max_rotate_;

protected:
    int write_log_impl(const std::string& text) override;

    std::string path_;

private:
    // The expression that names this file's rotated copies, compiled by the
    // first rotation of the main flow and kept. Compiling one takes the
    // regular-expression library's lock, which a main flow parked by a
    // shutdown may hold, so the shutdown thread never compiles it: a
    // rotation there before any other keeps every copy (the next rotation
    // trims them). Null when the file name gives no valid expression.
    struct CopyPattern;
    const CopyPattern* copy_pattern();
    std::atomic<CopyPattern*> copy_pattern_{nullptr};

public:
    ~FileLogger() override;
};

std::unique_ptr<KxLogger> Stdout();
std::unique_ptr<KxLogger> Stderr();
std::unique_ptr<KxLogger> File(const std::string& path);

}  // namespace KxDestination

class KxLogStream {
public:
    using LoggerList = std::vector<std::unique_ptr<KxDestination::KxLogger>>;

    explicit KxLogStream(KxLogLvl::Level level);
    ~KxLogStream();
    KxLogStream(const KxLogStream&) = delete;
    KxLogStream& operator=(const KxLogStream&) = delete;

    template <typename T>
    KxLogStream& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    // A string ends at its first NUL character in the log.
    KxLogStream& operator<<(const std::string& value) {
        stream_ << value.c_str();
        return *this;
    }
    KxLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        manipulator(stream_);
        return *this;
    }
    KxLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        manipulator(stream_);
        return *this;
    }

    template <typename... Loggers>
    static void set_default_loggers(Loggers&&... loggers) {
        LoggerList list;
        (list.push_back(std::move(loggers)), ...);
        default_loggers_ = std::move(list);
    }

    template <typename... Loggers>
    static void set_log_level_logger(KxLogLvl::Level level, Loggers&&... loggers) {
        LoggerList list;
        (list.push_back(std::move(loggers)), ...);
        log_level_mask_default_loggers_[static_cast<KxLogLvl::MaskLevel>(level)] = std::move(list);
    }

    // Reads the settings file; false (with a warning on standard error) when
    // the file or one of its keys is missing.
    static bool load_properties();
    static bool load_properties(const std::string& config_path);
    // After load_properties failed: applies the default settings, and writes
    // them as the settings file only when that loses nothing: when nothing
    // stands at the path, or when a settings file that could be read lacks
    // a key. A file that exists and cannot be loaded (a device, a FIFO, a
    // file beyond the size bound, one that cannot be opened) is left as it is.
    static void apply_default_properties();
    static void apply_default_properties(const std::string& config_path);
    // Applies the settings and writes them as the new settings file.
    static void set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate);
    static void set_properties(KxLogLvl::Level level, unsigned long size, unsigned long rotate,
                               const std::string& config_path);

    static std::uint32_t global_log_level_;
    static bool m_logging_enabled;
    static bool read_config_;
    static std::string tag_;
    static LoggerList default_loggers_;
    static std::map<KxLogLvl::MaskLevel, LoggerList> log_level_mask_default_loggers_;

    // The line that a logger receives for a message text of this level:
    // coloured levels are trimmed and each of their lines is wrapped in the
    // colour and the reset; other levels keep the text as it is. In both,
    // every continuation line of a multi-line message begins with
    // KxLogText::kContinuationIndent (after the colour).
    static std::string format_line(KxLogLvl::Level level, const std::string& text);

    // The line that a logger receives for a message of `level` with `text`
    // (the tag, the level name, the text, formatted), as a message made
    // through a stream gives it; the logger puts its time stamp in front.
    static std::string compose(KxLogLvl::Level level, const std::string& text);

    // The loggers that a message of `level` reaches now; empty when the level
    // is not logged, or when no logger is set (a message then goes to
    // standard output).
    static std::vector<KxDestination::KxLogger*> receivers(KxLogLvl::Level level);

private:
    static std::string prefix(KxLogLvl::Level level);

    void deliver();

    std::stringstream stream_;
    KxLogLvl::Level level_;
    LoggerList loggers_;
};
