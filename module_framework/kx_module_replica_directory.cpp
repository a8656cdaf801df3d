// The directory of an ApplyReplica.
//
// The directory given with -d is the client's and may hold anything (work
// sets of backups, a pool's volume files): the data mover would write the
// record's files over whatever stands there under their names, and what its
// listing of the record looks like is the data mover's own. So the run
// makes a directory of its own inside -d (the same file system, so that a
// rename there stays a rename), private and under a name that no earlier or
// parallel run holds: the snapshot is unpacked, the data mover extracts and
// the deployment reads there, and nothing in -d itself is written over. The
// run removes that directory with everything in it when it ends, after a
// success as after a failure: the deployment has copied the images into the
// pools by then, and nothing reads the extracted copies afterwards. A
// shutdown removes it as well; a run that was killed outright leaves it, and
// the next run of the same replica names it.
#include "module_framework/kx_module_universal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/korvanex_common.h"
#include "common/made_directories.h"
#include "logging/kx_logger.h"
#include "module_framework/private_work_directory.h"

namespace {

const char* const kReplicaHead = "The replica is not applied: ";
// What follows the container's stem in the name of the run's directory;
// mkdtemp fills in the six characters.
const char* const kReplicaDirectoryInfix = ".replica.";
constexpr std::size_t kUniqueLength = 6;

std::string replica_directory_prefix(const std::string& stem)
{
    return (stem.empty() ? std::string("replica") : stem) + kReplicaDirectoryInfix;
}

}  // namespace

std::unique_ptr<PrivateWorkDirectory> KxModuleUniversal::make_replica_directory(const std::string& stem)
{
    const std::string& client = options.tmp_operation_directory;
    // A missing -d is made, never writable by others whatever the umask, and
    // stays: the client named it.
    kx_utils_common::MadeDirectories made;
    std::string why;
    if (!made.make(client, kx_utils_common::kMadeParentMode, why)) {
        KxLogStream(KxLogLvl::Error) << kReplicaHead << why << std::endl;
        return nullptr;
    }
    auto own = std::make_unique<PrivateWorkDirectory>(client + "/" + replica_directory_prefix(stem) +
                                                          std::string(kUniqueLength, 'X'),
                                                      *this, "Remove the replica's work directory: ");
    if (own->path().empty()) {
        KxLogStream(KxLogLvl::Error) << kReplicaHead << "can't create a directory of its own below "
                                     << korvanex::as_quoted(client) << ": " << std::strerror(own->error())
                                     << std::endl;
        return nullptr;
    }
    made.keep();
    return own;
}

void KxModuleUniversal::name_replica_directories_left(const std::string& stem, const std::string& own) const
{
    const std::string& client = options.tmp_operation_directory;
    const std::string prefix = replica_directory_prefix(stem);
    DIR* dir = ::opendir(client.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> left;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = client + "/" + name;
        // Only what a run of this program leaves: a directory as mkdtemp
        // made it, of this user and closed to everyone else. Another
        // user's, or one that others may enter, is not called a run's.
        struct stat st {};
        if (path != own && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0)
            left.push_back(path);
    }
    ::closedir(dir);
    std::sort(left.begin(), left.end());
    // Every run of this replica in -d holds the lock that this run holds
    // now: such a directory is no running one's. Whether someone else made
    // it is not known, so it is named, never removed.
    for (const std::string& path : left)
        KxLogStream(KxLogLvl::Warning) << "The directory " << korvanex::as_quoted(path)
                                       << " in the directory given with -d was left by a run of this replica that "
                                       << "was ended before it could remove it; it is not used, and may be removed "
                                       << "with what it holds" << std::endl;
}
