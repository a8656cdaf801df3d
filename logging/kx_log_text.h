// Text helpers shared by the log stream and the logger's settings.
#pragma once

#include <string>

namespace KxLogText {

// Leading and trailing white space removed, and every inner run of white
// space reduced to its first character ("a  b\n" -> "a b").
std::string trim_and_compact(const std::string& text);

}  // namespace KxLogText
