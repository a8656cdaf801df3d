// The VM configuration file, word for word: a configuration with a distinct
// value in every field gives exactly the text below, and that text loads back
// into every field. The field order is what a restore made years from now
// relies on to read a backup made today, so any change of it fails here.
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "aerodisk_vm/vm_config_file.h"
#include "rest_test_support.h"

namespace model_config_file_golden_test {

namespace {

// Every text field holds its own member number: "vm01" is member 1 of the
// configuration, "d1f05" field 5 of the first disk, "n2f7" field 7 of the
// second network. Member 17 is the disk list, 23 the network list; field 18
// of a disk is its provisioning (first disk thick, second thin).
vm_conf every_field_distinct()
{
    vm_conf c;
    c.id = "vm01";
    c.alias = "vm02";
    c.name = "vm03";
    c.description = "vm04";
    c.boot_device = "vm05";
    c.cpu_cores = "vm06";
    c.cpu_dynamic_topology = "vm07";
    c.cpu_features_disable = "vm08";
    c.cpu_features_forbid = "vm09";
    c.cpu_features_force = "vm10";
    c.cpu_features_optional = "vm11";
    c.cpu_features_require = "vm12";
    c.cpu_model = "vm13";
    c.cpu_sockets = "vm14";
    c.cpu_threads = "vm15";
    c.cpu_virtual_cores = "vm16";
    for (const std::string p : {"d1f", "d2f"}) {
        disk d;
        d.name = p + "01";
        d.cache = p + "02";
        d.id = p + "03";
        d.io = p + "04";
        d.iotune_rbs = p + "05";
        d.iotune_riops = p + "06";
        d.shareable = p + "07";
        d.source = p + "08";
        d.storage = p + "09";
        d.iotune_wbs = p + "10";
        d.iotune_wiops = p + "11";
        d.device = p + "12";
        d.drivertype = p + "13";
        d.bus = p + "14";
        d.wwn = p + "15";
        d.size = p + "16";
        d.readonly = p + "17";
        d.provisioning_type = p == "d1f" ? provisioning::thick : provisioning::thin;
        d.pool_id = p + "19";
        d.pool_name = p + "20";
        c.disks.push_back(d);
    }
    c.memory_maximum_value = "vm18";
    c.memory_standard_value = "vm19";
    c.memory_unit = "vm20";
    c.graphics = "vm21";
    c.havm = "vm22";
    for (const std::string p : {"n1f", "n2f"}) {
        network n;
        n.bridge = p + "1";
        n.mac = p + "2";
        n.mode = p + "3";
        n.model = p + "4";
        n.source = p + "5";
        n.portgroup = p + "6";
        n.type = p + "7";
        c.networks.push_back(n);
    }
    c.os_type = "vm24";
    c.os_variant = "vm25";
    c.loader_bios = "vm26";
    c.graphics_driver = "vm27";
    c.password = "vm28";
    c.reserved = "vm29";
    c.priority = "vm30";
    c.adl = "vm31";
    return c;
}

// The archive header, then the configuration's class information (tracking
// 0, version 0) and its members; each list starts with its own class
// information, its element count and the item version 0, and its first
// element with the element class information.
const char* const kGolden =
    "22 serialization::archive 19 0 0 "
    "4 vm01 4 vm02 4 vm03 4 vm04 4 vm05 4 vm06 4 vm07 4 vm08 4 vm09 4 vm10 "
    "4 vm11 4 vm12 4 vm13 4 vm14 4 vm15 4 vm16 "
    "0 0 2 0 0 0 "
    "5 d1f01 5 d1f02 5 d1f03 5 d1f04 5 d1f05 5 d1f06 5 d1f07 5 d1f08 5 d1f09 5 d1f10 "
    "5 d1f11 5 d1f12 5 d1f13 5 d1f14 5 d1f15 5 d1f16 5 d1f17 1 5 d1f19 5 d1f20 "
    "5 d2f01 5 d2f02 5 d2f03 5 d2f04 5 d2f05 5 d2f06 5 d2f07 5 d2f08 5 d2f09 5 d2f10 "
    "5 d2f11 5 d2f12 5 d2f13 5 d2f14 5 d2f15 5 d2f16 5 d2f17 0 5 d2f19 5 d2f20 "
    "4 vm18 4 vm19 4 vm20 4 vm21 4 vm22 "
    "0 0 2 0 0 0 "
    "4 n1f1 4 n1f2 4 n1f3 4 n1f4 4 n1f5 4 n1f6 4 n1f7 "
    "4 n2f1 4 n2f2 4 n2f3 4 n2f4 4 n2f5 4 n2f6 4 n2f7 "
    "4 vm24 4 vm25 4 vm26 4 vm27 4 vm28 4 vm29 4 vm30 4 vm31";

void expect_every_field(const vm_conf& a, const vm_conf& b)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.alias, b.alias);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.boot_device, b.boot_device);
    EXPECT_EQ(a.cpu_cores, b.cpu_cores);
    EXPECT_EQ(a.cpu_dynamic_topology, b.cpu_dynamic_topology);
    EXPECT_EQ(a.cpu_features_disable, b.cpu_features_disable);
    EXPECT_EQ(a.cpu_features_forbid, b.cpu_features_forbid);
    EXPECT_EQ(a.cpu_features_force, b.cpu_features_force);
    EXPECT_EQ(a.cpu_features_optional, b.cpu_features_optional);
    EXPECT_EQ(a.cpu_features_require, b.cpu_features_require);
    EXPECT_EQ(a.cpu_model, b.cpu_model);
    EXPECT_EQ(a.cpu_sockets, b.cpu_sockets);
    EXPECT_EQ(a.cpu_threads, b.cpu_threads);
    EXPECT_EQ(a.cpu_virtual_cores, b.cpu_virtual_cores);
    ASSERT_EQ(a.disks.size(), b.disks.size());
    for (std::size_t i = 0; i < a.disks.size(); ++i) {
        SCOPED_TRACE("disk " + std::to_string(i + 1));
        const disk& x = a.disks[i];
        const disk& y = b.disks[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.cache, y.cache);
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.io, y.io);
        EXPECT_EQ(x.iotune_rbs, y.iotune_rbs);
        EXPECT_EQ(x.iotune_riops, y.iotune_riops);
        EXPECT_EQ(x.shareable, y.shareable);
        EXPECT_EQ(x.source, y.source);
        EXPECT_EQ(x.storage, y.storage);
        EXPECT_EQ(x.iotune_wbs, y.iotune_wbs);
        EXPECT_EQ(x.iotune_wiops, y.iotune_wiops);
        EXPECT_EQ(x.device, y.device);
        EXPECT_EQ(x.drivertype, y.drivertype);
        EXPECT_EQ(x.bus, y.bus);
        EXPECT_EQ(x.wwn, y.wwn);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.readonly, y.readonly);
        EXPECT_EQ(x.provisioning_type, y.provisioning_type);
        EXPECT_EQ(x.pool_id, y.pool_id);
        EXPECT_EQ(x.pool_name, y.pool_name);
    }
    EXPECT_EQ(a.memory_maximum_value, b.memory_maximum_value);
    EXPECT_EQ(a.memory_standard_value, b.memory_standard_value);
    EXPECT_EQ(a.memory_unit, b.memory_unit);
    EXPECT_EQ(a.graphics, b.graphics);
    EXPECT_EQ(a.havm, b.havm);
    ASSERT_EQ(a.networks.size(), b.networks.size());
    for (std::size_t i = 0; i < a.networks.size(); ++i) {
        SCOPED_TRACE("network " + std::to_string(i + 1));
        const network& x = a.networks[i];
        const network& y = b.networks[i];
        EXPECT_EQ(x.bridge, y.bridge);
        EXPECT_EQ(x.mac, y.mac);
        EXPECT_EQ(x.mode, y.mode);
        EXPECT_EQ(x.model, y.model);
        EXPECT_EQ(x.source, y.source);
        EXPECT_EQ(x.portgroup, y.portgroup);
        EXPECT_EQ(x.type, y.type);
    }
    EXPECT_EQ(a.os_type, b.os_type);
    EXPECT_EQ(a.os_variant, b.os_variant);
    EXPECT_EQ(a.loader_bios, b.loader_bios);
    EXPECT_EQ(a.graphics_driver, b.graphics_driver);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.priority, b.priority);
    EXPECT_EQ(a.adl, b.adl);
}

}  // namespace

TEST(ConfigFileGolden, EveryFieldInItsPlace)
{
    const vm_conf saved = every_field_distinct();
    const boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kx-golden-%%%%-%%%%.config");
    ASSERT_TRUE(vm_config_file::write(path.string(), saved));
    EXPECT_EQ(rest_test::read_file(path.string()), kGolden);

    // The golden text itself loads into every field: a save order and a load
    // order changed alike would still fail above, a load order alone here.
    vm_conf loaded;
    ASSERT_TRUE(vm_config_file::read(path.string(), loaded));
    expect_every_field(loaded, saved);
    vm_conf from_golden;
    vm_config_file::from_text(kGolden, from_golden);
    expect_every_field(from_golden, saved);
    boost::filesystem::remove(path);
}

}  // namespace model_config_file_golden_test
