#include "aerodisk_vm/restore_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>

namespace restore_paths {

namespace {

// The components of `path` without empty ones ("a//b" is "a/b").
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A directory that only root or this user may change.
bool trusted_directory(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::string error_text(int error)
{
    return std::strerror(error);
}

// The id of the mount that `path` lies on, as the mount table numbers it;
// `follow` follows a link at the end of the path. 0 with errno set when the
// path cannot be examined or the kernel does not tell the mount.
std::uint64_t mount_id(const std::string& path, bool follow)
{
    struct statx stx {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &stx) != 0)
        return 0;
    if ((stx.stx_mask & STATX_MNT_ID) == 0) {
        errno = ENOTSUP;
        return 0;
    }
    return stx.stx_mnt_id;
}

// A field of the mount table with its escapes ("\040" for a blank) undone.
std::string unescaped_field(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The mount ids of the entries of a mountinfo text whose source is one of
// `sources`. A line reads: id, parent id, major:minor, root, mount point,
// options, optional fields, "-", file-system type, source, super options.
std::set<std::uint64_t> mounts_of_sources(const std::string& mount_table, const std::vector<std::string>& sources)
{
    std::set<std::uint64_t> ids;
    std::istringstream lines(mount_table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.empty() || dash == fields.end() || fields.end() - dash < 3)
            continue;
        const std::string source = unescaped_field(*(dash + 2));
        if (std::find(sources.begin(), sources.end(), source) == sources.end())
            continue;
        try {
            ids.insert(std::stoull(fields[0]));
        } catch (const std::exception&) {
        }
    }
    return ids;
}

}  // namespace

bool without_foreign_links(const std::string& path, std::string& why)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::string parent = absolute ? "/" : ".";
    std::string prefix = absolute ? "" : ".";
    for (const std::string& part : components(path)) {
        prefix += "/" + part;
        struct stat st {};
        if (lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return true;
            why = "cannot examine " + quoted(prefix) + ": " + error_text(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat dir {};
            if (stat(parent.c_str(), &dir) != 0 || !trusted_directory(dir)) {
                why = quoted(prefix) + " is a symbolic link in a directory that other users may write";
                return false;
            }
        }
        parent = prefix;
    }
    return true;
}

namespace {

// Whether each directory above `path` is one that only root or this user
// may change: the owner of a directory, and whoever may write it (unless
// the sticky bit keeps them from the entries of others), can rename what
// lies in it and put a link of their own in its place. Directories that do
// not exist yet end the walk.
bool without_foreign_parents(const std::string& path, std::string& why)
{
    const std::string absolute = boost::filesystem::absolute(path).string();
    const std::vector<std::string> parts = components(absolute);
    std::string directory;
    // "/", then each directory down to the one that holds `path`.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            directory += "/" + parts[i - 1];
        const std::string shown = directory.empty() ? std::string("/") : directory;
        struct stat st {};
        if (stat(shown.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return true;
            why = "cannot examine " + quoted(shown) + ": " + error_text(errno);
            return false;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            why = "the directory " + quoted(shown) + " above the restore directory belongs to another user (uid " +
                  std::to_string(st.st_uid) + ")";
            return false;
        }
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
            why = "the directory " + quoted(shown) + " above the restore directory may be written by other users";
            return false;
        }
    }
    return true;
}

// The prologue of every check of a place the run makes or uses: `st`
// receives what stands at `path` itself, a symbolic link there is refused
// (never followed). False with `why` set when nothing can be examined there
// (`when_missing`, when given, says what a missing path means) or it is a
// link.
bool examine_unfollowed(const std::string& path, struct stat& st, std::string& why,
                        const char* when_missing = nullptr)
{
    if (lstat(path.c_str(), &st) != 0) {
        why = errno == ENOENT && when_missing != nullptr ? quoted(path) + " " + when_missing
                                                          : "cannot examine " + quoted(path) + ": " + error_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = quoted(path) + " is a symbolic link; it is not followed";
        return false;
    }
    return true;
}

}  // namespace

