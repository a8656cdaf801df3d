/*
 * Checks that database settings read from a small text file become the expected connection string,
 * and that an unreadable file or a missing required setting ends the process with exit code 1.
 * Each case writes a temporary file through ConfigFixture, passes its path to load_db_configs and
 * hands the result to create_connection_string, the same load-then-format order callers follow.
 */
#include "common/db_connection.h"

#include "common/machine_identity.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

namespace db_connection_test {

namespace fs = boost::filesystem;
using namespace korvanex_common::database;

namespace {

// The five required settings, one "key value" per line. Cases append lines after them, or drop the
// first with substr(10), since "dbname kx\n" is exactly ten characters.
const std::string kRequired = "dbname kx\nuser backup\npassword pw\nhost db.local\nport 5432\n";

struct ConfigFixture {
    // unique_path replaces each % with a random hex digit, so parallel runs never share a file.
    fs::path path = fs::temp_directory_path() / fs::unique_path("kx_db_%%%%%%%%.conf");
    // The temporary ofstream is flushed and closed at the end of the full expression, so the file
    // is complete before load_db_configs opens it.
    explicit ConfigFixture(const std::string& text) { std::ofstream(path.string()) << text; }
    ~ConfigFixture() { fs::remove(path); }
};

}  // namespace

TEST(DbConnection, ConnectionStrings)
{
    // The blank and the quote show that a decrypted password is single-quoted with its quote
    // escaped as \'.
    std::string encrypted = "s3 cr'et";
    encrypt_string(encrypted);
    struct Case { std::string text, connection; };
    // Per the cases, sslcert alone adds nothing, and sslmode, sslrootcert and sslkey come out in
    // that order whatever their order in the file. A later host line replaces an earlier one,
    // trimmed of blanks and tabs, and "crypted" with no ciphertext after it is taken as the
    // password itself.
    const Case cases[] = {
        {kRequired, "dbname='kx' user='backup' password='pw' host=db.local port=5432"},
        {kRequired + "sslcert /c.pem\n", "dbname='kx' user='backup' password='pw' host=db.local port=5432"},
        {kRequired + "sslkey /k.pem\nsslmode verify-full\nsslrootcert /r.pem\n",
         "dbname='kx' user='backup' password='pw' host=db.local port=5432 sslmode='verify-full' "
         "sslrootcert='/r.pem' sslkey='/k.pem'"},
        {"dbname it's\n" + kRequired.substr(10) + "host  \t second.local \n",
         "dbname='it\\'s' user='backup' password='pw' host=second.local port=5432"},
        {kRequired + "password crypted " + encrypted + "\n",
         "dbname='kx' user='backup' password='s3 cr\\'et' host=db.local port=5432"},
        {kRequired + "password crypted\n",
         "dbname='kx' user='backup' password='crypted' host=db.local port=5432"},
        {kRequired + "host\n# host commented.local\nignored line\n",
         "dbname='kx' user='backup' password='pw' host=db.local port=5432"},
    };
    for (const auto& c : cases) {
        ConfigFixture file(c.text);
        EXPECT_EQ(create_connection_string(load_db_configs(file.path.string())), c.connection) << c.text;
    }
}

TEST(DbConnection, MissingFileOrRequiredSettingEndsTheProcess)
{
    EXPECT_EXIT(load_db_configs("/nonexistent/config.file"), testing::ExitedWithCode(1),
                "Can't open config file: /nonexistent/config.file");
    ConfigFixture no_dbname(kRequired.substr(10));
    // The double blank is part of the message; a key with no value, like "port" below, counts as
    // missing.
    EXPECT_EXIT(load_db_configs(no_dbname.path.string()), testing::ExitedWithCode(1),
                "No dbname  in config file");
    ConfigFixture no_port("dbname kx\nuser backup\npassword pw\nhost db.local\nport\n");
    EXPECT_EXIT(load_db_configs(no_port.path.string()), testing::ExitedWithCode(1), "No port  in config file");
}

}  // namespace db_connection_test
