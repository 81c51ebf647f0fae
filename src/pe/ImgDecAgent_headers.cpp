// The image decoder agent's local helpers: JPEG marker walk, PNG IHDR, EXIF
// thumbnail and date. Every offset read from the data is checked against the
// data's length (and an EXIF read against its segment) in 64-bit arithmetic,
// so that no sum of file values can wrap past a bound.
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <cstdio>
#include <cstring>

#include "osal/qx_osal.h"
#include "pe/ImgDecAgent.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kPngHeaderBytes = 33;  // signature, chunk length and type, 13 IHDR bytes, CRC

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The orientation tag of the first IFD of the TIFF header at `tiff`, reading
// nothing at or past `end`; 0 when it is not there.
uint32_t exif_orientation(const uint8_t* data, uint64_t tiff, uint64_t end) {
    if (tiff + 8 > end) return 0;
    const bool little = data[tiff] == 'I';
    auto u16 = [&](uint64_t at) {
        return little ? static_cast<uint16_t>(data[at] | data[at + 1] << 8) : be16(data + at);
    };
    auto u32 = [&](uint64_t at) {
        return little ? uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
                            uint32_t{data[at + 3]} << 24
                      : be32(data + at);
    };
    const uint64_t ifd = tiff + u32(tiff + 4);
    if (ifd + 2 > end) return 0;
    const uint32_t count = u16(ifd);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = ifd + 2 + uint64_t{12} * i;
        if (e + 12 > end) return 0;
        if (u16(e) == 0x0112) return data[e + (little ? 8 : 9)];
    }
    return 0;
}

void invalid_param(int line) {
    const char* file = std::strrchr(__FILE__, '/');
    std::printf("%s(%d) invalid param", file ? file + 1 : __FILE__, line);
}

}  // namespace

QX_Status ImgDec_ParseJpegHeader(const uint8_t* data, uint32_t length, uint32_t* flags,
                                 ImgDec_JpegInfo* info) {
    if (!data || length == 0 || !flags) return QX_ERR_BAD_ARGUMENT;
    if (length < 2 || data[0] != 0xFF || data[1] != 0xD8) return QX_ERR_BAD_ARGUMENT;
    *flags = 0;
    if (info) info->orientation = 0;
    const uint64_t n = length;
    uint64_t pos = 2;
    for (;;) {
        if (pos >= n) break;
        if (data[pos] != 0xFF) return QX_ERR_BAD_ARGUMENT;
        if (pos + 4 > n) break;
        const uint8_t code = data[pos + 1];
        const uint32_t segment = be16(data + pos + 2);
        if (segment < 2) return QX_ERR_BAD_ARGUMENT;
        if (code >= 0xC0 && code <= 0xC3) {
            // Height at +5, width at +7; the baseline frame's component count at +9.
            if (pos + (code == 0xC0 ? 10 : 9) > n) break;
            if (info) {
                info->height = be16(data + pos + 5);
                info->width = be16(data + pos + 7);
            }
            if (code == 0xC0 && data[pos + 9] != 4) *flags |= IMGDEC_JPEG_FLAG_NOT_CMYK;
            return QX_OK;
        }
        const uint64_t next = pos + 2 + segment;
        if (code == 0xE1 && info && pos + 8 <= n && std::memcmp(data + pos + 4, "Exif", 4) == 0) {
            const uint64_t end = next < n ? next : n;
            const uint32_t o = exif_orientation(data, pos + 10, end);
            if (o) info->orientation = o;
        }
        pos = next;
    }
    *flags = (*flags & ~0xFFu) | IMGDEC_JPEG_FLAG_CUT;
    return QX_OK;
}

QX_Status ImgDec_ParsePngHeader(const uint8_t* data, uint32_t length, ImgDec_PngInfo* out) {
    QX_ASSERT(data != nullptr && out != nullptr);
    *out = ImgDec_PngInfo{};
    if (length < kPngHeaderBytes || std::memcmp(data, kPngSignature, 8) != 0 ||
        std::memcmp(data + 12, "IHDR", 4) != 0)
        return QX_ERR_FAILED;
    out->width = be32(data + 16);
    out->height = be32(data + 20);
    out->bitDepth = data[24];
    out->colourType = data[25];
    out->compression = data[26];
    out->filter = data[27];
    out->interlace = data[28];
    return QX_OK;
}

void ImgDec_TrimTrailingBlanks(char* text) {
    if (!text) return;
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    text[n] = '\0';
}

QX_Status ImgDec_GetExifThumbnail(const char* path, ImgDec_ExifThumbnail* out) {
    if (!path || !out) {
        invalid_param(__LINE__);
        return QX_ERR_FAILED;
    }
    out->data = nullptr;
    out->size = 0;
    out->exifData = nullptr;
    out->dateTime[0] = '\0';
    ExifLoader* loader = exif_loader_new();
    if (!loader) return QX_OK;
    exif_loader_write_file(loader, path);
    ExifData* ed = exif_loader_get_data(loader);
    exif_loader_unref(loader);
    if (!ed) return QX_OK;
    out->exifData = ed;
    if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME)) {
        exif_entry_get_value(e, out->dateTime, sizeof out->dateTime);
        out->dateTime[sizeof out->dateTime - 1] = '\0';
        ImgDec_TrimTrailingBlanks(out->dateTime);
    }
    if (ed->data && ed->size) {
        out->data = ed->data;
        out->size = ed->size;
    } else {
        std::printf("No EXIF thumbnail in file %s\n", path);
    }
    return QX_OK;
}

QX_Status ImgDec_ReleaseExifThumbnail(ImgDec_ExifThumbnail* thumb) {
    if (!thumb) {
        invalid_param(__LINE__);
        return QX_ERR_FAILED;
    }
    // The handle is cleared, so a second release lets go of nothing.
    if (thumb->exifData) exif_data_unref(thumb->exifData);
    thumb->exifData = nullptr;
    thumb->data = nullptr;
    thumb->size = 0;
    return QX_OK;
}
