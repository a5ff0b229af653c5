// The guest's ATRAC module: six id slots, each with the codec it takes and the context it owns,
// and the system functions that set data, decode, refill, loop and reposition through them.

#include "Core/HLE/sceAtrac.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

// An expression, so a caller can log and return in one statement. The cast lets signed ids and
// unsigned error codes go through the same call.
#define ATRAC_CALL_RESULT(level, code, ...)                                                               \
    LogHLECallResult(LogCategoryId::Me, LogSeverity::level, static_cast<uint32_t>(code), __FILE__, __LINE__, \
                     nullptr, 0, __VA_ARGS__)
// A success without a reason.
#define ATRAC_CALL_OK(level, code)                                                                        \
    LogHLECallResult(LogCategoryId::Me, LogSeverity::level, static_cast<uint32_t>(code), __FILE__, __LINE__, \
                     nullptr, 0, nullptr)

namespace {

// Also the number of units that sceAtracReinit shares out and the number of slot records in a
// saved state, so a change here alters both.
constexpr int kSlotCount = 6;

// These codes have the top bit set, so they turn negative when cast to int. AllocateSlot and
// SetDataNewId rely on that to tell an error from an id of 0 to 5.
constexpr uint32_t kErrorNoFreeId = 0x80630003;
constexpr uint32_t kErrorInvalidCodecType = 0x80630004;
constexpr uint32_t kErrorWrongCodecType = 0x80630007;
constexpr uint32_t kErrorAllDataLoaded = 0x80630009;
constexpr uint32_t kErrorSecondBufferNeeded = 0x80630012;
constexpr uint32_t kErrorIncorrectReadSize = 0x80630013;
constexpr uint32_t kErrorBadSample = 0x80630015;
constexpr uint32_t kErrorNotMonaural = 0x80630019;
constexpr uint32_t kErrorNoLoopInformation = 0x80630021;
constexpr uint32_t kErrorIsLowLevel = 0x80630031;
constexpr uint32_t kErrorIsForSas = 0x80630040;
constexpr uint32_t kErrorInvalidPointer = 0x800200d3;
constexpr uint32_t kErrorReinitInUse = 0x80000021;
constexpr uint32_t kErrorReinitTooMany = 0x80000022;

// The codec belongs to the slot and outlives its context: releasing an id empties context but
// leaves codecType, so the slot takes the same codec again. Startup, sceAtracReinit and loading a
// state are what change codecType.
struct AtracSlot {
    std::unique_ptr<AtracContext> context;
    uint32_t codecType = ATRAC_CODEC_NONE;
};

AtracSlot slots[kSlotCount];
// Decides in sceAtracReinit whether the result is returned at once or deferred. The other system
// functions do not test it.
bool atracInitialised = false;

bool ValidWord(uint32_t address) { return IsValidGuestRange(address, 4); }

// For outputs the guest may leave out: a bad address skips the write and the call goes on.
void WriteWordIfValid(uint32_t value, uint32_t address) {
    if (ValidWord(address))
        WriteGuestU32(value, address);
}

// The context of an id for a module function; the SAS thread is done with every context first.
AtracContext *ContextOf(int atracId) {
    // Drained before the lookup, because the lookup itself already calls ReadBackGuestBlock on the
    // context.
    __SasDrain();
    return LookupAtracContext(atracId);
}

// The buffer functions refuse contexts without a file in guest buffers.
uint32_t AtracRequireBufferContext(const AtracContext *ctx) {
    // Null is handled here so that callers can pass the result of ContextOf unchecked; after a 0
    // result they may dereference it.
    if (!ctx)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "bad atrac ID");
    switch (ctx->bufferState) {
    case ATRAC_STATUS_NO_DATA:
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_NO_DATA, "no data");
    case ATRAC_STATUS_LOW_LEVEL:
        return ATRAC_CALL_RESULT(Error, kErrorIsLowLevel, "cannot use for low level stream");
    case ATRAC_STATUS_FOR_SCESAS:
        return ATRAC_CALL_RESULT(Error, kErrorIsForSas, "cannot use for SAS stream");
    // ATRAC_STATUS_ALL_DATA_LOADED and the streamed states pass. A function that has to tell them
    // apart tests bufferState itself.
    default:
        return 0;
    }
}

// Looser than AtracRequireBufferContext: the low level and SAS states are not refused as such, so
// a getter still answers for them when HasData holds.
bool HasNoData(const AtracContext &ctx) { return !ctx.HasData() || ctx.bufferState == ATRAC_STATUS_NO_DATA; }

// The simple getters log their own lines: the call's text, then why it failed.
uint32_t RequireGetterContext(const AtracContext *ctx, const char *call) {
    if (!ctx) {
        ERROR_LOG(Me, "%s: bad atrac ID", call);
        return ATRAC_ERROR_BAD_ATRACID;
    }
    if (HasNoData(*ctx)) {
        ERROR_LOG(Me, "%s: no data", call);
        return ATRAC_ERROR_NO_DATA;
    }
    return 0;
}

// The first free slot that takes the context's codec; the id, or an error (the context deleted).
int AllocateSlot(std::unique_ptr<AtracContext> ctx) {
    // Searches upwards, so the lowest fitting id wins. With the start-up codecs the first ATRAC3
    // context gets id 2 and the second id 3; a third fails with kErrorNoFreeId even while the
    // ATRAC3plus slots 0 and 1 are empty.
    for (int i = 0; i < kSlotCount; i++) {
        if (!slots[i].context && slots[i].codecType == ctx->codecType) {
            // Set before the move, which leaves ctx null. FailedHeader later uses atracID as the
            // index of the slot.
            ctx->atracID = i;
            slots[i].context = std::move(ctx);
            return i;
        }
    }
    return static_cast<int>(ATRAC_CALL_RESULT(Error, kErrorNoFreeId, "no free ID"));
}

// Uses the plain lookup, since both callers have already drained the SAS thread. The result of
// AttachData is deferred whether it is a success or an error; a bad id is answered at once.
uint32_t AtracAttachDataDelayed(int atracId, uint32_t buffer, uint32_t readSize, uint32_t bufferSize, bool autoId) {
    AtracContext *ctx = LookupAtracContext(atracId);
    if (!ctx)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "invalid atrac ID");
    const uint32_t result = ctx->AttachData(buffer, readSize, bufferSize, autoId ? static_cast<uint32_t>(atracId) : 0);
    return DeferSyscallResult(result, "atrac set data", 100);
}

