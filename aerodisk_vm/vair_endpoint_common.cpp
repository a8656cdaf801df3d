/*
 * Writes Error and Info lines through the project logger, maps a pool type word to the fixed REST
 * paths of its kind of storage, reduces a URL to a comparable origin and turns vAIR byte sizes
 * into KiB text. The three StorageKind tables are constants of this file; storage_kind hands out
 * pointers to them, so callers share them and never own them. kib_text throws rather than
 * returning an error value.
 */
#include "aerodisk_vm/vair_endpoint_common.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/vair_json.h"
#include "logging/kx_logger.h"

namespace vair_log {

// No separator is added between signature and text, so the text supplies its own leading ": ".
void error(const char* signature, const std::string& text)
{
    KxLogStream(KxLogLvl::Error) << signature << text << std::endl;
}

void info(const std::string& text)
{
    KxLogStream(KxLogLvl::Info) << text << std::endl;
}

}  // namespace vair_log

namespace vair_paths {

namespace {
// RDFS has no delete key, so its delete body carries the volume id alone, while ACFS and NFS add
// the pool id under the same key as in a create body.
const StorageKind RDFS{"/api/v2/pools/", "/api/v2/volumes/", "/api/v2/volumes/create/",
                       "/api/v2/volumes/delete/", "pool_id", nullptr};
const StorageKind ACFS{"/api/v2/acfs/", "/api/v2/acfs/disks/", "/api/v2/acfs/disks/create/",
                       "/api/v2/acfs/disks/delete/", "acfsid", "acfsid"};
const StorageKind NFS{"/api/v2/nfs/", "/api/v2/nfs/disks/", "/api/v2/nfs/disks/create/",
                      "/api/v2/nfs/disks/delete/", "share_id", "share_id"};
}  // namespace

const StorageKind* storage_kind(const std::string& pool_type)
{
    if (is_rdfs(pool_type))
        return &RDFS;
    if (pool_type == "acfs")
        return &ACFS;
    if (pool_type == "file" || pool_type == "nfs")
        return &NFS;
    return nullptr;
}

bool is_rdfs(const std::string& pool_type)
{
    return pool_type == "network" || pool_type == "rdfs";
}

}  // namespace vair_paths

namespace vair_url {

std::string origin(const std::string& url)
{
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string scheme = "http";
    std::string rest = url;
    const std::size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = lower(url.substr(0, separator));
        rest = url.substr(separator + 3);
    }
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos)
        return std::string();
    std::string host = authority;
    std::string port;
    // A bracketed IPv6 host keeps its brackets and may be followed only by a port: "[::1]:8080"
    // gives host "[::1]" and port "8080". An unbracketed host splits at its last colon.
    if (authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::string();
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::string();
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty())
        return std::string();
    // An empty port, from no colon or a trailing one as in "h:", takes the scheme's default; other
    // schemes have none and give no origin.
    if (port.empty()) {
        if (scheme == "http")
            port = "80";
        else if (scheme == "https")
            port = "443";
        else
            return std::string();
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    return scheme + "://" + lower(host) + ":" + std::to_string(std::stoul(port));
}

}  // namespace vair_url

namespace vair_size {

std::string kib_text(const boost::json::value& bytes)
{
    // Shifting by 10 divides by 1024 and drops the remainder: 1536 bytes give "1".
    if (bytes.is_uint64())
        return std::to_string(bytes.get_uint64() >> 10);
    if (bytes.is_int64()) {
        if (bytes.get_int64() < 0)
            throw std::out_of_range("negative size: " + vair_json::json_text(bytes));
        return std::to_string(static_cast<std::uint64_t>(bytes.get_int64()) >> 10);
    }
    if (bytes.is_double()) {
        // Large doubles print in exponent form (2.147483648E9): read the number.
        const double d = bytes.get_double();
        // The negated test also rejects NaN, and the 2^64 bound keeps the conversion to uint64
        // defined; 2147483648.0 gives "2097152".
        if (!(d >= 0.0) || d >= 18446744073709551616.0)
            throw std::out_of_range("size out of range: " + vair_json::json_text(bytes));
        return std::to_string(static_cast<std::uint64_t>(std::floor(d)) >> 10);
    }
    // Any other kind, such as a JSON string, reaches get_size_in_kilobytes as its serialized text,
    // quotes included.
    std::string text = vair_json::json_text(bytes);
    curlAPI::get_size_in_kilobytes(text);
    return text;
}

}  // namespace vair_size
