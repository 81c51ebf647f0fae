/*
 * Serialises every packet command a process sends to optical drives through one semaphore and a
 * two-slot cache of open device nodes. Most operations go through locked(), which takes the lock
 * with a time limit, opens or reuses the node with ATAPI_OpenDevice, and runs a body that builds a
 * 12-byte MMC command and hands it to send(), which wraps it in the CD-ROM driver's generic
 * command. ATAPI_Init must run first: without the semaphore, locked operations answer 1 as if no
 * drive existed. The decoders such as ATAPI_ParseDiscStructure touch neither the lock nor the
 * cache.
 */
#include "dc/disc/atapi.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "dc/disc/flashless.h"
#include "osal/qx_osal.h"

// These checks pin the Linux cdrom.h ioctl numbers and status constants the code below uses, so
// the build stops if the header's values differ.
static_assert(CDROM_SEND_PACKET == 0x5393 && CDROMEJECT == 0x5309 && CDROM_LOCKDOOR == 0x5329);
static_assert(CDROM_DRIVE_STATUS == 0x5326 && CDROM_DISC_STATUS == 0x5327);
static_assert(CDROMREADTOCHDR == 0x5305 && CDROMREADTOCENTRY == 0x5306 && CDROM_MSF == 2);
static_assert(CGC_DATA_READ == 2 && CGC_DATA_WRITE == 1 && CDS_TRAY_OPEN == 2 && CDS_NO_DISC == 1);

