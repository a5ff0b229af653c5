// Guest DMA copies: what they copy, how long they keep the caller and the controller busy, the
// video-memory path through the GPU engine, and the argument refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "RecordingGpu.h"
#include "RecordingTranslator.h"

namespace {

using device_test::DeviceTest;
using gpu_test::GpuCall;
using gpu_test::RecordingGpu;
using kernel_test::Records;

constexpr uint32_t kSource = 0x08A10000;
constexpr uint32_t kDestination = 0x08B00000;

void FillPattern(uint32_t address, uint32_t size, uint8_t seed) {
    for (uint32_t i = 0; i < size; i++)
        WriteGuestU8(static_cast<uint8_t>(seed + i * 7), address + i);
}

bool SameBytes(uint32_t a, uint32_t b, uint32_t size) {
    return memcmp(GuestMemoryBase + a, GuestMemoryBase + b, size) == 0;
}

// One copy between two records of the clock.
std::string TimedCopy(const char *function, uint32_t destination, uint32_t source, int32_t size) {
    char text[512];
    snprintf(text, sizeof(text),
             "    li $a0, 0\n    SYS(record)\n    li $a0, 0x%x\n    li $a1, 0x%x\n    li $a2, %d\n"
             "    CALL(sceDmac.%s)\n    move $a0, $v0\n    SYS(record)\n",
             destination, source, size, function);
    return text;
}

class DmacTest : public DeviceTest {
protected:
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        ClearMemoryWatches();
        DeviceTest::TearDown();
    }
    // Cycles between record 2i and 2i + 1, less those of the first pair.
    static int64_t ExtraCycles(size_t i) {
        const auto span = [](size_t n) {
            return static_cast<int64_t>(Records()[2 * n + 1].ticks - Records()[2 * n].ticks);
        };
        return span(i) - span(0);
    }
};

// The cycles left on the thread's delayed result; the event stays queued. -1: none queued.
int64_t DelayLeft(SceUID thread) {
    for (int type = 0; type < CoreTiming::EventTypeCount(); type++) {
        if (std::string(CoreTiming::GetEventType(type)->name) != "HLEDelayedResult")
            continue;
        if (!CoreTiming::IsEventPending(type, static_cast<uint32_t>(thread)))
            return -1;
        const int64_t left = CoreTiming::CancelEvent(type, static_cast<uint32_t>(thread));
        CoreTiming::QueueEvent(left, type, static_cast<uint32_t>(thread));
        return left;
    }
    return -1;
}

bool WaitsForDelayedResult(SceUID thread) {
    uint32_t error = 0;
    const Thread *t = kernelObjects.Get<Thread>(thread, error);
    return t && t->HasStatus(kThreadWaiting) && t->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::HleDelay);
}

// The first copy is the reference: every copy between the records takes the same ops.
TEST_F(DmacTest, CopiesBelow272BytesReturnAtOnce) {
    FillPattern(kSource, 0x200, 3);
    std::string source = "main:\n";
    source += TimedCopy("sceDmacMemcpy", kDestination + 0x100, kSource + 0x10, 1);
    source += TimedCopy("sceDmacMemcpy", kDestination + 0x1000, kSource + 0x10, 1);
    source += TimedCopy("sceDmacMemcpy", kDestination + 0x2000, kSource + 0x10, 271);
    source += TimedCopy("sceDmacTryMemcpy", kDestination + 0x3000, kSource + 0x10, 271);
    source += "    SYS(done)\n";
    RunMain(source);
    ASSERT_EQ(Records().size(), 8u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(Records()[2 * i + 1].value, 0u);
        EXPECT_EQ(ExtraCycles(i), 0) << i;
    }
    EXPECT_TRUE(SameBytes(kDestination + 0x1000, kSource + 0x10, 1));
    EXPECT_EQ(ReadGuestU8(kDestination + 0x1001), 0u);
    EXPECT_TRUE(SameBytes(kDestination + 0x2000, kSource + 0x10, 271));
    EXPECT_EQ(ReadGuestU8(kDestination + 0x2000 + 271), 0u) << "a byte too many";
    EXPECT_TRUE(SameBytes(kDestination + 0x3000, kSource + 0x10, 271));
}

