// Instances of the presentation engine: the remote calls of family 0x3, the
// table of instance records in the context, the queued and direct commands
// and the sink links.
#include "pe/pe_instance.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "osal/byte_order.h"
#include "pe/pe_block.h"
#include "pe/pe_stream.h"

using pe::call_reading;
using pe::InstanceHold;
using pe::PeBlock;

namespace {

// Guards the instance entries of every context and the holds on their
// records: records come and go on one thread while others look them up and
// use them. A record is freed only once nobody holds it.
std::mutex g_tableLock;
// Notified by PE_ReleaseInstance and waited on, with a timeout and under g_tableLock, by
// QX_PE_DestroyInstance. notify_all is used because destroys of different records can wait on this
// one variable.
std::condition_variable g_released;  // the last hold on a closing record went

// Command codes placed in byte 0 of a Command. Byte 0 must not be zero: PE_QueueCommand refuses
// such a record, and flush_locked zeroes the slots it has sent.
constexpr uint8_t kCodeA0 = 0xA0, kCodeA1 = 0xA1, kCodeAB = 0xAB, kCodeB5 = 0xB5, kCodeB6 = 0xB6,
                  kCodeB7 = 0xB7, kCodeC6 = 0xC6, kCodeD0 = 0xD0, kCodeD1 = 0xD1, kCodeD3 = 0xD3,
                  kCodeD5 = 0xD5, kCodeD6 = 0xD6, kCodeD7 = 0xD7, kCodeD8 = 0xD8, kCodeDB = 0xDB,
                  kCodeDC = 0xDC, kCodeDD = 0xDD, kCodeE9 = 0xE9, kCodeF8 = 0xF8;
// ORed into the first word of a given pair, so p[0] = 5 goes out as 0x80000005 and even p[0] = 0
// carries the bit. A missing pair sends 0 in both words.
constexpr uint32_t kBit31 = 0x80000000u;

// One 56-byte command record, built field by field.
struct Command {
    // Zero-initialised, so every field a builder leaves alone goes out as 0.
    uint8_t b[QX_PE_COMMAND_SIZE] = {};
    // Puts the code in byte 0 and the position, little-endian, in bytes 4 to 7; bytes 1 to 3 and 8
    // to 11 stay zero.
    Command(uint8_t code, uint32_t position) {
        b[0] = code;
        u32(4, position);
    }
    void u32(unsigned at, uint32_t v) { qx::put_le32(b + at, v); }
    // Writes the low byte first, giving little-endian output on any host, unlike native_u16, which
    // reads in host order.
    void u16(unsigned at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
};

// Reads a host-order 16-bit value from any byte offset; memcpy avoids an unaligned load. It picks
// halves out of the caller's structures in d0_like and QX_PE_QueueInstanceCommandDC.
uint16_t native_u16(const void* base, unsigned at) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + at, sizeof v);
    return v;
}

// Widens through int16_t: 0x7FFF becomes 0x00007FFF and 0xFFFF becomes 0xFFFFFFFF.
uint32_t sign_extend(uint16_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
}

// Tries the semaphore without blocking, then waits at most QX_PE_FLUSH_LIMIT_NS. On any non-QX_OK
// result the semaphore is not held, so the caller must not post it.
QX_Status take_lock(PE_InstanceRecord* rec) {
    if (QX_OSAL_Sem_TryWait(rec->lock) == QX_OK) return QX_OK;  // the usual case: free
    QX_Status st = QX_OSAL_Sem_TimedWait(rec->lock, QX_PE_FLUSH_LIMIT_NS);
    if (st == QX_OK) return QX_OK;
    return st == QX_ERR_TIMEOUT ? QX_ERR_TIMEOUT : st;
}

// The flush itself, with the instance's lock held.
QX_Status flush_locked(PE_InstanceRecord* rec) {
    // Read once before the loop. Each waiting command with code 0xE0, 0xE1 or 0xE2 is stamped with
    // this current position at bytes 4 to 7, replacing the position it was queued with; other
    // codes keep their own.
    const uint32_t position = PE_DataPosition(rec);
    // Sends from head onward, in queue order. A failed write returns with head and waiting
    // unchanged, so that slot goes first on the next flush.
    while (rec->waiting) {
        uint8_t* slot = rec->queue[rec->head];
        if (slot[0] == 0xE0 || slot[0] == 0xE1 || slot[0] == 0xE2) qx::put_le32(slot + 4, position);
        QX_Status st = QX_PE_WriteBuffer(rec->context, rec->command, slot, QX_PE_COMMAND_SIZE);
        if (st != QX_OK) return st;  // this one and the later ones wait for the next flush
        // Clearing the sent slot keeps byte 0 of an empty slot at zero.
        std::memset(slot, 0, QX_PE_COMMAND_SIZE);
        // Wraps the ring: when head is QX_PE_COMMAND_SLOTS - 1 it becomes 0.
        rec->head = static_cast<uint8_t>((rec->head + 1) % QX_PE_COMMAND_SLOTS);
        --rec->waiting;
    }
    return QX_OK;
}

// The checks every command function starts with: the record of id, held,
// that has a command buffer.
QX_Status command_target(QX_PE_Context ctx, const InstanceHold& rec) {
    // The checks run in a fixed order: bad context gives QX_ERR_HANDLE, no held record of that id
    // gives QX_ERR_BAD_ARGUMENT, and a record without a command buffer gives QX_ERR_FAILED.
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!rec) return QX_ERR_BAD_ARGUMENT;
    return rec->command ? QX_OK : QX_ERR_FAILED;
}

