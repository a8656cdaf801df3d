// Signal handling of a module run: SIGINT, SIGTERM and SIGSEGV end the run
// (children terminated, the module's clean-up, exit code 17), SIGTSTP pauses
// the data mover and holds the module until SIGCONT, SIGPIPE is ignored.
//
// A handler may interrupt the main flow anywhere, also inside the memory
// allocator or a standard-stream write, so the handlers themselves only do
// what is safe there: set a flag, sleep, and write one byte into a pipe. The
// work that needs memory, logging and child processes (terminating the
// children, the clean-up, forwarding signals to the data mover, the log
// lines) runs on a worker thread that reads that pipe. A pause or continue
// is passed on to the data mover straight from the handler. During a shutdown the
// interrupted main flow stays parked inside its handler until the worker has
// ended the process, so the clean-up never runs beside the operation it
// cleans up after.
#include "module_framework/kx_module_signal_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/kx_sleep.h"
#include "common/kx_utils_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_modules_common.h"

KxModuleUniversal* KxModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// What the worker is asked to do. Shutdown requests carry the signal number
// itself (always below 64); the other requests use values above it.
enum Request : unsigned char {
    AnnouncePause = 200,
    AnnounceContinue,
};

int g_request_pipe[2] = {-1, -1};
// The process that started the worker: a process made by fork has no worker
// thread even though it inherited these values.
volatile pid_t g_worker_pid = 0;

bool worker_alive() { return g_worker_pid != 0 && g_worker_pid == getpid(); }

bool is_shutdown_signal(int signal_number) {
    return signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGSEGV;
}

void perform(unsigned char request);

// Hands a request to the worker (async-signal-safe); without a worker the
// request is carried out at once.
void request_work(unsigned char request) {
    if (worker_alive()) {
        const int saved_errno = errno;
        ssize_t written;
        do {
            written = write(g_request_pipe[1], &request, 1);
        } while (written < 0 && errno == EINTR);
        errno = saved_errno;
        if (written == 1) return;
    }
    perform(request);
}

void worker_loop() {
    for (;;) {
        unsigned char request = 0;
        const ssize_t got = read(g_request_pipe[0], &request, 1);
        if (got == 1)
            perform(request);
        else if (got < 0 && errno != EINTR)
            return;
    }
}

