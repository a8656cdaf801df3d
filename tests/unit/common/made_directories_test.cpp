// Directories that a run makes: the mode it asks for whatever the umask, and
// a removal when the owner goes that takes back exactly what was made,
// unless it was kept.
#include "common/made_directories.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/filesystem.hpp>

namespace made_directories_test {

namespace fs = boost::filesystem;
using kx_utils_common::MadeDirectories;

namespace {

// The umask for one test, restored after it.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class MadeDirectoriesTest : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / fs::unique_path("kx_made_%%%%%%%%");
        fs::create_directories(root_ / "stood");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

}  // namespace

TEST_F(MadeDirectoriesTest, MakesTheModeAskedForWhateverTheUmask)
{
    for (const mode_t mask : {mode_t{002}, mode_t{000}, mode_t{022}}) {
        const Umask umask(mask);
        const fs::path top = root_ / ("m" + std::to_string(mask));
        MadeDirectories made;
        std::string why;
        ASSERT_TRUE(made.make((top / "a" / "b.rest").string(), 0755, 0700, why)) << why;
        EXPECT_EQ(mode_of(top), 0755u) << mask;
        EXPECT_EQ(mode_of(top / "a"), 0755u) << mask;
        EXPECT_EQ(mode_of(top / "a" / "b.rest"), 0700u) << mask;
        EXPECT_EQ(made.made().size(), 3u);
    }
}

TEST_F(MadeDirectoriesTest, RemovesOnlyWhatItMadeDeepestFirstAndOnlyWhileEmpty)
{
    // "stood" was there before; below it "x" is made, and "x/y" receives a
    // file of someone else before the removal, so it and "x" stay.
    {
        MadeDirectories made;
        std::string why;
        ASSERT_TRUE(made.make((root_ / "stood" / "x" / "y" / "z").string(), 0755, why)) << why;
        ASSERT_TRUE(made.make((root_ / "stood" / "p" / "q").string(), 0755, why)) << why;
        std::ofstream(root_ / "stood" / "x" / "y" / "someone-elses") << "kept";
    }
    EXPECT_TRUE(fs::is_directory(root_ / "stood"));
    EXPECT_FALSE(fs::exists(root_ / "stood" / "x" / "y" / "z"));
    EXPECT_TRUE(fs::exists(root_ / "stood" / "x" / "y" / "someone-elses"));
    EXPECT_FALSE(fs::exists(root_ / "stood" / "p"));
}

TEST_F(MadeDirectoriesTest, AFileInThePathIsNoDirectory)
{
    std::ofstream(root_ / "stood" / "file") << "x";
    {
        MadeDirectories made;
        std::string why;
        EXPECT_FALSE(made.make((root_ / "stood" / "file" / "d").string(), 0755, why));
        EXPECT_NE(why.find("it is not a directory"), std::string::npos) << why;
        EXPECT_TRUE(made.made().empty());
    }
    EXPECT_TRUE(fs::is_regular_file(root_ / "stood" / "file"));
}

TEST_F(MadeDirectoriesTest, KeptDirectoriesStayWhatFailedHalfWayGoes)
{
    const fs::path kept = root_ / "stood" / "k" / "l";
    const fs::path half = root_ / "stood" / "h";
    {
        MadeDirectories made;
        std::string why;
        ASSERT_TRUE(made.make(kept.string(), 0755, why)) << why;
        made.keep();
    }
    {
        // "h" is made, then a name too long for the file system fails.
        MadeDirectories made;
        std::string why;
        EXPECT_FALSE(made.make((half / std::string(300, 'n')).string(), 0755, why));
        EXPECT_TRUE(fs::is_directory(half));
    }
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_FALSE(fs::exists(half));
    EXPECT_TRUE(fs::is_directory(root_ / "stood"));
}

}  // namespace made_directories_test
