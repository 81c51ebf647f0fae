/*
 * Decodes UTF-8 from IN into UTF-16 units in OUT, writing back the bytes produced and the input
 * bytes consumed, and stopping early at a cut sequence, a value above 0x10FFFF or a full OUT.
 */
#include "frontend/utf8_utf16.h"

int Utf8ToUtf16(uint16_t* out, int* outBytes, const char* in, uint32_t* inBytes) {
    if (!out || !outBytes || !inBytes) return -1;
    if (!in) {
        *outBytes = 0;
        *inBytes = 0;
        return 0;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    const uint32_t length = *inBytes;
    // OUT's capacity in 16-bit units; a negative or zero *OUTBYTES writes nothing.
    const uint32_t capacity = *outBytes > 0 ? static_cast<uint32_t>(*outBytes) / 2 : 0;
    uint32_t pos = 0, units = 0;
    int result = 0;
    while (pos < length) {
        const unsigned char lead = s[pos];
        uint32_t need, c;
        if (lead < 0x80) {
            need = 1;
            c = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            need = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            need = 4;
            c = lead & 0x07;
        } else {
            result = -2;
            break;
        }
        // A sequence cut by the input's end stops decoding, leaving *INBYTES at its first byte.
        if (need > length - pos) break;
        uint32_t used = 1;
        while (used < need) {
            const unsigned char b = s[pos + used++];
            if ((b & 0xC0) != 0x80) break;  // taken, and the character ends here
            c = c << 6 | (b & 0x3F);
        }
        if (c > 0x10FFFF) break;
        const uint32_t size = c > 0xFFFF ? 2 : 1;
        // A pair that does not fit is not split: decoding stops before it.
        if (units + size > capacity) break;
        if (size == 1) {
            out[units] = static_cast<uint16_t>(c);
        } else {
            // U+1F600: 0xF600 >> 10 is 0x3D, giving 0xD83D; its low ten bits 0x200 give 0xDE00.
            out[units] = static_cast<uint16_t>(0xD800 | (c - 0x10000) >> 10);
            out[units + 1] = static_cast<uint16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
        }
        units += size;
        pos += used;
    }
    *outBytes = static_cast<int>(units * 2);
    *inBytes = pos;
    // A bad lead byte returns -2, with both counts still written for the part decoded.
    return result < 0 ? result : static_cast<int>(units * 2);
}
