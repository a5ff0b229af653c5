/*
 * Samples the pad state set by the host into a ring that guest threads read, peek at or wait on.
 * The host's setters change only currentSample; __CtrlSampleNow copies it into the ring and
 * updates the button latch, either at each vblank or from a timer when the guest has chosen a
 * sampling cycle. A read that copies nothing puts its thread on waitingThreads, and the next
 * sample wakes the first one still waiting. ctrlLock guards the host-written state, so it must not
 * be held when a function that takes it is called. __CtrlStartup has to run first, since it
 * registers the timer event and the vblank listener.
 */
#include "Core/HLE/sceCtrl.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

// Must stay a power of two, because positions wrap with the mask. Equal positions mean an empty
// ring, so at most 63 samples can be unread.
constexpr uint32_t kRingSize = 64;
constexpr uint32_t kRingMask = kRingSize - 1;
// Stored as the wait id of a blocked thread, so the wake-up knows whether that reader wants its
// button bits inverted.
constexpr uint32_t kWaitPositive = 1;
constexpr uint32_t kWaitNegative = 2;
constexpr int kBufferCallCycles = 330;
// Rapid fire keeps the direction pad and drops everything else.
constexpr uint32_t kRapidFireKept = 0xF0;

constexpr uint32_t kErrorInvalidMode = 0x80000107;
constexpr uint32_t kErrorInvalidValue = 0x800001FE;
constexpr uint32_t kErrorInvalidSize = 0x80000104;
constexpr uint32_t kErrorInvalidPointer = 0x80000023;

// Shared with the host's writer.
std::mutex ctrlLock;
CtrlSample currentSample;
bool rapidFire = false;

// Written under the lock while sampling; the guest's calls use them without it on the same thread.
CtrlSample ring[kRingSize];
// writePos is the slot the next sample goes to; readPos is the oldest unread one.
uint32_t writePos = 1;
uint32_t readPos = 0;
CtrlButtonLatch latch;
// Samples taken since the latch was last read and cleared.
uint32_t latchCounter = 0;
uint32_t previousButtons = 0;
// Gathers the same press edges as latch.make but is cleared separately, so taking these does not
// disturb what the guest sees in its latch.
uint32_t newlyPressed = 0;

bool analogMode = false;
// 0 means one sample per vblank; any other value is the timer period in microseconds.
int32_t samplingCycleUs = 0;
int32_t idleCancelReset = -1;
int32_t idleCancelBack = -1;
uint32_t rapidFireVblanks = 0;
std::vector<SceUID> waitingThreads;
int sampleTimerEvent = -1;

int64_t SamplingCycleTicks() {
    return CoreTiming::UsToCycles(samplingCycleUs);
}

// A single sample for a blocked reader: 1 when copied, 0 when the buffer is not guest memory.
uint32_t ReadOneSample(uint32_t address, bool negative) {
    if (!IsValidGuestRange(address, sizeof(CtrlSample)))
        return 0;
    // Works on a copy, so inverting the buttons leaves the ring intact for later peeks. There is
    // no test for an empty ring here: callers choose the position and count.
    CtrlSample sample = ring[readPos];
    if (negative)
        sample.buttons = ~sample.buttons;
    memcpy(GetPointerRange(address, sizeof(CtrlSample)), &sample, sizeof(sample));
    readPos = (readPos + 1) & kRingMask;
    return 1;
}

// Copies up to count samples from the read position into consecutive slots; invalid slots are
// skipped without using up a sample.
uint32_t CopySamples(uint32_t buffer, uint32_t count, bool negative) {
    uint32_t copied = 0;
    for (uint32_t i = 0; i < count; i++)
        copied += ReadOneSample(buffer + i * static_cast<uint32_t>(sizeof(CtrlSample)), negative);
    return copied;
}

// A thread that left its wait keeps the wait type and id in its record, so its status decides.
bool WaitsForSamples(SceUID threadId) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    // The null test comes first because a thread may have been deleted while its id was still
    // queued.
    return thread && thread->HasStatus(kThreadWaiting) &&
           thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Control) &&
           (thread->nt.waitId == kWaitPositive || thread->nt.waitId == kWaitNegative);
}

