// Checks of user input and value conversions.
#pragma once

#include <cstdint>
#include <string>

namespace kx_utils_common {

// ---- Checks of user input (never fail: bad input gives false) ----

// A canonical decimal number from 0 to 2^64-1: no sign, blanks or leading zeros.
bool is_uint(const std::string& text);
// is_uint, then the low 32 bits of the number into `value`.
bool string_to_uint(const std::string& text, std::uint32_t& value);
// HH:MM:SS (characters after the seconds are not examined).
bool is_time(const std::string& text);
bool is_hostname(const std::string& text);
bool is_email(const std::string& text);
bool is_https_url_strict(const std::string& text);
// "https://" and a dotted IPv4 address or a full (unshortened) IPv6 address.
bool is_https_ip_strict(const std::string& text);
bool is_ip_address(const std::string& text);
bool is_valid_uuid(const std::string& text);
// At least 12 bytes with an upper-case letter, a punctuation character and a
// digit; otherwise `message` receives the requirement text. `reject` fails
// every password.
bool check_password_complexity(const std::string& password, std::string& message, bool reject);

// ---- Conversions ----

// Standard Base64 with padding, no line breaks; empty on failure.
std::string base64_encode(const std::string& bytes);
// Bytes of standard Base64 text; empty when a character is outside the alphabet.
std::string base64_decode(const std::string& text);
// "1.50 kB", "1 kB", "100 B".
std::string size_to_human(float size, std::uint32_t precision);
// The first bits/8 bytes as "xx " to standard output, then a newline. The
// stream's format is restored afterwards.
void print_digest(unsigned char* bytes, std::uint32_t bits);
// Lower-case hexadecimal of the first `length` bytes.
std::string digest_as_string(const unsigned char* bytes, std::uint32_t length);

}  // namespace kx_utils_common
