#include "sim/tools/lib/board_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/cpu1/cpu1.h"
#include "sim/devices/bus_conf.h"
#include "sim/tools/lib/board_lock.h"
#include "sim/tools/lib/nand_board.h"

namespace fs = std::filesystem;

namespace qxsim {

namespace {

// What the mark holds.
const char kMarkText[] = "a simulated board made by qx-board up; qx-board down removes this directory\n";

bool write_file(const fs::path& p, const std::string& text, std::string* err) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        if (err) *err = "cannot write " + p.string();
        return false;
    }
    return true;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The names in the directory open as dirFd, "." and ".." left out.
bool entries(int dirFd, std::vector<std::string>* names) {
    const int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    rewinddir(d);
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    closedir(d);
    return true;
}

bool regular_at(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// board.conf and the mark of `up`, in the directory open as dirFd.
bool is_board(int dirFd) {
    if (!regular_at(dirFd, "board.conf") || !regular_at(dirFd, kBoardMark)) return false;
    const int fd = openat(dirFd, kBoardMark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[sizeof kMarkText] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n == static_cast<ssize_t>(sizeof kMarkText - 1) &&
           std::memcmp(buf, kMarkText, sizeof kMarkText - 1) == 0;
}

// Removes what the directory open as dirFd holds, without following links
// and without entering another file system mounted below it.
bool empty_tree_at(int dirFd, const std::string& shown, std::string* err) {
    struct stat top {};
    std::vector<std::string> names;
    if (fstat(dirFd, &top) != 0 || !entries(dirFd, &names)) {
        if (err) *err = errno_text("cannot read " + shown);
        return false;
    }
    bool ok = true;
    for (const auto& name : names) {
        const std::string path = shown + "/" + name;
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != top.st_dev) {
                if (err && ok) *err = path + " is a mount point: left as it is";
                ok = false;
                continue;
            }
            const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (err && ok) *err = errno_text("cannot open " + path);
                ok = false;
                continue;
            }
            const bool emptied = empty_tree_at(sub, path, ok ? err : nullptr);
            close(sub);
            ok = ok && emptied;
            if (!emptied) continue;
            flags = AT_REMOVEDIR;
        }
        if (unlinkat(dirFd, name.c_str(), flags) != 0 && errno != ENOENT) {
            if (err && ok) *err = errno_text("cannot remove " + path);
            ok = false;
        }
    }
    return ok;
}

