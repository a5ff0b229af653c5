/*
 * Runs the guest's MPEG movie library: stream contexts, PSMF header parsing, stream registration,
 * buffer slots and access units. sceMpegCreate writes a handle block into guest memory, stores its
 * address in the word the guest passes as mpeg, and files a context under that address; later
 * calls find it again through MpegLookupContext. The header queries share MpegAnalyzeHeader, which
 * fills the context and loads its media engine when one is present and not yet analysed. The ring
 * buffer record stays in guest memory and is copied in and out. Startup, teardown and state
 * loading reset the file-wide state.
 */
#include "Core/HLE/sceMpeg.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceMpegPmp.h"
#include "Core/HLE/sceMpegRingbuffer.h"
#include "Core/HW/MediaEngine.h"
#include "Core/HW/PsmfFormat.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Holds from startup until __MpegNoteLibraryVersion supplies another value.
constexpr int32_t kDefaultLibraryVersion = 0x10A;
// How long the guest waits for these calls, in microseconds: 29 ms for create, 0.75 ms for init
// and 0.25 ms for finish. The host work is done before the wait begins.
constexpr int kCreateDelayUs = 29000;
constexpr int kInitDelayUs = 750;
constexpr int kFinishDelayUs = 250;
constexpr uint32_t kMpegQueryMemSize = 0x10000;
// The guest record is copied as a whole to and from the host struct, so the struct's field order,
// sizes and padding are the guest's layout. Adding a host-only field to it would break that.
constexpr uint32_t kRingBufferRecordSize = sizeof(MpegRingBuffer);

// A 480 x 272 "PSMF0015" movie of 0x10C800 bytes from time 90000 to 900810; every byte not
// listed is 0.
constexpr uint8_t kDefaultHeaderStart[] = {
    0x50, 0x53, 0x4D, 0x46, 0x30, 0x30, 0x31, 0x35, 0x00, 0x00, 0x08, 0x00, 0x00, 0x10, 0xC8, 0x00,
};
// Copied to offset 0x50 of the header, so entry 4 is header byte 0x54, the first timestamp: 00 00
// 00 01 5F 90 is 90000. Entries 62 and 63 are header bytes 142 and 143, the size in units of 16
// pixels: 0x1E gives 480 and 0x11 gives 272.
constexpr uint8_t kDefaultHeaderAt50[] = {
    0x00, 0x00, 0x00, 0x4E, 0x00, 0x00, 0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x00, 0x0D, 0xBE, 0xCA,
    0x00, 0x00, 0x61, 0xA8, 0x00, 0x01, 0x5F, 0x90, 0x02, 0x01, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00,
    0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x00, 0x0D, 0xBE, 0xCA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22,
    0x00, 0x02, 0xE0, 0x00, 0x20, 0xFB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x11,
    0x00, 0x00, 0xBD, 0x00, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x02,
};

// Decides only what sceMpegInit and sceMpegFinish log and whether finish tears down the PMP video;
// the other calls here do not require it.
bool mpegInitDone = false;
int32_t mpegLibraryVersion = kDefaultLibraryVersion;
// Shared by all contexts, so two movies do not receive the same uid. It starts at 1 and is saved
// with the state, so uids handed out after a load do not repeat earlier ones.
int32_t nextStreamUid = 1;
// Stays -1 until __MpegStartup registers the action factory.
int postPutActionType = -1;

// Keyed by the address of the handle block, not by the mpeg pointer the guest passes. The map owns
// the contexts, so pointers from MpegLookupContext end with delete, replacement, teardown or a
// state load.
std::map<uint32_t, std::unique_ptr<MpegStreamContext>> mpegContexts;

// Gives memory watches the guest instruction to blame, or 0 when no CPU state exists.
uint32_t Pc() {
    return CurrentCpuState ? CurrentCpuState->pc : 0;
}

// Returns a snapshot: changes reach the guest only through WriteRingBuffer. On a bad address the
// output is left untouched, so callers must test the result before using it.
bool ReadRingBuffer(uint32_t address, MpegRingBuffer &ring) {
    const uint8_t *p = GetPointerRange(address, kRingBufferRecordSize);
    if (!p)
        return false;
    memcpy(&ring, p, sizeof(ring));
    return true;
}

// An address outside guest memory is skipped silently, so callers that need to know check it
// beforehand.
void WriteRingBuffer(uint32_t address, const MpegRingBuffer &ring) {
    if (uint8_t *p = GetPointerRange(address, kRingBufferRecordSize))
        memcpy(p, &ring, sizeof(ring));
}

bool IsValidRingBuffer(uint32_t address) {
    return IsValidGuestRange(address, kRingBufferRecordSize);
}

bool IsValidWord(uint32_t address) {
    return IsValidGuestRange(address, 4);
}

// The handle block written at data + 0x30.
constexpr uint32_t kHandleBlockSize = 24;

// Times are stored high word first.
uint64_t SwapHalves(uint64_t value) {
    // Exchanges the two 32-bit halves: 0x0000000000015F90 becomes 0x00015F9000000000. Applying it
    // twice restores the value, so reading and writing use the same function.
    return (value << 32) | (value >> 32);
}

// The checks that both stream queries and the engine's load share.
bool HeaderMagicOk(const MpegStreamContext &ctx) {
    return ctx.mpegMagic == kPsmfMagicWord;
}
bool HeaderOffsetOk(const MpegStreamContext &ctx) {
    // Zero is a multiple of anything and would pass the remainder test, so it is excluded
    // separately. An accepted offset is therefore at least kMpegHeaderSize.
    return ctx.mpegOffset != 0 && ctx.mpegOffset % kMpegHeaderSize == 0;
}

// How many bytes of the guest's header buffer the engine may read: up to the stream offset when
// that whole range is guest memory, else the checked header alone.
uint32_t GuestHeaderBytes(uint32_t buffer) {
    // Reads the offset field with no check of its own; the caller must already have validated
    // kMpegHeaderSize bytes at buffer.
    const uint32_t offset = PsmfReadBE32(GuestMemoryBase + buffer + 8);
    return offset > kMpegHeaderSize && IsValidGuestRange(buffer, offset) ? offset : kMpegHeaderSize;
}

template <typename T>
void TransferValue(StateStream &p, T &value) {
    // Copies raw bytes in either direction, so it suits only plain values without pointers. The
    // size of the type becomes part of the saved format.
    p.Transfer(&value, sizeof(value));
}

