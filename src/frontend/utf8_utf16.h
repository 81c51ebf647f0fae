// UTF-8 to UTF-16 conversion of the texts the screens draw.
#pragma once

#include <cstdint>

// Converts the *inBytes bytes of IN into UTF-16 units in OUT, whose capacity is
// *outBytes bytes (rounded down to whole units). Converts whole characters
// only: a sequence longer than the input left, a code point above 0x10FFFF or
// a character that does not fit OUT (a surrogate pair needs two units) ends
// the conversion there without an error. A continuation byte of the wrong
// form is consumed and ends its character early. On return *outBytes holds the
// bytes written and *inBytes the bytes consumed.
// Result: the bytes written; -1 for a null OUT, OUTBYTES or INBYTES; -2 at a
// byte that cannot start a character (0x80-0xBF, 0xF8-0xFF), with the counts
// of what was converted before it. A null IN converts nothing (result 0).
int Utf8ToUtf16(uint16_t* out, int* outBytes, const char* in, uint32_t* inBytes);