// Holds the record from lookup until the command is queued, so QX_PE_DestroyInstance, which waits
// for holds to reach 0, cannot free it in between. Build receives the current data position, and a
// non-zero status from build returns before anything is queued.
template <typename Build>
QX_Status queue(QX_PE_Context ctx, uint32_t id, Build build) {
    InstanceHold rec(ctx, id);
    if (QX_Status st = command_target(ctx, rec)) return st;
    // A placeholder only: every builder assigns Command(code, pos) before returning QX_OK, which
    // the assertion below checks.
    Command c(0, 0);
    if (QX_Status st = build(c, PE_DataPosition(rec.get()))) return st;
    QX_ASSERT(c.b[0] != 0);
    return PE_QueueCommand(rec.get(), c.b);
}

// A four-word block carrying the id in the first argument word.
QX_Status instance_call(uint16_t callId, QX_PE_Context ctx, uint32_t id) {
    return PeBlock::send(ctx, callId, 4, {id});
}

QX_Status instance_set(uint16_t callId, QX_PE_Context ctx, uint32_t id, uint32_t a) {
    return PeBlock::send(ctx, callId, 4, {id, a});
}

// call_reading receives out != nullptr as its argument check, and the lambda reads reply word 2
// into *out.
QX_Status instance_get(uint16_t callId, QX_PE_Context ctx, uint32_t id, uint32_t* out) {
    return call_reading(callId, 4, ctx, id, out != nullptr, [&](const PeBlock& k) { *out = k.w[2]; });
}

// 773 and 777: on success the data position starts again from 0.
QX_Status instance_restart(uint16_t callId, QX_PE_Context ctx, uint32_t id) {
    // The position is reset only after the engine accepted the call. The record is looked up
    // afterwards, so one that vanished meanwhile simply skips the reset.
    QX_Status st = instance_call(callId, ctx, id);
    if (st != QX_OK) return st;
    InstanceHold rec(ctx, id);
    // From here on, queued commands are stamped with position 0 until data is written again.
    if (rec && rec->data) rec->data->written = 0;
    return QX_OK;
}

QX_Status instance_pair(uint16_t callId, QX_PE_Context ctx, uint32_t id, const uint32_t p[2]) {
    // Sends four words: id, the flagged first word, the second word and a presence flag. p = {5,
    // 7} gives {id, 0x80000005, 7, 1}; a NULL p gives {id, 0, 0, 0}.
    return PeBlock::send(ctx, callId, 6, {id, p ? p[0] | kBit31 : 0, p ? p[1] : 0, p ? 1u : 0u});
}

// Puts b at byte 12, the pair at 16 and 20, and the constant 1 at 24, even without p. When p is
// given, the four host-order halves at p's bytes 8 to 15 land little-endian at bytes 32 to 39, so
// p must span at least 16 bytes.
QX_Status d0_like(uint8_t code, QX_PE_Context ctx, uint32_t id, const uint32_t* p, uint32_t b) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(code, pos);
        c.u32(12, b);
        c.u32(16, p ? p[0] | kBit31 : 0);
        c.u32(20, p ? p[1] : 0);
        c.u32(24, 1);
        for (unsigned i = 0; p && i < 4; ++i) c.u16(32 + 2 * i, native_u16(p, 8 + 2 * i));
        return QX_OK;
    });
}

// Destroys the record's semaphore and deletes the record; the destroy status is not looked at
// here, unlike in QX_PE_DestroyInstance.
void free_record(PE_InstanceRecord* rec) {
    QX_OSAL_Sem_Destroy(&rec->lock);
    delete rec;
}

}  // namespace

// --- lookups ------------------------------------------------------------------------

namespace {

// The first record of id, closing or not (under g_tableLock).
PE_InstanceRecord* entry_locked(QX_PE_Context ctx, uint32_t id) {
    // A linear scan of the context's table, where NULL entries are free slots; the first match
    // wins.
    for (void* e : ctx->instances) {
        auto* rec = static_cast<PE_InstanceRecord*>(e);
        if (rec && rec->id == id) return rec;
    }
    return nullptr;
}

// The first record of id that is not closing (under g_tableLock).
PE_InstanceRecord* find_locked(QX_PE_Context ctx, uint32_t id) {
    PE_InstanceRecord* rec = entry_locked(ctx, id);
    // Closing records are hidden, so no new hold can be taken while a destroy waits for the holds
    // to drain.
    return rec && !rec->closing ? rec : nullptr;
}

}  // namespace

// Returns the record without taking a hold, unlike PE_HoldInstance.
PE_InstanceRecord* PE_FindInstance(QX_PE_Context ctx, uint32_t id) {
    if (!PE_ContextValid(ctx)) return nullptr;
    std::lock_guard<std::mutex> g(g_tableLock);
    return find_locked(ctx, id);
}

// Every non-NULL result adds a hold that must be matched by one PE_ReleaseInstance.
PE_InstanceRecord* PE_HoldInstance(QX_PE_Context ctx, uint32_t id) {
    if (!PE_ContextValid(ctx)) return nullptr;
    std::lock_guard<std::mutex> g(g_tableLock);
    PE_InstanceRecord* rec = find_locked(ctx, id);
    if (rec) ++rec->holds;
    return rec;
}

void PE_ReleaseInstance(PE_InstanceRecord* rec) {
    if (!rec) return;
    bool last;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        QX_ASSERT(rec->holds > 0);
        // True only when this was the final hold and a destroy has marked the record closing; the
        // notify then happens outside the lock.
        last = --rec->holds == 0 && rec->closing;
    }
    if (last) g_released.notify_all();
}

// Gives 0 for a NULL record or a record with no data buffer.
uint32_t PE_DataPosition(const PE_InstanceRecord* rec) {
    return rec && rec->data ? rec->data->written : 0;
}

