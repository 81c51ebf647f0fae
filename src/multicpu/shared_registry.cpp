// The shared-object registry: pairs the two parties of a circular buffer
// under a global id, owns the buffer block of a shared buffer, keeps the
// consumer's notification address for the producer and frees the block when
// the last party closes. Its functions form the table of the circular-buffer
// registry protocol (QX_CC_Reg_FuncTable) for a remote-call server.
//
// The list lock guards the list and every record in it; the party-number and
// id counters have locks of their own. No lock is held across a remote call:
// a new record's block is allocated before the list is locked (and given back
// when another party made the record meanwhile), and a closed record's block
// is freed after it left the list.

#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "multicpu/cbuf_internal.h"
#include "multicpu/qx_cc_cbuf.h"
#include "osal/byte_order.h"

using qx::get_le32;
using qx::put_le32;

namespace {

struct RegObject {
    uint32_t consumer = 0, producer = 0;  // party numbers, 0 = not open
    void* block = nullptr;
    uint32_t size = 0, mirror = 0, flags = 0;
    QX_CC_ShmHandle handle = 0;
    uint32_t notify = 0;
};

struct RegEntry {
    uint32_t id;
    std::unique_ptr<RegObject> object;
};

std::mutex g_listLock, g_partyLock, g_idLock;
std::list<RegEntry> g_list;  // new records at the tail, looked up from the head
uint32_t g_party = 0;
uint32_t g_id = 0x80000001;

bool valid_role(int role) { return role == QX_CC_CBUF_CONSUMER || role == QX_CC_CBUF_PRODUCER; }

uint32_t new_party() {
    std::lock_guard<std::mutex> g(g_partyLock);
    return ++g_party;
}

uint32_t next_id() {
    std::lock_guard<std::mutex> g(g_idLock);
    uint32_t v = g_id + 1;
    g_id = v <= QX_CC_SERVICE_NEW ? QX_CC_SERVICE_NEW + 1 : v;
    return g_id;
}

// Under the list lock.
RegObject* find(uint32_t id) {
    for (RegEntry& e : g_list)
        if (e.id == id) return e.object.get();
    return nullptr;
}

// The other party opens a record that exists (under the list lock).
QX_Status open_existing(RegObject* o, int role, uint32_t* size, uint32_t* mirror, uint32_t* flags, uint32_t* party,
                        void** block, QX_CC_ShmHandle* handle, uint32_t* notify) {
    uint32_t& mine = role == QX_CC_CBUF_CONSUMER ? o->consumer : o->producer;
    if (mine) return QX_ERR_BAD_MESSAGE;
    mine = *party = new_party();
    *size = o->size;
    *mirror = o->mirror;
    *flags = o->flags;
    *block = o->block;
    *handle = o->handle;
    if (o->flags & QX_CC_CBUF_NOTIFY_MSGQ) {
        if (role == QX_CC_CBUF_CONSUMER)
            o->notify = *notify;
        else
            *notify = o->notify;
    }
    return QX_OK;
}

// The first party of a new record.
void open_first(RegObject* o, int role, uint32_t* party, uint32_t* notify) {
    (role == QX_CC_CBUF_CONSUMER ? o->consumer : o->producer) = *party = new_party();
    if (o->flags & QX_CC_CBUF_NOTIFY_MSGQ) {
        if (role == QX_CC_CBUF_CONSUMER)
            o->notify = *notify;
        else
            *notify = o->notify = 0;
    }
}

bool bad_party(uint32_t id, uint32_t party) { return id == 0 || id == QX_CC_SERVICE_NEW || party == 0; }

// The first n request words of a registry function; false when the request
// is not `expected` bytes long.
bool request_words(const void* params, const uint8_t* length, unsigned expected, uint32_t* w, int n) {
    if (*length != expected) return false;
    for (int i = 0; i < n; ++i) w[i] = get_le32(static_cast<const uint8_t*>(params) + 4 * i);
    return true;
}

int reply_words(uint16_t* status, void* params, uint8_t* length, std::initializer_list<uint32_t> words) {
    auto* p = static_cast<uint8_t*>(params);
    for (uint32_t w : words) {
        put_le32(p, w);
        p += 4;
    }
    *length = static_cast<uint8_t>(4 * words.size());
    *status = QX_CC_RPC_STATUS_OK;
    return 0;
}

// A block as the protocol carries it: the physical address of a window block,
// or the token a private block was attached with.
uint32_t block_word(void* block) {
    if (uint32_t phys = QX_CC_SHM_VirtToPhys(block)) return phys;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
}

int reg_open(uint16_t* status, void* params, uint8_t* length, int) {
    uint32_t w[6];
    if (!request_words(params, length, 36, w, 6)) return QX_ERR_BAD_MESSAGE;
    uint32_t id = w[0], size = w[2], mirror = w[3], flags = w[4], notify = w[5], party = 0;
    void* block = nullptr;
    QX_CC_ShmHandle handle = 0;
    auto result = static_cast<uint32_t>(
        QX_CC_Reg_Open(&id, static_cast<int>(w[1]), &size, &mirror, &flags, &party, &block, &handle, &notify));
    return reply_words(status, params, length,
                       {result, id, party, block ? block_word(block) : 0, handle, size, mirror, flags, notify});
}

int reg_close(uint16_t* status, void* params, uint8_t* length, int) {
    uint32_t w[3];
    if (!request_words(params, length, 12, w, 3)) return QX_ERR_BAD_MESSAGE;
    return reply_words(status, params, length,
                       {static_cast<uint32_t>(QX_CC_Reg_Close(w[0], static_cast<int>(w[1]), w[2]))});
}

int reg_set_notify(uint16_t* status, void* params, uint8_t* length, int) {
    uint32_t w[4];
    if (!request_words(params, length, 16, w, 4)) return QX_ERR_BAD_MESSAGE;
    return reply_words(status, params, length,
                       {static_cast<uint32_t>(QX_CC_Reg_SetNotify(w[0], static_cast<int>(w[1]), w[2], &w[3]))});
}

int reg_get_notify(uint16_t* status, void* params, uint8_t* length, int) {
    uint32_t w[3], address = 0;
    if (!request_words(params, length, 12, w, 3)) return QX_ERR_BAD_MESSAGE;
    auto result = static_cast<uint32_t>(QX_CC_Reg_GetNotify(w[0], static_cast<int>(w[1]), w[2], &address));
    return reply_words(status, params, length, {result, address});
}

int reg_attach(uint16_t* status, void* params, uint8_t* length, int) {
    uint32_t w[4];
    if (!request_words(params, length, 16, w, 4)) return QX_ERR_BAD_MESSAGE;
    // A private block arrives as a token; the registry only keeps it.
    void* token = reinterpret_cast<void*>(uintptr_t{w[3]});
    return reply_words(status, params, length,
                       {static_cast<uint32_t>(QX_CC_Reg_Attach(w[0], static_cast<int>(w[1]), w[2], token))});
}

}  // namespace

