// The VM configuration file: text archive round trip, format start, mode.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "aerodisk_vm/vm_config_file.h"

namespace model_config_file_test {

namespace {

// Holds text that a blank-separated archive can only keep through length prefixes: blanks, quotes,
// backslashes, a real line break, a tab, leading blanks, empty strings and UTF-8 bytes. The second
// disk keeps mostly default fields.
vm_conf awkward()
{
    vm_conf c;
    c.id = "5f1c2a9e";
    c.alias = "\"\"";
    c.name = "db server";
    c.description = "\"line one\\nline two\"\nreal line break\t tab  two blanks ";
    c.cpu_features_forbid = "[\"vmx\",\"svm\"]";
    c.password = "p a\"s's\\w 0rd";
    c.reserved = "  leading blanks";
    // An empty priority checks that a zero-length string reads back empty instead of swallowing
    // the next value.
    c.priority = "";
    c.adl = "true";
    c.memory_unit = "\xd0\x9c\xd0\x91";  // UTF-8 text
    disk d;
    d.name = "disk one";
    d.cache = "\"none\"";
    d.id = "v1";
    d.source = "/vair/ARDFS/pool 1/disk one";
    d.storage = "rdfs";
    d.size = "1048576";
    d.readonly = "false";
    d.provisioning_type = provisioning::thick;
    d.pool_id = "p1";
    d.pool_name = "pool 1";
    disk e;
    e.name = "2";
    e.wwn = "";
    c.disks = {d, e};
    network n;
    n.bridge = "\"br0\"";
    n.type = "\"network\"";
    c.networks = {n};
    return c;
}

// Compares only the fields that awkward() sets to unusual values.
void expect_same(const vm_conf& a, const vm_conf& b)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.alias, b.alias);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.cpu_features_forbid, b.cpu_features_forbid);
    EXPECT_EQ(a.memory_unit, b.memory_unit);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.priority, b.priority);
    EXPECT_EQ(a.adl, b.adl);
    ASSERT_EQ(a.disks.size(), b.disks.size());
    for (std::size_t i = 0; i < a.disks.size(); ++i) {
        EXPECT_EQ(a.disks[i].name, b.disks[i].name);
        EXPECT_EQ(a.disks[i].cache, b.disks[i].cache);
        EXPECT_EQ(a.disks[i].source, b.disks[i].source);
        EXPECT_EQ(a.disks[i].size, b.disks[i].size);
        EXPECT_EQ(a.disks[i].provisioning_type, b.disks[i].provisioning_type);
        EXPECT_EQ(a.disks[i].pool_id, b.disks[i].pool_id);
        EXPECT_EQ(a.disks[i].pool_name, b.disks[i].pool_name);
    }
    ASSERT_EQ(a.networks.size(), b.networks.size());
    for (std::size_t i = 0; i < a.networks.size(); ++i) {
        EXPECT_EQ(a.networks[i].bridge, b.networks[i].bridge);
        EXPECT_EQ(a.networks[i].type, b.networks[i].type);
    }
}

// Each test gets its own unique temporary directory, removed in TearDown, so files of one test
// never meet another.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kx-vmconf-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
    }
    void TearDown() override { boost::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    boost::filesystem::path dir_;
};

}  // namespace

TEST_F(ConfigFile, RoundTripKeepsAwkwardText)
{
    const vm_conf original = awkward();
    const std::string file = path("a.vm.config");
    ASSERT_TRUE(vm_config_file::write(file, original));

    vm_conf loaded;
    // read must replace the lists: five preloaded disks become the two from the file.
    loaded.disks.resize(5);  // the lists are replaced
    loaded.platform_version = {3, 8, 0};
    ASSERT_TRUE(vm_config_file::read(file, loaded));
    expect_same(original, loaded);
    EXPECT_EQ(loaded.platform_version.minor, 8u);  // not part of the file
}

TEST_F(ConfigFile, EmptyListsRoundTrip)
{
    vm_conf original = awkward();
    original.disks.clear();
    original.networks.clear();
    vm_conf loaded = awkward();
    // loaded starts with two disks and one network; the empty counts in the text must empty them.
    vm_config_file::from_text(vm_config_file::to_text(original), loaded);
    EXPECT_TRUE(loaded.disks.empty());
    EXPECT_TRUE(loaded.networks.empty());
}

