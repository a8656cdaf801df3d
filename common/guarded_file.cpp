#include "common/guarded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/kx_utils_files.h"

namespace kx_utils_common {

namespace {

// Closes the descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `path` when it is a regular file of at most `max_size` bytes; the
// descriptor is left in `file` when the result is Read.
GuardedRead open_guarded_file(const std::string& path, std::size_t max_size, Descriptor& file, struct stat& st) {
    // What is no regular file is not even opened: opening some devices has
    // effects of its own.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            struct stat link {};
            // A dangling link stands there, but names nothing to read.
            return ::lstat(path.c_str(), &link) == 0 ? GuardedRead::CannotOpen : GuardedRead::Missing;
        }
        return GuardedRead::CannotOpen;
    }
    if (!S_ISREG(st.st_mode)) return GuardedRead::NotRegular;
    if (static_cast<unsigned long long>(st.st_size) > max_size) return GuardedRead::TooLarge;

    // Non-blocking, so that a FIFO put there since the check does not wait.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) return errno == ENOENT ? GuardedRead::Missing : GuardedRead::CannotOpen;
    if (::fstat(file.fd, &st) != 0) return GuardedRead::CannotOpen;
    if (!S_ISREG(st.st_mode)) return GuardedRead::NotRegular;
    if (static_cast<unsigned long long>(st.st_size) > max_size) return GuardedRead::TooLarge;
    return GuardedRead::Read;
}

}  // namespace

GuardedRead examine_guarded_file(const std::string& path, std::size_t max_size) {
    Descriptor file{-1};
    struct stat st {};
    return open_guarded_file(path, max_size, file, st);
}

GuardedRead read_guarded_file(const std::string& path, std::size_t max_size, std::string& text) {
    text.clear();
    Descriptor file{-1};
    struct stat st {};
    const GuardedRead opened = open_guarded_file(path, max_size, file, st);
    if (opened != GuardedRead::Read) return opened;

    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            return GuardedRead::ReadFailed;
        }
        if (n == 0) return GuardedRead::Read;
        if (text.size() + static_cast<std::size_t>(n) > max_size) {
            text.clear();  // it grew while it was read
            return GuardedRead::TooLarge;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string guarded_read_reason(GuardedRead outcome, std::size_t max_size) {
    switch (outcome) {
        case GuardedRead::Read: return std::string();
        case GuardedRead::Missing: return "it does not exist";
        case GuardedRead::CannotOpen: return "it cannot be opened";
        case GuardedRead::NotRegular: return "it is not a regular file";
        case GuardedRead::TooLarge: return "it is larger than " + std::to_string(max_size) + " bytes";
        case GuardedRead::ReadFailed: return "it cannot be read";
    }
    return std::string();
}

std::string unusable_file_reason(const std::string& path, std::size_t max_size) {
    const GuardedRead examined = examine_guarded_file(path, max_size);
    if (examined == GuardedRead::Missing) return std::string();
    return guarded_read_reason(examined, max_size);
}

bool write_own_work_file(const std::string& path, const std::string& text, unsigned int mode) {
    // Non-blocking, so that a FIFO standing there does not hold the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode));
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
              ::ftruncate(fd, 0) == 0;
    // An existing file may have been created with a wider mode.
    ok = ok && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, text);
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::string foreign_work_file_reason(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link; it is not followed";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_nlink != 1) return "has other hard links";
    return std::string();
}

bool claim_own_work_file(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        why = foreign_work_file_reason(st);
        if (!why.empty()) return false;
    } else if (errno != ENOENT) {
        why = "cannot be examined: " + std::string(std::strerror(errno));
        return false;
    }
    // What stood there was a regular file of this run's user, or nothing:
    // opened without following a link, and without blocking on a FIFO that
    // another user put there meanwhile; then looked at again as opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        why = errno == ELOOP ? "is a symbolic link; it is not followed"
                             : "cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    if (::fstat(fd, &st) != 0)
        why = "cannot be examined: " + std::string(std::strerror(errno));
    else
        why = foreign_work_file_reason(st);
    ::close(fd);
    return why.empty();
}

}  // namespace kx_utils_common
