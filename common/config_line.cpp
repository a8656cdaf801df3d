// The line normalisation of the product's main configuration file.
#include "common/config_line.h"

#include <cctype>

namespace kx_utils_common {

std::string compact_config_line(const std::string& line) {
    std::string compact;
    for (char c : line) {
        if (c == '\t') c = ' ';
        // A blank is dropped when nothing is kept yet or the last kept character is a blank, so
        // leading blanks vanish and runs shrink to one: "\t a\t\tb " becomes "a b " before the
        // trim.
        if (c == ' ' && (compact.empty() || compact.back() == ' ')) continue;
        compact += c;
    }
    while (!compact.empty() && std::isspace(static_cast<unsigned char>(compact.back()))) compact.pop_back();
    // Only white space other than blanks, such as a carriage return, can still lead here.
    std::size_t first = 0;
    while (first < compact.size() && std::isspace(static_cast<unsigned char>(compact[first]))) ++first;
    return compact.substr(first);
}

}  // namespace kx_utils_common
