// Programs run inside the guest through the QEMU guest agent: started with
// guest-exec and followed with guest-exec-status until they exit or the
// time-out passes. Used around the snapshots of a running VM, and to probe
// whether the guest has the default script.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <string>

#include <boost/algorithm/string/trim.hpp>

#include "aerodisk_vm/guest_agent.h"
#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_node_address.h"
#include "common/kx_sleep.h"
#include "common/machine_identity.h"
#include "logging/kx_logger.h"

int KxModuleAeroDiskVm::kvm_run_script_inside_vm(const std::string& path, std::string args, unsigned int& timeout)
{
    return run_guest_program(path, std::move(args), timeout, nullptr) == 0 ? 0 : 1;
}

int KxModuleAeroDiskVm::run_guest_program(const std::string& path, std::string args, unsigned int& timeout,
                                          const std::function<void()>& taken)
{
    // The probe for the default script fails whenever the guest lacks it;
    // that is an answer, not an error, so it stays quiet.
    const bool quiet = path == guest_agent::GUEST_TEST_PROGRAM;
    last_guest_start_unreached = false;
    if (!vm_node_address::usable(vm_config.name, vm_node) ||
        (vm_node != kx_utils_common::get_nodename() && !local_admin_usable(config.local_backup_admin)))
        return 1;
    // A guest that the hypervisor reported shut down gets no further call.
    if (guest_has_shut_down())
        return 1;
    const std::string x =
        vm_commands::connection_piece(vm_node, kx_utils_common::get_nodename(), config.local_backup_admin);

    args = guest_agent::argument_list(args);
    const std::string start_cmd =
        vm_commands::agent_exec_command(x, vm_config.name, guest_agent::exec_request(path, args));
    std::string output;
    const int status = node_outage.run(start_cmd, output);
    // A start that failed only because the node was out of reach leaves
    // the guest without the program: the caller may try it again later.
    const bool unreached = vm_commands::node_out_of_reach(status, output);
    last_guest_start_unreached = unreached;
    last_guest_start_status = status;
    if (status != 0) {
        // A start stopped by the node's outage may be made good later: the
        // caller decides whether it stays failed (and writes the Error).
        if (!quiet)
            KxLogStream(unreached ? KxLogLvl::Warning : KxLogLvl::Error)
                << "Can't execute script inside VM. " << vm_commands::VIRSH_PATH << " returned: " << status
                << (unreached ? " (" + boost::algorithm::trim_copy(output) + ")" : std::string()) << std::endl;
        guest_has_shut_down();
        return 1;
    }
    long long pid = 0;
    if (!guest_agent::parse_exec_pid(output, pid)) {
        KxLogStream(KxLogLvl::Error) << "Can't get exec status of running script. " << vm_commands::VIRSH_PATH
                                     << " returned no process id: " << output << std::endl;
        return 1;
    }
    // The guest has the program now, whatever comes of the polls.
    if (taken)
        taken();
    if (!quiet)
        KxLogStream(KxLogLvl::Info) << "Run command '" << path << "' with argument '" << args
                                    << "' inside VM: " << vm_config.name << ", pid: " << pid << std::endl;

    return follow_guest_program(x, path, pid, timeout);
}

int KxModuleAeroDiskVm::follow_guest_program(const std::string& x, const std::string& path, long long pid,
                                             unsigned int timeout)
{
    const bool quiet = path == guest_agent::GUEST_TEST_PROGRAM;
    const std::string status_cmd =
        vm_commands::agent_status_command(x, vm_config.name, guest_agent::exec_status_request(pid));
    korvanex_common::sleep_milliseconds(10);
    unsigned int countdown = timeout;
    while (true) {
        std::string output;
        const int status = node_outage.run(status_cmd, output);
        if (status != 0) {
            KxLogStream(KxLogLvl::Error) << "Can't get exec status of running script. " << vm_commands::VIRSH_PATH
                                         << " returned: " << status << std::endl;
            guest_has_shut_down();
            return 1;
        }
        guest_agent::ExecStatus exec;
        if (guest_agent::parse_exec_status(output, exec) && exec.exited) {
            if (!exec.has_exit_code) {
                if (!quiet)
                    KxLogStream(KxLogLvl::Error) << "Internal VM script returned no exit code: " << output
                                                 << std::endl;
                return 1;
            }
            if (exec.exit_code == 0)
                return 0;
            if (!quiet)
                KxLogStream(KxLogLvl::Error) << "Internal VM script returned: " << exec.exit_code << std::endl;
            return 1;
        }
        if (countdown > 0) {
            korvanex_common::sleep_seconds(1);
            --countdown;
        }
        if (countdown == 0)
            break;
    }
    KxLogStream(KxLogLvl::Error) << "Internal VM script execution timed out" << std::endl;
    return kGuestProgramTimedOut;
}

bool KxModuleAeroDiskVm::run_guest_script(const std::string& script_key, const std::string& argument,
                                          unsigned int& timeout, bool& ran)
{
    ran = false;
    const bool before = argument == "before";
    std::string script;
    if (!find_special_param(script_key, script)) {
        // The default script's "after" reaches the guest only once this run
        // started a "before": the guest is never told to resume what it
        // was not told to quiesce. The default script that got "before"
        // gets "after" whatever a new probe would answer in time.
        if (!before && !after_phase_pending)
            return true;
        if (!before && before_ran_default_script) {
            script = guest_agent::DEFAULT_GUEST_SCRIPT;
        } else {
            unsigned int probe_timeout = 1;
            const int probed = run_guest_program(guest_agent::GUEST_TEST_PROGRAM,
                                                 std::string("-f ") + guest_agent::DEFAULT_GUEST_SCRIPT,
                                                 probe_timeout, nullptr);
            if (probed != 0 && !before && last_guest_start_unreached) {
                // The node could not be reached: the guest is still owed
                // "after", which the release tries again.
                return false;
            }
            if (probed != 0) {
                // A probe that the agent did not answer in time tells
                // nothing: the guest may have the script, which then does
                // not act on the application for this snapshot.
                if (probed == kGuestProgramTimedOut)
                    KxLogStream(KxLogLvl::Warning)
                        << "The guest agent of VM " << vm_config.name << " did not tell within " << probe_timeout
                        << " second whether the guest has the default script " << guest_agent::DEFAULT_GUEST_SCRIPT
                        << "; the application's script is not run "
                        << (before ? "before the snapshot, nor after it" : "after the snapshot") << std::endl;
                // No script for this phase: nothing of "after" is left to do.
                if (!before)
                    after_phase_pending = false;
                return true;
            }
            KxLogStream(KxLogLvl::Info) << "Default script exists in VM: " << guest_agent::DEFAULT_GUEST_SCRIPT
                                        << std::endl;
            script = guest_agent::DEFAULT_GUEST_SCRIPT;
            if (before)
                before_ran_default_script = true;
        }
    }
    ran = true;
    if (before) {
        // Due from the moment "before" may have reached the guest: a script
        // that outlives its time-out, or a run that ends meanwhile, may still
        // leave the guest quiesced.
        after_phase_pending = true;
        after_phase_timeout = timeout;
        return kvm_run_script_inside_vm(script, argument, timeout) == 0;
    }
    // Cleared only once the guest took "after": a run that ends before that
    // runs it on its way out.
    return run_guest_program(script, argument, timeout, [this] { after_phase_pending = false; }) == 0;
}
