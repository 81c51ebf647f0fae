/*
 * Tests the start and stop of the OS layer and its system timer against a temporary simulated
 * board. Init and Exit are counted: only the first Init runs the start steps and prints the
 * revision, init and clock lines, and only the Exit that brings the count back to 0 stops them and
 * prints the exit line. Injected step faults and removed device nodes check that a failed start or
 * stop still leaves nothing running and that the next Init starts afresh. The timer tests read the
 * frequency file, check the values systimer_info reports for each frequency, and compare the
 * simulated counters and the time request's words with the monotonic clock and with the board
 * model at chosen instants.
 */
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "board/board.h"
#include "osal/osal_internal.h"
#include "osal/qx_osal.h"
#include "osal/systimer_internal.h"
#include "sim/devices/devices.h"
#include "support/board_fixture.h"

namespace {

using qx::osal::systimer_info;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Output is compared byte for byte, so these lines must match the layer's prints exactly, newline
// included.
const char kExpectedRevision[] = "linux_version_check - app is running on an expected linux kernel revision 5940\n";
const char kInitLine[] = "<<<<< CPU-0 OSAL Init\n";
const char kExitLine[] = "<<<<< CPU-0 OSAL Exit\n";
const char kClock75[] = "SYSTEM TIMER CLOCK = 75000000 Hz (cfgClk)\n";

// Truncates, so writing "" recreates a removed node as an empty file.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// The layer counts as running only if a trivial task can be created and joined and the system
// timer is open; a refused create answers false at once.
bool layer_up() {
    QX_OSAL_Task t = nullptr;
    if (QX_OSAL_Task_Create(&t, [](void*) -> void* { return nullptr; }, nullptr) != QX_OK) return false;
    return QX_OSAL_Task_Join(&t) == QX_OK && systimer_info().open;
}

// Clears injected faults when a loop pass ends, including an early return from a failed ASSERT, so
// later cases and tests start without faults.
struct FaultsCleared {
    ~FaultsCleared() { qx::osal::clear_step_faults(); }
};

TEST(OsalStart, OnlyTheFirstInitAndTheLastExitWork) {
    qxtest::TempBoard board;
    CaptureStdout();
    ASSERT_EQ(QX_OSAL_Init(), QX_OK);
    EXPECT_EQ(GetCapturedStdout(), std::string(kExpectedRevision) + kInitLine + kClock75);
    EXPECT_TRUE(layer_up());

    // A second Init only raises the count: no output and no steps run again.
    CaptureStdout();
    EXPECT_EQ(QX_OSAL_Init(), QX_OK);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(qx::osal::start_count(), 2);

    // This Exit takes the count from 2 to 1, so the layer stays up and prints nothing.
    CaptureStdout();
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(layer_up());

    CaptureStdout();
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
    EXPECT_EQ(GetCapturedStdout(), kExitLine);
    EXPECT_FALSE(layer_up());
    EXPECT_EQ(qx::osal::start_count(), 0);

    // An Exit without Init leaves the count alone, so the next Init starts.
    EXPECT_EQ(QX_OSAL_Exit(), QX_ERR_NOT_READY);
    EXPECT_EQ(qx::osal::start_count(), 0);
}

// A failed start undoes what it started and leaves the count at 0, so the
// next Init starts afresh.
TEST(OsalStart, FailedInitUndoesItsSteps) {
    struct Case {
        const char* what;
        const char* faultStep;    // step made to fail, or null
        const char* missingNode;  // board node removed, or null
        QX_Status want;
    } cases[] = {
        {"board timer fails", "board timer", nullptr, QX_ERR_FAILED},
        {"task list fails", "task list", nullptr, QX_ERR_NO_MEMORY},
        {"no /dev/pftimer", nullptr, "dev/pftimer", QX_ERR_DEVICE_OPEN},
        {"no /dev/QX_CC_SHM2", nullptr, "dev/QX_CC_SHM2", QX_ERR_DEVICE_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultsCleared cleanup;
        qxtest::TempBoard board;
        if (c.faultStep) {
            // As both tests use it, the second status is what the step returns when started and
            // the third what it returns when stopped; here the start fails with the case's status.
            ASSERT_TRUE(qx::osal::set_step_fault(c.faultStep, c.want, QX_OK));
        }
        // Without the device node its open fails during Init with QX_ERR_DEVICE_OPEN.
        if (c.missingNode) std::filesystem::remove(board.file(c.missingNode));

        CaptureStdout();
        EXPECT_EQ(QX_OSAL_Init(), c.want);
        // The failed start's output is discarded; only its result and what it leaves behind are
        // checked.
        GetCapturedStdout();
        EXPECT_EQ(qx::osal::start_count(), 0);
        EXPECT_FALSE(layer_up());
        // Close answers QX_ERR_NOT_READY only when the timer is already closed.
        EXPECT_EQ(QX_OSAL_SysTimer_Close(), QX_ERR_NOT_READY);  // not left open

        qx::osal::clear_step_faults();
        // Recreating the node empty is enough for the retry to open it.
        if (c.missingNode) write_file(board.file(c.missingNode), "");
        CaptureStdout();
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        EXPECT_NE(GetCapturedStdout().find(kInitLine), std::string::npos);
        EXPECT_TRUE(layer_up());
        CaptureStdout();
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
        GetCapturedStdout();
    }
    // An unknown step name is refused with false.
    EXPECT_FALSE(qx::osal::set_step_fault("no such step", QX_ERR_FAILED, QX_OK));
}

// Exit stops every started step even when one fails, and returns the first
// error in stop order (last started first).
TEST(OsalStart, ExitStopsEveryStepAndReturnsTheFirstError) {
    // With one stop failing, its error is returned; with both failing, the task list's
    // QX_ERR_FAILED wins over the timer's QX_ERR_TIMEOUT because the task list is stopped before
    // the board timer.
    struct Case {
        QX_Status timerFault;
        QX_Status taskListFault;
        QX_Status want;
    } cases[] = {
        {QX_OK, QX_ERR_FAILED, QX_ERR_FAILED},
        {QX_ERR_TIMEOUT, QX_OK, QX_ERR_TIMEOUT},
        {QX_ERR_TIMEOUT, QX_ERR_FAILED, QX_ERR_FAILED},
    };
    // One board serves all cases, since each pass ends with the count back at 0.
    qxtest::TempBoard board;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.want);
        FaultsCleared cleanup;
        // Starts succeed here; only the stop results are injected.
        ASSERT_TRUE(qx::osal::set_step_fault("board timer", QX_OK, c.timerFault));
        ASSERT_TRUE(qx::osal::set_step_fault("task list", QX_OK, c.taskListFault));
        CaptureStdout();
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        EXPECT_EQ(QX_OSAL_Exit(), c.want);
        GetCapturedStdout();
        EXPECT_EQ(qx::osal::start_count(), 0);
        EXPECT_FALSE(layer_up());
        // The timer ends closed even when its own stop or another step's stop failed.
        EXPECT_FALSE(systimer_info().open);
    }
}

