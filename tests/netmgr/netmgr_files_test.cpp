// Settings files, the interfaces file reader and writer's text, the routing
// table and resolver readers: exact texts and the awkward inputs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "netmgr/netmgr_internal.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/sandbox.h"

using qxtest::slurp;

namespace {

// Replaces the file's whole content with text, since "w" truncates. The stream is closed before
// returning, so a later slurp sees every byte. ASSERT_TRUE here returns only from put: a failed
// open is recorded, but the calling test goes on.
void put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Gives the reader functions a real FILE holding exactly text, positioned at its start. The caller
// owns the stream and must fclose it.
FILE* text_file(const std::string& text) {
    // fmemopen wants a buffer that outlives the stream: tmpfile is simpler.
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // After fwrite the stream sits at its end, so without rewind the reader would see an empty
    // file. An empty text gives a stream that is at end of file at once.
    std::rewind(f);
    return f;
}

}  // namespace

// Each writer is checked against its exact output. Mode 3 writes only "DHCP"; mode 2 writes
// "static" and one labelled line per value. Any other mode (7 for DNS, 0 for IP here) still
// returns 0 but leaves an empty file. A null key or a null IP value is written as an empty value.
TEST(NetSettings, WrittenTexts) {
    qxtest::TempDir dir;
    const std::string p = dir.file("f");
    struct Case {
        // Each closure captures p by reference, so every case writes the same path in turn.
        std::function<int()> write;
        std::string text;
    } cases[] = {
        {[&] { return QX_DC_WiFi_Save_ESSID_To_File(p.c_str(), "my net"); }, "ESSID: my net\n"},
        {[&] { return QX_DC_Save_Active_Network_To_File(p.c_str(), "eth0"); }, "Active Network: eth0\n"},
        {[&] { return QX_DC_WiFi_Save_Key_To_File(p.c_str(), " "); }, "password:  \n"},
        {[&] { return QX_DC_WiFi_Save_Key_To_File(p.c_str(), nullptr); }, "password: \n"},
        {[&] { return QX_DC_Save_DNS_To_File(p.c_str(), 3, "1.1.1.1", "2.2.2.2"); }, "DHCP\n"},
        {[&] { return QX_DC_Save_DNS_To_File(p.c_str(), 2, "1.1.1.1", "2.2.2.2"); },
         "static\nnameserver: 1.1.1.1\nnameserver: 2.2.2.2\n"},
        {[&] { return QX_DC_Save_DNS_To_File(p.c_str(), 7, "1.1.1.1", "2.2.2.2"); }, ""},
        {[&] { return QX_DC_Save_IP_To_File(p.c_str(), 3, nullptr, nullptr, nullptr, nullptr); }, "DHCP\n"},
        {[&] {
             return QX_DC_Save_IP_To_File(p.c_str(), 2, "10.0.0.5", "255.0.0.0", "10.255.255.255",
                                          "10.0.0.1");
         },
         "static\naddress: 10.0.0.5\nnetmask: 255.0.0.0\nbroadcast: 10.255.255.255\ngateway: 10.0.0.1\n"},
        {[&] { return QX_DC_Save_IP_To_File(p.c_str(), 2, nullptr, nullptr, nullptr, nullptr); },
         "static\naddress: \nnetmask: \nbroadcast: \ngateway: \n"},
        {[&] { return QX_DC_Save_IP_To_File(p.c_str(), 0, "1.2.3.4", "", "", ""); }, ""},
    };
    for (const auto& c : cases) {
        // The old text is longer than every expected text, so a writer that did not truncate would
        // leave its tail behind and fail the comparison.
        put(p, "old content that is longer than the new one\n");
        // Streaming the expected text names the failing case in the message.
        EXPECT_EQ(c.write(), 0) << c.text;
        EXPECT_EQ(slurp(p), c.text);
    }
    // A null ESSID or active network returns 1, unlike a null key, which writes "password: ".
    EXPECT_EQ(QX_DC_WiFi_Save_ESSID_To_File(p.c_str(), nullptr), 1);
    EXPECT_EQ(QX_DC_Save_Active_Network_To_File(p.c_str(), nullptr), 1);
    // A path inside a missing directory gives 1.
    EXPECT_EQ(QX_DC_Save_DNS_To_File(dir.file("no/such/dir").c_str(), 3, "", ""), 1);

    // A control character would make a line of its own: refused, the file
    // is left as it was. Other bytes (an SSID in UTF-8) are written.
    std::function<int()> refused[] = {
        [&] { return QX_DC_WiFi_Save_ESSID_To_File(p.c_str(), "my\nnet"); },
        [&] { return QX_DC_Save_Active_Network_To_File(p.c_str(), "eth0\r"); },
        [&] { return QX_DC_WiFi_Save_Key_To_File(p.c_str(), "key\x1b[2J"); },
        [&] { return QX_DC_Save_DNS_To_File(p.c_str(), 2, "1.1.1.1", "2.2.2.2\tx"); },
        [&] {
            // DEL (0x7f) is refused too, like the LF, CR, ESC and tab of the other cases.
            return QX_DC_Save_IP_To_File(p.c_str(), 2, "10.0.0.5", "255.0.0.0\x7f", "10.255.255.255",
                                         "10.0.0.1");
        },
    };
    // Each refused write must return 1 and leave "old\n" byte for byte.
    for (const auto& write : refused) {
        put(p, "old\n");
        EXPECT_EQ(write(), 1);
        EXPECT_EQ(slurp(p), "old\n");
    }
    // Bytes at or above 0x80 and double quotes are written as they are, with no quoting or
    // escaping added.
    EXPECT_EQ(QX_DC_WiFi_Save_ESSID_To_File(p.c_str(), "Caf\xc3\xa9 \"q\""), 0);
    EXPECT_EQ(slurp(p), "ESSID: Caf\xc3\xa9 \"q\"\n");
}

