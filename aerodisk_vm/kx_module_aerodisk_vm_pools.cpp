// Mounting a vAIR storage pool of this node as a GlusterFS file system and
// unmounting the pools recorded in `pool_mounts`. The backup and restore
// operations only check that pools are mounted; nothing in the program
// mounts one itself.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <boost/filesystem.hpp>

#include "common/machine_identity.h"
#include "common/shell_quote.h"
#include "logging/kx_logger.h"

using korvanex_common::quote_for_shell;

std::string mount_pool_command(const std::string& node, const std::string& pool, const std::string& mount_dir)
{
    return std::string(KX_MOUNT_PROGRAM) + " -t glusterfs " + quote_for_shell(node) + ":/" + quote_for_shell(pool) +
           " " + quote_for_shell(mount_dir);
}

std::string umount_pool_command(const std::string& dir)
{
    return std::string(KX_UMOUNT_PROGRAM) + " -lf " + quote_for_shell(dir);
}

int KxModuleAeroDiskVm::mount_pool(const std::string& pool, const std::string& mount_dir)
{
    const std::string command = mount_pool_command(kx_utils_common::get_nodename(), pool, mount_dir);
    std::string output;
    if (run_module_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't mount pool: " << pool << std::endl;
        KxLogStream(KxLogLvl::Error) << "Can't execute command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return 1;
    }
    KxLogStream(KxLogLvl::Info) << "Pool: " << pool << " was mounted to: " << mount_dir << std::endl;
    return 0;
}

int KxModuleAeroDiskVm::umount_pool(const std::string& dir)
{
    const std::string command = umount_pool_command(dir);
    std::string output;
    if (run_module_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << "Can't execute command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return 1;
    }
    KxLogStream(KxLogLvl::Info) << "Unmount: " << dir << std::endl;
    return 0;
}

void KxModuleAeroDiskVm::umount_pools()
{
    for (const auto& entry : pool_mounts) {
        const std::string& pool = entry.first;
        const std::string& dir = entry.second;
        if (umount_pool(dir) != 0) {
            KxLogStream(KxLogLvl::Error) << "Can't unmount pool: '" << pool << "' from " << dir << std::endl;
            continue;
        }
        // The mount directory goes once it is empty; one that is not empty
        // (or may not be removed) is reported and left, and the entry stays.
        boost::system::error_code ec;
        if (boost::filesystem::exists(dir, ec) && !boost::filesystem::remove(dir, ec) && ec)
            KxLogStream(KxLogLvl::Error) << "Can't remove mount directory: " << dir << ": " << ec.message() << std::endl;
    }
}
