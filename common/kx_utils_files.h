// File sizes, free space, sparse files and the hardware platform.
#pragma once

#include <cstdint>
#include <string>

namespace kx_utils_common {

// ---- Files and free space (report on standard error, never throw) ----

// Size of a regular file or block device; 0 otherwise. Never waits on a FIFO.
long get_file_size(const std::string& path);
// Length of a symbolic link's target text; 0 for anything else.
long get_symlink_size(const std::string& path);
bool check_free_space(const std::string& directory, const std::uint64_t& needed);
// Whether `directory` has room for the file at `file` (never waits on a FIFO).
bool check_free_space(const std::string& directory, const std::string& file);
// `sparse`: fewer bytes allocated than the file's size.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// Writes all of `text` to `fd`, going on after short writes and interrupted
// calls; false at the first error (reports nothing).
bool write_all(int fd, const std::string& text);

// Appends the manufacturer and product lines of the machine to `output`.
bool get_hw_platform(std::string& output);

}  // namespace kx_utils_common
