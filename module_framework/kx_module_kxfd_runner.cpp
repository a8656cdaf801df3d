// Runs the data mover for a backup or a restore and reads what it prints.
//
// The data mover's progress lines are echoed to standard output for the
// product's client as they arrive; the process id it announces is kept in
// `pid` (the module's kxfd_pid) so the signal handling can pass a pause on
// to it (a pause that comes before it is passed on once the id is read);
// every other line is collected for the error report. The wait status
// decides the result and the data-completeness flag.
#include "module_framework/kx_module_universal.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/group_watcher.h"
#include "common/process_tree.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

namespace {

const char* const kRunnerSignature = "bool KxModuleUniversal::run_kxfd_command(const string&, std::string&, pid_t&, std::string&)";

// Waits for the child; its raw wait status, or -1 when it cannot be collected.
int wait_for_child(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Ends what the runner started and is still running, and nothing else: the
// child and every process below it, then collects the child.
void end_child(pid_t child)
{
    kx_utils_common::end_process_tree(child);
    wait_for_child(child);
}

// The wait status turned into the runner's result (see run_kxfd_command).
bool decode_wait_status(int status, bool& defect)
{
    const unsigned int s = static_cast<unsigned int>(status);
    const unsigned int low7 = s & 0x7f;
    if (low7 >= 1 && low7 <= 126) {
        KxLogStream(KxLogLvl::Warning) << "kxfd process terminates with 0x" << std::hex << low7 << " signal."
                                       << std::endl;
        if (s & 0x80)
            KxLogStream(KxLogLvl::Warning) << "core dump occured." << std::endl;
        return false;
    }
    if ((s & 0xff) == 0x7f) {
        KxLogStream(KxLogLvl::Warning) << "kxfd process stops with 0x" << std::hex << ((s >> 8) & 0xff)
                                       << " signal." << std::endl;
        return false;
    }
    if (low7 != 0) {
        KxLogStream(KxLogLvl::Warning) << "kxfd process unknown exit." << std::endl;
        return false;
    }
    const unsigned int code = (s >> 8) & 0xff;
    KxLogStream(KxLogLvl::Debug) << "kxfd process exits with 0x" << std::hex << code << " status." << std::endl;
    switch (code) {
    case 0:
        return true;
    case 1:
        KxLogStream(KxLogLvl::Warning) << "kxfd finished with an error flag" << std::endl;
        return false;
    case 100:
        KxLogStream(KxLogLvl::Warning) << "kxfd finished with a defect flag" << std::endl;
        defect = true;
        return true;
    default:
        return false;
    }
}

bool starts_with(const std::string& text, const char* prefix, std::size_t length)
{
    return text.compare(0, length, prefix) == 0;
}

// The data mover's other lines, kept within a bound: the first and the last
// kExcerptPart bytes of them, and the count of the bytes in between, which
// are left out. However much it prints, the run's memory stays bounded and
// the report of a failure stays readable.
class BoundedOutput {
public:
    static constexpr std::size_t kExcerptPart = 64 * 1024;

    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(const char* data, std::size_t size)
    {
        if (head_.size() < kExcerptPart) {
            const std::size_t taken = std::min(size, kExcerptPart - head_.size());
            head_.append(data, taken);
            data += taken;
            size -= taken;
        }
        if (size == 0)
            return;
        tail_.append(data, size);
        // Trimmed in steps, so each byte is moved a bounded number of times.
        if (tail_.size() > 2 * kExcerptPart) {
            const std::size_t cut = tail_.size() - kExcerptPart;
            left_out_ += cut;
            tail_.erase(0, cut);
        }
    }
    // Bytes that were never kept (the rest of an over-long line).
    void count_left_out(unsigned long long bytes) { left_out_ += bytes; }

    // The excerpt: head, the count of what was left out, tail.
    std::string text() const
    {
        if (left_out_ == 0)
            return head_ + tail_;
        return head_ + "[... " + std::to_string(left_out_) + " bytes of the data mover's output left out ...]\n" +
               tail_;
    }

private:
    std::string head_;
    std::string tail_;
    unsigned long long left_out_ = 0;
};

// A line longer than this is no line that the runner recognises; only its
// first part is kept.
constexpr std::size_t kLineBound = 64 * 1024;

// After the data mover's shell has ended, how long a helper that it left
// behind may keep its output open before the runner stops reading.
constexpr int kDrainAfterEndMs = 5000;

// How often the runner collects the orphans that it adopted meanwhile.
constexpr int kReapEveryMs = 1000;

// True once `child` has ended (it is not collected here).
bool has_ended(pid_t child)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// The data mover's output taken apart line by line (a line ends at "\n" or
// "\r"): the process id that it announces goes to `pid`, its progress to
// `progress` (both lines are echoed for the client), every other line into
// the bounded excerpt.
class DataMoverLines {
public:
    DataMoverLines(KxModuleUniversal& module, pid_t& pid, std::string& progress)
        : module_(module), pid_(pid), progress_(progress)
    {
    }

    void feed(const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n' || c == '\r') {
                handle_line();
                line_.clear();
                line_left_out_ = 0;
            } else if (line_.size() < kLineBound) {
                line_ += c;
            } else {
                ++line_left_out_;
            }
        }
    }

