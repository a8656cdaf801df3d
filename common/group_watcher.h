// The watcher of a child's process group (ChildTerminal::OwnGroup, see
// process_start.h).
//
// What it guarantees: once this program has ended, however it ended (also
// by a SIGKILL, which no handler of the program sees), nothing of such a
// group runs on unsupervised. The watcher then sends the group SIGTERM and
// SIGCONT (a process that the program paused acts on the SIGTERM too) and,
// a second later, SIGKILL. It learns of the program's end from a pipe whose
// write end only the program holds (end of file once the program is gone).
//
// When it ends: on its own once the child has ended and nothing else of the
// group runs any more (what the child's command left in the group, a helper
// on its output or a command that outlived its shell's SIGTERM, is still
// watched); at once when the program has collected the child and calls
// end_watcher; with the group's SIGKILL after the program's end; or with
// the SIGKILL that the program's shutdown gives whatever runs below it.
// Neither SIGHUP (an orphaned group with a stopped member, the very moment
// it is there for) nor SIGTERM (the shutdown's first signal, which a data
// mover may outlive) ends it.
//
// What it is: a child of this program in the child's group, made from the
// child between its clone and its exec. It runs this program's file again
// (KX_RUNNING_IMAGE_PATH) as kGroupWatcherName, with the program's
// environment and nothing else of it: no copy of its memory, no descriptor
// but its own. A constructor of this unit turns such a start (see
// program_start.h) into the watcher before the program's own
// initialisation, which the watcher needs none of.
#pragma once

#include <sys/types.h>

namespace kx_utils_common {

// The read end of the pipe that reports the end of this program to the
// watchers (close-on-exec, above the descriptors that children are given);
// made on first use, -1 when it cannot be made (the child then runs without
// a watcher). The write end stays open until the program ends.
int program_end_pipe();

// Starts the watcher of the calling process's group: for the child of
// start_child only, between its clone and its exec (system calls only, on
// `stack_top`, the top of a stack of its own in the program's memory; the
// child waits until the watcher has run its program). `watch_fd` is
// program_end_pipe(). The watcher's id, or 0 when none could be made;
// `error` is set when it was made but could not run its program (it has
// then ended, and is left for end_watcher to collect).
pid_t start_group_watcher(int watch_fd, char* stack_top, char* const* envp, volatile int& error);

// Ends and collects the watcher `watcher` of an OwnGroup child (see
// ChildPlan::watcher) once the child has been collected: its work is over
// then. Nothing is done for 0.
void end_watcher(pid_t watcher);

}  // namespace kx_utils_common
