// The storage endpoints of the REST client against the fake vAIR: pools and
// their mounts, volume details and lookup, volume creation and deletion,
// task states.
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/curl_api.h"
#include "rest_test_support.h"

namespace rest_storage_test {

using namespace rest_test;
namespace json = boost::json;

namespace {

// Scenario for the fake with pools of the three kinds. p1 has two nodes, the second with a string
// state and no is_mounted member. p2 has an empty node list and a size written as a double. p3 has
// no nodes member at all.
const char* const POOLS_SCENARIO = R"({
  "pools": {
    "rdfs": [
      {"id": "p1", "name": "pool1", "available_volume_size": 1073741824,
       "nodes": [{"node": "n1", "state": true, "is_mounted": true},
                 {"node": "n2", "state": "true"}]},
      {"id": "p2", "name": "pool2", "available_volume_size": 2.147483648E9, "nodes": []},
      {"id": "p3", "name": "pool3", "available_volume_size": 0}
    ],
    "acfs": [{"id": "a1", "name": "acfs1", "max_volume_size": 2147483648,
              "mounts": [{"node": "$NODE", "state": true}]}],
    "nfs": [{"id": "s1", "address": "10.0.0.5:/export", "max_volume_size": 4096,
             "mounts": [{"node": "$NODE", "connection": true, "is_mounted": false}]}]
  }
})";

// Two RDFS entries share the id v1. get_disk_info must return the later one (disk1 on pool1), as
// DiskInfoCompletesTheDisk expects. Sizes are in bytes, and the ACFS size is written as a double.
const char* const VOLUMES_SCENARIO = R"({
  "pools": {"rdfs": [{"id": "p1", "name": "pool1"}], "acfs": [{"id": "a1", "name": "acfs1"}],
            "nfs": [{"id": "s1", "address": "10.0.0.5:/export"}]},
  "volumes": {
    "rdfs": [{"id": "v1", "name": "old", "size": 1, "pool_id": "p0", "pool_name": "pool0"},
             {"id": "v1", "name": "disk1", "size": 1073741824, "pool_id": "p1", "pool_name": "pool1",
              "provisioning": "thick"}],
    "acfs": [{"id": "v2", "name": "disk2", "size": 2097152.0, "acfsid": "a1", "acfs_name": "acfs1",
              "provisioning": "thin", "abspath": "/mnt/acfs1/disk2"}],
    "nfs": [{"id": "v3", "name": "disk3", "size": 4096, "share_id": "s1", "address": "10.0.0.5:/export",
             "abspath": "/mnt/nfs/disk3"}]
  }
})";

}  // namespace

// The type "network" selects RDFS pools and "file" selects NFS, each with its own path. Sizes come
// back as text divided by 1024: 1073741824 gives "1048576", the double 2.147483648E9 gives
// "2097152", and 4096 gives "4".
TEST(RestStorage, PoolsOfTheThreeKinds)
{
    LogCapture log;
    FakeVair vair(POOLS_SCENARIO);
    curlAPI api(settings_for(vair));

    std::vector<pool_info> rdfs;
    ASSERT_EQ(api.get_pools_info("network", rdfs), 0) << log.all();
    EXPECT_EQ(vair.last().path, "/api/v2/pools/");
    ASSERT_EQ(rdfs.size(), 3u);
    EXPECT_EQ(rdfs[0].id, "p1");
    EXPECT_EQ(rdfs[0].name, "pool1");
    EXPECT_EQ(rdfs[0].size, "1048576");
    ASSERT_EQ(rdfs[0].mounts.size(), 2u);
    EXPECT_EQ(rdfs[0].mounts[0].node, "n1");
    // Mount fields keep their JSON text: the boolean true reads "true", while the string "true"
    // keeps its quotes, as the second node shows.
    EXPECT_EQ(rdfs[0].mounts[0].state, "true");
    EXPECT_EQ(rdfs[0].mounts[0].is_mounted, "true");
    EXPECT_EQ(rdfs[0].mounts[1].node, "n2");
    EXPECT_EQ(rdfs[0].mounts[1].state, "\"true\"");
    EXPECT_EQ(rdfs[0].mounts[1].is_mounted, "");  // never the previous node's value
    // A pool with an empty mount list is kept, unmounted, and the walk goes on.
    EXPECT_EQ(rdfs[1].name, "pool2");
    EXPECT_EQ(rdfs[1].size, "2097152");
    EXPECT_TRUE(rdfs[1].mounts.empty());
    EXPECT_EQ(rdfs[2].name, "pool3");
    ASSERT_EQ(rdfs[2].mounts.size(), 1u);
    // p3, which has no nodes member, still comes back with one mount, named after this node.
    EXPECT_EQ(rdfs[2].mounts[0].node, node_name());

    std::vector<pool_info> acfs;
    ASSERT_EQ(api.get_pools_info("acfs", acfs), 0);
    EXPECT_EQ(vair.last().path, "/api/v2/acfs/");
    ASSERT_EQ(acfs.size(), 1u);
    EXPECT_EQ(acfs[0].size, "2097152");
    ASSERT_EQ(acfs[0].mounts.size(), 1u);
    // The "$NODE" in the scenario stands for this host's node name, so the ACFS mount carries
    // node_name().
    EXPECT_EQ(acfs[0].mounts[0].node, node_name());
    EXPECT_EQ(acfs[0].mounts[0].state, "true");

    std::vector<pool_info> nfs{pool_info{}};
    ASSERT_EQ(api.get_pools_info("file", nfs), 0);
    EXPECT_EQ(vair.last().path, "/api/v2/nfs/");
    ASSERT_EQ(nfs.size(), 2u);  // appended behind what the caller held
    EXPECT_EQ(nfs[1].name, "10.0.0.5:/export");
    EXPECT_EQ(nfs[1].size, "4");
    EXPECT_EQ(nfs[1].mounts[0].state, "true");
    EXPECT_EQ(nfs[1].mounts[0].is_mounted, "false");
}

