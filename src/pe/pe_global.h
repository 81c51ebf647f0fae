// Global engine calls 16, 19, 20, 21 and 28: calls that name no stream,
// plane or output. A NULL or foreign context gives QX_ERR_HANDLE, a missing
// pointer QX_ERR_BAD_ARGUMENT (nothing sent); a failed transport or a
// non-zero result is returned as it stands and nothing is copied.
#pragma once

#include <stdint.h>

#include "pe/pe_agent.h"

#define QX_PE_RPC_GLOBAL16 16u
#define QX_PE_RPC_GLOBAL19 19u
#define QX_PE_RPC_GLOBAL20 20u
#define QX_PE_RPC_GLOBAL21 21u
#define QX_PE_RPC_GLOBAL28 28u

// record: five words; words 1 to 4 travel first, then word 0. Reply word 7 into *out.
QX_Status QX_PE_GlobalCall16(QX_PE_Context ctx, uint32_t value, const uint32_t record[5], uint32_t* out);
QX_Status QX_PE_GlobalCall19(QX_PE_Context ctx, uint32_t a, uint32_t b);
QX_Status QX_PE_GlobalCall20(QX_PE_Context ctx, uint32_t a, uint32_t b);
QX_Status QX_PE_GlobalCall21(QX_PE_Context ctx);
// The 68-byte reply area reaches out only when out is given and c is 0.
QX_Status QX_PE_GlobalCall28Sub0(QX_PE_Context ctx, uint32_t a, uint32_t b, uint32_t c, uint8_t out[68]);
QX_Status QX_PE_GlobalCall28Sub1(QX_PE_Context ctx, uint32_t a);
