// Image decoder agent: this CPU's handle on a picture decoder of the
// presentation engine (call family 0x1, ids 257 to 269), and three local
// helpers that need no engine: a JPEG header walk, a PNG header reader and the
// EXIF thumbnail and date of a file.
#pragma once

#include <stdint.h>

#include "osal/qx_types.h"

// --- local helpers ------------------------------------------------------------------

// Fields of a JPEG's first bytes.
typedef struct {
    uint32_t orientation;  // EXIF orientation, 0 when none
    uint32_t width;
    uint32_t height;
} ImgDec_JpegInfo;

// The fields of a PNG's IHDR chunk.
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t bitDepth;
    uint32_t colourType;
    uint32_t compression;
    uint32_t filter;
    uint32_t interlace;
} ImgDec_PngInfo;

struct _ExifData;  // libexif's

#define IMGDEC_DATETIME_SIZE 20u

typedef struct {
    const unsigned char* data;              // the thumbnail's bytes (inside exifData), or NULL
    uint32_t size;                          // their number
    struct _ExifData* exifData;             // kept until ImgDec_ReleaseExifThumbnail
    char dateTime[IMGDEC_DATETIME_SIZE];    // DateTime (0x0132) of IFD 0, trailing blanks cut
} ImgDec_ExifThumbnail;

// Bit 16 of the flags: a baseline frame whose component count is not 4.
#define IMGDEC_JPEG_FLAG_NOT_CMYK 0x10000u
// Low byte of the flags: the data ended before a frame header.
#define IMGDEC_JPEG_FLAG_CUT      0xFFu

// Walks the markers of a JPEG held in memory up to its frame header. 0 (with
// the low byte of *flags 0xFF when the data end first), or
// QX_ERR_BAD_ARGUMENT for NULL data or flags, length 0, data that is no JPEG,
// a byte other than 0xFF where a marker must stand, or a segment length below 2.
QX_Status ImgDec_ParseJpegHeader(const uint8_t* data, uint32_t length, uint32_t* flags, ImgDec_JpegInfo* info);

// Reads a PNG's IHDR. NULL data or out stops the program; QX_ERR_FAILED for
// fewer than 33 bytes (0 included), a wrong signature or no IHDR first.
QX_Status ImgDec_ParsePngHeader(const uint8_t* data, uint32_t length, ImgDec_PngInfo* out);

// The EXIF thumbnail and DateTime of a file (libexif). 0 also when the file
// has no EXIF data; QX_ERR_FAILED for a NULL path or out.
QX_Status ImgDec_GetExifThumbnail(const char* path, ImgDec_ExifThumbnail* out);
// Lets go of the EXIF data and clears the record's pointers; 0, or
// QX_ERR_FAILED for a NULL record.
QX_Status ImgDec_ReleaseExifThumbnail(ImgDec_ExifThumbnail* thumb);
// Cuts the text after its last character that is not a space.
void ImgDec_TrimTrailingBlanks(char* text);
