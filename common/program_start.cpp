// This program's own start (see program_start.h).
#include "common/program_start.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx_utils_common {

namespace {

// Whether this process is this program started again by itself: the path
// given to the exec, as the kernel handed it to the new image, is the
// running image's.
bool started_as_running_image()
{
    const char* const path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr && std::strcmp(path, KX_RUNNING_IMAGE_PATH) == 0;
}

bool is_pipe(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

StartRole start_role(int argc, char** argv)
{
    if (argv == nullptr || argc < 1 || argv[0] == nullptr || !started_as_running_image())
        return StartRole::OrdinaryRun;
    if (argc == 1 && std::strcmp(argv[0], kGroupWatcherName) == 0 && is_pipe(kGroupWatcherPipeFd))
        return StartRole::GroupWatcher;
    return StartRole::OrdinaryRun;
}

bool started_by_itself_as(int argc, char** argv, const char* argument, std::initializer_list<int> pipe_fds)
{
    if (argv == nullptr || argc != 2 || argv[0] == nullptr || argv[1] == nullptr ||
        std::strcmp(argv[1], argument) != 0 || !started_as_running_image())
        return false;
    for (int fd : pipe_fds)
        if (!is_pipe(fd))
            return false;
    return true;
}

void open_closed_standard_descriptors()
{
    // From 0 up, so that the lowest free number, which open takes, is the
    // closed one. (The raw call: a library preloaded into the program may
    // stand in front of open().)
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace kx_utils_common
