// The module configuration file: one "key value" setting per line, "#"
// comments, read into the settings record `config` before every operation
// that touches vAIR.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <cctype>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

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
        config.timeout = std::stoi(line.substr(8));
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

bool KxModuleAeroDiskVm::load_module_config_from(const std::string& path)
{
    try {
        std::ifstream file(path);
        if (!file.is_open()) {
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": unable to open config file: " << path << std::endl;
            return false;
        }
        std::string line;
        unsigned long line_number = 0;
        while (std::getline(file, line)) {
            ++line_number;
            if (apply_module_config_line(line, config) == ModuleConfigLine::Unknown)
                KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": wrong definition in the config file: "
                                               << path << ", line: " << line_number << std::endl;
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": " << e.what() << std::endl;
        return false;
    } catch (const std::ios_base::failure& e) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": " << e.what() << std::endl;
        return false;
    }

    if (config.local_backup_admin.empty()) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": parameter 'local_backup_admin ' is not specified in "
                                     << path << std::endl;
        return false;
    }
    return true;
}