void TransferBool(StateStream &p, bool &value) {
    // As a byte: a loaded byte other than 0 or 1 must not become a bool.
    uint8_t byte = value ? 1 : 0;
    // When saving, the byte comes back unchanged and the assignment below has no effect; when
    // loading, it replaces the old value.
    p.Transfer(&byte, 1);
    value = byte != 0;
}

// The order and width of these transfers are the saved format, and the save and load branches of
// the stream list must match each other. The media engine is left out; __MpegSerializeState builds
// a new one after a load.
void TransferContext(StateStream &p, MpegStreamContext &ctx) {
    p.Transfer(ctx.mpegheader, sizeof(ctx.mpegheader));
    TransferValue(p, ctx.defaultFrameWidth);
    TransferValue(p, ctx.videoFrameCount);
    TransferBool(p, ctx.endOfAudioReached);
    TransferValue(p, ctx.videoPixelMode);
    TransferValue(p, ctx.mpegMagic);
    TransferValue(p, ctx.mpegVersion);
    TransferValue(p, ctx.mpegOffset);
    TransferValue(p, ctx.mpegStreamSize);
    TransferValue(p, ctx.mpegFirstTimestamp);
    TransferValue(p, ctx.mpegLastTimestamp);
    TransferValue(p, ctx.mpegRingbufferAddr);
    TransferBool(p, ctx.esBuffers[0]);
    TransferBool(p, ctx.esBuffers[1]);
    TransferValue(p, ctx.avcDetailFrameWidth);
    TransferValue(p, ctx.avcDetailFrameHeight);
    TransferValue(p, ctx.avcDecodeResult);
    TransferValue(p, ctx.avcFrameStatus);
    TransferBool(p, ctx.atracRegistered);
    TransferBool(p, ctx.isAnalyzed);

    // When saving this is the real number of streams; when loading, the transfer below overwrites
    // it with the stored one.
    uint32_t count = static_cast<uint32_t>(ctx.streamMap.size());
    TransferValue(p, count);
    if (p.Mode() == StateStreamMode::Load) {
        ctx.streamMap.clear();
        // The count comes from the saved data and may be damaged, so the error level is tested on
        // every round; otherwise a huge count would keep looping after the data had run out.
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
            int32_t uid = 0;
            MpegStreamInfo info;
            TransferValue(p, uid);
            TransferValue(p, info.type);
            TransferValue(p, info.num);
            TransferValue(p, info.sid);
            TransferBool(p, info.needsReset);
            // An entry cut off by an error is dropped and not stored half-read.
            if (p.ErrorLevel() < 2)
                ctx.streamMap[uid] = info;
        }
    } else {
        for (auto &[uid, info] : ctx.streamMap) {
            // Map keys are const, and the transfer needs an address it may write to, so the key
            // goes through a copy.
            int32_t key = uid;
            TransferValue(p, key);
            TransferValue(p, info.type);
            TransferValue(p, info.num);
            TransferValue(p, info.sid);
            TransferBool(p, info.needsReset);
        }
    }
}

}  // namespace

MpegStreamContext::MpegStreamContext() {
    // Zeroing comes first because the two tables cover only the start of the header and the bytes
    // from 0x50; the rest must read as 0.
    memset(mpegheader, 0, sizeof(mpegheader));
    memcpy(mpegheader, kDefaultHeaderStart, sizeof(kDefaultHeaderStart));
    memcpy(mpegheader + 0x50, kDefaultHeaderAt50, sizeof(kDefaultHeaderAt50));
}

MpegStreamContext::~MpegStreamContext() = default;

// Takes 24 bytes from the guest: pts at 0, dts at 8, esBuffer at 16 and esSize at 20. With a bad
// address it returns false and leaves au unchanged, and memory watches see nothing.
bool MpegReadAccessUnit(uint32_t address, MpegAccessUnit &au) {
    const uint8_t *p = GetPointerRange(address, kMpegAccessUnitSize);
    if (!p)
        return false;
    memcpy(&au.pts, p, 8);
    memcpy(&au.dts, p + 8, 8);
    memcpy(&au.esBuffer, p + 16, 4);
    memcpy(&au.esSize, p + 20, 4);
    au.pts = SwapHalves(au.pts);
    au.dts = SwapHalves(au.dts);
    // The bytes were taken through a host pointer, so the read is announced to the memory watches
    // by hand.
    CheckMemoryWatches(address, false, kMpegAccessUnitSize, Pc());
    return true;
}

// The mirror of MpegReadAccessUnit with the same offsets; the halves are swapped into locals so
// that the caller's copy keeps normal times. Nothing is written when the range is invalid.
bool MpegWriteAccessUnit(uint32_t address, const MpegAccessUnit &au) {
    uint8_t *p = GetPointerRange(address, kMpegAccessUnitSize);
    if (!p)
        return false;
    const uint64_t pts = SwapHalves(au.pts);
    const uint64_t dts = SwapHalves(au.dts);
    memcpy(p, &pts, 8);
    memcpy(p + 8, &dts, 8);
    memcpy(p + 16, &au.esBuffer, 4);
    memcpy(p + 20, &au.esSize, 4);
    CheckMemoryWatches(address, true, kMpegAccessUnitSize, Pc());
    return true;
}

// Compares the four characters after the magic and returns their index: "0012" gives 0 and "0015"
// gives 3. Any other text gives -1, which callers treat as a bad version. Eight bytes must be
// readable at header.
int MpegHeaderVersion(const uint8_t *header) {
    static const char *const kVersions[] = {"0012", "0013", "0014", "0015"};
    for (int i = 0; i < 4; i++)
        if (memcmp(header + 4, kVersions[i], 4) == 0)
            return i;
    return -1;
}

// Takes two steps: mpeg is the address of a word, and the word holds the handle that keys the map.
// If the guest overwrites that word, its context can no longer be found. A bad address and an
// unknown handle both give null, and logging is left to the caller.
MpegStreamContext *MpegLookupContext(uint32_t mpeg) {
    if (!IsValidWord(mpeg))
        return nullptr;
    auto it = mpegContexts.find(ReadGuestU32(mpeg));
    return it == mpegContexts.end() ? nullptr : it->second.get();
}

// Recomputed from the guest record on each call, so it follows later changes to the ring. A
// missing or invalid ring gives 0.
int MpegRingSize(const MpegStreamContext *ctx) {
    MpegRingBuffer ring;
    if (!IsValidRingBuffer(ctx->mpegRingbufferAddr) || !ReadRingBuffer(ctx->mpegRingbufferAddr, ring))
        return 0;
    // Both counts come from the guest.
    const int64_t size = int64_t(ring.packets) * int64_t(ring.packetSize);
    // The product is formed in 64 bits and then limited: 65536 packets of 32768 bytes make
    // 2147483648, one more than an int holds, and become 2147483647. A negative product becomes 0.
    return static_cast<int>(std::clamp<int64_t>(size, 0, INT_MAX));
}

