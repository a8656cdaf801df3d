// The VM endpoints of the REST client against the fake vAIR: platform
// version, VM list, configuration and state mapping, VM creation and
// deletion, free names.
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/curl_api.h"
#include "rest_test_support.h"

namespace rest_vm_test {

using namespace rest_test;
namespace json = boost::json;

namespace {

// Parses the fixture file again on every call, so each case edits a private copy. The fixture's
// top level must be a JSON object, because as_object throws on anything else.
json::object fixture_vm()
{
    return json::parse(read_file(source_path("tests/fixtures/vair/vm_config.json"))).as_object();
}

// Builds the scenario that FakeVair is started with: the VMs it serves, and replies that override
// its answer for a given method and path. The replies list is empty by default, so only the listed
// VMs are answered.
std::string scenario_with_vms(const json::array& vms, const json::array& replies = {})
{
    return json::serialize(json::object{{"vms", vms}, {"replies", replies}});
}

// One override entry: a request with this method and path is answered with this HTTP status and
// this body as JSON. The create cases build their own entries instead, with a "text" member for
// bodies that are not JSON.
json::object reply_override(const char* method, const std::string& path, int status, const json::value& body)
{
    return json::object{{"method", method}, {"path", path}, {"status", status}, {"json", body}};
}

// The id that the fixture VM carries. Mapped ids, request paths and the expected log texts are all
// compared against it.
const std::string FIXTURE_ID = "5f1c2a9e-77b3-4c1e-9a0e-3b2d7c8e9f10";

// The fixture VM with another id (none for null).
json::object with_id(const json::value& id)
{
    json::object vm = fixture_vm();
    // A null argument removes the member, so the "no id" case gets a VM object with no id at all.
    // That is a different case from an id of another type, such as the number 5.
    if (id.is_null())
        vm.erase("id");
    else
        vm["id"] = id;
    return vm;
}
// The path for one VM. An override must match it exactly to replace the answer to
// get_VM_config(FIXTURE_ID, ...).
const std::string VM_PATH = "/api/v2/virtual-machines/" + FIXTURE_ID;

}  // namespace

// Pins the mapping rules. Some fields come through as plain text (name, graphics, password, disk
// source). Others are kept as serialized JSON, so strings keep their quotes, arrays become their
// JSON text and null becomes "null".
TEST(RestVm, ConfigurationOfTheFixtureIsMapped)
{
    LogCapture log;
    FakeVair vair(scenario_with_vms({fixture_vm()}));
    curlAPI api(settings_for(vair));
    vm_conf c;
    // ASSERT stops the test here, because every later check reads c. The captured log is printed
    // to explain a failure.
    ASSERT_EQ(api.get_VM_config(FIXTURE_ID, c), 0) << log.all();

    EXPECT_EQ(vair.last().path, VM_PATH);
    EXPECT_EQ(c.id, FIXTURE_ID);
    EXPECT_EQ(c.name, "db-server-01");
    // An empty alias reads as two quote characters. The description keeps its surrounding quotes
    // and its escaped inner quotes, which shows that both fields are stored as JSON text.
    EXPECT_EQ(c.alias, "\"\"");
    EXPECT_EQ(c.description, R"("Primary \"orders\" database")");
    EXPECT_EQ(c.graphics, "vnc");
    EXPECT_EQ(c.password, "Vnc#Pa55");
    EXPECT_EQ(c.cpu_cores, "2");
    EXPECT_EQ(c.cpu_dynamic_topology, "true");
    EXPECT_EQ(c.cpu_model, "host-model");
    EXPECT_EQ(c.cpu_sockets, "1");
    EXPECT_EQ(c.cpu_threads, "2");
    EXPECT_EQ(c.cpu_virtual_cores, "4");
    // Feature lists keep their JSON spelling and order: an empty array stays "[]", and a null
    // becomes the bare text null.
    EXPECT_EQ(c.cpu_features_disable, "[]");
    EXPECT_EQ(c.cpu_features_forbid, R"(["vmx"])");
    EXPECT_EQ(c.cpu_features_optional, R"(["aes","avx2"])");
    EXPECT_EQ(c.cpu_features_require, "null");
    EXPECT_EQ(c.memory_maximum_value, "8192");
    EXPECT_EQ(c.memory_standard_value, "4096");
    EXPECT_EQ(c.memory_unit, "MiB");
    EXPECT_EQ(c.priority, "5");
    EXPECT_EQ(c.boot_device, "hd");
    EXPECT_EQ(c.os_type, "linux");
    EXPECT_EQ(c.os_variant, "debian11");
    EXPECT_EQ(c.loader_bios, "bios");
    EXPECT_EQ(c.graphics_driver, "qxl");
    EXPECT_EQ(c.adl, "true");
    EXPECT_EQ(c.havm, "false");
    EXPECT_EQ(c.reserved, "");

    // The cdrom and the read-only disk are left out.
    ASSERT_EQ(c.disks.size(), 3u);
    // Disks keep the reply's order once the cdrom and the read-only disk are removed. Fields that
    // are JSON strings keep their quotes, numbers and booleans become bare text, and name and size
    // are left empty.
    const disk& rdfs = c.disks[0];
    EXPECT_EQ(rdfs.id, "vol-rdfs-1");
    EXPECT_EQ(rdfs.storage, "rdfs");
    EXPECT_EQ(rdfs.bus, "\"virtio\"");
    EXPECT_EQ(rdfs.cache, "\"none\"");
    EXPECT_EQ(rdfs.device, "\"disk\"");
    EXPECT_EQ(rdfs.drivertype, "\"qcow2\"");
    EXPECT_EQ(rdfs.io, "\"native\"");
    EXPECT_EQ(rdfs.iotune_rbs, "0");
    EXPECT_EQ(rdfs.readonly, "false");
    EXPECT_EQ(rdfs.shareable, "false");
    EXPECT_EQ(rdfs.source, "/vair/ARDFS/pool1/db-root.qcow2");
    EXPECT_EQ(rdfs.wwn, "\"5000c50015ea71ac\"");
    EXPECT_EQ(rdfs.name, "");
    EXPECT_EQ(rdfs.size, "");
    const disk& acfs = c.disks[1];
    EXPECT_EQ(acfs.id, "vol-acfs-1");
    EXPECT_EQ(acfs.storage, "acfs");
    EXPECT_EQ(acfs.iotune_riops, "500");
    EXPECT_EQ(acfs.iotune_wbs, "1048576");
    EXPECT_EQ(acfs.shareable, "true");
    // The three spellings of wwn must stay distinct after mapping: a string is quoted, null is
    // "null", and an empty string (on the nfs disk) is two quotes.
    EXPECT_EQ(acfs.wwn, "null");
    EXPECT_EQ(c.disks[2].id, "vol-nfs-1");
    EXPECT_EQ(c.disks[2].storage, "nfs");
    EXPECT_EQ(c.disks[2].wwn, "\"\"");
    // Each skipped device is named by its id in the log, so a dropped disk can always be traced.
    EXPECT_TRUE(log.has("Found an attached cdrom: 'iso-1'. Ignore it...")) << log.all();
    EXPECT_TRUE(log.has("Found readonly disk: 'vol-ro-1'. Ignore it...")) << log.all();

    // Network members follow the same rule as disk members. Strings keep their quotes and absent
    // values read "null", as mode and portgroup show.
    ASSERT_EQ(c.networks.size(), 2u);
    EXPECT_EQ(c.networks[0].bridge, "\"br0\"");
    EXPECT_EQ(c.networks[0].mac, "\"52:54:00:12:34:56\"");
    EXPECT_EQ(c.networks[0].mode, "null");
    EXPECT_EQ(c.networks[0].model, "\"virtio\"");
    EXPECT_EQ(c.networks[0].source, "\"default\"");
    EXPECT_EQ(c.networks[0].portgroup, "null");
    EXPECT_EQ(c.networks[0].type, "\"network\"");
    EXPECT_EQ(c.networks[1].portgroup, "\"vlan20\"");
    EXPECT_EQ(c.networks[1].type, "\"direct\"");

    bool running = false;
    std::string node;
    // The same fake answers the state request for the fixture VM. Its state maps to running, and
    // its node is copied as plain text.
    ASSERT_EQ(api.get_VM_state(FIXTURE_ID, running, node), 0);
    EXPECT_TRUE(running);
    EXPECT_EQ(node, "node-2");
}

// Each case changes a fresh fixture, then starts its own fake and client, so no case sees another
// case's edits.
TEST(RestVm, ConfigurationVariantsThatAreRead)
{
    struct Case {
        const char* name;
        // change receives both the VM object and its config. alias lives on the VM itself, while
        // disks live inside the config.
        std::function<void(json::object& vm, json::object& config)> change;
        std::function<void(const vm_conf&)> check;
    };
    const Case cases[] = {
        {"alias as string", [](json::object& vm, json::object&) { vm["alias"] = "db"; },
         [](const vm_conf& c) { EXPECT_EQ(c.alias, "\"db\""); }},
        {"readonly kinds that keep the disk",
         [](json::object&, json::object& cfg) {
             // Fixture disks 0, 1 and 3 come back as mapped disks 0, 1 and 2, because fixture disk
             // 2 is one of the entries that mapping leaves out. A JSON true stays bare, string
             // forms keep their quotes, and none of these values removes a disk.
             auto& disks = cfg["disks"].as_array();
             disks[0].as_object()["readonly"] = true;
             disks[1].as_object()["readonly"] = "false";
             disks[3].as_object()["readonly"] = "TRUE";
         },
         [](const vm_conf& c) {
             ASSERT_EQ(c.disks.size(), 3u);
             EXPECT_EQ(c.disks[0].readonly, "true");
             EXPECT_EQ(c.disks[1].readonly, "\"false\"");
             EXPECT_EQ(c.disks[2].readonly, "\"TRUE\"");
         }},
        {"sources with a backslash, a double quote and a tab name those files",
         [](json::object&, json::object& cfg) {
             auto& disks = cfg["disks"].as_array();
             // Sources are mapped as plain text, so a backslash, a quote or a tab comes back as
             // the literal character of the file name, not as a JSON escape.
             disks[0].as_object()["source"] = "/nfs/a\\b.img";
             disks[1].as_object()["source"] = "/nfs/a\"b.img";
             disks[3].as_object()["source"] = "/nfs/a\tb.img";
         },
         [](const vm_conf& c) {
             ASSERT_EQ(c.disks.size(), 3u);
             EXPECT_EQ(c.disks[0].source, "/nfs/a\\b.img");
             EXPECT_EQ(c.disks[1].source, "/nfs/a\"b.img");
             EXPECT_EQ(c.disks[2].source, "/nfs/a\tb.img");
         }},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels each failure with its case name, since all cases run in one loop.
        SCOPED_TRACE(c.name);
        LogCapture log;
        json::object vm = fixture_vm();
        // The config reference points into vm. The edits land in vm before it is serialized into
        // the scenario.
        c.change(vm, vm["config"].as_object());
        FakeVair vair(scenario_with_vms({vm}));
        curlAPI api(settings_for(vair));
        vm_conf config;
        ASSERT_EQ(api.get_VM_config(FIXTURE_ID, config), 0) << log.all();
        c.check(config);
    }
}

TEST(RestVm, ConfigurationFailures)
{
    // Every expected message starts with the method's full signature, because that is how the
    // client prefixes its error logs.
    const std::string sig = "int curlAPI::get_VM_config(const string&, vm_conf&)";
    struct Case {
        const char* name;
        std::function<void(json::object& vm, json::object& config)> change;
        json::value data;  // replaces the reply's "data" when not null
        std::string log_part;
    };
    // A case either edits the fixture (change is set, data is null) or replaces the reply's whole
    // data member (change is empty). Id checks are exact, so an id differing only in letter case
    // counts as another VM. A number is printed bare in the message, and a missing id prints as
    // none.
    const Case cases[] = {
        {"cores as number", [](json::object&, json::object& cfg) { cfg["cpu"].as_object()["cores"] = 4; }, nullptr,
         sig + ": not a string"},
        {"ha as string", [](json::object&, json::object& cfg) { cfg["ha"] = "true"; }, nullptr,
         sig + ": 'ha' value is not of bool type"},
        {"dynamic as string", [](json::object&, json::object& cfg) { cfg["cpu"].as_object()["dynamic"] = "yes"; },
         nullptr, sig + ": bool required"},
        {"empty disks", [](json::object&, json::object& cfg) { cfg["disks"] = json::array{}; }, nullptr,
         sig + ": json array is empty. Expected VM disks"},
        {"disks not array", [](json::object&, json::object& cfg) { cfg["disks"] = "none"; }, nullptr,
         sig + ": json is not array of disks"},
        {"empty disk", [](json::object&, json::object& cfg) { cfg["disks"].as_array().emplace_back(json::object{}); },
         nullptr, sig + ": json object value is empty. Expected VM disk config"},
        {"empty network",
         [](json::object&, json::object& cfg) { cfg["networks"].as_array().emplace_back(json::object{}); }, nullptr,
         sig + ": json object value is empty. Expected VM network config"},
        {"config not object", [](json::object& vm, json::object&) { vm["config"] = 3; }, nullptr,
         sig + ": json value is not an object: config"},
        {"empty os", [](json::object&, json::object& cfg) { cfg["os"] = json::object{}; }, nullptr,
         sig + ": json object value is empty. Expected VM os config)"},
        {"graphics null", [](json::object&, json::object& cfg) { cfg["graphics"] = nullptr; }, nullptr,
         sig + ": json value is not an object: graphics"},
        {"empty memory", [](json::object&, json::object& cfg) { cfg["memory"] = json::object{}; }, nullptr,
         sig + ": json object value is empty. Expected VM memory config"},
        {"empty VM object", nullptr, json::array{json::object{}}, sig + ": json object value is empty. Expected VM info"},
        {"no VM object", nullptr, json::array{}, sig + ": no VM object in the reply"},
        {"only a number", nullptr, json::array{5}, sig + ": no VM object in the reply"},
        {"data not array", nullptr, json::object{{"id", "x"}}, sig + ": json value is not an array of VM settings"},
        // Only the VM asked for, whole, is a configuration of it.
        {"no disks member", [](json::object&, json::object& cfg) { cfg.erase("disks"); }, nullptr,
         sig + ": no disks in the config of VM '" + FIXTURE_ID + "'"},
        {"no config member", [](json::object& vm, json::object&) { vm.erase("config"); }, nullptr,
         sig + ": no config in the VM object of VM '" + FIXTURE_ID + "'"},
        {"another VM", nullptr, json::array{json::object{{"id", "vm-2"}, {"name", "other"}, {"config", json::object{{"disks", json::array{json::object{{"id", "d"}}}}}}}},
         sig + ": the reply's VM object is not VM '" + FIXTURE_ID + "' (its id: \"vm-2\")"},
        {"no id", nullptr, json::array{with_id(nullptr)},
         sig + ": the reply's VM object is not VM '" + FIXTURE_ID + "' (its id: none)"},
        {"id as number", nullptr, json::array{with_id(5)},
         sig + ": the reply's VM object is not VM '" + FIXTURE_ID + "' (its id: 5)"},
        {"id that differs in case", nullptr, json::array{with_id("5F1C2A9E-77b3-4c1e-9a0e-3b2d7c8e9f10")},
         sig + ": the reply's VM object is not VM '" + FIXTURE_ID + "'"},
        {"two VMs", nullptr, json::array{fixture_vm(), fixture_vm()},
         sig + ": the reply holds 2 VM objects for VM '" + FIXTURE_ID + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        json::object vm = fixture_vm();
        // The data-replacing cases have an empty change, and calling an empty std::function would
        // throw bad_function_call.
        if (c.change)
            c.change(vm, vm["config"].as_object());
        json::array replies;
        if (!c.data.is_null())
            replies.push_back(reply_override("GET", VM_PATH, 200, json::object{{"status", "success"}, {"data", c.data}}));
        FakeVair vair(scenario_with_vms({vm}, replies));
        curlAPI api(settings_for(vair));
        vm_conf config;
        // EXPECT, not ASSERT, so the log check below still runs when the return code differs.
        EXPECT_EQ(api.get_VM_config(FIXTURE_ID, config), 1);
        EXPECT_TRUE(log.has(c.log_part)) << log.all();
    }
}

// The reply holds one complete VM under another id. The call fails and leaves config as it was:
// id, name and disks stay at their empty defaults.
TEST(RestVm, ConfigurationOfAnotherVmFillsNothing)
{
    LogCapture log;
    json::object other = fixture_vm();
    other["id"] = "vm-2";
    other["name"] = "other";
    json::array replies{reply_override("GET", VM_PATH, 200, json::object{{"data", json::array{other}}})};
    // The scenario lists no VMs, so the override alone answers the request.
    FakeVair vair(scenario_with_vms({}, replies));
    curlAPI api(settings_for(vair));
    vm_conf config;
    EXPECT_EQ(api.get_VM_config(FIXTURE_ID, config), 1);
    EXPECT_EQ(config.id, "");
    EXPECT_EQ(config.name, "");
    EXPECT_TRUE(config.disks.empty());
}

// With data [1, fixture], the leading number is passed over and the VM after it is mapped. Compare
// the failure case whose data is [5] alone, which reports "no VM object".
TEST(RestVm, NumberBeforeTheVmObjectIsSkipped)
{
    LogCapture log;
    json::array replies{reply_override("GET", VM_PATH, 200, json::object{{"data", json::array{1, fixture_vm()}}})};
    FakeVair vair(scenario_with_vms({}, replies));
    curlAPI api(settings_for(vair));
    vm_conf config;
    ASSERT_EQ(api.get_VM_config(FIXTURE_ID, config), 0) << log.all();
    EXPECT_EQ(config.name, "db-server-01");
}

// Characters outside the unreserved set are percent-encoded. A blank becomes %20, / becomes %2F, ?
// becomes %3F and # becomes %23, so an id cannot add path segments, a query or a fragment. A lone
// ".." is encoded as %2E%2E, while the dots, dash, underscore and tilde of an ordinary id pass
// unchanged.
TEST(RestVm, VmIdIsPercentEncodedInThePath)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c?d#e", "/api/v2/virtual-machines/a%20b%2Fc%3Fd%23e"},
        {"..", "/api/v2/virtual-machines/%2E%2E"},
        {"vm-1.a_b~", "/api/v2/virtual-machines/vm-1.a_b~"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeVair vair(scenario_with_vms({}));
        curlAPI api(settings_for(vair));
        vm_conf config;
        // The fake holds no VMs, so every lookup fails with 1. Only the path that reached it is
        // checked.
        EXPECT_EQ(api.get_VM_config(c.first, config), 1);  // not found
        EXPECT_EQ(vair.last().path, c.second);
    }
}

// A nonzero state integer counts as running (both 5 and 1 do), and 0 counts as stopped. A null
// node leaves the caller's node as it was.
TEST(RestVm, StateReplies)
{
    const std::string sig = "int curlAPI::get_VM_state(const string&, bool&, std::string&)";
    struct Case {
        const char* name;
        json::value state;  // the VM object's "state"
        int expected;
        bool running;
        std::string node;
        std::string log_part;
    };
    // In the "no state integer" case, node is already "n1" even though the call returns 1. The
    // node is copied before the missing state is noticed, while running stays false.
    const Case cases[] = {
        {"running elsewhere", json::object{{"state", 5}, {"node", "n3"}}, 0, true, "n3", ""},
        {"stopped", json::object{{"state", 0}, {"node", "n1"}}, 0, false, "n1", ""},
        {"null node", json::object{{"state", 1}, {"node", nullptr}}, 0, true, "before", ""},
        {"state as text", json::object{{"state", "1"}}, 1, false, "before", sig + ": not an int64"},
        {"no state integer", json::object{{"node", "n1"}}, 1, false, "n1", sig + ": no VM state in the reply"},
        {"state not object", json::value(1), 1, false, "before", sig + ": json value is not an object: state"},
        {"empty state", json::object{}, 1, false, "before", sig + ": json object value is empty. Expected VM state info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Every case serves VM "vm-1", with the case's value as its state member.
        json::object vm{{"id", "vm-1"}, {"name", "n"}, {"state", c.state}};
        FakeVair vair(scenario_with_vms({vm}));
        curlAPI api(settings_for(vair));
        bool running = false;
        // running and node start at false and "before", so each case can tell whether the call
        // wrote to them.
        std::string node = "before";
        EXPECT_EQ(api.get_VM_state("vm-1", running, node), c.expected);
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(node, c.node);
        if (!c.log_part.empty()) {
            EXPECT_TRUE(log.has(c.log_part)) << log.all();
        }
    }
}

// A reply that lists another VM fails, and so does a reply with two VMs, even when one of them is
// the requested VM, in either order. Both fail with 1 and leave node untouched.
TEST(RestVm, StateOfAnotherVmIsNoState)
{
    const std::string sig = "int curlAPI::get_VM_state(const string&, bool&, std::string&)";
    const json::object stopped_other{{"id", "vm-2"}, {"name", "db"}, {"state", json::object{{"state", 0}, {"node", "n2"}}}};
    const json::object running_self{{"id", "vm-1"}, {"name", "web"}, {"state", json::object{{"state", 1}, {"node", "n1"}}}};
    const std::pair<json::array, std::string> cases[] = {
        {json::array{stopped_other}, sig + ": the reply's VM object is not VM 'vm-1' (its id: \"vm-2\")"},
        {json::array{running_self, stopped_other}, sig + ": the reply holds 2 VM objects for VM 'vm-1'"},
        {json::array{stopped_other, running_self}, sig + ": the reply holds 2 VM objects for VM 'vm-1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        LogCapture log;
        json::array replies{reply_override("GET", "/api/v2/virtual-machines/vm-1", 200, json::object{{"data", c.first}})};
        // The fake does hold running_self. The override for the vm-1 path replaces its answer with
        // each case's data.
        FakeVair vair(scenario_with_vms({running_self}, replies));
        curlAPI api(settings_for(vair));
        bool running = true;
        std::string node = "before";
        EXPECT_EQ(api.get_VM_state("vm-1", running, node), 1);
        EXPECT_EQ(node, "before");
        EXPECT_TRUE(log.has(c.second)) << log.all();
    }
}

// The version comes from the cluster-fs list. A number is turned into its text ("3.7"), and
// entries without a version are skipped. The last entry that has one wins: "3.6.0", then "3.7.0",
// then {name} yields "3.7.0". Each failure leaves "old".
TEST(RestVm, PlatformVersionReplies)
{
    struct Case { const char* name; const char* reply; int expected; const char* version; };
    const Case cases[] = {
        {"string", R"({"data": [{"version": "3.7.1", "name": "c1"}]})", 0, "3.7.1"},
        {"number", R"({"data": [{"version": 3.7}]})", 0, "3.7"},
        {"last cluster wins", R"({"data": [{"version": "3.6.0"}, {"version": "3.7.0"}, {"name": "x"}]})", 0, "3.7.0"},
        {"no data", R"({"status": "success"})", 1, "old"},
        {"empty array", R"({"data": []})", 1, "old"},
        {"not a cluster", R"({"data": ["3.7.1"]})", 1, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // This scenario has only an override and no VMs.
        FakeVair vair(json::serialize(json::object{
            {"replies", json::array{reply_override("GET", "/api/v2/cluster-fs/", 200, json::parse(c.reply))}}}));
        curlAPI api(settings_for(vair));
        std::string version = "old";
        EXPECT_EQ(api.version(version), c.expected);
        EXPECT_EQ(version, c.version);
    }
}

TEST(RestVm, VmListEntries)
{
    LogCapture log;
    const char* reply = R"({"data": [
        {"id": "v1", "name": "web", "alias": null, "description": "say \"hi\"", "extra": 1},
        {"id": 7, "name": "db", "alias": "d"},
        42,
        {"id": "v3"}]})";
    // The reply mixes a full entry, a numeric id, a bare number and an entry with only an id. The
    // call returns 1 because of the number. The id-only entry after it is not listed.
    FakeVair vair(json::serialize(json::object{
        {"replies", json::array{reply_override("GET", "/api/v2/virtual-machines/", 200, json::parse(reply))}}}));
    curlAPI api(settings_for(vair));
    // The list starts with one entry to show that get_VM_list appends rather than replaces.
    std::vector<aerodisk_vm_info> list{{"kept", "", "", ""}};
    EXPECT_EQ(api.get_VM_list(list), 1);
    EXPECT_TRUE(log.has("int curlAPI::get_VM_list(std::vector<aerodisk_vm_info>&): json value is not a VM object"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "kept");
    EXPECT_EQ(list[1].id, "v1");
    EXPECT_EQ(list[1].alias, "null");
    // Inner double quotes come back as backslashes: say "hi" reads say \hi\. A null alias reads
    // "null", a numeric id 7 reads "7", and a missing description reads empty.
    EXPECT_EQ(list[1].description, "say \\hi\\");
    EXPECT_EQ(list[2].id, "7");
    EXPECT_EQ(list[2].alias, "d");
    EXPECT_EQ(list[2].description, "");
}

TEST(RestVm, CreateVmByHttpStatus)
{
    const std::string sig = "int curlAPI::create_VM(std::string&, std::string&)";
    // `refused`: a clear no, after which vAIR has not made the VM; after any
    // other failure (a server or gateway error, an answer that cannot be
    // read) it may have.
    struct Case {
        const char* name;
        json::object over;  // reply to the create path
        int expected;
        bool refused;
        std::string task;
        std::vector<std::string> log_parts;
    };
    // 200 and 201 succeed, and a numeric id 17 becomes "17". 400, 403 and 404 count as refusals.
    // 5xx and unreadable bodies do not, since the VM may exist. An id followed by a failed status
    // still sets task to "abc" and counts as refused. An empty id sets task to "".
    const Case cases[] = {
        {"201", {{"status", 201}, {"json", {{"status", "success"}, {"id", "abc"}}}}, 0, false, "abc",
         {"Task ID to create a VM: abc"}},
        {"200 numeric id", {{"status", 200}, {"json", {{"id", 17}, {"status", "success"}}}}, 0, false, "17", {}},
        {"403", {{"status", 403}, {"json", {{"status", "success"}, {"id", "abc"}}}}, 1, true, "old",
         {sig + ": it is forbidden to create VM, post request was: "}},
        {"404", {{"status", 404}, {"json", {{"detail", "bad"}}}}, 1, true, "old",
         {sig + ": validation error, post request was: "}},
        {"400", {{"status", 400}, {"json", {{"detail", "bad"}}}}, 1, true, "old",
         {sig + ": got unexpected http code: 400, post request was: "}},
        {"500", {{"status", 500}, {"text", "not json"}}, 1, false, "old",
         {sig + ": got unexpected http code: 500, post request was: "}},
        {"502", {{"status", 502}, {"text", "Bad Gateway"}}, 1, false, "old", {": got unexpected http code: 502"}},
        {"503", {{"status", 503}, {"json", {{"status", "error"}}}}, 1, false, "old", {": got unexpected http code: 503"}},
        {"504", {{"status", 504}, {"text", "Gateway Time-out"}}, 1, false, "old", {": got unexpected http code: 504"}},
        {"non-JSON 201", {{"status", 201}, {"text", "<html>created</html>"}}, 1, false, "old",
         {sig + ": the following post request failed: ", sig + ": response from Aerodisk API: <html>created</html>"}},
        {"id then failed status", {{"status", 201}, {"json", {{"id", "abc"}, {"status", "failed"}}}}, 1, true, "abc",
         {"Task ID to create a VM: abc", "' failed. Status: failed"}},
        {"empty id", {{"status", 201}, {"json", {{"status", "success"}, {"id", ""}}}}, 1, false, "",
         {sig + ": task_id is empty string"}},
        {"empty object", {{"status", 201}, {"json", json::object{}}}, 1, false, "old",
         {sig + ": json value is empty. Expected task info."}},
    };
    // (The logger compacts the two blanks of the forbidden and validation texts.)
    for (const auto& c : cases) {
        // The case name labels failures from the shared loop.
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The table is const, so a copy takes the method and path. That keeps the table entries
        // short.
        json::object over = c.over;
        over["method"] = "POST";
        over["path"] = "/api/v2/virtual-machines/create/";
        FakeVair vair(json::serialize(json::object{{"replies", json::array{over}}}));
        curlAPI api(settings_for(vair));
        // The body carries a console password. Failure messages quote the post request, yet the
        // last check requires that the password never reaches the log.
        std::string body = "{\n\"name\": \"vm1\", \n\"password\": \"Console#1\"\n}";
        std::string task = "old";
        EXPECT_EQ(api.create_VM(body, task), c.expected);
        EXPECT_EQ(api.VM_creation_refused(), c.refused);
        EXPECT_EQ(task, c.task);
        // The fake must receive the body exactly as passed in, for every status.
        EXPECT_EQ(vair.last().body, body);
        for (const auto& part : c.log_parts)
            EXPECT_TRUE(log.has(part)) << part << "\n" << log.all();
        EXPECT_FALSE(log.has("Console#1")) << log.all();
    }
}

TEST(RestVm, DeleteVm)
{
    {
        LogCapture log;
        // The VM is looked up by a name that contains quotes. That name is posted as the id,
        // escaped inside the delete body, together with "disk": "no".
        FakeVair vair(scenario_with_vms({json::object{{"id", "vm-7"}, {"name", "web \"1\""}}}));
        curlAPI api(settings_for(vair));
        std::string task;
        ASSERT_EQ(api.delete_VM("web \"1\"", task), 0) << log.all();
        EXPECT_EQ(vair.last().path, "/api/v2/virtual-machines/delete");
        EXPECT_EQ(vair.last().body, R"({"disk": "no", "id": "web \"1\""})");
        EXPECT_FALSE(task.empty());
        // The returned task id is non-empty and appears in the log.
        EXPECT_TRUE(log.has("Task ID to delete a VM: " + task));
    }
    {
        LogCapture log;
        conf settings;
        {
            // The fake is destroyed when this scope ends, so the settings point at a server that
            // no longer listens.
            FakeVair vair(scenario_with_vms({}));
            settings = settings_for(vair);
        }
        curlAPI api(settings);
        std::string task = "old";
        EXPECT_EQ(api.delete_VM("vm-7", task), 1);
        EXPECT_EQ(task, "old");
        // The curl error text is logged after the signature, and task keeps its old value.
        EXPECT_TRUE(log.has("int curlAPI::delete_VM(const string&, std::string&): Couldn't connect to server"))
            << log.all();
    }
}

TEST(RestVm, FreeInstanceNames)
{
    struct Case {
        const char* name;
        json::array vms;
        json::array templates;
        json::array replies;
        int expected;
        const char* result;
    };
    // A taken name gets _2, _3 and so on, up to the first suffix that is neither a VM nor a
    // template. vm1 as a VM plus vm1_2 as a template gives vm1_3. The comparison is
    // case-sensitive, so VM1 does not block vm1. A broken template reply returns 1 and leaves the
    // name unchanged.
    const Case cases[] = {
        {"free", {json::object{{"name", "web"}}}, {}, {}, 0, "vm1"},
        {"taken twice", {json::object{{"name", "vm1"}}}, {json::object{{"name", "vm1_2"}}}, {}, 0, "vm1_3"},
        {"only a template", {}, {json::object{{"name", "vm1"}}}, {}, 0, "vm1_2"},
        {"case differs", {json::object{{"name", "VM1"}}}, {}, {}, 0, "vm1"},
        {"template reply broken", {json::object{{"name", "vm1"}}}, {},
         {json::object{{"path", "/api/v2/virtual-machines-templates/"}, {"text", "oops"}}}, 1, "vm1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeVair vair(json::serialize(
            json::object{{"vms", c.vms}, {"templates", c.templates}, {"replies", c.replies}}));
        curlAPI api(settings_for(vair));
        // name is both input and output. The expected result is what it holds after the call.
        std::string name = "vm1";
        EXPECT_EQ(api.get_free_instance_name(name), c.expected);
        EXPECT_EQ(name, c.result);
    }
}

