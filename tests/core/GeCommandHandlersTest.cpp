// The shared GE command handlers on real display lists in guest memory, run by a small list
// processor of the test's own: nested calls to the full stack and past it, jumps through base
// and offset, END after each SIGNAL kind raising GE interrupts or not, the FINISH of a pause and
// of a sync signal, list completion with its sync wake-up and context reload, the bounding-box
// jump and the matrix-call probe. GE interrupts and sync wake-ups are observed as the events
// the GE module queues for them, and the interrupts also in the module's pending queue.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/MemMap.h"
#include "GPU/Common/GPUCommon.h"
#include "GPU/GPUState.h"
#include "HLETestSupport.h"
#include "RecordingGpu.h"
#include "tests/support/TestSupport.h"

namespace {

// The events the GE module queues for an interrupt and a sync wake-up.
constexpr const char *kInterruptEvent = "GeInterruptEvent";
constexpr const char *kSyncEvent = "GeSyncEvent";

// Returns the index of the first event type registered under the name, or -1 when there is none.
// It is looked up on each call and not cached, because SetUp runs __GeStartup again for every test
// and only the name is fixed.
int FindEventType(const char *name) {
    for (int i = 0; i < CoreTiming::EventTypeCount(); ++i) {
        const CoreTiming::EventTypeEntry *entry = CoreTiming::GetEventType(i);
        if (entry && entry->name && strcmp(entry->name, name) == 0)
            return i;
    }
    return -1;
}

}  // namespace

namespace {

using gpu_test::GpuCall;
using gpu_test::RecordingGpu;

// Puts the command in the top byte and the low 24 bits of the data below it. An address passed as
// data loses its top byte: Word(GeCmd::Call, 0x08910000) holds only 0x910000, so the list needs a
// BASE word to supply the 0x08.
constexpr uint32_t Word(uint8_t command, uint32_t data) {
    return (static_cast<uint32_t>(command) << 24) | (data & 0xFFFFFF);
}

constexpr uint32_t kMain = 0x08900000;
constexpr int32_t kListId = 7;
constexpr uint64_t kRunStart = 100000;

class GeCommandHandlersTest : public hle_test::HLETest {
protected:
    // The register file, derived state, statistics and SDK variables are process-wide. Their
    // copies must be taken before the first change below; taken later, TearDown would put cleared
    // values back for the tests that follow.
    void SetUp() override {
        hle_test::HLETest::SetUp();
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        savedSdk_ = KernelCompiledSdkVersion;
        savedSdkFlags_ = KernelSdkFlags;
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
        gpuStats = GpuStatistics{};
        // The version matters to the wait signal: at 0x02000010 its END pauses the list, at
        // 0x02000011 the list stays queued. Tests run on the newer side of that border unless a
        // case sets its own.
        sceKernelSetCompiledSdkVersion(0x02000011);
        __GeStartup();
    }
    void TearDown() override {
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        KernelCompiledSdkVersion = savedSdk_;
        KernelSdkFlags = savedSdkFlags_;
        hle_test::HLETest::TearDown();
    }

    GeDisplayList &NewList(uint32_t start = kMain) {
        // Each call hands out the same map entry, reset to defaults. A test that calls this twice
        // has two names for one list: once `second` exists, the earlier reference shows the new
        // run's values, so the first run must be checked before.
        GeDisplayList &list = gpu.lists[kListId];
        list = GeDisplayList{};
        list.id = kListId;
        list.pc = start;
        list.state = GeListState::Queued;
        list.subIntrBase = -1;
        // With interrupts on, the END after a FINISH leaves completion to the interrupt. Tests
        // that expect Completed right after Run switch this off.
        list.interruptsEnabled = true;
        return list;
    }

    // Writes the words from the address on.
    static void Put(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            WriteGuestU32(w, address);
            address += 4;
        }
    }

