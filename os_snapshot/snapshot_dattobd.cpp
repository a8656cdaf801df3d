// dattobd snapshots, made and destroyed with dbdctl. The kernel module's
// state file lists the snapshots in use: which device each one freezes and
// its minor number.
#include <new>
#include <set>

#include <boost/json.hpp>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"
#include "os_snapshot/os_snapshot.h"
#include "os_snapshot/os_snapshot_commands.h"

namespace {

// These signature strings serve only as log prefixes.
const char* const kExistsSignature =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::string&) const";
const char* const kFreeMinorSignature = "bool SnapshotDattobd::get_dattobd_free_minor(std::string&)";
const char* const kCreateSignature =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::string&)";
const char* const kRemoveSignature = "virtual bool SnapshotDattobd::remove(const string&)";

// The JSON text of a value with every double quote removed.
std::string stripped_text(const boost::json::value& value)
{
    // The string "/dev/sdb1" serializes with quotes, which are then stripped to give /dev/sdb1.
    // The number 3 serializes as 3. So string and numeric members both compare as plain text.
    return korvanex::module::without_double_quotes(boost::json::serialize(value));
}

// Reads the state file and checks that it is a non-empty JSON object. Parse
// errors other than an allocation failure are left to the caller.
bool read_state(const char* signature, boost::json::object& root)
{
    // A non-zero exit from cat, for example when the state file is absent, fails the read before
    // any parsing.
    const std::string command = os_snapshot::datto_info_command();
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << signature << ": command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    boost::json::value parsed;
    try {
        parsed = boost::json::parse(output);
    } catch (const std::bad_alloc& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": json parsing failed: " << e.what() << std::endl;
        return false;
    }
    if (!parsed.is_object()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return false;
    }
    // An empty object "{}" is rejected here, so both callers fail on it.
    if (parsed.as_object().empty()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return false;
    }
    // The object is moved out of the parsed value.
    root = std::move(parsed.as_object());
    return true;
}

// One element of "devices": a non-empty object, else an Error.
const boost::json::object* device_entry(const char* signature, const boost::json::value& element)
{
    if (!element.is_object()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return nullptr;
    }
    if (element.as_object().empty()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return nullptr;
    }
    return &element.as_object();
}

std::string member_text(const boost::json::object& object, const char* key)
{
    // A missing key gives an empty string, so an entry without "block_device" never matches a
    // non-empty device.
    const boost::json::value* value = object.if_contains(key);
    return value == nullptr ? std::string() : stripped_text(*value);
}

}  // namespace

