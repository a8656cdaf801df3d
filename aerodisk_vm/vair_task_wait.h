// Following an asynchronous task of the platform (creating a disk, creating
// or deleting a VM) until it ends or the wait runs out.
//
// The task is polled once a second, at most `polls` times. States: 1 and 4
// failed, 2 completed with warnings, 3 completed, any other value still
// running. A state is logged only when it differs from the one logged last
// (`last_logged_state`, kept by the caller across tasks of one kind).
#pragma once

#include <string>

#include "aerodisk_vm/curl_api.h"

// The log texts of one kind of task.
struct vair_task_texts {
    const char* state_line;      // "Task ID to create the disk: " (+ task + " state: " + state)
    const char* failed;          // "Error of disk physical creation. " (+ "Check Aerodisk VAIR logs")
    const char* with_warnings;   // "Disk physical creation completed with warnings"
    const char* completed;       // "Disk physical creation completed"
    const char* awaited_state;   // "Done": the state named in the time-out message
};

enum class vair_task_end { Unreadable, Failed, CompletedWithWarnings, Completed, TimedOut };

// Polls `task_id` as described above and logs what it sees (an Error for a
// state that cannot be read or a failed task, Info for the rest). When
// `polls_made` is given it receives the number of polls.
vair_task_end follow_vair_task(curlAPI& api, const std::string& task_id, int& last_logged_state,
                               const vair_task_texts& texts, int polls = 300, int* polls_made = nullptr);
