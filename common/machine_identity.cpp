// The node name, the machine identity and the string encryption keyed by it.
//
// The ciphertext format (Kuznyechik in counter mode, key = first 32
// characters of the identity, the fixed initialisation vector with length 2)
// is what existing configuration files hold, so it is kept as it is.
// Decrypted texts are never written anywhere by these functions.
#include "common/guarded_file.h"
#include "common/kx_utils_checks.h"
#include "common/machine_identity.h"

#include "crypto/ctr.h"
#include "crypto/hmac.h"
#include "crypto/korvanex_hash.h"
#include "crypto/kuznyechik.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"

#include <sys/utsname.h>

#include <cctype>
#include <vector>

namespace korvanex_common {

std::string get_nodename() { return kx_utils_common::get_nodename(); }

namespace {

// The first line of a file; empty when it cannot be read.
bool first_line(const std::string& path, std::string& line) {
    std::string text;
    if (kx_utils_common::read_guarded_file(path, kx_utils_common::kMaxSmallFileSize, text) !=
        kx_utils_common::GuardedRead::Read)
        return false;
    // With no newline, find gives npos and the whole text is kept. An empty file yields an empty
    // line but still returns true.
    line = text.substr(0, text.find('\n'));
    return true;
}

std::string os_name() {
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

const unsigned char kIv[] = "qTz84!k#Wm2@pLr";
constexpr std::size_t kIvLength = 2;
constexpr std::size_t kKeyLength = 32;

// Runs the cipher over `data` in place (counter mode: the same for both
// directions).
void apply_cipher(std::vector<unsigned char>& data, const std::string& identity) {
    // The key is the first 32 characters; a shorter identity is padded with zero bytes. A
    // 64-character hardware id contributes only its first half.
    std::string key = identity.substr(0, kKeyLength);
    key.resize(kKeyLength, '\0');
    cppcrypto::ctr cipher{cppcrypto::kuznyechik()};
    cipher.init(reinterpret_cast<const unsigned char*>(key.data()), kKeyLength, kIv, kIvLength);
    // The empty check means data() of an empty vector is never handed to the cipher.
    if (!data.empty()) cipher.encrypt(data.data(), data.size(), data.data());
    // The cipher state and the key copy are both cleared, so no key material outlives the call.
    cipher.clear();
    cppcrypto::secure_wipe(&key[0], key.size());
}

// -1 marks a character that is not a hexadecimal digit, and decrypt_with_identity rejects the
// whole text on it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace identity {

std::string source_text(bool use_product_uuid, const std::string& extra, const std::string& uuid_path,
                        const std::string& machine_id_path) {
    std::string uuid;
    // Upper-casing makes UUID files written in lower or upper case give the same identity. An
    // empty first line falls through to the other source.
    if (use_product_uuid && first_line(uuid_path, uuid) && !uuid.empty()) {
        for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return uuid;
    }
    std::string machine_id;
    // An unreadable machine-id file leaves the text empty, and the remaining parts are still
    // hashed.
    first_line(machine_id_path, machine_id);
    return kx_utils_common::get_nodename() + machine_id + os_name() + extra;
}

std::string hash_source(const std::string& source) {
    unsigned char digest[32];
    // The HMAC key comes from korvanex::hash::sha::hash_key. SHA-256 yields the 32 digest bytes.
    cppcrypto::hmac mac{cppcrypto::sha256(), std::string(korvanex::hash::sha::hash_key)};
    mac.hash_string(source, digest);
    return kx_utils_common::digest_as_string(digest, sizeof digest);
}

}  // namespace identity

std::string hardware_id(bool use_product_uuid) { return hardware_id(use_product_uuid, std::string()); }

std::string hardware_id(bool use_product_uuid, const std::string& extra) {
    return identity::hash_source(identity::source_text(use_product_uuid, extra, PRODUCT_UUID_PATH, MACHINE_ID_PATH));
}

std::string hardware_id(bool use_product_uuid, const std::string& extra, unsigned int length) {
    std::string id = hardware_id(use_product_uuid, extra);
    // Resizing cuts the id, or extends it with NUL characters past 64.
    id.resize(length);
    return id;
}

namespace crypt {

void encrypt_with_identity(std::string& text, const std::string& identity) {
    std::vector<unsigned char> data(text.begin(), text.end());
    // There is always at least one zero byte: 5 bytes grow to 16, and 16 bytes grow to 32.
    // Decryption relies on this zero byte to find where the text ends.
    data.resize((text.size() / 16 + 1) * 16, 0);
    apply_cipher(data, identity);
    // The plaintext is wiped before the string is overwritten with the ciphertext.
    cppcrypto::secure_wipe(&text[0], text.size());
    // Each byte becomes two characters, so 16 bytes give 32 characters, which is the text that
    // decrypt_with_identity parses back in pairs.
    text = kx_utils_common::digest_as_string(data.data(), static_cast<std::uint32_t>(data.size()));
}

void decrypt_with_identity(std::string& text, const std::string& identity) {
    // An odd length cannot be whole byte pairs, so the text has no plaintext and is cleared.
    if (text.size() % 2 != 0) {
        text.clear();
        return;
    }
    std::vector<unsigned char> data;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            text.clear();
            return;
        }
        data.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    // Counter mode runs the same operation in both directions, so applying the cipher again undoes
    // the encryption.
    apply_cipher(data, identity);
    // The plaintext ends at the first zero byte, so a text that itself contained a NUL comes back
    // cut at that point.
    std::size_t end = 0;
    while (end < data.size() && data[end] != 0) ++end;
    text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
    cppcrypto::secure_wipe(data.data(), data.size());
}

}  // namespace crypt

namespace database {
void encrypt_string(std::string& text) { crypt::encrypt_with_identity(text, hardware_id(false)); }
void decrypt_string(std::string& text) { crypt::decrypt_with_identity(text, hardware_id(false)); }
}  // namespace database

}  // namespace korvanex_common

namespace kx_utils_common {

std::string get_nodename() {
    struct utsname names {};
    if (uname(&names) != 0) return std::string();
    return names.nodename;
}

namespace server {

std::string hardware_id() {
    using namespace korvanex_common;
    // This makes the same call that korvanex_common::hardware_id(false) makes, so both copies use
    // the same key.
    return identity::hash_source(identity::source_text(false, std::string(), PRODUCT_UUID_PATH, MACHINE_ID_PATH));
}

void encrypt_string(std::string& text) { korvanex_common::crypt::encrypt_with_identity(text, hardware_id()); }
void decrypt_string(std::string& text) { korvanex_common::crypt::decrypt_with_identity(text, hardware_id()); }

}  // namespace server
}  // namespace kx_utils_common
