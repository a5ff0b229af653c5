/*
 * Implements the guest's sound mixer calls on top of one SasMixer. The setters check their
 * arguments, wait until no grain is being mixed and then change the mixer's voices or effect
 * settings, while sceSasCore and sceSasCoreWithMix have one grain rendered. Rendering runs inline
 * or on a worker thread that takes its request from pendingMix, with sasThreadState saying who may
 * touch the mixer. Either way the calling guest thread is held for an estimated cost in emulated
 * time, and the event that wakes it first waits for the host's work to end. __SasStartup must run
 * before the guest functions, since they use the mixer without a null check.
 */
#include "Core/HLE/sceSasCore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HW/SasAudio.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/SystemText.h"

namespace {

// Results for the guest. Where several arguments are wrong, the first failing check decides the
// code, so the order of the checks in each function is visible to the guest.
constexpr uint32_t kErrorSasInvalidGrain = 0x80420001;
constexpr uint32_t kErrorSasInvalidMaxVoices = 0x80420002;
constexpr uint32_t kErrorSasInvalidOutputMode = 0x80420003;
constexpr uint32_t kErrorSasInvalidSampleRate = 0x80420004;
constexpr uint32_t kErrorSasBadAddress = 0x80420005;
constexpr uint32_t kErrorSasInvalidVoice = 0x80420010;
constexpr uint32_t kErrorSasInvalidNoiseFreq = 0x80420011;
constexpr uint32_t kErrorSasInvalidPitch = 0x80420012;
constexpr uint32_t kErrorSasInvalidAdsrCurve = 0x80420013;
constexpr uint32_t kErrorSasInvalidParameter = 0x80420014;
constexpr uint32_t kErrorSasInvalidLoopPos = 0x80420015;
constexpr uint32_t kErrorSasVoicePaused = 0x80420016;
constexpr uint32_t kErrorSasInvalidVolume = 0x80420018;
constexpr uint32_t kErrorSasInvalidAdsrRate = 0x80420019;
constexpr uint32_t kErrorSasInvalidPcmSize = 0x8042001A;
constexpr uint32_t kErrorSasRevInvalidType = 0x80420020;
constexpr uint32_t kErrorSasRevInvalidFeedback = 0x80420021;
constexpr uint32_t kErrorSasRevInvalidDelay = 0x80420022;
constexpr uint32_t kErrorSasRevInvalidVolume = 0x80420023;
constexpr uint32_t kErrorSasAtrac3AlreadySet = 0x80420040;
constexpr uint32_t kErrorSasAtrac3NotSet = 0x80420041;
// These two lie outside the 0x8042xxxx range: sceSasCoreWithMix returns the first for output mode
// 1, and both core calls return the second while dispatch is disabled.
constexpr uint32_t kErrorNotSupported = 0x80000004;
constexpr uint32_t kErrorCanNotDispatch = 0x800201A7;

// Shared by all threads held for a mix; SasMixEvent tells them apart by the thread id in its user
// data and uses this value to confirm that the thread is still in this wait.
constexpr uint32_t kSasWaitId = 1;
// Upper limit of the heights reported to the guest; see EnvelopeHeight.
constexpr uint32_t kMaxEnvelopeHeight = 0x40000000;

// Without a thread, mixes are rendered inside __SasEnqueueMix. Mixing covers the whole span from
// posting a request to the end of its rendering, so any other state means that pendingMix and the
// mixer belong to the emulation side.
enum : int { kStateNoThread = 0, kStateIdle = 1, kStateMixing = 2 };

// Created by __SasStartup and freed by __SasTeardown. It has no lock of its own: the emulation
// side drains before changing it, and the worker uses it only in the mixing state.
std::unique_ptr<SasMixer> sas;

// Requesters read the state without a lock to decide whether to drain; every change happens
// under the wake lock (to 2 and 0) or the done lock (to 1).
std::atomic<int> sasThreadState{kStateNoThread};
// The arguments of one RenderGrain call. Both addresses are guest addresses; sceSasCore passes 0
// as input because it has nothing to mix in.
struct PendingMix {
    uint32_t output = 0;
    uint32_t input = 0;
    int leftVolume = 0;
    int rightVolume = 0;
};
// A single slot, not a queue. It is filled before the state turns to mixing and read by the worker
// after it has seen that state, which is what makes the plain fields visible across threads.
PendingMix pendingMix;
// The worker holds this lock the whole time except while it sleeps in wakeCondition, so taking it
// from outside also waits until the worker is back in its wait.
std::mutex wakeLock;
std::condition_variable wakeCondition;
// Separate from wakeLock because the worker keeps that one while rendering; a drainer has to be
// able to check the state and go to sleep during that time.
std::mutex doneLock;
std::condition_variable doneCondition;
std::thread sasThread;
// Negative until __SasStartup registers the event; DelayedResult then falls back to the general
// syscall delay.
int sasMixEvent = -1;

// The worker's loop: sleep until the state leaves idle, render the posted grain, report idle,
// repeat. It ends when the state becomes kStateNoThread, which __SasDisableThread sets after
// draining.
void SasThreadMain() {
    NameCurrentThread("SAS");
    std::unique_lock<std::mutex> wake(wakeLock);
    while (sasThreadState.load() != kStateNoThread) {
        // The predicate: a request posted before this thread first waits is not lost.
        wakeCondition.wait(wake, [] { return sasThreadState.load() != kStateIdle; });
        // Woken to stop rather than to mix: going back to the loop condition ends the thread.
        if (sasThreadState.load() != kStateMixing)
            continue;
        // Runs with wakeLock held and doneLock free, so other threads can wait in __SasDrain
        // meanwhile.
        sas->RenderGrain(pendingMix.output, pendingMix.input, pendingMix.leftVolume, pendingMix.rightVolume);
        {
            // Changing the state under doneLock closes the gap between a drainer's check and its
            // sleep; without it the notification could fall into that gap and the drainer would
            // sleep on.
            std::lock_guard<std::mutex> done(doneLock);
            sasThreadState.store(kStateIdle);
        }
        doneCondition.notify_all();
    }
}

// Holds the calling thread for the grain's cost; the result arrives when "SasMix" fires.
uint32_t DelayedResult(uint32_t result, int costUs) {
    // No event type has been registered yet, so the kernel's general delay for syscall results
    // takes over.
    if (sasMixEvent < 0)
        return DeferSyscallResult(result, "sas core", costUs);
    // The thread id travels as user data, since other threads may be running by the time the event
    // fires.
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(costUs), sasMixEvent,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
    // The result is stored as the wait value; SasMixEvent reads it back and hands it to the thread
    // on waking.
    __KernelEnterWait(ThreadWaitKind::HleDelay, kSasWaitId, result, 0, false, "sas core");
    return result;
}

// Ends the wait begun in DelayedResult once the grain's cost has passed in emulated time.
void SasMixEvent(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    // The id was widened from 32 bits without its sign, so it is narrowed back the same way.
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    // The thread may have ended or been woken by something else during the delay. Resuming it then
    // would break into an unrelated wait, so the event is dropped.
    if (!thread || !thread->HasStatus(kThreadWaiting) || !__KernelVerifyWait(threadId, ThreadWaitKind::HleDelay, kSasWaitId)) {
        WARN_LOG(Hle, "Someone else woke up SAS-blocked thread?");
        return;
    }
    // Emulated time can run ahead of the worker. Draining here guarantees that the grain is
    // finished before the guest goes on to read its output.
    __SasDrain();
    const uint32_t value = __KernelGetWaitValue(threadId, error);
    __KernelResumeThreadFromWait(threadId, static_cast<uint64_t>(value));
    __KernelRunScheduler("woke from sas mix");
}

// Tests the index for all functions that take a voice number. The unsigned cast covers negative
// values with a single comparison: -1 becomes 4294967295 and fails. Callers index sas->voices
// directly afterwards, so this has to come first.
bool ValidVoice(const char *function, int voice, LogSeverity severity = LogSeverity::Warning) {
    if (static_cast<uint32_t>(voice) < SasMixer::kVoiceCount)
        return true;
    if (severity == LogSeverity::Error)
        ERROR_LOG(SceSas, "%s: invalid voicenum %d", function, voice);
    else
        WARN_LOG(SceSas, "%s: invalid voicenum %d", function, voice);
    return false;
}

// Caps the height in 64 bits before narrowing, so a height of 0x40000001 is reported as
// 0x40000000.
uint32_t EnvelopeHeight(const SasVoiceSlot &voice) {
    return static_cast<uint32_t>(std::min<int64_t>(voice.envelope.height, kMaxEnvelopeHeight));
}

// Mirrors a voice's ATRAC3 context into the guest's own core record: one word per voice, 56 bytes
// apart, starting at offset 20. Voice 2 is thus at core + 132. When the address is not valid guest
// memory the write is skipped and the caller still succeeds.
void SetAtrac3Word(uint32_t core, int voice, uint32_t value) {
    const uint32_t at = core + 20 + 56 * static_cast<uint32_t>(voice);
    if (IsValidGuestRange(at, 4))
        WriteGuestU32(value, at);
}

// Logs and reports a refused sceSasInit, then passes the code through so that the caller can
// return it in one statement. The format must take exactly these five values in this order.
uint32_t SasInitError(uint32_t code, const char *format, uint32_t core, uint32_t grain, uint32_t voices,
                      uint32_t mode, uint32_t rate) {
    ERROR_LOG(SceSas, format, core, grain, voices, mode, rate);
    CompatReport::SendMessage(format, core, grain, voices, mode, rate);
    return code;
}

// sceSasCore and sceSasCoreWithMix share all but their argument checks.
uint32_t MixGrain(uint32_t output, uint32_t input, int leftVolume, int rightVolume) {
    // Ends the previous grain first, so that the voices counted below are no longer being changed.
    __SasDrain();
    // Taken before the new mix is posted. Afterwards the worker may be changing the voices, and
    // without a worker the rendering would already be over, so the count could depend on host
    // timing or miss voices that ended in this grain.
    const int cost = __SasMixCostUs();
    __SasEnqueueMix(output, input, leftVolume, rightVolume);
    return DelayedResult(0, cost);
}

// Saves or restores a value as its raw bytes, in the direction given by the stream's mode. The
// stored form therefore follows the type's size and layout, and a change to either changes the
// state format.
template <typename T>
void TransferValue(StateStream &p, T &value) {
    static_assert(std::is_trivially_copyable_v<T>);
    p.Transfer(&value, sizeof(value));
}

// The order of these transfers is the format of a saved voice; moving, adding or dropping one
// makes existing states unreadable under the same section version.
void TransferVoice(StateStream &p, SasVoiceSlot &v) {
    TransferValue(p, v.playing);
    TransferValue(p, v.paused);
    TransferValue(p, v.keyed);
    TransferValue(p, v.type);
    TransferValue(p, v.vagAddress);
    TransferValue(p, v.vagSize);
    TransferValue(p, v.pcmAddress);
    TransferValue(p, v.pcmSize);
    TransferValue(p, v.pcmPosition);
    TransferValue(p, v.pcmLoopStart);
    TransferValue(p, v.fraction);
    TransferValue(p, v.pitch);
    TransferValue(p, v.loop);
    TransferValue(p, v.noiseFrequency);
    TransferValue(p, v.dryLeft);
    TransferValue(p, v.dryRight);
    TransferValue(p, v.effectLeft);
    TransferValue(p, v.effectRight);
    TransferValue(p, v.history);
    TransferValue(p, v.envelope);
    TransferValue(p, v.vag);
    // The decoder itself is not stored, just the context it was attached to. On saving, this local
    // is written and then ignored.
    uint32_t context = v.atrac3.Context();
    TransferValue(p, context);
    // Reattaches after a load that has not failed. The type tested here is the one restored a few
    // steps above, so voices of other types leave the decoder alone.
    if (p.Mode() == StateStreamMode::Load && p.ErrorLevel() < 2 && v.type == kSasVoiceAtrac3)
        v.atrac3.Attach(context);
}

}  // namespace

