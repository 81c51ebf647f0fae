// Device models of the simulated board, and the table that says which board
// path each of them serves. A path not in the table is a plain file, FIFO or
// socket inside the board directory.
#pragma once

#include "board/board_sim.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qxsim {

struct DeviceRoute {
    std::string_view prefix;  // board path, or its prefix when `isPrefix`
    bool isPrefix;
    board::sim::Factory open;
};

// Factories of the device models.
// inter-CPU driver (icc.cpp)
std::unique_ptr<board::sim::Device> open_icc_device(const std::string& boardPath, const std::string& hostPath,
                                                    int flags);
std::unique_ptr<board::sim::Device> open_icc_netlink(const std::string& boardPath, const std::string& boardDir,
                                                     int flags);
// One text command to the second CPU serving board directory DIR (the
// commands of sim/cpu1/cpu1.h); false when none answers within timeoutMs.
bool icc_control(const std::string& dir, const std::string& command, std::string* reply, int timeoutMs);

// Shared-memory window (shm_window.cpp): "/dev/QX_CC_SHM0" uncached and
// "/dev/QX_CC_SHM1" cached view of the window file the second CPU makes.
std::unique_ptr<board::sim::Device> open_shm_window(const std::string& boardPath, const std::string& hostPath,
                                                    int flags);

// Models register here (sim/devices/devices.cpp).
extern const DeviceRoute kDeviceRoutes[];
extern const size_t kDeviceRouteCount;

// Board timer: "/dev/pftimer" and the timer requests of "/dev/QX_CC_SHM2"
// (board.conf `timer_freq`).
std::unique_ptr<board::sim::Device> open_pftimer(const std::string& boardPath, const std::string& hostPath,
                                                 int flags);
std::unique_ptr<board::sim::Device> open_shm2_timer(const std::string& boardPath, const std::string& hostPath,
                                                    int flags);
// The timer's answer to a request at monotonic time ns (false for a request
// it does not know).
bool board_timer_answer(unsigned long request, uint64_t ns, uint32_t freq, uint32_t* out);

// System manager ("/dev/bsm"): writes through to the board file; a reset
// request (255 at offset 5) resets the board (board_reset, "reset by pid N")
// and ends the process with kSimulatedResetStatus.
inline constexpr int kSimulatedResetStatus = 0;
std::unique_ptr<board::sim::Device> open_system_manager(const std::string& boardPath, const std::string& hostPath,
                                                        int flags);
// A board reset: the NAND chip's power is back (no cut planned), the second
// CPU serving DIR, if one does, starts afresh (its "reset" command), and the
// line "reset by WHO" is appended to DIR/journal/reset. Ending the processes
// of the first CPU is the caller's business (the sandbox of `qx-board run`
// ends what runs in it).
void board_reset(const std::string& dir, const std::string& who);

// The console ("/dev/console", DIR/dev/console or the terminal it links to):
// a stream that every open appends to. The first program of a boot that opens
// it marks the boot with a line "==== board boot N ====" (N: 1 + the resets in
// DIR/journal/reset).
std::unique_ptr<board::sim::Device> open_console(const std::string& boardPath, const std::string& hostPath,
                                                 int flags);

// NAND chip (sim/devices/nand.h): "/dev/mtd_qx" is the whole chip, "/dev/mtdN"
// partition N; other "/dev/mtd..." names (mtdblockN) are plain board files.
std::unique_ptr<board::sim::Device> open_nand(const std::string& boardPath, const std::string& hostPath, int flags);

// I2C buses "/dev/twsi0".."/dev/twsi3" and SPI masters "/dev/spi0".."/dev/spi3"
// (sim/devices/bus_conf.h): the devices board.conf lists on each node.
std::unique_ptr<board::sim::Device> open_twsi(const std::string& boardPath, const std::string& hostPath, int flags);
std::unique_ptr<board::sim::Device> open_spi(const std::string& boardPath, const std::string& hostPath, int flags);

// SATA controller "/dev/satq44" (sim/devices/sata.cpp): a FIFO of queued
// status words, a journal of ready requests (board.conf `sata`, 0 without it).
std::unique_ptr<board::sim::Device> open_sata(const std::string& boardPath, const std::string& hostPath, int flags);

// Optical drive "/dev/scdN" and "/dev/srN" (sim/devices/drive.cpp): the
// drive whose state is in DIR/drive/ (ENOENT without it).
std::unique_ptr<board::sim::Device> open_drive(const std::string& boardPath, const std::string& hostPath, int flags);

}  // namespace qxsim
