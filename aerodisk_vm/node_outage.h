// The VM's node as the backup's release reaches it, or cannot: every virsh
// and ssh command of the VM module runs through one NodeOutage, which counts
// the commands that the node answered and keeps what the hypervisor said of
// the domain. An action that failed only because the node was out of reach
// (the guest's "after", a disk's merge, the look at a merged disk, an
// overlay's removal) is put off here, and done once the node has answered
// since: between the release's steps when one of them reached the node, and
// at the end of the release after a look of its own at the node (a cheap
// command, a few times within kLookSeconds, each command given the time
// that is left), so that a Warning that says "once the node answers" is
// kept also when nothing else of the run would reach the node again. What
// is still put off after that is handed back to be named as failed, and is
// owed no more.
//
// Counting is by positive evidence only: a command answered when it
// succeeded or failed with an answer of the node's own; a command that
// failed to reach the node (vm_commands::node_out_of_reach) or that a signal
// ended (also at the end of its time) is no answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/replaceable_command_runner.h"

class NodeOutage {
public:
    // What was put off until the node answers.
    enum class Action {
        GuestAfter,  // the guest's script after the snapshot
        Merge,       // the merge of a disk's overlay (its row of the snapshot)
        Removal,     // the removal of a merged disk's overlay
        Check,       // the look at a disk whose merge reported success
    };
    struct PutOff {
        Action action;
        std::size_t disk;  // the row of the snapshot; 0 for GuestAfter
        // answers() when the action was put off: once the count is past
        // it, the node has answered since.
        unsigned long answers;
    };

    // The final look at the node: a look every kSecondsBetweenLooks from
    // its start, the last one begun before kLookSeconds have passed, each
    // command of a look bounded by the time that is left of kLookSeconds;
    // so at most kLooks looks, and the release waits at most kLookSeconds.
    static constexpr unsigned kLookSeconds = 10;
    static constexpr unsigned kSecondsBetweenLooks = 2;
    static constexpr int kLooks = kLookSeconds / kSecondsBetweenLooks;
    // What tells the time of the final look; in-process tests replace it
    // (with the sleep function) to play a node whose looks take their time.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // The end of a Warning about an action put off: when it is done.
    static std::string once_it_answers();

    // Runs a command of the VM's node through vm_commands::run_command and
    // notes what its answer tells; the exit status and output as it gives
    // them. During the final look a command runs at most for the time that
    // is left of it, and is not started when none is left (the status of
    // a command ended by SIGTERM, no answer).
    int run(const std::string& command, std::string& output);
    int run(const std::string& command, std::string& output, const kx_utils_common::OutputWatcher& on_output);
    // The same for a command that may run at most `limit` (ended then, no
    // answer); none is started when `limit` has run out.
    int run(const std::string& command, std::string& output, std::chrono::milliseconds limit);

    // How many commands the node has answered so far.
    unsigned long answers() const { return answers_.load(); }
    // Whether the hypervisor has answered that the domain is not running:
    // the guest shut down, and nothing runs in it any more.
    bool domain_stopped() const { return domain_stopped_.load(); }

    // Puts `action` of `disk` off until the node answers after `since` (by
    // default: from now on). One entry per action and disk: putting it off
    // again replaces the entry.
    void put_off(Action action, std::size_t disk, unsigned long since);
    void put_off(Action action, std::size_t disk = 0) { put_off(action, disk, answers()); }
    bool anything_put_off() const { return !put_off_.empty(); }
    // The entries, in the order put off.
    const std::vector<PutOff>& put_off_actions() const { return put_off_; }

    // Does, through `perform` and in the order put off, each action whose
    // node has answered since it was put off. An entry leaves the list only
    // once `perform` has returned (a shutdown meanwhile finds it there and
    // does it in its own release); `perform` may put nothing off again.
    void perform_answered(const std::function<void(const PutOff&)>& perform);

    // The end of a release: with actions put off that the node has not
    // answered since, `look` (a cheap command run through run()) until the
    // node answers, as the final look allows (see kLooks; the waits
    // between looks through the replaceable sleep function); then
    // perform_answered. What is still put off after that is handed to
    // `give_up`, in the order put off, and leaves the list.
    void look_then_perform(const std::function<void()>& look, const std::function<void(const PutOff&)>& perform,
                           const std::function<void(const PutOff&)>& give_up);

private:
    int noted(int status, const std::string& output, std::size_t from);
    bool answered_since(const PutOff& entry) const { return answers() != entry.answers; }

    // Atomic: a shutdown's release on the signal worker reads them while
    // the interrupted main flow stays parked.
    std::atomic<unsigned long> answers_{0};
    std::atomic<bool> domain_stopped_{false};
    std::vector<PutOff> put_off_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    // The thread that runs the final look (none otherwise), and its end:
    // only the look's own commands are bounded by it, not those of a
    // shutdown's release on the signal worker meanwhile.
    std::atomic<std::thread::id> looker_{};
    std::chrono::steady_clock::time_point look_end_;
};