// A failed analysis leaves the context without data, and with the codec of its slot.
uint32_t FailedHeader(AtracContext *ctx, uint32_t error) {
    // The header analysis may already have put the file's codec into the context, so the codec
    // goes back to the slot's after the data is dropped. The guest block is written last so that
    // it gets the final fields. The error is handed through, which lets the caller return in one
    // statement.
    ctx->DropData();
    ctx->codecType = slots[ctx->atracID].codecType;
    ctx->WriteGuestBlock();
    return error;
}

// How the file's channel count meets the wanted output. Stereo takes a file of any channel count
// and gives two output channels. MonoOrReport, used on existing ids, sets a file that is not mono
// but still returns an error. MonoOnly, used for new ids, refuses such a file before a slot is
// taken.
enum class Output { Stereo, MonoOrReport, MonoOnly };

// The variants that set data on the context of an id.
uint32_t SetDataOnId(int atracId, uint32_t buffer, uint32_t readSize, uint32_t bufferSize, bool halfway,
                     bool checkSlotCodec, Output output) {
    AtracContext *ctx = ContextOf(atracId);
    if (!ctx)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "bad atrac ID");
    // Checked before the analysis, so a refused call leaves the data already set on the id alone.
    // Equal sizes pass; reading 0x4000 bytes into a buffer of 0x2000 does not. The callers that
    // set whole data pass one size for both and skip this.
    if (halfway && bufferSize < readSize)
        return ATRAC_CALL_RESULT(Error, kErrorIncorrectReadSize, "read size too large");
    const uint32_t header = ctx->ParseRiffHeader(buffer, readSize);
    if (header != 0)
        return FailedHeader(ctx, header);
    // Possible only after the analysis, which finds the file's codec. Of the callers,
    // sceAtracSetData alone asks for this check; the others accept a file whose codec differs from
    // the slot's.
    if (checkSlotCodec && ctx->codecType != slots[atracId].codecType)
        return FailedHeader(ctx, ATRAC_CALL_RESULT(Error, kErrorWrongCodecType,
                                                   "atracID uses different codec type than data"));
    if (output == Output::MonoOrReport && ctx->channels != 1) {
        // A stereo file is still set, at once, with two output channels.
        ctx->outputChannels = 2;
        // The result is not looked at: the guest gets kErrorNotMonaural whatever AttachData
        // returned. This path also skips the deferral that the normal one goes through.
        ctx->AttachData(buffer, readSize, bufferSize, 0);
        return ATRAC_CALL_RESULT(Error, kErrorNotMonaural, "not mono data");
    }
    // Has to be set before the data is attached, so that AttachData already sees the output
    // layout.
    ctx->outputChannels = output == Output::Stereo ? 2 : 1;
    return AtracAttachDataDelayed(atracId, buffer, readSize, bufferSize, false);
}

// Chooses the parser. The EA3 one is also given the file size that the guest passed; the RIFF
// callers pass 0 for it.
enum class Header { Riff, Ea3 };

// The variants that make a new context and place it in a slot once its header is analysed.
uint32_t SetDataNewId(Header kind, uint32_t buffer, uint32_t readSize, uint32_t bufferSize, uint32_t fileSize,
                      Output output) {
    __SasDrain();
    auto ctx = std::make_unique<AtracContext>();
    const uint32_t header = kind == Header::Riff ? ctx->ParseRiffHeader(buffer, readSize)
                                                 : ctx->ParseEa3Header(buffer, readSize, fileSize);
    if (header != 0)
        return header;
    if (output == Output::MonoOnly && ctx->channels != 1)
        return ATRAC_CALL_RESULT(Error, kErrorNotMonaural, "not mono data");
    ctx->outputChannels = output == Output::Stereo ? 2 : 1;
    const int id = AllocateSlot(std::move(ctx));
    // Error codes are negative as int, while id 0 is valid, so the test must be for less than 0
    // and not for 0.
    if (id < 0)
        return static_cast<uint32_t>(id);
    return AtracAttachDataDelayed(id, buffer, readSize, bufferSize, true);
}

}  // namespace

// Gives null for an id out of range as well as for an empty slot. The pointer is borrowed: the
// slot keeps ownership, and releasing the id, start-up, teardown or loading a state makes it
// dangle. It does not drain the SAS thread; module functions go through ContextOf for that.
AtracContext *LookupAtracContext(int atracId) {
    if (atracId < 0 || atracId >= kSlotCount)
        return nullptr;
    AtracContext *ctx = slots[atracId].context.get();
    // Done at each lookup, so that a function works with what the guest may have changed in its
    // block since the last call.
    if (ctx)
        ctx->ReadBackGuestBlock();
    return ctx;
}

void __AtracStartup() {
    __SasDrain();
    // The same layout that sceAtracReinit(2, 2) gives: two ATRAC3plus ids at two units and two
    // ATRAC3 ids at one unit use up the six, which leaves slots 4 and 5 without a codec.
    static const uint32_t kStartCodecs[kSlotCount] = {ATRAC_CODEC_AT3PLUS, ATRAC_CODEC_AT3PLUS, ATRAC_CODEC_AT3,
                                                      ATRAC_CODEC_AT3,     ATRAC_CODEC_NONE,    ATRAC_CODEC_NONE};
    for (int i = 0; i < kSlotCount; i++) {
        slots[i].context.reset();
        slots[i].codecType = kStartCodecs[i];
    }
    // FFmpeg registers its codecs by itself; nothing to do for them here.
    atracInitialised = true;
}

// Frees the contexts but leaves the slot codecs and atracInitialised as they are; __AtracStartup
// sets both again. The drain comes first so that the SAS thread is finished with the contexts
// before they go.
void __AtracTeardown() {
    __SasDrain();
    for (AtracSlot &slot : slots)
        slot.context.reset();
}

// The system functions

uint32_t sceAtracAddStreamData(int atracId, uint32_t bytes) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // A fully loaded file takes no more data, so both cases return kErrorAllDataLoaded. The byte
    // count only picks the log level: adding 0 bytes is logged as Debug, anything more as Warning.
    if (ctx->bufferState == ATRAC_STATUS_ALL_DATA_LOADED) {
        if (bytes > 0)
            return ATRAC_CALL_RESULT(Warning, kErrorAllDataLoaded, "stream entirely loaded");
        return ATRAC_CALL_RESULT(Debug, kErrorAllDataLoaded, "stream entirely loaded");
    }
    const uint32_t result = ctx->AddStreamData(bytes);
    if (result != 0)
        return result;
    return ATRAC_CALL_OK(Debug, 0);
}

