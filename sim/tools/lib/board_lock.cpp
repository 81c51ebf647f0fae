/*
 * Takes and tests the board directory's lock as an OFD write lock on board.lock, opened relative
 * to a directory descriptor. It reads sandbox.pid only while some process holds that lock, so a
 * record left behind after a run has ended yields 0, not a pid.
 */
#include "sim/tools/lib/board_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/tools/lib/sandbox.h"

namespace qxsim {

namespace {

// The whole file, for writing: the only kind of lock taken on it.
struct flock whole_file() {
    // l_start and l_len stay zero, so the lock covers the file from byte 0 to its end, however
    // long it grows.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

}  // namespace

int board_lock(int dirFd, bool* busy, std::string* err) {
    *busy = false;
    const int fd = openat(dirFd, kBoardLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = std::string("cannot open ") + kBoardLockFile + ": " + std::strerror(errno);
        return -1;
    }
    struct flock fl = whole_file();
    // F_OFD_SETLK does not wait: if another open file description holds a conflicting lock, the
    // call fails at once.
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        const int e = errno;
        close(fd);
        *busy = e == EAGAIN || e == EACCES;
        if (!*busy && err) *err = std::string("cannot lock ") + kBoardLockFile + ": " + std::strerror(e);
        return -1;
    }
    return fd;
}

bool board_locked(int dirFd) {
    const int fd = openat(dirFd, kBoardLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl = whole_file();
    // The lock is queried through a freshly opened description, so a lock held through any other
    // description shows as conflicting.
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

pid_t board_sandbox_at(int dirFd) {
    if (dirFd < 0 || !board_locked(dirFd)) return 0;
    const int fd = openat(dirFd, kSandboxRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    // The record must be one decimal pid that ends at a newline or at the end of the text, is
    // above 1 and fits pid_t: "123\n" passes, "12x" does not.
    if (end == buf || (*end != '\n' && *end != '\0') || pid <= 1 || pid > 0x7fffffff) return 0;
    return is_namespace_init(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

pid_t board_sandbox(const std::string& dir) {
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    const pid_t pid = board_sandbox_at(dirFd);
    close(dirFd);
    return pid;
}

}  // namespace qxsim
