// The create-VM request body: a fixed template of keys in a fixed order, one
// member per line. Plain-text fields are written as JSON strings (escaped);
// fields that hold JSON text are written as they are when they are one valid
// JSON value, else as null, so the body always parses.
#include "aerodisk_vm/vm_model.h"

#include <functional>

#include "aerodisk_vm/vair_json.h"

namespace {

using vair_json::quoted;
using vair_json::raw_or_null;

template <class Item>
std::string list_of(const std::vector<Item>& items, const std::function<std::string(const Item&)>& render)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += render(items[i]);
    }
    return out + "]";
}

// The storage word of the create-VM request for the word kept in `disk::storage`.
std::string storage_for_request(const std::string& storage)
{
    if (storage == "network" || storage == "rdfs")
        return "network";
    if (storage == "file" || storage == "nfs")
        return "file";
    return storage;
}

bool is_rdfs(const std::string& storage)
{
    return storage == "network" || storage == "rdfs";
}

// Writes one member line of the request body: the key and its value text.
using Member = std::function<void(const char* key, const std::string& value)>;

// The members "disk_...": one list each, a value per disk.
void add_disk_members(const std::vector<disk>& disks, const Member& member)
{
    using DiskText = std::function<std::string(const disk&)>;
    auto disks_raw = [&disks](std::string disk::*field) {
        return list_of<disk>(disks, DiskText([field](const disk& d) { return raw_or_null(d.*field); }));
    };
    auto disks_quoted = [&disks](const DiskText& text) {
        return list_of<disk>(disks, DiskText([&text](const disk& d) { return quoted(text(d)); }));
    };
    member("disk_name", disks_quoted([](const disk& d) { return d.pool_name + "/" + d.name; }));
    member("disk_cache", disks_raw(&disk::cache));
    member("disk_id", disks_quoted([](const disk& d) { return d.id; }));
    member("disk_io", disks_raw(&disk::io));
    member("disk_read_bytes_sec", disks_raw(&disk::iotune_rbs));
    member("disk_read_iops_sec", disks_raw(&disk::iotune_riops));
    member("disk_readonly", disks_raw(&disk::readonly));
    member("disk_shared", disks_raw(&disk::shareable));
    member("disk_source", disks_quoted([](const disk& d) { return is_rdfs(d.storage) ? std::string() : d.source; }));
    member("disk_storage", disks_quoted([](const disk& d) { return storage_for_request(d.storage); }));
    member("disk_write_bytes_sec", disks_raw(&disk::iotune_wbs));
    member("disk_write_iops_sec", disks_raw(&disk::iotune_wiops));
    member("disk_type", disks_raw(&disk::device));
    member("disk_format", disks_raw(&disk::drivertype));
    member("disk_emulation", disks_raw(&disk::bus));
    member("disk_wwn", disks_raw(&disk::wwn));
}

// The members "network_...": one list each, a value per interface.
void add_network_members(const std::vector<network>& networks, const Member& member)
{
    using NetText = std::function<std::string(const network&)>;
    auto nets_raw = [&networks](std::string network::*field) {
        return list_of<network>(networks, NetText([field](const network& n) { return raw_or_null(n.*field); }));
    };
    member("network_bridge", nets_raw(&network::bridge));
    // The MAC address is never sent: the platform gives the new VM its own.
    member("network_mac", list_of<network>(networks, NetText([](const network&) { return std::string("\"\""); })));
    member("network_mode", nets_raw(&network::mode));
    member("network_model", nets_raw(&network::model));
    member("network_name", nets_raw(&network::source));
    member("network_portgroup", nets_raw(&network::portgroup));
    member("network_type", nets_raw(&network::type));
}

}  // namespace

std::string vm_conf::out()
{
    std::string body = "{\n";
    auto member = [&body](const char* key, const std::string& value) {
        body += "\"";
        body += key;
        body += "\": ";
        body += value;
        body += ", \n";
    };

    const bool new_platform = platform_version.major > 2 && platform_version.minor > 7;
    if (new_platform) {
        if (adl.empty())
            adl = "false";
        member("adl", raw_or_null(adl));
    }
    member("alias", raw_or_null(alias));
    member("name", quoted(name));
    member("description", raw_or_null(description));
    member("boot_device", quoted(boot_device));
    member("cpu_cores", quoted(cpu_cores));
    member("cpu_dynamic_topology", raw_or_null(cpu_dynamic_topology));
    member("cpu_features_disable", raw_or_null(cpu_features_disable));
    member("cpu_features_forbid", raw_or_null(cpu_features_forbid));
    member("cpu_features_force", raw_or_null(cpu_features_force));
    member("cpu_features_optional", raw_or_null(cpu_features_optional));
    member("cpu_features_require", raw_or_null(cpu_features_require));
    member("cpu_model", quoted(cpu_model));
    member("cpu_sockets", quoted(cpu_sockets));
    member("cpu_threads", quoted(cpu_threads));
    member("cpu_virtual_cores", quoted(cpu_virtual_cores));
    add_disk_members(disks, member);
    member("memory_maximum_value", quoted(memory_maximum_value));
    member("memory_standard_value", quoted(memory_standard_value));
    member("memory_unit", quoted(memory_unit));
    member("graphics", quoted(graphics));
    member("graphics_driver", quoted(graphics_driver));
    member("havm", quoted(havm));
    member("loader_bios", quoted(loader_bios));
    add_network_members(networks, member);
    member("os_type", quoted(os_type));
    member("os_variant", quoted(os_variant));
    member("password", quoted(password));
    member("pool", "[ \"\" ]");
    if (new_platform) {
        if (priority.empty())
            priority = "0";
        member("priority", quoted(priority));
    }
    member("volume_size", "\"\"");
    body += "\"volume_unit\": \"\"\n}";
    return body;
}
