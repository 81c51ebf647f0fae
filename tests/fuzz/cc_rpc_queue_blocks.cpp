// Blocks of the second CPU as the dispatcher hands them to the parts of this
// process, over the real inter-CPU layer and the simulated second CPU's driver:
//   0 the reply to a remote call of this process (parameters inline, or in the
//     shared-memory window above 100 bytes), from a service the harness plays;
//   1 a request to a remote-call server of this process;
//   2 a record for a cross-CPU message queue of this process.
// The input is a list of records: the kind, a byte whose bits keep header
// fields as the input gives them (1: the addresses, 2: the type, kind and
// flags) instead of making them reach their part, for a call its room (u8)
// and function (u16), then the block's 128 bytes.
#include <cstring>
#include <vector>

#include "common/fuzz_input.h"
#include "common/quiet.h"
#include "common/second_cpu.h"
#include "multicpu/cc_internal.h"

namespace {

using namespace qx::cc;

constexpr uint8_t kKeepAddresses = 1, kKeepKinds = 2;

// The block of the record being played, as the input gives it.
QX_CC_IccMsg g_block;
uint8_t g_keep = 0;

void answer(const QX_CC_IccMsg&, QX_CC_IccMsg* reply) {
    const size_t from = g_keep & kKeepAddresses ? 0 : at::payload;
    std::memcpy(reply->bytes + from, g_block.bytes + from, QX_CC_MSG_SIZE - from);
    if (!(g_keep & kKeepKinds)) {
        reply->bytes[at::type] = kTypePort;
        reply->bytes[at::kind] = QX_CC_KIND_RPC;
        reply->bytes[at::rpcFlags] |= kRpcReply;
    }
}

// Handlers of the server: one uses every byte it is given, one claims a reply
// as long as its first byte says, one fails.
int touch(uint16_t* status, void* params, uint8_t* length, int) {
    auto* p = static_cast<uint8_t*>(params);
    for (unsigned i = 0; i < *length; ++i) p[i] = static_cast<uint8_t>(p[i] + 1);
    *status = 0;
    return 0;
}
int claim(uint16_t* status, void* params, uint8_t* length, int) {
    if (*length) *length = *static_cast<uint8_t*>(params);
    *status = 0;
    return 0;
}
int fail(uint16_t*, void*, uint8_t*, int) { return -1; }
const QX_CC_RpcFuncEntry kTable[] = {{1, touch}, {2, claim}, {3, fail}, {4, nullptr}, {QX_CC_RPC_TABLE_END, nullptr}};

struct Parts {
    qxfuzz::PlayedService played{QX_CC_SERVICE_NEW, answer};
    QX_CC_RpcServer server = nullptr;
    uint16_t serverPort = 0;
    QX_OSAL_MsgQ queue = nullptr;
    uint16_t queuePort = 0;
    bool ready = false;

    Parts() {
        QX_CC_ServiceRecord r{};
        if (!played.ready() || QX_CC_RPC_CreateServer(&server, QX_CC_SERVICE_NEW, kTable) != QX_OK ||
            lookup_service(QX_CC_RPC_GetServiceId(server), &r) != QX_OK)
            return;
        serverPort = r.port;
        if (QX_OSAL_MsgQ_Create(&queue, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 4) != QX_OK) return;
        queuePort = QX_CC_IccAddr_FromU32(QX_OSAL_MsgQ_GetAddr(queue)).port;
        ready = true;
    }
};

// The header that reaches PORT of this process from port FROM of its own.
void address(QX_CC_IccMsg* m, uint16_t from, uint16_t port, uint8_t kind) {
    const QX_CC_IccChannel* ch = QX_CC_GetChannel();
    if (!(g_keep & kKeepAddresses)) {
        m->bytes[at::srcCpu] = m->bytes[at::dstCpu] = ch->cpu;
        m->bytes[at::srcProc] = m->bytes[at::dstProc] = ch->process;
        put16(m, at::srcPort, from);
        put16(m, at::dstPort, port);
    }
    if (!(g_keep & kKeepKinds)) {
        m->bytes[at::type] = kTypePort;
        m->bytes[at::kind] = kind;
    }
}

void call(Parts& p, uint8_t room, uint16_t fn) {
    // The caller's buffer is exactly its room: a reply copied past it shows.
    std::vector<uint8_t> params(room ? room : 1, 0x33);
    uint8_t length = room;
    uint16_t status = 0;
    const QX_Status rc =
        QX_CC_RPC_Call(p.played.service_id(), fn, params.data(), &length, &status, 10ull * 1000 * 1000 * 1000);
    if (rc == QX_OK && length > room) __builtin_trap();
}

void request(Parts& p) {
    QX_CC_IccMsg m = g_block;
    address(&m, p.played.port(), p.serverPort, QX_CC_KIND_RPC);  // the reply comes back to the played port
    if (!(g_keep & kKeepKinds)) m.bytes[at::rpcFlags] &= static_cast<uint8_t>(~kRpcReply);
    const bool answered = !(g_keep & kKeepAddresses) && !(m.bytes[at::rpcFlags] & kRpcReply) &&
                          m.bytes[at::type] == kTypePort && m.bytes[at::kind] == QX_CC_KIND_RPC;
    const uint32_t before = p.played.replies_seen();
    dispatch_block(QX_CC_GetDispatcher(), &m);
    // Served by a thread of the server: its reply comes back through the driver.
    if (answered && !qxfuzz::PlayedService::wait_until(p.played.replies_count(), before + 1)) __builtin_trap();
}

void record(Parts& p) {
    QX_CC_IccMsg m = g_block;
    address(&m, 0, p.queuePort, QX_CC_KIND_QUEUE);
    CrossQueueCounts before{}, after{};
    cross_queue_counts(p.queue, &before);
    dispatch_block(QX_CC_GetDispatcher(), &m);
    cross_queue_counts(p.queue, &after);
    if (after.delivered + after.failed > before.delivered + before.failed + 1) __builtin_trap();
    QX_OSAL_Msg msg;
    while (QX_OSAL_MsgQ_TryReceive(p.queue, &msg) == QX_OK) {
        if (msg.param1 > UINT32_MAX || msg.param2 > UINT32_MAX) __builtin_trap();  // 32-bit words on the wire
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // the second CPU reports every block it refuses
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Parts* parts = new Parts;  // kept to the end, as the second CPU is
    if (!parts->ready) return 0;
    static unsigned runs = 0;
    if (++runs % 4096 == 0) qxfuzz::second_cpu("violations clear");
    qxfuzz::Input in(data, size);
    while (!in.empty()) {
        const uint8_t kind = in.u8() % 3;
        g_keep = in.u8();
        const uint8_t room = kind == 0 ? in.u8() : 0;
        const uint16_t fn = kind == 0 ? in.u16() : 0;
        std::memset(g_block.bytes, 0, sizeof g_block.bytes);
        const std::string bytes = in.bytes(QX_CC_MSG_SIZE);
        std::memcpy(g_block.bytes, bytes.data(), bytes.size());
        if (kind == 0)
            call(*parts, room, fn);
        else if (kind == 1)
            request(*parts);
        else
            record(*parts);
    }
    return 0;
}
