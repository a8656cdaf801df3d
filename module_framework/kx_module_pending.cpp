// Members of KxModuleUniversal whose units are not written yet. Each answers
// with the failure value of its operation. A unit that implements a member
// deletes its definition from this file in the same change.
#include "module_framework/kx_modules_common.h"

#include "module_framework/kx_module_signal_handler.h"
#include "os_snapshot/os_snapshot.h"

#include <iostream>

// ---- backup and restore roads ----
unsigned int KxModuleUniversal::run_backup_operation() { return 6; }

// ---- resource locks ----
bool KxModuleUniversal::reassign_resource_locker(const std::string&) { return false; }
namespace korvanex::module {
resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { swap(other); }
resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept { swap(other); return *this; }
resource_file_lock::~resource_file_lock() = default;
bool resource_file_lock::try_lock() { return false; }
void resource_file_lock::swap(resource_file_lock&) noexcept {}
}  // namespace korvanex::module

// ---- data mover ----
void shield_string_for_command(std::string&) {}
bool KxModuleUniversal::run_kxfd_command(const std::string&, std::string&, pid_t&, std::string&) { return false; }
bool KxModuleUniversal::add_to_kxfd_list_file(const std::string&, const std::map<std::string, std::string>&, bool) { return false; }
std::string KxModuleUniversal::archive_filename() const { return {}; }
std::string KxModuleUniversal::meta_filename() const { return {}; }
std::string KxModuleUniversal::snapshot_filename() const { return {}; }
std::string KxModuleUniversal::snapshot_directory_path() const { return {}; }
std::string KxModuleUniversal::leveldb_directory_path() const { return {}; }
std::string KxModuleUniversal::reference_snapshot_directory_path() const { return {}; }
std::string KxModuleUniversal::archive_sign_filename() const { return {}; }
int KxModuleUniversal::unpack_snapshot_file(const std::string&) { return 12; }
int KxModuleUniversal::pack_snapshot_file() const { return 12; }
void KxModuleUniversal::remove_reference_snapshot_directory() {}
bool KxModuleUniversal::make_backup() { return false; }
bool KxModuleUniversal::make_backup_cmd_common(std::string&) { return false; }
void KxModuleUniversal::add_kxfd_options_to_command(std::string&) const {}
void KxModuleUniversal::init_kxfd_flags() {}
bool KxModuleUniversal::make_backup_locally() { return false; }
bool KxModuleUniversal::append_some_special() { return false; }
bool KxModuleUniversal::close_backup(const bool&) { return false; }
int KxModuleUniversal::check_file_to_restore_for_sparse(const std::string&) const { return 0; }

// ---- client-defined storages and e-signatures ----