// Module state

void __SasEnqueueMix(uint32_t output, uint32_t input, int leftVolume, int rightVolume) {
    // No worker: the grain is complete when this returns, and the state never leaves
    // kStateNoThread.
    if (sasThreadState.load() == kStateNoThread) {
        sas->RenderGrain(output, input, leftVolume, rightVolume);
        return;
    }
    // The single slot may still be in use; overwriting it now would change the arguments under the
    // worker.
    if (sasThreadState.load() == kStateMixing)
        __SasDrain();
    // Written without a lock, which works because the worker does not read the slot until the
    // state below says mixing.
    pendingMix = {output, input, leftVolume, rightVolume};
    {
        // The state changes under wakeLock so that the worker either sees it in its predicate or
        // is already asleep when the notification comes. The slot must be filled before this
        // point.
        std::lock_guard<std::mutex> wake(wakeLock);
        sasThreadState.store(kStateMixing);
    }
    wakeCondition.notify_one();
}

// Waits until no mix is posted or running, and returns at once when the worker is idle or absent.
// After it the caller may change the mixer until it posts the next grain. The worker must not call
// this, as it would wait for itself.
void __SasDrain() {
    std::unique_lock<std::mutex> done(doneLock);
    doneCondition.wait(done, [] { return sasThreadState.load() != kStateMixing; });
}

