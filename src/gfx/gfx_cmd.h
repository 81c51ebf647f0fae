// Inside of the graphics client: one command of one session, as every wrapper
// builds it, and the DirectFB session's bookkeeping.
#pragma once

#include <string.h>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

namespace gfx {

// One command of one session: the session held, a buffer taken, word 0 written.
class Cmd {
public:
    explicit Cmd(uint32_t handle) : s_(handle) {
        if (!s_) {
            rc_ = QX_ERR_BAD_ARGUMENT;
        } else if (GfxCmdBufGet(&buf_) != QX_OK) {
            buf_ = nullptr;
            rc_ = QX_ERR_FAILED;
        } else {
            w32(0, handle);
        }
    }
    ~Cmd() {
        if (buf_) GfxCmdBufPut(buf_);
    }
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    QX_Status status() const { return rc_; }
    GfxSession* session() const { return s_.get(); }
    uint8_t* payload() { return buf_->bytes + kHeader; }
    void w32(uint32_t off, uint32_t v) { qx::put_le32(payload() + off, v); }
    void w16(uint32_t off, uint16_t v) { qx::put_le16(payload() + off, v); }
    void rect(uint32_t off, const GfxRect* r) {
        if (!r) return;
        w16(off, r->x);
        w16(off + 2, r->y);
        w16(off + 4, r->w);
        w16(off + 6, r->h);
    }
    void opt(uint32_t off, const uint32_t* v) {
        if (v) w32(off, *v);
    }
    void bytes(uint32_t off, const void* src, size_t n) {
        if (src) memcpy(payload() + off, src, n);
    }
    uint32_t new_id(uint32_t tag) {
        uint32_t id = GfxObjectIdNew(s_.get(), tag);
        w32(4, id);
        return id;
    }
    // queued (optional): whether the packet entered the command ring.
    QX_Status send(uint16_t op, uint32_t len, bool* queued = nullptr) {
        QX_Status rc = GfxSend(s_->queue, buf_, op, len);
        if (queued) *queued = rc == QX_OK;
        return rc;
    }
    QX_Status send_and_kick(uint16_t op, uint32_t len) { return GfxSendAndKick(s_->queue, buf_, op, len); }
    QX_Status wait(uint16_t op, uint32_t len, bool* queued = nullptr) {
        bool in = false;
        QX_Status rc = GfxSendAndWait(s_->queue, buf_, op, len, nullptr, &in);
        // Without a reply read, the buffer's length says "no payload".
        replyLen_ = in ? qx::get_le16(buf_->bytes + 2) - kHeader : 0;
        if (queued) *queued = in;
        return rc;
    }
    QX_Status send_opt(uint16_t op, uint32_t len, int waitFlag, bool* queued = nullptr) {
        return waitFlag ? wait(op, len, queued) : send(op, len, queued);
    }
    // Reply payload bytes [off, off + n) lie inside the reply.
    bool has(uint32_t off, uint32_t n) const { return uint64_t{off} + n <= replyLen_; }
    uint32_t r32(uint32_t off) { return qx::get_le32(payload() + off); }
    uint16_t r16(uint32_t off) { return qx::get_le16(payload() + off); }
    uint32_t reply_length() const { return replyLen_; }

private:
    GfxSessionRef s_;
    GfxCmdBuf* buf_ = nullptr;
    QX_Status rc_ = QX_OK;
    uint32_t replyLen_ = 0;
};

// The DirectFB session's remembered layers, rectangle and value.
struct DirectFb {
    uint32_t layer = 0, cleared = 0;
    uint16_t rect[4] = {};
    uint32_t value = 0;
};
DirectFb& direct_fb();

}  // namespace gfx