// The run stops as soon as each copy has put the root thread to sleep, to read how long its
// result is held back, and goes on until the thread has its result.
TEST_F(DmacTest, LargerCopiesHoldTheResultBackForSizeOver236Microseconds) {
    struct Case {
        int32_t size;
        int64_t delayUs;
    };
    const std::vector<Case> cases = {{272, 1}, {471, 1}, {472, 2}, {0x10000, 277}};
    FillPattern(kSource, 0x10000, 3);
    std::string source = "main:\n";
    uint32_t destination = kDestination;
    for (const Case &c : cases) {
        source += TimedCopy("sceDmacMemcpy", destination, kSource, c.size);
        destination += 0x20000;
    }
    source += "    SYS(done)\n";
    ASSERT_TRUE(Load(device_test::WithCalls(source)));
    const SceUID root = StartRoot("main");
    // What the switch away from the sleeping thread has already taken of the delay.
    std::vector<int64_t> switchCycles;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        guest_test::RunGuestScheduled(1000000, [&] { return WaitsForDelayedResult(root); });
        ASSERT_TRUE(WaitsForDelayedResult(root));
        switchCycles.push_back(c.delayUs * kCyclesPerUs - DelayLeft(root));
        guest_test::RunGuestScheduled(1000000, [&] { return !WaitsForDelayedResult(root); });
    }
    ASSERT_TRUE(Run());
    for (int64_t cycles : switchCycles) {
        EXPECT_EQ(cycles, switchCycles[0]);
        EXPECT_GE(cycles, 0);
        EXPECT_LT(cycles, 2000);
    }

    ASSERT_EQ(Records().size(), 2 * cases.size());
    destination = kDestination;
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].size);
        EXPECT_EQ(Records()[2 * i + 1].value, 0u);
        EXPECT_GE(static_cast<int64_t>(Records()[2 * i + 1].ticks - Records()[2 * i].ticks),
                  cases[i].delayUs * kCyclesPerUs);
        EXPECT_TRUE(SameBytes(destination, kSource, static_cast<uint32_t>(cases[i].size)));
        destination += 0x20000;
    }
    EXPECT_FALSE(log_->Contains("overlapping read"));
}

// While the root thread waits out its large copy, a worker finds the controller busy: the try
// call refuses, the plain call copies and reports the overlap. When the root thread's wait ends
// the controller is free again.
TEST_F(DmacTest, WhileTheControllerIsBusyTheTryCallRefusesAndThePlainCallStillCopies) {
    hle_test::ReportRecorder reports;
    FillPattern(kSource, 0x10000, 9);
    RunMain(R"(
main:
    la $a0, worker
    li $a1, 40
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 0x08B00000
    li $a1, 0x08A10000
    li $a2, 0x10000
    CALL(sceDmac.sceDmacMemcpy)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08C20000
    li $a1, 0x08A10000
    li $a2, 16
    CALL(sceDmac.sceDmacTryMemcpy)
    move $a0, $v0
    SYS(record)
    SYS(done)
worker:
    li $a0, 0x08C00000
    li $a1, 0x08A10000
    li $a2, 16
    CALL(sceDmac.sceDmacTryMemcpy)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08C10000
    li $a1, 0x08A10000
    li $a2, 16
    CALL(sceDmac.sceDmacMemcpy)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
)");
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{{Records()[0].thread, kDmacErrorBusy},
                                                                 {Records()[0].thread, 0},
                                                                 {Records()[2].thread, 0},
                                                                 {Records()[2].thread, 0}}));
    EXPECT_NE(Records()[0].thread, Records()[2].thread);
    EXPECT_EQ(ReadGuestU32(0x08C00000), 0u) << "the refused copy wrote";
    EXPECT_TRUE(SameBytes(0x08C10000, kSource, 16));
    EXPECT_TRUE(SameBytes(0x08C20000, kSource, 16));
    EXPECT_TRUE(SameBytes(0x08B00000, kSource, 0x10000));
    EXPECT_EQ(log_->Count("sceDmacMemcpy(dest=08c10000, src=08a10000, size=16): overlapping read"), 1);
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"sceDmacMemcpy(dest=08c10000, src=08a10000, size=16): overlapping read"});
}

