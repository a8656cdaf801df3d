// Quoting of values that are inserted into shell command lines.
//
// Every value that the program puts into a command line (paths, names, ids,
// values from vAIR, the archive or the command line) goes through
// quote_for_shell. A value made only of characters that no shell treats
// specially keeps the form in which the command line is written (bare, in
// single or double quotes, or backslash-shielded), so ordinary command lines
// keep their usual text; any other value is written single-quoted, which the
// shell takes literally whatever it holds.
#pragma once

#include <string>

namespace korvanex_common {

// How a command line writes a value when the value is ordinary.
enum class ShellForm {
    Bare,          // value
    SingleQuoted,  // 'value'
    DoubleQuoted,  // "value"
    Shielded,      // value with a backslash before each shell-special character
};

// True when every character is one of A-Z a-z 0-9 _ @ % + = : , . / -
// (an empty text counts as plain).
bool is_plain_shell_word(const std::string& value);

// 'value', with each ' written as '\'' : safe for any byte sequence.
std::string shell_single_quote(const std::string& value);

// Backslash before each of the 27 characters that the data mover's command
// lines escape (blank \ ' " ^ * ? [ ] { } > < | ; & $ ! ( ) ` ~ # : @ . %).
std::string shield_text(const std::string& value);

// The value in `form` when it is plain, else single-quoted.
std::string quote_for_shell(const std::string& value, ShellForm form = ShellForm::Bare);

// A path as a program's operand: a relative path that begins with "-" gets
// "./" in front, so the program cannot read it as one of its options. Any
// other path stays as it is.
std::string as_path_operand(const std::string& path);

}  // namespace korvanex_common