// Sends id in word 1 and stream in word 2; reply word 3 reaches *word only when the call returns
// QX_OK.
QX_Status PE_RequestCommandWord(QX_PE_Context ctx, uint32_t id, uint32_t stream, uint32_t* word) {
    PeBlock k(QX_PE_RPC_COMMAND_WORD, 5);
    if (QX_Status st = k.open(ctx)) return st;
    if (!word) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = id;
    k.w[2] = stream;
    QX_Status st = k.call();
    if (st == QX_OK) *word = k.w[3];
    return st;
}

// The engine names the instance in reply word 1 and a value in word 3. *value is written even when
// no local record matches, in which case the result is QX_ERR_FAILED. A record returned through
// *out is held, and the caller must release it.
QX_Status PE_FindStreamInstance(QX_PE_Context ctx, PE_InstanceRecord** out, uint32_t* value,
                                uint32_t stream) {
    PeBlock k(QX_PE_RPC_STREAM_INSTANCE, 5);
    if (QX_Status st = k.open(ctx)) return st;
    if (!out || !value) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = stream;
    QX_Status st = k.call();
    if (st != QX_OK) return st;
    *value = k.w[3];
    *out = PE_HoldInstance(ctx, k.w[1]);
    return *out ? QX_OK : QX_ERR_FAILED;
}

// Returns the first non-closing record using data, with a hold taken for the caller; with no
// match, *out is set to NULL.
QX_Status PE_FindInstanceByBuffer(QX_PE_Context ctx, PE_InstanceRecord** out, QX_PE_DataBuffer data) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_tableLock);
    for (void* e : ctx->instances) {
        auto* rec = static_cast<PE_InstanceRecord*>(e);
        if (rec && rec->data == data && !rec->closing) {
            ++rec->holds;
            *out = rec;
            return QX_OK;
        }
    }
    *out = nullptr;
    return QX_ERR_FAILED;
}

// If the lock times out, nothing is sent and the queue stays as it was.
QX_Status PE_FlushCommandQueue(QX_PE_Context ctx, PE_InstanceRecord* rec) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!rec) return QX_ERR_BAD_ARGUMENT;
    if (QX_Status st = take_lock(rec)) return st;
    QX_Status st = flush_locked(rec);
    QX_OSAL_Sem_Post(rec->lock);
    return st;
}

// A full ring returns QX_ERR_FAILED without storing the record. Otherwise the record is stored and
// a flush follows, whose status is returned; when that flush fails, the command stays queued and
// goes out on a later flush.
QX_Status PE_QueueCommand(PE_InstanceRecord* rec, const uint8_t record[QX_PE_COMMAND_SIZE]) {
    if (!rec || !record || record[0] == 0) return QX_ERR_BAD_ARGUMENT;
    if (QX_Status st = take_lock(rec)) return st;
    if (rec->waiting == QX_PE_COMMAND_SLOTS) {
        QX_OSAL_Sem_Post(rec->lock);
        return QX_ERR_FAILED;
    }
    // Behind the commands that still wait: they go out in the order queued.
    std::memcpy(rec->queue[(rec->head + rec->waiting) % QX_PE_COMMAND_SLOTS], record, QX_PE_COMMAND_SIZE);
    // Counted before the flush, so the new command goes out in the same pass as those ahead of it.
    ++rec->waiting;
    QX_Status st = flush_locked(rec);
    QX_OSAL_Sem_Post(rec->lock);
    return st;
}

// Writes the records straight to the command buffer, not through the ring, and stops at the first
// failed write. n = 0 only flushes.
QX_Status PE_WriteCommands(PE_InstanceRecord* rec, const uint8_t (*records)[QX_PE_COMMAND_SIZE], unsigned n) {
    if (!rec || !records) return QX_ERR_BAD_ARGUMENT;
    if (QX_Status st = take_lock(rec)) return st;
    (void)flush_locked(rec);
    QX_Status st = QX_OK;
    for (unsigned i = 0; i < n && st == QX_OK; ++i)
        st = QX_PE_WriteBuffer(rec->context, rec->command, records[i], QX_PE_COMMAND_SIZE);
    QX_OSAL_Sem_Post(rec->lock);
    return st;
}

// Frees every record in the context's table and clears each entry, all under g_tableLock.
void PE_FreeInstances(QX_PE_Context ctx) {
    if (!PE_ContextValid(ctx)) return;
    std::lock_guard<std::mutex> g(g_tableLock);
    for (void*& e : ctx->instances) {
        if (e) free_record(static_cast<PE_InstanceRecord*>(e));
        e = nullptr;
    }
}

// --- instances ------------------------------------------------------------------------

