// The board's own /proc files as the OS layer reads them at its start (the
// first byte chooses): 0 the chip file "/proc/qx52kt4404" and its kernel
// revision line, 1 the board timer's frequency "/proc/qx52kt4404_timerfreq"
// with the tick fractions made from it. The rest is the file, on a simulated
// board of the harness's own.
#include <cstdio>
#include <string>

#include "common/quiet.h"
#include "common/memory_board.h"
#include "osal/osal_internal.h"
#include "osal/qx_osal.h"
#include "osal/systimer_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // the timer's start prints the frequency
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qxtest::TempBoard& board = qxfuzz::memory_board();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool timer = data[0] & 1;
    const std::string file = board.file(timer ? "proc/qx52kt4404_timerfreq" : "proc/qx52kt4404");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    if (!timer) {
        if (qx::osal::read_kernel_revision() < 0) __builtin_trap();  // the file is there
        return 0;
    }
    if (QX_OSAL_SysTimer_Open() != QX_OK) return 0;
    const qx::osal::SysTimerInfo i = qx::osal::systimer_info();
    // A tick is never longer than a second: a frequency of 0 is not taken.
    if (i.freq == 0 || i.Nm > 1000 || i.Nn > 1000000000u || i.Fn >= 1u << 31 || i.Fm >= 1u << 31) __builtin_trap();
    QX_OSAL_SysTimer_Close();
    return 0;
}
