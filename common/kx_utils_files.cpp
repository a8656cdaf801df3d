// File sizes, free space, sparse files and the hardware platform.
#include "common/kx_utils_files.h"

#include "common/command_runner.h"

#include "logging/kx_logger.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kx_utils_common {

namespace {

// Opened read-only and non-blocking, so that a FIFO never waits for a writer.
int open_for_probe(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// Closes the descriptor when it goes out of scope.
struct FdCloser {
    // A negative descriptor means there is nothing to close, so the destructor can run on any
    // value without calling close.
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Free space is f_bavail, the blocks an unprivileged caller may use, times the block size. On
// failure it prints errno's text and leaves `bytes` as it was.
bool free_bytes(const std::string& directory, std::uint64_t& bytes) {
    struct statfs info {};
    if (::statfs(directory.c_str(), &info) != 0) {
        std::perror(("Can't call statfs for: " + directory).c_str());
        return false;
    }
    bytes = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_bsize);
    return true;
}

}  // namespace

long get_file_size(const std::string& path) {
    // fstat and the ioctl both work on this one descriptor, so they see the same object that was
    // opened.
    const int fd = open_for_probe(path);
    if (fd < 0) {
        std::perror(("get_file_size: open input_file: " + path + ": ").c_str());
        return 0;
    }
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        if (S_ISBLK(info.st_mode)) {
            unsigned long sectors = 0;
            // BLKGETSIZE counts 512-byte sectors whatever the device's block size, so 2048 sectors
            // give 1048576 bytes.
            if (::ioctl(fd, BLKGETSIZE, &sectors) == 0) return static_cast<long>(sectors * 512);
            return 0;
        }
        if (S_ISREG(info.st_mode)) return static_cast<long>(info.st_size);
    }
    // Reached for every other type, such as a FIFO, socket or directory, and also when fstat
    // fails.
    std::cerr << "get_file_size: wrong input file type" << path << std::endl;
    return 0;
}

long get_symlink_size(const std::string& path) {
    struct stat info {};
    // lstat does not follow the link, so st_size is the length of the target text: a link to
    // "/tmp/x" gives 6.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return static_cast<long>(info.st_size);
    std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
    return 0;
}

bool check_free_space(const std::string& directory, const std::uint64_t& needed) {
    try {
        std::uint64_t available = 0;
        // A failed statfs counts as not enough room, the same as a real shortage.
        if (!free_bytes(directory, available)) return false;
        return available >= needed;
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::check_free_space: " << e.what() << std::endl;
        return false;
    }
}

bool check_free_space(const std::string& directory, const std::string& file) {
    try {
        std::uint64_t available = 0;
        // The directory is checked before the file is opened, so a statfs failure returns without
        // opening anything.
        if (!free_bytes(directory, available)) return false;
        const int fd = open_for_probe(file);
        if (fd < 0) {
            std::perror(("Can't open: " + file).c_str());
            return false;
        }
        FdCloser closer{fd};
        // st_size is zero for a block device, so seeking to the end is what gives a device its
        // real length.
        const off_t size = ::lseek(fd, 0, SEEK_END);  // block devices count too
        if (size < 0) {
            std::perror(("Can't lseek: " + file).c_str());
            return false;
        }
        return available >= static_cast<std::uint64_t>(size);
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::check_free_space: " << e.what() << std::endl;
        return false;
    }
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted call wrote nothing, so the same remaining range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A zero return also ends the loop, so a write that never makes progress cannot repeat
        // forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // st_blocks counts 512-byte units: a 1048576-byte file with 8 blocks allocated has 4096 <
    // 1048576 and is sparse.
    sparse = static_cast<long long>(info.st_blocks) * 512 < static_cast<long long>(info.st_size);
    return true;
}

bool get_hw_platform(std::string& output) {
    const std::string command = "dmidecode -t system|grep 'Manufacturer\\|Product'";
    // Only a zero exit status of the pipeline counts as success.
    if (execute_command(command, output) == 0) return true;
    KxLogStream(KxLogLvl::Error) << "bool kx_utils_common::get_hw_platform(std::string&)"
                                 << ": the following command produced an error: " << command << std::endl;
    // The command's output is logged as well, to show what it printed before failing.
    KxLogStream(KxLogLvl::Error) << "command output: " << output;
    return false;
}

}  // namespace kx_utils_common