bool SnapshotDattobd::is_dattobd_ready() const
{
    std::string output;
    // The pipeline's status is grep's: 0 only when some lsmod line starts with "dattobd".
    return os_snapshot::run_command(os_snapshot::dattobd_ready_command(), output) == 0;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const
{
    // Reset first, so every failure path leaves `exists` false.
    exists = false;
    boost::json::object root;
    if (!read_state(kExistsSignature, root))
        return false;
    const boost::json::value* devices = root.if_contains("devices");
    // A state without a "devices" key has no snapshots, and the lookup succeeds.
    if (devices == nullptr)
        return true;
    if (!devices->is_array()) {
        KxLogStream(KxLogLvl::Error) << kExistsSignature << ": json value is not an array" << std::endl;
        return false;
    }
    for (const boost::json::value& element : devices->as_array()) {
        const boost::json::object* entry = device_entry(kExistsSignature, element);
        // A single malformed element fails the whole lookup.
        if (entry == nullptr)
            return false;
        // The first match wins. The match is exact text, so `device` must be written exactly as
        // the state file lists it.
        if (member_text(*entry, "block_device") == device) {
            // `minor` is written only when a match is found.
            minor = member_text(*entry, "minor");
            exists = true;
            return true;
        }
    }
    return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& free_minor)
{
    boost::json::object root;
    if (!read_state(kFreeMinorSignature, root))
        return false;
    const boost::json::value* devices = root.if_contains("devices");
    // A state without a "devices" key yields false here, so check fails.
    if (devices == nullptr)
        return false;
    if (!devices->is_array()) {
        KxLogStream(KxLogLvl::Error) << kFreeMinorSignature << ": json value is not an array" << std::endl;
        return false;
    }
    std::set<long long> used;
    for (const boost::json::value& element : devices->as_array()) {
        const boost::json::object* entry = device_entry(kFreeMinorSignature, element);
        if (entry == nullptr)
            return false;
        // Elements without "minor" are skipped. Minors 0 and 2 in use give "3".
        if (entry->contains("minor"))
            used.insert(std::stoll(member_text(*entry, "minor")));
    }
    // One above the highest minor in use; gaps below it are not reused.
    free_minor = used.empty() ? "0" : std::to_string(*used.rbegin() + 1);
    return true;
}

bool SnapshotDattobd::check(const std::string& device)
{
    if (!is_dattobd_ready()) {
        KxLogStream(KxLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
        return false;
    }
    bool exists = false;
    // The member `minor` is passed here, so when a snapshot exists it holds that snapshot's minor
    // for the warnings below.
    if (!is_dattobd_snapshot_exists(device, exists, minor)) {
        KxLogStream(KxLogLvl::Error)
            << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: " << device
            << std::endl;
        return false;
    }
    if (exists) {
        KxLogStream(KxLogLvl::Warning) << "Can't create dattobd snapshot of the device " << device
                                       << ". The snapshot exists: " << os_snapshot::dattobd_device(minor) << std::endl;
        KxLogStream(KxLogLvl::Warning)
            << "You can remove it by hand if you are sure it is obsoleted. Command to destroy the snapshot: "
            << os_snapshot::dbdctl_destroy_command(minor) << std::endl;
        return false;
    }
    // On success the member `minor` is overwritten with the free one. create reads it, so check
    // must run first on the same object.
    if (get_dattobd_free_minor(minor)) {
        KxLogStream(KxLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor << std::endl;
        return true;
    }
    KxLogStream(KxLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
    return false;
}

bool SnapshotDattobd::create(const std::string& device, const std::string&, const std::string& mountpoint,
                             const std::string& task_id, uintmax_t size, std::string& snapshot_device)
{
    // The copy-on-write file lies directly under the snapshotted file system.
    const std::string cow_name = os_snapshot::dattobd_cow_file_name(task_id);
    // The copy-on-write file must stay directly under the mount point.
    if (!KxModuleUniversal::is_single_path_component(cow_name)) {
        KxLogStream(KxLogLvl::Error) << kCreateSignature << ": task id is not a single path component: "
                                     << korvanex::as_quoted(task_id) << std::endl;
        return false;
    }
    // For example, size 2147483648, device /dev/sdb1, mountpoint "/data", task "42" and minor "3"
    // give "dbdctl setup-snapshot -f 2048 /dev/sdb1 /data/.korvanex_dattobd_42 3".
    const std::string command = os_snapshot::dbdctl_setup_command(size, device, mountpoint + "/" + cow_name, minor);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kCreateSignature << ": command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    // With minor "3" the path is "/dev/datto3".
    snapshot_device = os_snapshot::dattobd_device(minor);
    KxLogStream(KxLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
    return true;
}

bool SnapshotDattobd::remove(const std::string& device)
{
    bool exists = false;
    std::string found_minor;
    // Both an unreadable state and no snapshot of `device` return true without running dbdctl.
    if (!is_dattobd_snapshot_exists(device, exists, found_minor) || !exists)
        return true;
    // The minor comes from the state file, not the member, so remove works on an object that never
    // ran check.
    const std::string command = os_snapshot::dbdctl_destroy_command(found_minor);
    std::string output;
    if (os_snapshot::run_command(command, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kRemoveSignature << ": command: " << command << std::endl;
        KxLogStream(KxLogLvl::Error) << output << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Dattobd snapshot was destroyed: " << os_snapshot::dattobd_device(found_minor)
                                << std::endl;
    return true;
}
