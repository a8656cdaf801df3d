// The program's version number and its printing.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace korvanex {

// major.minor.patch; a plain aggregate.
struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;

    // Whether this version may directly follow `other`: the next patch of the
    // same minor, the first patch of the next minor, or the first release of
    // the next major.
    bool is_accessible_from(const Version& other) const;

    std::string to_string() const;
    std::wstring to_wstring() const;
};

template <typename Stream>
Stream& operator<<(Stream& out, const Version& version) {
    out << static_cast<unsigned long>(version.major) << '.'
        << static_cast<unsigned long>(version.minor) << '.'
        << static_cast<unsigned long>(version.patch);
    return out;
}

// Text of any value that can be written to a stream of this character type.
template <typename CharT, typename Value>
std::basic_string<CharT> std_string_from(const Value& value) {
    std::basic_ostringstream<CharT> out;
    out << value;
    return out.str();
}

extern const Version version_current;  // 2.1.0
extern const Version version_unknown;  // 0.0.0
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

}  // namespace korvanex
