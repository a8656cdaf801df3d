// Restore directory naming and the VM deployment against the fake vAIR.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "aerodisk_vm/deployment_cleanup.h"
#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "aerodisk_vm/vm_config_file.h"
#include "common/kx_sleep.h"
#include "common/command_runner.h"
#include "rest_test_support.h"

namespace vm_restore_test {

namespace fs = boost::filesystem;
using rest_test::FakeVair;
using rest_test::LogCapture;
using rest_test::read_file;

namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx-restore-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir()
    {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string str(const std::string& sub = "") const { return sub.empty() ? path.string() : (path / sub).string(); }
};

void write_file(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(RestoreNames, RecordName)
{
    const struct {
        const char* record_id;
        bool autonomous;
        const char* expected;
    } cases[] = {
        {"1234", false, "1234"},
        {"/backups/vm_full_xyz.kxfd", false, "/backups/vm_full_xyz.kxfd"},
        {"/backups/vm_full_xyz.kxfd", true, "xyz"},
        {"/backups/vm_FULL_xyz.tar.kxfd", true, "xyz.tar"},
        {"/backups/a_full_b_Full_c.kxfd", true, "b"},
        {"/backups/plain.kxfd", true, "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restore_record_name(c.record_id, c.autonomous), c.expected) << c.record_id;
}

TEST(RestoreNames, CopyCommandQuotesEveryPath)
{
    EXPECT_EQ(copy_image_command("/var/tmp/5.rest/d", "/vair/ARDFS/pool1/d_2"),
              "/bin/cp /var/tmp/5.rest/d /vair/ARDFS/pool1/d_2");
    EXPECT_EQ(copy_image_command("/r/a b;rm -rf x", "/p/it's"), "/bin/cp '/r/a b;rm -rf x' '/p/it'\\''s'");
    // A relative restore directory beginning with "-" reaches cp as a path.
    EXPECT_EQ(copy_image_command("-d/5.rest/d", "-p/d_2"), "/bin/cp ./-d/5.rest/d ./-p/d_2");
}

TEST(RestoreDirectory, BaseNameAndRefusals)
{
    LogCapture log;
    TempDir tmp;
    const std::string d = tmp.str("d");
    const std::string catalog = tmp.str("catalog");
    fs::create_directories(d + "/patched.rest");
    const struct {
        const char* record_id;
        bool ignore;
        std::string tmp_catalog;
        const char* patch;
        int result;
        std::string directory;  // expected, when result is 0
        bool autonomous;
    } cases[] = {
        {"1234", false, "", "", 0, d + "/1234.rest", false},
        {"1234", true, catalog, "", 0, catalog + "/1234.rest", false},
        {"1234", false, "", "patched", 0, d + "/patched.rest", false},
        {"/store/vm7_FULL_0412.kxfd", false, "", "", 0, d + "/0412.rest", true},
        {"1234", false, "", "missing", 12, "", false},
        {"1234", false, "", "../d", 12, "", false},
        {"..", false, "", "", 12, "", false},
        {"a/b", false, "", "", 12, "", false},
        {"", false, "", "", 12, "", false},
        {"12\n34", false, "", "", 12, "", false},
    };
    for (const auto& c : cases) {
        KxModuleAeroDiskVm module(make_module_options());
        module.options.tmp_operation_directory = d;
        module.options.record_id = c.record_id;
        module.options.autonomous = c.autonomous;
        module.options.archive_to_patch = c.patch;
        module.config.ignore_destination_directory = c.ignore;
        module.tmp_catalog = c.tmp_catalog;
        ASSERT_EQ(module.define_restore_directory(), c.result) << c.record_id << " " << c.patch;
        if (c.result == 0) {
            EXPECT_EQ(module.options.tmp_operation_directory, c.directory);
            EXPECT_TRUE(fs::is_directory(c.directory));
        }
    }
    EXPECT_FALSE(fs::exists(d + "/missing.rest"));
    EXPECT_FALSE(fs::exists(d + "/12\n34.rest"));
}

TEST(RestoreDirectory, EmptyBaseIsTheRoot)
{
    // Without -d, or with an empty tmp_catalog in its place, the directory
    // lies right under "/". An archive to patch that is not there shows the
    // path without making anything at the root of this machine (the
    // end-to-end suite restores into such a directory in the sandbox).
    LogCapture log;
    const std::string patch = "kx-no-such-archive-" + fs::unique_path("%%%%%%%%").string();
    for (const bool ignore : {false, true}) {
        KxModuleAeroDiskVm module(make_module_options());
        module.options.tmp_operation_directory = ignore ? "/var/tmp" : "";
        module.options.record_id = "1234";
        module.options.archive_to_patch = patch;
        module.config.ignore_destination_directory = ignore;
        EXPECT_EQ(module.define_restore_directory(), 12);
        EXPECT_EQ(module.options.tmp_operation_directory, "/" + patch + ".rest");
    }
    EXPECT_TRUE(log.has("catalog 'archive to patch' doesn't exist: /" + patch + ".rest")) << log.all();
    EXPECT_FALSE(fs::exists("/" + patch + ".rest"));
}

// A restore directory with a saved VM of two disks "d" and "d_2", a fake vAIR
// whose pool already holds a volume "d" and a VM named "vm1".
class Deployment : public ::testing::Test {
protected:
    TempDir tmp;
    std::string restore_dir = tmp.str("work/5.rest");
    std::string ardfs = tmp.str("ardfs");
    std::unique_ptr<FakeVair> vair;
    std::unique_ptr<KxModuleAeroDiskVm> module;
    LogCapture log;

    void SetUp() override { korvanex_common::set_sleep_function([](unsigned) {}); }
    void TearDown() override
    {
        korvanex_common::set_sleep_function(nullptr);
        set_module_command_runner(nullptr);
        set_shutdown_disk_deleter(nullptr);
    }

    // `extra`: more members of the fake's scenario (replies, tasks). The
    // fake numbers what it creates in one sequence: the two disks are vol-1
    // (task-2) and vol-3 (task-4), the VM's task is task-6.
    void start(unsigned long long free_bytes, std::vector<std::string> disk_names = {"d", "d_2"},
               const std::string& extra = "")
    {
        fs::create_directories(ardfs + "/pool1");
        write_file(ardfs + "/pool1/d", "EXISTING");
        const std::string scenario = R"({"version": "3.7.1",
            "vms": [{"id": "vm-0", "name": "vm1"}],
            "pools": {"rdfs": [{"id": "p1", "name": "pool1", "available_volume_size": )" +
                                     std::to_string(free_bytes) + R"(}]},
            "volumes": {"rdfs": [{"id": "v0", "name": "d", "abspath": ")" + ardfs + R"(/pool1/d"}]},
            "rdfs_root": ")" + ardfs + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
        vair = std::make_unique<FakeVair>(scenario);

        vm_conf saved;
        saved.id = "vm-0";
        saved.name = "vm1";
        for (const auto& name : disk_names) {
            disk d;
            d.name = name;
            d.storage = "rdfs";
            d.pool_name = "pool1";
            d.size = "4";
            d.drivertype = "\"raw\"";
            saved.disks.push_back(d);
            write_file(restore_dir + "/" + name, "IMAGE OF " + name);
        }
        ASSERT_TRUE(vm_config_file::write(restore_dir + "/vm.config", saved));

        module = std::make_unique<KxModuleAeroDiskVm>(make_module_options());
        module->config = rest_test::settings_for(*vair);
        module->config.ardfs_mount_point = ardfs;
        module->options.tmp_operation_directory = restore_dir;
        module->deployment_lock_directory = tmp.str("locks");
        // The scratch directories lie on one file system: the node's own
        // stands in as another.
        module->node_places_for_copy = {"/proc"};
    }

    // A fresh fake and module for the next case of a table: the two disks
    // "d" and "d_2", room for both, `extra` in the scenario.
    void next_case(const std::string& extra)
    {
        TearDown();
        SetUp();
        start(1024 * 1024, {"d", "d_2"}, extra);
    }

    std::vector<rest_test::Recorded> posts(const std::string& path) const
    {
        std::vector<rest_test::Recorded> out;
        for (const auto& r : vair->requests())
            if (r.method == "POST" && r.path == path)
                out.push_back(r);
        return out;
    }

    // The ids in the deletion requests, in order.
    std::vector<std::string> deleted_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& r : posts("/api/v2/volumes/delete/"))
            ids.push_back(boost::json::parse(r.body).as_object().at("id").as_string().c_str());
        return ids;
    }
};

TEST_F(Deployment, DisksUnderFreeNamesKeepTheirOwnImages)
{
    start(8 * 1024);  // 8 KiB free in the pool; each disk needs 4 KiB
    ASSERT_TRUE(module->deployment(false)) << log.all();

    // "d" is taken, so the first disk becomes d_2; the second saved disk,
    // d_2, is then taken too and becomes d_2_2. Each gets its own image
    // (renaming the restored "d" to "d_2" would have overwritten the other).
    EXPECT_EQ(read_file(ardfs + "/pool1/d"), "EXISTING");
    EXPECT_EQ(read_file(ardfs + "/pool1/d_2"), "IMAGE OF d");
    EXPECT_EQ(read_file(ardfs + "/pool1/d_2_2"), "IMAGE OF d_2");

    const auto vm = posts("/api/v2/virtual-machines/create/");
    ASSERT_EQ(vm.size(), 1u);
    const auto body = boost::json::parse(vm[0].body).as_object();
    EXPECT_EQ(body.at("name").as_string(), "vm1_2");
    EXPECT_TRUE(log.has("VM deployment completed successfully"));
    // A successful deployment leaves the restored files to the end of the restore.
    EXPECT_TRUE(fs::exists(restore_dir + "/vm.config"));
    // Until then a stop names the VM that was made, and its disks.
    const std::string made = module->describe_what_may_remain();
    EXPECT_EQ(made.rfind("the VM 'vm1_2' (ID: 'vm-", 0), 0u) << made;
    EXPECT_NE(made.find("') was made in Aerodisk VAIR with the disks 'd_2' (ID: 'vol-1'), 'd_2_2' (ID: 'vol-3')"),
              std::string::npos)
        << made;
}

TEST_F(Deployment, FailedSecondCopyDeletesCreatedDisksAndRestoredFiles)
{
    start(1024 * 1024);
    int copies = 0;
    set_module_command_runner([&copies](const std::string& command, std::string& output) {
        if (command.rfind("/bin/cp ", 0) == 0 && ++copies == 2) {
            output += "cp: no space left on device";
            return 1;
        }
        return kx_utils_common::execute_command(command, output);
    });
    EXPECT_FALSE(module->deployment(false));

    const auto deleted = posts("/api/v2/volumes/delete/");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_FALSE(fs::exists(ardfs + "/pool1/d_2"));
    EXPECT_FALSE(fs::exists(ardfs + "/pool1/d_2_2"));
    EXPECT_EQ(read_file(ardfs + "/pool1/d"), "EXISTING");
    for (const char* name : {"vm.config", "d", "d_2"})
        EXPECT_FALSE(fs::exists(restore_dir + "/" + name)) << name;
    EXPECT_TRUE(posts("/api/v2/virtual-machines/create/").empty());
    EXPECT_TRUE(log.has("cp: no space left on device"));
}

TEST_F(Deployment, FreeSpaceMustCoverEachDisk)
{
    const struct {
        unsigned long long free_bytes;
        bool ok;
    } cases[] = {{4 * 1024, true}, {3 * 1024, false}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        start(c.free_bytes, {"solo"});
        EXPECT_EQ(module->deployment(false), c.ok) << c.free_bytes;
        if (!c.ok) {
            EXPECT_TRUE(posts("/api/v2/volumes/create/").empty());
        }
    }
}

TEST_F(Deployment, DiskNameThatIsNotOneComponentIsRefused)
{
    start(1024 * 1024, {"d"});
    vm_conf saved;
    ASSERT_TRUE(vm_config_file::read(restore_dir + "/vm.config", saved));
    saved.disks[0].name = "../../etc/x";
    ASSERT_TRUE(vm_config_file::write(restore_dir + "/vm.config", saved));

    EXPECT_FALSE(module->deployment(false));
    EXPECT_TRUE(posts("/api/v2/volumes/create/").empty());
    EXPECT_TRUE(log.has("wrong disk name"));
}

TEST_F(Deployment, ConfigurationThatFailsToLoadGoesWithTheCleanUp)
{
    // A text cut short: the archive library throws, the deployment fails
    // and its clean-up removes the file with the other work files.
    start(1024 * 1024, {"d"});
    const std::string path = restore_dir + "/vm.config";
    std::string text = read_file(path);
    write_file(path, text.substr(0, text.size() / 2));

    EXPECT_FALSE(module->deployment(false));
    EXPECT_FALSE(fs::exists(path)) << log.all();
    EXPECT_TRUE(posts("/api/v2/volumes/create/").empty());
}

TEST_F(Deployment, DiskWhoseCreationTaskFailedIsNeverDeleted)
{
    // Another restore takes the name d_2_2 a moment before this one: vAIR
    // lists that restore's volume under the name, and this run's creation
    // task fails. The volume is not this run's: only d_2, whose task
    // completed, is deleted.
    start(1024 * 1024, {"d", "d_2"},
          R"("replies": [{"method": "POST", "path": "/api/v2/volumes/create/", "skip": 1, "times": 1,
                          "json": {"status": "success", "id": "task-7"},
                          "adds": {"rdfs": [{"id": "vol-foreign", "name": "d_2_2", "pool_id": "p1",
                                             "abspath": ")" + ardfs + R"(/pool1/d_2_2"}]}}],
              "tasks": {"task-7": [0, 4]})");
    write_file(ardfs + "/pool1/d_2_2", "FOREIGN");
    EXPECT_FALSE(module->deployment(false));

    EXPECT_TRUE(log.has("A new disk 'd_2_2', ID: 'vol-foreign' is going to be created")) << log.all();
    EXPECT_TRUE(log.has("Error of disk physical creation. Check Aerodisk VAIR logs"));
    EXPECT_TRUE(log.has("the disk 'd_2_2', ID: 'vol-foreign' is not deleted")) << log.all();
    EXPECT_EQ(deleted_ids(), std::vector<std::string>{"vol-1"});
    EXPECT_EQ(read_file(ardfs + "/pool1/d_2_2"), "FOREIGN");
    EXPECT_FALSE(fs::exists(ardfs + "/pool1/d_2"));
    EXPECT_TRUE(posts("/api/v2/virtual-machines/create/").empty());
}

TEST_F(Deployment, DiskThatNeverAppearsEndsTheWaitAndIsNotDeleted)
{
    // vAIR starts a creation task for the second disk, but its volume is
    // never listed: 300 one-second sleeps, then the run fails, deletes the
    // first disk and leaves the second one, which it never saw, to be checked.
    start(1024 * 1024, {"d", "d_2"},
          R"("replies": [{"method": "POST", "path": "/api/v2/volumes/create/", "skip": 1, "times": 1,
                          "json": {"status": "success", "id": "task-lost"}}])");
    int sleeps = 0;
    korvanex_common::set_sleep_function([&sleeps](unsigned) { ++sleeps; });
    EXPECT_FALSE(module->deployment(false));

