// Signal handling of a module run: every catchable signal whose default
// action would end the process ends the run instead (children terminated,
// the module's clean-up, exit code 17): SIGINT, SIGTERM, SIGHUP (a closed
// session or terminal), SIGQUIT (Ctrl-\ at the terminal), SIGUSR1, SIGUSR2,
// SIGALRM, the real-time signals and the rest, whose default would leave
// the children and the VM's overlays behind; SIGSEGV and the other faults
// of the program itself the same way. SIGTSTP pauses the data mover and
// holds the module until SIGCONT, SIGPIPE is ignored.
//
// A handler may interrupt the main flow anywhere: inside the memory
// allocator, inside a log write that holds a logger's mutex, or inside a
// stream write that holds the stream's lock and waits for a client that
// does not read. So the handlers themselves only do what is safe there:
// set a flag, sleep, signal a process and write one byte into a pipe. The
// work that needs memory, logging and child processes (terminating the
// children, the clean-up, the log lines) runs on a worker thread that reads
// that pipe. During a shutdown the interrupted main flow stays parked inside
// its handler until the worker has ended the process, so the clean-up never
// runs beside the operation it cleans up after.
//
// The worker must therefore never wait for anything the parked flow may
// hold. It writes its lines without the streams and without the loggers'
// mutexes (kx_console.h: its own non-blocking descriptors, a short bound,
// lines that do not fit are dropped on standard output and error but still
// reach the log file), takes the local time without the time-zone lock and
// runs commands without stdio. The allocator is the one lock it cannot do
// without: a shutdown signal that finds the main flow inside the allocator
// is carried out as soon as the allocator call returns (KxAllocatorSection).
// A crash cannot wait; after a crash inside the allocator the worker still
// tries its clean-up, with its own memory arena. A fault of the thread that
// does the shutdown's work (an abort, an exception that escapes it) cannot
// be handed to that same thread: it ends the process by the signal's default
// action, once the processes of the run have been ended.
//
// No handled signal is ever blocked around ordinary writes, so a shutdown or
// a crash is never held back by a slow reader.
#include "module_framework/kx_module_signal_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/handler_safe.h"
#include "common/kx_console.h"
#include "common/kx_sleep.h"
#include "common/process_tree.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/kx_module_universal.h"
#include "module_framework/private_work_directory.h"
#include "module_framework/shutdown_deadline.h"

KxModuleUniversal* KxModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// What the worker is asked to do. Shutdown requests carry the signal number
// itself (always below 64); the other requests use values above it.
enum Request : unsigned char {
    AnnouncePause = 200,
    AnnounceContinue,
    AnnounceRefusedSignal,
    // Ends the worker once the requests before it are done.
    StopWorker,
};

// The data mover's announced process id and the signal that was not sent
// to it because the process is not below this program (for the Warning).
volatile sig_atomic_t g_refused_pid = 0;
volatile sig_atomic_t g_refused_signal = 0;

int g_request_pipe[2] = {-1, -1};
// The process that started the worker: a process made by fork has no worker
// thread even though it inherited these values.
volatile pid_t g_worker_pid = 0;
// The worker thread of g_worker_pid. Never destroyed while it may be
// joinable: a process made by fork inherits the object of a thread it does
// not have, which is left alone.
std::thread* g_worker = nullptr;
// The thread of the main flow, which the handlers hold or park.
volatile pid_t g_main_thread = 0;

// Set on the thread that does the shutdown's work: the worker, or the thread
// that carries a shutdown out itself when there is no worker.
thread_local bool t_shutdown_worker = false;

// How deep the calling thread is inside the memory allocator, and a
// shutdown signal that waits for the main flow to leave it.
thread_local int t_allocator_depth = 0;
volatile sig_atomic_t g_deferred_shutdown = 0;
// A pause that found the main flow inside the allocator: it was passed on
// and announced at once, and the main flow is held once it has left the
// allocator, so a shutdown during the pause never finds it there.
volatile sig_atomic_t g_deferred_pause = 0;
// Set while a data mover runs whose process id is not known yet (it is in
// its output, which the main flow reads), and a pause that came meanwhile:
// announced and set at once, passed on to the data mover and held as soon as
// the main flow has read the id
// (KxModuleUniversal::stop_awaiting_pid_and_hold_any_pause).
volatile sig_atomic_t g_data_mover_pid_awaited = 0;
volatile sig_atomic_t g_pause_awaits_pid = 0;