// Stops the worker and leaves the module rendering inline. Calling it without a worker does
// nothing, which lets start-up and teardown both use it.
void __SasDisableThread() {
    if (sasThreadState.load() == kStateNoThread)
        return;
    // A posted mix still runs: the guest already waits for its output.
    __SasDrain();
    {
        // This lock is granted once the worker has returned to its wait, so the stop request
        // cannot slip between its check and its sleep.
        std::lock_guard<std::mutex> wake(wakeLock);
        sasThreadState.store(kStateNoThread);
    }
    wakeCondition.notify_one();
    // Once joined, no other thread uses the mixer, so the callers can replace or free it.
    if (sasThread.joinable())
        sasThread.join();
}

void __SasStartup() {
    // A start-up without teardown first ends what the last one left.
    __SasDisableThread();
    // Replacing the pointer destroys an earlier mixer, hence the stop of the worker just before.
    sas = std::make_unique<SasMixer>();
    sasMixEvent = CoreTiming::AddEventType("SasMix", SasMixEvent);
    if (g_Config.bSeparateSASThread) {
        // Must precede the thread's creation: the worker leaves its loop immediately if it finds
        // kStateNoThread.
        sasThreadState.store(kStateIdle);
        sasThread = std::thread(SasThreadMain);
    } else {
        sasThreadState.store(kStateNoThread);
    }
}

// The worker is joined before the mixer it renders with is freed. Afterwards __SasMixer returns
// null, and the guest functions need another __SasStartup.
void __SasTeardown() {
    __SasDisableThread();
    sas.reset();
}

// Estimates a grain's cost in emulated microseconds: a fixed 20, 68 for each voice that plays and
// is not paused, and 0.6 per unit of grain, rounded down. Four sounding voices with a grain of 256
// give 272 + 153 + 20 = 445. Call it after a drain, since it reads the voices.
int __SasMixCostUs() {
    if (!sas)
        return 20;
    int sounding = 0;
    for (const SasVoiceSlot &voice : sas->voices) {
        if (voice.playing && !voice.paused)
            sounding++;
    }
    return 68 * sounding + sas->Grain() * 60 / 100 + 20;
}

// A momentary value: mixing can turn to idle right after the read, so use __SasDrain where the end
// of a mix matters.
int __SasThreadState() {
    return sasThreadState.load();
}

// Ownership stays here. The pointer is null before start-up and after teardown, and a caller has
// to drain before touching what a mix uses.
SasMixer *__SasMixer() {
    return sas.get();
}

// Saves or restores the mixer through one sequence of transfers, whose order is the state format.
// Grain and effect type go through locals because, on loading, they have to be applied through the
// mixer's own methods rather than stored directly.
void __SasSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceSasCore", 1);
    if (!section || !sas)
        return;
    // Keeps a save from catching a half-rendered grain, and a load from changing voices under the
    // worker.
    __SasDrain();
    int32_t grain = sas->Grain();
    TransferValue(p, grain);
    TransferValue(p, sas->voiceCount);
    TransferValue(p, sas->outputMode);
    int32_t effectType = sas->effectType;
    TransferValue(p, effectType);
    TransferValue(p, sas->effectDelay);
    TransferValue(p, sas->effectFeedback);
    TransferValue(p, sas->effectLeftVolume);
    TransferValue(p, sas->effectRightVolume);
    TransferValue(p, sas->dryOn);
    TransferValue(p, sas->wetOn);
    for (SasVoiceSlot &voice : sas->voices)
        TransferVoice(p, voice);
    // Saving is finished here. A failed load also stops, before its values are used to size
    // buffers or pick a preset.
    if (p.Mode() != StateStreamMode::Load || p.ErrorLevel() >= 2)
        return;
    // A grain the guest could not have set would size the mixer's buffers from garbage.
    if (grain < 0 || grain > 0x10000) {
        p.RaiseError(2);
        return;
    }
    sas->ResizeGrain(grain);
    // The complement differs from the loaded value for every input; a loaded 2 is preceded by -3,
    // for example.
    sas->effectType = ~effectType;  // any other type, so that the selection takes effect
    sas->SelectReverbPreset(effectType);
}

// The guest functions

uint32_t sceSasInit(uint32_t core, uint32_t grain, uint32_t maxVoices, uint32_t outputMode, uint32_t sampleRate) {
    // The core record must start on a 64-byte boundary. Its address is checked here, while most
    // later calls merely log it.
    if (!IsValidGuestAddress(core) || (core & 63) != 0)
        return SasInitError(kErrorSasBadAddress, "sceSasInit(%08x, %i, %i, %i, %i): bad core address", core, grain,
                            maxVoices, outputMode, sampleRate);
    if (maxVoices == 0 || maxVoices > SasMixer::kVoiceCount)
        return SasInitError(kErrorSasInvalidMaxVoices, "sceSasInit(%08x, %i, %i, %i, %i): bad max voices", core,
                            grain, maxVoices, outputMode, sampleRate);
    // Accepts 64 to 2048 in steps of 32: 256 passes, while 100 fails because 100 & 31 is 4.
    if (grain < 0x40 || grain > 0x800 || (grain & 0x1F) != 0)
        return SasInitError(kErrorSasInvalidGrain, "sceSasInit(%08x, %i, %i, %i, %i): bad grain size", core, grain,
                            maxVoices, outputMode, sampleRate);
    if (outputMode >= 2)
        return SasInitError(kErrorSasInvalidOutputMode, "sceSasInit(%08x, %i, %i, %i, %i): bad output mode", core,
                            grain, maxVoices, outputMode, sampleRate);
    if (sampleRate != 44100)
        return SasInitError(kErrorSasInvalidSampleRate, "sceSasInit(%08x, %i, %i, %i, %i): bad sample rate", core,
                            grain, maxVoices, outputMode, sampleRate);
    INFO_LOG(SceSas, "sceSasInit(%08x, %i, %i, %i, %i)", core, grain, maxVoices, outputMode, sampleRate);
    __SasDrain();
    sas->ResizeGrain(static_cast<int>(grain));
    // The guest's maxVoices is range-checked above but does not limit the mixer; the flag getters
    // go by this full count.
    sas->voiceCount = SasMixer::kVoiceCount;
    sas->outputMode = static_cast<int32_t>(outputMode);
    // Stops every voice, so sceSasGetEndFlag reports them all as ended until they are started
    // again. Settings such as pitch and volume carry over.
    for (SasVoiceSlot &voice : sas->voices) {
        voice.playing = false;
        voice.loop = false;
    }
    return 0;
}

