// The files of an ApplyReplica in the client's directory.
//
// An ApplyReplica has no restore directory of its own: the data mover
// extracts the record into -d itself, which may hold anything (work sets of
// backups, a pool's volume files). Whatever stands there under the name of
// one of the record's files would be written over, and the module's
// clean-up after a failed deployment would delete it. So the record's file
// names, as the data mover lists them from the record's meta file, must be
// free in -d before the data mover runs; and only what the data mover then
// adds to -d, known by the identity of the file it made, is the run's to
// use and to delete.
#include "module_framework/kx_module_universal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/command_runner.h"
#include "common/korvanex_common.h"
#include "logging/kx_logger.h"

namespace {

const char* const kReplicaHead = "The replica is not applied: ";

// The names of the entries of `directory` (without "." and ".."); false
// when it cannot be read whole.
bool directory_entries(const std::string& directory, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    names.clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const bool read = errno == 0;
    ::closedir(dir);
    return read;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool KxModuleUniversal::listed_file_names(const std::string& listing, std::vector<std::string>& names)
{
    std::vector<std::string> read;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos || blank + 1 == line.size())
            return false;
        const std::string size = line.substr(blank + 1);
        if (!std::all_of(size.begin(), size.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return false;
        const std::string name = line.substr(0, blank);
        if (!is_single_path_component(name))
            return false;
        read.push_back(name);
    }
    names = read;
    return true;
}

bool KxModuleUniversal::replica_destination_free()
{
    const std::string& dir = options.tmp_operation_directory;
    replica_listing_known = false;
    replica_listed_names.clear();
    replica_files_made.clear();

    const std::string cmd = file_listing_command(options.resolved_meta_file);
    std::string output;
    const int status = kx_utils_common::execute_command(cmd, output);
    std::vector<std::string> names;
    // A record without files is no record of a resource: an empty listing
    // shows nothing either.
    if (status == 0 && listed_file_names(output, names) && !names.empty()) {
        replica_listing_known = true;
        replica_listed_names = names;
    } else {
        // A failed look proves nothing either way: the replica is applied
        // as asked, and what it may write over is said.
        KxLogStream(KxLogLvl::Info) << "The data mover's listing of the record cannot be had ("
                                    << (status == 0 ? std::string("no lines of a file name and size")
                                                    : "exit code " + std::to_string(status))
                                    << "), so which entries of " << korvanex::as_quoted(dir)
                                    << " the replica's files would replace is not known; the replica is applied, "
                                    << "and only the files that the data mover adds there are used and removed"
                                    << std::endl;
    }

    bool free = true;
    for (const std::string& name : replica_listed_names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            KxLogStream(KxLogLvl::Error) << kReplicaHead << korvanex::as_quoted(path)
                                         << " already stands in the directory given with -d, where the data mover "
                                         << "would restore the record's file " << korvanex::as_quoted(name)
                                         << " over it" << std::endl;
            free = false;
        } else if (errno != ENOENT) {
            KxLogStream(KxLogLvl::Error) << kReplicaHead << korvanex::as_quoted(path)
                                         << ", where the data mover would restore the record's file "
                                         << korvanex::as_quoted(name)
                                         << ", cannot be examined: " << std::strerror(errno) << std::endl;
            free = false;
        }
    }
    if (!free)
        return false;

    replica_entries_known = directory_entries(dir, replica_entries_before);
    if (!replica_entries_known)
        KxLogStream(KxLogLvl::Info) << "The entries of " << korvanex::as_quoted(dir)
                                    << " cannot be read before the data mover runs: no file there is taken for "
                                    << "the replica's own, none is removed" << std::endl;
    return true;
}

void KxModuleUniversal::note_replica_files()
{
    replica_files_made.clear();
    if (!replica_entries_known)
        return;
    const std::string& dir = options.tmp_operation_directory;
    std::vector<std::string> now;
    if (!directory_entries(dir, now))
        return;
    for (const std::string& name : now) {
        if (contains(replica_entries_before, name) ||
            (replica_listing_known && !contains(replica_listed_names, name)))
            continue;
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0)
            replica_files_made[name] = MadeFile{st.st_dev, st.st_ino};
    }
}

bool KxModuleUniversal::replica_file_made_by_run(const std::string& path, std::string& why) const
{
    const std::string& dir = options.tmp_operation_directory;
    const std::string prefix = dir + "/";
    const std::string name = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
    const auto made = replica_files_made.find(name);
    if (name.empty() || made == replica_files_made.end()) {
        why = korvanex::as_quoted(path) + " is not a file that the data mover restored into " +
              korvanex::as_quoted(dir) + " in this run" +
              (contains(replica_entries_before, name) ? " (it stood there before the run)" : "");
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != made->second.device || st.st_ino != made->second.inode) {
        why = korvanex::as_quoted(path) + " is no longer the file that the data mover restored in this run";
        return false;
    }
    return true;
}
