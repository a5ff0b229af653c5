/*
 * Emulates display timing: two CoreTiming events, EnterVblank and LeaveVblank, queue each other
 * and drive the frame. Entering a vblank wakes waiting guest threads, raises the interrupt,
 * applies a latched frame buffer, and then either flips, with host-time pacing and frame skipping,
 * or paces an idle vblank. The guest calls work on the shared state below, and the wait calls add
 * to the list that EnterVblank counts down. __DisplayStartup has to run first, since it registers
 * the event types, queues the first vblank and installs the wait handlers.
 */
#include "Core/HLE/sceDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// The field order matters: the brace initialisers rely on top, format, stride, and save states
// copy the struct as raw bytes. SetScanoutBuffer takes stride before format.
struct DisplayFrameBuffer {
    uint32_t topAddress;
    uint32_t pixelFormat;
    uint32_t stride;
};

// A blocked thread and the vblank starts it still has to see. The count must be at least 1,
// because EnterVblank decrements before testing for zero and 0 would wrap.
struct VblankWaiter {
    SceUID threadId;
    uint32_t vblanksLeft;
};

constexpr uint32_t kErrorInvalidSize = 0x80000104;
constexpr uint32_t kErrorInvalidMode = 0x80000107;
constexpr uint32_t kErrorInvalidValue = 0x800001FE;
constexpr int kVblankInterrupt = 30;
constexpr int kLinesPerFrame = 286;
constexpr int kFpsRingSize = 120;
// The two parts of a frame add up to kFrameMs: 0.7315 + 15.951833 = 16.683333 ms, or 1001 / 60.
// Change one and the other must follow, or the events drift from the frame length that
// __DisplayWaitVblanks assumes.
constexpr double kVblankMs = 0.7315;
constexpr double kAfterVblankMs = 15.951833333333333;
constexpr double kFrameMs = 1001.0 / 60.0;

