// External programs of device control: started from an argument vector,
// reaped, and stopped when they hang.
#include "dc/dc_exec.h"

#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"

TEST(DcExec, StatusOutputAndLimit) {
    qxtest::TempDir tmp;
    const std::string out = tmp.file("out.txt");

    const char* ok[] = {"true", nullptr};
    int st = DC_RunProgram(ok, nullptr);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const char* fails[] = {"false", nullptr};
    st = DC_RunProgram(fails, nullptr);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    const char* missing[] = {"/nonexistent/qx-program", nullptr};
    st = DC_RunProgram(missing, nullptr);
    EXPECT_TRUE(st == -1 || (WIFEXITED(st) && WEXITSTATUS(st) == 127));

    // Arguments stay words: no shell sees them.
    const char* echo[] = {"echo", "a;b", "$(x)", nullptr};
    st = DC_RunProgram(echo, out.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(qxtest::slurp(out), "a;b $(x)\n");

    // A program that hangs is killed at the limit.
    DC_SetProgramTimeLimit(200);
    const char* hang[] = {"sleep", "30", nullptr};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DC_RunProgram(hang, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    DC_SetProgramTimeLimit(120000);
}
