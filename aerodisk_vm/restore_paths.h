// The places that a restore writes to: its restore directory, the work files
// in it, and the file of a new volume that receives a restored image. Each
// is checked to be what the run takes it for before anything is written
// there, so that nothing already standing at such a place (a symbolic link
// planted by another user, another volume's file, a directory) is used or
// followed.
#pragma once

#include <string>
#include <vector>

namespace restore_paths {

// Whether no component of `path` is a symbolic link that another user may
// have put there. A link is accepted only in a directory that is owned by
// root or by this process's user and that nobody else may write: only
// those two could have made it. Components that do not exist end the
// walk. False with the reason in `why` otherwise.
bool without_foreign_links(const std::string& path, std::string& why);

// The restore directory `path` as the run's own: a directory (not a link)
// owned by this process's user that nobody else may write, with no foreign
// link among the components above it. With `create`, a missing directory is
// made (mode 0700, its missing parents 0755 less the umask's bits, so that
// group and others never may write them), and one
// that appears at the same moment is judged as any other. False with the
// reason in `why`; what the call made is then removed again (deepest first,
// never a directory that stood there before).
bool own_directory(const std::string& path, bool create, std::string& why);

// A work file of the restore directory (the restored configuration or an
// image): a regular file, never followed through a link. False with the
// reason in `why`.
bool regular_work_file(const std::string& path, std::string& why);

// The file of the run's new volume as the destination of a copy: an
// absolute path without "." or ".." components and without foreign links,
// naming an existing regular file (no link, no directory, no other hard
// link) that is not the file of any of `other_volumes` (their paths as vAIR
// lists them, compared by text and by the file they name). The copy neither
// creates nor follows anything. False with the reason in `why`.
bool usable_copy_destination(const std::string& path, const std::vector<std::string>& other_volumes,
                             std::string& why);

// Whether the file `path` (an existing file, not followed) lies outside the
// restore directory `directory`: neither inside it by its path with every
// link resolved, nor the same file (device and inode) as any file in it
// (the restored images and the configuration, reached through a bind mount
// or another path). False with the reason in `why`.
bool outside_work_directory(const std::string& path, const std::string& directory, std::string& why);

// Where the file system of a storage pool is to be found on this node: the
// sources that name it in the mount table (an NFS share's address), places
// that the node's settings put on it (an RDFS pool's directory), and the
// files of the other volumes that vAIR lists in an ACFS or NFS share, which
// show it by vAIR's word alone.
struct pool_file_system {
    std::vector<std::string> mount_sources;
    std::vector<std::string> places;
    std::vector<std::string> listed_files;
};

// What the mount table and the pool's known places say about a file.
enum class pool_placement {
    // The file lies on a mount that the pool's evidence points at.
    on_pool,
    // Nothing shows where the pool is mounted (a first volume on a share
    // that the node mounts under another spelling, or from a device): the
    // file lies on none of the node's own file systems, nor on a mount at or
    // below one of the node's own places, and that is all that can be known.
    unknown,
    // The file lies on one of the node's own file systems, on a mount other
    // than the one the pool's evidence points at, or cannot be examined.
    refused,
};

// Where the file `path` (an existing file, not followed) lies: a file
// system counts by its mount (the mount id of the Linux mount table), so
// that a bind mount of the node's own directories is told apart as well.
// The file must lie on none of the mounts of `node_places` (those that do
// not exist are passed over). The pool's mounts are those of the entries of
// `mount_table` (the text of /proc/self/mountinfo) whose source is one of
// `pool.mount_sources` (compared without trailing "/"), and those that the
// existing `pool.places` and `pool.listed_files` lie on; when there are
// any, the file must lie on one of them. Unless the mount table or
// `pool.places` show the file's own mount as the pool's, its mount (by the
// mount point that the table gives) must also not lie at or below one of
// `node_places` other than "/". `why` receives the reason of a refusal;
// `seen` what was seen of the file's mount (its mount point and source) for
// the other results.
pool_placement place_on_pool_file_system(const std::string& path, const pool_file_system& pool,
                                         const std::vector<std::string>& node_places,
                                         const std::string& mount_table, std::string& why, std::string& seen);

}  // namespace restore_paths
