// The simulated engine's extension points: a family added from outside its
// core answers later from a thread of its own and posts events from there.
#include "sim/cpu1/pe_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pe/pe_agent.h"
#include "support/cpu1_fixture.h"

using namespace std::chrono_literals;

namespace {

// Answers every call 50 ms later from a thread, after posting an event 30 for
// the calling client with word 1 as its instance.
class LateFamily : public qxsim::cpu1::PeFamily {
  public:
    void call(qxsim::cpu1::PeEngine& pe, const qxsim::cpu1::PeCall& c, qxsim::cpu1::PeReply reply) override {
        std::lock_guard<std::mutex> g(lock_);
        threads_.emplace_back([&pe, c, reply] {
            std::this_thread::sleep_for(50ms);
            pe.post_event(0, c.words[1], 30, {0xAB, 0xCD}, c.client);
            std::vector<uint32_t> w = c.words;
            w[2] = c.process;
            w.back() = 0;
            reply(w);
            reply({});  // a second answer is ignored
        });
    }
    void stop() override {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

std::atomic<int> g_events{0};
std::atomic<uint32_t> g_payload{0};
int on_event(uint32_t, void* payload, void*) {
    auto* p = static_cast<const uint8_t*>(payload);
    g_payload = p[0] | p[1] << 8;
    g_events.fetch_add(1);
    return 0;
}

TEST(PeEngine, FamiliesAnswerLaterAndPostEvents) {
    qxsim::cpu1::PeFamilyFactory previous;
    qxsim::cpu1::pe_register_family(
        0x3, [] { return std::unique_ptr<qxsim::cpu1::PeFamily>(new LateFamily); }, &previous);
    {
        qxtest::Cpu1Board b;
        QX_PE_Context ctx = nullptr;
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        int32_t instance = 9;
        ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 30, on_event, nullptr, &instance), QX_OK);
        // Call 770: {handle, instance id, 0, result}.
        uint32_t block[4] = {ctx->remoteHandle, 9, 0, 0x55};
        uint32_t transport = 0;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(PE_AgentRpcCall(770, QX_PE_SERVICE_ID, &transport, block, 4), QX_OK);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
        EXPECT_EQ(block[3], 0u);
        EXPECT_GE(block[2], 3u);  // the calling process
        ASSERT_TRUE(qxtest::wait_for([] { return g_events.load() == 1; }, 5s));
        EXPECT_EQ(g_payload.load(), 0xCDABu);
        // A call the family never sees: a handle the engine did not give out.
        uint32_t foreign[4] = {0x4242, 9, 0, 0};
        ASSERT_EQ(PE_AgentRpcCall(770, QX_PE_SERVICE_ID, &transport, foreign, 4), QX_OK);
        EXPECT_EQ(foreign[3], static_cast<uint32_t>(QX_ERR_HANDLE));
        b.ctl("violations clear");
        EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
    }
    qxsim::cpu1::pe_register_family(0x3, previous);
}

}  // namespace
