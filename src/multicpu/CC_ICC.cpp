// The inter-CPU driver channel: blocks are written to "/dev/QX_CC_ICC" and
// arrive on a netlink socket of protocol 24; the driver also keeps the global
// service registry.

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "board/board.h"
#include "multicpu/cc_internal.h"

namespace qx::cc {

namespace {

constexpr const char* kDevice = "/dev/QX_CC_ICC";
constexpr int kProtocol = 24;
// Each datagram from the driver is a 16-byte netlink header followed by exactly one block;
// TimedReceive drops any other length, and its buffer has 64 spare bytes so that a datagram
// somewhat too long is seen at its real length.
constexpr size_t kNetlinkHeader = 16;
constexpr size_t kDatagram = kNetlinkHeader + QX_CC_MSG_SIZE;
constexpr unsigned long kRegisterProcess = 0x1E01, kUnregisterProcess = 0x1E02, kRegisterService = 0x1E03,
                        kUnregisterService = 0x1E04, kLookupService = 0x1E05;
// The record the registry ioctls take: serviceId as le32 at 0, kind at 4, type at 5, bytes 6 and 7
// left zero, cpu at 8, process at 9, port as le16 at 10, size as le32 at 12.
constexpr size_t kRecordSize = 16;

std::atomic<int> g_device{-1};      // the device node is process-wide
std::atomic<bool> g_started{false};  // between the start and stop steps
QX_CC_IccChannel g_channel = {-1, 0, 0, 0, 0};
std::atomic<uint32_t> g_rejected{0};  // datagrams dropped: wrong size or not from the driver

// Errors that mean this board has no inter-CPU driver at all.
bool no_protocol(int e) { return e == EPROTONOSUPPORT || e == EAFNOSUPPORT || e == ESOCKTNOSUPPORT; }
bool no_node(int e) { return e == ENOENT || e == ENODEV || e == ENXIO; }

// The driver may write the record back, so every field is copied back into r whatever the ioctl
// returned; any nonzero result becomes -1, not a named status.
QX_Status registry_request(unsigned long request, QX_CC_ServiceRecord* r) {
    if (!r) return QX_ERR_BAD_ARGUMENT;
    int dev = g_device.load();
    if (dev < 0) return QX_ERR_NOT_READY;
    uint8_t rec[kRecordSize] = {};
    put_le32(rec + 0, r->serviceId);
    rec[4] = r->recordKind;
    rec[5] = r->type;
    rec[8] = r->cpu;
    rec[9] = r->process;
    put_le16(rec + 10, r->port);
    put_le32(rec + 12, r->size);
    int rc = board::ioctl(dev, request, rec);
    r->serviceId = get_le32(rec + 0);
    r->recordKind = rec[4];
    r->type = rec[5];
    r->cpu = rec[8];
    r->process = rec[9];
    r->port = get_le16(rec + 10);
    r->size = get_le32(rec + 12);
    return rc == 0 ? QX_OK : -1;
}

}  // namespace

// Only RPC blocks of port type carry a trace, and its length byte is capped at kTraceMax.
unsigned trace_length(const QX_CC_IccMsg* m) {
    if (m->bytes[at::type] != kTypePort || m->bytes[at::kind] != QX_CC_KIND_RPC) return 0;
    return std::min<unsigned>(m->bytes[at::rpcTrace], kTraceMax);
}

// Stamps grow down from offset 123, four bytes per point: point 6 lands at 99 and needs a trace
// length of at least 24; a call held in shared memory has 8 bytes of data, an inline one its
// capped length.
void trace_stamp(QX_CC_IccMsg* m, unsigned point) {
    unsigned t = trace_length(m);
    if (!t || t < 4 * point) return;
    size_t dataEnd = at::rpcData + ((m->bytes[at::rpcFlags] & kRpcShm) ? 8u
                                    : std::min<unsigned>(m->bytes[at::rpcLength], QX_CC_RPC_MAX_INLINE));
    size_t off = 123 - 4 * point;
    if (off < dataEnd) return;  // the stamp would land in the call's data
    put32(m, off, QX_OSAL_SysTimer_GetStamp());
}

// The record is cleared first so that no field but id and kind reaches the driver with stale
// contents.
QX_Status lookup_service(uint32_t serviceId, QX_CC_ServiceRecord* out) {
    *out = QX_CC_ServiceRecord{};
    out->serviceId = serviceId;
    out->recordKind = kServiceRecordKind;
    return QX_CC_ICC_LookupService(out);
}

QX_Status unregister_service(uint32_t serviceId) {
    QX_CC_ServiceRecord r{};
    r.serviceId = serviceId;
    r.recordKind = kServiceRecordKind;
    return QX_CC_ICC_UnregisterService(&r);
}

// QX_CC_SERVICE_NEW is never reported taken; any other id is taken only when a lookup succeeds, so
// a missing device reads as free.
bool service_taken(uint32_t serviceId) {
    QX_CC_ServiceRecord r;
    return serviceId != QX_CC_SERVICE_NEW && lookup_service(serviceId, &r) == QX_OK;
}

// Open returns QX_OK also on a board with no driver, so g_started can be true while the channel
// has no socket.
QX_Status channel_open_step() {
    QX_Status st = QX_CC_ICC_Open(&g_channel);
    if (st == QX_OK) g_started.store(true);
    return st;
}

uint32_t rejected_datagrams() { return g_rejected.load(); }

// g_started is cleared first, so ServiceExists fails from the moment closing begins.
QX_Status channel_close_step() {
    g_started.store(false);
    if (g_channel.socket < 0 && g_device.load() < 0) return QX_OK;  // there was no channel
    return QX_CC_ICC_Close(&g_channel);
}

}  // namespace qx::cc