// Renders one grain to the guest's output and holds the calling thread for its cost. The result 0
// reaches the guest when the wait ends.
uint32_t sceSasCore(uint32_t core, uint32_t output) {
    if (!IsValidGuestAddress(output)) {
        ERROR_LOG(SceSas, "sceSasCore(%08x, %08x): invalid address", core, output);
        return kErrorSasInvalidParameter;
    }
    // The call puts its thread to sleep, which cannot work while the guest has thread switching
    // disabled, so it is refused before anything is mixed.
    if (!__KernelDispatchAllowed()) {
        ERROR_LOG(SceSas, "sceSasCore(%08x, %08x): dispatch disabled", core, output);
        return kErrorCanNotDispatch;
    }
    DEBUG_LOG(SceSas, "sceSasCore(%08x, %08x)", core, output);
    return MixGrain(output, 0, 0, 0);
}

// Like sceSasCore, but the guest's buffer serves as both input and output: its samples are mixed
// in at the given volumes and then replaced by the result.
uint32_t sceSasCoreWithMix(uint32_t core, uint32_t inOut, int leftVolume, int rightVolume) {
    if (!IsValidGuestAddress(inOut)) {
        ERROR_LOG(SceSas, "sceSasCoreWithMix(%08x, %08x, %i, %i): invalid address", core, inOut, leftVolume,
                  rightVolume);
        return kErrorSasInvalidParameter;
    }
    // Read without a drain: no mix changes the output mode.
    if (sas->outputMode == 1) {
        ERROR_LOG(SceSas, "sceSasCoreWithMix(%08x, %08x, %i, %i): unsupported outputMode", core, inOut, leftVolume,
                  rightVolume);
        return kErrorNotSupported;
    }
    if (!__KernelDispatchAllowed()) {
        ERROR_LOG(SceSas, "sceSasCoreWithMix(%08x, %08x, %i, %i): dispatch disabled", core, inOut, leftVolume,
                  rightVolume);
        return kErrorCanNotDispatch;
    }
    DEBUG_LOG(SceSas, "sceSasCoreWithMix(%08x, %08x, %i, %i)", core, inOut, leftVolume, rightVolume);
    return MixGrain(inOut, inOut, leftVolume, rightVolume);
}

// Returns a bit for each voice that is not playing, with bit 0 for voice 0. Of four voices with 0
// and 2 playing, the result is binary 1010. It drains first because a running mix may be about to
// end a voice.
uint32_t sceSasGetEndFlag(uint32_t core) {
    __SasDrain();
    uint32_t flags = 0;
    // The count can come from a loaded state, which does not check it; clamping keeps the index
    // within the voice array.
    const int count = std::clamp<int>(sas->voiceCount, 0, SasMixer::kVoiceCount);
    for (int i = 0; i < count; i++) {
        if (!sas->voices[i].playing)
            flags |= 1u << i;
    }
    DEBUG_LOG(SceSas, "%08x=sceSasGetEndFlag(%08x)", flags, core);
    return flags;
}

uint32_t sceSasSetVolume(uint32_t core, int voice, int left, int right, int effectLeft, int effectRight) {
    DEBUG_LOG(SceSas, "sceSasSetVolume(%08x, %i, %i, %i, %i, %i)", core, voice, left, right, effectLeft,
              effectRight);
    if (!ValidVoice("sceSasSetVolume", voice))
        return kErrorSasInvalidVoice;
    // All four volumes are checked before any is stored, so a refused call changes nothing.
    // Negative volumes down to -4096 are accepted.
    for (int volume : {left, right, effectLeft, effectRight}) {
        // Widened first because the absolute value of the smallest 32-bit integer does not fit in
        // 32 bits.
        if (std::abs(static_cast<int64_t>(volume)) > 4096)
            return kErrorSasInvalidVolume;
    }
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    v.dryLeft = left;
    v.dryRight = right;
    v.effectLeft = effectLeft;
    v.effectRight = effectRight;
    return 0;
}

uint32_t sceSasSetPitch(uint32_t core, int voice, int pitch) {
    if (!ValidVoice("sceSasSetPitch", voice))
        return kErrorSasInvalidVoice;
    // The unsigned comparison refuses negative pitches along with those above 0x4000.
    if (static_cast<uint32_t>(pitch) > 0x4000) {
        WARN_LOG(SceSas, "sceSasSetPitch(%08x, %i, %i): bad pitch", core, voice, pitch);
        return kErrorSasInvalidPitch;
    }
    DEBUG_LOG(SceSas, "sceSasSetPitch(%08x, %i, %i)", core, voice, pitch);
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    v.pitch = pitch;
    v.OnParamsChanged(false);
    return 0;
}

// Makes a voice play VAG data from guest memory. It does not start the voice; unlike
// sceSasSetVoicePCM, it leaves the playing flag as it is.
uint32_t sceSasSetVoice(uint32_t core, int voice, uint32_t vagAddress, int size, int loopMode) {
    if (!ValidVoice("sceSasSetVoice", voice))
        return kErrorSasInvalidVoice;
    if (size == 0) {
        DEBUG_LOG(SceSas, "%s: invalid size %d", "sceSasSetVoice", size);
        return kErrorSasInvalidParameter;
    }
    // Sizes must be multiples of 16. Negative multiples such as -16 pass this test as well and are
    // dealt with further down.
    if ((size & 0xF) != 0) {
        WARN_LOG(SceSas, "%s: invalid size %d", "sceSasSetVoice", size);
        return kErrorSasInvalidParameter;
    }
    if (static_cast<uint32_t>(loopMode) >= 2) {
        WARN_LOG(SceSas, "%s: invalid loop mode %d", "sceSasSetVoice", loopMode);
        CompatReport::SendMessage("%s: invalid loop mode %d", "sceSasSetVoice", loopMode);
        return kErrorSasInvalidLoopPos;
    }
    // A bad address is logged but reported as success, and the voice keeps its previous source.
    if (!IsValidGuestAddress(vagAddress)) {
        ERROR_LOG(SceSas, "%s: Ignoring invalid VAG audio address %08x", "sceSasSetVoice", vagAddress);
        return 0;
    }
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    // An ATRAC3 voice has to be released with sceSasUnsetATRAC3 before it can take another source.
    // The type is read after the drain, together with the other voice fields.
    if (v.type == kSasVoiceAtrac3) {
        ERROR_LOG(SceSas, "sceSasSetVoice(%08x, %i, %08x, %i, %i): voice is already ATRAC3", core, voice, vagAddress,
                  size, loopMode);
        return kErrorSasAtrac3AlreadySet;
    }
    // A size of -16 ends up here and is stored as 0, while an explicit 0 was already refused
    // above.
    if (size < 0) {
        DEBUG_LOG(SceSas, "sceSasSetVoice(%08x, %i, %08x, %i, %i) : HACK: Negative size changed to 0", core, voice,
                  vagAddress, size, loopMode);
        size = 0;
    } else {
        DEBUG_LOG(SceSas, "sceSasSetVoice(%08x, %i, %08x, %i, %i)", core, voice, vagAddress, size, loopMode);
    }
    // Compared before the new address is stored; afterwards the two would always be equal.
    const bool sameAddress = vagAddress == v.vagAddress;
    v.type = kSasVoiceVag;
    v.vagAddress = vagAddress;
    v.vagSize = size;
    v.loop = loopMode != 0;
    v.OnParamsChanged(sameAddress);
    return 0;
}

