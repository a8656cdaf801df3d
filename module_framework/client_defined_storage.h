// Records of the task's client-defined storages (the decrypted methods file)
// and of client-defined archive names.
#pragma once

#include <cstdint>
#include <string>

namespace korvanex::module {

// Storage types as the methods file and archive names give them.
enum ClientDefinedStorageType : std::int32_t {
    LocalDirectoryStorage = 1,
    S3Storage = 2,
    DefaultStorage = 3,
};

// One access method from the methods file.
struct ClientDefinedStorageInfo {
    std::int32_t type = 0;
    std::int32_t id = 0;
    std::string path;
};

// A client-defined archive name split up.
struct ClientDefinedArchiveInfo {
    std::int32_t type = 0;
    std::int32_t id = 0;
    std::string name;
};

// The text without any double-quote character: the form in which the
// client's JSON members (methods file, deletion and e-signature requests)
// are read from their serialised JSON text.
std::string without_double_quotes(std::string text);

}  // namespace korvanex::module
