/*
 * Turns disc-control requests into drive operations from atapi.h and QX_DC error codes: tray and
 * loader state, disc type, TOC and session data, CD audio reads, speed, laser, vendor diagnostic
 * mode and firmware upgrade. Type detection mounts the disc at DC_LOADER_DIR and looks for known
 * files; the drive layer's cached node is closed before each mount and before the tray unmount.
 * ATAPI_BUSY answers become QX_DC_ERR_DRIVE_BUSY and other failures QX_DC_ERR_FAILED. The
 * diagnostic signature is shared under a mutex and the storage wait limit is an atomic.
 */
#include "dc/disc/dc_disc.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dc/dc_sata.h"
#include "dc/disc/atapi.h"
#include "osal/qx_osal.h"

// Debug and error prints carry the calling function and line ahead of the message.
#define DCAPI_DBG(...)                                                        \
    do {                                                                      \
        std::printf("DCAPI_DBG>>> func:%s line:%d:\n\t", __func__, __LINE__); \
        std::printf(__VA_ARGS__);                                             \
    } while (0)
#define DCAPI_ERR(...)                                                        \
    do {                                                                      \
        std::printf("DCAPI_ERR>>> func:%s line:%d:\n\t", __func__, __LINE__); \
        std::printf(__VA_ARGS__);                                             \
    } while (0)

// QX_DC_DM_ReadTocEntry copies the driver's entry byte for byte into a 12-byte output, so the
// build stops if its size differs.
static_assert(sizeof(struct cdrom_tocentry) == 12);

namespace {

// Local storage is polled every 250 ms for up to 30000 ms by default, at most 120 sleeps.
constexpr uint32_t kDefaultStorageWaitMs = 30000;
constexpr uint32_t kStoragePollMs = 250;
std::atomic<uint32_t> g_storageWaitMs{kDefaultStorageWaitMs};
std::mutex g_sigLock;
// Eight signature bytes plus a terminator, sent in bytes 2–9 of each diagnostic command and
// changed only by DC_SetDiagSignature under g_sigLock.
char g_diagSignature[9] = "QXDIAGMD";

// A failed drive command: busy when the drive lock was not had.
int32_t drive_failure(int r) { return r == ATAPI_BUSY ? QX_DC_ERR_DRIVE_BUSY : QX_DC_ERR_FAILED; }

// Paths are relative to DC_LOADER_DIR; true whenever stat finds the entry, file or directory.
bool exists(const std::string& rel) {
    struct stat st {};
    return ::stat((std::string(DC_LOADER_DIR) + "/" + rel).c_str(), &st) == 0;
}

// Mounted (or already recorded) at "./loader" with one of the two kinds.
bool mount_loader(const char* drive, QX_DC_FsKind first, QX_DC_FsKind second) {
    ::mkdir(DC_LOADER_DIR, 0777);
    // The mkdir result is ignored, so an existing directory is fine. Kinds are tried in order; a
    // mount already in place counts as success, and false comes only when both fail.
    for (QX_DC_FsKind k : {first, second}) {
        int r = DC_MountDisc(drive, DC_LOADER_DIR, k, 0);
        if (r == DEVMGR_OK || r == DEVMGR_ALREADY) return true;
    }
    return false;
}

// Vendor command 0xF0 with the sub-code in byte 1 (its callers pass 1 to enter and 0 to leave),
// the signature in bytes 2–9 and 0xAA in byte 11, written to the drive with 36 zero bytes.
int diag_command(const char* drive, uint8_t sub) {
    uint8_t cdb[12] = {0xF0, sub};
    {
        // Copying under the mutex keeps a concurrent DC_SetDiagSignature from leaving half an old
        // and half a new signature in the CDB.
        std::lock_guard<std::mutex> hold(g_sigLock);
        std::memcpy(cdb + 2, g_diagSignature, 8);
    }
    cdb[10] = 0x00;
    cdb[11] = 0xAA;
    uint8_t zeros[36] = {0};
    return ATAPI_SendPacketCmd(drive, cdb, zeros, sizeof zeros, CGC_DATA_WRITE);
}

// Polls until storage reports mounted or not mounted, waiting out any other state in 250 ms steps;
// past the limit it prints and returns anyway, so the caller never fails on it.
void wait_local_storage() {
    const uint32_t limit = g_storageWaitMs.load();
    uint32_t waited = 0;
    for (int st = QX_DC_localstorage_mounted(); st != LOCALSTORAGE_MOUNTED && st != LOCALSTORAGE_NOT_MOUNTED;
         st = QX_DC_localstorage_mounted()) {
        if (waited >= limit) {
            std::printf("DC: local storage still pending after %u ms, going on\n", waited);
            return;
        }
        QX_OSAL_Task_Sleep(kStoragePollMs);
        waited += kStoragePollMs;
    }
}

}  // namespace

