// The program's lines for standard output and standard error.
//
// Ordinarily a line goes through std::cout or std::cerr and is flushed at
// once. A thread that must never wait for the main flow (the thread that
// carries out a shutdown while the interrupted main flow is parked wherever
// the signal found it, perhaps inside a stream write that holds the stream's
// lock, or blocked on a pipe that the client does not read) marks itself
// with mark_lock_free_thread(). Its lines then bypass the streams: they are
// written with write(2) on descriptors of its own, opened non-blocking on
// the same output, and a line that cannot be written within a short bound is
// dropped there (the log file still gets it).
#pragma once

#include <cstddef>
#include <string>

namespace kx_console {

// From now on the calling thread writes without the streams and their locks.
void mark_lock_free_thread();
bool on_lock_free_thread();

// The descriptor of its own on which a lock-free thread writes to `target`
// (STDOUT_FILENO or STDERR_FILENO), opened now when it is not yet; -1 when
// there is none. It stays open for the rest of the process, so a line made
// in advance can be written on it from a signal handler.
int lock_free_descriptor(int target);

// Writes `text` as it is to standard output / standard error.
void out(const std::string& text);
void err(const std::string& text);

// Writes `size` bytes to `fd` (a descriptor of its own, non-blocking or not)
// without ever waiting longer than `timeout_ms` in all for the reader;
// returns whether everything was written. The waiting and the partial
// writes of a full pipe are handled here. Async-signal-safe (write, poll,
// fcntl and the monotonic clock only), so a signal handler may use it.
bool write_bounded(int fd, const char* data, std::size_t size, int timeout_ms);

}  // namespace kx_console