// Removes the directory `path`, open as dirFd: its contents, then itself
// while the name still leads to it.
bool remove_dir_at(int dirFd, const std::string& path, std::string* err) {
    if (!empty_tree_at(dirFd, path, err)) return false;
    struct stat held {};
    struct stat named {};
    if (fstat(dirFd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && rmdir(path.c_str()) != 0) {
        if (err) *err = errno_text("cannot remove " + path);
        return false;
    }
    return true;
}

// Waits until the board's lock is ours: what a `qx-board run` runs for the
// board is ended first (its sandbox's PID 1 ends everything in it, then the
// run returns), an `up` or `down` under way is waited for. -1 with a message
// when the holder does not let go.
int take_board(int dirFd, const std::string& dir, std::string* err) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    pid_t sandbox = 0;
    for (;;) {
        bool busy = false;
        const int lock = board_lock(dirFd, &busy, err);
        if (lock >= 0 || !busy) return lock;
        const auto waited = Clock::now() - start;
        if (waited > std::chrono::seconds(30)) {
            if (err)
                *err = sandbox ? "the board's sandbox (pid " + std::to_string(sandbox) + ") did not end"
                               : dir + " is held by another qx-board (up, run or down) that does not let go";
            return -1;
        }
        // A sandbox being started has no record yet: it is ended once it has.
        if (const pid_t pid = board_sandbox_at(dirFd)) {
            sandbox = pid;
            // Again and again: a PID 1 that has not yet set up its handling
            // ignores the signal. It ends everything in the sandbox; SIGKILL
            // is the last resort.
            kill(pid, waited < std::chrono::seconds(10) ? SIGTERM : SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

enum class Kind { number, flag, choice, i2c, spi };

struct Setting {
    std::string key;
    Kind kind;
    std::vector<std::string> choices = {};
};

// Settings whose values are checked; other keys of the defaults take any one
// line (the NAND's are checked when its chip is formatted).
std::vector<Setting> checked_settings() {
    std::vector<Setting> s = {
        {"cpu1", Kind::choice, {"process", "none"}},
        {"lan", Kind::choice, {"dhcp", "none"}},
        {"gfx_poll_ms", Kind::number},
    };
    for (const char* k : {"timer_freq", "icc_first_process", "shm_size", "shm_phys_uncached",
                          "shm_phys_cached", "nand_page_size", "nand_pages_per_block", "nand_chip_size",
                          "nand_oob_size", "ddr_type", "ddr_channels", "cpu_type", "run_linger"})
        s.push_back({k, Kind::number});
    for (const char* k : {"icc_journal", "shm_driver_answers", "shm_strict_cache", "nand_whole_chip", "sata"})
        s.push_back({k, Kind::flag});
    for (int node = 0; node < bus::kNodes; ++node) {
        s.push_back({bus::list_key(false, node), Kind::i2c});
        s.push_back({bus::list_key(true, node), Kind::spi});
    }
    return s;
}

std::string joined(const std::vector<std::string>& words, const char* between = ", ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : between) + w;
    return out;
}

}  // namespace

std::vector<std::string> board_setting_keys() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : BoardConf::defaults().values) keys.push_back(k);
    for (const auto& s : checked_settings()) keys.push_back(s.key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool board_setting_check(const std::string& key, const std::string& value, std::string* err) {
    const std::vector<std::string> keys = board_setting_keys();
    if (!std::binary_search(keys.begin(), keys.end(), key)) {
        if (err) *err = "unknown key '" + key + "' (known keys: " + joined(keys) + ")";
        return false;
    }
    const std::string said = key + "=" + value + ": ";
    // board.conf holds a value on one line, and '#' starts a comment there.
    if (value.find_first_of("#\n\r") != std::string::npos) {
        if (err) *err = said + "a value is one line without '#'";
        return false;
    }
    const auto all = checked_settings();
    const auto s = std::find_if(all.begin(), all.end(), [&](const Setting& x) { return x.key == key; });
    if (s == all.end()) return true;
    std::string why;
    bool ok = true;
    switch (s->kind) {
        case Kind::number: {
            char* end = nullptr;
            errno = 0;
            ok = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) &&
                 (std::strtoll(value.c_str(), &end, 0), errno == 0 && *end == '\0');
            why = key + " takes a number (decimal, or hex with 0x)";
            break;
        }
        case Kind::flag:
            ok = value == "0" || value == "1";
            why = key + " takes 0 or 1";
            break;
        case Kind::choice:
            ok = std::find(s->choices.begin(), s->choices.end(), value) != s->choices.end();
            why = key + " takes " + joined(s->choices, " or ");
            break;
        case Kind::i2c: {
            std::vector<bus::I2cDevice> devs;
            ok = bus::parse_i2c_list(value, &devs, &why);
            break;
        }
        case Kind::spi: {
            std::vector<bus::SpiDevice> devs;
            ok = bus::parse_spi_list(value, &devs, &why);
            break;
        }
    }
    if (!ok && err) *err = said + why;
    return ok;
}

namespace {

// Everything of a board in directory `d`, which holds nothing but its mark
// and lock yet.
bool make_board(const fs::path& d, const BoardConf& overrides, std::string* err) {
    const std::string dir = d.string();
    std::error_code ec;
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
    if (!write_file(d / "proc/qx52kt4404", "Linux kernel svn revision: " + conf.get("kernel_revision") + "\n",
                    err) ||
        !write_file(d / "proc/qx52kt4404_timerfreq", conf.get("timer_freq") + "\n", err))
        return false;

    // Board timer nodes (their requests are served by the timer model).
    for (const char* node : {"dev/pftimer", "dev/QX_CC_SHM2"})
        if (!write_file(d / node, "", err)) return false;
    // System manager: a regular file; a reset request lands at offset 5.
    if (!write_file(d / "dev/bsm", std::string(16, '\0'), err)) return false;
    // Where the tool's console goes.
    if (!write_file(d / "dev/console", "", err)) return false;
    // Remote-control key codes.
    if (mkfifo((d / "dev/tovi").c_str(), 0666) != 0) {
        if (err) *err = errno_text("cannot make FIFO dev/tovi");
        return false;
    }
    // SATA controller: a FIFO of queued status words.
    if (conf.get_int("sata", 1) != 0 && mkfifo((d / "dev/satq44").c_str(), 0666) != 0) {
        if (err) *err = errno_text("cannot make FIFO dev/satq44");
        return false;
    }

    // NAND: kernel command line, /proc/mtd and a factory-fresh chip.
    if (!nand_format(dir, conf, err)) return false;

    // Second CPU: start its process.
    if (conf.get("cpu1") == "process") {
        Cpu1Options opt;
        opt.firstProcess = static_cast<int>(conf.get_int("icc_first_process", opt.firstProcess));
        opt.journalBlocks = conf.get_int("icc_journal", 1) != 0;
        const char* program = std::getenv("QX_CPU1");
        if (!cpu1_process_start(dir, program && *program ? program : QX_CPU1_PROGRAM, opt, err)) return false;
    }
    return true;
}

}  // namespace

bool board_up(const std::string& dir, const BoardConf& overrides, std::string* err) {
    struct stat st {};
    bool made = false;
    if (stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        if (errno != ENOENT || !fs::create_directories(dir, ec)) {
            if (err)
                *err = "cannot create " + dir +
                       (ec ? ": " + ec.message() : ": " + std::string(std::strerror(errno)));
            return false;
        }
        made = true;
    } else if (!S_ISDIR(st.st_mode)) {
        if (err) *err = dir + " is not a directory";
        return false;
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (err) *err = errno_text("cannot open " + dir);
        return false;
    }
    // Looked at before anything is written, then again under the lock (the
    // lock file alone is no content).
    auto refused = [&] {
        std::vector<std::string> names;
        if (!entries(dirFd, &names)) {
            if (err) *err = errno_text("cannot read " + dir);
            return true;
        }
        if (is_board(dirFd)) {
            if (err)
                *err = dir + " is a board that is up already; nothing changed (qx-board down takes it down)";
            return true;
        }
        names.erase(std::remove(names.begin(), names.end(), std::string(kBoardLockFile)), names.end());
        if (!names.empty()) {
            if (err)
                *err = dir + " is not empty and not a board: a board is made in a new or empty directory";
            return true;
        }
        return false;
    };
    bool busy = false;
    int lock = -1;
    if (refused() || (lock = board_lock(dirFd, &busy, err)) < 0 || refused()) {
        if (busy && err) *err = dir + " is being made or taken down by another qx-board";
        if (lock >= 0) close(lock);
        close(dirFd);
        return false;
    }
    // The mark first: a board that is half made can be taken down.
    bool ok = write_file(fs::path(dir) / kBoardMark, kMarkText, err) && make_board(dir, overrides, err);
    if (!ok) {
        // What was made goes: the directory is as it was found.
        cpu1_process_stop(dir, nullptr);
        if (empty_tree_at(dirFd, dir, nullptr) && made) rmdir(dir.c_str());
    }
    close(lock);
    close(dirFd);
    return ok;
}

bool board_down(const std::string& dir, std::string* err) {
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) {
        if (err) *err = errno_text("no board directory " + dir);
        return false;
    }
    const std::string path = real;
    const int dirFd = open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        if (err) *err = errno_text("no board directory " + dir);
        return false;
    }
    const std::string notBoard = dir + " is not a board made by qx-board up (it has no board.conf and " +
                                 kBoardMark + "): nothing removed";
    if (!is_board(dirFd)) {
        if (err) *err = notBoard;
        close(dirFd);
        return false;
    }
    const int lock = take_board(dirFd, dir, err);
    bool ok = lock >= 0;
    if (ok && !is_board(dirFd)) {  // taken down meanwhile
        if (err) *err = notBoard;
        ok = false;
    }
    if (ok) {
        // Second CPU: stop its process.
        std::string stopErr;
        const bool stopped = cpu1_process_stop(path, &stopErr);
        ok = remove_dir_at(dirFd, path, err);
        if (ok && !stopped) {
            if (err) *err = stopErr;
            ok = false;
        }
    }
    if (lock >= 0) close(lock);
    close(dirFd);
    return ok;
}

}  // namespace qxsim
