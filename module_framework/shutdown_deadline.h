// The hard deadline of a shutdown.
//
// A shutdown signal is carried out by a worker thread while the interrupted
// main flow stays parked (kx_module_signals.cpp). Whatever that work waits
// for (a platform that does not answer, a merge that does not end), the
// client must see the run end, and learn what may be left behind. So the
// worker, first thing, prepares the whole Error line that names what may
// remain (time stamp, level and colours as the loggers write them), opens
// the descriptors to write it on (the log files of the Error level, the
// console's own non-blocking standard error) and arms a one-shot timer. When
// the timer strikes, the SIGALRM handler kills the clean-up process if one
// runs, ends every other process below the program (SIGTERM and SIGCONT, at
// most a second of grace, then SIGKILL), writes the current time into the
// prepared line and the line itself with write(2), and ends the process with
// exit code 17. It runs on the thread that armed the timer, so that thread
// starts no process meanwhile. It takes no lock and allocates nothing, so it
// cannot wait for anything the parked main flow or the worker holds.
#pragma once

#include <sys/types.h>

#include <string>

class KxModuleUniversal;

namespace shutdown_deadline {

// Long enough for the snapshot merges of a backup's release in ordinary
// cases and for the deletion of several disks by the restore's clean-up
// (one login and one request per disk, each bounded); short enough that a
// client always sees the end of the run.
constexpr unsigned kSeconds = 120;

// The text of the Error line: that the shutdown did not finish within
// `seconds`, followed by `what_may_remain` when that is not empty.
std::string line_text(const std::string& what_may_remain, unsigned seconds);

// Prepares the line, opens its descriptors and arms the timer. Called once
// per process, on the shutdown's worker thread (which lets SIGALRM in from
// now on, so that the signal always finds a thread that takes it); later
// calls do nothing.
void arm(const std::string& what_may_remain, unsigned seconds = kSeconds);
// The same with the text that `module` gives (describe_what_may_remain);
// a null module names nothing.
void arm(KxModuleUniversal* module);

// Prepares the line anew once the clean-up knows better what may remain
// (disks deleted meanwhile are no longer named). A few updates are kept;
// beyond them the last prepared line stays.
void update(const std::string& what_may_remain);

// The process that the deadline kills before it ends the run (the restore's
// clean-up process, a child of this program); 0 for none.
void watch_process(pid_t pid);

// Milliseconds until the deadline strikes (0 once it is past); -1 when it
// is not armed.
long long milliseconds_left();

}  // namespace shutdown_deadline