QX_Status QX_PE_CreateInstance(QX_PE_Context ctx, uint32_t type, QX_PE_DataBuffer data, uint32_t mode,
                               uint32_t* id) {
    // Sends type in word 2, mode in word 3 and the data buffer's remote id, or 0, in word 4; the
    // engine's id comes back in word 1. A mode of 4 or more requires a data buffer.
    PeBlock k(QX_PE_RPC_INSTANCE_CREATE, 6);
    if (QX_Status st = k.open(ctx)) return st;
    if (!id || (!data && mode >= 4)) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = type;
    k.w[3] = mode;
    k.w[4] = data ? data->remoteId : 0;
    if (QX_Status st = k.call()) return st;
    *id = k.w[1];
    // What this client cannot keep, the engine must not keep either.
    auto undo = [&](QX_Status err) {
        (void)instance_call(QX_PE_RPC_INSTANCE_DESTROY, ctx, *id);
        *id = 0;
        return err;
    };
    // From here on, any local failure runs undo, which destroys the engine instance just created
    // and sets *id back to 0.
    auto* rec = new (std::nothrow) PE_InstanceRecord();
    if (!rec) return undo(QX_ERR_NO_MEMORY);
    rec->context = ctx;
    rec->type = type;
    // An initial count of 1 makes the semaphore a free binary lock for take_lock.
    if (QX_Status st = QX_OSAL_Sem_Create(&rec->lock, 1)) {
        delete rec;
        return undo(st);
    }
    rec->id = k.w[1];
    rec->data = data;
    // Without a data buffer the record has no command buffer, so command_target later refuses
    // every queued or direct command for it with QX_ERR_FAILED.
    rec->command = data ? data->attached : nullptr;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        // Stores the record in the first free entry; a full table ends with QX_ERR_OUT_OF_RANGE
        // after the record is freed and the engine instance undone.
        for (void*& e : ctx->instances)
            if (!e) {
                e = rec;
                return QX_OK;
            }
    }
    free_record(rec);
    return undo(QX_ERR_OUT_OF_RANGE);
}

QX_Status QX_PE_DestroyInstance(QX_PE_Context ctx, uint32_t id) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    // The record stays in the table, closing, until the engine's instance is
    // gone: a refused destroy leaves both as they were.
    PE_InstanceRecord* rec = nullptr;
    {
        // unique_lock rather than lock_guard, because wait_for must release and retake the lock
        // while waiting.
        std::unique_lock<std::mutex> g(g_tableLock);
        rec = entry_locked(ctx, id);
        if (rec && rec->closing) return QX_ERR_IN_USE;  // another thread destroys it
        if (rec) {
            // Set before waiting, so lookups stop handing out new holds.
            rec->closing = 1;
            // The predicate form rechecks holds after every wakeup. After QX_PE_DESTROY_WAIT_NS
            // the record is reopened and QX_ERR_IN_USE returned without contacting the engine.
            if (!g_released.wait_for(g, std::chrono::nanoseconds(QX_PE_DESTROY_WAIT_NS),
                                     [rec] { return rec->holds == 0; })) {
                rec->closing = 0;
                return QX_ERR_IN_USE;
            }
        }
    }
    // Sent even when no local record exists, so the engine's instance can be destroyed by id
    // alone.
    QX_Status st = instance_call(QX_PE_RPC_INSTANCE_DESTROY, ctx, id);
    if (rec) {
        std::lock_guard<std::mutex> g(g_tableLock);
        // A lock that cannot be destroyed keeps its record in the table.
        if (st == QX_OK) st = QX_OSAL_Sem_Destroy(&rec->lock);
        if (st != QX_OK) {
            rec->closing = 0;
            return st;
        }
        // Clears every entry pointing at this record before it is deleted.
        for (void*& e : ctx->instances)
            if (e == rec) e = nullptr;
        delete rec;
    }
    if (st != QX_OK) return st;
    // Runs only on success, and forgets the main stream when it belonged to this instance.
    if (ctx->mainStreamInstance == id) {
        ctx->mainStreamInstance = 0;
        ctx->mainStreamHandle = 0;
    }
    return QX_OK;
}

// A seven-word block; the byte b is widened into its own word.
QX_Status QX_PE_SetInstanceParam771(QX_PE_Context ctx, uint32_t id, uint32_t a, uint8_t b, uint32_t c) {
    return PeBlock::send(ctx, 771, 7, {id, a, b, c});
}

QX_Status QX_PE_InstanceCall772(QX_PE_Context ctx, uint32_t id) {
    return instance_call(772, ctx, id);
}
QX_Status QX_PE_InstanceCall773(QX_PE_Context ctx, uint32_t id) {
    return instance_restart(773, ctx, id);
}
QX_Status QX_PE_InstanceCall774(QX_PE_Context ctx, uint32_t id) {
    return instance_call(774, ctx, id);
}
QX_Status QX_PE_SetInstanceParam775(QX_PE_Context ctx, uint32_t id, uint32_t a) {
    return instance_set(775, ctx, id, a);
}
QX_Status QX_PE_InstanceCall776(QX_PE_Context ctx, uint32_t id) {
    return instance_call(776, ctx, id);
}
QX_Status QX_PE_InstanceCall777(QX_PE_Context ctx, uint32_t id) {
    return instance_restart(777, ctx, id);
}
QX_Status QX_PE_SetInstanceParam778(QX_PE_Context ctx, uint32_t id, uint32_t a) {
    return instance_set(778, ctx, id, a);
}
QX_Status QX_PE_InstanceCall779(QX_PE_Context ctx, uint32_t id) {
    return instance_call(779, ctx, id);
}
QX_Status QX_PE_GetInstanceParam780(QX_PE_Context ctx, uint32_t id, uint32_t* out) {
    return instance_get(780, ctx, id, out);
}

// *b receives reply word 2 and *a reply word 3, the reverse of the argument order.
QX_Status QX_PE_GetInstanceParam781(QX_PE_Context ctx, uint32_t id, uint32_t* a, uint32_t* b) {
    return call_reading(781, 5, ctx, id, a && b, [&](const PeBlock& k) {
        *b = k.w[2];
        *a = k.w[3];
    });
}

QX_Status QX_PE_SetInstanceParam782(QX_PE_Context ctx, uint32_t id, uint32_t a) {
    return instance_set(782, ctx, id, a);
}
QX_Status QX_PE_SetInstanceParam784(QX_PE_Context ctx, uint32_t id, const uint32_t p[2]) {
    return instance_pair(784, ctx, id, p);
}
QX_Status QX_PE_SetInstanceParam785(QX_PE_Context ctx, uint32_t id, const uint32_t p[2]) {
    return instance_pair(785, ctx, id, p);
}

