// The endpoint operations of the REST client that concern storage: pools
// with their mount state per node, volume details and lookup by name, volume
// creation and deletion, and the state of the platform's tasks.
#include <limits>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/vair_endpoint_common.h"
#include "aerodisk_vm/vair_json.h"
#include "logging/kx_logger.h"

using vair_json::json_text;
using vair_json::own_text;
using vair_json::plain_text;
using vair_json::quoted;
using vair_json::stripped_text;
using vair_log::error;

namespace {

// Each signature opens the Error lines of its operation; list_volumes logs under the signature of
// disk_exists_by_name, which reaches it through volumes_by_name.
const char* const SIG_POOLS = "int curlAPI::get_pools_info(const string&, std::vector<pool_info>&)";
const char* const SIG_DISK_INFO = "int curlAPI::get_disk_info(disk&)";
const char* const SIG_DISK_EXISTS = "bool curlAPI::disk_exists_by_name(disk_to_create&, bool&)";
const char* const SIG_CREATE_DISK = "int curlAPI::create_disk(const disk&, std::string&)";
const char* const SIG_DELETE_DISK = "int curlAPI::delete_disk(const disk_to_create&)";
const char* const SIG_TASK = "int curlAPI::get_task_state(const string&, int&)";

// Reads one node mount list into `pool`; 0, or 1 after an Error line.
int read_mounts(const boost::json::value& v, pool_info& pool)
{
    // A mount list that is not an array fails the whole pool listing, since get_pools_info returns
    // 1 as soon as this does.
    if (!v.is_array()) {
        error(SIG_POOLS, ": json value is not an array of node mounts");
        return 1;
    }
    if (v.get_array().empty()) {
        // The pool is kept without mounts: it exists, but is mounted nowhere.
        vair_log::info(std::string(SIG_POOLS) + ": array of node mount objects is empty");
        return 0;
    }
    for (const auto& element : v.get_array()) {
        if (!element.is_object()) {
            error(SIG_POOLS, ": json value is not a node mount object.");
            return 1;
        }
        // An empty mount object is refused rather than kept as a node without values.
        if (element.get_object().empty()) {
            error(SIG_POOLS, ": json object value is empty. Expected info for about pool mount to a node");
            return 1;
        }
        // A fresh record per node: a missing member never inherits the
        // value of the previous node.
        fs_mount mount;
        // Later members win: an object with both "connection" and "state" keeps whichever comes
        // last. state and is_mounted are kept as JSON text, so a string state keeps its quotes and
        // a boolean reads "true" or "false"; a node that is not a string throws, which
        // get_pools_info catches and reports.
        for (const auto& m : element.get_object()) {
            const auto key = m.key();
            if (key == "node") mount.node = plain_text(m.value());
            else if (key == "connection" || key == "state") mount.state = json_text(m.value());
            else if (key == "is_mounted") mount.is_mounted = json_text(m.value());
        }
        pool.mounts.push_back(mount);
    }
    return 0;
}

}  // namespace

// Returns 0 on success and 1 on failure; pools are appended to `pools`, which is never cleared, so
// entries read before a failure stay in it.
int curlAPI::get_pools_info(const std::string& pool_type, std::vector<pool_info>& pools)
{
    try {
        const auto* kind = vair_paths::storage_kind(pool_type);
        if (!kind) {
            error(SIG_POOLS, ": unknown pool type: '" + pool_type + "'");
            return 1;
        }
        boost::json::object reply;
        const boost::json::array* data =
            get_reply_array(kind->pools, SIG_POOLS, ": json value is not an array of pool objects", reply);
        if (!data)
            return 1;
        if (data->empty()) {
            error(SIG_POOLS, ": array of pool objects is empty");
            return 0;
        }
        for (const auto& element : *data) {
            if (!element.is_object()) {
                error(SIG_POOLS, ": json value is not a pool object.");
                return 1;
            }
            if (element.get_object().empty()) {
                error(SIG_POOLS, ": json object value is empty. Expected pool info");
                return 1;
            }
            pool_info pool;
            // Where a pool gives both name and address, or both size members, the one later in the
            // object is kept; kib_text's exceptions end the call with 1.
            for (const auto& member : element.get_object()) {
                const auto key = member.key();
                if (key == "id") {
                    pool.id = plain_text(member.value());
                } else if (key == "name" || key == "address") {
                    pool.name = plain_text(member.value());
                } else if (key == "available_volume_size" || key == "max_volume_size") {
                    pool.size = vair_size::kib_text(member.value());
                } else if (key == "nodes" || key == "mounts") {
                    if (read_mounts(member.value(), pool))
                        return 1;
                }
            }
            // A pool is appended only after all its members are read, so a rejected mount list
            // leaves no partial pool behind.
            pools.push_back(pool);
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_POOLS, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_POOLS, std::string(": ") + e.what());
    }
    return 1;
}

