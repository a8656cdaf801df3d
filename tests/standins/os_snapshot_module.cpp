// A stand-in module for the end-to-end tests of the OS-snapshot facility.
//
// No operation of the real program calls the facility; a file-system module
// would call it from its own operations. This small program plays such a
// module: it builds a module object, applies the module parameters as -e
// would, and runs the facility's steps named on its command line in order.
//
// usage: kx_os_snapshot_module RESOURCE TMP_DIRECTORY TASK_ID PARAMS STEP...
// steps:
//   probe:PATH                 mount point, device and device facts of PATH
//   create | create-mount      create_OS_snapshot (device under RESOURCE)
//   multiple:RES:DIR[:mount]   create_OS_snapshot_multiple (DIR may be empty)
//   umount | remove | remove-all
//   script:PATH:ARGS           run_script
// Each step prints one line "RESULT\t<step>\tkey=value\t..." (fields apart by
// tabs, as paths may hold blanks); log lines go to
// standard output and standard error as in the real program.
#include <iostream>
#include <string>
#include <vector>

#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"
#include "os_snapshot/os_snapshot.h"

namespace {

class FileSystemModule : public KxModuleUniversal {
public:
    using KxModuleUniversal::KxModuleUniversal;
    bool prepare_resource_before_backup(const bool&) override { return true; }
    bool release_resource_after_backup() override { return true; }
    bool load_module_config() override { return true; }
    void usage_custom() override {}
    int check_client(const bool&) override { return 0; }
    std::string get_full_module_version() override { return "0.0.0.0"; }
    int list_header_labels() override { return 0; }
    int list_all_resources() override { return 0; }
    int list_all_resources_with_header_labels() override { return 0; }
    bool resource_exists() override { return true; }
    bool before_restore() override { return true; }
    bool after_restore() override { return true; }
    bool after_restore_last_file() override { return true; }
    bool deployment(const bool&) override { return true; }
    void autonomous_options() override {}
    void make_archiving() override {}
    int define_restore_directory() override { return 0; }
};

const char* flag(bool value) { return value ? "true" : "false"; }

std::vector<std::string> split(const std::string& text, char separator, std::size_t parts)
{
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (out.size() + 1 < parts) {
        const std::size_t at = text.find(separator, begin);
        if (at == std::string::npos)
            break;
        out.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    out.push_back(text.substr(begin));
    out.resize(parts);
    return out;
}

void probe(FileSystemModule& m, const std::string& path)
{
    const std::string mountpoint = m.get_mountpoint(path);
    const std::string device = m.get_block_device(mountpoint, false);
    const std::string resolved = m.get_block_device(mountpoint, true);
    KxModuleUniversal::block_device_info info;
    const bool ok = m.get_block_device_info(resolved, info);
    std::cout << "RESULT\tprobe\tmountpoint=" << mountpoint << "\tdevice=" << device << "\tresolved=" << resolved
              << "\tinfo=" << flag(ok) << "\tname=" << info.name << "\tsize=" << info.size << "\tro=" << flag(info.ro)
              << "\ttype=" << info.type << "\tfstype=" << info.fstype << "\tuuid=" << info.uuid
              << "\tfsavail=" << info.fsavail << "\tmountpoints=";
    for (const std::string& point : info.mountpoints)
        std::cout << point << ";";
    std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::cerr << "usage: kx_os_snapshot_module RESOURCE TMP_DIRECTORY TASK_ID PARAMS STEP..." << std::endl;
        return 2;
    }
    KxLogStream::read_config_ = false;
    KxLogStream::set_default_loggers(KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::Stdout());

    KxModuleOptions options;
    options.resource = argv[1];
    options.tmp_operation_directory = argv[2];
    options.task_id = argv[3];
    options.module_params = argv[4];
    FileSystemModule m(options);
    m.parce_param_string();

    for (int i = 5; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("probe:", 0) == 0) {
            probe(m, step.substr(6));
        } else if (step == "create" || step == "create-mount") {
            std::string device, mount_dir, mountpoint;
            const bool ok = m.create_OS_snapshot(device, step == "create-mount", mount_dir, mountpoint);
            std::cout << "RESULT\t" << step << "\tok=" << flag(ok) << "\tdevice=" << device << "\tmount_dir=" << mount_dir
                      << "\tmountpoint=" << mountpoint << "\tdefect=" << flag(m.defect) << std::endl;
        } else if (step.rfind("multiple:", 0) == 0) {
            const std::vector<std::string> parts = split(step.substr(9), ':', 3);
            std::string device, mount_dir = parts[1], mountpoint;
            const bool ok = m.create_OS_snapshot_multiple(parts[0], device, parts[2] == "mount", mount_dir, mountpoint);
            std::cout << "RESULT\tmultiple\tok=" << flag(ok) << "\tdevice=" << device << "\tmount_dir=" << mount_dir
                      << "\tmountpoint=" << mountpoint << "\tdefect=" << flag(m.defect) << std::endl;
        } else if (step == "umount") {
            const bool ok = m.umount_OS_snapshot();
            std::cout << "RESULT\tumount\tok=" << flag(ok) << std::endl;
        } else if (step == "remove") {
            const bool ok = m.remove_OS_snapshot();
            std::cout << "RESULT\tremove\tok=" << flag(ok) << std::endl;
        } else if (step == "remove-all") {
            const bool ok = m.remove_all_OS_snapshots();
            std::cout << "RESULT\tremove-all\tok=" << flag(ok) << std::endl;
        } else if (step.rfind("script:", 0) == 0) {
            const std::vector<std::string> parts = split(step.substr(7), ':', 2);
            const bool ok = m.run_script(parts[0], parts[1]);
            std::cout << "RESULT\tscript\tok=" << flag(ok) << std::endl;
        } else {
            std::cerr << "unknown step: " << step << std::endl;
            return 2;
        }
    }
    return 0;
}
