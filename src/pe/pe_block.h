// A call block of the display and output families, built in place: word 0
// the context's remote handle, the rest zero until set, sent with
// PE_AgentRpcCall and read back from the same words.
#pragma once

#include <cstring>
#include <initializer_list>

#include "pe/pe_agent.h"

namespace pe {

class PeBlock {
  public:
    PeBlock(uint16_t id, uint8_t count) : id_(id), count_(count) { std::memset(w, 0, sizeof w); }

    // QX_ERR_HANDLE for a NULL or foreign context; else word 0 is its handle.
    QX_Status open(QX_PE_Context context) {
        if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
        w[0] = context->remoteHandle;
        return QX_OK;
    }
    void set_byte(unsigned word, unsigned byte, uint8_t v) {
        w[word] = (w[word] & ~(0xFFu << 8 * byte)) | uint32_t{v} << 8 * byte;
    }
    void set_half(unsigned word, unsigned half, uint16_t v) {
        w[word] = (w[word] & ~(0xFFFFu << 16 * half)) | uint32_t{v} << 16 * half;
    }
    uint8_t byte(unsigned word, unsigned byte) const { return static_cast<uint8_t>(w[word] >> 8 * byte); }
    uint16_t half(unsigned word, unsigned half) const { return static_cast<uint16_t>(w[word] >> 16 * half); }
    // n bytes at byte offset `at` of the block, little-endian words.
    void put_bytes(unsigned at, const void* from, unsigned n) {
        auto* p = static_cast<const uint8_t*>(from);
        for (unsigned i = 0; i < n; ++i) set_byte((at + i) / 4, (at + i) % 4, p[i]);
    }
    void get_bytes(unsigned at, void* to, unsigned n) const {
        auto* p = static_cast<uint8_t*>(to);
        for (unsigned i = 0; i < n; ++i) p[i] = byte((at + i) / 4, (at + i) % 4);
    }
    // The transport status when the engine did not answer, else the result
    // word (the last one): 0 means the reply words may be read.
    QX_Status call() {
        uint32_t transport = 0;
        QX_Status rc = PE_AgentRpcCall(id_, QX_PE_SERVICE_ID, &transport, w, count_);
        return PE_CallResult(rc, transport, w, count_);
    }
    uint8_t count() const { return count_; }

    // The plain calls: words 1, 2, ... from `args`, then the call's result.
    static QX_Status send(QX_PE_Context context, uint16_t id, uint8_t count,
                          std::initializer_list<uint32_t> args) {
        PeBlock k(id, count);
        if (QX_Status e = k.open(context)) return e;
        k.set_words(args);
        return k.call();
    }
    // The same, handing back reply word `at` through `out` (NULL:
    // QX_ERR_BAD_ARGUMENT, nothing sent).
    static QX_Status fetch(QX_PE_Context context, uint16_t id, uint8_t count,
                           std::initializer_list<uint32_t> args, uint32_t* out, unsigned at) {
        PeBlock k(id, count);
        if (QX_Status e = k.open(context)) return e;
        if (!out) return QX_ERR_BAD_ARGUMENT;
        k.set_words(args);
        if (QX_Status r = k.call()) return r;
        *out = k.w[at];
        return QX_OK;
    }

    uint32_t w[QX_PE_MAX_WORDS];

  private:
    void set_words(std::initializer_list<uint32_t> args) {
        unsigned i = 1;
        for (uint32_t a : args) w[i++] = a;
    }

    uint16_t id_;
    uint8_t count_;
};

// {handle, first, reply words..., result}: QX_ERR_BAD_ARGUMENT unless
// pointersOk (after the context check); read(block) runs on success only.
template <typename Read>
QX_Status call_reading(uint16_t id, uint8_t count, QX_PE_Context ctx, uint32_t first, bool pointersOk,
                       Read read) {
    PeBlock k(id, count);
    if (QX_Status st = k.open(ctx)) return st;
    if (!pointersOk) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = first;
    QX_Status st = k.call();
    if (st == QX_OK) read(k);
    return st;
}

}  // namespace pe
