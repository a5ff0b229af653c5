// Save states of the thread manager's objects: every kind saved, loaded into a fresh object and
// verified byte for byte, and the thread sections of older versions converted on load.

#include <cstring>
#include <string>
#include <vector>

#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The object is walked twice, first to measure and then to write into a buffer of exactly that
// size. Both walks must transfer the same fields, or the buffer would not fit the data.
template <typename Object>
Bytes Save(Object &object) {
    StateStream measure(StateStreamMode::Measure);
    object.SerializeState(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    object.SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

// The bytes are taken by value because the stream wants a writable pointer, and the caller's copy
// has to stay as it was for later comparisons. The final position must equal the size: a loader
// that skips a field or stops early fails here.
template <typename Object>
void LoadState(Object &object, Bytes bytes) {
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    object.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
}

// Verify reports every differing byte as a failed assertion.
template <typename Object>
void ExpectVerifies(Object &object, Bytes bytes, test_support::LogCapture &capture) {
    // Failures are recognised by a message in the log, so messages from earlier steps have to be
    // removed first.
    capture.Clear();
    StateStream verify(bytes.data(), bytes.size(), StateStreamMode::Verify);
    object.SerializeState(verify);
    EXPECT_FALSE(capture.Contains("Savestate verification failure"));
}

// The tests share two helpers: Fill gives a thread values that can be told apart, and OldSection
// writes such a thread in the form of a chosen section version.
class KernelStateTest : public kernel_test::KernelTest {
protected:
    // A thread with something in every field.
    static void Fill(Thread &t) {
        t.nt.size = 104;
        strcpy(t.nt.name, "filled");
        t.nt.attr = 0x800040FF;
        t.nt.status = kThreadWaiting;
        t.nt.entry = 0x08804000;
        t.nt.initialStack = 0x09000000;
        t.nt.stackSize = 0x4000;
        t.nt.currentPriority = 40;
        t.nt.waitType = 9;
        t.nt.waitId = 0x123;
        t.nt.runForClocks = 0x1122334455667788ULL;
        t.nt.numReleases = 3;
        t.waitValue = 0xAAAA;
        t.timeoutPtr = 0x08A00000;
        t.moduleId = 7;
        t.isProcessingCallbacks = true;
        t.currentMipsCallId = 5;
        t.currentCallbackId = 0x130;
        // Each register bank counts up from its own base, so a value that lands in the wrong
        // register or bank shows where it came from.
        for (uint32_t i = 0; i < 32; i++) {
            t.context.r[i] = 0x100 + i;
            t.context.f[i] = 0x200 + i;
        }
        // The value is 1000 plus the index, which the conversion test relies on: reading 1032
        // means that the register came from position 32.
        for (uint32_t i = 0; i < 128; i++)
            t.context.v[i] = 1000 + i;
        for (uint32_t i = 0; i < 16; i++)
            t.context.vfpuCtrl[i] = 0x300 + i;
        t.context.pc = 0x08804010;
        // These five words all differ, so that a swap or a shift among them can be seen after
        // loading.
        t.context.lo = 0x10;
        t.context.hi = 0x20;
        t.context.fcr31 = 0x30;
        t.context.fpcond = 0x40;
        t.context.nextPC = 0x50;
        t.callbacks = {0x130, 0x131};
        t.pendingMipsCalls = {9, 10, 11};
        t.pushedStacks = {{0x09000000, 0x09004000}};
        t.currentStack = {0x09100000, 0x09101000};
        t.waitingThreads = {0x140, 0x141};
        t.pausedWaits = {{0x150, 12345}, {0x151, 0}};
    }

    // The section as an older version wrote it: the same fields, without the waiting list and
    // paused waits before version 2.
    static Bytes OldSection(Thread &t, int version) {
        // One function does both the measuring and the saving pass, so the two cannot disagree
        // about the size.
        auto write = [&](StateStream &p) {
            // The section carries the requested version, and the loader chooses its conversions by
            // it. The fields themselves are written as they are in memory, so every conversion
            // appears as a value that has moved.
            auto s = p.BeginSection("Thread", version);
            p.Transfer(&t.nt, sizeof(t.nt));
            p.Transfer(&t.waitValue, 4);
            p.Transfer(&t.timeoutPtr, 4);
            p.Transfer(&t.moduleId, 4);
            p.Transfer(&t.isProcessingCallbacks, 1);
            p.Transfer(&t.currentMipsCallId, 4);
            p.Transfer(&t.currentCallbackId, 4);
            p.Transfer(&t.context, sizeof(t.context));
            p.TransferIdVector(t.callbacks);
            // A list is stored as a 4-byte count followed by its elements. The same variable is
            // used again for the stack list, whose elements are 8 bytes each, a start and an end.
            uint32_t count = static_cast<uint32_t>(t.pendingMipsCalls.size());
            p.Transfer(&count, 4);
            for (uint32_t &id : t.pendingMipsCalls)
                p.Transfer(&id, 4);
            count = static_cast<uint32_t>(t.pushedStacks.size());
            p.Transfer(&count, 4);
            for (StackRange &range : t.pushedStacks)
                p.Transfer(&range, 8);
            p.Transfer(&t.currentStack, 8);
            if (version >= 2) {
                p.TransferIdVector(t.waitingThreads);
                p.TransferDeadlineMap(t.pausedWaits);
            }
        };
        StateStream measure(StateStreamMode::Measure);
        write(measure);
        Bytes bytes(measure.Position());
        StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
        write(save);
        return bytes;
    }
};

TEST_F(KernelStateTest, AThreadSavesLoadsIntoAFreshObjectAndVerifies) {
    Thread original;
    Fill(original);
    const Bytes bytes = Save(original);
    Thread loaded;
    LoadState(loaded, bytes);
    // The two plain blocks are compared as raw memory, which covers fields that are not checked by
    // name. The lists and single values need their own checks below.
    EXPECT_EQ(memcmp(&loaded.nt, &original.nt, sizeof(original.nt)), 0);
    EXPECT_EQ(memcmp(&loaded.context, &original.context, sizeof(original.context)), 0);
    EXPECT_EQ(loaded.waitValue, 0xAAAAu);
    EXPECT_EQ(loaded.timeoutPtr, 0x08A00000u);
    EXPECT_EQ(loaded.moduleId, 7);
    EXPECT_TRUE(loaded.isProcessingCallbacks);
    EXPECT_EQ(loaded.currentMipsCallId, 5u);
    EXPECT_EQ(loaded.currentCallbackId, 0x130);
    EXPECT_EQ(loaded.callbacks, original.callbacks);
    EXPECT_EQ(loaded.pendingMipsCalls, original.pendingMipsCalls);
    ASSERT_EQ(loaded.pushedStacks.size(), 1u);
    EXPECT_EQ(loaded.pushedStacks[0].end, 0x09004000u);
    EXPECT_EQ(loaded.currentStack.start, 0x09100000u);
    EXPECT_EQ(loaded.waitingThreads, original.waitingThreads);
    EXPECT_EQ(loaded.pausedWaits, original.pausedWaits);
    ExpectVerifies(loaded, bytes, *log_);
    // Saving the loaded thread must give the same bytes again, so nothing in the section was lost
    // or changed on the way in.
    EXPECT_EQ(Save(loaded), bytes);

    // A changed field fails verification.
    loaded.nt.numReleases++;
    // The message is expected this time, so older ones are cleared to make sure that it comes from
    // the changed field.
    log_->Clear();
    // The saved bytes are const here, while the stream takes a writable pointer.
    Bytes copy = bytes;
    StateStream verify(copy.data(), copy.size(), StateStreamMode::Verify);
    loaded.SerializeState(verify);
    EXPECT_TRUE(log_->Contains("Savestate verification failure"));
}

TEST_F(KernelStateTest, OlderThreadSectionsAreConvertedOnLoad) {
    Thread original;
    Fill(original);
    // Each flag names one difference that the loader has to make up for when it meets a section of
    // that version.
    struct Case {
        int version;
        bool vfpuByNumber;
        bool fpuFromSixthWord;
        bool loHiSwapped;
        bool waitLists;
    };
    // The differences add up with age. Version 5 needs none of them, 4 swaps lo and hi, 3 also
    // reorders the vector registers, 2 also changes the FPU words, and 1 lacks the two wait lists.
    const Case cases[] = {
        {5, false, false, false, true},
        {4, false, false, true, true},
        {3, true, false, true, true},
        {2, true, true, true, true},
        {1, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Thread loaded;
        LoadState(loaded, OldSection(original, c.version));
        // Register number i = 32k + 4m + j is kept at 16m + 4j + k.
        EXPECT_EQ(loaded.context.v[4], c.vfpuByNumber ? 1001u : 1004u);
        // Position 1 has m = 0, j = 0 and k = 1, so it takes register 32, saved as 1032. Position
        // 4 above has j = 1 and the rest 0, so it takes register 1, saved as 1001.
        EXPECT_EQ(loaded.context.v[1], c.vfpuByNumber ? 1032u : 1001u);
        // The last register keeps its place in both orders: k = 3, m = 7 and j = 3 give 96 + 28 +
        // 3 = 127 and also 112 + 12 + 3 = 127.
        EXPECT_EQ(loaded.context.v[127], 1127u);
        // Up to version 2 both FPU words are loaded with 0x50, the value that Fill put into
        // nextPC. Later versions keep their own 0x30 and 0x40.
        EXPECT_EQ(loaded.context.fcr31, c.fpuFromSixthWord ? 0x50u : 0x30u);
        EXPECT_EQ(loaded.context.fpcond, c.fpuFromSixthWord ? 0x50u : 0x40u);
        EXPECT_EQ(loaded.context.lo, c.loHiSwapped ? 0x20u : 0x10u);
        EXPECT_EQ(loaded.context.hi, c.loHiSwapped ? 0x10u : 0x20u);
        EXPECT_EQ(loaded.waitingThreads.size(), c.waitLists ? 2u : 0u);
        EXPECT_EQ(loaded.pausedWaits.size(), c.waitLists ? 2u : 0u);
        // These fields follow the register block in the section, so correct values show that the
        // conversion did not shift the reading position.
        EXPECT_EQ(loaded.pendingMipsCalls, original.pendingMipsCalls);
        EXPECT_EQ(loaded.currentStack.end, 0x09101000u);
    }
}

TEST_F(KernelStateTest, CallbacksAndActionsSaveLoadAndVerify) {
    Callback cb;
    cb.nc.size = 56;
    strcpy(cb.nc.name, "cb");
    cb.nc.threadId = 0x112;
    cb.nc.entrypoint = 0x08804000;
    cb.nc.commonArgument = 0x55;
    cb.nc.notifyCount = 2;
    cb.nc.notifyArg = 9;
    cb.savedPc = 1;
    cb.savedRa = 2;
    cb.savedV0 = 3;
    cb.savedV1 = 4;
    const Bytes cbBytes = Save(cb);
    Callback cbLoaded;
    LoadState(cbLoaded, cbBytes);
    // The native part is compared as one block; the saved registers lie outside it, and the last
    // of them is checked on its own.
    EXPECT_EQ(memcmp(&cbLoaded.nc, &cb.nc, sizeof(cb.nc)), 0);
    EXPECT_EQ(cbLoaded.savedV1, 4u);
    ExpectVerifies(cbLoaded, cbBytes, *log_);

    // The after-call action with a chained callback action, made through the factories that the
    // threading start-up registered.
    MipsCallAction *made = __KernelMakeAction(0);
    ASSERT_NE(made, nullptr);
    // The factory hands back the base type, so the cast depends on number 0 being registered for
    // this class. The unique_ptr takes over the deletion.
    std::unique_ptr<ActionAfterMipsCall> action(static_cast<ActionAfterMipsCall *>(made));
    action->threadId = 0x112;
    action->status = kThreadWaiting;
    action->waitType = 1;
    action->waitId = 0;
    action->waitValue = 0x77;
    action->timeoutPtr = 0x08A00010;
    action->isProcessingCallbacks = true;
    action->currentCallbackId = 0x130;
    // Number 1 is the callback action. It is attached below, so that saving the outer action has
    // to write the inner one as well.
    ActionAfterCallback *chained = static_cast<ActionAfterCallback *>(__KernelMakeAction(1));
    ASSERT_NE(chained, nullptr);
    chained->cbId = 0x131;
    action->chainedAction = chained;
    const Bytes bytes = Save(*action);

    // The target starts without the chained action, so loading has to create that object itself.
    ActionAfterMipsCall loaded;
    LoadState(loaded, bytes);
    EXPECT_EQ(loaded.threadId, 0x112);
    EXPECT_EQ(loaded.status, static_cast<uint32_t>(kThreadWaiting));
    EXPECT_EQ(loaded.waitType, 1u);
    EXPECT_EQ(loaded.waitValue, 0x77u);
    EXPECT_EQ(loaded.timeoutPtr, 0x08A00010u);
    EXPECT_TRUE(loaded.isProcessingCallbacks);
    EXPECT_EQ(loaded.currentCallbackId, 0x130);
    ASSERT_NE(loaded.chainedAction, nullptr);
    // The type number is what tells the loader which class to make. It is checked first because
    // the cast in the next line assumes it.
    EXPECT_EQ(loaded.chainedAction->actionTypeId, 1);
    EXPECT_EQ(static_cast<ActionAfterCallback *>(loaded.chainedAction)->cbId, 0x131);
    ExpectVerifies(loaded, bytes, *log_);
    EXPECT_EQ(Save(loaded), bytes);

    ActionAfterCallback alone;
    alone.cbId = 0x132;
    const Bytes aloneBytes = Save(alone);
    // Two callback actions must take the same space, whether made directly or by the factory and
    // whether chained or not, since they hold the same fields.
    EXPECT_EQ(aloneBytes.size(), Save(*chained).size());
    ActionAfterCallback aloneLoaded;
    LoadState(aloneLoaded, aloneBytes);
    EXPECT_EQ(aloneLoaded.cbId, 0x132);
    ExpectVerifies(aloneLoaded, aloneBytes, *log_);
}

}  // namespace
