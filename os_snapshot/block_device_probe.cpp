// Finding the block device under a path: its mount point (stat), the device
// mounted there (the kernel's mount table, realpath) and the device's facts
// (lsblk's JSON).
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>

#include <boost/json.hpp>

#include "common/guarded_file.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"
#include "os_snapshot/os_snapshot_commands.h"

namespace {

// Each of these strings begins the Error lines of one public method, so a failed command in the
// log names the method that ran it.
const char* const kMountpointSignature = "std::string KxModuleUniversal::get_mountpoint(const string&) const";
const char* const kBlockDeviceSignature = "std::string KxModuleUniversal::get_block_device(const string&, bool) const";
const char* const kInfoSignature =
    "bool KxModuleUniversal::get_block_device_info(const string&, KxModuleUniversal::block_device_info&) const";

// Every '\n' is dropped, not only the last one: a command's output "/mnt\n" gives "/mnt".
std::string without_line_feeds(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\n')
            out += c;
    return out;
}

// The JSON text of a value with every double quote removed (a null is "null").
std::string stripped_text(const boost::json::value& value)
{
    // A JSON string "sda" serializes as "\"sda\"" and comes back as sda; the number 1024 stays
    // 1024 and true stays true.
    return korvanex::module::without_double_quotes(boost::json::serialize(value));
}

// An unsigned decimal number: digits only, and it fits.
bool to_uintmax(const std::string& text, uintmax_t& value)
{
    // Only bare decimal digits pass, so "null", "-1", "+5" and " 7" are all refused.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // strtoull never clears errno on its own, so it is cleared first; a value beyond the unsigned
    // long long range then shows up as ERANGE.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    // `value` is written only on success and keeps its old content on every refusal.
    value = parsed;
    return true;
}

// Runs one command; on failure the command and its output are logged.
bool run_logged(const char* signature, const std::string& command, std::string& output)
{
    // Only exit status 0 counts as success; on failure the output is logged unchanged, line feeds
    // and all.
    if (os_snapshot::run_command(command, output) == 0)
        return true;
    KxLogStream(KxLogLvl::Error) << signature << ": command: " << command << std::endl;
    KxLogStream(KxLogLvl::Error) << output << std::endl;
    return false;
}

}  // namespace

KxModuleUniversal::block_device_info::block_device_info() = default;
KxModuleUniversal::block_device_info::~block_device_info() = default;

std::string KxModuleUniversal::get_mountpoint(const std::string& path) const
{
    std::string output;
    // Callers learn of a failure only through the empty string.
    if (!run_logged(kMountpointSignature, os_snapshot::mountpoint_command(path), output))
        return std::string();
    return without_line_feeds(output);
}

std::string KxModuleUniversal::get_block_device(const std::string& mountpoint, bool resolve) const
{
    return get_block_device_from(os_snapshot::kProcMounts, mountpoint, resolve);
}

std::string KxModuleUniversal::get_block_device_from(const std::string& mounts_file, const std::string& mountpoint,
                                                     bool resolve) const
{
    std::string table;
    // The stream is built before the read result is checked; after a failed read the table is just
    // empty and the function returns at once.
    const bool read = kx_utils_common::read_guarded_file(mounts_file, kx_utils_common::kMaxListFileSize, table) ==
                      kx_utils_common::GuardedRead::Read;
    std::istringstream mounts(table);
    if (!read) {
        KxLogStream(KxLogLvl::Error) << kBlockDeviceSignature << ": can't open " << mounts_file << std::endl;
        return std::string();
    }
    // The mount table writes a blank in a path as \040.
    std::string wanted;
    // Only blanks are rewritten: "/mnt/my disk" is looked up as "/mnt/my\040disk".
    for (char c : mountpoint)
        wanted += c == ' ' ? std::string("\\040") : std::string(1, c);

    std::string device;
    bool found = false;
    std::string line;
    // The loop stops at the first line whose second field matches. For "/dev/sda1 /boot ext4 rw 0
    // 0", first is 9 and second is 15, so point is substr(10, 5) = "/boot" and device is
    // "/dev/sda1".
    while (!found && std::getline(mounts, line)) {
        // Fields are split at every single blank: two blanks give an empty field.
        const std::size_t first = line.find(' ');
        if (first == std::string::npos)
            continue;
        const std::size_t second = line.find(' ', first + 1);
        const std::string point = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                     : second - first - 1);
        if (point == wanted) {
            device = line.substr(0, first);
            found = true;
        }
    }
    if (!found) {
        KxLogStream(KxLogLvl::Error) << "Mount point " << mountpoint << " not found in '" << mounts_file << "'"
                                     << std::endl;
        return std::string();
    }
    // Without `resolve` the device is returned exactly as the mount table writes it; with it,
    // realpath's output is returned without line feeds.
    if (!resolve)
        return device;
    std::string output;
    if (!run_logged(kBlockDeviceSignature, os_snapshot::realpath_command(device), output))
        return std::string();
    return without_line_feeds(output);
}

