// A directory that the run makes for itself and removes again.
//
// Private (mode 0700), under a name that no earlier or parallel run holds,
// so nothing that stood there before is used, written over or removed. When
// the owner goes, by any road out (a failure, a success, an exception), the
// directory is removed with everything in it. While it exists it is
// registered with the module: a shutdown, which runs no destructors, removes
// it, and the shutdown's deadline names it
// (KxModuleUniversal::directories_removed_at_shutdown).
//
// Locked from the first moment it has its name: it is made by mkdtemp under
// a name of its own ("NAME-new.XXXXXX"), the owner locks a file inside it,
// and only then is it renamed into "NAME.XXXXXX" (the same six characters).
// The lock is an exclusive flock(2) on that file, opened for writing: NFS
// carries flock out as a byte-range lock, which needs a descriptor open for
// writing, so a lock on the directory itself would fail there. The kernel
// lets the lock go however the run ends, kill -9 included, so a later run
// that can take it knows that no running program uses the directory
// (owner_of). The descriptor is close-on-exec: no child keeps the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

class KxModuleUniversal;

class PrivateWorkDirectory {
public:
    // Makes `parent`/`name`.XXXXXX; `removal_note`, when not empty, is
    // logged (Info) with the path before the removal.
    PrivateWorkDirectory(const std::string& parent, const std::string& name, KxModuleUniversal& module,
                         const std::string& removal_note = std::string());
    ~PrivateWorkDirectory();
    PrivateWorkDirectory(const PrivateWorkDirectory&) = delete;
    PrivateWorkDirectory& operator=(const PrivateWorkDirectory&) = delete;

    // What the directory's name adds to NAME at most: "-new.XXXXXX".
    static constexpr std::size_t kAddedToName = 11;

    // Empty when the directory could not be made; error() then says why.
    const std::string& path() const;
    int error() const { return error_; }

    // The name the directory has at this moment (the one it was made under
    // until it is renamed); empty when there is none. For the shutdown,
    // which may find the owner anywhere in the making.
    std::string location() const;
    // Removes the directory with everything in it and unregisters it; a
    // second call finds nothing to do.
    void remove();

    // What a look at the lock of a directory of the form "NAME.XXXXXX" says
    // of its owner: Gone (the lock could be had; it was let go at once),
    // Running (another holds it), Unknown (no lock file of this form, or it
    // cannot be opened or locked: nothing can be said).
    enum class Owner { Gone, Running, Unknown };
    static Owner owner_of(const std::string& path);

private:
    // The directory's lock file, inside it: its name carries the six
    // characters of the directory's name, so no file of an archive that is
    // extracted there shares it.
    static std::string lock_file_path(const std::string& directory, const std::string& unique);
    bool make_once(const std::string& parent, const std::string& name);
    // Whether `directory` holds the lock file that this owner has open.
    bool holds_own_lock_file(const std::string& directory) const;
    void discard_temporary();

    KxModuleUniversal& module_;
    std::string removal_note_;
    std::string unique_;     // the six characters of both names
    std::string temporary_;  // the name mkdtemp gave it
    std::string named_;      // the name it is renamed into
    // How far the making got: the strings above are complete before it says
    // so, as a shutdown may read them at any moment.
    enum Stage { None, Made, Renamed };
    std::atomic<int> stage_{None};
    std::atomic<int> lock_fd_{-1};
    int error_ = 0;
};