QX_Status QX_PE_GetInstanceParam786(QX_PE_Context ctx, uint32_t id, uint8_t a[8], uint8_t b[8]) {
    // Reply bytes 8 to 15 (words 2 and 3) go to b, and bytes 16 to 23 (words 4 and 5) go to a.
    return call_reading(786, 7, ctx, id, a && b, [&](const PeBlock& k) {
        k.get_bytes(2 * 4, b, 8);
        k.get_bytes(4 * 4, a, 8);
    });
}

QX_Status QX_PE_SetInstanceParam787(QX_PE_Context ctx, uint32_t id, uint16_t a) {
    return instance_set(787, ctx, id, a);
}

// The engine's flush comes first; if it fails, the local queue is left untouched. A record already
// gone counts as success.
QX_Status QX_PE_FlushInstanceCommands(QX_PE_Context ctx, uint32_t id) {
    if (QX_Status st = instance_call(QX_PE_RPC_INSTANCE_FLUSH, ctx, id)) return st;
    InstanceHold rec(ctx, id);
    return rec ? PE_FlushCommandQueue(ctx, rec.get()) : QX_OK;
}

QX_Status QX_PE_GetInstanceParam789(QX_PE_Context ctx, uint32_t id, uint16_t* out) {
    // Reads one 16-bit half of reply word 2, as chosen by half(2, 0).
    return call_reading(789, 4, ctx, id, out != nullptr, [&](const PeBlock& k) { *out = k.half(2, 0); });
}

QX_Status QX_PE_GetInstanceParam790(QX_PE_Context ctx, uint32_t id, uint32_t* out) {
    return instance_get(790, ctx, id, out);
}

// Copies eight bytes starting at byte 8, which is reply word 2.
QX_Status QX_PE_GetInstanceParam791(QX_PE_Context ctx, uint32_t id, uint8_t out[8]) {
    return call_reading(791, 6, ctx, id, out != nullptr,
                        [&](const PeBlock& k) { k.get_bytes(2 * 4, out, 8); });
}

// Sends {a, 0, b}, so the second argument word is always 0.
QX_Status QX_PE_SetInstanceParam792(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    return PeBlock::send(ctx, 792, 5, {a, 0, b});
}

QX_Status QX_PE_GetInstanceParam793(QX_PE_Context ctx, uint32_t id, uint32_t* out) {
    return instance_get(793, ctx, id, out);
}
QX_Status QX_PE_GetInstanceParam794(QX_PE_Context ctx, uint32_t id, uint32_t* out) {
    return instance_get(794, ctx, id, out);
}

// The local position is lowered before the call and stays lowered whatever the call returns; the
// engine receives the new absolute position, not the amount.
QX_Status QX_PE_RewindInstancePosition(QX_PE_Context ctx, uint32_t id, uint32_t amount) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    InstanceHold rec(ctx, id);
    if (!rec) return QX_ERR_BAD_ARGUMENT;
    if (!rec->data) return QX_ERR_FAILED;  // no data position to take back
    rec->data->written -= amount;
    return instance_set(QX_PE_RPC_INSTANCE_REWIND, ctx, id, rec->data->written);
}

// The first value passed to instance_set here is the argument named a, not an instance id.
QX_Status QX_PE_SetInstanceParam796(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    return instance_set(796, ctx, a, b);
}
QX_Status QX_PE_SetInstanceParam797(QX_PE_Context ctx, uint32_t id, uint16_t a) {
    return instance_set(797, ctx, id, a);
}

// Asserts unconditionally.
void QX_PE_UnsupportedCall(void) {
    QX_ASSERT(false);
}

// --- queued commands ----------------------------------------------------------------

QX_Status QX_PE_QueueInstanceCommandA0(QX_PE_Context ctx, uint32_t id, const uint32_t a[2],
                                       const uint32_t b[2]) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        // Unlike other builders, a missing a gives QX_ERR_FAILED rather than QX_ERR_BAD_ARGUMENT.
        // b is optional and sends zeros when missing.
        if (!a) return QX_ERR_FAILED;
        c = Command(kCodeA0, pos);
        c.u32(12, 0xFFFFFFFFu);
        c.u32(16, a[0] | kBit31);
        c.u32(20, a[1]);
        c.u32(24, b ? b[0] | kBit31 : 0);
        c.u32(28, b ? b[1] : 0);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandA1(QX_PE_Context ctx, uint32_t id) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        // Stamped one before the current position; at position 0 this wraps to 0xFFFFFFFF.
        c = Command(kCodeA1, pos - 1);
        c.u32(12, 0xFFFFFFFFu);
        return QX_OK;
    });
}

// a is widened to a full word at byte 16, and the rectangle's four halves fill bytes 28 to 35;
// bytes 12 to 15 stay zero.
static QX_Status ab(QX_PE_Context ctx, uint32_t id, uint16_t a, uint32_t b, uint32_t c3,
                    const QX_PE_Rect& r) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeAB, pos);
        c.u32(16, a);
        c.u32(20, b);
        c.u32(24, c3);
        c.u16(28, r.x);
        c.u16(30, r.y);
        c.u16(32, r.width);
        c.u16(34, r.height);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandAB(QX_PE_Context ctx, uint32_t id, uint16_t a, uint32_t b, uint32_t c,
                                       const QX_PE_Rect* r) {
    // The context is checked first, so a bad context still reports QX_ERR_HANDLE when r is
    // missing.
    if (!r) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    return ab(ctx, id, a, b, c, *r);
}