// Null inputs, an empty needle or one longer than the text answer 0; memmem needs no terminator in
// the text.
int DC_BytesContain(const uint8_t* text, size_t length, const char* needle) {
    if (!text || !needle) return 0;
    const size_t n = std::strlen(needle);
    if (n == 0 || n > length) return 0;
    return ::memmem(text, length, needle, n) ? 1 : 0;
}

// Pads to eight spaces, then copies at most eight characters: "AB" gives "AB" and six spaces, null
// leaves all spaces. The terminator at index 8 is never touched.
void DC_SetDiagSignature(const char* signature8) {
    std::lock_guard<std::mutex> hold(g_sigLock);
    std::memset(g_diagSignature, ' ', 8);
    if (signature8) std::memcpy(g_diagSignature, signature8, std::min<size_t>(8, std::strlen(signature8)));
}

// 0 restores the 30000 ms default.
void DC_SetLocalStorageWaitMs(uint32_t ms) { g_storageWaitMs = ms ? ms : kDefaultStorageWaitMs; }

// Releases the drive layer's cached descriptor for this node, under the drive lock, before the
// device manager mounts it; the close's answer is not checked.
int DC_MountDisc(const char* drive, const char* mountPoint, QX_DC_FsKind kind, uint32_t attribute) {
    ATAPI_CloseDevice(drive);
    return DevMgr_Mount(drive, mountPoint, kind, attribute);
}

// Answer 2 from ATAPI_GetTrayStatus, the loader still not ready, or ATAPI_BUSY gives
// QX_DC_ERR_DRIVE_BUSY; other negatives fail. The no-drive 1 sets status 0, which no case matches,
// so *state becomes DC_LOADER_FAULT and the answer QX_DC_ERR_FAILED.
int32_t QX_DC_DM_ProbeDisc(const char* drive, uint32_t* state) {
    if (!state) return QX_DC_ERR_NULL_ARGUMENT;
    *state = DC_LOADER_READY;
    // TEST UNIT READY goes first with its answer ignored; the tray status waits for the loader
    // anyway.
    ATAPI_TestUnitReady(drive);
    int status = 0;
    int r = ATAPI_GetTrayStatus(drive, &status);
    if (r == 2 || r == ATAPI_BUSY) return QX_DC_ERR_DRIVE_BUSY;
    if (r < 0) {
        DCAPI_ERR("tray status failed (%d)\n", r);
        return QX_DC_ERR_FAILED;
    }
    if (r != 0) status = 0;  // no drive
    switch (status) {
        case CDS_NO_DISC:
            DCAPI_DBG("Changer state:NODISC\n");
            *state = DC_LOADER_NO_DISC;
            break;
        case CDS_TRAY_OPEN:
            DCAPI_DBG("Changer state:DOOR_OPEN\n");
            *state = DC_LOADER_DOOR_OPEN;
            break;
        case CDS_DRIVE_NOT_READY:
            DCAPI_DBG("Changer state:INITIALIZING\n");
            *state = DC_LOADER_INITIALIZING;
            break;
        case CDS_DISC_OK:
            DCAPI_DBG("Changer state:READY\n");
            *state = DC_LOADER_READY;
            ATAPI_TestUnitReady(drive);
            break;
        default:
            DCAPI_DBG("Changer state:FAULT\n");
            *state = DC_LOADER_FAULT;
            break;
    }
    return r == 0 ? 0 : QX_DC_ERR_FAILED;
}