TEST_F(DmacTest, RefusedCopiesTouchNothingAndKeepTheControllerIdle) {
    struct Case {
        const char *function;
        uint32_t destination;
        uint32_t source;
        int32_t size;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        // The size is tested before the addresses.
        {"sceDmacMemcpy", 0, 0, 0, kDmacErrorBadSize},
        {"sceDmacTryMemcpy", kDestination, kSource, 0, kDmacErrorBadSize},
        {"sceDmacMemcpy", 0, kSource, 16, kDmacErrorBadAddress},
        {"sceDmacTryMemcpy", kDestination, 0x0C000000, 16, kDmacErrorBadAddress},
        {"sceDmacMemcpy", kDestination, kSource, -1, kDmacErrorIllegalSize},
        // The end passes 0x80000000: the mirror at 0x48000000 is valid, its end is not.
        {"sceDmacTryMemcpy", 0x48B00000, kSource, 0x40000000, kDmacErrorIllegalSize},
        {"sceDmacMemcpy", kDestination, 0x48A10000, 0x40000000, kDmacErrorIllegalSize},
        // Valid starts whose ranges leave their mapping: video memory, RAM, scratchpad.
        {"sceDmacMemcpy", 0x047FFF80, kSource, 0x200, kDmacErrorBadAddress},
        {"sceDmacTryMemcpy", kDestination, 0x09FFFF00, 0x200, kDmacErrorBadAddress},
        {"sceDmacTryMemcpy", kDestination, 0x047FFF00, 0x200, kDmacErrorBadAddress},
        {"sceDmacMemcpy", kDestination, 0x00013F00, 0x200, kDmacErrorBadAddress},
        {"sceDmacMemcpy", 0x00013F00, kSource, 0x101, kDmacErrorBadAddress},
    };
    FillPattern(kSource, 0x1000, 5);
    FillGuestMemory(kDestination, 0xAA, 0x1000);
    FillGuestMemory(0x047FFF80, 0xAA, 0x80);
    std::string source = "main:\n";
    for (const Case &c : cases)
        source += TimedCopy(c.function, c.destination, c.source, c.size);
    // A large copy right after them: nothing before made the controller busy.
    source += TimedCopy("sceDmacTryMemcpy", kDestination + 0x10000, kSource, 0x1000);
    source += "    SYS(done)\n";
    RunMain(source);

    ASSERT_EQ(Records().size(), 2 * cases.size() + 2);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Records()[2 * i + 1].value, cases[i].result);
        // No delay; the addresses may take an op more or less to load.
        EXPECT_LE(std::abs(ExtraCycles(i)), 2);
    }
    EXPECT_EQ(Records().back().value, 0u);
    for (uint32_t i = 0; i < 0x1000; i++)
        ASSERT_EQ(ReadGuestU8(kDestination + i), 0xAAu) << i;
    for (uint32_t i = 0; i < 0x80; i++)
        ASSERT_EQ(ReadGuestU8(0x047FFF80 + i), 0xAAu) << i;
    EXPECT_TRUE(log_->Contains("sceDmacMemcpy(dest=00000000, src=00000000, size=0): invalid size"));
    EXPECT_TRUE(log_->Contains("sceDmacTryMemcpy(dest=08b00000, src=0c000000, size=16): invalid address"));
    EXPECT_TRUE(log_->Contains("sceDmacMemcpy(dest=08b00000, src=08a10000, size=-1): illegal size"));
}

