// The restore road of run(): order of the module's steps, the clean-up after
// each failure and the exit codes.
//
// The data mover is kept out of these tests without replacing it: a
// succeeding data-mover step is an autonomous restore from the module's
// default client-defined storage (which runs no data mover), a failing one
// is a server-mode restore without media server (refused before the run).
#include <gtest/gtest.h>

#include <functional>

#include <boost/filesystem.hpp>

#include "test_module.h"

namespace restore_flow_test {

namespace fs = boost::filesystem;
using kx_test::LogCapture;
using kx_test::ScriptedModule;
using Calls = std::vector<std::string>;

namespace {

// Scoped scratch directory, created on construction and removed with its contents on destruction.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-restore-flow-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

void data_mover_succeeds(ScriptedModule& m)
{
    // The archive's id 1 matches the registered type-3 storage's id, which is what lets the
    // restore take it as the module's default storage.
    m.options.autonomous = true;
    m.client_defined_storages = {{3, 1, ""}};
    m.options.archive_name = "default:1@vm";
}

void data_mover_fails(ScriptedModule& m)
{
    // autonomous is reset explicitly so that the server-mode checks apply. The empty media server
    // then makes the command builder refuse.
    m.options.autonomous = false;
    m.options.media_server.clear();
}

}  // namespace

// Each row runs run_restore_operation on a Restore of record 5 whose "5.rest" directory exists. It
// checks the exit code, the exact sequence of module hooks called and whether the directory
// survived.
TEST(RestoreFlow, StepsCleanUpAndExitCodesByTable)
{
    // These three hooks always come first once configuration and the restore directory succeed, so
    // most rows list only what follows them.
    const Calls head = {"load_module_config", "define_restore_directory", "before_restore"};
    // with() appends a row's tail to the common head to build its full expected call list.
    auto with = [&](Calls tail) {
        Calls all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const struct {
        const char* name;
        std::function<void(ScriptedModule&)> setup;
        unsigned int exit_code;
        Calls calls;
        bool directory_stays;
    } cases[] = {
        {"not the last run", data_mover_succeeds, 0, with({"after_restore", "close_restore"}), true},
        {"last run deploys and removes",
         [](ScriptedModule& m) {
             // A last run adds after_restore_last_file and deployment, and close_restore then
             // removes the directory.
             data_mover_succeeds(m);
             m.last = true;
         },
         0, with({"after_restore", "after_restore_last_file", "deployment", "close_restore"}), false},
        {"last run without deployment keeps the files",
         [](ScriptedModule& m) {
             // With without_deployment_restore, a last run stops after after_restore_last_file: no
             // deployment and no close_restore, so the restored files stay.
             data_mover_succeeds(m);
             m.last = true;
             m.without_deployment_restore = true;
         },
         0, with({"after_restore", "after_restore_last_file"}), true},
        {"without deployment, not last",
         [](ScriptedModule& m) {
             data_mover_succeeds(m);
             m.without_deployment_restore = true;
         },
         0, with({"after_restore"}), true},
        {"data mover fails", data_mover_fails, 7, with({"after_restore", "close_restore"}), false},
        {"after_restore fails",
         [](ScriptedModule& m) {
             // A failing after_restore gives 7. close_restore still runs and removes the
             // directory, just as it does when the data mover fails.
             data_mover_succeeds(m);
             m.results["after_restore"] = false;
         },
         7, with({"after_restore", "close_restore"}), false},
        {"before_restore fails",
         [](ScriptedModule& m) {
             // When before_restore fails, after_restore is skipped, but close_restore still runs
             // and removes the directory.
             data_mover_succeeds(m);
             m.results["before_restore"] = false;
         },
         7, with({"close_restore"}), false},
        {"after_restore_last_file fails",
         [](ScriptedModule& m) {
             data_mover_succeeds(m);
             m.last = true;
             m.results["after_restore_last_file"] = false;
         },
         7, with({"after_restore", "after_restore_last_file", "close_restore"}), false},
        {"deployment fails",
         [](ScriptedModule& m) {
             data_mover_succeeds(m);
             m.last = true;
             m.results["deployment"] = false;
         },
         7, with({"after_restore", "after_restore_last_file", "deployment", "close_restore"}), false},
        {"defect status",
         [](ScriptedModule& m) {
             data_mover_succeeds(m);
             // The defect flag gives exit code 100 and a warning about completeness. The directory
             // stays because this is not the last run.
             m.defect = true;
         },
         100, with({"after_restore", "close_restore"}), true},
        {"restore directory fails",
         [](ScriptedModule& m) { m.restore_directory_result = 12; }, 7,
         {"load_module_config", "define_restore_directory"}, true},
        {"module configuration fails", [](ScriptedModule& m) { m.results["load_module_config"] = false; }, 2,
         {"load_module_config"}, true},
    };
    // A failing define_restore_directory ends with 7 before before_restore. A failing
    // configuration load ends with 2 right after load_module_config. Neither reaches
    // close_restore, so the directory stays.
    for (const auto& c : cases) {
        TempDir dir;
        LogCapture log;
        const fs::path rest = dir.path / "5.rest";
        fs::create_directories(rest);
        ScriptedModule module;
        module.options.operation = Restore;
        module.options.record_id = "5";
        module.options.tmp_operation_directory = rest.string();
        c.setup(module);
        EXPECT_EQ(module.run_restore_operation(), c.exit_code) << c.name << "\n" << log.all();
        EXPECT_EQ(module.calls, c.calls) << c.name;
        EXPECT_EQ(fs::exists(rest), c.directory_stays) << c.name;
        // Only the defect row checks the log, for the completeness warning.
        if (c.exit_code == 100) {
            EXPECT_TRUE(log.contains("without a guarantee of completeness")) << c.name;
        }
    }
}

TEST(RestoreFlow, SnapshotFileThatCannotBeUnpackedEndsWithTwo)
{
    TempDir dir;
    LogCapture log;
    const fs::path rest = dir.path / "5.rest";
    fs::create_directories(rest);
    ScriptedModule module;
    module.options.operation = Restore;
    module.options.record_id = "5";
    // The meta file names a path that is never created, so unpacking fails after the restore
    // directory is defined. The run ends with 2 before before_restore and leaves the directory.
    module.options.meta_file = (dir.path / "ref.txt").string();
    module.options.tmp_operation_directory = rest.string();
    EXPECT_EQ(module.run_restore_operation(), 2u);
    EXPECT_EQ(module.calls, (Calls{"load_module_config", "define_restore_directory"}));
    EXPECT_TRUE(log.contains("Unable to unpack snapshot file: \"" + module.options.meta_file + "\"."));
    EXPECT_TRUE(fs::exists(rest));
}

TEST(RestoreFlow, ApplyReplicaStepsByTable)
{
    // A replica run has no define_restore_directory step. apply_replica takes the data mover's
    // place and deployment runs in its replica form.
    const Calls all = {"load_module_config", "before_restore", "apply_replica", "after_restore",
                       "after_restore_last_file", "deployment(replica)"};
    const struct {
        const char* name;
        std::string meta_file;
        std::map<std::string, bool> results;
        unsigned int exit_code;
        Calls calls;
    } cases[] = {
        {"success", "ref.meta", {}, 0, all},
        {"without -M", "", {}, 2, {"load_module_config"}},
        {"replica fails, after_restore still runs", "ref.meta", {{"apply_replica", false}}, 7,
         {"load_module_config", "before_restore", "apply_replica", "after_restore"}},
        {"deployment fails", "ref.meta", {{"deployment(replica)", false}}, 7, all},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LogCapture log;
        ScriptedModule module;
        module.options.operation = ApplyReplica;
        module.options.record_id = "5";
        // An empty meta_file stands for a missing -M, which ends with 2 right after the
        // configuration load. Other rows point at a file name in the temp dir that is never
        // created.
        module.options.meta_file = c.meta_file.empty() ? "" : (dir.path / c.meta_file).string();
        module.options.tmp_operation_directory = dir.path.string();
        // With this flag, apply_replica is recorded in calls and its result comes from results, as
        // the rows expect. When it fails, after_restore still runs but the last-file and
        // deployment steps are skipped.
        module.script_apply_replica = true;
        module.results = c.results;
        EXPECT_EQ(module.run_restore_operation(), c.exit_code) << c.name << "\n" << log.all();
        EXPECT_EQ(module.calls, c.calls) << c.name;
        // The framework never removes the directory the data mover extracted into.
        EXPECT_TRUE(fs::exists(dir.path)) << c.name;
    }
}

}  // namespace restore_flow_test
