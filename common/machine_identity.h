// The node name, and the copy of the machine identity and its string
// encryption that the product's server part uses.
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

}  // namespace korvanex_common
