#include "common/kx_sleep.h"

#include <boost/thread/thread.hpp>
#include <boost/chrono.hpp>

namespace korvanex_common {

namespace {
SleepFunction& sleeper()
{
    static SleepFunction fn;
    return fn;
}
}  // namespace

void sleep_milliseconds(unsigned milliseconds)
{
    if (sleeper()) {
        sleeper()(milliseconds);
        return;
    }
    boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

void sleep_seconds(unsigned seconds)
{
    sleep_milliseconds(seconds * 1000u);
}

void set_sleep_function(SleepFunction fn)
{
    sleeper() = std::move(fn);
}

}  // namespace korvanex_common