bool own_directory(const std::string& path, bool create, std::string& why)
{
    if (!without_foreign_links(path, why) || !without_foreign_parents(path, why))
        return false;
    struct stat st {};
    if (create && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
        if (!parent.empty())
            boost::filesystem::create_directories(parent);
        // The parents just made may have replaced nothing; the walks are
        // repeated for what stands there now.
        if (!without_foreign_links(path, why) || !without_foreign_parents(path, why))
            return false;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + quoted(path) + ": " + error_text(errno);
            return false;
        }
    }
    if (!examine_unfollowed(path, st, why))
        return false;
    if (!S_ISDIR(st.st_mode)) {
        why = quoted(path) + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "the directory " + quoted(path) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        why = "the directory " + quoted(path) + " may be written by other users";
        return false;
    }
    return true;
}

bool regular_work_file(const std::string& path, std::string& why)
{
    struct stat st {};
    if (!examine_unfollowed(path, st, why))
        return false;
    if (!S_ISREG(st.st_mode)) {
        why = quoted(path) + " is not a regular file";
        return false;
    }
    return true;
}

bool usable_copy_destination(const std::string& path, const std::vector<std::string>& other_volumes,
                             std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = "the path " + quoted(path) + " is not an absolute path";
        return false;
    }
    for (const std::string& part : components(path)) {
        if (part == "." || part == "..") {
            why = "the path " + quoted(path) + " holds a '" + part + "' component";
            return false;
        }
    }
    if (!without_foreign_links(path, why))
        return false;
    struct stat st {};
    if (!examine_unfollowed(path, st, why, "does not exist; it is not created"))
        return false;
    if (!S_ISREG(st.st_mode)) {
        why = quoted(path) + " is not a regular file";
        return false;
    }
    if (st.st_nlink != 1) {
        why = quoted(path) + " has other hard links";
        return false;
    }
    const std::vector<std::string> own = components(path);
    for (const std::string& other : other_volumes) {
        if (other.empty() || other[0] != '/')
            continue;
        struct stat other_st {};
        const bool same_text = components(other) == own;
        const bool same_file = stat(other.c_str(), &other_st) == 0 &&
                               other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino;
        if (same_text || same_file) {
            why = quoted(path) + " is the file of another volume (" + quoted(other) + ")";
            return false;
        }
    }
    return true;
}

bool on_pool_file_system(const std::string& path, const pool_file_system& pool,
                         const std::vector<std::string>& node_places, const std::string& mount_table,
                         std::string& why)
{
    const std::uint64_t own = mount_id(path, false);
    if (own == 0) {
        why = "the file system of " + quoted(path) + " cannot be told: " + error_text(errno);
        return false;
    }
    for (const std::string& place : node_places) {
        const std::uint64_t node = mount_id(place, true);
        if (node == 0 && errno == ENOENT)
            continue;
        if (node == 0) {
            why = "the file system of " + quoted(place) + " cannot be told: " + error_text(errno);
            return false;
        }
        if (node == own) {
            why = quoted(path) + " lies on the file system of " + quoted(place) + " of this node";
            return false;
        }
    }
    std::set<std::uint64_t> mounts = mounts_of_sources(mount_table, pool.mount_sources);
    for (const std::string& place : pool.places) {
        if (place.empty() || place[0] != '/')
            continue;
        const std::uint64_t id = mount_id(place, true);
        if (id != 0)
            mounts.insert(id);
    }
    if (mounts.empty()) {
        why = "nothing shows where the file system of the pool lies on this node, so " + quoted(path) +
              " is not known to lie on it";
        return false;
    }
    if (mounts.count(own) == 0) {
        why = quoted(path) + " does not lie on the file system of the pool";
        return false;
    }
    return true;
}

}  // namespace restore_paths
