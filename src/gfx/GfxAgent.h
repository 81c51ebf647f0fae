// The graphics client: sessions with the graphics server of the second CPU
// (remote-call service GFX_SERVICE_ID), drawing and object commands sent as
// packets through a pair of shared-memory rings, shared graphics buffers (GSB)
// and the system font handed to the server.
//
//   QX_PE_Context pe;                 // from QX_PE_Init
//   uint32_t s, layer, pen, brush, font;
//   GfxOpen(pe, 3, "LAYER2", &s);
//   GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, NULL, 0, &layer);
//   GfxCreatePen(s, 1, 0xFFFFFF00, &pen);  GfxCreateSolidBrush(s, 0xFFFFFF00, &brush);
//   GfxClearLayer(s, layer, 0xFF000000, NULL, NULL, NULL);
//   GfxFillPolygon(s, layer, 4, points, pen, brush, NULL, NULL);
//   GfxUpdateLayer(s, layer, 0, NULL, 0);  GfxFlush(s, 1);
//   GfxClose(s);
//
// Every function returns a 32-bit status (0 on success): a QX_ERR_ code of
// osal/qx_types.h, a QX_GFX_ERR_ code below, or the server's result word.
// Commands that do not wait for a reply are only queued; the server takes them
// at its next pass, on a waited command or on GfxFlush.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "multicpu/qx_cc_shm.h"
#include "osal/qx_types.h"
#include "pe/pe_agent.h"  // QX_PE_Context, the context a session is opened with

#define GFX_SERVICE_ID 0x800001u

// Status codes of the graphics client.
#define QX_GFX_ERR_NO_FONT_BUFFER     ((QX_Status)0x80800001u)
#define QX_GFX_ERR_NO_SHARED_BLOCK    ((QX_Status)0x80800004u)
#define QX_GFX_ERR_NULL_ARGUMENT      ((QX_Status)0x80800005u)
#define QX_GFX_ERR_NO_SESSION         ((QX_Status)0x80800006u)
#define QX_GFX_ERR_NOT_AVAILABLE      ((QX_Status)0x80800009u)
#define QX_GFX_ERR_NO_COMMAND_BUFFER  ((QX_Status)0x8080000cu)
#define QX_GFX_ERR_TOO_LONG           ((QX_Status)0x80800011u)
#define QX_GFX_ERR_NO_SYSFONT         ((QX_Status)0x80800019u)

// Presentation-engine event on which the server sends notifications.
#ifndef QX_PE_EVENT_GFX
#define QX_PE_EVENT_GFX 51u
#endif

// Direct remote calls of the server.
#define GFX_RPC_QUERY                 1u
#define GFX_RPC_OPEN                  2u
#define GFX_RPC_PROPERTY              3u
#define GFX_RPC_PROPERTY_SHARED       4u
#define GFX_RPC_KICK                  5u
#define GFX_RPC_6                     6u
#define GFX_RPC_7                     7u
#define GFX_RPC_SHARED_IMAGE_CREATE   8u
#define GFX_RPC_SHARED_IMAGE_RELEASE  9u
#define GFX_RPC_10                    10u
#define GFX_RPC_SYSFONT               11u

// Opcodes with names of their own.
#define GFX_OP_CLOSE                  258u
#define GFX_OP_DESTROY_OBJECT         259u
#define GFX_OP_CREATE_LAYER           260u
#define GFX_OP_UPDATE_LAYER           263u
#define GFX_OP_CREATE_PEN             268u
#define GFX_OP_CREATE_SOLID_BRUSH     269u
#define GFX_OP_CREATE_PATTERN_BRUSH   270u
#define GFX_OP_DRAW_IMAGE             277u
#define GFX_OP_FILL_POLYGON           292u
#define GFX_OP_READ_PIXELS            297u
#define GFX_OP_CREATE_IMAGE           298u
#define GFX_OP_WRITE_PIXELS           299u
#define GFX_OP_CLEAR_LAYER            300u
#define GFX_OP_CREATE_FONT            307u
#define GFX_OP_DRAW_TEXT              312u
#define GFX_OP_FLUSH                  314u
#define GFX_OP_DRAW_FROM_BUFFER       316u
#define GFX_OP_ARRAY_319              319u
#define GFX_OP_PROPERTY               321u
#define GFX_OP_UPLOAD_TABLE           323u
#define GFX_OP_INSTALL_FONT_FILE      4401u
#define GFX_OP_IN_BLOCK               0x1000u  // the payload lies in a shared block

// Object ids made by this side: counter << 12 | tag << 8 | low byte of the session.
typedef uint32_t GfxObjectId;
#define GFX_TAG_IMAGE     1u
#define GFX_TAG_PEN       2u
#define GFX_TAG_LAYER     3u
#define GFX_TAG_BRUSH     4u
#define GFX_TAG_OBJ272    5u
#define GFX_TAG_FONT      6u
#define GFX_TAG_FONT_FILE 7u

