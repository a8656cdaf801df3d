// The data mover's resource-list file: which files go into the archive and
// under which names.
//
//     KXFD file list:
//        /path/on/this/host : name-in-archive
//
// Entries are written in the map's order (ascending bytes of the path).
// Nothing in the format can quote a line break or the " : " separator, so
// entries that would hold them are refused before anything is written; a
// name in the archive must be one path component, because the data mover
// restores each file under its name inside the restore directory.
#include "module_framework/kx_module_universal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/korvanex_common.h"
#include "common/kx_utils_files.h"
#include "logging/kx_logger.h"

namespace {

const char* const kListSignature =
    "bool KxModuleUniversal::add_to_kxfd_list_file(const string&, const std::map<std::__cxx11::basic_string<char>, "
    "std::__cxx11::basic_string<char> >&, bool)";
const char* const kListHeader = "KXFD file list:";
const char* const kRecordMessage = "Adding record to kxfd file list: ";

bool has_line_break(const std::string& text)
{
    return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

// Why an entry cannot be written, or empty when it can.
std::string entry_fault(const std::string& path, const std::string& name)
{
    if (path.empty())
        return "empty path";
    if (has_line_break(path) || has_line_break(name))
        return "line break in the entry";
    if (path.find(" : ") != std::string::npos)
        return "path contains the separator \" : \"";
    if (!KxModuleUniversal::is_single_path_component(name))
        return "name in the archive is not one path component";
    return {};
}

}  // namespace

bool KxModuleUniversal::add_to_kxfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& entries, bool append)
{
    for (const auto& entry : entries) {
        const std::string fault = entry_fault(entry.first, entry.second);
        if (!fault.empty()) {
            KxLogStream(KxLogLvl::Error) << kListSignature << ": refusing the entry " << korvanex::as_quoted(entry.first)
                                         << " : " << korvanex::as_quoted(entry.second) << " (" << fault << ")"
                                         << std::endl;
            return false;
        }
    }

    // The list is a work file in a directory that others may write: a
    // symbolic link there is never followed, and only a regular file is
    // written (what it names is read by the data mover, as root). A file
    // that another user put there (and may still write through) or that has
    // other hard links is not the run's.
    // The data mover reads, as root, every file that the list names: a new
    // list is writable by nobody else, whatever the umask.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (!append && ::ftruncate(fd, 0) != 0)) {
        if (fd >= 0)
            ::close(fd);
        KxLogStream(KxLogLvl::Error) << kListSignature << ": " << "can't create kxfd list file" << std::endl;
        return false;
    }
    bool ok = true;
    if (!append) {
        KxLogStream(KxLogLvl::Info) << kRecordMessage << kListHeader << std::endl;
        ok = kx_utils_common::write_all(fd, std::string(kListHeader) + "\n");
    }
    for (const auto& entry : entries) {
        KxLogStream(KxLogLvl::Info) << kRecordMessage << entry.first << " : " << entry.second << std::endl;
        ok = ok && kx_utils_common::write_all(fd, "   " + entry.first + " : " + entry.second + "\n");
    }
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        KxLogStream(KxLogLvl::Error) << kListSignature << ": can't write kxfd list file " << path << std::endl;
        return false;
    }
    return true;
}
