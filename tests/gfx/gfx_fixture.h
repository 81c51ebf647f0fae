// A simulated board with its second CPU for graphics tests: a fresh system-font
// state, DejaVu Sans as the system font unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/GfxAgent.h"
#include "gfx/gfx_internal.h"
#include "support/cpu1_fixture.h"
#include "osal/byte_order.h"
#include "support/capture.h"
#include "support/png_frame.h"

namespace qxtest {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

class GfxBoard {
public:
    explicit GfxBoard(const char* sysFont = kDejaVu, Cpu1Board::Options opt = {}) {
        gfx::reset_for_test();
        gfx::set_wait_limit_ms(20000);
        if (sysFont)
            setenv("QXGFX_SYS_FONT", sysFont, 1);
        else
            unsetenv("QXGFX_SYS_FONT");
        board_ = std::make_unique<Cpu1Board>(opt);
    }
    ~GfxBoard() {
        gfx::reset_for_test();  // the loader ends before the board goes
        unsetenv("QXGFX_SYS_FONT");
        gfx::set_sys_font_defaults(nullptr, nullptr);
        gfx::set_wait_limit_ms(20000);
    }
    Cpu1Board& cpu1() { return *board_; }
    std::string ctl(const std::string& c) { return board_->ctl(c); }
    const std::string& dir() const { return board_->board().dir(); }

    // Waits (bounded) until the server reports a system font.
    bool wait_sys_font(int ms = 10000) {
        return wait_for([&] { return ctl("gfx sysfont") != "none"; }, ms) && wait_for([] { return gfx::sys_font() != 0; }, ms);
    }
    // Waits (bounded) until the server's journal holds `line`.
    bool journaled(const std::string& line, int ms = 10000) {
        return wait_for([&] { return slurp(dir() + "/journal/gfx.log").find(line) != std::string::npos; }, ms);
    }
    template <typename F>
    static bool wait_for(F f, int ms) {
        for (int i = 0; i < ms / 5; ++i) {
            if (f()) return true;
            usleep(5000);
        }
        return f();
    }
    Frame frame() {
        Frame f;
        EXPECT_TRUE(read_png(dir() + "/screen/tv.png", &f));
        return f;
    }

private:
    std::unique_ptr<Cpu1Board> board_;
};

// The front end's set-up of a session: a 720 × 480 layer, a pen, a brush and a 16-point font.
struct Scene {
    uint32_t s = 0, layer = 0, pen = 0, brush = 0, font = 0;
    QX_Status open(uint32_t colour = 0xFFFFFF00) {
        QX_Status rc = GfxOpen(nullptr, 3, "LAYER2", &s);
        if (rc) return rc;
        if ((rc = GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer))) return rc;
        if ((rc = GfxCreatePen(s, 1, colour, &pen))) return rc;
        if ((rc = GfxCreateSolidBrush(s, colour, &brush))) return rc;
        return GfxCreateFont(s, 0, nullptr, 16, 1, 0, &font);
    }
};

// A packet as the server journals it.
struct Packet {
    uint16_t op = 0;
    bool waited = false;
    std::vector<uint8_t> payload;
    uint32_t w(size_t off) const { return off + 4 <= payload.size() ? qx::get_le32(&payload[off]) : 0xDEADBEEF; }
};

inline std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The packets and direct calls in DIR/journal/gfx.log.
inline void journal(const std::string& dir, std::vector<Packet>* pkts, std::vector<std::pair<int, std::vector<uint8_t>>>* calls) {
    std::ifstream in(dir + "/journal/gfx.log");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.rfind(": ");
        if (line.rfind("pkt ", 0) == 0 && colon != std::string::npos) {
            std::istringstream ls(line);
            std::string w, session, seqw, seq, opw;
            Packet p;
            ls >> w >> session >> seqw >> seq >> opw >> p.op;
            p.waited = line.find(" wait ") != std::string::npos;
            p.payload = unhex(line.substr(colon + 2));
            if (pkts) pkts->push_back(p);
        } else if (line.rfind("call ", 0) == 0 && colon != std::string::npos && calls) {
            calls->emplace_back(std::stoi(line.substr(5)), unhex(line.substr(colon + 2)));
        }
    }
}

inline std::u16string u16(const char* s) {
    std::u16string out;
    while (*s) out += static_cast<char16_t>(static_cast<unsigned char>(*s++));
    return out;
}

}  // namespace qxtest
