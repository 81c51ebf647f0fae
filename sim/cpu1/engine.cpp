// The broker half of the simulated second CPU: connections of processes, the
// driver's requests, routing of blocks, checks and journal.
#include "sim/cpu1/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sim/cpu1/pe_engine.h"
#include "sim/devices/icc_transport.h"

namespace qxsim::cpu1 {

namespace {

// len covers the path and its terminating NUL. A path as long as sun_path or longer is refused.
bool unix_addr(const std::string& path, sockaddr_un* a, socklen_t* len) {
    if (path.size() >= sizeof a->sun_path) return false;
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Creates a nonblocking socket bound at path. Any stale file at path is unlinked first, so bind
// does not fail on it. Only SOCK_SEQPACKET sockets listen, with a backlog of 64. On failure err is
// set, the fd is closed, and -1 is returned.
int bound_socket(int type, const std::string& path, std::string* err) {
    sockaddr_un a;
    socklen_t len;
    if (!unix_addr(path, &a, &len)) {
        *err = "socket path too long: " + path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = "socket: " + std::string(strerror(errno));
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_SEQPACKET && ::listen(fd, 64) != 0)) {
        *err = "cannot bind " + path + ": " + strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes one journal line from a block header: "srcCpu/srcProc:srcPort -> dst..., type, kind,
// payload length". For type 1 it adds the remote-call fields (kind 1) or the three queue-message
// words (kind 0).
std::string describe(const uint8_t* b) {
    std::string s = fmt("%u/%u:%u -> %u/%u:%u type %u kind %u len %u", b[at::srcCpu], b[at::srcProc],
                        get16(b + at::srcPort), b[at::dstCpu], b[at::dstProc], get16(b + at::dstPort), b[at::type],
                        b[at::kind], get16(b + at::payloadLen));
    if (b[at::type] == 1 && b[at::kind] == 1)
        s += fmt(" rpc flags %u plen %u fn/status %u", b[at::flags], b[at::paramLen], get16(b + at::fnOrStatus));
    else if (b[at::type] == 1 && b[at::kind] == 0)
        s += fmt(" msg %#x %#x %#x", get32(b + at::qCode), get32(b + at::qParam1), get32(b + at::qParam2));
    return s;
}

}  // namespace

// Formats printf-style into a 512-byte buffer; vsnprintf truncates anything longer.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Writes two lowercase digits per byte, high nibble first: {0x0a, 0xff} becomes "0aff".
std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Accepts hex digits in either case and skips spaces, tabs and newlines. Any other character
// fails, and so does an odd digit count, because hi is left pending. "0a 1F" gives {0x0a, 0x1f};
// "abc" fails. out is cleared first, and "-" yields no bytes.
bool from_hex(const std::string& text, Bytes* out) {
    out->clear();
    if (text == "-") return true;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch == ' ' || ch == '\t' || ch == '\n') continue;
        else return false;
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}

// A count of 0 means inactive. A positive count goes down by one on each take, and a negative
// count never changes, so the fault fires every time. value is copied only when v is non-null.
bool Fault::take(int64_t* v) {
    if (count == 0) return false;
    if (count > 0) --count;
    if (v) *v = value;
    return true;
}

// If realpath fails, dir_ stays as given. Process ids outside 1..255 are ignored, and the defaults
// of nextProc_ and cpu1Proc_ stay.
Engine::Engine(std::string dir, const Options& opt) : dir_(std::move(dir)) {
    // Senders are told apart by socket path: name them by the canonical directory.
    if (char* real = ::realpath(dir_.c_str(), nullptr)) {
        dir_ = real;
        std::free(real);
    }
    nlDir_ = dir_ + icc::kNetlinkDir;
    if (opt.firstProcess >= 1 && opt.firstProcess <= 255) nextProc_ = static_cast<uint8_t>(opt.firstProcess);
    if (opt.secondCpuProcess >= 1 && opt.secondCpuProcess <= 255)
        cpu1Proc_ = static_cast<uint8_t>(opt.secondCpuProcess);
    journalBlocks_ = opt.journalBlocks;
}

Engine::~Engine() {
    stop_gfx();  // its render thread reads the window
    // The presentation engine stops before the shared-memory window is torn down.
    if (pe_) pe_->stop();
    stop_shared_memory();
    for (auto& [fd, c] : conns_) ::close(fd);
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink((dir_ + icc::kDevice).c_str());
    }
    if (send_ >= 0) {
        ::close(send_);
        ::unlink((nlDir_ + "/0").c_str());
    }
    if (wake_ >= 0) ::close(wake_);
    if (registry_) {
        // The registry's state word goes to 0 before the unmap, so programs that still map the
        // file see it stopped.
        icc::registry_word(registry_, icc::kStateWord).store(0, std::memory_order_release);
        ::munmap(registry_, icc::kRegistryBytes);
        ::unlink((dir_ + icc::kRegistryFile).c_str());
    }
    if (journal_) std::fclose(journal_);
    if (violationsFile_) std::fclose(violationsFile_);
}

// Creates the directories, the listening driver socket, the datagram socket at nlDir/0 through
// which blocks go out, the eventfd and the registry. On an early failure, whatever was already
// opened is released by the destructor.
bool Engine::open(std::string* err) {
    ::mkdir((dir_ + "/dev").c_str(), 0755);
    ::mkdir((dir_ + "/journal").c_str(), 0755);
    // Failures to make dev and journal are ignored; the netlink directory must exist, or open
    // fails.
    if (::mkdir(nlDir_.c_str(), 0755) != 0 && errno != EEXIST) {
        *err = "cannot make " + nlDir_ + ": " + strerror(errno);
        return false;
    }
    listen_ = bound_socket(SOCK_SEQPACKET, dir_ + icc::kDevice, err);
    if (listen_ < 0) return false;
    send_ = bound_socket(SOCK_DGRAM, nlDir_ + "/0", err);
    if (send_ < 0) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        *err = "eventfd: " + std::string(strerror(errno));
        return false;
    }
    std::string registry = dir_ + icc::kRegistryFile;
    ::unlink(registry.c_str());  // a program still mapping an old one sees it stopped
    // O_EXCL together with the unlink above guarantees a fresh, zero-filled file of
    // kRegistryBytes.
    int fd = ::open(registry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, icc::kRegistryBytes) != 0 ||
        (registry_ = ::mmap(nullptr, icc::kRegistryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        *err = "cannot make " + registry + ": " + strerror(errno);
        registry_ = nullptr;
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    icc::registry_word(registry_, icc::kMagicWord).store(icc::le_word(icc::kRegistryMagic));
    // The state word is stored with release after the magic word, so a reader that sees state 1
    // also sees the magic.
    icc::registry_word(registry_, icc::kStateWord).store(icc::le_word(1), std::memory_order_release);
    // "ae" opens for append with close-on-exec. The block journal is opened only when
    // journalBlocks_ is set.
    if (journalBlocks_) journal_ = std::fopen((dir_ + "/journal/icc.log").c_str(), "ae");
    violationsFile_ = std::fopen((dir_ + "/journal/icc-violations.log").c_str(), "ae");
    // The second CPU starts last, once its sockets and registry exist.
    start_second_cpu();
    return true;
}

// May be called from any thread. fn runs on the loop thread at its next turn, and the eventfd
// write wakes poll.
void Engine::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(postLock_);
        posted_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full only when the loop is far behind; it wakes anyway.
    }
}

