// Digest names as OpenSSL knows them.
//
// The e-signature check writes the client's digest name after a dash on
// OpenSSL's command line, where OpenSSL also reads its own options
// ("-engine", "-out", "-list", ...). Quoting keeps the shell out but not
// OpenSSL, so a name is handed over only when the OpenSSL program that
// verifies lists it as a digest: then it can only ever select a digest.
// The program is asked, not a library file of a given name, so the answer
// holds whatever library that program is built with.
#pragma once

#include <set>
#include <string>

namespace korvanex::module {

// The digest names in the output of "openssl list -digest-algorithms":
// every name, alias and OID of its entries, indented (OpenSSL 3) or one a
// line unindented (older versions) ("A => B" gives A and
// B; "{ OID, NAME, ALIAS } @ provider" gives all three), in upper case.
std::set<std::string> parse_openssl_digest_list(const std::string& output);

// Whether `name` has the form of a digest name: letters, digits, ".", "-",
// "_" and "/", beginning with a letter or a digit.
bool has_digest_name_form(const std::string& name);

// True when `name` has that form and the OpenSSL program lists a digest of
// that name (letter case aside), the digests of its loaded providers
// included. False when it does not, and when the program cannot be run.
// The program is asked once per process.
bool openssl_knows_digest(const std::string& name);

}  // namespace korvanex::module