// Checks in order the mechanism door bit, TEST UNIT READY, then the driver's drive status, and the
// first that decides sets *state. An unknown drive status is printed and leaves *state at READY
// with answer 0.
int32_t QX_DC_DM_CheckLoader(const char* drive, uint32_t* state) {
    if (!state) return QX_DC_ERR_NULL_ARGUMENT;
    *state = DC_LOADER_READY;
    int door = 0;
    // Only the door field is wanted; null pointers skip the rest.
    int r = ATAPI_MechanismStatus(drive, nullptr, nullptr, &door, nullptr);
    if (r != 0) {
        DCAPI_ERR("mechanism status failed (%d)\n", r);
        return drive_failure(r);
    }
    if (door) {
        *state = DC_LOADER_DOOR_OPEN;
        return 0;
    }
    // 2 is a not-ready or unit-attention condition, reported as BUSY rather than an error; other
    // answers fall through to the drive status.
    if (ATAPI_TestUnitReady(drive) == 2) {
        *state = DC_LOADER_BUSY;
        return 0;
    }
    int status = 0;
    r = ATAPI_DriveStatus(drive, &status);
    if (r != 0) return drive_failure(r);
    switch (status) {
        case CDS_NO_DISC: *state = DC_LOADER_NO_DISC; break;
        case CDS_DRIVE_NOT_READY: *state = DC_LOADER_INITIALIZING; break;
        case CDS_DISC_OK: *state = DC_LOADER_READY; break;
        default: std::printf("other status in checkloader?" "?(%d)\n", status);
    }
    return 0;
}

// Saves any updated flashless variable before the tray opens, releases the cached node and
// unmounts, stopping only on DEVMGR_FAIL. The spindle stop and the TEST UNIT READY commands around
// it have their answers ignored; only the eject's failure is returned.
int32_t QX_DC_DM_OpenTray(const char* drive) {
    ATAPI_CheckFlashlessVariable(drive);
    ATAPI_CloseDevice(drive);
    if (DevMgr_Umount(drive) == DEVMGR_FAIL) {
        DCAPI_ERR("umount %s failed\n", drive ? drive : "(null)");
        return QX_DC_ERR_UMOUNT;
    }
    ATAPI_TestUnitReady(drive);
    ATAPI_StartStopUnit(drive, 0);
    ATAPI_TestUnitReady(drive);
    int r = ATAPI_Eject(drive);
    if (r != 0) {
        DCAPI_ERR("eject failed (%d)\n", r);
        return drive_failure(r);
    }
    return 0;
}

// These wrappers map 0 to 0 and anything else through drive_failure; ATAPI_LoadTray has already
// folded ATAPI_BUSY into -1, so a busy lock here reports QX_DC_ERR_FAILED.
int32_t QX_DC_DM_CloseTray(const char* drive) {
    int r = ATAPI_LoadTray(drive);
    return r == 0 ? 0 : drive_failure(r);
}
int32_t QX_DC_DM_LockTray(const char* drive) {
    int r = ATAPI_LockDoor(drive);
    return r == 0 ? 0 : drive_failure(r);
}
int32_t QX_DC_DM_UnlockTray(const char* drive) {
    int r = ATAPI_UnlockDoor(drive);
    return r == 0 ? 0 : drive_failure(r);
}
int32_t QX_DC_DM_StartStopDisc(const char* drive, int start) {
    int r = ATAPI_StartStopUnit(drive, start);
    return r == 0 ? 0 : drive_failure(r);
}

