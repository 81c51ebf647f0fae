/*
 * Keeps a process-wide list of URI prefix aliases and rewrites URIs through it. DC_URI_Add
 * appends, so an earlier alias wins in dc_uri::split. DC_URI_Resolve uses split to join the
 * matched alias's replacement with the rest of the URI. DC_URI_Replace works on the prefix it is
 * given, not on the list. Init and Free both just empty the list.
 */
#include "dc/DC_uri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "osal/qx_osal.h"

namespace {

struct Alias {
    std::string prefix;
    std::string replacement;
};

// A function-local static, so the list is built on first use whatever the order of static
// initialisation.
std::list<Alias>& aliases() {
    static std::list<Alias> list;
    return list;
}

}  // namespace

int DC_URI_Init(void) {
    aliases().clear();
    return 0;
}

int DC_URI_Free(void) {
    aliases().clear();
    return 0;
}

int DC_URI_Add(const char* prefix, const char* replacement) {
    QX_ASSERT(prefix && replacement);
    aliases().push_back({prefix, replacement});
    return 0;
}

int DC_URI_Remove(const char* prefix) {
    if (!prefix) return -1;
    auto& l = aliases();
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (it->prefix == prefix) {
            l.erase(it);
            return 0;
        }
    }
    return -1;
}

char* DC_URI_Replace(const char* uri, const char* prefix, const char* replacement) {
    QX_ASSERT(uri && prefix && replacement);
    const char* at = std::strstr(uri, prefix);
    QX_ASSERT(at != nullptr);
    // Worked example: uri "file:/a/b" (9), prefix "file:/a" (7) and replacement "/mnt/x" (6) give
    // len 9 - 7 + 6 = 8 for "/mnt/x/b", plus one byte for the terminator.
    size_t before = static_cast<size_t>(at - uri);
    size_t plen = std::strlen(prefix), rlen = std::strlen(replacement);
    size_t len = std::strlen(uri) - plen + rlen;
    char* out = static_cast<char*>(std::malloc(len + 1));
    QX_ASSERT(out != nullptr);
    std::memcpy(out, uri, before);
    std::memcpy(out + before, replacement, rlen);
    std::strcpy(out + before + rlen, at + plen);
    return out;
}

bool dc_uri::split(const char* uri, std::string* root, std::string* rest) {
    if (!uri) return false;
    for (const auto& a : aliases()) {
        // A prefix match, not a whole match: the alias "usb:" also takes "usb:/x". List order
        // decides between overlapping prefixes.
        if (std::strncmp(uri, a.prefix.c_str(), a.prefix.size()) == 0) {
            *root = a.replacement;
            *rest = uri + a.prefix.size();
            return true;
        }
    }
    return false;
}

int DC_URI_Resolve(const char* uri, char** out) {
    if (!out) return -1;
    std::string root, rest;
    if (!dc_uri::split(uri, &root, &rest)) return -1;
    char* s = static_cast<char*>(std::malloc(root.size() + rest.size() + 1));
    QX_ASSERT(s != nullptr);
    std::memcpy(s, root.data(), root.size());
    // Copies rest together with its terminator, so the joined string needs no separate NUL write.
    std::memcpy(s + root.size(), rest.c_str(), rest.size() + 1);
    *out = s;
    return 0;
}

int DC_URI_Dump(void) {
    int i = 0;
    for (const auto& a : aliases()) std::printf("URI Item[%d]: %s-->%s\n", i++, a.prefix.c_str(), a.replacement.c_str());
    return 0;
}

int DC_URI_GetScheme(const char* uri) {
    if (!uri) return DC_URI_SCHEME_OTHER;
    if (std::strncmp(uri, "file:", 5) == 0) return DC_URI_SCHEME_FILE;
    if (std::strncmp(uri, "http:", 5) == 0) return DC_URI_SCHEME_HTTP;
    if (std::strncmp(uri, "https:", 6) == 0) return DC_URI_SCHEME_HTTPS;
    return DC_URI_SCHEME_OTHER;
}
