// The log file: appending, rotation by size and retention of rotated copies.
#include "logging/kx_logger.h"

#include <fstream>
#include <limits>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

namespace fs = boost::filesystem;

namespace KxDestination {

std::uint64_t FileLogger::max_size_ = 1048576;
std::uint64_t FileLogger::max_rotate_ = 10;

FileLogger::FileLogger(const std::string& path) : path_(path) {}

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
    std::multimap<std::time_t, fs::path> files;
    boost::system::error_code ec;
    if (!fs::is_directory(directory, ec)) return files;
    const boost::regex pattern(expression);
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entry_ec;
        if (!fs::is_regular_file(it->status(entry_ec)) || entry_ec) continue;
        if (!boost::regex_match(it->path().filename().string(), pattern)) continue;
        const std::time_t written = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec) continue;  // vanished meanwhile
        files.emplace(written, it->path());
    }
    return files;
}

int FileLogger::log_rotate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    boost::system::error_code ec;
    fs::rename(path_, rotated_name(path_, local), ec);
    if (ec) return ec.value() != 0 ? ec.value() : -1;

    try {
        const fs::path live(path_);
        const std::string expression = live.filename().string() +
                                       "\\.[0-9]+\\-[0-9]+\\-[0-9]+H[0-9]+\\-[0-9]+\\-[0-9]+";
        auto copies = get_files_by_mask(live.parent_path().empty() ? fs::path(".") : live.parent_path(),
                                        expression);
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
        // An unusual file name that is no valid expression: the copies are
        // left alone, the rotation itself has succeeded.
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
    std::ofstream out(path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!out) return 1;
    out << text;
    out.close();
    return 0;
}

}  // namespace KxDestination
