// Helpers that a signal handler may call (see handler_safe.h).
#include "common/handler_safe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kx_utils_common {

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void pause_in_handler(unsigned milliseconds)
{
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace kx_utils_common
