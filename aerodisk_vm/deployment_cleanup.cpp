// The deletion of a deployment's disks, in this process or in the clean-up
// process of a shutdown (see deployment_cleanup.h).
#include "aerodisk_vm/deployment_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/json.hpp>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/kx_console.h"
#include "common/kx_utils_files.h"
#include "common/process_start.h"
#include "common/program_start.h"
#include "common/process_tree.h"
#include "logging/kx_logger.h"
#include "module_framework/shutdown_deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// A request larger than this is not one that the worker wrote.
constexpr std::size_t kMaxRequestBytes = 16u << 20;
// What the process needs beyond its requests: starting, reading the request.
constexpr long long kProcessStartMs = 5000;
// The worker stops waiting this long before the shutdown's deadline, so that
// it names what stays itself, disk by disk.
constexpr long long kReportMarginMs = 5000;

// Owner of a descriptor.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A close-on-exec pipe whose ends lie above every descriptor that the
// clean-up process is given (0 to 3), so that putting one end in its place
// never overwrites the other.
bool make_pipe(Descriptor& read_end, Descriptor& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fcntl(fds[0], F_DUPFD_CLOEXEC, 10));
    write_end.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    close(fds[0]);
    close(fds[1]);
    return read_end.get() >= 0 && write_end.get() >= 0;
}

// Starts the running image in the clean-up mode with `request_fd` as its
// descriptor 0 and `result_fd` as its descriptor 3; standard output and
// error are /dev/null (the client's output is the run's own). It starts with
// no signal blocked (the worker blocks all), the signals at their default
// actions, and in a session of its own (a process group of its own without
// a controlling terminal), so that a signal that the client sends to the
// run's group does not cut the deletion short, not even while the process
// is being started. -1 when it could not be started.
pid_t spawn_cleanup_process(int request_fd, int result_fd)
{
    const kx_utils_common::ChildDescriptor descriptors[] = {{kCleanupRequestFd, request_fd, nullptr, 0},
                                                            {STDOUT_FILENO, -1, "/dev/null", O_WRONLY},
                                                            {STDERR_FILENO, -1, "/dev/null", O_WRONLY},
                                                            {kCleanupResultFd, result_fd, nullptr, 0}};
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN,
                              SIGTTOU, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal_number);

    std::string name = KX_MODULE_PROGRAM_NAME;
    std::string argument = KX_CLEANUP_PROCESS_ARGUMENT;
    char* argv[] = {&name[0], &argument[0], nullptr};
    kx_utils_common::ChildPlan plan;
    plan.program = KX_RUNNING_IMAGE_PATH;
    plan.argv = argv;
    plan.envp = environ;
    plan.descriptors = descriptors;
    plan.descriptor_count = sizeof descriptors / sizeof descriptors[0];
    plan.close_from = kCleanupResultFd + 1;
    plan.terminal = kx_utils_common::ChildTerminal::NewSession;
    plan.defaults = &defaults;
    return kx_utils_common::start_child(plan);
}

int milliseconds_until(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads the indexes that the clean-up process writes, one a line, until it
// closes its end or `until`; marks them in `deleted`.
void read_deleted(int fd, Clock::time_point until, std::vector<bool>& deleted)
{
    std::string pending;
    for (;;) {
        const int wait = milliseconds_until(until);
        if (wait == 0)
            return;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.empty() || line.size() > 9 || !std::all_of(line.begin(), line.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
                continue;
            const std::size_t index = std::stoul(line);
            if (index < deleted.size())
                deleted[index] = true;
        }
    }
}

// Waits until the process has ended or `until`, then kills it if need be,
// and collects it. The deadline stops watching the process before it is
// collected, so it never signals a process id that is free again.
void end_cleanup_process(pid_t pid, Clock::time_point until)
{
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == pid) {
            ended = true;
            break;
        }
        if (waited < 0 && errno != EINTR)
            break;
        if (milliseconds_until(until) == 0)
            break;
        poll(nullptr, 0, 10);
    }
    if (!ended) {
        KxLogStream(KxLogLvl::Error) << "deployment: the clean-up process " << pid
                                     << " did not end in time; it is killed" << std::endl;
        kx_utils_common::signal_descendant(pid, SIGKILL);
    }
    shutdown_deadline::watch_process(0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The log file of the run: the first file that Info lines reach, or, when
// the logger's settings leave them out, Warning or Error lines; empty when
// none does.
std::string run_log_file()
{
    for (const KxLogLvl::Level level : {KxLogLvl::Info, KxLogLvl::Warning, KxLogLvl::Error})
        for (KxDestination::KxLogger* logger : KxLogStream::receivers(level))
            if (!logger->file_path().empty())
                return logger->file_path();
    return std::string();
}

std::string text_member(const boost::json::object& object, const char* key)
{
    const boost::json::string& text = object.at(key).as_string();
    return std::string(text.data(), text.size());
}

// Made before main: the shutdown's worker uses it and must never wait for a
// first initialisation that the parked main flow began.
ShutdownDiskDeleter g_shutdown_disk_deleter;

ShutdownDiskDeleter& shutdown_disk_deleter()
{
    return g_shutdown_disk_deleter;
}

}  // namespace

std::vector<bool> delete_disks(curlAPI& api, const std::vector<disk_to_create>& disks,
                               const std::function<void(std::size_t)>& deleted)
{
    std::vector<bool> confirmed(disks.size(), false);
    for (std::size_t i = 0; i < disks.size(); ++i) {
        confirmed[i] = api.delete_disk(disks[i]) == 0;
        if (confirmed[i] && deleted)
            deleted(i);
    }
    return confirmed;
}

