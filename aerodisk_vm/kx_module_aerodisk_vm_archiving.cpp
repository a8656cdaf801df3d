// Archiving: after a successful full backup requested with -a, the backed-up
// VM is deleted in vAIR (its disks stay) and the platform's task is followed.
// Everything here only logs; the backup's result does not depend on it.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include "common/kx_sleep.h"
#include "logging/kx_logger.h"

namespace {

const char* const kArchivingSignature = "virtual void KxModuleAeroDiskVm::make_archiving()";
constexpr int kTaskPolls = 300;

}  // namespace

void KxModuleAeroDiskVm::make_archiving()
{
    static int state = -1;
    static int old_state = -1;

    if (check_client(false) != 0) {
        KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": failed to check client\n";
        return;
    }
    curlAPI api(config);
    if (api.login() != 0) {
        KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": failed to login\n";
        return;
    }

    // The deletion request names the VM in its member "id", so it carries the
    // VM's vAIR id (the backup resource when the configuration had none).
    const std::string vm_id = vm_config.id.empty() ? options.resource : vm_config.id;
    std::string task_id;
    if (api.delete_VM(vm_id, task_id) != 0) {
        KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": failed to delete VM\n";
        return;
    }

    for (int countdown = kTaskPolls; countdown > 0;) {
        if (api.get_task_state(task_id, state) != 0) {
            KxLogStream(KxLogLvl::Error) << "Can't get status of task ID: " << task_id << std::endl;
            return;
        }
        if (state != old_state) {
            KxLogStream(KxLogLvl::Info) << "Task ID to delete a VM: " << task_id << " state: " << state << std::endl;
            old_state = state;
        }
        switch (state) {
        case 1:
        case 4:
            KxLogStream(KxLogLvl::Error) << "Error of VM removal. " << "Check Aerodisk VAIR logs" << std::endl;
            return;
        case 2:
            KxLogStream(KxLogLvl::Info) << "VM removal completed with warnings" << std::endl;
            return;
        case 3:
            KxLogStream(KxLogLvl::Info) << "VM removal completed successfully" << std::endl;
            return;
        default:
            korvanex_common::sleep_seconds(1);
            --countdown;
        }
    }
    KxLogStream(KxLogLvl::Info) << "Didn't get task state \"Completed\", " << "stop waiting due timeout "
                                << kTaskPolls << " sec... " << std::endl;
}
