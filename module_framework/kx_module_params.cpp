// Module parameters given with -e: "key:value" items separated by commas.
// The framework consumes the keys it knows (data-mover settings, the restore
// steering keys, the OS-snapshot settings) into its members and keeps every
// other pair for the module in special_params.
#include "module_framework/kx_module_universal.h"

#include <algorithm>

#include <boost/filesystem.hpp>

#include "logging/kx_logger.h"

namespace {

bool is_true_flag(const std::string& value) { return value == "t" || value == "true"; }

// Regular file test that treats a file-system error as "no".
bool is_existing_regular_file(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

// The OS-snapshot size of "snapshot_size" and "lvm_snapshot_size": false
// (with the Error line) when the value does not convert; a size below 1 is
// replaced by the default with a Warning.
bool convert_snapshot_size(const std::string& value, int& size) {
    try {
        size = std::stoi(value);
    } catch (const std::exception&) {
        KxLogStream(KxLogLvl::Error) << "void KxModuleUniversal::parce_param_string(): can't convert " << value
                                     << " to int" << std::endl;
        return false;
    }
    if (size < 1) {
        KxLogStream(KxLogLvl::Warning) << "Wrong OS snaphot size: " << size << ", set to default value: " << 10
                                       << "%" << std::endl;
        size = 10;
    }
    return true;
}

}  // namespace

void KxModuleUniversal::parce_param_string() {
    const std::string& text = options.module_params;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(begin, end - begin);
        begin = end + 1;
        if (item.empty()) continue;

        const std::size_t colon = item.find(':');
        if (colon == std::string::npos || colon + 1 == item.size()) {
            KxLogStream(KxLogLvl::Warning)
                << "void KxModuleUniversal::parce_param_string(): Separator ':' is not found in string: " << item
                << "\n";
            continue;
        }
        const std::string key = item.substr(0, colon);
        const std::string value = item.substr(colon + 1);

        if (key == "kxd_hash_algorithm") {
            hash_algorithm = value;
        } else if (key == "kxd_hash_length") {
            hash_length = std::stoi(value);  // a bad number refuses the command line
        } else if (key == "kxd_block_size") {
            block_size = std::stoi(value);
        } else if (std::find(kxfd_flag_names.begin(), kxfd_flag_names.end(), key) != kxfd_flag_names.end()) {
            kxfd_flags[key] = value;
        } else if (key == "file_list") {
            file_list = is_true_flag(value);
        } else if (key == "numeric_owner") {
            numeric_owner = is_true_flag(value);
        } else if (key == "last") {
            last = (value == "true");
        } else if (key == "tmp_catalog") {
            tmp_catalog = value;
        } else if (key == "without_deployment_restore") {
            if (value == "yes") without_deployment_restore = true;
        } else if (key == "use_snapshot") {
            if (is_true_flag(value)) use_snapshot = true;
        } else if (key == "ignore_errors_snapshot") {
            if (value == "f" || value == "false") ignore_errors_snapshot = false;
        } else if (key == "snapshot_type") {
            if (value == "lvm" || value == "dattobd")
                snapshot_type = value;
            else
                KxLogStream(KxLogLvl::Warning) << "Wrong value of " << "snapshot_type" << ", ignore..." << std::endl;
        } else if (key == "snapshot_size") {
            int size = 0;
            if (convert_snapshot_size(value, size)) snapshot_size = size;
        } else if (key == "lvm_snapshot_size") {
            int size = 0;
            if (convert_snapshot_size(value, size)) {
                snapshot_size = size;
                use_snapshot = true;
                snapshot_type = "lvm";
            }
        } else {
            if (key == "script_before_snapshot" && is_existing_regular_file(value))
                before_snapshot_script = value;
            else if (key == "script_after_snapshot" && is_existing_regular_file(value))
                after_snapshot_script = value;
            else if (key == "script_error_snapshot" && is_existing_regular_file(value))
                error_snapshot_script = value;
            special_params.emplace(key, value);  // the first value of a key wins
        }
    }
    load_custom_module_parameters();
}

bool KxModuleUniversal::find_special_param(const std::string& name, std::string& value) const {
    const auto it = special_params.find(name);
    if (it == special_params.end()) return false;
    value = it->second;
    return !value.empty();
}

bool KxModuleUniversal::has_special_param_passed_from_client(const std::string& name) const {
    return special_params.count(name) > 0;
}

void KxModuleUniversal::load_custom_module_parameters() {}