// Makes a voice play PCM data and starts it at once. A negative loopPosition means no loop: with
// size 100, -1 plays once, 40 loops back to 40, and 100 is refused as lying past the end.
uint32_t sceSasSetVoicePCM(uint32_t core, int voice, uint32_t pcmAddress, int size, int loopPosition) {
    if (!ValidVoice("sceSasSetVoicePCM", voice))
        return kErrorSasInvalidVoice;
    if (size <= 0 || size > 0x10000) {
        WARN_LOG(SceSas, "%s: invalid size %d", "sceSasSetVoicePCM", size);
        return kErrorSasInvalidPcmSize;
    }
    if (loopPosition >= size) {
        ERROR_LOG(SceSas, "sceSasSetVoicePCM(%08x, %i, %08x, %i, %i): bad loop pos", core, voice, pcmAddress, size,
                  loopPosition);
        CompatReport::SendMessage("sceSasSetVoicePCM(%08x, %i, %08x, %i, %i): bad loop pos", core, voice, pcmAddress,
                                  size, loopPosition);
        return kErrorSasInvalidLoopPos;
    }
    if (!IsValidGuestAddress(pcmAddress)) {
        ERROR_LOG(SceSas, "Ignoring invalid PCM audio address %08x", pcmAddress);
        return 0;
    }
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    if (v.type == kSasVoiceAtrac3) {
        ERROR_LOG(SceSas, "sceSasSetVoicePCM(%08x, %i, %08x, %i, %i): voice is already ATRAC3", core, voice,
                  pcmAddress, size, loopPosition);
        return kErrorSasAtrac3AlreadySet;
    }
    DEBUG_LOG(SceSas, "sceSasSetVoicePCM(%08x, %i, %08x, %i, %i)", core, voice, pcmAddress, size, loopPosition);
    const bool sameAddress = pcmAddress == v.pcmAddress;
    v.type = kSasVoicePcm;
    v.pcmPosition = 0;
    v.pcmAddress = pcmAddress;
    v.pcmSize = size;
    // Without a loop the start is stored as 0 rather than as the negative marker, so it remains a
    // valid position.
    v.pcmLoopStart = std::max(loopPosition, 0);
    v.loop = loopPosition >= 0;
    v.playing = true;
    v.OnParamsChanged(sameAddress);
    return 0;
}

uint32_t sceSasSetNoise(uint32_t core, int voice, int frequency) {
    if (!ValidVoice("sceSasSetNoise", voice))
        return kErrorSasInvalidVoice;
    // Accepts 0 to 63; negative values become large when unsigned and are refused too.
    if (static_cast<uint32_t>(frequency) >= 64) {
        DEBUG_LOG(SceSas, "sceSasSetNoise(%08x, %i, %i): invalid frequency", core, voice, frequency);
        return kErrorSasInvalidNoiseFreq;
    }
    DEBUG_LOG(SceSas, "sceSasSetNoise(%08x, %i, %i)", core, voice, frequency);
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    v.type = kSasVoiceNoise;
    v.noiseFrequency = frequency;
    v.OnParamsChanged(true);
    return 0;
}

uint32_t sceSasSetKeyOn(uint32_t core, int voice) {
    DEBUG_LOG(SceSas, "sceSasSetKeyOn(%08x, %i)", core, voice);
    if (!ValidVoice("sceSasSetKeyOn", voice))
        return kErrorSasInvalidVoice;
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    // A paused voice and one that is still keyed get the same code, so a note cannot be
    // retriggered until keyed has been cleared.
    if (v.paused || v.keyed)
        return kErrorSasVoicePaused;
    v.StartNote();
    return 0;
}

uint32_t sceSasSetKeyOff(uint32_t core, int voice) {
    if (!ValidVoice("sceSasSetKeyOff", voice))
        return kErrorSasInvalidVoice;
    DEBUG_LOG(SceSas, "sceSasSetKeyOff(%08x, %i)", core, voice);
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    // The counterpart of the test in sceSasSetKeyOn: here the voice must be keyed.
    if (v.paused || !v.keyed)
        return kErrorSasVoicePaused;
    v.ReleaseNote();
    return 0;
}

// Sets or clears the pause of the voices selected by voiceBits, bit 0 being voice 0; the others
// keep theirs. Bits 0x5 with pause 1 pause voices 0 and 2, which then no longer count in
// __SasMixCostUs.
uint32_t sceSasSetPause(uint32_t core, uint32_t voiceBits, int pause) {
    DEBUG_LOG(SceSas, "sceSasSetPause(%08x, %08x, %i)", core, voiceBits, pause);
    __SasDrain();
    for (int i = 0; i < SasMixer::kVoiceCount; i++) {
        if (voiceBits & (1u << i))
            sas->voices[i].paused = pause != 0;
    }
    return 0;
}

// Returns a bit for each paused voice, in the same layout that sceSasSetPause takes.
uint32_t sceSasGetPauseFlag(uint32_t core) {
    __SasDrain();
    uint32_t flags = 0;
    const int count = std::clamp<int>(sas->voiceCount, 0, SasMixer::kVoiceCount);
    for (int i = 0; i < count; i++) {
        if (sas->voices[i].paused)
            flags |= 1u << i;
    }
    DEBUG_LOG(SceSas, "%08x=sceSasGetPauseFlag(%08x)", flags, core);
    return flags;
}

// Writes each value whose bit is set in flags: 1 attack, 2 decay, 4 sustain, 8 release.
static void SetEnvelopeFields(int flags, const std::array<int32_t *, 4> &fields, const std::array<int32_t, 4> &values) {
    // With flags 5, for example, attack and sustain are written while decay and release keep their
    // values.
    for (int i = 0; i < 4; i++) {
        if (flags & (1 << i))
            *fields[i] = values[i];
    }
}

