// The line normalisation of the product's main configuration file.
#pragma once

#include <string>

namespace kx_utils_common {

// Tabs become blanks, white space at both ends is removed and every inner
// run of blanks becomes one blank.
std::string compact_config_line(const std::string& line);

}  // namespace kx_utils_common
