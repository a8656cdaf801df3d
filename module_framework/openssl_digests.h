// Digest names as OpenSSL knows them.
//
// The e-signature check writes the client's digest name after a dash on
// OpenSSL's command line, where OpenSSL also reads its own options
// ("-engine", "-out", "-list", ...). Quoting keeps the shell out but not
// OpenSSL, so a name is handed over only when OpenSSL's library knows it as
// a digest: then it can only ever select a digest.
#pragma once

#include <string>

namespace korvanex::module {

// True when OpenSSL's library finds a digest under `name`, looked up as the
// command itself looks it up (names, aliases and OIDs, the digests of the
// loaded providers included). False when it does not, and when the library
// cannot be opened.
bool openssl_knows_digest(const std::string& name);

}  // namespace korvanex::module
