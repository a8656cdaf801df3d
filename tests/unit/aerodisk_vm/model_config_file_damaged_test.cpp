// The VM configuration file read back from a damaged archive: a length or a
// count that the rest of the text cannot hold is the archive exception of a
// text cut short, before anything is allocated for it.
#include <fstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <gtest/gtest.h>

#include "aerodisk_vm/vm_config_file.h"

namespace {

vm_conf small_config()
{
    vm_conf c;
    c.id = "vm-17";
    c.name = "db";
    disk d;
    d.name = "first-disk";
    c.disks = {d};
    network n;
    n.bridge = "\"br0\"";
    c.networks = {n};
    return c;
}

// The saved text of small_config() with `piece` replaced by `damaged`.
std::string damaged(const std::string& piece, const std::string& replacement)
{
    std::string text = vm_config_file::to_text(small_config());
    const auto at = text.find(piece);
    if (at == std::string::npos)
        return "piece not found: " + piece;
    return text.replace(at, piece.size(), replacement);
}

}  // namespace

TEST(ConfigFileDamaged, ImpossibleLengthsAndCountsAreRefused)
{
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"text length of terabytes", damaged(" 5 vm-17 ", " 8573498198244 vm-17 ")},
        {"text length just beyond the end", damaged(" 5 vm-17 ", " 5000 vm-17 ")},
        {"disk count of billions", damaged(" 1 0 0 0 10 first-disk ", " 3000000000 0 0 0 10 first-disk ")},
        {"disk count beyond the end", damaged(" 1 0 0 0 10 first-disk ", " 900 0 0 0 10 first-disk ")},
        {"network count near the maximum", damaged(" 1 0 0 0 5 \"br0\" ", " 18446744073709551615 0 0 0 5 \"br0\" ")},
    };
    for (const auto& c : cases) {
        vm_conf loaded;
        try {
            vm_config_file::from_text(c.text, loaded);
            ADD_FAILURE() << c.what << ": loaded " << c.text;
        } catch (const boost::archive::archive_exception& e) {
            EXPECT_EQ(e.code, boost::archive::archive_exception::input_stream_error) << c.what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
    }
}

TEST(ConfigFileDamaged, LengthsUpToTheEndStillLoad)
{
    // The last member ("false" of adl) is the text's last five characters.
    const std::string text = vm_config_file::to_text(small_config());
    ASSERT_EQ(text.substr(text.size() - 8), " 5 false");
    vm_conf loaded;
    vm_config_file::from_text(text, loaded);
    EXPECT_EQ(loaded.id, "vm-17");
    ASSERT_EQ(loaded.disks.size(), 1u);
    EXPECT_EQ(loaded.disks[0].name, "first-disk");
    ASSERT_EQ(loaded.networks.size(), 1u);
    EXPECT_EQ(loaded.networks[0].bridge, "\"br0\"");
    EXPECT_EQ(loaded.adl, "false");
}

namespace {

// The peak resident set of this process, in bytes, since the last reset.
std::size_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Starts a new peak at the present resident set.
bool reset_peak_resident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace

TEST(ConfigFileDamaged, DamagedListCountsTakeLittleMemory)
{
    // 1 MB texts whose disk or network list claims a count and is followed
    // only by blanks: a count just below the file size (one character for
    // each element), and the largest count of elements of the smallest text
    // (39 characters a disk, 13 a network) that the rest could hold.
    const std::size_t size = 1000000;
    // The archive header, the 16 texts before the disk list and the list's
    // class information.
    std::string before_disks = "22 serialization::archive 19 0 0 ";
    for (int i = 0; i < 16; ++i)
        before_disks += "0 ";
    before_disks += "0 0";
    // Every text in place up to the network list's count.
    std::string before_networks = vm_config_file::to_text(small_config());
    const auto at = before_networks.find(" 1 0 0 0 5 \"br0\" ");
    ASSERT_NE(at, std::string::npos);
    before_networks.erase(at);

    struct Case {
        const std::string* start;
        std::size_t count;
    };
    const Case cases[] = {
        {&before_disks, size - 200},
        {&before_disks, (size - 200) / 39},
        {&before_networks, size - 200},
        {&before_networks, (size - 200) / 13},
    };
    for (const Case& c : cases) {
        std::string text = *c.start + " " + std::to_string(c.count) + " 0 ";
        text.resize(size, ' ');
        ASSERT_TRUE(reset_peak_resident());
        const std::size_t before = peak_resident_bytes();
        vm_conf loaded;
        EXPECT_THROW(vm_config_file::from_text(text, loaded), boost::archive::archive_exception);
        const std::size_t grown = peak_resident_bytes() - before;
        EXPECT_LT(grown, 32u << 20) << c.count << " elements: the peak grew by " << (grown >> 20) << " MiB";
    }
}

TEST(ConfigFileDamaged, ListsOfTheSmallestElementsStillLoad)
{
    // Empty disks and networks with one blank between all values, the
    // tightest text a list can have.
    vm_conf many;
    many.disks.resize(300);
    many.networks.resize(300);
    std::string text = vm_config_file::to_text(many);
    for (std::size_t at; (at = text.find("  ")) != std::string::npos;)
        text.erase(at, 1);
    vm_conf loaded;
    vm_config_file::from_text(text, loaded);
    EXPECT_EQ(loaded.disks.size(), 300u);
    EXPECT_EQ(loaded.networks.size(), 300u);
    EXPECT_EQ(loaded.adl, "false");
}
