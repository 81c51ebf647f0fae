// Libraries that only some modes of ou_gui use, opened at the first call of
// one of their functions: libcurl and json-c (the upgrade-server client),
// libnl (the network manager) and libusb (the USB check of device control).
//
// Linked as usual, every start of the program would map and relocate them and
// what they need, libcurl alone some thirty libraries: more than an extraction
// of a small package costs. The program is therefore not linked with them:
// each function the code base calls is defined here under its own name and
// passes the call on to the library, which is opened (dlopen) the first time
// any of its functions is called and kept for the rest of the process. A
// function of these libraries that is not defined here fails to link: add it
// below.
//
// When a library cannot be opened, its functions answer as on a failure of
// their own (no handle, CURLE_FAILED_INIT, no object, a negative libnl error)
// and the reason is printed once on standard error.
#define CURL_DISABLE_TYPECHECK  // the definitions below must not meet curl's checking macros
#include <curl/curl.h>
#include <dlfcn.h>
#include <json-c/json.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <usb.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

// The sonames these headers go with (libcurl 7 and 8, json-c from 0.15 on,
// libnl 3, libusb 0.1).
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8);
static_assert(JSON_C_MAJOR_VERSION == 0 && JSON_C_MINOR_VERSION >= 15);
static_assert(LIBNL_VER_MAJ == 3);

namespace {

class Library {
public:
    constexpr explicit Library(const char* soname) : soname_(soname) {}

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

// Constant-initialised: usable from any static constructor.
constinit Library g_curl("libcurl.so.4");
constinit Library g_json("libjson-c.so.5");
constinit Library g_nl("libnl-3.so.200");
constinit Library g_nlRoute("libnl-route-3.so.200");
constinit Library g_usb("libusb-0.1.so.4");

}  // namespace

// The real function of LIB named as the function being defined, of the same
// type; the first caller looks it up.
#define QX_REAL(lib, name) static auto* const real = (lib).function<decltype(name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    QX_REAL(g_curl, curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    QX_REAL(g_curl, curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
    QX_REAL(g_curl, curl_easy_cleanup);
    if (real) real(h);
}

CURLcode curl_easy_perform(CURL* h) {
    QX_REAL(g_curl, curl_easy_perform);
    return real ? real(h) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode rc) {
    QX_REAL(g_curl, curl_easy_strerror);
    return real ? real(rc) : "libcurl is not available";
}

