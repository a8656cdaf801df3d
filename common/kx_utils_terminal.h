// Terminal input, the login name and the product's main log path.
#pragma once

#include <string>

struct termios;

namespace kx_utils_common {

// ---- Terminal and user ----

// Reads one line from standard input without echo. Echo comes back on
// however the read ends.
void get_client_secret_input(std::string& secret);
// Saves the terminal attributes of `fd` into `saved` and switches echo off.
void echo_off(int fd, struct termios* saved);
// Applies the saved attributes; the result of tcsetattr.
int echo_on(int fd, struct termios* saved);
// One key press, without waiting for Enter and without echo; EOF at the end.
int getkey();
// getlogin, else the user name of the effective user id, else empty.
std::string get_loginname();

// The product's main configuration file and the log path used when it names none.
constexpr const char* PRODUCT_CONFIG_PATH = "/opt/korvanex/etc/config.file";
constexpr const char* PRODUCT_DEFAULT_LOGFILE = "/opt/korvanex/log/Korvanex.log";
// The path of the product's main log file: the last "logfile <path>" line of
// the main configuration file. Ends the process with exit code 1 when the
// file cannot be opened.
std::string get_logfile();
std::string get_logfile(const std::string& config_path);

}  // namespace kx_utils_common
