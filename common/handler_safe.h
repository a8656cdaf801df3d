// Small helpers that a signal handler of the program may call: system calls
// only, no lock, no allocation (async-signal-safe).
#pragma once

#include <sys/types.h>

namespace kx_utils_common {

// The kernel's id of the calling thread.
pid_t current_thread();

// Waits `milliseconds`, also when signals interrupt the wait (the rest is
// waited after each): a PauseFunction for end_process_tree in a handler,
// where the program's sleep function (kx_sleep.h) may not be called.
void pause_in_handler(unsigned milliseconds);

}  // namespace kx_utils_common
