// Resource-lock files: naming, creation, removal, the inter-process lock on
// them, its scoped ownership, and the module's reassignment of its lock.
#include "module_framework/module_resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "common/korvanex_common.h"
#include "common/made_directories.h"
#include "crypto/korvanex_hash.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"

namespace fs = boost::filesystem;

namespace korvanex::module {

namespace {

// The product's directory of lock files: /opt/korvanex/var/korvanex-modules.
constexpr const char* kProductDirectory = "/opt/korvanex";
constexpr const char* kLockFilePrefix = "Korvanex_MOD_mutex_";

// How often a lock is tried again after its file was replaced under it.
constexpr int kReplacedFileAttempts = 16;

// The 64-character text of the keyed hash of `text`.
std::string lock_name_hash_text(const std::string& text)
{
    return korvanex::hash::to_string(korvanex::hash::sha::make_hash<std::array<unsigned char, 32>, std::string>(text));
}

}  // namespace

// ---- file_record_lock ----

namespace {

// The whole file, for writing: the lock that boost::interprocess::file_lock
// takes, so both kinds of lock exclude each other.
int set_whole_file_lock(int fd, short type, int command)
{
    // Fills a single POSIX record lock that covers the whole file. Boost's file_lock uses this
    // same form, so the two kinds of lock exclude each other.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    // A length of zero runs to the end of the file, whatever its size later, so the lock still
    // covers the file if it grows.
    whole.l_len = 0;
    int result;
    // Both F_SETLKW and F_SETLK can be interrupted by a signal. They are retried until they end
    // for another reason, so errno is only read after a real result.
    do {
        result = ::fcntl(fd, command, &whole);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

// A default-constructed or moved-from lock holds -1 and closes nothing. Closing the descriptor
// drops every record lock this process has on that file.
file_record_lock::~file_record_lock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void file_record_lock::lock()
{
    // F_SETLKW blocks until no other process holds a conflicting lock. On a default-constructed
    // object the descriptor is -1, so fcntl fails and this throws.
    if (set_whole_file_lock(fd_, F_WRLCK, F_SETLKW) != 0)
        throw std::system_error(errno, std::generic_category(), "unable to lock the lock file");
}

bool file_record_lock::try_lock()
{
    if (set_whole_file_lock(fd_, F_WRLCK, F_SETLK) == 0)
        return true;
    // POSIX lets a conflicting lock be reported as either EAGAIN or EACCES. Only those two mean
    // "busy"; any other errno is a real failure.
    if (errno == EAGAIN || errno == EACCES)
        return false;
    throw std::system_error(errno, std::generic_category(), "unable to lock the lock file");
}

void file_record_lock::unlock()
{
    if (set_whole_file_lock(fd_, F_UNLCK, F_SETLK) != 0)
        throw std::system_error(errno, std::generic_category(), "unable to unlock the lock file");
}

void file_record_lock::swap(file_record_lock& other) noexcept { std::swap(fd_, other.fd_); }

// ---- resource_lock_file_handler ----

resource_lock_file_handler::resource_lock_file_handler(std::string module_, std::string resource_)
    : resource_lock_file_handler(std::move(module_), std::move(resource_), make_lock_files_dir_path())
{
}

// lock_file_path is built from the members module and resource, not the parameters, which have
// been moved from. This works only because the header declares those two members before
// lock_file_path.
resource_lock_file_handler::resource_lock_file_handler(std::string module_, std::string resource_,
                                                       const fs::path& directory)
    : module(std::move(module_)), resource(std::move(resource_)),
      lock_file_path(directory / make_lock_file_name(module, resource))
{
    // The file exists once construction ends, so resource_file_lock can open it without O_CREAT.
    create();
}

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module, const std::string& resource)
{
    const std::size_t hash_substr_length = 8;
    const std::string text = lock_name_hash_text(module + resource);
    KxLogStream(KxLogLvl::Debug) << "module " << korvanex::as_quoted(module) << " resource "
                                 << korvanex::as_quoted(resource) << " hash string is " << text << "."
                                 << " will be truncated to " << hash_substr_length << " characters at begin."
                                 << std::endl;
    // The name is the prefix plus the first 8 of the hash text's 64 characters. That gives 19 + 8
    // = 27 characters for any pair.
    return kLockFilePrefix + text.substr(0, hash_substr_length);
}

fs::path resource_lock_file_handler::make_lock_files_dir_path()
{
    return fs::path(kProductDirectory) / "var" / "korvanex-modules";
}

// This always uses the product directory, never a directory that was passed to a constructor.
fs::path resource_lock_file_handler::make_lock_file_path(const std::string& file_name)
{
    return make_lock_files_dir_path() / file_name;
}

void resource_lock_file_handler::create() const
{
    // If another process creates the file after this check, open still succeeds, because O_CREAT
    // without O_EXCL opens an existing file.
    if (fs::exists(lock_file_path))
        return;
    const fs::path parent = lock_file_path.parent_path();
    if (!fs::exists(parent)) {
        // Another process may create the directory at the same moment: the
        // directory being there afterwards is all that counts. Nobody else
        // may write what is made, whatever the umask: the lock files must
        // not be removed or replaced by others.
        kx_utils_common::MadeDirectories made;
        std::string why;
        // On failure, make fills why, which goes into the log before the throw.
        if (!made.make(parent.string(), kx_utils_common::kMadeParentMode, why)) {
            KxLogStream(KxLogLvl::Error) << "lock file parent directories creation at " << parent << " fails! ("
                                         << why << ")" << std::endl;
            throw std::runtime_error("unable to prepare resources lock file parent directories");
        }
        made.keep();
    }
    // Appending never truncates a file that another process has just made.
    const int fd = ::open(lock_file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        KxLogStream(KxLogLvl::Error) << "lock file " << lock_file_path << " for module " << korvanex::as_quoted(module)
                                     << " with resource " << korvanex::as_quoted(resource) << " creation fails!"
                                     << std::endl;
        throw std::runtime_error("unable to create lock file");
    }
    ::close(fd);
}

bool resource_lock_file_handler::remove() const
{
    if (lock_file_path.empty())
        return true;
    boost::system::error_code ec;
    // fs::remove returns false without setting ec when nothing exists at the path. A file that is
    // already gone is therefore logged and reported as false.
    if (!fs::remove(lock_file_path, ec)) {
        KxLogStream(KxLogLvl::Error) << "unable to remove lock file " << lock_file_path << " for module "
                                     << korvanex::as_quoted(module) << " with resource "
                                     << korvanex::as_quoted(resource) << " (" << ec << ")!" << std::endl;
        return false;
    }
    return true;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept
{
    module.swap(other.module);
    resource.swap(other.resource);
    lock_file_path.swap(other.lock_file_path);
}

// ---- resource_file_lock ----

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_file_lock(std::move(module), std::move(resource), resource_lock_file_handler::make_lock_files_dir_path())
{
}

// The handler is constructed first, so the file already exists when open_lock_file opens it.
resource_file_lock::resource_file_lock(std::string module, std::string resource, const fs::path& directory)
    : file_handler(std::move(module), std::move(resource), directory)
{
    open_lock_file();
}

// Delegating to the default constructor leaves other with empty names and descriptor -1, so its
// destructor does nothing.
resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept : resource_file_lock()
{
    swap(other);
}

// The former state of this object moves into other. It is released, and its file possibly removed,
// when other is destroyed.
resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept
{
    swap(other);
    return *this;
}

void resource_file_lock::open_lock_file()
{
    // The descriptor that is locked is the one opened here, so the identity
    // recorded is that of the locked file, whatever lies at the path later.
    const std::string path = file_handler.resource_lock_file_path().string();
    // There is no O_CREAT here: the file must already be at the path, or this throws a
    // system_error carrying ENOENT.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "unable to open lock file " + path);
    // The descriptor is wrapped before fstat, so it is closed if fstat throws.
    file_record_lock opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "unable to examine lock file " + path);
    // The previous descriptor ends up in opened and is closed on return, which drops any lock this
    // process held on the previous file.
    interprocess_lock.swap(opened);
    locked_device = st.st_dev;
    locked_inode = st.st_ino;
}

bool resource_file_lock::locked_file_is_at_path() const
{
    struct stat st {};
    // A missing file makes stat fail. That counts as "not our file", the same as a file with
    // another inode.
    if (::stat(file_handler.resource_lock_file_path().c_str(), &st) != 0)
        return false;
    return st.st_dev == locked_device && st.st_ino == locked_inode;
}

bool resource_file_lock::keep_taken_lock()
{
    if (locked_file_is_at_path())
        return true;
    // The lock on the replaced file is dropped before the path is recreated and opened again. The
    // caller then has to take the lock on the new descriptor.
    interprocess_lock.unlock();
    KxLogStream(KxLogLvl::Warning) << "lock file " << file_handler.resource_lock_file_path()
                                   << " was replaced while it was being locked; opening it again" << std::endl;
    // A releasing process may have removed the path, and open_lock_file cannot create it.
    file_handler.create();
    open_lock_file();
    return false;
}

bool resource_file_lock::try_lock()
{
    // A default-constructed or moved-from lock has an empty path and is reported as busy.
    if (file_handler.resource_lock_file_path().empty())
        return false;
    // Each pass either finds the lock busy and returns false at once, or takes it and checks that
    // the file is still the one at the path. After 16 replaced files in a row it gives up.
    for (int attempt = 0; attempt < kReplacedFileAttempts; ++attempt) {
        if (!interprocess_lock.try_lock())
            return false;
        if (keep_taken_lock())
            return true;
    }
    KxLogStream(KxLogLvl::Error) << "lock file " << file_handler.resource_lock_file_path()
                                 << " keeps being replaced; the resource is taken as busy" << std::endl;
    return false;
}

void resource_file_lock::lock()
{
    if (file_handler.resource_lock_file_path().empty())
        throw std::runtime_error("resource lock is not bound to a resource");
    for (;;) {
        // This waits without bound. A replaced file only sends it round again with the newly
        // opened descriptor.
        interprocess_lock.lock();
        if (keep_taken_lock())
            return;
    }
}

void resource_file_lock::unlock()
{
    // This unlocks the file without checking its identity and without removing it. Removal is left
    // to the destructor.
    interprocess_lock.unlock();
}

void resource_file_lock::swap(resource_file_lock& other) noexcept
{
    file_handler.swap(other.file_handler);
    interprocess_lock.swap(other.interprocess_lock);
    std::swap(locked_device, other.locked_device);
    std::swap(locked_inode, other.locked_inode);
}

// Because fcntl record locks belong to the process, try_lock also succeeds when this process
// already holds the lock. A held lock's file is therefore removed too.
resource_file_lock::~resource_file_lock()
{
    try {
        const fs::path& path = file_handler.resource_lock_file_path();
        // Default-constructed and moved-from objects have empty names and are skipped.
        if (!file_handler.resource_name().empty() && !file_handler.module_name().empty() && !path.empty()) {
            if (interprocess_lock.try_lock()) {
                KxLogStream(KxLogLvl::Debug)
                    << "resource_file_lock dtor:" << " module " << korvanex::as_quoted(file_handler.module_name())
                    << ", resource " << korvanex::as_quoted(file_handler.resource_name()) << ", file lock path "
                    << path << " -> try remove..." << std::endl;
                // A file that has replaced ours belongs to someone else.
                if (locked_file_is_at_path())
                    file_handler.remove();
                // The file is removed while the lock is still held. A process that opened it
                // earlier and locks it afterwards finds a different identity, or none, at the
                // path, and reopens.
                interprocess_lock.unlock();
            }
        }
    } catch (const std::exception& e) {
        // try_lock and unlock can throw system_error. Catching here keeps the destructor from
        // throwing.
        KxLogStream(KxLogLvl::Error) << "file lock releasing fails (" << e.what() << ")!" << std::endl;
    }
}

// ---- resource_file_scoped_lock ----

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock_)
    : owner(&lock_)
{
    // resource_file_lock::lock runs first, so that the identity check is made. The scoped_lock
    // then only adopts the held record lock and unlocks it when destroyed.
    lock_.lock();
    boost::interprocess::scoped_lock<file_record_lock> taken(lock_.interprocess_lock,
                                                             boost::interprocess::accept_ownership);
    lock.swap(taken);
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock_, boost::interprocess::defer_lock_type)
    : lock(lock_.interprocess_lock, boost::interprocess::defer_lock), owner(&lock_)
{
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock_,
                                                     boost::interprocess::accept_ownership_type)
    : lock(lock_.interprocess_lock, boost::interprocess::accept_ownership), owner(&lock_)
{
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock_, boost::interprocess::try_to_lock_type)
    : owner(&lock_)
{
    if (lock_.try_lock()) {
        boost::interprocess::scoped_lock<file_record_lock> taken(lock_.interprocess_lock,
                                                                 boost::interprocess::accept_ownership);
        lock.swap(taken);
    } else {
        // Deferred: owns() is false, and destruction releases nothing.
        boost::interprocess::scoped_lock<file_record_lock> idle(lock_.interprocess_lock,
                                                                boost::interprocess::defer_lock);
        lock.swap(idle);
    }
}

// Delegating to the default constructor leaves other with no lock to release.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept
    : resource_file_scoped_lock()
{
    swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(resource_file_scoped_lock&& other) noexcept
{
    swap(other);
    return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept
{
    lock.swap(other.lock);
    std::swap(owner, other.owner);
}

}  // namespace korvanex::module

// ---- the module's lock ----

bool KxModuleUniversal::reassign_resource_locker(const std::string& resource)
{
    // Building fresh creates and opens the new file. If that throws, the function returns false
    // and the previous lock stays in place.
    try {
        // Only the last path element names the module; for example, "/a/b/mod" gives "mod".
        const std::string module = fs::path(options.module_path).filename().generic_string();
        // These references into resource_lock are only read before the swap below replaces what
        // they refer to.
        const std::string& old_module = resource_lock.module_name();
        const std::string& old_resource = resource_lock.resource_name();
        // The warning is logged only when a previous pair exists and both of its names differ from
        // the new ones.
        if (!old_module.empty() && !old_resource.empty() && old_module != module && old_resource != resource) {
            KxLogStream(KxLogLvl::Warning)
                << boost::format("lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
                       korvanex::as_quoted(old_module) % korvanex::as_quoted(old_resource) %
                       korvanex::as_quoted(module) % korvanex::as_quoted(resource)
                << std::endl;
        }
        korvanex::module::resource_file_lock fresh(module, resource);
        // The previous lock moves into fresh. It is destroyed when this block ends, and its
        // destructor removes that file when it can be locked.
        resource_lock.swap(fresh);
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::reassign_resource_locker(const string&)" << ": "
                                     << boost::format("%1% resource locking failed (%2%)!") %
                                            korvanex::as_quoted(resource) % e.what()
                                     << std::endl;
        return false;
    }
}

std::string KxModuleUniversal::lock_path_text(const std::string& path)
{
    // One text for one file: the path in its absolute form, with the links
    // that exist resolved.
    boost::system::error_code ec;
    // A relative path is made absolute from the current directory; for example, "restore/../data"
    // in "/srv" becomes "/srv/restore/../data".
    const fs::path absolute = fs::absolute(path);
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    // weakly_canonical resolves the part that exists and normalizes the rest. On error, lexical
    // normalization still turns "/srv/restore/../data" into "/srv/data".
    return (ec ? absolute.lexically_normal() : resolved).generic_string();
}

bool KxModuleUniversal::take_run_lock(korvanex::module::resource_file_lock& lock, const std::string& resource,
                                      const std::string& head, const std::string& subject, const std::string& busy,
                                      bool wait, korvanex::module::resource_file_scoped_lock& scoped)
{
    try {
        const std::string module = fs::path(options.module_path).filename().generic_string();
        // Building fresh can throw while it creates or opens the file. The handler below then
        // turns that into a logged false.
        korvanex::module::resource_file_lock fresh(module, resource);
        // The lock is swapped into the caller's object before it is taken. The scoped lock made
        // below points at it, so the caller's lock must outlive scoped.
        lock.swap(fresh);
        if (!lock.try_lock()) {
            if (!wait) {
                // When nothing waits, the message is head, subject and busy joined as they are.
                KxLogStream(KxLogLvl::Error) << head << subject << busy << std::endl;
                return false;
            }
            KxLogStream(KxLogLvl::Info) << "Another run is using " << subject << "; waiting for it" << std::endl;
            // Waiting goes through the identity check, just as try_lock does.
            lock.lock();
        }
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << head << subject << " locking failed (" << e.what() << ")!" << std::endl;
        return false;
    }
    // This is only reached once the lock is held, by either try_lock or lock. scoped then releases
    // it when it is destroyed or swapped away.
    korvanex::module::resource_file_scoped_lock taken(lock, boost::interprocess::accept_ownership);
    scoped.swap(taken);
    KxLogStream(KxLogLvl::Debug) << subject << " locked." << std::endl;
    return true;
}

bool KxModuleUniversal::lock_restore_directory(korvanex::module::resource_file_lock& lock,
                                               korvanex::module::resource_file_scoped_lock& scoped)
{
    // The resource name uses the normalized path, so different spellings of one directory map to
    // one lock file.
    const std::string directory = lock_path_text(options.tmp_operation_directory);
    // With wait false, a busy directory is refused at once, and the log reads, for example, "the
    // restore directory "/srv/data" is busy by another process!".
    return take_run_lock(lock, "restore directory " + directory, "",
                         "the restore directory " + korvanex::as_quoted(directory), " is busy by another process!",
                         false, scoped);
}

// With wait true, a busy lock is waited for, so the empty busy text is never logged.
bool KxModuleUniversal::lock_esign_files(korvanex::module::resource_file_lock& lock,
                                         korvanex::module::resource_file_scoped_lock& scoped)
{
    // The files are named by the task id alone (esign_file_path).
    return take_run_lock(lock, "e-signature files " + esign_file_path(options.task_id, "*"), "",
                         "the e-signature files of task " + korvanex::as_quoted(options.task_id), "", true, scoped);
}
