// Drive replies device control reads beside those of dc_atapi_replies: the
// GET CONFIGURATION header (current profile), READ DISC INFORMATION (blank
// disc, sessions) and INQUIRY (the vendor names the loader checks look for).
// The first byte picks the reply; the reply is cut or padded to the length
// the command reads.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "dc/disc/atapi.h"
#include "dc/disc/dc_disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> reply(data + 1, data + size);
    switch (data[0] % 3) {
        case 0: {
            reply.resize(8, 0);
            const uint16_t profile = ATAPI_ParseProfile(reply.data());
            if (profile != (reply[6] << 8 | reply[7])) __builtin_trap();
            break;
        }
        case 1: {
            reply.resize(36, 0);
            int blank = -1;
            uint32_t sessions = 0xFFFFFFFF;
            ATAPI_ParseDiscInformation(reply.data(), &blank, &sessions);
            if ((blank != 0 && blank != 1) || sessions > 0xFFFF) __builtin_trap();
            break;
        }
        default: {
            reply.resize(36, 0);
            // The vendor and product fields: 28 bytes from byte 8, not a C string.
            std::vector<uint8_t> ids(reply.begin() + 8, reply.end());
            for (const char* v : {"MIT", "SUNEXT", "Quendra", ""})
                if (DC_BytesContain(ids.data(), ids.size(), v) > 1) __builtin_trap();
            break;
        }
    }
    return 0;
}