// Fills the context from the header even when the header is bad and reports no status, so each
// caller repeats the checks it needs on the stored fields. At least kMpegHeaderSize bytes must be
// readable at header. Every call also restarts the frame count and the end-of-audio flag.
void MpegAnalyzeHeader(const uint8_t *header, uint32_t available, MpegStreamContext *ctx) {
    memcpy(&ctx->mpegMagic, header, 4);
    ctx->mpegVersion = MpegHeaderVersion(header);
    ctx->mpegOffset = PsmfReadBE32(header + 8);
    ctx->mpegStreamSize = PsmfReadBE32(header + 12);
    ctx->mpegFirstTimestamp = PsmfReadTime48(header + 0x54);
    ctx->mpegLastTimestamp = PsmfReadTime48(header + 0x5A);
    // Widths and heights are stored in blocks of 16 pixels: a byte of 30 gives 480 and one of 17
    // gives 272.
    ctx->avcDetailFrameWidth = header[142] * 16;
    ctx->avcDetailFrameHeight = header[143] * 16;
    ctx->avcDecodeResult = 1;
    ctx->avcFrameStatus = 0;
    ctx->videoFrameCount = 0;
    ctx->endOfAudioReached = false;

    // Only a warning: playback goes on with whatever time the header holds.
    if (ctx->mpegFirstTimestamp != kMpegExpectedFirstTimestamp) {
        WARN_LOG(Me, "Unexpected mpeg first timestamp: %llx / %lld", (unsigned long long)ctx->mpegFirstTimestamp,
                 (long long)ctx->mpegFirstTimestamp);
        CompatReport::SendMessage("Unexpected mpeg first timestamp: %llx / %lld",
                                  (unsigned long long)ctx->mpegFirstTimestamp, (long long)ctx->mpegFirstTimestamp);
    }

    // A bad header stops here, after the fields above have changed but before the engine, the kept
    // header copy or isAnalyzed is touched.
    if (!HeaderMagicOk(*ctx) || ctx->mpegVersion < 0 || !HeaderOffsetOk(*ctx))
        return;

    // A second query of the same movie does not reload the engine, because isAnalyzed is still
    // set; flushing all streams or unregistering one clears it. The temporary context of
    // sceMpegQueryStreamSize has no engine and skips this step.
    if (ctx->mediaengine && ctx->mpegStreamSize > 0 && !ctx->isAnalyzed) {
        // Passes the engine the header up to the stream offset, but no more than the caller
        // vouched for. The offset is a non-zero multiple of kMpegHeaderSize by now, so the count
        // is at least one whole header.
        const uint32_t count = std::min(ctx->mpegOffset, std::max(available, kMpegHeaderSize));
        ctx->mediaengine->LoadStream(header, static_cast<int>(count), MpegRingSize(ctx));
        ctx->mediaengine->SetVideoDim(0, 0);
    }

    ctx->isAnalyzed = true;
    memcpy(ctx->mpegheader, header, kMpegHeaderSize);
    // The kept copy is a bare header, so its offset field is rewritten to match. On a
    // little-endian host 0x80000 is stored as 00 00 08 00, which PsmfReadBE32 reads as 0x800, or
    // 2048. A state load feeds this copy to the new engine.
    const uint32_t offsetWord = 0x80000;
    memcpy(ctx->mpegheader + 8, &offsetWord, 4);

    INFO_LOG(Me, "Stream offset: %d, Stream size: 0x%X", ctx->mpegOffset, ctx->mpegStreamSize);
    INFO_LOG(Me, "First timestamp: %lld, Last timestamp: %lld", (long long)ctx->mpegFirstTimestamp,
             (long long)ctx->mpegLastTimestamp);
}

// Does not clear the contexts; that is the job of __MpegTeardown, which has to run between two
// sessions.
void __MpegStartup() {
    mpegInitDone = false;
    mpegLibraryVersion = kDefaultLibraryVersion;
    nextStreamUid = 1;
    // The kernel hands out the type number, so it is kept for MpegPostPutActionType and not fixed
    // in the code.
    postPutActionType = __KernelAddActionFactory(&__MpegCreatePostPutAction);
    __MpegRingbufferReset();
    InitFFmpeg();
}

namespace {

// Each engine goes to __PmpForgetEngine while it still exists. Clearing the map first would leave
// no valid pointer to pass.
void ClearContexts() {
    for (auto &entry : mpegContexts)
        __PmpForgetEngine(entry.second->mediaengine.get());
    mpegContexts.clear();
}

}  // namespace

void __MpegTeardown() {
    ClearContexts();
}

void __MpegNoteLibraryVersion(uint32_t version) {
    mpegLibraryVersion = static_cast<int32_t>(version);
}

int32_t MpegLibraryVersion() {
    return mpegLibraryVersion;
}

int MpegPostPutActionType() {
    return postPutActionType;
}

// Without a matching section the current state is left as it is. The three plain values come
// first, then the contexts, each preceded by its key; this order is the saved format.
void __MpegSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceMpeg", 1);
    if (!section)
        return;
    TransferBool(p, mpegInitDone);
    TransferValue(p, mpegLibraryVersion);
    TransferValue(p, nextStreamUid);
    uint32_t count = static_cast<uint32_t>(mpegContexts.size());
    TransferValue(p, count);
    if (p.Mode() != StateStreamMode::Load) {
        for (auto &[key, ctx] : mpegContexts) {
            uint32_t k = key;
            TransferValue(p, k);
            TransferContext(p, *ctx);
        }
        return;
    }
    // The old contexts go only on a load, and only once the section has been found.
    ClearContexts();
    for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
        uint32_t key = 0;
        TransferValue(p, key);
        auto ctx = std::make_unique<MpegStreamContext>();
        TransferContext(p, *ctx);
        // A context cut off by an error is discarded; those read completely before it stay in the
        // map.
        if (p.ErrorLevel() >= 2)
            break;
        ctx->mediaengine = std::make_unique<MediaEngine>();
        // The engine's queue is not saved; an analysed stream starts again from its header.
        if (ctx->isAnalyzed && ctx->mpegStreamSize > 0) {
            // Uses the saved header copy, whose offset was rewritten to fit its length.
            // MpegRingSize looks at the ring record in guest memory, so that memory must already
            // have been restored.
            ctx->mediaengine->LoadStream(ctx->mpegheader, static_cast<int>(kMpegHeaderSize), MpegRingSize(ctx.get()));
            ctx->mediaengine->SetVideoDim(0, 0);
        }
        mpegContexts[key] = std::move(ctx);
    }
}