TEST_F(ConfigFile, FormatStartAndEnd)
{
    const vm_conf c = awkward();
    const std::string text = vm_config_file::to_text(c);
    // After the header each string is written as its length and then its bytes: "5f1c2a9e" is 8,
    // the quoted empty alias 2, "db server" 9.
    EXPECT_EQ(text.rfind("22 serialization::archive 19 0 0 8 5f1c2a9e 2 \"\" 9 db server ", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    // The provisioning of the first disk is the integer 1 between size+readonly and the pool id.
    EXPECT_NE(text.find(" 7 1048576 5 false 1 2 p1 6 pool 1 "), std::string::npos) << text;

    const std::string file = path("with-newline");
    // The writer ends without a newline (checked above), yet a file with one appended must still
    // read.
    std::ofstream(file) << text << "\n";
    vm_conf loaded;
    ASSERT_TRUE(vm_config_file::read(file, loaded));
    expect_same(c, loaded);
}

TEST_F(ConfigFile, FileIsPrivate)
{
    const std::string fresh = path("fresh");
    const std::string existing = path("existing");
    // A pre-existing 0644 file with longer text checks that write both forces mode 0600 and leaves
    // no trace of the old content; the full-text comparison below would catch a leftover tail.
    std::ofstream(existing) << "old text that is longer than nothing";
    ::chmod(existing.c_str(), 0644);
    for (const auto& file : {fresh, existing}) {
        ASSERT_TRUE(vm_config_file::write(file, awkward()));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    std::ifstream in(existing, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, vm_config_file::to_text(awkward()));
}

TEST_F(ConfigFile, Failures)
{
    vm_conf c;
    // write and read report failure by returning false, while from_text throws, on a cut text as
    // well as on a foreign archive header.
    EXPECT_FALSE(vm_config_file::write(path("missing/dir/file"), c));
    EXPECT_FALSE(vm_config_file::read(path("missing"), c));
    const std::string cut = vm_config_file::to_text(awkward()).substr(0, 60);
    EXPECT_THROW(vm_config_file::from_text(cut, c), std::exception);
    EXPECT_THROW(vm_config_file::from_text("22 something::else 19 0 0", c), std::exception);
}

TEST_F(ConfigFile, LinksAndOtherFilesInItsPlaceAreNotWritten)
{
    // A link in the file's place, to a file or to nothing, and a FIFO: the
    // write fails and nothing outside the name is created or changed.
    const std::string target = path("outside");
    { std::ofstream(target) << "the operator's file"; }
    ::chmod(target.c_str(), 0644);
    // The target must keep its text and mode 0644, and the dangling link must not bring "absent"
    // into existence.
    boost::filesystem::create_symlink(target, path("to-file.vm.config"));
    boost::filesystem::create_symlink(path("absent"), path("to-nothing.vm.config"));
    ASSERT_EQ(::mkfifo(path("fifo.vm.config").c_str(), 0600), 0);
    for (const char* name : {"to-file.vm.config", "to-nothing.vm.config", "fifo.vm.config"}) {
        EXPECT_FALSE(vm_config_file::write(path(name), awkward())) << name;
    }
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "the operator's file");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(boost::filesystem::exists(path("absent")));
}

TEST_F(ConfigFile, FileOfAnotherUserOrWithOtherLinksIsNotWritten)
{
    // The text holds the console password: a file that another user put in
    // the file's place (and may hold open), or one with a second name, is
    // left as it was.
    { std::ofstream(path("theirs.vm.config")) << "their text"; }
    { std::ofstream(path("linked")) << "linked text"; }
    // A hard link gives the file a second name, and write must refuse it.
    ASSERT_EQ(::link(path("linked").c_str(), path("linked.vm.config").c_str()), 0);
    const bool root = ::geteuid() == 0;
    // Changing the owner to uid 65534 needs root. Without it the file belongs to the test's own
    // user, so that case is skipped below.
    if (root) {
        ASSERT_EQ(::chown(path("theirs.vm.config").c_str(), 65534, 65534), 0);
    }
    for (const char* name : {"theirs.vm.config", "linked.vm.config"}) {
        if (!root && std::string(name) == "theirs.vm.config")
            continue;
        EXPECT_FALSE(vm_config_file::write(path(name), awkward())) << name;
    }
    for (const std::pair<const char*, const char*>& kept : {std::make_pair("theirs.vm.config", "their text"),
                                                           std::make_pair("linked", "linked text")}) {
        // "linked" is checked under its first name; it shares content with linked.vm.config, so
        // the refused write must not have changed it.
        std::ifstream in(path(kept.first), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kept.second);
    }
}

}  // namespace model_config_file_test
