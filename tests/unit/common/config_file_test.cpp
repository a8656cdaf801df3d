#include "common/config_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using kx_config::ConfigFile;

namespace {

const std::string kFixture = std::string(KX_SOURCE_DIR) + "/tests/unit/common/data/parser.conf";

const std::string kFixtureSaved =
    "log_level 5\n"
    "key value with  inner blanks\n"
    "name_only \n"
    "key=value \n"
    "#  a note\n"
    "name value # not a comment\n"
    "crlf value\n"
    "#plain\n"
    "tab_only \n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/kx_config_test.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

TEST(ConfigFile, ParsesFixtureAndSavesExactText)
{
    ConfigFile file(kFixture);
    struct Case { std::string name, value; };
    const Case cases[] = {
        {"log_level", "5"}, {"key", "value with  inner blanks"}, {"name_only", ""},
        {"key=value", ""},  {"name", "value # not a comment"},   {"crlf", "value"},
        {"tab_only", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(file[c.name], c.value) << c.name;
    EXPECT_FALSE(file.variableExists("key=")) ;

    TempDir dir;
    ASSERT_TRUE(file.save(dir.path + "/saved.conf"));
    EXPECT_EQ(read_file(dir.path + "/saved.conf"), kFixtureSaved);
    EXPECT_EQ(file.text(), kFixtureSaved);

    // The saved text reads back to the same text.
    ConfigFile again(dir.path + "/saved.conf");
    EXPECT_EQ(again.text(), kFixtureSaved);
}

TEST(ConfigFile, MissingFilesAndVariables)
{
    const std::string path = "/nonexistent-dir/it's.conf";
    try {
        ConfigFile file(path);
        FAIL() << "no exception";
    } catch (const kx_config::WrongConfigException& e) {
        EXPECT_STREQ(e.what(), "Can't open file '/nonexistent-dir/it\\'s.conf'");
    }

    ConfigFile file;
    file.addVariable("kept", "1");
    EXPECT_THROW(file.load(path), kx_config::WrongConfigException);
    EXPECT_EQ(file["kept"], "1");
    std::string error;
    EXPECT_FALSE(file.loadConfig(error));
    EXPECT_EQ(error, "Can't open file '/nonexistent-dir/it\\'s.conf'");

    for (auto action : {+[](ConfigFile& f) { (void)f["absent"]; },
                        +[](ConfigFile& f) { f.removeVariable("absent"); }}) {
        try {
            action(file);
            FAIL() << "no exception";
        } catch (const kx_config::VariableAbsentException& e) {
            EXPECT_STREQ(e.what(), "absent");
        }
    }
}

TEST(ConfigFile, EditingKeepsOrder)
{
    ConfigFile file;
    file.addComment(" note");
    file.addVariable("a", "1");
    file.addComment(" note");
    file.addVariable("b", "2");
    file.addVariable("a", "3");  // in place
    EXPECT_FALSE(file.commentExists(" note"));
    EXPECT_TRUE(file.commentExists("# note"));
    file.removeComment("# note");  // only the first
    EXPECT_EQ(file.text(), "a 3\n# note\nb 2\n");
    file.removeVariable("a");
    file.addVariable("a", "4");  // a removed name can come back, at the end
    EXPECT_EQ(file.text(), "# note\nb 2\na 4\n");
    file.clear();
    EXPECT_EQ(file.text(), "");
    EXPECT_FALSE(file.variableExists("b"));
}

TEST(ConfigFile, LoadOnTopAndCopies)
{
    ConfigFile file;
    file.addVariable("crlf", "old");
    file.addVariable("mine", "x");
    file.load(kFixture);
    EXPECT_EQ(file["crlf"], "value");
    EXPECT_EQ(file.text(), "crlf value\nmine x\n" + kFixtureSaved.substr(0, kFixtureSaved.find("crlf")) +
                               kFixtureSaved.substr(kFixtureSaved.find("#plain")));

    ConfigFile copy(file);
    EXPECT_EQ(copy.text(), file.text());
    copy.addVariable("mine", "changed");  // the copy owns its own entities
    EXPECT_EQ(file["mine"], "x");

    ConfigFile assigned;
    assigned.addVariable("lost", "1");
    assigned = file;
    EXPECT_EQ(assigned.text(), file.text());

    const std::string before = file.text();
    ConfigFile& self = file;
    file = self;
    EXPECT_EQ(file.text(), before);
    EXPECT_EQ(file["log_level"], "5");  // the index still works after self-assignment
    std::string error;
    EXPECT_FALSE(file.loadConfig(error)) << "assignment leaves the file name empty";
}

TEST(ConfigFile, SaveReplacesWholeFileAndKeepsMode)
{
    TempDir dir;
    const std::string path = dir.path + "/kept.conf";
    {
        std::ofstream out(path);
        out << "old text that is longer than the new one\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ConfigFile file;
    file.addVariable("x", "1");
    ASSERT_TRUE(file.save(path));
    EXPECT_EQ(read_file(path), "x 1\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nothing else is left in the directory.
    std::string listing;
    FILE* ls = popen(("ls -A '" + dir.path + "'").c_str(), "r");
    char buffer[256];
    while (fgets(buffer, sizeof buffer, ls)) listing += buffer;
    pclose(ls);
    EXPECT_EQ(listing, "kept.conf\n");

    EXPECT_FALSE(file.save(dir.path + "/missing-dir/x.conf"));
    EXPECT_FALSE(file.save(dir.path));  // a directory is not replaced
}
