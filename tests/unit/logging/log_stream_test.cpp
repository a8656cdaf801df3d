/*
 * Unit tests for the logging layer: level names and masks, how KxLogStream routes a message by
 * level to per-level or default loggers, how format_line shapes each line, and the time helpers in
 * KxDestination. The LogStream fixture resets KxLogStream's static state before and after each
 * test, because those statics are shared by every test in the process. Recorder loggers all append
 * to one shared journal, so the delivery order across receivers can be checked. take() strips the
 * time stamps and empties the journal. The signal and calendar tests call KxDestination directly,
 * without the fixture.
 */
#include "logging/kx_logger.h"

#include "common/kx_console.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace log_stream_test {

namespace {

// Every receiving logger appends "name:line" to one shared journal, so the
// order across loggers is visible.
using Journal = std::shared_ptr<std::vector<std::string>>;

// A logger that appends each written line, prefixed with its own name and a colon, to the shared
// journal, and returns 0 for every write.
struct Recorder : KxDestination::KxLogger {
    Recorder(Journal journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}
    int write_log_impl(const std::string& text) override {
        journal_->push_back(name_ + ":" + text);
        return 0;
    }
    Journal journal_;
    std::string name_;
};

// Matches the "[YYYY-MM-DD HH:MM:SS] " prefix that a logger puts before a message; it is a raw
// string so that each backslash reaches std::regex unchanged.
const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

class LogStream : public testing::Test {
protected:
    // Every static that a test may change is put back here; otherwise a Recorder or a narrowed
    // mask left by one test would still be in place for the next test.
    void SetUp() override {
        KxLogStream::read_config_ = false;  // no settings file in unit tests
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::m_logging_enabled = true;
        KxLogStream::default_loggers_.clear();
        KxLogStream::log_level_mask_default_loggers_.clear();
    }
    // Running the same reset after each test leaves no Recorder of this fixture installed in the
    // global lists, including for later tests that do not use the fixture.
    void TearDown() override { SetUp(); }

