#include "common/command_runner.h"
#include "common/group_watcher.h"
#include "common/machine_identity.h"
#include "common/process_start.h"
#include "common/process_tree.h"

#include "common/kx_sleep.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace utils_common_test {

using kx_utils_common::execute_command;

namespace {

// A shell started by the test; `ready` holds the first lines it prints,
// which the script prints once its own children are started.
struct Child {
    pid_t pid = -1;
    std::string ready;
};

Child start(const std::string& script, int ready_lines = 1) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char> text(script.begin(), script.end());
    text.push_back('\0');
    char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, text.data(), nullptr};
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char ch;
    while (ready_lines > 0 && read(fds[0], &ch, 1) == 1) {
        child.ready += ch;
        if (ch == '\n') --ready_lines;
    }
    close(fds[0]);
    return child;
}

int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

bool exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The grace second of synchronous_terminate runs `during_grace` instead of sleeping.
struct GraceSleep {
    explicit GraceSleep(std::function<void()> during_grace = [] {}) {
        korvanex_common::set_sleep_function([during_grace](unsigned) { during_grace(); });
    }
    ~GraceSleep() { korvanex_common::set_sleep_function(nullptr); }
};

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : text + "\n") {
        if (ch == ' ' || ch == '\n') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    return out;
}

}  // namespace

TEST(ExecuteCommand, StatusAndAppendedOutput)
{
    struct Case { std::string command; int status; std::string output; };
    const Case cases[] = {
        {"true", 0, ""},
        {"printf 'abc'; exit 3", 3, "abc"},
        {"{ echo out; echo err >&2; }", 0, "out\nerr\n"},  // standard error is joined
        {"printf 'ab\\000cd\\nef\\n'", 0, "abef\n"},  // a zero byte ends its piece
        {"kill -9 $$", 128 + 9, ""},                  // killed: a failure, never 0
        {"kill -TERM $$", 128 + 15, ""},
        {"exit 1", 1, ""},
    };
    for (const auto& c : cases) {
        std::string output = "before|";
        EXPECT_EQ(execute_command(c.command, output), c.status) << c.command;
        EXPECT_EQ(output, "before|" + c.output) << c.command;
    }
}

TEST(ExecuteCommand, LongLinesArriveWhole)
{
    std::string output;
    ASSERT_EQ(execute_command("head -c 3000 /dev/zero | tr '\\0' x; echo; echo tail", output), 0);
    EXPECT_EQ(output, std::string(3000, 'x') + "\ntail\n");
}

TEST(ExecuteCommand, CommandStartsWithNoSignalsBlocked)
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    std::string output;
    const int status = execute_command("kill -TERM $$; echo survived", output);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(output, "");
}

// A command that outlives its time limit is ended with what it started,
// and counts as ended by a signal; one within its limit is not touched.
TEST(ExecuteCommand, TimeLimitEndsTheCommandsTree)
{
    std::string output;
    EXPECT_EQ(execute_command("echo quick; exit 3", output, std::chrono::milliseconds(5000)), 3);
    EXPECT_EQ(output, "quick\n");
    output.clear();
    const auto begin = std::chrono::steady_clock::now();
    const int status = execute_command("echo begun; sleep 30 & wait", output, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_GE(status, 128);
    EXPECT_EQ(output, "begun\n");
}

// A signal to the client's process group never reaches a command: the
// shell leads a session of its own (no controlling terminal), reads
// /dev/null, and the data mover's form keeps this session in a group of its
// own.
TEST(ExecuteCommand, CommandRunsApartFromTheClientsGroupAndTerminal)
{
    std::string output;
    // Fields 6 and 7 of /proc/PID/stat: session and controlling terminal.
    ASSERT_EQ(execute_command("echo $$; cut -d' ' -f5,6,7 /proc/$$/stat; readlink /proc/$$/fd/0", output), 0);
    std::istringstream lines(output);
    long shell = 0, group = 0, session = 0, terminal = -1;
    std::string input;
    lines >> shell >> group >> session >> terminal >> input;
    EXPECT_EQ(session, shell);
    EXPECT_EQ(group, shell);
    EXPECT_EQ(terminal, 0);
    EXPECT_EQ(input, "/dev/null");

    pid_t pid = -1;
    int fd = -1;
    ASSERT_TRUE(kx_utils_common::start_shell("cut -d' ' -f5,6 /proc/$$/stat; echo $$", pid, fd, kx_utils_common::ChildTerminal::OwnGroup));
    char buffer[256];
    std::string text;
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // The watcher of the group, as the data mover's runner ends and
    // collects it.
    kx_utils_common::end_children_except({});
    kx_utils_common::reap_adopted_orphans({});
    std::istringstream own(text);
    long own_group = 0, own_session = 0, own_shell = 0;
    own >> own_group >> own_session >> own_shell;
    EXPECT_EQ(own_group, own_shell);
    EXPECT_EQ(own_session, getsid(0));
}

namespace {

// What the open descriptors of process `pid` name: number -> link text
// ("/dev/null", "pipe:[...]", "socket:[...]").
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> found;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[512];
        const ssize_t length = readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0) found[std::atoi(entry->d_name)] = std::string(target, static_cast<std::size_t>(length));
    }
    closedir(listing);
    return found;
}

