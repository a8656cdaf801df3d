// Text helpers shared by the log stream and the logger's settings.
#pragma once

#include <string>

namespace KxLogText {

// Leading and trailing white space removed, and every inner run of white
// space reduced to its first character ("a  b\n" -> "a b").
std::string trim_and_compact(const std::string& text);

// What begins each continuation line of a message.
constexpr const char* kContinuationIndent = "    ";

// `text` with kContinuationIndent at the start of every line after the
// first ("\n", "\r" and "\r\n" end a line) that holds any text; line
// breaks and empty lines stay as they are. A
// message (or a value in it, such as a VM name) that holds line breaks thus
// never begins a line of its own that could read as one of the program's
// own lines ("MODULE PID:", a result line, a time-stamped log line).
std::string indent_continuations(const std::string& text);

}  // namespace KxLogText