    // The test's list processor: stores each word in the register file, runs the shared
    // handler of its command, moves pc on by one word, and stops as the handlers tell it (or
    // at the stall address).
    void Run(GeDisplayList &list, int limit = 4096) {
        // The current list has to be set before AccountListProgress is called below: without one,
        // that call sets commandsLeft to 0 and the loop would not run a single word.
        gpu.currentList = &list;
        gpu.executionState = GeExecution::Running;
        gpu.runStartTicks = kRunStart;
        gpu.cyclesExecuted = 0;
        gpu.cycleAccountedPc = list.pc;
        // No words are charged yet, as the accounted pc is already the start. What counts here is
        // commandsLeft: the words up to the stall address, 3 for a stall at kMain + 12, or
        // 0x0FFFFFFF when the stall address is 0.
        gpu.AccountListProgress(list.pc, list.pc);
        while (gpu.executionState == GeExecution::Running && gpu.commandsLeft > 0 && limit-- > 0) {
            const uint32_t op = ReadGuestU32(list.pc);
            trace.push_back(list.pc);
            // Stored before the handler runs. BASE, SIGNAL and FINISH have no case below, so apart
            // from the word in memory this store is all a later handler can see of them; jumps and
            // calls take address bits 24 to 27 from the BASE word kept here.
            geRegisters.cmd[op >> 24] = op;
            switch (op >> 24) {
            case GeCmd::Jump: gpu.CmdJump(op, 0); break;
            case GeCmd::BJump: gpu.CmdBJump(op, 0); break;
            case GeCmd::Call: gpu.CmdCall(op, 0); break;
            case GeCmd::Ret: gpu.CmdRet(op, 0); break;
            case GeCmd::End: gpu.CmdEnd(op, 0); break;
            case GeCmd::OffsetAddr: gpu.CmdSetOffsetAddress(op, 0); break;
            case GeCmd::Origin: gpu.CmdOffsetFromPC(op, 0); break;
            default: break;
            }
            // This step follows the jumping handlers too, so they must leave pc one word short of
            // the target: a return to 0x08900010 leaves 0x0890000C, and the 4 added here completes
            // it.
            list.pc += 4;
            --gpu.commandsLeft;
        }
        gpu.currentList = nullptr;
    }

    // Cycles left on the queued event, or -1 when none is queued; the event is removed.
    static int64_t TakeEvent(const char *name, uint64_t userdata) {
        const int type = FindEventType(name);
        if (type < 0 || !CoreTiming::IsEventPending(type, userdata))
            return -1;
        return CoreTiming::CancelEventFromAnyThread(type, userdata);
    }
    // The event's userdata has the list id in the upper 32 bits and the address of the END in the
    // lower: 0x0000000708900004 for list 7 and an END at kMain + 4. An interrupt queued with
    // another pc therefore reads as -1.
    static int64_t TakeInterrupt(uint32_t pc) {
        return TakeEvent(kInterruptEvent, (static_cast<uint64_t>(kListId) << 32) | pc);
    }
    // The low half holds the wait type, 1 for a list sync, so list 7 gives 0x0000000700000001.
    static int64_t TakeListSyncWake() { return TakeEvent(kSyncEvent, (static_cast<uint64_t>(kListId) << 32) | 1); }
    // What CancelEventFromAnyThread answers for an event due at that tick: its time less the
    // clock published to other threads.
    static int64_t DelayUntil(uint64_t ticks) { return static_cast<int64_t>(ticks - CoreTiming::PublishedTicks()); }

    std::vector<std::string> ReportTexts() const { return reports.texts(); }

    RecordingGpu gpu;
    hle_test::ReportRecorder reports;
    std::vector<uint32_t> trace;

private:
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
    uint32_t savedSdk_ = 0;
    uint32_t savedSdkFlags_ = 0;
};

// Addresses a list runs through, from a list of (start, word count) pieces.
std::vector<uint32_t> Path(std::initializer_list<std::pair<uint32_t, int>> pieces) {
    std::vector<uint32_t> out;
    for (auto [start, count] : pieces)
        for (int i = 0; i < count; ++i)
            out.push_back(start + 4 * i);
    return out;
}

// Bits 16 to 19 of the BASE data become address bits 24 to 27: 0x080000 gives 0x08000000, and a
// CALL with data 0x910000 then reaches 0x08910000.
constexpr uint32_t kBase08 = Word(GeCmd::Base, 0x080000);  // targets in 0x08xxxxxx