// Looks only at files under DC_LOADER_DIR. A BD directory answers DC_DISC_BD at once; later checks
// run in order, each overriding the last, so a disc with both VIDEO_TS.IFO and VCD/INFO.VCD ends
// as DC_DISC_VCD.
int korb_disc_type_detection(void) {
    int type = DC_DISC_UNKNOWN;
    if (exists("BDMV/index.bdmv") || exists("AVCHD/BDMV/INDEX.BDM") || exists("BDAV/info.bdav")) return DC_DISC_BD;
    const char* ifo = exists("VIDEO_TS/VIDEO_TS.IFO")   ? "VIDEO_TS/VIDEO_TS.IFO"
                      : exists("video_ts/video_ts.ifo") ? "video_ts/video_ts.ifo"
                                                        : nullptr;
    if (ifo) {
        char head[12] = {0};
        FILE* f = std::fopen((std::string(DC_LOADER_DIR) + "/" + ifo).c_str(), "rb");
        size_t n = f ? std::fread(head, 1, sizeof head, f) : 0;
        if (f) std::fclose(f);
        // A VIDEO_TS.IFO counts as DVD video only when its first 12 bytes match the upper- or
        // lower-case header exactly; a shorter file or other bytes give DC_DISC_DVD_OTHER.
        const bool vmg = n == sizeof head && (!std::memcmp(head, "DVDVIDEO-VMG", 12) || !std::memcmp(head, "dvdvideo-vmg", 12));
        type = vmg ? DC_DISC_DVD_VIDEO : DC_DISC_DVD_OTHER;
    }
    if (exists("DVD_RTAV/VR_MANGR.IFO")) type = DC_DISC_DVD_VR;
    if (exists("SVCD/INFO.SVD") || exists("svcd/info.svd")) type = DC_DISC_SVCD;
    if (exists("HQVCD/INFO.VCD") || exists("hqvcd/info.vcd")) type = DC_DISC_SVCD;
    if (exists("VCD/INFO.VCD") || exists("vcd/info.vcd")) type = DC_DISC_VCD;
    // This case needs all three entries and the marker text within the first 32 bytes of INFO.CD;
    // a file that cannot be opened keeps the earlier type.
    if (exists("INFO.CD") && exists("AUTORUN.INF") && exists("PICTURES")) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/INFO.CD", DC_LOADER_DIR);
        FILE* f = std::fopen(path, "rb");
        if (!f) {
            std::printf("error!!can not open CD info file");
            std::printf("\n");
        } else {
            uint8_t info[32] = {0};
            size_t n = std::fread(info, 1, sizeof info, f);
            std::fclose(f);
            if (DC_BytesContain(info, n, "KODAK PICTURE CD")) type = DC_DISC_PICTURE_CD;
        }
    }
    std::printf("%s detect disc_type:%d\n", "korb_disc_type_detection", type);
    return type;
}