namespace {

// The default lock limit of 66000 ms is above the default loader wait of 60 tries × 1000 ms, so a
// caller queued behind ATAPI_GetTrayStatus outlasts a full default loader wait by 6000 ms.
constexpr uint32_t kDefaultLockMs = 66000;
constexpr uint32_t kDefaultLoaderTries = 60;
constexpr uint32_t kDefaultLoaderSleepMs = 1000;
// Sense buffers are 64 bytes; the readers below use bytes 2, 12 and 13 (sense key, ASC and ASCQ of
// fixed-format sense data).
constexpr size_t kSenseSize = 64;

// A cached node: path holds up to ATAPI_MAX_PATH characters plus the terminator, and fd is -1 when
// the slot is free; a free slot also has an empty path.
struct Slot {
    char path[ATAPI_MAX_PATH + 1];
    int fd;
};

// The cache is touched only with the drive lock held.
Slot g_slots[2] = {{{0}, -1}, {{0}, -1}};
// Created by ATAPI_Init with count 1; null means the layer is not started, which locked() and
// ATAPI_CloseDevice treat as no drive.
QX_OSAL_Sem g_lock = nullptr;
// Lock limit and loader polling settings are atomics so the setters at the end can change them
// while other threads read them.
std::atomic<uint32_t> g_lockMs{kDefaultLockMs};
std::atomic<uint32_t> g_loaderTries{kDefaultLoaderTries};
std::atomic<uint32_t> g_loaderSleepMs{kDefaultLoaderSleepMs};
// Receives the drive's variable block in ATAPI_CheckFlashlessVariable: a big-endian length in
// bytes 0–1 and the payload from byte 4.
uint8_t g_variable[ATAPI_VARIABLE_SIZE];

// Marks both slots free without closing anything; a caller holding open descriptors closes them
// first, as ATAPI_Deinit does.
void clear_slots() {
    for (auto& s : g_slots) {
        s.path[0] = 0;
        s.fd = -1;
    }
}

// Holds the drive lock; ok() is false when it was not had in time.
class DriveLock {
public:
    // With no semaphore nothing is taken and ok() stays false.
    DriveLock() {
        if (!g_lock) return;
        // The limit goes from milliseconds to nanoseconds in 64 bits: 66000 ms becomes
        // 66,000,000,000 ns, which would overflow 32 bits.
        QX_Status st = QX_OSAL_Sem_TimedWait(g_lock, static_cast<uint64_t>(g_lockMs.load()) * 1000000u);
        held_ = st == QX_OK;
        if (!held_) std::printf("ATAPI: drive busy, lock not had within %u ms\n", g_lockMs.load());
    }
    ~DriveLock() {
        // Only a lock that was taken is posted, so a timed-out wait never raises the count above
        // one.
        if (held_) QX_ASSERT(QX_OSAL_Sem_Post(g_lock) == QX_OK);
    }
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;
    bool ok() const { return held_; }

private:
    bool held_ = false;
};

// Fills one generic command for CDROM_SEND_PACKET: the first CDROM_PACKET_SIZE bytes of cdb, the
// buffer and length, the direction and a sense buffer. Sense is zeroed first so that, when the
// drive reports no condition, sense_key() reads 0 rather than stale bytes. Returns the ioctl's own
// answer.
int send(int fd, const uint8_t* cdb, void* buf, uint32_t len, int direction, uint8_t* sense) {
    std::memset(sense, 0, kSenseSize);
    cdrom_generic_command cgc;
    std::memset(&cgc, 0, sizeof cgc);
    std::memcpy(cgc.cmd, cdb, CDROM_PACKET_SIZE);
    cgc.buffer = static_cast<unsigned char*>(buf);
    cgc.buflen = len;
    cgc.sense = reinterpret_cast<struct request_sense*>(sense);
    cgc.data_direction = static_cast<unsigned char>(direction);
    cgc.quiet = 0;
    cgc.timeout = 100000;
    return board::ioctl(fd, CDROM_SEND_PACKET, &cgc);
}

// Sense key: the low four bits of byte 2 of fixed-format sense data.
uint8_t sense_key(const uint8_t* s) { return s[2] & 0x0F; }

// True for NOT READY (key 2) with ASC 0x04 and for UNIT ATTENTION (key 6) with ASC 0x28 or 0x29;
// these are the conditions ATAPI_WaitLoaderReady waits out and ATAPI_TestUnitReady reports as 2.
bool not_ready(const uint8_t* s) {
    const uint8_t key = sense_key(s);
    return (key == 2 && s[12] == 0x04) || (key == 6 && (s[12] == 0x28 || s[12] == 0x29));
}

// Folds an answer to 0 or -1: the no-drive 1 becomes 0 and ATAPI_BUSY becomes -1, which is why
// several callers test for 1 and ATAPI_BUSY before normalising.
int normalised(int r) { return r >= 0 ? 0 : -1; }

// Big-endian store, the byte order MMC commands carry LBAs in: 0x00012345 becomes 00 01 23 45.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One locked command on the drive's node: BODY(fd) runs with the lock held.
template <typename Body>
int locked(const char* path, Body body) {
    // Answers 1 when the layer is not started or the node cannot be opened, ATAPI_BUSY when the
    // lock times out, otherwise the body's answer; the lock is released on return, after the body
    // has run.
    if (!g_lock) return 1;  // the layer is not started: no drive
    DriveLock l;
    if (!l.ok()) return ATAPI_BUSY;
    // The node is opened only under the lock because ATAPI_OpenDevice edits the shared slots.
    int fd = ATAPI_OpenDevice(path);
    if (fd < 0) return 1;
    return body(fd);
}

// A plain locked command whose sense data is discarded: only the ioctl's answer comes back.
int packet(const char* path, const uint8_t* cdb, void* buf, uint32_t len, int direction) {
    return locked(path, [&](int fd) {
        uint8_t sense[kSenseSize];
        return send(fd, cdb, buf, len, direction, sense);
    });
}

// A sector read: a check condition with a key other than 0 or 1 fails even
// when the driver answered 0, so that no unfilled buffer is handed out.
int read_sectors(const char* path, uint8_t op, void* buf, uint32_t start, uint32_t count, uint32_t sectorSize) {
    // Count is limited to 1..255 because each opcode below carries it in a single CDB byte; a null
    // buffer fails before the lock is taken.
    if (count < 1 || count > ATAPI_MAX_READ_COUNT || !buf) return -1;
    uint8_t cdb[12] = {0};
    cdb[0] = op;
    // Bytes 2–5 hold the starting LBA for all three opcodes.
    put_be32(cdb + 2, start);
    // READ(10) carries the count in byte 8, the low byte of its two-byte length, and READ(12) in
    // byte 9, the low byte of its four-byte length; the remaining case is READ CD, whose byte 8 is
    // the low byte of its transfer length.
    if (op == 0x28) {
        cdb[8] = static_cast<uint8_t>(count);
    } else if (op == 0xA8) {
        cdb[9] = static_cast<uint8_t>(count);
    } else {
        cdb[1] = 0x00;
        cdb[8] = static_cast<uint8_t>(count);
        // Byte 9 of READ CD selects the sector fields returned; ATAPI_ReadCD counts 2352 bytes per
        // sector with this value.
        cdb[9] = 0xF8;
    }
    return locked(path, [&](int fd) {
        uint8_t sense[kSenseSize];
        // The transfer length is count × sectorSize: 255 READ CD sectors need 255 × 2352 = 599,760
        // bytes, which the caller's buffer must hold.
        int r = send(fd, cdb, buf, count * sectorSize, CGC_DATA_READ, sense);
        if (r >= 0 && sense_key(sense) > 1) return -1;
        return r;
    });
}

}  // namespace