uint32_t sceAtracDecodeData(int atracId, uint32_t output, uint32_t samplesOut, uint32_t finishOut,
                            uint32_t remainOut) {
    // Drained here by hand, since this function hands the id on to AtracDecodeNextFrame instead of
    // calling ContextOf.
    __SasDrain();
    int samples = 0;
    int finish = 0;
    int remains = 0;
    // An output that does not translate still advances the stream; the context checks the
    // whole range of each write.
    const bool translates = IsValidGuestAddress(output);
    int16_t *host = translates ? reinterpret_cast<int16_t *>(GuestMemoryBase + output) : nullptr;
    // Both the host pointer and the guest address are passed on. They are null and 0 together when
    // the output does not translate, so the callee never gets one without the other.
    const uint32_t result =
        AtracDecodeNextFrame(atracId, host, translates ? output : 0, &samples, &finish, &remains);
    // Without a context or data there is nothing to report, and the guest's words keep their old
    // values. After other errors the sample count and the finish flag are still written, but the
    // remaining frames are written on success alone.
    if (result != ATRAC_ERROR_BAD_ATRACID && result != ATRAC_ERROR_NO_DATA) {
        WriteWordIfValid(static_cast<uint32_t>(samples), samplesOut);
        WriteWordIfValid(static_cast<uint32_t>(finish), finishOut);
        if (result == 0)
            WriteWordIfValid(static_cast<uint32_t>(remains), remainOut);
    }
    DEBUG_LOG(Me, "%08x=sceAtracDecodeData(%i, %08x, %08x[%08x], %08x[%08x], %08x[%d])", result, atracId, output,
              samplesOut, static_cast<uint32_t>(samples), finishOut, static_cast<uint32_t>(finish), remainOut,
              remains);
    // Errors return at once; only a decoded frame is charged with the deferral.
    if (result != 0)
        return result;
    return DeferSyscallResult(0, "atrac decode data", 2300);
}

namespace {

uint32_t sceAtracEndEntry() {
    ERROR_LOG(Me, "UNIMPL sceAtracEndEntry()");
    CompatReport::SendMessage("UNIMPL sceAtracEndEntry()");
    return 0;
}

uint32_t sceAtracStartEntry() {
    ERROR_LOG(Me, "UNIMPL sceAtracStartEntry()");
    CompatReport::SendMessage("UNIMPL sceAtracStartEntry()");
    return 0;
}

}  // namespace

uint32_t sceAtracGetAtracID(int codecType) {
    // The cast turns a negative argument into a large unsigned value, which then fails the
    // comparison like any other unknown codec.
    const uint32_t codec = static_cast<uint32_t>(codecType);
    if (codec != ATRAC_CODEC_AT3PLUS && codec != ATRAC_CODEC_AT3)
        return ATRAC_CALL_RESULT(Error, kErrorInvalidCodecType, "invalid codecType");
    __SasDrain();
    // The context has a codec but no data yet. Buffer functions and getters refuse it until one of
    // the set data functions has filled it. Right after start-up, asking for ATRAC3plus gives id
    // 0.
    auto ctx = std::make_unique<AtracContext>();
    ctx->codecType = codec;
    const int id = AllocateSlot(std::move(ctx));
    if (id < 0)
        return static_cast<uint32_t>(id);
    return ATRAC_CALL_OK(Info, id);
}

namespace {

uint32_t sceAtracGetBufferInfoForResetting(int atracId, int sample, uint32_t recordAddress) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    if (!IsValidGuestRange(recordAddress, sizeof(AtracResetBufferInfo)))
        return ATRAC_CALL_RESULT(Error, kErrorInvalidPointer, "invalid buffer, should crash");
    // A loop followed by a trailer takes its last part from the second buffer, so a position
    // cannot be worked out while that buffer has no size. sceAtracResetPlayPosition makes the same
    // test.
    if (ctx->bufferState == ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER && ctx->second.size == 0)
        return ATRAC_CALL_RESULT(Error, kErrorSecondBufferNeeded, "no second buffer");
    // endSample itself is accepted; only positions after it are refused.
    if (sample > ctx->endSample)
        return ATRAC_CALL_RESULT(Error, kErrorBadSample, "invalid sample position");
    AtracResetBufferInfo info;
    ctx->FillResetRecord(&info, sample);
    // The record goes out word by word: the four values of the first buffer at offsets 0 to 12,
    // those of the second at 16 to 28. The order of this array is therefore the layout the guest
    // reads, whatever the order of the members in the struct.
    const uint32_t words[8] = {info.first.writePosPtr,  info.first.writableBytes,  info.first.minWriteBytes,
                               info.first.filePos,      info.second.writePosPtr, info.second.writableBytes,
                               info.second.minWriteBytes, info.second.filePos};
    for (int i = 0; i < 8; i++)
        WriteGuestU32(words[i], recordAddress + 4 * static_cast<uint32_t>(i));
    return ATRAC_CALL_OK(Debug, 0);
}