std::string command_name(pid_t pid) {
    char name[64] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return "";
    if (fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
    fclose(file);
    std::string text = name;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// A command gets what was made for it and nothing else: /dev/null to read,
// the capture pipe as its standard output and error (never the client's
// streams, which it would hold open after a kill -9 of the program), and
// none of the program's other descriptors, not even those that the program
// or a library of it opened without close-on-exec (a socket, a pipe).
TEST(ExecuteCommand, CommandGetsOnlyTheDescriptorsMadeForIt)
{
    int leaked_pipe[2];
    int leaked_pair[2];
    ASSERT_EQ(pipe(leaked_pipe), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, leaked_pair), 0);
    const int leaked_high = fcntl(leaked_pair[0], F_DUPFD, 50);
    ASSERT_GE(leaked_high, 50);
    for (const auto terminal : {kx_utils_common::ChildTerminal::NewSession, kx_utils_common::ChildTerminal::OwnGroup}) {
        SCOPED_TRACE(terminal == kx_utils_common::ChildTerminal::NewSession ? "NewSession" : "OwnGroup");
        pid_t pid = -1;
        int fd = -1;
        ASSERT_TRUE(kx_utils_common::start_shell("exec sleep 30", pid, fd, terminal));
        for (int i = 0; i < 1000 && command_name(pid) != "sleep"; ++i) usleep(5000);
        ASSERT_EQ(command_name(pid), "sleep");
        const std::map<int, std::string> planned = {
            {0, "/dev/null"}, {1, descriptors_of(getpid()).at(fd)}, {2, descriptors_of(getpid()).at(fd)}};
        // Right after the exec the dynamic loader holds a library open for a
        // moment; a descriptor handed on by the program stays for good.
        std::map<int, std::string> seen = descriptors_of(pid);
        for (int i = 0; i < 400 && seen != planned; ++i) {
            usleep(5000);
            seen = descriptors_of(pid);
        }
        EXPECT_EQ(seen, planned);
        kill(pid, SIGKILL);
        close(fd);
        wait_for(pid);
        kx_utils_common::end_children_except({});
        kx_utils_common::reap_adopted_orphans({});
    }
    for (int leaked : {leaked_pipe[0], leaked_pipe[1], leaked_pair[0], leaked_pair[1], leaked_high}) close(leaked);
}

// A signal that the client sends to the program's whole group never reaches
// a command, not even in the moment while it is being started (when the
// child still stands in the program's group). The program here is a
// process of the test in a group of its own, which catches SIGTERM, starts
// commands of both forms and sends its group SIGTERM all the while.
TEST(ExecuteCommand, GroupSignalsWhileCommandsStartNeverReachThem)
{
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        setpgid(0, 0);
        struct sigaction caught {};
        caught.sa_handler = [](int) {};
        sigaction(SIGTERM, &caught, nullptr);
        std::atomic<bool> done{false};
        std::thread storm([&done] {
            while (!done)
                kill(0, SIGTERM);
        });
        int ended_by_the_storm = 0;
        for (int i = 0; i < 200; ++i) {
            std::string output;
            if (execute_command("exit 0", output) != 0)
                ++ended_by_the_storm;
            pid_t pid = -1;
            int fd = -1;
            if (!kx_utils_common::start_shell("exit 0", pid, fd, kx_utils_common::ChildTerminal::OwnGroup)) {
                ++ended_by_the_storm;
                continue;
            }
            close(fd);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++ended_by_the_storm;
        }
        done = true;
        storm.join();
        _exit(std::min(ended_by_the_storm, 100));
    }
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "commands ended by a signal meant for the program's group";
}

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Field `n` (1: the id) of /proc/PID/stat; the fields after the name.
long stat_field(pid_t pid, int n) {
    const std::string line = file_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n; ++i) rest >> field;
    return std::stol(field);
}