bool KxModuleUniversal::parse_block_device_info(const std::string& json, bool filesystem, block_device_info& info,
                                                const char* signature)
{
    boost::json::value root;
    try {
        root = boost::json::parse(json);
    } catch (const std::bad_alloc& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": json parsing failed: " << e.what() << std::endl;
        return false;
    }
    // Each rejected shape is logged and ends the parse with false; members stored in an earlier
    // pass stay in `info`.
    if (!root.is_object()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return false;
    }
    if (root.as_object().empty()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return false;
    }
    // Only the "blockdevices" member is read. When it is missing, no field of `info` is touched
    // and the result is still true.
    for (const auto& member : root.as_object()) {
        if (member.key() != "blockdevices")
            continue;
        if (!member.value().is_array()) {
            KxLogStream(KxLogLvl::Error) << signature << ": json value is not an array" << std::endl;
            return false;
        }
        const boost::json::array& devices = member.value().as_array();
        if (devices.empty()) {
            KxLogStream(KxLogLvl::Error) << signature << ": array is empty" << std::endl;
            return false;
        }
        if (!devices.front().is_object()) {
            KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
            return false;
        }
        const boost::json::object& device = devices.front().as_object();
        if (device.empty()) {
            KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
            return false;
        }
        // Only the first device counts; its partitions and children do not.
        for (const auto& field : device) {
            const std::string key(field.key());
            const std::string text = stripped_text(field.value());
            // The first pass reads type, name, size and ro, and the second reads the file-system
            // keys; any other key is ignored in either pass.
            if (!filesystem) {
                if (key == "type") {
                    info.type = text;
                } else if (key == "name") {
                    info.name = text;
                } else if (key == "size") {
                    // A size that is not plain digits fails the whole pass, although fields stored
                    // before it in the same object stay set.
                    if (!to_uintmax(text, info.size)) {
                        KxLogStream(KxLogLvl::Error) << signature << ": can't convert " << text << " to uintmax_t"
                                                     << std::endl;
                        return false;
                    }
                } else if (key == "ro") {
                    // Only the literal text true sets ro: false, 0 and "1" all leave it false.
                    info.ro = text == "true";
                }
                continue;
            }
            if (key == "fstype") {
                info.fstype = text;
            } else if (key == "fsver") {
                info.fsver = text;
            } else if (key == "label") {
                info.label = text;
            } else if (key == "uuid") {
                info.uuid = text;
            } else if (key == "fsavail") {
                // A device without a file system has no free space to tell:
                // the field keeps its value and the pass goes on.
                if (!to_uintmax(text, info.fsavail))
                    KxLogStream(KxLogLvl::Error) << signature << ": can't convert " << text << " to uintmax_t"
                                                 << std::endl;
            } else if (key == "mountpoints" && field.value().is_array()) {
                // Unlike the other fields, each mount point keeps its JSON quoting, and a null
                // entry becomes "null". Entries are appended to whatever the vector already holds.
                for (const boost::json::value& point : field.value().as_array())
                    info.mountpoints.push_back(boost::json::serialize(point));
            }
        }
    }
    return true;
}

bool KxModuleUniversal::get_block_device_info(const std::string& device, block_device_info& info) const
{
    // lsblk runs twice, device facts first and then file-system facts, into the same `info`. The
    // first failed run or parse returns false, leaving `info` with whatever the first pass stored.
    for (bool filesystem : {false, true}) {
        std::string output;
        if (!run_logged(kInfoSignature, os_snapshot::lsblk_command(device, filesystem), output))
            return false;
        if (!parse_block_device_info(output, filesystem, info, kInfoSignature))
            return false;
    }
    return true;
}