// A full disk in the middle of a write leaves the old file whole: the new
// text goes to a file beside it, which replaces the old one only once all of
// it is written. Here the new text overflows the last free page of a tmpfs.
TEST(NetSettings, FullDiskLeavesTheOldFile) {
    // mount and umount on /tmp/full run inside qxtest::in_sandbox. The ASSERT on mkdir requires
    // that directory not to exist yet.
    qxtest::in_sandbox([] {
        const std::string dir = "/tmp/full";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // 6000 bytes need two 4096-byte pages, far more than the tmpfs has once the filler has
        // taken its free pages.
        const std::string big(6000, '1');
        struct Case {
            const char* file;
            // One signature serves all five writers. DNS and IP are wrapped so the value under
            // test becomes the first server or the address, with the other arguments fixed.
            std::function<int(const char*, const char*)> write;
        } cases[] = {
            {"essid", QX_DC_WiFi_Save_ESSID_To_File},
            {"active_network", QX_DC_Save_Active_Network_To_File},
            {"password", QX_DC_WiFi_Save_Key_To_File},
            {"dns", [](const char* p, const char* v) { return QX_DC_Save_DNS_To_File(p, 2, v, "1.1.1.1"); }},
            {"ip",
             [](const char* p, const char* v) {
                 return QX_DC_Save_IP_To_File(p, 2, v, "255.0.0.0", "10.255.255.255", "10.0.0.1");
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            // Each case mounts a fresh 12k tmpfs, three 4096-byte pages, so each starts with the
            // same free space. The umount at the end of the loop discards the previous case's
            // files.
            ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=12k"), 0) << std::strerror(errno);
            const std::string path = dir + "/" + c.file;
            // A short first write must succeed. Its text becomes the reference that the failing
            // write has to leave intact.
            ASSERT_EQ(c.write(path.c_str(), "10.0.0.5"), 0);
            const std::string old = slurp(path);
            // The rest of the tmpfs taken.
            FILE* filler = std::fopen((dir + "/filler").c_str(), "w");
            ASSERT_TRUE(filler);
            const std::string page(4096, 'f');
            // The fflush after each page makes the no-space error show up inside the loop. The
            // loop therefore stops only once the tmpfs is full, not at fclose.
            while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() &&
                   std::fflush(filler) == 0) {
            }
            std::fclose(filler);
            // The 6000-byte value cannot fit, so the writer must report 1.
            EXPECT_EQ(c.write(path.c_str(), big.c_str()), 1);
            EXPECT_EQ(slurp(path), old);
            std::set<std::string> names;
            // The listing skips names beginning with '.', which covers "." and "..".
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') names.insert(e->d_name);
                closedir(d);
            }
            EXPECT_EQ(names, (std::set<std::string>{c.file, "filler"}));  // no temporary file left
            ASSERT_EQ(umount(dir.c_str()), 0);
        }
    });
}

