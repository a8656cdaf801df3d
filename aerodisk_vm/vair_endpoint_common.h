// Pieces shared by the endpoint operations of the vAIR REST client: Error
// lines behind a function signature, the paths of the three kinds of storage
// and the conversion of sizes from bytes to KiB.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vair_log {

// Error line: signature followed by text (text starts with ": ").
void error(const char* signature, const std::string& text);
void info(const std::string& text);

}  // namespace vair_log

namespace vair_paths {

// The REST paths of one kind of storage and the request key of its id.
struct StorageKind {
    const char* pools;        // GET: the pools of this kind
    const char* volumes;      // GET: the volume list
    const char* create;       // POST: create a volume
    const char* remove;       // POST: delete a volume
    const char* storage_key;  // id of the pool in a create body
    const char* delete_key;   // second member of a delete body, or nullptr
};

// The kind for a pool type word ("network"/"rdfs", "acfs", "file"/"nfs");
// nullptr for any other word.
const StorageKind* storage_kind(const std::string& pool_type);

bool is_rdfs(const std::string& pool_type);

}  // namespace vair_paths

namespace vair_url {

// The origin of an absolute URL: its scheme and host in lower case and its
// port, the scheme's default filled in ("HTTP://Host/x" gives
// "http://host:80"); a URL without a scheme counts as http, as libcurl
// reads it. Empty for a text without a host, with user information, or
// with a port that is not a number.
std::string origin(const std::string& url);

}  // namespace vair_url

namespace vair_size {

// A size in bytes as vAIR sends it, as decimal KiB text. JSON numbers
// (integer or floating point) are converted numerically; any other value
// goes through curlAPI::get_size_in_kilobytes on its JSON text. Throws
// std::invalid_argument or std::out_of_range for a value that is not a size.
std::string kib_text(const boost::json::value& bytes);

}  // namespace vair_size
