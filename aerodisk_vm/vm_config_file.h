// The VM configuration file: one `vm_conf` saved as a Boost.Serialization
// text archive, written beside the disk images at backup ("vm.config" inside
// the archive) and read back at restore. The member order of the records in
// vm_model.h is the file format.
//
// The file holds the console password, so it is created with mode 0600.
#pragma once

#include <cstddef>
#include <string>

#include "aerodisk_vm/vm_model.h"

namespace vm_config_file {

// The archive text of `conf`, taken from the stream while the archive is
// still open, so it has no line end after the last member.
std::string to_text(const vm_conf& conf);

// Loads the archive text into `conf`; the lists are replaced, and
// `vm_conf::platform_version` keeps what `conf` held. Throws the library's
// archive exception when the text cannot be read.
void from_text(const std::string& text, vm_conf& conf);

// Writes `to_text(conf)` to `path` (created with mode 0600, or truncated and
// set to 0600 when it exists). False when the file cannot be written, and
// when `path` is a symbolic link or no regular file (nothing is written).
bool write(const std::string& path, const vm_conf& conf);

// The largest file that is read as a VM configuration file.
constexpr std::size_t kMaxVmConfigFileSize = std::size_t{16} << 20;

// Reads the whole file and loads it into `conf`. False (with an Error line)
// when the file cannot be opened or read, is no regular file (links are
// followed) or is larger than kMaxVmConfigFileSize; the archive exception
// of `from_text` is not caught.
bool read(const std::string& path, vm_conf& conf);

}  // namespace vm_config_file
