// The I2C device nodes "/dev/twsi0".."/dev/twsi3": one ioctl per combined
// write-then-read transfer.
#include <fcntl.h>

#include <atomic>

#include "board/board.h"
#include "bus/bus_records.h"
#include "bus/i2c_internal.h"

namespace {

constexpr int kNodes = 4;
const char* const kNodePaths[kNodes] = {"/dev/twsi0", "/dev/twsi1", "/dev/twsi2", "/dev/twsi3"};
// One descriptor per node, -1 while the node is closed. The slots are atomic so that open,
// transfer and close on one node need no lock.
std::atomic<int> g_fd[kNodes] = {-1, -1, -1, -1};

bool valid_node(int32_t n) {
    return n >= 0 && n < kNodes;
}

// These bind the node number at compile time for the fixed-node entry points at the end of the
// file.
template <int N>
int32_t node_open() {
    return I2C_TwsiOpen(N);
}

template <int N>
int32_t node_transfer(uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen, uint8_t* rbuf,
                      int32_t rlen) {
    return I2C_TwsiTransfer(N, slave, flag, wbuf, wlen, rbuf, rlen);
}

}  // namespace

namespace qx::i2c {
// I2C_TwsiClose answers 1 and does nothing for a node that is not open, so this may run with any
// mix of open and closed nodes.
void close_all_nodes() {
    for (int n = 0; n < kNodes; ++n) I2C_TwsiClose(n);
}
}  // namespace qx::i2c

int32_t I2C_TwsiOpen(int32_t bus) {
    // Refuses a node that is already open. When two callers both pass this check, the
    // compare-exchange below lets only one of them store its descriptor. The other closes its own
    // descriptor and answers -1.
    if (!valid_node(bus) || g_fd[bus].load() >= 0) return -1;
    int fd = board::open(kNodePaths[bus], O_RDWR);
    if (fd < 0) return -1;
    int expected = -1;
    if (!g_fd[bus].compare_exchange_strong(expected, fd)) {
        board::close(fd);
        return -1;
    }
    return 1;
}

int32_t I2C_TwsiTransfer(int32_t bus, uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen,
                         uint8_t* rbuf, int32_t rlen) {
    if (!valid_node(bus)) return -1;
    int fd = g_fd[bus].load();
    if (fd < 0 || wlen < 0 || rlen < 0) return -1;
    qx::bus::TwsiTransfer t{};
    t.bus = static_cast<uint32_t>(bus);
    t.slave = slave;
    t.flag = static_cast<uint32_t>(flag);
    // A null buffer sends length 0 and address 0, whatever length was given. For example, rbuf
    // null with rlen 8 gives readLength 0.
    t.readLength = rbuf ? static_cast<uint32_t>(rlen) : 0;
    t.readAddress = rbuf ? reinterpret_cast<uintptr_t>(rbuf) : 0;
    t.writeLength = wbuf ? static_cast<uint32_t>(wlen) : 0;
    t.writeAddress = wbuf ? reinterpret_cast<uintptr_t>(wbuf) : 0;
    uint8_t record[qx::bus::kMaxRecordSize];
    // The record is encoded for this process's pointer width. An encoding that answers 0 is
    // refused with -1 before any ioctl.
    if (qx::bus::encode_twsi_transfer(t, sizeof(uintptr_t), record) == 0) return -1;
    return board::ioctl(fd, qx::bus::kTwsiTransferRequest, record) == 0 ? 1 : -1;
}

int32_t I2C_TwsiClose(int32_t bus) {
    if (!valid_node(bus)) return -1;
    // exchange takes the descriptor and marks the node closed in one step, so of two concurrent
    // closers only one closes the descriptor.
    int fd = g_fd[bus].exchange(-1);
    if (fd >= 0) board::close(fd);
    return 1;
}

int32_t I2C_Twsi0_Open(void) {
    return node_open<0>();
}
int32_t I2C_Twsi1_Open(void) {
    return node_open<1>();
}
int32_t I2C_Twsi2_Open(void) {
    return node_open<2>();
}
int32_t I2C_Twsi3_Open(void) {
    return node_open<3>();
}
int32_t I2C_Twsi0_Transfer(uint32_t s, int32_t f, const uint8_t* w, int32_t wl, uint8_t* r, int32_t rl) {
    return node_transfer<0>(s, f, w, wl, r, rl);
}
int32_t I2C_Twsi1_Transfer(uint32_t s, int32_t f, const uint8_t* w, int32_t wl, uint8_t* r, int32_t rl) {
    return node_transfer<1>(s, f, w, wl, r, rl);
}
int32_t I2C_Twsi2_Transfer(uint32_t s, int32_t f, const uint8_t* w, int32_t wl, uint8_t* r, int32_t rl) {
    return node_transfer<2>(s, f, w, wl, r, rl);
}
int32_t I2C_Twsi3_Transfer(uint32_t s, int32_t f, const uint8_t* w, int32_t wl, uint8_t* r, int32_t rl) {
    return node_transfer<3>(s, f, w, wl, r, rl);
}