// Checks all it needs before changing guest memory, so a refused call leaves no trace there. It
// then updates the ring record, writes the handle block and files the new context under h. An
// invalid ring buffer is not an error; the steps that need one are skipped.
uint32_t sceMpegCreate(uint32_t mpeg, uint32_t data, uint32_t size, uint32_t ringbuffer, uint32_t frameWidth,
                       uint32_t mode, uint32_t ddrTop) {
    const uint32_t h = data + kMpegHandleOffset;
    if (!IsValidWord(mpeg) || !IsValidGuestRange(h, kHandleBlockSize)) {
        WARN_LOG(Me, "sceMpegCreate(%08x, %08x, %i, %08x, %i, %i, %i): invalid addresses", mpeg, data, size,
                 ringbuffer, frameWidth, mode, ddrTop);
        return kMpegErrorBadHandle;
    }
    // Tested after the addresses, so a call with both faults reports the bad handle. A size of
    // exactly kMpegMinCreateSize passes.
    if (size < kMpegMinCreateSize) {
        WARN_LOG(Me, "ERROR_MPEG_NO_MEMORY=sceMpegCreate(%08x, %08x, %i, %08x, %i, %i, %i)", mpeg, data, size,
                 ringbuffer, frameWidth, mode, ddrTop);
        return kMpegErrorNoMemory;
    }

    MpegRingBuffer ring{};
    const bool ringValid = IsValidRingBuffer(ringbuffer) && ReadRingBuffer(ringbuffer, ring);
    if (ringValid) {
        // Starts from the packet count and takes off how many packets fit between data and its
        // upper bound. For 100 packets of 2048 bytes with the bound 204800 bytes above data, this
        // is 100 - 204800 / 2048 = 0. The test for a zero packet size prevents a division by zero.
        ring.packetsAvail = ring.packetSize == 0
                                ? 0
                                : ring.packets - static_cast<int32_t>((ring.dataUpperBound - ring.data) /
                                                                      static_cast<uint32_t>(ring.packetSize));
        // The record keeps the guest's own mpeg pointer and not the handle h, so MpegLookupContext
        // can be used on it directly.
        ring.mpeg = mpeg;
        WriteRingBuffer(ringbuffer, ring);
    }

    // The value comes first and the address second: the word at mpeg receives h. This is the link
    // MpegLookupContext follows.
    WriteGuestU32(h, mpeg);
    // Eight bytes include the terminating zero, and the four of "001" below do too. These copies
    // bypass WriteGuestU32, so the memory watches are told separately.
    memcpy(GuestMemoryBase + h, "LIBMPEG", 8);
    CheckMemoryWatches(h, true, 8, Pc());
    memcpy(GuestMemoryBase + h + 8, "001", 4);
    CheckMemoryWatches(h + 8, true, 4, Pc());
    WriteGuestU32(0xFFFFFFFF, h + 12);
    // Without a ring these two words keep whatever the guest memory held. The last one ends at
    // offset 24, the size of the range checked at the start.
    if (ringValid) {
        WriteGuestU32(ringbuffer, h + 16);
        WriteGuestU32(ring.dataUpperBound, h + 20);
    }

    auto ctx = std::make_unique<MpegStreamContext>();
    // Creating again on the same data block reuses the same key. The old engine must be forgotten
    // here, because the assignment to the map below destroys it.
    if (mpegContexts.count(h)) {
        __PmpForgetEngine(mpegContexts[h]->mediaengine.get());
        WARN_LOG(Hle, "Replacing existing mpeg context at %08x", mpeg);
        CompatReport::SendMessage("Replacing existing mpeg context at %08x", mpeg);
    }
    // Stored even when the address was invalid; users of the ring check it again each time, so a
    // record that becomes valid later is picked up.
    ctx->mpegRingbufferAddr = ringbuffer;
    ctx->videoFrameCount = 0;
    ctx->videoPixelMode = kVideoPixel8888;
    ctx->atracRegistered = false;
    ctx->isAnalyzed = false;
    ctx->defaultFrameWidth = frameWidth;
    ctx->esBuffers[0] = ctx->esBuffers[1] = false;
    ctx->mediaengine = std::make_unique<MediaEngine>();
    mpegContexts[h] = std::move(ctx);

    INFO_LOG(Me, "%08x=sceMpegCreate(%08x, %08x, %i, %08x, %i, %i, %i)", h, mpeg, data, size, ringbuffer,
             frameWidth, mode, ddrTop);
    // The context is already in the map at this point; only the guest's view of the result, 0, is
    // held back.
    return DeferSyscallResult(0, "mpeg create", kCreateDelayUs);
}

// Removes the context but leaves the guest's mpeg word and the handle block as they are. A second
// delete still fails, because the handle is no longer in the map.
int sceMpegDelete(uint32_t mpeg) {
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "sceMpegDelete(%08x): bad mpeg handle", mpeg);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegDelete(%08x)", mpeg);
    // The engine has to be announced before the erase, which destroys it.
    __PmpForgetEngine(MpegLookupContext(mpeg)->mediaengine.get());
    mpegContexts.erase(ReadGuestU32(mpeg));
    return 0;
}

// A repeated init only changes the log line and succeeds just the same. Existing contexts are not
// touched.
uint32_t sceMpegInit() {
    if (mpegInitDone)
        WARN_LOG(Me, "sceMpegInit(): already initialized");
    else
        INFO_LOG(Me, "sceMpegInit()");
    mpegInitDone = true;
    return DeferSyscallResult(0, "mpeg init", kInitDelayUs);
}

// Contexts survive, so handles created before still resolve afterwards. Finishing without an init
// only warns, skips the PMP teardown and returns 0 as well.
uint32_t sceMpegFinish() {
    if (mpegInitDone) {
        INFO_LOG(Me, "sceMpegFinish(...)");
        __PmpVideoTeardown();
    } else {
        WARN_LOG(Me, "sceMpegFinish(...): not initialized");
    }
    mpegInitDone = false;
    return DeferSyscallResult(0, "mpeg finish", kFinishDelayUs);
}

uint32_t sceMpegQueryMemSize() {
    DEBUG_LOG(Me, "%i = sceMpegQueryMemSize()", kMpegQueryMemSize);
    return kMpegQueryMemSize;
}