// An unknown type fails before any request is sent. An empty array returns 0 but logs that the
// list is empty. Every other malformed reply returns 1, and in all cases the caller's vector stays
// empty.
TEST(RestStorage, PoolFailures)
{
    const std::string sig = "int curlAPI::get_pools_info(const string&, std::vector<pool_info>&)";
    struct Case { const char* name; const char* type; const char* data; int expected; std::string log_part; };
    const Case cases[] = {
        {"unknown type", "lvm", nullptr, 1, sig + ": unknown pool type: 'lvm'"},
        {"empty list", "rdfs", "[]", 0, sig + ": array of pool objects is empty"},
        {"not a list", "rdfs", "{}", 1, sig + ": json value is not an array of pool objects"},
        {"numeric id", "rdfs", R"([{"id": 5, "name": "p"}])", 1, sig + ": not a string"},
        {"bad size", "rdfs", R"([{"id": "p", "available_volume_size": "big"}])", 1, sig + ": stoul"},
        {"mount not object", "rdfs", R"([{"id": "p", "nodes": [1]}])", 1, sig + ": json value is not a node mount object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        json::array replies;
        if (c.data)
            replies.push_back(json::object{{"path", "/api/v2/pools/"}, {"json", {{"data", json::parse(c.data)}}}});
        FakeVair vair(json::serialize(json::object{{"replies", replies}}));
        curlAPI api(settings_for(vair));
        std::vector<pool_info> pools;
        EXPECT_EQ(api.get_pools_info(c.type, pools), c.expected);
        EXPECT_TRUE(pools.empty());
        EXPECT_TRUE(log.has(c.log_part)) << log.all();
        if (!c.data) {
            EXPECT_TRUE(vair.requests().empty());  // nothing is sent to the base URL
        }
    }
}

// get_disk_info fills in name, size (divided by 1024), provisioning and pool from the volume's
// entry. ACFS takes its pool from acfsid and acfs_name, NFS from share_id and address. The preset
// thick is overwritten with thin for ACFS and also for NFS, whose entry has no provisioning. Only
// RDFS rebuilds source as pool_name/name; ACFS and NFS keep the caller's "/src".
TEST(RestStorage, DiskInfoCompletesTheDisk)
{
    struct Case {
        const char* storage;
        const char* id;
        const char* path;
        const char* name;
        const char* size;
        provisioning type;
        const char* pool_id;
        const char* pool_name;
        const char* source;
    };
    const Case cases[] = {
        {"rdfs", "v1", "/api/v2/volumes/", "disk1", "1048576", provisioning::thick, "p1", "pool1", "pool1/disk1"},
        {"acfs", "v2", "/api/v2/acfs/disks/", "disk2", "2048", provisioning::thin, "a1", "acfs1", "/src"},
        {"nfs", "v3", "/api/v2/nfs/disks/", "disk3", "4", provisioning::thin, "s1", "10.0.0.5:/export", "/src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage);
        LogCapture log;
        FakeVair vair(VOLUMES_SCENARIO);
        curlAPI api(settings_for(vair));
        disk d;
        d.id = c.id;
        d.storage = c.storage;
        d.source = "/src";
        d.provisioning_type = provisioning::thick;
        ASSERT_EQ(api.get_disk_info(d), 0) << log.all();
        EXPECT_EQ(vair.last().path, c.path);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.size, c.size);
        EXPECT_EQ(d.provisioning_type, c.type);
        EXPECT_EQ(d.pool_id, c.pool_id);
        EXPECT_EQ(d.pool_name, c.pool_name);
        EXPECT_EQ(d.source, c.source);
    }
}

// On failure, get_disk_info returns 1 and leaves the disk's name and size empty.
TEST(RestStorage, DiskInfoFailures)
{
    const std::string sig = "int curlAPI::get_disk_info(disk&)";
    struct Case { const char* name; const char* storage; const char* id; std::string log_part; };
    const Case cases[] = {
        {"no such volume", "rdfs", "v9", sig + ": no volume with id 'v9'"},
        {"unknown storage", "lvm", "v1", sig + ": unknown pool type: 'lvm'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeVair vair(VOLUMES_SCENARIO);
        curlAPI api(settings_for(vair));
        disk d;
        d.id = c.id;
        d.storage = c.storage;
        EXPECT_EQ(api.get_disk_info(d), 1);
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.size, "");
        EXPECT_TRUE(log.has(c.log_part)) << log.all();
    }
}

// disk_exists_by_name returns false whenever the lookup ran, match or not. On a match it fills id,
// abspath and share_id. With no match the caller's "-" values stay. The RDFS entry has no abspath,
// so that field comes back empty.
TEST(RestStorage, DiskLookupByName)
{
    struct Case {
        const char* name;
        const char* type;
        const char* wanted;
        bool found;
        const char* id;
        const char* abspath;
        const char* share_id;
    };
    const Case cases[] = {
        {"nfs match", "file", "disk3", true, "v3", "/mnt/nfs/disk3", "s1"},
        {"acfs match", "acfs", "disk2", true, "v2", "/mnt/acfs1/disk2", "a1"},
        // An RDFS volume's storage id is its pool's id.
        {"rdfs match", "network", "disk1", true, "v1", "", "p1"},
        {"no match", "nfs", "disk9", false, "-", "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeVair vair(VOLUMES_SCENARIO);
        curlAPI api(settings_for(vair));
        disk_to_create d{"-", c.wanted, c.type, "-", "-"};
        // found starts as the opposite of the expected value, so each case proves the call writes
        // it.
        bool found = !c.found;
        EXPECT_FALSE(api.disk_exists_by_name(d, found)) << log.all();
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(d.id, c.id);
        EXPECT_EQ(d.abspath, c.abspath);
        EXPECT_EQ(d.share_id, c.share_id);
    }

    LogCapture log;
    // An empty NFS list is no failure: the call returns false, sets found to false and logs that
    // the pool type has no disks yet.
    FakeVair vair(R"({"volumes": {"nfs": []}})");
    curlAPI api(settings_for(vair));
    disk_to_create d{"", "disk3", "nfs", "", ""};
    bool found = true;
    EXPECT_FALSE(api.disk_exists_by_name(d, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(log.has("bool curlAPI::disk_exists_by_name(disk_to_create&, bool&): there are no disks yet in pool "
                        "of type: nfs"));

    disk_to_create unknown{"", "disk3", "lvm", "", ""};
    // An unknown storage type makes disk_exists_by_name return true, its failure result.
    EXPECT_TRUE(api.disk_exists_by_name(unknown, found));
}

TEST(RestStorage, EveryVolumeOfANameIsFound)
{
    // Two volumes carry the name: the lookup of all of them gives both in
    // list order, the lookup of one stands for the name by the last.
    LogCapture log;
    FakeVair vair(R"({"volumes": {"acfs": [
        {"id": "v1", "name": "d", "acfsid": "a1", "abspath": "/mnt/a/d"},
        {"id": "v2", "name": "other", "acfsid": "a1", "abspath": "/mnt/a/other"},
        {"id": "v3", "name": "d", "acfsid": "a2", "abspath": "/mnt/b/d"}]}})");
    curlAPI api(settings_for(vair));
    std::vector<disk_to_create> matches;
    ASSERT_FALSE(api.volumes_by_name(disk_to_create{"", "d", "acfs", "", ""}, matches)) << log.all();
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "v1");
    EXPECT_EQ(matches[0].share_id, "a1");
    EXPECT_EQ(matches[0].abspath, "/mnt/a/d");
    EXPECT_EQ(matches[1].id, "v3");
    EXPECT_EQ(matches[1].abspath, "/mnt/b/d");

    disk_to_create one{"", "d", "acfs", "", ""};
    bool found = false;
    ASSERT_FALSE(api.disk_exists_by_name(one, found));
    EXPECT_TRUE(found);
    // With two volumes named d, the single lookup ends on v3, the later one in the list.
    EXPECT_EQ(one.id, "v3");
}