using namespace qx::cc;
using qx::get_le32;
using qx::put_le32;

// cpu in bits 0-7, process in 8-15, port in 16-31: cpu 1, process 2, port 3 give 0x00030201; a
// null address gives 0.
uint32_t QX_CC_IccAddr_ToU32(const QX_CC_IccAddr* a) {
    return a ? uint32_t{a->cpu} | uint32_t{a->process} << 8 | uint32_t{a->port} << 16 : 0;
}

QX_CC_IccAddr QX_CC_IccAddr_FromU32(uint32_t v) {
    return QX_CC_IccAddr{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint16_t>(v >> 16)};
}

QX_CC_IccChannel* QX_CC_GetChannel(void) { return &g_channel; }

QX_Status QX_CC_ICC_Open(QX_CC_IccChannel* ch) {
    if (!ch) return QX_ERR_BAD_ARGUMENT;
    if (g_device.load() >= 0) return QX_ERR_FAILED;  // one channel per process
    *ch = QX_CC_IccChannel{-1, static_cast<uint32_t>(getpid()), QX_CC_THIS_CPU, 0, 0};

    int fd = board::nl_socket(kProtocol);
    // A board without the protocol is not an error: the channel stays without a socket, so Receive
    // answers NOT_READY and Send FAILED.
    if (fd < 0) return no_protocol(errno) ? QX_OK : QX_ERR_FAILED;
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = ch->portId;
    self.nl_groups = 1;
    if (board::nl_bind(fd, &self) != 0) {
        board::close(fd);
        return QX_ERR_FAILED;
    }
    int dev = board::open(kDevice, O_RDWR);
    if (dev < 0) {
        int e = errno;
        board::close(fd);
        return no_node(e) ? QX_OK : QX_ERR_FAILED;
    }
    uint8_t arg[4];
    put_le32(arg, ch->portId);
    int rc = board::ioctl(dev, kRegisterProcess, arg);
    uint32_t id = get_le32(arg);
    // The driver answers in the same word with this process's number, which must be 1 to 255 to
    // fit the one-byte process field.
    if (rc != 0 || id == 0 || id > 255) {
        board::close(dev);
        board::close(fd);
        return QX_ERR_FAILED;
    }
    int none = -1;
    // Only one thread may publish the device; a loser closes the descriptors it opened itself.
    if (!g_device.compare_exchange_strong(none, dev)) {  // another thread won the race
        board::close(dev);
        board::close(fd);
        return QX_ERR_FAILED;
    }
    ch->socket = fd;
    ch->process = static_cast<uint8_t>(id);
    return QX_OK;
}

