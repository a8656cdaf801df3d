#include "aerodisk_vm/vair_task_wait.h"

#include "common/kx_sleep.h"
#include "logging/kx_logger.h"

vair_task_end follow_vair_task(curlAPI& api, const std::string& task_id, int& last_logged_state,
                               const vair_task_texts& texts, int polls, int* polls_made)
{
    int made = 0;
    if (polls_made == nullptr)
        polls_made = &made;
    *polls_made = 0;
    // A poll whose reply holds no readable state leaves the state as it was:
    // a running one, since every other state ends the wait.
    int state = 0;
    // A creation or deletion reply without a task id leaves it empty: no
    // task is named, and what answers at the URL of an empty id is none.
    if (task_id.empty()) {
        KxLogStream(KxLogLvl::Error) << "Can't get status of the task: vAIR gave no task id" << std::endl;
        return vair_task_end::Unreadable;
    }
    for (int countdown = polls; countdown > 0; --countdown) {
        ++*polls_made;
        if (api.get_task_state(task_id, state) != 0) {
            KxLogStream(KxLogLvl::Error) << "Can't get status of task ID: " << task_id << std::endl;
            return vair_task_end::Unreadable;
        }
        if (state != last_logged_state) {
            KxLogStream(KxLogLvl::Info) << texts.state_line << task_id << " state: " << state << std::endl;
            last_logged_state = state;
        }
        switch (state) {
        case 1:
        case 4:
            KxLogStream(KxLogLvl::Error) << texts.failed << "Check Aerodisk VAIR logs" << std::endl;
            return vair_task_end::Failed;
        case 2:
            KxLogStream(KxLogLvl::Info) << texts.with_warnings << std::endl;
            return vair_task_end::CompletedWithWarnings;
        case 3:
            KxLogStream(KxLogLvl::Info) << texts.completed << std::endl;
            return vair_task_end::Completed;
        default:
            korvanex_common::sleep_seconds(1);
        }
    }
    KxLogStream(KxLogLvl::Info) << "Didn't get task state \"" << texts.awaited_state << "\", "
                                << "stop waiting due timeout " << polls << " sec... " << std::endl;
    return vair_task_end::TimedOut;
}
