// The disc type from the files of a mounted disc: which marker files it has
// (the first byte, a bit each) and the heads of "VIDEO_TS.IFO" (a length
// byte, then its bytes) and "INFO.CD" (the rest). The disc is a tree below
// the harness's own directory, which is the working directory during the call
// (device control looks at "./loader").
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/fuzz_input.h"
#include "common/quiet.h"
#include "common/scratch_dir.h"
#include "dc/disc/dc_disc.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // the detection prints its verdict
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::ScratchDir dir("disc");
    if (dir.path().empty()) return 0;
    qxfuzz::Input in(data, size);
    const uint8_t has = in.u8();
    const std::string ifo = in.str(), info = in.rest();
    std::error_code ec;
    const fs::path loader = fs::path(dir.path()) / DC_LOADER_DIR;
    fs::remove_all(loader, ec);
    struct Marker {
        uint8_t bit;
        const char* path;
        const std::string* bytes;
    };
    const std::string none;
    const Marker markers[] = {
        {0x01, "BDMV/index.bdmv", &none},   {0x02, "VIDEO_TS/VIDEO_TS.IFO", &ifo}, {0x04, "video_ts/video_ts.ifo", &ifo},
        {0x08, "DVD_RTAV/VR_MANGR.IFO", &none}, {0x10, "SVCD/INFO.SVD", &none},    {0x20, "VCD/INFO.VCD", &none},
        {0x40, "INFO.CD", &info},           {0x40, "AUTORUN.INF", &none},          {0x40, "PICTURES/", &none},
        {0x80, "hqvcd/info.vcd", &none},
    };
    fs::create_directories(loader, ec);
    for (const Marker& m : markers) {
        if (!(has & m.bit)) continue;
        const fs::path p = loader / m.path;
        fs::create_directories(p.parent_path(), ec);
        if (p.filename().empty()) continue;  // a directory
        if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
            std::fwrite(m.bytes->data(), 1, m.bytes->size(), f);
            std::fclose(f);
        }
    }
    const fs::path back = fs::current_path(ec);
    if (ec || chdir(dir.path().c_str()) != 0) return 0;
    const int type = korb_disc_type_detection();
    if (chdir(back.c_str()) != 0) __builtin_trap();
    switch (type) {
        case DC_DISC_BD: case DC_DISC_DVD_VIDEO: case DC_DISC_DVD_OTHER: case DC_DISC_DVD_VR: case DC_DISC_SVCD:
        case DC_DISC_VCD: case DC_DISC_PICTURE_CD: case DC_DISC_UNKNOWN:
            break;
        default:
            __builtin_trap();
    }
    return 0;
}
