/*
 * Tools reach a simulated SATA controller through a board directory DIR: a status word goes as
 * four bytes into the FIFO DIR/dev/satq44, a planned fault is the file DIR/sata/fault holding
 * "eio", and the controller's journal is read whole from DIR/journal/sata. Media servers are plain
 * files /dev/dlna_NAME, made or removed in the caller's own mount namespace once the name is
 * checked. No call keeps state of its own; each reports failure through the optional err.
 */
#include "sim/tools/lib/sata_board.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qxsim {

namespace {

// Stores the reason only when the caller passed err, and always returns false so callers can write
// "return fail(...)".
bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
}

// Keeps the name one path component of at most 200 bytes, so "/dev/dlna_" + name stays a file in
// /dev: "", "a/b", "." and ".." are refused.
bool valid_server_name(const std::string& name) {
    return !name.empty() && name.size() <= 200 && name.find('/') == std::string::npos && name != "." &&
           name != "..";
}

}  // namespace

bool sata_parse_word(const std::string& text, uint32_t* word) {
    // strtoull would accept a sign and wrap "-1" to 2^64-1, so a leading sign is refused before
    // parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x0402" as hex and "1026" as decimal, both 1026; a leading 0 means octal.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno catches overflow of unsigned long long, *end catches trailing text such as "12abc",
    // and the bound keeps the value to 32 bits.
    if (errno || !end || *end || v > 0xffffffffull) return false;
    *word = static_cast<uint32_t>(v);
    return true;
}

bool sata_status(const std::string& dir, uint32_t word, std::string* err) {
    const std::string node = dir + "/dev/satq44";
    struct stat st {};
    if (stat(node.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return fail(err, "the board has no /dev/satq44");
    // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO when no reader has it
    // open instead of blocking, which is how the "no program" case is told apart.
    int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO) return fail(err, "no program has /dev/satq44 open");
        return fail(err, "cannot open " + node + ": " + std::strerror(errno));
    }
    // Low byte first: 0x0402 goes as 02 04 00 00, port 0's byte before port 1's.
    const uint8_t b[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    ssize_t n;
    do {
        n = write(fd, b, sizeof b);
    } while (n < 0 && errno == EINTR);
    // errno is saved before close can change it.
    const int saved = errno;
    close(fd);
    // Four bytes are below PIPE_BUF, so the pipe takes all or none; EAGAIN means its buffer is
    // full.
    if (n != static_cast<ssize_t>(sizeof b))
        return fail(err, n < 0 && saved == EAGAIN ? "the status queue is full" : "cannot queue the word");
    return true;
}

bool sata_fault(const std::string& dir, const std::string& item, std::string* err) {
    const std::string path = dir + "/sata/fault";
    if (item == "clear") {
        // A fault file that is already gone counts as cleared.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(err, "cannot remove " + path);
        return true;
    }
    if (item != "eio") return fail(err, "unknown fault '" + item + "' (eio, clear)");
    // An existing directory is fine here; any other failure shows up as the failed write below.
    mkdir((dir + "/sata").c_str(), 0755);
    std::ofstream out(path, std::ios::trunc);
    out << "eio\n";
    if (!out.flush()) return fail(err, "cannot write " + path);
    return true;
}

std::string sata_journal(const std::string& dir) {
    // A missing journal leaves the stream unopened, nothing is copied and "" is returned.
    std::ifstream in(dir + "/journal/sata");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool dms_add(const std::string& name, std::string* err) {
    if (!valid_server_name(name)) return fail(err, "bad server name '" + name + "'");
    const std::string path = "/dev/dlna_" + name;
    // O_EXCL makes adding a server that already exists fail.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(err, "cannot make " + path + ": " + std::strerror(errno));
    close(fd);
    return true;
}

bool dms_remove(const std::string& name, std::string* err) {
    if (!valid_server_name(name)) return fail(err, "bad server name '" + name + "'");
    const std::string path = "/dev/dlna_" + name;
    if (unlink(path.c_str()) != 0) return fail(err, "cannot remove " + path + ": " + std::strerror(errno));
    return true;
}

}  // namespace qxsim
