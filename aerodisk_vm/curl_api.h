// The client of the vAIR REST API (version 2) and the module settings that
// steer it.
//
// The VM module keeps one `conf` (filled from its configuration file) and,
// for each operation that touches vAIR, constructs a short-lived `curlAPI`
// from a copy of it. The client logs in once, keeps the Bearer token and
// sends every later request on a fresh libcurl handle with that token. Each
// endpoint operation returns 0 for success and 1 for failure (the login 2),
// logs an Error line for every failure and hands its results out through
// reference parameters; lists are appended to and never cleared first.
#pragma once

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "aerodisk_vm/vm_model.h"

// The mount root of RDFS pools unless the module configuration names another.
constexpr const char* KX_ARDFS_MOUNT_ROOT_DEFAULT = "/vair/ARDFS";

// The vAIR connection and module settings (keys of the module configuration
// file in the comments).
struct conf {
    std::string url;                                           // url: base URL, no trailing "/"
    std::string username;                                      // username
    std::string password;                                      // password
    std::string local_backup_admin = "root";                   // local_backup_admin
    std::string ardfs_mount_point = KX_ARDFS_MOUNT_ROOT_DEFAULT; // ardfs_mount_point
    std::string pool_type;                                     // pool_type: "rdfs", "nfs" or "acfs"
    std::string pool_name;                                     // pool_name
    int timeout = 1;                                           // timeout: seconds per request, 0 none
    bool curl_verbose = false;                                 // curl_verbose
    bool ignore_destination_directory = false;                 // ignore_destination_directory
};

// A VM of the VM list by the texts that identify it: its id and name as
// vAIR gave them (the JSON strings' own characters), to compare with names
// and ids that the module holds. The listing prints aerodisk_vm_info.
struct vair_vm_entry {
    std::string id;
    std::string name;
};

class curlAPI {
public:
    explicit curlAPI(conf config);
    ~curlAPI();
    curlAPI(const curlAPI&) = delete;
    curlAPI& operator=(const curlAPI&) = delete;

    // --- transport ---

    // Logs in with the user name and password; 0 when a token was obtained,
    // 2 otherwise.
    int login();

    // Sends one request on a fresh handle (logging in first when there is no
    // token yet) and hands back the reply text. 0 when the request was
    // performed, whatever its HTTP status; 1 for an unsupported kind. Throws
    // std::runtime_error with libcurl's text when the transfer fails.
    int process_curl_api_request(const std::string& url, const RequestType& type, std::string& reply,
                                 const std::string& body);

    // 0 when `text` is a JSON object (stored in `value`), 1 otherwise.
    int parse_result_string(const std::string& text, boost::json::value& value);

    // From now on every request, the login included, ends within `seconds`
    // (connection and transfer), whatever the timeout setting says: a
    // setting of 0 (no limit) or a longer one gives way to the bound, a
    // shorter one still applies. 0 lifts the bound.
    void bound_every_request(long seconds) { request_bound = seconds; }

    static std::size_t write_data(void* data, std::size_t size, std::size_t count, void* user);
    std::size_t Write(void* data, std::size_t size, std::size_t count);

    // Replaces a byte count written as text by its KiB count (see the .cpp).
    static void get_size_in_kilobytes(std::string& size);

    // --- platform and VMs ---

    int version(std::string& version_text);
    int get_VM_list(std::vector<aerodisk_vm_info>& list);
    // The same list as get_VM_list, by the VMs' own ids and names.
    int get_VM_entries(std::vector<vair_vm_entry>& entries);
    // Fills `config` from the VM's configuration (CD-ROMs and read-only
    // disks left out); fails when the reply holds no VM object.
    int get_VM_config(const std::string& vm_id, vm_conf& config);
    // `running` is false for state 0, true otherwise; `node` is the node that
    // runs the VM (unchanged when vAIR sends null).
    int get_VM_state(const std::string& vm_id, bool& running, std::string& node);

    // --- storage ---

