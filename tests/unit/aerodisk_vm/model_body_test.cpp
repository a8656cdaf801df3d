// The VM model records and the create-VM request body.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/vm_model.h"

namespace model_body_test {

namespace {

// Builds a record in which every JSON-valued field already holds JSON text (quoted strings,
// arrays, null, bare true/false) and plain fields hold bare text. Only the version varies between
// callers, and the version decides whether adl and priority appear in the body.
vm_conf sample(std::uint32_t major, std::uint32_t minor, std::uint32_t patch)
{
    vm_conf c;
    c.id = "vm-100";
    c.alias = "\"db\"";
    c.name = "db-server-01";
    c.description = "\"Primary db\"";
    c.boot_device = "hd";
    c.cpu_cores = "2";
    c.cpu_dynamic_topology = "true";
    c.cpu_features_disable = "[]";
    c.cpu_features_forbid = "[\"vmx\"]";
    c.cpu_features_force = "[]";
    c.cpu_features_optional = "[\"aes\"]";
    c.cpu_features_require = "null";
    c.cpu_model = "host-model";
    c.cpu_sockets = "1";
    c.cpu_threads = "2";
    c.cpu_virtual_cores = "4";
    disk a;
    a.name = "root";
    a.cache = "\"none\"";
    a.id = "v1";
    a.io = "\"native\"";
    a.iotune_rbs = "0";
    a.iotune_riops = "0";
    a.shareable = "false";
    a.source = "pool1/root";
    a.storage = "rdfs";
    a.iotune_wbs = "0";
    a.iotune_wiops = "0";
    a.device = "\"disk\"";
    a.drivertype = "\"qcow2\"";
    a.bus = "\"virtio\"";
    a.wwn = "null";
    a.size = "1048576";
    a.readonly = "false";
    a.pool_id = "p1";
    a.pool_name = "pool1";
    disk b = a;
    b.name = "logs";
    b.id = "v3";
    b.source = "/mnt/nfs/logs.qcow2";
    b.storage = "nfs";
    b.pool_name = "10.0.0.5:/export";
    b.bus = "\"scsi\"";
    c.disks = {a, b};
    c.memory_maximum_value = "8192";
    c.memory_standard_value = "4096";
    c.memory_unit = "MiB";
    c.graphics = "vnc";
    c.havm = "false";
    network n;
    n.bridge = "\"br0\"";
    n.mac = "\"52:54:00:12:34:56\"";
    n.mode = "null";
    n.model = "\"virtio\"";
    n.source = "\"default\"";
    n.portgroup = "null";
    n.type = "\"network\"";
    c.networks = {n};
    c.os_type = "linux";
    c.os_variant = "debian11";
    c.loader_bios = "bios";
    c.graphics_driver = "qxl";
    c.password = "Vnc#Pa55";
    c.priority = "5";
    c.adl = "true";
    c.platform_version = {major, minor, patch};
    return c;
}

// Expected body text shared by both version cases. Rendered values are not always the raw field:
// alias "\"db\"" becomes "db", cpu_dynamic_topology becomes bare true while havm stays the string
// "false", network_mac is sent as "", and pool is a one-element list of "".
const std::string BODY_MIDDLE =
    "\"alias\": \"db\", \n"
    "\"name\": \"db-server-01\", \n"
    "\"description\": \"Primary db\", \n"
    "\"boot_device\": \"hd\", \n"
    "\"cpu_cores\": \"2\", \n"
    "\"cpu_dynamic_topology\": true, \n"
    "\"cpu_features_disable\": [], \n"
    "\"cpu_features_forbid\": [\"vmx\"], \n"
    "\"cpu_features_force\": [], \n"
    "\"cpu_features_optional\": [\"aes\"], \n"
    "\"cpu_features_require\": null, \n"
    "\"cpu_model\": \"host-model\", \n"
    "\"cpu_sockets\": \"1\", \n"
    "\"cpu_threads\": \"2\", \n"
    "\"cpu_virtual_cores\": \"4\", \n"
    "\"disk_name\": [\"pool1/root\", \"10.0.0.5:/export/logs\"], \n"
    "\"disk_cache\": [\"none\", \"none\"], \n"
    "\"disk_id\": [\"v1\", \"v3\"], \n"
    "\"disk_io\": [\"native\", \"native\"], \n"
    "\"disk_read_bytes_sec\": [0, 0], \n"
    "\"disk_read_iops_sec\": [0, 0], \n"
    "\"disk_readonly\": [false, false], \n"
    "\"disk_shared\": [false, false], \n"
    "\"disk_source\": [\"\", \"/mnt/nfs/logs.qcow2\"], \n"
    "\"disk_storage\": [\"network\", \"file\"], \n"
    "\"disk_write_bytes_sec\": [0, 0], \n"
    "\"disk_write_iops_sec\": [0, 0], \n"
    "\"disk_type\": [\"disk\", \"disk\"], \n"
    "\"disk_format\": [\"qcow2\", \"qcow2\"], \n"
    "\"disk_emulation\": [\"virtio\", \"scsi\"], \n"
    "\"disk_wwn\": [null, null], \n"
    "\"memory_maximum_value\": \"8192\", \n"
    "\"memory_standard_value\": \"4096\", \n"
    "\"memory_unit\": \"MiB\", \n"
    "\"graphics\": \"vnc\", \n"
    "\"graphics_driver\": \"qxl\", \n"
    "\"havm\": \"false\", \n"
    "\"loader_bios\": \"bios\", \n"
    "\"network_bridge\": [\"br0\"], \n"
    "\"network_mac\": [\"\"], \n"
    "\"network_mode\": [null], \n"
    "\"network_model\": [\"virtio\"], \n"
    "\"network_name\": [\"default\"], \n"
    "\"network_portgroup\": [null], \n"
    "\"network_type\": [\"network\"], \n"
    "\"os_type\": \"linux\", \n"
    "\"os_variant\": \"debian11\", \n"
    "\"password\": \"Vnc#Pa55\", \n"
    "\"pool\": [ \"\" ], \n";

// Closes the object. The last key carries no trailing ", ", so these lines must stay last for the
// body to parse.
const std::string BODY_END =
    "\"volume_size\": \"\", \n"
    "\"volume_unit\": \"\"\n"
    "}";

}  // namespace

// Pins the numeric values of provisioning and RequestType as well as the defaults. The
// configuration file stores provisioning as that integer, for example the 1 of a thick disk.
TEST(ModelRecords, Defaults)
{
    const vm_conf c;
    EXPECT_EQ(c.priority, "0");
    EXPECT_EQ(c.adl, "false");
    EXPECT_EQ(c.name, "");
    EXPECT_TRUE(c.disks.empty());
    EXPECT_TRUE(c.networks.empty());
    EXPECT_EQ(c.platform_version.major, 0u);
    EXPECT_EQ(c.platform_version.minor, 0u);
    EXPECT_EQ(c.platform_version.patch, 0u);
    EXPECT_EQ(disk().provisioning_type, provisioning::thin);
    EXPECT_EQ(static_cast<std::uint32_t>(provisioning::thick), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(RequestType::POST), 1u);
}

// disks and networks are vectors of value records, so a copied vm_conf shares nothing with its
// source.
TEST(ModelRecords, CopiesAreIndependent)
{
    vm_conf a = sample(3, 7, 1);
    vm_conf b = a;
    b.disks[0].name = "changed";
    b.networks.clear();
    EXPECT_EQ(a.disks[0].name, "root");
    EXPECT_EQ(a.networks.size(), 1u);
}

TEST(CreateVmBody, GoldenAtVersion380)
{
    vm_conf c = sample(3, 8, 0);
    // At 3.8.0 adl is the first key and priority follows pool. This is the lowest version in these
    // tests that sends both.
    EXPECT_EQ(c.out(), "{\n\"adl\": true, \n" + BODY_MIDDLE + "\"priority\": \"5\", \n" + BODY_END);
}

TEST(CreateVmBody, GoldenAtVersion371)
{
    vm_conf c = sample(3, 7, 1);
    // At 3.7.1 neither adl nor priority is written, so BODY_MIDDLE runs straight into BODY_END.
    EXPECT_EQ(c.out(), "{\n" + BODY_MIDDLE + BODY_END);
}

TEST(CreateVmBody, VersionRule)
{
    struct Case { std::uint32_t major, minor; bool sends; };
    // Fixes the send decision per major.minor. 4.0 does not send while 5.10 does, so a plain
    // version ordering would fail this table.
    const Case cases[] = {
        {3, 8, true}, {3, 9, true}, {5, 10, true}, {3, 7, false}, {4, 0, false}, {2, 9, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        vm_conf v = sample(c.major, c.minor, 0);
        // Clearing both fields shows that out() fills them with "false" and "0", but only for
        // versions that send them, and that it writes those defaults back into the record.
        v.adl.clear();
        v.priority.clear();
        const std::string body = v.out();
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(body.rfind("{\n\"adl\": false, \n", 0) == 0, c.sends) << c.major << "." << c.minor;
        EXPECT_EQ(body.find("\"pool\": [ \"\" ], \n\"priority\": \"0\", \n") != std::string::npos, c.sends);
        // Only the rule fills the empty fields, and a second rendering is the same.
        EXPECT_EQ(v.adl, c.sends ? "false" : "");
        EXPECT_EQ(v.priority, c.sends ? "0" : "");
        // Because the defaults were stored by the first call, a second out() sees them as set and
        // renders the same text.
        EXPECT_EQ(v.out(), body);
    }
}

TEST(CreateVmBody, NoDisksNoNetworksAndEmptyAlias)
{
    vm_conf c = sample(3, 7, 1);
    c.disks.clear();
    c.networks.clear();
    // An alias of JSON "" must render as an empty string, not null. Empty disk and network lists
    // must render as [].
    c.alias = "\"\"";
    const std::string body = c.out();
    EXPECT_NE(body.find("\"alias\": \"\", \n"), std::string::npos);
    for (const char* key : {"disk_name", "disk_wwn", "network_mac", "network_type"})
        EXPECT_NE(body.find(std::string("\"") + key + "\": [], \n"), std::string::npos) << key;
}

TEST(CreateVmBody, AlwaysValidJson)
{
    vm_conf c = sample(3, 8, 0);
    // Plain text fields must be escaped, here a quote, a backslash and a real line break. Values
    // in JSON-text fields that do not parse, such as "not json", "[1," or "br0", must come out as
    // null.
    c.name = "web \"prod\"\\1\n";
    c.password = "p\"w\\";
    c.description = "not json";
    c.adl = "";
    c.cpu_features_force = "[1,";
    c.disks[0].cache = "";        // a member the configuration lacked
    c.disks[1].pool_name = "p\"q";
    c.networks[0].bridge = "br0"; // plain text where JSON text belongs
    const std::string body = c.out();

    boost::system::error_code ec;
    // The error_code overload reports a malformed body through ASSERT with the whole text rather
    // than by throwing.
    const auto parsed = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    const auto& o = parsed.as_object();
    EXPECT_EQ(o.at("name").as_string(), "web \"prod\"\\1\n");
    EXPECT_EQ(o.at("password").as_string(), "p\"w\\");
    EXPECT_TRUE(o.at("description").is_null());
    EXPECT_TRUE(o.at("cpu_features_force").is_null());
    EXPECT_TRUE(o.at("adl").is_bool());  // an empty adl is set to false first
    EXPECT_TRUE(o.at("disk_cache").as_array()[0].is_null());
    EXPECT_EQ(o.at("disk_name").as_array()[1].as_string(), "p\"q/logs");
    EXPECT_TRUE(o.at("network_bridge").as_array()[0].is_null());
}

}  // namespace model_body_test