uint32_t sceSasSetADSR(uint32_t core, int voice, int flags, int attack, int decay, int sustain, int release) {
    if (!ValidVoice("sceSasSetADSR", voice))
        return kErrorSasInvalidVoice;
    // Just the selected rates are checked, so a negative value whose flag is clear is ignored. The
    // check precedes all writes, which makes the call all or nothing.
    if (((flags & 1) && attack < 0) || ((flags & 2) && decay < 0) || ((flags & 4) && sustain < 0) ||
        ((flags & 8) && release < 0)) {
        WARN_LOG(SceSas, "sceSasSetADSR(%08x, %i, %i, %08x, %08x, %08x, %08x): invalid value", core, voice, flags,
                 attack, decay, sustain, release);
        CompatReport::SendMessage("sceSasSetADSR(%08x, %i, %i, %08x, %08x, %08x, %08x): invalid value", core, voice,
                                  flags, attack, decay, sustain, release);
        return kErrorSasInvalidAdsrRate;
    }
    DEBUG_LOG(SceSas, "0=sceSasSetADSR(%08x, %i, %i, %08x, %08x, %08x, %08x)", core, voice, flags, attack, decay,
              sustain, release);
    __SasDrain();
    SasEnvelope &e = sas->voices[voice].envelope;
    SetEnvelopeFields(flags, {&e.attackRate, &e.decayRate, &e.sustainRate, &e.releaseRate},
                      {attack, decay, sustain, release});
    return 0;
}

uint32_t sceSasSetADSRmode(uint32_t core, int voice, int flags, int attack, int decay, int sustain, int release) {
    if (!ValidVoice("sceSasSetADSRmode", voice))
        return kErrorSasInvalidVoice;
    // Drops the top bit, so 0x80000002 is treated and stored as 2. No value is negative after
    // this, which is why the checks below need just an upper limit.
    attack &= 0x7FFFFFFF;
    decay &= 0x7FFFFFFF;
    sustain &= 0x7FFFFFFF;
    release &= 0x7FFFFFFF;
    // Attack takes the even curves 0, 2 and 4, decay and release the odd ones 1, 3 and 5, and
    // sustain any from 0 to 5. As with the rates, a curve counts only if its flag is set.
    const bool badAttack = attack > 5 || (attack & 1) != 0;
    const bool badDecay = decay > 5 || (decay & 1) == 0;
    const bool badSustain = sustain > 5;
    const bool badRelease = release > 5 || (release & 1) == 0;
    if (((flags & 1) && badAttack) || ((flags & 2) && badDecay) || ((flags & 4) && badSustain) ||
        ((flags & 8) && badRelease)) {
        static const char *const kFormat = "sceSasSetADSRMode(%08x, %i, %i, %08x, %08x, %08x, %08x): invalid modes";
        // Every curve "direct" is a common way to ask for no envelope at all.
        if (attack == 5 && decay == 5 && sustain == 5 && release == 5) {
            DEBUG_LOG(SceSas, kFormat, core, voice, flags, attack, decay, sustain, release);
        } else {
            WARN_LOG(SceSas, kFormat, core, voice, flags, attack, decay, sustain, release);
            CompatReport::SendMessage(kFormat, core, voice, flags, attack, decay, sustain, release);
        }
        return kErrorSasInvalidAdsrCurve;
    }
    DEBUG_LOG(SceSas, "sceSasSetADSRMode(%08x, %i, %i, %08x, %08x, %08x, %08x)", core, voice, flags, attack, decay,
              sustain, release);
    __SasDrain();
    SasEnvelope &e = sas->voices[voice].envelope;
    SetEnvelopeFields(flags, {&e.attackCurve, &e.decayCurve, &e.sustainCurve, &e.releaseCurve},
                      {attack, decay, sustain, release});
    return 0;
}

uint32_t sceSasSetSL(uint32_t core, int voice, int level) {
    if (!ValidVoice("sceSasSetSL", voice))
        return kErrorSasInvalidVoice;
    DEBUG_LOG(SceSas, "sceSasSetSL(%08x, %i, %08x)", core, voice, level);
    __SasDrain();
    sas->voices[voice].envelope.sustainLevel = level;
    return 0;
}

uint32_t sceSasSetSimpleADSR(uint32_t core, int voice, uint32_t env1, uint32_t env2) {
    if (!ValidVoice("sceSasSetSimpleADSR", voice))
        return kErrorSasInvalidVoice;
    // Refused before the drain, so the voice's envelope stays as it was.
    if (env2 & 0x2000) {
        WARN_LOG(SceSas, "sceSasSetSimpleADSR(%08x, %d, %04x, %04x): Invalid ADSREnv2", core, voice, env1, env2);
        CompatReport::SendMessage("sceSasSetSimpleADSR(%08x, %d, %04x, %04x): Invalid ADSREnv2", core, voice, env1,
                                  env2);
        return kErrorSasInvalidAdsrCurve;
    }
    DEBUG_LOG(SceSas, "sasSetSimpleADSR(%08x, %i, %08x, %08x)", core, voice, env1, env2);
    __SasDrain();
    // Just the low 16 bits of each word are used: 0x12345678 is passed on as 0x5678.
    SasSimpleAdsr(sas->voices[voice].envelope, env1 & 0xFFFF, env2 & 0xFFFF);
    return 0;
}

uint32_t sceSasGetEnvelopeHeight(uint32_t core, int voice) {
    if (!ValidVoice("sceSasGetEnvelopeHeight", voice, LogSeverity::Error))
        return kErrorSasInvalidVoice;
    __SasDrain();
    const uint32_t height = EnvelopeHeight(sas->voices[voice]);
    DEBUG_LOG(SceSas, "%i = sceSasGetEnvelopeHeight(%08x, %i)", height, core, voice);
    return height;
}

uint32_t sceSasGetAllEnvelopeHeights(uint32_t core, uint32_t heightsAddress) {
    // Checks room for one 32-bit word per voice in advance, so the loop below can write without
    // testing each address. Voice 3's height lands at heightsAddress + 12.
    if (!IsValidGuestRange(heightsAddress, 4 * SasMixer::kVoiceCount)) {
        ERROR_LOG(SceSas, "sceSasGetAllEnvelopeHeights(%08x, %08x): invalid address", core, heightsAddress);
        return kErrorSasInvalidParameter;
    }
    DEBUG_LOG(SceSas, "sceSasGetAllEnvelopeHeights(%08x, %08x)", core, heightsAddress);
    __SasDrain();
    for (int i = 0; i < SasMixer::kVoiceCount; i++)
        WriteGuestU32(EnvelopeHeight(sas->voices[i]), heightsAddress + 4 * static_cast<uint32_t>(i));
    return 0;
}

