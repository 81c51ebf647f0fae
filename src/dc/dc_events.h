// Device control's client events, device classes and result codes.
#pragma once

#include <cstdint>

// The one client callback of device control. Device events carry the device
// class and the device_table slot (-1 when the device is not in the table);
// network events may carry a pointer in param1 and a length in param2.
typedef void (*QX_DC_EventCallback)(uint32_t event, uintptr_t param1, uintptr_t param2);

// Device class: first parameter of the device events.
#define QX_DC_DEVCLASS_USB   1u  // USB disk or PTP camera
#define QX_DC_DEVCLASS_SD    2u  // SD or MMC card
#define QX_DC_DEVCLASS_SATA  3u  // SATA disk
#define QX_DC_DEVCLASS_OTHER 4u

// Event codes; no other code is ever sent.
#define QX_DC_EVENT_USB_HUB_HID_ADDED  0x20002u
#define QX_DC_EVENT_DEVICE_REMOVING    0x20003u
#define QX_DC_EVENT_DEVICE_MOUNTED     0x20005u
#define QX_DC_EVENT_DEVICE_UNMOUNTED   0x20006u
#define QX_DC_EVENT_USB_OTHER_ADDED    0x20007u
#define QX_DC_EVENT_NET_LINK           0x2000cu
#define QX_DC_EVENT_WIFI_SCAN_ENTRY    0x2000du
#define QX_DC_EVENT_WIFI_STATUS        0x2000fu
#define QX_DC_EVENT_NET_IPMODE_SET     0x20010u
#define QX_DC_EVENT_WIFI_SCAN_DONE     0x20011u
#define QX_DC_EVENT_WIFI_CONNECTED     0x20012u
#define QX_DC_EVENT_SATA_DIE           0x20017u
#define QX_DC_EVENT_SATA_RESET         0x20018u
#define QX_DC_EVENT_SATA_HANG          0x2001au
#define QX_DC_EVENT_DMS_ADDED          0x2001bu
#define QX_DC_EVENT_DMS_REMOVED        0x2001cu

// Result codes of device control's public calls.
#define QX_DC_ERR_FAILED          ((int32_t)0x80900000u)
#define QX_DC_ERR_NULL_ARGUMENT   ((int32_t)0x80900001u)
#define QX_DC_ERR_URI_NOT_MAPPED  ((int32_t)0x80900003u)
#define QX_DC_ERR_MOUNT           ((int32_t)0x80900004u)
#define QX_DC_ERR_UMOUNT          ((int32_t)0x80900005u)
#define QX_DC_ERR_DRIVE_BUSY      ((int32_t)0x80900007u)
