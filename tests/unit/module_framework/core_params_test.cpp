// Module parameters of -e: which member each item sets, what is left for the
// module, and which values refuse the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "test_module.h"

namespace core_params_test {

namespace {

using Check = std::function<void(const kx_test::ScriptedModule&)>;

// One run of the parser: the -e string, a check of the module it leaves behind, and the log piece
// to expect.
struct ParamCase {
    std::string params;
    Check check;
    std::string log;  // a piece of the log; empty: nothing is logged
};

// Returns what find_special_param leaves in the value; "<untouched>" stays only for an absent key,
// since an empty value overwrites it with "" (see the test below).
std::string special(const kx_test::ScriptedModule& m, const std::string& key) {
    std::string value = "<untouched>";
    m.find_special_param(key, value);
    return value;
}

// Created by the first test before its cases run, so the before-snapshot script exists while the
// after-snapshot one does not.
const std::string kScript = "/tmp/kx-core-params-script.sh";

// Items split on commas, and empty items are skipped; each item splits at its first ':'. Keys the
// core knows set members, and other keys stay in special_params.
const ParamCase kCases[] = {
    {"", [](const kx_test::ScriptedModule& m) { EXPECT_TRUE(m.special_params.empty()); }, ""},
    {",,,", [](const kx_test::ScriptedModule& m) { EXPECT_TRUE(m.special_params.empty()); }, ""},
    {"a:b:c,:x", [](const kx_test::ScriptedModule& m) {
         // Only the first ':' separates, so "b:c" is the value, and an empty key is kept.
         EXPECT_EQ(m.special_params, (std::map<std::string, std::string>{{"a", "b:c"}, {"", "x"}}));
     }, ""},
    {"a:", [](const kx_test::ScriptedModule& m) { EXPECT_TRUE(m.special_params.empty()); },
     "void KxModuleUniversal::parce_param_string(): Separator ':' is not found in string: a:"},
    {"execution_script_timeout:", [](const kx_test::ScriptedModule& m) {
         // An item with an empty value is logged and dropped, even under a known key, so the
         // client is not seen to have passed it.
         EXPECT_FALSE(m.has_special_param_passed_from_client("execution_script_timeout"));
     }, "Separator ':' is not found in string: execution_script_timeout:"},
    {"backup_if_shutdown:yes,backup_if_shutdown:no", [](const kx_test::ScriptedModule& m) {
         // Of two items with one special key, the first value is kept.
         EXPECT_EQ(special(m, "backup_if_shutdown"), "yes");
     }, ""},
    {"last:true,without_deployment_restore:yes,tmp_catalog:/t", [](const kx_test::ScriptedModule& m) {
         EXPECT_TRUE(m.last);
         EXPECT_TRUE(m.without_deployment_restore);
         EXPECT_EQ(m.tmp_catalog, "/t");
         EXPECT_TRUE(m.special_params.empty());
     }, ""},
    {"last:true,last:t", [](const kx_test::ScriptedModule& m) { EXPECT_FALSE(m.last); }, ""},
    {" last:true,without_deployment_restore:Yes", [](const kx_test::ScriptedModule& m) {
         // Keys match only exactly and values by case: " last" is an unknown key, and "Yes" does
         // not count as yes.
         EXPECT_FALSE(m.last);
         EXPECT_FALSE(m.without_deployment_restore);
         EXPECT_EQ(special(m, " last"), "true");
     }, ""},
    {"kxd_hash_algorithm:gost,kxd_hash_length: 512,kxd_block_size:65536x", [](const kx_test::ScriptedModule& m) {
         // A leading space and trailing text are tolerated: " 512" gives 512 and "65536x" gives
         // 65536. A value with no digits refuses the command line, as the last test shows.
         EXPECT_EQ(m.hash_algorithm, "gost");
         EXPECT_EQ(m.hash_length, 512);
         EXPECT_EQ(m.block_size, 65536);
     }, ""},
    {"worker_parallelism:4,worker_parallelism:8,enable_flexible_dedup:x", [](const kx_test::ScriptedModule& m) {
         // Data mover flags are kept without checking their values, and a repeated flag takes the
         // later value, 8 rather than 4.
         EXPECT_EQ(m.kxfd_flags, (std::map<std::string, std::string>{{"worker_parallelism", "8"},
                                                                     {"enable_flexible_dedup", "x"}}));
     }, ""},
    {"file_list:t,numeric_owner:yes", [](const kx_test::ScriptedModule& m) {
         // file_list takes "t" as true, while numeric_owner does not take "yes".
         EXPECT_TRUE(m.file_list);
         EXPECT_FALSE(m.numeric_owner);
     }, ""},
    {"use_snapshot:true,ignore_errors_snapshot:false,snapshot_type:dattobd", [](const kx_test::ScriptedModule& m) {
         EXPECT_TRUE(m.use_snapshot);
         EXPECT_FALSE(m.ignore_errors_snapshot);
         EXPECT_EQ(m.snapshot_type, "dattobd");
     }, ""},
    {"snapshot_type:zfs", [](const kx_test::ScriptedModule& m) { EXPECT_EQ(m.snapshot_type, ""); },
     "Wrong value of snapshot_type, ignore..."},
    {"snapshot_size:0", [](const kx_test::ScriptedModule& m) { EXPECT_EQ(m.snapshot_size, 10); },
     "Wrong OS snaphot size: 0, set to default value: 10%"},
    {"snapshot_size:25,snapshot_size:abc", [](const kx_test::ScriptedModule& m) { EXPECT_EQ(m.snapshot_size, 25); },
     "void KxModuleUniversal::parce_param_string(): can't convert abc to int"},
    {"lvm_snapshot_size:20", [](const kx_test::ScriptedModule& m) {
         // lvm_snapshot_size also switches snapshots on with type lvm; a snapshot_size of 0 falls
         // back to 10, and a non-number keeps the earlier size.
         EXPECT_EQ(m.snapshot_size, 20);
         EXPECT_TRUE(m.use_snapshot);
         EXPECT_EQ(m.snapshot_type, "lvm");
     }, ""},
    {"lvm_snapshot_size:x", [](const kx_test::ScriptedModule& m) {
         EXPECT_FALSE(m.use_snapshot);
         EXPECT_EQ(m.snapshot_type, "");
     }, "can't convert x to int"},
    {"script_before_snapshot:" + kScript + ",script_after_snapshot:/nonexistent/s.sh",
     [](const kx_test::ScriptedModule& m) {
         // A script path is taken only if the file exists; both raw values stay in special_params
         // either way.
         EXPECT_EQ(m.before_snapshot_script, kScript);
         EXPECT_EQ(m.after_snapshot_script, "");
         EXPECT_EQ(special(m, "script_before_snapshot"), kScript);
         EXPECT_EQ(special(m, "script_after_snapshot"), "/nonexistent/s.sh");
     }, ""},
};

// Each case gets a fresh module and log capture, so nothing carries over; an empty expected log
// means the run logged nothing at all.
TEST(CoreParams, ItemsSetMembersOrStayForTheModule) {
    std::ofstream(kScript) << "#!/bin/sh\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params);
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module;
        module.options.module_params = c.params;
        module.parce_param_string();
        c.check(module);
        if (c.log.empty()) {
            EXPECT_EQ(capture.all(), "");
        } else {
            EXPECT_TRUE(capture.contains(c.log)) << capture.all();
        }
    }
    std::remove(kScript.c_str());
}

// An empty value counts as not found but still overwrites the output with "", while an absent key
// leaves it as it was; only the absent key is unknown to has_special_param_passed_from_client.
TEST(CoreParams, FindSpecialParamTellsEmptyFromAbsent) {
    kx_test::ScriptedModule module;
    module.special_params = {{"set", "v"}, {"empty", ""}};
    std::string value = "old";
    EXPECT_TRUE(module.find_special_param("set", value));
    EXPECT_EQ(value, "v");
    EXPECT_FALSE(module.find_special_param("empty", value));
    EXPECT_EQ(value, "");
    value = "old";
    EXPECT_FALSE(module.find_special_param("absent", value));
    EXPECT_EQ(value, "old");
    EXPECT_TRUE(module.has_special_param_passed_from_client("empty"));
    EXPECT_FALSE(module.has_special_param_passed_from_client("absent"));
}

TEST(CoreParams, BadNumberRefusesTheCommandLine) {
    // The second value is out of range for an int.
    for (const std::string params : {"kxd_block_size:x", "kxd_hash_length:99999999999"}) {
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module;
        // argv needs writable char pointers, hence the strings; argc 5 leaves out the closing
        // null.
        std::string p0 = "/m/test", p1 = "-r", p2 = "5", p3 = "-e", p4 = params;
        char* argv[] = {p0.data(), p1.data(), p2.data(), p3.data(), p4.data(), nullptr};
        EXPECT_FALSE(module.parse_module_options(5, argv, module.options)) << params;
        EXPECT_TRUE(capture.contains("bool KxModuleUniversal::parse_module_options(int, char**, KxModuleOptions&): "))
            << capture.all();
    }
}

}  // namespace

}  // namespace core_params_test
