// The run's private directories (private_work_directory.h), and the
// unpacking of the snapshot container of an operation that takes no -d
// (deletion from, and verification in, a client-defined storage) into one:
// made under a unique name in the tasks directory, removed again when the
// operation ends, and removed by the shutdown clean-up when a signal ends
// the run first (the shutdown path runs no destructors). An ApplyReplica
// works in one of its own as well (kx_module_restore_flow.cpp).
#include "module_framework/kx_module_universal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"
#include "module_framework/kx_exit_codes.h"
#include "module_framework/private_work_directory.h"

PrivateWorkDirectory::PrivateWorkDirectory(const std::string& name_template, KxModuleUniversal& module,
                                           const std::string& removal_note)
    : module_(module), removal_note_(removal_note)
{
    std::vector<char> name(name_template.begin(), name_template.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error_ = errno;
        return;
    }
    path_ = name.data();
    // Taken at once: a run that looks for directories left by others takes
    // the lock to tell them from this one.
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int locked = -1;
    while (lock_fd_ >= 0 && (locked = ::flock(lock_fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (lock_fd_ >= 0 && locked != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    // The path is complete before the flag says so: a shutdown that
    // interrupts this sees either no directory or the whole path.
    module_.private_work_directory = path_;
    module_.private_work_directory_set = true;
}

PrivateWorkDirectory::~PrivateWorkDirectory()
{
    if (path_.empty())
        return;
    try {
        if (!removal_note_.empty())
            KxLogStream(KxLogLvl::Info) << removal_note_ << path_ << std::endl;
    } catch (...) {
        // The removal goes on without its line.
    }
    // Unregistered only once removed: a shutdown that interrupts the
    // removal finishes it.
    module_.remove_private_work_directory();
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

unsigned int KxModuleUniversal::run_with_unpacked_snapshot_file(const std::function<unsigned int()>& operation)
{
    static const char* S =
        "unsigned int KxModuleUniversal::run_with_unpacked_snapshot_file(const std::function<unsigned int()>&)";
    if (options.meta_file.empty())
        return operation();

    // Without a temporary operation directory the container would be
    // unpacked right under the file-system root.
    std::unique_ptr<PrivateWorkDirectory> work;
    if (options.tmp_operation_directory.empty()) {
        work = std::make_unique<PrivateWorkDirectory>(std::string(kx_tasks_directory) + "kx_unpack.XXXXXX", *this);
        if (work->path().empty()) {
            KxLogStream(KxLogLvl::Error) << S << ": can't create a directory to unpack the snapshot file into: "
                                         << std::strerror(work->error()) << std::endl;
            KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: " << korvanex::as_quoted(options.meta_file)
                                         << "." << std::endl;
            return kExitSetup;
        }
        options.tmp_operation_directory = work->path();
    }
    unsigned int code = kExitSetup;
    if (unpack_snapshot_file(options.meta_file) != 0)
        KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: " << korvanex::as_quoted(options.meta_file)
                                     << "." << std::endl;
    else
        code = operation();
    if (work)
        options.tmp_operation_directory.clear();
    return code;
}

void KxModuleUniversal::remove_private_work_directory()
{
    if (!private_work_directory_set)
        return;
    boost::system::error_code ec;
    boost::filesystem::remove_all(private_work_directory, ec);
    if (ec)
        KxLogStream(KxLogLvl::Error) << "Unable to remove the directory " << private_work_directory << ": "
                                     << ec.message() << std::endl;
    private_work_directory_set = false;
    private_work_directory.clear();
}
