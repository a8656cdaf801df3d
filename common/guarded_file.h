// The one way this program reads a file's content.
//
// Every file that the program reads (its configuration files, the task's
// files, the resource and restriction lists, the restored VM configuration)
// may be something other than the small text file it should be: a FIFO
// would make a plain open wait for a writer for ever, a device such as
// /dev/zero never ends, and a huge or sparse file would be read whole into
// memory. Only a regular file (symbolic links followed) of at most a given
// size is read; the file is opened without waiting and checked again on the
// open descriptor, so what is read is what was checked.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <string>

namespace kx_utils_common {

enum class GuardedRead {
    Read,        // the whole file is in the text
    Missing,     // nothing stands at the path
    CannotOpen,  // it exists but cannot be opened (permissions, a dangling link ...)
    NotRegular,  // a FIFO, a device, a directory, a socket
    TooLarge,    // larger than the bound (or grew past it while it was read)
    ReadFailed,  // reading failed part way
};

// Reads the whole file at `path` into `text` when it is a regular file of
// at most `max_size` bytes. `text` is empty unless the result is Read.
GuardedRead read_guarded_file(const std::string& path, std::size_t max_size, std::string& text);

// Whether `path` names a regular file (symbolic links followed) of at most
// `max_size` bytes that can be opened, checked as read_guarded_file checks
// it, without reading it: Read when it does, else why not. For a file that
// another program then reads by its path (an archive that tar unpacks).
GuardedRead examine_guarded_file(const std::string& path, std::size_t max_size);

// Why the file could not be read, as the end of a message: "it is not a
// regular file", "it is larger than N bytes", ...; empty for Read.
std::string guarded_read_reason(GuardedRead outcome, std::size_t max_size);

// Why the file at `path`, which another program is to read by its path, is
// not handed to it (examine_guarded_file): a FIFO, a device or a directory,
// a file larger than `max_size` bytes, one that cannot be opened. Empty when
// it may be handed over, and when nothing stands there (the program then
// says so itself).
std::string unusable_file_reason(const std::string& path, std::size_t max_size);

// Writes `text` as the whole content of the run's own work file at `path`,
// in a directory that others may write: created with `mode` when nothing
// stands there, else emptied and set to `mode`. A symbolic link there is
// never followed, and a file that is no regular file, that another user put
// there (and may hold open) or that has other hard links is not the run's:
// nothing is written to it. False when the file was not written whole.
bool write_own_work_file(const std::string& path, const std::string& text, unsigned int mode);

// What keeps the file described by `st` (an lstat or fstat) from being one of
// the run's own work files, in a directory that others may write: a link,
// anything but a regular file, a file of another user (who may hold it open)
// or one with other hard links (writing it writes the other names). Empty
// when it may be the run's.
std::string foreign_work_file_reason(const struct stat& st);

// Makes sure that the work file at `path`, which another program (tar, the
// data mover) is about to write by its path, is the run's: when nothing
// stands there it is created empty, with the mode that the umask leaves of
// 0666 (as that program would create it); what stands there must pass
// foreign_work_file_reason. A link is never followed and a FIFO or device
// is never opened. False with the reason in `why`.
bool claim_own_work_file(const std::string& path, std::string& why);

// Bounds of the files that the program reads.
constexpr std::size_t kMaxSmallFileSize = std::size_t{1} << 20;  // settings, task secret
constexpr std::size_t kMaxListFileSize = std::size_t{16} << 20;  // resource and restriction lists, task files

}  // namespace kx_utils_common
