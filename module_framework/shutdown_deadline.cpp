// The hard deadline of a shutdown (see shutdown_deadline.h).
#include "module_framework/shutdown_deadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <vector>


#include "common/handler_safe.h"
#include "common/kx_console.h"
#include "common/process_tree.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/kx_module_universal.h"

namespace shutdown_deadline {

namespace {

using Clock = std::chrono::steady_clock;

// The prepared line that the handler writes. A line is written completely
// before it is published and is never changed afterwards, except for its
// time stamp, which only the handler writes. Every preparation makes a new
// line and the lines are never freed (a few per run), so an update can
// never change the line that a running handler writes.
std::atomic<std::string*> g_published{nullptr};
// The worker's: what the last line named, kept for a line prepared anew
// when the deadline begins to count from progress.
std::string g_what_may_remain;

// "[YYYY-MM-DD HH:MM:SS] " begins every line, as the loggers write it.
constexpr std::size_t kStampOffset = 1;
constexpr std::size_t kStampLength = 19;

// Where the line goes: the log files opened for appending, the console's
// own descriptors. Fixed before the timer is armed.
constexpr int kMaxDescriptors = 8;
int g_descriptors[kMaxDescriptors];
int g_descriptor_count = 0;

// How long a line may wait for a console reader that does not read.
constexpr int kConsoleWaitMs = 200;

std::atomic<bool> g_armed{false};
std::atomic<bool> g_counts_from_progress{false};
std::atomic<pid_t> g_watched{0};
std::atomic<long> g_utc_offset{0};
unsigned g_seconds = kSeconds;
std::atomic<Clock::rep> g_strikes_at{0};

void put_digits(char* at, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The current local time as the loggers stamp it, into the 19 characters at
// `at`, with the offset from UTC taken when the deadline was armed: no
// time-zone lock, no allocation.
void stamp(char* at) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::tm t = KxDestination::calendar_time(static_cast<std::int64_t>(now.tv_sec) + g_utc_offset.load());
    put_digits(at, t.tm_year + 1900L, 4);
    at[4] = '-';
    put_digits(at + 5, t.tm_mon + 1L, 2);
    at[7] = '-';
    put_digits(at + 8, t.tm_mday, 2);
    at[10] = ' ';
    put_digits(at + 11, t.tm_hour, 2);
    at[13] = ':';
    put_digits(at + 14, t.tm_min, 2);
    at[16] = ':';
    put_digits(at + 17, t.tm_sec, 2);
}

// The thread that armed the timer (the shutdown's worker), which runs the
// handler: while it ends the processes of the run, the thread that starts
// them (the clean-up's commands) stands still.
std::atomic<pid_t> g_arming_thread{0};

using kx_utils_common::current_thread;
using kx_utils_common::pause_in_handler;

// The SIGALRM handler: async-signal-safe calls only. A SIGALRM that another
// process sent is one more shutdown signal, and the shutdown under way
// already carries it out: only the timer's (or the one passed on below)
// strikes.
void on_deadline(int, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) return;
    const pid_t arming_thread = g_arming_thread.load();
    if (arming_thread != 0 && arming_thread != current_thread() &&
        syscall(SYS_tgkill, getpid(), arming_thread, SIGALRM) == 0)
        return;
    const pid_t watched = g_watched.load();
    if (watched > 0) kx_utils_common::signal_descendant(watched, SIGKILL);
    // Nothing of the run runs on after it: a merge or a command that the
    // deadline cut ends here, and with it its hold on the client's output.
    kx_utils_common::end_process_tree(getpid(), pause_in_handler);
    if (std::string* line = g_published.load()) {
        char* text = &(*line)[0];
        stamp(text + kStampOffset);
        for (int i = 0; i < g_descriptor_count; ++i)
            kx_console::write_bounded(g_descriptors[i], text, line->size(), kConsoleWaitMs);
    }
    _exit(kExitStopped);
}

// The descriptors of the loggers that Error lines reach now.
void open_descriptors() {
    std::vector<std::string> files;
    for (KxDestination::KxLogger* logger : KxLogStream::receivers(KxLogLvl::Error)) {
        if (g_descriptor_count == kMaxDescriptors) break;
        int fd = -1;
        const std::string path = logger->file_path();
        if (!path.empty()) {
            bool known = false;
            for (const auto& file : files) known = known || file == path;
            if (known) continue;
            files.push_back(path);
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        } else if (logger->console_target() >= 0) {
            fd = kx_console::lock_free_descriptor(logger->console_target());
        }
        if (fd >= 0) g_descriptors[g_descriptor_count++] = fd;
    }
}

void publish(const std::string& what_may_remain) {
    g_what_may_remain = what_may_remain;
    auto* line = new std::string("[" + std::string(kStampLength, '0') + "] " +
                                 KxLogStream::compose(KxLogLvl::Error,
                                                      line_text(what_may_remain, g_seconds,
                                                                g_counts_from_progress.load())));
    stamp(&(*line)[kStampOffset]);
    g_published.store(line);
}

// The timer strikes `seconds` from now.
void set_timer(unsigned seconds) {
    g_strikes_at = (Clock::now() + std::chrono::seconds(seconds)).time_since_epoch().count();
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

std::string line_text(const std::string& what_may_remain, unsigned seconds, bool from_progress) {
    std::string text = from_progress
                           ? "The shutdown did not finish: no progress within " + std::to_string(seconds) + " seconds"
                           : "The shutdown did not finish within " + std::to_string(seconds) + " seconds";
    if (!what_may_remain.empty()) text += "; " + what_may_remain;
    return text;
}

void arm(const std::string& what_may_remain, unsigned seconds) {
    if (g_armed.exchange(true)) return;
    g_seconds = seconds;

    // The handler and the timer come first: the line below is made with the
    // logging code, which might wait for something the parked main flow
    // holds, and the run must end by the deadline even then (without the
    // line, if it never got made).
    struct sigaction action {};
    action.sa_sigaction = on_deadline;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    g_arming_thread.store(current_thread());
    set_timer(seconds);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);

    // On the worker this is the offset that the main flow's local time gave
    // last (no time-zone lock).
    g_utc_offset = KxDestination::local_time(std::time(nullptr)).tm_gmtoff;
    try {
        open_descriptors();
        publish(what_may_remain);
    } catch (const std::exception&) {
        // Without a line the deadline still ends the run.
    }
}

void arm(KxModuleUniversal* module) {
    std::string what_may_remain;
    if (module != nullptr) {
        try {
            what_may_remain = module->describe_what_may_remain();
        } catch (const std::exception&) {
            // The plain line then.
        }
    }
    arm(what_may_remain);
}

void update(const std::string& what_may_remain) {
    if (!g_armed.load()) return;
    try {
        publish(what_may_remain);
    } catch (const std::exception&) {
        // The line prepared before stays.
    }
}

void progress() {
    if (!g_armed.load()) return;
    if (!g_counts_from_progress.exchange(true)) {
        // The line says from now on what the deadline measures.
        try {
            publish(g_what_may_remain);
        } catch (const std::exception&) {
            // The line prepared before stays.
        }
    }
    set_timer(g_seconds);
}

void watch_process(pid_t pid) { g_watched.store(pid); }

long long milliseconds_left() {
    if (!g_armed.load()) return -1;
    const Clock::time_point strikes_at{Clock::duration(g_strikes_at.load())};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(strikes_at - Clock::now()).count();
    return left > 0 ? left : 0;
}

}  // namespace shutdown_deadline

std::string KxModuleUniversal::work_paths_that_may_remain() const {
    // What handle_shutdown_signal would remove stays when the deadline
    // strikes before it.
    std::string text;
    for (const ShutdownDirectory& directory : directories_removed_at_shutdown()) {
        text += text.empty() ? "" : "; ";
        switch (directory.kind) {
            case ShutdownDirectoryKind::Restore:
                text += "the restore directory '" + directory.path + "' may remain with the files restored into it";
                break;
            case ShutdownDirectoryKind::Private:
                text += options.operation == ApplyReplica
                            ? "the replica's work directory '" + directory.path +
                                  "' may remain with the files restored into it"
                            : "the directory '" + directory.path + "' of the unpacked snapshot may remain";
                break;
            case ShutdownDirectoryKind::UnusedBackupWork:
                text += "the work directory '" + directory.path + "' may remain";
                break;
        }
    }
    return text;
}

std::string KxModuleUniversal::describe_what_may_remain() { return work_paths_that_may_remain(); }

void KxModuleUniversal::let_unfinished_command_end() {}
