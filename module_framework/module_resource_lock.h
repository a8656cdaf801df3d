// Cross-process lock of a (module name, resource) pair.
//
// One lock file per pair, named by the keyed hash of the two names, in the
// product's lock directory. A process that holds the file lock owns the
// resource; the lock is released when the owner unlocks it or dies. The
// file itself carries nothing: only the lock on it counts. The last user
// that finds the file free removes it.
//
// A lock file can be removed by a releasing process while another process
// has it open but not yet locked. To keep two processes from ever holding
// one resource, a lock is only counted as taken when the locked file is
// still the file at the lock path (same device and inode); otherwise the
// file is opened anew and the lock tried again.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/lock_options.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace korvanex::module {

// An exclusive lock on a whole file: the same record lock (fcntl, the whole
// file for writing) that boost::interprocess::file_lock takes, so programs
// that lock the file either way exclude each other. Its descriptor is
// close-on-exec from the moment it is opened: no child of the program (the
// data mover, a command, a process that outlives the run) inherits it.
class file_record_lock {
public:
    file_record_lock() = default;
    // Takes over `fd`, an open descriptor of the file (close-on-exec).
    explicit file_record_lock(int fd) noexcept : fd_(fd) {}
    file_record_lock(file_record_lock&& other) noexcept { swap(other); }
    file_record_lock& operator=(file_record_lock&& other) noexcept
    {
        swap(other);
        return *this;
    }
    file_record_lock(const file_record_lock&) = delete;
    file_record_lock& operator=(const file_record_lock&) = delete;
    // Closes the descriptor, which releases the lock.
    ~file_record_lock();

    // Waits until the lock is taken; std::system_error on failure.
    void lock();
    // False when another process holds the lock; std::system_error on failure.
    bool try_lock();
    // std::system_error on failure.
    void unlock();
    void swap(file_record_lock& other) noexcept;

private:
    int fd_ = -1;
};

// Names, creates and removes the lock file of a pair.
class resource_lock_file_handler {
public:
    resource_lock_file_handler() = default;
    // The file in the product's lock directory; created when missing.
    resource_lock_file_handler(std::string module, std::string resource);
    // The same in `directory` (tests hand a scratch directory).
    resource_lock_file_handler(std::string module, std::string resource, const boost::filesystem::path& directory);
    ~resource_lock_file_handler() = default;

    static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    static boost::filesystem::path make_lock_files_dir_path();
    static boost::filesystem::path make_lock_file_path(const std::string& file_name);

    const std::string& module_name() const { return module; }
    const std::string& resource_name() const { return resource; }
    const boost::filesystem::path& resource_lock_file_path() const { return lock_file_path; }

    // Creates the directory and the empty file when missing; throws
    // std::runtime_error when either cannot be made.
    void create() const;
    // True when the path is empty or the file was removed.
    bool remove() const;

    void swap(resource_lock_file_handler& other) noexcept;

private:
    std::string module;
    std::string resource;
    boost::filesystem::path lock_file_path;
};

// The lock file of a pair with an inter-process lock on it.
class resource_file_lock {
public:
    resource_file_lock() = default;
    resource_file_lock(std::string module, std::string resource);
    resource_file_lock(std::string module, std::string resource, const boost::filesystem::path& directory);
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;
    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;
    // Removes the file when no process holds it (never throws).
    ~resource_file_lock();

    // Takes the lock without waiting; false when another process holds it.
    bool try_lock();
    // Takes the lock, waiting until it is free.
    void lock();
    void unlock();
    void swap(resource_file_lock& other) noexcept;

    const resource_lock_file_handler& handler() const { return file_handler; }
    const std::string& module_name() const { return file_handler.module_name(); }
    const std::string& resource_name() const { return file_handler.resource_name(); }
    const boost::filesystem::path& resource_lock_file_path() const { return file_handler.resource_lock_file_path(); }
    bool remove() const { return file_handler.remove(); }

private:
    friend class resource_file_scoped_lock;

    // Opens the file lock on the file now at the lock path and records that
    // file's identity.
    void open_lock_file();
    // True when the file at the lock path is the file that is locked.
    bool locked_file_is_at_path() const;
    // After taking the lock on `interprocess_lock`: true when it is the lock
    // of the file at the path; else releases it and opens the file anew.
    bool keep_taken_lock();

    resource_lock_file_handler file_handler;
    file_record_lock interprocess_lock;
    dev_t locked_device = 0;
    ino_t locked_inode = 0;
};

// Scoped ownership of a held resource_file_lock.
class resource_file_scoped_lock {
public:
    resource_file_scoped_lock() = default;
    // Takes the lock, waiting until it is free.
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    // Adopts a lock that the caller already took with try_lock.
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);
    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;
    // Releases the lock when it holds one.
    ~resource_file_scoped_lock() = default;

    void swap(resource_file_scoped_lock& other) noexcept;
    bool owns() const { return lock.owns(); }

private:
    boost::interprocess::scoped_lock<file_record_lock> lock;
    resource_file_lock* owner = nullptr;
};

}  // namespace korvanex::module
