// Checks of user input and value conversions of kx_utils_common.
#include "common/kx_utils_checks.h"

#include <cctype>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace kx_utils_common {

bool is_uint(const std::string& text) {
    if (text.empty()) return false;
    try {
        // stoull accepts leading blanks, a '+' and a '-' (a negative number wraps around), so only
        // a round trip proves the text canonical: "-1" gives 18446744073709551615 and "007" gives
        // "7", neither equal to the input. A number above 2^64-1 throws out_of_range and gives
        // false.
        return std::to_string(std::stoull(text, nullptr, 10)) == text;
    } catch (const std::exception&) {
        return false;
    }
}

bool string_to_uint(const std::string& text, std::uint32_t& value) {
    if (!is_uint(text)) return false;
    // Only the low 32 bits are kept, so "4294967297" stores 1.
    value = static_cast<std::uint32_t>(std::stoull(text, nullptr, 10));
    return true;
}

bool is_time(const std::string& text) {
    // The standard library stops without an error when the text ends early
    // ("12:30"), so the seconds start out of range and must have been read.
    std::tm fields{};
    fields.tm_sec = -1;
    std::istringstream in(text);
    in >> std::get_time(&fields, "%H:%M:%S");
    // fail is set when a field is missing, not a number, or outside its range (an hour of 25,
    // say).
    return !in.fail() && fields.tm_sec >= 0;
}

namespace {
bool whole_match(const std::string& text, const char* expression) {
    // The expression is compiled again on every call, and regex_match succeeds only when the whole
    // text matches.
    const std::regex pattern(expression, std::regex::ECMAScript);
    return std::regex_match(text, pattern);
}
}  // namespace

bool is_hostname(const std::string& text) {
    // Dot-separated labels of 1 to 63 letters, digits and inner hyphens: "a-b.example" matches,
    // "-a" and "a." do not.
    return whole_match(text,
                       R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)");
}

bool is_email(const std::string& text) {
    return whole_match(text, R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}$)");
}

bool is_https_url_strict(const std::string& text) {
    // The scheme is optional, so "example.com" matches as well; the text must contain a dot
    // followed by 2 to 6 lower-case letters.
    return whole_match(text,
                       R"((https://)?[a-zA-Z0-9@:%._\-\+~#?&//=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@%._\-\//=]*))");
}

bool is_https_ip_strict(const std::string& text) {
    return whole_match(text,
                       R"(https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]))") ||
           whole_match(text, R"(https://((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})");
}

bool is_ip_address(const std::string& text) {
    boost::system::error_code ec;
    // The error_code overload reports a bad address through `ec` instead of throwing; an IPv4 or
    // an IPv6 address is accepted.
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

bool is_valid_uuid(const std::string& text) {
    try {
        const boost::uuids::uuid id = boost::uuids::string_generator()(text);
        const int version = static_cast<int>(id.version());
        // string_generator throws on malformed text; a well-formed UUID whose version field is
        // outside 1 to 5 is rejected too.
        return version >= 1 && version <= 5;
    } catch (const std::exception&) {
        return false;
    }
}

bool check_password_complexity(const std::string& password, std::string& message, bool reject) {
    std::ostringstream requirement;
    requirement << "Password minimum length must be no shorter than " << 12
                << " symbols and must contain at least " << 1 << " upper case letter, " << 1
                << " special character, " << 1 << " digit";
    // A size of 11 or less means fewer than the 12 bytes that the message asks for.
    if (reject || password.size() <= 11) {
        message = requirement.str();
        return false;
    }
    bool upper = false, punct = false, digit = false;
    // Each byte goes through unsigned char so that a byte above 127 is never passed to the ctype
    // functions as a negative value.
    for (unsigned char c : password) {
        upper = upper || std::isupper(c);
        punct = punct || std::ispunct(c);
        digit = digit || std::isdigit(c);
    }
    if (upper && punct && digit) return true;
    message = requirement.str();
    return false;
}

namespace {
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(const std::string& bytes) {
    try {
        std::string out;
        unsigned bits = 0, count = 0;
        for (unsigned char c : bytes) {
            // Only the low bits matter: at most 13 bits are pending, and the mask takes the 6
            // above `count`. "M" (0x4D) emits index 19 'T' with 2 bits left; those bits shifted by
            // 4 give index 16 'Q', then two '=' pad it to "TQ==".
            bits = (bits << 8) | c;
            count += 8;
            while (count >= 6) {
                count -= 6;
                out += kBase64Alphabet[(bits >> count) & 0x3F];
            }
        }
        if (count > 0) out += kBase64Alphabet[(bits << (6 - count)) & 0x3F];
        // One input byte leaves 2 pad characters, two bytes leave 1, a multiple of three leaves
        // none.
        out.append((3 - bytes.size() % 3) % 3, '=');
        return out;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string base64_decode(const std::string& text) {
    std::string body = text;
    while (!body.empty() && body.back() == '=') body.pop_back();
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : body) {
        // strchr would find the alphabet's own terminator for a zero byte, so that byte is
        // rejected here.
        const char* found = c == '\0' ? nullptr : std::strchr(kBase64Alphabet, c);
        if (found == nullptr) return std::string();
        bits = (bits << 6) | static_cast<unsigned>(found - kBase64Alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // "TQ" gives 19 and then 16, i.e. 12 bits 0x4D0; the top 8 of them are 0x4D, "M", and
            // the 4 bits that remain never make a byte.
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string size_to_human(float size, std::uint32_t precision) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    unsigned divisions = 0;
    while (size >= 1024) {
        size /= 1024;
        ++divisions;
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(static_cast<int>(precision)) << size;
    std::string text = out.str();
    // With precision 2, 1024 becomes "1.00" and then "1 kB", while 1536 stays "1.50 kB".
    const std::string zero_fraction = "." + std::string(precision, '0');
    for (std::size_t at; (at = text.find(zero_fraction)) != std::string::npos;)
        text.erase(at, zero_fraction.size());
    // More than eight divisions by 1024 have no unit name.
    return text + " " + (divisions < 9 ? units[divisions] : "Unknown");
}

void print_digest(unsigned char* bytes, std::uint32_t bits) {
    std::ostream& out = std::cout;
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill();
    out << std::hex << std::setfill('0');
    // bits/8 bytes are printed, so a 256-bit digest gives 32 pairs.
    for (std::uint32_t i = 0; i < bits / 8; ++i) out << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
    out << std::endl;
    out.flags(flags);
    out.fill(fill);
}

std::string digest_as_string(const unsigned char* bytes, std::uint32_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint32_t i = 0; i < length; ++i) {
        // The high nibble comes first, so the byte 0xA5 gives "a5".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace kx_utils_common
