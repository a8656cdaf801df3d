// Local restrictions: exact line matches of the restriction list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_module.h"

namespace core_restrictions_test {

namespace {

// Each test gets a fresh temporary directory; the restriction list path points into it, and the
// file exists only once write_list runs.
class Restrictions : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kx-core-restr-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        module_.options.restriction_list_path = dir_ + "/list";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void write_list(const std::string& text) { std::ofstream(module_.options.restriction_list_path) << text; }

    std::string dir_;
    kx_test::ScriptedModule module_;
};

TEST_F(Restrictions, ResourceIsComparedWithWholeLines) {
    // Lines are kept as written: the trailing space, the \r and the empty line survive, and the
    // last line needs no newline.
    write_list("/data/a \n/data/b\r\n\nvm-7\n/data/c");
    EXPECT_EQ(module_.read_local_restrictions(),
              (std::vector<std::string>{"/data/a ", "/data/b\r", "", "vm-7", "/data/c"}));
    // false marks a restricted resource: only a whole, case-sensitive line matches, so "/data" and
    // "VM-7" pass while "" hits the empty line.
    const std::pair<std::string, bool> cases[] = {
        {"/data/a", true}, {"/data/a ", false}, {"/data/b", true}, {"vm-7", false},
        {"VM-7", true},    {"/data/c", false},  {"", false},        {"/data", true},
    };
    for (const auto& c : cases) {
        module_.options.resource = c.first;
        EXPECT_EQ(module_.check_local_restrictions(), c.second) << "[" << c.first << "]";
    }
}

// Without a list file nothing is restricted and nothing is logged.
TEST_F(Restrictions, MissingListRestrictsNothing) {
    kx_test::LogCapture capture;
    module_.options.resource = "";
    EXPECT_TRUE(module_.read_local_restrictions().empty());
    EXPECT_TRUE(module_.check_local_restrictions());
    EXPECT_EQ(capture.all(), "");
}

// One restricted entry fails the whole list, but only the first one, /b, is logged; "/a/" does not
// match "/a".
TEST_F(Restrictions, ResourceListReportsTheFirstRestrictedEntry) {
    ResourceList list;
    list.resources = {"/a", "/b"};
    kx_test::LogCapture capture;
    EXPECT_TRUE(list.check_local_restrictions({"/c", "/a/"}));
    EXPECT_FALSE(list.check_local_restrictions({"/b", "/a"}));
    EXPECT_TRUE(capture.contains("Unable to backup this resource from ResourceList: /b. Local restriction"))
        << capture.all();
    EXPECT_FALSE(capture.contains("ResourceList: /a."));
}

}  // namespace

}  // namespace core_restrictions_test