uint32_t sceAtracGetBitrate(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetBitrate(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // The product is 32 bits wide and fits for up to 12173 bytes per frame. ATRAC3 with 384 bytes:
    // 384 * 352800 / 1000 is 135475, plus 511 and shifted right by 10 gives 132. ATRAC3plus with
    // 744 bytes: 262483 shifted right by 11 is 128, plus 8 is 136, and clearing the low four bits
    // gives 128, so this branch rounds to a multiple of 16.
    uint32_t bitrate = ctx->bytesPerFrame * 352800u / 1000;
    if (ctx->codecType == ATRAC_CODEC_AT3PLUS)
        bitrate = ((bitrate >> 11) + 8) & ~0xFu;
    else
        bitrate = (bitrate + 511) >> 10;
    // Kept in the context, and so in a saved state, even when the guest's address turns out to be
    // invalid. The call returns 0 in that case too.
    ctx->bitrate = bitrate;
    if (ValidWord(out)) {
        WriteGuestU32(bitrate, out);
        DEBUG_LOG(Me, "sceAtracGetBitrate(%i, %08x[%d])", atracId, out, bitrate);
    } else {
        DEBUG_LOG(Me, "sceAtracGetBitrate(%i, %08x[%d]) invalid address", atracId, out, bitrate);
        CompatReport::SendMessage("sceAtracGetBitrate(%i, %08x[%d]) invalid address", atracId, out, bitrate);
    }
    return 0;
}

uint32_t sceAtracGetChannel(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetChannel(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // This is the channel count of the file. The count the decoder puts out is given by
    // sceAtracGetOutputChannel and can differ.
    if (ValidWord(out)) {
        WriteGuestU32(ctx->channels, out);
        DEBUG_LOG(Me, "sceAtracGetChannel(%i, %08x[%d])", atracId, out, ctx->channels);
    } else {
        DEBUG_LOG(Me, "sceAtracGetChannel(%i, %08x[%d]) invalid address", atracId, out, ctx->channels);
        CompatReport::SendMessage("sceAtracGetChannel(%i, %08x[%d]) invalid address", atracId, out, ctx->channels);
    }
    return 0;
}

uint32_t sceAtracGetLoopStatus(int atracId, uint32_t countOut, uint32_t statusOut) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetLoopStatus(%i, %08x, %08x)", atracId, countOut, statusOut);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    WriteWordIfValid(static_cast<uint32_t>(ctx->loopNum), countOut);
    // The status tells whether the file has loop points at all, not whether a loop is being played
    // now.
    WriteWordIfValid(ctx->loops.empty() ? 0 : 1, statusOut);
    DEBUG_LOG(Me, "%s", call);
    return 0;
}

uint32_t sceAtracGetInternalErrorInfo(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    if (!ctx) {
        ERROR_LOG(Me, "sceAtracGetInternalErrorInfo(%i, %08x): bad atrac ID", atracId, out);
        return ATRAC_ERROR_BAD_ATRACID;
    }
    if (HasNoData(*ctx)) {
        WARN_LOG(Me, "sceAtracGetInternalErrorInfo(%i, %08x): no data", atracId, out);
        return ATRAC_ERROR_NO_DATA;
    }
    ERROR_LOG(Me, "UNIMPL sceAtracGetInternalErrorInfo(%i, %08x)", atracId, out);
    WriteWordIfValid(0, out);
    return 0;
}

uint32_t sceAtracGetMaxSample(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetMaxSample(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // The full frame length of the codec, which does not depend on the position.
    // sceAtracGetNextSample gives the count for the next decode.
    WriteWordIfValid(static_cast<uint32_t>(ctx->SamplesPerFrame()), out);
    DEBUG_LOG(Me, "%s", call);
    return 0;
}

uint32_t sceAtracGetNextDecodePosition(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetNextDecodePosition(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // At the end the guest gets both a 0 and an error code. sceAtracGetNextSample writes the same
    // 0 in this state but returns success.
    if (ctx->currentSample >= ctx->endSample) {
        WriteWordIfValid(0, out);
        DEBUG_LOG(Me, "%s: all data decoded", call);
        return ATRAC_ERROR_ALL_DATA_DECODED;
    }
    WriteWordIfValid(static_cast<uint32_t>(ctx->currentSample), out);
    DEBUG_LOG(Me, "%s", call);
    return 0;
}

}  // namespace

uint32_t sceAtracGetNextSample(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetNextSample(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    if (ctx->currentSample >= ctx->endSample) {
        WriteWordIfValid(0, out);
        DEBUG_LOG(Me, "%s: 0 samples left", call);
        return 0;
    }
    const uint32_t spf = static_cast<uint32_t>(ctx->SamplesPerFrame());
    const uint32_t current = static_cast<uint32_t>(ctx->currentSample);
    // The decoder works in whole frames counted from before the first audible sample, so the
    // current sample is shifted by the file's start offset and the codec's delay. g is then the
    // position inside a frame.
    const uint32_t f = ctx->firstSampleOffset + static_cast<uint32_t>(ctx->CodecDelay());
    const uint32_t g = (current + f) % spf;
    uint32_t n;
    // Away from a frame boundary, the rest of the frame comes next. With 1024 samples a frame and
    // f at 1100, sample 0 has g = 76, so n is 948; the position after that is 948, and 948 + 1100
    // is 2048, which is on a boundary.
    if (g != 0) {
        n = spf - g;
    } else {
        const uint32_t l = (spf - f) % spf;
        // endSample is the last sample and counts itself, hence the + 1. With the same f, sample
        // 9140 is on a boundary, and an endSample of 9999 leaves 860.
        n = current == 0 && l != 0 ? l : static_cast<uint32_t>(ctx->endSample - ctx->currentSample + 1);
    }
    // On a boundary n may be the whole rest of the file, while one decode gives a single frame at
    // most.
    n = std::min(n, spf);
    WriteWordIfValid(n, out);
    DEBUG_LOG(Me, "%s: %d samples left", call, n);
    return 0;
}

uint32_t sceAtracGetRemainFrame(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // Unlike the simple getters, which skip a bad address and return 0, this call fails on one.
    if (!ValidWord(out))
        return ATRAC_CALL_RESULT(Error, kErrorInvalidPointer, "invalid remainingFrames pointer");
    WriteGuestU32(static_cast<uint32_t>(ctx->FramesLeftInBuffer()), out);
    return ATRAC_CALL_OK(Debug, 0);
}

namespace {

uint32_t sceAtracGetSecondBufferInfo(int atracId, uint32_t positionOut, uint32_t bytesOut) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // Both addresses are tested before either is written, so a failed call leaves no half-filled
    // result.
    if (!ValidWord(positionOut) || !ValidWord(bytesOut))
        return ATRAC_CALL_RESULT(Error, kErrorInvalidPointer, "invalid addresses");
    if (ctx->bufferState != ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER) {
        // The zeros are written although the call returns an error, so a guest that ignores the
        // code reads no stale position or size.
        WriteGuestU32(0, positionOut);
        WriteGuestU32(0, bytesOut);
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_SECOND_BUFFER_NOT_NEEDED, "not needed");
    }
    WriteGuestU32(ctx->SecondBufferFilePosition(), positionOut);
    WriteGuestU32(ctx->SecondBufferBytesNeeded(), bytesOut);
    return ATRAC_CALL_OK(Debug, 0);
}

uint32_t sceAtracGetSoundSample(int atracId, uint32_t endOut, uint32_t loopStartOut, uint32_t loopEndOut) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // Remembered for the log only. Each address is then tested again by itself, so one bad pointer
    // does not keep the other values from being written, and the call returns 0 either way.
    const bool valid = ValidWord(endOut) && ValidWord(loopStartOut) && ValidWord(loopEndOut);
    WriteWordIfValid(static_cast<uint32_t>(ctx->endSample), endOut);
    WriteWordIfValid(static_cast<uint32_t>(ctx->loopStartSample), loopStartOut);
    WriteWordIfValid(static_cast<uint32_t>(ctx->loopEndSample), loopEndOut);
    if (!valid)
        return ATRAC_CALL_RESULT(Error, 0, "invalid address");
    return ATRAC_CALL_OK(Debug, 0);
}

}  // namespace

uint32_t sceAtracGetStreamDataInfo(int atracId, uint32_t writeAddrOut, uint32_t writableOut, uint32_t readPosOut) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    uint32_t readPos = 0;
    // Called before ctx->first is read: the offset and the writable size reported below are taken
    // from there afterwards, and the file position comes back through readPos.
    ctx->ComputeWriteWindow(&readPos);
    WriteWordIfValid(ctx->first.addr + ctx->first.offset, writeAddrOut);
    WriteWordIfValid(ctx->first.writableBytes, writableOut);
    WriteWordIfValid(readPos, readPosOut);
    return ATRAC_CALL_OK(Debug, 0);
}

