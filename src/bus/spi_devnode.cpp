// The SPI device nodes "/dev/spi0".."/dev/spi3": a configuration record read
// with 0x1004 and written with 0x1111, and one 0x426 ioctl per transfer.
#include <fcntl.h>

#include <atomic>

#include "board/board.h"
#include "bus/bus_records.h"
#include "bus/spi_internal.h"

namespace {

using qx::bus::SpiConfig;

constexpr int kNodes = 4;
const char* const kNodePaths[kNodes] = {"/dev/spi0", "/dev/spi1", "/dev/spi2", "/dev/spi3"};
// Descriptor of each node, -1 while closed. Open installs it with a compare-exchange and close
// takes it with an exchange, so each descriptor is closed once.
std::atomic<int> g_fd[kNodes] = {-1, -1, -1, -1};

int node_fd(int32_t n) {
    return n >= 0 && n < kNodes ? g_fd[n].load() : -1;
}

// True only when the set request answers 0.
bool put_config(int fd, const SpiConfig& c) {
    uint8_t rec[qx::bus::kSpiConfigRecordSize];
    qx::bus::encode_spi_config(c, rec);
    return board::ioctl(fd, qx::bus::kSpiSetConfigRequest, rec) == 0;
}

// Reads the node's configuration, changes one field, writes it back.
int32_t change_config(int32_t n, uint32_t SpiConfig::*field, int32_t value) {
    // The record sent with the get request carries only the bus number. After decoding, bus is set
    // again so the write-back names node n. Success answers the value itself:
    // SPI_DevNodeSetClock(1, 400) answers 400, not 1.
    int fd = node_fd(n);
    if (fd < 0) return -1;
    uint8_t rec[qx::bus::kSpiConfigRecordSize] = {};
    SpiConfig c{};
    c.bus = static_cast<uint32_t>(n);
    qx::bus::encode_spi_config(c, rec);
    if (board::ioctl(fd, qx::bus::kSpiGetConfigRequest, rec) != 0) return -1;
    c = qx::bus::decode_spi_config(rec);
    c.bus = static_cast<uint32_t>(n);
    c.*field = static_cast<uint32_t>(value);
    return put_config(fd, c) ? value : -1;
}

// Fixes the bus number at compile time, so the bus-taking entry points become the argument-less
// functions a SPI_MasterOps row holds.
template <int N>
struct Node {
    static int32_t open() { return SPI_DevNodeOpen(N); }
    static int32_t set_mode(int32_t mode) { return SPI_DevNodeSetMode(N, mode); }
    static int32_t chip_select(int32_t cs, int32_t level) { return SPI_DevNodeChipSelect(N, cs, level); }
    static int32_t set_clock(int32_t clock) { return SPI_DevNodeSetClock(N, clock); }
    static int32_t set_width(int32_t width) { return SPI_DevNodeSetWidth(N, width); }
    static int32_t transfer(int32_t cs, const uint32_t* w, int32_t wc, uint32_t* r, int32_t rc) {
        return SPI_DevNodeTransfer(N, cs, w, wc, r, rc);
    }
};

}  // namespace

namespace qx::spi {
// SPI_DevNodeClose accepts a node that is not open, so this runs in any state.
void close_all_nodes() {
    for (int n = 0; n < kNodes; ++n) SPI_DevNodeClose(n);
}
}  // namespace qx::spi

// Two callers that both pass the first check each open the path, but only the compare-exchange
// winner keeps its descriptor; the other closes its own and answers -1. The node then gets a fixed
// starting configuration, and the answer follows that write.
int32_t SPI_DevNodeOpen(int32_t bus) {
    if (bus < 0 || bus >= kNodes || g_fd[bus].load() >= 0) return -1;
    int fd = board::open(kNodePaths[bus], O_RDWR);
    if (fd < 0) return -1;
    int expected = -1;
    if (!g_fd[bus].compare_exchange_strong(expected, fd)) {
        board::close(fd);
        return -1;
    }
    return put_config(fd, SpiConfig{static_cast<uint32_t>(bus), 0, 1, 3, 200, 8}) ? 1 : -1;
}

int32_t SPI_DevNodeSetMode(int32_t bus, int32_t mode) {
    return change_config(bus, &SpiConfig::mode, mode);
}
int32_t SPI_DevNodeSetClock(int32_t bus, int32_t clock) {
    return change_config(bus, &SpiConfig::clock, clock);
}
int32_t SPI_DevNodeSetWidth(int32_t bus, int32_t width) {
    return change_config(bus, &SpiConfig::width, width);
}

// Drives nothing and ignores bus and level. It only checks cs against 0..16 and answers cs itself
// (0 for cs 0) or -1; the chip select reaches the node inside each transfer record.
int32_t SPI_DevNodeChipSelect(int32_t, int32_t cs, int32_t) {
    return cs >= 0 && cs <= 16 ? cs : -1;
}

