/*
 * Checks the URI helpers: scheme detection, resolution of file URIs through a table of prefix
 * aliases, a dump of that table to standard output, and substring replacement. DC_URI_Init,
 * DC_URI_Add and DC_URI_Remove manage the table and DC_URI_Free empties it, so each table case
 * begins with Init and ends with Free.
 */
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dc/DC_uri.h"

namespace {

std::string resolve(const char* uri) {
    char* out = nullptr;
    if (DC_URI_Resolve(uri, &out) != 0) return "<none>";
    std::string s = out;
    std::free(out);
    return s;
}

}  // namespace

TEST(DcUri, Schemes) {
    const std::pair<const char*, int> cases[] = {
        {"file:///usb1/a.mp3", DC_URI_SCHEME_FILE}, {"http://h/x", DC_URI_SCHEME_HTTP},
        {"https://h/x", DC_URI_SCHEME_HTTPS},       {"File:///a", DC_URI_SCHEME_OTHER},
        {"ftp://h", DC_URI_SCHEME_OTHER},           {"", DC_URI_SCHEME_OTHER},
        {"http", DC_URI_SCHEME_OTHER},
    };
    for (const auto& [uri, scheme] : cases) EXPECT_EQ(DC_URI_GetScheme(uri), scheme) << uri;
}

// Resolution through a list: prefix match, first alias wins, removal of the first of two.
TEST(DcUri, AliasTable) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> aliases;
        const char* removed;  // prefix removed before resolving (nullptr: none)
        int removeResult;
        const char* uri;
        const char* expected;
    };
    const Case cases[] = {
        {{{"file:///usb1", "/home/plovan/hotplug_dc/usb/sda1"}}, nullptr, 0, "file:///usb1/a.mp3",
         "/home/plovan/hotplug_dc/usb/sda1/a.mp3"},
        {{{"file:///a", "/x"}, {"file:///ab", "/y"}}, nullptr, 0, "file:///ab/c", "/xb/c"},
        {{{"file:///a", "/x"}, {"file:///a", "/y"}}, "file:///a", 0, "file:///a/c", "/y/c"},
        {{{"file:///a", "/x"}}, "file:///b", -1, "file:///a/c", "/x/c"},
        {{{"file:///a", "/x"}}, "file:///a", 0, "file:///a/c", "<none>"},
        {{{"file:///long/prefix", "/x"}}, nullptr, 0, "file:///long", "<none>"},
        {{}, nullptr, 0, "file:///a", "<none>"},
    };
    for (const auto& c : cases) {
        DC_URI_Init();
        for (const auto& [p, r] : c.aliases) EXPECT_EQ(DC_URI_Add(p, r), 0);
        if (c.removed) {
            EXPECT_EQ(DC_URI_Remove(c.removed), c.removeResult) << c.removed;
        }
        EXPECT_EQ(resolve(c.uri), c.expected) << c.uri;
        DC_URI_Free();
    }
    // After the last Free no alias is left, so even the URI that the first case mapped fails.
    EXPECT_EQ(resolve("file:///usb1/a"), "<none>");  // emptied
}

TEST(DcUri, DumpAndReplace) {
    DC_URI_Init();
    testing::internal::CaptureStdout();
    DC_URI_Dump();
    // An empty table prints nothing, and each entry prints in the order it was added.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    DC_URI_Add("file:///a", "/x");
    DC_URI_Add("file:///b", "/y");
    testing::internal::CaptureStdout();
    DC_URI_Dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "URI Item[0]: file:///a-->/x\nURI Item[1]: file:///b-->/y\n");
    DC_URI_Free();
    // Only the first "bc" is replaced; the result is released with free.
    char* s = DC_URI_Replace("abcabc", "bc", "XYZ");
    EXPECT_STREQ(s, "aXYZabc");
    std::free(s);
}
