// LVM snapshot volumes, made with lvcreate and removed with lvremove.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"
#include "os_snapshot/os_snapshot.h"
#include "os_snapshot/os_snapshot_commands.h"

namespace {
const char* const kCreateSignature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::string&)";
}

bool SnapshotLVM::check(const std::string&) { return true; }

bool SnapshotLVM::create(const std::string& device, const std::string& name, const std::string&,
                         const std::string& task_id, uintmax_t size, std::string& snapshot_device)
{
    const std::string base = os_snapshot::lvm_volume_path(name);

    // The volume is named by its path under /dev/mapper: the name and the task
    // id must not lead anywhere else. A refused name is never stored, so a
    // later remove cannot reach another volume through it.
    const std::string volume_name = name + "--kx--snap--" + task_id;
    if (!KxModuleUniversal::is_single_path_component(volume_name)) {
        KxLogStream(KxLogLvl::Error) << kCreateSignature << ": snapshot volume name is not a single path component: "
                                     << korvanex::as_quoted(volume_name) << std::endl;
        KxLogStream(KxLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    snapshot_path = os_snapshot::lvm_snapshot_path(name, task_id);

    const std::string command = os_snapshot::lvcreate_command(size, snapshot_path, name);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kCreateSignature << ": Unable create LVM snapshot for " << base << std::endl;
        KxLogStream(KxLogLvl::Error) << "Command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        KxLogStream(KxLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "The snapshot was created: " << snapshot_path << std::endl;
    snapshot_device = snapshot_path;

    // A volume that cannot be read is of no use for a backup: take it away again.
    std::ifstream probe(snapshot_path, std::ios::in | std::ios::binary);
    if (!probe.is_open()) {
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << kCreateSignature << ": Unable to read LVM snapshot: " << snapshot_path
                                     << ". Error: " << std::strerror(error) << std::endl;
        remove(device);
        KxLogStream(KxLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
        return false;
    }
    return true;
}

bool SnapshotLVM::remove(const std::string&)
{
    if (snapshot_path.empty()) {
        KxLogStream(KxLogLvl::Error) << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
                                     << std::endl;
        return false;
    }
    const std::string command = os_snapshot::lvremove_command(snapshot_path);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << "SnapshotLVM: command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path << std::endl;
    return true;
}