// Clears the cache, creates the drive lock with count 1 (a failure stops at QX_ASSERT), then
// starts the flashless NAND store that the variable saver writes to.
int ATAPI_Init(void) {
    clear_slots();
    QX_ASSERT(QX_OSAL_Sem_Create(&g_lock, 1) == QX_OK);
    flashless_nand_init();
    return 0;
}

// Stops the flashless store, closes any cached descriptors and destroys the lock, after which
// every locked operation answers 1 until ATAPI_Init runs again. It does not take the drive lock
// itself.
int ATAPI_Deinit(void) {
    flashless_nand_exit();
    for (auto& s : g_slots)
        if (s.fd >= 0) board::close(s.fd);
    clear_slots();
    if (g_lock) QX_OSAL_Sem_Destroy(&g_lock);
    g_lock = nullptr;
    return 0;
}

// Runs under the drive lock, as it reads and fills the shared slots. A path already cached returns
// its descriptor; otherwise the first free slot gets a new one. With both slots holding other
// paths it answers -1, as for a null path or one longer than ATAPI_MAX_PATH (67) characters.
int ATAPI_OpenDevice(const char* path) {
    if (!path || std::strlen(path) > ATAPI_MAX_PATH) return -1;
    Slot* freeSlot = nullptr;
    for (auto& s : g_slots) {
        if (s.fd >= 0 && std::strcmp(s.path, path) == 0) return s.fd;
        if (s.fd < 0 && !freeSlot) freeSlot = &s;
    }
    if (!freeSlot) return -1;
    // Descriptor 0 is a descriptor like any other.
    int fd = board::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The length check above guarantees the copy is not cut short at sizeof path (68).
    std::snprintf(freeSlot->path, sizeof freeSlot->path, "%s", path);
    freeSlot->fd = fd;
    return fd;
}

// Closes every slot whose path matches, under the drive lock so no command is using the
// descriptor. A null path closes nothing; an unstarted layer answers 0 and a timed-out lock
// ATAPI_BUSY.
int ATAPI_CloseDevice(const char* path) {
    if (!g_lock) return 0;
    DriveLock l;
    if (!l.ok()) return ATAPI_BUSY;
    for (auto& s : g_slots) {
        if (s.fd >= 0 && path && std::strcmp(s.path, path) == 0) {
            board::close(s.fd);
            s.fd = -1;
            s.path[0] = 0;
        }
    }
    return 0;
}

// Runs on a descriptor the caller holds under the drive lock; the sense data is discarded.
int ATAPI_SendPacket(int fd, const uint8_t* cdb, void* buf, uint32_t len, int direction) {
    uint8_t sense[kSenseSize];
    return send(fd, cdb, buf, len, direction, sense);
}

// A failed ioctl gives its negative answer; otherwise 0 only when sense key, ASC and ASCQ are all
// zero. The OR says that some condition was reported but not which: key 2 with ASC 0x04 and ASCQ 0
// gives 0x06.
int ATAPI_SendPacketSense(int fd, const uint8_t* cdb, void* buf, uint32_t len, int direction) {
    uint8_t sense[kSenseSize];
    int r = send(fd, cdb, buf, len, direction, sense);
    if (r < 0) return r;
    return sense_key(sense) | sense[12] | sense[13];
}

// Sends TEST UNIT READY (an all-zero CDB) once per try and sleeps between tries while a not-ready
// condition persists; by default up to 60 tries 1000 ms apart. It takes no lock;
// ATAPI_GetTrayStatus calls it with the drive lock held. The seconds counter counts tries, which
// equal seconds only with the default sleep.
int ATAPI_WaitLoaderReady(const char* path) {
    int fd = ATAPI_OpenDevice(path);
    if (fd < 0) return 1;
    const uint32_t tries = g_loaderTries.load();
    uint8_t cdb[12] = {0};
    uint8_t sense[kSenseSize] = {0};
    // Sense survives from the last try, so the message after the loop shows the condition still
    // reported.
    for (uint32_t seconds = 0; seconds < tries;) {
        int r = send(fd, cdb, nullptr, 0, CGC_DATA_READ, sense);
        if (r < 0) return -1;
        if (!not_ready(sense)) {
            std::printf("wait %d Seconds for Loader Ready\n", static_cast<int>(seconds));
            return 0;
        }
        QX_OSAL_Task_Sleep(g_loaderSleepMs.load());
        ++seconds;
    }
    std::printf("have tried %d Secs, But Logical Unit Not Ready. Error Code:0x%02x ASC:0x%02x ASCQ:0x%02x\n",
                static_cast<int>(tries), sense_key(sense), sense[12], sense[13]);
    return 2;
}

