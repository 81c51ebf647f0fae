// Fatal argument and state checks of device control (the OS layer's assertion).
#pragma once

#include <cstdio>
#include <cstdlib>

// Prints the file and line of the failed check and flushes stdout so the message is not left in
// the buffer, then aborts. The do-while wrapper lets the macro stand as one statement after an if.
#define DC_ASSERT(cond)                                                             \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::printf("QX_ASSERT at file %s, line %d\n", __FILE__, __LINE__);    \
            std::fflush(stdout);                                                    \
            std::abort();                                                           \
        }                                                                           \
    } while (0)
