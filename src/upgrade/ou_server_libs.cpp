// libcurl and json-c, opened at the first call of one of their functions.
//
// Only the upgrade-server client uses them, and no mode of ou_gui reaches it
// unless asked to talk to a server; linked as usual, libcurl alone brings in
// some thirty libraries that every start of the program would map and
// relocate. The program is therefore not linked with them: each function the
// code base calls is defined here under its own name and passes the call on to
// the library, which is opened (dlopen) the first time any of them is called
// and kept for the rest of the process. A function of these libraries that is
// not defined here fails to link: add it below.
//
// When a library cannot be opened, its functions answer as on a failure of
// their own (no handle, CURLE_FAILED_INIT, no object) and the reason is
// printed once on standard error.
#define CURL_DISABLE_TYPECHECK  // the definitions below must not meet curl's checking macros
#include <curl/curl.h>
#include <dlfcn.h>
#include <json-c/json.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

// The sonames these headers go with (libcurl 7 and 8, json-c from 0.14 on).
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8);
static_assert(JSON_C_MAJOR_VERSION == 0 && JSON_C_MINOR_VERSION >= 14);

namespace {

class Library {
public:
    explicit Library(const char* soname) : soname_(soname) {}

    // The library's function NAME, of type F; null when either is missing.
    template <typename F>
    F* function(const char* name) {
        std::call_once(opened_, [this] {
            handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
            if (!handle_) std::fprintf(stderr, "%s\n", dlerror());
        });
        return handle_ ? reinterpret_cast<F*>(dlsym(handle_, name)) : nullptr;
    }

private:
    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;  // never closed: the functions stay in use
};

Library& curl() {
    static Library lib("libcurl.so.4");
    return lib;
}

Library& json() {
    static Library lib("libjson-c.so.5");
    return lib;
}

}  // namespace

// The real function of LIB named as the function being defined, of the same
// type; the first caller looks it up.
#define QX_REAL(lib, name)                                        \
    static auto* const real = lib().function<decltype(name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    QX_REAL(curl, curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    QX_REAL(curl, curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
    QX_REAL(curl, curl_easy_cleanup);
    if (real) real(h);
}

CURLcode curl_easy_perform(CURL* h) {
    QX_REAL(curl, curl_easy_perform);
    return real ? real(h) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode rc) {
    QX_REAL(curl, curl_easy_strerror);
    return real ? real(rc) : "libcurl is not available";
}

// The one argument after the option has the type the option's number says,
// as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    QX_REAL(curl, curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real(h, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = real(h, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = real(h, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = real(h, option, va_arg(ap, curl_off_t));
    else
        rc = real(h, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    QX_REAL(curl, curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = real(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

json_object* json_tokener_parse(const char* text) {
    QX_REAL(json, json_tokener_parse);
    return real ? real(text) : nullptr;
}

int json_object_put(json_object* o) {
    QX_REAL(json, json_object_put);
    return real ? real(o) : 0;
}

json_bool json_object_object_get_ex(const json_object* o, const char* key, json_object** value) {
    QX_REAL(json, json_object_object_get_ex);
    return real ? real(o, key, value) : 0;
}

int json_object_is_type(const json_object* o, json_type type) {
    QX_REAL(json, json_object_is_type);
    return real ? real(o, type) : 0;
}

json_bool json_object_get_boolean(const json_object* o) {
    QX_REAL(json, json_object_get_boolean);
    return real ? real(o) : 0;
}

int32_t json_object_get_int(const json_object* o) {
    QX_REAL(json, json_object_get_int);
    return real ? real(o) : 0;
}

int64_t json_object_get_int64(const json_object* o) {
    QX_REAL(json, json_object_get_int64);
    return real ? real(o) : 0;
}

const char* json_object_get_string(json_object* o) {
    QX_REAL(json, json_object_get_string);
    return real ? real(o) : nullptr;
}

int json_object_get_string_len(const json_object* o) {
    QX_REAL(json, json_object_get_string_len);
    return real ? real(o) : 0;
}

size_t json_object_array_length(const json_object* o) {
    QX_REAL(json, json_object_array_length);
    return real ? real(o) : 0;
}

json_object* json_object_array_get_idx(const json_object* o, size_t i) {
    QX_REAL(json, json_object_array_get_idx);
    return real ? real(o, i) : nullptr;
}

}  // extern "C"