// Real time in seconds since the object was built. A steady clock does not jump when the system
// time is set, which the wait loops depend on.
class HostClock : public DisplayClock {
public:
    double Now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void SleepMs(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

HostClock hostClock;
DisplayClock *pacingClock = &hostClock;

// Saved state, in save order.
DisplayFrameBuffer currentFrameBuffer;
DisplayFrameBuffer latchedFrameBuffer;
// Set by a synced sceDisplaySetFrameBuf and cleared when EnterVblank applies the record, which
// keeps its contents afterwards.
bool latchedPending;
uint32_t displayMode;
uint32_t displayWidth;
uint32_t displayHeight;
bool modeSet;
uint32_t holdMode;
uint32_t resumeMode;
uint32_t brightness;
uint32_t vblankCount;
bool inVblank;
// Tick at which the latest vblank began; the line counters and the distance to the next vblank are
// measured from here.
uint64_t frameStartTicks;
uint32_t lineCountBase;
std::vector<VblankWaiter> vblankWaiters;
// Waits suspended during a callback, keyed by pause id or else by thread id. The value is the
// absolute vblank count at which the wait ends.
std::map<SceUID, uint64_t> pausedWaits;
int32_t vblanksSinceFlip;
int32_t framesSkippedInRow;
// Scheduled time of the last paced flip, in seconds; 0 means there has been none.
double lastFrameTime;
double nextFrameTime;
double currentFrameTime;
bool resetTiming;
uint64_t lastFrameBufferChangeTicks;
int32_t earlyFrameBufferChanges;
bool lagSyncScheduled;
double lastLagSyncTime;
double lastSampleTime;
uint32_t lastSampleVblankCount;
double vblanksPerSecond;
double fpsRing[kFpsRingSize];
int32_t fpsRingPosition;
int32_t fpsSampleCount;
uint32_t presentedFrames;

// Not saved: the listeners belong to the modules that registered them; the real time is read
// again before every use that matters.
std::vector<VblankListener> vblankListeners;
double cachedRealTime;

int enterVblankEvent = -1;
int leaveVblankEvent = -1;
int afterFlipEvent = -1;
int lagSyncEvent = -1;

double RefreshRealTime() {
    cachedRealTime = pacingClock->Now();
    return cachedRealTime;
}

int CyclesPerUs() {
    return CoreTiming::GetClockFrequencyHz() / 1000000;
}

bool AltSpeedMode() {
    return CurrentEmulationParameters()->frameLimitMode == 1;
}

// Alternate speed with a rate of 0 means unlimited. So when this returns true in alternate mode,
// iFrameRate is not zero and can be used as a divisor.
bool IsThrottled() {
    return !(AltSpeedMode() && g_Config.iFrameRate == 0) && !CurrentEmulationParameters()->unthrottle;
}

void QueueLagSync() {
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(1000), lagSyncEvent, 0);
    lastLagSyncTime = pacingClock->Now();
}

// Sleeps in 1 ms steps and rereads the clock after each, so it may overshoot the goal.
// cachedRealTime is left at the wake-up time, which PaceFlip then records.
void SleepUntil(double goal) {
    while (cachedRealTime < goal) {
        pacingClock->SleepMs(1);
        RefreshRealTime();
    }
}

// Frames run no faster than real time; returns whether this one may be skipped.
bool PaceFlip(float timestep, bool &throttled) {
    throttled = IsThrottled();
    bool skipFrame = false;
    const bool wantSkip = g_Config.iFrameSkip != 0;
    if (!throttled) {
        // Draws one frame in eight: seven calls in a row return true, the eighth returns false and
        // Flip resets the count. Both early returns leave the schedule untouched.
        if (g_Config.bFrameSkipUnthrottle)
            return framesSkippedInRow < 7;
        if (!wantSkip)
            return false;
    }

    RefreshRealTime();
    // An alternate rate rescales the step: 120 turns 16.68 ms into 8.34 ms, 30 turns it into 33.37
    // ms.
    if (AltSpeedMode() && g_Config.iFrameRate != 0)
        timestep = (60.0f / static_cast<float>(g_Config.iFrameRate)) * timestep;

    if (lastFrameTime == 0.0 || resetTiming) {
        nextFrameTime = cachedRealTime + timestep;
        resetTiming = false;
    } else {
        // The schedule may trail real time by at most 5.5 steps, so a long stall is not followed
        // by an equally long unpaced burst. With a step of 0.0167, a last time of 10.0 and a clock
        // at 11.0, the next time is about 10.908, not 10.0167.
        nextFrameTime = std::max(cachedRealTime - 5.5 * timestep, lastFrameTime + timestep);
    }
    currentFrameTime = cachedRealTime;

    // Automatic skipping drops a frame only when the clock is past its due time. A fixed
    // iFrameSkip of 2 skips two frames and draws the third.
    if (g_Config.bAutoFrameSkip || (g_Config.iFrameSkip == 0 && AltSpeedMode() && g_Config.iFrameRate > 60)) {
        if (cachedRealTime > nextFrameTime && wantSkip)
            skipFrame = true;
    } else if (g_Config.iFrameSkip >= 1) {
        skipFrame = framesSkippedInRow < g_Config.iFrameSkip;
    }

    // Only a gap of up to two steps is waited out; a larger one moves the target to the current
    // time, so a single flip cannot block for long.
    if (cachedRealTime < nextFrameTime && throttled) {
        // Far behind the schedule (a pause, a debugger stop): start over from now.
        if (nextFrameTime - cachedRealTime > 2.0 * timestep)
            nextFrameTime = cachedRealTime;
        else
            SleepUntil(nextFrameTime);
        currentFrameTime = cachedRealTime;
    }
    // Keeping the due time rather than the wake-up time stops sleep overshoot from adding up over
    // many frames.
    lastFrameTime = nextFrameTime;
    return skipFrame;
}

// Vblanks without a new frame still take their real time, so that a game drawing at 30 fps
// does not run its idle frames at host speed.
void PaceIdleVblank() {
    if (!IsThrottled() || !g_Config.bEnable || resetTiming)
        return;
    // Outside the first quarter second after the last scheduled flip, the schedule is no longer a
    // useful base and the vblank is not paced.
    const double sinceLastFrame = cachedRealTime - lastFrameTime;
    if (sinceLastFrame < 0.0 || sinceLastFrame >= 0.2502500116825104)
        return;
    float frameTime = 0.016683334f;
    if (AltSpeedMode())
        frameTime = (60.0f / static_cast<float>(g_Config.iFrameRate)) * frameTime;
    // The first vblank after a flip is not paced. With three since a flip at 10.0, a cached time
    // below about 10.033 leads to a sleep until about 10.049, 1 ms short of the third vblank's
    // time.
    const int vblanks = vblanksSinceFlip;
    if (vblanks < 2 || cachedRealTime >= lastFrameTime + (vblanks - 1) * frameTime)
        return;
    SleepUntil(lastFrameTime + vblanks * frameTime - 0.001);
}

void SampleFrameRate() {
    if (cachedRealTime < lastSampleTime + 1.0)
        return;
    // The unsigned subtraction stays right when vblankCount wraps. Sixty vblanks in 1.001 s give
    // 59.94.
    vblanksPerSecond = (vblankCount - lastSampleVblankCount) / (cachedRealTime - lastSampleTime);
    fpsRing[fpsRingPosition] = vblanksPerSecond;
    fpsRingPosition = (fpsRingPosition + 1) % kFpsRingSize;
    fpsSampleCount++;
    lastSampleTime = cachedRealTime;
    lastSampleVblankCount = vblankCount;
}

void Flip(int cyclesLate) {
    if (g_Config.iShowFPSCounter >= 1 && g_Config.iShowFPSCounter <= 3)
        SampleFrameRate();
    // Presents only while the core is running, so another state that has been set is not
    // overwritten with FrameDone.
    if (CurrentGpuEngine->HasNewFrameForDisplay() && CurrentCoreState == CoreRunState::Running) {
        CoreControl::SetState(CoreRunState::FrameDone);
        CurrentGpuEngine->PresentFrame();
        presentedFrames++;
    }
    gpuStats.flipCount++;

    // Guest time since the previous flip, in seconds. A game drawing on every second vblank gets 2
    // * 0.016683 = 0.033367 and is paced at about 30 fps.
    const float timestep =
        static_cast<float>(static_cast<double>(static_cast<float>(vblanksSinceFlip)) * 0.01668333411216736);
    bool throttled = false;
    const bool skipFrame = PaceFlip(timestep, throttled);
    // When throttled, the configured count caps a run of skipped frames, so an iFrameSkip of 0
    // skips none; otherwise the cap is 8.
    const int skipLimit = throttled ? g_Config.iFrameSkip : 8;
    if (framesSkippedInRow < skipLimit && skipFrame) {
        geDerived.skipDrawReason |= GeSkipDraw::FrameSkip;
        framesSkippedInRow++;
    } else {
        geDerived.skipDrawReason &= ~GeSkipDraw::FrameSkip;
        framesSkippedInRow = 0;
    }

    // AfterFlip goes through the event queue, due at the vblank's nominal time. The skip bit is
    // already settled when it calls StartFrame for the next frame.
    CoreTiming::QueueEvent(-cyclesLate, afterFlipEvent, 0);
    vblanksSinceFlip = 0;
}

void EnterVblank(uint64_t userdata, int cyclesLate) {
    const int vblank = static_cast<int>(userdata);
    VERBOSE_LOG(Disp, "Enter VBlank %i", vblank);
    vblankCount++;
    inVblank = true;
    lineCountBase += kLinesPerFrame;
    // Wraps at 2^31 to agree with the mask in AccumulatedLineCount: 0x7FFFFFF0 + 286 = 0x8000010E
    // becomes 0x10E.
    if (lineCountBase > 0x7FFFFFFF)
        lineCountBase -= 0x80000000u;
    frameStartTicks = CoreTiming::CurrentTicks();

    // Subtracting the lateness keeps the cadence on schedule; without it, each late event would
    // push back all later ones.
    CoreTiming::QueueEvent(DisplayMsToCycles(kVblankMs) - cyclesLate, leaveVblankEvent, userdata + 1);

    bool woke = false;
    for (size_t i = 0; i < vblankWaiters.size();) {
        VblankWaiter &waiter = vblankWaiters[i];
        if (--waiter.vblanksLeft != 0) {
            ++i;
            continue;
        }
        // Copied first because the erase invalidates the reference. The index stays put, since the
        // next waiter moves into this slot.
        const SceUID threadId = waiter.threadId;
        vblankWaiters.erase(vblankWaiters.begin() + static_cast<ptrdiff_t>(i));
        uint32_t error = 0;
        // The thread may have left this wait some other way, so it is resumed only if it still
        // waits on id 1, the id __DisplayWaitVblanks uses.
        if (__KernelGetWaitID(threadId, ThreadWaitKind::VBlank, error) == 1 && error == 0) {
            __KernelResumeThreadFromWait(threadId, 0);
            woke = true;
        }
    }
    if (woke)
        __KernelRunScheduler("entered vblank");

    __RaiseInterrupt(kIntrFlagDropWhenDisabled | kIntrFlagAlwaysReschedule, kVblankInterrupt, -2);

    vblanksSinceFlip++;

    if (latchedPending) {
        VERBOSE_LOG(Disp, "Setting latched framebuffer %08x (prev: %08x)", latchedFrameBuffer.topAddress,
                    currentFrameBuffer.topAddress);
        currentFrameBuffer = latchedFrameBuffer;
        latchedPending = false;
        CurrentGpuEngine->SetScanoutBuffer(currentFrameBuffer.topAddress, currentFrameBuffer.stride,
                                           currentFrameBuffer.pixelFormat);
    }

    // Buffered rendering flips now and then even without drawing, so that a game that only
    // writes memory still shows up.
    if (!CurrentGpuEngine->HasNewFrame() && (g_Config.iRenderingMode == 0 || vblanksSinceFlip < 10)) {
        // Mode 0 does not flip without a new frame. The other modes do so at the tenth vblank
        // since the last flip, after about 167 ms.
        PaceIdleVblank();
        return;
    }
    Flip(cyclesLate);
}

void LeaveVblank(uint64_t userdata, int cyclesLate) {
    inVblank = false;
    VERBOSE_LOG(Disp, "Leave VBlank %i", static_cast<int>(userdata) - 1);
    CoreTiming::QueueEvent(DisplayMsToCycles(kAfterVblankMs) - cyclesLate, enterVblankEvent, userdata);
    // Listeners run at the end of the vblank, in registration order. One must not register another
    // from here, as growing the vector would invalidate this loop.
    for (VblankListener listener : vblankListeners)
        listener();
}

void AfterFlip(uint64_t, int) {
    CurrentGpuEngine->StartFrame();
    // Starts the lag sync chain when the option is switched on, and restarts it after LagSync has
    // dropped out because throttling was off.
    if (g_Config.bForceLagSync != lagSyncScheduled) {
        lagSyncScheduled = g_Config.bForceLagSync;
        if (lagSyncScheduled)
            QueueLagSync();
    }
}

// Keeps guest time within a millisecond of real time, for games that measure real time.
void LagSync(uint64_t, int cyclesLate) {
    if (!IsThrottled()) {
        lagSyncScheduled = false;
        return;
    }
    const float scale = AltSpeedMode() ? 60.0f / static_cast<float>(g_Config.iFrameRate) : 1.0f;
    const double goal = lastLagSyncTime + scale * 0.001f;
    RefreshRealTime();
    // Spins instead of sleeping, since a 1 ms sleep is as long as the whole interval. A gap of 10
    // ms or more is not waited out.
    while (cachedRealTime < goal) {
        if (goal - cachedRealTime >= 0.01)
            break;
        RefreshRealTime();
    }
    const int lateUs = cyclesLate / CyclesPerUs();
    // Microseconds by which real time has passed the goal, less the event's own lateness. At 300
    // over, the guest runs 1300 us before the next check and so catches up.
    const int over = static_cast<int>((cachedRealTime - goal) * 1000000.0) - lateUs;

    lagSyncScheduled = g_Config.bForceLagSync;
    if (lagSyncScheduled) {
        CoreTiming::QueueEvent(static_cast<int64_t>(CyclesPerUs()) * (over + 1000), lagSyncEvent, 0);
        lastLagSyncTime = pacingClock->Now();
    }
}

// Parks a vblank wait while a callback runs. Saving an absolute target means vblanks during the
// callback still count: at count 100 with 3 left, the target is 103. A repeated begin with the
// same key keeps the first target.
void WaitBegin(SceUID threadId, SceUID pauseId) {
    const SceUID key = pauseId != 0 ? pauseId : threadId;
    if (pausedWaits.count(key))
        return;
    auto waiter = std::find_if(vblankWaiters.begin(), vblankWaiters.end(),
                               [threadId](const VblankWaiter &w) { return w.threadId == threadId; });
    if (waiter == vblankWaiters.end()) {
        WARN_LOG(Disp, "sceDisplayWaitVblankCB: could not find waiting thread info.");
        CompatReport::SendMessage("sceDisplayWaitVblankCB: could not find waiting thread info.");
        return;
    }
    pausedWaits[key] = static_cast<uint64_t>(vblankCount) + waiter->vblanksLeft;
    vblankWaiters.erase(waiter);
    VERBOSE_LOG(Disp, "sceDisplayWaitVblankCB: Suspending vblank wait for callback");
}

// Ends the pause made by WaitBegin. With a target of 103 and a count of 101 the thread waits for 2
// more vblanks; at 103 or later, or with no parked entry, it resumes at once with result 0.
void WaitEnd(SceUID threadId, SceUID pauseId) {
    const SceUID key = pauseId != 0 ? pauseId : threadId;
    auto paused = pausedWaits.find(key);
    if (paused != pausedWaits.end()) {
        const uint64_t target = paused->second;
        pausedWaits.erase(paused);
        if (vblankCount < target) {
            vblankWaiters.push_back({threadId, static_cast<uint32_t>(target - vblankCount)});
            VERBOSE_LOG(Disp, "sceDisplayWaitVblankCB: Resuming vblank wait from callback");
            return;
        }
    }
    __KernelResumeThreadFromWait(threadId, 0);
}

// The + 1 counts the line in progress. The mask keeps the value non-negative when it is returned
// to the guest as a signed int.
uint32_t AccumulatedLineCount() {
    const uint64_t lines = (CoreTiming::CurrentTicks() - frameStartTicks) / static_cast<uint64_t>(DisplayLineCycles());
    return (static_cast<uint32_t>(lines) + 1 + lineCountBase) & 0x7FFFFFFF;
}

// An address that fails the range check is skipped silently, so a getter can fill some outputs,
// pass over others and still return 0.
void WriteIfValid(uint32_t address, uint32_t value) {
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(value, address);
}

// The rows.

uint32_t sceDisplaySetMode(int mode, int width, int height) {
    // Size is tested before mode, so a call that is wrong in both reports the size error. The
    // width must be a multiple of 8, the height merely positive.
    if (width <= 0 || height <= 0 || (width & 7) != 0) {
        WARN_LOG(Disp, "sceDisplaySetMode INVALID SIZE (%i, %i, %i)", mode, width, height);
        return kErrorInvalidSize;
    }
    if (mode != 0) {
        WARN_LOG(Disp, "sceDisplaySetMode INVALID MODE(%i, %i, %i)", mode, width, height);
        return kErrorInvalidMode;
    }
    if (!modeSet) {
        CurrentGpuEngine->OnFirstDisplayMode();
        modeSet = true;
    }
    displayMode = 0;
    displayWidth = static_cast<uint32_t>(width);
    displayHeight = static_cast<uint32_t>(height);
    return 0;
}

uint32_t sceDisplaySetFrameBuf(uint32_t top, int stride, int format, int sync) {
    DisplayFrameBuffer record{top, static_cast<uint32_t>(format), static_cast<uint32_t>(stride)};
    if (top == 0)
        record = {0, 0, 0};
    ChargeCycles(290);

    int64_t delayCycles = 0;
    if (top != currentFrameBuffer.topAddress && g_Config.iForceMaxEmulatedFPS > 0) {
        const uint64_t now = CoreTiming::CurrentTicks();
        const uint64_t elapsed = now - lastFrameBufferChangeTicks;
        // Cycles per frame at the forced cap: 222 MHz and 60 fps give 222000 * 1001 / 60 =
        // 3703700. A change after 3000000 cycles is early; once the counter has reached 30, such a
        // change is delayed by 703700 cycles, or 3169 us.
        const uint64_t frameCycles =
            (static_cast<uint64_t>(CoreTiming::GetClockFrequencyHz() / 1000) * 1001) /
            static_cast<uint64_t>(g_Config.iForceMaxEmulatedFPS);
        if (elapsed < frameCycles - 10) {
            // Games that change buffers a few times per frame (loading screens) are let through.
            if (earlyFrameBufferChanges < 30)
                earlyFrameBufferChanges++;
            else
                delayCycles = static_cast<int64_t>(frameCycles - elapsed);
        } else {
            earlyFrameBufferChanges--;
        }
        lastFrameBufferChangeTicks = now;
    }

    // An immediate change reaches the GPU now. A synced one is held for EnterVblank, and another
    // synced call before then replaces it.
    if (sync == 0) {
        currentFrameBuffer = record;
        CurrentGpuEngine->SetScanoutBuffer(record.topAddress, record.stride, record.pixelFormat);
    } else {
        latchedFrameBuffer = record;
        latchedPending = true;
    }

    if (delayCycles > 0) {
        VERBOSE_LOG(Disp, "sceDisplaySetFrameBuf(%08x, %i, %i, %i): delaying frame thread", top, stride, format,
                    sync);
        // The buffer change has already been made; only the result to the guest thread is held
        // back.
        return DeferSyscallResult(0, "set framebuf", static_cast<int>(delayCycles / CyclesPerUs()));
    }
    if (top == 0)
        VERBOSE_LOG(Disp, "sceDisplaySetFrameBuf(%08x, %i, %i, %i): disabling display", top, stride, format, sync);
    return 0;
}

uint32_t sceDisplayGetFrameBuf(uint32_t topPtr, uint32_t stridePtr, uint32_t formatPtr, int which) {
    // With no latch pending, a request for the latched buffer yields the current one.
    const DisplayFrameBuffer &fb = (which == 1 && latchedPending) ? latchedFrameBuffer : currentFrameBuffer;
    WriteIfValid(topPtr, fb.topAddress);
    WriteIfValid(stridePtr, fb.stride);
    WriteIfValid(formatPtr, fb.pixelFormat);
    return 0;
}

// Inside a vblank this returns 1 at once; otherwise it blocks until the next one starts and yields
// 0.
uint32_t sceDisplayWaitVblank() {
    if (!inVblank)
        return __DisplayWaitVblanks("vblank waited", 1, false);
    ChargeCycles(1110);
    RequestReschedule("vblank wait skipped");
    DEBUG_LOG(Disp, "sceDisplayWaitVblank(): not waiting since in vblank");
    return 1;
}

uint32_t sceDisplayWaitVblankCB() {
    if (!inVblank)
        return __DisplayWaitVblanks("vblank waited", 1, true);
    ChargeCycles(1110);
    RequestReschedule("vblank wait skipped");
    DEBUG_LOG(Disp, "sceDisplayWaitVblankCB(): not waiting since in vblank");
    return 1;
}

// Unlike sceDisplayWaitVblank, this waits for the next start even while a vblank is in progress.
uint32_t sceDisplayWaitVblankStart() {
    return __DisplayWaitVblanks("vblank start waited", 1, false);
}

uint32_t sceDisplayWaitVblankStartCB() {
    return __DisplayWaitVblanks("vblank start waited", 1, true);
}

// The table rows of the multi calls carry no context flags. The checks are made here instead, so
// an invalid count is reported ahead of suspended dispatch or interrupt context.
uint32_t WaitVblankStartMulti(int vblanks, bool processCallbacks) {
    if (vblanks <= 0) {
        WARN_LOG(Disp, "sceDisplayWaitVblankStartMulti(%d): invalid number of vblanks", vblanks);
        return kErrorInvalidValue;
    }
    if (!__KernelDispatchAllowed()) {
        WARN_LOG(Disp, "sceDisplayWaitVblankStartMulti(%d): dispatch disabled", vblanks);
        return kErrorDispatchSuspended;
    }
    if (__InInterruptContext()) {
        WARN_LOG(Disp, "sceDisplayWaitVblankStartMulti(%d): in interrupt", vblanks);
        return kErrorInInterrupt;
    }
    return __DisplayWaitVblanks("vblank start multi waited", vblanks, processCallbacks);
}

uint32_t sceDisplayWaitVblankStartMulti(int vblanks) {
    return WaitVblankStartMulti(vblanks, false);
}

uint32_t sceDisplayWaitVblankStartMultiCB(int vblanks) {
    return WaitVblankStartMulti(vblanks, true);
}

// The only row with a float result.
void WrapGetFramePerSec() {
    const uint32_t bits = 0x426FC29F;  // the float nearest 60000 / 1001
    static_assert(sizeof(float) == sizeof(bits));
    memcpy(&CurrentCpuState->f[0], &bits, sizeof(bits));
}

// One-based line number, counted from the start of the vblank. At 222 MHz a line takes 12936
// cycles, so 30000 cycles in, the result is 3.
uint32_t sceDisplayGetCurrentHcount() {
    ChargeCycles(275);
    const uint64_t lines = (CoreTiming::CurrentTicks() - frameStartTicks) / static_cast<uint64_t>(DisplayLineCycles());
    return static_cast<uint32_t>(lines) + 1;
}

int sceDisplayGetAccumulatedHcount() {
    const uint32_t count = AccumulatedLineCount();
    ChargeCycles(235);
    return static_cast<int>(count);
}

int sceDisplayAdjustAccumulatedHcount(int value) {
    if (value < 0) {
        ERROR_LOG(Disp, "sceDisplayAdjustAccumulatedHcount(%d): invalid value", value);
        return static_cast<int>(kErrorInvalidValue);
    }
    // Shifts the base by the difference so that the count now reads as value: going from 500 to
    // 100 takes 400 off. The base may wrap below zero, which the 31-bit mask absorbs.
    lineCountBase += static_cast<uint32_t>(value) - AccumulatedLineCount();
    return 0;
}

uint32_t sceDisplayGetVcount() {
    ChargeCycles(150);
    RequestReschedule("get vcount");
    return vblankCount;
}

uint32_t sceDisplayGetMode(uint32_t modePtr, uint32_t widthPtr, uint32_t heightPtr) {
    WriteIfValid(modePtr, displayMode);
    WriteIfValid(widthPtr, displayWidth);
    WriteIfValid(heightPtr, displayHeight);
    return 0;
}

uint32_t sceDisplaySetHoldMode(uint32_t mode) {
    ERROR_LOG(Disp, "sceDisplaySetHoldMode(%08x)", mode);
    holdMode = mode;
    return 0;
}

uint32_t sceDisplaySetResumeMode(uint32_t mode) {
    ERROR_LOG(Disp, "sceDisplaySetResumeMode(%08x)", mode);
    resumeMode = mode;
    return 0;
}

uint32_t sceDisplayGetResumeMode(uint32_t modePtr) {
    ERROR_LOG(Disp, "sceDisplayGetResumeMode(%08x)", modePtr);
    WriteIfValid(modePtr, resumeMode);
    return 0;
}

uint32_t sceDisplayIsForeground() {
    // The default buffer from startup is not enough: a mode must have been set too, and setting a
    // buffer address of 0 ends the foreground state once it takes effect.
    return modeSet && currentFrameBuffer.topAddress != 0 ? 1 : 0;
}

uint32_t sceDisplayGetBrightness(uint32_t levelPtr) {
    ERROR_LOG(Disp, "sceDisplayGetBrightness(%08x)", levelPtr);
    WriteIfValid(levelPtr, brightness);
    return 0;
}

uint32_t sceDisplaySetBrightness(uint32_t level) {
    ERROR_LOG(Disp, "sceDisplaySetBrightness(%d)", static_cast<int>(level));
    brightness = level;
    return 0;
}

uint32_t sceDisplayIsVblank() {
    return inVblank ? 1 : 0;
}

uint32_t sceDisplayIsVsync() {
    ERROR_LOG(Disp, "UNIMPL sceDisplayIsVsync()");
    return 0;
}

// Both module names register this one table, so a changed row affects both.
const HLETableEntry kDisplayRows[] = {
    {0x0E20F177, WrapHle<&sceDisplaySetMode>, "sceDisplaySetMode", 'x', "", 0, 0},
    {0x289D82FE, WrapHle<&sceDisplaySetFrameBuf>, "sceDisplaySetFrameBuf", 'x', "xiii", 0, 0},
    {0xEEDA2E54, WrapHle<&sceDisplayGetFrameBuf>, "sceDisplayGetFrameBuf", 'x', "pppi", 0, 0},
    {0x36CDFADE, WrapHle<&sceDisplayWaitVblank>, "sceDisplayWaitVblank", 'x', "", kHleNotDispatchSuspended, 0},
    {0x984C27E7, WrapHle<&sceDisplayWaitVblankStart>, "sceDisplayWaitVblankStart", 'x', "",
     kHleNotDispatchSuspended | kHleNotInInterrupt, 0},
    {0x40F1469C, WrapHle<&sceDisplayWaitVblankStartMulti>, "sceDisplayWaitVblankStartMulti", 'x', "", 0, 0},
    {0x8EB9EC49, WrapHle<&sceDisplayWaitVblankCB>, "sceDisplayWaitVblankCB", 'x', "", kHleNotDispatchSuspended, 0},
    {0x46F186C3, WrapHle<&sceDisplayWaitVblankStartCB>, "sceDisplayWaitVblankStartCB", 'x', "",
     kHleNotDispatchSuspended | kHleNotInInterrupt, 0},
    {0x77ED8B3A, WrapHle<&sceDisplayWaitVblankStartMultiCB>, "sceDisplayWaitVblankStartMultiCB", 'x', "", 0, 0},
    {0xDBA6C4C4, WrapGetFramePerSec, "sceDisplayGetFramePerSec", 'f', "", 0, 0},
    {0x773DD3A3, WrapHle<&sceDisplayGetCurrentHcount>, "sceDisplayGetCurrentHcount", 'x', "", 0, 0},
    {0x210EAB3A, WrapHle<&sceDisplayGetAccumulatedHcount>, "sceDisplayGetAccumulatedHcount", 'i', "", 0, 0},
    {0xA83EF139, WrapHle<&sceDisplayAdjustAccumulatedHcount>, "sceDisplayAdjustAccumulatedHcount", 'i', "", 0, 0},
    {0x9C6EAAD7, WrapHle<&sceDisplayGetVcount>, "sceDisplayGetVcount", 'x', "", 0, 0},
    {0xDEA197D4, WrapHle<&sceDisplayGetMode>, "sceDisplayGetMode", 'x', "", 0, 0},
    {0x7ED59BC4, WrapHle<&sceDisplaySetHoldMode>, "sceDisplaySetHoldMode", 'x', "", 0, 0},
    {0xA544C486, WrapHle<&sceDisplaySetResumeMode>, "sceDisplaySetResumeMode", 'x', "", 0, 0},
    {0xBF79F646, WrapHle<&sceDisplayGetResumeMode>, "sceDisplayGetResumeMode", 'x', "", 0, 0},
    {0xB4F378FA, WrapHle<&sceDisplayIsForeground>, "sceDisplayIsForeground", 'x', "", 0, 0},
    {0x31C4BAA8, WrapHle<&sceDisplayGetBrightness>, "sceDisplayGetBrightness", 'x', "", 0, 0},
    {0x9E3C6DC6, WrapHle<&sceDisplaySetBrightness>, "sceDisplaySetBrightness", 'x', "", 0, 0},
    {0x4D4E10EC, WrapHle<&sceDisplayIsVblank>, "sceDisplayIsVblank", 'x', "", 0, 0},
    {0x21038913, WrapHle<&sceDisplayIsVsync>, "sceDisplayIsVsync", 'x', "", 0, 0},
};
constexpr int kDisplayRowCount = static_cast<int>(sizeof(kDisplayRows) / sizeof(kDisplayRows[0]));

}  // namespace