int ATAPI_Eject(const char* path) {
    // CDROMEJECT through the driver rather than a packet; the answer is the ioctl's own.
    return locked(path, [](int fd) { return board::ioctl(fd, CDROMEJECT, nullptr); });
}

int ATAPI_LoadTray(const char* path) {
    // START STOP UNIT with the immediate bit in byte 1 and LoEj plus Start in byte 4, which loads
    // the tray. Negative answers, ATAPI_BUSY included, become -1; the no-drive 1 passes through.
    const uint8_t cdb[12] = {0x1B, 0x01, 0, 0, 0x03};
    int r = packet(path, cdb, nullptr, 0, CGC_DATA_READ);
    return r >= 0 ? r : -1;
}

// The flag travels as the ioctl argument's value, not as a pointer to memory: 1 locks, 0 unlocks.
static int lock_door(const char* path, uintptr_t on) {
    return locked(path, [&](int fd) { return board::ioctl(fd, CDROM_LOCKDOOR, reinterpret_cast<void*>(on)); });
}
int ATAPI_LockDoor(const char* path) { return lock_door(path, 1); }
int ATAPI_UnlockDoor(const char* path) { return lock_door(path, 0); }

// Byte 0: bit 7 fault, bits 5–6 changer state; byte 1: bit 4 door open, bits 5–7 mechanism state.
// A null pointer skips its field. For b[1] = 0x30, doorOpen is 1 and mechanismState 1.
void ATAPI_ParseMechanism(const uint8_t* b, int* changerState, int* fault, int* doorOpen, int* mechanismState) {
    if (changerState) *changerState = (b[0] >> 5) & 3;
    if (fault) *fault = (b[0] >> 7) & 1;
    if (doorOpen) *doorOpen = (b[1] >> 4) & 1;
    if (mechanismState) *mechanismState = (b[1] >> 5) & 7;
}

// MECHANISM STATUS with allocation length 0x0408 = 1032 in bytes 8–9, so buf must hold 1032 bytes.
static int mechanism(int fd, uint8_t* buf) {
    const uint8_t cdb[12] = {0xBD, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08};
    uint8_t sense[kSenseSize];
    return send(fd, cdb, buf, 1032, CGC_DATA_READ, sense);
}

// The body ignores the descriptor handed in: it first waits for the loader and passes any non-zero
// answer through, then fetches the cached descriptor again. CDROM_DRIVE_STATUS goes to *status;
// for an open tray the mechanism header is read and, when its door-open bit is clear, *status
// becomes CDS_NO_DISC. The answer is -1 when the last command run failed, else 0.
int ATAPI_GetTrayStatus(const char* path, int* status) {
    return locked(path, [&](int) {
        int w = ATAPI_WaitLoaderReady(path);
        if (w != 0) return w;
        int fd = ATAPI_OpenDevice(path);
        // No check on fd is needed here: locked() and the wait have already opened this path, so
        // the cache answers its descriptor.
        int r = board::ioctl(fd, CDROM_DRIVE_STATUS, nullptr);
        if (status) *status = r;
        if (r == CDS_TRAY_OPEN) {
            std::vector<uint8_t> buf(1032, 0);
            r = mechanism(fd, buf.data());
            if (r >= 0 && !(buf[1] & 0x10)) {
                std::printf("should not see this MSG, call DC Owner.");
                std::printf("\n");
                if (status) *status = CDS_NO_DISC;
            }
        }
        return r < 0 ? -1 : 0;
    });
}

// The driver's status, such as CDS_TRAY_OPEN, goes to *status while the call's answer is folded to
// 0 or -1.
int ATAPI_DriveStatus(const char* path, int* status) {
    return locked(path, [&](int fd) {
        int r = board::ioctl(fd, CDROM_DRIVE_STATUS, nullptr);
        if (status) *status = r;
        return r < 0 ? -1 : 0;
    });
}