uint32_t sceSasRevType(uint32_t core, int type) {
    // Type -1 is accepted as well as 0 to 8, and is handed to the mixer unchanged.
    if (type < -1 || type > 8) {
        WARN_LOG(SceSas, "sceSasRevType(%08x, %i): invalid type", core, type);
        return kErrorSasRevInvalidType;
    }
    DEBUG_LOG(SceSas, "sceSasRevType(%08x, %i)", core, type);
    __SasDrain();
    sas->SelectReverbPreset(type);
    return 0;
}

uint32_t sceSasRevParam(uint32_t core, int delay, int feedback) {
    // Delay and feedback both have to lie in 0 to 127. They are tested before either is stored, so
    // a bad feedback leaves the delay alone too.
    if (static_cast<uint32_t>(delay) >= 128) {
        WARN_LOG(SceSas, "sceSasRevParam(%08x, %i, %i): invalid delay value", core, delay, feedback);
        return kErrorSasRevInvalidDelay;
    }
    if (static_cast<uint32_t>(feedback) >= 128) {
        WARN_LOG(SceSas, "sceSasRevParam(%08x, %i, %i): invalid feedback value", core, delay, feedback);
        return kErrorSasRevInvalidFeedback;
    }
    DEBUG_LOG(SceSas, "sceSasRevParam(%08x, %i, %i)", core, delay, feedback);
    __SasDrain();
    sas->effectDelay = delay;
    sas->effectFeedback = feedback;
    return 0;
}

uint32_t sceSasRevEVOL(uint32_t core, uint32_t left, uint32_t right) {
    // The parameters are unsigned, so a guest's -1 arrives as 4294967295 and is refused, unlike
    // the negative volumes sceSasSetVolume accepts.
    if (left > 4096 || right > 4096) {
        WARN_LOG(SceSas, "sceSasRevEVOL(%08x, %i, %i): invalid volume", core, left, right);
        return kErrorSasRevInvalidVolume;
    }
    DEBUG_LOG(SceSas, "sceSasRevEVOL(%08x, %i, %i)", core, left, right);
    __SasDrain();
    sas->effectLeftVolume = static_cast<int32_t>(left);
    sas->effectRightVolume = static_cast<int32_t>(right);
    return 0;
}

uint32_t sceSasRevVON(uint32_t core, int dry, int wet) {
    DEBUG_LOG(SceSas, "sceSasRevVON(%08x, %i, %i)", core, dry, wet);
    __SasDrain();
    // Any non-zero value counts as on.
    sas->dryOn = dry != 0;
    sas->wetOn = wet != 0;
    return 0;
}

// Reads without a drain; the functions here that resize the grain all drain before doing so.
uint32_t sceSasGetGrain(uint32_t core) {
    DEBUG_LOG(SceSas, "sceSasGetGrain(%08x)", core);
    return static_cast<uint32_t>(sas->Grain());
}

uint32_t sceSasSetGrain(uint32_t core, int grain) {
    // The same bounds as sceSasInit: the mixer sizes its buffers from the grain.
    if (grain < 0x40 || grain > 0x800 || (grain & 0x1F) != 0) {
        ERROR_LOG(SceSas, "sceSasSetGrain(%08x, %i): bad grain size", core, grain);
        return kErrorSasInvalidGrain;
    }
    INFO_LOG(SceSas, "sceSasSetGrain(%08x, %i)", core, grain);
    // Resizing while the worker renders would change the buffers it is using.
    __SasDrain();
    sas->ResizeGrain(grain);
    return 0;
}

uint32_t sceSasGetOutputmode(uint32_t core) {
    DEBUG_LOG(SceSas, "sceSasGetOutputMode(%08x)", core);
    // Read without a drain: no mix changes the output mode.
    return static_cast<uint32_t>(sas->outputMode);
}

uint32_t sceSasSetOutputmode(uint32_t core, uint32_t mode) {
    if (mode > 1) {
        ERROR_LOG(SceSas, "sceSasSetOutputMode(%08x, %i): bad output mode", core, mode);
        CompatReport::SendMessage("sceSasSetOutputMode(%08x, %i): bad output mode", core, mode);
        return kErrorSasInvalidOutputMode;
    }
    DEBUG_LOG(SceSas, "sceSasSetOutputMode(%08x, %i)", core, mode);
    // sceSasCoreWithMix consults this mode before each mix and refuses to run in mode 1.
    __SasDrain();
    sas->outputMode = static_cast<int32_t>(mode);
    return 0;
}

// Binds a voice to an ATRAC3 context, marks it as playing and records the context in the guest's
// core. A voice that already has one must go through sceSasUnsetATRAC3 first.
uint32_t sceSasSetVoiceATRAC3(uint32_t core, int voice, uint32_t context) {
    if (!ValidVoice("sceSasSetVoiceATRAC3", voice))
        return kErrorSasInvalidVoice;
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    if (v.type == kSasVoiceAtrac3) {
        ERROR_LOG(SceSas, "sceSasSetVoiceATRAC3(%08x, %i, %08x): voice is already ATRAC3", core, voice, context);
        return kErrorSasAtrac3AlreadySet;
    }
    DEBUG_LOG(SceSas, "sceSasSetVoiceATRAC3(%08x, %i, %08x)", core, voice, context);
    v.type = kSasVoiceAtrac3;
    v.loop = false;
    v.playing = true;
    v.atrac3.Attach(context);
    SetAtrac3Word(core, voice, context);
    return 0;
}

uint32_t sceSasConcatenateATRAC3(uint32_t core, int voice, uint32_t buffer, int size) {
    if (!ValidVoice("sceSasConcatenateATRAC3", voice))
        return kErrorSasInvalidVoice;
    DEBUG_LOG(SceSas, "__sceSasConcatenateATRAC3(%08x, %i, %08x, %i)", core, voice, buffer, size);
    CompatReport::SendMessage("__sceSasConcatenateATRAC3(%08x, %i, %08x, %i)", core, voice, buffer, size);
    __SasDrain();
    // An invalid buffer is passed over without an error to the guest; nothing is fed to the
    // stream.
    if (IsValidGuestAddress(buffer))
        sas->voices[voice].atrac3.FeedStream(buffer, size);
    return 0;
}