bool has_no_child() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

}  // namespace

// The watcher beside a command in a group of its own is the test program
// run again as kx_group_watch, a child of the program in the command's
// group: ps names it so, it holds nothing of the program's (only /dev/null,
// the watch pipe and the command's process descriptor), it outlives a
// SIGHUP and a SIGTERM, and it ends by itself once the command has ended
// (and nothing else of its group runs), or is ended and collected with
// end_watcher.
TEST(StartChild, TheWatcherOfAGroupIsNamedAndHoldsOnlyItsOwn)
{
    pid_t pid = -1, watcher = 0;
    int fd = -1;
    ASSERT_TRUE(kx_utils_common::start_shell("exec sleep 60", pid, fd, kx_utils_common::ChildTerminal::OwnGroup,
                                             &watcher));
    close(fd);
    ASSERT_GT(watcher, 0);
    // The start returns as soon as the watcher's exec lets go of the
    // program's memory, which the kernel does before the new image's
    // arguments are in place (its command line reads empty then); the name
    // is given by the new image's first code, so that is what is waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string comm = "/proc/" + std::to_string(watcher) + "/comm";
    while (file_text(comm) != "kx_group_watch\n" && std::chrono::steady_clock::now() < deadline)
        usleep(10 * 1000);
    EXPECT_EQ(file_text(comm), "kx_group_watch\n");
    EXPECT_EQ(file_text("/proc/" + std::to_string(watcher) + "/cmdline"), std::string("kx_group_watch") + '\0');
    EXPECT_EQ(stat_field(watcher, 4), getpid());  // its parent
    EXPECT_EQ(stat_field(watcher, 5), pid);       // its process group
    const std::map<int, std::string> held = descriptors_of(watcher);
    ASSERT_EQ(held.size(), 5u) << testing::PrintToString(held);
    for (int fd_number = 0; fd_number <= 2; ++fd_number) EXPECT_EQ(held.at(fd_number), "/dev/null");
    EXPECT_EQ(held.at(3).rfind("pipe:", 0), 0u) << held.at(3);
    EXPECT_NE(held.at(4).find("pidfd"), std::string::npos) << held.at(4);
    const std::string status_text = file_text("/proc/" + std::to_string(watcher) + "/status");
    const unsigned long long ignored = std::stoull(status_text.substr(status_text.find("SigIgn:") + 7), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGHUP - 1)));
    EXPECT_TRUE(ignored & (1ull << (SIGTERM - 1)));

    kill(pid, SIGKILL);
    wait_for(pid);
    const int status = wait_for(watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_TRUE(kx_utils_common::start_shell("exec sleep 60", pid, fd, kx_utils_common::ChildTerminal::OwnGroup,
                                             &watcher));
    close(fd);
    ASSERT_GT(watcher, 0);
    kill(pid, SIGKILL);
    wait_for(pid);
    kx_utils_common::end_watcher(watcher);
    EXPECT_EQ(waitpid(watcher, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A shell ended by a signal (the program's shutdown, or anyone) may leave
// its command running in its group: the watcher then stays until nothing
// else of the group runs, so that a kill -9 of the program meanwhile still
// ends the command.
TEST(StartChild, TheWatcherStaysWhileTheGroupOfAShellEndedByASignalRuns)
{
    pid_t pid = -1, watcher = 0;
    int fd = -1;
    ASSERT_TRUE(kx_utils_common::start_shell("sleep 60 & echo $!; wait", pid, fd,
                                             kx_utils_common::ChildTerminal::OwnGroup, &watcher));
    ASSERT_GT(watcher, 0);
    std::string text;
    char buffer[64];
    ssize_t got = 0;
    while (text.find('\n') == std::string::npos && (got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    const pid_t command = static_cast<pid_t>(std::atol(text.c_str()));
    ASSERT_GT(command, 1) << text;
    EXPECT_EQ(stat_field(command, 5), pid);  // in the shell's group

    // The shell is killed and left uncollected, as the program leaves it
    // while its shutdown goes on.
    kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    auto watcher_running = [watcher] {
        const std::string line = file_text("/proc/" + std::to_string(watcher) + "/stat");
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
    };
    usleep(300 * 1000);
    EXPECT_TRUE(watcher_running()) << "the watcher left a group whose command runs on";

    // Once nothing else of the group runs, the watcher ends by itself.
    kill(command, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t collected = 0;
    while ((collected = waitpid(watcher, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(10 * 1000);
    if (collected == 0)
        kx_utils_common::end_watcher(watcher);
    EXPECT_EQ(collected, watcher) << "the watcher stayed after the group had ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    wait_for(pid);
}

// A child that cannot run its command (no such program, a descriptor that
// cannot be opened) is reported as not started, and nothing of it is left:
// neither the child nor the watcher of its group, which was made before the
// command's exec failed. The program here is a process of the test, so that
// no other child of the test's process counts.
TEST(StartChild, AFailedStartLeavesNothing)
{
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        int faults = 0;
        char missing[] = "/nonexistent/kx-no-such-program";
        char* argv[] = {missing, nullptr};
        const kx_utils_common::ChildDescriptor unopenable[] = {
            {STDIN_FILENO, -1, "/nonexistent/kx-no-such-file", O_RDONLY}};
        for (auto terminal : {kx_utils_common::ChildTerminal::NewSession, kx_utils_common::ChildTerminal::OwnGroup}) {
            for (bool bad_descriptor : {false, true}) {
                kx_utils_common::ChildPlan plan;
                plan.program = bad_descriptor ? "/bin/true" : missing;
                plan.argv = argv;
                plan.envp = environ;
                plan.terminal = terminal;
                if (bad_descriptor) {
                    plan.descriptors = unopenable;
                    plan.descriptor_count = 1;
                }
                errno = 0;
                if (kx_utils_common::start_child(plan) != -1 || errno != ENOENT) faults |= 1;
                if (!has_no_child()) {
                    faults |= 2;
                    while (waitpid(-1, nullptr, 0) > 0) {
                    }
                }
            }
        }
        _exit(faults);
    }
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a failed start was reported as a start";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a failed start left a child of the program";
}

TEST(ProcessControl, ChildListingHoldsOnlyDirectChildren)
{
    // outer sh -> sleep, sleep, inner sh -> sleep. Both shells report the
    // ids of their children, so every listing is compared with known ids.
    Child tree = start("sleep 60 & a=$!; sleep 60 & b=$!;"
                       " sh -c 'sleep 60 & l=$!; echo inner $l; wait' & c=$!;"
                       " echo outer $a $b $c; wait",
                       2);
    auto outer = words(tree.ready.substr(tree.ready.find("outer")));
    auto inner = words(tree.ready.substr(tree.ready.find("inner")));
    ASSERT_GE(outer.size(), 4u) << tree.ready;
    ASSERT_GE(inner.size(), 2u) << tree.ready;
    const std::vector<std::string> children(outer.begin() + 1, outer.begin() + 4);
    const std::string inner_shell = outer[3], leaf = inner[1];

    auto listing_of = [](const std::string& pid, int& status) {
        std::string listing;
        status = execute_command(kx_utils_common::child_listing_command(std::stoi(pid)), listing);
        auto ids = words(listing);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    auto sorted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
    int status = -1;
    ASSERT_EQ(listing_of(leaf, status), std::vector<std::string>{});  // a childless pid lists nothing
    EXPECT_NE(status, 0);
    EXPECT_EQ(listing_of(std::to_string(tree.pid), status), sorted(children));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing_of(inner_shell, status), std::vector<std::string>{leaf});
    EXPECT_EQ(status, 0);

    GraceSleep grace;
    kx_utils_common::kill_childs(tree.pid);
    const int tree_status = wait_for(tree.pid);
    EXPECT_TRUE(WIFEXITED(tree_status)) << "the parent itself is not signalled";
    for (const auto& pid : {children[0], children[1], children[2], leaf})
        EXPECT_FALSE(exists(std::stoi(pid))) << pid;
}

TEST(ProcessControl, ProtectedPidsAreNeverSignalled)
{
    // Signal 0 only probes, so a missing guard would show as success here
    // without harming anything.
    for (int pid : {-1, -100, 1, static_cast<int>(getpid())}) {
        EXPECT_FALSE(kx_utils_common::send_signal(pid, 0)) << pid;
    }
    EXPECT_TRUE(kx_utils_common::send_signal(0, SIGTERM));
    EXPECT_FALSE(kx_utils_common::synchronous_terminate(0));
    EXPECT_FALSE(kx_utils_common::synchronous_terminate(1));
    const int self = getpid();
    EXPECT_FALSE(kx_utils_common::synchronous_terminate(self));

}

TEST(ProcessControl, KillChildsOfThisProgramTargetsItsChildrenButNotItsOwnListing)
{
    // The listing's own shell is a child of this program while it runs and
    // has ended when the listing is read: it is never visited, so no line
    // about a vanished process appears. This program itself survives.
    GraceSleep grace;
    for (bool with_child : {false, true}) {
        SCOPED_TRACE(with_child ? "one child" : "no child");
        Child child;
        if (with_child) child = start("echo; exec sleep 60");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        kx_utils_common::kill_childs(getpid());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Error terminate PID"), std::string::npos) << out;
        EXPECT_EQ(err.find("does not exist"), std::string::npos) << err;
        EXPECT_EQ(out.find("terminated: " + std::to_string(getpid())), std::string::npos) << out;
        if (with_child) {
            EXPECT_NE(out.find("PID was terminated: " + std::to_string(child.pid) + "\n"), std::string::npos) << out;
            const int status = wait_for(child.pid);
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        }
    }
}

TEST(ProcessControl, SendSignal)
{
    Child child = start("echo; exec sleep 60");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(kx_utils_common::send_signal(child.pid, SIGTERM));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sent signal 15 to the process: " + std::to_string(child.pid) + "\n");
    const int status = wait_for(child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // Reaped, so the id no longer exists: false and silent.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(kx_utils_common::send_signal(child.pid, SIGTERM));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProcessControl, SynchronousTerminate)
{
    {   // ignores SIGTERM: SIGKILL after the grace second
        GraceSleep grace;
        Child child = start("trap '' TERM; echo; exec sleep 60");
        EXPECT_TRUE(kx_utils_common::synchronous_terminate(child.pid));
        const int status = wait_for(child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    {   // ends on SIGTERM and is gone by the end of the grace second: no SIGKILL needed
        Child child = start("echo; exec sleep 60");
        int status = 0;
        bool collected = false;
        GraceSleep grace([&] {
            status = wait_for(child.pid);
            collected = true;
        });
        testing::internal::CaptureStderr();
        EXPECT_TRUE(kx_utils_common::synchronous_terminate(child.pid));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Process with pid:" + std::to_string(child.pid) + " exited\n");
        // A child that ended before the first probe leaves no grace second.
        if (!collected) status = wait_for(child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    {   // does not exist
        Child child = start("echo");
        wait_for(child.pid);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        kx_utils_common::kill_childs(child.pid);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error terminate PID: " + std::to_string(child.pid) + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Process with pid:" + std::to_string(child.pid) + " does not exist\n");
    }
}

namespace {

// A process that is not below this program: a shell starts it in the
// background and ends, so it is adopted by init. Its id is what a peer
// might print.
pid_t start_stranger() {
    Child starter = start("sleep 60 </dev/null >/dev/null 2>&1 & echo $!");
    wait_for(starter.pid);
    return std::stoi(starter.ready);
}

void wait_until_ended(pid_t pid) {
    while (kx_utils_common::process_state(pid) == kx_utils_common::ProcessState::Running) usleep(1000);
}

}  // namespace

TEST(ProcessControl, OnlyDescendantsOfThisProgramAreSignalled)
{
    const pid_t stranger = start_stranger();
    Child child = start("sleep 60 </dev/null >/dev/null 2>&1 & echo $!; wait");
    const pid_t grandchild = std::stoi(child.ready);
    EXPECT_TRUE(kx_utils_common::is_descendant(child.pid));
    EXPECT_TRUE(kx_utils_common::is_descendant(grandchild));
    for (int pid : {static_cast<int>(stranger), static_cast<int>(getpid()), 1, 0, -1})
        EXPECT_FALSE(kx_utils_common::is_descendant(pid)) << pid;

    bool slept = false;
    GraceSleep grace([&] { slept = true; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kx_utils_common::send_signal(stranger, SIGTERM));
    EXPECT_FALSE(kx_utils_common::synchronous_terminate(stranger));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string s = std::to_string(stranger);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Refused to send signal 15 to the process: " + s + ", which is not a descendant of this program\n"
              "Refused to terminate the process: " + s + ", which is not a descendant of this program\n");
    EXPECT_FALSE(slept);
    EXPECT_EQ(kx_utils_common::process_state(stranger), kx_utils_common::ProcessState::Running);
    kill(stranger, SIGKILL);

    // A descendant deeper down is reached.
    EXPECT_TRUE(kx_utils_common::synchronous_terminate(grandchild));
    wait_for(child.pid);
}

TEST(ProcessControl, AZombieCountsAsEnded)
{
    using kx_utils_common::ProcessState;
    {   // ended before anything was sent: no signal, no grace second
        Child child = start("echo");
        wait_until_ended(child.pid);
        EXPECT_EQ(kx_utils_common::process_state(child.pid), ProcessState::Ended);
        bool slept = false;
        GraceSleep grace([&] { slept = true; });
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(kx_utils_common::synchronous_terminate(child.pid));
        EXPECT_FALSE(kx_utils_common::send_signal(child.pid, SIGTERM));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Process with pid:" + std::to_string(child.pid) + " does not exist\n");
        EXPECT_FALSE(slept);
        wait_for(child.pid);
        EXPECT_EQ(kx_utils_common::process_state(child.pid), ProcessState::Gone);
    }
    {   // ends on SIGTERM and is not collected during the grace second: no SIGKILL
        Child child = start("echo; exec sleep 60");
        GraceSleep grace([&] { wait_until_ended(child.pid); });
        testing::internal::CaptureStderr();
        EXPECT_TRUE(kx_utils_common::synchronous_terminate(child.pid));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Process with pid:" + std::to_string(child.pid) + " exited\n");
        const int status = wait_for(child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

TEST(ProcessControl, StatFieldsAreReadPastANameOfBlanksAndParentheses)
{
    // A child in a group of its own, named so that only the last ')' ends
    // its name; once ended by SIGTERM and not yet collected, its exit code
    // (field 52) tells the signal.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_NAME, "a) b (c) d", 0, 0, 0);
        close(ready[0]);
        close(ready[1]);
        for (;;) pause();
    }
    // A failed check leaves no child behind.
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaped{child};
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0);  // the child has named itself
    close(ready[0]);
    long long fields[49] = {};
    char state = 0;
    ASSERT_EQ(kx_utils_common::read_proc_stat_fields(child, state, fields, 49), 49);
    EXPECT_TRUE(state == 'S' || state == 'R') << state;
    EXPECT_EQ(fields[0], getpid());  // field 4, the parent
    EXPECT_EQ(fields[1], child);     // field 5, the process group
    EXPECT_EQ(fields[48], 0);        // field 52, no exit code yet
    EXPECT_TRUE(kx_utils_common::other_process_runs_in_group(child));
    kill(child, SIGTERM);
    wait_until_ended(child);
    ASSERT_EQ(kx_utils_common::read_proc_stat_fields(child, state, fields, 49), 49);
    EXPECT_EQ(state, 'Z');
    EXPECT_EQ(fields[48] & 0x7f, SIGTERM);
    EXPECT_FALSE(kx_utils_common::other_process_runs_in_group(child));
    EXPECT_TRUE(WIFSIGNALED(wait_for(child)));
    reaped.pid = -1;
    EXPECT_EQ(kx_utils_common::read_proc_stat_fields(child, state, fields, 49), 0);
}

TEST(ProcessControl, NodenameIsUnameNodename)
{
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(kx_utils_common::get_nodename(), names.nodename);
    EXPECT_EQ(korvanex_common::get_nodename(), names.nodename);
}

}  // namespace utils_common_test