// Parses even after a failure; the buffer starts zeroed, so then every field reads 0.
int ATAPI_MechanismStatus(const char* path, int* changerState, int* fault, int* doorOpen, int* mechanismState) {
    return locked(path, [&](int fd) {
        std::vector<uint8_t> buf(1032, 0);
        int r = mechanism(fd, buf.data());
        ATAPI_ParseMechanism(buf.data(), changerState, fault, doorOpen, mechanismState);
        return normalised(r);
    });
}

// START STOP UNIT with only the Start bit: 1 spins up, 0 stops, and the tray is not moved. The
// no-drive 1 normalises to 0.
int ATAPI_StartStopUnit(const char* path, int start) {
    const uint8_t cdb[12] = {0x1B, 0, 0, 0, static_cast<uint8_t>(start ? 1 : 0)};
    return normalised(packet(path, cdb, nullptr, 0, CGC_DATA_READ));
}

// Bytes 0–3 give the last LBA, so the block count is one more, computed in 64 bits so 0xFFFFFFFF
// does not wrap. Lengths 2340, 2352 and 0 count as 2048; 2048 and 512 stay; any other is printed
// and kept. Last LBA 0x001FFFFF with length 2048 gives 0x200000 blocks and (0x200000 × 2048) >> 30
// = 4 GB.
uint32_t ATAPI_ReportCapacity(const uint8_t* b) {
    const uint32_t last = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    const uint64_t blocks = static_cast<uint64_t>(last) + 1;
    std::printf("Get disc capacity, 0x%llx LBA: 0~0x%02x%02x%02x%02x\n", static_cast<unsigned long long>(blocks),
                b[0], b[1], b[2], b[3]);
    uint32_t length = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
    std::printf("Get disc capacity, block length: 0x%x\n", length);
    if (length == 2340 || length == 2352 || length == 0) {
        length = 2048;
    } else if (length != 2048 && length != 512) {
        std::printf("Unsupported block length %d\n", static_cast<int>(length));
    }
    std::printf("Get disc capacity, total size in GB: %llu\n",
                static_cast<unsigned long long>((blocks * length) >> 30));
    return length;
}

// Passes 1 and ATAPI_BUSY through untouched; otherwise the report is printed even after a failure,
// from the zeroed buffer, before normalising.
int ATAPI_ReadCapacity(const char* path) {
    uint8_t buf[8] = {0};
    const uint8_t cdb[12] = {0x25};
    int r = packet(path, cdb, buf, sizeof buf, CGC_DATA_READ);
    if (r == 1 || r == ATAPI_BUSY) return r;
    if (r != 0) std::printf("Get disc capacity error!\n");
    ATAPI_ReportCapacity(buf);
    return normalised(r);
}

// Unlike ATAPI_ReadCapacity, the sense key is checked inside the lock, so a check condition fails
// even when the ioctl answered 0, and *blocks is written only on success.
int ATAPI_ReadCapacityBlocks(const char* path, uint64_t* blocks) {
    if (!blocks) return -1;
    uint8_t buf[8] = {0};
    const uint8_t cdb[12] = {0x25};
    return locked(path, [&](int fd) {
        uint8_t sense[kSenseSize];
        const int r = send(fd, cdb, buf, sizeof buf, CGC_DATA_READ, sense);
        if (r < 0 || sense_key(sense) > 1) return -1;
        *blocks = (uint64_t{buf[0]} << 24 | uint64_t{buf[1]} << 16 | uint64_t{buf[2]} << 8 | buf[3]) + 1;
        return 0;
    });
}

// GET EVENT STATUS NOTIFICATION, polled (byte 1), with its class request in byte 4 and an 8-byte
// allocation; the 8 bytes are copied out even on failure.
int ATAPI_GetEventStatus(const char* path, uint8_t* out8) {
    uint8_t buf[8] = {0};
    const uint8_t cdb[12] = {0x4A, 0x01, 0, 0, 0x52, 0, 0, 0, 0x08};
    int r = packet(path, cdb, buf, sizeof buf, CGC_DATA_READ);
    if (r == 1 || r == ATAPI_BUSY) return r;
    if (out8) std::memcpy(out8, buf, sizeof buf);
    return normalised(r);
}

