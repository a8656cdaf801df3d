// The configuration-file upgrade: the merged file and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_module.h"

namespace core_config_upgrade_test {

namespace {

class ConfigUpgrade : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal; dir_ then keeps the filled-in name for the whole test.
        char pattern[] = "/tmp/kx-core-upgrade-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Single quotes keep the shell from splitting or expanding the directory name while the whole
    // tree is removed after each test.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Overwrites dir_/name with the text and returns the full path, ready to be joined into the
    // colon-separated update_config list.
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
};

// Template for the new file: comment lines and "name value" lines, with username given no value,
// so the merge has to write an empty value for it.
const char* const kNewConfig =
    "# vAIR connection\n"
    "url https://new.example\n"
    "username\n"
    "#  timeout in seconds\n"
    "timeout 30\n"
    "pool_type RDFS\n";

// Trace: url and username keep their old values; timeout 10 is replaced by the update file's 60;
// removed and only_update are not in the new file and are dropped; pool_type has no value
// anywhere, so it is left empty and reported as mandatory.
TEST_F(ConfigUpgrade, MergesOldAndForcedValuesIntoTheNewFile) {
    const std::string old_path = file("old", "url https://old\nusername admin\ntimeout 10\nremoved yes\n");
    const std::string new_path = file("new", kNewConfig);
    const std::string update_path = file("update", "timeout 60\nonly_update 1\n");
    kx_test::LogCapture capture;
    kx_test::ScriptedModule module;
    // The list is "old:new:update", and the merged result is written over the new file's path.
    module.options.update_config = old_path + ":" + new_path + ":" + update_path;
    ASSERT_TRUE(module.upgrade_config());
    // Expected layout: every line of the new file is commented out under "# Description
    // variables", then "# Variables value" holds one "name value" line per variable, in the new
    // file's order.
    EXPECT_EQ(read(new_path),
              "# Description variables\n"
              "# vAIR connection\n"
              "#url https://new.example\n"
              "#username \n"
              "#  timeout in seconds\n"
              "#timeout 30\n"
              "#pool_type RDFS\n"
              "#\n"
              "# Variables value\n"
              "url https://old\n"
              "username admin\n"
              "timeout 60\n"
              "pool_type \n");
    EXPECT_TRUE(capture.contains("Variable 'pool_type' is mandatory and has no value. Module cannot be used"));
    EXPECT_FALSE(capture.contains("'url' is mandatory"));
    EXPECT_TRUE(capture.contains("The module is installed"));
}

// Decides presence and carries old values over its own way.
class OptionalPoolModule : public kx_test::ScriptedModule {
public:
    // Presence type 1 is given only to pool_type. With it, pool_type gets no value line and no
    // mandatory warning, and every carried old value goes through
    // resolve_config_option_merge_conflict.
    int get_config_option_presence_type(const std::string& name) override { return name == "pool_type" ? 1 : 0; }
    std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value) override {
        return name + "=" + old_value;
    }
};

TEST_F(ConfigUpgrade, ModuleDecidesPresenceAndCarriedValues) {
    const std::string new_path = file("new", kNewConfig);
    const std::string old_path = file("old", "url https://old\n");
    kx_test::LogCapture capture;
    OptionalPoolModule module;
    // The empty third field means there is no update file, so username and timeout, which are
    // missing from the old file, come out empty.
    module.options.update_config = old_path + ":" + new_path + ":";
    ASSERT_TRUE(module.upgrade_config());
    const std::string merged = read(new_path);
    EXPECT_NE(merged.find("# Variables value\nurl url=https://old\nusername \ntimeout \n"), std::string::npos)
        << merged;
    EXPECT_EQ(merged.find("\npool_type"), std::string::npos) << merged;
    EXPECT_FALSE(capture.contains("'pool_type'"));
    EXPECT_TRUE(capture.contains("Update configuration file"));
}

// Refusals: a list with two or four fields is malformed; empty old and new paths cannot be merged;
// a named new file that does not exist is reported by its path.
TEST_F(ConfigUpgrade, Refusals) {
    const std::string new_path = file("new", kNewConfig);
    struct Case {
        std::string list;
        std::string message;
    };
    const Case cases[] = {
        {"a:" + new_path, "Incorrect configuration file format"},
        {"a:b:c:d", "Incorrect configuration file format"},
        {"::", "Merge configuration files impossible."},
        {":" + dir_ + "/missing:", "New configuration file " + dir_ + "/missing doesn't exists."},
        {"::" + new_path, "Merge configuration files impossible."},
    };
    for (const auto& c : cases) {
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module;
        module.options.update_config = c.list;
        EXPECT_FALSE(module.upgrade_config()) << c.list;
        EXPECT_TRUE(capture.contains(c.message)) << c.list << "\n" << capture.all();
    }
    // After all the refusals, the new file must still be byte for byte the template, so no failed
    // upgrade may write to it.
    EXPECT_EQ(read(new_path), kNewConfig);
}

}  // namespace

}  // namespace core_config_upgrade_test
