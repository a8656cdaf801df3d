#include "aerodisk_vm/vair_json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vair_json {

std::string json_text(const boost::json::value& v)
{
    if (v.is_double()) {
        // The serializer writes every double in exponent form (3.7 as 3.7E0);
        // a number is kept in its shortest form that reads back the same.
        const double d = v.get_double();
        char buf[40];
        for (int precision = 1; precision <= 17; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, d);
            if (std::strtod(buf, nullptr) == d)
                break;
        }
        return buf;
    }
    return boost::json::serialize(v);
}

std::string stripped_text(const boost::json::value& v)
{
    std::string text = json_text(v);
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

std::string plain_text(const boost::json::value& v)
{
    const boost::json::string& s = v.as_string();
    return std::string(s.data(), s.size());
}

std::string own_text(const boost::json::value& v)
{
    return v.is_string() ? plain_text(v) : stripped_text(v);
}

std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string quoted(const std::string& text)
{
    return "\"" + escape(text) + "\"";
}

std::string raw_or_null(const std::string& text)
{
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    return ec ? std::string("null") : text;
}

namespace {

// Index one past the end of the JSON string that starts at `pos` (a quote);
// text.size() when the string is not closed.
std::size_t end_of_string(const std::string& text, std::size_t pos)
{
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

std::size_t skip_blanks(const std::string& text, std::size_t pos)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    return pos;
}

const char* const kMask = "\"******\"";

// End of the JSON value that starts at `pos` in well-formed JSON text: a
// string, an array or object (brackets counted outside strings), or a
// number or literal up to the next separator.
std::size_t end_of_value(const std::string& text, std::size_t pos)
{
    const char first = text[pos];
    if (first == '"')
        return end_of_string(text, pos);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        for (std::size_t i = pos; i < text.size();) {
            const char c = text[i];
            if (c == '"') {
                i = end_of_string(text, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return text.size();
    }
    static const std::string separators = ",}] \t\r\n";
    std::size_t i = pos;
    while (i < text.size() && separators.find(text[i]) == std::string::npos)
        ++i;
    return i;
}

// Whether the JSON string token `token` stands for the key "password", escapes resolved.
bool is_password_key(const std::string& token)
{
    // Only a key with escapes needs the parser to be read.
    if (token.find('\\') == std::string::npos)
        return token == "\"password\"";
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    const boost::json::value key = boost::json::parse(token, ec, {}, options);
    return !ec && key.is_string() && key.get_string() == "password";
}

// Whether the whole text is one JSON value. Nesting of any depth and bytes
// that are no valid UTF-8 are accepted: masking must not depend on them.
// The parsed value lives in a monotonic buffer, which is released at once
// without walking the (possibly very deep) value.
bool is_json(const std::string& text)
{
    boost::json::monotonic_resource buffer;
    boost::json::parse_options options;
    options.max_depth = text.size() + 1;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(text, ec, &buffer, options);
    return !ec;
}

// Masking of well-formed JSON: walks the text once, keeping track of
// whether the next string is a member's key; the whole value of every
// member whose key reads "password" is replaced. Everything else stays
// byte for byte.
std::string mask_json(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::vector<char> containers;  // '{' or '[' of each open one
    bool key_next = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = end_of_string(text, i);
            out.append(text, i, end - i);
            const bool password = key_next && is_password_key(text.substr(i, end - i));
            key_next = false;
            i = end;
            if (password) {
                const std::size_t value = skip_blanks(text, skip_blanks(text, i) + 1);
                out.append(text, i, value - i);  // blanks and the colon
                out += kMask;
                i = end_of_value(text, value);
            }
            continue;
        }
        if (c == '{' || c == '[') {
            containers.push_back(c);
            key_next = c == '{';
        } else if (c == '}' || c == ']') {
            if (!containers.empty())
                containers.pop_back();
            key_next = false;
        } else if (c == ',') {
            key_next = !containers.empty() && containers.back() == '{';
        }
        out += c;
        ++i;
    }
    return out;
}

// Masking of any other text: after each "password" string followed by a
// colon, a string value or the characters up to the next separator.
std::string mask_text(const std::string& text)
{
    static const std::string key = "\"password\"";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const std::size_t end = end_of_string(text, i);
        out.append(text, i, end - i);
        const bool is_key = text.compare(i, end - i, key) == 0;
        i = end;
        if (!is_key)
            continue;
        std::size_t colon = skip_blanks(text, i);
        if (colon >= text.size() || text[colon] != ':')
            continue;
        std::size_t value = skip_blanks(text, colon + 1);
        out.append(text, i, value - i);
        if (value >= text.size()) {
            i = value;
            continue;
        }
        // The value: a string, or any scalar up to the next separator.
        std::size_t value_end;
        if (text[value] == '"') {
            value_end = end_of_string(text, value);
        } else {
            value_end = value;
            while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}'
                   && text[value_end] != ']' && text[value_end] != '\n')
                ++value_end;
            while (value_end > value && (text[value_end - 1] == ' ' || text[value_end - 1] == '\r'))
                --value_end;
        }
        if (value_end > value)
            out += kMask;
        i = value_end;
    }
    return out;
}

}  // namespace

std::string mask_passwords(const std::string& text)
{
    return is_json(text) ? mask_json(text) : mask_text(text);
}

std::string percent_encode_segment(const std::string& text)
{
    const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string::npos;
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                                || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace vair_json
