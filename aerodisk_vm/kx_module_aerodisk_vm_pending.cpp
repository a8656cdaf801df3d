// Members of KxModuleAeroDiskVm whose units are not written yet. Each answers
// with the failure value of its operation. A unit that implements a member
// deletes its definition from this file in the same change.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

// ---- backup preparation and release ----
bool KxModuleAeroDiskVm::prepare_resource_before_backup(const bool&) { return false; }
bool KxModuleAeroDiskVm::release_resource_after_backup() { return true; }
void KxModuleAeroDiskVm::common_cleanup() {}
void KxModuleAeroDiskVm::get_disk_pool_type(const disk&, std::string&) {}
bool KxModuleAeroDiskVm::pool_is_mounted_to_node(const pool_info&, const std::string&) { return false; }

// ---- external KVM snapshots ----
int KxModuleAeroDiskVm::get_VM_domblklist(std::vector<domblklist>&, bool) { return 1; }
int KxModuleAeroDiskVm::create_kvm_snapshots() { return 6; }
int KxModuleAeroDiskVm::commit_kvm_snapshots() { return 6; }

// ---- scripts inside the guest ----
int KxModuleAeroDiskVm::kvm_run_script_inside_vm(const std::string&, std::string, unsigned int&) { return 1; }

// ---- restore directory and VM deployment ----
int KxModuleAeroDiskVm::define_restore_directory() { return 12; }
bool KxModuleAeroDiskVm::deployment(const bool&) { return false; }
void KxModuleAeroDiskVm::clean_after_deployment(const std::vector<disk_to_create>&, curlAPI*) {}
