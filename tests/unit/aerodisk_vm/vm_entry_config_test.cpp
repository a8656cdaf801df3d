// The module configuration file: line rules as a table, and whole files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "rest_test_support.h"

namespace vm_entry_config_test {

namespace {

// Every field of a settings record in one text, so one comparison shows all.
std::string render(const conf& c)
{
    // Keys are joined with ';' so that with() can swap one field by its key prefix. The booleans
    // are written as 1 or 0 so every field is plain text.
    return "url=" + c.url + ";user=" + c.username + ";password=" + c.password + ";admin=" + c.local_backup_admin +
           ";ardfs=" + c.ardfs_mount_point + ";pool_type=" + c.pool_type + ";pool_name=" + c.pool_name +
           ";timeout=" + std::to_string(c.timeout) + ";verbose=" + (c.curl_verbose ? "1" : "0") +
           ";ignore=" + (c.ignore_destination_directory ? "1" : "0");
}

// An input line and the classification that apply_module_config_line must return for it.
struct LineCase {
    const char* line;
    ModuleConfigLine taken;
};

// The default record. The cases below show it holds timeout 1, admin root, ardfs /vair/ARDFS, both
// switches at 0 and empty strings for the rest.
const std::string kDefaults = render(conf{});

// Replaces the first occurrence of `from` in the defaults. `from` must occur there: otherwise find
// gives npos and replace throws std::out_of_range.
std::string with(const std::string& from, const std::string& to)
{
    std::string text = kDefaults;
    text.replace(text.find(from), from.size(), to);
    return text;
}

}  // namespace

TEST(ModuleConfigLine, EachLineRule)
{
    // Each line applied to the defaults, and the record it leaves.
    const std::vector<std::pair<LineCase, std::string>> cases = {
        {{"url https://vair.local/ ", ModuleConfigLine::Applied}, with("url=", "url=https://vair.local")},
        {{"url https://vair.local//", ModuleConfigLine::Applied}, with("url=", "url=https://vair.local/")},
        {{"url", ModuleConfigLine::Unknown}, kDefaults},
        {{"\tusername \t admin\t", ModuleConfigLine::Applied}, with("user=", "user=admin")},
        {{"password two  words", ModuleConfigLine::Applied}, with("password=", "password=two words")},
        {{"timeout 30s", ModuleConfigLine::Applied}, with("timeout=1", "timeout=30")},
        {{"local_backup_admin backup", ModuleConfigLine::Applied}, with("admin=root", "admin=backup")},
        {{"ardfs_mount_point /mnt/ardfs", ModuleConfigLine::Applied}, with("ardfs=/vair/ARDFS", "ardfs=/mnt/ardfs")},
        {{"pool_type network", ModuleConfigLine::Applied}, with("pool_type=", "pool_type=rdfs")},
        {{"pool_type RDFS", ModuleConfigLine::Applied}, with("pool_type=", "pool_type=rdfs")},
        {{"pool_type file", ModuleConfigLine::Applied}, with("pool_type=", "pool_type=nfs")},
        {{"pool_type ACFS", ModuleConfigLine::Applied}, with("pool_type=", "pool_type=acfs")},
        {{"pool_type NETWORK", ModuleConfigLine::Applied}, kDefaults},
        {{"pool_name pool1", ModuleConfigLine::Applied}, with("pool_name=", "pool_name=pool1")},
        {{"curl_verbose yes", ModuleConfigLine::Applied}, with("verbose=0", "verbose=1")},
        {{"curl_verboseyes", ModuleConfigLine::Applied}, with("verbose=0", "verbose=1")},
        {{"curl_verbose=1", ModuleConfigLine::Applied}, kDefaults},
        {{"ignore_destination_directory TRUE", ModuleConfigLine::Applied}, with("ignore=0", "ignore=1")},
        {{"ignore_destination_directory maybe", ModuleConfigLine::Applied}, kDefaults},
        {{"# url http://commented", ModuleConfigLine::Skipped}, kDefaults},
        {{"   \t ", ModuleConfigLine::Skipped}, kDefaults},
        {{"", ModuleConfigLine::Skipped}, kDefaults},
        {{"URL http://upper", ModuleConfigLine::Unknown}, kDefaults},
        {{"urlhttp://x", ModuleConfigLine::Unknown}, kDefaults},
    };
    // Each case starts from a fresh record, so no case sees the changes of another.
    for (const auto& c : cases) {
        conf config;
        EXPECT_EQ(apply_module_config_line(c.first.line, config), c.first.taken) << c.first.line;
        EXPECT_EQ(render(config), c.second) << c.first.line;
    }
}

// The parse errors surface as the standard std::invalid_argument and std::out_of_range.
// 99999999999 is too large for an int.
TEST(ModuleConfigLine, BadTimeoutThrows)
{
    conf config;
    EXPECT_THROW(apply_module_config_line("timeout abc", config), std::invalid_argument);
    EXPECT_THROW(apply_module_config_line("timeout 99999999999", config), std::out_of_range);
    // Both failed lines left the default timeout in place.
    EXPECT_EQ(config.timeout, 1);
    // 0 and a negative number are stored: the REST client then sets no limit.
    ASSERT_EQ(apply_module_config_line("timeout 0", config), ModuleConfigLine::Applied);
    EXPECT_EQ(config.timeout, 0);
    ASSERT_EQ(apply_module_config_line("timeout -5", config), ModuleConfigLine::Applied);
    EXPECT_EQ(config.timeout, -5);
}

// Going by these cases, a name is refused if it is empty, starts with '-', or holds a blank or a
// control byte such as DEL. Shell characters such as ';' and '$', '@', a backslash and non-ASCII
// bytes are accepted, because the command lines quote them.
TEST(ModuleConfigLine, LocalAdminIsAUserName)
{
    // Domain and machine accounts are accounts; the ssh and virsh lines
    // quote what the shell would read.
    for (const std::string ok : {"root", "backup-admin", "svc_backup", "a.b", "A9", "x-", "svc@corp.local", "backup$",
                                 "DOMAIN\\svc", "a;id", "\xc3\xa4"})
        EXPECT_TRUE(is_user_name(ok)) << ok;
    // What ssh would read as an option, or what would break the line.
    for (const std::string bad : {"", "-oProxyCommand=id", "-l", "a b", "a\tb", "a\nb", "a\rb", "a\x7f"})
        EXPECT_FALSE(is_user_name(bad)) << bad;
}

// "no" and "F" switch a true value off, so the parser reads false words and does not merely skip
// them.
TEST(ModuleConfigLine, SwitchesCanBeTurnedOff)
{
    conf config;
    config.curl_verbose = true;
    config.ignore_destination_directory = true;
    apply_module_config_line("curl_verbose no", config);
    apply_module_config_line("ignore_destination_directory F", config);
    EXPECT_FALSE(config.curl_verbose);
    EXPECT_FALSE(config.ignore_destination_directory);
}

// TearDown removes the file whether or not a test wrote it, and whatever kind of file it is.
class ModuleConfigFile : public ::testing::Test {
protected:
    // One file per process: ctest runs each test of the fixture as a process
    // of its own, side by side.
    std::string path = ::testing::TempDir() + "kx_module_config_test." + std::to_string(::getpid()) + ".conf";
    void TearDown() override { std::remove(path.c_str()); }
    // Each call truncates and rewrites the file, because that is the default mode of
    // std::ofstream.
    void write(const std::string& text) { std::ofstream(path) << text; }
};

// A later url line replaces an earlier one. Comment, blank and unknown lines do not make loading
// fail. The stored url loses its trailing slash.
TEST_F(ModuleConfigFile, WholeFileLastLineOfAKeyWins)
{
    write("# vAIR\nurl http://a/\n\nurl http://b/\nusername u\npassword p\nbogus line\n");
    KxModuleAeroDiskVm module(make_module_options());
    ASSERT_TRUE(module.load_module_config_from(path));
    EXPECT_EQ(module.config.url, "http://b");
    EXPECT_EQ(module.config.username, "u");
    EXPECT_EQ(module.config.password, "p");
}

// A FIFO and /dev/zero are both refused, with the path and the reason logged. Reading either one
// would either wait for a writer or never reach an end.
TEST_F(ModuleConfigFile, OnlyARegularFileWithinTheBoundIsRead)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const std::string& other : {path, std::string("/dev/zero")}) {
        rest_test::LogCapture log;
        KxModuleAeroDiskVm module(make_module_options());
        EXPECT_FALSE(module.load_module_config_from(other));
        EXPECT_TRUE(log.has(": unable to open config file: " + other + ": it is not a regular file")) << log.all();
    }
    // The FIFO is removed first, because opening it for writing would block without a reader.
    std::remove(path.c_str());
    // 2u << 20 adds 2,097,152 '#' characters. The whole file fails, so even the url line before
    // them is not applied.
    write("url http://a\n" + std::string(2u << 20, '#'));
    KxModuleAeroDiskVm module(make_module_options());
    EXPECT_FALSE(module.load_module_config_from(path));
    EXPECT_EQ(module.config.url, "");
}