// One ioctl carries both directions. A null buffer goes with count 0 and address 0 whatever its
// count; buffers travel as addresses of uintptr_t width. A closed node, a negative count or a
// failed encoding answers -1.
int32_t SPI_DevNodeTransfer(int32_t bus, int32_t cs, const uint32_t* wwords, int32_t wcount, uint32_t* rwords,
                            int32_t rcount) {
    int fd = node_fd(bus);
    if (fd < 0 || wcount < 0 || rcount < 0) return -1;
    qx::bus::SpiTransfer t{};
    t.bus = static_cast<uint32_t>(bus);
    t.chipSelect = static_cast<uint32_t>(cs);
    t.readCount = rwords ? static_cast<uint32_t>(rcount) : 0;
    t.readAddress = rwords ? reinterpret_cast<uintptr_t>(rwords) : 0;
    t.writeCount = wwords ? static_cast<uint32_t>(wcount) : 0;
    t.writeAddress = wwords ? reinterpret_cast<uintptr_t>(wwords) : 0;
    uint8_t rec[qx::bus::kMaxRecordSize];
    if (qx::bus::encode_spi_transfer(t, sizeof(uintptr_t), rec) == 0) return -1;
    return board::ioctl(fd, qx::bus::kSpiTransferRequest, rec) == 0 ? 1 : -1;
}

// Answers 1 for any bus in 0..3, open or not.
int32_t SPI_DevNodeClose(int32_t bus) {
    if (bus < 0 || bus >= kNodes) return -1;
    int fd = g_fd[bus].exchange(-1);
    if (fd >= 0) board::close(fd);
    return 1;
}

#define SPI_NODE_DEFINE(N)                                                                              \
    int32_t SPI_Spi##N##_Open(void) {                                                                   \
        return Node<N>::open();                                                                         \
    }                                                                                                   \
    int32_t SPI_Spi##N##_SetMode(int32_t mode) {                                                        \
        return Node<N>::set_mode(mode);                                                                 \
    }                                                                                                   \
    int32_t SPI_Spi##N##_ChipSelect(int32_t cs, int32_t level) {                                        \
        return Node<N>::chip_select(cs, level);                                                         \
    }                                                                                                   \
    int32_t SPI_Spi##N##_SetClock(int32_t clock) {                                                      \
        return Node<N>::set_clock(clock);                                                               \
    }                                                                                                   \
    int32_t SPI_Spi##N##_SetWidth(int32_t width) {                                                      \
        return Node<N>::set_width(width);                                                               \
    }                                                                                                   \
    int32_t SPI_Spi##N##_Transfer(int32_t cs, const uint32_t* w, int32_t wc, uint32_t* r, int32_t rc) { \
        return Node<N>::transfer(cs, w, wc, r, rc);                                                     \
    }
SPI_NODE_DEFINE(0)
SPI_NODE_DEFINE(1)
SPI_NODE_DEFINE(2)
SPI_NODE_DEFINE(3)
#undef SPI_NODE_DEFINE

bool SPI_DevNodeMasterOps(int32_t bus, SPI_MasterOps* out) {
    // The braces fill the first member of each union, so the slots hold the hardware clock, width
    // and transfer operations. Every row has a null exchange.
    static const SPI_MasterOps kOps[kNodes] = {
        {SPI_MASTER_HARDWARE,
         SPI_Spi0_Open,
         SPI_Spi0_SetMode,
         SPI_Spi0_ChipSelect,
         {SPI_Spi0_SetClock},
         {SPI_Spi0_SetWidth},
         {SPI_Spi0_Transfer},
         nullptr},
        {SPI_MASTER_HARDWARE,
         SPI_Spi1_Open,
         SPI_Spi1_SetMode,
         SPI_Spi1_ChipSelect,
         {SPI_Spi1_SetClock},
         {SPI_Spi1_SetWidth},
         {SPI_Spi1_Transfer},
         nullptr},
        {SPI_MASTER_HARDWARE,
         SPI_Spi2_Open,
         SPI_Spi2_SetMode,
         SPI_Spi2_ChipSelect,
         {SPI_Spi2_SetClock},
         {SPI_Spi2_SetWidth},
         {SPI_Spi2_Transfer},
         nullptr},
        {SPI_MASTER_HARDWARE,
         SPI_Spi3_Open,
         SPI_Spi3_SetMode,
         SPI_Spi3_ChipSelect,
         {SPI_Spi3_SetClock},
         {SPI_Spi3_SetWidth},
         {SPI_Spi3_Transfer},
         nullptr},
    };
    // A null OUT or a bus outside 0..3 leaves *OUT untouched.
    if (!out || bus < 0 || bus >= kNodes) return false;
    *out = kOps[bus];
    return true;
}
