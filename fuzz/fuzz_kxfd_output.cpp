// The data mover's output lines, read by the runner from a real child
// process, as during a backup or a restore, and the way the child ends.
//
// The first byte of the input picks how the child ends (low three bits: exit
// status 0, 1, 100, 2 or 255, or killed by SIGTERM, SIGKILL or SIGUSR1) and
// whether it first announces its own process id (bit 3) as the data mover
// does; the rest is what it prints. The runner's result must follow the end:
// success for the exit statuses 0 and 100 (the latter with the defect flag)
// only, unless a malformed announcement ended the reading first. (A signal
// that the fuzzer's own caller ignores, as nohup does with SIGHUP, would be
// ignored by the child too, so no such signal is used.)
#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include "common/shell_quote.h"
#include "fuzz/bare_module.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Ending {
    const char* command;  // run by the shell after the output
    bool success;
    bool defect;
};

const Ending kEndings[] = {
    {"exit 0", true, false},        {"exit 1", false, false},      {"exit 100", true, true},
    {"exit 2", false, false},       {"exit 255", false, false},    {"kill -TERM $$", false, false},
    {"kill -KILL $$", false, false}, {"kill -USR1 $$", false, false},
};

// libFuzzer's time-out alarm interrupts system calls, which the program's
// own handlers (installed with SA_RESTART) never do: an interrupted read of
// the child's output would look like its end. The alarm is made to restart
// them too once libFuzzer has installed it (before the first input).
void restart_after_alarm()
{
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) == 0 && !(action.sa_flags & SA_RESTART)) {
        action.sa_flags |= SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
    }
}

// Whether a line of `output` announces a process id that is no number: the
// runner then stops reading and fails, whatever the end.
bool has_malformed_announcement(const std::string& output)
{
    std::size_t begin = 0;
    while (begin <= output.size()) {
        std::size_t end = output.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(begin, end - begin);
        begin = end + 1;
        if (line.compare(0, 10, "KXFD PID: ") != 0)
            continue;
        try {
            std::stoi(line.substr(10));
        } catch (const std::logic_error&) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool alarm_restarts = (restart_after_alarm(), true);
    (void)alarm_restarts;
    // The runner reads the child's output in blocks of 4096 bytes: lines
    // longer than a block are the interesting ones, and a slow target like
    // this one only reaches them from long seeds (fuzz/run_fuzzers).
    kx_fuzz::note_input_length(size);
    if (size < 1)
        return 0;
    static kx_fuzz::ScratchFile file("kxfd-output");
    const std::string output = kx_fuzz::as_text(data + 1, size - 1);
    const Ending& ending = kEndings[data[0] & 7];
    const bool announce = (data[0] & 8) != 0;
    const std::string command = std::string(announce ? "echo \"KXFD PID: $$\"; " : "") + "/bin/cat "
                                + korvanex_common::quote_for_shell(file.write(output)) + "; " + ending.command;
    kx_fuzz::BareModule module;
    std::string collected, progress;
    const bool ok = module.run_kxfd_command(command, collected, module.kxfd_pid, progress);
    // Once the child is waited for, no process id may stay behind for the
    // signal forwarding.
    if (module.kxfd_pid != 0)
        std::abort();
    // A "KXFD PID: " line without a number ends the reading as a failure;
    // otherwise the result is that of the child's end.
    if (!has_malformed_announcement(output) && (ok != ending.success || module.defect != ending.defect))
        std::abort();
    return 0;
}
