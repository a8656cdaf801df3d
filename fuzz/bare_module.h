// A module of the framework alone, for the targets that reach framework
// members which need nothing of a concrete module.
#pragma once

#include "module_framework/kx_module_universal.h"

namespace kx_fuzz {

// Each override below does no work and returns a fixed value (false, 2, 1 or "0"), so real work
// happens only in members inherited from KxModuleUniversal.
class BareModule : public KxModuleUniversal {
public:
    // The base receives a default-constructed KxModuleOptions; nothing else is set up.
    BareModule() : KxModuleUniversal(KxModuleOptions()) {}
    bool prepare_resource_before_backup(const bool&) override { return false; }
    bool release_resource_after_backup() override { return false; }
    bool load_module_config() override { return false; }
    void usage_custom() override {}
    // The argument is ignored and 2 is returned, as by the three listing overrides;
    // define_restore_directory alone returns 1.
    int check_client(const bool&) override { return 2; }
    std::string get_full_module_version() override { return "0"; }
    int list_header_labels() override { return 2; }
    int list_all_resources() override { return 2; }
    int list_all_resources_with_header_labels() override { return 2; }
    bool resource_exists() override { return false; }
    bool before_restore() override { return false; }
    bool after_restore() override { return false; }
    bool after_restore_last_file() override { return false; }
    bool deployment(const bool&) override { return false; }
    void autonomous_options() override {}
    void make_archiving() override {}
    int define_restore_directory() override { return 1; }
};

}  // namespace kx_fuzz
