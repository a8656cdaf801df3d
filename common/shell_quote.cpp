/*
 * Decides how each value enters a shell command line: quote_for_shell tests the value with
 * is_plain_shell_word, keeps a plain value in the caller's form, and single-quotes any other
 * value.
 */
#include "common/shell_quote.h"

#include <cstring>

namespace korvanex_common {

bool is_plain_shell_word(const std::string& value)
{
    for (unsigned char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::strchr("_@%+=:,./-", c) != nullptr;
        // For c == 0, strchr finds the string's terminating NUL and returns non-null, so without
        // this test an embedded NUL byte would pass as plain.
        if (!ok || c == '\0')
            return false;
    }
    return true;
}

std::string shell_single_quote(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote, and
        // reopens.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string shield_text(const std::string& value)
{
    static const char special[] = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
    std::string out;
    out.reserve(value.size() * 2);
    for (char c : value) {
        if (c != '\0' && std::strchr(special, c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

std::string quote_for_shell(const std::string& value, ShellForm form)
{
    if (!is_plain_shell_word(value))
        return shell_single_quote(value);
    switch (form) {
    case ShellForm::Bare:
        return value;
    case ShellForm::SingleQuoted:
        return "'" + value + "'";
    case ShellForm::DoubleQuoted:
        return "\"" + value + "\"";
    case ShellForm::Shielded:
        return shield_text(value);
    }
    // Reached only when form holds a value outside the enum; single quoting then still gives a
    // literal word.
    return shell_single_quote(value);
}

std::string as_path_operand(const std::string& path)
{
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace korvanex_common