uint32_t sceAtracReleaseAtracID(int atracId) {
    __SasDrain();
    // Tests the slot directly instead of using the lookup, which would first read the guest block
    // back into a context that is about to be destroyed.
    if (atracId < 0 || atracId >= kSlotCount || !slots[atracId].context)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "did not exist");
    slots[atracId].context.reset();
    return ATRAC_CALL_OK(Info, 0);
}

uint32_t sceAtracResetPlayPosition(int atracId, int sample, uint32_t bytesFirst, uint32_t bytesSecond) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // The same conditions as in sceAtracGetBufferInfoForResetting, so a sample for which that call
    // filled in a record is not refused by these tests. How many bytes must have been written is
    // judged by the context's ResetPlayPosition.
    if (ctx->bufferState == ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER && ctx->second.size == 0)
        return ATRAC_CALL_RESULT(Error, kErrorSecondBufferNeeded, "no second buffer");
    if (sample > ctx->endSample)
        return ATRAC_CALL_RESULT(Error, kErrorBadSample, "invalid sample position");
    const uint32_t result = ctx->ResetPlayPosition(sample, bytesFirst, bytesSecond);
    if (result != 0)
        return result;
    // The success is logged here, before the deferral; an error from the context returns above
    // without one.
    return DeferSyscallResult(ATRAC_CALL_OK(Debug, 0), "reset play pos", 3000);
}

namespace {

uint32_t sceAtracSetHalfwayBuffer(int atracId, uint32_t buffer, uint32_t readSize, uint32_t bufferSize) {
    return SetDataOnId(atracId, buffer, readSize, bufferSize, true, false, Output::Stereo);
}

uint32_t sceAtracSetSecondBuffer(int atracId, uint32_t address, uint32_t size) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return error;
    // No test of address or size happens here. The context decides, and what it returns other than
    // 0 goes to the guest unchanged.
    const uint32_t result = ctx->SetSecondBuffer(address, size);
    if (result != 0)
        return result;
    return ATRAC_CALL_OK(Debug, 0);
}

}  // namespace

uint32_t sceAtracSetData(int atracId, uint32_t buffer, uint32_t size) {
    // The whole buffer counts as read, so one size serves as read size and buffer size. This is
    // the variant that insists on the codec of the slot.
    return SetDataOnId(atracId, buffer, size, size, false, true, Output::Stereo);
}

uint32_t sceAtracSetDataAndGetID(uint32_t buffer, int size) {
    uint32_t bufferSize = static_cast<uint32_t>(size);
    // A negative size is not an error here. For example -1 would become 0xFFFFFFFF through the
    // cast; it is replaced by 0x10000000, which then serves as both read size and buffer size.
    if (size < 0) {
        WARN_LOG(Me, "sceAtracSetDataAndGetID(%08x, %08x): negative bufferSize", buffer, bufferSize);
        bufferSize = 0x10000000;
    }
    return SetDataNewId(Header::Riff, buffer, bufferSize, bufferSize, 0, Output::Stereo);
}

uint32_t sceAtracSetLoopNum(int atracId, int loops) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracSetLoopNum(%i, %i)", atracId, loops);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // Refused before anything changes: a loop count has no meaning for a file without loop points.
    if (ctx->loops.empty()) {
        DEBUG_LOG(Me, "%s: error: no loop information", call);
        return kErrorNoLoopInformation;
    }
    ctx->loopNum = loops;
    // Written out at once, because the next lookup calls ReadBackGuestBlock and must find the new
    // count there.
    ctx->WriteGuestBlock();
    DEBUG_LOG(Me, "%s", call);
    return 0;
}

namespace {

uint32_t sceAtracReinit(int at3Count, int at3PlusCount) {
    __SasDrain();
    // Looks through all slots before touching any, so a refused call leaves every codec as it was.
    for (const AtracSlot &slot : slots) {
        if (slot.context) {
            ERROR_LOG(Me, "sceAtracReinit(%d, %d): cannot reinit while IDs in use", at3Count, at3PlusCount);
            CompatReport::SendMessage("sceAtracReinit(%d, %d): cannot reinit while IDs in use", at3Count,
                                      at3PlusCount);
            return kErrorReinitInUse;
        }
    }
    // From here on the old layout is gone. Slots not filled below stay at ATRAC_CODEC_NONE and
    // match no ATRAC3 or ATRAC3plus context.
    for (AtracSlot &slot : slots)
        slot.codecType = ATRAC_CODEC_NONE;
    // Two zeros shut the module down: no slot has a codec, and the cleared flag makes the next
    // call with a positive count take the longer, deferred path.
    if (at3Count == 0 && at3PlusCount == 0) {
        INFO_LOG(Me, "sceAtracReinit(%d, %d): deinit", at3Count, at3PlusCount);
        atracInitialised = false;
        return DeferSyscallResult(0, "atrac reinit", 200);
    }
    // An ATRAC3plus id takes two units of the six, an ATRAC3 id one.
    int space = kSlotCount;
    // Counts filled slots, while space counts units. For two of each kind, space goes 6, 4, 2, 1,
    // 0 and next ends at 4: slots 0 and 1 get ATRAC3plus, 2 and 3 ATRAC3. A slot is filled only
    // while space is not negative, so next cannot run past the array.
    int next = 0;
    for (int i = 0; i < at3PlusCount; i++) {
        space -= 2;
        if (space >= 0)
            slots[next++].codecType = ATRAC_CODEC_AT3PLUS;
    }
    for (int i = 0; i < at3Count; i++) {
        space -= 1;
        if (space >= 0)
            slots[next++].codecType = ATRAC_CODEC_AT3;
    }
    // Space never grows again, so a negative value here means some id did not fit. The ones that
    // did fit stay usable: with one ATRAC3 and three ATRAC3plus ids asked for, space ends at -1
    // and slots 0 to 2 keep ATRAC3plus beside the error.
    const uint32_t result = space < 0 ? kErrorReinitTooMany : 0;
    // next is 0 here only when neither count is positive, for instance with negative ones. That
    // case, and a change of layout while the module is already set up, is answered without a
    // deferral.
    if (atracInitialised || next == 0) {
        INFO_LOG(Me, "sceAtracReinit(%d, %d)", at3Count, at3PlusCount);
        atracInitialised = true;
        return result;
    }
    INFO_LOG(Me, "sceAtracReinit(%d, %d): init", at3Count, at3PlusCount);
    atracInitialised = true;
    return DeferSyscallResult(result, "atrac reinit", 400);
}

int sceAtracIsSecondBufferNeeded(int atracId) {
    AtracContext *ctx = ContextOf(atracId);
    if (const uint32_t error = AtracRequireBufferContext(ctx))
        return static_cast<int>(error);
    // Errors come back negative, so the guest can tell them from the plain answers 0 and 1.
    return ctx->bufferState == ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER ? 1 : 0;
}

}  // namespace

