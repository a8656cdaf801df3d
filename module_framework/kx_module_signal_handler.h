// Routing of the signals of the process to its one module object: every
// catchable signal whose default action ends a process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGSEGV, ...) is a shutdown, SIGTSTP and
// SIGCONT pause and continue, SIGPIPE is ignored.
#pragma once

#include <memory>

class KxModuleUniversal;

class KxModuleSignalHandler {
public:
    explicit KxModuleSignalHandler(KxModuleUniversal* module);
    ~KxModuleSignalHandler();
    KxModuleSignalHandler(const KxModuleSignalHandler&) = delete;
    KxModuleSignalHandler& operator=(const KxModuleSignalHandler&) = delete;

    static std::unique_ptr<KxModuleSignalHandler> init(KxModuleUniversal* module);

    // Installs the handlers for `module` (null: no module yet; a shutdown
    // still ends the process with 17, a pause is not held). The program
    // calls it first thing in main, before its module exists; the
    // constructor calls it again with the module.
    static void install(KxModuleUniversal* module);
    // Handlers for the start of the program, before anything else runs: a
    // shutdown signal is kept and carried out by install(), a SIGTSTP or
    // SIGCONT is ignored (there is nothing to pause yet). They only set a
    // flag, so they are safe from the program's first instruction on.
    static void install_startup_handlers();
    // The end of the program, once the run's work is done and nothing of it
    // runs any more: the run's handlers give way to quiet ones (a shutdown
    // signal, a pause or a broken pipe then changes nothing, and the run
    // ends with its own exit code) and the worker is stopped and joined.
    // Called before the module goes away; the handler's destructor then
    // leaves the quiet handlers in place.
    static void remove_for_exit();

    static void shutdown_handler(int signal_number);
    static void pause_handler(int signal_number);
    static void continue_handler(int signal_number);
    static void sigpipe_handler(int signal_number);

    static KxModuleUniversal* module_ptr_;
};

// Marks the calling thread as inside the memory allocator while the object
// lives; the program's allocation functions are wrapped in it. A SIGINT or
// SIGTERM that arrives meanwhile on the main flow is carried out when the
// outermost section ends, so the shutdown's worker never waits for an
// allocator lock that the parked main flow holds. Sections nest.
class KxAllocatorSection {
public:
    KxAllocatorSection() noexcept;
    ~KxAllocatorSection();
    KxAllocatorSection(const KxAllocatorSection&) = delete;
    KxAllocatorSection& operator=(const KxAllocatorSection&) = delete;
};
