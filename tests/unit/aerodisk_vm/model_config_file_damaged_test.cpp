// The VM configuration file read back from a damaged archive: a length or a
// count that the rest of the text cannot hold is the archive exception of a
// text cut short, before anything is allocated for it.
#include <fstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "aerodisk_vm/vm_config_file.h"

namespace model_config_file_damaged_test {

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

// A scratch file, removed at the end.
struct TempFile {
    std::string path = (boost::filesystem::temp_directory_path()
                        / boost::filesystem::unique_path("kx-damaged-%%%%-%%%%")).string();
    ~TempFile()
    {
        boost::system::error_code ec;
        boost::filesystem::remove(path, ec);
    }
};

// Starts a new peak at the present resident set.
bool reset_peak_resident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace

TEST(ConfigFileDamaged, DamagedFilesTakeMemoryInProportion)
{
    // 12 MiB files (within the reader's bound) whose disk or network list
    // claims a count that the file does not hold: followed only by blanks, a count just below the file
    // size (one character for each element) and the largest count of
    // elements of the smallest text (39 characters a disk, 13 a network)
    // that the rest could hold; and a list of such elements that is really
    // there but one element short. Each is refused with the archive
    // exception, and reading it takes no more than a few times its size
    // (each element takes some 600 bytes in memory).
    const std::size_t size = 12u << 20;
    static_assert((12u << 20) <= vm_config_file::kMaxVmConfigFileSize, "the files must be read");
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
        const char* what;
        const std::string* start;
        std::size_t count;
        const char* element;  // the smallest text of one element, or none
    };
    std::string smallest_disk = "0";
    for (int i = 1; i < 20; ++i)
        smallest_disk += " 0";
    const std::string smallest_network = "0 0 0 0 0 0 0";
    const Case cases[] = {
        {"disk count of one character each", &before_disks, size - 200, nullptr},
        {"disk count of the smallest disks", &before_disks, (size - 200) / 39, nullptr},
        {"network count of one character each", &before_networks, size - 200, nullptr},
        {"network count of the smallest networks", &before_networks, (size - 200) / 13, nullptr},
        {"disks cut short", &before_disks, (size - 200) / 40, smallest_disk.c_str()},
        {"networks cut short", &before_networks, (size - 200) / 14, smallest_network.c_str()},
    };
    TempFile file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The list's class information, then every element but the last.
            std::string text = *c.start + " " + std::to_string(c.count) + " 0 ";
            if (c.element) {
                text += "0 0";
                for (std::size_t i = 1; i < c.count; ++i)
                    text.append(" ").append(c.element);
            }
            ASSERT_LE(text.size(), size);
            text.resize(size, ' ');
            std::ofstream(file.path, std::ios::binary | std::ios::trunc) << text;
        }
        ASSERT_TRUE(reset_peak_resident());
        const std::size_t before = peak_resident_bytes();
        vm_conf loaded;
        EXPECT_THROW(vm_config_file::read(file.path, loaded), boost::archive::archive_exception);
        const std::size_t grown = peak_resident_bytes() - before;
        EXPECT_LT(grown, 4 * size) << c.count << " elements: the peak grew by " << (grown >> 20) << " MiB";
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

}  // namespace model_config_file_damaged_test
