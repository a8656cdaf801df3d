// Local restrictions: the administrator of a host lists, one per line, the
// resources whose backup is forbidden there. A line is compared with the
// resource exactly as written; a missing list restricts nothing.
#include "module_framework/kx_module_universal.h"

#include <algorithm>
#include <sstream>

#include <boost/filesystem.hpp>

#include "common/guarded_file.h"
#include "logging/kx_logger.h"

std::vector<std::string> KxModuleUniversal::read_local_restrictions() const {
    std::vector<std::string> restricted;
    const std::string& path = options.restriction_list_path;
    boost::system::error_code ec;
    if (!boost::filesystem::exists(path, ec)) return restricted;

    // Only a regular file of a bounded size is read: a FIFO or a device
    // there would hold the backup for ever. Such a list is unreadable.
    std::string text;
    const auto read = kx_utils_common::read_guarded_file(path, kx_utils_common::kMaxListFileSize, text);
    if (read != kx_utils_common::GuardedRead::Read) {
        std::string why;
        if (read != kx_utils_common::GuardedRead::CannotOpen && read != kx_utils_common::GuardedRead::Missing)
            why = ": " + kx_utils_common::guarded_read_reason(read, kx_utils_common::kMaxListFileSize);
        KxLogStream(KxLogLvl::Error) << "std::vector<std::__cxx11::basic_string<char> > "
                                        "KxModuleUniversal::read_local_restrictions() const: unable to open "
                                     << path << why << std::endl;
        return restricted;
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) restricted.push_back(line);
    return restricted;
}

bool KxModuleUniversal::check_local_restrictions() const {
    const std::vector<std::string> restricted = read_local_restrictions();
    return std::find(restricted.begin(), restricted.end(), options.resource) == restricted.end();
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restricted) const {
    for (const std::string& entry : restricted) {
        if (std::find(resources.begin(), resources.end(), entry) == resources.end()) continue;
        KxLogStream(KxLogLvl::Error)
            << "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
               "const: Unable to backup this resource from ResourceList: "
            << entry << ". Local restriction" << std::endl;
        return false;
    }
    return true;
}