// Profile and disc information are read first, each failure returning its drive failure, and a
// blank disc answers DC_DISC_BLANK without mounting. CD profiles 0x08–0x0A choose by the driver's
// disc status, DVD profiles try UDF before ISO9660, and BD profiles 0x40–0x43 also wait for local
// storage. Other profiles answer 0 with DC_DISC_UNKNOWN.
int32_t QX_DC_DM_GetDiscType(const char* drive, uint32_t* type) {
    if (!type) return QX_DC_ERR_NULL_ARGUMENT;
    ATAPI_TestUnitReady(drive);
    uint16_t profile = 0;
    int r = ATAPI_GetConfiguration(drive, 0, &profile);
    if (r != 0) {
        DCAPI_ERR("get configuration failed (%d)\n", r);
        return drive_failure(r);
    }
    DCAPI_DBG("Profile:0x%x\n", profile);
    ATAPI_TestUnitReady(drive);
    uint8_t info[36] = {0};
    r = ATAPI_ReadDiscInformation(drive, info);
    if (r != 0) {
        DCAPI_ERR("read disc information failed (%d)\n", r);
        return drive_failure(r);
    }
    int blank = 0;
    ATAPI_ParseDiscInformation(info, &blank, nullptr);
    if (blank) {
        *type = DC_DISC_BLANK;
        return 0;
    }
    *type = DC_DISC_UNKNOWN;
    if (profile >= 0x08 && profile <= 0x0A) {
        DCAPI_DBG("CDROM Profile!\n");
        int status = 0;
        // The status call's answer is not checked; status stays 0 on failure and lands in the
        // default case, which still runs file detection.
        ATAPI_DiscStatus(drive, &status);
        switch (status) {
            case CDS_AUDIO:
                DCAPI_DBG("CDDA\n");
                // CD audio is handed to the device manager with the CDDA kind and "null" as mount
                // point.
                r = DC_MountDisc(drive, "null", QX_DC_FS_CDDA, 0);
                if (r != DEVMGR_OK && r != DEVMGR_ALREADY) return QX_DC_ERR_MOUNT;
                *type = DC_DISC_CDDA;
                return 0;
            case CDS_DATA_1:
            case CDS_DATA_2:
            case CDS_XA_2_1:
            case CDS_XA_2_2:  // Video CDs: XA mode 2, mounted like data discs
            case CDS_MIXED:
                DCAPI_DBG("%s\n", status == CDS_DATA_1   ? "CD MODE1"
                                  : status == CDS_DATA_2 ? "CD MODE2"
                                  : status == CDS_XA_2_1 ? "XA mode 1"
                                  : status == CDS_XA_2_2 ? "XA mode 2"
                                                         : "CD MIXED");
                if (!mount_loader(drive, QX_DC_FS_ISO9660, QX_DC_FS_UDF)) return QX_DC_ERR_MOUNT;
                *type = static_cast<uint32_t>(korb_disc_type_detection());
                // A mixed-mode disc with no recognised files is treated as CD audio.
                if (status == CDS_MIXED && *type == DC_DISC_UNKNOWN) *type = DC_DISC_CDDA;
                return 0;
            default:
                DCAPI_DBG("unknown (failed?)\n");
                *type = static_cast<uint32_t>(korb_disc_type_detection());
                return 0;
        }
    }
    if ((profile >= 0x10 && profile <= 0x18) || profile == 0x1A || profile == 0x1B || profile == 0x2B) {
        DCAPI_DBG("DVD Rom: %x!\n", profile);
        if (!mount_loader(drive, QX_DC_FS_UDF, QX_DC_FS_ISO9660)) return QX_DC_ERR_MOUNT;
        *type = static_cast<uint32_t>(korb_disc_type_detection());
        return 0;
    }
    if (profile >= 0x40 && profile <= 0x43) {
        DCAPI_DBG("BD Disc!\n");
        if (!mount_loader(drive, QX_DC_FS_UDF, QX_DC_FS_ISO9660)) return QX_DC_ERR_MOUNT;
        *type = static_cast<uint32_t>(korb_disc_type_detection());
        // The type is already set; the wait only delays the answer until local storage settles or
        // the limit passes.
        wait_local_storage();
        return 0;
    }
    DCAPI_DBG("Not support disc profile[0x%x] now!\n", profile);
    return 0;
}

// out2 gets the first and last track numbers of the TOC.
int32_t QX_DC_DM_ReadTocHeader(const char* drive, uint8_t* out2) {
    if (!out2) return QX_DC_ERR_NULL_ARGUMENT;
    cdrom_tochdr h{};
    int r = ATAPI_ReadTocHeader(drive, &h);
    if (r != 0) return drive_failure(r);
    out2[0] = h.cdth_trk0;
    out2[1] = h.cdth_trk1;
    return 0;
}

int32_t QX_DC_DM_ReadTocEntry(const char* drive, int track, uint8_t* out12) {
    if (!out12) return QX_DC_ERR_NULL_ARGUMENT;
    cdrom_tocentry e{};
    int r = ATAPI_ReadTocEntry(drive, track, &e);
    if (r != 0) return drive_failure(r);
    std::memcpy(out12, &e, sizeof e);
    return 0;
}

// *out gets the session count, byte 4 plus 256 × byte 9 of the disc information.
int32_t QX_DC_DM_ReadSessionNumber(const char* drive, uint32_t* out) {
    if (!out) return QX_DC_ERR_NULL_ARGUMENT;
    uint8_t info[36] = {0};
    int r = ATAPI_ReadDiscInformation(drive, info);
    if (r != 0) return drive_failure(r);
    ATAPI_ParseDiscInformation(info, nullptr, out);
    return 0;
}

// Reads 32 sectors of 2352 bytes (75,264 bytes) at a time and a shorter last chunk: count 70 gives
// 32, 32 and 6. The first failing chunk stops the read with earlier chunks left in buffer; count 0
// reads nothing and answers 0.
int32_t QX_DC_DM_ReadCDDA(const char* drive, uint32_t start, uint8_t* buffer, uint32_t count) {
    if (!buffer) return QX_DC_ERR_NULL_ARGUMENT;
    while (count > 31) {
        int r = ATAPI_ReadCD(drive, buffer, start, 32);
        if (r != 0) return drive_failure(r);
        buffer += 32 * 2352;
        start += 32;
        count -= 32;
    }
    if (count) {
        int r = ATAPI_ReadCD(drive, buffer, start, count);
        if (r != 0) return drive_failure(r);
    }
    return 0;
}