    // Appends the pools of one kind ("rdfs"/"network", "acfs", "nfs"/"file").
    int get_pools_info(const std::string& pool_type, std::vector<pool_info>& pools);
    // Completes a disk (`disk::id` and `disk::storage` set) with its volume
    // name, size, pool and provisioning; fails when no volume has that id.
    int get_disk_info(disk& d);
    // false when the lookup worked (then `found` tells), true on failure.
    bool disk_exists_by_name(disk_to_create& d, bool& found);
    // Every volume named `d.name` in the list of `d.pool_type`, appended to
    // `matches` in list order (id, path and storage id filled); false when
    // the lookup worked, true on failure. A name is not an identity: several
    // volumes may carry it, also in other pools of the type.
    bool volumes_by_name(const disk_to_create& d, std::vector<disk_to_create>& matches);
    // Every volume in the list of `d.pool_type`, appended to `volumes` in
    // list order; false when the list was read, true on failure (a volume
    // without an id as a non-empty text among them). The storage id of each
    // volume (`share_id`: the "share_id" or "acfsid" member, for an RDFS
    // volume its "pool_id") tells the pool it lies in. With `pool_names`,
    // each volume's listed pool name ("pool_name", "acfs_name" or
    // "address") is appended there, in the same order. An empty list is
    // logged as an Error unless `empty_is_news` is false.
    bool list_volumes(const disk_to_create& d, std::vector<disk_to_create>& volumes,
                      std::vector<std::string>* pool_names = nullptr, bool empty_is_news = true);
    int create_disk(const disk& d, std::string& task_id);
    int delete_disk(const disk_to_create& d);
    // State of a platform task: 1 or 4 failed, 2 completed with warnings,
    // 3 completed, other values still running. A reply without an integer
    // state leaves `state` unchanged and succeeds; it fails when the request
    // fails, the reply's "status" is not success, or "data" is not an
    // object.
    int get_task_state(const std::string& task_id, int& state);

    // --- VM creation and deletion ---

    // `body` is the create-VM text (vm_conf::out); it is not changed.
    int create_VM(std::string& body, std::string& task_id);
    // Whether the last failed create_VM was a clear no from vAIR (a 3xx or
    // 4xx status, or a readable reply that reports failure). Otherwise (no
    // answer, a 5xx status that a gateway may give while vAIR goes on, or a
    // reply that cannot be read) vAIR may still have created the VM.
    bool VM_creation_refused() const { return vm_creation_refused; }
    // Deletes the VM but keeps its disks.
    int delete_VM(const std::string& vm_id, std::string& task_id);
    // Makes `name` unique among VMs and VM templates: name, name_2, name_3 ...
    int get_free_instance_name(std::string& name);
    static bool instance_name_exists(const std::vector<std::string>& names, const std::string& name);

    // --- request bodies (pure, so their exact text can be tested) ---

    static std::string login_body(const std::string& username, const std::string& password);
    // Empty when the disk's storage is not a known pool type.
    static std::string create_disk_body(const disk& d);
    static std::string delete_disk_body(const disk_to_create& d);
    static std::string delete_VM_body(const std::string& vm_id);

private:
    // GET `path`, judge the HTTP status, parse, and require a non-empty
    // object; 0 with the object in `reply`, else 1 (logged).
    int get_reply_object(const std::string& path, const char* signature, boost::json::object& reply);
    // 1 (logged) when the reply to GET `path` has a "status" other than
    // success: a failed request, whatever else the reply holds; else 0.
    int reply_status_failed(const std::string& path, const char* signature, const boost::json::object& reply);
    // get_reply_object for a list: the array in the member "data" of
    // `reply`, or nullptr (logged) when the request failed or the reply
    // holds no "data" or another type there (`not_array` follows the
    // signature in that Error). A reply without its list is never an empty
    // list.
    const boost::json::array* get_reply_array(const std::string& path, const char* signature,
                                              const std::string& not_array, boost::json::object& reply);
    // POST `body` to `path` and walk a create or delete reply ("status",
    // and "id" into `task_id` when `task_id` is given); 0 or 1 (logged).
    // With `status_required`, only a reply whose "status" is success gives
    // 0: a reply without one confirms nothing.
    int post_task_request(const std::string& path, const std::string& body, const char* signature,
                          std::string* task_id, const char* task_info_text, bool status_required = false);
    // Walks the VM list, handing each VM object to `take`; 0 or 1 (logged).
    int read_VM_list(const std::function<void(const boost::json::object&)>& take);
    // Names of the VMs or templates of one list endpoint, appended to `names`.
    int collect_instance_names(const std::string& path, bool templates, std::vector<std::string>& names);
    // Performs the request set on the current handle into `response` and
    // `http_code`. With `follow`, a redirect to the configured scheme, host
    // and port is followed (a `post` answered by 301, 302 or 303 goes on as
    // a GET); a redirect elsewhere throws std::runtime_error naming its
    // place, before anything is sent there. Without `follow` a redirect is
    // the answer. A transport failure throws libcurl's text.
    void perform(bool follow, bool post);
    void renew_handle();
    // Sets the transfer time-out (the timeout setting, within the bound) and
    // the connection time-out (the bound) on the current handle.
    void apply_time_limits();

    CURL* curl = nullptr;
    std::stringstream response;
    long http_code = 0;
    bool vm_creation_refused = false;
    long request_bound = 0;  // seconds; 0: none
    conf config;
    std::string token;
};