// Tasks nobody joined are let go by the last Exit.
TEST(OsalStart, ExitReleasesRemainingTasks) {
    qxtest::TempBoard board;
    CaptureStdout();
    ASSERT_EQ(QX_OSAL_Init(), QX_OK);
    QX_OSAL_Task t = nullptr;
    // A task with a 4-message queue and one message still queued when the layer stops; nothing
    // joins it before Exit.
    ASSERT_EQ(QX_OSAL_Task_CreateWithQueue(&t, [](void*) -> void* { return nullptr; }, nullptr, 4), QX_OK);
    QX_OSAL_Msg m{1, 2, 3};
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&t, &m), QX_OK);
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
    GetCapturedStdout();
    // The last Exit let the task go, so its handle is refused afterwards.
    EXPECT_EQ(QX_OSAL_Task_Join(&t), QX_ERR_BAD_ARGUMENT);
}

// Lines of the revision file are read at most 80 bytes at a time; the first line holding the key
// decides, and the number is taken after the last colon. A key starting at byte 90 lies wholly
// within bytes 80 to 159 and is found, while one starting at byte 70 is split at byte 80 and
// missed, giving the revision 0 message, as do a file without the key and an empty file. A missing
// file gives the two-line message asking for a manual check.
TEST(OsalStart, KernelRevisionMessages) {
    const std::string mismatch0 =
        "linux_version_check - app expects linux kernel revision 5940, but current revision is 0\n";
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::string want;
    } cases[] = {
        {"expected", "Linux kernel svn revision: 5940\n", kExpectedRevision},
        {"other revision", "Linux kernel svn revision: 6001\n",
         "linux_version_check - app expects linux kernel revision 5940, but current revision is 6001\n"},
        {"after other lines", "Board: qx52kt4404\nBuilt: 12:30\nLinux kernel svn revision: 5940\n",
         kExpectedRevision},
        {"number after the last colon", "Linux kernel svn revision: r1:5940\n", kExpectedRevision},
        {"first matching line wins", "Linux kernel svn revision: 5940\nLinux kernel svn revision: 1\n",
         kExpectedRevision},
        {"no such line", "Linux version 2.6.22\n", mismatch0},
        {"empty", "", mismatch0},
        {"key within the second 80 bytes", std::string(90, 'x') + "Linux kernel svn revision: 5940\n",
         kExpectedRevision},
        {"key cut by the 80-byte line limit", std::string(70, 'x') + "Linux kernel svn revision: 5940\n", mismatch0},
        {"missing file", std::nullopt,
         "linux_version_check - failed to open /proc/qx52kt4404\n"
         "linux_version_check - app expects linux kernel revision 5940, please manually check current "
         "revision\n"},
    };
    qxtest::TempBoard board;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no revision file; the missing-file case just leaves it absent.
        std::filesystem::remove(board.file("proc/qx52kt4404"));
        if (c.file) write_file(board.file("proc/qx52kt4404"), *c.file);
        CaptureStdout();
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        ASSERT_EQ(QX_OSAL_Exit(), QX_OK);
        // The revision check does not fail Init; only its message changes, and the rest of the
        // start and stop output follows unchanged.
        EXPECT_EQ(GetCapturedStdout(), c.want + kInitLine + kClock75 + kExitLine);
    }
}