const QX_CC_RpcFuncEntry QX_CC_Reg_FuncTable[] = {
    {QX_CC_REG_FN_OPEN, reg_open},
    {QX_CC_REG_FN_CLOSE, reg_close},
    {QX_CC_REG_FN_SET_NOTIFY, reg_set_notify},
    {QX_CC_REG_FN_GET_NOTIFY, reg_get_notify},
    {QX_CC_REG_FN_ATTACH, reg_attach},
    {QX_CC_RPC_TABLE_END, nullptr},
};

QX_Status QX_CC_Reg_Open(uint32_t* id, int role, uint32_t* size, uint32_t* mirror, uint32_t* flags,
                         uint32_t* party, void** block, QX_CC_ShmHandle* handle, uint32_t* notify) {
    if (!id || !size || !mirror || !flags || !party || !block || !handle || !notify) return QX_ERR_BAD_ARGUMENT;
    if (!valid_role(role) || *id == 0) return QX_ERR_BAD_ARGUMENT;
    if (*id != QX_CC_SERVICE_NEW) {
        std::lock_guard<std::mutex> g(g_listLock);
        if (RegObject* o = find(*id)) return open_existing(o, role, size, mirror, flags, party, block, handle, notify);
        if (*id > QX_CC_SERVICE_NEW) return QX_ERR_BAD_ARGUMENT;
    }

    // A new record, with its block made before the list is locked.
    std::unique_ptr<RegObject> o(new (std::nothrow) RegObject);
    if (!o) return QX_ERR_NO_MEMORY;
    o->size = *size;
    o->mirror = *mirror;
    o->flags = *flags;
    if (!(*flags & QX_CC_CBUF_PRIVATE_BUFFER)) {
        QX_Status st = QX_CC_Reg_AllocBuffer(&o->block, &o->handle, *size, *mirror, *flags);
        if (st != QX_OK) return st;
    }
    QX_Status st = QX_OK;
    {
        std::lock_guard<std::mutex> g(g_listLock);
        RegObject* other = *id == QX_CC_SERVICE_NEW ? nullptr : find(*id);
        if (other) {
            // The other party made the record meanwhile: this open joins it.
            st = open_existing(other, role, size, mirror, flags, party, block, handle, notify);
        } else {
            if (*id == QX_CC_SERVICE_NEW) {
                uint32_t v;
                do v = next_id();
                while (find(v));
                *id = v;
            }
            open_first(o.get(), role, party, notify);
            *block = o->block;
            *handle = o->handle;
            g_list.push_back(RegEntry{*id, std::move(o)});
            return QX_OK;
        }
    }
    QX_CC_Reg_FreeBuffer(&o->block, &o->handle);
    return st;
}