bool worker_alive() { return g_worker_pid != 0 && g_worker_pid == getpid(); }

using kx_utils_common::current_thread;
using kx_utils_common::pause_in_handler;

// A signal sent to the process may be delivered to any of its threads that
// does not block it (a library's helper thread, say). The run is held or
// ended by holding its main flow, so such a signal is passed on to the main
// thread; true when it was.
bool passed_to_main_thread(int signal_number) {
    if (!worker_alive() || g_main_thread == 0 || current_thread() == g_main_thread) return false;
    return syscall(SYS_tgkill, getpid(), g_main_thread, signal_number) == 0;
}

// Every catchable signal whose default action ends the process, but
// SIGPIPE, which is ignored (a write to a closed pipe fails instead).
bool is_shutdown_signal(int signal_number) {
    switch (signal_number) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGUSR1:
        case SIGSEGV:
        case SIGUSR2:
        case SIGALRM:
        case SIGTERM:
        case SIGSTKFLT:
        case SIGXCPU:
        case SIGXFSZ:
        case SIGVTALRM:
        case SIGPROF:
        case SIGIO:
        case SIGPWR:
        case SIGSYS:
            return true;
        default:
            return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    }
}

// The signals of a fault of the program itself (a bad memory access, an
// abort): the interrupted flow cannot go on, so the shutdown is carried out
// at once, wherever it stands.
bool is_fault_signal(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
           signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGSYS ||
           signal_number == SIGABRT;
}

// Calls `fn` with every signal of is_shutdown_signal.
template <typename Fn>
void for_each_shutdown_signal(Fn fn) {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (is_shutdown_signal(signal_number)) fn(signal_number);
}

// The signals of is_shutdown_signal, in a set.
sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    for_each_shutdown_signal([&set](int signal_number) { sigaddset(&set, signal_number); });
    return set;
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

void worker_loop(int request_fd) {
    t_shutdown_worker = true;
    kx_console::mark_lock_free_thread();
    for (;;) {
        unsigned char request = 0;
        const ssize_t got = read(request_fd, &request, 1);
        if (got == 1) {
            if (request == StopWorker) return;
            perform(request);
        } else if (got == 0 || errno != EINTR) {
            return;
        }
    }
}