// The CALL in main takes stack entry 0 and the one in sub k takes entry k + 1, so sub 30 fills
// entry 31. The CALL in sub 31 is reported and passed over, and the RET behind it starts the way
// back.
TEST_F(GeCommandHandlersTest, NestedCallsFillTheStackToThirtyTwoAndTheNextCallIsSkipped) {
    // main calls sub 0, sub k calls sub k + 1; the call in sub 31 finds 32 entries.
    constexpr uint32_t kSubs = 0x08910000;
    auto sub = [](int k) { return kSubs + 0x100 * k; };
    Put(kMain, {kBase08, Word(GeCmd::Call, sub(0)), Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    // Sub 32 is written although it must not be entered. The refused CALL thus has a legal target,
    // and the full stack is the only reason left to skip it.
    for (int k = 0; k <= 32; ++k)
        Put(sub(k), {Word(GeCmd::Call, sub(k + 1)), Word(GeCmd::Ret, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    std::vector<uint32_t> expected = Path({{kMain, 2}});
    for (int k = 0; k < 32; ++k)
        expected.push_back(sub(k));
    for (int k = 31; k >= 0; --k)
        expected.push_back(sub(k) + 4);
    for (uint32_t a : Path({{kMain + 8, 2}}))
        expected.push_back(a);
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"CALL: Stack full!"});
    EXPECT_EQ(list.stackDepth, 0);
    EXPECT_EQ(list.stack[31].returnAddress, sub(30) + 4) << "the deepest entry pushed";
    EXPECT_EQ(list.state, GeListState::Completed);
    EXPECT_EQ(gpu.executionState, GeExecution::Done);
}

TEST_F(GeCommandHandlersTest, ReturnRestoresTheOffsetButNotTheBase) {
    // The sub changes both offset and BASE. RET brings back the offset that CALL saved, 0, while
    // BASE keeps the sub's 0x090000. A return by SIGNAL, tested further down, restores both.
    constexpr uint32_t kSub = 0x08920000;
    Put(kMain, {kBase08, Word(GeCmd::OffsetAddr, 0), Word(GeCmd::Call, 0x920000), Word(GeCmd::Finish, 0),
                Word(GeCmd::End, 0)});
    Put(kSub, {Word(GeCmd::OffsetAddr, 0x001000), Word(GeCmd::Base, 0x090000), Word(GeCmd::Ret, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    EXPECT_EQ(trace, Path({{kMain, 3}, {kSub, 3}, {kMain + 12, 2}}));
    EXPECT_EQ(geDerived.offsetAddr, 0u);
    EXPECT_EQ(geRegisters.cmd[GeCmd::Base], Word(GeCmd::Base, 0x090000));
    EXPECT_EQ(list.stack[0].returnAddress, kMain + 12);
    EXPECT_TRUE(ReportTexts().empty());
}

// Targets are offset + base bits 24-27 + data, in 28 bits; an illegal one is reported and the
// list goes on. The cycles charged at 2 per word run plus 60 for the END date the list's end.
TEST_F(GeCommandHandlersTest, JumpsGoThroughBaseAndOffsetAndTheListsEndIsDatedByTheWordsRun) {
    constexpr uint32_t kFirst = 0x08931000;
    constexpr uint32_t kSecond = 0x08931100;
    // The offset data is shifted left by 8, so 0x000010 means 0x1000 and the jump goes to
    // 0x08000000 + 0x930000 + 0x1000 = 0x08931000.
    Put(kMain, {kBase08, Word(GeCmd::OffsetAddr, 0x000010), Word(GeCmd::Jump, 0x930000)});
    // ORIGIN makes its own address, 0x08931000, the offset. With BASE cleared, the data 0x000100
    // is added to that alone and gives 0x08931100.
    Put(kFirst, {Word(GeCmd::Origin, 0), Word(GeCmd::Base, 0), Word(GeCmd::Jump, 0x000100)});
    Put(kSecond, {Word(GeCmd::OffsetAddr, 0), Word(GeCmd::Jump, 0x100000), Word(GeCmd::Finish, 0x00ABCD),
                  Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    EXPECT_EQ(trace, Path({{kMain, 3}, {kFirst, 3}, {kSecond, 4}}));
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"JUMP to illegal address 00100000 - ignoring! data=100000"});
    // 2 words before the first jump, 3 to the second, 4 to the END: 18 cycles, then 60.
    EXPECT_EQ(gpu.cyclesExecuted, 78);
    EXPECT_EQ(list.waitTicks, kRunStart + 78);
    EXPECT_EQ(gpu.maxWaitTicks, kRunStart + 78);
    EXPECT_EQ(list.signalArgument, 0xABCD);
    EXPECT_EQ(list.state, GeListState::Completed);
    EXPECT_EQ(TakeListSyncWake(), DelayUntil(kRunStart + 78));
    EXPECT_EQ(TakeInterrupt(kSecond + 12), -1) << "interrupts are disabled";
}

TEST_F(GeCommandHandlersTest, EndAfterSignalRaisesTheInterruptOnlyForTheKindsThatDoSo) {
    struct Case {
        const char *name;
        int kind;
        uint32_t sdk;
        bool interruptsEnabled;
        bool raises;
        int32_t signal;  // afterwards; the list starts with 0
        int32_t state;
        const char *report;  // null: none
    };
    // Kinds 0x10 and 0x11 build their target from the low halves of SIGNAL and END, here
    // 0x12345678, which is not a legal address. The unknown kind 0x55 is printed in decimal, as
    // 85, and is the one that leaves the list's signal at 0.
    const Case cases[] = {
        {"wait, old SDK", 1, 0x02000010, true, true, 1, GeListState::Paused, nullptr},
        {"wait, new SDK", 1, 0x02000011, true, true, 1, GeListState::Queued, nullptr},
        {"wait, interrupts off", 1, 0x02000011, false, false, 1, GeListState::Queued, nullptr},
        {"no wait", 2, 0x02000011, true, true, 2, GeListState::Queued, nullptr},
        {"pause", 3, 0x02000011, true, false, 3, GeListState::Queued, nullptr},
        {"sync", 8, 0x02000011, true, false, 8, GeListState::Queued, nullptr},
        {"jump, bad target", 0x10, 0x02000011, true, false, 0x10, GeListState::Queued,
         "Signal with Jump: bad address. signal/end: 1234 5678"},
        {"call, bad target", 0x11, 0x02000011, true, false, 0x11, GeListState::Queued,
         "Signal with Call: bad address. signal/end: 1234 5678"},
        {"return, empty stack", 0x12, 0x02000011, true, false, 0x12, GeListState::Queued,
         "Signal with Return: stack empty. signal/end: 1234 5678"},
        {"unknown", 0x55, 0x02000011, true, true, 0, GeListState::Queued,
         "UNKNOWN Signal UNIMPLEMENTED 85 ! signal/end: 1234 5678"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reports.Clear();
        trace.clear();
        sceKernelSetCompiledSdkVersion(c.sdk);
        // The third word shows whether the list goes on. The stall address lies right behind it,
        // so a run without an interrupt traces 3 words and stays in state Running, while a raised
        // interrupt stops it after 2.
        Put(kMain, {Word(GeCmd::Signal, (c.kind << 16) | 0x1234), Word(GeCmd::End, 0x5678), Word(0, 0)});
        GeDisplayList &list = NewList();
        list.interruptsEnabled = c.interruptsEnabled;
        list.stallAddress = kMain + 12;
        // TakeInterrupt cancels the timing event but leaves the record in the module's pending
        // queue. Records of earlier cases therefore pile up, and only the difference tells what
        // this case added.
        const size_t pendingBefore = __GePendingInterruptCount();
        Run(list);

        EXPECT_EQ(__GePendingInterruptCount() - pendingBefore, c.raises ? 1u : 0u);
        EXPECT_EQ(list.signal, c.signal);
        EXPECT_EQ(list.state, c.state);
        EXPECT_EQ(list.signalArgument, 0x1234);
        // The END at word 1: 2 cycles for the SIGNAL, 60 for the END.
        EXPECT_EQ(TakeInterrupt(kMain + 4), c.raises ? DelayUntil(kRunStart + 62) : -1);
        EXPECT_EQ(list.pendingInterrupt, c.raises);
        EXPECT_EQ(gpu.executionState, c.raises ? GeExecution::Interrupted : GeExecution::Running);
        EXPECT_EQ(trace.size(), c.raises ? 2u : 3u) << "a raised interrupt stops the run";
        EXPECT_EQ(ReportTexts(), c.report ? std::vector<std::string>{c.report} : std::vector<std::string>{});
        EXPECT_EQ(TakeListSyncWake(), -1);
    }
}

// A pause signal takes two ENDs. The one behind the SIGNAL raises nothing; the one behind the
// FINISH pauses the list and, with interrupts on, raises the interrupt. Its date is 2 + 60 + 4 +
// 60 = 126 cycles after the start.
TEST_F(GeCommandHandlersTest, PauseSignalRaisesItsInterruptAtTheFollowingFinish) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "interrupts on" : "interrupts off");
        trace.clear();
        Put(kMain, {Word(GeCmd::Signal, 0x030042), Word(GeCmd::End, 0), Word(GeCmd::Finish, 0x000077),
                    Word(GeCmd::End, 0), Word(0, 0)});
        GeDisplayList &list = NewList();
        list.interruptsEnabled = enabled;
        list.stallAddress = kMain + 20;
        Run(list);

        EXPECT_EQ(TakeInterrupt(kMain + 4), -1) << "not at the signal's END";
        // One word to the first END, two more to the second, and 60 for each END.
        EXPECT_EQ(TakeInterrupt(kMain + 12), enabled ? DelayUntil(kRunStart + 126) : -1);
        EXPECT_EQ(list.state, GeListState::Paused);
        EXPECT_EQ(list.pendingInterrupt, enabled);
        EXPECT_EQ(gpu.executionState, enabled ? GeExecution::Interrupted : GeExecution::Running);
        EXPECT_EQ(list.signalArgument, 0x0042) << "the pause's FINISH keeps the signal's argument";
        EXPECT_EQ(TakeListSyncWake(), -1) << "a paused list is not finished";
    }
}

TEST_F(GeCommandHandlersTest, SyncSignalsFinishDoesNotEndTheList) {
    // The END after the first FINISH only clears the sync signal, which makes the second FINISH an
    // ordinary one. Five words at 2 cycles and three ENDs at 60 date the end 190 cycles after the
    // start.
    Put(kMain, {Word(GeCmd::Signal, 0x080000), Word(GeCmd::End, 0), Word(GeCmd::Finish, 0), Word(GeCmd::End, 0),
                Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    // The second FINISH ends the list.
    EXPECT_EQ(trace, Path({{kMain, 6}}));
    EXPECT_EQ(list.signal, GeSignalKind::None);
    EXPECT_EQ(list.state, GeListState::Completed);
    EXPECT_EQ(TakeListSyncWake(), DelayUntil(kRunStart + 10 + 180));
    EXPECT_EQ(TakeListSyncWake(), -1) << "only one wake-up";
}

// With interrupts on, the interrupt's after-handler completes the list; the handler only
// queues the interrupt.
TEST_F(GeCommandHandlersTest, FinishWithInterruptsLeavesCompletionToTheInterrupt) {
    Put(kMain, {Word(GeCmd::Finish, 0x12BEEF), Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.hasContext = true;
    list.contextAddress = 0x08980000;
    Run(list);

    EXPECT_EQ(TakeInterrupt(kMain + 4), DelayUntil(kRunStart + 62));
    EXPECT_TRUE(list.pendingInterrupt);
    EXPECT_EQ(list.signalArgument, 0xBEEF);
    // The engine is done with the list, but the list is not Completed: its state, sync wake-up and
    // context reload wait for the interrupt, and nothing in this test runs that.
    EXPECT_EQ(gpu.executionState, GeExecution::Done);
    EXPECT_EQ(list.state, GeListState::Queued);
    EXPECT_EQ(TakeListSyncWake(), -1);
    EXPECT_TRUE(gpu.Operations().empty()) << "no context reload yet";
}

TEST_F(GeCommandHandlersTest, FinishedListReloadsItsContextWhenTheWholeBlockIsInGuestMemory) {
    constexpr uint32_t kContext = 0x08980000;
    // The saved context: CLUT words naming a valid address, so the block is 1520 bytes.
    geRegisters.cmd[GeCmd::ClutAddr] = Word(GeCmd::ClutAddr, 0x812340);
    geRegisters.cmd[GeCmd::ClutAddrUpper] = Word(GeCmd::ClutAddrUpper, 0x080000);
    geRegisters.cmd[GeCmd::LoadClut] = Word(GeCmd::LoadClut, 0x000010);
    geRegisters.cmd[0x50] = Word(0x50, 0x123456);
    geRegisters.worldMatrix[5] = 2.5f;
    geDerived.offsetAddr = 0x00400000;
    geDerived.vertexAddr = 0x08A00000;
    ASSERT_TRUE(geRegisters.StoreContextToGuest(kContext));
    const GeRegisterFile saved = geRegisters;

    // Cleared between the save and the run, so the values compared below can only have come from
    // the block.
    geRegisters = GeRegisterFile{};
    geDerived = GeDerivedState{};
    Put(kMain, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    list.hasContext = true;
    list.contextAddress = kContext;
    Run(list);

    EXPECT_EQ(list.state, GeListState::Completed);
    EXPECT_EQ(gpu.Operations(), std::vector<std::string>{"ApplyRestoredContext"});
    EXPECT_EQ(geDerived.offsetAddr, 0x00400000u);
    EXPECT_EQ(geDerived.vertexAddr, 0x08A00000u);
    EXPECT_EQ(geRegisters.cmd[0x50], saved.cmd[0x50]);
    EXPECT_EQ(geRegisters.cmd[GeCmd::LoadClut], saved.cmd[GeCmd::LoadClut]);
    EXPECT_EQ(memcmp(geRegisters.worldMatrix, saved.worldMatrix, sizeof(saved.worldMatrix)), 0);

    // A block that would run past the end of RAM is not read at all.
    const uint32_t kShort = kGuestRamBase + GuestRamSize - 1518;
    // The block needs 1520 bytes and kShort leaves 1518, two too few. The bytes copied there are
    // those of a valid context, so the size alone can keep it from being loaded. Register 0x50
    // then stays 0 and the engine is not told of a reload, yet the list still completes.
    ASSERT_TRUE(geRegisters.StoreContextToGuest(kContext));
    memcpy(GetPointerRange(kShort, 1518), GetPointerRange(kContext, 1518), 1518);
    geRegisters.cmd[0x50] = 0;
    gpu.calls.clear();
    trace.clear();
    GeDisplayList &second = NewList();
    second.interruptsEnabled = false;
    second.hasContext = true;
    second.contextAddress = kShort;
    Run(second);
    EXPECT_EQ(second.state, GeListState::Completed);
    EXPECT_TRUE(gpu.Operations().empty());
    EXPECT_EQ(geRegisters.cmd[0x50], 0u);
}

// Kind 0x11 calls the address made of both data halves: 0x0894 and 0x0000 give 0x08940000, with
// neither BASE nor offset added. Unlike CALL it saves the BASE word as well, so the sub may change
// both.
TEST_F(GeCommandHandlersTest, SignalCallAndReturnRestoreOffsetAndBaseAndResumeAfterTheFirstEnd) {
    constexpr uint32_t kSub = 0x08940000;
    Put(kMain, {kBase08, Word(GeCmd::OffsetAddr, 0x000010), Word(GeCmd::Signal, 0x110894), Word(GeCmd::End, 0x0000),
                Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    Put(kSub, {Word(GeCmd::Base, 0), Word(GeCmd::OffsetAddr, 0x000020), Word(GeCmd::Signal, 0x120000),
               Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    EXPECT_EQ(trace, Path({{kMain, 4}, {kSub, 4}, {kMain + 16, 2}}));
    // The saved address is that of the END itself, not of the word after it as with CALL. The
    // return sets pc there, and the usual step of one word resumes the list at kMain + 16.
    EXPECT_EQ(list.stack[0].returnAddress, kMain + 12);
    EXPECT_EQ(list.stack[0].offsetAddress, 0x1000u);
    EXPECT_EQ(list.stack[0].baseWord, kBase08);
    EXPECT_EQ(list.stackDepth, 0);
    EXPECT_EQ(geDerived.offsetAddr, 0x1000u);
    EXPECT_EQ(geRegisters.cmd[GeCmd::Base], kBase08);
    EXPECT_EQ(list.state, GeListState::Completed);
    EXPECT_TRUE(ReportTexts().empty());
}

TEST_F(GeCommandHandlersTest, SignalJumpGoesToTheAddressOfSignalAndEndData) {
    constexpr uint32_t kTarget = 0x08950010;
    Put(kMain, {Word(GeCmd::Signal, 0x100895), Word(GeCmd::End, 0x0010)});
    Put(kTarget, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);

    EXPECT_EQ(trace, Path({{kMain, 2}, {kTarget, 2}}));
    EXPECT_EQ(list.state, GeListState::Completed);
}

TEST_F(GeCommandHandlersTest, BoundingBoxJumpIsTakenOnlyWhenTheTestFailed) {
    constexpr uint32_t kTarget = 0x08960000;
    Put(kMain, {kBase08, Word(GeCmd::BJump, 0x960000), Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    Put(kTarget, {Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "test passed" : "test failed");
        trace.clear();
        GeDisplayList &list = NewList();
        list.interruptsEnabled = false;
        list.bboxResult = inside;
        Run(list);
        EXPECT_EQ(trace, inside ? Path({{kMain, 4}}) : Path({{kMain, 2}, {kTarget, 2}}));
    }
    // A failed test with an illegal target is reported under its own name.
    trace.clear();
    // Only the first two words are replaced. The FINISH and END written earlier still stand at
    // kMain + 8 and end the run after the ignored jump.
    Put(kMain, {Word(GeCmd::Base, 0), Word(GeCmd::BJump, 0x000100)});
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"BJUMP to illegal address 00000100 - ignoring! data=000100"});
}

// A call of a bone-matrix upload (0x2B at the target and at + 44, RET at + 48) is left to the
// engine as a whole; anything else, or a block that leaves guest memory, is an ordinary call.
TEST_F(GeCommandHandlersTest, MatrixCallProbeHandsBoneUploadsToTheEngine) {
    constexpr uint32_t kMatrix = 0x08970000;
    // Writes twelve matrix words and a RET. The parameter becomes the command of the last matrix
    // word, at offset 44, which is one of the two places the probe looks at.
    auto putUpload = [&](uint8_t wordAt44) {
        for (int i = 0; i < 12; ++i)
            WriteGuestU32(Word(i == 11 ? wordAt44 : GeCmd::BoneMatrixData, 0x3F8000 + i), kMatrix + 4 * i);
        WriteGuestU32(Word(GeCmd::Ret, 0), kMatrix + 48);
    };
    Put(kMain, {kBase08, Word(GeCmd::Call, 0x970000), Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});

    putUpload(GeCmd::BoneMatrixData);
    GeDisplayList &list = NewList();
    list.interruptsEnabled = false;
    Run(list);
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"RunMatrixCall", kMatrix, kListId, kMain + 8}}));
    EXPECT_EQ(trace, Path({{kMain, 4}}));
    EXPECT_EQ(list.stack[0].returnAddress, 0u) << "nothing pushed";

    putUpload(GeCmd::BoneMatrixNumber);
    gpu.calls.clear();
    trace.clear();
    GeDisplayList &second = NewList();
    second.interruptsEnabled = false;
    Run(second);
    EXPECT_TRUE(gpu.calls.empty());
    EXPECT_EQ(trace, Path({{kMain, 2}, {kMatrix, 13}, {kMain + 8, 2}}));

    // Two words before the end of RAM: the probe must not look past it.
    constexpr uint32_t kLast = 0x09FFFFF8;
    // The target 0x09FFFFF8 has 8 bytes left before RAM ends at 0x0A000000, so offset 44 lies
    // outside. The first word does look like an upload, which means the range has to be checked
    // before the second look.
    Put(kLast, {Word(GeCmd::BoneMatrixData, 0), Word(GeCmd::Ret, 0)});
    Put(kMain, {Word(GeCmd::Base, 0x090000), Word(GeCmd::Call, 0xFFFFF8)});
    gpu.calls.clear();
    trace.clear();
    test_support::LogCapture log(test_support::Alerts::Silenced);
    GeDisplayList &third = NewList();
    third.interruptsEnabled = false;
    Run(third);
    EXPECT_TRUE(gpu.calls.empty());
    EXPECT_EQ(trace, Path({{kMain, 2}, {kLast, 2}, {kMain + 8, 2}}));
    EXPECT_EQ(log.Count("Invalid address"), 0) << "no read outside guest memory";
}

TEST_F(GeCommandHandlersTest, ReturnErrorsEmptyStackAndInvalidAddress) {
    GeDisplayList &list = NewList();
    // The handlers are called directly here, without Run and its step of one word. So pc is seen
    // as the handler left it, 4 below the return address.
    gpu.currentList = &list;
    gpu.CmdRet(Word(GeCmd::Ret, 0), 0);
    EXPECT_EQ(list.pc, kMain);
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"RET: Stack empty!"});

    // The return address is taken in 28 bits: a mirror comes back as its base address.
    list.stack[0] = {0x48900010, 0x2000, 0};
    list.stackDepth = 1;
    gpu.CmdRet(Word(GeCmd::Ret, 0), 0);
    EXPECT_EQ(list.pc, 0x0890000Cu);
    EXPECT_EQ(geDerived.offsetAddr, 0x2000u);
    EXPECT_EQ(gpu.executionState, GeExecution::Running);

    reports.Clear();
    // A return address of 0 wraps pc to 0xFFFFFFFC, which is not guest memory. The error also sets
    // commandsLeft to 0, so a list processor's loop ends on either condition; the 100 set below
    // makes that drop visible.
    list.stack[0] = {0x00000000, 0, 0};
    list.stackDepth = 1;
    gpu.commandsLeft = 100;
    gpu.CmdRet(Word(GeCmd::Ret, 0), 0);
    EXPECT_EQ(list.pc, 0xFFFFFFFCu) << "pc has moved";
    EXPECT_EQ(gpu.executionState, GeExecution::Error);
    EXPECT_EQ(gpu.commandsLeft, 0);
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"Invalid DL PC fffffffc on return"});

    // A call to an illegal target changes neither the stack nor pc.
    reports.Clear();
    list.pc = kMain;
    geDerived.offsetAddr = 0;
    gpu.CmdCall(Word(GeCmd::Call, 0x000040), 0);
    EXPECT_EQ(list.pc, kMain);
    EXPECT_EQ(list.stackDepth, 0);
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{"CALL to illegal address 00000040 - ignoring! data=000040"});
    gpu.currentList = nullptr;
}

TEST_F(GeCommandHandlersTest, EndAfterAnOrdinaryWordOnlyLogs) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Command 0x22 is neither SIGNAL nor FINISH, so this END has nothing to finish. It still costs
    // its 60 cycles, and the list runs on to the stall address.
    Put(kMain, {Word(0x22, 0xABCDEF), Word(GeCmd::End, 0), Word(0, 0)});
    GeDisplayList &list = NewList();
    list.stallAddress = kMain + 12;
    Run(list);
    EXPECT_EQ(log.Count("Ah, not finished: abcdef"), 1);
    EXPECT_EQ(list.state, GeListState::Queued);
    EXPECT_EQ(gpu.executionState, GeExecution::Running);
    EXPECT_EQ(trace.size(), 3u);
    EXPECT_EQ(gpu.cyclesExecuted, 62);
}

TEST_F(GeCommandHandlersTest, ProgressAccountingFollowsTheStallAddressAndFeedsTheStatistics) {
    GeDisplayList &list = NewList();
    list.stallAddress = kMain + 0x40;
    gpu.currentList = &list;
    gpu.cycleAccountedPc = kMain;
    gpu.cyclesExecuted = 0;
    for (bool statistics : {false, true}) {
        g_Config.bCollectStatistics = statistics;
        gpu.cycleAccountedPc = kMain;
        list.stackDepth = 5;
        // Words up to the first argument are charged, and the list goes on from the second. 0x20
        // bytes are 8 words or 16 cycles; from kMain + 0x30 to the stall at + 0x40 there are 4
        // words left. The cycles count with statistics off too, hence 32 after both rounds.
        gpu.AccountListProgress(kMain + 0x20, kMain + 0x30);
        EXPECT_EQ(gpu.commandsLeft, 4);
        EXPECT_EQ(gpu.cycleAccountedPc, kMain + 0x30);
        EXPECT_EQ(gpuStats.commandsByDepth[3], statistics ? 8u : 0u) << "depth 5 counts as 3";
        EXPECT_EQ(gpuStats.listCycleTotal, statistics ? 16u : 0u);
    }
    EXPECT_EQ(gpu.cyclesExecuted, 32);
    list.stackDepth = 1;
    gpu.AccountListProgress(kMain + 0x34, kMain + 0x34);
    EXPECT_EQ(gpuStats.commandsByDepth[1], 1u);
    // A stall address of 0 means no stall, so the count becomes a very large one. Without a
    // current list there is nothing to run and it becomes 0.
    list.stallAddress = 0;
    gpu.AccountListProgress(kMain + 0x34, kMain + 0x34);
    EXPECT_EQ(gpu.commandsLeft, 0x0FFFFFFF);
    gpu.currentList = nullptr;
    gpu.AccountListProgress(kMain + 0x34, kMain + 0x34);
    EXPECT_EQ(gpu.commandsLeft, 0);
}

TEST_F(GeCommandHandlersTest, OffsetAndVertexAddressBookkeeping) {
    gpu.CmdSetOffsetAddress(Word(GeCmd::OffsetAddr, 0xABCDEF), 0);
    EXPECT_EQ(geDerived.offsetAddr, 0xABCDEF00u);

    struct Case {
        uint32_t vertexType;
        int count;
        uint32_t bytesRead;
        uint32_t vertexAdvance, indexAdvance;
    };
    // Bits 11 and 12 give the index size: 0x0800 one byte, 0x1000 two, 0x1800 four, so 10 vertices
    // move the index address by 10, 20 or 40. An indexed draw leaves the vertex address alone;
    // otherwise that moves by the bytes read.
    const Case cases[] = {
        {0x000000, 10, 120, 120, 0}, {0x800180, 3, 36, 36, 0},  // not indexed, through mode
        {0x000800, 10, 120, 0, 10},  {0x001000, 10, 120, 0, 20}, {0x001800, 10, 120, 0, 40},
    };
    for (const Case &c : cases) {
        geDerived.vertexAddr = 0x08800000;
        geDerived.indexAddr = 0x08810000;
        gpu.SkipConsumedVertices(c.vertexType, c.count, c.bytesRead);
        EXPECT_EQ(geDerived.vertexAddr, 0x08800000 + c.vertexAdvance) << std::hex << c.vertexType;
        EXPECT_EQ(geDerived.indexAddr, 0x08810000 + c.indexAdvance) << std::hex << c.vertexType;
    }
}

}  // namespace
