/*
 * Wraps the global engine calls in PeBlock requests. Each function sizes a block by its word
 * count, opens it on the context, fills argument words from word 1 upward, sends it with call()
 * and, only on QX_OK, copies reply words out. Because open() runs before any pointer test, a bad
 * context is reported ahead of a missing pointer.
 */
#include "pe/pe_global.h"

#include "pe/pe_block.h"

using pe::PeBlock;

QX_Status QX_PE_GlobalCall16(QX_PE_Context ctx, uint32_t value, const uint32_t record[5], uint32_t* out) {
    PeBlock b(QX_PE_RPC_GLOBAL16, 9);
    if (QX_Status st = b.open(ctx)) return st;
    if (!record || !out) return QX_ERR_BAD_ARGUMENT;
    b.w[1] = value;
    // The record is rotated on the wire: for i = 1 the index is 1 + 1 = 2, so record[1] to
    // record[4] fill words 2 to 5 and record[0] goes to word 6.
    for (unsigned i = 1; i <= 4; ++i) b.w[1 + i] = record[i];
    b.w[6] = record[0];
    QX_Status st = b.call();
    if (st == QX_OK) *out = b.w[7];
    return st;
}

// Shared by calls 19 and 20: a four-word block with a in word 1 and v in word 2, and the engine's
// status returned unchanged.
static QX_Status two_words(uint16_t id, QX_PE_Context ctx, uint32_t a, uint32_t v) {
    PeBlock b(id, 4);
    if (QX_Status st = b.open(ctx)) return st;
    b.w[1] = a;
    b.w[2] = v;
    return b.call();
}

QX_Status QX_PE_GlobalCall19(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    return two_words(QX_PE_RPC_GLOBAL19, ctx, a, b);
}

QX_Status QX_PE_GlobalCall20(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    return two_words(QX_PE_RPC_GLOBAL20, ctx, a, b);
}

QX_Status QX_PE_GlobalCall21(QX_PE_Context ctx) {
    PeBlock b(QX_PE_RPC_GLOBAL21, 2);
    if (QX_Status st = b.open(ctx)) return st;
    return b.call();
}

QX_Status QX_PE_GlobalCall28Sub0(QX_PE_Context ctx, uint32_t a, uint32_t b, uint32_t c, uint8_t out[68]) {
    PeBlock k(QX_PE_RPC_GLOBAL28, 23);
    if (QX_Status st = k.open(ctx)) return st;
    k.w[1] = b;
    k.w[2] = c;
    // Sub0 and Sub1 share call 28 and differ in the value set_byte puts at (3, 1): 0 here and 1 in
    // Sub1.
    k.set_byte(3, 1, 0);
    k.w[4] = a;
    k.w[22] = 0;
    QX_Status st = k.call();
    // Reply bytes 20 to 87 are words 5 to 21 of the 23-word block, exactly 68 bytes, so word 22 is
    // never copied.
    if (st == QX_OK && out && c == 0) k.get_bytes(5 * 4, out, 68);
    return st;
}

QX_Status QX_PE_GlobalCall28Sub1(QX_PE_Context ctx, uint32_t a) {
    PeBlock k(QX_PE_RPC_GLOBAL28, 23);
    if (QX_Status st = k.open(ctx)) return st;
    k.w[1] = a;
    k.set_byte(3, 1, 1);
    return k.call();
}