// Each storage type has its own create path and body. The pool id goes under pool_id, acfsid or
// share_id. drivertype is JSON text, so "\"qcow2\"" is sent as the string qcow2. size goes as text
// with unit "K", and type follows the provisioning. "network" acts like rdfs and "file" like nfs.
TEST(RestStorage, CreateDiskBodiesAndVolumes)
{
    struct Case {
        const char* storage;
        provisioning type;
        const char* pool_id;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"rdfs", provisioning::thin, "p1", "/api/v2/volumes/create/",
         R"({"format": "qcow2", "name": "new disk", "pool_id": "p1", "size": "1024", "type": "thin", "unit": "K"})"},
        {"network", provisioning::thick, "p1", "/api/v2/volumes/create/",
         R"({"format": "qcow2", "name": "new disk", "pool_id": "p1", "size": "1024", "type": "thick", "unit": "K"})"},
        {"acfs", provisioning::thin, "a1", "/api/v2/acfs/disks/create/",
         R"({"format": "qcow2", "name": "new disk", "acfsid": "a1", "size": "1024", "type": "thin", "unit": "K"})"},
        {"nfs", provisioning::thick, "s1", "/api/v2/nfs/disks/create/",
         R"({"format": "qcow2", "name": "new disk", "share_id": "s1", "size": "1024", "type": "thick", "unit": "K"})"},
        {"file", provisioning::thin, "s1", "/api/v2/nfs/disks/create/",
         R"({"format": "qcow2", "name": "new disk", "share_id": "s1", "size": "1024", "type": "thin", "unit": "K"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage);
        LogCapture log;
        // Each case gets its own temporary directory, passed to the fake as volume_dir and
        // rdfs_root, so created volume files land there; remove_all deletes it at the end.
        const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kx-vols-%%%%-%%%%");
        json::object scenario = json::parse(VOLUMES_SCENARIO).as_object();
        scenario["volume_dir"] = (dir / "vols").string();
        scenario["rdfs_root"] = (dir / "ARDFS").string();
        FakeVair vair(json::serialize(scenario));
        curlAPI api(settings_for(vair));
        disk d;
        d.name = "new disk";
        d.storage = c.storage;
        d.drivertype = "\"qcow2\"";
        d.size = "1024";
        d.provisioning_type = c.type;
        d.pool_id = c.pool_id;
        std::string task;
        ASSERT_EQ(api.create_disk(d, task), 0) << log.all();
        EXPECT_EQ(vair.last().path, c.path);
        EXPECT_EQ(vair.last().body, c.body);
        EXPECT_TRUE(log.has("Task ID to create the disk: " + task));

        // The new volume is listed; its file exists where vAIR says.
        disk_to_create created{"", "new disk", c.storage, "", ""};
        bool found = false;
        ASSERT_FALSE(api.disk_exists_by_name(created, found));
        EXPECT_TRUE(found);
        EXPECT_TRUE(boost::filesystem::exists(created.abspath)) << created.abspath;
        int state = -1;
        ASSERT_EQ(api.get_task_state(task, state), 0);
        // 3 is the completed state in TaskStates; the fake reports a newly created disk's task as
        // completed.
        EXPECT_EQ(state, 3);
        boost::filesystem::remove_all(dir);
    }
}

