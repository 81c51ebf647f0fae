/*
 * Turns key names or numbers into 32-bit codes and hands a batch of them to the board's remote
 * FIFO in one non-blocking write, failing rather than waiting when no reader is there or the FIFO
 * is full.
 */
#include "sim/tools/lib/remote.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qxsim {

bool key_code_from_name(const std::string& name, uint32_t* code) {
    std::string low;
    // Lowercased copy, so "OK" and "ok" both match.
    for (char c : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        const char* name;
        uint32_t code;
    } kNames[] = {{"up", kKeyUp}, {"down", kKeyDown}, {"ok", kKeyOk}, {"exit", kKeyExit}};
    for (const auto& k : kNames)
        if (low == k.name) {
            *code = k.code;
            return true;
        }
    // A leading digit is required, so strtoull never accepts a sign or leading blanks; base 0 also
    // reads a leading 0 as octal.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(name.c_str(), &end, 0);
    // Rejects overflow, trailing text and values over 32 bits, e.g. "4294967296".
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL) return false;
    *code = static_cast<uint32_t>(v);
    return true;
}

bool send_keys(const std::string& boardDir, const std::vector<uint32_t>& codes, std::string* err) {
    auto fail = [&](const std::string& why) {
        if (err) *err = why;
        return false;
    };
    if (codes.empty()) return true;
    // Up to PIPE_BUF bytes a pipe write is atomic, so all codes arrive together.
    if (codes.size() * 4 > PIPE_BUF) return fail("too many keys at once");
    const std::string fifo = boardDir + "/dev/tovi";
    // Without a reader, a non-blocking write-only open fails with ENXIO instead of waiting.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO) return fail("nobody reads the remote (" + fifo + ")");
        return fail("cannot open " + fifo + ": " + std::strerror(errno));
    }
    std::string bytes;
    for (uint32_t c : codes)
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((c >> (8 * i)) & 0xff);
    ssize_t n;
    do {
        n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    if (n < 0) return fail(e == EAGAIN ? "the remote's FIFO is full" : "cannot write " + fifo + ": " + std::strerror(e));
    if (static_cast<size_t>(n) != bytes.size()) return fail("short write to " + fifo);
    return true;
}

}  // namespace qxsim