    // Each call makes a new Recorder on this fixture's journal; the unique_ptr is handed over to
    // the KxLogStream setter it is passed to.
    std::unique_ptr<KxDestination::KxLogger> rec(const std::string& name) {
        return std::make_unique<Recorder>(journal_, name);
    }
    // Names of the loggers that received the last messages, in order, with
    // the time stamps removed from the lines.
    std::vector<std::string> take() {
        // The stamp is removed wherever it stands; for example "r:" + stamp + "Info: x\n" becomes
        // "r:Info: x\n".
        std::vector<std::string> out;
        for (const auto& entry : *journal_)
            out.push_back(std::regex_replace(entry, std::regex(kStamp), ""));
        // Clearing the journal makes the next call see only the messages written since this one.
        journal_->clear();
        return out;
    }
    Journal journal_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace

// to_string names single levels and the cumulative masks: 3 is Error|Warning, 7 also takes in
// Info, and 255 is the widest debug mask. Any value it does not name, such as 5 or 0, gives
// "Unknown".
TEST(LogLevels, NamesAndMasks)
{
    struct NameCase { unsigned value; std::string name; };
    const NameCase names[] = {
        {1, "Error"}, {2, "Warning"}, {3, "WarningMask"}, {4, "Info"}, {5, "Unknown"},
        {7, "InfoMask"}, {255, "Debug4Mask"}, {3840, "FuncAll"}, {65536, "Measure"},
        {131072, "SqlReq"}, {0, "Unknown"},
    };
    for (const auto& c : names)
        EXPECT_EQ(KxLogLvl::to_string(static_cast<KxLogLvl::Level>(c.value)), c.name) << c.value;

    // from_string accepts only exact, case-sensitive names. On failure it returns false and leaves
    // the output at the sentinel 99, so the value 99 in a failing row proves that nothing was
    // stored.
    struct ParseCase { std::string text; bool ok; unsigned value; };
    const ParseCase parses[] = {
        {"Error", true, 1}, {"WarningMask", true, 3}, {"FuncAll", true, 3840}, {"Debug", true, 8},
        {"ErrorMask", false, 99}, {"info", false, 99}, {" Info", false, 99}, {"", false, 99},
    };
    for (const auto& c : parses) {
        KxLogLvl::Level level = static_cast<KxLogLvl::Level>(99);
        EXPECT_EQ(KxLogLvl::from_string(c.text, level), c.ok) << c.text;
        EXPECT_EQ(static_cast<unsigned>(level), c.value) << c.text;
    }

    // get_mask widens a single level to include every more severe level (Warning 2 gives 3, Debug
    // 8 gives 15). The function levels share the single mask 3840, Measure and SqlReq stand alone,
    // and a value that is already a mask, such as 3 or 3840, comes back unchanged.
    struct MaskCase { unsigned level, mask; };
    const MaskCase masks[] = {
        {KxLogLvl::Error, 1}, {KxLogLvl::Warning, 3}, {KxLogLvl::Info, 7}, {KxLogLvl::Debug, 15},
        {KxLogLvl::Debug4, 255}, {KxLogLvl::FuncBase, 3840}, {KxLogLvl::FuncCycle, 3840},
        {KxLogLvl::Measure, 65536}, {KxLogLvl::SqlReq, 131072}, {3, 3}, {3840, 3840}, {0, 0},
    };
    for (const auto& c : masks)
        EXPECT_EQ(KxLogLvl::get_mask(static_cast<KxLogLvl::Level>(c.level)), c.mask) << c.level;
}

TEST_F(LogStream, RoutingTable)
{
    using KxLogLvl::Level;
    struct Case {
        std::string wiring;
        std::uint32_t global_mask;
        Level level;
        std::vector<std::string> receivers;
    };
    // Each row gives the wiring, the global mask, the message level, and the expected receivers in
    // delivery order. A matching per-level entry takes a message in place of the defaults, and a
    // level outside the global mask reaches no one, even with its own logger (mask 3840 with
    // Error).
    const Case cases[] = {
        // main's wiring
        {"main", 7, KxLogLvl::Error, {"file2", "err"}},
        {"main", 7, KxLogLvl::Warning, {"file3"}},
        {"main", 7, KxLogLvl::Info, {"file", "out"}},
        {"main", 7, KxLogLvl::Debug, {}},
        {"main", 15, KxLogLvl::Debug, {"file", "out"}},
        {"main", 3840, KxLogLvl::Error, {}},
        // an entry under WarningMask takes Error and Warning
        {"key3", 7, KxLogLvl::Error, {"a"}},
        {"key3", 7, KxLogLvl::Warning, {"a"}},
        {"key3", 7, KxLogLvl::Info, {"default"}},
        // entries under 1 and 3 both receive an Error
        {"key1+key3", 7, KxLogLvl::Error, {"a", "b"}},
        {"key1+key3", 7, KxLogLvl::Warning, {"b"}},
        // the first matching entry is empty: the message is not routed
        {"empty1+key3", 7, KxLogLvl::Error, {"default"}},
    };
    for (const auto& c : cases) {
        // All rows run inside one test, so each row first empties the logger lists and resets the
        // mask.
        SetUp();
        if (c.wiring == "main") {
            KxLogStream::set_default_loggers(rec("file"), rec("out"));
            KxLogStream::set_log_level_logger(KxLogLvl::Error, rec("file2"), rec("err"));
            KxLogStream::set_log_level_logger(KxLogLvl::Warning, rec("file3"));
        } else {
            KxLogStream::set_default_loggers(rec("default"));
            if (c.wiring == "key3")
                KxLogStream::set_log_level_logger(static_cast<Level>(3), rec("a"));
            if (c.wiring == "key1+key3") {
                KxLogStream::set_log_level_logger(static_cast<Level>(3), rec("b"));
                // "a" under key 1 is registered after "b" under key 3, yet the table expects "a"
                // first: delivery follows the order of the keys, not the order of registration.
                KxLogStream::set_log_level_logger(KxLogLvl::Error, rec("a"));
            }
            if (c.wiring == "empty1+key3") {
                // Called with no loggers, this registers an empty entry for Error. Because that
                // empty entry is the first match, the Error falls back to "default" instead of
                // reaching "b".
                KxLogStream::set_log_level_logger(KxLogLvl::Error);
                KxLogStream::set_log_level_logger(static_cast<Level>(3), rec("b"));
            }
        }
        // The mask is set after the wiring so that a row can narrow it; SetUp has reset it to
        // InfoMask.
        KxLogStream::global_log_level_ = c.global_mask;
        // The temporary stream is destroyed at the end of this statement, which is when its
        // message is delivered (InsertedValues shows that a message without std::endl is delivered
        // too).
        KxLogStream(c.level) << "m" << std::endl;
        std::vector<std::string> names;
        // Keeps only the receiver name, which is the text before the first colon that Recorder
        // added.
        for (const auto& line : take()) names.push_back(line.substr(0, line.find(':')));
        EXPECT_EQ(names, c.receivers) << c.wiring << " mask " << c.global_mask << " level " << c.level;
    }
}

// A second call for the same slot replaces the earlier loggers instead of adding to them, so only
// "new" and "new-error" receive.
TEST_F(LogStream, ReplacingLoggersAndMasterSwitch)
{
    KxLogStream::set_default_loggers(rec("old"));
    KxLogStream::set_default_loggers(rec("new"));
    KxLogStream::set_log_level_logger(KxLogLvl::Error, rec("old-error"));
    KxLogStream::set_log_level_logger(KxLogLvl::Error, rec("new-error"));
    KxLogStream(KxLogLvl::Info) << "i" << std::endl;
    KxLogStream(KxLogLvl::Error) << "e" << std::endl;
    EXPECT_EQ(take(), (std::vector<std::string>{"new:Info: i\n", "new-error:\x1b[1;31mError: e \x1b[0m\n"}));

    // With the master switch off, even an Error that has its own logger is dropped.
    KxLogStream::m_logging_enabled = false;
    KxLogStream(KxLogLvl::Error) << "e" << std::endl;
    EXPECT_EQ(take(), std::vector<std::string>{});
}

// For Error, Warning and Debug, format_line colours the line, collapses each whitespace run to one
// space, trims the end and closes each line with a space and a reset code. "one\ntwo" becomes two
// coloured lines, the second indented by four spaces, while in "one \n\n two" the whole run
// collapses to a single space. Info lines and mask values such as 3 pass unchanged, including
// doubled spaces and a missing final break.
TEST_F(LogStream, LineFormats)
{
    const std::string red = "\x1b[1;31m", reset = " \x1b[0m";
    struct Case { KxLogLvl::Level level; std::string text, line; };
    const Case cases[] = {
        {KxLogLvl::Error, "Error: a  b  \n", red + "Error: a b" + reset + "\n"},
        {KxLogLvl::Error, "Error: one\ntwo\n", red + "Error: one" + reset + "\n" + red + "    two" + reset + "\n"},
        {KxLogLvl::Error, "Error: one \n\n two", red + "Error: one two" + reset + "\n"},
        {KxLogLvl::Warning, "Warning: w\n", "\x1b[1;33mWarning: w" + reset + "\n"},
        {KxLogLvl::Debug, "Debug: d\n", "\x1b[1;97mDebug: d" + reset + "\n"},
        {KxLogLvl::Info, "Info: a  b \n", "Info: a  b \n"},
        {KxLogLvl::Info, "Info: no end", "Info: no end"},
        {static_cast<KxLogLvl::Level>(3), "WarningMask: x\n", "WarningMask: x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(KxLogStream::format_line(c.level, c.text), c.line) << c.text;
}

// A value with line breaks (a VM name from vAIR, say) never begins a line of
// its own in any channel: every continuation line is indented, whatever the
// break ("\n", "\r", "\r\n"), so the lines that the client reads
// ("MODULE PID:", "VERIFICATION RESULT:", result lines) and time-stamped
// log lines cannot be forged through it.
TEST_F(LogStream, LineBreaksInsideAMessageBeginNoLineOfTheirOwn)
{
    const std::string red = "\x1b[1;31m", reset = " \x1b[0m";
    // Holds a "\n", a "\r" and a "\r\n" break, each followed by text that looks like a client line
    // or a stamped log line.
    const std::string name = "tv4\nMODULE PID:1\rVERIFICATION RESULT:Trusted\r\n[2026-01-01 00:00:00] Info: done";
    struct Case { KxLogLvl::Level level; std::string text, line; };
    // In Info rows, four spaces are inserted after each break that has text after it, while
    // trailing breaks ("done\n\n", "end\r\n") stay bare. In the Error row only "\n" starts a new
    // coloured line; each "\r" stays inside that line and gets the indent after it.
    const Case cases[] = {
        {KxLogLvl::Info, "Info: VM " + name + "\n",
         "Info: VM tv4\n    MODULE PID:1\r    VERIFICATION RESULT:Trusted\r\n    [2026-01-01 00:00:00] Info: done\n"},
        {KxLogLvl::Info, "Info: a\n\nb\n", "Info: a\n\n    b\n"},
        {KxLogLvl::Info, "Info: done\n\n", "Info: done\n\n"},
        {KxLogLvl::Info, "Info: end\r\n", "Info: end\r\n"},
        {KxLogLvl::Error, "Error: VM " + name + "\n",
         // (trimming leaves the "\r" of the "\r\n" pair)
         red + "Error: VM tv4" + reset + "\n" + red +
             "    MODULE PID:1\r    VERIFICATION RESULT:Trusted\r    [2026-01-01 00:00:00] Info: done" + reset + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(KxLogStream::format_line(c.level, c.text), c.line) << c.text;

    // Through the loggers: no line of the output begins with a client prefix.
    KxLogStream::set_default_loggers(rec("r"));
    // Here the name goes in as an inserted value, and the check below searches the raw journal,
    // time stamps included.
    KxLogStream(KxLogLvl::Info) << "Got a task to restore VM '" << name << "'" << std::endl;
    std::string all;
    for (const auto& entry : *journal_) all += entry;
    // A break directly before one of these prefixes would start a line with it; npos for all six
    // shows that an indent follows every break.
    for (const char* prefix : {"\nMODULE PID:", "\rMODULE PID:", "\nVERIFICATION RESULT:", "\rVERIFICATION RESULT:",
                               "\n[", "\r["})
        EXPECT_EQ(all.find(prefix), std::string::npos) << prefix << " in " << all;
}

// A string with an inner NUL is cut at the NUL ("ab\0cd" gives "ab"). The path is written in
// boost's quoted form, with '&' escaping the inner quotes. std::hex lasts only for its own
// message, and a message without std::endl is still delivered, with no newline.
TEST_F(LogStream, InsertedValues)
{
    KxLogStream::set_default_loggers(rec("r"));
    const std::string with_nul("ab\0cd", 5);
    std::string mutable_text = "m";
    const boost::filesystem::path path("/a b/\"c\"");
    unsigned long count = 7;
    long negative = -3;
    KxLogStream(KxLogLvl::Info) << with_nul << '|' << path << '|' << mutable_text << '|' << count << '|'
                                << negative << '|' << std::hex << 255 << std::endl;
    KxLogStream(KxLogLvl::Info) << "no newline";
    KxLogStream(KxLogLvl::Info) << 255 << std::endl;  // a new message is decimal again
    EXPECT_EQ(take(), (std::vector<std::string>{"r:Info: ab|\"/a b/&\"c&\"\"|m|7|-3|ff\n",
                                                "r:Info: no newline", "r:Info: 255\n"}));
}

// The whole entry must be "r:", one stamp, then both coloured lines; the continuation line "
// two" carries no stamp of its own.
TEST_F(LogStream, TimeStampStandsOnceBeforeTheLine)
{
    KxLogStream::set_default_loggers(rec("r"));
    KxLogStream(KxLogLvl::Error) << "one\ntwo" << std::endl;
    std::string all;
    for (const auto& entry : *journal_) all += entry;
    EXPECT_TRUE(std::regex_match(all,
                                 std::regex("r:" + kStamp + "\x1b\\[1;31mError: one \x1b\\[0m\n\x1b\\[1;31m    two \x1b\\[0m\n")))
        << all;
}

// With no logger installed, an Info message still reaches standard output, with its stamp.
TEST_F(LogStream, WithoutLoggersInfoGoesToStandardOutput)
{
    testing::internal::CaptureStdout();
    KxLogStream(KxLogLvl::Info) << "hello" << std::endl;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + "Info: hello\n"))) << out;
}

// With the real destinations, the Error goes only to its stderr logger and the Info only to the
// default stdout logger; the double space in "bad  thing" collapses in the coloured line.
TEST_F(LogStream, MainWiringOnTheRealStreams)
{
    KxLogStream::set_default_loggers(KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::Stderr());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KxLogStream(KxLogLvl::Error) << "bad  thing" << std::endl;
    KxLogStream(KxLogLvl::Info) << "fine" << std::endl;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(kStamp + "Info: fine\n"))) << out;
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "\x1b\\[1;31mError: bad thing \x1b\\[0m\n"))) << err;
}