// Starts the worker once per process. It blocks every signal, so that the
// handlers always run on the main flow's thread, and it owns a memory arena
// of its own from its first allocation on.
void start_worker() {
    if (worker_alive()) return;
    g_worker_pid = 0;
    g_main_thread = current_thread();
    // The worker stamps its log lines with the offset from UTC that the
    // main flow's local time gave last; take it once now.
    KxDestination::local_time(std::time(nullptr));
    if (pipe2(g_request_pipe, O_CLOEXEC) != 0) return;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        g_worker = new std::thread(worker_loop, g_request_pipe[0]);
        g_worker_pid = getpid();
    } catch (const std::exception&) {
        close(g_request_pipe[0]);
        close(g_request_pipe[1]);
        g_request_pipe[0] = g_request_pipe[1] = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Quiesces the worker before anything it uses goes away (the module, and at
// the end of the program the loggers): the requests already handed over are
// carried out, then the worker ends and is joined. Called once the handlers
// are gone, so no new request comes; from then on a request is carried out
// by its caller.
void stop_worker() {
    if (!worker_alive() || g_worker == nullptr || g_worker->get_id() == std::this_thread::get_id()) return;
    const unsigned char request = StopWorker;
    ssize_t written;
    do {
        written = write(g_request_pipe[1], &request, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) return;  // the worker goes on; nothing is taken from under it
    g_worker->join();
    delete g_worker;
    g_worker = nullptr;
    g_worker_pid = 0;
    close(g_request_pipe[0]);
    close(g_request_pipe[1]);
    g_request_pipe[0] = g_request_pipe[1] = -1;
}

void warn_refused_signal(pid_t pid, int signal_number) {
    KxLogStream(KxLogLvl::Warning) << "The data mover announced the process id " << pid
                                   << ", which is not a process of this run; signal " << signal_number
                                   << " is not sent to it" << std::endl;
}

void perform_shutdown() {
    t_shutdown_worker = true;
    // First of all: whatever the rest waits for, the run ends by the deadline.
    shutdown_deadline::arm(KxModuleSignalHandler::module_ptr_);
    KxModuleUniversal* module = KxModuleSignalHandler::module_ptr_;
    // Work that goes on without its command is let end before anything is
    // ended, so the clean-up finds its outcome.
    if (module != nullptr) module->let_unfinished_command_end();
    // Only a process below this program is ended: the number that the data
    // mover announced alone does not make a process the run's.
    if (module != nullptr) {
        const pid_t data_mover = module->kxfd_pid;
        if (data_mover != 0 && kx_utils_common::process_state(data_mover) == kx_utils_common::ProcessState::Running &&
            !kx_utils_common::is_descendant(data_mover))
            warn_refused_signal(data_mover, SIGTERM);
    }
    // Every process of the run ends, whichever of them the data mover
    // announced (itself, its shell, a helper) and whether the run paused
    // them: a stopped one is continued after its SIGTERM, so it ends by its
    // own handling.
    kx_utils_common::end_process_tree(getpid());
    if (module != nullptr) module->handle_shutdown_signal();
    // Nothing that the clean-up started runs on after the run.
    kx_utils_common::end_process_tree(getpid());
    KxLogStream(KxLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    // Every line was written as a whole when it was made, so nothing waits
    // in a buffer but the part of a line that the parked main flow was
    // writing; flushing it could block on a client that does not read. The
    // process ends without the static destructors, which would take locks
    // (streams, allocator) that the parked flow may hold.
    _exit(kExitStopped);
}

void perform(unsigned char request) {
    switch (request) {
        case AnnouncePause:
            KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
            break;
        case AnnounceContinue:
            KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
            break;
        case AnnounceRefusedSignal:
            warn_refused_signal(g_refused_pid, g_refused_signal);
            break;
        default:
            if (is_shutdown_signal(request)) perform_shutdown();
            break;
    }
}

// Passes a pause or continue on to the running data mover at once, from
// inside the handler (everything it calls is safe there), and only when the
// announced process is below this program; otherwise the worker logs a
// Warning that names the process id.
void forward_to_data_mover(const KxModuleUniversal& module, int signal_number) {
    const pid_t data_mover = module.kxfd_pid;
    if (data_mover == 0) return;
    const int saved_errno = errno;
    if (kx_utils_common::signal_descendant(data_mover, signal_number) ==
        kx_utils_common::SignalResult::NotDescendant) {
        g_refused_pid = data_mover;
        g_refused_signal = signal_number;
        request_work(AnnounceRefusedSignal);
    }
    errno = saved_errno;
}

void unblock(std::initializer_list<int> signal_numbers) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signal_numbers) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Blocks the signals on the calling thread; returns the mask before.
sigset_t block(std::initializer_list<int> signal_numbers) {
    sigset_t set;
    sigset_t previous;
    sigemptyset(&set);
    for (int signal_number : signal_numbers) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void install_handler(int signal_number, void (*handler)(int), const sigset_t& also_blocked) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = also_blocked;
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void install_handler(int signal_number, void (*handler)(int), std::initializer_list<int> also_blocked) {
    sigset_t set;
    sigemptyset(&set);
    for (int blocked : also_blocked) sigaddset(&set, blocked);
    install_handler(signal_number, handler, set);
}

void restore_default(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

bool on_main_thread() { return g_main_thread == 0 || current_thread() == g_main_thread; }

// A fault on the thread that does the shutdown's work: handed on as a
// shutdown request it would wait for itself, and the run would never end
// (nor could the deadline, whose timer needs that thread too). Nothing is
// left that could clean up, so the processes of the run are ended, as the
// deadline ends them, and then the process ends by the signal's default
// action. Async-signal-safe.
void end_by_default_action(int signal_number) {
    kx_utils_common::end_process_tree(getpid(), pause_in_handler);
    restore_default(signal_number);
    sigset_t fault;
    sigemptyset(&fault);
    sigaddset(&fault, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &fault, nullptr);
    syscall(SYS_tgkill, getpid(), current_thread(), signal_number);
    // Not reached: the default action of a fault signal ends the process.
    _exit(128 + signal_number);
}

// A shutdown signal that came before the handlers of the run were in place.
volatile sig_atomic_t g_startup_shutdown = 0;

void startup_handler(int signal_number) {
    if (is_shutdown_signal(signal_number) && !is_fault_signal(signal_number)) g_startup_shutdown = signal_number;
}

// Set once the run's handlers have given way to the quiet ones of the end
// of the program (KxModuleSignalHandler::remove_for_exit).
volatile sig_atomic_t g_quiet_end = 0;

}  // namespace

void KxModuleSignalHandler::install_startup_handlers() {
    // A write to a closed pipe fails instead of ending the program, from
    // the start on: first, so that a program that already catches SIGTERM
    // also catches SIGPIPE. A handler, not SIG_IGN: the programs that the
    // run starts get the default action back at their exec.
    install_handler(SIGPIPE, sigpipe_handler, {});
    for_each_shutdown_signal([](int signal_number) {
        if (!is_fault_signal(signal_number)) install_handler(signal_number, startup_handler, {});
    });
    for (int signal_number : {SIGTSTP, SIGCONT}) install_handler(signal_number, startup_handler, {});
}

void KxModuleSignalHandler::remove_for_exit() {
    // Replaced in one step each, so that no moment of the default action
    // (the end of the process by the signal) comes between.
    g_quiet_end = 1;
    for_each_shutdown_signal([](int signal_number) {
        if (!is_fault_signal(signal_number)) install_handler(signal_number, startup_handler, {});
    });
    for (int signal_number : {SIGTSTP, SIGCONT}) install_handler(signal_number, startup_handler, {});
    install_handler(SIGPIPE, sigpipe_handler, {});
    for_each_shutdown_signal([](int signal_number) {
        if (is_fault_signal(signal_number)) restore_default(signal_number);
    });
    // No handler hands the worker a request any more; the ones it has are
    // carried out before it is joined.
    stop_worker();
}

void KxModuleSignalHandler::install(KxModuleUniversal* module) {
    module_ptr_ = module;
    // Whatever ends the run ends every process below it; an orphan below
    // it (a data mover whose shell ended, a helper left behind) must stay
    // there to be found.
    kx_utils_common::adopt_orphans();
    start_worker();
    // A shutdown is not interrupted by a second shutdown signal or a pause.
    // The pause handler lets a shutdown in at any time and SIGCONT once the
    // pause is set up (set_to_pause): a SIGCONT that the kernel delivers at
    // the very start of the pause handler, before its first instruction,
    // must not be over before the pause it ends has begun.
    sigset_t during_shutdown = shutdown_signals();
    sigaddset(&during_shutdown, SIGTSTP);
    sigaddset(&during_shutdown, SIGCONT);
    for_each_shutdown_signal(
        [&during_shutdown](int signal_number) { install_handler(signal_number, shutdown_handler, during_shutdown); });
    install_handler(SIGTSTP, pause_handler, {SIGCONT});
    install_handler(SIGCONT, continue_handler, {});
    install_handler(SIGPIPE, sigpipe_handler, {});
    // A handler is only of use when its signal can arrive: the client may
    // have started the program with some of them blocked.
    const sigset_t handled = shutdown_signals();
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    unblock({SIGTSTP, SIGCONT, SIGPIPE});
    // A client may also start the program with SIGCHLD ignored, which exec
    // keeps; then the exit status of every command would be lost (waitpid
    // fails with ECHILD) and each command would count as failed.
    restore_default(SIGCHLD);
    // A shutdown asked for during the start is carried out now.
    if (const int signal_number = g_startup_shutdown) {
        g_startup_shutdown = 0;
        raise(signal_number);
    }
}

KxModuleSignalHandler::KxModuleSignalHandler(KxModuleUniversal* module) { install(module); }

KxModuleSignalHandler::~KxModuleSignalHandler() {
    // At the end of the program the quiet handlers stay (remove_for_exit).
    if (!g_quiet_end) {
        for_each_shutdown_signal(restore_default);
        for (int signal_number : {SIGTSTP, SIGCONT, SIGPIPE}) restore_default(signal_number);
    }
    // A pause or continue handled just before may still be logging on the
    // worker; the module and, once main has returned, the loggers must
    // outlive that line.
    stop_worker();
}

std::unique_ptr<KxModuleSignalHandler> KxModuleSignalHandler::init(KxModuleUniversal* module) {
    return std::make_unique<KxModuleSignalHandler>(module);
}

void KxModuleSignalHandler::shutdown_handler(int signal_number) {
    if (!is_shutdown_signal(signal_number)) return;
    if (is_fault_signal(signal_number) && t_shutdown_worker) end_by_default_action(signal_number);
    if (!is_fault_signal(signal_number)) {
        if (passed_to_main_thread(signal_number)) return;
        if (t_allocator_depth > 0) {
            // Carried out when the main flow leaves the allocator.
            g_deferred_shutdown = signal_number;
            return;
        }
    }
    request_work(static_cast<unsigned char>(signal_number));
    // The worker ends the process; the interrupted flow must not go on
    // meanwhile (after a fault it could not).
    for (;;) pause();
}

void KxModuleSignalHandler::pause_handler(int signal_number) {
    if (signal_number != SIGTSTP || module_ptr_ == nullptr) return;
    if (passed_to_main_thread(signal_number)) return;
    if (module_ptr_->is_paused() && (g_pause_awaits_pid || g_deferred_pause)) {
        // The run is paused already and its hold has not begun (it waits for
        // the data mover's id, or for the main flow to leave the allocator).
        // During a hold a further pause stays blocked, and the continue makes
        // the kernel discard it; this one is dropped the same way, so each
        // pause is announced once and ended by one continue.
        return;
    }
    if (g_data_mover_pid_awaited && module_ptr_->kxfd_pid == 0) {
        // The data mover runs, but which process it is, is still in its
        // output: holding the main flow here would keep it from reading the
        // id, and the data mover would run on through the pause. The main
        // flow reads on until it has the id and is held there.
        module_ptr_->begin_pause();
        g_pause_awaits_pid = 1;
        return;
    }
    forward_to_data_mover(*module_ptr_, SIGTSTP);
    if (t_allocator_depth > 0) {
        // Never held inside the allocator: the hold comes when the
        // allocator call has ended (KxAllocatorSection).
        module_ptr_->begin_pause();
        g_deferred_pause = 1;
        return;
    }
    module_ptr_->set_to_pause();
}

void KxModuleSignalHandler::continue_handler(int signal_number) {
    if (signal_number != SIGCONT || module_ptr_ == nullptr) return;
    if (passed_to_main_thread(signal_number)) return;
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
        default:
            break;
    }
    // Then the run's directories, each by its own removal.
    for (const ShutdownDirectory& directory : directories_removed_at_shutdown()) {
        switch (directory.kind) {
            case ShutdownDirectoryKind::Restore: {
                KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: " << directory.path
                                            << std::endl;
                boost::system::error_code ec;
                boost::filesystem::remove_all(directory.path, ec);
                if (ec)
                    KxLogStream(KxLogLvl::Error) << "Unable to remove temporary operation directory "
                                                 << directory.path << ": " << ec.message() << std::endl;
                break;
            }
            case ShutdownDirectoryKind::Private:
                if (PrivateWorkDirectory* own = private_directory) own->remove();
                break;
            case ShutdownDirectoryKind::UnusedBackupWork:
                // Both of them go in one removal, below.
                break;
        }
    }
    remove_unused_backup_work_directories();
}

std::vector<KxModuleUniversal::ShutdownDirectory> KxModuleUniversal::directories_removed_at_shutdown() const {
    std::vector<ShutdownDirectory> directories;
    // Only the restore directory that this run defined: before that,
    // tmp_operation_directory is the client's -d itself. The restore
    // directory is always one of its own below a base (base + "/" + name +
    // ".rest"), so it differs from what -d gave. Until the run holds the
    // directory's lock (remove_tmp_directory) it is not the run's.
    const std::string& directory = options.tmp_operation_directory;
    if (options.operation == Restore && remove_tmp_directory && directory != client_tmp_operation_directory &&
        !directory.empty() && boost::filesystem::path(directory).lexically_normal() != "/")
        directories.push_back({ShutdownDirectoryKind::Restore, directory});
    if (const PrivateWorkDirectory* own = private_directory) {
        const std::string where = own->location();
        if (!where.empty()) directories.push_back({ShutdownDirectoryKind::Private, where});
    }
    if (backup_work_directories_unused) {
        if (!reference_snapshot_directory.empty())
            directories.push_back({ShutdownDirectoryKind::UnusedBackupWork, reference_snapshot_directory});
        if (backup_snapshot_directory_made)
            directories.push_back({ShutdownDirectoryKind::UnusedBackupWork, snapshot_directory_path()});
    }
    return directories;
}

void KxModuleUniversal::send_signal_to_kxfd(int signal_number) { forward_to_data_mover(*this, signal_number); }

void KxModuleUniversal::set_to_pause() {
    begin_pause();
    // The pause handler starts with SIGCONT blocked, so a SIGCONT that came
    // right behind the SIGTSTP has waited until the pause was passed on to
    // the data mover and the flag was set; it is handled now, before the
    // first check.
    unblock({SIGCONT});
    hold_while_paused();
}

void KxModuleUniversal::begin_pause() {
    request_work(AnnouncePause);
    paused = true;
}

void KxModuleUniversal::hold_while_paused() {
    while (is_paused()) korvanex_common::sleep_seconds_interruptible(1);
}

bool KxModuleUniversal::is_paused() { return paused; }

void KxModuleUniversal::await_data_mover_pid() { g_data_mover_pid_awaited = 1; }

void KxModuleUniversal::stop_awaiting_pid_and_hold_any_pause() {
    // A SIGCONT that comes now waits until the pause has been passed on, so
    // the data mover gets the continue after the pause, never before it; a
    // further pause is blocked as during the pause handler's hold (and
    // discarded by the continue).
    const sigset_t previous = block({SIGCONT, SIGTSTP});
    g_data_mover_pid_awaited = 0;
    const bool held = g_pause_awaits_pid != 0 && is_paused();
    g_pause_awaits_pid = 0;
    if (held) {
        send_signal_to_kxfd(SIGTSTP);
        unblock({SIGCONT});
        hold_while_paused();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void KxModuleUniversal::hold_pause_awaiting_pid() {
    // Called at every progress line: without a pause that waits for the id
    // there is nothing to look at under the mask.
    if (!g_pause_awaits_pid) return;
    const sigset_t previous = block({SIGCONT, SIGTSTP});
    // Nothing is passed on (no id is known) and the data mover's id is
    // still awaited: a pause after this hold waits for it again.
    if (g_data_mover_pid_awaited && g_pause_awaits_pid && is_paused()) {
        unblock({SIGCONT});
        hold_while_paused();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void KxModuleUniversal::continue_working() {
    request_work(AnnounceContinue);
    paused = false;
}

KxAllocatorSection::KxAllocatorSection() noexcept { ++t_allocator_depth; }

KxAllocatorSection::~KxAllocatorSection() {
    if (--t_allocator_depth != 0) return;
    if (g_deferred_shutdown != 0) {
        const int signal_number = g_deferred_shutdown;
        g_deferred_shutdown = 0;
        KxModuleSignalHandler::shutdown_handler(signal_number);
    }
    // Only the main flow is held by a pause. A further pause is blocked as
    // during the pause handler's hold (and discarded by the continue).
    if (g_deferred_pause != 0 && on_main_thread()) {
        const sigset_t previous = block({SIGTSTP});
        g_deferred_pause = 0;
        if (KxModuleUniversal* module = KxModuleSignalHandler::module_ptr_) module->hold_while_paused();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}
