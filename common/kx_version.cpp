/*
 * Defines the current and unknown versions, their narrow and wide text built through the stream
 * operator, and the rule for which version may directly follow another.
 */
#include "common/kx_version.h"

namespace korvanex {

const Version version_current = {2, 1, 0};
const Version version_unknown = {0, 0, 0};
const std::string version_current_string = version_current.to_string();
const std::wstring version_current_wstring = version_current.to_wstring();

bool Version::is_accessible_from(const Version& other) const {
    // With the same major and minor, an equal patch passes too: 2.1.0 from 2.1.0 is true.
    if (major == other.major && minor == other.minor)
        return patch == other.patch || patch == other.patch + 1;
    if (major == other.major) return minor == other.minor + 1 && patch == 0;
    return major == other.major + 1 && minor == 0 && patch == 0;
}

std::string Version::to_string() const { return std_string_from<char>(*this); }

std::wstring Version::to_wstring() const { return std_string_from<wchar_t>(*this); }

}  // namespace korvanex
