// The board's console ("/dev/console"): a stream. Every open appends, so that a
// run never writes over what an earlier one left; the first program of a boot
// that opens it puts a line in front of the boot's output.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "sim/devices/devices.h"

namespace qxsim {

namespace {

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, static_cast<size_t>(n));
    return s;
}

// The boot the board is in: 1, and one more after every reset.
unsigned current_boot(const std::string& dir) {
    int fd = ::open((dir + "/journal/reset").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    std::string lines = read_all(fd);
    ::close(fd);
    return 1 + static_cast<unsigned>(std::count(lines.begin(), lines.end(), '\n'));
}

// DIR/journal/console-boot holds the last boot marked; its lock keeps two
// programs of one boot from both marking it.
void mark_boot(const std::string& dir, int console) {
    int state = ::open((dir + "/journal/console-boot").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (state < 0) return;
    if (::flock(state, LOCK_EX) == 0) {
        const unsigned marked = static_cast<unsigned>(std::strtoul(read_all(state).c_str(), nullptr, 10));
        const unsigned boot = current_boot(dir);
        if (marked < boot) {
            const std::string line = "==== board boot " + std::to_string(boot) + " ====\n";
            const std::string number = std::to_string(boot) + "\n";
            if (::write(console, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                ::ftruncate(state, 0) == 0) {
                ssize_t w = ::pwrite(state, number.data(), number.size(), 0);
                (void)w;
            }
        }
    }
    ::close(state);  // lets the lock go
}

}  // namespace

std::unique_ptr<board::sim::Device> open_console(const std::string&, const std::string& hostPath, int flags) {
    int fd = ::open(hostPath.c_str(), flags | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if ((flags & O_ACCMODE) != O_RDONLY) mark_boot(board::dir(), fd);
    return std::make_unique<board::sim::Device>(fd);
}

}  // namespace qxsim
