#include "logging/kx_log_text.h"

#include <cctype>

namespace KxLogText {

namespace {
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string trim_and_compact(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    std::string result;
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin && is_space(text[i]) && is_space(text[i - 1])) continue;
        result += text[i];
    }
    return result;
}

std::string indent_continuations(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        result += c;
        if (c != '\n' && c != '\r') continue;
        // Only a line with text gets the indent: a "\r\n" pair is one break,
        // and empty lines (a message that ends with blank lines) stay empty.
        if (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') result += kContinuationIndent;
    }
    return result;
}

}  // namespace KxLogText