QX_Status QX_CC_ICC_Close(QX_CC_IccChannel* ch) {
    if (!ch) return QX_ERR_BAD_ARGUMENT;
    if (ch->socket >= 0) board::close(ch->socket);
    ch->socket = -1;
    // Taking the device out with exchange makes a second Close return FAILED instead of closing
    // the node twice.
    int dev = g_device.exchange(-1);
    if (dev < 0) return QX_ERR_FAILED;
    uint8_t arg[4];
    put_le32(arg, ch->portId);
    board::ioctl(dev, kUnregisterProcess, arg);  // the driver's answer changes nothing
    board::close(dev);
    ch->process = 0;
    return QX_OK;
}

QX_Status QX_CC_ICC_Receive(QX_CC_IccChannel* ch, QX_CC_IccMsg* out) { return QX_CC_ICC_TimedReceive(ch, out, 0); }

QX_Status QX_CC_ICC_TimedReceive(QX_CC_IccChannel* ch, QX_CC_IccMsg* out, uint32_t timeoutMs) {
    if (!ch || !out) return QX_ERR_BAD_ARGUMENT;
    if (ch->socket < 0) return QX_ERR_NOT_READY;
    // waitMs keeps the time-out last set, so the socket option changes only when the caller's
    // value does; 0 leaves the receive blocking, and 1500 ms becomes 1 s and 500000 µs.
    if (ch->waitMs != timeoutMs) {
        // The wait is the socket's own receive time-out: one call per block.
        timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
        if (setsockopt(ch->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return QX_ERR_FAILED;
        ch->waitMs = timeoutMs;
    }
    uint8_t buf[kDatagram + 64];
    sockaddr_nl from{};
    ssize_t got = board::nl_recvfrom(ch->socket, buf, sizeof buf, 0, &from);
    if (got < 0) {
        // Without a time-out, EAGAIN cannot mean a wait that ran out, so it is a failure; an
        // interrupted receive counts as a time-out.
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs)) return QX_ERR_TIMEOUT;
        return QX_ERR_FAILED;
    }
    // Nothing to read from a socket shut for reading: a failure, so that the
    // dispatcher backs off instead of spinning.
    if (got == 0) return QX_ERR_FAILED;
    // Only whole blocks sent from the kernel, port id 0, are taken; the rest are counted for
    // rejected_datagrams.
    if (static_cast<size_t>(got) != kDatagram || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
        ++g_rejected;
        return QX_ERR_BAD_MESSAGE;
    }
    std::memcpy(out->bytes, buf + kNetlinkHeader, QX_CC_MSG_SIZE);
    trace_stamp(out, 6);
    return QX_OK;
}

QX_Status QX_CC_ICC_Send(QX_CC_IccChannel* ch, const QX_CC_IccMsg* msg) {
    if (!ch || !msg || msg->bytes[at::dstCpu] > QX_CC_SECOND_CPU) return QX_ERR_BAD_ARGUMENT;
    int dev = g_device.load();
    if (dev < 0) return QX_ERR_FAILED;
    ssize_t n = board::write(dev, msg->bytes, QX_CC_MSG_SIZE);
    if (n == static_cast<ssize_t>(QX_CC_MSG_SIZE)) return QX_OK;
    // A driver with no room answers FULL, which a caller can retry; a short write is a failure.
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return QX_ERR_FULL;
    return QX_ERR_FAILED;
}

QX_Status QX_CC_ICC_RegisterService(QX_CC_ServiceRecord* r) { return registry_request(kRegisterService, r); }
QX_Status QX_CC_ICC_UnregisterService(QX_CC_ServiceRecord* r) { return registry_request(kUnregisterService, r); }
QX_Status QX_CC_ICC_LookupService(QX_CC_ServiceRecord* r) { return registry_request(kLookupService, r); }

QX_Status QX_CC_ServiceExists(uint32_t serviceId) {
    if (!g_started.load()) return QX_ERR_FAILED;
    QX_CC_ServiceRecord r;
    QX_Status st = lookup_service(serviceId, &r);
    // NOT_READY, no device, passes through; every other lookup error becomes FAILED.
    if (st == QX_OK || st == QX_ERR_NOT_READY) return st;
    return QX_ERR_FAILED;
}
