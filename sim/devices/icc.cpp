// The inter-CPU driver on a simulated board: "/dev/QX_CC_ICC" is a connection
// to the driver's broker (the simulated second CPU), and the driver's netlink
// socket is a datagram socket in the board directory (icc_transport.h).
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/devices/icc_transport.h"

namespace qxsim {

namespace {

// Builds a filesystem socket address, refusing a path of sun_path's size or longer so that the
// terminating NUL still fits; the returned length counts that NUL, so a 10-character path gives
// offsetof(sun_path) + 11.
bool unix_addr(const std::string& path, sockaddr_un* a, socklen_t* len) {
    if (path.size() >= sizeof a->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Little-endian word codec used for every header and record field: put_u32 of 0x11223344 writes 44
// 33 22 11, and get_u32 reads it back.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The broker names its own socket by the canonical board directory.
std::string canonical(const std::string& dir) {
    // realpath allocates the result when given nullptr, so it must be freed; if the directory
    // cannot be resolved the name is used as given, and the socket path may then not match the
    // broker's.
    char* r = ::realpath(dir.c_str(), nullptr);
    if (!r) return dir;
    std::string s = r;
    std::free(r);
    return s;
}

// How long ioctl polls for the broker's reply before marking the device broken.
constexpr int kRequestWaitMs = 5000;  // the broker answers at once; a silent one is dead

// The driver's requests and the size of the record each one takes.
size_t request_arg_size(unsigned long request) {
    // 0x1E01 and 0x1E02 carry 4 bytes and 0x1E03 to 0x1E06 carry 16; any other request gets 0,
    // which ioctl turns into ENOTTY, and the 8 + 16 byte buffers there are sized for the largest.
    if (request == 0x1E01 || request == 0x1E02) return 4;
    if (request >= 0x1E03 && request <= 0x1E06) return 16;
    return 0;
}

// The broker's published registry, read in place (icc_transport.h).
class RegistryView {
public:
    // Maps the registry read-only and closes the descriptor at once, since the mapping stays valid
    // without it; a missing file, failed map or wrong magic leaves base_ null, so every lookup
    // returns -1 and the broker is asked instead.
    explicit RegistryView(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, icc::kRegistryBytes, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return;
        if (icc::le_word(word(p, icc::kMagicWord).load()) != icc::kRegistryMagic) {
            ::munmap(p, icc::kRegistryBytes);
            return;
        }
        base_ = p;
    }
    ~RegistryView() {
        if (base_) ::munmap(base_, icc::kRegistryBytes);
    }
    RegistryView(const RegistryView&) = delete;
    RegistryView& operator=(const RegistryView&) = delete;

    // 1 found (record filled), 0 not registered, -1 ask the broker.
    int lookup(uint8_t* record) const {
        // Reads under a sequence count: an odd value means the broker is mid-update, so it yields
        // and retries, and a count that changed during the scan discards the result. The state
        // word must be 1 and the entry count within capacity, else the broker is asked. After 1000
        // unsettled attempts it also returns -1.
        if (!base_) return -1;
        uint32_t id = get_u32(record);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t seq = icc::le_word(word(base_, icc::kSequenceWord).load(std::memory_order_acquire));
            if (icc::le_word(word(base_, icc::kStateWord).load(std::memory_order_acquire)) != 1) return -1;
            if (seq & 1) {
                sched_yield();
                continue;
            }
            uint32_t count = icc::le_word(word(base_, icc::kCountWord).load(std::memory_order_acquire));
            if (count > icc::kRegistryCapacity) return -1;
            uint32_t found[4] = {};
            bool hit = false;
            for (uint32_t i = 0; i < count && !hit; ++i) {
                // Each entry starts with its id word; the matching entry's first four words are
                // copied into found.
                size_t at = icc::kRegistryHeaderWords + i * icc::kRegistryEntryWords;
                if (icc::le_word(word(base_, at).load(std::memory_order_acquire)) != id) continue;
                for (size_t k = 0; k < 4; ++k)
                    found[k] = icc::le_word(word(base_, at + k).load(std::memory_order_acquire));
                hit = true;
            }
            if (icc::le_word(word(base_, icc::kSequenceWord).load(std::memory_order_relaxed)) != seq) continue;
            if (!hit) return 0;
            // The driver's service record: kind at 5, CPU 8, process 9, port 10, size 12.
            record[4] = 2;
            record[5] = static_cast<uint8_t>(found[1]);
            record[8] = static_cast<uint8_t>(found[1] >> 8);
            record[9] = static_cast<uint8_t>(found[1] >> 16);
            record[10] = static_cast<uint8_t>(found[2]);
            record[11] = static_cast<uint8_t>(found[2] >> 8);
            put_u32(record + 12, found[3]);
            return 1;
        }
        return -1;
    }

private:
    static std::atomic_ref<uint32_t> word(void* base, size_t i) { return icc::registry_word(base, i); }
    void* base_ = nullptr;
};

class IccDevice : public board::sim::Device {
public:
    // fd is the connected sequenced-packet socket to the broker; registry is the path RegistryView
    // maps once, here.
    IccDevice(int fd, const std::string& registry) : Device(fd), registry_(registry) {}

    ssize_t read(void*, size_t) override {
        errno = EINVAL;
        return -1;
    }

    // Header and payload go out as one record through sendmsg, so the limit leaves room for the
    // 4-byte tag. Success reports count, not n, which includes the tag. EPIPE, or EAGAIN from the
    // 2-second send limit, marks the device broken for good; other send errors return -1 with
    // sendmsg's errno and leave it usable.
    ssize_t write(const void* buf, size_t count) override {
        if (count > icc::kMaxMessage - 4) {
            errno = EINVAL;
            return -1;
        }
        if (broken_) {
            errno = EIO;
            return -1;
        }
        uint8_t head[4];
        put_u32(head, static_cast<uint32_t>(icc::Msg::Write));
        iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(buf), count}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        ssize_t n = ::sendmsg(fd(), &m, MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == EAGAIN || errno == EWOULDBLOCK)) {
            broken_ = true;  // the broker is gone or no longer reads
            errno = EIO;
        }
        return n < 0 ? -1 : static_cast<ssize_t>(count);
    }