// Answers 2 for a condition ATAPI_WaitLoaderReady would wait out, 0 for anything else including
// other sense keys, and -1 when the ioctl failed.
int ATAPI_TestUnitReady(const char* path) {
    return locked(path, [](int fd) {
        const uint8_t cdb[12] = {0};
        uint8_t sense[kSenseSize];
        int r = send(fd, cdb, nullptr, 0, CGC_DATA_READ, sense);
        if (r < 0) return -1;
        return not_ready(sense) ? 2 : 0;
    });
}

// REQUEST SENSE for 18 bytes of fixed-format data; key, ASC and ASCQ come from bytes 2, 12 and 13
// of that answer, not the driver's sense buffer, and are written even on failure.
int ATAPI_RequestSense(const char* path, uint8_t* key, uint8_t* asc, uint8_t* ascq) {
    uint8_t buf[18] = {0};
    const uint8_t cdb[12] = {0x03, 0, 0, 0, 18};
    int r = packet(path, cdb, buf, sizeof buf, CGC_DATA_READ);
    if (r == 1 || r == ATAPI_BUSY) return r;
    if (key) *key = buf[2] & 0x0F;
    if (asc) *asc = buf[12];
    if (ascq) *ascq = buf[13];
    return normalised(r);
}

// GET CONFIGURATION with RT = 1 and an 8-byte allocation returns only the feature header, enough
// for the current profile. The answer is not normalised, and the profile is written for any answer
// but 1 and ATAPI_BUSY.
int ATAPI_GetConfiguration(const char* path, int feature, uint16_t* profile) {
    (void)feature;  // the header only: the current profile
    uint8_t buf[8] = {0};
    const uint8_t cdb[12] = {0x46, 0x01, 0, 0, 0, 0, 0, 0, 0x08};
    int r = packet(path, cdb, buf, sizeof buf, CGC_DATA_READ);
    if (r == 1 || r == ATAPI_BUSY) return r;
    if (profile) *profile = ATAPI_ParseProfile(buf);
    return r;
}

// Big-endian bytes 6–7 of the header: 0x00 and 0x41 give profile 0x0041.
uint16_t ATAPI_ParseProfile(const uint8_t* b) { return static_cast<uint16_t>(b[6] << 8 | b[7]); }

int ATAPI_ReadTocHeader(const char* path, struct cdrom_tochdr* header) {
    return locked(path, [&](int fd) { return board::ioctl(fd, CDROMREADTOCHDR, header); });
}

// Track and MSF address format are set in the caller's entry before the ioctl fills in the rest.
int ATAPI_ReadTocEntry(const char* path, int track, struct cdrom_tocentry* entry) {
    if (!entry) return -1;
    entry->cdte_track = static_cast<uint8_t>(track);
    entry->cdte_format = CDROM_MSF;
    return locked(path, [&](int fd) { return board::ioctl(fd, CDROMREADTOCENTRY, entry); });
}

// The raw disc status, such as CDS_AUDIO, is both stored and returned without folding.
int ATAPI_DiscStatus(const char* path, int* status) {
    return locked(path, [&](int fd) {
        int r = board::ioctl(fd, CDROM_DISC_STATUS, nullptr);
        if (status) *status = r;
        return r;
    });
}

// The CDB asks for up to 42 bytes (0x2A in byte 8) while the driver is given 36, so only the first
// 36 reach buf and out36.
int ATAPI_ReadDiscInformation(const char* path, uint8_t* out36) {
    uint8_t buf[42] = {0};
    const uint8_t cdb[12] = {0x51, 0, 0, 0, 0, 0, 0, 0, 0x2A};
    int r = packet(path, cdb, buf, 36, CGC_DATA_READ);
    if (r == 1 || r == ATAPI_BUSY) return r;
    if (out36) std::memcpy(out36, buf, 36);
    return normalised(r);
}

// Disc status is bits 0–1 of byte 2, 0 meaning blank; the session count is byte 4 plus byte 9 as
// its high byte, so b[4] = 3 and b[9] = 1 give 259.
void ATAPI_ParseDiscInformation(const uint8_t* b, int* blank, uint32_t* sessions) {
    if (blank) *blank = (b[2] & 3) == 0;
    if (sessions) *sessions = b[4] + 256u * b[9];
}

// Maps a BD book-type letter to 0, 1 or 2 as the header lists; any other letter keeps the previous
// value.
static uint8_t bd_type(uint8_t letter, uint8_t previous) {
    switch (letter) {
        case 'O': return 0;
        case 'W': return 1;
        case 'R': return 2;
        default: return previous;
    }
}