// Checks in a fixed order: addresses, handle, magic, version, offset. Once the first two have
// passed, each header error also writes 0 to offsetAddr, so the guest does not keep a stale
// offset.
int sceMpegQueryStreamOffset(uint32_t mpeg, uint32_t buffer, uint32_t offsetAddr) {
    if (!IsValidGuestRange(buffer, kMpegHeaderSize) || !IsValidWord(offsetAddr)) {
        ERROR_LOG(Me, "sceMpegQueryStreamOffset(%08x, %08x, %08x): invalid addresses", mpeg, buffer, offsetAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegQueryStreamOffset(%08x, %08x, %08x): bad mpeg handle", mpeg, buffer, offsetAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegQueryStreamOffset(%08x, %08x, %08x)", mpeg, buffer, offsetAddr);
    // The range check above is what allows GuestHeaderBytes to read the offset field. The analysis
    // updates the context before the verdict below, so even a refused header replaces its fields.
    MpegAnalyzeHeader(GuestMemoryBase + buffer, GuestHeaderBytes(buffer), ctx);
    if (!HeaderMagicOk(*ctx)) {
        ERROR_LOG(Me, "sceMpegQueryStreamOffset: Bad PSMF magic");
        WriteGuestU32(0, offsetAddr);
        return static_cast<int>(kMpegErrorBadValue);
    }
    if (ctx->mpegVersion < 0) {
        ERROR_LOG(Me, "sceMpegQueryStreamOffset: Bad version");
        WriteGuestU32(0, offsetAddr);
        return static_cast<int>(kMpegErrorBadVersion);
    }
    if (!HeaderOffsetOk(*ctx)) {
        ERROR_LOG(Me, "sceMpegQueryStreamOffset: Bad offset");
        WriteGuestU32(0, offsetAddr);
        return static_cast<int>(kMpegErrorBadValue);
    }
    WriteGuestU32(ctx->mpegOffset, offsetAddr);
    return 0;
}

// Takes no handle, so it parses into a temporary context that is dropped on return and has no
// engine to load. The version is not checked here either, so an unknown one still yields a size.
uint32_t sceMpegQueryStreamSize(uint32_t buffer, uint32_t sizeAddr) {
    if (!IsValidGuestRange(buffer, kMpegHeaderSize) || !IsValidWord(sizeAddr)) {
        ERROR_LOG(Me, "sceMpegQueryStreamSize(%08x, %08x): invalid addresses", buffer, sizeAddr);
        return kMpegErrorBadHandle;
    }
    DEBUG_LOG(Me, "sceMpegQueryStreamSize(%08x, %08x)", buffer, sizeAddr);
    MpegStreamContext ctx;
    MpegAnalyzeHeader(GuestMemoryBase + buffer, kMpegHeaderSize, &ctx);
    if (!HeaderMagicOk(ctx)) {
        ERROR_LOG(Me, "sceMpegQueryStreamSize: Bad PSMF magic");
        WriteGuestU32(0, sizeAddr);
        return kMpegErrorBadValue;
    }
    // Unlike the offset query, an offset of 0 passes here.
    if (ctx.mpegOffset % kMpegHeaderSize != 0) {
        ERROR_LOG(Me, "sceMpegQueryStreamSize: Bad offset");
        WriteGuestU32(0, sizeAddr);
        return kMpegErrorBadValue;
    }
    WriteGuestU32(ctx.mpegStreamSize, sizeAddr);
    return 0;
}

namespace {

// The three elementary-stream size queries differ only in their names, sizes and log level.
uint32_t QueryEsSize(const char *name, LogSeverity callLevel, uint32_t mpeg, uint32_t esSizeAddr,
                     uint32_t outSizeAddr, uint32_t esSize, uint32_t outSize) {
    // Addresses are judged before the handle, and neither result is written unless both pass. The
    // answers do not depend on the stream.
    if (!IsValidWord(esSizeAddr) || !IsValidWord(outSizeAddr)) {
        ERROR_LOG(Me, "%s(%08x, %08x, %08x): invalid addresses", name, mpeg, esSizeAddr, outSizeAddr);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "%s(%08x, %08x, %08x): bad mpeg handle", name, mpeg, esSizeAddr, outSizeAddr);
        return kMpegErrorBadHandle;
    }
    // Affects only the level of the log line; an Error here does not mean the call failed.
    if (callLevel == LogSeverity::Error)
        ERROR_LOG(Me, "%s(%08x, %08x, %08x)", name, mpeg, esSizeAddr, outSizeAddr);
    else
        DEBUG_LOG(Me, "%s(%08x, %08x, %08x)", name, mpeg, esSizeAddr, outSizeAddr);
    WriteGuestU32(esSize, esSizeAddr);
    WriteGuestU32(outSize, outSizeAddr);
    return 0;
}

}  // namespace

int sceMpegQueryAtracEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr) {
    return static_cast<int>(
        QueryEsSize("sceMpegQueryAtracEsSize", LogSeverity::Debug, mpeg, esSizeAddr, outSizeAddr, 2112, 8192));
}

int sceMpegQueryPcmEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr) {
    return static_cast<int>(
        QueryEsSize("sceMpegQueryPcmEsSize", LogSeverity::Error, mpeg, esSizeAddr, outSizeAddr, 320, 320));
}

// Both sizes are 0xA0000, or 655360 bytes.
uint32_t sceMpegQueryUserdataEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr) {
    return QueryEsSize("sceMpegQueryUserdataEsSize", LogSeverity::Debug, mpeg, esSizeAddr, outSizeAddr, 0xA0000,
                       0xA0000);
}

// Passes the stream number to the media engine for video and ATRAC, then records the stream under
// a fresh uid. PCM, user data and even unknown types leave the engine alone but still get a uid,
// so only a bad handle fails.
int sceMpegRegistStream(uint32_t mpeg, uint32_t type, uint32_t num) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegRegistStream(%08x, %i, %i): bad mpeg handle", mpeg, type, num);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    INFO_LOG(Me, "sceMpegRegistStream(%08x, %i, %i)", mpeg, type, num);
    switch (type) {
    case kMpegStreamAvc:
        ctx->mediaengine->SetVideoStream(static_cast<int>(num), false);
        break;
    case kMpegStreamAtrac:
    case kMpegStreamAtracAlt:
        ctx->atracRegistered = true;
        ctx->mediaengine->audioStream = static_cast<int>(num);
        break;
    case kMpegStreamPcm:
    case kMpegStreamUserdata:
        break;
    default:
        DEBUG_LOG(Me, "sceMpegRegistStream(%i) : unknown stream type", type);
        break;
    }
    // The counter moves on with each registration, so registering the same type and number twice
    // gives two separate entries.
    const int32_t uid = nextStreamUid++;
    // The final true marks the new stream as needing a reset.
    ctx->streamMap[uid] = {static_cast<int32_t>(type), static_cast<int32_t>(num), uid, true};
    return uid;
}

