#include "common/kx_sleep.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace korvanex_common {

namespace {
// At namespace scope, made before main: the shutdown's worker sleeps too and
// must never wait for a first initialisation that the parked main flow began.
SleepFunction g_sleeper;

SleepFunction& sleeper()
{
    return g_sleeper;
}
}  // namespace

void sleep_milliseconds(unsigned milliseconds)
{
    if (sleeper()) {
        sleeper()(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sleep_seconds(unsigned seconds)
{
    sleep_milliseconds(seconds * 1000u);
}

void sleep_seconds_interruptible(unsigned seconds)
{
    if (sleeper()) {
        sleeper()(seconds * 1000u);
        return;
    }
    // One nanosleep: unlike sleep_for, it is not resumed after a handler ran.
    timespec duration{static_cast<time_t>(seconds), 0};
    nanosleep(&duration, nullptr);
}

void set_sleep_function(SleepFunction fn)
{
    sleeper() = std::move(fn);
}

}  // namespace korvanex_common