QX_Status QX_PE_QueueInstanceCommandABNoRect(QX_PE_Context ctx, uint32_t id, uint16_t a, uint32_t b,
                                             uint32_t c) {
    // Sends all four rectangle halves as 0xFFFF.
    return ab(ctx, id, a, b, c, QX_PE_Rect{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
}

// The layout does not follow the argument order: a goes to byte 16, the low nibble of d to 17 (d =
// 0x3A gives 0x0A), c3 to 20, e to 24 and b to 28.
QX_Status QX_PE_QueueInstanceCommandB5(QX_PE_Context ctx, uint32_t id, uint8_t a, uint32_t b, uint32_t c3,
                                       uint8_t d, uint32_t e) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeB5, pos);
        c.b[16] = a;
        c.b[17] = d & 0x0F;
        c.u32(20, c3);
        c.u32(24, e);
        c.u32(28, b);
        return QX_OK;
    });
}

// The three values fill bytes 16 to 27 in order.
QX_Status QX_PE_QueueInstanceCommandB6(QX_PE_Context ctx, uint32_t id, const uint32_t v[3]) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        if (!v) return QX_ERR_BAD_ARGUMENT;
        c = Command(kCodeB6, pos);
        for (unsigned i = 0; i < 3; ++i) c.u32(16 + 4 * i, v[i]);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandB7(QX_PE_Context ctx, uint32_t id, uint32_t a, uint32_t b, uint32_t c3) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeB7, pos);
        c.u32(16, a);
        c.u32(20, b);
        c.u32(24, c3);
        return QX_OK;
    });
}

// Not tied to an id: it uses the first record that has a data buffer and a command buffer and is
// not closing. The hold taken under g_tableLock is handed to InstanceHold rec(found).
QX_Status QX_PE_QueueInstanceCommandC6(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    PE_InstanceRecord* found = nullptr;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        for (void* e : ctx->instances) {
            auto* r = static_cast<PE_InstanceRecord*>(e);
            if (r && r->data && r->command && !r->closing) {
                found = r;
                ++found->holds;
                break;
            }
        }
    }
    InstanceHold rec(found);
    if (!rec) return QX_ERR_FAILED;
    Command c(kCodeC6, PE_DataPosition(rec.get()));
    c.u32(16, a);
    c.u32(20, b);
    return PE_QueueCommand(rec.get(), c.b);
}

QX_Status QX_PE_QueueInstanceCommandD0(QX_PE_Context ctx, uint32_t id, const uint32_t* p, uint32_t b) {
    return d0_like(kCodeD0, ctx, id, p, b);
}

QX_Status QX_PE_QueueInstanceCommandD1(QX_PE_Context ctx, uint32_t id, const uint32_t* p, uint32_t b) {
    return d0_like(kCodeD1, ctx, id, p, b);
}

QX_Status QX_PE_QueueInstanceCommandD3(QX_PE_Context ctx, uint32_t id, const uint8_t t[8], uint32_t b,
                                       const uint8_t u[8], uint32_t d) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        // Both 8-byte blocks are required: t fills bytes 16 to 23 and u bytes 28 to 35.
        if (!t || !u) return QX_ERR_BAD_ARGUMENT;
        c = Command(kCodeD3, pos);
        std::memcpy(c.b + 16, t, 8);
        c.u32(24, b);
        std::memcpy(c.b + 28, u, 8);
        c.u32(36, d);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandD3At(QX_PE_Context ctx, uint32_t id, uint32_t offset, uint32_t h,
                                         uint32_t c3) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeD3, pos);
        // Stores an absolute position: a current position of 1000 with offset 24 gives 1024.
        c.u32(16, pos + offset);
        c.u32(20, h);
        c.u32(24, c3);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandD3Now(QX_PE_Context ctx, uint32_t id, uint32_t c3) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeD3, pos);
        // The same position goes in bytes 4 and 16; bytes 20 to 23 stay zero.
        c.u32(16, pos);
        c.u32(24, c3);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandD5(QX_PE_Context ctx, uint32_t id) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeD5, pos);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandDB(QX_PE_Context ctx, uint32_t id, const char* number, uint32_t b,
                                       uint32_t c3) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        if (!number) return QX_ERR_BAD_ARGUMENT;
        // Unsigned arithmetic: a long text wraps instead of overflowing.
        const char* s = number;
        while (std::isspace(static_cast<unsigned char>(*s))) ++s;
        // Leading spaces and one sign are skipped, and parsing stops at the first non-digit. "-12"
        // gives 0xFFFFFFF4, and "abc" gives 0.
        bool negative = *s == '-';
        if (*s == '-' || *s == '+') ++s;
        uint32_t v = 0;
        for (; *s >= '0' && *s <= '9'; ++s) v = v * 10u + static_cast<uint32_t>(*s - '0');
        c = Command(kCodeDB, pos);
        c.u32(16, negative ? 0u - v : v);
        c.u32(20, b);
        c.u32(24, c3);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandDC(QX_PE_Context ctx, uint32_t id, const uint8_t* r) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        // r must span 28 bytes: bytes 0 to 15 are copied to 16, the host-order half at 16 is
        // widened to a word at 32, and bytes 20 to 27 are copied to 36. Bytes 18 and 19 of r are
        // not read.
        if (!r) return QX_ERR_BAD_ARGUMENT;
        c = Command(kCodeDC, pos);
        std::memcpy(c.b + 16, r, 16);
        c.u32(32, native_u16(r, 16));
        std::memcpy(c.b + 36, r + 20, 8);
        return QX_OK;
    });
}

