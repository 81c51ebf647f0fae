/*
 * Checks the OSAL debug helpers: hex dump layout, log and error line format, the level thresholds
 * that decide whether anything is printed, the cut of long messages, and the assertion check.
 * Output is taken from stdout through googletest's capture functions. LogLevel changes the global
 * threshold for one case and sets it back to 1 afterwards. The failing assertion runs in a forked
 * child whose stdout goes to a pipe, so its abort ends only the child.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Setting the level back to 1 on leaving scope keeps one case's threshold from reaching later
// cases and tests.
struct LogLevel {
    explicit LogLevel(int level) { Util_SetLogLevel(level); }
    ~LogLevel() { Util_SetLogLevel(1); }
};

TEST(Debug, HexDumpLines) {
    // 17 bytes, so dumps of 8, 9 and 17 bytes show how lines break after every eighth byte.
    const uint8_t data[17] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x20, 0x30, 0xab,
                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    struct Case {
        uint32_t level;
        const uint8_t* data;
        uint32_t length;
        const char* want;
    } cases[] = {
        {1, data, 9, "0x00,0x01,0x7f,0x80,0xff,0x10,0x20,0x30,\n0xab,\n"},
        {1, data, 8, "0x00,0x01,0x7f,0x80,0xff,0x10,0x20,0x30,\n"},
        {1, data, 1, "0x00,\n"},
        {0, data + 9, 8, "0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,\n"},
        {1, data, 17,
         "0x00,0x01,0x7f,0x80,0xff,0x10,0x20,0x30,\n0xab,0x01,0x02,0x03,0x04,0x05,0x06,0x07,\n0x08,\n"},
        {1, data, 0, ""},
        {1, nullptr, 4, ""},
        {2, data, 4, ""},  // above the log threshold
    };
    // Each byte prints as 0x and two lowercase hex digits with a comma, a newline follows every
    // eighth byte and a partial last line; zero length, null data, or level 2 at the default
    // threshold of 1 print nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CaptureStdout();
        Util_HexDump("TAG", "func", c.level, c.data, c.length);
        EXPECT_EQ(GetCapturedStdout(), c.want);
    }
}

TEST(Debug, LogLinesAndThresholds) {
    // The function name is padded with spaces to 32 characters inside the brackets.
    const std::string func = "QX_Some_Function                ";  // padded to 32
    struct Case {
        int logLevel;
        bool error;
        uint32_t level;
        std::string want;
    } cases[] = {
        {1, false, 1, "[OSAL- LOG -] - [" + func + "] value 42\n"},
        {1, false, 0, "[OSAL- LOG -] - [" + func + "] value 42\n"},
        {1, false, 2, ""},
        {3, false, 3, "[OSAL- LOG -] - [" + func + "] value 42\n"},
        {1, true, 5, "[OSAL-ERROR-] - [" + func + "] value 42\n"},
        {1, true, 6, ""},
    };
    // At threshold 1, log levels 0 and 1 print and 2 does not; at threshold 3, level 3 prints;
    // errors print at level 5 but not at 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        LogLevel l(c.logLevel);
        CaptureStdout();
        if (c.error) {
            Util_LogError("OSAL", "QX_Some_Function", c.level, "value %d\n", 42);
        } else {
            Util_Log("OSAL", "QX_Some_Function", c.level, "value %d\n", 42);
        }
        EXPECT_EQ(GetCapturedStdout(), c.want);
    }
    // The message is cut to its 1024-byte buffer.
    CaptureStdout();
    Util_Log("T", "f", 1, "%s", std::string(2000, 'x').c_str());
    std::string out = GetCapturedStdout();
    // 15 bytes of "[T- LOG -] - [f", 31 spaces padding "f" to 32, 2 for "] ", then 1023 x's, which
    // is the 1024-byte buffer less its terminator: 1071 in all, with no newline since the message
    // has none.
    EXPECT_EQ(out.size(), std::string("[T- LOG -] - [f").size() + 31 + 2 + 1023);
}

// A true condition returns normally, both through t_Assert directly and through QX_ASSERT.
TEST(Debug, AssertReturnsOnTrue) { t_Assert("file.c", 1, 1); QX_ASSERT(1 + 1 == 2); }

// A false assertion prints its place and ends the process abnormally.
TEST(Debug, AssertStopsTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's stdout goes into the pipe so the parent can read what the assertion prints.
        dup2(fds[1], 1);
        t_Assert("upgrade/online_upgrade.cpp", 1234, 0);
        // Reached only if t_Assert returns; the exit code 0 then fails the SIGABRT check below.
        _exit(0);
    }
    // The parent closes its write end so that read ends once the child has gone.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_EQ(out, "QX_ASSERT at file upgrade/online_upgrade.cpp, line 1234\n");
}

}  // namespace
