/*
 * Reads the database settings from the product's main configuration file and turns them into a
 * key=value connection string. create_empty_config_params gives each setting its name and whether
 * it is required. load_db_configs fills in the values by matching line prefixes, decrypts a
 * password marked as crypted, and ends the process when the file cannot be read or a required
 * setting is empty. create_connection_string then builds the string, and load_db_connection can
 * also fill a kx_auth object from the same settings.
 */
#include "common/db_connection.h"

#include "common/config_line.h"
#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "common/kx_utils_terminal.h"
#include "common/machine_identity.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

kx_auth::kx_auth(std::string host, std::string port, std::string dbname, std::string user)
    : host(std::move(host)), port(std::move(port)), dbname(std::move(dbname)), db_user(std::move(user)) {}

namespace korvanex_common {
namespace database {

namespace {
// Settings in the order in which a missing required one is looked for.
const ConfigType kAllTypes[] = {
    ConfigType::PrimaryServer, ConfigType::SecondaryServer, ConfigType::DbName, ConfigType::User,
    ConfigType::Password,      ConfigType::Host,            ConfigType::SslMode, ConfigType::SslRootCert,
    ConfigType::SslCert,       ConfigType::SslKey,          ConfigType::Port,
};

std::string quoted(const std::string& value) { return korvanex::as_quoted_single(value); }
}  // namespace

ConfigParams create_empty_config_params() {
    // Each name ends in a blank, so a line must have the separator after the name to match:
    // "hostaddr x" does not match "host " because its first five characters are "hosta". A bare
    // "host" line is also no match, since compacting drops its trailing blank.
    return ConfigParams{
        {ConfigType::PrimaryServer, ConfigParam("who-is-primary-server ", false)},
        {ConfigType::SecondaryServer, ConfigParam("who-is-secondary-server ", false)},
        {ConfigType::DbName, ConfigParam("dbname ", true)},
        {ConfigType::User, ConfigParam("user ", true)},
        {ConfigType::Password, ConfigParam("password ", true)},
        {ConfigType::Host, ConfigParam("host ", true)},
        {ConfigType::SslMode, ConfigParam("sslmode ", false)},
        {ConfigType::SslRootCert, ConfigParam("sslrootcert ", false)},
        {ConfigType::SslCert, ConfigParam("sslcert ", false)},
        {ConfigType::SslKey, ConfigParam("sslkey ", false)},
        {ConfigType::Port, ConfigParam("port ", true)},
    };
}

ConfigParams load_db_configs() { return load_db_configs(kx_utils_common::PRODUCT_CONFIG_PATH); }

ConfigParams load_db_configs(const std::string& config_path) {
    ConfigParams settings = create_empty_config_params();
    std::string text;
    // Any result other than Read (missing, not a regular file, too large) ends the process with
    // status 1, so callers never see a partial set.
    if (kx_utils_common::read_guarded_file(config_path, kx_utils_common::kMaxSmallFileSize, text) !=
        kx_utils_common::GuardedRead::Read) {
        std::cerr << "Can't open config file: " << config_path << std::endl;
        std::exit(1);
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Compacting first lets "host\t\tdb1" match as "host db1".
        const std::string compact = kx_utils_common::compact_config_line(line);
        if (compact.empty() || compact[0] == '#') continue;
        for (auto& entry : settings) {
            const std::string& name = entry.second.name;
            // Every name is tried on every line, so a later line for the same setting overwrites
            // an earlier one: the last one wins.
            if (compact.compare(0, name.size(), name) == 0) entry.second.value = compact.substr(name.size());
        }
    }

    std::string& password = settings.at(ConfigType::Password).value;
    const std::string crypted = "crypted ";
    // The text after the "crypted " marker goes to decrypt_string, and the result replaces the
    // stored value.
    if (password.compare(0, crypted.size(), crypted) == 0) {
        std::string secret = password.substr(crypted.size());
        decrypt_string(secret);
        password = secret;
    }

    // This check runs after decryption and in kAllTypes order, so the first missing required
    // setting is the one reported. Its name is printed with its trailing blank.
    for (ConfigType type : kAllTypes) {
        const ConfigParam& param = settings.at(type);
        if (param.required && param.value.empty()) {
            std::cerr << "No " << param.name << " in config file" << std::endl;
            std::exit(1);
        }
    }
    return settings;
}

std::string get_SSL_params(const ConfigParams& settings) {
    const std::string& mode = settings.at(ConfigType::SslMode).value;
    // Without sslmode no SSL option is emitted at all, even when certificate paths are set.
    if (mode.empty()) return std::string();
    std::string text = " sslmode=" + quoted(mode);
    const std::pair<ConfigType, const char*> files[] = {
        {ConfigType::SslRootCert, " sslrootcert="},
        {ConfigType::SslCert, " sslcert="},
        {ConfigType::SslKey, " sslkey="},
    };
    for (const auto& file : files) {
        const std::string& value = settings.at(file.first).value;
        // Each file option is added only when it is set: sslmode "require" with just sslrootcert
        // "/x" gives " sslmode=" and " sslrootcert=", each followed by its quoted value.
        if (!value.empty()) text += file.second + quoted(value);
    }
    return text;
}

std::string create_connection_string(const ConfigParams& settings) {
    // The host and port values go in as written; only the other values pass through quoted.
    return "dbname=" + quoted(settings.at(ConfigType::DbName).value) +
           " user=" + quoted(settings.at(ConfigType::User).value) +
           " password=" + quoted(settings.at(ConfigType::Password).value) +
           " host=" + settings.at(ConfigType::Host).value + " port=" + settings.at(ConfigType::Port).value +
           get_SSL_params(settings);
}

// Like load_db_configs, this ends the process on a missing file or a missing required setting.
std::string load_db_connection() { return create_connection_string(load_db_configs()); }

std::string load_db_connection(std::shared_ptr<kx_auth>& auth) {
    const ConfigParams settings = load_db_configs();
    // auth is replaced by a new object built from the same settings that produce the returned
    // string.
    auth = std::make_shared<kx_auth>(settings.at(ConfigType::Host).value, settings.at(ConfigType::Port).value,
                                     settings.at(ConfigType::DbName).value, settings.at(ConfigType::User).value);
    auth->user_name = settings.at(ConfigType::User).value;
    auth->primary_server = settings.at(ConfigType::PrimaryServer).value;
    auth->secondary_server = settings.at(ConfigType::SecondaryServer).value;
    auth->password = settings.at(ConfigType::Password).value;
    return create_connection_string(settings);
}

}  // namespace database
}  // namespace korvanex_common
