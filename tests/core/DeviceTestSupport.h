#pragma once

// What the device-module tests share: the kernel test fixture with every module table and the
// delayed-result event registered, guest sources that name system calls as "CALL(Module.function)",
// and the save-state round trip of a module's routine.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceDmac.h"
#include "Core/HLE/sceHeap.h"
#include "Core/HLE/sceImpose.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceUsb.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace device_test {

// Replaces every "CALL(Module.function)" by the syscall of that registered row.
inline std::string WithCalls(std::string source) {
    for (size_t at = source.find("CALL("); at != std::string::npos; at = source.find("CALL(", at)) {
        const size_t dot = source.find('.', at);
        const size_t end = source.find(')', at);
        const std::string module = source.substr(at + 5, dot - at - 5);
        const std::string function = source.substr(dot + 1, end - dot - 1);
        const uint32_t nid = FindNIDByName(module.c_str(), function.c_str());
        EXPECT_NE(nid, 0xFFFFFFFFu) << module << "." << function;
        char op[32];
        snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module.c_str(), nid) >> 6);
        source.replace(at, end + 1 - at, op);
    }
    return source;
}

class DeviceTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Every module table and the delayed-result event.
        HLEStartup();
        __DmacStartup();
        __ImposeStartup();
        __UsbStartup();
        __HeapStartup();
    }
    void TearDown() override {
        __HeapStartup();
        KernelTest::TearDown();
    }
    // Loads the program, starts it at main and runs it to its done call.
    void RunMain(const std::string &source) {
        ASSERT_TRUE(Load(WithCalls(source)));
        StartRoot("main");
        ASSERT_TRUE(Run());
    }
    // The values the guest recorded, in order.
    static std::vector<uint32_t> Results() {
        std::vector<uint32_t> out;
        for (const kernel_test::Record &r : kernel_test::Records())
            out.push_back(r.value);
        return out;
    }
};

using Bytes = std::vector<uint8_t>;

inline Bytes SaveWith(void (*routine)(StateStream &)) {
    StateStream measure(StateStreamMode::Measure);
    routine(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    routine(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    EXPECT_EQ(save.Position(), bytes.size());
    return bytes;
}

inline void LoadWith(void (*routine)(StateStream &), Bytes bytes) {
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    routine(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
}

}  // namespace device_test