// A valid frequency, with or without a trailing newline, is used and marked cfgClk; 0, a missing
// file, text, and a number beyond 32 bits all fall back to 75000000 Hz marked Default, with the
// same derived values as the valid 75000000 case.
TEST(SysTimer, FrequencyAndFractions) {
    struct Case {
        std::optional<std::string> file;
        std::string message;
        uint32_t freq, Nn, Fn, Nm, Fm;
    } cases[] = {
        {"75000000\n", "SYSTEM TIMER CLOCK = 75000000 Hz (cfgClk)\n", 75000000, 13, 715827882, 0, 28633},
        {"27000000", "SYSTEM TIMER CLOCK = 27000000 Hz (cfgClk)\n", 27000000, 37, 79536431, 0, 79536},
        {"1\n", "SYSTEM TIMER CLOCK = 1 Hz (cfgClk)\n", 1, 1000000000, 0, 1000, 0},
        {"0\n", "SYSTEM TIMER CLOCK = 75000000 Hz (Default)\n", 75000000, 13, 715827882, 0, 28633},
        {std::nullopt, "SYSTEM TIMER CLOCK = 75000000 Hz (Default)\n", 75000000, 13, 715827882, 0, 28633},
        {"fast\n", "SYSTEM TIMER CLOCK = 75000000 Hz (Default)\n", 75000000, 13, 715827882, 0, 28633},
        {"99999999999\n", "SYSTEM TIMER CLOCK = 75000000 Hz (Default)\n", 75000000, 13, 715827882, 0, 28633},
    };
    qxtest::TempBoard board;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove(board.file("proc/qx52kt4404_timerfreq"));
        if (c.file) write_file(board.file("proc/qx52kt4404_timerfreq"), *c.file);
        CaptureStdout();
        ASSERT_EQ(QX_OSAL_SysTimer_Open(), QX_OK);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        auto i = systimer_info();
        EXPECT_TRUE(i.open);
        EXPECT_EQ(i.freq, c.freq);
        EXPECT_EQ(i.Nn, c.Nn);
        EXPECT_EQ(i.Fn, c.Fn);
        EXPECT_EQ(i.Nm, c.Nm);
        EXPECT_EQ(i.Fm, c.Fm);
        EXPECT_EQ(QX_OSAL_SysTimer_Close(), QX_OK);
        // Close zeroes the reported frequency.
        EXPECT_EQ(systimer_info().freq, 0u);
    }
    // Once closed, a second Close and a device request report not ready, and the tick and stamp
    // reads give 0.
    EXPECT_EQ(QX_OSAL_SysTimer_Close(), QX_ERR_NOT_READY);
    EXPECT_EQ(QX_OSAL_SysTimer_GetTicks(), 0u);
    EXPECT_EQ(QX_OSAL_SysTimer_GetStamp(), 0u);
    uint32_t w[3];
    EXPECT_EQ(qx::osal::systimer_request(qx::osal::SysTimerDevice::Shm2, qx::osal::kShm2GetTime, w),
              QX_ERR_NOT_READY);
}