// Takes no lock; it only sets the atomic flag and writes the eventfd, when one is open.
void Engine::quit() {
    quit_.store(true);
    uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    }
}

// Returns a copy made under the lock, so other threads get a consistent snapshot.
std::vector<std::string> Engine::violations() {
    std::lock_guard<std::mutex> g(violationsLock_);
    return violations_;
}

// Each violation is kept in memory and appended to the file, flushed at once so the file stays
// current if the process is killed.
void Engine::violation(const std::string& what) {
    std::lock_guard<std::mutex> g(violationsLock_);
    violations_.push_back(what);
    if (violationsFile_) {
        std::fprintf(violationsFile_, "%s\n", what.c_str());
        std::fflush(violationsFile_);
    }
}

void Engine::journal(const std::string& line) {
    if (!journal_) return;
    std::fprintf(journal_, "%s\n", line.c_str());
    std::fflush(journal_);
}

// Each turn polls the listening socket, the eventfd and every connection. It then drains the wake
// counter, runs posted functions, accepts, reads ready connections, runs timers and delayed
// replies, retries pending datagrams and, if asked, checks that board.conf still exists.
void Engine::loop(bool watchDir) {
    auto nextCheck = Clock::now() + std::chrono::seconds(1);
    std::vector<pollfd> fds;
    std::vector<int> ready;
    while (!quit_.load()) {
        fds.clear();
        fds.push_back({listen_, POLLIN, 0});
        fds.push_back({wake_, POLLIN, 0});
        for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
        // The poll timeout is at most 1000 ms, shortened to the earliest timer or delayed reply.
        long timeout = 1000;
        for (auto* first : {timers_.empty() ? nullptr : &timers_.begin()->first,
                            delayed_.empty() ? nullptr : &delayed_.begin()->first}) {
            if (!first) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first - Clock::now());
            // The +1 stops poll from waking just before a deadline and spinning: 0.4 ms left
            // truncates to 0 and gives 1 ms. A past deadline clamps to 0.
            timeout = std::clamp<long>(left.count() + 1, 0, timeout);
        }
        for (auto& [id, p] : procs_)
            if (!p.pending.empty()) timeout = std::min<long>(timeout, 1);
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
        // EINTR from a signal only repeats the turn; any other poll error ends the loop.
        if (n < 0 && errno != EINTR) break;

        if (fds[1].revents) {
            uint64_t v;
            while (::read(wake_, &v, sizeof v) > 0) {
            }
        }
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard<std::mutex> g(postLock_);
            // The queue is swapped out under the lock and run outside it, so a posted function may
            // post again without deadlock; that one runs at the next turn.
            todo.swap(posted_);
        }
        for (auto& fn : todo) fn();
        if (fds[0].revents) accept_conns();
        ready.clear();
        // Ready fds are collected first because read_conn may drop connections. The count check
        // skips those dropped by an earlier read.
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) ready.push_back(fds[i].fd);
        for (int fd : ready)
            if (conns_.count(fd)) read_conn(fd);
        run_timers();
        flush_pending();
        if (watchDir && Clock::now() >= nextCheck) {
            nextCheck = Clock::now() + std::chrono::seconds(1);
            struct stat st;
            if (::stat((dir_ + "/board.conf").c_str(), &st) != 0) quit_.store(true);
        }
    }
}

