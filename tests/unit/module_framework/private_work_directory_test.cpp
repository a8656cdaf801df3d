// The run's private directory: under its name only once it is locked, gone
// with its lock when the owner goes, and what a look at the lock of a
// directory of that form says of its owner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "module_framework/private_work_directory.h"
#include "test_module.h"

namespace private_work_directory_test {

namespace fs = boost::filesystem;
using Owner = PrivateWorkDirectory::Owner;

namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-private-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(PrivateWorkDirectory, HasItsNameOnlyLockedAndGoesWithItsOwner)
{
    const TempDir parent;
    kx_test::ScriptedModule module;
    std::string path;
    {
        PrivateWorkDirectory own(parent.path.string(), "web.replica", module, "Remove: ");
        path = own.path();
        ASSERT_FALSE(path.empty()) << own.error();
        EXPECT_EQ(fs::path(path).parent_path(), parent.path);
        EXPECT_EQ(fs::path(path).filename().string().substr(0, 12), "web.replica.");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The name it was made under is gone; the lock is taken.
        EXPECT_EQ(std::distance(fs::directory_iterator(parent.path), fs::directory_iterator()), 1);
        EXPECT_EQ(PrivateWorkDirectory::owner_of(path), Owner::Running);
        EXPECT_EQ(module.private_directory.load(), &own);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(module.private_directory.load(), nullptr);
}

TEST(PrivateWorkDirectory, OnlyAFreeLockOfItsOwnFormSaysTheOwnerIsGone)
{
    const TempDir parent;
    const struct {
        const char* lock_file;  // inside "x.replica.Ab12Cd"; null: none
        bool link;
        Owner expected;
    } cases[] = {
        {".lock.Ab12Cd", false, Owner::Gone},
        {nullptr, false, Owner::Unknown},
        {".lock.Zz99Zz", false, Owner::Unknown},
        {".lock.Ab12Cd", true, Owner::Unknown},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = parent.path / std::to_string(n++) / "x.replica.Ab12Cd";
        fs::create_directories(dir);
        if (c.lock_file != nullptr && c.link) {
            std::ofstream(dir / "target") << "";
            fs::create_symlink(dir / "target", dir / c.lock_file);
        } else if (c.lock_file != nullptr) {
            std::ofstream(dir / c.lock_file) << "";
        }
        EXPECT_EQ(PrivateWorkDirectory::owner_of(dir.string()), c.expected) << n;
    }
}

}  // namespace private_work_directory_test