// Blanks the entry instead of erasing it, so the uid stays in the map with a default record. A uid
// that was not registered gets such a blank entry too and also returns 0.
uint32_t sceMpegUnRegistStream(uint32_t mpeg, int uid) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegUnRegistStream(%08x, %i): bad mpeg handle", mpeg, uid);
        return kMpegErrorBadHandle;
    }
    // This reference is used for the type and then for the blanking below, so the type must be
    // read before the entry is overwritten.
    MpegStreamInfo &info = ctx->streamMap[uid];
    switch (info.type) {
    case kMpegStreamAtrac:
    case kMpegStreamAtracAlt:
        ctx->atracRegistered = false;
        break;
    case kMpegStreamAvc:
    case kMpegStreamPcm:
    case kMpegStreamUserdata:
        break;
    default:
        DEBUG_LOG(Me, "sceMpegUnRegistStream(%i) : unknown streamID ", uid);
        break;
    }
    info = MpegStreamInfo{};
    // Lets the next sceMpegQueryStreamOffset load the engine again from the header.
    ctx->isAnalyzed = false;
    return 0;
}

// Validates its arguments and changes nothing. Every failure here, including a bad mpeg handle,
// gives kMpegErrorBadValue. Only modes above 1 are refused, so negative ones pass.
uint32_t sceMpegChangeGetAuMode(uint32_t mpeg, int uid, int mode) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegChangeGetAuMode(%08x, %i, %i): bad mpeg handle", mpeg, uid, mode);
        return kMpegErrorBadValue;
    }
    if (mode > 1) {
        ERROR_LOG(Me, "UNIMPL sceMpegChangeGetAuMode(%08x, %i, %i): bad mode", mpeg, uid, mode);
        return kMpegErrorBadValue;
    }
    auto it = ctx->streamMap.find(uid);
    if (it == ctx->streamMap.end()) {
        ERROR_LOG(Me, "UNIMPL sceMpegChangeGetAuMode(%08x, %i, %i): unknown streamID", mpeg, uid, mode);
        return kMpegErrorBadValue;
    }
    const int32_t type = it->second.type;
    DEBUG_LOG(Me, "UNIMPL sceMpegChangeGetAuMode(%08x, %i, %i): changing type=%d", mpeg, uid, mode, type);
    // A uid that is known but has another type, such as user data, is logged and still answered
    // with 0.
    if (type != kMpegStreamAvc && type != kMpegStreamAtrac && type != kMpegStreamPcm && type != kMpegStreamAtracAlt)
        ERROR_LOG(Me, "UNIMPL sceMpegChangeGetAuMode(%08x, %i, %i): unknown streamID", mpeg, uid, mode);
    return 0;
}

uint32_t sceMpegChangeGetAvcAuMode(uint32_t mpeg, uint32_t address, int mode) {
    if (!IsValidGuestAddress(address)) {
        ERROR_LOG(Me, "UNIMPL sceMpegChangeGetAvcAuMode(%08x, %08x, %i): invalid addresses", mpeg, address, mode);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegChangeGetAvcAuMode(%08x, %08x, %i): bad mpeg handle", mpeg, address, mode);
        return kMpegErrorBadHandle;
    }
    // Logs and reports only while CompatReport counts the call as a first one, so a game that
    // repeats it does not flood the log.
    if (CompatReport::IsFirstReport("mpegChangeAvcAu")) {
        ERROR_LOG(Me, "UNIMPL sceMpegChangeGetAvcAuMode(%08x, %08x, %i)", mpeg, address, mode);
        CompatReport::SendMessage("UNIMPL sceMpegChangeGetAvcAuMode(%08x, %08x, %i)", mpeg, address, mode);
    }
    return 0;
}

// Empties the ring by zeroing its three packet counts and lets the next header query reload the
// engine. The registered streams and the data bytes themselves stay, and a context without a valid
// ring still succeeds.
uint32_t sceMpegFlushAllStream(uint32_t mpeg) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegFlushAllStream(%08x): bad mpeg handle", mpeg);
        return kMpegErrorBadHandle;
    }
    WARN_LOG(Me, "UNIMPL sceMpegFlushAllStream(%08x)", mpeg);
    ctx->isAnalyzed = false;
    MpegRingBuffer ring;
    if (IsValidRingBuffer(ctx->mpegRingbufferAddr) && ReadRingBuffer(ctx->mpegRingbufferAddr, ring)) {
        ring.packetsAvail = 0;
        ring.packetsRead = 0;
        ring.packetsWritten = 0;
        WriteRingBuffer(ctx->mpegRingbufferAddr, ring);
    }
    return 0;
}

uint32_t sceMpegFlushStream(uint32_t mpeg, int uid) {
    // MpegLookupContext would refuse this address too, with the same error code; the separate test
    // only gives it its own log line.
    if (!IsValidWord(mpeg)) {
        ERROR_LOG(Me, "UNIMPL sceMpegFlushStream(%08x, %i): invalid addresses", mpeg, uid);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegFlushStream(%08x, %i): bad mpeg handle", mpeg, uid);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegFlushStream(%08x, %i)", mpeg, uid);
    return 0;
}

uint32_t sceMpegFlushAu(uint32_t mpeg) {
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegFlushAu(%08x): bad mpeg handle", mpeg);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegFlushAu(%08x)", mpeg);
    CompatReport::SendMessage("UNIMPL sceMpegFlushAu(%08x)", mpeg);
    return 0;
}

// Hands out the first free of two slots as 1 or 2. When both are taken it returns 0, which is not
// an error code, so the guest must test for it. After slot 1 is freed, the next call returns 1
// again.
int sceMpegMallocAvcEsBuf(uint32_t mpeg) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegMallocAvcEsBuf(%08x): bad mpeg handle", mpeg);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegMallocAvcEsBuf(%08x)", mpeg);
    for (int i = 0; i < 2; i++) {
        if (!ctx->esBuffers[i]) {
            ctx->esBuffers[i] = true;
            return i + 1;
        }
    }
    return 0;
}

