// The one place where the program waits.
//
// Every poll (vAIR tasks, new disks, guest scripts, lock retries) sleeps
// through these functions, so an in-process test can replace the clock and
// run a 300-poll time-out in milliseconds.
#pragma once

#include <functional>

namespace korvanex_common {

using SleepFunction = std::function<void(unsigned milliseconds)>;

void sleep_seconds(unsigned seconds);
void sleep_milliseconds(unsigned milliseconds);

// Like sleep_seconds, but a signal handled meanwhile ends the sleep early,
// so a loop that waits for a flag that a handler sets sees it at once.
void sleep_seconds_interruptible(unsigned seconds);

// Replaces the sleeping function (tests); an empty function restores the real one.
void set_sleep_function(SleepFunction fn);

}  // namespace korvanex_common
