#include "common/second_cpu.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/scratch_dir.h"
#include "multicpu/cc_internal.h"
#include "osal/qx_osal.h"
#include "sim/cpu1/cpu1.h"
#include "support/board_fixture.h"

namespace qxfuzz {

namespace {

using namespace qx::cc;

struct SecondCpu : MemoryTmpdir {
    std::unique_ptr<qxtest::TempBoard> board;
    std::unique_ptr<qxsim::Cpu1> cpu1;
    bool up = false;

    SecondCpu() {
        qxsim::BoardConf conf;
        conf.set("cpu1", "none");
        board = std::make_unique<qxtest::TempBoard>(conf);
        std::string err;
        qxsim::Cpu1Options opt;
        opt.journalBlocks = false;  // millions of blocks
        cpu1 = qxsim::Cpu1::start(board->dir(), &err, opt);
        up = cpu1 && QX_OSAL_Init() == QX_OK;
    }
};

// Never destroyed: threads of the OS layer and of the second CPU run until the process ends.
SecondCpu& second() {
    static SecondCpu* s = new SecondCpu;
    return *s;
}

}  // namespace

bool second_cpu_ready() { return second().up; }

std::string second_cpu(const std::string& command) {
    return second().cpu1 ? second().cpu1->control(command) : "error no second CPU";
}

PlayedService::PlayedService(uint32_t serviceId, Answer answer) : answer_(std::move(answer)) {
    if (!second_cpu_ready() ||
        QX_CC_Port_Register(&port_, QX_CC_GetDispatcher(), this, receive, 0, QX_CC_PORT_ATTRIBUTE, QX_CC_KIND_RPC) !=
            QX_OK)
        return;
    const QX_CC_IccChannel* ch = QX_CC_GetChannel();
    QX_CC_ServiceRecord r{serviceId, kServiceRecordKind, QX_CC_SERVICE_RPC, ch->cpu, ch->process, port_.port, 1};
    ready_ = QX_CC_ICC_RegisterService(&r) == QX_OK;
    serviceId_ = r.serviceId;
}

bool PlayedService::wait_until(const std::atomic<uint32_t>& count, uint32_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

namespace {

// Sends BLOCK to this process as the driver delivers a block of the second CPU.
void deliver(const QX_CC_IccMsg& block) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : block.bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    second_cpu("block " + std::to_string(QX_CC_GetChannel()->process) + " " + hex);
}

// Whether REPLY reaches the call that sent REQUEST and is taken as its reply.
bool ends_the_call(const QX_CC_IccMsg& request, const QX_CC_IccMsg& reply) {
    const uint8_t proc = reply.bytes[at::dstProc];
    return reply.bytes[at::type] == kTypePort && (proc == 0 || proc == QX_CC_GetChannel()->process) &&
           get16(&reply, at::dstPort) == get16(&request, at::srcPort) &&
           reply.bytes[at::srcCpu] == request.bytes[at::dstCpu] &&
           reply.bytes[at::srcProc] == request.bytes[at::dstProc] &&
           get16(&reply, at::srcPort) == get16(&request, at::dstPort) && (reply.bytes[at::rpcFlags] & kRpcReply) &&
           reply.bytes[at::kind] == QX_CC_KIND_RPC;
}

}  // namespace

int PlayedService::receive(void* context, QX_CC_IccMsg* block) {
    auto* self = static_cast<PlayedService*>(context);
    if (block->bytes[at::rpcFlags] & kRpcReply) {
        ++self->replies_;
        return QX_OK;
    }
    // The reply as the driver brings it: back to the caller's port, from this one.
    QX_CC_IccMsg reply = *block;
    for (size_t i = 0; i < 2; ++i) std::swap(reply.bytes[at::srcCpu + i], reply.bytes[at::dstCpu + i]);
    put16(&reply, at::srcPort, get16(block, at::dstPort));
    put16(&reply, at::dstPort, get16(block, at::srcPort));
    reply.bytes[at::rpcFlags] |= kRpcReply;
    put16(&reply, at::rpcStatus, 0);
    QX_CC_IccMsg end = reply;
    reply.bytes[at::rpcLength] = 0;
    self->answer_(*block, &reply);
    // Both go through the driver: this thread is the dispatcher's, and the
    // blocks come to it once this callback has returned.
    deliver(reply);
    if (!ends_the_call(*block, reply)) {
        end.bytes[at::rpcLength] = (end.bytes[at::rpcFlags] & kRpcShm) ? 8 : 0;
        put32(&end, at::rpcShmLength, 0);
        deliver(end);
    }
    ++self->answered_;
    return QX_OK;
}

}  // namespace qxfuzz
