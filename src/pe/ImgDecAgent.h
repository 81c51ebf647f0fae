// Image decoder agent: this CPU's handle on a picture decoder of the
// presentation engine (call family 0x1, ids 257 to 269), and three local
// helpers that need no engine: a JPEG header walk, a PNG header reader and the
// EXIF thumbnail and date of a file.
#pragma once

#include <stdint.h>

#include "multicpu/qx_cc_shm.h"
#include "osal/qx_types.h"
#include "pe/pe_agent.h"

// --- the decoder in the engine ------------------------------------------------------

#define IMGDEC_HANDLE_MAGIC 0x29336124u

#define QX_PE_RPC_IMGDEC_CREATE 257u
#define QX_PE_RPC_IMGDEC_DESTROY 258u
#define QX_PE_RPC_IMGDEC_SET_SOURCE 259u
#define QX_PE_RPC_IMGDEC_REMOVE_SOURCE 260u
#define QX_PE_RPC_IMGDEC_DECODE_BLOCK 261u
#define QX_PE_RPC_IMGDEC_GET_OUTPUT 262u
#define QX_PE_RPC_IMGDEC_RELEASE_OUTPUT 263u
#define QX_PE_RPC_IMGDEC_GET_PICTURE_INFO 264u
#define QX_PE_RPC_IMGDEC_GET_STATUS 265u
#define QX_PE_RPC_IMGDEC_START 266u
#define QX_PE_RPC_IMGDEC_END_OF_INPUT 267u
#define QX_PE_RPC_IMGDEC_LINK 268u
#define QX_PE_RPC_IMGDEC_CALL269 269u

// Image kinds the front end uses.
#define IMGDEC_KIND_JPEG 1u
#define IMGDEC_KIND_PNG 2u
// Source kinds (the low 16 bits); bit 16 is a flag passed to the engine.
#define IMGDEC_SOURCE_DATA_BUFFER 0u
#define IMGDEC_SOURCE_MEMORY 1u
#define IMGDEC_SOURCE_FLAG 0x10000u

struct ImgDecAgent_Private;

typedef struct ImgDecAgent_HandleRecord {
    uint32_t magic;                    // IMGDEC_HANDLE_MAGIC while valid
    uint32_t remoteId;                 // the decoder's id in the engine
    QX_CC_ShmHandle inputBlock;        // a memory-block source copied into shared memory, 0 when none
    QX_CC_ShmHandle outputBlock;       // the decoded picture, 0 when none
    QX_PE_Context context;             // the context it was created with
    struct ImgDecAgent_Private* priv;  // input blocks replaced while the engine may still read them
} ImgDecAgent_HandleRecord;
typedef ImgDecAgent_HandleRecord* ImgDecAgent_Handle;

// Creation record: image kind and two further words, sent as they are.
typedef struct {
    uint32_t imageKind;
    uint32_t word1;
    uint32_t word2;
} ImgDecAgent_CreateRecord;

typedef struct {
    uint32_t imageKind;
    uint32_t sourceKind;  // IMGDEC_SOURCE_*, maybe with IMGDEC_SOURCE_FLAG
    uint32_t k1, k2;      // sent, and given back by the block decode
    uint32_t v1, v2, v3, v4;
    void* source;   // the QX_PE_DataBuffer (kind 0) or the memory block (kind 1)
    uint32_t size;  // bytes
} ImgDecAgent_SourceDesc;

typedef struct {
    uint32_t format;
    uint32_t width;
    uint32_t height;
} ImgDecAgent_PictureInfo;

// The engine's words around the decoded picture, and its address here.
typedef struct {
    uint32_t p1;
    void* address;
    uint32_t p3;
    uint32_t p4;
} ImgDecAgent_OutputPicture;