// Accepts until accept4 fails, which is EAGAIN once none are left on the nonblocking socket.
void Engine::accept_conns() {
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        Conn c;
        c.fd = fd;
        // The serial tells a new connection apart from an earlier one that had the same fd number.
        c.serial = ++connSerial_;
        conns_[fd] = c;
    }
}

void Engine::drop_conn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    // Dropping a connection also forgets its process and that process's services.
    if (it->second.proc >= 0) forget_process(static_cast<uint8_t>(it->second.proc));
    ::close(fd);
    conns_.erase(it);
}

// Tries twice, waiting up to 1 s for the socket to become writable in between. Any other error, or
// a second failure, drops the connection.
void Engine::reply_conn(int fd, const uint8_t* data, size_t len) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len)) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
    drop_conn(fd);
}

// Reads at most 64 messages per call so one busy connection cannot starve the rest; the remainder
// waits for the next turn. Each pass looks the connection up again because a handler may have
// dropped it.
void Engine::read_conn(int fd) {
    static thread_local std::vector<uint8_t> buf(icc::kMaxMessage);
    for (int i = 0; i < 64; ++i) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            drop_conn(fd);
            return;
        }
        Conn& c = it->second;
        // A message too short to hold the kind word is reported and skipped.
        if (n < 4) {
            violation(fmt("message of %zd bytes on the driver socket", n));
            continue;
        }
        switch (static_cast<icc::Msg>(get32(buf.data()))) {
        case icc::Msg::Ioctl: {
            if (n < 8) {
                violation("driver request without a request number");
                break;
            }
            // arg is everything after the kind and request words. ioctl may rewrite it, and it is
            // echoed back after rc and err.
            Bytes arg(buf.begin() + 8, buf.begin() + n);
            int32_t rc = 0, err = 0;
            ioctl(c, get32(buf.data() + 4), arg, &rc, &err);
            Bytes out(8 + arg.size());
            put32(out.data(), static_cast<uint32_t>(rc));
            put32(out.data() + 4, static_cast<uint32_t>(err));
            std::copy(arg.begin(), arg.end(), out.begin() + 8);
            reply_conn(fd, out.data(), out.size());
            break;
        }
        case icc::Msg::Write:
            from_process(c, buf.data() + 4, static_cast<size_t>(n) - 4);
            break;
        case icc::Msg::Control: {
            // The reply may arrive in a later turn (for example "call"). The serial check keeps it
            // from reaching another connection that now has the same fd.
            uint64_t serial = c.serial;
            command(std::string(reinterpret_cast<const char*>(buf.data()) + 4, static_cast<size_t>(n) - 4),
                    [this, fd, serial](const std::string& reply) {
                        auto cit = conns_.find(fd);
                        if (cit == conns_.end() || cit->second.serial != serial) return;
                        Bytes out(4 + reply.size());
                        put32(out.data(), static_cast<uint32_t>(icc::Msg::Control));
                        std::memcpy(out.data() + 4, reply.data(), reply.size());
                        reply_conn(fd, out.data(), out.size());
                    });
            break;
        }
        case icc::Msg::Ping:
            reply_conn(fd, buf.data(), static_cast<size_t>(n));
            break;
        default:
            violation(fmt("unknown message kind %u on the driver socket", get32(buf.data())));
        }
    }
}