    off_t lseek(off_t, int) override {
        errno = ESPIPE;
        return -1;
    }

    // Checks size and argument first, then tries 0x1E05 against the registry without the lock;
    // only a -1 from lookup falls through. The lock keeps each request and its reply paired on the
    // shared socket. The reply must be exactly 8 + size bytes (12 for 0x1E01), holding the result,
    // an errno and the updated record.
    int ioctl(unsigned long request, void* arg) override {
        size_t size = request_arg_size(request);
        if (!size) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (request == 0x1E05 && !broken_.load()) {
            int r = registry_.lookup(static_cast<uint8_t*>(arg));
            if (r == 1) return 0;
            if (r == 0) {
                errno = ENOENT;
                return -1;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        if (broken_) {
            errno = EIO;
            return -1;
        }
        uint8_t msg[8 + 16];
        put_u32(msg, static_cast<uint32_t>(icc::Msg::Ioctl));
        put_u32(msg + 4, static_cast<uint32_t>(request));
        std::memcpy(msg + 8, arg, size);
        // A short or failed send returns -1 but does not mark the device broken.
        if (::send(fd(), msg, 8 + size, MSG_NOSIGNAL) != static_cast<ssize_t>(8 + size)) return -1;
        pollfd p{fd(), POLLIN, 0};
        uint8_t reply[8 + 16];
        ssize_t n = -1;
        if (::poll(&p, 1, kRequestWaitMs) == 1) n = ::recv(fd(), reply, sizeof reply, 0);
        if (n != static_cast<ssize_t>(8 + size)) {
            broken_ = true;
            errno = EIO;
            return -1;
        }
        // The record is copied back before the result is checked, so a failing request still
        // overwrites arg.
        std::memcpy(arg, reply + 8, size);
        auto rc = static_cast<int32_t>(get_u32(reply));
        // A negative result takes its errno from the broker's reply.
        if (rc < 0) errno = static_cast<int>(get_u32(reply + 4));
        return rc;
    }

    // Returns the MAP_FAILED value: the device cannot be mapped.
    void* mmap(void*, size_t, int, int, off_t) override {
        errno = ENODEV;
        return reinterpret_cast<void*>(-1);
    }

private:
    std::mutex lock_;
    std::atomic<bool> broken_{false};
    RegistryView registry_;
};

class IccNetlink : public board::sim::Device {
public:
    // The socket directory is built from the canonical board path, the same name the broker uses,
    // so both sides agree on sender paths.
    IccNetlink(int fd, const std::string& dir) : Device(fd), dir_(canonical(dir) + icc::kNetlinkDir) {}
    ~IccNetlink() override {
        // Removes the socket file this device bound, if any.
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // A device binds once; a zero nl_pid takes the process id as the port, and the socket is named
    // dir_/port. mkdir errors are ignored because the directory may already exist. Without the
    // unlink, a leftover file would make bind fail with EADDRINUSE.
    int nl_bind(const sockaddr_nl* addr) override {
        if (!addr || addr->nl_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        if (!path_.empty()) {
            errno = EINVAL;
            return -1;
        }
        uint32_t portId = addr->nl_pid ? addr->nl_pid : static_cast<uint32_t>(::getpid());
        std::string path = dir_ + "/" + std::to_string(portId);
        sockaddr_un a;
        socklen_t len;
        if (!unix_addr(path, &a, &len)) return -1;
        ::mkdir(dir_.c_str(), 0755);
        ::unlink(path.c_str());  // left by an earlier process of this id
        if (::bind(fd(), reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
        path_ = path;
        return 0;
    }

    // Turns the sender's socket path back into a netlink port. Only a name directly inside dir_
    // made of at most 10 digits and no greater than UINT32_MAX becomes nl_pid; "dir_/4294967296"
    // has 10 digits but overflows, so it stays 0xFFFFFFFF. strnlen is bounded by the returned
    // address length because the path may lack a NUL.
    ssize_t nl_recvfrom(void* buf, size_t len, int flags, sockaddr_nl* from) override {
        sockaddr_un a;
        socklen_t alen = sizeof a;
        ssize_t n = ::recvfrom(fd(), buf, len, flags, reinterpret_cast<sockaddr*>(&a), &alen);
        if (n < 0 || !from) return n;
        std::memset(from, 0, sizeof *from);
        from->nl_family = AF_NETLINK;
        from->nl_pid = 0xFFFFFFFFu;  // not a netlink sender at all
        size_t pathLen = alen > offsetof(sockaddr_un, sun_path) ? alen - offsetof(sockaddr_un, sun_path) : 0;
        std::string_view sender(a.sun_path, strnlen(a.sun_path, pathLen));
        if (sender.size() > dir_.size() + 1 && sender.compare(0, dir_.size(), dir_) == 0 && sender[dir_.size()] == '/') {
            std::string_view id = sender.substr(dir_.size() + 1);
            uint64_t v = 0;
            bool digits = id.size() <= 10;
            for (char c : id) {
                digits = digits && c >= '0' && c <= '9';
                // Non-digits still feed v, but digits going false discards the value.
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            if (digits && v <= UINT32_MAX) from->nl_pid = static_cast<uint32_t>(v);
        }
        return n;
    }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace

// The first and last arguments are unused. A refused connection or missing socket file reports
// ENOENT, the same as a missing device node.
std::unique_ptr<board::sim::Device> open_icc_device(const std::string&, const std::string& hostPath, int) {
    sockaddr_un a;
    socklen_t len;
    if (!unix_addr(hostPath, &a, &len)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        int e = errno;
        ::close(fd);
        // No broker listening: as on a board without the driver's node.
        errno = (e == ECONNREFUSED || e == ENOENT) ? ENOENT : e;
        return nullptr;
    }
    // A broker that stops reading must not hold a writer forever.
    timeval limit{2, 0};
    // The result is not checked; when the limit applies, a send that blocks for 2 seconds fails
    // with EAGAIN, and write then marks the device broken.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The registry file lies beside the device's socket.
    return std::make_unique<IccDevice>(fd, hostPath + ".registry");
}

// Opens its own connection, sends the command behind a Control tag, and accepts only a reply
// carrying the same tag; the text after the tag is the reply. Any send, timeout or mismatch
// returns false, and a zero timeout gives up unless a reply is already waiting.
bool icc_control(const std::string& dir, const std::string& command, std::string* reply, int timeoutMs) {
    auto dev = open_icc_device(icc::kDevice, dir + icc::kDevice, 0);
    if (!dev) return false;
    std::string msg(4, '\0');
    put_u32(reinterpret_cast<uint8_t*>(msg.data()), static_cast<uint32_t>(icc::Msg::Control));
    msg += command;
    if (::send(dev->fd(), msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return false;
    pollfd p{dev->fd(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    std::vector<uint8_t> buf(icc::kMaxMessage);
    ssize_t n = ::recv(dev->fd(), buf.data(), buf.size(), 0);
    if (n < 4 || get_u32(buf.data()) != static_cast<uint32_t>(icc::Msg::Control)) return false;
    if (reply) reply->assign(reinterpret_cast<const char*>(buf.data()) + 4, static_cast<size_t>(n) - 4);
    return true;
}

// The datagram socket stays unnamed until nl_bind gives it a path under the board directory.
std::unique_ptr<board::sim::Device> open_icc_netlink(const std::string&, const std::string& boardDir, int) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<IccNetlink>(fd, boardDir);
}

}  // namespace qxsim
