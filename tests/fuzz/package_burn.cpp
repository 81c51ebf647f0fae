// A package archive "ouimg.bin" burnt as the burn command burns it: the file
// opened once, its container found and read, the whole archive checked
// through that descriptor, then read again from its start for the burn. A
// package that is refused (damaged, cut short, a container that does not fit)
// must leave the chip as it was. One board per process, put back after a burn.
//
// Input: the allow-any-version flag (bit 0 of the first byte), then the archive.
#include <string>

#include "common/burn_board.h"
#include "common/quiet.h"
#include "upgrade/uniImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::BurnBoard b;
    static qxfuzz::ScratchDir dir("package-burn");
    if (!b.ready || dir.path().empty() || size == 0) return 0;
    dir.put("ouimg.bin", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    b.begin();
    const uint64_t ops = b.chip->power().ops;
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_open_uniImg(&b.info, &img, dir.file("ouimg.bin").c_str(), QX_OU_UNIIMG_MEMBER);
    if (st == QX_OK) {
        st = OU_burn_uniImg_allow(&b.info, img, data[0] & 1);
        OU_close_uniImg(&b.info, img);
    }
    if (b.chip->power().ops == ops) return 0;
    if (qxfuzz::burn_refused(st)) __builtin_trap();  // a refused package wrote to the chip
    b.restore();
    return 0;
}
