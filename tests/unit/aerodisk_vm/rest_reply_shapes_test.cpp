// Every list that the REST client reads, answered in each shape: without its
// array, with another type in its place, as an array of another type, and
// as an empty array. Only the empty array is an empty list; the others are
// failed requests with an Error that names the request. Names and ids from
// vAIR are compared and used as the JSON strings' own text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/curl_api.h"
#include "rest_test_support.h"

namespace rest_reply_shapes_test {

using namespace rest_test;
namespace json = boost::json;

namespace {

// Parses the VM configuration fixture from the source tree and returns its top-level object;
// as_object throws if the file holds any other kind of value. Each call parses anew, so every case
// can edit its own copy freely.
json::object fixture_vm()
{
    return json::parse(read_file(source_path("tests/fixtures/vair/vm_config.json"))).as_object();
}

// The VM id placed in the config request paths; each scripted reply for get_VM_config is
// registered under /api/v2/virtual-machines/ followed by this id.
const std::string FIXTURE_ID = "5f1c2a9e-77b3-4c1e-9a0e-3b2d7c8e9f10";

// One list request: the path whose reply is replaced, the Error's signature,
// and the call; `ok` tells whether the call reported success.
struct ListRequest {
    const char* name;
    std::string path;
    // The prefix the client writes before each of its error messages for this call; the test looks
    // for it followed by a colon.
    std::string signature;
    // True only when the call reported success and, for calls that yield a list or a match, left
    // that output empty.
    std::function<bool(curlAPI&)> ok;
    bool empty_array_ok;  // whether the call succeeds on an empty array (an empty list, no match)
};

// Builds the table of every call that reads a list, with the path the fake must answer and the
// signature expected in the log. The pools, lookup and by_name helpers each return one checker per
// storage type, so the three kinds of storage share one body.
std::vector<ListRequest> list_requests()
{
    // These signatures must match the client's logged prefix character for character, "const
    // string&" included.
    const std::string volumes_sig = "bool curlAPI::disk_exists_by_name(disk_to_create&, bool&)";
    const std::string pools_sig = "int curlAPI::get_pools_info(const string&, std::vector<pool_info>&)";
    // Succeeds only when get_pools_info returns 0 and appends nothing to the fresh list.
    auto pools = [](const char* type) {
        return [type](curlAPI& api) {
            std::vector<pool_info> list;
            return api.get_pools_info(type, list) == 0 && list.empty();
        };
    };
    // found starts as true, so a pass proves the call wrote false. disk_exists_by_name returns
    // false when the lookup ran, hence the negation.
    auto lookup = [](const char* type) {
        return [type](curlAPI& api) {
            disk_to_create d{"", "d", type, "", ""};
            bool found = true;
            return !api.disk_exists_by_name(d, found) && !found;
        };
    };
    // volumes_by_name also returns false when the lookup ran; a pass here also needs no volume to
    // match.
    auto by_name = [](const char* type) {
        return [type](curlAPI& api) {
            std::vector<disk_to_create> matches;
            return !api.volumes_by_name(disk_to_create{"", "d", type, "", ""}, matches) && matches.empty();
        };
    };
    // The two entries whose last field is false, the cluster version and the RDFS volume details,
    // must fail on the empty array as well, since their check needs a value read from the list.
    return {
        {"cluster", "/api/v2/cluster-fs/", "int curlAPI::version(std::string&)",
         [](curlAPI& api) {
             std::string version;
             return api.version(version) == 0;
         },
         false},
        {"VMs", "/api/v2/virtual-machines/", "int curlAPI::get_VM_list(std::vector<aerodisk_vm_info>&)",
         [](curlAPI& api) {
             std::vector<aerodisk_vm_info> list;
             return api.get_VM_list(list) == 0 && list.empty();
         },
         true},
        {"VM entries", "/api/v2/virtual-machines/", "int curlAPI::get_VM_list(std::vector<aerodisk_vm_info>&)",
         [](curlAPI& api) {
             std::vector<vair_vm_entry> list;
             return api.get_VM_entries(list) == 0 && list.empty();
         },
         true},
        {"VMs of the free name", "/api/v2/virtual-machines/", "int curlAPI::get_free_instance_name(std::string&)",
         [](curlAPI& api) {
             std::string name = "vm1";
             // With no VM or template listed, "vm1" is free, so it must come back unchanged.
             return api.get_free_instance_name(name) == 0 && name == "vm1";
         },
         true},
        {"templates of the free name", "/api/v2/virtual-machines-templates/",
         "int curlAPI::get_free_instance_name(std::string&)",
         [](curlAPI& api) {
             // The same call also reads the templates list, so this entry checks its second
             // request with that path's reply replaced.
             std::string name = "vm1";
             return api.get_free_instance_name(name) == 0 && name == "vm1";
         },
         true},
        {"RDFS pools", "/api/v2/pools/", pools_sig, pools("rdfs"), true},
        {"ACFS pools", "/api/v2/acfs/", pools_sig, pools("acfs"), true},
        {"NFS pools", "/api/v2/nfs/", pools_sig, pools("nfs"), true},
        {"RDFS volumes by name", "/api/v2/volumes/", volumes_sig, lookup("rdfs"), true},
        {"ACFS volumes by name", "/api/v2/acfs/disks/", volumes_sig, lookup("acfs"), true},
        {"NFS volumes by name", "/api/v2/nfs/disks/", volumes_sig, lookup("nfs"), true},
        {"every RDFS volume of a name", "/api/v2/volumes/", volumes_sig, by_name("rdfs"), true},
        {"RDFS volume details", "/api/v2/volumes/", "int curlAPI::get_disk_info(disk&)",
         [](curlAPI& api) {
             // get_disk_info needs the id and the storage type of the volume it fills in; the
             // reply shapes decide the rest.
             disk d;
             d.id = "v1";
             d.storage = "rdfs";
             return api.get_disk_info(d) == 0;
         },
         false},
    };
}

}  // namespace

// For each request, the fake gets one reply per shape, each usable once. A fresh curlAPI and log
// capture per shape means every call sees exactly one shape, and a failure message points at that
// request and shape.
TEST(RestReplyShapes, EveryListRequestInEveryShape)
{
    struct Shape {
        const char* name;
        json::value reply;  // the whole reply object
        bool ok_for_empty;  // whether this is the empty array
        // For the two shapes with no data member, the log must also name the GET whose reply
        // lacked it. For the others, only the signature prefix is checked.
        const char* log_part;  // after the signature; nullptr: the request's own text
    };
    // The first two shapes have no data member, the next four have data of the wrong type or
    // holding non-objects, and only the empty array may pass.
    const Shape shapes[] = {
        {"error object without data", json::object{{"status", "error"}, {"detail", "storage backend unavailable"}},
         false, ": the reply to GET "},
        {"detail only", json::object{{"detail", "ok"}}, false, ": the reply to GET "},
        {"data is an object", json::object{{"status", "success"}, {"data", json::object{{"id", "x"}}}}, false, nullptr},
        {"data is a text", json::object{{"status", "success"}, {"data", "none"}}, false, nullptr},
        {"array of numbers", json::object{{"status", "success"}, {"data", json::array{1, 2}}}, false, nullptr},
        {"array of texts", json::object{{"status", "success"}, {"data", json::array{"d"}}}, false, nullptr},
        {"empty array", json::object{{"status", "success"}, {"data", json::array{}}}, true, nullptr},
    };
    // One fake per request, answering the request's successive calls in
    // the shapes' order.
    for (const auto& request : list_requests()) {
        json::array replies;
        for (const auto& shape : shapes)
            replies.push_back(
                json::object{{"method", "GET"}, {"path", request.path}, {"json", shape.reply}, {"times", 1}});
        FakeVair vair(json::serialize(json::object{{"replies", replies}}));
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(request.name) + ", " + shape.name);
            LogCapture log;
            curlAPI api(settings_for(vair));
            const bool ok = request.ok(api);
            // The empty array is judged by the request's own rule, and its log is not examined.
            if (shape.ok_for_empty) {
                EXPECT_EQ(ok, request.empty_array_ok) << log.all();
                continue;
            }
            EXPECT_FALSE(ok) << log.all();
            EXPECT_TRUE(log.has(request.signature + ":")) << log.all();
            if (shape.log_part) {
                // For example, for the VMs request with the error object, the log must hold "int
                // curlAPI::get_VM_list(std::vector<aerodisk_vm_info>&): the reply to GET
                // /api/v2/virtual-machines/ holds no 'data' member".
                EXPECT_TRUE(log.has(request.signature + shape.log_part + request.path + " holds no 'data' member"))
                    << log.all();
            }
        }
    }
}

