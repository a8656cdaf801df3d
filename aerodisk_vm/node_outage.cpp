#include "aerodisk_vm/node_outage.h"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "aerodisk_vm/virsh_commands.h"
#include "common/kx_sleep.h"

std::string NodeOutage::once_it_answers()
{
    return "once the node answers, if it does before the release ends (which looks at the node for up to " +
           std::to_string(kLookSeconds) + " seconds)";
}

int NodeOutage::run(const std::string& command, std::string& output)
{
    const std::size_t from = output.size();
    if (looker_.load() != std::this_thread::get_id())
        return noted(vm_commands::run_command(command, output), output, from);
    return run(command, output, std::chrono::duration_cast<std::chrono::milliseconds>(look_end_ - clock_()));
}

int NodeOutage::run(const std::string& command, std::string& output, std::chrono::milliseconds limit)
{
    const std::size_t from = output.size();
    if (limit.count() <= 0)
        return noted(128 + SIGTERM, output, from);
    return noted(vm_commands::run_command(command, output, limit), output, from);
}

int NodeOutage::run(const std::string& command, std::string& output,
                    const kx_utils_common::OutputWatcher& on_output)
{
    const std::size_t from = output.size();
    return noted(vm_commands::run_command(command, output, on_output), output, from);
}

int NodeOutage::noted(int status, const std::string& output, std::size_t from)
{
    // Only the command's own output tells: `output` may hold earlier text.
    const std::string own = output.substr(std::min(from, output.size()));
    const bool signalled = status >= 128 && status != vm_commands::kSshFailed;
    if (!signalled && !vm_commands::node_out_of_reach(status, own))
        ++answers_;
    if (vm_commands::domain_not_running(status, own))
        domain_stopped_ = true;
    return status;
}

void NodeOutage::put_off(Action action, std::size_t disk, unsigned long since)
{
    put_off_.erase(std::remove_if(put_off_.begin(), put_off_.end(),
                                  [&](const PutOff& e) { return e.action == action && e.disk == disk; }),
                   put_off_.end());
    put_off_.push_back({action, disk, since});
}

void NodeOutage::perform_answered(const std::function<void(const PutOff&)>& perform)
{
    // Each action done makes the node answer again, which may make an
    // earlier entry due as well: the list is walked anew after each.
    for (;;) {
        const auto due = std::find_if(put_off_.begin(), put_off_.end(),
                                      [this](const PutOff& e) { return answered_since(e); });
        if (due == put_off_.end())
            return;
        const PutOff entry = *due;
        perform(entry);
        const auto done = std::find_if(put_off_.begin(), put_off_.end(), [&](const PutOff& e) {
            return e.action == entry.action && e.disk == entry.disk;
        });
        if (done != put_off_.end())
            put_off_.erase(done);
    }
}

void NodeOutage::look_then_perform(const std::function<void()>& look,
                                   const std::function<void(const PutOff&)>& perform,
                                   const std::function<void(const PutOff&)>& give_up)
{
    perform_answered(perform);
    const unsigned long before = answers();
    // The bound is of time, not only of looks: on a node that drops its
    // packets each look itself waits before it fails, and is ended when the
    // bound runs out (run() gives each command the time that is left).
    const auto between = std::chrono::seconds(kSecondsBetweenLooks);
    look_end_ = clock_() + std::chrono::seconds(kLookSeconds);
    looker_ = std::this_thread::get_id();
    for (int n = 0; n < kLooks && anything_put_off() && answers() == before; ++n) {
        if (n > 0) {
            if (clock_() + between >= look_end_)
                break;
            korvanex_common::sleep_seconds(kSecondsBetweenLooks);
        }
        look();
    }
    looker_ = std::thread::id();
    perform_answered(perform);
    while (!put_off_.empty()) {
        const PutOff entry = put_off_.front();
        give_up(entry);
        put_off_.erase(put_off_.begin());
    }
}