void SampleTimer(uint64_t userdata, int cyclesLate) {
    (void)userdata;
    if (samplingCycleUs <= 0) {
        // Requeueing at zero would spin the scheduler; vblank sampling takes over.
        SYS_ASSERT_MSG(Ctrl, samplingCycleUs > 0, "Ctrl: sampling cycle should be > 0");
        return;
    }
    // Subtracting the lateness keeps the period from drifting: with a period of 1000 cycles and a
    // call 30 late, the next one is due in 970.
    CoreTiming::QueueEvent(SamplingCycleTicks() - cyclesLate, sampleTimerEvent, 0);
    __CtrlSampleAndWake();
}

// Vblanks are counted even while the timer does the sampling, because rapid fire takes its rhythm
// from them.
void CtrlVblank() {
    rapidFireVblanks++;
    if (samplingCycleUs == 0)
        __CtrlSampleAndWake();
}

uint32_t sceCtrlSetSamplingMode(uint32_t mode) {
    if (mode > 1)
        return kErrorInvalidMode;
    const uint32_t previous = analogMode ? 1 : 0;
    analogMode = mode == 1;
    return previous;
}

// Accepts 0 or 5555 to 20000 microseconds and returns the previous cycle. Setting 0 hands sampling
// back to the vblank listener.
uint32_t sceCtrlSetSamplingCycle(uint32_t cycleUs) {
    if ((cycleUs > 0 && cycleUs < 5555) || cycleUs > 20000) {
        WARN_LOG(Ctrl, "SCE_KERNEL_ERROR_INVALID_VALUE=sceCtrlSetSamplingCycle(%u)", cycleUs);
        return kErrorInvalidValue;
    }
    const uint32_t previous = static_cast<uint32_t>(samplingCycleUs);
    samplingCycleUs = static_cast<int32_t>(cycleUs);
    // A nonzero previous cycle means a timer event may be queued. It is cancelled before the new
    // one is added, otherwise two timers would sample side by side.
    if (previous != 0)
        CoreTiming::CancelEvent(sampleTimerEvent, 0);
    if (cycleUs != 0)
        CoreTiming::QueueEvent(SamplingCycleTicks(), sampleTimerEvent, 0);
    return previous;
}

int sceCtrlGetSamplingCycle(uint32_t cyclePtr) {
    if (IsValidGuestRange(cyclePtr, 4))
        WriteGuestU32(static_cast<uint32_t>(samplingCycleUs), cyclePtr);
    return 0;
}

int sceCtrlGetSamplingMode(uint32_t modePtr) {
    if (IsValidGuestRange(modePtr, 4))
        WriteGuestU32(analogMode ? 1 : 0, modePtr);
    return 0;
}

// Returns the newest samples, up to count, and marks everything as read. When nothing is copied,
// because the ring is empty, count is 0 or the slots are invalid, the thread waits for one sample.
int ReadBuffer(uint32_t buffer, uint32_t count, bool negative) {
    ChargeCycles(kBufferCallCycles);
    if (count >= kRingSize + 1)
        return static_cast<int>(kErrorInvalidSize);
    if (!__KernelDispatchAllowed())
        return static_cast<int>(kErrorDispatchSuspended);
    if (__InInterruptContext())
        return static_cast<int>(kErrorInInterrupt);

    // The masked difference holds across the wrap: write 2 and read 60 give 6 unread. Moving
    // readPos back from the write position drops the older ones: with write 10, read 2 and count
    // 3, slots 7, 8 and 9 are copied.
    const uint32_t available = std::min(count, (writePos - readPos) & kRingMask);
    readPos = (writePos - available) & kRingMask;
    const uint32_t copied = CopySamples(buffer, available, negative);
    if (copied != 0)
        return static_cast<int>(copied);
    waitingThreads.push_back(__KernelCurrentThreadId());
    // The buffer address travels as the wait value, and __CtrlSampleAndWake fetches it from there
    // to fill the buffer.
    __KernelEnterWait(ThreadWaitKind::Control, negative ? kWaitNegative : kWaitPositive, buffer, 0, false,
                      "ctrl buffer waited");
    return 0;
}

int sceCtrlReadBufferPositive(uint32_t buffer, uint32_t count) { return ReadBuffer(buffer, count, false); }
int sceCtrlReadBufferNegative(uint32_t buffer, uint32_t count) { return ReadBuffer(buffer, count, true); }

