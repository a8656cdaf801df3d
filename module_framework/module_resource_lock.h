// Cross-process lock of a (module name, resource) pair.
//
// One lock file per pair, named by the keyed hash of the two names, in the
// product's lock directory. A process that holds the file lock owns the
// resource; the lock is released when the owner unlocks it or dies.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace korvanex::module {

class resource_lock_file_handler {
public:
    resource_lock_file_handler() = default;
    resource_lock_file_handler(std::string module, std::string resource);
    ~resource_lock_file_handler() = default;

    static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    static boost::filesystem::path make_lock_files_dir_path();
    static boost::filesystem::path make_lock_file_path(const std::string& file_name);

    const std::string& module_name() const { return module; }
    const std::string& resource_name() const { return resource; }
    const boost::filesystem::path& resource_lock_file_path() const { return lock_file_path; }

    void create() const;
    bool remove() const;

    void swap(resource_lock_file_handler& other) noexcept;

private:
    std::string module;
    std::string resource;
    boost::filesystem::path lock_file_path;
};

class resource_file_lock {
public:
    resource_file_lock() = default;
    resource_file_lock(std::string module, std::string resource);
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;
    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;
    ~resource_file_lock();

    bool try_lock();
    void lock();
    void unlock();
    void swap(resource_file_lock& other) noexcept;

    const resource_lock_file_handler& handler() const { return file_handler; }

private:
    resource_lock_file_handler file_handler;
    boost::interprocess::file_lock file_lock;
    bool locked = false;
};

class resource_file_scoped_lock {
public:
    resource_file_scoped_lock() = default;
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);
    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;
    ~resource_file_scoped_lock();

    void swap(resource_file_scoped_lock& other) noexcept;
    bool owns() const { return owns_lock; }

private:
    resource_file_lock* owner = nullptr;
    bool owns_lock = false;
};

}  // namespace korvanex::module