// Loading accepts any admin text, even one that starts with '-'. It is refused only by
// local_admin_usable, which logs the account value together with its setting name.
TEST_F(ModuleConfigFile, AdminIsCheckedWhereItIsUsedNotAtLoading)
{
    // Loading stores any account: listings and the client check never use it.
    for (const std::string admin : {"svc@corp.local", "backup$", "-oProxyCommand=touch /tmp/x"}) {
        write("url http://a\nlocal_backup_admin " + admin + "\n");
        KxModuleAeroDiskVm module(make_module_options());
        EXPECT_TRUE(module.load_module_config_from(path)) << admin;
        EXPECT_EQ(module.config.local_backup_admin, admin);
    }
    rest_test::LogCapture log;
    EXPECT_FALSE(local_admin_usable("-oProxyCommand=touch /tmp/x"));
    EXPECT_TRUE(log.has("the local administrator account \"-oProxyCommand=touch /tmp/x\" (local_backup_admin)"))
        << log.all();
}

TEST_F(ModuleConfigFile, TimeoutThatIsNoIntNamesTheSettingAndTheFile)
{
    const std::pair<const char*, const char*> cases[] = {{"abc", "is no number of seconds"},
                                                         {"99999999999", "is out of the range of seconds"}};
    for (const auto& c : cases) {
        write(std::string("url http://a\n\ntimeout ") + c.first + "\n");
        KxModuleAeroDiskVm module(make_module_options());
        try {
            module.load_module_config_from(path);
            // Reached only if loading did not throw.
            ADD_FAILURE() << c.first;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), "the setting 'timeout' in " + path + ", line 3, " + c.second + ": \"" + c.first + "\"");
        }
        EXPECT_EQ(module.config.url, "http://a");
    }
    // A negative timeout loads, but a warning is logged about it.
    write("timeout -1\n");
    rest_test::LogCapture log;
    KxModuleAeroDiskVm module(make_module_options());
    EXPECT_TRUE(module.load_module_config_from(path));
    EXPECT_EQ(module.config.timeout, -1);
    EXPECT_TRUE(log.has("timeout -1 in " + path + " is negative: requests to vAIR have no time limit")) << log.all();
}

// A missing file gives false. An admin key that has no value, or only blanks, keeps the default
// root.
TEST_F(ModuleConfigFile, MissingFileFailsAndTheAdminKeepsItsDefault)
{
    KxModuleAeroDiskVm missing(make_module_options());
    EXPECT_FALSE(missing.load_module_config_from(path + ".absent"));

    // An admin line without a value is not a definition, so the default
    // stays: the account that the file gives is never empty.
    for (const char* text : {"url http://a\n", "url http://a\nlocal_backup_admin\n",
                             "url http://a\nlocal_backup_admin \t \n"}) {
        write(text);
        KxModuleAeroDiskVm ok(make_module_options());
        EXPECT_TRUE(ok.load_module_config_from(path)) << text;
        EXPECT_EQ(ok.config.local_backup_admin, "root") << text;
    }
}

}  // namespace vm_entry_config_test