// Each case breaks the fixture VM's disks or networks member: it leaves the member out, gives it
// the wrong type, fills the array with non-objects, or empties it. get_VM_config must then return
// 1 and log the matching message after its signature.
TEST(RestReplyShapes, DisksAndNetworksOfAVmInEveryShape)
{
    const std::string sig = "int curlAPI::get_VM_config(const string&, vm_conf&)";
    struct Case {
        const char* name;
        const char* member;  // "disks" or "networks"
        json::value value;   // null: the member is left out
        const char* log_part;
    };
    const Case cases[] = {
        {"no networks", "networks", nullptr, ": json config has no array of networks"},
        {"networks an object", "networks", json::object{{"mac", "x"}}, ": json is not array of networks"},
        {"networks empty", "networks", json::array{}, ": json array is empty. Expected VM networks"},
        {"disks a text", "disks", "none", ": json is not array of disks"},
        {"disks of texts", "disks", json::array{"vda"}, ": json value is not a VM disk object"},
        {"disks empty", "disks", json::array{}, ": json array is empty. Expected VM disks"},
    };
    json::array replies;
    for (const auto& c : cases) {
        json::object vm = fixture_vm();
        // config is a reference into vm, so the edits below change the object that is queued as
        // the reply.
        json::object& config = vm["config"].as_object();
        if (c.value.is_null())
            config.erase(c.member);
        else
            config[c.member] = c.value;
        // Replies are queued in case order, each usable once, so the n-th get_VM_config call reads
        // the n-th case's VM wrapped in a one-element data array.
        replies.push_back(json::object{{"method", "GET"},
                                       {"path", "/api/v2/virtual-machines/" + FIXTURE_ID},
                                       {"json", json::object{{"status", "success"}, {"data", json::array{vm}}}},
                                       {"times", 1}});
    }
    FakeVair vair(json::serialize(json::object{{"replies", replies}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        curlAPI api(settings_for(vair));
        vm_conf read;
        EXPECT_EQ(api.get_VM_config(FIXTURE_ID, read), 1);
        EXPECT_TRUE(log.has(sig + c.log_part)) << log.all();
    }
}

// Unlike a networks member of the wrong type, elements of the array that are not objects are
// skipped: the call still returns 0 and only object entries become networks, in their order. An
// array holding only a number gives success with no networks, while the empty array above fails.
TEST(RestReplyShapes, NetworksThatAreNoObjectsAreSkipped)
{
    // (networks array, models of the networks read)
    const std::vector<std::pair<json::array, std::vector<std::string>>> cases = {
        {json::array{7, json::object{{"model", "rtl"}}}, {"\"rtl\""}},
        {json::array{json::object{{"model", "a"}}, "text", nullptr, json::array{}, json::object{{"model", "b"}}},
         {"\"a\"", "\"b\""}},
        {json::array{1}, {}},
    };
    json::array replies;
    for (const auto& c : cases) {
        json::object vm = fixture_vm();
        vm["config"].as_object()["networks"] = c.first;
        replies.push_back(json::object{{"method", "GET"},
                                       {"path", "/api/v2/virtual-machines/" + FIXTURE_ID},
                                       {"json", json::object{{"status", "success"}, {"data", json::array{vm}}}},
                                       {"times", 1}});
    }
    FakeVair vair(json::serialize(json::object{{"replies", replies}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.first));
        LogCapture log;
        curlAPI api(settings_for(vair));
        vm_conf read;
        // ASSERT stops this case before models is built from a failed read.
        ASSERT_EQ(api.get_VM_config(FIXTURE_ID, read), 0) << log.all();
        std::vector<std::string> models;
        for (const auto& n : read.networks)
            models.push_back(n.model);
        EXPECT_EQ(models, c.second);
    }
}

// The odd name holds a quote pair, a backslash and a tab, so each call below shows whether it
// works on decoded text or on JSON text.
TEST(RestReplyShapes, NamesAndIdsAreTheirOwnText)
{
    // A quote, a backslash and a control character stay themselves in the
    // names and ids that are compared; the listing keeps its stripped form.
    const std::string odd = "tv \"four\" \\ q\t";
    const json::object vms_reply{{"status", "success"},
                                 {"data", json::array{json::object{{"id", "id \"1\""}, {"name", odd}}}}};
    const json::object volumes_reply{
        {"status", "success"},
        {"data", json::array{json::object{{"id", "v \"1\""}, {"name", odd}, {"pool_id", "p\\1"},
                                          {"pool_name", "pool \"a\""}, {"abspath", "/p/" + odd}, {"size", 2048}}}}};
    json::array replies{json::object{{"method", "GET"}, {"path", "/api/v2/virtual-machines/"}, {"json", vms_reply}},
                        json::object{{"method", "GET"}, {"path", "/api/v2/volumes/"}, {"json", volumes_reply}}};
    LogCapture log;
    FakeVair vair(json::serialize(json::object{{"replies", replies}}));
    curlAPI api(settings_for(vair));

    std::string name = odd;
    ASSERT_EQ(api.get_free_instance_name(name), 0) << log.all();
    // The name is taken by the listed VM, so the call appends "_2". This only happens because the
    // comparison is made with the decoded name.
    EXPECT_EQ(name, odd + "_2");

    std::vector<vair_vm_entry> entries;
    ASSERT_EQ(api.get_VM_entries(entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "id \"1\"");
    EXPECT_EQ(entries[0].name, odd);

    std::vector<aerodisk_vm_info> listed;
    ASSERT_EQ(api.get_VM_list(listed), 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "id \\1\\");
    EXPECT_EQ(listed[0].name, "tv \\four\\ \\\\ q\\t");

    std::vector<disk_to_create> matches;
    // volumes_by_name matches on the decoded name, so the volume is found despite the quotes and
    // the backslash.
    ASSERT_FALSE(api.volumes_by_name(disk_to_create{"", odd, "rdfs", "", ""}, matches));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].id, "v \"1\"");
    EXPECT_EQ(matches[0].abspath, "/p/" + odd);

    disk d;
    d.id = "v \"1\"";
    d.storage = "rdfs";
    ASSERT_EQ(api.get_disk_info(d), 0) << log.all();
    EXPECT_EQ(d.name, odd);
    EXPECT_EQ(d.pool_id, "p\\1");
    EXPECT_EQ(d.pool_name, "pool \"a\"");
    // For RDFS, source is rebuilt as the decoded pool name, a slash and the decoded volume name.
    EXPECT_EQ(d.source, "pool \"a\"/" + odd);
}

// delete_disk returns 0 only when the reply's status is "success". A reply without a status, even
// one carrying a task id, counts as failure and logs the request body.
TEST(RestReplyShapes, DeletionCountsOnlyWithItsSuccessStatus)
{
    struct Case { const char* name; json::value reply; int expected; };
    const Case cases[] = {
        {"success", json::object{{"status", "success"}}, 0},
        {"no status", json::object{{"detail", "ok"}}, 1},
        {"task id only", json::object{{"id", "task-9"}}, 1},
        {"error status", json::object{{"status", "error"}}, 1},
    };
    json::array replies;
    for (const auto& c : cases)
        replies.push_back(json::object{
            {"method", "POST"}, {"path", "/api/v2/volumes/delete/"}, {"json", c.reply}, {"times", 1}});
    FakeVair vair(json::serialize(json::object{{"replies", replies}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        curlAPI api(settings_for(vair));
        // For RDFS the body carries only the volume id, which is why the log below shows just
        // {"id": "v1"}.
        EXPECT_EQ(api.delete_disk(disk_to_create{"v1", "d", "rdfs", "", ""}), c.expected);
        if (c.expected) {
            EXPECT_TRUE(log.has("int curlAPI::delete_disk(const disk_to_create&): post request: '{\"id\": \"v1\"}'"))
                << log.all();
        }
    }
}

}  // namespace rest_reply_shapes_test