// An answer under 132 bytes leaves out untouched, and fields the answer does not name keep their
// values, so callers zero out first. For DVD (mediaType 0) the book type is byte 4's high nibble
// with 0x10 and layers are bits 5–6 of byte 6 plus one: byte 4 = 0x01, byte 6 = 0x20 give 0x10 and
// 2.
void ATAPI_ParseDiscStructure(const uint8_t* b, size_t len, int mediaType, uint8_t* out) {
    if (len < 132) return;
    if (mediaType == 0) {
        out[0] = static_cast<uint8_t>((b[4] >> 4) | 0x10);
        out[1] = static_cast<uint8_t>(((b[6] >> 5) & 3) + 1);
        return;
    }
    // A BD disc information unit starts at byte 4 with "DI"; its type letter follows "BD" at byte
    // 14, and the size class is byte 20's low nibble.
    if (b[4] == 'D' && b[5] == 'I') {
        if (b[12] == 'B' && b[13] == 'D') out[0] = bd_type(b[14], out[0]);
        out[2] = b[20] & 0x0F;
        // Layers come from bits 4–6 of byte 16, else byte 7 shifted right by 3; when both are 0
        // the second unit decides.
        int layers = (b[16] >> 4) & 7;
        if (!layers) layers = b[7] >> 3;
        if (layers) {
            out[1] = static_cast<uint8_t>(layers);
            return;
        }
    }
    // A second disc information unit at byte 68 means two layers, and its type letter at byte 78
    // may override out[0]; without it the disc counts as one layer.
    if (b[68] == 'D' && b[69] == 'I') {
        out[1] = 2;
        if (b[76] == 'B' && b[77] == 'D') out[0] = bd_type(b[78], out[0]);
    } else {
        out[1] = 1;
        std::printf("number of layers %d\n", 1);
    }
}

// Inside the same lock GET CONFIGURATION picks the media type: profiles 0x40–0x43 select 1,
// anything else 0. Its answer is not checked, so a header left zeroed counts as DVD.
int ATAPI_ReadDiscStructure(const char* path, int format, uint8_t* out) {
    (void)format;  // the physical format (0) only
    return locked(path, [&](int fd) {
        uint8_t sense[kSenseSize];
        uint8_t conf[8] = {0};
        const uint8_t gc[12] = {0x46, 0x01, 0, 0, 0, 0, 0, 0, 0x08};
        send(fd, gc, conf, sizeof conf, CGC_DATA_READ, sense);
        const uint16_t profile = ATAPI_ParseProfile(conf);
        const int media = (profile >= 0x40 && profile <= 0x43) ? 1 : 0;
        uint8_t buf[132] = {0};
        // Byte 1 carries the media type and byte 9 the allocation length 132. The reply is parsed
        // even when the command failed, and the raw answer is returned.
        const uint8_t cdb[12] = {0xAD, static_cast<uint8_t>(media), 0, 0, 0, 0, 0, 0x00, 0, 132};
        int r = send(fd, cdb, buf, sizeof buf, CGC_DATA_READ, sense);
        if (out) ATAPI_ParseDiscStructure(buf, sizeof buf, media, out);
        return r;
    });
}

// A null param stops at the assert. The length must fit the big-endian bytes 9–10 (0..0xFFFF),
// with the type in byte 8; data go to the drive. The cast is needed because the driver's buffer
// field is not const.
int ATAPI_SetStreaming(const char* path, int type, int paramLength, const uint8_t* param) {
    QX_ASSERT(param != nullptr);
    if (paramLength < 0 || paramLength > 0xFFFF) return -1;
    uint8_t cdb[12] = {0xB6};
    cdb[8] = static_cast<uint8_t>(type);
    cdb[9] = static_cast<uint8_t>(paramLength >> 8);
    cdb[10] = static_cast<uint8_t>(paramLength);
    return packet(path, cdb, const_cast<uint8_t*>(param), static_cast<uint32_t>(paramLength), CGC_DATA_WRITE);
}

// Vendor command 0xF5. Operation 0 packs laser (0–3) and on (0–1) into byte 2 as on + laser × 2,
// so laser 2 on gives 5; operation 1 sends byte 1 = 1 alone. Any other operation or range answers
// -1 without touching the drive.
int ATAPI_LoaderVendorCmd(const char* path, int operation, int laser, int on) {
    uint8_t cdb[12] = {0xF5};
    if (operation == 0) {
        if (laser < 0 || laser > 3 || on < 0 || on > 1) return -1;
        cdb[1] = 0x00;
        cdb[2] = static_cast<uint8_t>(on + laser * 2);
    } else if (operation == 1) {
        cdb[1] = 0x01;
    } else {
        return -1;
    }
    return packet(path, cdb, nullptr, 0, CGC_DATA_READ);
}

