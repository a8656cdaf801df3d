// The parsed command line of one run of a module program, and the module's
// capability flags that main sets before the module object is built.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// The one operation of a run.
enum KxModuleOperations : std::uint32_t {
    // None means no operation has been chosen yet; every rule that refuses a second operation
    // tests for it.
    None = 0,
    CheckClient = 1,
    UpdateConfig = 2,
    ListAllResources = 3,
    ListAllResourcesWithHeaders = 4,
    ListHeaders = 5,
    // Set by -1, -2 or -3 given alone. A following -b, -B or -A replaces it and keeps backup_type.
    BackupTypeQuery = 6,
    DedupQuery = 7,
    ArchivingQuery = 8,
    Backup = 9,
    BackupList = 10,
    Restore = 11,
    CreateReplica = 12,
    ApplyReplica = 13,
    Version = 14,
    ShowBackupOptions = 15,
    AutonomousQuery = 16,
    ShowModuleProperties = 17,
    RestoreParameters = 18,
    DeleteFromClientDefinedStorage = 19,
    VerifyInClientDefinedStorage = 20,
};

// Resource paths of a multi-resource backup, read from the JSON file of -B.
class ResourceList {
public:
    ResourceList() = default;
    ResourceList(const ResourceList&) = default;
    ResourceList& operator=(const ResourceList&) = default;
    ~ResourceList() = default;

    void clear();
    bool is_empty() const;
    bool parse_json_file(const std::string& path);
    bool check_local_restrictions(const std::vector<std::string>& restricted) const;

    // Paths in document order, with duplicates kept.
    std::list<std::string> resources;
};

// Fields bound in the option table are written when the variables map is notified. The others keep
// these defaults unless other code sets them.
struct KxModuleOptions {
    std::string module_path;
    KxModuleOperations operation = None;
    // 1 is full, 2 incremental and 3 differential. The default 1 makes a backup without -1, -2 or
    // -3 count as full for the archiving and reference-snapshot rules.
    std::uint32_t backup_type = 1;
    std::string resource;
    ResourceList resource_list;
    std::string kxfd_list_file;
    std::string tmp_operation_directory;
    std::string archive_name;
    std::string reference_snapshot;
    std::string archive_to_patch;
    // The -z levels 1 to 4; a given value outside that range is reset to 1.
    std::int32_t compress = 1;
    bool local_restrictions = false;
    std::string module_params;
    std::string crypto = "nocrypt";
    std::string key_file;
    // Filled from -d when the operation is ApplyReplica.
    std::string destination_resource;
    std::string media_server;
    std::string task_id;
    std::string record_id;
    std::string meta_file;
    std::string resolved_meta_file;
    std::uint32_t parallelism = 1;
    bool archiving_mode = false;
    bool sign_backup = false;
    bool autonomous = false;
    std::string restriction_list_path;
    std::string granular_list;
    std::string granular_entities;
    std::string delete_json;
    // Capability flags, reported by module_properties.
    bool supports_incremental = false;
    bool supports_differential = false;
    bool supports_deduplication = false;
    bool supports_archiving = false;
    bool supports_autonomous = false;
    bool one_backup_at_a_time = false;
    bool set_to_numeric = false;
    std::string remote_host;
    std::string remote_user = "root";
    std::uint32_t memory_threshold = 0;
    std::string update_config;
    bool need_esign = false;
    std::string sign_hash;
    std::string esign;
};
