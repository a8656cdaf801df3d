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
//
// A backup's release is the one shutdown work whose length has no bound
// known in advance: the merge of a busy disk's overlay may take many
// minutes. It reports its progress (progress()), and from the first report
// on the timer is re-armed at each one, so the deadline strikes only when
// the work has not moved for the deadline's seconds.
#pragma once

#include <sys/types.h>

#include <string>

class KxModuleUniversal;

namespace shutdown_deadline {

// Long enough for the deletion of several disks by the restore's clean-up
// (one login and one request per disk, each bounded) and for any step of a
// backup's release between two signs of progress; short enough that a
// client always sees the end of the run.
constexpr unsigned kSeconds = 120;

// The text of the Error line: that the shutdown did not finish within
// `seconds` (`from_progress`: made no progress within `seconds`), followed
// by `what_may_remain` when that is not empty.
std::string line_text(const std::string& what_may_remain, unsigned seconds, bool from_progress = false);

// Prepares the line, opens its descriptors and arms the timer. Called once
// per process, on the shutdown's worker thread (which lets SIGALRM in from
// now on, so that the signal always finds a thread that takes it); later
// calls do nothing.
void arm(const std::string& what_may_remain, unsigned seconds = kSeconds);
// The same with the text that `module` gives (describe_what_may_remain);
// a null module names nothing.
void arm(KxModuleUniversal* module);

// Prepares the line anew once the clean-up knows better what may remain
// (disks deleted meanwhile are no longer named).
void update(const std::string& what_may_remain);

// The work that the shutdown waits for has moved on (a backup's merge began
// or ended, or reported progress). From the first call on, the deadline
// counts from the last progress: a merge of a busy disk may take many
// minutes and must not be cut while it moves, while one that has not moved
// for the deadline's seconds is. Nothing happens when the deadline is not
// armed (outside a shutdown). Called on the shutdown's worker.
void progress();

// The process that the deadline kills before it ends the run (the restore's
// clean-up process, a child of this program); 0 for none.
void watch_process(pid_t pid);

// Milliseconds until the deadline strikes (0 once it is past); -1 when it
// is not armed.
long long milliseconds_left();

}  // namespace shutdown_deadline