// Undoes sceSasSetVoiceATRAC3. Turning the type off lets the source setters accept the voice
// again, clearing keyed lets a later key-on through, and the word in the guest's core returns to
// 0.
uint32_t sceSasUnsetATRAC3(uint32_t core, int voice) {
    if (!ValidVoice("sceSasUnsetATRAC3", voice))
        return kErrorSasInvalidVoice;
    __SasDrain();
    SasVoiceSlot &v = sas->voices[voice];
    if (v.type != kSasVoiceAtrac3) {
        ERROR_LOG(SceSas, "sceSasUnsetATRAC3(%08x, %i): voice is not ATRAC3", core, voice);
        return kErrorSasAtrac3NotSet;
    }
    DEBUG_LOG(SceSas, "sceSasUnsetATRAC3(%08x, %i)", core, voice);
    v.type = kSasVoiceOff;
    v.playing = false;
    v.keyed = false;
    SetAtrac3Word(core, voice, 0);
    return 0;
}

namespace {

// Logs and reports the call but changes no voice; the success result lets the guest carry on.
uint32_t sceSasSetTriangularWave(uint32_t core, int voice, int unknown) {
    ERROR_LOG(SceSas, "UNIMPL sceSasSetTriangularWave(%08x, %i, %i)", core, voice, unknown);
    CompatReport::SendMessage("UNIMPL sceSasSetTriangularWave(%08x, %i, %i)", core, voice, unknown);
    return 0;
}

// Handled like sceSasSetTriangularWave: logged, reported and answered with 0.
uint32_t sceSasSetSteepWave(uint32_t core, int voice, int unknown) {
    ERROR_LOG(SceSas, "UNIMPL sceSasSetSteepWave(%08x, %i, %i)", core, voice, unknown);
    CompatReport::SendMessage("UNIMPL sceSasSetSteepWave(%08x, %i, %i)", core, voice, unknown);
    return 0;
}

// Binds each function id that guest modules import to its wrapper, so the ids must stay as they
// are. In the filled-in argument strings, x stands for an unsigned parameter and i for a signed
// one, in the function's own order; they have to be kept in step with the signatures above.
const HLETableEntry kSceSasCoreTable[] = {
    {0x42778A9F, WrapHle<&sceSasInit>, "__sceSasInit", 'x', "xxxxx", 0, 0},
    {0xA3589D81, WrapHle<&sceSasCore>, "__sceSasCore", 'x', "", 0, 0},
    {0x50A14DFC, WrapHle<&sceSasCoreWithMix>, "__sceSasCoreWithMix", 'x', "xxii", 0, 0},
    {0x68A46B95, WrapHle<&sceSasGetEndFlag>, "__sceSasGetEndFlag", 'x', "", 0, 0},
    {0x440CA7D8, WrapHle<&sceSasSetVolume>, "__sceSasSetVolume", 'x', "xiiiii", 0, 0},
    {0xAD84D37F, WrapHle<&sceSasSetPitch>, "__sceSasSetPitch", 'x', "", 0, 0},
    {0x99944089, WrapHle<&sceSasSetVoice>, "__sceSasSetVoice", 'x', "xixii", 0, 0},
    {0xB7660A23, WrapHle<&sceSasSetNoise>, "__sceSasSetNoise", 'x', "", 0, 0},
    {0x019B25EB, WrapHle<&sceSasSetADSR>, "__sceSasSetADSR", 'x', "xiiiiii", 0, 0},
    {0x9EC3676A, WrapHle<&sceSasSetADSRmode>, "__sceSasSetADSRmode", 'x', "xiiiiii", 0, 0},
    {0x5F9529F6, WrapHle<&sceSasSetSL>, "__sceSasSetSL", 'x', "", 0, 0},
    {0x74AE582A, WrapHle<&sceSasGetEnvelopeHeight>, "__sceSasGetEnvelopeHeight", 'x', "", 0, 0},
    {0xCBCD4F79, WrapHle<&sceSasSetSimpleADSR>, "__sceSasSetSimpleADSR", 'x', "xixx", 0, 0},
    {0xA0CF2FA4, WrapHle<&sceSasSetKeyOff>, "__sceSasSetKeyOff", 'x', "", 0, 0},
    {0x76F01ACA, WrapHle<&sceSasSetKeyOn>, "__sceSasSetKeyOn", 'x', "", 0, 0},
    {0xF983B186, WrapHle<&sceSasRevVON>, "__sceSasRevVON", 'x', "", 0, 0},
    {0xD5A229C9, WrapHle<&sceSasRevEVOL>, "__sceSasRevEVOL", 'x', "", 0, 0},
    {0x33D4AB37, WrapHle<&sceSasRevType>, "__sceSasRevType", 'x', "", 0, 0},
    {0x267A6DD2, WrapHle<&sceSasRevParam>, "__sceSasRevParam", 'x', "", 0, 0},
    {0x2C8E6AB3, WrapHle<&sceSasGetPauseFlag>, "__sceSasGetPauseFlag", 'x', "", 0, 0},
    {0x787D04D5, WrapHle<&sceSasSetPause>, "__sceSasSetPause", 'x', "", 0, 0},
    {0xA232CBE6, WrapHle<&sceSasSetTriangularWave>, "__sceSasSetTrianglarWave", 'x', "", 0, 0},
    {0xD5EBBBCD, WrapHle<&sceSasSetSteepWave>, "__sceSasSetSteepWave", 'x', "", 0, 0},
    {0xBD11B7C2, WrapHle<&sceSasGetGrain>, "__sceSasGetGrain", 'x', "", 0, 0},
    {0xD1E0A01E, WrapHle<&sceSasSetGrain>, "__sceSasSetGrain", 'x', "", 0, 0},
    {0xE175EF66, WrapHle<&sceSasGetOutputmode>, "__sceSasGetOutputmode", 'x', "", 0, 0},
    {0xE855BF76, WrapHle<&sceSasSetOutputmode>, "__sceSasSetOutputmode", 'x', "", 0, 0},
    {0x07F58C24, WrapHle<&sceSasGetAllEnvelopeHeights>, "__sceSasGetAllEnvelopeHeights", 'x', "", 0, 0},
    {0xE1CD9561, WrapHle<&sceSasSetVoicePCM>, "__sceSasSetVoicePCM", 'x', "xixii", 0, 0},
    {0x4AA9EAD6, WrapHle<&sceSasSetVoiceATRAC3>, "__sceSasSetVoiceATRAC3", 'x', "", 0, 0},
    {0x7497EA85, WrapHle<&sceSasConcatenateATRAC3>, "__sceSasConcatenateATRAC3", 'x', "xixi", 0, 0},
    {0xF6107F00, WrapHle<&sceSasUnsetATRAC3>, "__sceSasUnsetATRAC3", 'x', "", 0, 0},
};

}  // namespace

// The entry count is derived from the array, so a new row needs no change here.
void RegisterHleTable_sceSasCore() {
    RegisterModuleTable("sceSasCore", sizeof(kSceSasCoreTable) / sizeof(kSceSasCoreTable[0]), kSceSasCoreTable);
}
