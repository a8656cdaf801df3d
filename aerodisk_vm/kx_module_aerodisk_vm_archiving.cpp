// Archiving: after a successful full backup requested with -a, the backed-up
// VM is deleted in vAIR (its disks stay) and the platform's task is followed.
// Everything here only logs; the backup's result does not depend on it.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include "aerodisk_vm/vair_task_wait.h"
#include "logging/kx_logger.h"

namespace {

const char* const kArchivingSignature = "virtual void KxModuleAeroDiskVm::make_archiving()";
const vair_task_texts kDeletionTaskTexts = {"Task ID to delete a VM: ", "Error of VM removal. ",
                                            "VM removal completed with warnings", "VM removal completed successfully",
                                            "Completed"};

}  // namespace

void KxModuleAeroDiskVm::make_archiving()
{
    // The last logged state of a deletion task, kept for the whole process.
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

    // The deletion request names the VM in its member "id": it carries the
    // vAIR id that this run was asked to back up (the preparation read the
    // configuration only from a reply for that very id).
    const std::string& vm_id = options.resource;
    // A VM that was stopped when it was backed up may have been started
    // since: it has written what the backup does not hold, and is kept. A
    // block-device list that showed a disk on a file the archive lacks
    // refused the backup itself, so no archiving comes here after it.
    if (vm_stopped_at_backup) {
        bool running = false;
        std::string node;
        if (api.get_VM_state(vm_id, running, node) != 0) {
            KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": can't read the state of VM '" << vm_id
                                         << "' again; it was stopped when it was backed up and is not deleted"
                                         << std::endl;
            return;
        }
        if (running) {
            KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": VM '" << vm_id
                                         << "' was stopped when it was backed up and runs now; it is not deleted, "
                                         << "since the backup does not hold what it writes" << std::endl;
            return;
        }
    }
    if (vm_stopped_at_backup && !stopped_vm_list_unread.empty())
        KxLogStream(KxLogLvl::Info) << "Whether VM '" << vm_id << "', stopped when it was backed up, runs on the "
                                    << "files that were archived could not be checked before its deletion: its "
                                    << "block-device list could not be read: " << stopped_vm_list_unread << std::endl;
    std::string task_id;
    if (api.delete_VM(vm_id, task_id) != 0) {
        KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": failed to delete VM\n";
        return;
    }

    follow_vair_task(api, task_id, old_state, kDeletionTaskTexts);
}