QX_Status QX_CC_Reg_Close(uint32_t id, int role, uint32_t party) {
    if (bad_party(id, party) || !valid_role(role)) return QX_ERR_BAD_ARGUMENT;
    std::unique_ptr<RegObject> gone;
    {
        std::lock_guard<std::mutex> g(g_listLock);
        auto it = g_list.begin();
        while (it != g_list.end() && it->id != id) ++it;
        if (it == g_list.end()) return QX_ERR_BAD_ARGUMENT;
        RegObject* o = it->object.get();
        uint32_t& mine = role == QX_CC_CBUF_CONSUMER ? o->consumer : o->producer;
        if (mine != party) return QX_ERR_BAD_MESSAGE;
        mine = 0;
        if (o->consumer || o->producer) return QX_OK;
        gone = std::move(it->object);
        g_list.erase(it);
    }
    // The closing party frees a private block itself.
    if (gone->flags & QX_CC_CBUF_PRIVATE_BUFFER) return QX_ERR_EMPTY;
    return QX_CC_Reg_FreeBuffer(&gone->block, &gone->handle) == QX_OK ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_CC_Reg_SetNotify(uint32_t id, int role, uint32_t party, const uint32_t* address) {
    if (bad_party(id, party) || role != QX_CC_CBUF_CONSUMER || !address) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_listLock);
    RegObject* o = find(id);
    if (!o || o->consumer != party || !(o->flags & QX_CC_CBUF_NOTIFY_MSGQ)) return QX_ERR_FAILED;
    o->notify = *address;
    return QX_OK;
}

QX_Status QX_CC_Reg_GetNotify(uint32_t id, int role, uint32_t party, uint32_t* address) {
    if (bad_party(id, party) || role != QX_CC_CBUF_PRODUCER || !address) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_listLock);
    RegObject* o = find(id);
    if (!o || o->producer != party || !(o->flags & QX_CC_CBUF_NOTIFY_MSGQ)) return QX_ERR_FAILED;
    *address = o->notify;
    return QX_OK;
}

QX_Status QX_CC_Reg_Attach(uint32_t id, int, uint32_t party, void* block) {
    if (bad_party(id, party)) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_listLock);
    RegObject* o = find(id);
    if (!o || !(o->flags & QX_CC_CBUF_PRIVATE_BUFFER) || (o->consumer != party && o->producer != party))
        return QX_ERR_FAILED;
    if (o->block) return QX_ERR_IN_USE;
    o->block = block;
    return QX_OK;
}

bool qx::cc::reg_restart_counters() {
    std::lock_guard<std::mutex> g(g_listLock);
    if (!g_list.empty()) return false;
    std::lock_guard<std::mutex> p(g_partyLock), i(g_idLock);
    g_party = 0;
    g_id = 0x80000001;
    return true;
}