// Only a busy lock is reported; any other failure still answers 0 with what the parser set, both 0
// when nothing was parsed since out starts zeroed.
int32_t QX_DC_DM_GetPhysicalFormat(const char* drive, uint32_t* discCode, uint32_t* layers) {
    if (!discCode || !layers) return QX_DC_ERR_NULL_ARGUMENT;
    uint8_t out[3] = {0};
    int r = ATAPI_ReadDiscStructure(drive, 0, out);
    if (r == ATAPI_BUSY) return QX_DC_ERR_DRIVE_BUSY;
    *discCode = out[0];
    *layers = out[1];
    return 0;
}

// Standard INQUIRY for 36 bytes; zeroing first means a short answer leaves zeros behind.
int32_t QX_DC_DM_Inquiry(const char* drive, uint8_t* out36) {
    if (!out36) return QX_DC_ERR_NULL_ARGUMENT;
    const uint8_t cdb[12] = {0x12, 0, 0, 0, 36};
    std::memset(out36, 0, 36);
    int r = ATAPI_SendPacketCmd(drive, cdb, out36, 36, CGC_DATA_READ);
    return r == 0 ? 0 : drive_failure(r);
}

// Searches bytes 8–35 of the INQUIRY data, the vendor, product and revision fields, for any listed
// name; a failed inquiry answers 0.
int QX_DC_DM_IsKnownDriveVendor(const char* drive) {
    uint8_t inq[36];
    if (QX_DC_DM_Inquiry(drive, inq) != 0) return 0;
    for (const char* v : {"MIT", "SUNEXT", "FORYOU", "HUALU"})
        if (DC_BytesContain(inq + 8, 28, v)) return 1;
    return 0;
}

// The same search for one name; 0 also when the inquiry fails.
int QX_DC_DM_IsOwnBrandLoader(const char* drive) {
    uint8_t inq[36];
    if (QX_DC_DM_Inquiry(drive, inq) != 0) return 0;
    return DC_BytesContain(inq + 8, 28, "Quendra");
}

// Builds a 28-byte performance descriptor with read size in bytes 12–15 and read time in bytes
// 16–19, big-endian: readSize 0x00010000 gives 00 01 00 00. A failure is printed but the answer is
// always 0.
int32_t QX_DC_DM_SetSpeed(const char* drive, uint32_t readSize, uint32_t readTime) {
    uint8_t d[28] = {0};
    for (int i = 0; i < 4; ++i) {
        d[12 + i] = static_cast<uint8_t>(readSize >> (24 - 8 * i));
        d[16 + i] = static_cast<uint8_t>(readTime >> (24 - 8 * i));
    }
    int r = ATAPI_SetStreaming(drive, 0, sizeof d, d);
    if (r != 0) DCAPI_ERR("Set Speed Failed(%d)\n", r);
    return 0;
}

// Always answers 0; a failed or rejected request, such as laser above 3 or on above 1, is only
// printed.
int32_t QX_DC_DM_SetLaser(const char* drive, uint8_t laser, uint8_t on) {
    if (ATAPI_LoaderVendorCmd(drive, 0, laser, on) != 0) std::printf("Set Laser %d Onoff %d Failed!!!\n", laser, on);
    return 0;
}

// After clearing, the flashless check saves a variable block the drive reports as updated; neither
// answer is checked.
int32_t QX_DC_DM_ClearLoaderVars(const char* drive) {
    if (ATAPI_LoaderVendorCmd(drive, 1, 0, 0) != 0) {
        std::printf("Clear Loader Vars Failed!!!");
        std::printf("\n");
    }
    ATAPI_CheckFlashlessVariable(drive);
    return 0;
}

int32_t QX_DC_DM_EnterDiagMode(const char* drive) {
    int r = diag_command(drive, 0x01);
    return r == 0 ? 0 : drive_failure(r);
}

