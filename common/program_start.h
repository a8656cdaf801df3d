// This program's own start: what it settles before anything else of it
// runs, and which role a start plays.
//
// A client starts the program for one operation: an ordinary run. The
// program also starts itself again, through its running image, in two
// roles that are no ordinary run:
// - the watcher of a data mover's process group (group_watcher.h): its name
//   alone on the command line, the pipe that reports the program's end at
//   descriptor 3;
// - a helper that the program itself defines (the VM module's clean-up
//   process of a shutdown, aerodisk_vm/deployment_cleanup.h): the program's
//   name and an argument of the helper's own, with pipes at the helper's
//   descriptors (started_by_itself_as).
// Only the program starts itself so: the path that the kernel was given
// names the running image of the process that made the exec, which is this
// program's own image only for this program. A client names the program's
// file, so the words of a start alone (a command line, pipes left open at
// those descriptors) never turn a client's run into one of those roles.
#pragma once

#include <initializer_list>

// The running image of this program, even if its path has been replaced
// since (never a path that the environment or the command line could
// choose): what the program runs to start itself again.
constexpr const char* KX_RUNNING_IMAGE_PATH = "/proc/self/exe";

namespace kx_utils_common {

// The watcher's name (its command line and its command name in ps) and its
// descriptors: the read end of the pipe that reports the program's end, and
// a process descriptor of the child it watches (closed when none could be
// had).
constexpr const char* kGroupWatcherName = "kx_group_watch";
constexpr int kGroupWatcherPipeFd = 3;
constexpr int kGroupWatcherChildFd = 4;

enum class StartRole { OrdinaryRun, GroupWatcher };

// The role of the start with this command line. Safe before the program's
// initialisation (it reads the auxiliary vector and examines descriptors).
StartRole start_role(int argc, char** argv);

// Whether this start is the program started again by itself with
// `argument` as its one argument and a pipe at each of `pipe_fds`: a helper
// of the program's own. Safe as start_role is.
bool started_by_itself_as(int argc, char** argv, const char* argument, std::initializer_list<int> pipe_fds);

// Gives each of the standard descriptors 0, 1 and 2 that is closed
// /dev/null, read and write. A client may start the program with some of
// them closed: the program's own descriptors (the signal worker's pipe, a
// socket, a lock file) would then take those numbers, and what is written
// to standard output or error, or read from standard input, would go
// there. Called first thing, before the program makes any descriptor.
void open_closed_standard_descriptors();

}  // namespace kx_utils_common