// Rectangle: four u16 {x, y, width, height}; 8 bytes in a packet.
typedef struct GfxRect {
    uint16_t x, y, w, h;
} GfxRect;

// A point of a polygon: x << 16 | y.
#define GFX_POINT(x, y) ((uint32_t)(((uint32_t)(uint16_t)(x) << 16) | (uint16_t)(y)))

// 48-byte record exchanged with direct calls 8 and 9, as a host record: the
// addresses are pointers here and travel as 32-bit tokens.
typedef struct GfxSharedImage {
    uint32_t session;      // +0 session handle (the caller's word in the raw form)
    uint32_t words[3];     // +4, +8, +12 caller words
    void* identifier;      // +16 the record itself in the raw form, else NULL
    uint32_t imageId;      // +20 image id in the session form, else 0
    void* address;         // +24 address of the block in the cached view
    QX_CC_ShmHandle block; // +32 the image's block (from the server)
    uint32_t size;         // +36 its size in bytes (from the server)
    uint32_t extra;        // +40 extra caller word (raw form)
    uint32_t result;       // +44 the server's result
} GfxSharedImage;

// Notification callback that a client may hand to the server (event 51).
typedef void (*GfxNotifyCallback)(uint32_t a1, uint32_t a3, uint32_t a2, uint32_t a4);

