// Terminal input, the login name and the product's main log path.
#include "common/kx_utils_terminal.h"

#include "common/config_line.h"
#include "common/guarded_file.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace kx_utils_common {

namespace {

// Puts the saved terminal attributes back when it goes out of scope, also
// when the read in between ends by an exception.
class TerminalRestore {
public:
    TerminalRestore(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    // Restores with TCSANOW and ignores the result, since a destructor has no way to report it.
    ~TerminalRestore() { ::tcsetattr(fd_, TCSANOW, &saved_); }
    TerminalRestore(const TerminalRestore&) = delete;
    TerminalRestore& operator=(const TerminalRestore&) = delete;

private:
    int fd_;
    termios saved_;
};

}  // namespace

void echo_off(int fd, struct termios* saved) {
    ::tcgetattr(fd, saved);
    // The copy keeps every other attribute, so only echo changes.
    termios quiet = *saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
}

int echo_on(int fd, struct termios* saved) { return ::tcsetattr(fd, TCSANOW, saved); }

void get_client_secret_input(std::string& secret) {
    termios saved{};
    echo_off(STDIN_FILENO, &saved);
    // This must be built after echo_off, so that it copies the attributes echo_off filled in and
    // not the zeroed initial value.
    TerminalRestore restore(STDIN_FILENO, saved);
    std::getline(std::cin, secret);
    std::cout << std::endl;  // the user's Enter was not echoed
}

int getkey() {
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    // With ICANON off, input is not held until Enter. VMIN 1 with VTIME 0 waits for exactly one
    // byte with no timeout.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // The destructor runs after getchar has produced the return value, so the key is read in raw
    // mode and the terminal is reset afterwards.
    TerminalRestore restore(STDIN_FILENO, saved);
    return std::getchar();
}

std::string get_loginname() {
    // getlogin can fail, for example when there is no controlling terminal. The name of the
    // effective user id is the fallback.
    if (const char* name = ::getlogin()) return name;
    if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
    return std::string();
}

std::string get_logfile() { return get_logfile(PRODUCT_CONFIG_PATH); }

std::string get_logfile(const std::string& config_path) {
    std::string text;
    if (read_guarded_file(config_path, kMaxSmallFileSize, text) != GuardedRead::Read) {
        std::cerr << "Can't open config file: " << config_path << std::endl;
        std::exit(1);
    }
    std::istringstream in(text);
    // The trailing space keeps a line such as "logfiles x" from matching.
    const std::string key = "logfile ";
    std::string path, line;
    while (std::getline(in, line)) {
        const std::string compact = compact_config_line(line);
        if (compact.empty() || compact[0] == '#') continue;
        if (compact.compare(0, key.size(), key) != 0) continue;
        // Later matches overwrite earlier ones: "logfile /a" followed by "logfile /b" gives "/b".
        path = compact.substr(key.size());
    }
    // If no line matches, or the value after the key is empty, the default path is used.
    return path.empty() ? PRODUCT_DEFAULT_LOGFILE : path;
}

}  // namespace kx_utils_common
