// Scoped environment variables.
#include "common/kx_environment.h"

#include <cstdlib>
#include <stdexcept>

namespace kx_details_linux {

// setenv fails with EINVAL when the name is empty or contains '=', which becomes the runtime_error
// here; with `overwrite` false an existing value is left as it is and the call still succeeds.
void set_env_var(const std::string& name, const std::string& value, bool overwrite) {
    if (::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0)
        throw std::runtime_error("environment variable \"" + name + "\" set failure");
}

// Removing a name that is not set is not an error for unsetenv, so only a malformed name throws.
void unset_env_var(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0)
        throw std::runtime_error("environment variable \"" + name + "\" unset failure");
}

std::string get_env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable and one set to the empty string both give an empty result here.
    return value ? std::string(value) : std::string();
}

}  // namespace kx_details_linux

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value) : name_(name) {
    kx_details_linux::set_env_var(name_, value, true);
}

// The variable exists afterwards, with an empty value; it is not left unset.
EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, "") {}

// The variable is removed even if something else set it again while this object lived.
EnvironmentVariable::~EnvironmentVariable() {
    try {
        kx_details_linux::unset_env_var(name_);
    } catch (...) {
        // A destructor must not throw; the name was accepted by the
        // constructor, so this does not happen in practice.
    }
}

std::string EnvironmentVariable::getName() const { return name_; }
std::string EnvironmentVariable::getValue() const { return kx_details_linux::get_env_var(name_); }
// Always overwrites, unlike a call of set_env_var with `overwrite` false.
void EnvironmentVariable::setValue(const std::string& value) { kx_details_linux::set_env_var(name_, value, true); }
void EnvironmentVariable::unset() { kx_details_linux::unset_env_var(name_); }

std::string EnvironmentVariable::getValue(const std::string& name) { return kx_details_linux::get_env_var(name); }
void EnvironmentVariable::setValue(const std::string& name, const std::string& value) {
    kx_details_linux::set_env_var(name, value, true);
}
void EnvironmentVariable::unset(const std::string& name) { kx_details_linux::unset_env_var(name); }
