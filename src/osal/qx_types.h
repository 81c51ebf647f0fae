// Result codes and basic types shared by every module.
#pragma once

#include <cstdint>

// Status words hold zero for success and 0x8000xxxx codes for failure. With bit 31 set, every
// failure is negative as an int32_t, so non-negative values stay free for results such as the
// element counts that the ring operations return.
typedef int32_t QX_Status;  // 0 success, bit 31 set on failure (compare as uint32_t)

// QX_OK is the only success code listed. Functions that return counts give other non-negative
// values, so test for failure by sign rather than by equality with QX_OK.
#define QX_OK                    0
#define QX_ERR_NOT_IMPLEMENTED   ((QX_Status)0x80004001u)
#define QX_ERR_POINTER           ((QX_Status)0x80004003u)
#define QX_ERR_ABORTED           ((QX_Status)0x80004004u)
#define QX_ERR_FAILED            ((QX_Status)0x80004005u)
#define QX_ERR_ACCESS_DENIED     ((QX_Status)0x80007005u)
#define QX_ERR_HANDLE            ((QX_Status)0x80007006u)
#define QX_ERR_NO_MEMORY         ((QX_Status)0x8000700eu)
#define QX_ERR_BAD_ARGUMENT      ((QX_Status)0x80007057u)
#define QX_ERR_BAD_MESSAGE       ((QX_Status)0x80007060u)
#define QX_ERR_OUT_OF_RANGE      ((QX_Status)0x80007061u)
#define QX_ERR_TIMEOUT           ((QX_Status)0x80007062u)
#define QX_ERR_FULL              ((QX_Status)0x80007063u)
#define QX_ERR_EMPTY             ((QX_Status)0x80007064u)
#define QX_ERR_NOT_READY         ((QX_Status)0x80007065u)
#define QX_ERR_IN_USE            ((QX_Status)0x80007066u)
#define QX_ERR_NOT_FOUND         ((QX_Status)0x80007067u)
#define QX_ERR_DEVICE_OPEN       ((QX_Status)0x80007068u)
#define QX_ERR_THREAD            ((QX_Status)0x80007080u)
#define QX_ERR_THREAD_CREATE     ((QX_Status)0x80007081u)
#define QX_ERR_THREAD_CANCEL     ((QX_Status)0x80007082u)
#define QX_ERR_UNEXPECTED        ((QX_Status)0x8000ffffu)
