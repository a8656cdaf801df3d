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
// the next replica into the same -d names it.
#include "module_framework/kx_module_universal.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/korvanex_common.h"
#include "common/made_directories.h"
#include "logging/kx_logger.h"
#include "module_framework/private_work_directory.h"

namespace {

const char* const kReplicaHead = "The replica is not applied: ";
// What follows the container's stem in the name of the run's directory, and
// the six characters that make the name unique.
const char* const kReplicaDirectoryInfix = ".replica";
constexpr std::size_t kUniqueLength = 6;

// The name of the run's directory before its ".XXXXXX": the container's
// stem (else "replica"), cut to what a file name holds, at a character's
// start, so that any container that a backup could make has its replica.
std::string replica_directory_name(const std::string& stem)
{
    std::string name = stem.empty() ? std::string("replica") : stem;
    const std::size_t room =
        NAME_MAX - PrivateWorkDirectory::kAddedToName - std::char_traits<char>::length(kReplicaDirectoryInfix);
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name + kReplicaDirectoryInfix;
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
    auto own = std::make_unique<PrivateWorkDirectory>(client, replica_directory_name(stem), *this,
                                                      "Remove the replica's work directory: ");
    if (own->path().empty()) {
        KxLogStream(KxLogLvl::Error) << kReplicaHead << "can't create a directory of its own below "
                                     << korvanex::as_quoted(client) << ": " << std::strerror(own->error())
                                     << std::endl;
        return nullptr;
    }
    made.keep();
    return own;
}

namespace {

// Whether `name` has the form of a replica's own directory, of any stem,
// under the name it gets once it is locked: a directory that is still being
// made ("STEM.replica-new.XXXXXX") holds nothing of a record yet, and
// whether its owner still runs cannot be told (it may not have locked it
// yet), so it is never named.
bool replica_directory_form(const std::string& name)
{
    const std::string infix = std::string(kReplicaDirectoryInfix) + ".";
    return name.size() > infix.size() + kUniqueLength &&
           name.compare(name.size() - kUniqueLength - infix.size(), infix.size(), infix) == 0;
}

}  // namespace

void KxModuleUniversal::name_replica_directories_left(const std::string& own) const
{
    const std::string& client = options.tmp_operation_directory;
    DIR* dir = ::opendir(client.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> left;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!replica_directory_form(name))
            continue;
        const std::string path = client + "/" + name;
        // Only what a run of this program leaves: a private directory of
        // this user, closed to everyone else. Another user's, or one that
        // others may enter, is not called a run's.
        struct stat st {};
        if (path != own && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0)
            left.push_back(path);
    }
    ::closedir(dir);
    std::sort(left.begin(), left.end());
    // A replica holds the lock of its directory from the moment the
    // directory has its name until it has removed it; the kernel lets it go
    // when a run is killed outright. Only a lock that could be had names a
    // directory; one that is held, or that cannot be looked at, says
    // nothing. Such a directory is named, never removed: what it holds may
    // still be wanted, and whether someone else made it is not known.
    for (const std::string& path : left) {
        if (PrivateWorkDirectory::owner_of(path) != PrivateWorkDirectory::Owner::Gone)
            continue;
        KxLogStream(KxLogLvl::Warning) << "The directory " << korvanex::as_quoted(path)
                                       << " in the directory given with -d was left by a replica run "
                                       << "that was ended before it could remove it; it is not used, and may be "
                                       << "removed with what it holds" << std::endl;
    }
}
