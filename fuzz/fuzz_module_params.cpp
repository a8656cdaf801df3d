// Module parameters given with -e, through the command-line parser that
// reads them, on the command line of each operation that takes them, and
// into the data mover's command lines that they shape. parse_module_options
// refuses a command line it cannot read with false; nothing may escape it.
//
// The first byte of the input picks the command line; the rest, up to its
// first zero byte (as an argument ends), is the parameter text.
#include <string>
#include <vector>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "fuzz/fuzz_support.h"

namespace {

// The command lines (without the program and the -e pair) of the
// operations that read module parameters.
const std::vector<std::vector<std::string>> kCommandLines = {
    {"-1", "-b", "vm-1", "-d", "/tmp/kx-fuzz-op", "-m", "media", "-T", "task-1", "-n", "arch"},
    {"-2", "-b", "vm-1", "-d", "/tmp/kx-fuzz-op", "-m", "media", "-T", "task-1", "-n", "arch", "-s", "ref"},
    {"-3", "-b", "vm-1", "-d", "/tmp/kx-fuzz-op", "-m", "media", "-T", "task-1", "-n", "arch", "-s", "ref"},
    {"-1", "-b", "vm-1", "-d", "/tmp/kx-fuzz-op", "--autonomous", "-n", "arch", "-a"},
    {"-r", "rec-1", "-m", "media", "-d", "/tmp/kx-fuzz-op", "-T", "task-1"},
    {"-r", "arch-1", "--autonomous", "-d", "/tmp/kx-fuzz-op"},
    {"-A", "vm-1", "-d", "/tmp/kx-fuzz-op", "-m", "media", "-T", "task-1", "-n", "arch"},
    {"-R", "rec-1", "-d", "/tmp/kx-fuzz-op", "-m", "media", "-T", "task-1"},
    {"--delete_from_client_defined_storage", "{}", "-T", "task-1"},
    {"--verify_in_client_defined_storage", "{}", "-T", "task-1"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::vector<std::string> words = {"kx_module_aerodisk-vm"};
    const auto& line = kCommandLines[data[0] % kCommandLines.size()];
    words.insert(words.end(), line.begin(), line.end());
    words.push_back("-e");
    words.push_back(kx_fuzz::as_text(data + 1, size - 1).c_str());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    KxModuleAeroDiskVm module(make_module_options());
    if (!module.parse_module_options(static_cast<int>(argv.size() - 1), argv.data(), module.options))
        return 0;

    // The data mover's command lines, built from what the parameters set
    // (the reference snapshot is resolved by init in a real run).
    module.options.resolved_meta_file = "/tmp/kx-fuzz-op/reference.meta";
    std::string command;
    switch (module.options.operation) {
    case KxModuleOperations::Backup:
    case KxModuleOperations::CreateReplica:
        module.make_backup_cmd_common(command);
        break;
    case KxModuleOperations::Restore:
        module.build_restore_command(false, command);
        break;
    case KxModuleOperations::ApplyReplica:
        module.build_restore_command(true, command);
        break;
    default:
        break;
    }
    std::string value;
    module.find_special_param("backup_if_shutdown", value);
    module.find_special_param("execution_script_timeout", value);
    return 0;
}
