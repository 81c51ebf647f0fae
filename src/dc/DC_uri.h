// URI alias list: maps URI prefixes (a device's base path) to directories.
// Several aliases may share a prefix; the first in list order wins. The list has
// no lock: it is used from the client's thread.
#pragma once

#include <string>

#define DC_URI_SCHEME_FILE  0  // "file:"
#define DC_URI_SCHEME_HTTP  1  // "http:"
#define DC_URI_SCHEME_HTTPS 2  // "https:"
#define DC_URI_SCHEME_OTHER 3

int DC_URI_Init(void);                                  // empty list; 0
int DC_URI_Free(void);                                  // frees every alias; 0
int DC_URI_Add(const char* prefix, const char* replacement);  // appends copies; 0
int DC_URI_Remove(const char* prefix);                  // first exact match; 0, -1 none
// New heap string (free() it): the URI with the first matching prefix replaced; 0, -1 none.
int DC_URI_Resolve(const char* uri, char** out);
// New heap string: uri with its first occurrence of prefix replaced (prefix must occur).
char* DC_URI_Replace(const char* uri, const char* prefix, const char* replacement);
int DC_URI_Dump(void);                                  // prints "URI Item[%d]: %s-->%s\n"; 0
int DC_URI_GetScheme(const char* uri);

namespace dc_uri {

// The first alias whose prefix begins URI: the directory it stands for in
// *ROOT and what follows the prefix in *REST. False when none matches.
bool split(const char* uri, std::string* root, std::string* rest);

}  // namespace dc_uri