// CLOCK_MONOTONIC in nanoseconds, the clock the simulated counters are checked against.
uint64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The simulated counters are complemented down-counters that advance at the
// board's configured frequency; the time request gives seconds and two words
// whose difference is the ticks within the second.
TEST(SysTimer, SimulatedCountersFollowTheBoardFrequency) {
    for (uint32_t freq : {1000000u, 75000000u, 4000000000u}) {
        SCOPED_TRACE(freq);
        qxsim::BoardConf conf;
        // The board configuration sets the counter frequency that Open then reads back; 4000000000
        // still fits in 32 bits.
        conf.set("timer_freq", std::to_string(freq));
        qxtest::TempBoard board(conf);
        CaptureStdout();
        ASSERT_EQ(QX_OSAL_SysTimer_Open(), QX_OK);
        GetCapturedStdout();
        ASSERT_EQ(systimer_info().freq, freq);
        const double perNs = freq / 1e9;

        // Each counter read is bracketed by two clock reads, so the true interval lies between c1a
        // - c0b and c1b - c0a; the tick difference must fall between those times the rate, within
        // one tick.
        uint64_t c0a = mono_ns();
        uint32_t t0 = QX_OSAL_SysTimer_GetTicks();
        uint64_t c0b = mono_ns();
        QX_OSAL_Task_Sleep(20);
        uint64_t c1a = mono_ns();
        uint32_t stamp = QX_OSAL_SysTimer_GetStamp();
        uint32_t t1 = QX_OSAL_SysTimer_GetTicks();
        uint64_t c1b = mono_ns();
        // Unsigned 32-bit subtraction gives the right difference even if the counter wrapped
        // between the reads.
        const uint64_t advanced = uint32_t(t1 - t0);
        if (freq <= 75000000u) {  // no 32-bit wrap within the sample
            EXPECT_GE(double(advanced) + 1, double(c1a - c0b) * perNs);
            EXPECT_LE(double(advanced), double(c1b - c0a) * perNs + 1);
        }
        // The stamp, read between t0 and t1, must lie between them on the same counter.
        EXPECT_LE(uint32_t(stamp - t0), uint32_t(t1 - t0));  // the stamp counter is the same clock

        uint32_t w[3];
        for (int i = 0; i < 2000; ++i) {
            uint64_t before = mono_ns();
            ASSERT_EQ(qx::osal::systimer_request(qx::osal::SysTimerDevice::Shm2, qx::osal::kShm2GetTime, w),
                      QX_OK);
            uint64_t after = mono_ns();
            uint64_t secs = w[0];
            // Plain case: w[1] = 10 and w[2] = 4 give 6 ticks; wrapped case: w[1] = 2 and w[2] =
            // 0xFFFFFFFE give 2 - 0xFFFFFFFE - 1 = 3 modulo 2^32.
            uint32_t ticks = w[2] < w[1] ? w[1] - w[2] : w[1] - w[2] - 1;
            // ticks can reach a whole second; that second is then carried into secs.
            if (ticks >= freq) {
                ++secs;
                ticks -= freq;
            }
            ASSERT_LT(ticks, freq);
            // B is the counter word of the same instant: seconds x f + ticks.
            ASSERT_EQ(uint32_t(secs * freq + ticks), uint32_t(~w[2])) << i;
            // The conversion rounds down, so the instant may trail the earlier clock read by under
            // one tick period, hence the allowance of one tick plus 1 ns, but it can never pass
            // the later read.
            uint64_t ns = secs * 1000000000u + uint64_t(ticks) * 1000000000u / freq;
            ASSERT_GE(ns + 1000000000u / freq + 1, before) << i;
            ASSERT_LE(ns, after) << i;
        }
        int fd = board::open("/dev/pftimer", 2);
        ASSERT_GE(fd, 0);
        // An unknown request code is refused with a negative return.
        EXPECT_LT(board::ioctl(fd, 0x1234, w), 0);
        board::close(fd);
        EXPECT_EQ(QX_OSAL_SysTimer_Close(), QX_OK);
    }
}

