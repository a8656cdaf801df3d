// A directory that the run makes for itself and removes again.
//
// Made by mkdtemp: mode 0700, under a name that no earlier or parallel run
// holds, so nothing that stood there before is used, written over or
// removed. When the owner goes, by any road out (a failure, a success, an
// exception), the directory is removed with everything in it. While it
// exists its path is registered with the module: a shutdown, which runs no
// destructors, removes it, and the shutdown's deadline names it
// (KxModuleUniversal::directories_removed_at_shutdown).
//
// While the owner lives it holds an exclusive flock(2) on the directory
// itself (on a descriptor that no child inherits). The kernel lets it go
// however the run ends, kill -9 included, so a later run that can take the
// lock knows that no running program uses the directory
// (KxModuleUniversal::name_replica_directories_left).
#pragma once

#include <string>

class KxModuleUniversal;

class PrivateWorkDirectory {
public:
    // `name_template` ends in "XXXXXX"; `removal_note`, when not empty, is
    // logged (Info) with the path before the removal.
    PrivateWorkDirectory(const std::string& name_template, KxModuleUniversal& module,
                         const std::string& removal_note = std::string());
    ~PrivateWorkDirectory();
    PrivateWorkDirectory(const PrivateWorkDirectory&) = delete;
    PrivateWorkDirectory& operator=(const PrivateWorkDirectory&) = delete;

    // Empty when the directory could not be made; error() then says why.
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    KxModuleUniversal& module_;
    std::string path_;
    std::string removal_note_;
    int error_ = 0;
    int lock_fd_ = -1;
};
