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

using kernel_test::WithCalls;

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
    static std::vector<uint32_t> Results() { return RecordedValues(); }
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
