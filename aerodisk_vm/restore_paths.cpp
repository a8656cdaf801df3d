#include "aerodisk_vm/restore_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>

#include "common/made_directories.h"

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

// One entry of a mountinfo text. A line reads: id, parent id, major:minor,
// root, mount point, options, optional fields, "-", file-system type,
// source, super options.
struct mount_entry {
    std::uint64_t id = 0;
    std::string mount_point;
    std::string source;
};

std::vector<mount_entry> mount_entries(const std::string& mount_table)
{
    std::vector<mount_entry> entries;
    std::istringstream lines(mount_table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3)
            continue;
        mount_entry entry;
        try {
            entry.id = std::stoull(fields[0]);
        } catch (const std::exception&) {
            continue;
        }
        entry.mount_point = unescaped_field(fields[4]);
        entry.source = unescaped_field(*(dash + 2));
        entries.push_back(entry);
    }
    return entries;
}

// A share's text without its trailing "/": "host:/export/" and
// "host:/export" name one share.
std::string without_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// The mount ids of the entries whose source is one of `sources`.
std::set<std::uint64_t> mounts_of_sources(const std::vector<mount_entry>& entries,
                                          const std::vector<std::string>& sources)
{
    std::set<std::uint64_t> ids;
    for (const mount_entry& entry : entries) {
        const std::string source = without_trailing_slashes(entry.source);
        for (const std::string& wanted : sources)
            if (!wanted.empty() && without_trailing_slashes(wanted) == source)
                ids.insert(entry.id);
    }
    return ids;
}

// "the mount on MOUNT POINT (source 'SOURCE')" of the mount `id`, as far as
// the table tells it.
std::string describe_mount(const std::vector<mount_entry>& entries, std::uint64_t id)
{
    for (const mount_entry& entry : entries)
        if (entry.id == id)
            return "the mount on '" + entry.mount_point + "' (source '" + entry.source + "')";
    return "the mount " + std::to_string(id) + ", which the mount table does not list";
}

// The place of `node_places` (other than "/", under which everything lies)
// at or below which the mount point of the mount `id` lies, as the table
// gives it; empty when there is none, or the table does not list the mount.
std::string node_place_above(const std::vector<mount_entry>& entries, std::uint64_t id,
                             const std::vector<std::string>& node_places)
{
    for (const mount_entry& entry : entries) {
        if (entry.id != id)
            continue;
        for (const std::string& place : node_places) {
            const std::string top = without_trailing_slashes(place);
            if (top.empty() || top[0] != '/')
                continue;
            if (entry.mount_point == top || entry.mount_point.compare(0, top.size() + 1, top + "/") == 0)
                return place;
        }
    }
    return std::string();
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
    // What this call makes, removed again when it refuses the directory:
    // never anything that stood there before.
    kx_utils_common::MadeDirectories made;
    struct stat st {};
    if (create && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // The missing parents get a mode that the walk above accepts,
        // whatever the umask.
        const std::string parent = boost::filesystem::path(path).parent_path().string();
        if (!parent.empty() && !made.make(parent, kx_utils_common::kMadeParentMode, why))
            return false;
        // The parents just made may have replaced nothing; the walks are
        // repeated for what stands there now.
        if (!without_foreign_links(path, why) || !without_foreign_parents(path, why))
            return false;
        if (!made.make(path, kx_utils_common::kPrivateDirectoryMode, why))
            return false;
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
    made.keep();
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

bool outside_work_directory(const std::string& path, const std::string& directory, std::string& why)
{
    struct stat own {};
    if (lstat(path.c_str(), &own) != 0) {
        why = "cannot examine " + quoted(path) + ": " + error_text(errno);
        return false;
    }
    const std::unique_ptr<char, decltype(&std::free)> real_path(realpath(path.c_str(), nullptr), &std::free);
    const int path_error = errno;
    const std::unique_ptr<char, decltype(&std::free)> real_directory(realpath(directory.c_str(), nullptr),
                                                                      &std::free);
    if (!real_path || !real_directory) {
        why = "cannot resolve " + quoted(real_path ? directory : path) + ": " +
              error_text(real_path ? errno : path_error);
        return false;
    }
    const std::string resolved = real_path.get();
    const std::string work = real_directory.get();
    const bool inside = resolved == work || (resolved.compare(0, work.size(), work) == 0 &&
                                             (work == "/" || resolved[work.size()] == '/'));
    if (inside) {
        why = quoted(path) + " lies inside the restore directory " + quoted(directory) +
              (resolved == path ? std::string() : " (it resolves to " + quoted(resolved) + ")");
        return false;
    }
    // The same file reached by another path: a bind mount or another name
    // of one of the restored files.
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        const std::string entry = it->path().string();
        if (lstat(entry.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) {
            why = quoted(path) + " is the file " + quoted(entry) + " of the restore directory";
            return false;
        }
    }
    if (ec) {
        why = "cannot read the restore directory " + quoted(directory) + ": " + ec.message();
        return false;
    }
    return true;
}

pool_placement place_on_pool_file_system(const std::string& path, const pool_file_system& pool,
                                         const std::vector<std::string>& node_places,
                                         const std::string& mount_table, std::string& why, std::string& seen)
{
    const std::uint64_t own = mount_id(path, false);
    if (own == 0) {
        why = "the file system of " + quoted(path) + " cannot be told: " + error_text(errno);
        return pool_placement::refused;
    }
    for (const std::string& place : node_places) {
        const std::uint64_t node = mount_id(place, true);
        if (node == 0 && errno == ENOENT)
            continue;
        if (node == 0) {
            why = "the file system of " + quoted(place) + " cannot be told: " + error_text(errno);
            return pool_placement::refused;
        }
        if (node == own) {
            why = quoted(path) + " lies on the file system of " + quoted(place) + " of this node";
            return pool_placement::refused;
        }
    }
    const std::vector<mount_entry> entries = mount_entries(mount_table);
    seen = quoted(path) + " lies on " + describe_mount(entries, own);
    const auto add_mounts_of = [](const std::vector<std::string>& places, std::set<std::uint64_t>& mounts) {
        for (const std::string& place : places) {
            if (place.empty() || place[0] != '/')
                continue;
            const std::uint64_t id = mount_id(place, true);
            if (id != 0)
                mounts.insert(id);
        }
    };
    // What the node shows of the pool: the mount table and its settings.
    std::set<std::uint64_t> shown = mounts_of_sources(entries, pool.mount_sources);
    add_mounts_of(pool.places, shown);
    if (shown.count(own) == 0) {
        // Where only vAIR's word (the files of other volumes it lists), or
        // nothing, shows where the pool lies, the file's own mount must not
        // be one of the node's directories, also where that is a mount of
        // its own below them (/var/tmp or /var/log on a node that mounts
        // them apart, /dev/shm, /run/user/0).
        const std::string place = node_place_above(entries, own, node_places);
        if (!place.empty()) {
            why = seen + ", at or below " + quoted(place) + " of this node";
            return pool_placement::refused;
        }
    }
    std::set<std::uint64_t> mounts = shown;
    add_mounts_of(pool.listed_files, mounts);
    if (mounts.empty())
        return pool_placement::unknown;
    if (mounts.count(own) == 0) {
        std::string pool_mounts;
        for (const std::uint64_t id : mounts)
            pool_mounts += (pool_mounts.empty() ? "" : ", ") + describe_mount(entries, id);
        why = seen + "; it does not lie on the file system of the pool, which is " + pool_mounts;
        return pool_placement::refused;
    }
    return pool_placement::on_pool;
}

}  // namespace restore_paths