// Slot numbers start at 1, hence the n - 1. Zero is an error, while other numbers outside 1 and 2
// are ignored and return 0; freeing a free slot also succeeds.
int sceMpegFreeAvcEsBuf(uint32_t mpeg, int n) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegFreeAvcEsBuf(%08x, %i): bad mpeg handle", mpeg, n);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegFreeAvcEsBuf(%08x, %i)", mpeg, n);
    if (n == 0)
        return static_cast<int>(kMpegErrorBadValue);
    if (n == 1 || n == 2)
        ctx->esBuffers[n - 1] = false;
    return 0;
}

// Prepares an access unit in guest memory, in one of two forms depending on whether n names a slot
// currently taken with sceMpegMallocAvcEsBuf.
int sceMpegInitAu(uint32_t mpeg, uint32_t n, uint32_t auAddr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegInitAu(%08x, %i, %08x): bad mpeg handle", mpeg, n, auAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegInitAu(%08x, %i, %08x)", mpeg, n, auAddr);
    MpegAccessUnit au;
    // All four fields are replaced below, so what this read really contributes is the address
    // check that allows the write's result to be ignored.
    if (!MpegReadAccessUnit(auAddr, au)) {
        ERROR_LOG(Me, "sceMpegInitAu(%08x, %i, %08x): invalid addresses", mpeg, n, auAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    au.pts = 0;
    au.esBuffer = 0;
    // The range test must come before the array access, since n is whatever the guest passed. With
    // slot 1 taken, n = 1 gives a dts of 0 and a size of 2048.
    if ((n == 1 || n == 2) && ctx->esBuffers[n - 1]) {
        au.dts = 0;
        au.esSize = 0x800;
    } else {
        // Any other n, including a free slot, gets a dts with all bits set and a size of 0x840,
        // which is 2112, the same figure sceMpegQueryAtracEsSize answers.
        au.dts = 0xFFFFFFFFFFFFFFFFull;
        au.esSize = 0x840;
    }
    MpegWriteAccessUnit(auAddr, au);
    return 0;
}

namespace {

// Binds each numeric id to its wrapper, with a result letter and one letter per parameter, such as
// seven for sceMpegCreate. A changed signature needs its letters changed too. The rows at the end
// with null handlers have a name but no implementation.
const HLETableEntry kSceMpegTable[] = {
    {0xE1CE83A7, &WrapHle<&sceMpegGetAtracAu>, "sceMpegGetAtracAu", 'i', "xxxx", 0, 0},
    {0xFE246728, &WrapHle<&sceMpegGetAvcAu>, "sceMpegGetAvcAu", 'i', "xxxx", 0, 0},
    {0xD8C5F121, &WrapHle<&sceMpegCreate>, "sceMpegCreate", 'x', "xxxxxxx", 0, 0},
    {0xF8DCB679, &WrapHle<&sceMpegQueryAtracEsSize>, "sceMpegQueryAtracEsSize", 'i', "xxx", 0, 0},
    {0xC132E22F, &WrapHle<&sceMpegQueryMemSize>, "sceMpegQueryMemSize", 'x', "", 0, 0},
    {0x21FF80E4, &WrapHle<&sceMpegQueryStreamOffset>, "sceMpegQueryStreamOffset", 'i', "xxx", 0, 0},
    {0x611E9E11, &WrapHle<&sceMpegQueryStreamSize>, "sceMpegQueryStreamSize", 'x', "xx", 0, 0},
    {0x42560F23, &WrapHle<&sceMpegRegistStream>, "sceMpegRegistStream", 'i', "xxx", 0, 0},
    {0x591A4AA2, &WrapHle<&sceMpegUnRegistStream>, "sceMpegUnRegistStream", 'x', "xi", 0, 0},
    {0x707B7629, &WrapHle<&sceMpegFlushAllStream>, "sceMpegFlushAllStream", 'x', "x", 0, 0},
    {0x500F0429, &WrapHle<&sceMpegFlushStream>, "sceMpegFlushStream", 'x', "xi", 0, 0},
    {0xA780CF7E, &WrapHle<&sceMpegMallocAvcEsBuf>, "sceMpegMallocAvcEsBuf", 'i', "x", 0, 0},
    {0xCEB870B1, &WrapHle<&sceMpegFreeAvcEsBuf>, "sceMpegFreeAvcEsBuf", 'i', "xi", 0, 0},
    {0x167AFD9E, &WrapHle<&sceMpegInitAu>, "sceMpegInitAu", 'i', "xxx", 0, 0},
    {0x682A619B, &WrapHle<&sceMpegInit>, "sceMpegInit", 'x', "", 0, 0},
    {0x606A4649, &WrapHle<&sceMpegDelete>, "sceMpegDelete", 'i', "x", 0, 0},
    {0x874624D6, &WrapHle<&sceMpegFinish>, "sceMpegFinish", 'x', "", 0, 0},
    {0x800C44DF, &WrapHle<&sceMpegAtracDecode>, "sceMpegAtracDecode", 'x', "xxxi", 0, 0},
    {0x0E3C2E9D, &WrapHle<&sceMpegAvcDecode>, "sceMpegAvcDecode", 'x', "xxxxx", 0, 0},
    {0x740FCCD1, &WrapHle<&sceMpegAvcDecodeStop>, "sceMpegAvcDecodeStop", 'x', "xxxx", 0, 0},
    {0x4571CC64, &WrapHle<&sceMpegAvcDecodeFlush>, "sceMpegAvcDecodeFlush", 'x', "x", 0, 0},
    {0x0F6C18D7, &WrapHle<&sceMpegAvcDecodeDetail>, "sceMpegAvcDecodeDetail", 'i', "xx", 0, 0},
    {0xA11C7026, &WrapHle<&sceMpegAvcDecodeMode>, "sceMpegAvcDecodeMode", 'i', "xx", 0, 0},
    {0x37295ED8, &WrapHle<&sceMpegRingbufferConstruct>, "sceMpegRingbufferConstruct", 'x', "xxxxxx", 0, 0},
    {0x13407F13, &WrapHle<&sceMpegRingbufferDestruct>, "sceMpegRingbufferDestruct", 'x', "x", 0, 0},
    {0xB240A59E, &WrapHle<&sceMpegRingbufferPut>, "sceMpegRingbufferPut", 'x', "xxx", 0, 0},
    {0xB5F6DC87, &WrapHle<&sceMpegRingbufferAvailableSize>, "sceMpegRingbufferAvailableSize", 'i', "x", 0, 0},
    {0xD7A29F46, &WrapHle<&sceMpegRingbufferQueryMemSize>, "sceMpegRingbufferQueryMemSize", 'x', "i", 0, 0},
    {0x769BEBB6, &WrapHle<&sceMpegRingbufferQueryPackNum>, "sceMpegRingbufferQueryPackNum", 'i', "x", 0, 0},
    {0x211A057C, &WrapHle<&sceMpegAvcQueryYCbCrSize>, "sceMpegAvcQueryYCbCrSize", 'i', "xxxxx", 0, 0},
    {0xF0EB1125, &WrapHle<&sceMpegAvcDecodeYCbCr>, "sceMpegAvcDecodeYCbCr", 'i', "xxxx", 0, 0},
    {0xF2930C9C, &WrapHle<&sceMpegAvcDecodeStopYCbCr>, "sceMpegAvcDecodeStopYCbCr", 'x', "xxx", 0, 0},
    {0x67179B1B, &WrapHle<&sceMpegAvcInitYCbCr>, "sceMpegAvcInitYCbCr", 'x', "xiiix", 0, 0},
    {0x0558B075, &WrapHle<&sceMpegAvcCopyYCbCr>, "sceMpegAvcCopyYCbCr", 'x', "xxx", 0, 0},
    {0x31BD0272, &WrapHle<&sceMpegAvcCsc>, "sceMpegAvcCsc", 'x', "xxxix", 0, 0},
    {0x9DCFB7EA, &WrapHle<&sceMpegChangeGetAuMode>, "sceMpegChangeGetAuMode", 'x', "xii", 0, 0},
    {0x8C1E027D, &WrapHle<&sceMpegGetPcmAu>, "sceMpegGetPcmAu", 'x', "xixx", 0, 0},
    {0xC02CF6B5, &WrapHle<&sceMpegQueryPcmEsSize>, "sceMpegQueryPcmEsSize", 'i', "xxx", 0, 0},
    {0xC45C99CC, &WrapHle<&sceMpegQueryUserdataEsSize>, "sceMpegQueryUserdataEsSize", 'x', "xxx", 0, 0},
    {0x234586AE, &WrapHle<&sceMpegChangeGetAvcAuMode>, "sceMpegChangeGetAvcAuMode", 'x', "xxi", 0, 0},
    {0x63B9536A, &WrapHle<&sceMpegAvcResourceGetAvcDecTopAddr>, "sceMpegAvcResourceGetAvcDecTopAddr", 'x', "x", 0,
     0},
    {0x8160A2FE, &WrapHle<&sceMpegAvcResourceFinish>, "sceMpegAvcResourceFinish", 'x', "x", 0, 0},
    {0xAF26BB01, &WrapHle<&sceMpegAvcResourceGetAvcEsBuf>, "sceMpegAvcResourceGetAvcEsBuf", 'x', "x", 0, 0},
    {0xFCBDB5AD, &WrapHle<&sceMpegAvcResourceInit>, "sceMpegAvcResourceInit", 'x', "x", 0, 0},
    {0xF5E7EA31, &WrapHle<&sceMpegAvcConvertToYuv420>, "sceMpegAvcConvertToYuv420", 'i', "xxxi", 0, 0},
    {0x01977054, &WrapHle<&sceMpegGetUserdataAu>, "sceMpegGetUserdataAu", 'i', "xxxx", 0, 0},
    {0x3C37A7A6, &WrapHle<&sceMpegNextAvcRpAu>, "sceMpegNextAvcRpAu", 'x', "xx", 0, 0},
    {0x11F95CF1, &WrapHle<&sceMpegGetAvcNalAu>, "sceMpegGetAvcNalAu", 'x', "x", 0, 0},
    {0xAB0E9556, &WrapHle<&sceMpegAvcDecodeDetailIndex>, "sceMpegAvcDecodeDetailIndex", 'x', "x", 0, 0},
    {0xCF3547A2, &WrapHle<&sceMpegAvcDecodeDetail2>, "sceMpegAvcDecodeDetail2", 'x', "x", 0, 0},
    {0x921FCCCF, &WrapHle<&sceMpegGetAvcEsAu>, "sceMpegGetAvcEsAu", 'x', "x", 0, 0},
    {0xE95838F6, &WrapHle<&sceMpegAvcCscInfo>, "sceMpegAvcCscInfo", 'x', "x", 0, 0},
    {0xD1CE4950, &WrapHle<&sceMpegAvcCscMode>, "sceMpegAvcCscMode", 'x', "x", 0, 0},
    {0xDBB60658, &WrapHle<&sceMpegFlushAu>, "sceMpegFlushAu", 'x', "x", 0, 0},
    {0xD4DD6E75, nullptr, "sceMpeg_D4DD6E75", '?', "", 0, 0},
    {0x11CAB459, nullptr, "sceMpeg_11CAB459", '?', "", 0, 0},
    {0xC345DED2, nullptr, "sceMpeg_C345DED2", '?', "", 0, 0},
    {0xB27711A8, nullptr, "sceMpeg_B27711A8", '?', "", 0, 0},
    {0x988E9E12, nullptr, "sceMpeg_988E9E12", '?', "", 0, 0},
};

// Only the first row has a handler; the others just give their ids a name.
const HLETableEntry kSceMpegbaseTable[] = {
    {0xBEA18F91, &WrapHle<&sceMpegbase_BEA18F91>, "sceMpegbase_BEA18F91", 'x', "x", 0, 0},
    {0x492B5E4B, nullptr, "sceMpegBaseCscInit", '?', "", 0, 0},
    {0x0530BE4E, nullptr, "sceMpegbase_0530BE4E", '?', "", 0, 0},
    {0x91929A21, nullptr, "sceMpegBaseCscAvc", '?', "", 0, 0},
    {0x304882E1, nullptr, "sceMpegBaseCscAvcRange", '?', "", 0, 0},
    {0x7AC0321A, nullptr, "sceMpegBaseYCrCbCopy", '?', "", 0, 0},
};

}  // namespace

// The row count is taken from the array, so adding a row is enough to register it.
void RegisterHleTable_sceMpeg() {
    RegisterModuleTable("sceMpeg", static_cast<int>(std::size(kSceMpegTable)), kSceMpegTable);
}

// Registered apart from sceMpeg, so both functions must be called for the guest to find both
// modules.
void RegisterHleTable_sceMpegbase() {
    RegisterModuleTable("sceMpegbase", static_cast<int>(std::size(kSceMpegbaseTable)), kSceMpegbaseTable);
}
