// The endpoint operations of the REST client that concern the platform and
// its virtual machines: platform version, VM list, VM configuration and
// state, VM creation and deletion, and the search for a free VM name.
#include <functional>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/vair_endpoint_common.h"
#include "aerodisk_vm/vair_json.h"
#include "common/korvanex_common.h"
#include "logging/kx_logger.h"

using vair_json::json_text;
using vair_json::own_text;
using vair_json::plain_text;
using vair_json::stripped_text;
using vair_log::error;

namespace {

// Each signature is the prefix handed to `error` for one public operation. The configuration
// helpers below log under SIG_VM_CONFIG whichever caller reached them.
const char* const SIG_VERSION = "int curlAPI::version(std::string&)";
const char* const SIG_VM_LIST = "int curlAPI::get_VM_list(std::vector<aerodisk_vm_info>&)";
const char* const SIG_VM_CONFIG = "int curlAPI::get_VM_config(const string&, vm_conf&)";
const char* const SIG_VM_STATE = "int curlAPI::get_VM_state(const string&, bool&, std::string&)";
const char* const SIG_CREATE_VM = "int curlAPI::create_VM(std::string&, std::string&)";
const char* const SIG_DELETE_VM = "int curlAPI::delete_VM(const string&, std::string&)";
const char* const SIG_FREE_NAME = "int curlAPI::get_free_instance_name(std::string&)";

// Both paths end in a slash, so a percent-encoded VM id or "create/" is appended directly. The
// deletion path is this one plus "delete", with no trailing slash.
const std::string VMS_PATH = "/api/v2/virtual-machines/";
const std::string TEMPLATES_PATH = "/api/v2/virtual-machines-templates/";

// JSON text, except that null becomes an empty JSON string, so that the
// create-VM body sends an empty text for it.
std::string json_text_or_empty_string(const boost::json::value& v)
{
    // A null alias or description becomes the two characters "" (a JSON empty string), not the
    // JSON text null. Any other value, string or not, goes through json_text unchanged.
    return v.is_null() ? std::string("\"\"") : json_text(v);
}

// as_bool throws when the value is no bool. The callers' catch blocks turn that into a logged
// failure and a return of 1, so a non-bool "dynamic" fails the whole configuration read.
std::string bool_text(const boost::json::value& v)
{
    return v.as_bool() ? "true" : "false";
}

// Reads a member that holds an object of settings; false (logged) when it is
// no object or an empty one. `what` names it in the messages.
const boost::json::object* settings_object(const boost::json::value& v, const std::string& what)
{
    if (!v.is_object()) {
        error(SIG_VM_CONFIG, ": json value is not an object: " + what);
        return nullptr;
    }
    if (v.get_object().empty()) {
        error(SIG_VM_CONFIG, ": json object value is empty. Expected VM " + what + " config");
        return nullptr;
    }
    // The pointer refers into `v`, so it is valid only while the caller's JSON value lives.
    return &v.get_object();
}

// Keys not named below are ignored, and a key missing from the object leaves what a fresh `disk`
// holds in that field. The iteration follows the object's own order.
void read_disk(const boost::json::object& object, disk& d)
{
    for (const auto& m : object) {
        const auto key = m.key();
        const auto& v = m.value();
        if (key == "bus") d.bus = json_text(v);
        else if (key == "cache") d.cache = json_text(v);
        else if (key == "device") d.device = json_text(v);
        else if (key == "drivertype") d.drivertype = json_text(v);
        else if (key == "id") d.id = own_text(v);
        else if (key == "io") d.io = json_text(v);
        else if (key == "iotune_rbs") d.iotune_rbs = json_text(v);
        else if (key == "iotune_riops") d.iotune_riops = json_text(v);
        else if (key == "iotune_wbs") d.iotune_wbs = json_text(v);
        else if (key == "iotune_wiops") d.iotune_wiops = json_text(v);
        else if (key == "readonly") d.readonly = json_text(v);
        else if (key == "shareable") d.shareable = json_text(v);
        // The source names the image file: the string's own characters, so
        // a backslash or double quote in the path stays part of the name.
        else if (key == "source") d.source = own_text(v);
        else if (key == "wwn") d.wwn = json_text(v);
        else if (key == "storage") {
            // The platform's storage names are translated into the ones used here: "network"
            // becomes "rdfs" and "file" becomes "nfs". Any other text stays as stripped_text gave
            // it.
            d.storage = stripped_text(v);
            if (d.storage == "network")
                d.storage = "rdfs";
            else if (d.storage == "file")
                d.storage = "nfs";
        }
    }
}

// Disks are appended to `config.disks`, never replacing what it held. A list whose every disk is a
// CD-ROM or read-only still returns 0 and adds nothing. The first malformed element ends the read,
// but disks accepted before it stay in the list.
int read_disks(const boost::json::value& v, vm_conf& config)
{
    if (!v.is_array()) {
        error(SIG_VM_CONFIG, ": json is not array of disks");
        return 1;
    }
    if (v.get_array().empty()) {
        error(SIG_VM_CONFIG, ": json array is empty. Expected VM disks");
        return 1;
    }
    for (const auto& element : v.get_array()) {
        disk d;
        // A disk that is no object describes no disk: the list is not one of disks.
        if (!element.is_object()) {
            error(SIG_VM_CONFIG, ": json value is not a VM disk object");
            return 1;
        }
        if (element.get_object().empty()) {
            error(SIG_VM_CONFIG, ": json object value is empty. Expected VM disk config");
            return 1;
        }
        // device and readonly are read with json_text, so the checks below compare against the
        // quoted forms: a device of cdrom is matched as "\"cdrom\"" and readonly true as
        // "\"true\"".
        read_disk(element.get_object(), d);
        // CD-ROMs and read-only disks are neither backed up nor re-created.
        if (d.device == "\"cdrom\"")
            vair_log::info("Found an attached cdrom: '" + d.id + "'. Ignore it...");
        else if (d.readonly == "\"true\"")
            vair_log::info("Found readonly disk: '" + d.id + "'. Ignore it...");
        else
            config.disks.push_back(d);
    }
    return 0;
}

// Unlike the disk list, an element that is no object is skipped, but an empty object fails the
// whole read. An array holding only non-objects returns 0 with no interface added, and read_config
// still counts the networks as read.
int read_networks(const boost::json::value& v, vm_conf& config)
{
    if (!v.is_array()) {
        error(SIG_VM_CONFIG, ": json is not array of networks");
        return 1;
    }
    if (v.get_array().empty()) {
        error(SIG_VM_CONFIG, ": json array is empty. Expected VM networks");
        return 1;
    }
    for (const auto& element : v.get_array()) {
        // An element that is no object describes no interface: it is skipped.
        if (!element.is_object())
            continue;
        if (element.get_object().empty()) {
            error(SIG_VM_CONFIG, ": json object value is empty. Expected VM network config");
            return 1;
        }
        // A fresh `network` for each element, so no field carries over from the previous
        // interface.
        network n;
        for (const auto& m : element.get_object()) {
            const auto key = m.key();
            if (key == "bridge") n.bridge = json_text(m.value());
            else if (key == "mac") n.mac = json_text(m.value());
            else if (key == "mode") n.mode = json_text(m.value());
            else if (key == "model") n.model = json_text(m.value());
            else if (key == "source") n.source = json_text(m.value());
            else if (key == "portgroup") n.portgroup = json_text(m.value());
            else if (key == "type") n.type = json_text(m.value());
        }
        // The interface is appended even when none of its keys matched, so the list keeps one
        // entry per object element.
        config.networks.push_back(n);
    }
    return 0;
}

// The groups of settings of a VM configuration, each 0 once read into
// `config`, 1 (logged) when its value is no object or an empty one.
int read_graphics(const boost::json::value& value, vm_conf& config)
{
    // settings_object logs the non-object or empty case, so a 1 here needs no further message.
    const auto* o = settings_object(value, "graphics");
    if (!o)
        return 1;
    for (const auto& s : *o) {
        // Other keys of the graphics object are ignored. The console password is stored here as
        // read and is masked only where create_VM logs a body.
        if (s.key() == "type") config.graphics = plain_text(s.value());
        else if (s.key() == "password") config.password = plain_text(s.value());
    }
    return 0;
}

int read_cpu(const boost::json::value& value, vm_conf& config)
{
    const auto* o = settings_object(value, "cpu");
    if (!o)
        return 1;
    for (const auto& s : *o) {
        const auto k = s.key();
        // "total" fills cpu_virtual_cores. "dynamic" goes through bool_text, so a non-bool value
        // throws instead of returning 1.
        if (k == "cores") config.cpu_cores = plain_text(s.value());
        else if (k == "dynamic") config.cpu_dynamic_topology = bool_text(s.value());
        else if (k == "model") config.cpu_model = plain_text(s.value());
        else if (k == "sockets") config.cpu_sockets = plain_text(s.value());
        else if (k == "threads") config.cpu_threads = plain_text(s.value());
        else if (k == "total") config.cpu_virtual_cores = plain_text(s.value());
    }
    return 0;
}

int read_cpu_features(const boost::json::value& value, vm_conf& config)
{
    const auto* o = settings_object(value, "cpu_features");
    if (!o)
        return 1;
    for (const auto& s : *o) {
        const auto k = s.key();
        // These keep each value's JSON text whatever its type, where the cpu group stores plain
        // texts.
        if (k == "disable") config.cpu_features_disable = json_text(s.value());
        else if (k == "forbid") config.cpu_features_forbid = json_text(s.value());
        else if (k == "force") config.cpu_features_force = json_text(s.value());
        else if (k == "optional") config.cpu_features_optional = json_text(s.value());
        else if (k == "require") config.cpu_features_require = json_text(s.value());
    }
    return 0;
}

int read_memory(const boost::json::value& value, vm_conf& config)
{
    const auto* o = settings_object(value, "memory");
    if (!o)
        return 1;
    for (const auto& s : *o) {
        const auto k = s.key();
        // "max" fills the maximum and "current" the standard memory value. A missing key leaves
        // the field of `config` as it was.
        if (k == "max") config.memory_maximum_value = plain_text(s.value());
        else if (k == "current") config.memory_standard_value = plain_text(s.value());
        else if (k == "unit") config.memory_unit = plain_text(s.value());
    }
    return 0;
}

int read_os(const boost::json::value& value, vm_conf& config)
{
    // The same checks as settings_object, with messages of its own.
    if (!value.is_object()) {
        error(SIG_VM_CONFIG, ": json value is not an object: os");
        return 1;
    }
    if (value.get_object().empty()) {
        error(SIG_VM_CONFIG, ": json object value is empty. Expected VM os config)");
        return 1;
    }
    for (const auto& s : value.get_object()) {
        const auto k = s.key();
        // web_type and web_variant fill os_type and os_variant. Other os keys are ignored.
        if (k == "bootdev") config.boot_device = plain_text(s.value());
        else if (k == "web_type") config.os_type = plain_text(s.value());
        else if (k == "web_variant") config.os_variant = plain_text(s.value());
        else if (k == "loader_bios") config.loader_bios = plain_text(s.value());
        else if (k == "graphics_driver") config.graphics_driver = plain_text(s.value());
    }
    return 0;
}

// Groups are read in the order the object lists them. The first group that fails ends the read
// with 1 and leaves `config` partly filled with the groups before it. Keys not named here are
// ignored.
int read_config(const boost::json::value& v, vm_conf& config)
{
    if (!v.is_object()) {
        error(SIG_VM_CONFIG, ": json value is not an object: config");
        return 1;
    }
    if (v.get_object().empty()) {
        error(SIG_VM_CONFIG, ": json object value is empty. Expected VM config)");
        return 1;
    }
    // Only the networks are tracked here. The presence of "disks" is checked by get_VM_config
    // before this runs.
    bool networks_read = false;
    for (const auto& m : v.get_object()) {
        const auto key = m.key();
        const auto& value = m.value();
        if (key == "disks") {
            if (read_disks(value, config))
                return 1;
        } else if (key == "networks") {
            if (read_networks(value, config))
                return 1;
            networks_read = true;
        } else if (key == "graphics") {
            if (read_graphics(value, config))
                return 1;
        } else if (key == "cpu") {
            if (read_cpu(value, config))
                return 1;
        } else if (key == "cpu_features") {
            if (read_cpu_features(value, config))
                return 1;
        } else if (key == "memory") {
            if (read_memory(value, config))
                return 1;
        } else if (key == "os") {
            if (read_os(value, config))
                return 1;
        } else if (key == "priority") {
            // priority is kept stripped, while adl keeps its JSON text.
            config.priority = stripped_text(value);
        } else if (key == "adl") {
            config.adl = json_text(value);
        } else if (key == "ha") {
            // The type is checked here rather than left to bool_text throwing, so the message
            // names the key.
            if (!value.is_bool()) {
                error(SIG_VM_CONFIG, ": 'ha' value is not of bool type");
                return 1;
            }
            config.havm = bool_text(value);
        }
    }
    // A configuration without its network list is not one to restore from.
    if (!networks_read) {
        error(SIG_VM_CONFIG, ": json config has no array of networks");
        return 1;
    }
    return 0;
}

// The one VM object of a single-VM reply's "data", or null (logged by
// `signature`) when the reply does not describe exactly the VM `vm_id`: no
// object, several, or one whose id is another VM's. Elements that are not
// objects are left to the caller.
const boost::json::object* requested_vm_object(const boost::json::array& data, const std::string& vm_id,
                                               const char* signature)
{
    // For vm_id "a": [{"id":"a"}, 5] yields the first element, and the 5 is ignored. [{"id":"a"},
    // {"id":"b"}] counts 2 objects and returns null with a message. An empty array returns null
    // without a message, and the callers then report the missing VM.
    const boost::json::object* found = nullptr;
    std::size_t objects = 0;
    for (const auto& element : data) {
        if (!element.is_object())
            continue;
        ++objects;
        if (!found)
            found = &element.get_object();
    }
    if (objects > 1) {
        error(signature, ": the reply holds " + std::to_string(objects) + " VM objects for VM '" + vm_id + "'");
        return nullptr;
    }
    if (!found)
        return nullptr;
    const boost::json::value* id = found->if_contains("id");
    // The id must be a JSON string equal to vm_id character for character. A numeric id such as 7
    // fails even when vm_id is "7".
    if (!id || !id->is_string() || id->get_string() != vm_id) {
        error(signature, ": the reply's VM object is not VM '" + vm_id + "' (its id: " +
                             (id ? json_text(*id) : std::string("none")) + ")");
        return nullptr;
    }
    return found;
}

// A failing "config" stops the read with 1, possibly after id, alias or name were already stored.
// Keys outside these five are ignored.
int read_vm_object(const boost::json::object& vm, vm_conf& config)
{
    for (const auto& m : vm) {
        const auto key = m.key();
        if (key == "id") config.id = plain_text(m.value());
        else if (key == "alias") config.alias = json_text_or_empty_string(m.value());
        else if (key == "name") config.name = plain_text(m.value());
        else if (key == "description") config.description = json_text_or_empty_string(m.value());
        else if (key == "config" && read_config(m.value(), config))
            return 1;
    }
    return 0;
}

}  // namespace

