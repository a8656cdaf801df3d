// Routing of SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT and SIGPIPE to the
// one module object of the process.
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