    const BoundedOutput& other() const { return other_; }

private:
    void handle_line()
    {
        if (line_left_out_ > 0) {
            // Too long for any line that the runner recognises.
            other_.append(line_);
            other_.count_left_out(line_left_out_);
            other_.append("\n", 1);
        } else if (starts_with(line_, "KXFD PID: ", 10)) {
            const pid_t announced = KxModuleUniversal::kxfd_pid_from_announcement(line_.substr(10), getpid());
            if (announced == 0) {
                KxLogStream(KxLogLvl::Warning) << "kxfd announced the process id " << line_.substr(10)
                                               << ", which cannot be the data mover's; it is ignored" << std::endl;
            } else {
                pid_ = announced;
            }
            kx_print(line_ + "\n");
            // A pause that came before the id is passed on now, and the
            // reading is held here until the continue.
            module_.stop_awaiting_pid_and_hold_any_pause();
        } else if (starts_with(line_, "Packed: ", 8) || starts_with(line_, "Unpacked: ", 10) ||
                   starts_with(line_, "Transferred: ", 13)) {
            // Progress during a pause reaches the client after the continue.
            module_.hold_pause_awaiting_pid();
            progress_ = line_.substr(line_.find(": ") + 2);
            kx_print(line_ + "\n");
        } else {
            other_.append(line_);
            other_.append("\n", 1);
        }
    }

    KxModuleUniversal& module_;
    pid_t& pid_;
    std::string& progress_;
    std::string line_;
    unsigned long long line_left_out_ = 0;
    BoundedOutput other_;
};

// From the start of the data mover until its process id is known, a pause
// waits for that id (KxModuleUniversal::await_data_mover_pid). However the
// runner ends, the wait ends with it: a pause that came meanwhile holds the
// run then, and later pauses are held at once again.
class PidAwaited {
public:
    explicit PidAwaited(KxModuleUniversal& module) : module_(module) { module_.await_data_mover_pid(); }
    PidAwaited(const PidAwaited&) = delete;
    PidAwaited& operator=(const PidAwaited&) = delete;
    ~PidAwaited() { module_.stop_awaiting_pid_and_hold_any_pause(); }

private:
    KxModuleUniversal& module_;
};

// Whatever ends the reading, the other lines reach the caller.
class HandOver {
public:
    HandOver(const DataMoverLines& from, std::string& to) : from_(from), to_(to) {}
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver()
    {
        try {
            to_ += from_.other().text();
        } catch (...) {
            // Without memory the excerpt is lost; the result stands.
        }
    }

private:
    const DataMoverLines& from_;
    std::string& to_;
};

// Reads the output of the data mover's shell `child` from `fd` into `lines`.
// Each read gives what the child has written so far, so a progress line is
// handled as soon as its line end arrives. The reading ends at the end of
// the output, or a short while after the shell has ended: a helper that it
// left behind may hold the output open for as long as it lives. Meanwhile
// the orphans that the program adopted are collected, but never `spared`.
void read_data_mover_output(int fd, pid_t child, const std::vector<int>& spared, DataMoverLines& lines)
{
    using Clock = std::chrono::steady_clock;
    bool shell_ended = false;
    Clock::time_point drain_until{};
    Clock::time_point next_reap = Clock::now() + std::chrono::milliseconds(kReapEveryMs);
    char buffer[4096];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_reap) {
            // Orphans that the program adopted are nobody else's to collect.
            kx_utils_common::reap_adopted_orphans(spared);
            next_reap = now + std::chrono::milliseconds(kReapEveryMs);
        }
        if (!shell_ended && has_ended(child)) {
            shell_ended = true;
            drain_until = now + std::chrono::milliseconds(kDrainAfterEndMs);
        }
        int wait_ms = 500;
        if (shell_ended) {
            if (now >= drain_until)
                break;
            wait_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - now).count()) + 1;
            wait_ms = std::min(wait_ms, 500);
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, wait_ms);
        if (polled == 0 || (polled < 0 && errno == EINTR))
            continue;
        if (polled < 0)
            break;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        lines.feed(buffer, static_cast<std::size_t>(got));
    }
}

// What the runner started: the data mover's shell, the watcher of its
// group and the read end of its output. The program's children from before
// the run are not the data mover's: nothing below ends or collects them.
// While the data mover runs, its shell and the watcher of its group are
// spared as well: only the runner collects them. Whatever has not been
// collected when the object goes (the reading failed) is ended then.
struct DataMoverProcesses {
    pid_t child = -1;
    pid_t watcher = 0;
    int fd = -1;
    std::vector<int> spared;
    std::size_t from_before = 0;