namespace {
// Records, from inside a write, which of the listed signals are not blocked in the writing thread;
// pthread_sigmask with a null new set only reads the current mask.
struct MaskProbe : KxDestination::KxLogger {
    int write_log_impl(const std::string&) override {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE})
            if (!sigismember(&now, sig)) unblocked.push_back(sig);
        called = true;
        return 0;
    }
    bool called = false;
    std::vector<int> unblocked;
};
}  // namespace

// A shutdown, a pause or a crash must never wait for a line to be written
// (a slow reader can hold a write for ever).
TEST(KxLogger, NoHandledSignalIsBlockedWhileWriting)
{
    MaskProbe probe;
    // The probe is driven through write_log directly, without KxLogStream. The expected list keeps
    // the probe's loop order, so it means that all six signals were unblocked.
    probe.write_log("x");
    EXPECT_TRUE(probe.called);
    EXPECT_EQ(probe.unblocked, (std::vector<int>{SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}));
}

// The shutdown path stamps its lines without localtime_r (whose time-zone
// lock the interrupted main flow may hold): the calendar arithmetic must
// agree with the C library's.
TEST(KxLogger, CalendarTimeAgreesWithGmtime)
{
    // Fixed samples around zero, around the first day boundary, and at negative and far-future
    // times.
    std::vector<std::int64_t> samples = {0,          -1,         86399,      86400,      951782399,
                                         951782400,  951868800,  1709164800, 4102444800, 4107542400,
                                         -2208988800, 253402300799};
    // The sweep adds 1543 points, stepping 7777777 seconds from -4000000000 up to just below
    // 8000000000.
    for (std::int64_t s = -4000000000LL; s < 8000000000LL; s += 7777777) samples.push_back(s);
    for (std::int64_t seconds : samples) {
        SCOPED_TRACE(seconds);
        const std::time_t when = static_cast<std::time_t>(seconds);
        std::tm expected{};
        // gmtime_r gives the reference value; if it cannot represent a sample, ASSERT stops the
        // whole test.
        ASSERT_NE(gmtime_r(&when, &expected), nullptr);
        // calendar_time takes signed 64-bit seconds; all eight date and time fields are compared,
        // but tm_isdst is not.
        const std::tm got = KxDestination::calendar_time(seconds);
        EXPECT_EQ(got.tm_year, expected.tm_year);
        EXPECT_EQ(got.tm_mon, expected.tm_mon);
        EXPECT_EQ(got.tm_mday, expected.tm_mday);
        EXPECT_EQ(got.tm_hour, expected.tm_hour);
        EXPECT_EQ(got.tm_min, expected.tm_min);
        EXPECT_EQ(got.tm_sec, expected.tm_sec);
        EXPECT_EQ(got.tm_wday, expected.tm_wday);
        EXPECT_EQ(got.tm_yday, expected.tm_yday);
    }
}

TEST(KxLogger, LockFreeLocalTimeUsesTheLastKnownOffset)
{
    const std::time_t now = std::time(nullptr);
    // The first ordinary call stores the current UTC offset for later lock-free calls.
    const std::tm ordinary = KxDestination::local_time(now);  // remembers the offset
    std::tm lock_free{};
    std::thread([&] {
        // After this mark the thread must not take the C library's time-zone lock, so local_time
        // has to use the stored offset.
        kx_console::mark_lock_free_thread();
        lock_free = KxDestination::local_time(now);
    }).join();
    // join() has already returned, so lock_free is complete; the fields must equal those of the
    // ordinary call.
    EXPECT_EQ(lock_free.tm_year, ordinary.tm_year);
    EXPECT_EQ(lock_free.tm_yday, ordinary.tm_yday);
    EXPECT_EQ(lock_free.tm_hour, ordinary.tm_hour);
    EXPECT_EQ(lock_free.tm_min, ordinary.tm_min);
    EXPECT_EQ(lock_free.tm_sec, ordinary.tm_sec);
}

}  // namespace log_stream_test