TEST(RestVm, FreeNameMessages)
{
    LogCapture log;
    // The blank in the name is kept, and the suffix is appended after it: "my vm" becomes "my
    // vm_2".
    FakeVair vair(json::serialize(json::object{{"vms", json::array{json::object{{"name", "my vm"}}}}}));
    curlAPI api(settings_for(vair));
    std::string name = "my vm";
    ASSERT_EQ(api.get_free_instance_name(name), 0);
    EXPECT_EQ(name, "my vm_2");
    EXPECT_TRUE(log.has("Virtual machine or template with the name \"my vm\" exists in Aerodisk VAIR")) << log.all();
    EXPECT_TRUE(log.has("Check new virtual machine name: \"my vm_2\""));
    // An empty template list is logged but is not an error, since the call still returns 0.
    EXPECT_TRUE(log.has("int curlAPI::get_free_instance_name(std::string&): array of VM template objects is empty"));
}

TEST(RestVm, RenderedBodyIsAcceptedAndBrokenOneRefused)
{
    LogCapture log;
    FakeVair vair(scenario_with_vms({}));
    curlAPI api(settings_for(vair));
    vm_conf c;
    // description normally holds JSON text (see the fixture mapping). Plain text here must still
    // render into a body that the fake accepts.
    c.name = "restored \"db\"";
    c.description = "not json";
    c.disks.resize(1);
    // The platform version is set before out() renders the body.
    c.platform_version = {3, 8, 0};
    std::string body = c.out();
    std::string task;
    EXPECT_EQ(api.create_VM(body, task), 0) << log.all();
    EXPECT_EQ(vair.last().body, body);

    // The created VM shows up in the list, and the quotes in its name come back as backslashes, as
    // in the list test.
    std::vector<aerodisk_vm_info> list;
    ASSERT_EQ(api.get_VM_list(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "restored \\db\\");  // stripped text of the new VM's name

    // JSON that does not parse is answered with the code that create_VM reports as a validation
    // error, which is the 404 case in the status table.
    std::string broken = "{\"name\": \"x\", ";
    EXPECT_EQ(api.create_VM(broken, task), 1);
    EXPECT_TRUE(log.has("int curlAPI::create_VM(std::string&, std::string&): validation error, post request was: "));
}

TEST(RestVm, VmReplyWithAFailedStatusIsNoAnswer)
{
    // The VM object is whole, but vAIR reports the request as failed: neither
    // its state nor its configuration is taken from such a reply.
    const json::object vm{{"id", "vm-1"}, {"name", "web"}, {"state", json::object{{"state", 0}, {"node", "n1"}}}};
    // "error", "fail" and the empty status all count as failed, and the log quotes the status as
    // sent.
    for (const char* status : {"error", "fail", ""}) {
        SCOPED_TRACE(status);
        json::array replies{reply_override("GET", "/api/v2/virtual-machines/vm-1", 200,
                                           json::object{{"status", status}, {"data", json::array{vm}}})};
        // One fake serves both calls. Each block has its own log capture, so each message is
        // checked against its own call.
        FakeVair vair(scenario_with_vms({vm}, replies));
        {
            LogCapture log;
            curlAPI api(settings_for(vair));
            bool running = true;
            std::string node = "before";
            EXPECT_EQ(api.get_VM_state("vm-1", running, node), 1);
            EXPECT_EQ(node, "before");
            EXPECT_TRUE(log.has("int curlAPI::get_VM_state(const string&, bool&, std::string&): the reply to GET "
                                "/api/v2/virtual-machines/vm-1 reports the status '" + std::string(status) + "'"))
                << log.all();
        }
        {
            LogCapture log;
            curlAPI api(settings_for(vair));
            vm_conf config;
            EXPECT_EQ(api.get_VM_config("vm-1", config), 1);
            EXPECT_TRUE(log.has("int curlAPI::get_VM_config(const string&, vm_conf&): the reply to GET "
                                "/api/v2/virtual-machines/vm-1 reports the status '" + std::string(status) + "'"))
                << log.all();
        }
    }
}

}  // namespace rest_vm_test