// Looks d.id up in the whole volume list of d.storage's kind and fills d from it: 0 when found, 1
// otherwise, an empty list included.
int curlAPI::get_disk_info(disk& d)
{
    try {
        const auto* kind = vair_paths::storage_kind(d.storage);
        if (!kind) {
            error(SIG_DISK_INFO, ": unknown pool type: '" + d.storage + "'");
            return 1;
        }
        const bool rdfs = vair_paths::is_rdfs(d.storage);
        boost::json::object reply;
        const boost::json::array* data =
            get_reply_array(kind->volumes, SIG_DISK_INFO, ": json value is not an array of volumes", reply);
        if (!data)
            return 1;
        bool matched = false;
        if (data->empty())
            return 1;
        for (const auto& element : *data) {
            if (!element.is_object()) {
                error(SIG_DISK_INFO, ": json value is not a volume object");
                return 1;
            }
            if (element.get_object().empty()) {
                error(SIG_DISK_INFO, ": json object value is empty. Expected volume info");
                return 1;
            }
            // Each element is read into fresh locals before its id is compared, so a volume that
            // does not match never leaves values in d.
            std::string id, name, size, pool_id, pool_name, path;
            provisioning type = provisioning::thin;
            for (const auto& member : element.get_object()) {
                const auto key = member.key();
                const auto& v = member.value();
                if (key == "id") id = own_text(v);
                else if (key == "name") name = own_text(v);
                else if (key == "size") size = vair_size::kib_text(v);
                else if (key == "pool_id" || key == "acfsid" || key == "share_id") pool_id = own_text(v);
                else if (key == "pool_name" || key == "acfs_name" || key == "address") pool_name = own_text(v);
                else if (key == "abspath") path = own_text(v);
                else if (key == "provisioning")
                    type = stripped_text(v) == "thick" ? provisioning::thick : provisioning::thin;
            }
            // ids are compared as own_text, so a numeric id 42 in the reply matches d.id "42";
            // every match overwrites d, so the last one in the list stands.
            if (id != d.id)
                continue;
            d.name = name;
            d.size = size;
            d.pool_id = pool_id;
            d.pool_name = pool_name;
            d.provisioning_type = type;
            d.volume_path = path;
            // Only RDFS volumes get a source, pool name and volume name joined by a slash: pool
            // "p1" and volume "vm-disk" give "p1/vm-disk".
            if (rdfs)
                d.source = pool_name + "/" + name;
            matched = true;
        }
        // A disk without its volume has no name or size to back up.
        if (!matched) {
            error(SIG_DISK_INFO, ": no volume with id '" + d.id + "' in pools of type: " + d.storage);
            return 1;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_DISK_INFO, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_DISK_INFO, std::string(": ") + e.what());
    }
    return 1;
}

// Returns true on failure, unlike the int methods; every volume whose name equals d.name is
// appended in list order, duplicates included.
bool curlAPI::volumes_by_name(const disk_to_create& d, std::vector<disk_to_create>& matches)
{
    std::vector<disk_to_create> volumes;
    if (list_volumes(d, volumes))
        return true;
    for (const auto& volume : volumes)
        if (volume.name == d.name)
            matches.push_back(volume);
    return false;
}

