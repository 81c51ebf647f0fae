// The simulated graphics server's reading of what the client sends: the open
// block, the system-font, property and drawing calls and the command ring of a
// session (with the blocks its bulk packets name).
//
// Input: byte 0 picks the direct call checked first (its block follows, its
// length in byte 1); the rest is the command ring's content.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/cpu1/gfx_server.h"

using namespace qxsim::cpu1;

namespace {

struct World {
    std::vector<uint8_t> window = std::vector<uint8_t>(1 << 20, 0);
    std::string dir;
    std::unique_ptr<GfxServer> server;
    uint32_t block = 0;
    World() {
        char tmpl[] = "/tmp/qxfuzz-gfx.XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        GfxHost h;
        h.dir = dir;
        h.window = window.data();
        h.windowSize = static_cast<uint32_t>(window.size());
        h.pollMs = 3600000;  // passes are run by serve_now
        h.alloc = [this](uint32_t size, uint32_t* handle, uint32_t* offset) {
            if (size > window.size() / 2) return false;
            *handle = 0x41 + 2 * (block++ % 2);
            *offset = (*handle == 0x41) ? 0 : static_cast<uint32_t>(window.size() / 2);
            return true;
        };
        h.free = [](uint32_t) {};
        h.find = [this](uint32_t handle, uint32_t* offset, uint32_t* size) {
            if (handle != 0x41 && handle != 0x43) return false;
            *offset = handle == 0x41 ? 0 : static_cast<uint32_t>(window.size() / 2);
            *size = static_cast<uint32_t>(window.size() / 2);
            return true;
        };
        h.queue_exists = [](uint32_t) { return true; };
        h.send_msg = [](uint32_t, uint32_t, uint32_t, uint32_t) {};
        h.post = [](std::function<void()> fn) { fn(); };
        h.violation = [](const std::string&) {};
        h.post_event = [](uint32_t, uint16_t, const Bytes&) { return true; };
        server = std::make_unique<GfxServer>(h);
    }
    ~World() {
        server.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh server now and then: sessions that an input broke stay open.
    static std::unique_ptr<World> world;
    static unsigned runs = 0;
    if (!world || ++runs % 256 == 0) {
        world.reset();
        world = std::make_unique<World>();
    }
    World& w = *world;
    if (size < 2) return 0;
    uint8_t pick = data[0];
    size_t n = std::min<size_t>(data[1], size - 2);
    Bytes call(data + 2, data + 2 + n);
    data += 2 + n;
    size -= 2 + n;
    static const uint16_t calls[] = {1, 2, 5, 8, 9, 11, 3, 4, 6, 7, 10};
    w.server->call(calls[pick % 11], call);

    // A session whose command ring holds the rest.
    Bytes open = {0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'F', 0, 0, 0};
    Answer a = w.server->call(2, open);
    if (a.reply.size() < 12 || get32(&a.reply[0]) != 0) return 0;
    uint32_t block = get32(&a.reply[4]), handle = get32(&a.reply[8]);
    uint8_t* ring = w.window.data() + (block == 0x41 ? 0 : w.window.size() / 2);
    size = std::min<size_t>(size, 16383);
    memcpy(ring + 16, data, size);
    // Packets name their session in word 0 when the input asks for it (byte 4 of the packet, odd).
    for (size_t at = 0; at + 16 <= size;) {
        uint32_t len = get16(ring + 16 + at);
        if (len < 16) break;
        if (ring[16 + at + 12] & 1) put32(ring + 16 + at + 12, handle);
        at += len;
    }
    put32(ring + 12, static_cast<uint32_t>(size));
    w.server->serve_now();
    // Close it again so that sessions do not pile up.
    Bytes close(16, 0);
    put16(&close[0], 16);
    put16(&close[2], 258);
    put32(&close[12], handle);
    uint32_t wr = get32(ring + 12);
    for (size_t i = 0; i < 16; ++i) ring[16 + (wr + i) % 16384] = close[i];
    put32(ring + 8, wr);
    put32(ring + 12, wr + 16);
    w.server->serve_now();
    w.server->serve_now();
    return 0;
}
