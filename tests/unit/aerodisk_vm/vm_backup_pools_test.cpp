// Pool helpers and the work-file clean-up of the backup preparation.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "vm_backup_test_support.h"

namespace vm_backup_pools_test {

namespace {

// get_disk_pool_type maps a disk's storage name to a pool type. "file" and "nfs" give nfs,
// "network" and "rdfs" give rdfs, and "acfs" stays acfs. For any other name, including an empty
// one, the output argument is left exactly as it was passed in.
TEST(VmBackupPools, PoolTypeOfADisk)
{
    const std::pair<const char*, const char*> cases[] = {
        {"file", "nfs"}, {"nfs", "nfs"}, {"acfs", "acfs"}, {"network", "rdfs"}, {"rdfs", "rdfs"},
        {"ceph", "unchanged"}, {"", "unchanged"},
    };
    KxModuleAeroDiskVm m{KxModuleOptions{}};
    for (const auto& c : cases) {
        disk d;
        d.storage = c.first;
        // Preset to "unchanged" so that a storage name with no mapping shows that the function
        // wrote nothing.
        std::string type = "unchanged";
        m.get_disk_pool_type(d, type);
        EXPECT_EQ(type, c.second) << c.first;
    }
}

// Only entries whose node equals local_node count. For nfs, both flag texts of an entry must be
// the bare text true; for acfs, only the first one must be. A quoted "true" fails because the
// flags are compared as raw text. A later entry for the same node can still give true.
TEST(VmBackupPools, PoolMountedToThisNode)
{
    struct Case {
        const char* name;
        std::string type;
        std::vector<fs_mount> mounts;
        bool expected;
    } cases[] = {
        {"nfs needs both", "nfs", {{"here", "true", "true"}}, true},
        {"nfs not mounted", "nfs", {{"here", "true", "false"}}, false},
        {"acfs needs the state only", "acfs", {{"here", "true", "false"}}, true},
        {"acfs disconnected", "acfs", {{"here", "false", "true"}}, false},
        {"quoted JSON string is not true", "nfs", {{"here", "\"true\"", "true"}}, false},
        {"only another node", "nfs", {{"there", "true", "true"}}, false},
        {"second entry for this node", "nfs", {{"here", "false", "false"}, {"here", "true", "true"}}, true},
        {"no mounts", "nfs", {}, false},
    };
    for (const Case& c : cases) {
        vm_backup_test::LogCapture log;
        KxModuleAeroDiskVm m{KxModuleOptions{}};
        m.local_node = "here";
        pool_info pool;
        pool.name = "p1";
        pool.mounts = c.mounts;
        EXPECT_EQ(m.pool_is_mounted_to_node(pool, c.type), c.expected) << c.name;
        // The outcome is logged either way, naming both the pool and the local node.
        EXPECT_NE(log.text().find(c.expected ? "Pool p1 is mounted to the node here"
                                             : "Pool p1 is not mounted to the node here"),
                  std::string::npos)
            << c.name;
    }
}

// common_cleanup deletes each listed path that exists and logs one line per deletion. It passes
// over listed paths that are missing, and it empties the list afterwards. Files that are not
// listed are left alone.
TEST(VmBackupPools, CleanupDeletesListedFilesThatExist)
{
    // A fresh directory name on each run, so runs of the test never share files.
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                        boost::filesystem::unique_path("kx-vm-cleanup-%%%%%%");
    boost::filesystem::create_directories(dir);
    const std::string present = (dir / "a.vm.config").string();
    const std::string keep = (dir / "keep").string();
    std::ofstream(present) << "x";
    std::ofstream(keep) << "x";

    KxModuleAeroDiskVm m{KxModuleOptions{}};
    m.files_to_remove = {present, (dir / "gone").string()};
    vm_backup_test::LogCapture out;
    m.common_cleanup();
    // Exactly one line is logged: the missing "gone" entry produces no output.
    EXPECT_EQ(out.text(), "Delete obsolete file: " + present + "\n");
    EXPECT_FALSE(boost::filesystem::exists(present));
    EXPECT_TRUE(boost::filesystem::exists(keep));
    EXPECT_TRUE(m.files_to_remove.empty());
    // EXPECT failures do not leave the test early, so the directory is always removed here.
    boost::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace vm_backup_pools_test