// Looks back over the last count slots whether they were read before or not, and never waits. A
// count of 64 wraps to writePos itself and so covers the ring from its oldest slot.
int PeekBuffer(uint32_t buffer, uint32_t count, bool negative) {
    ChargeCycles(kBufferCallCycles);
    if (count > kRingSize)
        return static_cast<int>(kErrorInvalidSize);
    // CopySamples advances readPos, so it is borrowed for the copy and put back; unread samples
    // stay unread.
    const uint32_t savedReadPos = readPos;
    readPos = (writePos - count) & kRingMask;
    const uint32_t copied = CopySamples(buffer, count, negative);
    readPos = savedReadPos;
    return static_cast<int>(copied);
}

int sceCtrlPeekBufferPositive(uint32_t buffer, uint32_t count) { return PeekBuffer(buffer, count, false); }
int sceCtrlPeekBufferNegative(uint32_t buffer, uint32_t count) { return PeekBuffer(buffer, count, true); }

void CopyLatchOut(uint32_t latchPtr) {
    if (!IsValidGuestRange(latchPtr, sizeof(CtrlButtonLatch)))
        return;
    memcpy(GetPointerRange(latchPtr, sizeof(CtrlButtonLatch)), &latch, sizeof(latch));
    CheckMemoryWatches(latchPtr, true, sizeof(CtrlButtonLatch), CurrentCpuState->pc);
}

uint32_t sceCtrlPeekLatch(uint32_t latchPtr) {
    CopyLatchOut(latchPtr);
    return latchCounter;
}

// Hands out what has gathered since the last read and starts a new interval. The reset happens
// even when the pointer is invalid and nothing was copied.
uint32_t sceCtrlReadLatch(uint32_t latchPtr) {
    CopyLatchOut(latchPtr);
    const uint32_t counted = latchCounter;
    latch = CtrlButtonLatch{};
    latchCounter = 0;
    return counted;
}

// Accepts -1 to 128 for each. The two values are kept for the getter and for saved states;
// sampling does not consult them.
int sceCtrlSetIdleCancelThreshold(int reset, int back) {
    if (reset < -1 || reset > 128 || back < -1 || back > 128)
        return static_cast<int>(kErrorInvalidValue);
    idleCancelReset = reset;
    idleCancelBack = back;
    return 0;
}

int sceCtrlGetIdleCancelThreshold(uint32_t resetPtr, uint32_t backPtr) {
    // Both pointers are tested before either is written, so an error leaves guest memory
    // unchanged. A pointer of 0 means that value is not wanted.
    if ((resetPtr != 0 && !IsValidGuestRange(resetPtr, 4)) || (backPtr != 0 && !IsValidGuestRange(backPtr, 4)))
        return static_cast<int>(kErrorInvalidPointer);
    if (resetPtr != 0)
        WriteGuestU32(static_cast<uint32_t>(idleCancelReset), resetPtr);
    if (backPtr != 0)
        WriteGuestU32(static_cast<uint32_t>(idleCancelBack), backPtr);
    return 0;
}

