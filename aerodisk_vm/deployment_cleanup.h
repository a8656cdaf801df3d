// The deletion of a deployment's disks in vAIR: in this process after a
// failed deployment, and in a process of its own after a shutdown signal.
//
// A shutdown is carried out by a worker thread while the interrupted main
// flow stays parked wherever the signal found it, possibly inside the HTTP
// library or its TLS library, holding their locks (the library's global
// initialisation lock, the TLS library's internal locks, the C library's
// time-zone lock that a certificate's time check takes). A REST request of
// the worker could wait for those locks for ever. A new image of the program
// holds none of them: the worker starts the running image again
// ("/proc/self/exe", never a path that the environment or the command line
// could choose) as the clean-up process (program_start.h), hands it
// the settings and the disks over a pipe (never on the command line or in
// the environment: the settings hold the password), reads back, one line
// per disk, which disks vAIR confirmed deleted, and waits for it with a
// bound, after which the process is killed. The clean-up process writes its
// log lines to the log file only, never to the client's output.
//
// Every request of the clean-up ends within KX_CLEANUP_REQUEST_SECONDS,
// whatever the module setting `timeout` says (0 there means no limit).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/vm_model.h"
#include "common/program_start.h"

// Connection and transfer of each request of the clean-up, in seconds.
constexpr long KX_CLEANUP_REQUEST_SECONDS = 10;

// The argument that starts the program as the clean-up process; it is not a
// command of the program and appears in no usage text.
constexpr const char* KX_CLEANUP_PROCESS_ARGUMENT = "--kx-internal-deployment-cleanup";
// The clean-up process's descriptors: the request comes on 0, the indexes
// of the deleted disks go out on 3.
constexpr int kCleanupRequestFd = 0;
constexpr int kCleanupResultFd = 3;

// Asks vAIR to delete each disk, in order; true for each disk whose deletion
// vAIR confirmed. `deleted` is told the index of each such disk at once.
std::vector<bool> delete_disks(curlAPI& api, const std::vector<disk_to_create>& disks,
                               const std::function<void(std::size_t)>& deleted = {});

// The clean-up's work: a login and the deletion of `disks`, each request
// bounded as above; what the clean-up process does, in this process.
std::vector<bool> delete_disks_within_bounds(const conf& settings, const std::vector<disk_to_create>& disks,
                                             const std::function<void(std::size_t)>& deleted = {});

// What the worker hands to the clean-up process.
struct cleanup_request {
    conf settings;
    std::vector<disk_to_create> disks;
    std::string log_file;  // where the process logs; empty: nowhere
};

// The request as text (JSON) and back; read fails on anything else.
std::string cleanup_request_text(const cleanup_request& request);
bool read_cleanup_request(const std::string& text, cleanup_request& request);

// Whether this start is the clean-up process: the program started again by
// itself (program_start.h) with KX_CLEANUP_PROCESS_ARGUMENT and its two
// pipes.
bool started_as_cleanup_process(int argc, char** argv);

// The clean-up process: reads its request from descriptor 0 (a pipe),
// writes the index of each deleted disk, one a line, to descriptor 3 (a
// pipe); returns its exit code (2 when it cannot read a request).
int cleanup_process_main();

// The worker's side: starts the clean-up process for `disks` and returns,
// per disk, whether it confirmed the deletion. Waits at most `bound_ms` for
// it; then kills it. The deadline of the shutdown watches the process.
std::vector<bool> delete_disks_in_cleanup_process(const conf& settings, const std::vector<disk_to_create>& disks,
                                                  long long bound_ms);

// How the shutdown deletes the run's disks. Ordinarily the clean-up process,
// waited for until a little before the shutdown's deadline; tests that run
// the module in their own process replace it (delete_disks_within_bounds,
// say). An empty function restores the clean-up process.
using ShutdownDiskDeleter = std::function<std::vector<bool>(const conf&, const std::vector<disk_to_create>&)>;
std::vector<bool> delete_disks_after_shutdown(const conf& settings, const std::vector<disk_to_create>& disks);
void set_shutdown_disk_deleter(ShutdownDiskDeleter deleter);
