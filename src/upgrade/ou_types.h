// Result codes of the upgrade engine (besides the runtime's QX_ERR_ codes),
// and the package version that the engine, the archive reader and the
// upgrade-server client share.
#pragma once

#include <cstdint>

#include "osal/qx_types.h"

#define QX_OU_ERR_NET_CONNECT          ((QX_Status)0x81000002u)
#define QX_OU_ERR_NET_SERVER           ((QX_Status)0x81000003u)
#define QX_OU_ERR_NAND                 ((QX_Status)0x8100020bu)
#define QX_OU_ERR_IMAGE_ACCESS         ((QX_Status)0x8100020du)
#define QX_OU_ERR_NO_ROOTFS            ((QX_Status)0x8100020eu)
#define QX_OU_ERR_NO_BOOTLOADER_PART   ((QX_Status)0x8100020fu)
#define QX_OU_ERR_SYSTEM               ((QX_Status)0x81000301u)
#define QX_OU_ERR_COMMAND              ((QX_Status)0x81000302u)
#define QX_OU_ERR_BUSY                 ((QX_Status)0x81000308u)
#define QX_OU_ERR_NO_SPACE             ((QX_Status)0x81000309u)
#define QX_OU_ERR_ABORTED              ((QX_Status)0x81000404u)
#define QX_OU_ERR_NO_UPDATE            ((QX_Status)0x81000405u)
#define QX_OU_ERR_IMAGE_FORMAT         ((QX_Status)0x8100050bu)
#define QX_OU_ERR_PLATFORM_MISMATCH    ((QX_Status)0x8100050cu)
#define QX_OU_ERR_IMAGE_TABLE_FULL     ((QX_Status)0x81000601u)
#define QX_OU_ERR_IMAGE_NOT_FOUND      ((QX_Status)0x81000602u)

// A package version; compares as one 64-bit number, major in the high half.
struct QX_OU_Version {
    uint32_t minor;
    uint32_t major;
};

inline uint64_t QX_OU_VersionNumber(const QX_OU_Version& v) {
    return (static_cast<uint64_t>(v.major) << 32) | v.minor;
}