const HLETableEntry kSceCtrlTable[] = {
    {0x3E65A0EA, nullptr, "sceCtrlInit", '?', "", 0, 0},
    {0x1F4011E6, WrapHle<&sceCtrlSetSamplingMode>, "sceCtrlSetSamplingMode", 'x', "x", 0, 0},
    {0x6A2774F3, WrapHle<&sceCtrlSetSamplingCycle>, "sceCtrlSetSamplingCycle", 'x', "x", 0, 0},
    {0x02BAAD91, WrapHle<&sceCtrlGetSamplingCycle>, "sceCtrlGetSamplingCycle", 'i', "x", 0, 0},
    {0xDA6B76A1, WrapHle<&sceCtrlGetSamplingMode>, "sceCtrlGetSamplingMode", 'i', "x", 0, 0},
    {0x1F803938, WrapHle<&sceCtrlReadBufferPositive>, "sceCtrlReadBufferPositive", 'i', "xx", 0, 0},
    {0x3A622550, WrapHle<&sceCtrlPeekBufferPositive>, "sceCtrlPeekBufferPositive", 'i', "xx", 0, 0},
    {0xC152080A, WrapHle<&sceCtrlPeekBufferNegative>, "sceCtrlPeekBufferNegative", 'i', "xx", 0, 0},
    {0x60B81F86, WrapHle<&sceCtrlReadBufferNegative>, "sceCtrlReadBufferNegative", 'i', "xx", 0, 0},
    {0xB1D0E5CD, WrapHle<&sceCtrlPeekLatch>, "sceCtrlPeekLatch", 'x', "x", 0, 0},
    {0x0B588501, WrapHle<&sceCtrlReadLatch>, "sceCtrlReadLatch", 'x', "x", 0, 0},
    {0x348D99D4, nullptr, "sceCtrlSetSuspendingExtraSamples", '?', "", 0, 0},
    {0xAF5960F3, nullptr, "sceCtrlGetSuspendingExtraSamples", '?', "", 0, 0},
    {0xA68FD260, nullptr, "sceCtrlClearRapidFire", '?', "", 0, 0},
    {0x6841BE1A, nullptr, "sceCtrlSetRapidFire", '?', "", 0, 0},
    {0xA7144800, WrapHle<&sceCtrlSetIdleCancelThreshold>, "sceCtrlSetIdleCancelThreshold", 'i', "ii", 0, 0},
    {0x687660FA, WrapHle<&sceCtrlGetIdleCancelThreshold>, "sceCtrlGetIdleCancelThreshold", 'i', "xx", 0, 0},
};

}  // namespace

// Gives the host's live state, which may be newer than the last sample and has no rapid fire
// applied.
uint32_t __CtrlCurrentButtons() {
    std::lock_guard<std::mutex> guard(ctrlLock);
    return currentSample.buttons;
}

uint32_t __CtrlTakePressedButtons() {
    std::lock_guard<std::mutex> guard(ctrlLock);
    const uint32_t pressed = newlyPressed;
    newlyPressed = 0;
    return pressed;
}

void __CtrlSampleNow() {
    std::lock_guard<std::mutex> guard(ctrlLock);
    CtrlSample &stored = ring[writePos];
    stored = currentSample;
    uint32_t buttons = stored.buttons;
    // In vblanks 0 to 4 of every ten the other buttons are dropped, and in 5 to 9 they pass, so a
    // held button appears to be pressed again and again.
    if (rapidFire && rapidFireVblanks % 10 < 5) {
        buttons &= kRapidFireKept;
        stored.buttons = buttons;
    }

    // Edges are taken from the buttons after rapid fire, so its repeats show up as real presses.
    // With 0x3 before and 0x6 now, make gains 0x4, brk gains 0x1 and press gains 0x6. The bits add
    // up until the latch is read.
    latch.make |= buttons & ~previousButtons;
    latch.brk |= previousButtons & ~buttons;
    latch.press |= buttons;
    latch.release |= ~buttons;
    newlyPressed |= buttons & ~previousButtons;
    latchCounter++;
    previousButtons = buttons;

    // Only the low 32 bits are kept, so the microsecond count wraps after about 71 minutes.
    stored.timestamp = static_cast<uint32_t>(CoreTiming::ElapsedMicros());
    // Only the stored sample is centred. currentSample keeps the real axes, so they appear with
    // the first sample after analog mode is turned on.
    if (!analogMode)
        memset(stored.axes, kCtrlAxisCentre, sizeof(stored.axes));

    writePos = (writePos + 1) & kRingMask;
    // When the ring is full the oldest unread sample is given up; without this step equal
    // positions would make a full ring look empty.
    if (writePos == readPos)
        readPos = (readPos + 1) & kRingMask;
}

void __CtrlSampleAndWake() {
    __CtrlSampleNow();
    // __CtrlSampleNow has released the lock by now. Ids of threads that no longer wait here are
    // discarded, and one real waiter is served per sample; the rest stay queued in order of
    // arrival.
    while (!waitingThreads.empty() && readPos != writePos) {
        const SceUID threadId = waitingThreads.front();
        waitingThreads.erase(waitingThreads.begin());
        if (!WaitsForSamples(threadId))
            continue;
        uint32_t error = 0;
        const bool negative = __KernelGetWaitID(threadId, ThreadWaitKind::Control, error) == kWaitNegative;
        const uint32_t buffer = __KernelGetWaitValue(threadId, error);
        __KernelResumeThreadFromWait(threadId, ReadOneSample(buffer, negative));
        __KernelRunScheduler("ctrl buffers updated");
        break;
    }
}

