#include "sim/tools/lib/board_dir.h"

#include "sim/tools/lib/nand_board.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/cpu1/cpu1.h"

namespace fs = std::filesystem;

namespace qxsim {

namespace {

bool write_file(const fs::path& p, const std::string& text, std::string* err) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        if (err) *err = "cannot write " + p.string();
        return false;
    }
    return true;
}

}  // namespace

bool board_up(const std::string& dir, const BoardConf& overrides, std::string* err) {
    std::error_code ec;
    fs::path d(dir);
    for (const char* sub : {"proc", "dev", "nand", "screen", "journal"}) {
        fs::create_directories(d / sub, ec);
        if (ec) {
            if (err) *err = "cannot create " + (d / sub).string() + ": " + ec.message();
            return false;
        }
    }
    BoardConf conf = BoardConf::defaults();
    for (const auto& [k, v] : overrides.values) conf.set(k, v);
    if (!conf.save(dir)) {
        if (err) *err = "cannot write " + (d / "board.conf").string();
        return false;
    }

    // Kernel revision line and board timer frequency.
    if (!write_file(d / "proc/qx52kt4404",
                    "Linux kernel svn revision: " + conf.get("kernel_revision") + "\n", err) ||
        !write_file(d / "proc/qx52kt4404_timerfreq", conf.get("timer_freq") + "\n", err))
        return false;

    // Board timer nodes (their requests are served by the timer model).
    for (const char* node : {"dev/pftimer", "dev/QX_CC_SHM2"})
        if (!fs::exists(d / node) && !write_file(d / node, "", err)) return false;
    // System manager: a regular file; a reset request lands at offset 5.
    if (!fs::exists(d / "dev/bsm") && !write_file(d / "dev/bsm", std::string(16, '\0'), err)) return false;
    // Where the tool's console goes.
    if (!fs::exists(d / "dev/console", ec) && !fs::is_symlink(d / "dev/console", ec) &&
        !write_file(d / "dev/console", "", err))
        return false;
    // Remote-control key codes.
    if (!fs::exists(d / "dev/tovi") && mkfifo((d / "dev/tovi").c_str(), 0666) != 0) {
        if (err) *err = "cannot make FIFO dev/tovi: " + std::string(strerror(errno));
        return false;
    }

    // SATA controller: a FIFO of queued status words.
    if (conf.get_int("sata", 1) != 0) {
        if (!fs::exists(d / "dev/satq44") && mkfifo((d / "dev/satq44").c_str(), 0666) != 0) {
            if (err) *err = "cannot make FIFO dev/satq44: " + std::string(strerror(errno));
            return false;
        }
    } else {
        fs::remove(d / "dev/satq44", ec);
    }

    // NAND: kernel command line, /proc/mtd and a factory-fresh chip.
    if (!nand_format(dir, conf, err)) return false;

    // Second CPU: start its process.
    if (!cpu1_process_stop(dir, err)) return false;  // one left from an earlier `up`
    // The TV of a board that comes up shows nothing yet.
    for (const char* f : {"screen/tv.png", "screen/tv.txt", "screen/planes.png"}) fs::remove(d / f, ec);
    if (conf.get("cpu1") == "process") {
        Cpu1Options opt;
        opt.firstProcess = static_cast<int>(conf.get_int("icc_first_process", opt.firstProcess));
        opt.journalBlocks = conf.get_int("icc_journal", 1) != 0;
        const char* program = std::getenv("QX_CPU1");
        if (!cpu1_process_start(dir, program && *program ? program : QX_CPU1_PROGRAM, opt, err)) return false;
    }

    return true;
}

bool board_down(const std::string& dir, std::string* err) {
    // Second CPU: stop its process.
    std::string stopErr;
    bool stopped = cpu1_process_stop(dir, &stopErr);

    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
        if (err) *err = "cannot remove " + dir + ": " + ec.message();
        return false;
    }
    if (!stopped && err) *err = stopErr;
    return stopped;
}

}  // namespace qxsim