    DataMoverProcesses() = default;
    DataMoverProcesses(const DataMoverProcesses&) = delete;
    DataMoverProcesses& operator=(const DataMoverProcesses&) = delete;
    ~DataMoverProcesses()
    {
        try {
            end_uncollected();
        } catch (...) {
            // A destructor lets nothing out; the run's end ends what stays.
        }
    }

    void note_children_from_before()
    {
        spared = kx_utils_common::child_processes();
        from_before = spared.size();
    }

    // Starts the data mover's shell in a process group of its own in this
    // session: the client's signals to its group miss it, the pause's
    // SIGTSTP from the program stops it. False when it could not be started.
    bool start(const std::string& cmd)
    {
        if (!kx_utils_common::start_shell(cmd, child, fd, kx_utils_common::ChildTerminal::OwnGroup, &watcher)) {
            child = -1;
            return false;
        }
        spared.push_back(child);
        if (watcher > 0)
            spared.push_back(watcher);
        return true;
    }

    // Once the output is over: collects the shell and gives its raw wait
    // status (-1 when it cannot be collected).
    int collect()
    {
        close(fd);
        fd = -1;
        const int status = wait_for_child(child);
        child = -1;
        // The watcher's work ends with the shell. Collected now, it leaves
        // the program without a child when the data mover left nothing
        // behind, and the look for what it left costs no walk through the
        // node's processes.
        kx_utils_common::end_watcher(watcher);
        watcher = 0;
        spared.resize(from_before);
        // Nothing that the data mover started runs on after it (a helper
        // that held its output, say), and what it left is collected.
        kx_utils_common::end_children_except(spared);
        kx_utils_common::reap_adopted_orphans(spared);
        return status;
    }

    // After a failure of the reading: whatever is still running is ended.
    void end_uncollected()
    {
        if (child > 0) {
            // The data mover may still be running with its output unread:
            // end it and reap the shell, so nothing is left behind.
            if (fd >= 0)
                close(fd);
            end_child(child);
        }
        // The watcher of its group, and what the data mover left.
        kx_utils_common::end_watcher(watcher);
        if (child > 0 || watcher > 0) {
            spared.resize(std::min(spared.size(), from_before));
            kx_utils_common::end_children_except(spared);
            kx_utils_common::reap_adopted_orphans(spared);
        }
    }
};

}  // namespace

pid_t KxModuleUniversal::kxfd_pid_from_announcement(const std::string& text, pid_t self)
{
    std::size_t used = 0;
    const int announced = std::stoi(text, &used);
    // Blanks may follow the number, nothing else: "12abc" is no process id.
    if (text.find_first_not_of(" \t", used) != std::string::npos)
        return 0;
    // The process id is taken as the data mover gives it (it may hand its
    // work to a process that is not below this program); only ids that are
    // never the data mover's are refused, so no signal reaches init, the
    // whole process group (0 and negative ids) or this program itself.
    if (announced <= 1 || announced == self)
        return 0;
    return announced;
}

void shield_string_for_command(std::string& text)
{
    text = korvanex_common::shield_text(text);
}

bool KxModuleUniversal::run_kxfd_command(const std::string& cmd, std::string& output, pid_t& pid,
                                         std::string& progress)
{
    DataMoverProcesses run;
    try {
        KxLogStream(KxLogLvl::Info) << kRunnerSignature << ":kxfd command: " << cmd << std::endl;
        // The shell is started with its process id known, so that a failed
        // reading ends this child and its processes, never another process
        // of the program (or of whatever embeds it).
        run.note_children_from_before();
        // Before the start: a pause while the data mover is being started
        // waits for its id as well.
        const PidAwaited pid_awaited(*this);
        if (!run.start(cmd)) {
            KxLogStream(KxLogLvl::Error) << kRunnerSignature << ": couldn't start OS command: " << cmd << std::endl;
            return false;
        }

        DataMoverLines lines(*this, pid, progress);
        const HandOver hand_over(lines, output);
        read_data_mover_output(run.fd, run.child, run.spared, lines);
        // The output is over: whatever the data mover announced is all
        // there is (a pause that waited for an id that never came holds the
        // run now).
        stop_awaiting_pid_and_hold_any_pause();

        // The data mover has closed its output (or ended): its id may be
        // reused from now on, so nothing is forwarded to it any more.
        pid = 0;
        const int status = run.collect();
        KxLogStream(KxLogLvl::Debug) << "kxfd process status 0x" << std::hex << static_cast<unsigned int>(status)
                                     << "." << std::endl;
        return decode_wait_status(status, defect);
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRunnerSignature << ": " << e.what() << std::endl;
        // Nothing is forwarded to a data mover that is being ended.
        if (run.child > 0)
            pid = 0;
        return false;
    }
}
