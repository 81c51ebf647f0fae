// The joined system font (main font plus the code-point ranges of a join font).
// This build has no join: the loader reads the main font as it is.
#include "gfx/gfx_internal.h"

QX_Status SysFontJoin(const char*, QX_CC_ShmHandle*, uint32_t*) { return QX_ERR_EMPTY; }
