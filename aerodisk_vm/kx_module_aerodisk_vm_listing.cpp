// The client check (REST login, platform version and the module's version
// rule) and the listing of the cluster's virtual machines for the client.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <sstream>

#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"

namespace {

// Prefix of the log lines written by check_client.
const char* const kCheckSignature = "virtual int KxModuleAeroDiskVm::check_client(const bool&)";

}  // namespace

// Returns kExitOk, or kExitSetup on any failed step or thrown std::exception; a version missing
// from supported_platform_versions only warns.
int KxModuleAeroDiskVm::check_client(const bool& verbose)
{
    try {
        if (verbose)
            std::cout << get_full_module_version() << std::endl;

        curlAPI api(config);
        // Every later request needs a logged-in client.
        if (api.login() != 0) {
            KxLogStream(KxLogLvl::Error) << kCheckSignature << ": can't login to url: " << config.url << std::endl;
            return kExitSetup;
        }

        std::string text;
        // A failed version request gives kExitSetup without a log line of its own here.
        if (api.version(text) != 0)
            return kExitSetup;

        // An exact string match; "3.8.1 " with a trailing blank counts as unknown.
        const bool known = std::find(supported_platform_versions.begin(), supported_platform_versions.end(),
                                     text) != supported_platform_versions.end();
        if (!known)
            KxLogStream(KxLogLvl::Warning) << kCheckSignature << ": unexpected platform version: " << text << std::endl;
        else if (verbose)
            std::cout << "Aerodisk cluster: " << text << std::endl;

        // Stored before parsing, so the raw text is kept even when parsing fails.
        platform_version_text = text;
        if (parse_aerodisk_version(text, vm_config.platform_version) != 0) {
            KxLogStream(KxLogLvl::Warning) << kCheckSignature << ": can't correctly parse platform version: "
                                           << text << std::endl;
            return kExitSetup;
        }

        const vair_version& v = vm_config.platform_version;
        // Each part is tested alone: 3.8 passes, while 3.9 and 4.0 give kExitSetup.
        if (v.major > 3 || v.minor > 8) {
            KxLogStream(KxLogLvl::Error) << kCheckSignature << ": unsupported platform version: " << text << std::endl;
            return kExitSetup;
        }
        return kExitOk;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kCheckSignature << ": " << e.what() << std::endl;
        return kExitSetup;
    }
}

// Reads three unsigned numbers, each pair split by one non-blank character: "3.8.1" gives 3, 8, 1,
// and text after the patch, as in "3.8.1-rc", is ignored. On failure version is left untouched,
// since it is written only at the end.
int KxModuleAeroDiskVm::parse_aerodisk_version(const std::string& text, vair_version& version)
{
    try {
        std::istringstream in(text);
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t patch = 0;
        char separator = 0;
        // Unsigned reads of the stream accept a leading minus sign and wrap
        // it; a platform version never has one, so a minus counts as no
        // number.
        auto read_number = [&in](std::uint32_t& value) {
            in >> std::ws;
            if (in.peek() == '-')
                return false;
            // A number above the range of std::uint32_t sets failbit and also counts as no number.
            return static_cast<bool>(in >> value);
        };
        if (!read_number(major) || !(in >> separator) || !read_number(minor) || !(in >> separator) ||
            !read_number(patch))
            return 1;
        version.major = major;
        version.minor = minor;
        version.patch = patch;
        return 0;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error)
            << "int KxModuleAeroDiskVm::parse_aerodisk_version(const string&, vair_version&): " << e.what() << std::endl;
        return 1;
    }
}

int KxModuleAeroDiskVm::list_header_labels()
{
    // Column order matches the rows of list_all_resources.
    std::cout << "ID|Name|Alias|Description" << std::endl;
    return kExitOk;
}

int KxModuleAeroDiskVm::list_all_resources()
{
    // Runs the full client check quietly and passes on its exit code unchanged.
    const int checked = check_client(false);
    if (checked != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to run the module on this client. Reason: " << checked << std::endl;
        return checked;
    }

    // A fresh client, logged in again, because check_client keeps no session.
    curlAPI api(config);
    if (api.login() != 0) {
        KxLogStream(KxLogLvl::Error) << "virtual int KxModuleAeroDiskVm::list_all_resources(): can't login to url: "
                                     << config.url << std::endl;
        return kExitSetup;
    }

    std::vector<aerodisk_vm_info> machines;
    if (api.get_VM_list(machines) != 0)
        return kExitSetup;
    // Fields are written as they come, so a '|' inside a name or description shifts the columns;
    // one flush follows all rows.
    for (const auto& vm : machines)
        std::cout << vm.id << "|" << vm.name << "|" << vm.alias << "|" << vm.description << "\n";
    std::cout.flush();
    return kExitOk;
}

int KxModuleAeroDiskVm::list_all_resources_with_header_labels()
{
    // The header is printed even when the listing then fails; only the listing's code is returned.
    list_header_labels();
    return list_all_resources();
}