// The timer model at chosen instants: the time words convert back to the
// exact instant (both the plain and the wrapped difference of A and B occur),
// and B and the counter words are the complemented tick count.
TEST(SysTimer, ModelWordsAtChosenInstants) {
    // Counts which branch of the ticks formula ran; both must occur so neither goes untested.
    int plain = 0, wrapped = 0;
    for (uint32_t freq : {1000000u, 27000000u, 75000000u, 4000000000u}) {
        for (uint64_t s = 0; s < 5000; ++s) {
            for (uint64_t sub : {0ull, 1ull, 500000000ull, 999999999ull}) {
                // At 75000000 Hz, s = 1 and sub = 500000000 give total = 75000000 + 37500000 =
                // 112500000 ticks.
                const uint64_t ns = s * 1000000000u + sub;
                const uint64_t total = s * freq + sub * freq / 1000000000u;
                uint32_t w[3] = {}, counter = 0, stamp[2] = {};
                ASSERT_TRUE(qxsim::board_timer_answer(0x1F10, ns, freq, w));
                ASSERT_TRUE(qxsim::board_timer_answer(0x1000, ns, freq, &counter));
                // The stamp words hold the complemented high then low 32 bits of the tick count;
                // at 4000000000 Hz the count passes 32 bits after just over a second, so the high
                // word is tested too.
                ASSERT_TRUE(qxsim::board_timer_answer(0x1F07, ns, freq, stamp));
                ASSERT_EQ(~counter, uint32_t(total));
                ASSERT_EQ(~stamp[1], uint32_t(total));
                ASSERT_EQ(~stamp[0], uint32_t(total >> 32));
                ASSERT_EQ(w[2], counter);
                uint64_t secs = w[0];
                uint32_t ticks;
                if (w[2] < w[1]) {
                    ticks = w[1] - w[2];
                    ++plain;
                } else {
                    ticks = w[1] - w[2] - 1;
                    ++wrapped;
                }
                if (ticks >= freq) {
                    ++secs;
                    ticks -= freq;
                }
                ASSERT_EQ(secs, s) << freq << " " << ns;
                // Ticks within the second are floored the same way as total, so the conversion
                // back must be exact.
                ASSERT_EQ(ticks, uint32_t(sub * freq / 1000000000u)) << freq << " " << ns;
            }
        }
    }
    EXPECT_GT(plain, 0);
    EXPECT_GT(wrapped, 0);
    uint32_t w[3];
    // For an unknown request code the model answers false.
    EXPECT_FALSE(qxsim::board_timer_answer(0x1234, 1, 75000000u, w));
}

}  // namespace
