// The database connection settings of the product's main configuration
// file, turned into a connection string in the keyword/value form.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

// The key of a setting of the main configuration file.
enum class ConfigType {
    PrimaryServer = 0,
    SecondaryServer = 1,
    DbName = 2,
    User = 3,
    Password = 4,
    Host = 5,
    SslMode = 6,
    SslRootCert = 7,
    SslCert = 8,
    SslKey = 9,
    Port = 10,
};

// The account record of a connection.
struct kx_auth {
    kx_auth(std::string host, std::string port, std::string dbname, std::string user);

    std::string primary_server;
    std::string secondary_server;
    std::string user_name;
    std::string password;
    bool flag = false;
    std::string host;
    std::string port;
    std::string dbname;
    std::string db_user;
};

namespace korvanex_common {
namespace database {

// One setting: its name in the file (with the trailing blank), its value and
// whether it is required.
struct ConfigParam {
    ConfigParam(const std::string& name, bool required) : name(name), required(required) {}

    std::string name;
    std::string value;
    bool required;
};

using ConfigParams = std::unordered_map<ConfigType, ConfigParam>;

ConfigParams create_empty_config_params();
// Reads the settings from the main configuration file; ends the process with
// exit code 1 when the file cannot be opened or a required setting is missing.
ConfigParams load_db_configs();
ConfigParams load_db_configs(const std::string& config_path);
std::string get_SSL_params(const ConfigParams& settings);
std::string create_connection_string(const ConfigParams& settings);
std::string load_db_connection();
std::string load_db_connection(std::shared_ptr<kx_auth>& auth);

}  // namespace database
}  // namespace korvanex_common