// Starts the worker once per process. It blocks every signal, so that the
// handlers always run on the main flow's thread, and it owns a memory arena
// of its own from its first allocation on.
void start_worker() {
    if (worker_alive()) return;
    g_worker_pid = 0;
    if (pipe2(g_request_pipe, O_CLOEXEC) != 0) return;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        std::thread(worker_loop).detach();
        g_worker_pid = getpid();
    } catch (const std::exception&) {
        close(g_request_pipe[0]);
        close(g_request_pipe[1]);
        g_request_pipe[0] = g_request_pipe[1] = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void perform_shutdown() {
    kx_utils_common::kill_childs(getpid());
    KxModuleUniversal* module = KxModuleSignalHandler::module_ptr_;
    if (module != nullptr) {
        // kill_childs leaves alive a process that still has children; the
        // data mover must end even when it has started processes of its own.
        const pid_t data_mover = module->kxfd_pid;
        if (data_mover > 1 && data_mover != getpid() && kill(data_mover, 0) == 0)
            kx_utils_common::synchronous_terminate(data_mover);
        module->handle_shutdown_signal();
    }
    KxLogStream(KxLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    // The log file is written line by line; what standard output and error
    // still buffer goes out now. Their locks are not taken: the main flow,
    // parked for good, may hold one. The process then ends without running
    // the static destructors, because freeing memory could wait for ever for
    // the allocator's lock that the interrupted main flow may hold (a crash
    // often happens inside the allocator).
    fflush_unlocked(stdout);
    fflush_unlocked(stderr);
    _exit(17);
}

void perform(unsigned char request) {
    switch (request) {
        case AnnouncePause:
            KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
            break;
        case AnnounceContinue:
            KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
            break;
        default:
            if (is_shutdown_signal(request)) perform_shutdown();
            break;
    }
}

// Passes a pause or continue on to the running data mover at once, from
// inside the handler (kill is safe there); never to this process or init.
void forward_to_data_mover(const KxModuleUniversal& module, int signal_number) {
    const pid_t data_mover = module.kxfd_pid;
    if (data_mover > 1 && data_mover != getpid()) kill(data_mover, signal_number);
}

void install(int signal_number, void (*handler)(int), std::initializer_list<int> also_blocked) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int blocked : also_blocked) sigaddset(&action.sa_mask, blocked);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void restore_default(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

KxModuleSignalHandler::KxModuleSignalHandler(KxModuleUniversal* module) {
    module_ptr_ = module;
    start_worker();
    // A shutdown is not interrupted by a second shutdown signal or a pause;
    // the pause handler lets SIGCONT (and a shutdown) in while it waits.
    install(SIGINT, shutdown_handler, {SIGINT, SIGTERM, SIGTSTP, SIGCONT});
    install(SIGTERM, shutdown_handler, {SIGINT, SIGTERM, SIGTSTP, SIGCONT});
    install(SIGSEGV, shutdown_handler, {SIGINT, SIGTERM, SIGTSTP, SIGCONT});
    install(SIGTSTP, pause_handler, {});
    install(SIGCONT, continue_handler, {});
    install(SIGPIPE, sigpipe_handler, {});
}

KxModuleSignalHandler::~KxModuleSignalHandler() {
    for (int signal_number : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) restore_default(signal_number);
}

std::unique_ptr<KxModuleSignalHandler> KxModuleSignalHandler::init(KxModuleUniversal* module) {
    return std::make_unique<KxModuleSignalHandler>(module);
}

void KxModuleSignalHandler::shutdown_handler(int signal_number) {
    if (!is_shutdown_signal(signal_number)) return;
    request_work(static_cast<unsigned char>(signal_number));
    // The worker ends the process; the interrupted flow must not go on
    // meanwhile (after SIGSEGV it could not).
    for (;;) pause();
}

void KxModuleSignalHandler::pause_handler(int signal_number) {
    if (signal_number != SIGTSTP || module_ptr_ == nullptr) return;
    forward_to_data_mover(*module_ptr_, SIGTSTP);
    module_ptr_->set_to_pause();
}

void KxModuleSignalHandler::continue_handler(int signal_number) {
    if (signal_number != SIGCONT || module_ptr_ == nullptr) return;
    module_ptr_->continue_working();
    forward_to_data_mover(*module_ptr_, SIGCONT);
}

void KxModuleSignalHandler::sigpipe_handler(int) {}

void KxModuleUniversal::handle_shutdown_signal() {
    terminated_by_signal = true;
    switch (options.operation) {
        case Backup:
        case BackupList:
        case CreateReplica:
            release_resource_after_backup();
            break;
        case Restore: {
            // Only the restore directory that this run defined is removed;
            // before that, tmp_operation_directory is the client's -d itself.
            const std::string& directory = options.tmp_operation_directory;
            if (!remove_tmp_directory || !restore_directory_defined() || directory.empty() ||
                boost::filesystem::path(directory).lexically_normal() == "/")
                break;
            KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: " << directory << std::endl;
            boost::system::error_code ec;
            boost::filesystem::remove_all(directory, ec);
            if (ec)
                KxLogStream(KxLogLvl::Error) << "Unable to remove temporary operation directory " << directory << ": "
                                             << ec.message() << std::endl;
            break;
        }
        case ApplyReplica:
            remove_reference_snapshot_directory();
            break;
        default:
            break;
    }
    // The private directory of a deletion or verification, if one exists.
    remove_private_work_directory();
}

bool KxModuleUniversal::restore_directory_defined() const {
    // The restore directory is always a directory of its own below a base
    // (base + "/" + name + ".rest"), so it differs from what -d gave.
    return options.tmp_operation_directory != client_tmp_operation_directory;
}

void KxModuleUniversal::send_signal_to_kxfd(int signal_number) {
    if (kxfd_pid != 0) kx_utils_common::send_signal(kxfd_pid, signal_number);
}

void KxModuleUniversal::set_to_pause() {
    request_work(AnnouncePause);
    paused = true;
    while (is_paused()) korvanex_common::sleep_seconds(1);
}

bool KxModuleUniversal::is_paused() { return paused; }

void KxModuleUniversal::continue_working() {
    request_work(AnnounceContinue);
    paused = false;
}