// Checks the request range and the argument size (4 bytes for process register and unregister, 16
// for the rest), then handles the request. A refusal sets rc to -1 and err to an errno value;
// answers are written back into arg in place.
void Engine::ioctl(Conn& c, uint32_t request, Bytes& arg, int32_t* rc, int32_t* err) {
    auto refuse = [&](int e) {
        *rc = -1;
        *err = e;
    };
    size_t want = (request == kRegisterProcess || request == kUnregisterProcess) ? 4 : 16;
    if (request < kRegisterProcess || request > kRequest6) {
        violation(fmt("unknown driver request %#x", request));
        return refuse(ENOTTY);
    }
    if (arg.size() < want) {
        violation(fmt("driver request %#x with %zu argument bytes", request, arg.size()));
        return refuse(EFAULT);
    }
    uint8_t* a = arg.data();
    switch (request) {
    case kRegisterProcess: {
        int64_t scripted = 0;
        // Scripted faults come before normal registration, refusing it or answering with the
        // scripted id.
        if (faults_.refuseRegister.take()) {
            journal("fault: process registration refused");
            return refuse(EPERM);
        }
        if (faults_.registerId.take(&scripted)) {
            journal(fmt("fault: process registration answers %lld", static_cast<long long>(scripted)));
            put32(a, static_cast<uint32_t>(scripted));
            return;
        }
        // A connection that registers again gets its existing id back.
        if (c.proc >= 0) {
            put32(a, static_cast<uint32_t>(c.proc));
            return;
        }
        // Searches ids 1..255 round-robin from nextProc_, skipping taken ones; 0 is never handed
        // out. With nextProc_ 255, i=0 gives 255 and nextProc_ wraps to 1.
        for (int i = 0; i < 255; ++i) {
            auto id = static_cast<uint8_t>((nextProc_ - 1 + i) % 255 + 1);
            if (procs_.count(id)) continue;
            nextProc_ = static_cast<uint8_t>(id % 255 + 1);
            Process p;
            p.id = id;
            p.osPid = get32(a);
            p.conn = c.fd;
            // The datagram path of the process is the netlink directory plus its OS pid.
            p.path = nlDir_ + "/" + std::to_string(p.osPid);
            procs_[id] = p;
            c.proc = id;
            put32(a, id);
            journal(fmt("process %u registered (pid %u)", id, p.osPid));
            return;
        }
        // All 255 ids are in use.
        return refuse(EBUSY);
    }
    case kUnregisterProcess:
        if (c.proc < 0) return refuse(EINVAL);
        forget_process(static_cast<uint8_t>(c.proc));
        c.proc = -1;
        return;
    case kRegisterService: {
        if (c.proc < 0) {
            violation("service registered before the process");
            return refuse(EPERM);
        }
        uint32_t id = get32(a + rec::id);
        if (faults_.refuseService.take()) {
            journal(fmt("fault: service %#x refused", id));
            return refuse(EPERM);
        }
        if (a[rec::recordKind] != 2) violation(fmt("service record kind %u", a[rec::recordKind]));
        if (a[rec::serviceKind] > 1) violation(fmt("service kind %u", a[rec::serviceKind]));
        uint16_t port = get16(a + rec::port);
        // A service must be on CPU 0, on the caller's own process, with a port from 1 to
        // kPortCount-1.
        if (a[rec::cpu] != 0 || a[rec::proc] != c.proc || port == 0 || port >= kPortCount) {
            violation(fmt("service %#x registered for %u/%u:%u by process %d", id, a[rec::cpu], a[rec::proc], port,
                          c.proc));
            return refuse(EINVAL);
        }
        if (id == kServiceNew) {
            while (services_.count(nextService_) || nextService_ == kServiceNew) ++nextService_;
            id = nextService_++;
            put32(a + rec::id, id);
        } else if (services_.count(id)) {
            return refuse(EEXIST);
        }
        Service s;
        s.id = id;
        s.kind = a[rec::serviceKind];
        s.cpu = 0;
        s.proc = static_cast<uint8_t>(c.proc);
        s.port = port;
        s.size = get32(a + rec::size);
        s.conn = c.fd;
        services_[id] = s;
        // The shared registry is republished after every change, so it matches services_.
        publish_registry();
        journal(fmt("service %#x registered at 0/%u:%u", id, s.proc, port));
        return;
    }
    case kUnregisterService: {
        auto it = services_.find(get32(a + rec::id));
        if (it == services_.end()) return refuse(ENOENT);
        // Only the connection that registered a service may unregister it.
        if (it->second.conn != c.fd) {
            violation(fmt("service %#x unregistered by process %d, not its owner", it->first, c.proc));
            return refuse(EPERM);
        }
        services_.erase(it);
        publish_registry();
        return;
    }
    case kLookupService: {
        auto it = services_.find(get32(a + rec::id));
        if (it == services_.end()) return refuse(ENOENT);
        const Service& s = it->second;
        a[rec::recordKind] = 2;
        a[rec::serviceKind] = s.kind;
        a[rec::cpu] = s.cpu;
        a[rec::proc] = s.proc;
        put16(a + rec::port, s.port);
        put32(a + rec::size, s.size);
        return;
    }
    default:
        journal(fmt("driver request %#x answered ENOSYS", request));
        return refuse(ENOSYS);
    }
}

