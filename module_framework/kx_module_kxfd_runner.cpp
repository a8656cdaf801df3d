// Runs the data mover for a backup or a restore and reads what it prints.
//
// The data mover's progress lines are echoed to standard output for the
// product's client as they arrive; the process id it announces is kept in
// `pid` (the module's kxfd_pid) so the signal handling can pass a pause on
// to it; every other line is collected for the error report. The wait status
// decides the result and the data-completeness flag.
#include "module_framework/kx_modules_common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <iostream>
#include <string>

#include "common/kx_utils_common.h"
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
    pid_t child = -1;
    int fd = -1;
    try {
        KxLogStream(KxLogLvl::Info) << kRunnerSignature << ":kxfd command: " << cmd << std::endl;
        // The shell is started with its process id known, so that a failed
        // reading ends this child and its processes, never another process
        // of the program (or of whatever embeds it).
        if (!kx_utils_common::start_shell(cmd, child, fd)) {
            child = -1;
            KxLogStream(KxLogLvl::Error) << kRunnerSignature << ": couldn't start OS command: " << cmd << std::endl;
            return false;
        }

        std::string line;
        auto handle_line = [&]() {
            if (starts_with(line, "KXFD PID: ", 10)) {
                const pid_t announced = kxfd_pid_from_announcement(line.substr(10), getpid());
                if (announced == 0) {
                    KxLogStream(KxLogLvl::Warning) << "kxfd announced the process id " << line.substr(10)
                                                   << ", which cannot be the data mover's; it is ignored"
                                                   << std::endl;
                } else {
                    pid = announced;
                }
                kx_print(line + "\n");
            } else if (starts_with(line, "Packed: ", 8) || starts_with(line, "Unpacked: ", 10) ||
                       starts_with(line, "Transferred: ", 13)) {
                progress = line.substr(line.find(": ") + 2);
                kx_print(line + "\n");
            } else {
                output += line;
                output += '\n';
            }
        };

        // Each read gives what the child has written so far, so a progress
        // line is handled as soon as its line end arrives.
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = buffer[i];
                if (c == '\n' || c == '\r') {
                    handle_line();
                    line.clear();
                } else {
                    line += c;
                }
            }
        }
        // The data mover has closed its output: its id may be reused from
        // now on, so nothing is forwarded to it any more.
        pid = 0;
        close(fd);
        fd = -1;
        const int status = wait_for_child(child);
        child = -1;
        KxLogStream(KxLogLvl::Debug) << "kxfd process status 0x" << std::hex << static_cast<unsigned int>(status)
                                     << "." << std::endl;
        return decode_wait_status(status, defect);
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRunnerSignature << ": " << e.what() << std::endl;
        if (child > 0) {
            // The data mover may still be running with its output unread:
            // end it and reap the shell, so nothing is left behind.
            pid = 0;
            if (fd >= 0)
                close(fd);
            end_child(child);
        }
        return false;
    }
}
