// Programs run inside the guest through the QEMU guest agent: started with
// guest-exec and followed with guest-exec-status until they exit or the
// time-out passes. Used around the snapshots of a running VM, and to probe
// whether the guest has the default script.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <string>

#include "aerodisk_vm/guest_agent.h"
#include "aerodisk_vm/virsh_commands.h"
#include "aerodisk_vm/vm_node_address.h"
#include "common/kx_sleep.h"
#include "common/kx_utils_common.h"
#include "logging/kx_logger.h"

int KxModuleAeroDiskVm::kvm_run_script_inside_vm(const std::string& path, std::string args, unsigned int& timeout)
{
    // The probe for the default script fails whenever the guest lacks it;
    // that is an answer, not an error, so it stays quiet.
    const bool quiet = path == guest_agent::GUEST_TEST_PROGRAM;
    if (!vm_node_address::usable(vm_config.name, vm_node) ||
        (vm_node != kx_utils_common::get_nodename() && !local_admin_usable(config.local_backup_admin)))
        return 1;
    const std::string x =
        vm_commands::connection_piece(vm_node, kx_utils_common::get_nodename(), config.local_backup_admin);

    args = guest_agent::argument_list(args);
    const std::string start_cmd =
        vm_commands::agent_exec_command(x, vm_config.name, guest_agent::exec_request(path, args));
    std::string output;
    int status = vm_commands::run_command(start_cmd, output);
    if (status != 0) {
        if (!quiet)
            KxLogStream(KxLogLvl::Error) << "Can't execute script inside VM. " << vm_commands::VIRSH_PATH
                                         << " returned: " << status << std::endl;
        return 1;
    }
    long long pid = 0;
    if (!guest_agent::parse_exec_pid(output, pid)) {
        KxLogStream(KxLogLvl::Error) << "Can't get exec status of running script. " << vm_commands::VIRSH_PATH
                                     << " returned no process id: " << output << std::endl;
        return 1;
    }
    if (!quiet)
        KxLogStream(KxLogLvl::Info) << "Run command '" << path << "' with argument '" << args
                                    << "' inside VM: " << vm_config.name << ", pid: " << pid << std::endl;

    const std::string status_cmd =
        vm_commands::agent_status_command(x, vm_config.name, guest_agent::exec_status_request(pid));
    korvanex_common::sleep_milliseconds(10);
    unsigned int countdown = timeout;
    while (true) {
        output.clear();
        status = vm_commands::run_command(status_cmd, output);
        if (status != 0) {
            KxLogStream(KxLogLvl::Error) << "Can't get exec status of running script. " << vm_commands::VIRSH_PATH
                                         << " returned: " << status << std::endl;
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
    return 1;
}

bool KxModuleAeroDiskVm::run_guest_script(const std::string& script_key, const std::string& argument,
                                          unsigned int& timeout, bool& ran)
{
    ran = false;
    std::string script;
    if (find_special_param(script_key, script)) {
        ran = true;
        return kvm_run_script_inside_vm(script, argument, timeout) == 0;
    }
    unsigned int probe_timeout = 1;
    if (kvm_run_script_inside_vm(guest_agent::GUEST_TEST_PROGRAM, std::string("-f ") + guest_agent::DEFAULT_GUEST_SCRIPT,
                                 probe_timeout) != 0)
        return true;
    KxLogStream(KxLogLvl::Info) << "Default script exists in VM: " << guest_agent::DEFAULT_GUEST_SCRIPT << std::endl;
    ran = true;
    return kvm_run_script_inside_vm(guest_agent::DEFAULT_GUEST_SCRIPT, argument, timeout) == 0;
}