// The presentation engine is told first. Then every service registered over the process's
// connection is removed, the registry is republished, and the process entry is erased.
void Engine::forget_process(uint8_t id) {
    auto it = procs_.find(id);
    if (it == procs_.end()) return;
    if (pe_) pe_->process_gone(id);
    int conn = it->second.conn;
    for (auto s = services_.begin(); s != services_.end();)
        s = s->second.conn == conn ? services_.erase(s) : std::next(s);
    publish_registry();
    journal(fmt("process %u gone", id));
    procs_.erase(it);
}

void Engine::from_process(Conn& c, const uint8_t* data, size_t len) {
    // blocksIn_ counts every write, including the ones rejected below. A block must come from a
    // registered process and be exactly kBlockSize bytes.
    ++blocksIn_;
    if (c.proc < 0) {
        violation(fmt("block written by a process that is not registered (%zu bytes)", len));
        return;
    }
    if (len != kBlockSize) {
        violation(fmt("process %d wrote %zu bytes, not one block", c.proc, len));
        return;
    }
    const Process& p = procs_[static_cast<uint8_t>(c.proc)];
    // describe runs only when the journal is open, so no formatting work is done otherwise.
    if (journal_) journal(fmt("rx %s", describe(data).c_str()));
    check_block(p, data);
    // check_block only reports problems; the block is routed whether or not it passed.
    route(data);
}