    EXPECT_TRUE(log.has("Can't create disk: d_2_2 in the pool: pool1. Break by timeout 300")) << log.all();
    EXPECT_TRUE(log.has("the disk 'd_2_2' is not deleted")) << log.all();
    EXPECT_EQ(deleted_ids(), std::vector<std::string>{"vol-1"});
    // The sleeps of the first disk's wait and task, then the 300 of the second.
    EXPECT_GE(sleeps, 300);
    int lookups_after_the_second_creation = 0;
    bool second_created = false;
    for (const auto& r : vair->requests()) {
        if (r.method == "POST" && r.path == "/api/v2/volumes/create/" && r.body.find("d_2_2") != std::string::npos)
            second_created = true;
        else if (second_created && r.method == "GET" && r.path == "/api/v2/volumes/")
            ++lookups_after_the_second_creation;
    }
    EXPECT_EQ(lookups_after_the_second_creation, 299);
    EXPECT_TRUE(posts("/api/v2/virtual-machines/create/").empty());
}

TEST_F(Deployment, DisksOfAnAcceptedVmAreNeverDeleted)
{
    // Once vAIR may have accepted the VM (the answer to the request was lost
    // or cannot be read), and once it has, whatever its task does (fail, stay
    // unreadable, answer a state that cannot be read): the disks are the
    // VM's and stay.
    const std::string vm_task = R"("method": "GET", "path": "/api/v2/task/task-6/")";
    const std::string vm_create = R"("method": "POST", "path": "/api/v2/virtual-machines/create/")";
    const struct {
        const char* name;
        std::string extra;
        bool ok;
    } cases[] = {
        // No readable answer to the request: vAIR may have made the VM.
        {"VM request answer lost", R"("replies": [{)" + vm_create + R"(, "drop": true}])", false},
        {"VM request answered without a task id",
         R"("replies": [{)" + vm_create + R"(, "json": {"status": "success", "id": ""}}])", false},
        {"VM task failed", R"("tasks": {"task-6": [0, 4]})", false},
        {"VM task unreadable", R"("replies": [{)" + vm_task + R"(, "drop": true}])", false},
        {"state as text", R"("replies": [{)" + vm_task + R"(, "json": {"status": "success", "data": {"state": "3"}}}])",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture case_log;
        next_case(c.extra);
        EXPECT_EQ(module->deployment(false), c.ok) << case_log.all();

        EXPECT_EQ(posts("/api/v2/virtual-machines/create/").size(), 1u);
        EXPECT_TRUE(deleted_ids().empty());
        EXPECT_EQ(read_file(ardfs + "/pool1/d_2"), "IMAGE OF d");
        EXPECT_EQ(read_file(ardfs + "/pool1/d_2_2"), "IMAGE OF d_2");
        EXPECT_EQ(case_log.has("the disks stay in Aerodisk VAIR: they belong to the VM 'vm1_2' that Aerodisk VAIR "
                          "was asked to create with them: 'd_2' (ID: 'vol-1'), 'd_2_2' (ID: 'vol-3')"),
                  !c.ok)
            << case_log.all();
        if (c.ok) {
            int polls = 0;
            for (const auto& r : vair->requests())
                polls += r.path == "/api/v2/task/task-6/";
            EXPECT_EQ(polls, 300);
            EXPECT_TRUE(case_log.has("Didn't get task state \"Completed\", stop waiting due timeout 300 sec... "));
        }
    }
}

TEST_F(Deployment, DiskWhoseVolumeIsNotKnownIsNamedNeitherUsedNorDeleted)
{
    // The second disk's volume cannot be told apart: the client gives up on
    // the creation request (vAIR makes the volume all the same), or two new
    // volumes of its name appear (another client took the name at that
    // moment). Only the first disk (vol-1) is deleted; the second is named.
    const std::string create = R"("method": "POST", "path": "/api/v2/volumes/create/", "skip": 1, "times": 1)";
    const struct {
        const char* name;
        std::string extra;
        int timeout;
        const char* error;
    } cases[] = {
        {"request timed out", R"("replies": [{)" + create + R"(, "delay": 3}])", 1,
         "Can't create disk: d_2_2 in the pool: pool1"},
        {"two new volumes of the name",
         R"("replies": [{)" + create + R"(, "adds": {"rdfs": [{"id": "vol-foreign", "name": "d_2_2", "pool_id": "p1"}]}}])", 5,
         "deployment: 2 new volumes are named 'd_2_2' in the pool pool1: 'd_2_2' (ID: 'vol-foreign'), 'd_2_2' "
         "(ID: 'vol-3'); which one is this run's is not known, none is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture case_log;
        next_case(c.extra);
        module->config.timeout = c.timeout;
        EXPECT_FALSE(module->deployment(false));

        EXPECT_TRUE(case_log.has(c.error)) << case_log.all();
        EXPECT_TRUE(case_log.has("deployment: the disk 'd_2_2' is not deleted: its creation was not confirmed, so it "
                                 "may not exist or be the disk of another run; check the pool 'pool1' of Aerodisk "
                                 "VAIR"))
            << case_log.all();
        EXPECT_EQ(deleted_ids(), std::vector<std::string>{"vol-1"});
        EXPECT_TRUE(posts("/api/v2/virtual-machines/create/").empty());
        EXPECT_FALSE(case_log.has("Copy: " + restore_dir + "/d_2 to: "));
    }
}

TEST_F(Deployment, DiskWhoseDeletionIsNotConfirmedIsNamed)
{
    // The copy of the second disk fails; vAIR answers the deletion of the
    // first with a page that cannot be read.
    start(1024 * 1024, {"d", "d_2"},
          R"("replies": [{"method": "POST", "path": "/api/v2/volumes/delete/", "times": 1, "status": 200,
                          "text": "<html>deleted?</html>"}])");
    int copies = 0;
    set_module_command_runner([&copies](const std::string& command, std::string& output) {
        if (command.rfind("/bin/cp ", 0) == 0 && ++copies == 2)
            return 1;
        return kx_utils_common::execute_command(command, output);
    });
    EXPECT_FALSE(module->deployment(false));

    EXPECT_EQ(deleted_ids(), (std::vector<std::string>{"vol-1", "vol-3"}));
    EXPECT_TRUE(log.has("deployment: the disk 'd_2' (ID: 'vol-1') may remain in Aerodisk VAIR: its deletion was not "
                        "confirmed"))
        << log.all();
    EXPECT_FALSE(log.has("'d_2_2' (ID: 'vol-3') may remain")) << log.all();
}