// NULL when the engine refuses or cannot be reached; a NULL record stops the program.
ImgDecAgent_Handle ImgDecAgent_Create(QX_PE_Context context, const ImgDecAgent_CreateRecord* record);
// Sends the destroy call first; only once the engine has let go are the
// blocks and the handle freed (on failure all of them stay).
QX_Status ImgDecAgent_Destroy(ImgDecAgent_Handle handle);
// Kind 0: a data buffer; kind 1: the memory block is copied into a new shared
// block (QX_ERR_NO_MEMORY without one, QX_ERR_BAD_ARGUMENT for size 0).
QX_Status ImgDecAgent_SetSource(ImgDecAgent_Handle handle, ImgDecAgent_SourceDesc* source, uint32_t mode);
// Kind 1 frees its input blocks after the engine has let go of them.
QX_Status ImgDecAgent_RemoveSource(ImgDecAgent_Handle handle, ImgDecAgent_SourceDesc* source);
// One call for a whole memory block (kind 1); frees the copy only when the
// engine's delivered, successful reply says it let go (word 2 = 1).
QX_Status ImgDecAgent_DecodeBlock(ImgDecAgent_Handle handle, ImgDecAgent_SourceDesc* source, uint32_t mode);
QX_Status ImgDecAgent_GetOutput(ImgDecAgent_Handle handle, ImgDecAgent_OutputPicture* out);
// Tells the engine first, then frees the output block.
QX_Status ImgDecAgent_ReleaseOutput(ImgDecAgent_Handle handle);
QX_Status ImgDecAgent_GetPictureInfo(ImgDecAgent_Handle handle, ImgDecAgent_PictureInfo* info);
QX_Status ImgDecAgent_GetStatus(ImgDecAgent_Handle handle, uint32_t* status);
QX_Status ImgDecAgent_Start(ImgDecAgent_Handle handle);
// Non-zero when no picture came out of the input.
QX_Status ImgDecAgent_EndOfInput(ImgDecAgent_Handle handle);
QX_Status ImgDecAgent_Link(ImgDecAgent_Handle handle, ImgDecAgent_Handle other, uint32_t value,
                           uint32_t unused);
QX_Status ImgDecAgent_Call269(ImgDecAgent_Handle handle);

// The decoder's remote id: what the graphics client draws a picture by.
uint32_t ImgDecAgent_GetRemoteHandle(ImgDecAgent_Handle handle);

// Decoder event n (0..3) is engine event 60 + n.
#define IMGDEC_EVENT_HEADER 0u
#define IMGDEC_EVENT_PICTURE 1u
#define IMGDEC_EVENT_ERROR 2u
#define IMGDEC_EVENT_DRAINED 3u
QX_Status ImgDecAgent_AddEventCallback(ImgDecAgent_Handle handle, uint32_t event,
                                       QX_PE_EventCallback callback, void* user);
QX_Status ImgDecAgent_RemoveEventCallback(ImgDecAgent_Handle handle, uint32_t event,
                                          QX_PE_EventCallback callback);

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
    const unsigned char* data;            // the thumbnail's bytes (inside exifData), or NULL
    uint32_t size;                        // their number
    struct _ExifData* exifData;           // kept until ImgDec_ReleaseExifThumbnail
    char dateTime[IMGDEC_DATETIME_SIZE];  // DateTime (0x0132) of IFD 0, trailing blanks cut
} ImgDec_ExifThumbnail;

// Bit 16 of the flags: a baseline frame whose component count is not 4.
#define IMGDEC_JPEG_FLAG_NOT_CMYK 0x10000u
// Low byte of the flags: the data ended before a frame header.
#define IMGDEC_JPEG_FLAG_CUT 0xFFu

// Walks the markers of a JPEG held in memory up to its frame header. 0 (with
// the low byte of *flags 0xFF when the data end first), or
// QX_ERR_BAD_ARGUMENT for NULL data or flags, length 0, data that is no JPEG,
// a byte other than 0xFF where a marker must stand, or a segment length below 2.
QX_Status ImgDec_ParseJpegHeader(const uint8_t* data, uint32_t length, uint32_t* flags,
                                 ImgDec_JpegInfo* info);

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