uint32_t sceAtracSetHalfwayBufferAndGetID(uint32_t buffer, uint32_t readSize, uint32_t bufferSize) {
    // Tested before a context is made, because SetDataNewId does not compare the two sizes itself.
    if (bufferSize < readSize)
        return ATRAC_CALL_RESULT(Error, kErrorIncorrectReadSize, "read size too large");
    return SetDataNewId(Header::Riff, buffer, readSize, bufferSize, 0, Output::Stereo);
}

namespace {

uint32_t sceAtracSetMOutHalfwayBuffer(int atracId, uint32_t buffer, uint32_t readSize, uint32_t bufferSize) {
    // A file that is not mono is attached all the same, and the guest then gets kErrorNotMonaural
    // for it.
    return SetDataOnId(atracId, buffer, readSize, bufferSize, true, false, Output::MonoOrReport);
}

uint32_t sceAtracSetMOutData(int atracId, uint32_t buffer, uint32_t size) {
    return SetDataOnId(atracId, buffer, size, size, false, false, Output::MonoOrReport);
}

uint32_t sceAtracSetMOutDataAndGetID(uint32_t buffer, uint32_t size) {
    // Here a file that is not mono is refused outright: the new context is freed and no id is
    // used, unlike sceAtracSetMOutData.
    return SetDataNewId(Header::Riff, buffer, size, size, 0, Output::MonoOnly);
}

uint32_t sceAtracSetMOutHalfwayBufferAndGetID(uint32_t buffer, uint32_t readSize, uint32_t bufferSize) {
    if (bufferSize < readSize)
        return ATRAC_CALL_RESULT(Error, kErrorIncorrectReadSize, "read size too large");
    return SetDataNewId(Header::Riff, buffer, readSize, bufferSize, 0, Output::MonoOnly);
}

uint32_t sceAtracGetOutputChannel(int atracId, uint32_t out) {
    AtracContext *ctx = ContextOf(atracId);
    char call[64];
    snprintf(call, sizeof(call), "sceAtracGetOutputChannel(%i, %08x)", atracId, out);
    if (const uint32_t error = RequireGetterContext(ctx, call))
        return error;
    // For a mono file set through sceAtracSetData this is 2, while sceAtracGetChannel gives 1.
    WriteWordIfValid(ctx->outputChannels, out);
    DEBUG_LOG(Me, "%s", call);
    return 0;
}

uint32_t sceAtracSetAA3DataAndGetID(uint32_t buffer, uint32_t size, uint32_t fileSize, uint32_t metadataSizeOut) {
    (void)metadataSizeOut;
    return SetDataNewId(Header::Ea3, buffer, size, size, fileSize, Output::Stereo);
}

uint32_t sceAtracSetAA3HalfwayBufferAndGetID(uint32_t buffer, uint32_t readSize, uint32_t bufferSize,
                                            uint32_t fileSize) {
    if (bufferSize < readSize)
        return ATRAC_CALL_RESULT(Error, kErrorIncorrectReadSize, "read size too large");
    // The guest supplies the file size separately because only readSize bytes of the file need to
    // be in the buffer.
    return SetDataNewId(Header::Ea3, buffer, readSize, bufferSize, fileSize, Output::Stereo);
}

}  // namespace

// The guest block is made on first request, and later calls give the same address as long as the
// context lives. Failures give 0, not an error code, because the result is an address.
uint32_t _sceAtracGetContextAddress(int atracId) {
    AtracContext *ctx = ContextOf(atracId);
    if (!ctx) {
        ERROR_LOG(Me, "_sceAtracGetContextAddress(%i): bad atrac id", atracId);
        return 0;
    }
    if (ctx->contextAddr != 0) {
        WARN_LOG(Me, "%08x=_sceAtracGetContextAddress(%i)", ctx->contextAddr, atracId);
    } else {
        uint32_t size = kAtracContextBlockSize;
        const uint32_t address = KernelPartitionAllocator.Allocate(size, false, "Atrac Context");
        // contextAddr is set only after this test, so a failed allocation leaves it at 0 and the
        // next call tries again.
        if (address == 0xFFFFFFFF || !IsValidGuestRange(address, kAtracContextBlockSize)) {
            ERROR_LOG(Me, "_sceAtracGetContextAddress(%i): no memory for the context", atracId);
            return 0;
        }
        std::memset(GuestMemoryBase + address, 0, kAtracContextBlockSize);
        ctx->contextAddr = address;
        WARN_LOG(Me, "%08x=_sceAtracGetContextAddress(%i): allocated new context", address, atracId);
    }
    // Runs for a new block and an old one alike, so the guest finds the current fields behind the
    // address it gets.
    ctx->WriteGuestBlock();
    return ctx->contextAddr;
}

namespace {

uint32_t sceAtracLowLevelInitDecoder(int atracId, uint32_t paramsAddress) {
    AtracContext *ctx = ContextOf(atracId);
    if (!ctx)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "bad atrac ID");
    // Low level decoding needs no file, so the data tests of the other functions are left out; a
    // known codec is the requirement instead.
    if (ctx->codecType != ATRAC_CODEC_AT3 && ctx->codecType != ATRAC_CODEC_AT3PLUS)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_API_FAIL, "bad codec type");
    // Three words are read from the parameters, so all 12 bytes must be in range. A bad address is
    // logged as an error but returns 0.
    if (!IsValidGuestRange(paramsAddress, 12))
        return ATRAC_CALL_RESULT(Error, 0, "invalid pointers");
    return ctx->InitLowLevel(paramsAddress);
}

