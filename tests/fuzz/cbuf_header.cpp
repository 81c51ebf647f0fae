// A circular buffer's shared header as the other party leaves it: read and
// write offsets of any value, changed between operations, under every ring
// operation of one party. The block is exactly header, ring and mirror: an
// area handed out past it is caught.
#include <cstring>
#include <vector>

#include "common/fuzz_input.h"
#include "multicpu/cbuf_internal.h"
#include "multicpu/qx_cc_cbuf.h"

namespace {

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::Input in(data, size);
    const uint32_t ring = 2 + in.u8();
    const uint32_t mirror = in.u8() % ring;
    const int role = in.flag() ? QX_CC_CBUF_PRODUCER : QX_CC_CBUF_CONSUMER;
    std::vector<uint8_t> block(QX_CC_CBUF_HEADER_SIZE + ring + mirror, 0);
    uint8_t* h = block.data();
    put_le32(h + 0, QX_CC_CBUF_HEADER_SIZE);
    put_le32(h + 4, in.u32());
    put_le32(h + 8, in.u32());
    put_le32(h + 12, ring);
    put_le32(h + 16, mirror);
    QX_CC_CBuf c = qx::cc::cbuf_on_block(h, role);
    std::vector<uint8_t> scratch(1024);
    while (!in.empty()) {
        uint32_t length = in.u16() % 1024;
        void* area = nullptr;
        switch (in.u8() % 6) {
            case 0:  // the other party moves its offset
                put_le32(h + (role == QX_CC_CBUF_PRODUCER ? 4 : 8), in.u32());
                break;
            case 1:
                if (role == QX_CC_CBUF_PRODUCER) {
                    if (QX_CC_CBuf_GetWriteArea(c, &length, &area) == QX_OK) std::memset(area, 0x5a, length);
                } else if (QX_CC_CBuf_GetReadArea(c, &length, &area) == QX_OK) {
                    std::memcpy(scratch.data(), area, length);
                }
                break;
            case 2:
                (void)(role == QX_CC_CBUF_PRODUCER ? QX_CC_CBuf_CommitWrite(c, &length)
                                                   : QX_CC_CBuf_ConsumeRead(c, &length));
                break;
            case 3:
                (void)(role == QX_CC_CBUF_PRODUCER ? QX_CC_CBuf_Write(c, &length, scratch.data())
                                                   : QX_CC_CBuf_Read(c, &length, scratch.data()));
                break;
            case 4:
                (void)QX_CC_CBuf_GetFreeSpace(c);
                (void)QX_CC_CBuf_GetDataSize(c);
                (void)(role == QX_CC_CBUF_PRODUCER ? QX_CC_CBuf_GetContiguousFree(c) : QX_CC_CBuf_GetContiguousData(c));
                break;
            default:  // an operation of the other role is refused
                (void)(role == QX_CC_CBUF_PRODUCER ? QX_CC_CBuf_Read(c, &length, scratch.data())
                                                   : QX_CC_CBuf_Write(c, &length, scratch.data()));
                break;
        }
    }
    qx::cc::cbuf_release(&c);
    return 0;
}
