// Directories that a run makes itself (see made_directories.h).
#include "common/made_directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx_utils_common {

bool MadeDirectories::make(const std::string& path, mode_t parent_mode, mode_t last_mode, std::string& why)
{
    // Each prefix of `path` that ends before a "/" (and `path` itself), from
    // the outermost; "a//b" and a trailing "/" add nothing.
    std::vector<std::string> prefixes;
    // Example: "/a/b/" gives "/a" and "/a/b". A "/" at position 0 or one following another "/"
    // adds nothing, and the trailing "/" adds no extra prefix.
    for (std::size_t end = 0; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/')
            continue;
        if (end == 0 || path[end - 1] == '/')
            continue;
        prefixes.push_back(path.substr(0, end));
    }
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const std::string& directory = prefixes[i];
        // Only the last prefix gets `last_mode`; every outer one gets `parent_mode`.
        const mode_t mode = i + 1 == prefixes.size() ? last_mode : parent_mode;
        if (::mkdir(directory.c_str(), mode) == 0) {
            // Only directories this call actually created are recorded, so the destructor never
            // removes one that already existed.
            made_.push_back(directory);
            continue;
        }
        const int error = errno;
        struct stat st {};
        // An existing directory is accepted. An existing non-directory still counts as EEXIST and
        // fails.
        if (error == EEXIST && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        why = "cannot create '" + directory + "': " +
              (error == EEXIST ? std::string("it is not a directory") : std::string(std::strerror(error)));
        // errno is restored because stat and strerror may have changed it since mkdir failed.
        errno = error;
        return false;
    }
    return true;
}

bool MadeDirectories::make_new(const std::string& path, mode_t mode, std::string& why)
{
    if (::mkdir(path.c_str(), mode) == 0) {
        made_.push_back(path);
        return true;
    }
    const int error = errno;
    why = "cannot create '" + path + "': " + std::strerror(error);
    errno = error;
    return false;
}

MadeDirectories::~MadeDirectories()
{
    // Removal runs in reverse order of creation, so inner directories go before their parents.
    // rmdir failures, such as on a non-empty directory, are ignored.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::rmdir(it->c_str());
}

}  // namespace kx_utils_common