int curlAPI::version(std::string& version_text)
{
    try {
        boost::json::object reply;
        const boost::json::array* data =
            get_reply_array("/api/v2/cluster-fs/", SIG_VERSION, ": json value is not an array", reply);
        if (!data)
            return 1;
        if (data->empty()) {
            error(SIG_VERSION, ": json cluster array is empty");
            return 1;
        }
        // Each element must be a non-empty object. When several carry "version", the last one read
        // wins. An object without it leaves version_text as it was, and 0 is still returned.
        for (const auto& element : *data) {
            if (!element.is_object()) {
                error(SIG_VERSION, ": json value is not a cluster object");
                return 1;
            }
            if (element.get_object().empty()) {
                error(SIG_VERSION, ": json object value is empty. Expected cluster info");
                return 1;
            }
            for (const auto& member : element.get_object())
                if (member.key() == "version")
                    version_text = stripped_text(member.value());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_VERSION, std::string(":: boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_VERSION, std::string(": ") + e.what());
    }
    return 1;
}

// `take` receives each element in order. A malformed element stops the loop with 1, but the
// elements before it were already handed to `take`, so the caller's list may be partly filled. An
// empty array returns 0 without calling `take`.
int curlAPI::read_VM_list(const std::function<void(const boost::json::object&)>& take)
{
    try {
        boost::json::object reply;
        const boost::json::array* data =
            get_reply_array(VMS_PATH, SIG_VM_LIST, ": json value is not an array of VMs", reply);
        if (!data)
            return 1;
        for (const auto& element : *data) {
            if (!element.is_object()) {
                error(SIG_VM_LIST, ": json value is not a VM object");
                return 1;
            }
            if (element.get_object().empty()) {
                error(SIG_VM_LIST, ": json object value is empty. Expected VM info");
                return 1;
            }
            take(element.get_object());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_VM_LIST, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_VM_LIST, std::string(": ") + e.what());
    }
    return 1;
}

// Entries are appended to `list`, which is not cleared first.
int curlAPI::get_VM_list(std::vector<aerodisk_vm_info>& list)
{
    // The listing's form: stripped texts.
    return read_VM_list([&](const boost::json::object& vm) {
        aerodisk_vm_info info;
        for (const auto& member : vm) {
            const auto key = member.key();
            if (key == "id") info.id = stripped_text(member.value());
            else if (key == "name") info.name = stripped_text(member.value());
            else if (key == "alias") info.alias = stripped_text(member.value());
            else if (key == "description") info.description = stripped_text(member.value());
        }
        list.push_back(info);
    });
}

int curlAPI::get_VM_entries(std::vector<vair_vm_entry>& entries)
{
    // A VM is known by its id: one without an id as a text could be taken
    // for any other, so such a list is not read.
    std::string bad_id;
    // The callback skips a VM without a usable id and keeps only the first such id for the
    // message. Valid entries are still appended, so with ids "a", 7 and "" the entries hold "a"
    // and the call returns 1 naming 7.
    const int read = read_VM_list([&](const boost::json::object& vm) {
        const boost::json::value* id = vm.if_contains("id");
        if (id == nullptr || !id->is_string() || id->get_string().empty()) {
            if (bad_id.empty())
                bad_id = id ? json_text(*id) : std::string("none");
            return;
        }
        vair_vm_entry entry;
        for (const auto& member : vm) {
            if (member.key() == "id") entry.id = own_text(member.value());
            else if (member.key() == "name") entry.name = own_text(member.value());
        }
        entries.push_back(entry);
    });
    // A failure of the list itself is passed on before the id check, so its own message stands
    // alone.
    if (read != 0)
        return read;
    if (!bad_id.empty()) {
        error(SIG_VM_LIST, ": a VM in the list has no id as a text (id: " + bad_id + ")");
        return 1;
    }
    return 0;
}

int curlAPI::get_VM_config(const std::string& vm_id, vm_conf& config)
{
    try {
        // A reply that vAIR reports as failed describes no VM, whatever its
        // "data" holds.
        const std::string path = VMS_PATH + vair_json::percent_encode_segment(vm_id);
        boost::json::object reply;
        // The status is checked only when the reply object was read, because the ||
        // short-circuits.
        if (get_reply_object(path, SIG_VM_CONFIG, reply) || reply_status_failed(path, SIG_VM_CONFIG, reply))
            return 1;
        bool vm_read = false;
        for (const auto& m : reply) {
            if (m.key() != "data")
                continue;
            if (!m.value().is_array()) {
                error(SIG_VM_CONFIG, ": json value is not an array of VM settings");
                return 1;
            }
            for (const auto& element : m.value().get_array()) {
                // Only empty objects fail at this point. Elements that are no object pass on and
                // are skipped by requested_vm_object.
                if (element.is_object() && element.get_object().empty()) {
                    error(SIG_VM_CONFIG, ": json object value is empty. Expected VM info");
                    return 1;
                }
            }
            // Only the VM asked for may fill the configuration: a backup of
            // another VM's settings, or of several merged, is no backup of
            // this one, and archiving would delete the wrong VM.
            const boost::json::object* vm = requested_vm_object(m.value().get_array(), vm_id, SIG_VM_CONFIG);
            // A null here, whether after a logged mismatch or for an array with no object, leaves
            // vm_read false, so the check after the loop fails the call with its own message.
            if (!vm)
                continue;
            const boost::json::value* settings = vm->if_contains("config");
            if (!settings) {
                error(SIG_VM_CONFIG, ": no config in the VM object of VM '" + vm_id + "'");
                return 1;
            }
            // A config that is no object skips this check, and read_config then reports it as not
            // an object.
            if (settings->is_object() && !settings->get_object().contains("disks")) {
                error(SIG_VM_CONFIG, ": no disks in the config of VM '" + vm_id + "'");
                return 1;
            }
            // read_vm_object may fill part of `config` before failing, so the caller must not use
            // `config` after a 1.
            if (read_vm_object(*vm, config))
                return 1;
            vm_read = true;
        }
        // Without a VM object nothing describes the machine: a backup must not go on.
        if (!vm_read) {
            error(SIG_VM_CONFIG, ": no VM object in the reply for VM '" + vm_id + "'");
            return 1;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_VM_CONFIG, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_VM_CONFIG, std::string(": ") + e.what());
    }
    return 1;
}

int curlAPI::get_VM_state(const std::string& vm_id, bool& running, std::string& node)
{
    try {
        // A reply that vAIR reports as failed describes no VM, whatever its
        // "data" holds.
        const std::string path = VMS_PATH + vair_json::percent_encode_segment(vm_id);
        boost::json::object reply;
        if (get_reply_object(path, SIG_VM_STATE, reply) || reply_status_failed(path, SIG_VM_STATE, reply))
            return 1;
        // The same single-VM reply as get_VM_config, checked more strictly: here every element of
        // "data" must be a non-empty object.
        bool state_read = false;
        for (const auto& m : reply) {
            if (m.key() != "data")
                continue;
            if (!m.value().is_array()) {
                error(SIG_VM_STATE, ": json value is not an array of VM settings");
                return 1;
            }
            for (const auto& element : m.value().get_array()) {
                if (!element.is_object()) {
                    error(SIG_VM_STATE, ": json value is not a VM info object. ");
                    return 1;
                }
                if (element.get_object().empty()) {
                    error(SIG_VM_STATE, ": json object value is empty. Expected VM info");
                    return 1;
                }
            }
            // The state of another VM says nothing about this one: a running
            // VM taken for stopped would be read live, without a snapshot.
            const boost::json::object* vm = requested_vm_object(m.value().get_array(), vm_id, SIG_VM_STATE);
            if (!vm)
                continue;
            for (const auto& member : *vm) {
                if (member.key() != "state")
                    continue;
                if (!member.value().is_object()) {
                    error(SIG_VM_STATE, ": json value is not an object: state");
                    return 1;
                }
                if (member.value().get_object().empty()) {
                    error(SIG_VM_STATE, ": json object value is empty. Expected VM state info");
                    return 1;
                }
                for (const auto& s : member.value().get_object()) {
                    if (s.key() == "state") {
                        // Any nonzero state counts as running, so 1 and 5 alike set true. A state
                        // that is no integer makes as_int64 throw, and the catch below returns 1.
                        running = s.value().as_int64() != 0;
                        state_read = true;
                    } else if (s.key() == "node" && !s.value().is_null()) {
                        // A null node leaves `node` as the caller held it. A missing "node" key
                        // does the same.
                        node = plain_text(s.value());
                    }
                }
            }
        }
        // The running flag must come from vAIR, never from what the caller held.
        if (!state_read) {
            // Without a "state" member, `running` keeps the caller's value, so the call must fail
            // here rather than report it.
            error(SIG_VM_STATE, ": no VM state in the reply for VM '" + vm_id + "'");
            return 1;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_VM_STATE, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_VM_STATE, std::string(": ") + e.what());
    }
    return 1;
}

int curlAPI::create_VM(std::string& body, std::string& task_id)
{
    // The body holds the console password: only its masked form is shown.
    const std::string shown_body = vair_json::mask_passwords(body);
    // The flag is reset first, so a transport failure or an exception before the HTTP code is read
    // leaves it false.
    vm_creation_refused = false;
    try {
        std::string text;
        if (process_curl_api_request(config.url + VMS_PATH + "create/", RequestType::POST, text, body) != 0) {
            error(SIG_CREATE_VM, ": the following post request failed: \n" + shown_body);
            return 1;
        }
        // A client error is a refusal; so is a redirect, which a creation
        // does not follow: the request went no further. A server error (or
        // a gateway's, while vAIR behind it may go on) is not.
        vm_creation_refused = http_code >= 300 && http_code < 500;
        // Both 403 and 404 have already set the refusal flag at this point. For example, 403 gives
        // refused true and returns 1, while 502 gives refused false and returns 1 at the check for
        // unexpected codes.
        if (http_code == 403) {
            error(SIG_CREATE_VM, ": it is forbidden to create VM,  post request was: \n" + shown_body);
            return 1;
        }
        if (http_code == 404) {
            error(SIG_CREATE_VM, ": validation error,  post request was: \n" + shown_body);
            return 1;
        }
        if (http_code != 200 && http_code != 201) {
            error(SIG_CREATE_VM, ": got unexpected http code: " + std::to_string(http_code)
                                     + ", post request was: \n" + shown_body);
            return 1;
        }
        boost::json::value value;
        if (parse_result_string(text, value) != 0) {
            error(SIG_CREATE_VM, ": the following post request failed: \n" + shown_body);
            // The response is masked too, since it may echo the body's password.
            error(SIG_CREATE_VM, ": response from Aerodisk API: " + vair_json::mask_passwords(text));
            return 1;
        }
        const boost::json::object& reply = value.get_object();
        if (reply.empty()) {
            error(SIG_CREATE_VM, ": json value is empty. Expected task info.");
            return 1;
        }
        // Members are read in the reply's order. An id listed before a failing status has already
        // overwritten task_id. A reply without an id returns 0 and leaves task_id as it was.
        for (const auto& m : reply) {
            if (m.key() == "status") {
                const std::string status = stripped_text(m.value());
                if (status != "success") {
                    error(SIG_CREATE_VM, ": post request: '" + shown_body + "' failed. Status: " + status);
                    vm_creation_refused = true;
                    return 1;
                }
            } else if (m.key() == "id") {
                task_id = stripped_text(m.value());
                if (task_id.empty()) {
                    error(SIG_CREATE_VM, ": task_id is empty string");
                    return 1;
                }
                vair_log::info("Task ID to create a VM: " + task_id);
            }
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_CREATE_VM, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_CREATE_VM, std::string(": ") + e.what());
    }
    return 1;
}

std::string curlAPI::delete_VM_body(const std::string& vm_id)
{
    // The id is inserted through vair_json::quoted rather than pasted raw. "disk" is sent as "no".
    return "{\"disk\": \"no\", \"id\": " + vair_json::quoted(vm_id) + "}";
}

int curlAPI::delete_VM(const std::string& vm_id, std::string& task_id)
{
    try {
        // post_task_request receives task_id and the log prefix, so it fills and logs the task id
        // of the deletion.
        return post_task_request(VMS_PATH + "delete", delete_VM_body(vm_id), SIG_DELETE_VM, &task_id,
                                 "Task ID to delete a VM: ");
    } catch (const boost::system::system_error& e) {
        error(SIG_DELETE_VM, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_DELETE_VM, std::string(": ") + e.what());
    }
    return 1;
}

bool curlAPI::instance_name_exists(const std::vector<std::string>& names, const std::string& name)
{
    bool found = false;
    // The comparison is exact and case-sensitive. The whole list is scanned even after a match.
    for (const auto& n : names)
        if (n == name)
            found = true;
    return found;
}

int curlAPI::collect_instance_names(const std::string& path, bool templates, std::vector<std::string>& names)
{
    const std::string kind = templates ? "VM template" : "VM";
    boost::json::object reply;
    // The error text names the kind, so a failure of the template list reads differently from one
    // of the VM list.
    const boost::json::array* data =
        get_reply_array(path, SIG_FREE_NAME, ": json is not an array of " + kind + " objects", reply);
    if (!data)
        return 1;
    if (data->empty()) {
        // An empty list is no error: there are no names to avoid, so 0 is returned.
        vair_log::info(std::string(SIG_FREE_NAME) + ": array of " + kind + " objects is empty");
        return 0;
    }
    for (const auto& element : *data) {
        if (!element.is_object()) {
            error(SIG_FREE_NAME, ": json value is not a " + kind + " object");
            return 1;
        }
        if (element.get_object().empty()) {
            error(SIG_FREE_NAME, ": json object value is empty. Expected " + kind + " info");
            return 1;
        }
        // An object without "name" adds an empty string to the list, which only the empty
        // candidate could clash with.
        std::string name;
        for (const auto& member : element.get_object())
            if (member.key() == "name")
                name = own_text(member.value());
        names.push_back(name);
    }
    return 0;
}

int curlAPI::get_free_instance_name(std::string& name)
{
    try {
        std::vector<std::string> taken;
        // The templates are fetched only when the VM list was read, and both lists feed one set of
        // taken names. A failure returns 1 with `name` unchanged.
        if (collect_instance_names(VMS_PATH, false, taken) || collect_instance_names(TEMPLATES_PATH, true, taken))
            return 1;
        std::string candidate = name;
        // Each suffix is built from the original name, never stacked. With "vm" and "vm_2" taken,
        // the candidates run "vm", "vm_2", "vm_3", and "vm_3" is returned.
        for (unsigned long n = 2; instance_name_exists(taken, candidate); ++n) {
            vair_log::info("Virtual machine or template with the name " + korvanex::as_quoted(candidate)
                           + " exists in Aerodisk VAIR");
            candidate = name + "_" + std::to_string(n);
            vair_log::info("Check new virtual machine name: " + korvanex::as_quoted(candidate));
        }
        // `name` is written only once a free candidate is found, so on any failure the caller
        // keeps its requested name.
        name = candidate;
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_FREE_NAME, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_FREE_NAME, std::string(": ") + e.what());
    }
    return 1;
}