int32_t QX_DC_DM_LeaveDiagMode(const char* drive) {
    int r = diag_command(drive, 0x00);
    return r == 0 ? 0 : drive_failure(r);
}

// Enters diagnostic mode, sends vendor command 0xF7 with the value big-endian in bytes 10–11, then
// leaves; none of the three answers changes the result, which is always 0.
int32_t QX_DC_DM_DiagSetValue(const char* drive, uint16_t value) {
    QX_DC_DM_EnterDiagMode(drive);
    const uint8_t cdb[12] = {0xF7, 0x01, 0x12, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value)};
    uint8_t zeros[36] = {0};
    if (ATAPI_SendPacketCmd(drive, cdb, zeros, sizeof zeros, CGC_DATA_WRITE) != 0)
        DCAPI_ERR("set value 0x%04x failed\n", value);
    QX_DC_DM_LeaveDiagMode(drive);
    return 0;
}

// Order: TEST UNIT READY, diagnostic mode, spindle stop, then the file in DC_FIRMWARE_BLOCK pieces
// with the first, further and last command forms, and finally diagnostic mode entered and left
// again. Only a failed diagnostic entry, a failed block send or a read error stops it.
int32_t QX_DC_SunextUpgradeFirmware(const char* drive, const char* file) {
    QX_ASSERT(file != nullptr);
    FILE* f = std::fopen(file, "rb");
    if (!f) {
        std::printf("%s: file %s not exist, upgrade failed!\n", "QX_DC_SunextUpgradeFirmware", file);
        return QX_ERR_FAILED;
    }
    static const uint8_t kFirst[12] = {0xFA};
    static const uint8_t kFurther[12] = {0xFA, 0, 0, 0, 0, 0xFF};
    static const uint8_t kLast[12] = {0xFA, 0, 0, 0x01, 0, 0x04, 0x61, 0xC7};
    std::vector<uint8_t> block(DC_FIRMWARE_BLOCK);
    // Shared exit for every failure once the file is open: prints, closes f and gives
    // QX_DC_ERR_FAILED.
    auto failed = [&] {
        std::printf("Sunext loader firmware upgrade failed!!!");
        std::printf("\n");
        std::fclose(f);
        return QX_DC_ERR_FAILED;
    };
    ATAPI_TestUnitReady(drive);
    if (QX_DC_DM_EnterDiagMode(drive) != 0) return failed();
    ATAPI_StartStopUnit(drive, 0);
    // The first block always goes with its full length; past a short file it is zero.
    std::fread(block.data(), 1, block.size(), f);
    if (ATAPI_SendPacketCmd(drive, kFirst, block.data(), DC_FIRMWARE_BLOCK, CGC_DATA_WRITE) != 0) return failed();
    // Each block is zeroed before reading, so a short last block is padded. The last form goes out
    // once fread hits end of file, with only the bytes read: a 2.5-block file sends a full first
    // block, a full further block, then half a block as the last. A file ending on a block
    // boundary ends with a last command of 0 bytes.
    for (;;) {
        std::fill(block.begin(), block.end(), 0);
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        if (std::feof(f)) {
            std::printf("Last block of data!");
            std::printf("\n");
            if (ATAPI_SendPacketCmd(drive, kLast, block.data(), static_cast<uint32_t>(n), CGC_DATA_WRITE) != 0)
                return failed();
            QX_DC_DM_EnterDiagMode(drive);
            QX_DC_DM_LeaveDiagMode(drive);
            std::fclose(f);
            return 0;
        }
        if (std::ferror(f) ||
            ATAPI_SendPacketCmd(drive, kFurther, block.data(), static_cast<uint32_t>(n), CGC_DATA_WRITE) != 0)
            return failed();
    }
}

// Take any drive and answer 0 for a non-null pointer, QX_DC_ERR_NULL_ARGUMENT otherwise; nothing
// is sent to the drive.
int32_t QX_DC_DM_Placeholder2(const char*, void* p) { return p ? 0 : QX_DC_ERR_NULL_ARGUMENT; }
int32_t QX_DC_DM_Placeholder3(const char*, uint32_t, void* p) { return p ? 0 : QX_DC_ERR_NULL_ARGUMENT; }
int32_t QX_DC_DM_Nop(void) { return 0; }
