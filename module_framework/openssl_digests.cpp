// OpenSSL's library is opened on the first question only, as libcurl is:
// most runs never verify a signature and need not load it.
#include "module_framework/openssl_digests.h"

#include <dlfcn.h>

#include "logging/kx_logger.h"

namespace korvanex::module {

namespace {

constexpr const char* kLibcrypto = "libcrypto.so.3";

struct Libcrypto {
    bool usable = false;
    const void* (*get_digestbyname)(const char*) = nullptr;
    void* (*md_fetch)(void*, const char*, const char*) = nullptr;
    void (*md_free)(void*) = nullptr;
};

Libcrypto open_libcrypto()
{
    Libcrypto lib;
    // The library stays open for the rest of the process.
    void* library = dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        KxLogStream(KxLogLvl::Error) << "Unable to load " << kLibcrypto << ": " << (why ? why : "unknown error")
                                     << std::endl;
        return lib;
    }
    lib.get_digestbyname = reinterpret_cast<const void* (*)(const char*)>(dlsym(library, "EVP_get_digestbyname"));
    lib.md_fetch = reinterpret_cast<void* (*)(void*, const char*, const char*)>(dlsym(library, "EVP_MD_fetch"));
    lib.md_free = reinterpret_cast<void (*)(void*)>(dlsym(library, "EVP_MD_free"));
    lib.usable = lib.get_digestbyname != nullptr && lib.md_fetch != nullptr && lib.md_free != nullptr;
    if (!lib.usable)
        KxLogStream(KxLogLvl::Error) << kLibcrypto << " has no digest lookup" << std::endl;
    return lib;
}

}  // namespace

bool openssl_knows_digest(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    static const Libcrypto lib = open_libcrypto();
    if (!lib.usable)
        return false;
    // The command tries the provider fetch and the name table, in this order.
    if (void* md = lib.md_fetch(nullptr, name.c_str(), nullptr)) {
        lib.md_free(md);
        return true;
    }
    return lib.get_digestbyname(name.c_str()) != nullptr;
}

}  // namespace korvanex::module
