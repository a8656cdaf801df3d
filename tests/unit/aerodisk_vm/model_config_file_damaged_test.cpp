// The VM configuration file read back from a damaged archive: a length or a
// count that the rest of the text cannot hold is the archive exception of a
// text cut short, before anything is allocated for it.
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
