// Directories that a run makes itself, never writable by group or others
// whatever the umask, and their removal unless the run keeps them.
//
// The run later refuses a directory that group or others may write (the
// restore directory and those above it) or relies on nobody else writing it
// (work and lock directories): what it makes never has those bits, also
// under a umask such as 002. mkdir(2) only ever takes bits away from the
// mode it is given, so a mode without them stays without them. What was
// made is recorded, so that a refusal removes exactly that (deepest first,
// and only while empty), never a directory that stood there before.
//
// The owner removes what it made when it goes, on every road out of the
// step that made it (a refusal, an error, an exception), unless the step
// has come to the point where the directories are used: then it calls
// keep().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kx_utils_common {

// The mode of a directory that the run makes above its own (the missing
// parents of a restore or work directory): everybody may read and enter it,
// only its owner may write it.
constexpr mode_t kMadeParentMode = 0755;
// The mode of a directory that holds only the run's own files.
constexpr mode_t kPrivateDirectoryMode = 0700;

// The directories that one step of the run made, outermost first; removed
// when the object goes unless keep() was called.
class MadeDirectories {
public:
    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;
    // Removes the recorded directories, deepest first, each only while it
    // is empty, unless they are kept. What cannot be removed (something was
    // put in it, or it went) is left as it is.
    ~MadeDirectories();

    // Makes every missing directory of `path`: its missing parents with
    // `parent_mode`, `path` itself with `last_mode`. A directory that stands
    // there already is taken as it is (its mode unchanged); one that
    // appears at the same moment counts as not made. False with the reason
    // in `why` (and errno set) when a component cannot be made (what was
    // made so far stays recorded).
    bool make(const std::string& path, mode_t parent_mode, mode_t last_mode, std::string& why);
    // The same with `mode` for every directory.
    bool make(const std::string& path, mode_t mode, std::string& why) { return make(path, mode, mode, why); }
    // Makes `path` itself (its parent stands) with `mode`, as a directory
    // that only this call made: anything that stands there already, a
    // directory too, is a failure (why and errno set).
    bool make_new(const std::string& path, mode_t mode, std::string& why);

    // What was made stays: the step uses it from now on.
    void keep() { made_.clear(); }

    const std::vector<std::string>& made() const { return made_; }

private:
    std::vector<std::string> made_;
};

}  // namespace kx_utils_common
