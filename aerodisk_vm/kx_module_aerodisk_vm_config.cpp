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

// Prefixes every log line of load_module_config_from, so its messages carry the name of
// load_module_config whichever path was loaded.
const char* const kLoadSignature = "virtual bool KxModuleAeroDiskVm::load_module_config()";

bool starts_with(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal, because compare clamps the length to what
    // the text holds, so no bounds check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A switch keeps its value unless the text is a clear yes or no answer.
void apply_switch(const std::string& value, bool& field)
{
    // Trimmed again because curl_verbose is matched without its blank: "curl_verbose yes" leaves "
    // yes", which the answer tests would otherwise see with a leading blank.
    const std::string answer = trim_module_config_line(value);
    if (korvanex_common::is_client_answer_no(answer))
        field = false;
    else if (korvanex_common::is_client_answer_yes(answer))
        field = true;
}

// The message of a "timeout" value that is no int: the setting, the file,
// the line and the value.
std::string timeout_fault(const std::string& path, unsigned long line_number, const std::string& raw_line,
                          const char* what)
{
    // substr(8) drops the eight characters of "timeout " from the trimmed line, so a raw line "
    // timeout\t3x" reports only "3x".
    return std::string("the setting 'timeout' in ") + path + ", line " + std::to_string(line_number) + ", " + what +
           ": " + korvanex::as_quoted(trim_module_config_line(raw_line).substr(8));
}

}  // namespace

std::string trim_module_config_line(const std::string& line)
{
    std::string out;
    bool in_space_run = false;
    for (char c : line) {
        if (c == '\t')
            c = ' ';
        // The cast keeps std::isspace defined for bytes above 127, which are negative as plain
        // char.
        if (std::isspace(static_cast<unsigned char>(c))) {
            // Only the first character of a run is kept, and none at all before the first visible
            // character.
            if (!in_space_run && !out.empty())
                out += c;
            in_space_run = true;
        } else {
            out += c;
            in_space_run = false;
        }
    }
    // A trailing run has left exactly one character, which goes here; a '\r' that getline leaves
    // at the end of a CRLF line is removed the same way.
    if (in_space_run && !out.empty())
        out.pop_back();
    return out;
}

// A key written without a value, such as "url", trims to a line lacking the blank and counts as
// Unknown. A "timeout" value is read by std::stoi, so "30s" gives 30 and "abc" throws to the
// caller.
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
        // 0 and a negative number set no limit on vAIR requests.
        config.timeout = std::stoi(line.substr(8));
    } else if (starts_with(line, "local_backup_admin ")) {
        // 19 is the length of "local_backup_admin "; the name is checked only when used, by
        // local_admin_usable.
        config.local_backup_admin = line.substr(19);
    } else if (starts_with(line, "ardfs_mount_point ")) {
        config.ardfs_mount_point = line.substr(18);
    } else if (starts_with(line, "pool_type ")) {
        const std::string value = line.substr(10);
        // Any other spelling leaves the previous pool_type in place, yet the line still counts as
        // Applied.
        if (value == "rdfs" || value == "RDFS" || value == "network")
            config.pool_type = "rdfs";
        else if (value == "nfs" || value == "NFS" || value == "file")
            config.pool_type = "nfs";
        else if (value == "acfs" || value == "ACFS")
            config.pool_type = "acfs";
    } else if (starts_with(line, "pool_name ")) {
        config.pool_name = line.substr(10);
    } else if (starts_with(line, "curl_verbose")) {
        // Any key that begins with curl_verbose lands here, and its value is whatever follows the
        // first 12 characters.
        apply_switch(line.substr(12), config.curl_verbose);
    } else if (starts_with(line, "ignore_destination_directory ")) {
        apply_switch(line.substr(29), config.ignore_destination_directory);
    } else {
        // Unknown lets the caller warn with the line number while loading goes on.
        return ModuleConfigLine::Unknown;
    }
    return ModuleConfigLine::Applied;
}

bool KxModuleAeroDiskVm::load_module_config() { return load_module_config_from(KX_MODULE_CONFIG_PATH); }

// A name beginning with '-' would be read by ssh as an option; blanks and control characters would
// split or corrupt the command.
bool is_user_name(const std::string& name)
{
    if (name.empty() || name[0] == '-')
        return false;
    for (const unsigned char c : name)
        if (std::isspace(c) || std::iscntrl(c))
            return false;
    return true;
}

bool local_admin_usable(const std::string& name)
{
    if (is_user_name(name))
        return true;
    KxLogStream(KxLogLvl::Error) << "the local administrator account " << korvanex::as_quoted(name)
                                 << " (local_backup_admin) begins with '-' or holds a blank or a control "
                                    "character; ssh would not read it as an account, nothing is run with it"
                                 << std::endl;
    return false;
}

// Settings overwrite the current values of config: keys absent from the file keep theirs, and a
// key given twice ends with its last value. Returns false only when the file cannot be read; a bad
// time-out throws.
bool KxModuleAeroDiskVm::load_module_config_from(const std::string& path)
{
    std::string text;
    const auto outcome = kx_utils_common::read_guarded_file(path, kx_utils_common::kMaxSmallFileSize, text);
    // These two outcomes are logged without a reason; every other outcome except Read adds the
    // text of guarded_read_reason.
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
    // Counts every line, blank and comment lines included, so the number matches the file as seen
    // in an editor.
    unsigned long line_number = 0;
    while (std::getline(file, line)) {
        ++line_number;
        ModuleConfigLine taken = ModuleConfigLine::Skipped;
        // Only the time-out is converted; a value that is no int ends the
        // run with the conversion's exception, whose message names the
        // setting and its place.
        try {
            // The rethrow replaces the bare conversion message with one naming the file, the line
            // and the value.
            taken = apply_module_config_line(line, config);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument(timeout_fault(path, line_number, line, "is no number of seconds"));
        } catch (const std::out_of_range&) {
            throw std::out_of_range(timeout_fault(path, line_number, line, "is out of the range of seconds"));
        }
        if (taken == ModuleConfigLine::Unknown)
            KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": wrong definition in the config file: " << path
                                           << ", line: " << line_number << std::endl;
    }
    // Checked once after all lines, so only the value that stays in effect is reported.
    if (config.timeout < 0)
        KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": timeout " << config.timeout << " in " << path
                                       << " is negative: requests to vAIR have no time limit" << std::endl;
    return true;
}