// libcurl's own prototypes end in "..." after an enum. The enums hold ints,
// which no promotion changes; clang warns of the promotion all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The one argument after the option has the type the option's number says,
// as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    QX_REAL(g_curl, curl_easy_setopt);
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
    QX_REAL(g_curl, curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = real(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLM* curl_multi_init() {
    QX_REAL(g_curl, curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
    QX_REAL(g_curl, curl_multi_cleanup);
    return real ? real(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    QX_REAL(g_curl, curl_multi_add_handle);
    return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    QX_REAL(g_curl, curl_multi_remove_handle);
    return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    QX_REAL(g_curl, curl_multi_perform);
    return real ? real(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
    QX_REAL(g_curl, curl_multi_poll);
    return real ? real(m, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    QX_REAL(g_curl, curl_multi_info_read);
    return real ? real(m, left) : nullptr;
}

json_object* json_tokener_parse(const char* text) {
    QX_REAL(g_json, json_tokener_parse);
    return real ? real(text) : nullptr;
}

json_tokener* json_tokener_new() {
    QX_REAL(g_json, json_tokener_new);
    return real ? real() : nullptr;
}

void json_tokener_free(json_tokener* tok) {
    QX_REAL(g_json, json_tokener_free);
    if (real) real(tok);
}

json_object* json_tokener_parse_ex(json_tokener* tok, const char* text, int length) {
    QX_REAL(g_json, json_tokener_parse_ex);
    return real ? real(tok, text, length) : nullptr;
}

enum json_tokener_error json_tokener_get_error(json_tokener* tok) {
    QX_REAL(g_json, json_tokener_get_error);
    return real ? real(tok) : json_tokener_error_parse_unexpected;
}

size_t json_tokener_get_parse_end(json_tokener* tok) {
    QX_REAL(g_json, json_tokener_get_parse_end);
    return real ? real(tok) : 0;
}

int json_object_put(json_object* o) {
    QX_REAL(g_json, json_object_put);
    return real ? real(o) : 0;
}

json_bool json_object_object_get_ex(const json_object* o, const char* key, json_object** value) {
    QX_REAL(g_json, json_object_object_get_ex);
    return real ? real(o, key, value) : 0;
}

int json_object_is_type(const json_object* o, json_type type) {
    QX_REAL(g_json, json_object_is_type);
    return real ? real(o, type) : 0;
}

json_bool json_object_get_boolean(const json_object* o) {
    QX_REAL(g_json, json_object_get_boolean);
    return real ? real(o) : 0;
}

int32_t json_object_get_int(const json_object* o) {
    QX_REAL(g_json, json_object_get_int);
    return real ? real(o) : 0;
}

int64_t json_object_get_int64(const json_object* o) {
    QX_REAL(g_json, json_object_get_int64);
    return real ? real(o) : 0;
}

const char* json_object_get_string(json_object* o) {
    QX_REAL(g_json, json_object_get_string);
    return real ? real(o) : nullptr;
}

int json_object_get_string_len(const json_object* o) {
    QX_REAL(g_json, json_object_get_string_len);
    return real ? real(o) : 0;
}

size_t json_object_array_length(const json_object* o) {
    QX_REAL(g_json, json_object_array_length);
    return real ? real(o) : 0;
}

json_object* json_object_array_get_idx(const json_object* o, size_t i) {
    QX_REAL(g_json, json_object_array_get_idx);
    return real ? real(o, i) : nullptr;
}

nl_sock* nl_socket_alloc() {
    QX_REAL(g_nl, nl_socket_alloc);
    return real ? real() : nullptr;
}

void nl_socket_free(nl_sock* s) {
    QX_REAL(g_nl, nl_socket_free);
    if (real) real(s);
}

int nl_connect(nl_sock* s, int protocol) {
    QX_REAL(g_nl, nl_connect);
    return real ? real(s, protocol) : -NLE_FAILURE;
}

int nl_socket_get_fd(const nl_sock* s) {
    QX_REAL(g_nl, nl_socket_get_fd);
    return real ? real(s) : -1;
}

int nl_socket_add_membership(nl_sock* s, int group) {
    QX_REAL(g_nl, nl_socket_add_membership);
    return real ? real(s, group) : -NLE_FAILURE;
}

void nl_socket_disable_seq_check(nl_sock* s) {
    QX_REAL(g_nl, nl_socket_disable_seq_check);
    if (real) real(s);
}

int nl_socket_set_buffer_size(nl_sock* s, int rx, int tx) {
    QX_REAL(g_nl, nl_socket_set_buffer_size);
    return real ? real(s, rx, tx) : -NLE_FAILURE;
}

int nl_socket_modify_cb(nl_sock* s, enum nl_cb_type type, enum nl_cb_kind kind, nl_recvmsg_msg_cb_t cb, void* arg) {
    QX_REAL(g_nl, nl_socket_modify_cb);
    return real ? real(s, type, kind, cb, arg) : -NLE_FAILURE;
}

int nl_recvmsgs_default(nl_sock* s) {
    QX_REAL(g_nl, nl_recvmsgs_default);
    return real ? real(s) : -NLE_FAILURE;
}

int nl_msg_parse(nl_msg* msg, void (*cb)(nl_object*, void*), void* arg) {
    QX_REAL(g_nl, nl_msg_parse);
    return real ? real(msg, cb, arg) : -NLE_FAILURE;
}

const char* nl_geterror(int error) {
    QX_REAL(g_nl, nl_geterror);
    return real ? real(error) : "libnl is not available";
}

nl_object* nl_cache_get_first(nl_cache* c) {
    QX_REAL(g_nl, nl_cache_get_first);
    return real ? real(c) : nullptr;
}

nl_object* nl_cache_get_next(nl_object* o) {
    QX_REAL(g_nl, nl_cache_get_next);
    return real ? real(o) : nullptr;
}

void nl_cache_free(nl_cache* c) {
    QX_REAL(g_nl, nl_cache_free);
    if (real) real(c);
}

int nl_object_match_filter(nl_object* o, nl_object* filter) {
    QX_REAL(g_nl, nl_object_match_filter);
    return real ? real(o, filter) : 0;
}

// Netlink messages taken apart by hand, as the fuzz harness of the link
// monitor hands them over.
int nlmsg_ok(const nlmsghdr* hdr, int remaining) {
    QX_REAL(g_nl, nlmsg_ok);
    return real ? real(hdr, remaining) : 0;
}

nlmsghdr* nlmsg_next(nlmsghdr* hdr, int* remaining) {
    QX_REAL(g_nl, nlmsg_next);
    return real ? real(hdr, remaining) : nullptr;
}

nl_msg* nlmsg_convert(nlmsghdr* hdr) {
    QX_REAL(g_nl, nlmsg_convert);
    return real ? real(hdr) : nullptr;
}

void nlmsg_set_proto(nl_msg* msg, int protocol) {
    QX_REAL(g_nl, nlmsg_set_proto);
    if (real) real(msg, protocol);
}

void nlmsg_free(nl_msg* msg) {
    QX_REAL(g_nl, nlmsg_free);
    if (real) real(msg);
}

int rtnl_link_alloc_cache(nl_sock* s, int family, nl_cache** out) {
    QX_REAL(g_nlRoute, rtnl_link_alloc_cache);
    return real ? real(s, family, out) : -NLE_FAILURE;
}

rtnl_link* rtnl_link_alloc() {
    QX_REAL(g_nlRoute, rtnl_link_alloc);
    return real ? real() : nullptr;
}

void rtnl_link_put(rtnl_link* l) {
    QX_REAL(g_nlRoute, rtnl_link_put);
    if (real) real(l);
}

char* rtnl_link_get_name(rtnl_link* l) {
    QX_REAL(g_nlRoute, rtnl_link_get_name);
    return real ? real(l) : nullptr;
}

int rtnl_link_get_ifindex(rtnl_link* l) {
    QX_REAL(g_nlRoute, rtnl_link_get_ifindex);
    return real ? real(l) : 0;
}

unsigned int rtnl_link_get_flags(rtnl_link* l) {
    QX_REAL(g_nlRoute, rtnl_link_get_flags);
    return real ? real(l) : 0;
}

void usb_init() {
    QX_REAL(g_usb, usb_init);
    if (real) real();
}

int usb_find_busses() {
    QX_REAL(g_usb, usb_find_busses);
    return real ? real() : 0;
}

int usb_find_devices() {
    QX_REAL(g_usb, usb_find_devices);
    return real ? real() : 0;
}

usb_bus* usb_get_busses() {
    QX_REAL(g_usb, usb_get_busses);
    return real ? real() : nullptr;
}

}  // extern "C"