// Every copy that involves video memory is offered to the engine; an accepted one leaves guest
// memory alone. Either way the CPU hears that the destination's code may have changed.
class DmacVideoTest : public DmacTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DmacVideoTest, CopiesTouchingVideoMemoryAreOfferedToTheGpuFirst) {
    const bool accept = GetParam();
    FillPattern(kSource, 0x100, 1);
    FillPattern(0x04100000, 0x100, 50);
    RecordingGpu gpu;
    gpu.acceptCopies = accept;
    auto *translator = new guest_test::RecordingTranslator();
    ASSERT_TRUE(Load(device_test::WithCalls(
        "main:\n" + TimedCopy("sceDmacMemcpy", 0x04000000, kSource, 64) +
        TimedCopy("sceDmacMemcpy", kDestination, 0x44100000, 32) +
        TimedCopy("sceDmacTryMemcpy", kDestination + 0x80, kSource, 16) + "    SYS(done)\n")));
    StartRoot("main");
    CurrentCpuState->AttachCodeTranslator(translator);
    ASSERT_TRUE(Run());

    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"TryMemoryCopy", 0x04000000, 64, kSource},
                                                {"TryMemoryCopy", kDestination, 32, 0x44100000}}));
    EXPECT_EQ(SameBytes(0x04000000, kSource, 64), !accept);
    EXPECT_EQ(SameBytes(kDestination, 0x04100000, 32), !accept);
    EXPECT_TRUE(SameBytes(kDestination + 0x80, kSource, 16));
    const std::vector<std::pair<uint32_t, uint32_t>> invalidated = {
        {0x04000000, 64}, {kDestination, 32}, {kDestination + 0x80, 16}};
    EXPECT_EQ(translator->invalidations, invalidated);
}

INSTANTIATE_TEST_SUITE_P(GpuAnswer, DmacVideoTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Accepted") : std::string("Declined");
                         });

// The host may run without a GPU object; the copy is then made in guest memory. The write is
// reported to the memory watches.
TEST_F(DmacTest, WithoutAGpuVideoMemoryIsCopiedDirectlyAndTheWriteIsWatched) {
    ASSERT_EQ(CurrentGpuEngine, nullptr);
    AddMemoryWatch({0x04000010, 0x04000020, kWatchWrite, 0, 0});
    FillPattern(kSource, 0x100, 7);
    RunMain("main:\n" + TimedCopy("sceDmacMemcpy", 0x04000000, kSource, 64) + "    SYS(done)\n");
    EXPECT_EQ(Records()[1].value, 0u);
    EXPECT_TRUE(SameBytes(0x04000000, kSource, 64));
    ASSERT_EQ(ListMemoryWatches().size(), 1u);
    EXPECT_EQ(ListMemoryWatches()[0].hits, 1u);
}

// A save taken while the controller is busy keeps it busy after the load: the worker ends the
// run while the root thread still waits out its large copy.
TEST_F(DmacTest, TheBusyTickSurvivesASaveAndLoad) {
    RunMain(R"(
main:
    la $a0, worker
    li $a1, 40
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 0x08B00000
    li $a1, 0x08A10000
    li $a2, 0x10000
    CALL(sceDmac.sceDmacMemcpy)
worker:
    SYS(done)
)");
    EXPECT_EQ(sceDmacTryMemcpy(kDestination, kSource, 16), kDmacErrorBusy);
    const device_test::Bytes saved = device_test::SaveWith(&__DmacSerializeState);
    __DmacStartup();
    EXPECT_EQ(sceDmacTryMemcpy(kDestination, kSource, 16), 0u);
    device_test::LoadWith(&__DmacSerializeState, saved);
    EXPECT_EQ(device_test::SaveWith(&__DmacSerializeState), saved);
    EXPECT_EQ(sceDmacTryMemcpy(kDestination, kSource, 16), kDmacErrorBusy);
}

}  // namespace
