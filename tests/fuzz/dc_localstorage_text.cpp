// The local-storage mount's readings of the kernel's text files: the command
// line, "/proc/mtd" and "/proc/mounts". The first byte picks the reader.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "dc/dc_sata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 3) {
        case 0: {
            int r = localstorage_cmdline_is_nand(text, length);
            if (r != 0 && r != 1) __builtin_trap();
            break;
        }
        case 1: {
            int n = localstorage_mtd_number(text, length);
            if (n < -1 || n > 999999999) __builtin_trap();
            break;
        }
        default: {
            for (int n : {0, 1, 7, 10, -1}) {
                int r = localstorage_mounts_have(text, length, n);
                if (r != 0 && r != 1) __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