std::vector<bool> delete_disks_within_bounds(const conf& settings, const std::vector<disk_to_create>& disks,
                                             const std::function<void(std::size_t)>& deleted)
{
    curlAPI api(settings);
    api.bound_every_request(KX_CLEANUP_REQUEST_SECONDS);
    if (api.login() != 0) {
        KxLogStream(KxLogLvl::Error) << "deployment: can't login to url: " << settings.url << std::endl;
        return std::vector<bool>(disks.size(), false);
    }
    return delete_disks(api, disks, deleted);
}

std::string cleanup_request_text(const cleanup_request& request)
{
    boost::json::array disks;
    for (const auto& disk : request.disks)
        disks.push_back(boost::json::object{{"id", disk.id},
                                            {"name", disk.name},
                                            {"pool_type", disk.pool_type},
                                            {"share_id", disk.share_id},
                                            {"abspath", disk.abspath}});
    const conf& settings = request.settings;
    return boost::json::serialize(boost::json::object{{"log_file", request.log_file},
                                                      {"url", settings.url},
                                                      {"username", settings.username},
                                                      {"password", settings.password},
                                                      {"timeout", settings.timeout},
                                                      {"curl_verbose", settings.curl_verbose},
                                                      {"disks", std::move(disks)}});
}

bool read_cleanup_request(const std::string& text, cleanup_request& request)
{
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec || !value.is_object())
        return false;
    try {
        const boost::json::object& object = value.get_object();
        cleanup_request read;
        read.log_file = text_member(object, "log_file");
        read.settings.url = text_member(object, "url");
        read.settings.username = text_member(object, "username");
        read.settings.password = text_member(object, "password");
        read.settings.timeout = boost::json::value_to<int>(object.at("timeout"));
        read.settings.curl_verbose = object.at("curl_verbose").as_bool();
        for (const auto& element : object.at("disks").as_array()) {
            const boost::json::object& d = element.as_object();
            disk_to_create disk;
            disk.id = text_member(d, "id");
            disk.name = text_member(d, "name");
            disk.pool_type = text_member(d, "pool_type");
            disk.share_id = text_member(d, "share_id");
            disk.abspath = text_member(d, "abspath");
            read.disks.push_back(disk);
        }
        request = std::move(read);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool started_as_cleanup_process(int argc, char** argv)
{
    return kx_utils_common::started_by_itself_as(argc, argv, KX_CLEANUP_PROCESS_ARGUMENT,
                                                 {kCleanupRequestFd, kCleanupResultFd});
}

int cleanup_process_main()
{
    std::string text;
    for (;;) {
        char buffer[4096];
        const ssize_t got = read(kCleanupRequestFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return 2;
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxRequestBytes)
            return 2;
    }
    cleanup_request request;
    if (!read_cleanup_request(text, request))
        return 2;

    // The log file alone: the client reads the run's output, not this
    // process's.
    if (request.log_file.empty()) {
        KxLogStream::m_logging_enabled = false;
    } else {
        KxLogStream::set_default_loggers(KxDestination::File(request.log_file));
        KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(request.log_file));
        KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(request.log_file));
    }
    delete_disks_within_bounds(request.settings, request.disks, [](std::size_t index) {
        kx_utils_common::write_all(kCleanupResultFd, std::to_string(index) + "\n");
    });
    return 0;
}

std::vector<bool> delete_disks_in_cleanup_process(const conf& settings, const std::vector<disk_to_create>& disks,
                                                  long long bound_ms)
{
    std::vector<bool> deleted(disks.size(), false);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(0LL, bound_ms));
    cleanup_request request{settings, disks, run_log_file()};
    const std::string text = cleanup_request_text(request);

    Descriptor request_read, request_write, result_read, result_write;
    if (!make_pipe(request_read, request_write) || !make_pipe(result_read, result_write)) {
        KxLogStream(KxLogLvl::Error) << "deployment: unable to make the pipes of the clean-up process: "
                                     << std::strerror(errno) << std::endl;
        return deleted;
    }
    const pid_t pid = spawn_cleanup_process(request_read.get(), result_write.get());
    request_read.reset();
    result_write.reset();
    if (pid <= 0) {
        KxLogStream(KxLogLvl::Error) << "deployment: unable to start the clean-up process" << std::endl;
        return deleted;
    }
    shutdown_deadline::watch_process(pid);
    KxLogStream(KxLogLvl::Info) << "The clean-up process " << pid << " deletes the disks" << std::endl;

    // Never blocks on a pipe that the process does not read.
    fcntl(request_write.get(), F_SETFL, fcntl(request_write.get(), F_GETFL) | O_NONBLOCK);
    kx_console::write_bounded(request_write.get(), text.data(), text.size(), milliseconds_until(until));
    request_write.reset();

    read_deleted(result_read.get(), until, deleted);
    end_cleanup_process(pid, until);
    return deleted;
}

std::vector<bool> delete_disks_after_shutdown(const conf& settings, const std::vector<disk_to_create>& disks)
{
    if (shutdown_disk_deleter())
        return shutdown_disk_deleter()(settings, disks);
    // A login and one request per disk, each bounded, and the start of the
    // process; but never up to the shutdown's deadline.
    long long bound = static_cast<long long>(disks.size() + 1) * KX_CLEANUP_REQUEST_SECONDS * 1000 + kProcessStartMs;
    const long long left = shutdown_deadline::milliseconds_left();
    if (left >= 0)
        bound = std::min(bound, std::max(0LL, left - kReportMarginMs));
    return delete_disks_in_cleanup_process(settings, disks, bound);
}

void set_shutdown_disk_deleter(ShutdownDiskDeleter deleter) { shutdown_disk_deleter() = std::move(deleter); }