// true means failure; an empty list is no failure and is only logged when empty_is_news is set.
// With pool_names, each volume's pool name, or empty text when it gives none, is pushed in the
// same step as the volume, so both lists line up as long as they start at equal length.
bool curlAPI::list_volumes(const disk_to_create& d, std::vector<disk_to_create>& volumes,
                           std::vector<std::string>* pool_names, bool empty_is_news)
{
    try {
        const auto* kind = vair_paths::storage_kind(d.pool_type);
        if (!kind) {
            error(SIG_DISK_EXISTS, ": unknown pool type: '" + d.pool_type + "'");
            return true;
        }
        boost::json::object reply;
        const boost::json::array* data =
            get_reply_array(kind->volumes, SIG_DISK_EXISTS, ": json value is not an array of disks", reply);
        if (!data)
            return true;
        if (data->empty()) {
            if (empty_is_news)
                error(SIG_DISK_EXISTS, ": there are no disks yet in pool of type: " + d.pool_type);
            return false;
        }
        for (const auto& element : *data) {
            if (!element.is_object()) {
                error(SIG_DISK_EXISTS, ": json value is not a disk object");
                return true;
            }
            if (element.get_object().empty()) {
                error(SIG_DISK_EXISTS, ": json object value is empty. Expected disk info");
                return true;
            }
            disk_to_create volume{"", "", d.pool_type, "", ""};
            // A volume is known by its id: one without an id as a text
            // could be taken for any other.
            const boost::json::value* id = element.get_object().if_contains("id");
            // One volume without such an id fails the whole listing rather than being skipped.
            if (id == nullptr || !id->is_string() || id->get_string().empty()) {
                error(SIG_DISK_EXISTS, ": a volume in the list of pool type " + d.pool_type
                                           + " has no id as a text (id: "
                                           + (id ? json_text(*id) : std::string("none")) + ")");
                return true;
            }
            // The pool of an RDFS volume is its "pool_id": without it a
            // volume of another pool could not be told from one of the pool
            // that a creation named.
            const bool rdfs = vair_paths::is_rdfs(d.pool_type);
            std::string pool_name;
            // For ACFS and NFS the pool id comes from acfsid or share_id; pool_id is read only for
            // RDFS, and a later key overwrites an earlier one.
            for (const auto& member : element.get_object()) {
                const auto key = member.key();
                if (key == "id") volume.id = own_text(member.value());
                else if (key == "name") volume.name = own_text(member.value());
                else if (key == "abspath") volume.abspath = own_text(member.value());
                else if (key == "share_id" || key == "acfsid" || (rdfs && key == "pool_id"))
                    volume.share_id = own_text(member.value());
                else if (key == "pool_name" || key == "acfs_name" || key == "address")
                    pool_name = own_text(member.value());
            }
            volumes.push_back(volume);
            if (pool_names)
                pool_names->push_back(pool_name);
        }
        return false;
    } catch (const boost::system::system_error& e) {
        error(SIG_DISK_EXISTS, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_DISK_EXISTS, std::string(": ") + e.what());
    }
    return true;
}

// found is cleared first, so a failed listing also reports no volume; only id, abspath and
// share_id are copied into d, while its name and pool type stay as given.
bool curlAPI::disk_exists_by_name(disk_to_create& d, bool& found)
{
    found = false;
    std::vector<disk_to_create> matches;
    if (volumes_by_name(d, matches))
        return true;
    // The last volume of the name in the list stands for it.
    if (!matches.empty()) {
        found = true;
        d.id = matches.back().id;
        d.abspath = matches.back().abspath;
        d.share_id = matches.back().share_id;
    }
    return false;
}