uint32_t sceAtracLowLevelDecode(int atracId, uint32_t source, uint32_t consumedOut, uint32_t samplesAddress,
                                uint32_t writtenOut) {
    AtracContext *ctx = ContextOf(atracId);
    if (!ctx)
        return ATRAC_CALL_RESULT(Error, ATRAC_ERROR_BAD_ATRACID, "bad atrac ID");
    // At least 1, so that the range test still covers a byte of the source when the frame size is
    // not set yet.
    const uint32_t frameBytes = std::max<uint32_t>(1, ctx->bytesPerFrame);
    // Two bytes for each 16-bit sample of each channel: 2048 samples in two channels need 8192
    // bytes. The whole frame must fit, however many samples the decode then writes.
    const uint32_t outputBytes = static_cast<uint32_t>(ctx->SamplesPerFrame()) * std::max<uint32_t>(1, ctx->outputChannels) * 2;
    if (!IsValidGuestRange(source, frameBytes) || !ValidWord(consumedOut) ||
        !IsValidGuestRange(samplesAddress, outputBytes) || !ValidWord(writtenOut))
        return ATRAC_CALL_RESULT(Error, 0, "invalid pointers");
    // Start at 0, so the guest gets defined counts even if the decode sets neither. Both are
    // written back before the deferral.
    uint32_t consumed = 0;
    uint32_t written = 0;
    ctx->DecodeLowLevel(source, samplesAddress, &consumed, &written);
    WriteGuestU32(consumed, consumedOut);
    WriteGuestU32(written, writtenOut);
    return DeferSyscallResult(ATRAC_CALL_OK(Debug, 0), "low level atrac decode data", 2300);
}

// Two ids lead to sceAtracGetBufferInfoForResetting, and one of their name strings is spelled with
// a single t. The strings are separate data and need not match the C++ function, so renaming a
// function must not change them.
const HLETableEntry kSceAtracTable[] = {
    {0x7DB31251, WrapHle<&sceAtracAddStreamData>, "sceAtracAddStreamData", 'x', "", 0, 0},
    {0x6A8C3CD5, WrapHle<&sceAtracDecodeData>, "sceAtracDecodeData", 'x', "ixppp", 0, 0},
    {0xD5C28CC0, WrapHle<&sceAtracEndEntry>, "sceAtracEndEntry", 'x', "", 0, 0},
    {0x780F88D1, WrapHle<&sceAtracGetAtracID>, "sceAtracGetAtracID", 'i', "", 0, 0},
    {0xCA3CA3D2, WrapHle<&sceAtracGetBufferInfoForResetting>, "sceAtracGetBufferInfoForReseting", 'x', "", 0, 0},
    {0xA554A158, WrapHle<&sceAtracGetBitrate>, "sceAtracGetBitrate", 'x', "", 0, 0},
    {0x31668BAA, WrapHle<&sceAtracGetChannel>, "sceAtracGetChannel", 'x', "", 0, 0},
    {0xFAA4F89B, WrapHle<&sceAtracGetLoopStatus>, "sceAtracGetLoopStatus", 'x', "", 0, 0},
    {0xE88F759B, WrapHle<&sceAtracGetInternalErrorInfo>, "sceAtracGetInternalErrorInfo", 'x', "", 0, 0},
    {0xD6A5F2F7, WrapHle<&sceAtracGetMaxSample>, "sceAtracGetMaxSample", 'x', "", 0, 0},
    {0xE23E3A35, WrapHle<&sceAtracGetNextDecodePosition>, "sceAtracGetNextDecodePosition", 'x', "", 0, 0},
    {0x36FAABFB, WrapHle<&sceAtracGetNextSample>, "sceAtracGetNextSample", 'x', "", 0, 0},
    {0x9AE849A7, WrapHle<&sceAtracGetRemainFrame>, "sceAtracGetRemainFrame", 'x', "", 0, 0},
    {0x83E85EA0, WrapHle<&sceAtracGetSecondBufferInfo>, "sceAtracGetSecondBufferInfo", 'x', "", 0, 0},
    {0xA2BBA8BE, WrapHle<&sceAtracGetSoundSample>, "sceAtracGetSoundSample", 'x', "ippp", 0, 0},
    {0x5D268707, WrapHle<&sceAtracGetStreamDataInfo>, "sceAtracGetStreamDataInfo", 'x', "ippp", 0, 0},
    {0x61EB33F5, WrapHle<&sceAtracReleaseAtracID>, "sceAtracReleaseAtracID", 'x', "", 0, 0},
    {0x644E5607, WrapHle<&sceAtracResetPlayPosition>, "sceAtracResetPlayPosition", 'x', "iiii", 0, 0},
    {0x3F6E26B5, WrapHle<&sceAtracSetHalfwayBuffer>, "sceAtracSetHalfwayBuffer", 'x', "ixxx", 0, 0},
    {0x83BF7AFD, WrapHle<&sceAtracSetSecondBuffer>, "sceAtracSetSecondBuffer", 'x', "", 0, 0},
    {0x0E2A73AB, WrapHle<&sceAtracSetData>, "sceAtracSetData", 'x', "", 0, 0},
    {0x7A20E7AF, WrapHle<&sceAtracSetDataAndGetID>, "sceAtracSetDataAndGetID", 'i', "", 0, 0},
    {0xD1F59FDB, WrapHle<&sceAtracStartEntry>, "sceAtracStartEntry", 'x', "", 0, 0},
    {0x868120B5, WrapHle<&sceAtracSetLoopNum>, "sceAtracSetLoopNum", 'x', "", 0, 0},
    {0x132F1ECA, WrapHle<&sceAtracReinit>, "sceAtracReinit", 'x', "", 0, 0},
    {0xECA32A99, WrapHle<&sceAtracIsSecondBufferNeeded>, "sceAtracIsSecondBufferNeeded", 'i', "", 0, 0},
    {0x0FAE370E, WrapHle<&sceAtracSetHalfwayBufferAndGetID>, "sceAtracSetHalfwayBufferAndGetID", 'i', "", 0, 0},
    {0x2DD3E298, WrapHle<&sceAtracGetBufferInfoForResetting>, "sceAtracGetBufferInfoForResetting", 'x', "", 0, 0},
    {0x5CF9D852, WrapHle<&sceAtracSetMOutHalfwayBuffer>, "sceAtracSetMOutHalfwayBuffer", 'x', "ixxx", 0, 0},
    {0xF6837A1A, WrapHle<&sceAtracSetMOutData>, "sceAtracSetMOutData", 'x', "", 0, 0},
    {0x472E3825, WrapHle<&sceAtracSetMOutDataAndGetID>, "sceAtracSetMOutDataAndGetID", 'i', "", 0, 0},
    {0x9CD7DE03, WrapHle<&sceAtracSetMOutHalfwayBufferAndGetID>, "sceAtracSetMOutHalfwayBufferAndGetID", 'i', "", 0, 0},
    {0xB3B5D042, WrapHle<&sceAtracGetOutputChannel>, "sceAtracGetOutputChannel", 'x', "", 0, 0},
    {0x5622B7C1, WrapHle<&sceAtracSetAA3DataAndGetID>, "sceAtracSetAA3DataAndGetID", 'i', "xxxp", 0, 0},
    {0x5DD66588, WrapHle<&sceAtracSetAA3HalfwayBufferAndGetID>, "sceAtracSetAA3HalfwayBufferAndGetID", 'i', "xxxx", 0, 0},
    {0x231FC6B7, WrapHle<&_sceAtracGetContextAddress>, "_sceAtracGetContextAddress", 'x', "", 0, 0},
    {0x1575D64B, WrapHle<&sceAtracLowLevelInitDecoder>, "sceAtracLowLevelInitDecoder", 'x', "", 0, 0},
    {0x0C116E1B, WrapHle<&sceAtracLowLevelDecode>, "sceAtracLowLevelDecode", 'x', "ixpxp", 0, 0},
};

