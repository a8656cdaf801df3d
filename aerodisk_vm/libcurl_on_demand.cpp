// libcurl, opened when the REST client first needs it.
//
// Most runs of the program never talk to vAIR: `-V`, the capability queries,
// the properties and the backup options. A program linked with libcurl loads
// it with its thirty-odd dependencies (TLS, Kerberos, LDAP, compression, ...)
// before `main`, and for such a short run that loading costs several times
// what the run itself does. So the program is not linked with libcurl: this
// unit defines the libcurl entry points that the REST client (curl_api.cpp)
// calls and forwards each one to the library, which it opens on the first
// call ("libcurl.so.4", the ABI of the headers the client is built with).
//
// When the library cannot be opened, or lacks one of the entry points, an
// Error is logged once and the calls fail the way libcurl's own do without a
// usable handle: curl_easy_init gives a null handle, the others
// CURLE_FAILED_INIT; the REST client reports that as a failed request.
#define CURL_DISABLE_TYPECHECK  // the entry points are defined here, not called
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

#include "logging/kx_logger.h"

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

struct Libcurl {
    bool usable = false;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
};

template <class Fn>
bool resolve(void* library, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (fn)
        return true;
    KxLogStream(KxLogLvl::Error) << kLibcurl << " has no " << name << std::endl;
    return false;
}

Libcurl open_libcurl()
{
    Libcurl lib;
    // The library stays open for the rest of the process.
    void* library = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        KxLogStream(KxLogLvl::Error) << "Unable to load " << kLibcurl << ": " << (why ? why : "unknown error")
                                     << std::endl;
        return lib;
    }
    lib.usable = resolve(library, "curl_easy_init", lib.easy_init) &&
                 resolve(library, "curl_easy_setopt", lib.easy_setopt) &&
                 resolve(library, "curl_easy_perform", lib.easy_perform) &&
                 resolve(library, "curl_easy_getinfo", lib.easy_getinfo) &&
                 resolve(library, "curl_easy_cleanup", lib.easy_cleanup) &&
                 resolve(library, "curl_easy_strerror", lib.easy_strerror) &&
                 resolve(library, "curl_slist_append", lib.slist_append) &&
                 resolve(library, "curl_slist_free_all", lib.slist_free_all);
    return lib;
}

// Opened once, on the first call from any thread.
const Libcurl& libcurl()
{
    static const Libcurl lib = open_libcurl();
    return lib;
}

}  // namespace

extern "C" {

CURL* curl_easy_init()
{
    const Libcurl& lib = libcurl();
    return lib.usable ? lib.easy_init() : nullptr;
}

// The value after the option is read with the type that the option's number
// range gives it (as libcurl reads it) and passed on unchanged.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    const Libcurl& lib = libcurl();
    if (!lib.usable)
        return CURLE_FAILED_INIT;
    using Callback = void (*)();
    const int number = option;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (number < CURLOPTTYPE_OBJECTPOINT)
        rc = lib.easy_setopt(curl, option, va_arg(args, long));
    else if (number < CURLOPTTYPE_FUNCTIONPOINT)
        rc = lib.easy_setopt(curl, option, va_arg(args, void*));
    else if (number < CURLOPTTYPE_OFF_T)
        rc = lib.easy_setopt(curl, option, va_arg(args, Callback));
    else if (number < CURLOPTTYPE_BLOB)
        rc = lib.easy_setopt(curl, option, va_arg(args, curl_off_t));
    else
        rc = lib.easy_setopt(curl, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl)
{
    const Libcurl& lib = libcurl();
    return lib.usable ? lib.easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every information item is read through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    const Libcurl& lib = libcurl();
    if (!lib.usable)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return lib.easy_getinfo(curl, info, out);
}

void curl_easy_cleanup(CURL* curl)
{
    const Libcurl& lib = libcurl();
    if (lib.usable)
        lib.easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code)
{
    const Libcurl& lib = libcurl();
    return lib.usable ? lib.easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    const Libcurl& lib = libcurl();
    return lib.usable ? lib.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    const Libcurl& lib = libcurl();
    if (lib.usable)
        lib.slist_free_all(list);
}

}  // extern "C"
