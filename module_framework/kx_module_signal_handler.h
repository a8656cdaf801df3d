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
