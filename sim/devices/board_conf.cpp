#include "sim/devices/board_conf.h"

#include <cstdlib>
#include <fstream>

namespace qxsim {

namespace {
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::string BoardConf::get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

int64_t BoardConf::get_int(const std::string& key, int64_t fallback) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    return (end && *end == '\0') ? v : fallback;
}

BoardConf BoardConf::defaults() {
    BoardConf c;
    // Kernel and board timer.
    c.set("kernel_revision", "5940");
    c.set("timer_freq", "75000000");
    // The second CPU: "process" (qx-cpu1, as `qx-board up` makes it) or "none"
    // (a test starts it in-process when it needs one); the first process id
    // its driver hands out; a journal line per inter-CPU block.
    c.set("cpu1", "none");
    c.set("icc_first_process", "3");
    c.set("icc_journal", "1");
    // Shared-memory window (sim/devices/shm_window.cpp): its size and the
    // physical bases of the two views the driver reports; 0 in
    // shm_driver_answers refuses those requests; 1 in shm_strict_cache keeps
    // the cached view apart from the window except through cache requests.
    c.set("shm_size", "0x2000000");
    c.set("shm_phys_uncached", "0x52000000");
    c.set("shm_phys_cached", "0x12000000");
    c.set("shm_driver_answers", "1");
    c.set("shm_strict_cache", "0");
    // NAND chip (sim/tools/lib/nand_board.h): 2048-byte pages, 128 KiB erase
    // blocks, 8 MiB; the partitions the upgrade needs, copies A and B of
    // "rootfs" and "system" in partitions NAME_a and NAME_b.
    c.set("nand_page_size", "2048");
    c.set("nand_pages_per_block", "64");
    c.set("nand_chip_size", "0x800000");
    c.set("nand_oob_size", "0");  // page size / 32
    c.set("nand_whole_chip", "1");
    c.set("nand_bad_blocks", "");
    c.set("mtdparts",
          "qx_nand:1M(bootloader),512K(sysconf),1M(rootfs_a),1M(rootfs_b),1536K(system_a),1536K(system_b),-(data)");
    c.set("localstorage_part", "");
    c.set("kernel_cmdline", "console=ttyS0,115200 root=/dev/mtdblock2 rootfstype=yaffs2");
    c.set("ddr_type", "2");
    c.set("ddr_channels", "1");
    c.set("cpu_type", "0x44");
    c.set("factory_version", "1.0");
    // I2C buses and SPI masters (sim/devices/bus_conf.h): the board's three
    // register devices on "/dev/twsi0" and three serial flashes on "/dev/spi1".
    c.set("twsi0_devices", "regs8@0x20, regs8@0x18, regs8@0x11");
    c.set("twsi1_devices", "");
    c.set("twsi2_devices", "");
    c.set("twsi3_devices", "");
    c.set("spi0_devices", "");
    c.set("spi1_devices", "flash@0, flash@1, flash@2");
    c.set("spi2_devices", "");
    c.set("spi3_devices", "");
    // SATA controller "/dev/satq44" (sim/devices/sata.cpp): 1 the board has
    // one, 0 the node is missing.
    c.set("sata", "1");
    // qx-board run: what the command leaves running goes on for at most this
    // many seconds after it (or until the board resets).
    c.set("run_linger", "1800");
    // Further defaults are added by the device models that read them.
    return c;
}

BoardConf BoardConf::load(const std::string& boardDir) {
    BoardConf c = defaults();
    std::ifstream in(boardDir + "/board.conf");
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = trim(line.substr(0, eq));
        if (!k.empty()) c.values[k] = trim(line.substr(eq + 1));
    }
    return c;
}

bool BoardConf::save(const std::string& boardDir) const {
    std::ofstream out(boardDir + "/board.conf", std::ios::trunc);
    if (!out) return false;
    out << "# simulated board\n";
    for (const auto& [k, v] : values) out << k << " = " << v << "\n";
    return static_cast<bool>(out.flush());
}

}  // namespace qxsim
