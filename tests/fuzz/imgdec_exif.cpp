// The EXIF thumbnail and date of a file (libexif behind the agent's helper),
// on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pe/ImgDecAgent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("exif", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ImgDec_ExifThumbnail t{};
        if (ImgDec_GetExifThumbnail(path, &t) == QX_OK) {
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < t.size; ++i) sum = static_cast<uint8_t>(sum + t.data[i]);
            (void)std::strlen(t.dateTime);
            ImgDec_ReleaseExifThumbnail(&t);
        }
    }
    close(fd);
    return 0;
}
