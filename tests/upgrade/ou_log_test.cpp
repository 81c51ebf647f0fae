/*
 * Tests the upgrade log and its text helpers. OU_Log writes one formatted message to standard
 * output and to the file that OU_OpenLogFile opened, and it drops levels below progress.
 * OU_ErrorText maps result codes to fixed texts, with a hexadecimal fallback. OU_Printable escapes
 * control characters. Each log case opens the file, captures the standard-output descriptor, logs,
 * and closes the log before reading it back. The fixture's TearDown closes any log that a failed
 * assertion left open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/ou_log.h"

namespace fs = std::filesystem;

namespace {

// Descriptors of this process that point at PATH.
std::vector<int> fds_of(const std::string& path) {
    // Resolves the link of each entry of /proc/self/fd; the entry's name is the descriptor number.
    // An entry that cannot be resolved sets ec and is skipped rather than throwing.
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target == fs::path(path)) fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
}

class OuLog : public ::testing::Test {
protected:
    // Runs after every test, so a case that stops between open and close does not leave the next
    // test logging into a stale file.
    void TearDown() override { OU_CloseLogFile(); }
    qxtest::TempDir tmp{"oulog"};
};

}  // namespace

TEST_F(OuLog, LevelsBelowProgressAreDroppedEverywhere) {
    struct Case {
        int level;
        bool shown;
    };
    // Levels below QX_OU_LOG_PROGRESS, including -1, are silent on both outputs. Progress and
    // above are shown, including 7, which lies beyond the named levels: level 7 yields "level 7
    // here\n" in the capture and in the file.
    const Case cases[] = {{QX_OU_LOG_DEBUG, false}, {QX_OU_LOG_INFO, false}, {-1, false},
                          {QX_OU_LOG_PROGRESS, true}, {QX_OU_LOG_ERROR, true}, {7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::string log = tmp.file("levels.log");
        // The log is appended to across opens, so the file is removed first and each case reads
        // back only its own line.
        fs::remove(log);
        OU_OpenLogFile(log.c_str());
        // Capture starts after the open, so it holds only what the single OU_Log call prints.
        qxtest::FdCapture cap(tmp.file("stdout"));
        OU_Log(c.level, "level %d here\n", c.level);
        std::string want = c.shown ? "level " + std::to_string(c.level) + " here\n" : "";
        EXPECT_EQ(cap.text(), want);
        // Closed before reading, so the file is complete when it is slurped.
        OU_CloseLogFile();
        EXPECT_EQ(qxtest::slurp(log), want);
    }
}

TEST_F(OuLog, FormattedTextIsWrittenVerbatimAndCut) {
    struct Case {
        const char* name;
        std::string arg;
        std::string want;
    };
    const std::string longArg(5000, 'x');
    // The % directives in the argument must come out unexpanded, so the argument is never used as
    // a format. The 5000-byte argument is longer than the buffer, so the expected text is the
    // first QX_OU_LOG_BUFFER_SIZE - 1 bytes of "path " plus the argument, and its newline is lost.
    const Case cases[] = {
        {"directive in an argument", "/mnt/usb%d/img%s%n", "path /mnt/usb%d/img%s%n\n"},
        {"long message cut to the buffer", longArg, ("path " + longArg).substr(0, QX_OU_LOG_BUFFER_SIZE - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = tmp.file("verbatim.log");
        fs::remove(log);
        OU_OpenLogFile(log.c_str());
        qxtest::FdCapture cap(tmp.file("stdout"));
        OU_Log(QX_OU_LOG_ERROR, "path %s\n", c.arg.c_str());
        EXPECT_EQ(cap.text(), c.want);
        OU_CloseLogFile();
        EXPECT_EQ(qxtest::slurp(log), c.want);
    }
}

TEST_F(OuLog, LogFileIsAppendedToAndOnlyTheLastOpenStaysOpen) {
    std::string first = tmp.file("first.log"), second = tmp.file("second.log");
    { std::ofstream(first) << "earlier run\n"; }
    qxtest::FdCapture cap(tmp.file("stdout"));

    OU_OpenLogFile(first.c_str());
    OU_Log(QX_OU_LOG_PROGRESS, "one\n");
    auto fds = fds_of(first);
    // Exactly one descriptor refers to the first log, and it must carry FD_CLOEXEC so that child
    // processes do not inherit it.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

    OU_OpenLogFile(nullptr);  // no path: the log file stays
    OU_Log(QX_OU_LOG_PROGRESS, "two\n");

    OU_OpenLogFile(second.c_str());  // the first is closed
    EXPECT_TRUE(fds_of(first).empty());
    OU_Log(QX_OU_LOG_PROGRESS, "three\n");

    OU_OpenLogFile(tmp.file("missing/dir.log").c_str());  // failed open: no log file at all
    EXPECT_TRUE(fds_of(second).empty());
    // While no log file is open, this line reaches only the capture.
    OU_Log(QX_OU_LOG_PROGRESS, "four\n");

    OU_OpenLogFile(first.c_str());  // a later run appends behind the earlier ones
    OU_Log(QX_OU_LOG_PROGRESS, "five\n");
    OU_CloseLogFile();
    // After the close, the text goes to standard output alone.
    OU_Log(QX_OU_LOG_PROGRESS, "six\n");

    // Traced: first keeps the earlier run, then one, two (the null path kept it open) and five
    // (reopened later). Second holds only three. The capture sees all six lines.
    EXPECT_EQ(qxtest::slurp(first), "earlier run\none\ntwo\nfive\n");
    EXPECT_EQ(qxtest::slurp(second), "three\n");
    EXPECT_EQ(cap.text(), "one\ntwo\nthree\nfour\nfive\nsix\n");
}

TEST(OuErrorText, TextsOfResultCodes) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // Named codes have fixed texts. Every other code, 1 and all-ones among them, becomes "Online
    // Upgrade error code = 0x" followed by eight uppercase hex digits.
    const Case cases[] = {
        {0, "Online Upgrade OK"},
        {static_cast<uint32_t>(QX_ERR_BAD_ARGUMENT), "Parameter error"},
        {static_cast<uint32_t>(QX_OU_ERR_NET_CONNECT), "Online Upgrade failt to connect network server"},
        {static_cast<uint32_t>(QX_OU_ERR_NET_SERVER), "Online Upgrade encounter network server error"},
        {static_cast<uint32_t>(QX_OU_ERR_SYSTEM), "Online Upgrade system error"},
        {static_cast<uint32_t>(QX_OU_ERR_COMMAND), "Online Upgrade command error"},
        {static_cast<uint32_t>(QX_OU_ERR_BUSY), "Online Upgrade is busy"},
        {static_cast<uint32_t>(QX_OU_ERR_IMAGE_FORMAT), "Online Upgrade image format is invalid"},
        {static_cast<uint32_t>(QX_OU_ERR_PLATFORM_MISMATCH), "Online Upgrade image and target platform mismatch"},
        {static_cast<uint32_t>(QX_OU_ERR_ABORTED), "Online Upgrade error code = 0x81000404"},
        {static_cast<uint32_t>(QX_OU_ERR_NAND), "Online Upgrade error code = 0x8100020B"},
        {static_cast<uint32_t>(QX_OU_ERR_IMAGE_NOT_FOUND), "Online Upgrade error code = 0x81000602"},
        {static_cast<uint32_t>(QX_ERR_FAILED), "Online Upgrade error code = 0x80004005"},
        {0xffffffffu, "Online Upgrade error code = 0xFFFFFFFF"},
        {1, "Online Upgrade error code = 0x00000001"},
    };
    // The code is streamed in hex on failure to identify the case.
    for (const auto& c : cases) EXPECT_STREQ(OU_ErrorText(c.code), c.text) << std::hex << c.code;
}

// Each thread formats unknown codes into its own buffer: a text it holds is not
// overwritten by another thread's call.
TEST(OuErrorText, FallbackBufferBelongsToTheCallingThread) {
    // asked makes both threads hold their pointers before either copies, so a single shared buffer
    // would show one thread's text in both. checked keeps both threads alive until both have
    // copied.
    std::latch asked(2), checked(2);
    std::string seen[2];
    auto body = [&](int i, uint32_t code) {
        const char* text = OU_ErrorText(code);
        asked.arrive_and_wait();
        seen[i] = text;
        checked.arrive_and_wait();
    };
    std::thread a(body, 0, static_cast<uint32_t>(QX_OU_ERR_ABORTED));
    std::thread b(body, 1, static_cast<uint32_t>(QX_OU_ERR_NO_SPACE));
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "Online Upgrade error code = 0x81000404");
    EXPECT_EQ(seen[1], "Online Upgrade error code = 0x81000309");
}

// Text from outside reaches the console with its control characters escaped
// and everything else as it is.
TEST(OuPrintable, ControlCharactersAreEscaped) {
    // Bytes below 0x20 and 0x7F become \xHH with uppercase digits. UTF-8 bytes, backslash and %
    // pass unchanged. The explicit length keeps the embedded NUL in the input.
    struct {
        std::string in, out;
    } cases[] = {
        {"rootfs", "rootfs"},
        {"a\x1b[2Jb", "a\\x1B[2Jb"},
        {"line\r\nend\t", "line\\x0D\\x0Aend\\x09"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7F"},
        {"caf\xc3\xa9 \\ %d", "caf\xc3\xa9 \\ %d"},
    };
    for (const auto& c : cases) EXPECT_EQ(OU_Printable(c.in), c.out) << c.out;
}