// Empty text for an unknown kind, which create_disk refuses first. The size goes as quoted KiB
// text with unit K, and drivertype is inserted raw when it is valid JSON, else as null: for ACFS
// {"format": null, "name": "d1", "acfsid": "7", "size": "1048576", "type": "thin", "unit": "K"}.
std::string curlAPI::create_disk_body(const disk& d)
{
    const auto* kind = vair_paths::storage_kind(d.storage);
    if (!kind)
        return std::string();
    // Any provisioning other than thick is sent as thin.
    const char* type = d.provisioning_type == provisioning::thick ? "thick" : "thin";
    return "{\"format\": " + vair_json::raw_or_null(d.drivertype) + ", \"name\": " + quoted(d.name) + ", \""
           + kind->storage_key + "\": " + quoted(d.pool_id) + ", \"size\": " + quoted(d.size)
           + ", \"type\": " + quoted(type) + ", \"unit\": \"K\"}";
}

int curlAPI::create_disk(const disk& d, std::string& task_id)
{
    try {
        const auto* kind = vair_paths::storage_kind(d.storage);
        if (!kind) {
            error(SIG_CREATE_DISK, ": unknown pool type: '" + d.storage + "'");
            return 1;
        }
        return post_task_request(kind->create, create_disk_body(d), SIG_CREATE_DISK, &task_id,
                                 "Task ID to create the disk: ");
    } catch (const boost::system::system_error& e) {
        error(SIG_CREATE_DISK, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_CREATE_DISK, std::string(": ") + e.what());
    }
    return 1;
}

// The pool id is added only for kinds with a delete key: RDFS gives {"id": "5"}, NFS {"id": "5",
// "share_id": "9"}.
std::string curlAPI::delete_disk_body(const disk_to_create& d)
{
    const auto* kind = vair_paths::storage_kind(d.pool_type);
    std::string body = "{\"id\": " + quoted(d.id);
    if (kind && kind->delete_key)
        body += std::string(", \"") + kind->delete_key + "\": " + quoted(d.share_id);
    return body + "}";
}

int curlAPI::delete_disk(const disk_to_create& d)
{
    try {
        const auto* kind = vair_paths::storage_kind(d.pool_type);
        // An unknown kind returns 1 before any request is sent.
        if (!kind) {
            error(SIG_DELETE_DISK, ": unknown pool type: '" + d.pool_type + "'");
            return 1;
        }
        // Only the success status confirms the deletion: after any other
        // answer the volume may remain.
        return post_task_request(kind->remove, delete_disk_body(d), SIG_DELETE_DISK, nullptr, "", true);
    } catch (const boost::system::system_error& e) {
        error(SIG_DELETE_DISK, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_DELETE_DISK, std::string(": ") + e.what());
    }
    return 1;
}

// Returns 1 when the reply cannot be read or its status is not success; otherwise 0, with state
// set only from a usable data.state.
int curlAPI::get_task_state(const std::string& task_id, int& state)
{
    try {
        // A reply whose "status" is not success is a failed request: its
        // state confirms nothing.
        const std::string path = "/api/v2/task/" + vair_json::percent_encode_segment(task_id) + "/";
        boost::json::object reply;
        if (get_reply_object(path, SIG_TASK, reply) || reply_status_failed(path, SIG_TASK, reply))
            return 1;
        // A reply without a data member still returns 0 and leaves state as the caller had it.
        for (const auto& m : reply) {
            if (m.key() != "data")
                continue;
            if (!m.value().is_object()) {
                error(SIG_TASK, ": json value is not an object. Expected task data");
                return 1;
            }
            // A state that is not an integer (a text "3", a number 3.0, none
            // at all) leaves `state` as the caller had it: the caller goes on
            // counting the task as running, and never as completed.
            // A number outside the range of an int is no state either.
            const auto* s = m.value().get_object().if_contains("state");
            if (s && s->is_int64() && s->get_int64() >= std::numeric_limits<int>::min()
                && s->get_int64() <= std::numeric_limits<int>::max())
                state = static_cast<int>(s->get_int64());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        error(SIG_TASK, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        error(SIG_TASK, std::string(": ") + e.what());
    }
    return 1;
}
