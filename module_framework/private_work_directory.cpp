// A directory that the run makes for itself and removes again (see
// private_work_directory.h).
#include "module_framework/private_work_directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/made_directories.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"

namespace {

const char* const kUniqueTemplate = "XXXXXX";
constexpr std::size_t kUniqueLength = 6;
// What the name of a directory that is being made adds before its six
// characters, in place of the ".".
const char* const kMakingInfix = "-new.";
// Another directory of the same name can only have taken the name since
// mkdtemp chose it; a fresh choice is made a few times.
constexpr int kAttempts = 100;

int flock_retrying(int fd, int operation)
{
    int result;
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace

PrivateWorkDirectory::PrivateWorkDirectory(const std::string& parent, const std::string& name,
                                           KxModuleUniversal& module, const std::string& removal_note)
    : module_(module), removal_note_(removal_note)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (make_once(parent, name))
            return;
        if (error_ != EEXIST && error_ != ENOTEMPTY)
            return;
    }
}

bool PrivateWorkDirectory::make_once(const std::string& parent, const std::string& name)
{
    const std::string base = parent.empty() || parent.back() == '/' ? parent : parent + "/";
    std::string made = base + name + kMakingInfix + kUniqueTemplate;
    std::vector<char> buffer(made.begin(), made.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error_ = errno;
        return false;
    }
    made = buffer.data();
    unique_ = made.substr(made.size() - kUniqueLength);
    temporary_ = made;
    named_ = base + name + "." + unique_;
    stage_ = Made;
    module_.private_directory = this;

    // Exclusive and never followed: the file is the run's own.
    const int fd = ::open(lock_file_path(temporary_, unique_).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || flock_retrying(fd, LOCK_EX) != 0) {
        error_ = errno;
        if (fd >= 0)
            ::close(fd);
        discard_temporary();
        return false;
    }
    lock_fd_ = fd;

    // Into its name only now, held: a run that looks at it from its first
    // moment under that name finds the lock taken.
    int renamed = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, named_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        // A file system that does not know the flag (NFS): an empty
        // directory of the run's own claims the name, and the rename
        // replaces it, as a rename replaces nothing but an empty directory.
        renamed = ::mkdir(named_.c_str(), kx_utils_common::kPrivateDirectoryMode);
        if (renamed == 0 && (renamed = ::rename(temporary_.c_str(), named_.c_str())) != 0) {
            const int error = errno;
            ::rmdir(named_.c_str());
            errno = error;
        }
    }
    if (renamed != 0) {
        error_ = errno;
        discard_temporary();
        return false;
    }
    stage_ = Renamed;
    error_ = 0;
    return true;
}

void PrivateWorkDirectory::discard_temporary()
{
    remove();
    const int fd = lock_fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

PrivateWorkDirectory::~PrivateWorkDirectory()
{
    if (stage_ == Renamed && !removal_note_.empty()) {
        try {
            KxLogStream(KxLogLvl::Info) << removal_note_ << named_ << std::endl;
        } catch (...) {
            // The removal goes on without its line.
        }
    }
    // The lock is let go only once the directory has gone.
    remove();
    const int fd = lock_fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

const std::string& PrivateWorkDirectory::path() const
{
    static const std::string none;
    return stage_ == Renamed ? named_ : none;
}

std::string PrivateWorkDirectory::lock_file_path(const std::string& directory, const std::string& unique)
{
    return directory + "/.lock." + unique;
}

bool PrivateWorkDirectory::holds_own_lock_file(const std::string& directory) const
{
    const int fd = lock_fd_;
    struct stat own {};
    struct stat there {};
    return fd >= 0 && ::fstat(fd, &own) == 0 && ::lstat(lock_file_path(directory, unique_).c_str(), &there) == 0 &&
           own.st_dev == there.st_dev && own.st_ino == there.st_ino;
}

std::string PrivateWorkDirectory::location() const
{
    switch (stage_) {
        case Renamed:
            return named_;
        case Made:
            // A shutdown may find the owner right after its rename.
            return holds_own_lock_file(named_) ? named_ : temporary_;
        default:
            return std::string();
    }
}

void PrivateWorkDirectory::remove()
{
    const std::string directory = location();
    if (directory.empty())
        return;
    boost::system::error_code ec;
    boost::filesystem::remove_all(directory, ec);
    if (ec)
        KxLogStream(KxLogLvl::Error) << "Unable to remove the directory " << directory << ": " << ec.message()
                                     << std::endl;
    // Unregistered only once removed: a shutdown that interrupts the
    // removal finishes it.
    stage_ = None;
    module_.private_directory = nullptr;
}

PrivateWorkDirectory::Owner PrivateWorkDirectory::owner_of(const std::string& path)
{
    if (path.size() <= kUniqueLength)
        return Owner::Unknown;
    const std::string lock_file = lock_file_path(path, path.substr(path.size() - kUniqueLength));
    // Only the run's own file is opened: a regular file of this user, never
    // through a link.
    struct stat st {};
    if (::lstat(lock_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Owner::Unknown;
    const int fd = ::open(lock_file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Owner::Unknown;
    Owner owner = Owner::Gone;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0)
        owner = errno == EWOULDBLOCK ? Owner::Running : Owner::Unknown;
    // Closing lets a lock that was had go at once.
    ::close(fd);
    return owner;
}