int64_t DisplayMsToCycles(double milliseconds) {
    return static_cast<int64_t>(static_cast<double>(CoreTiming::GetClockFrequencyHz()) * milliseconds * 0.001);
}

// Multiplying before dividing keeps the precision: 333 MHz gives 19405 cycles, and 222 MHz gives
// 12936 after truncation.
int DisplayLineCycles() {
    return (CoreTiming::GetCpuMHz() * 19405) / 333;
}

// Null brings back the host clock. The pointer is only borrowed, so the clock must outlive its use
// here.
void __DisplaySetClock(DisplayClock *clock) {
    pacingClock = clock ? clock : &hostClock;
}

// Duplicates are not filtered, so a listener added twice runs twice per vblank. __DisplayTeardown
// empties the list, while __DisplayStartup leaves it alone.
void __DisplayAddVblankListener(VblankListener listener) {
    vblankListeners.push_back(listener);
}

uint32_t __DisplayVblankCounter() {
    return vblankCount;
}

void __DisplayRecentFps(float *fps) {
    *fps = static_cast<float>(vblanksPerSecond);
}

void __DisplayMeanFps(float *vps, float *fps) {
    // The ring fills from slot 0, so the first count slots are valid before it wraps, and all 120
    // are valid afterwards. Both outputs receive the same mean.
    const int count = std::min(fpsSampleCount, kFpsRingSize);
    float mean = 0.0f;
    if (count > 0) {
        float sum = 0.0f;
        for (int i = 0; i < count; i++)
            sum += static_cast<float>(fpsRing[i]);
        mean = sum / static_cast<float>(count);
    }
    *vps = mean;
    *fps = mean;
}