TEST_F(Deployment, VmThatIsNeverListedEndsTheWait)
{
    // vAIR completes the VM's task (task-4, after the disk's vol-1 and
    // task-2) but never lists the VM: the name stays reserved for the rest
    // of the 300 polls, then the deployment fails, as nothing proves the
    // VM. Its disk stays, named: vAIR may yet make the VM with it.
    start(1024 * 1024, {"d"}, R"("vm_list_delay": 100000)");
    ASSERT_FALSE(module->deployment(false)) << log.all();

    int polls = 0;
    bool vm_asked = false;
    for (const auto& r : vair->requests()) {
        if (r.method == "POST" && r.path == "/api/v2/virtual-machines/create/")
            vm_asked = true;
        else if (vm_asked && r.method == "GET")
            polls += r.path == "/api/v2/task/task-4/" || r.path == "/api/v2/virtual-machines/";
    }
    EXPECT_EQ(polls, 300);
    EXPECT_TRUE(log.has("Wait until Aerodisk VAIR lists the new virtual machine 'vm1_2' ..."));
    EXPECT_TRUE(log.has("deployment: the new virtual machine 'vm1_2' is not listed in Aerodisk VAIR; stop waiting"));
    EXPECT_TRUE(log.has("deployment: the disks stay in Aerodisk VAIR: they belong to the VM 'vm1_2'")) << log.all();
    for (const auto& r : vair->requests())
        EXPECT_NE(r.path, "/api/v2/volumes/delete/");
}

