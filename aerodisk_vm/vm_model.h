// The records that describe one virtual machine of the vAIR cluster and its
// storage: the VM configuration (`vm_conf`) with its disks and network
// interfaces, storage pools with their per-node mount state, VM list entries
// and the volumes that a restore creates.
//
// The REST client (curl_api.h) fills these records from vAIR replies; the VM
// module keeps one `vm_conf`, saves it as a text archive at backup
// (vm_config_file.h) and renders it as the create-VM request at restore
// (`vm_conf::out`).
//
// Text fields hold one of two forms, fixed per field:
//   plain text - the characters of a JSON string, without quotes;
//   JSON text  - the value as the JSON serializer writes it (a string keeps
//                its quotes, a number is its digits, true/false, null, ...).
// The comment of each field names its form. The member order of `vm_conf`,
// `disk` and `network` is the order of the configuration file: do not change
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

// Thin or thick provisioning of a volume; saved in the configuration file as
// an integer.
enum class provisioning : std::uint32_t {
    thin = 0,
    thick = 1,
};

// The request kind given to the REST transport.
enum class RequestType : std::uint32_t {
    GET = 0,
    POST = 1,
};

// The vAIR platform version, parsed by the client check. It starts as 0.0.0,
// so a configuration that never went through the check renders the create-VM
// body of the oldest platform.
struct vair_version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// One virtual disk of a machine.
struct disk {
    std::string name;         // plain: volume name
    std::string cache;        // JSON text
    std::string id;           // plain: volume id, matched against the volume list
    std::string io;           // JSON text
    std::string iotune_rbs;   // JSON text: read bytes per second limit
    std::string iotune_riops; // JSON text: read operations per second limit
    std::string shareable;    // JSON text
    std::string source;       // plain: image path (RDFS: pool name "/" volume name)
    std::string storage;      // plain: "rdfs", "nfs", "acfs" or another vAIR word
    std::string iotune_wbs;   // JSON text: write bytes per second limit
    std::string iotune_wiops; // JSON text: write operations per second limit
    std::string device;       // JSON text: device kind ("disk", "cdrom", ...)
    std::string drivertype;   // JSON text: image format
    std::string bus;          // JSON text: bus emulation
    std::string wwn;          // JSON text: world wide name
    std::string size;         // decimal KiB
    std::string readonly;     // JSON text
    provisioning provisioning_type = provisioning::thin;
    std::string pool_id;      // plain: pool, ACFS or NFS share id
    std::string pool_name;    // plain: pool or ACFS name, or NFS share address
    // plain: the volume's file as the volume list gives it ("abspath"); read
    // at backup, never saved
    std::string volume_path;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar & name & cache & id & io & iotune_rbs & iotune_riops & shareable & source & storage
           & iotune_wbs & iotune_wiops & device & drivertype & bus & wwn & size & readonly;
        ar & provisioning_type;
        ar & pool_id & pool_name;
    }
};

// One network interface; every field is JSON text.
struct network {
    std::string bridge;
    std::string mac;
    std::string mode;
    std::string model;
    std::string source;
    std::string portgroup;
    std::string type;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar & bridge & mac & mode & model & source & portgroup & type;
    }
};

// The configuration of one virtual machine.
struct vm_conf {
    std::string id;                    // plain
    std::string alias;                 // JSON text (an empty JSON string for null)
    std::string name;                  // plain
    std::string description;           // JSON text
    std::string boot_device;           // plain
    std::string cpu_cores;             // plain
    std::string cpu_dynamic_topology;  // "true" or "false"
    std::string cpu_features_disable;  // JSON text
    std::string cpu_features_forbid;   // JSON text
    std::string cpu_features_force;    // JSON text
    std::string cpu_features_optional; // JSON text
    std::string cpu_features_require;  // JSON text
    std::string cpu_model;             // plain
    std::string cpu_sockets;           // plain
    std::string cpu_threads;           // plain
    std::string cpu_virtual_cores;     // plain
    std::vector<disk> disks;           // without CD-ROM and read-only disks
    std::string memory_maximum_value;  // plain
    std::string memory_standard_value; // plain
    std::string memory_unit;           // plain
    std::string graphics;              // plain
    std::string havm;                  // "true" or "false"
    std::vector<network> networks;
    std::string os_type;               // plain
    std::string os_variant;            // plain
    std::string loader_bios;           // plain
    std::string graphics_driver;       // plain
    std::string password;              // plain: console password (a secret)
    std::string reserved;              // kept in the configuration file only
    std::string priority = "0";        // stripped text
    std::string adl = "false";         // JSON text
    vair_version platform_version;     // set by the client check; never saved

    // The create-VM request body. Under the version rule (platform major > 2
    // and minor > 7) it also sends "adl" and "priority", first setting an
    // empty `adl` to "false" and an empty `priority` to "0" in this record.
    std::string out();

    template <class Archive>
    void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar & id & alias & name & description & boot_device & cpu_cores & cpu_dynamic_topology
           & cpu_features_disable & cpu_features_forbid & cpu_features_force
           & cpu_features_optional & cpu_features_require & cpu_model & cpu_sockets
           & cpu_threads & cpu_virtual_cores;
        ar & disks;
        ar & memory_maximum_value & memory_standard_value & memory_unit & graphics & havm;
        ar & networks;
        ar & os_type & os_variant & loader_bios & graphics_driver & password & reserved
           & priority & adl;
    }
};

// The state of one storage pool on one cluster node.
struct fs_mount {
    std::string node;       // plain
    std::string state;      // JSON text (compared with the text true)
    std::string is_mounted; // JSON text (compared with the text true)
};

// One vAIR storage pool (RDFS pool, ACFS file system or NFS share).
struct pool_info {
    std::string id;   // plain
    std::string name; // plain: name, or the NFS share address
    std::string size; // decimal KiB: available or maximum volume size
    std::vector<fs_mount> mounts;
};

// One entry of the VM list; every field is stripped text.
struct aerodisk_vm_info {
    std::string id;
    std::string name;
    std::string alias;
    std::string description;
};

// A volume that a restore looks up or creates.
struct disk_to_create {
    std::string id;        // plain: volume id
    std::string name;      // volume name
    std::string pool_type; // "network"/"rdfs", "acfs", "file"/"nfs"
    std::string share_id;  // plain: NFS share id or ACFS id
    std::string abspath;   // plain: absolute path of the volume's file
};