// Like d0_like but with neither the constant 1 nor the halves; b goes at byte 12.
QX_Status QX_PE_QueueInstanceCommandDD(QX_PE_Context ctx, uint32_t id, const uint32_t p[2], uint32_t b) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeDD, pos);
        c.u32(12, b);
        c.u32(16, p ? p[0] | kBit31 : 0);
        c.u32(20, p ? p[1] : 0);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandE9(QX_PE_Context ctx, uint32_t id, const QX_PE_Rect* r1,
                                       const QX_PE_Rect* r2, uint32_t e) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeE9, pos);
        const QX_PE_Rect* rs[2] = {r1, r2};
        for (unsigned i = 0; i < 2; ++i) {
            // A missing rectangle leaves its 16 bytes zero. Each side is widened with its sign, so
            // a width of 0xFFFF goes out as 0xFFFFFFFF.
            if (!rs[i]) continue;
            const unsigned at = 16 + 16 * i;
            c.u32(at, sign_extend(rs[i]->x));
            c.u32(at + 4, sign_extend(rs[i]->y));
            c.u32(at + 8, sign_extend(rs[i]->width));
            c.u32(at + 12, sign_extend(rs[i]->height));
        }
        c.u32(48, e);
        return QX_OK;
    });
}

QX_Status QX_PE_QueueInstanceCommandF8(QX_PE_Context ctx, uint32_t id, uint32_t a) {
    return queue(ctx, id, [&](Command& c, uint32_t pos) {
        c = Command(kCodeF8, pos);
        c.u32(16, a);
        return QX_OK;
    });
}

// Written directly, behind whatever is queued, rather than queued. With position 100, a = 10 and b
// = 5, the two records carry 110 and 115.
QX_Status QX_PE_WriteInstanceCommandsD7D8(QX_PE_Context ctx, uint32_t id, uint32_t a, uint32_t b) {
    InstanceHold rec(ctx, id);
    if (QX_Status st = command_target(ctx, rec)) return st;
    const uint32_t pos = PE_DataPosition(rec.get());
    uint8_t records[2][QX_PE_COMMAND_SIZE];
    std::memcpy(records[0], Command(kCodeD7, pos + a).b, QX_PE_COMMAND_SIZE);
    std::memcpy(records[1], Command(kCodeD8, pos + a + b).b, QX_PE_COMMAND_SIZE);
    return PE_WriteCommands(rec.get(), records, 2);
}

QX_Status QX_PE_WriteInstanceCommandD6(QX_PE_Context ctx, uint32_t id, uint32_t b, uint32_t c3) {
    uint32_t word = 0;
    // The engine is asked for the command word before the record is checked, so a missing record
    // is found only after that round trip.
    if (QX_Status st = PE_RequestCommandWord(ctx, id, b, &word)) return st;
    InstanceHold rec(ctx, id);
    if (QX_Status st = command_target(ctx, rec)) return st;
    Command c(kCodeD6, PE_DataPosition(rec.get()));
    c.u32(16, word);
    c.u32(20, c3);
    uint8_t records[1][QX_PE_COMMAND_SIZE];
    std::memcpy(records[0], c.b, QX_PE_COMMAND_SIZE);
    return PE_WriteCommands(rec.get(), records, 1);
}

// --- stream descriptor --------------------------------------------------------------

QX_PE_StreamDescriptor* QX_PE_CreateStreamDescriptor(uint32_t type, uint32_t unused) {
    (void)unused;
    // Both allocations are asserted, not reported; the second argument is ignored.
    QX_ASSERT(type <= QX_PE_STREAM_TYPE_MAX);
    auto* d = new (std::nothrow) QX_PE_StreamDescriptor();
    QX_ASSERT(d != nullptr);
    auto* blk = new (std::nothrow) QX_PE_FormatBlock();
    QX_ASSERT(blk != nullptr);
    d->magic = QX_PE_DESCRIPTOR_MAGIC;
    d->type = static_cast<uint16_t>(type);
    d->block = blk;
    uint8_t* b = blk->bytes;
    switch (type) {
        case 1:
            // An 18-byte block with the fixed values 1920, 1080, 1 and 30 at bytes 4, 6, 8 and 14.
            blk->size = 18;
            qx::put_le16(b + 4, 1920);
            qx::put_le16(b + 6, 1080);
            qx::put_le16(b + 8, 1);
            qx::put_le16(b + 14, 30);
            break;
        case 2:
            // An 80-byte block with 16, 48000 and 7 at bytes 2, 4 and 8; bytes 20 to 79 are left
            // for QX_PE_FillStreamDescriptorBlock.
            blk->size = 80;
            qx::put_le16(b + 2, 16);
            qx::put_le32(b + 4, 48000);
            qx::put_le16(b + 8, 7);
            break;
        case 3:
        case 13:
        case 14:
        case 15:
            // These types get a 72-byte block and any other type an 18-byte one, all left zero.
            blk->size = 72;
            break;
        default:
            blk->size = 18;
            break;
    }
    return d;
}

QX_Status QX_PE_DestroyStreamDescriptor(QX_PE_StreamDescriptor* descriptor) {
    QX_ASSERT(descriptor != nullptr);
    // The block may be NULL, which delete accepts.
    delete descriptor->block;
    delete descriptor;
    return QX_OK;
}

QX_Status QX_PE_FillStreamDescriptorBlock(const uint32_t record[15], QX_PE_StreamDescriptor* descriptor) {
    QX_ASSERT(record != nullptr && descriptor != nullptr);
    if (!descriptor->block) return QX_OK;
    // Only the audio block is long enough for the 15 words.
    QX_ASSERT(descriptor->type == 2 && descriptor->block->size >= 80);
    // Words 20 + 4 * i for i = 0 to 14 end at byte 79, which is why the block must be at least 80
    // bytes and of type 2.
    for (unsigned i = 0; i < 15; ++i) qx::put_le32(descriptor->block->bytes + 20 + 4 * i, record[i]);
    return QX_OK;
}