TEST_F(Deployment, ShutdownDeletesTheRunsDisksAndNamesWhatStays)
{
    // A shutdown finds the deployment with its disk 'd' (v0) confirmed and
    // the creation of 'd_2' not. The deletion (in this process here, as the
    // clean-up process carries it out) removes v0; a deletion that is not
    // confirmed and the unconfirmed disk are named. Until then the
    // deadline's line would name both.
    const disk_to_create run_disk{"v0", "d", "rdfs", "", ardfs + "/pool1/d"};
    const disk_to_create pending{"", "d_2", "rdfs", "", ""};
    const struct {
        const char* name;
        ShutdownDiskDeleter deleter;
        bool deleted;
    } cases[] = {
        {"deleted", [](const conf& settings, const std::vector<disk_to_create>& disks) {
             return delete_disks_within_bounds(settings, disks);
         }, true},
        {"deletion not confirmed", [](const conf&, const std::vector<disk_to_create>& disks) {
             return std::vector<bool>(disks.size(), false);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture case_log;
        next_case("");
        deployment_disks& record = module->deployment_record;
        record.begin(2);
        record.requested(run_disk, "pool1");
        record.confirmed(run_disk);
        record.requested(pending, "pool1");
        EXPECT_EQ(module->describe_what_may_remain(),
                  "disks of the deployment may remain in Aerodisk VAIR: 'd' (ID: 'v0'), 'd_2' (ID: '')");
        set_shutdown_disk_deleter(c.deleter);
        module->handle_shutdown_signal();

        EXPECT_EQ(deleted_ids(), c.deleted ? std::vector<std::string>{"v0"} : std::vector<std::string>{});
        EXPECT_TRUE(case_log.has("the disk 'd_2' is not deleted: its creation was not confirmed")) << case_log.all();
        EXPECT_EQ(case_log.has("the disk 'd' (ID: 'v0') may remain in Aerodisk VAIR: its deletion was not confirmed"),
                  !c.deleted)
            << case_log.all();
        EXPECT_EQ(module->describe_what_may_remain(), "");
    }
}

TEST(DeploymentCleanup, RequestCarriesSettingsAndDisksAsTheyAre)
{
    // What the worker hands to the clean-up process over the pipe, with
    // texts that JSON must escape.
    cleanup_request request;
    request.settings.url = "https://vair.example:8443";
    request.settings.username = "ops \"admin\"";
    request.settings.password = "p\\w\"d\n\xd0\xbf";
    request.settings.timeout = 0;
    request.settings.curl_verbose = true;
    request.disks = {{"vol-1", "d_2", "network", "", "/vair/ARDFS/pool1/d_2"}, {"n-7", "n 1", "nfs", "share-3", "/mnt/n 1"}};
    request.log_file = "/opt/korvanex/log/kx_module_aerodisk-vm.log";
    cleanup_request read;
    ASSERT_TRUE(read_cleanup_request(cleanup_request_text(request), read));
    EXPECT_EQ(read.settings.url, request.settings.url);
    EXPECT_EQ(read.settings.username, request.settings.username);
    EXPECT_EQ(read.settings.password, request.settings.password);
    EXPECT_EQ(read.settings.timeout, 0);
    EXPECT_TRUE(read.settings.curl_verbose);
    EXPECT_EQ(read.log_file, request.log_file);
    ASSERT_EQ(read.disks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.disks[i].id, request.disks[i].id);
        EXPECT_EQ(read.disks[i].name, request.disks[i].name);
        EXPECT_EQ(read.disks[i].pool_type, request.disks[i].pool_type);
        EXPECT_EQ(read.disks[i].share_id, request.disks[i].share_id);
        EXPECT_EQ(read.disks[i].abspath, request.disks[i].abspath);
    }
    for (const char* text : {"", "[]", "{}", R"({"log_file": "", "url": "u", "username": "a", "password": "b",
                                                "timeout": "10", "curl_verbose": false, "disks": []})"})
        EXPECT_FALSE(read_cleanup_request(text, read)) << text;
}

}  // namespace vm_restore_test
