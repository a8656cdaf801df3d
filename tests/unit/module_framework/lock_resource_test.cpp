// Resource-lock files, locks across processes and the release rule.
#include "module_framework/module_resource_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <gtest/gtest.h>

#include "common/command_runner.h"
#include "test_module.h"

namespace lock_resource_test {

namespace fs = boost::filesystem;
using korvanex::module::resource_file_lock;
using korvanex::module::resource_lock_file_handler;

namespace {

// Module name used by most cases; the file-name test shows that it is hashed together with the
// resource.
const std::string kModule = "kx_module_aerodisk-vm";

// Same scratch-directory helper as in the e-sign tests, without the at() helper.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-lock-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// A second process that runs `body` (its result is reported back) and then
// keeps whatever it holds until release() is called.
class OtherProcess {
public:
    // The child runs body, writes '1' or '0' to to_parent_, then blocks reading to_child_ until
    // release(), so any lock it took stays held. The parent blocks on the result byte, so when the
    // constructor returns the child has already locked or failed. _exit skips destructors in the
    // child, so its copies of test objects, such as TempDir, do not remove anything.
    explicit OtherProcess(const std::function<bool()>& body)
    {
        EXPECT_EQ(pipe(to_child_), 0);
        EXPECT_EQ(pipe(to_parent_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            char result = body() ? '1' : '0';
            (void)!write(to_parent_[1], &result, 1);
            char go;
            (void)!read(to_child_[0], &go, 1);
            _exit(0);
        }
        // Starts as '0' so a short read counts as failure.
        char result = '0';
        EXPECT_EQ(read(to_parent_[0], &result, 1), 1);
        result_ = result == '1';
    }
    ~OtherProcess() { release(); }

    bool result() const { return result_; }
    // Sends one byte to let the child exit, then waits for it, so the child's locks are freed
    // before release returns. Setting pid_ to -1 makes the destructor's second call do nothing.
    void release()
    {
        if (pid_ <= 0)
            return;
        char go = 'x';
        (void)!write(to_child_[1], &go, 1);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]})
            close(fd);
    }

private:
    // Each pipe is a two-int array: [0] is the read end, [1] the write end.
    int to_child_[2]{};
    int to_parent_[2]{};
    pid_t pid_ = -1;
    bool result_ = false;
};

// Holds the lock of (module, resource) in another process.
std::function<bool()> hold(const fs::path& dir, const std::string& resource)
{
    return [dir, resource] {
        // The lock is allocated and never deleted, so it is not released when the lambda returns;
        // the child holds it until it exits.
        static resource_file_lock* held = nullptr;
        held = new resource_file_lock(kModule, resource, dir);
        return held->try_lock();
    };
}

}  // namespace