// Every broken rule adds a violation with the sender's id and the first 40 bytes in hex. Most
// checks go on after a failure, so one block may report several.
void Engine::check_block(const Process& p, const uint8_t* b) {
    auto bad = [&](const std::string& what) {
        violation(fmt("process %u: %s: %s", p.id, what.c_str(), to_hex(b, 40).c_str()));
    };
    uint8_t type = b[at::type];
    if (type == 0) {
        // Raw blocks: only the dispatcher's stop block, to the sender itself.
        if (b[at::dstCpu] != 0 || b[at::dstProc] != p.id) bad("raw block not addressed to its sender");
        return;
    }
    if (type != 1) return bad(fmt("message type %u", type));
    if (b[at::fill] != 0xFF) bad("byte 7 is not 0xFF");
    if (get32(b + at::magic) != kPortMagic) bad("word 8 is not 0x12345678");
    if (b[at::srcCpu] != 0) bad("source CPU is not 0");
    if (b[at::srcProc] != p.id) bad("source process is not the sender's");
    if (get16(b + at::subChannel) != 0) bad("sub-channel is not 0");
    if (b[at::dstCpu] > 1) bad("destination CPU above 1");
    if (get16(b + at::srcPort) >= kPortCount || get16(b + at::dstPort) >= kPortCount) bad("port above 511");
    unsigned plen = get16(b + at::payloadLen);
    if (plen > kMaxPayload) bad("payload length above 108");
    if (b[at::attr] != 2) bad("attribute byte is not 2");
    // A queue block (kind 0) needs payload length 14, the two bytes at qZero and qLen set to 0 and
    // 12, source port 0, and all zeros after the third parameter.
    if (b[at::kind] == 0) {
        if (plen != 14) bad("queue block with a payload length other than 14");
        if (b[at::qZero] != 0 || b[at::qLen] != 12) bad("queue block whose bytes 20 and 21 are not 0 and 12");
        if (get16(b + at::srcPort) != 0) bad("queue block not sent from port 0");
        for (size_t i = at::qParam2 + 4; i < kBlockSize; ++i)
            if (b[i]) {
                bad("queue block with bytes after the message");
                break;
            }
        return;
    }
    if (b[at::kind] != 1) return bad(fmt("payload kind %u", b[at::kind]));
    uint8_t flags = b[at::flags];
    unsigned len = b[at::paramLen];
    unsigned trace = b[at::traceLen];
    bool reply = flags & kFlagReply;
    if (flags & ~(kFlagReply | kFlagShm)) bad("unknown remote-call flags");
    // A shared-memory call carries exactly 8 parameter bytes. A request of this kind must move
    // more than kMaxInline bytes and must name a nonzero handle.
    if (flags & kFlagShm) {
        if (len != 8) bad("shared-memory call whose byte 21 is not 8");
        if (!reply && get32(b + at::shmLen) <= kMaxInline) bad("shared-memory request of 100 bytes or less");
        if (get32(b + at::shmHandle) == 0) bad("shared-memory call without a handle");
    } else if (len > kMaxInline) {
        bad("more than 100 inline bytes");
    }
    // A request's payload length is its parameter length plus 8 (20 bytes gives 28). A reply with
    // a trace length must use the full kMaxPayload.
    if (!reply) {
        if (trace) bad("request with a trace length");
        if (get16(b + at::reserved16) || b[at::reserved8]) bad("request with reserved bytes set");
        if (plen != len + 8) bad("request payload length is not byte 21 + 8");
    } else {
        if (plen != (trace ? kMaxPayload : len + 8)) bad("reply payload length");
        uint16_t status = get16(b + at::fnOrStatus);
        // Reply statuses 0, 1, 2, 4 and 5 pass; 3 and anything above 5 are reported.
        if (status == 3 || status > 5) bad(fmt("reply status %u", status));
    }
}

// Blocks for CPU 0 are wrapped in a datagram after the netlink header and delivered to the
// process. On CPU 1, only the second CPU's own process accepts them; every other address is
// counted as undeliverable.
void Engine::route(const uint8_t* b) {
    uint8_t cpu = b[at::dstCpu], proc = b[at::dstProc];
    if (cpu == 0) {
        Bytes d(kDatagramSize, 0);
        std::memcpy(d.data() + kNetlinkHeader, b, kBlockSize);
        deliver(proc, std::move(d), true);
    } else if (cpu == 1 && proc == cpu1Proc_) {
        to_second_cpu(b);
    } else {
        ++dropped_;
        journal(fmt("undeliverable: %s", describe(b).c_str()));
    }
}

