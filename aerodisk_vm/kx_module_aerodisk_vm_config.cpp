// The module configuration file: one "key value" setting per line, "#"
// comments, read into the settings record `config` before every operation
// that touches vAIR.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "logging/kx_logger.h"

namespace {

const char* const kLoadSignature = "virtual bool KxModuleAeroDiskVm::load_module_config()";

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A switch keeps its value unless the text is a clear yes or no answer.
void apply_switch(const std::string& value, bool& field)
{
    const std::string answer = trim_module_config_line(value);
    if (korvanex_common::is_client_answer_no(answer))
        field = false;
    else if (korvanex_common::is_client_answer_yes(answer))
        field = true;
}

}  // namespace

std::string trim_module_config_line(const std::string& line)
{
    std::string out;
    bool in_space_run = false;
    for (char c : line) {
        if (c == '\t')
            c = ' ';
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!in_space_run && !out.empty())
                out += c;
            in_space_run = true;
        } else {
            out += c;
            in_space_run = false;
        }
    }
    if (in_space_run && !out.empty())
        out.pop_back();
    return out;
}

ModuleConfigLine apply_module_config_line(const std::string& raw_line, conf& config)
{
    const std::string line = trim_module_config_line(raw_line);
    if (line.empty() || line[0] == '#')
        return ModuleConfigLine::Skipped;

    // Tested in this order; the first matching key decides.
    if (starts_with(line, "url ")) {
        std::string value = line.substr(4);
        if (!value.empty() && value.back() == '/')
            value.pop_back();
        config.url = value;
    } else if (starts_with(line, "username ")) {
        config.username = line.substr(9);
    } else if (starts_with(line, "password ")) {
        config.password = line.substr(9);
    } else if (starts_with(line, "timeout ")) {
        const int seconds = std::stoi(line.substr(8));
        // 0 means no limit; a negative number is no number of seconds and
        // ends the run as a value that is no number does.
        if (seconds < 0)
            throw std::invalid_argument("timeout: a negative number of seconds: " + std::to_string(seconds));
        config.timeout = seconds;
    } else if (starts_with(line, "local_backup_admin ")) {
        config.local_backup_admin = line.substr(19);
    } else if (starts_with(line, "ardfs_mount_point ")) {
        config.ardfs_mount_point = line.substr(18);
    } else if (starts_with(line, "pool_type ")) {
        const std::string value = line.substr(10);
        if (value == "rdfs" || value == "RDFS" || value == "network")
            config.pool_type = "rdfs";
        else if (value == "nfs" || value == "NFS" || value == "file")
            config.pool_type = "nfs";
        else if (value == "acfs" || value == "ACFS")
            config.pool_type = "acfs";
    } else if (starts_with(line, "pool_name ")) {
        config.pool_name = line.substr(10);
    } else if (starts_with(line, "curl_verbose")) {
        apply_switch(line.substr(12), config.curl_verbose);
    } else if (starts_with(line, "ignore_destination_directory ")) {
        apply_switch(line.substr(29), config.ignore_destination_directory);
    } else {
        return ModuleConfigLine::Unknown;
    }
    return ModuleConfigLine::Applied;
}

bool KxModuleAeroDiskVm::load_module_config() { return load_module_config_from(KX_MODULE_CONFIG_PATH); }

bool is_user_name(const std::string& name)
{
    if (name.empty() || name[0] == '-')
        return false;
    for (const unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool KxModuleAeroDiskVm::load_module_config_from(const std::string& path)
{
    std::string text;
    const auto outcome = kx_utils_common::read_guarded_file(path, kx_utils_common::kMaxSmallFileSize, text);
    if (outcome == kx_utils_common::GuardedRead::Missing || outcome == kx_utils_common::GuardedRead::CannotOpen) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": unable to open config file: " << path << std::endl;
        return false;
    }
    if (outcome != kx_utils_common::GuardedRead::Read) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": unable to open config file: " << path << ": "
                                     << kx_utils_common::guarded_read_reason(outcome, kx_utils_common::kMaxSmallFileSize)
                                     << std::endl;
        return false;
    }

    std::istringstream file(text);
    std::string line;
    unsigned long line_number = 0;
    while (std::getline(file, line)) {
        ++line_number;
        if (apply_module_config_line(line, config) == ModuleConfigLine::Unknown)
            KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": wrong definition in the config file: " << path
                                           << ", line: " << line_number << std::endl;
    }

    if (config.local_backup_admin.empty()) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": parameter 'local_backup_admin ' is not specified in "
                                     << path << std::endl;
        return false;
    }
    // The account becomes an ssh login and the user of a libvirt URI: a
    // value that those programs could read as an option or as more than a
    // user is refused.
    if (!is_user_name(config.local_backup_admin)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": parameter 'local_backup_admin ' in " << path
                                     << " is not a user name (letters, digits, '-', '_', '.', not beginning with "
                                        "'-'): "
                                     << korvanex::as_quoted(config.local_backup_admin) << std::endl;
        return false;
    }
    return true;
}
