#include "aerodisk_vm/restore_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool own_directory(const std::string& path, bool create, std::string& why)
{
    if (!without_foreign_links(path, why))
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            why = "cannot examine " + quoted(path) + ": " + error_text(errno);
            return false;
        }
        const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
        if (!parent.empty())
            boost::filesystem::create_directories(parent);
        // The parents just made may have replaced nothing; the walk is
        // repeated for what stands there now.
        if (!without_foreign_links(path, why))
            return false;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + quoted(path) + ": " + error_text(errno);
            return false;
        }
        if (lstat(path.c_str(), &st) != 0) {
            why = "cannot examine " + quoted(path) + ": " + error_text(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        why = quoted(path) + " is a symbolic link; it is not followed";
        return false;
    }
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
    if (lstat(path.c_str(), &st) != 0) {
        why = "cannot examine " + quoted(path) + ": " + error_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = quoted(path) + " is a symbolic link; it is not followed";
        return false;
    }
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
    if (lstat(path.c_str(), &st) != 0) {
        why = errno == ENOENT ? quoted(path) + " does not exist; it is not created"
                              : "cannot examine " + quoted(path) + ": " + error_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = quoted(path) + " is a symbolic link; it is not followed";
        return false;
    }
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

}  // namespace restore_paths