#ifdef __cplusplus
extern "C" {
#endif

// --- sessions -------------------------------------------------------------------

QX_Status GfxAgentInit(void);
QX_Status GfxOpen(QX_PE_Context context, uint32_t type, const char* name, uint32_t* handle);
QX_Status GfxClose(uint32_t handle);
QX_Status GfxQueryServer(uint32_t ignored, uint32_t* value);
QX_Status GfxSetDebugLevel(uint32_t value);
// Registers / withdraws a callback that event-51 notices may name (by its address
// as a 32-bit token, see GfxNotifyToken).
QX_Status GfxRegisterNotify(GfxNotifyCallback callback, uint32_t* token);
QX_Status GfxUnregisterNotify(GfxNotifyCallback callback);

// --- objects and drawing -----------------------------------------------------------

QX_Status GfxDestroyObject(uint32_t s, uint32_t object);
QX_Status GfxCreateLayer(uint32_t s, uint32_t a, uint32_t b, uint32_t size, uint16_t c, uint16_t d,
                         const GfxRect* rect, uint32_t ignored, uint32_t* id);
QX_Status GfxGetLayerAttributes(uint32_t s, uint32_t layer, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                GfxRect* rect, uint16_t* h1, uint16_t* h2);
QX_Status GfxSetLayerAttributes(uint32_t s, uint32_t layer, const uint32_t* w1, const uint32_t* w2,
                                const GfxRect* rect);
// rects: 16 bytes (a rectangle pair) or NULL.
QX_Status GfxUpdateLayer(uint32_t s, uint32_t layer, int wait, const void* rects, uint32_t flags);
QX_Status GfxNewImage(uint32_t s, int32_t a, uint16_t b, uint32_t c, uint32_t* id);
// record: 9 words; word 1 becomes the block's address on this CPU (rounded up
// to 32), so it is a uintptr_t.
typedef struct GfxImageBuffer {
    QX_CC_ShmHandle block;
    uintptr_t address;
    uint32_t words[7];
} GfxImageBuffer;
QX_Status GfxGetImageBuffer(uint32_t s, uint32_t object, GfxImageBuffer* record);
QX_Status GfxObjectOp266(uint32_t s, uint32_t object, const uint8_t record[36]);
QX_Status GfxObjectOp267(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2);
QX_Status GfxCreatePen(uint32_t s, uint32_t style, uint32_t argb, uint32_t* id);
QX_Status GfxCreateSolidBrush(uint32_t s, uint32_t argb, uint32_t* id);
QX_Status GfxCreatePatternBrush(uint32_t s, const uint8_t pattern[8], uint32_t* id);
QX_Status GfxCreateBrush271(uint32_t s, const uint32_t words[8], uint32_t* id);
QX_Status GfxCreateObject272(uint32_t s, uint32_t a, uint32_t b, uint32_t* id);
QX_Status GfxQueryOp273(uint32_t s, uint32_t object, uint8_t a, uint32_t* out);
QX_Status GfxQueryOp274(uint32_t s, uint32_t object, uint32_t* w1, uint32_t* w2);
QX_Status GfxDrawImage(uint32_t s, uint32_t image, const GfxRect* src, uint32_t target, const GfxRect* dst,
                       const GfxRect* rect, uint32_t flags);
QX_Status GfxImageOp278(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b);
QX_Status GfxOp279Stub(uint32_t s);
QX_Status GfxObjectOp280(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2, const uint32_t six[6]);
QX_Status GfxImageOp281(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b, uint32_t c);
QX_Status GfxImageOp282(uint32_t s, uint32_t image, const GfxRect* src, uint32_t target, const GfxRect* dst,
                        const GfxRect* rect, uint32_t flags);
QX_Status GfxImageOp283(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b);
// block: word 0 non-zero, word 1 its byte length n; the first n bytes are sent.
QX_Status GfxSendRawCommand(uint32_t s, const void* block);
QX_Status GfxImageOp285(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt);
QX_Status GfxListOp286(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t a, const GfxRect* clip,
                       const uint32_t* opt);
QX_Status GfxListOp287(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t a, const GfxRect* clip,
                       const uint32_t* opt);
QX_Status GfxListOp288(uint32_t s, uint32_t target, uint32_t a, const GfxRect* clip, uint32_t n, const uint8_t* bytes,
                       const uint32_t* opt);
QX_Status GfxOp289Stub(uint32_t s);
QX_Status GfxImageOp290(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, const uint32_t* opt);
QX_Status GfxObjectOp291(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2);
QX_Status GfxFillPolygon(uint32_t s, uint32_t target, uint32_t n, const uint32_t* points, uint32_t pen,
                         uint32_t brush, const GfxRect* clip, const uint32_t* opt);
QX_Status GfxListOp293(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t pen, uint32_t brush,
                       const GfxRect* clip, const uint32_t* opt);
QX_Status GfxImageOp294(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt);
QX_Status GfxQueryOp295(uint32_t s, uint32_t a, uint32_t b, uint32_t* out);
QX_Status GfxObjectOp296(uint32_t s, uint32_t a, uint32_t b, uint32_t c, const uint32_t* opt);
QX_Status GfxCreateImage(uint32_t s, uint32_t kind, uint32_t source, uint32_t* id);
QX_Status GfxClearLayer(uint32_t s, uint32_t layer, uint32_t value, const GfxRect* r1, const GfxRect* r2,
                        const uint32_t* opt);
QX_Status GfxObjectOp301(uint32_t s, uint32_t a, uint32_t b);
QX_Status GfxImageOp302(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt);
QX_Status GfxImageOp303(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a, uint32_t b,
                        uint32_t c, const GfxRect* r2, const uint32_t* opt);
QX_Status GfxImageOp304(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a, uint32_t b,
                        uint32_t c, const GfxRect* r2, const uint32_t* opt);
// text: room for `capacity` bytes; the server's text is cut to fit, NUL included.
QX_Status GfxQueryOp306(uint32_t s, uint32_t object, uint32_t* word, char* text, size_t capacity);
QX_Status GfxCreateFont(uint32_t s, uint32_t fontFile, const char* name, uint32_t size, uint16_t a, uint16_t b,
                        uint32_t* id);
QX_Status GfxObjectOp308(uint32_t s, uint32_t a, uint32_t b, uint32_t c);
QX_Status GfxQueryOp309(uint32_t s, uint32_t object, uint32_t a, uint32_t n, void* destination);
QX_Status GfxQueryOp310(uint32_t s, uint32_t object, uint32_t record[10]);
QX_Status GfxQueryOp311(uint32_t s, uint32_t object, const uint16_t* text, uint32_t n, uint32_t a, uint32_t* out);
QX_Status GfxDrawText(uint32_t s, uint32_t layer, uint32_t font, const uint16_t* text, uint32_t count,
                      uint32_t position, uint32_t a, uint32_t foreground, uint32_t background, const GfxRect* clip,
                      const uint32_t* opt);
QX_Status GfxFlush(uint32_t s, int wait);
QX_Status GfxImageOp315(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2);
QX_Status GfxObjectOp317(uint32_t s, uint32_t object, const uint8_t bytes[32]);
QX_Status GfxObjectOp318(uint32_t s, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
QX_Status GfxObjectOp320(uint32_t s, uint32_t a);
QX_Status GfxImageOp324(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, const GfxRect* r2,
                        const GfxRect* r3, uint32_t a, uint32_t b);
QX_Status GfxImageOp325(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const uint32_t record[4], const GfxRect* r2, uint32_t c, uint32_t d, uint32_t e);
QX_Status GfxLayerOp326(uint32_t s, uint32_t layer, uint32_t a, int wait, const void* rects, uint32_t flags);
QX_Status GfxQueryOp327(uint32_t s, uint32_t object);
QX_Status GfxInstallFontFile(uint32_t s, QX_CC_ShmHandle gsb, uint32_t size, uint32_t* id);

// --- bulk data, properties, direct drawing calls -------------------------------------
//
// Bulk data travels in blocks of the shared-memory window. A block handed to the
// server with a packet is the server's once the packet is in the command ring;
// a block whose packet never got there is freed here.

// Pixel formats 0-11 (ARGB 8888, RGB 888, ARGB 4444, ..., see GfxBytesPerPixel).
#define GFX_PIXEL_ARGB8888 0u
// Bytes per pixel of a known format id, else 0.
uint32_t GfxBytesPerPixel(uint32_t format);

// An array of items as the caller holds it: a count and where the items are.
// On the wire it is {u32 count, u32 token}.
typedef struct GfxItemArray {
    uint32_t count;
    void* items;
} GfxItemArray;

// Colour-table entries first..first+count-1 (first taken modulo 256) of object.
QX_Status GfxSetTableEntries275(uint32_t s, uint32_t object, uint32_t first, uint32_t count,
                                const uint32_t* entries, int wait);
QX_Status GfxSetTableEntries276(uint32_t s, uint32_t object, uint32_t first, uint32_t count,
                                const uint32_t* entries, int wait);
// Rows of object (its whole self without a rectangle) into destination, one
// row every stride bytes; capacity: the destination's bytes. The server's row
// count must fit the height asked (without a rectangle: capacity / stride).
QX_Status GfxReadPixels(uint32_t s, uint32_t object, const GfxRect* rect, uint32_t stride, void* destination,
                        size_t capacity);
// rect->h rows of the source, one every pitch bytes, into the rectangle of object.
QX_Status GfxWritePixels(uint32_t s, uint32_t object, uint32_t a, uint32_t pitch, const GfxRect* rect,
                         const void* source, int wait);
QX_Status GfxDrawFromBuffer(uint32_t s, QX_CC_ShmHandle gsb, uint32_t a, uint32_t format, int16_t b, int16_t c,
                            int16_t d, uint32_t e, uint32_t f, const GfxRect* rect);
// record: 48 bytes or NULL; arrays of 4-byte (A) and 32-byte (B) items or NULL.
QX_Status GfxArrayOp319(uint32_t s, const uint8_t* record, const GfxItemArray* arrayA, const GfxItemArray* arrayB,
                        uint32_t* out);
// Property number (0-21) with its record (a GfxItemArray for the array
// properties 13, 14, 16, 17, 18). direct: through a direct call, any first
// word; else a is a session and the property travels in its command ring.
QX_Status GfxProperty(uint32_t a, uint32_t value, uint32_t number, void* record, int direct);
// header: nine words, word 0 the table kind (1, 2, 4, 8, 256, 512).
QX_Status GfxUploadTable(uint32_t s, const uint32_t header[9], const void* table, int wait);
// record16: 16 bytes or NULL.
QX_Status GfxDirectCall6(uint32_t a, uint32_t b, const GfxRect* r1, const GfxRect* r2, uint32_t c,
                         const uint8_t* record16, uint32_t flags);
QX_Status GfxDirectCall7(uint32_t a, uint32_t b, uint32_t c);
QX_Status GfxDirectCall10(uint32_t a, uint32_t b, uint32_t c, const GfxRect* r1, const GfxRect* r2, uint32_t d,
                          const uint8_t* record16, uint32_t flags);

// --- shared graphics buffers, system font, shared images ----------------------------

QX_Status GsbAlloc(uint32_t size, QX_CC_ShmHandle* handle, void** address);
void* GsbAllocTraced(const char* tag, uint32_t size, QX_CC_ShmHandle* handle);
QX_Status GsbGetAddr(QX_CC_ShmHandle handle, void** address);
QX_Status GsbFree(QX_CC_ShmHandle handle);
void* QX_Gfx_ShmAlloc(QX_CC_ShmHandle* handle, uint32_t size);
QX_Status QX_Gfx_ShmFree(QX_CC_ShmHandle* handle);
void* QX_Gfx_ShmMap(QX_CC_ShmHandle* handle);

QX_Status GfxQuerySysFont(void);
QX_Status GfxGetSysFont(uint32_t ignored, uint32_t* font, QX_CC_ShmHandle* gsb, void** address);

QX_Status GfxCreateSharedImage(uint32_t s, uint32_t a, uint32_t b, uint32_t c, GfxSharedImage* out);
QX_Status GfxCreateSharedImageRaw(uint32_t word0, uint32_t extra, uint32_t a, uint32_t b, uint32_t c,
                                  GfxSharedImage* out);
QX_Status GfxSharedImageCache(GfxSharedImage* record, uint32_t operation);
QX_Status GfxReleaseSharedImage(GfxSharedImage* record);

#ifdef __cplusplus
}
#endif