bool __DisplayQueryFrameBuffer(const uint8_t **topAddress, int *stride, int *pixelFormat, int which) {
    // Unlike sceDisplayGetFrameBuf, this returns the latched record for 1 even when it is no
    // longer pending.
    const DisplayFrameBuffer &fb = which == 1 ? latchedFrameBuffer : currentFrameBuffer;
    // A display that is off (top 0) has no pointer; asking for it is no guest fault to report.
    if (topAddress)
        *topAddress = IsValidGuestAddress(fb.topAddress) ? GetPointer(fb.topAddress) : nullptr;
    if (stride)
        *stride = static_cast<int>(fb.stride);
    if (pixelFormat)
        *pixelFormat = static_cast<int>(fb.pixelFormat);
    return true;
}

uint32_t __DisplayWaitVblanks(const char *reason, int vblanks, bool processCallbacks) {
    // Cycles to the next vblank, taken from the start of the latest one. With 100 us left, a wait
    // for 1 vblank becomes a wait for 2, because the limit is 115 us.
    const int64_t untilNext = static_cast<int64_t>(frameStartTicks) + DisplayMsToCycles(kFrameMs) -
                              static_cast<int64_t>(CoreTiming::CurrentTicks());
    // Too close to the next vblank to count it: the console misses it too.
    if (untilNext <= static_cast<int64_t>(CyclesPerUs()) * 115)
        vblanks++;
    // The entry is listed before the thread enters its wait, because WaitBegin looks it up by
    // thread id if a callback interrupts that wait.
    vblankWaiters.push_back({__KernelCurrentThreadId(), static_cast<uint32_t>(vblanks)});
    __KernelEnterWait(ThreadWaitKind::VBlank, 1, 0, 0, processCallbacks, reason);
    VERBOSE_LOG(Disp, "waiting for %d vblanks", vblanks);
    return 0;
}