// The fourth row shows that module and resource are hashed as one joined string with no separator,
// so pairs with the same join share one file.
TEST(LockResource, FileNameIsThePrefixAndEightCharactersOfTheKeyedHash)
{
    // Expected names computed with an independent HMAC-SHA256 implementation.
    struct Case {
        std::string module, resource, name;
    } cases[] = {
        {kModule, "vm-1", "Korvanex_MOD_mutex_df8b9379"},
        {kModule, "", "Korvanex_MOD_mutex_79c317ea"},
        {"other", "vm-1", "Korvanex_MOD_mutex_3de16b7c"},
        // Pairs whose concatenations are equal share their name.
        {kModule + "vm", "-1", "Korvanex_MOD_mutex_df8b9379"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resource_lock_file_handler::make_lock_file_name(c.module, c.resource), c.name) << c.resource;
    // make_lock_file_path places a bare name under the modules directory.
    EXPECT_EQ(resource_lock_file_handler::make_lock_file_path("x"),
              fs::path("/opt/korvanex/var/korvanex-modules/x"));
}

// Two processes locking the same (module, resource) in the same directory exclude each other; a
// different resource does not.
TEST(LockResource, SecondProcessIsTurnedAwayUntilTheFirstReleases)
{
    TempDir dir;
    resource_file_lock mine(kModule, "vm-1", dir.path / "a" / "b");  // missing directories are made
    {
        OtherProcess other(hold(dir.path / "a" / "b", "vm-1"));
        ASSERT_TRUE(other.result());
        EXPECT_FALSE(mine.try_lock());
        // Another resource is independent.
        resource_file_lock second(kModule, "vm-2", dir.path / "a" / "b");
        EXPECT_TRUE(second.try_lock());
        second.unlock();
    }
    // The child exited when other went out of scope, so the lock is free again.
    EXPECT_TRUE(mine.try_lock());
    mine.unlock();
}

TEST(LockResource, ReleaseRuleRemovesTheFileOnlyWhenNobodyHoldsIt)
{
    TempDir dir;
    const fs::path file = dir.path / resource_lock_file_handler::make_lock_file_name(kModule, "vm-1");
    {
        OtherProcess other(hold(dir.path, "vm-1"));
        ASSERT_TRUE(other.result());
        { resource_file_lock mine(kModule, "vm-1", dir.path); }
        // Destroying a lock that this process never took must keep the file while another process
        // holds it.
        EXPECT_TRUE(fs::exists(file)) << "file of a held lock removed";
    }
    { resource_file_lock mine(kModule, "vm-1", dir.path); }
    // With no holder left, destroying the lock removes the file.
    EXPECT_FALSE(fs::exists(file));

    // A lock without a resource name never removes its file.
    const fs::path bare = dir.path / resource_lock_file_handler::make_lock_file_name(kModule, "");
    {
        resource_file_lock empty_resource(kModule, "", dir.path);
        EXPECT_TRUE(empty_resource.try_lock());
        empty_resource.unlock();
    }
    // An empty resource name keeps its file even after a successful lock and unlock.
    EXPECT_TRUE(fs::exists(bare));
}

TEST(LockResource, LeftOverFileIsReusedAndFree)
{
    TempDir dir;
    const fs::path file = dir.path / resource_lock_file_handler::make_lock_file_name(kModule, "vm-1");
    // A leftover empty file with the lock's name is opened and locked, and is not taken as held.
    std::ofstream(file.string()) << "";
    resource_file_lock mine(kModule, "vm-1", dir.path);
    EXPECT_TRUE(mine.try_lock());
    mine.unlock();
}

// mine keeps a descriptor on the removed file while the child creates and locks a new file at the
// same path. try_lock must not succeed on the stale file while the child holds the new one.
TEST(LockResource, FileReplacedUnderAnOpenLockNeverGivesTwoOwners)
{
    TempDir dir;
    resource_file_lock mine(kModule, "vm-1", dir.path);  // opened, not locked
    // Meanwhile the file is removed and another process locks a new one.
    fs::remove(mine.resource_lock_file_path());
    OtherProcess other(hold(dir.path, "vm-1"));
    ASSERT_TRUE(other.result());
    EXPECT_FALSE(mine.try_lock());
    other.release();
    EXPECT_TRUE(mine.try_lock());
    mine.unlock();
}

// The listing is made by a command started through execute_command, so it shows the descriptors
// that child process has; the lock file's name must not be among them.
TEST(LockResource, NoChildInheritsTheLockDescriptor)
{
    TempDir dir;
    resource_file_lock mine(kModule, "vm-1", dir.path);
    ASSERT_TRUE(mine.try_lock());
    const std::string name = mine.resource_lock_file_path().filename().string();
    // The descriptors that a command of the program starts with.
    std::string listing;
    ASSERT_EQ(kx_utils_common::execute_command("ls -l /proc/self/fd/", listing), 0) << listing;
    // Checks that the listing shows links at all, so an empty listing cannot pass the test.
    EXPECT_NE(listing.find(" -> "), std::string::npos) << listing;
    EXPECT_EQ(listing.find(name), std::string::npos) << listing;
    mine.unlock();
}

TEST(LockResource, ExcludesAndIsExcludedByTheInterprocessFileLock)
{
    // An installed program of an earlier build locks the file with
    // boost::interprocess::file_lock: both kinds of lock exclude each other.
    TempDir dir;
    resource_file_lock mine(kModule, "vm-1", dir.path);
    const std::string path = mine.resource_lock_file_path().string();
    {
        OtherProcess other([path] {
            // The lock is allocated and never deleted, so the child holds it until release().
            static auto* held = new boost::interprocess::file_lock(path.c_str());
            return held->try_lock();
        });
        ASSERT_TRUE(other.result());
        EXPECT_FALSE(mine.try_lock());
    }
    ASSERT_TRUE(mine.try_lock());
    // The child reports true when it cannot take the interprocess lock.
    OtherProcess other([path] { return !boost::interprocess::file_lock(path.c_str()).try_lock(); });
    EXPECT_TRUE(other.result()) << "the interprocess lock was taken while this process holds the file";
    mine.unlock();
}

// A default lock and handler touch no file, and the default handler's remove() returns true. A
// handler with a real path removes its file once; the second remove fails and logs.
TEST(LockResource, DefaultLockTouchesNothingAndRemoveOfAMissingFileFails)
{
    kx_test::LogCapture log;
    { resource_file_lock empty; }
    EXPECT_TRUE(resource_lock_file_handler().remove());

    TempDir dir;
    resource_lock_file_handler handler(kModule, "vm-1", dir.path);
    EXPECT_TRUE(handler.remove());
    EXPECT_FALSE(handler.remove());
    EXPECT_TRUE(log.contains("unable to remove lock file")) << log.all();
}

TEST(LockResource, UncreatableDirectoryThrows)
{
    TempDir dir;
    std::ofstream((dir.path / "file").string()) << "x";
    // A regular file in the path makes directory creation impossible, and the constructor throws.
    EXPECT_THROW(resource_file_lock(kModule, "vm-1", dir.path / "file" / "sub"), std::exception);
}

}  // namespace lock_resource_test