// Every case must return 1. An unknown type sends nothing. The status-error case logs the whole
// body: the name d\"x is escaped to d\\\"x in JSON, and drivertype, not being JSON text, is sent
// as null.
TEST(RestStorage, CreateDiskFailures)
{
    const std::string sig = "int curlAPI::create_disk(const disk&, std::string&)";
    struct Case { const char* name; const char* storage; const char* reply; std::string log_part; };
    const Case cases[] = {
        {"status error", "nfs", R"({"status": "error", "id": "t1"})",
         sig + ": post request: '{\"format\": null, \"name\": \"d\\\\\\\"x\", \"share_id\": \"s1\", \"size\": \"8\", "
               "\"type\": \"thin\", \"unit\": \"K\"}' failed. Status: error"},
        {"empty task id", "nfs", R"({"status": "success", "id": ""})", sig + ": task_id is empty string"},
        {"empty reply", "nfs", "{}", sig + ": json value is empty. Expected task info."},
        {"unknown type", "lvm", nullptr, sig + ": unknown pool type: 'lvm'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        json::array replies;
        if (c.reply)
            replies.push_back(json::object{{"path", "/api/v2/nfs/disks/create/"}, {"json", json::parse(c.reply)}});
        FakeVair vair(json::serialize(json::object{{"replies", replies}}));
        curlAPI api(settings_for(vair));
        disk d;
        d.name = "d\\\"x";  // d\"x
        d.storage = c.storage;
        d.drivertype = "qcow2";  // not JSON text: sent as null
        d.size = "8";
        d.pool_id = "s1";
        std::string task = "old";
        EXPECT_EQ(api.create_disk(d, task), 1);
        EXPECT_TRUE(log.has(c.log_part)) << c.log_part << "\n" << log.all();
        if (!c.reply) {
            EXPECT_TRUE(vair.requests().empty());
        }
    }
}

TEST(RestStorage, DeleteDiskBodies)
{
    struct Case { const char* type; const char* id; const char* path; const char* body; };
    const Case cases[] = {
        {"rdfs", "v1", "/api/v2/volumes/delete/", R"({"id": "v1"})"},
        {"network", "v1", "/api/v2/volumes/delete/", R"({"id": "v1"})"},
        {"acfs", "v2", "/api/v2/acfs/disks/delete/", R"({"id": "v2", "acfsid": "a1"})"},
        {"nfs", "v3", "/api/v2/nfs/disks/delete/", R"({"id": "v3", "share_id": "s1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        LogCapture log;
        FakeVair vair(VOLUMES_SCENARIO);
        curlAPI api(settings_for(vair));
        // ACFS volumes carry their share as acfsid and NFS volumes as share_id; RDFS ignores the
        // share, and its body has only the id.
        const std::string share = std::string(c.type) == "acfs" ? "a1" : "s1";
        EXPECT_EQ(api.delete_disk(disk_to_create{c.id, "x", c.type, share, ""}), 0) << log.all();
        EXPECT_EQ(vair.last().path, c.path);
        EXPECT_EQ(vair.last().body, c.body);
        // A volume that vAIR does not know: it reports an error status.
        EXPECT_EQ(api.delete_disk(disk_to_create{"gone", "x", c.type, share, ""}), 1);
        EXPECT_TRUE(log.has("int curlAPI::delete_disk(const disk_to_create&): post request: '{\"id\": \"gone\"")) << log.all();
    }
}

// The task id is percent-encoded into the path, so "t/1" is requested as t%2F1. An integer state
// is copied into the caller's value. A state of another type, or none, leaves -7 and still returns
// 0. Data that is not an object returns 1.
TEST(RestStorage, TaskStates)
{
    struct Case { const char* name; const char* data; int expected; int state; };
    const Case cases[] = {
        {"failed", R"({"state": 1})", 0, 1},
        {"warnings", R"({"state": 2})", 0, 2},
        {"completed", R"({"state": 3})", 0, 3},
        {"failed too", R"({"state": 4})", 0, 4},
        {"running", R"({"state": 0, "progress": 40})", 0, 0},
        // A state that is not an integer leaves the caller's value as it
        // was: the caller counts the task as still running.
        {"state as text", R"({"state": "3"})", 0, -7},
        {"state as float", R"({"state": 3.0})", 0, -7},
        {"no state", R"({})", 0, -7},
        {"data not object", R"([3])", 1, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeVair vair(json::serialize(json::object{
            {"replies", json::array{json::object{{"path", "/api/v2/task/t%2F1/"},
                                                 {"json", {{"status", "success"}, {"data", json::parse(c.data)}}}}}}}));
        curlAPI api(settings_for(vair));
        int state = -7;
        EXPECT_EQ(api.get_task_state("t/1", state), c.expected) << log.all();
        EXPECT_EQ(state, c.state);
    }
}

TEST(RestStorage, TaskStatesFollowTheirScript)
{
    LogCapture log;
    // The fake's script for t1 gives one state per poll and repeats the last once the script runs
    // out, so four polls read 0, 0, 2, 2.
    FakeVair vair(R"({"tasks": {"t1": [0, 0, 2]}})");
    curlAPI api(settings_for(vair));
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        int state = -1;
        ASSERT_EQ(api.get_task_state("t1", state), 0);
        seen.push_back(state);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 2, 2}));
    EXPECT_EQ(vair.last().path, "/api/v2/task/t1/");
}

}  // namespace rest_storage_test