void __DisplayStartup() {
    modeSet = false;
    displayMode = 0;
    resumeMode = 0;
    holdMode = 0;
    framesSkippedInRow = 0;
    vblankCount = 0;
    vblanksSinceFlip = 0;
    latchedFrameBuffer = {0, 0, 0};
    latchedPending = false;
    lastFrameBufferChangeTicks = 0;
    earlyFrameBufferChanges = 0;
    resetTiming = false;
    brightness = 100;
    displayWidth = 480;
    displayHeight = 272;
    currentFrameBuffer = {0x04000000, 3, 480};

    // The ids must exist before anything is queued: QueueLagSync and the first vblank below both
    // use them.
    enterVblankEvent = CoreTiming::AddEventType("EnterVBlank", EnterVblank);
    leaveVblankEvent = CoreTiming::AddEventType("LeaveVBlank", LeaveVblank);
    afterFlipEvent = CoreTiming::AddEventType("AfterFlip", AfterFlip);
    lagSyncEvent = CoreTiming::AddEventType("LagSync", LagSync);

    lagSyncScheduled = g_Config.bForceLagSync;
    if (lagSyncScheduled)
        QueueLagSync();
    // Emulation starts just past a vblank, in line with inVblank being false, so the first one
    // comes after about 15.95 ms.
    CoreTiming::QueueEvent(DisplayMsToCycles(kAfterVblankMs), enterVblankEvent, 0);

    inVblank = false;
    lastFrameTime = 0.0;
    nextFrameTime = 0.0;
    currentFrameTime = 0.0;
    cachedRealTime = 0.0;
    lastSampleTime = 0.0;
    lastSampleVblankCount = 0;
    vblanksPerSecond = 0.0;
    std::fill(std::begin(fpsRing), std::end(fpsRing), 0.0);
    fpsRingPosition = 0;
    fpsSampleCount = 0;
    presentedFrames = 0;
    frameStartTicks = 0;
    lineCountBase = 0;
    __KernelSetWaitTypeHandlers(ThreadWaitKind::VBlank, WaitBegin, WaitEnd);
}