void PE_StreamDescriptorImage(const QX_PE_StreamDescriptor* d, uint8_t out[QX_PE_DESCRIPTOR_SIZE]) {
    // Only the fields written below are set: magic, type, parameter, usage, the sink's remote id
    // or 0, and the constant 1 at byte 36.
    std::memset(out, 0, QX_PE_DESCRIPTOR_SIZE);
    qx::put_le32(out, d->magic);
    qx::put_le16(out + 4, d->type);
    qx::put_le16(out + 8, d->parameter);
    qx::put_le32(out + 12, d->usage);
    qx::put_le32(out + 20, d->sink ? d->sink->remoteId : 0);
    qx::put_le32(out + 36, 1);
}

// --- sink links ---------------------------------------------------------------------

static QX_Status sink_register(QX_PE_Context ctx, PE_SinkLink* l) {
    return QX_PE_RegisterEventCallback(ctx, l->eventId, l->callback, l->user, nullptr);
}

// A NULL link description gives QX_ERR_FAILED and a NULL link gives QX_ERR_BAD_ARGUMENT. l->link
// and l->instance are set only once every step has succeeded.
QX_Status PE_Sink_Connect(QX_PE_Context ctx, uint32_t id, uint32_t* link, PE_SinkLink* l) {
    if (!l) return QX_ERR_FAILED;
    if (!link) return QX_ERR_BAD_ARGUMENT;
    QX_Status st;
    if (l->kind == PE_SINK_BUFFER) {
        st = QX_PE_BufferCall526(ctx, id, l->params, l->sink, 0, link);
    } else if (l->kind == PE_SINK_STREAM) {
        // A temporary descriptor of type 11 with usage 15 is freed right after QX_PE_CreateStream,
        // whatever that call returns.
        QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(11, 0);
        d->usage = 15;
        d->sink = l->sink;
        d->parameter = l->parameter;
        st = QX_PE_CreateStream(ctx, id, d, link);
        QX_PE_DestroyStreamDescriptor(d);
    } else {
        return QX_ERR_FAILED;
    }
    if (st != QX_OK) return st;
    if (l->callback)
        if (QX_Status r = sink_register(ctx, l)) return r;
    l->link = *link;
    l->instance = id;
    return QX_OK;
}

// Only buffer links are updated: value goes to call 526 with no link out, and any other kind
// returns QX_OK.
QX_Status PE_Sink_Update(QX_PE_Context ctx, uint32_t id, uint32_t value, PE_SinkLink* l) {
    if (!l || l->kind != PE_SINK_BUFFER) return QX_OK;
    return QX_PE_BufferCall526(ctx, id, l->params, l->sink, value, nullptr);
}

QX_Status PE_Sink_Disconnect(QX_PE_Context ctx, uint32_t id, uint32_t link, PE_SinkLink* l) {
    // A missing link description returns the raw status 1. The callback is unregistered before the
    // link is torn down, and a failed unregister leaves the link in place.
    if (!l) return 1;
    if (l->callback)
        if (QX_Status st = QX_PE_UnregisterEventCallback(ctx, l->eventId, l->callback)) return st;
    if (l->kind == PE_SINK_BUFFER) return QX_PE_BufferCall527(ctx, id, link);
    if (l->kind == PE_SINK_STREAM) return QX_PE_DestroyStream(ctx, link);
    return QX_OK;
}

QX_Status PE_Sink_SetCallback(QX_PE_Context ctx, uint32_t unused, QX_PE_EventCallback callback,
                              PE_SinkLink* l) {
    (void)unused;
    // The first callback stays: once one is set, later calls return QX_OK and change nothing. A
    // NULL callback stores NULL and registers nothing.
    if (!l || l->callback) return QX_OK;
    l->callback = callback;
    return callback ? sink_register(ctx, l) : QX_OK;
}

QX_Status PE_Sink_Select(QX_PE_Context ctx, uint32_t id, uint32_t flag) {
    // A zero flag uses call 773, which also restarts the data position at 0.
    return flag ? QX_PE_InstanceCall772(ctx, id) : QX_PE_InstanceCall773(ctx, id);
}

QX_Status PE_Sink_Call787(QX_PE_Context ctx, uint32_t id, uint16_t value) {
    return QX_PE_SetInstanceParam787(ctx, id, value);
}

QX_Status PE_Sink_Call527(QX_PE_Context ctx, uint32_t a, uint32_t b) {
    return QX_PE_BufferCall527(ctx, a, b);
}

QX_Status PE_Sink_ConnectDecoder(QX_PE_Context ctx, void* decoder, uint32_t value) {
    // A bad context gives QX_ERR_BAD_ARGUMENT here, not QX_ERR_HANDLE. Any failure of call 18
    // becomes QX_ERR_ACCESS_DENIED, and its output value is dropped.
    if (!PE_ContextValid(ctx)) return QX_ERR_BAD_ARGUMENT;
    uint32_t out = 0;
    if (QX_PE_GlobalCall18(ctx, decoder, &out) != QX_OK) return QX_ERR_ACCESS_DENIED;
    return QX_PE_GlobalCall17(ctx, value);
}

// Ignores all three arguments and returns QX_OK, as PE_Sink_Noop2 does.
QX_Status PE_Sink_Noop1(uint32_t, uint32_t, uint32_t) {
    return QX_OK;
}

QX_Status PE_Sink_Noop2(uint32_t, uint32_t, uint32_t) {
    return QX_OK;
}
