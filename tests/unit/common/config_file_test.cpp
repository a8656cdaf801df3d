#include "common/config_file.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace config_file_test {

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

namespace {

std::string listing_of(const std::string& dir) {
    std::string listing;
    FILE* ls = popen(("ls -A '" + dir + "'").c_str(), "r");
    char buffer[256];
    while (fgets(buffer, sizeof buffer, ls)) listing += buffer;
    pclose(ls);
    return listing;
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// A configuration file that is a symbolic link (an administrator keeps the
// real file elsewhere) is written through the link: the file it points to
// gets the new text, the link stays, nothing else is left beside either.
TEST(ConfigFile, SaveThroughSymbolicLinksWritesTheTarget)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/real").c_str(), 0755), 0);
    const std::string target = dir.path + "/real/target.conf";
    { std::ofstream(target) << "old 1\n"; }
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // (link, what it points to, the file that must get the text)
    const struct {
        std::string link, points_to, written;
    } cases[] = {
        {dir.path + "/relative.conf", "real/target.conf", target},
        {dir.path + "/absolute.conf", target, target},
        {dir.path + "/chain.conf", "relative.conf", target},  // a link to a link
        {dir.path + "/real/sibling.conf", "target.conf", target},
        {dir.path + "/dangling.conf", "real/new.conf", dir.path + "/real/new.conf"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(symlink(c.points_to.c_str(), c.link.c_str()), 0) << c.link;
        ConfigFile file;
        file.addVariable("x", std::to_string(++n));
        ASSERT_TRUE(file.save(c.link)) << c.link;
        EXPECT_EQ(link_target(c.link), c.points_to) << c.link << " is still the same link";
        EXPECT_EQ(read_file(c.written), "x " + std::to_string(n) + "\n") << c.link;
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the target keeps its mode";
    EXPECT_EQ(listing_of(dir.path), "absolute.conf\nchain.conf\ndangling.conf\nreal\nrelative.conf\n");
    EXPECT_EQ(listing_of(dir.path + "/real"), "new.conf\nsibling.conf\ntarget.conf\n");
}

TEST(ConfigFile, FailedSaveThroughALinkLeavesNoTemporaryFile)
{
    TempDir dir;
    ConfigFile file;
    file.addVariable("x", "1");
    // A link into a missing directory, and a loop of links.
    ASSERT_EQ(symlink("missing/x.conf", (dir.path + "/nowhere.conf").c_str()), 0);
    ASSERT_EQ(symlink("loop-b.conf", (dir.path + "/loop-a.conf").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.conf", (dir.path + "/loop-b.conf").c_str()), 0);
    EXPECT_FALSE(file.save(dir.path + "/nowhere.conf"));
    EXPECT_FALSE(file.save(dir.path + "/loop-a.conf"));

    // A write that fails once the temporary file exists (the file-size
    // limit of a child process stops it): the temporary file goes again.
    ASSERT_EQ(mkdir((dir.path + "/real").c_str(), 0755), 0);
    { std::ofstream(dir.path + "/real/target.conf") << "old 1\n"; }
    ASSERT_EQ(symlink("real/target.conf", (dir.path + "/link.conf").c_str()), 0);
    file.addVariable("long", std::string(4096, 'v'));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 16;
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(file.save(dir.path + "/link.conf") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(read_file(dir.path + "/real/target.conf"), "old 1\n");
    EXPECT_EQ(link_target(dir.path + "/link.conf"), "real/target.conf");
    EXPECT_EQ(listing_of(dir.path), "link.conf\nloop-a.conf\nloop-b.conf\nnowhere.conf\nreal\n");
    EXPECT_EQ(listing_of(dir.path + "/real"), "target.conf\n");
}

// What is not a regular file of one name is written in place, never
// replaced: a link to a device or a FIFO (the device stays a device), a file
// with other hard links (every name shows the new text) and a file mounted
// over another (the mount point cannot be replaced).
TEST(ConfigFile, SaveWritesInPlaceWhatARenameWouldReplace)
{
    TempDir dir;
    ConfigFile file;
    file.addVariable("log_level", "5");
    struct stat st {};

    {   // hard links
        const std::string first = dir.path + "/first.conf", second = dir.path + "/second.conf";
        { std::ofstream(first) << "old 1\n"; }
        ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
        ASSERT_TRUE(file.save(second));
        EXPECT_EQ(read_file(first), "log_level 5\n");
        EXPECT_EQ(read_file(second), "log_level 5\n");
        ASSERT_EQ(stat(first.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
    }
    {   // a FIFO with a reader, through a link
        const std::string fifo = dir.path + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(symlink(fifo.c_str(), (dir.path + "/fifo.conf").c_str()), 0);
        std::string received;
        const pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            alarm(20);  // a reader that never gets a writer gives up
            std::ifstream in(fifo);
            std::ostringstream text;
            text << in.rdbuf();
            _exit(text.str() == "log_level 5\n" ? 0 : 1);
        }
        // The reader may not have opened its end yet: a save without a
        // reader fails at once rather than waiting.
        bool saved = false;
        for (int i = 0; i < 2000 && !saved; ++i) {
            saved = file.save(dir.path + "/fifo.conf");
            if (!saved) usleep(1000);
        }
        EXPECT_TRUE(saved);
        int status = 0;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other text";
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    if (geteuid() != 0) GTEST_SKIP() << "devices and mounts need root";
    {   // a character device (the null device's numbers), through a link
        const std::string device = dir.path + "/null";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(symlink(device.c_str(), (dir.path + "/device.conf").c_str()), 0);
        EXPECT_TRUE(file.save(dir.path + "/device.conf"));
        ASSERT_EQ(lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    }
    {   // a file mounted over another, in a mount namespace of a child
        const std::string shown = dir.path + "/shown.conf", real = dir.path + "/real.conf";
        { std::ofstream(shown) << "old 1\n"; }
        { std::ofstream(real) << "old 2\n"; }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool mounted = unshare(CLONE_NEWNS) == 0 &&
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                 mount(real.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (!mounted) _exit(2);
            _exit(file.save(shown) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(real), "log_level 5\n");
        EXPECT_EQ(read_file(shown), "old 1\n");
    }
    EXPECT_EQ(listing_of(dir.path),
              "device.conf\nfifo\nfifo.conf\nfirst.conf\nnull\nreal.conf\nsecond.conf\nshown.conf\n");
}

// A file written in place keeps its old text until the new text has room:
// a save that runs out of room (here the file-size limit of a child, as a
// full file system would) fails with the old text whole; saves that fit
// leave exactly the new text, shorter or longer than the old.
TEST(ConfigFile, SaveInPlaceLosesNothingWhenTheNewTextHasNoRoom)
{
    TempDir dir;
    const std::string first = dir.path + "/first.conf", second = dir.path + "/second.conf";
    const std::string old_text = "# shipped\nurl https://example\n";
    { std::ofstream(first) << old_text; }
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    ConfigFile longer;
    longer.addVariable("url", "https://old/" + std::string(9000, 'p'));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(longer.save(second) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(read_file(first), old_text);

    ASSERT_TRUE(longer.save(second));
    EXPECT_EQ(read_file(first), longer.text());
    ConfigFile shorter;
    shorter.addVariable("url", "x");
    ASSERT_TRUE(shorter.save(second));
    EXPECT_EQ(read_file(first), "url x\n");
}

// Only a regular file (links followed) of a configuration's size is loaded:
// a FIFO without a writer, a device and a directory are refused at once
// with NotAConfigFileException, as is a file beyond kMaxConfigFileSize; a
// missing file stays the plain WrongConfigException.
TEST(ConfigFile, LoadsOnlyRegularFilesOfAConfigurationsSize)
{
    TempDir dir;
    const std::string fifo = dir.path + "/fifo.conf", zero = dir.path + "/zero.conf", big = dir.path + "/big.conf",
                      fits = dir.path + "/fits.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    { std::ofstream(big) << "url x\n" << std::string(kx_config::kMaxConfigFileSize, '#'); }
    { std::ofstream(fits) << "url x\n" << std::string(kx_config::kMaxConfigFileSize - 7, '#') << "\n"; }
    for (const std::string& path : {fifo, zero, dir.path, big}) {
        SCOPED_TRACE(path);
        ConfigFile file;
        file.addVariable("kept", "1");
        try {
            file.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const kx_config::NotAConfigFileException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Can't load file '" + path + "'", 0), 0u) << e.what();
        }
        EXPECT_EQ(file.text(), "kept 1\n");
        EXPECT_THROW(ConfigFile{path}, kx_config::NotAConfigFileException);
    }
    ConfigFile file;
    EXPECT_NO_THROW(file.load(fits));
    EXPECT_EQ(file["url"], "x");
    try {
        file.load(dir.path + "/missing.conf");
        ADD_FAILURE() << "loaded";
    } catch (const kx_config::NotAConfigFileException&) {
        ADD_FAILURE() << "a missing file is no other kind of file";
    } catch (const kx_config::WrongConfigException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + dir.path + "/missing.conf'");
    }
}

}  // namespace config_file_test
