// Scoped environment variables.
#pragma once

#include <string>

// One variable of the process environment for the object's lifetime: set by
// the constructor, removed by the destructor (an earlier value is not
// restored). The value is always read from the environment.
class EnvironmentVariable {
public:
    EnvironmentVariable(const std::string& name, const std::string& value);
    explicit EnvironmentVariable(const std::string& name);
    ~EnvironmentVariable();
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

    std::string getName() const;
    std::string getValue() const;
    void setValue(const std::string& value);
    void unset();

    // Empty when the variable is not set.
    static std::string getValue(const std::string& name);
    static void setValue(const std::string& name, const std::string& value);
    static void unset(const std::string& name);

private:
    std::string name_;
};
