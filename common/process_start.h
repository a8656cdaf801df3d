// Starting a child process apart from the program's process group.
//
// A child made by clone or fork begins in the program's process group and
// stays there until it leaves it. A signal that the client sends to that
// group (Ctrl-C at the terminal, `timeout` passing its signal on, a kill of
// the job) in that moment would reach the child as well, wait there while
// the child blocks its signals, and end it by its default action as soon as
// it unblocks them, before the command has run. The program alone decides
// how its children end, so start_child discards what such a signal left
// pending once the child has left the group, before it runs anything.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>


namespace kx_utils_common {

// Where the child stands towards the client's terminal. NewSession: a
// session of its own, without a controlling terminal (it can neither open
// one nor stop on a read from it). OwnGroup: a process group of its own in
// this program's session, which the kernel lets the program stop and
// continue (a SIGTSTP with its default action, a stop, is discarded in a
// group without a parent in the same session); the group ends when the
// program ends, however it ends (see start_child).
enum class ChildTerminal { NewSession, OwnGroup };

// One descriptor of the child: `source` (a descriptor of this program)
// put at `target`, or, when `path` is set, that file opened at `target`
// with `open_flags`.
struct ChildDescriptor {
    int target;
    int source;
    const char* path;
    int open_flags;
};

struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Set up in this order; each target is an ordinary (inherited over the
    // exec) descriptor of the child.
    const ChildDescriptor* descriptors = nullptr;
    std::size_t descriptor_count = 0;
    // Every descriptor from this number on is closed in the child (-1: only
    // the close-on-exec ones, as an exec closes them). By default the child
    // keeps its standard input, output and error alone: a descriptor that
    // the program or one of its libraries opened without close-on-exec (a
    // socket, a pipe, a lock file) is never handed on.
    int close_from = 3;
    ChildTerminal terminal = ChildTerminal::NewSession;
    // Signals that the child gets at their default action even where the
    // program ignores them. A signal that the program catches always comes
    // to its default action; one that it ignores stays ignored otherwise.
    const sigset_t* defaults = nullptr;
    // With OwnGroup: where the id of the child's watcher goes (0: it has
    // none), for the caller to end it with end_watcher (group_watcher.h)
    // once it has collected the child. Without it the watcher is left to
    // the program's clean-up of its children (end_children_except,
    // reap_adopted_orphans).
    pid_t* watcher = nullptr;
};

// Starts plan.program in a child process and returns its id, or -1 (errno
// set) when it could not be started, also when the exec failed (the child
// has then been collected). The child:
// - leaves the program's process group (plan.terminal) before anything
//   else can happen in it, and then discards every signal that waits for
//   it: sent to the program's group while the child still belonged to it,
//   it was not meant for the command;
// - runs with no signal blocked, whatever the calling thread blocks, each
//   caught signal of the program at its default action;
// - with OwnGroup, has a watcher beside it (group_watcher.h), a child of
//   this program in the same process group, which ends the group once the
//   program has ended, so nothing of the group runs on unsupervised. A
//   watcher that could not be started is collected at once, and the child
//   runs without one.
// When the child cannot be started, nothing of it or of its watcher is
// left. Safe to call from any thread of the program; the calling thread
// waits until the child and its watcher have run their programs.
pid_t start_child(const ChildPlan& plan);

}  // namespace kx_utils_common