void __DisplayTeardown() {
    vblankListeners.clear();
    vblankWaiters.clear();
}

void __DisplaySerializeState(StateStream &p) {
    auto section = p.BeginSection("sceDisplay", 1);
    if (!section)
        return;
    // Copies raw bytes, so it suits only plain data; the waiter vector and the map of paused waits
    // are handled separately. The order of the calls is the save format and has to be the same for
    // saving and loading.
    auto transfer = [&p](auto &value) { p.Transfer(&value, sizeof(value)); };
    transfer(currentFrameBuffer);
    transfer(latchedFrameBuffer);
    transfer(latchedPending);
    transfer(displayMode);
    transfer(displayWidth);
    transfer(displayHeight);
    transfer(modeSet);
    transfer(holdMode);
    transfer(resumeMode);
    transfer(brightness);
    transfer(vblankCount);
    transfer(inVblank);
    transfer(frameStartTicks);
    transfer(lineCountBase);

    uint32_t waiterCount = static_cast<uint32_t>(vblankWaiters.size());
    transfer(waiterCount);
    if (p.Mode() == StateStreamMode::Load) {
        // A count that cannot fit what is left fails the stream below; never allocate for it.
        vblankWaiters.clear();
        for (uint32_t i = 0; i < waiterCount && p.ErrorLevel() < 2; i++) {
            VblankWaiter waiter{};
            transfer(waiter);
            vblankWaiters.push_back(waiter);
        }
    } else {
        for (VblankWaiter &waiter : vblankWaiters)
            transfer(waiter);
    }
    p.TransferDeadlineMap(pausedWaits);

    transfer(vblanksSinceFlip);
    transfer(framesSkippedInRow);
    transfer(lastFrameTime);
    transfer(nextFrameTime);
    transfer(currentFrameTime);
    transfer(resetTiming);
    transfer(lastFrameBufferChangeTicks);
    transfer(earlyFrameBufferChanges);
    transfer(lagSyncScheduled);
    transfer(lastLagSyncTime);
    transfer(lastSampleTime);
    transfer(lastSampleVblankCount);
    transfer(vblanksPerSecond);
    transfer(fpsRing);
    transfer(fpsRingPosition);
    transfer(fpsSampleCount);
    transfer(presentedFrames);
    // The loaded position is used directly as an index into fpsRing, so it is forced into 0 to
    // 119.
    if (p.Mode() == StateStreamMode::Load)
        fpsRingPosition = std::clamp(fpsRingPosition, 0, kFpsRingSize - 1);
}

void RegisterHleTable_sceDisplay() {
    RegisterModuleTable("sceDisplay", kDisplayRowCount, kDisplayRows);
}

void RegisterHleTable_sceDisplay_driver() {
    RegisterModuleTable("sceDisplay_driver", kDisplayRowCount, kDisplayRows);
}