// The key file ends with mode 0600 even though it existed as 0644 before the save. A symlink at
// the ESSID path makes the save return 1 and leaves the link's target unchanged.
TEST(NetSettings, PasswordModeAndPlantedLink) {
    qxtest::TempDir dir;
    const std::string pw = dir.file("password");
    put(pw, "password: old\n");
    // Widening the existing file first shows that 0600 comes from the writer, not from the mode
    // the file already had.
    chmod(pw.c_str(), 0644);
    ASSERT_EQ(QX_DC_WiFi_Save_Key_To_File(pw.c_str(), "secret"), 0);
    struct stat st {};
    ASSERT_EQ(stat(pw.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at a settings path is not followed.
    const std::string victim = dir.file("victim"), link = dir.file("essid");
    put(victim, "keep me\n");
    // The link points at victim, so writing through it would overwrite "keep me".
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(QX_DC_WiFi_Save_ESSID_To_File(link.c_str(), "x"), 1);
    EXPECT_EQ(slurp(victim), "keep me\n");
}

TEST(NetSettings, Readers) {
    qxtest::TempDir dir;
    const std::string p = dir.file("f");
    // Every read below uses this 16-byte buffer, so a value keeps at most 15 characters plus the
    // terminating NUL.
    char buf[16];

    put(p, "ESSID: my net\n");
    // The sentinel shows whether the reader wrote to buf at all.
    std::strcpy(buf, "untouched");
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "my");  // read up to the blank
    put(p, "ESSID: \n");
    // An empty value after the label returns 1.
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), buf, sizeof buf), 1);
    put(p, "something else\n");
    std::strcpy(buf, "untouched");
    // A line without the ESSID label returns 0, yet the buffer is left as it was.
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    // A hand-edited long value stays within the buffer.
    put(p, "ESSID: " + std::string(300, 'x') + "\n");
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), buf, sizeof buf), 0);
    // 300 characters are cut to 15: the buffer's 16 bytes less the NUL.
    EXPECT_EQ(std::string(buf), std::string(15, 'x'));
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(dir.file("none").c_str(), buf, sizeof buf), 1);
    // A missing file and a null buffer both return 1.
    EXPECT_EQ(QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), nullptr, 16), 1);

    put(p, "Active Network: wlif0\n");
    EXPECT_EQ(QX_DC_Get_Active_Network_From_File(p.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "wlif0");

    // -1 is neither possible answer, so both checks below prove the reader set found.
    int found = -1;
    put(p, "password:  \n");
    // A value made only of blanks returns 0 with found 0, so no key is reported.
    EXPECT_EQ(QX_DC_WiFi_Get_Key_From_File(p.c_str(), buf, sizeof buf, &found), 0);
    EXPECT_EQ(found, 0);
    put(p, "password: abc\n");
    EXPECT_EQ(QX_DC_WiFi_Get_Key_From_File(p.c_str(), buf, sizeof buf, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(buf, "abc");

    // "-" in d1 or d2 means the reader must leave that output untouched.
    struct DnsCase {
        std::string text;
        int mode;
        std::string d1, d2;
    } dns[] = {
        {"DHCP\n", 3, "-", "-"},
        {"static\nnameserver: 1.1.1.1\nnameserver: 2.2.2.2\n", 2, "1.1.1.1", "2.2.2.2"},
        {"static\n", 3, "-", "-"},
        {"static\nnameserver: 1.1.1.1\n", 2, "1.1.1.1", "-"},
        {"", 3, "-", "-"},
        {"other\n", 3, "-", "-"},
    };
    // These cases give mode 3 with both outputs untouched: "static" with no nameserver line, an
    // empty file, or any other first line. With one server, only d1 is filled and mode is 2. Every
    // case returns 0, even the empty file.
    for (const auto& c : dns) {
        put(p, c.text);
        // Reset for each case, so a value left by the previous case cannot make a check pass.
        char d1[16] = "-", d2[16] = "-";
        int mode = 0;
        EXPECT_EQ(QX_DC_Get_DNS_From_File(p.c_str(), &mode, d1, d2, 16), 0);
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_EQ(d1, c.d1) << c.text;
        EXPECT_EQ(d2, c.d2) << c.text;
    }

    put(p, "static\naddress: 10.0.0.5\nnetmask: 255.0.0.0\nbroadcast: 10.255.255.255\ngateway: 10.0.0.1\n");
    char a[16] = "", k[16] = "", b[16] = "", g[16] = "";
    int mode = 0;
    EXPECT_EQ(QX_DC_Get_IP_From_File(p.c_str(), &mode, a, k, b, g, 16), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_STREQ(a, "10.0.0.5");
    EXPECT_STREQ(g, "10.0.0.1");
    // A static block whose netmask value is empty, with no broadcast or gateway lines, reads back
    // as mode 3.
    put(p, "static\naddress: 10.0.0.5\nnetmask: \n");
    EXPECT_EQ(QX_DC_Get_IP_From_File(p.c_str(), &mode, a, k, b, g, 16), 0);
    EXPECT_EQ(mode, 3);
}

TEST(NetSettings, InterfacesFileReading) {
    const std::string both =
        "# Generated configure file with QXP 0.1\n\n"
        "iface eth0 inet static\n\t address 192.168.1.5\n\t netmask 255.255.255.0\n"
        "\t broadcast 192.168.1.255\n\t gateway 192.168.1.1\n"
        "iface wlif0 inet static\n\t address 10.0.0.5\n\t netmask 255.0.0.0\n"
        "\t broadcast 10.255.255.255\n\t gateway 10.0.0.1\n";
    struct Case {
        const char* what;
        std::string file;
        // startMode is the ipMode that conf holds before reading. With no block for eth0 it is
        // kept (3 stays 3), while 0 leads to the dummy setting and ends at mode 3.
        int startMode;
        int mode, status;
        // Values read keep their line end. std::nullopt means the reader never set the field.
        std::optional<std::string> address, gateway;
        // A piece of stderr that must appear. The empty string matches any log, so those cases
        // check nothing there.
        std::string log;
        bool dummy = false;
    } cases[] = {
        {"static block, one blank",
         "iface eth0 inet static\naddress 192.168.1.5\nnetmask 255.255.255.0\n"
         "broadcast 192.168.1.255\ngateway 192.168.1.1\n",
         3, 2, 3, "192.168.1.5\n", "192.168.1.1\n", "Try to static setting\n"},
        {"two blanks keep the second in the value", "iface eth0 inet static\naddress  192.168.1.5\n", 3, 2, 3,
         " 192.168.1.5\n", std::nullopt, "Address is  192.168.1.5\n"},
        {"another interface's block after", both, 3, 2, 3, "192.168.1.5\n", "192.168.1.1\n", ""},
        {"option while in DHCP mode", "iface eth0 inet dhcp\naddress 1.2.3.4\n", 3, 3, 3, std::nullopt,
         std::nullopt, "who: Misplaced option 'address 1.2.3.4\n'\n"},
        {"method manual", "iface eth0 inet manual\n", 2, 2, 2, std::nullopt, std::nullopt,
         "Syntax wrong as 'manual'.\n"},
        {"no block: mode kept", "auto lo\n# comment\n\niface wlif0 inet dhcp\n", 3, 3, 2, std::nullopt,
         std::nullopt, ""},
        {"mode 0: dummy rule", "", 0, 3, 3, std::nullopt, std::nullopt,
         "No configuration for device eth0, dummy setting.\n", true},
        {"iface without name", "iface\n", 3, 3, 2, std::nullopt, std::nullopt, "who: Syntax error\n"},
        {"iface without method", "iface eth0 inet\n", 3, 3, 2, std::nullopt, std::nullopt,
         "who: Syntax error\n"},
    };
    qxtest::TempDir dir;
    for (const auto& c : cases) {
        // A fresh conf per case, so no field set in an earlier case can satisfy or spoil a nullopt
        // expectation.
        NetMgr_IfaceConf conf;
        conf.ipMode = c.startMode;
        FILE* f = text_file(c.file);
        // stderr (fd 2) goes to a file in dir while the reader runs. text() is taken before the
        // stream is closed.
        qxtest::FdCapture err(dir.file("err"), 2);
        bool dummy = netmgr_read_interfaces(f, "eth0", conf, "who", false);
        std::string log = err.text();
        std::fclose(f);
        EXPECT_EQ(dummy, c.dummy) << c.what;
        EXPECT_EQ(conf.ipMode, c.mode) << c.what;
        EXPECT_EQ(conf.status, c.status) << c.what;
        EXPECT_EQ(conf.address, c.address) << c.what;
        EXPECT_EQ(conf.gateway, c.gateway) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    }
}

// The table has the layout of Linux's /proc/net/route. The gateway column is the address's bytes
// in memory order, written as hex: 01004DC0 is C0 4D 00 01, that is 192.77.0.1. Flags 0003 are
// RTF_UP together with RTF_GATEWAY.
TEST(NetSettings, RoutingTable) {
    const std::string head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        // Only a default route (destination 00000000) that is up and has a gateway counts, on a
        // line whose interface equals name exactly. "eth01" and "wlif0" give "" for eth0, as do
        // flags 0002 and an empty table. An unparsable line is passed over.
        std::string table, name, gw;
    } cases[] = {
        {head + "eth0\t00000000\t01004DC0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", "192.77.0.1"},
        {head + "eth01\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0", ""},
        {head + "wlif0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", ""},
        {head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", ""},  // not up
        {head + "garbage line\neth0\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0",
         "192.168.1.2"},
        {"", "eth0", ""},
    };
    for (const auto& c : cases) {
        FILE* f = text_file(c.table);
        EXPECT_EQ(netmgr_route_gateway(f, c.name.c_str()), c.gw) << c.table;
        std::fclose(f);
    }
}

// The resolver file is read in whole lines, and a server is a value that is
// exactly an address: a search list that carries the word "nameserver" (a
// DHCP server's choice) gives no server, however its line falls on any read
// size, and neither does a value with text after it.
TEST(NetSettings, ResolverFileServers) {
    // "search " is 7 bytes, so 248 letters put "nameserver" at byte 255 of that line, across a
    // 256-byte boundary.
    const std::string letters(248, 'a');
    // A line of more than 1024 bytes is longer than a resolver file's lines
    // are: what follows its first 1024 bytes is no line either.
    const std::string beyond(1017, 'b');
    struct Case {
        const char* what;
        std::string file;
        std::string d1, d2;  // "-": left untouched
    } cases[] = {
        {"comments, search and an empty server line",
         "#Generated by qxp 0.1 \nsearch lan\n\nnameserver\nnameserver 1.1.1.1\nnameserver 3.3.3.3\n"
         "nameserver 4.4.4.4\n",
         "1.1.1.1", "3.3.3.3"},
        {"search list with a server's words inside",
         "search " + letters + "nameserver 6.6.6.6\nnameserver 1.1.1.1\n", "1.1.1.1", "-"},
        {"domain with a server's words inside", "domain " + letters + "nameserver 6.6.6.6\n", "-", "-"},
        {"search list longer than a line can be",
         "search " + beyond + "nameserver 7.7.7.7\nnameserver 1.1.1.1\nnameserver 2.2.2.2\n", "1.1.1.1",
         "2.2.2.2"},
        {"server line longer than a line can be", "nameserver 8.8.8.8 #" + beyond + "\nnameserver 9.9.9.9\n",
         "9.9.9.9", "-"},
        {"text after the value", "nameserver 192.168.77.1;reboot\nnameserver 9.9.9.9\n", "9.9.9.9", "-"},
        {"value too long to be an address", "nameserver 2.2.2.2222222222222222\nnameserver 9.9.9.9\n",
         "9.9.9.9", "-"},
        {"a name, not an address", "nameserver dns.example\n", "-", "-"},
        {"control character after the value", "nameserver 1.1.1.1\x1b[2J\n", "-", "-"},
        {"NUL after the value", std::string("nameserver 1.1.1.1\0x\nnameserver 2.2.2.2\n", 40), "2.2.2.2",
         "-"},
        {"a comment after the value, blanks and tabs", "\t nameserver\t1.1.1.1  # home\n", "1.1.1.1", "-"},
        {"last line without its end", "nameserver 1.1.1.1\nnameserver 2.2.2.2", "1.1.1.1", "2.2.2.2"},
        {"IPv6", "nameserver 2001:db8::53\nnameserver ::1\n", "2001:db8::53", "::1"},
        // A server that does not fit the 16-byte output keeps its place.
        {"IPv6 longer than the output", "nameserver 2001:4860:4860::8888\nnameserver 8.8.8.8\n", "-",
         "8.8.8.8"},
        {"IPv6 with a zone", "nameserver fe80::1%eth0\n", "-", "-"},
    };
    for (const auto& c : cases) {
        FILE* f = text_file(c.file);
        char d1[16] = "-", d2[16] = "-";
        // The result is not checked: the two outputs alone show what was read.
        netmgr_read_resolv(f, d1, d2, "who");
        std::fclose(f);
        EXPECT_EQ(d1, c.d1) << c.what;
        EXPECT_EQ(d2, c.d2) << c.what;
    }
}

// netmgr_interfaces_text writes a header, then one iface block for each named record in order. A
// static block has one tab-indented line per set value. It returns false when the text would not
// fit. Reading the text back gives eth0's values with their line ends.
TEST(NetSettings, InterfacesFileWriteThenRead) {
    QX_NetMgr_Instance inst;  // records only: no monitor, no timer
    inst.ifaces[0].name = "eth0";
    inst.ifaces[0].ipMode = 2;
    inst.ifaces[0].address = "192.168.1.5";
    inst.ifaces[0].netmask = "255.255.255.0";
    inst.ifaces[0].broadcast = "192.168.1.255";
    inst.ifaces[0].gateway = "192.168.1.1";
    inst.ifaces[2].name = "wlif0";  // a free record between is skipped
    inst.ifaces[3].name = "eth1";
    inst.ifaces[3].ipMode = 0;  // unknown: written as dhcp
    std::string text;
    // A true result means text holds the whole file.
    ASSERT_TRUE(netmgr_interfaces_text(&inst, text, "who"));
    EXPECT_EQ(text,
              "# Generated configure file with QXP 0.1\n\n"
              "iface eth0 inet static\n\t address 192.168.1.5\n\t netmask 255.255.255.0\n"
              "\t broadcast 192.168.1.255\n\t gateway 192.168.1.1\n"
              "iface wlif0 inet dhcp\n"
              "iface eth1 inet dhcp\n");
    FILE* f = text_file(text);
    NetMgr_IfaceConf conf;
    // Writer and reader agree: the tab-and-blank indent before each keyword is accepted.
    netmgr_read_interfaces(f, "eth0", conf, "who", false);
    std::fclose(f);
    EXPECT_EQ(conf.ipMode, 2);
    EXPECT_EQ(conf.status, 3);
    EXPECT_EQ(conf.netmask, "255.255.255.0\n");
    EXPECT_EQ(conf.gateway, "192.168.1.1\n");

    // A static record whose texts are not set yet: its lines are left out
    // (never "(null)"), and the block reads back incomplete.
    inst.ifaces[0].address.reset();
    // Resetting the optionals is how a value is left unset.
    inst.ifaces[0].gateway.reset();
    ASSERT_TRUE(netmgr_interfaces_text(&inst, text, "who"));
    EXPECT_EQ(text.find("(null)"), std::string::npos);
    EXPECT_NE(
        text.find("iface eth0 inet static\n\t netmask 255.255.255.0\n\t broadcast 192.168.1.255\niface"),
        std::string::npos);
    f = text_file(text);
    NetMgr_IfaceConf back;
    netmgr_read_interfaces(f, "eth0", back, "who", false);
    std::fclose(f);
    // Lines that were left out stay nullopt after reading back.
    EXPECT_FALSE(back.address);
    EXPECT_FALSE(back.gateway);

    // Values too long for the writer's 4096 bytes are not written half.
    for (auto& r : inst.ifaces) {
        r.name = "eth0";
        r.ipMode = 2;
        r.address = r.netmask = r.broadcast = r.gateway = std::string(300, '1');
    }
    EXPECT_FALSE(netmgr_interfaces_text(&inst, text, "who"));
}

// Create refuses a null instance pointer or a null callback with the same message. It also refuses
// valid arguments outside a sandbox and logs that the manager stays off. Nothing is created, so
// inst stays null, netmgr_current() is null, and SetIPMode returns 1 after logging its own name.
TEST(NetMgrStart, RefusedOutsideASandboxAndWithoutCallback) {
    qxtest::TempDir dir;
    QX_NetMgr_Instance* inst = nullptr;
    qxtest::FdCapture err(dir.file("err"), 2);
    EXPECT_EQ(QX_DC_Network_Create(
                  nullptr, [](uint32_t, uintptr_t, uintptr_t) {}, 0),
              1);
    EXPECT_EQ(QX_DC_Network_Create(&inst, nullptr, 0), 1);
    // On a PC outside the sandbox the manager would act on the PC's network.
    EXPECT_EQ(QX_DC_Network_Create(
                  &inst, [](uint32_t, uintptr_t, uintptr_t) {}, 0),
              1);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(netmgr_current(), nullptr);
    EXPECT_EQ(QX_NetMgr_SetIPMode("eth0", 3), 1);
    const std::string log = err.text();
    // The order matters: the two null-pointer messages, then the refusal, then SetIPMode's line.
    EXPECT_TRUE(qxtest::contains_in_order(
        log, {"QX_DC_Network_Create error, null pointers\n", "QX_DC_Network_Create error, null pointers\n",
              "the network manager stays off\n", "mpQX_NetMgr\t:QX_NetMgr_SetIPMode\n"}))
        << log;
    // The device type comes from the name: "eth0" gives 1, "wlif0" and "mlan0" give 2, and "lo"
    // and a null name give 4.
    EXPECT_EQ(QX_DC_Network_Device_Type("eth0"), 1);
    EXPECT_EQ(QX_DC_Network_Device_Type("wlif0"), 2);
    EXPECT_EQ(QX_DC_Network_Device_Type("mlan0"), 2);
    EXPECT_EQ(QX_DC_Network_Device_Type("lo"), 4);
    EXPECT_EQ(QX_DC_Network_Device_Type(nullptr), 4);
}

TEST(NetSettings, KernelAndPidFileTexts) {
    // /proc/PID/stat: the state follows the name's last ')', whatever the name holds.
    struct StatCase {
        std::string text;
        bool ended;
    } stats[] = {
        {"42 (udhcpc) S 1 42 42 0 -1", false},
        {"42 (udhcpc) Z 1 42 42 0 -1", true},
        {"42 (a Z b) S 1 42 42 0 -1", false},
        {"42 (x) Z) S 1 42 42 0 -1", false},
        {"42 (x) S) Z 1 42 42 0 -1", true},
        {"", true},
        {"42 (udhcpc)", true},
    };
    // Only the character after the last ')' counts. In "(x) Z) S" that is S, so the process has
    // not ended; "(x) S) Z" gives Z. Empty text, or no state after the ')', counts as ended.
    for (const auto& c : stats) EXPECT_EQ(netmgr_stat_ended(c.text), c.ended) << c.text;

    struct PidCase {
        const char* text;
        int pid;
    } pids[] = {{"1234\n", 1234}, {"0042", 42}, {"1\n", -1}, {"12 3", -1}, {"", -1}, {"99999999999", -1}};
    // A pid must be the whole text, apart from a trailing newline, and leading zeros are allowed.
    // "1", embedded blanks, empty text and a value beyond int all give -1.
    for (const auto& c : pids) EXPECT_EQ(netmgr_pid_text(c.text), c.pid) << c.text;
    // The explicit length of 15 keeps the NUL separators that a C string would stop at.
    EXPECT_EQ(netmgr_cmdline_args(std::string("udhcpc\0-i\0eth0\0", 15)),
              (std::vector<std::string>{"udhcpc", "-i", "eth0"}));

    // /proc/mounts: only a whole line's mount point field counts, however long the line.
    const std::string dir = "/home/plovan/root";
    // "none /x overlay " is 16 bytes, so 495 'o' bring the line to 511 bytes, and "p " plus dir
    // follow. Read as a line of its own, that rest would have dir as its second field. A 2000-byte
    // line followed by a real entry still finds the entry.
    struct MountCase {
        std::string text;
        bool listed;
    } mounts[] = {
        {"proc /proc proc rw 0 0\ntmpfs " + dir + " tmpfs rw 0 0\n", true},
        {"tmpfs " + dir + "/sub tmpfs rw 0 0\n", false},
        // The rest of a long line (beyond 511 bytes) is no line of its own:
        // its second field is no mount point.
        {"none /x overlay " + std::string(495, 'o') + "p " + dir + " 0\n", false},
        {"overlay /x overlay " + std::string(2000, 'o') + " 0 0\ntmpfs " + dir + " tmpfs rw 0 0\n", true},
    };
    for (const auto& c : mounts) {
        FILE* f = text_file(c.text);
        EXPECT_EQ(netmgr_mount_listed(f, dir.c_str()), c.listed) << c.text.substr(0, 60);
        std::fclose(f);
    }

    struct CarrierCase {
        std::string text;
        int carrier;
    } carriers[] = {{"1\n", 1}, {"0\n", 0}, {"", -1}, {"x\n", -1}, {"99999999999999999999\n", -1}};
    for (const auto& c : carriers) {
        FILE* f = text_file(c.text);
        EXPECT_EQ(netmgr_carrier(f), c.carrier) << c.text;
        std::fclose(f);
    }
}