// Sends a caller-built CDB under the lock; the answer is the ioctl's own, not normalised.
int ATAPI_SendPacketCmd(const char* path, const uint8_t* cdb, void* buf, uint32_t len, int direction) {
    if (!cdb) return -1;
    return packet(path, cdb, buf, len, direction);
}

// 2048-byte sectors, so buf must hold count × 2048 bytes, up to 522,240 for 255 sectors.
int ATAPI_Read10(const char* path, void* buf, uint32_t start, uint32_t count) {
    return read_sectors(path, 0x28, buf, start, count, 2048);
}
int ATAPI_Read12(const char* path, void* buf, uint32_t start, uint32_t count) {
    return read_sectors(path, 0xA8, buf, start, count, 2048);
}
int ATAPI_ReadCD(const char* path, void* buf, uint32_t start, uint32_t count) {
    return read_sectors(path, 0xBE, buf, start, count, 2352);
}

// Needs the 4-byte header, and the big-endian length in bytes 0–1 must fit in size − 4: with size
// 16384, 16380 passes and 16381 answers -1.
int ATAPI_VariableLength(const uint8_t* block, size_t size) {
    if (size < 4) return -1;
    const int length = block[0] << 8 | block[1];
    return static_cast<size_t>(length) <= size - 4 ? length : -1;
}

// Runs under one lock: a GET EVENT STATUS reply with bytes 6–7 = F0 01 is what this code logs as
// an updated block; only then is vendor command 0xF2 sent and the block saved. Without that reply
// it answers 0, or -1 when the event command itself failed.
int ATAPI_CheckFlashlessVariable(const char* path) {
    return locked(path, [&](int fd) {
        uint8_t ev[8] = {0};
        const uint8_t cdb[12] = {0x4A, 0x01, 0, 0, 0x08, 0, 0, 0, 0x08};
        int r = ATAPI_SendPacket(fd, cdb, ev, sizeof ev, CGC_DATA_READ);
        std::printf("DC: check flashless variable(get event/st)");
        std::printf("\n");
        if (r < 0 || ev[6] != 0xF0 || ev[7] != 0x01) return r < 0 ? -1 : 0;
        std::printf("DC: flashless variable is updated");
        std::printf("\n");
        // Zeroed first so a short answer leaves no bytes of an earlier block.
        std::memset(g_variable, 0, sizeof g_variable);
        const uint8_t f2[12] = {0xF2, 0x01};
        // Any reported sense counts as a failure here and its OR value is printed; a sense
        // condition answers 0 and only a failed ioctl -1.
        r = ATAPI_SendPacketSense(fd, f2, g_variable, sizeof g_variable, CGC_DATA_READ);
        if (r != 0) {
            std::printf("DC: failed to get updated flashless variable(sense=0x%x)\n", static_cast<unsigned>(r));
            return r < 0 ? -1 : 0;
        }
        const int length = g_variable[0] << 8 | g_variable[1];
        std::printf("DC: get updated flashless variable(len=%d)\n", length);
        // The length is checked against the 16384-byte buffer before flashless_write_var gets the
        // payload from byte 4, so it never reads past g_variable; a bad length or failed save
        // answers -1.
        int saved = ATAPI_VariableLength(g_variable, sizeof g_variable) < 0 ? -1
                                                                           : flashless_write_var(g_variable + 4, length);
        if (saved != 0) {
            std::printf("DC: failed to save flashless variable(ret=%d)\n", saved);
            return -1;
        }
        return 0;
    });
}

// 0 restores the 66000 ms default, so the limit can never be zero.
void ATAPI_SetLockLimitMs(uint32_t ms) { g_lockMs = ms ? ms : kDefaultLockMs; }
// Each 0 restores its own default: (0, 200) keeps 60 tries and polls every 200 ms.
void ATAPI_SetLoaderWait(uint32_t tries, uint32_t sleepMs) {
    g_loaderTries = tries ? tries : kDefaultLoaderTries;
    g_loaderSleepMs = sleepMs ? sleepMs : kDefaultLoaderSleepMs;
}
