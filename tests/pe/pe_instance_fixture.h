// What the instance and stream tests share: an instance on a data buffer
// with a command buffer, and the records as the simulated engine reads them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osal/byte_order.h"
#include "pe/pe_calls.h"
#include "pe/pe_instance.h"
#include "support/cpu1_fixture.h"

namespace qxtest {

// A record as the engine should read it.
struct Rec {
    uint8_t b[56] = {};
    Rec(uint8_t code, uint32_t pos) {
        b[0] = code;
        qx::put_le32(b + 4, pos);
    }
    Rec& u32(unsigned at, uint32_t v) {
        qx::put_le32(b + at, v);
        return *this;
    }
    Rec& u16(unsigned at, uint16_t v) {
        qx::put_le16(b + at, v);
        return *this;
    }
    Rec& u8(unsigned at, uint8_t v) {
        b[at] = v;
        return *this;
    }
    // The line of `pe commands`.
    std::string line() const {
        std::string hex;
        char t[3];
        for (unsigned i = 8; i < 56; ++i) {
            std::snprintf(t, sizeof t, "%02x", b[i]);
            hex += t;
        }
        return qxtest::hex32(b[0]) + " pos " + qxtest::hex32(qx::get_le32(b + 4)) + " args " + hex;
    }
};

// The engine's command word for an instance and a stream (the simulator's rule).
inline uint32_t command_word(uint32_t instance, uint32_t stream) {
    return 0xC0000000u | (instance & 0x3FFFu) << 16 | (stream & 0xFFFFu);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

class Instances : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        make(4096);
    }
    void TearDown() override {
        if (id) {
            EXPECT_EQ(QX_PE_DestroyInstance(ctx, id), QX_OK);
        }
        for (QX_PE_DataBuffer buf : {data, cmd})
            if (buf) {
                EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_OK);
            }
        EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
    }
    // An instance on a data buffer with a command buffer of cmdSize bytes.
    void make(uint32_t cmdSize) {
        ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, 4096, &data), QX_OK);
        ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, cmdSize, &cmd), QX_OK);
        ASSERT_EQ(QX_PE_AttachBuffer(ctx, data, cmd), QX_OK);
        ASSERT_EQ(QX_PE_CreateInstance(ctx, 3, data, 4, &id), QX_OK);
        rec = PE_FindInstance(ctx, id);
        ASSERT_NE(rec, nullptr);
    }
    void feed(uint32_t n) {
        std::vector<uint8_t> bytes(n, 0x5A);
        ASSERT_EQ(QX_PE_WriteBuffer(ctx, data, bytes.data(), n), QX_OK);
    }
    // The records the engine read, once it has read at least n (5 s at most).
    std::vector<std::string> commands(size_t n) {
        std::vector<std::string> ls;
        for (int i = 0; i < 500; ++i) {
            ls = split_lines(b.ctl("pe commands " + qxtest::hex32(id)));
            if (ls.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ls;
    }
    void ctl_ok(const std::string& c) { ASSERT_EQ(b.ctl(c), "ok") << c; }

    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
    QX_PE_DataBuffer data = nullptr, cmd = nullptr;
    uint32_t id = 0;
    PE_InstanceRecord* rec = nullptr;
};

class SmallCommandBuffer : public Instances {
  protected:
    void SetUp() override {
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        make(128);  // room for two records
    }
};

}  // namespace qxtest
