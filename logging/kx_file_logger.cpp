// The log file: appending, rotation by size and retention of rotated copies.
//
// Several runs of the program on one node share the log file, so each step
// is safe against the others: a line is appended whole with one write on a
// descriptor opened for appending, so lines of different processes never cut
// into each other; a rotation never replaces an existing copy (two
// rotations within one second would give the same name), and a rotation
// that finds the file already moved away by another process simply lets the
// line start the new file.
#include "logging/kx_logger.h"

#include "common/kx_console.h"
#include "common/kx_utils_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

namespace fs = boost::filesystem;

namespace KxDestination {

std::uint64_t FileLogger::max_size_ = 1048576;
std::uint64_t FileLogger::max_rotate_ = 10;

// The copies of this log: the log's file name, compared as text, followed
// by the time of a copy, as rotated_name makes it. The name is the
// program's own file name, which the one who starts it chooses; it is never
// read as an expression, so that no character of it (".", "*", or one that
// an expression reads as an assertion, such as "<" or "`") selects the
// copies of another program's log or misses this program's own.
struct FileLogger::CopyPattern {
    std::string name;
    boost::regex stamp;

    bool matches(const std::string& file_name) const {
        return file_name.size() > name.size() && file_name.compare(0, name.size(), name) == 0 &&
               boost::regex_match(file_name.begin() + static_cast<std::ptrdiff_t>(name.size()), file_name.end(),
                                  stamp);
    }
};

namespace {

const char* const kCopyStampExpression = "\\.[0-9]+\\-[0-9]+\\-[0-9]+H[0-9]+\\-[0-9]+\\-[0-9]+";

template <typename Matches>
std::multimap<std::time_t, fs::path> files_matching(const fs::path& directory, const Matches& matches) {
    std::multimap<std::time_t, fs::path> files;
    boost::system::error_code ec;
    if (!fs::is_directory(directory, ec)) return files;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entry_ec;
        if (!fs::is_regular_file(it->status(entry_ec)) || entry_ec) continue;
        if (!matches(it->path().filename().string())) continue;
        const std::time_t written = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec) continue;  // vanished meanwhile
        files.emplace(written, it->path());
    }
    return files;
}

}  // namespace

FileLogger::FileLogger(const std::string& path) : path_(path) {}

FileLogger::~FileLogger() { delete copy_pattern_.load(); }

const FileLogger::CopyPattern* FileLogger::copy_pattern() {
    CopyPattern* pattern = copy_pattern_.load();
    if (pattern != nullptr || kx_console::on_lock_free_thread()) return pattern;
    try {
        auto* made = new CopyPattern{fs::path(path_).filename().string(), boost::regex(kCopyStampExpression)};
        if (copy_pattern_.compare_exchange_strong(pattern, made)) return made;
        delete made;  // another thread was first
        return pattern;
    } catch (const std::exception&) {
        // The expression could not be built (out of memory): the copies are
        // left alone.
        return nullptr;
    }
}

// A number of megabytes whose bytes do not fit is the largest size: a wrapped
// product (2^44 MiB is 0 bytes) would rotate the file before every line.
void FileLogger::set_max_size(unsigned long megabytes) {
    const std::uint64_t mebibyte = 1_MB;
    max_size_ = megabytes > std::numeric_limits<std::uint64_t>::max() / mebibyte
                    ? std::numeric_limits<std::uint64_t>::max()
                    : megabytes * mebibyte;
}

void FileLogger::set_max_rotate(unsigned long count) { max_rotate_ = count; }

bool FileLogger::is_file_max_size_reached() {
    boost::system::error_code ec;
    std::uintmax_t size = fs::file_size(path_, ec);
    if (ec) size = std::numeric_limits<std::uintmax_t>::max();
    return size > max_size_;
}

std::string FileLogger::rotated_name(const std::string& path, const std::tm& t) {
    return path + "." + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) +
           "-" + std::to_string(t.tm_mday) + "H" + std::to_string(t.tm_hour) + "-" +
           std::to_string(t.tm_min) + "-" + std::to_string(t.tm_sec);
}

std::multimap<std::time_t, fs::path> FileLogger::get_files_by_mask(const fs::path& directory,
                                                                   const std::string& expression) {
    const boost::regex pattern(expression);
    return files_matching(directory, [&](const std::string& name) { return boost::regex_match(name, pattern); });
}

namespace {

// Moves `from` to `to` unless `to` exists; 0 or the errno of the failure
// (EEXIST when the name is taken). A file system that cannot rename without
// replacing gets a hard link and the removal of the old name instead.
int rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Appends `text` to the file at `path` (created when missing) with one
// write, repeated only for what a short write left; 1 when the file cannot
// be opened or written.
int append_whole(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    int result = kx_utils_common::write_all(fd, text) ? 0 : 1;
    if (::close(fd) != 0) result = 1;
    return result;
}

}  // namespace

int FileLogger::log_rotate() {
    // local_time, not localtime_r: the shutdown path rotates too, and must
    // not wait for the time-zone lock.
    const std::tm local = local_time(std::time(nullptr));

    const int renamed = rename_without_replacing(path_, rotated_name(path_, local));
    // The name of this second is taken (another rotation came first): the
    // file stays live until a second with a free name. The file is gone:
    // another process has just rotated it. Neither is a failure, and no
    // copy was made, so there is nothing to retain.
    if (renamed == EEXIST || renamed == ENOENT) return 0;
    if (renamed != 0) return renamed;

    const CopyPattern* pattern = copy_pattern();
    if (pattern == nullptr) return 0;
    try {
        const fs::path live(path_);
        auto copies = files_matching(live.parent_path().empty() ? fs::path(".") : live.parent_path(),
                                     [&](const std::string& name) { return pattern->matches(name); });
        if (copies.size() > max_rotate_) {
            std::uint64_t kept = 0;
            for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
                if (kept < max_rotate_) {
                    ++kept;
                    continue;
                }
                boost::system::error_code remove_ec;
                fs::remove(it->second, remove_ec);  // failures are ignored
            }
        }
    } catch (const std::exception&) {
        // A directory that cannot be listed: the copies are left alone, the
        // rotation itself has succeeded.
    }
    return 0;
}

int FileLogger::write_log_impl(const std::string& text) {
    try {
        boost::system::error_code ec;
        if (fs::exists(path_, ec) && is_file_max_size_reached()) {
            const int rotated = log_rotate();
            if (rotated != 0) return rotated;
        }
    } catch (const std::exception&) {
        // A file-system query failed: write the line without rotating.
    }
    return append_whole(path_, text);
}

}  // namespace KxDestination