// Replaces the whole button mask. Edges are found only when sampling, so a press and release
// between two samples leaves no trace.
void __CtrlHostSetButtons(uint32_t held) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    currentSample.buttons = held;
}

void __CtrlHostSetAxes(uint8_t x, uint8_t y, uint8_t extra0, uint8_t extra1) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    currentSample.axes[0] = x;
    currentSample.axes[1] = y;
    currentSample.axes[2] = extra0;
    currentSample.axes[3] = extra1;
}

void __CtrlHostSetRapidFire(bool on) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    rapidFire = on;
}

void __CtrlStartup() {
    sampleTimerEvent = CoreTiming::AddEventType("CtrlSampleTimer", SampleTimer);
    __DisplayAddVblankListener(CtrlVblank);
    idleCancelReset = -1;
    idleCancelBack = -1;
    samplingCycleUs = 0;
    rapidFireVblanks = 0;
    waitingThreads.clear();

    std::lock_guard<std::mutex> guard(ctrlLock);
    // One sample counts as unread from the start, so the first read returns the idle state at once
    // and does not block.
    writePos = 1;
    readPos = 0;
    currentSample = CtrlSample{};
    memset(currentSample.axes, kCtrlAxisCentre, sizeof(currentSample.axes));
    latch = CtrlButtonLatch{};
    // No button is held at the start, so every bit counts as released.
    latch.release = 0xFFFFFFFF;
    latchCounter = 0;
    previousButtons = 0;
    newlyPressed = 0;
    analogMode = false;
    rapidFire = false;
    // Runs after the axes are centred, so peeking at slots that were never sampled shows an idle
    // pad.
    std::fill(std::begin(ring), std::end(ring), currentSample);
}

void __CtrlTeardown() {
    waitingThreads.clear();
}

// The order and sizes of the transfers are the saved layout, so changing them affects existing
// states. sampleTimerEvent is left out and keeps the id that __CtrlStartup obtained.
void __CtrlSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceCtrl", 1);
    if (!section)
        return;
    std::lock_guard<std::mutex> guard(ctrlLock);
    p.Transfer(&currentSample, sizeof(currentSample));
    p.Transfer(ring, sizeof(ring));
    uint32_t positions[2] = {writePos, readPos};
    p.Transfer(positions, sizeof(positions));
    // Masking the loaded positions keeps them valid ring indexes whatever the state contained;
    // when saving it changes nothing.
    writePos = positions[0] & kRingMask;
    readPos = positions[1] & kRingMask;
    p.Transfer(&latch, sizeof(latch));
    p.Transfer(&latchCounter, sizeof(latchCounter));
    p.Transfer(&previousButtons, sizeof(previousButtons));
    p.Transfer(&newlyPressed, sizeof(newlyPressed));
    uint8_t flags[2] = {static_cast<uint8_t>(analogMode ? 1 : 0), static_cast<uint8_t>(rapidFire ? 1 : 0)};
    p.Transfer(flags, sizeof(flags));
    analogMode = flags[0] != 0;
    rapidFire = flags[1] != 0;
    p.Transfer(&samplingCycleUs, sizeof(samplingCycleUs));
    p.Transfer(&idleCancelReset, sizeof(idleCancelReset));
    p.Transfer(&idleCancelBack, sizeof(idleCancelBack));
    p.Transfer(&rapidFireVblanks, sizeof(rapidFireVblanks));
    p.TransferIdVector(waitingThreads);
}

void RegisterHleTable_sceCtrl() {
    RegisterModuleTable("sceCtrl", sizeof(kSceCtrlTable) / sizeof(kSceCtrlTable[0]), kSceCtrlTable);
}

// Both module names get the same table, so calls through either one share the ring, the latch and
// the settings.
void RegisterHleTable_sceCtrl_driver() {
    RegisterModuleTable("sceCtrl_driver", sizeof(kSceCtrlTable) / sizeof(kSceCtrlTable[0]), kSceCtrlTable);
}
