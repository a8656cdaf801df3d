// The node name, the machine identity (a keyed hash of what identifies this
// machine) and the string encryption keyed by it, in the two copies that
// the module and the product's server part use.
#pragma once

#include <string>

namespace kx_utils_common {

// The node name of this machine (uname).
std::string get_nodename();

namespace server {
// The machine identity without product UUID and extra text (the same text
// as korvanex_common::hardware_id(false)).
std::string hardware_id();
// The string encryption of korvanex_common::database, keyed by hardware_id().
void encrypt_string(std::string& text);
void decrypt_string(std::string& text);
}  // namespace server

}  // namespace kx_utils_common

namespace korvanex_common {

// The same as kx_utils_common::get_nodename (used by the machine identity).
std::string get_nodename();

// ---- Machine identity ----

constexpr const char* PRODUCT_UUID_PATH = "/sys/class/dmi/id/product_uuid";
constexpr const char* MACHINE_ID_PATH = "/etc/machine-id";

// 64 lower-case hexadecimal characters derived from this machine: HMAC-SHA256
// of the upper-cased product UUID (when `use_product_uuid` and it is
// readable), else of node name + machine id + operating-system name + `extra`.
std::string hardware_id(bool use_product_uuid);
std::string hardware_id(bool use_product_uuid, const std::string& extra);
// The identity resized to `length` (cut, or extended with NUL characters).
std::string hardware_id(bool use_product_uuid, const std::string& extra, unsigned int length);

namespace identity {
// The text that the identity hashes, read from the given files.
std::string source_text(bool use_product_uuid, const std::string& extra, const std::string& uuid_path,
                        const std::string& machine_id_path);
// The keyed hash of a source text, first byte first.
std::string hash_source(const std::string& source);
}  // namespace identity

// ---- String encryption bound to this machine ----
namespace database {
// Replaces `text` by its ciphertext: lower-case hexadecimal of the text
// extended with 1 to 16 zero bytes to a whole number of 16-byte blocks.
void encrypt_string(std::string& text);
// Replaces a ciphertext by its plaintext (up to the first zero byte). A text
// that is not an even number of hexadecimal digits has no plaintext: it
// becomes empty.
void decrypt_string(std::string& text);
}  // namespace database

namespace crypt {
// The cipher work behind both copies of the string encryption, with the key
// text given (its first 32 characters are the key).
void encrypt_with_identity(std::string& text, const std::string& identity);
void decrypt_with_identity(std::string& text, const std::string& identity);
}  // namespace crypt

}  // namespace korvanex_common
