// Helpers shared by the system-information and MTD-access sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads through the board seam until COUNT bytes are in or the device has no
// more; the count read, or -1 when nothing could be read.
ssize_t ou_read_full(int fd, uint8_t* buf, size_t count);