// An unknown process counts as undeliverable. A datagram is sent at once only when nothing is
// queued for that process, so order is kept. Otherwise it joins a queue of at most 4096; beyond
// that it is dropped with a violation.
void Engine::deliver(uint8_t proc, Bytes d, bool block) {
    auto it = procs_.find(proc);
    if (it == procs_.end()) {
        ++dropped_;
        journal(fmt("undeliverable to process %u", proc));
        return;
    }
    Process& p = it->second;
    if (block) {
        // The netlink header the driver puts in front of a block.
        put32(d.data(), kDatagramSize);
        // Block datagrams get the datagram size in their first word and the process's next
        // sequence number at offset 8.
        put32(d.data() + 8, ++p.seq);
    }
    if (p.pending.empty() && send_datagram(p, d)) return;
    if (p.pending.size() >= 4096) {
        ++dropped_;
        violation(fmt("process %u does not receive; a datagram was dropped", proc));
        return;
    }
    p.pending.push_back(std::move(d));
}

// Returns false only when the socket is full (EAGAIN or ENOBUFS), so the caller queues or keeps
// the datagram. true means sent, or given up: a path too long is discarded silently, and other
// errors are counted as undeliverable.
bool Engine::send_datagram(Process& p, const Bytes& d) {
    sockaddr_un a;
    socklen_t len;
    if (!unix_addr(p.path, &a, &len)) return true;
    ssize_t n = ::sendto(send_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
    if (n >= 0) {
        ++blocksOut_;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    ++dropped_;
    journal(fmt("process %u cannot receive: %s", p.id, strerror(errno)));
    return true;
}

// Sends each process's queue from the front and stops at the first datagram that would block,
// which keeps order.
void Engine::flush_pending() {
    for (auto& [id, p] : procs_)
        while (!p.pending.empty() && send_datagram(p, p.pending.front())) p.pending.pop_front();
}

// The sequence word goes odd before the entries change and even afterwards; it starts at 0 in the
// fresh file. Each entry holds id, kind | cpu << 8 | proc << 16, port and size: kind 1 on process
// 3 gives 0x030001.
void Engine::publish_registry() {
    if (!registry_) return;
    auto word = [this](size_t i) { return icc::registry_word(registry_, i); };
    uint32_t seq = icc::le_word(word(icc::kSequenceWord).load()) + 1;
    word(icc::kSequenceWord).store(icc::le_word(seq), std::memory_order_relaxed);  // odd: being written
    size_t n = 0;
    if (services_.size() <= icc::kRegistryCapacity) {
        for (const auto& [id, s] : services_) {
            size_t at = icc::kRegistryHeaderWords + n++ * icc::kRegistryEntryWords;
            word(at).store(icc::le_word(id), std::memory_order_release);
            word(at + 1).store(icc::le_word(s.kind | s.cpu << 8 | s.proc << 16), std::memory_order_release);
            word(at + 2).store(icc::le_word(s.port), std::memory_order_release);
            word(at + 3).store(icc::le_word(s.size), std::memory_order_release);
        }
    } else {
        // Over capacity, no entries are written and the count is set to capacity + 1.
        n = icc::kRegistryCapacity + 1;  // too many: lookups ask the broker
    }
    word(icc::kCountWord).store(icc::le_word(static_cast<uint32_t>(n)), std::memory_order_release);
    word(icc::kSequenceWord).store(icc::le_word(seq + 1), std::memory_order_release);
}

// timers_ keeps entries ordered by time; run_timers takes them from the front.
void Engine::at(Clock::time_point when, std::function<void()> fn) { timers_.emplace(when, std::move(fn)); }

// A negative ms gives a time already past, so fn runs at the next turn.
void Engine::after(int64_t ms, std::function<void()> fn) {
    at(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

// Each timer is removed before it runs, so fn may add timers; any that are already due run in the
// same pass. Delayed replies that are due go out afterwards.
void Engine::run_timers() {
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
    }
    flush_delayed(false);
}

// all (the "flush" command) sends every delayed reply regardless of its due time, earliest first.
void Engine::flush_delayed(bool all) {
    while (!delayed_.empty() && (all || delayed_.begin()->first <= Clock::now())) {
        Bytes r = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        put_on_wire(r);
    }
}

}  // namespace qxsim::cpu1