// Save state

template <typename T>
void TransferValue(StateStream &p, T &value) {
    // The raw bytes go into the stream, and the same call saves or loads depending on the mode.
    // The size and layout of each type passed in are therefore part of the state format.
    static_assert(std::is_trivially_copyable_v<T>);
    p.Transfer(&value, sizeof(value));
}

// The order of these lines is the format, for saving and loading alike. Adding, removing or moving
// one makes older states unreadable unless the section version in __AtracSerializeState is handled
// with it.
void TransferContext(StateStream &p, AtracContext &ctx) {
    TransferValue(p, ctx.atracID);
    TransferValue(p, ctx.decodePos);
    TransferValue(p, ctx.streamReadPos);
    TransferValue(p, ctx.streamValidBytes);
    TransferValue(p, ctx.streamHeaderSize);
    TransferValue(p, ctx.channels);
    TransferValue(p, ctx.outputChannels);
    TransferValue(p, ctx.bitrate);
    TransferValue(p, ctx.bytesPerFrame);
    TransferValue(p, ctx.bufferMaxSize);
    TransferValue(p, ctx.jointStereo);
    TransferValue(p, ctx.currentSample);
    TransferValue(p, ctx.endSample);
    TransferValue(p, ctx.firstSampleOffset);
    TransferValue(p, ctx.dataOff);
    uint32_t loopCount = static_cast<uint32_t>(ctx.loops.size());
    TransferValue(p, loopCount);
    // The vector must have its size before the loop below reads into it. The count comes from the
    // state, so it is limited to 65536 entries, and a stream already in error gives none.
    if (p.Mode() == StateStreamMode::Load)
        ctx.loops.assign(p.ErrorLevel() < 2 ? std::min<uint32_t>(loopCount, 0x10000) : 0, AtracLoopPoint{});
    for (AtracLoopPoint &loop : ctx.loops)
        TransferValue(p, loop);
    TransferValue(p, ctx.loopStartSample);
    TransferValue(p, ctx.loopEndSample);
    TransferValue(p, ctx.loopNum);
    TransferValue(p, ctx.failedDecode);
    TransferValue(p, ctx.ignoreDataBuf);
    TransferValue(p, ctx.codecType);
    TransferValue(p, ctx.bufferState);
    TransferValue(p, ctx.first);
    TransferValue(p, ctx.second);
    TransferValue(p, ctx.contextAddr);
    // 0 stands for no buffer, so loading can tell from this one value whether bytes follow.
    uint32_t held = ctx.dataBuf ? ctx.dataBufSize : 0;
    TransferValue(p, held);
    if (p.Mode() == StateStreamMode::Load) {
        ctx.dataBuf.reset();
        ctx.dataBufSize = 0;
        // The old buffer is already gone at this point. With no size, a failed stream or a size
        // above that of guest memory, the context stays without one and nothing more is read.
        if (held == 0 || p.ErrorLevel() >= 2 || held > GuestRamSize)
            return;
        ctx.dataBuf.reset(new (std::nothrow) uint8_t[held]());
        if (!ctx.dataBuf)
            return;
        // Set only once the memory exists, so dataBufSize never claims bytes that dataBuf does not
        // have.
        ctx.dataBufSize = held;
    }
    if (ctx.dataBuf)
        p.Transfer(ctx.dataBuf.get(), held);
}

// A loaded context gets a fresh decoder, primed where the saved one stood.
void ReopenDecoder(AtracContext &ctx) {
    if (!ctx.HasData())
        return;
    // Opening and priming the decoder work on these same fields, so the loaded values are kept
    // aside and put back at the end.
    const uint32_t decodePos = ctx.decodePos;
    const bool failed = ctx.failedDecode;
    const int sample = ctx.currentSample;
    // Low level streams are not primed; their frames come from the guest with each call, not from
    // a position in a file.
    if (ctx.OpenDecoder() == 0 && ctx.bufferState != ATRAC_STATUS_LOW_LEVEL) {
        // A temporary value for the priming only; the loaded position returns just below.
        ctx.currentSample = sample - 1;
        ctx.PrimeDecoderAt(sample);
    }
    // Restored whether or not the decoder opened, so the guest sees the position it saved.
    ctx.currentSample = sample;
    ctx.decodePos = decodePos;
    ctx.failedDecode = failed;
}

}  // namespace

void __AtracSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceAtrac", 1);
    if (!section)
        return;
    // The SAS thread must be finished with the contexts before they are written out, or replaced
    // by a load.
    __SasDrain();
    TransferValue(p, atracInitialised);
    for (int i = 0; i < kSlotCount; i++) {
        AtracSlot &slot = slots[i];
        // Each slot starts with its codec and a presence byte, and a context follows only if that
        // byte is set. Saving and loading both depend on this order.
        TransferValue(p, slot.codecType);
        uint8_t present = slot.context ? 1 : 0;
        TransferValue(p, present);
        if (p.Mode() == StateStreamMode::Load) {
            // The saved kernel partition holds the blocks of the loaded contexts, not these.
            if (slot.context)
                slot.context->contextAddr = 0;
            slot.context.reset();
            // The slot is already empty here, so an absent context or a failed stream simply
            // leaves it free.
            if (present == 0 || p.ErrorLevel() >= 2)
                continue;
            slot.context = std::make_unique<AtracContext>();
            TransferContext(p, *slot.context);
            // The decoder itself is not in the stream and has to be rebuilt from the loaded
            // fields. After a stream error those fields cannot be relied on, so no decoder is
            // opened.
            if (p.ErrorLevel() < 2)
                ReopenDecoder(*slot.context);
        } else if (slot.context) {
            TransferContext(p, *slot.context);
        }
    }
}

void RegisterHleTables_sceAtrac() {
    // Taken from the array, so a new row needs no count to be changed. The same rows are
    // registered under both module names.
    constexpr int rows = sizeof(kSceAtracTable) / sizeof(kSceAtracTable[0]);
    RegisterModuleTable("sceATRAC3plus_Library", rows, kSceAtracTable);
    RegisterModuleTable("sceAtrac3plus", rows, kSceAtracTable);
}
