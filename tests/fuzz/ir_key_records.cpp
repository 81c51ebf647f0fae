// What the remote control's FIFO "/dev/tovi" holds, read as the key loop reads
// it: 4-byte little-endian key records, the last one possibly cut short.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "common/quiet.h"
#include "common/memory_board.h"
#include "frontend/ir_keys.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // a short record is logged
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int writer = [] {
        const qxtest::TempBoard& board = qxfuzz::memory_board();  // before the remote is opened on it
        g_keyLoopTimes.pass = 0;
        g_keyLoopTimes.wakeup = 0;
        if (OpenIR() != QX_OK) return -1;
        return ::open(board.file("dev/tovi").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }();
    if (writer < 0) return 0;
    if (size > 4096) size = 4096;  // well within what the FIFO holds
    if (size && write(writer, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    size_t keys = 0, shortReads = 0;
    for (int left = 0; ioctl(writer, FIONREAD, &left) == 0 && left > 0;) {
        uint32_t code = 0;
        if (!ReadIRKey(&code)) {
            ++shortReads;
            continue;
        }
        const uint8_t* r = data + 4 * keys++;
        if (code != (r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24)) __builtin_trap();
    }
    if (keys != size / 4 || shortReads != (size % 4 ? 1u : 0u)) __builtin_trap();
    return 0;
}
