/*
 * Lets only one burn of the chip run at a time across processes, using an exclusive non-blocking
 * flock on the chip's MTD device. A starter calls OU_take_burn_lock to open and lock the device,
 * and may hand the locked descriptor to a burner through the environment. The burner's
 * OU_lock_burn reuses that lock when the handed-over descriptor names the same device as its own
 * chip descriptor. Otherwise it locks its own descriptor and returns it for OU_unlock_burn. A lock
 * held by another open file gives QX_OU_ERR_BUSY.
 */
#include "upgrade/burn_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "upgrade/ou_log.h"

namespace {

// Takes FD's lock without waiting: 0, or the errno.
int try_lock(int fd) {
    // A signal that interrupts flock is retried. Any other failure, including EWOULDBLOCK when the
    // lock is held elsewhere, is returned as its errno.
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

QX_Status busy(const char* who) {
    OU_Log(QX_OU_LOG_ERROR, "%s: a burn is already running, nothing is written\n", who);
    return QX_OU_ERR_BUSY;
}

// Two descriptors count as the same device when device, inode and represented device number all
// match. A failed fstat on either one counts as different, so the caller locks its own descriptor
// instead.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           sa.st_rdev == sb.st_rdev;
}

// The descriptor QX_OU_BURN_LOCK_ENV names, or -1.
int handed_over() {
    const char* v = std::getenv(QX_OU_BURN_LOCK_ENV);
    if (!v || !*v) return -1;
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(v, &end, 10);
    // Empty text, trailing characters, conversion errors and values outside 0..65535 are refused.
    // F_GETFD then confirms that the number is a descriptor open in this process.
    if (errno || *end || fd < 0 || fd > 65535) return -1;
    return fcntl(static_cast<int>(fd), F_GETFD) < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

int OU_take_burn_lock(QX_Status* st) {
    *st = QX_OK;
    const char* device = nullptr;
    // The whole-chip device is preferred; "/dev/mtd0" is tried only when it is absent.
    for (const char* d : {"/dev/mtd_qx", "/dev/mtd0"})
        if (!device && access(board::path(d).c_str(), F_OK) == 0) device = d;
    if (!device) return -1;  // no chip here: nothing to hold
    int fd = board::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot open %s to lock it (%s)\n", "OU_take_burn_lock", device, strerror(errno));
        *st = QX_OU_ERR_SYSTEM;
        return -1;
    }
    // Without waiting: a held lock fails at once with EWOULDBLOCK, and the descriptor is closed so
    // nothing is kept open.
    if (const int err = try_lock(fd)) {
        board::close(fd);
        *st = err == EWOULDBLOCK ? busy("OU_take_burn_lock") : QX_OU_ERR_SYSTEM;
        if (err != EWOULDBLOCK)
            OU_Log(QX_OU_LOG_ERROR, "%s: cannot lock %s (%s)\n", "OU_take_burn_lock", device, strerror(err));
        return -1;
    }
    return fd;
}

QX_Status OU_lock_burn(int chipFd, int* release) {
    *release = -1;
    const int given = handed_over();
    if (given >= 0 && same_file(given, chipFd)) {
        // The same open file as the starter's: its lock is ours already,
        // unless the descriptor was never locked and somebody else holds it.
        return try_lock(given) == 0 ? QX_OK : busy("OU_burn_uniImg");
    }
    if (int err = try_lock(chipFd)) {
        if (err == EWOULDBLOCK) return busy("OU_burn_uniImg");
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot lock the chip (%s)\n", "OU_burn_uniImg", strerror(err));
        return QX_OU_ERR_SYSTEM;
    }
    *release = chipFd;
    return QX_OK;
}

void OU_unlock_burn(int release) {
    // -1 leaves the starter's descriptor locked; its lock ends when that open file is closed.
    if (release >= 0) flock(release, LOCK_UN);
}
