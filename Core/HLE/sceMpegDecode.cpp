// The MPEG module's access units, video and audio decoding and colour conversion: the guest
// pulls AVC and ATRAC access units with the engine's clocks as timestamps, decodes frames into
// its own memory (PSMF streams through the media engine, PMP access units through the PMP
// path), and converts or copies the current frame. Emulation thread only.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceMpegDecode.h"
#include "Core/HLE/sceMpegPmp.h"
#include "Core/HLE/sceMpegRingbuffer.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Log.h"

namespace {

// Guest-visible error codes. Lack of data is answered with the first or second of these, the third
// and fourth belong to the PCM and YUV420 calls, and the bad-handle code used for most failed
// checks is kMpegErrorBadHandle, declared elsewhere.
constexpr uint32_t kErrorNoData = 0x80618001;
constexpr uint32_t kErrorBufferEmpty = 0x80628002;
constexpr uint32_t kErrorInvalidAddress = 0x80610103;
constexpr uint32_t kErrorNoPictureBuffer = 0x806201FE;
constexpr uint32_t kDecTopAddrAnswer = 0x12345678;

// Delays in microseconds that go to DeferSyscallResult with the result. A bad handle or a bad ring
// address returns directly, without any of these delays; an empty video buffer is a normal answer
// and gets its own.
constexpr int kGetAuDelayUs = 100;
constexpr int kBufferEmptyDelayUs = 320;
constexpr int kFirstDecodeDelayUs = 3600;
constexpr int kDecodeDelayUs = 5400;
constexpr int kAtracDecodeDelayUs = 3000;
constexpr int kCscDelayUs = 4000;

// What one movie audio decode may write.
constexpr uint32_t kAtracOutputBytes = 8192;
// Sizes in bytes of the guest records: nine, two and four 32-bit words. The detail size must stay
// equal to the word array that sceMpegAvcDecodeDetail copies out, since the address check uses
// this constant and the copy uses the array.
constexpr uint32_t kDetailRecordSize = 36;
constexpr uint32_t kModeRecordSize = 8;
constexpr uint32_t kRangeRecordSize = 16;
// The decode time stamp runs one video frame behind the presentation time stamp.
constexpr int64_t kDtsLag = 3003;
// PCM access units: 44.1 kHz (bit 7), stereo (bit 1).
constexpr uint32_t kPcmAttributes = 0x82;

// Upper bound for computed picture sizes, so that an accepted 64-bit result still fits a positive
// 32-bit int.
constexpr uint32_t kMaxQuerySize = 0x7FFFFFFF;

// Program counter handed to the memory watches; 0 when no CPU state is current.
uint32_t Pc() {
    return CurrentCpuState ? CurrentCpuState->pc : 0;
}

bool IsValidWord(uint32_t address) {
    return IsValidGuestRange(address, 4);
}

// Words the calls write or read on the side: an address that is not a whole word is skipped.
void WriteWordIfValid(uint32_t address, uint32_t value) {
    if (IsValidWord(address))
        WriteGuestU32(value, address);
}

// Copies the ring header out of guest memory byte for byte, so MpegRingBuffer has to match the
// guest's layout. The result is a snapshot: later guest writes, including those of
// WritePacketsAvail, do not show in it. On failure `ring` is left untouched.
bool ReadRing(uint32_t address, MpegRingBuffer &ring) {
    const uint8_t *p = GetPointerRange(address, sizeof(MpegRingBuffer));
    if (!p)
        return false;
    memcpy(&ring, p, sizeof(ring));
    return true;
}

// Stores one field straight into the guest's header instead of writing a whole snapshot back,
// which would overwrite the other fields with older values.
void WritePacketsAvail(uint32_t ringAddr, int32_t packetsAvail) {
    WriteGuestU32(static_cast<uint32_t>(packetsAvail), ringAddr + offsetof(MpegRingBuffer, packetsAvail));
}

// An access unit whose address does not translate reads as all zero and is not written.
MpegAccessUnit ReadAu(uint32_t address) {
    MpegAccessUnit au{};
    // A failed read clears the unit again, so nothing the reader may have put there is used. The
    // stream number in esBuffer is then 0, and a decode call goes on with stream 0.
    if (!MpegReadAccessUnit(address, au))
        au = MpegAccessUnit{};
    return au;
}

// Tells the GPU which guest memory now holds a video picture. Without a GPU engine there is nobody
// to tell and the call does nothing.
void NoteFrame(uint32_t address, int bytes, uint32_t frameWidth, int pixelMode) {
    if (CurrentGpuEngine)
        CurrentGpuEngine->NoteVideoFrameWritten(address, static_cast<uint32_t>(bytes), frameWidth,
                                                static_cast<uint32_t>(pixelMode));
}

// Every mode other than 8888 counts as a 16-bit format.
int BytesPerPixel(int pixelMode) {
    return pixelMode == kVideoPixel8888 ? 4 : 2;
}

// The guest has fed packets and the video has not run out.
bool HasVideoData(const MpegRingBuffer &ring, const MediaEngine &engine) {
    // packetsAvail is not consulted: a ring whose count has dropped to 0 can still be decoded from
    // until the engine reports the end of the video.
    return ring.packetsRead != 0 && !engine.videoEnded;
}

// Steps after a decode: the free packets from the engine's queue, the access unit's time, the
// frame status for the guest.
void FinishDecode(MpegStreamContext *ctx, const MpegRingBuffer &ring, uint32_t auAddr, MpegAccessUnit &au,
                  uint32_t initAddr) {
    MediaEngine &engine = *ctx->mediaengine;
    // Free space is rounded down to whole packets, so a partly filled packet counts as occupied.
    // With ring.packets at 100 and room for 60.5 packets in the queue, 100 - 60 stores 40.
    const int32_t packetsAvail = ring.packets - engine.QueueFreeSpace() / kMpegPacketSize;
    WritePacketsAvail(ctx->mpegRingbufferAddr, packetsAvail);
    // Read after the decode, so the unit carries the engine's clock as it stands now, shifted by
    // the stream's first time stamp just as in the calls that fetch units.
    au.pts = static_cast<uint64_t>(engine.VideoTimestamp() + ctx->mpegFirstTimestamp);
    MpegWriteAccessUnit(auAddr, au);
    // The guest learns here whether a picture came out: the call itself also returns 0 when the
    // status is 0.
    WriteGuestU32(static_cast<uint32_t>(ctx->avcFrameStatus), initAddr);
    // Set on every decode that gets this far, with or without a picture. sceMpegAvcDecodeDetail
    // reports it as its first word.
    ctx->avcDecodeResult = 1;
}

// Called once per picture delivered. The count selects the first-decode delay and the status
// reaches the guest through FinishDecode and the detail record.
void NoteDecodedFrame(MpegStreamContext *ctx) {
    ctx->videoFrameCount++;
    ctx->avcFrameStatus = 1;
}

// Calls that only check the handle.
uint32_t HandleOnlyCall(uint32_t mpeg, const char *callLine, const char *badHandle) {
    // Both texts serve as format strings with the handle as their one argument, so each must
    // contain exactly one matching conversion.
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, badHandle, mpeg);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, callLine, mpeg);
    CompatReport::SendMessage(callLine, mpeg);
    return 0;
}

}  // namespace

// Red is in the lowest byte, then green, then blue; the top byte is ignored. The result packs Y in
// bits 16 to 23, Cb in 8 to 15 and Cr in 0 to 7. Pure red, 0x000000FF, gives Y 76.2, Cb 84.9 and
// Cr 255.2, which become 76, 84 and 255, packed as 0x4C54FF.
uint32_t MpegRgbToYCbCr(uint32_t pixel) {
    const float r = float(pixel & 0xFF);
    const float g = float((pixel >> 8) & 0xFF);
    const float b = float((pixel >> 16) & 0xFF);
    // The conversion to int cuts the fraction off rather than rounding, and it happens before the
    // clamp, so 255.2 becomes 255.
    auto clamp = [](float v) { return uint32_t(std::clamp(int(v), 0, 255)); };
    const uint32_t y = clamp(0.299f * r + 0.587f * g + 0.114f * b);
    const uint32_t cb = clamp(0.499f * b - (0.169f * r + 0.331f * g) + 128.0f);
    const uint32_t cr = clamp(0.499f * r - 0.418f * g - 0.0813f * b + 128.0f);
    return (y << 16) | (cb << 8) | cr;
}

// Bytes spanned by the planes that MpegConvertToYCbCr writes; both must use the same layout. For
// 480x272 that is 130560 for Y, 32640 up to the start of Cr and 120 * 272 = 32640 for Cr, 195840
// in all. A return of 0 means an empty picture or a size above the limit, so callers have to treat
// 0 as a refusal.
uint32_t MpegYCbCrOutputSize(int width, int height) {
    if (width <= 0 || height <= 0)
        return 0;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // One chroma sample per started group of four pixels in a row, rounded up row by row because
    // the converter also emits a sample for a short group at the end of a row.
    const uint64_t groups = uint64_t((width + 3) / 4) * uint64_t(height);
    const uint64_t size = pixels + pixels / 4 + groups;
    return size > kMaxQuerySize ? 0 : uint32_t(size);
}

// Writes a full Y plane followed by Cb and Cr. Chroma is sampled once per four pixels along each
// row, and every row has its own samples, so at 480 pixels a row yields 480 Y, 120 Cb and 120 Cr
// bytes. It checks no buffer sizes: the caller must provide width * height * 4 readable bytes and
// MpegYCbCrOutputSize writable ones.
void MpegConvertToYCbCr(const uint8_t *picture, uint8_t *out, int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    const size_t pixels = size_t(width) * size_t(height);
    uint8_t *yPlane = out;
    uint8_t *cbPlane = out + pixels;
    uint8_t *crPlane = cbPlane + pixels / 4;
    for (int row = 0; row < height; row++) {
        const uint8_t *src = picture + size_t(row) * width * 4;
        uint8_t *y = yPlane + size_t(row) * width;
        for (int x = 0; x < width; x += 4) {
            // The last group of a row may be shorter than four pixels; this keeps the reads inside
            // the row.
            const int count = std::min(4, width - x);
            for (int i = 0; i < count; i++) {
                uint32_t pixel;
                memcpy(&pixel, src + size_t(x + i) * 4, 4);
                y[x + i] = uint8_t(MpegRgbToYCbCr(pixel) >> 16);
            }
            // The leftmost pixel of the group supplies the chroma for all of it; the group is not
            // averaged. memcpy avoids any alignment demand on the picture pointer.
            uint32_t first;
            memcpy(&first, src + size_t(x) * 4, 4);
            const uint32_t ycbcr = MpegRgbToYCbCr(first);
            *cbPlane++ = uint8_t(ycbcr >> 8);
            *crPlane++ = uint8_t(ycbcr);
        }
    }
}

// Hands the guest the next video unit, which is not the compressed data but a time stamp and a
// stream number. The decode calls later take the number back out of the unit to select the stream.
// No packet is consumed here; the packet count changes in the decode calls, or drops to 0 here
// once the video has ended.
int sceMpegGetAvcAu(uint32_t mpeg, uint32_t uid, uint32_t auAddr, uint32_t attr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegGetAvcAu(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, uid, auAddr, attr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegRingBuffer ring;
    if (!IsValidGuestRange(ctx->mpegRingbufferAddr, sizeof(MpegRingBuffer)) ||
        !ReadRing(ctx->mpegRingbufferAddr, ring)) {
        ERROR_LOG(Me, "sceMpegGetAvcAu(%08x, %08x, %08x, %08x): invalid ringbuffer address", mpeg, uid, auAddr,
                  attr);
        CompatReport::SendMessage("sceMpegGetAvcAu(%08x, %08x, %08x, %08x): invalid ringbuffer address", mpeg, uid,
                                  auAddr, attr);
        return static_cast<int>(kMpegErrorBadHandle);
    }

    MpegAccessUnit au = ReadAu(auAddr);
    uint32_t result;
    // Both are needed: packetsRead is 0 until the guest has fed something, and packetsAvail is 0
    // once everything was used up or an end was recorded.
    if (ring.packetsRead != 0 && ring.packetsAvail != 0) {
        auto it = ctx->streamMap.find(static_cast<int32_t>(uid));
        if (it == ctx->streamMap.end()) {
            WARN_LOG(Me, "sceMpegGetAvcAu: invalid video stream %08x", uid);
            CompatReport::SendMessage("sceMpegGetAvcAu: invalid video stream %08x", uid);
            return static_cast<int>(kMpegErrorBadHandle);
        }
        // The lookup must have succeeded before this point; an unknown video stream ends the call,
        // whereas sceMpegGetAtracAu merely logs one.
        it->second.needsReset = false;
        MediaEngine &engine = *ctx->mediaengine;
        const int64_t pts = engine.VideoTimestamp() + ctx->mpegFirstTimestamp;
        result = 0;
        // The end is reported along with a filled-in unit. Zeroing the guest's packet count makes
        // later calls take the no-data branch below until the count is raised again.
        if (engine.videoEnded) {
            INFO_LOG(Me, "video end reach. pts: %i dts: %i", int(pts), int(engine.StreamDuration()));
            WritePacketsAvail(ctx->mpegRingbufferAddr, 0);
            result = kErrorNoData;
        }
        au.pts = static_cast<uint64_t>(pts);
        // Example: a presentation stamp of 90000 gives a decode stamp of 86997.
        au.dts = static_cast<uint64_t>(pts - kDtsLag);
        // esBuffer carries the stream number, not an address. sceMpegAvcDecode and
        // sceMpegAvcDecodeYCbCr pass it to SetVideoStream.
        au.esBuffer = static_cast<uint32_t>(it->second.num);
        MpegWriteAccessUnit(auAddr, au);
        WriteWordIfValid(attr, 1);
        DEBUG_LOG(Me, "%x=sceMpegGetAvcAu(%08x, %08x, %08x, %08x)", result, mpeg, uid, auAddr, attr);
    } else {
        DEBUG_LOG(Me, "ERROR_MPEG_NO_DATA=sceMpegGetAvcAu(%08x, %08x, %08x, %08x)", mpeg, uid, auAddr, attr);
        // All bits set marks both stamps as absent. The rest of the unit goes back as it was read,
        // so the guest keeps its stream number.
        au.pts = ~0ull;
        au.dts = ~0ull;
        MpegWriteAccessUnit(auAddr, au);
        result = kErrorNoData;
    }
    return static_cast<int>(DeferSyscallResult(result, "mpeg get avc", kGetAuDelayUs));
}

// Audio counterpart of sceMpegGetAvcAu, with differences to keep in mind: an unknown stream does
// not stop it, packetsRead is not tested, the decode stamp is left alone, and without packets the
// unit is not written at all.
int sceMpegGetAtracAu(uint32_t mpeg, uint32_t uid, uint32_t auAddr, uint32_t attr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegGetAtracAu(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, uid, auAddr, attr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegRingBuffer ring;
    if (!IsValidGuestRange(ctx->mpegRingbufferAddr, sizeof(MpegRingBuffer)) ||
        !ReadRing(ctx->mpegRingbufferAddr, ring)) {
        WARN_LOG(Me, "sceMpegGetAtracAu(%08x, %08x, %08x, %08x): invalid ringbuffer address", mpeg, uid, auAddr,
                 attr);
        return static_cast<int>(kMpegErrorBadHandle);
    }

    MpegAccessUnit au = ReadAu(auAddr);
    auto it = ctx->streamMap.find(static_cast<int32_t>(uid));
    if (it != ctx->streamMap.end()) {
        it->second.needsReset = false;
    } else {
        // The call continues after this, so the unit keeps whatever esBuffer it had and
        // sceMpegAtracDecode will select that stream.
        WARN_LOG(Me, "sceMpegGetAtracAu: invalid audio stream %08x", uid);
        CompatReport::SendMessage("sceMpegGetAtracAu: invalid audio stream %08x", uid);
    }

    uint32_t result;
    if (ring.packetsAvail == 0) {
        DEBUG_LOG(Me, "ERROR_MPEG_NO_DATA=sceMpegGetAtracAu(%08x, %08x, %08x, %08x)", mpeg, uid, auAddr, attr);
        result = kErrorNoData;
    } else {
        MediaEngine &engine = *ctx->mediaengine;
        if (it != ctx->streamMap.end())
            au.esBuffer = static_cast<uint32_t>(it->second.num);
        // Uses the engine's audio clock, while the video call uses the video clock; both get the
        // same first time stamp added, which keeps them on one time line.
        const int64_t pts = engine.AudioTimestamp() + ctx->mpegFirstTimestamp;
        result = 0;
        // The end of the video ends the audio units as well: the packet count they share is
        // zeroed, which also affects the next sceMpegGetAvcAu.
        if (engine.videoEnded) {
            INFO_LOG(Me, "video end reach. pts: %i dts: %i", int(pts), int(engine.StreamDuration()));
            WritePacketsAvail(ctx->mpegRingbufferAddr, 0);
            result = kErrorNoData;
        }
        // Reports drained audio once. The flag set here keeps later calls from failing for the
        // same reason while video packets are still available. Streams without registered ATRAC
        // audio skip the test.
        if (ctx->atracRegistered && engine.IsAudioDrained() && !ctx->endOfAudioReached) {
            WARN_LOG(Me, "Audio end reach. pts: %i dts: %i", int(pts), int(engine.StreamDuration()));
            ctx->endOfAudioReached = true;
            result = kErrorNoData;
        }
        au.pts = static_cast<uint64_t>(pts);
        MpegWriteAccessUnit(auAddr, au);
        WriteWordIfValid(attr, 0);
        DEBUG_LOG(Me, "%x=sceMpegGetAtracAu(%08x, %08x, %08x, %08x)", result, mpeg, uid, auAddr, attr);
    }
    return static_cast<int>(DeferSyscallResult(result, "mpeg get atrac", kGetAuDelayUs));
}

// Delivers no PCM data: a known stream gets its unit written back as it was read, the attribute
// word and a 0 result. The ring is checked for a valid address but its contents are not read.
uint32_t sceMpegGetPcmAu(uint32_t mpeg, int uid, uint32_t auAddr, uint32_t attr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "UNIMPL sceMpegGetPcmAu(%08x, %i, %08x, %08x): bad mpeg handle", mpeg, uid, auAddr, attr);
        return kMpegErrorBadHandle;
    }
    if (!IsValidGuestRange(ctx->mpegRingbufferAddr, sizeof(MpegRingBuffer))) {
        WARN_LOG(Me, "sceMpegGetPcmAu(%08x, %08x, %08x, %08x): invalid ringbuffer address", mpeg, uid, auAddr, attr);
        return kMpegErrorBadHandle;
    }
    // The stream id has to be a valid guest address too, and this is tested before the lookup, so
    // an id that fails it gets the invalid-address code instead of the bad-handle one.
    if (!IsValidGuestAddress(static_cast<uint32_t>(uid))) {
        WARN_LOG(Me, "sceMpegGetPcmAu(%08x, %08x, %08x, %08x):  didn't get a fake stream", mpeg, uid, auAddr, attr);
        return kErrorInvalidAddress;
    }
    MpegAccessUnit au;
    // On failure `au` is not used, which is why the write further down depends on this flag.
    const bool auValid = MpegReadAccessUnit(auAddr, au);
    if (!ctx->streamMap.count(uid)) {
        WARN_LOG(Me, "sceMpegGetPcmAu(%08x, %08x, %08x, %08x):  bad streamUid ", mpeg, uid, auAddr, attr);
        return kMpegErrorBadHandle;
    }
    if (auValid)
        MpegWriteAccessUnit(auAddr, au);
    WriteWordIfValid(attr, kPcmAttributes);
    // The missing support is logged and reported on the first call, since a game may poll this for
    // every unit.
    if (CompatReport::IsFirstReport("mpegPcmAu")) {
        ERROR_LOG(Me, "UNIMPL sceMpegGetPcmAu(%08x, %i, %08x, %08x)", mpeg, uid, auAddr, attr);
        CompatReport::SendMessage("UNIMPL sceMpegGetPcmAu(%08x, %i, %08x, %08x)", mpeg, uid, auAddr, attr);
    }
    return 0;
}

// Reports no data for every valid handle. Both attribute words are cleared when all 8 bytes are
// valid, otherwise neither is written.
int sceMpegGetUserdataAu(uint32_t mpeg, uint32_t uid, uint32_t auAddr, uint32_t attr) {
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "sceMpegGetUserdataAu(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, uid, auAddr, attr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegGetUserdataAu(%08x, %08x, %08x, %08x)", mpeg, uid, auAddr, attr);
    if (IsValidGuestRange(attr, 8)) {
        WriteGuestU32(0, attr);
        WriteGuestU32(0, attr + 4);
    }
    return static_cast<int>(kErrorNoData);
}

// Decodes the next piece of audio into the guest's buffer. The unit supplies the stream number on
// the way in and receives the new time stamp on the way out; `init` is merely logged.
uint32_t sceMpegAtracDecode(uint32_t mpeg, uint32_t auAddr, uint32_t buffer, int init) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAtracDecode(%08x, %08x, %08x, %i): bad mpeg handle", mpeg, auAddr, buffer, init);
        return kMpegErrorBadHandle;
    }
    // The whole output before anything is decoded into it.
    if (!IsValidGuestRange(buffer, kAtracOutputBytes)) {
        ERROR_LOG(Me, "sceMpegAtracDecode(%08x, %08x, %08x, %i): invalid addresses", mpeg, auAddr, buffer, init);
        return kMpegErrorBadHandle;
    }
    DEBUG_LOG(Me, "sceMpegAtracDecode(%08x, %08x, %08x, %i)", mpeg, auAddr, buffer, init);
    MediaEngine &engine = *ctx->mediaengine;
    MpegAccessUnit au = ReadAu(auAddr);
    // The number that sceMpegGetAtracAu stored in the unit. It must be set before DecodeMovieAudio
    // for this decode to use it.
    engine.audioStream = static_cast<int>(au.esBuffer);
    // Clearing first means that a decode which produces little or nothing leaves silence behind
    // instead of old samples.
    FillGuestMemory(buffer, 0, kAtracOutputBytes);
    engine.DecodeMovieAudio(buffer);
    // Taken after the decode, so the stamp reflects where the audio clock stands once this piece
    // is done.
    au.pts = static_cast<uint64_t>(engine.AudioTimestamp() + ctx->mpegFirstTimestamp);
    MpegWriteAccessUnit(auAddr, au);
    return DeferSyscallResult(0, "mpeg atrac decode", kAtracDecodeDelayUs);
}

// Decodes one video step and copies the picture to guest memory at once. It checks handle and
// ring, tries the PMP path, and falls back to the media engine when that path reports false.
// Finding no new picture is not an error: the call returns 0 and the status word at initAddr says
// 0.
uint32_t sceMpegAvcDecode(uint32_t mpeg, uint32_t auAddr, uint32_t frameWidth, uint32_t bufferAddr,
                          uint32_t initAddr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcDecode(%08x, %08x, %d, %08x, %08x): bad mpeg handle", mpeg, auAddr, frameWidth,
                 bufferAddr, initAddr);
        return kMpegErrorBadHandle;
    }
    // A width of 0 asks for the default row pitch: the context's own default if set, otherwise the
    // width of the stream's pictures.
    if (frameWidth == 0)
        frameWidth = ctx->defaultFrameWidth != 0 ? ctx->defaultFrameWidth
                                                 : static_cast<uint32_t>(ctx->avcDetailFrameWidth);

    MpegAccessUnit au = ReadAu(auAddr);
    if (!IsValidGuestRange(ctx->mpegRingbufferAddr, sizeof(MpegRingBuffer))) {
        ERROR_LOG(Me, "Bogus mpegringbufferaddr");
        return kMpegErrorBadHandle;
    }

    // bufferAddr points to a word that holds the picture's address, not to the picture itself.
    const uint32_t buffer = ReadGuestU32(bufferAddr);
    DEBUG_LOG(Me, "video: bufferAddr = %08x, *buffer = %08x, *init = %08x", bufferAddr, buffer,
              ReadGuestU32(initAddr));

    // Runs before the ring is copied, so any change it makes to the guest's ring header is seen by
    // the test and the packet count below.
    const bool pmp = PmpDecodeFrame(ctx->mpegRingbufferAddr, mpeg);
    if (pmp)
        DEBUG_LOG(Me, "Using ffmpeg to decode pmp video");

    MpegRingBuffer ring;
    ReadRing(ctx->mpegRingbufferAddr, ring);
    MediaEngine &engine = *ctx->mediaengine;
    if (!HasVideoData(ring, engine)) {
        WARN_LOG(Me, "sceMpegAvcDecode(%08x, %08x, %d, %08x, %08x): mpeg buffer empty", mpeg, auAddr, frameWidth,
                 bufferAddr, initAddr);
        return DeferSyscallResult(kErrorBufferEmpty, "mpeg buffer empty", kBufferEmptyDelayUs);
    }

    // The stream must be selected before the engine advances. The number comes from the unit that
    // sceMpegGetAvcAu filled.
    engine.SetVideoStream(static_cast<int>(au.esBuffer), false);
    const int mode = ctx->videoPixelMode;
    if (pmp) {
        // Each queued picture is its engine's converted frame; the call's one delayed result
        // below covers them all. A picture another handle left behind belongs to that handle's
        // engine: it is dropped, never made this engine's.
        std::list<AVFrame *> &queue = PmpFrameQueue();
        // Draining to the end keeps pictures from piling up for a later call. Each picture of this
        // engine goes to the same guest buffer, so the last one stays, yet each of them raises the
        // frame count.
        for (; !queue.empty(); queue.pop_front()) {
            if (queue.front() != engine.frameRGB) {
                WARN_LOG(Me, "sceMpegAvcDecode(%08x): dropping a pmp picture of another handle", mpeg);
                continue;
            }
            const int bytes = engine.CopyFrameToGuest(buffer, static_cast<int>(frameWidth), mode);
            NoteFrame(buffer, bytes, frameWidth, mode);
            NoteDecodedFrame(ctx);
        }
    } else if (engine.AdvanceVideoFrame(mode, false)) {
        const int bytes = engine.CopyFrameToGuest(buffer, static_cast<int>(frameWidth), mode);
        NoteFrame(buffer, bytes, frameWidth, mode);
        NoteDecodedFrame(ctx);
    } else {
        // No new picture: the guest buffer and the frame count stay as they are, and the guest
        // sees the 0 in its status word.
        ctx->avcFrameStatus = 0;
    }

    FinishDecode(ctx, ring, auAddr, au, initAddr);
    DEBUG_LOG(Me, "sceMpegAvcDecode(%08x, %08x, %i, %08x, %08x)", mpeg, auAddr, frameWidth, bufferAddr, initAddr);
    // The count already includes this decode. After the first picture it is 1, giving 3600
    // microseconds; from the second on it is 2 or more, giving 5400.
    const int delay = ctx->videoFrameCount < 2 ? kFirstDecodeDelayUs : kDecodeDelayUs;
    return DeferSyscallResult(0, "mpeg decode", delay);
}

// Advances the video like sceMpegAvcDecode but copies nothing to the guest. The picture stays in
// the engine, where sceMpegAvcCsc or sceMpegAvcConvertToYuv420 picks it up afterwards. The word at
// bufferAddr is read for the log alone, and the PMP path is not tried.
int sceMpegAvcDecodeYCbCr(uint32_t mpeg, uint32_t auAddr, uint32_t bufferAddr, uint32_t initAddr) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcDecodeYCbCr(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, auAddr, bufferAddr,
                 initAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegAccessUnit au = ReadAu(auAddr);
    MpegRingBuffer ring;
    if (!IsValidGuestRange(ctx->mpegRingbufferAddr, sizeof(MpegRingBuffer)) ||
        !ReadRing(ctx->mpegRingbufferAddr, ring)) {
        ERROR_LOG(Me, "Bogus mpegringbufferaddr");
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MediaEngine &engine = *ctx->mediaengine;
    if (!HasVideoData(ring, engine)) {
        WARN_LOG(Me, "sceMpegAvcDecodeYCbCr(%08x, %08x, %08x, %08x): mpeg buffer empty", mpeg, auAddr, bufferAddr,
                 initAddr);
        return static_cast<int>(DeferSyscallResult(kErrorBufferEmpty, "mpeg buffer empty", kBufferEmptyDelayUs));
    }

    engine.SetVideoStream(static_cast<int>(au.esBuffer), false);
    DEBUG_LOG(Me, "*buffer = %08x, *init = %08x", ReadGuestU32(bufferAddr), ReadGuestU32(initAddr));
    // The pixel mode is applied at this point, so a guest that wants another format has to call
    // sceMpegAvcDecodeMode before decoding.
    if (engine.AdvanceVideoFrame(ctx->videoPixelMode, false))
        NoteDecodedFrame(ctx);
    else
        ctx->avcFrameStatus = 0;

    FinishDecode(ctx, ring, auAddr, au, initAddr);
    DEBUG_LOG(Me, "sceMpegAvcDecodeYCbCr(%08x, %08x, %08x, %08x)", mpeg, auAddr, bufferAddr, initAddr);
    const int delay = ctx->videoFrameCount > 1 ? kDecodeDelayUs : kFirstDecodeDelayUs;
    return static_cast<int>(DeferSyscallResult(0, "mpeg decode", delay));
}

// Flushes no pictures: the engine is not touched, and the guest is told through a status of 0 that
// none came out. bufferAddr must be a valid word although nothing is written there.
uint32_t sceMpegAvcDecodeStop(uint32_t mpeg, uint32_t frameWidth, uint32_t bufferAddr, uint32_t statusAddr) {
    if (!IsValidWord(bufferAddr) || !IsValidWord(statusAddr)) {
        ERROR_LOG(Me, "sceMpegAvcDecodeStop(%08x, %08x, %08x, %08x): invalid addresses", mpeg, frameWidth,
                  bufferAddr, statusAddr);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "sceMpegAvcDecodeStop(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, frameWidth, bufferAddr,
                 statusAddr);
        return kMpegErrorBadHandle;
    }
    DEBUG_LOG(Me, "sceMpegAvcDecodeStop(%08x, %08x, %08x, %08x)", mpeg, frameWidth, bufferAddr, statusAddr);
    WriteGuestU32(0, statusAddr);
    return 0;
}

// Same answer as sceMpegAvcDecodeStop, a status of 0 and no change to the engine, but logged as
// unimplemented.
uint32_t sceMpegAvcDecodeStopYCbCr(uint32_t mpeg, uint32_t bufferAddr, uint32_t statusAddr) {
    if (!IsValidWord(bufferAddr) || !IsValidWord(statusAddr)) {
        ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeStopYCbCr(%08x, %08x, %08x): invalid addresses", mpeg, bufferAddr,
                  statusAddr);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegAvcDecodeStopYCbCr(%08x, %08x, %08x): bad mpeg handle", mpeg, bufferAddr,
                 statusAddr);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeStopYCbCr(%08x, %08x, %08x)", mpeg, bufferAddr, statusAddr);
    WriteGuestU32(0, statusAddr);
    return 0;
}

// Checks the handle and reports success; no queue or decoder state is flushed.
uint32_t sceMpegAvcDecodeFlush(uint32_t mpeg) {
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegAvcDecodeFlush(%08x): bad mpeg handle", mpeg);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegAvcDecodeFlush(%08x)", mpeg);
    return 0;
}

// Copies the outcome of the latest decode from the context into the guest's record. It decodes
// nothing itself, so the values are those left by sceMpegAvcDecode or sceMpegAvcDecodeYCbCr.
int sceMpegAvcDecodeDetail(uint32_t mpeg, uint32_t detailAddr) {
    if (!IsValidGuestRange(detailAddr, kDetailRecordSize)) {
        WARN_LOG(Me, "sceMpegAvcDecodeDetail(%08x, %08x): invalid addresses", mpeg, detailAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcDecodeDetail(%08x, %08x): bad mpeg handle", mpeg, detailAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegAvcDecodeDetail(%08x, %08x)", mpeg, detailAddr);
    // The order is the guest's record layout: result, frame count, width, height, four zero words,
    // then the frame status at byte offset 32. Nine words make the 36 bytes checked above.
    const int32_t words[9] = {ctx->avcDecodeResult, ctx->videoFrameCount, ctx->avcDetailFrameWidth,
                              ctx->avcDetailFrameHeight, 0, 0, 0, 0, ctx->avcFrameStatus};
    memcpy(GuestMemoryBase + detailAddr, words, sizeof(words));
    // The record was written with a plain memcpy into guest memory, so the watches are notified
    // explicitly.
    CheckMemoryWatches(detailAddr, true, kDetailRecordSize, Pc());
    return 0;
}

// Sets the pixel format for the following decodes and colour conversions of this handle. The first
// word of the record is merely logged; the second is the format.
int sceMpegAvcDecodeMode(uint32_t mpeg, uint32_t modeAddr) {
    if (!IsValidGuestRange(modeAddr, kModeRecordSize)) {
        WARN_LOG(Me, "sceMpegAvcDecodeMode(%08x, %08x): invalid addresses", mpeg, modeAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcDecodeMode(%08x, %08x): bad mpeg handle", mpeg, modeAddr);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    DEBUG_LOG(Me, "sceMpegAvcDecodeMode(%08x, %08x)", mpeg, modeAddr);
    const int mode = static_cast<int>(ReadGuestU32(modeAddr));
    const uint32_t pixelMode = ReadGuestU32(modeAddr + 4);
    // Compared as unsigned, so a negative value from the guest counts as too large. An unknown
    // format keeps the previous one and the call still returns 0.
    if (pixelMode > kVideoPixel8888)
        ERROR_LOG(Me, "sceMpegAvcDecodeMode(%i, %i): unknown pixelMode ", mode, int(pixelMode));
    else
        ctx->videoPixelMode = static_cast<int32_t>(pixelMode);
    return 0;
}

// Copies a rectangle of the engine's current picture to destAddr. The source address is checked
// but no pixels are read from it: they come from the engine, in the state the last decode left it.
uint32_t sceMpegAvcCsc(uint32_t mpeg, uint32_t sourceAddr, uint32_t rangeAddr, int frameWidth, uint32_t destAddr) {
    auto invalid = [&] {
        ERROR_LOG(Me, "sceMpegAvcCsc(%08x, %08x, %08x, %i, %08x): invalid addresses", mpeg, sourceAddr, rangeAddr,
                  frameWidth, destAddr);
        return kMpegErrorBadHandle;
    };
    if (!IsValidGuestAddress(sourceAddr) || !IsValidGuestRange(rangeAddr, kRangeRecordSize) ||
        !IsValidGuestAddress(destAddr))
        return invalid();
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcCsc(%08x, %08x, %08x, %i, %08x): bad mpeg handle", mpeg, sourceAddr, rangeAddr,
                 frameWidth, destAddr);
        return kMpegErrorBadHandle;
    }
    // The record holds x, y, width and height, in that order, as signed words.
    const int x = static_cast<int>(ReadGuestU32(rangeAddr));
    const int y = static_cast<int>(ReadGuestU32(rangeAddr + 4));
    const int width = static_cast<int>(ReadGuestU32(rangeAddr + 8));
    const int height = static_cast<int>(ReadGuestU32(rangeAddr + 12));
    const int mode = ctx->videoPixelMode;
    // Both pictures as a whole, rows frameWidth pixels apart down to the rectangle's last row.
    const int64_t extent = std::max<int64_t>(0, int64_t(y) + height) * std::max(frameWidth, 0) * BytesPerPixel(mode);
    if (extent > kMaxQuerySize || !IsValidGuestRange(sourceAddr, uint32_t(extent)) ||
        !IsValidGuestRange(destAddr, uint32_t(extent)))
        return invalid();
    DEBUG_LOG(Me, "sceMpegAvcCsc(%08x, %08x, %08x, %i, %08x)", mpeg, sourceAddr, rangeAddr, frameWidth, destAddr);
    // The byte count this returns, not the extent computed above, is what the GPU is told about.
    const int bytes = ctx->mediaengine->CopyFrameRectToGuest(destAddr, frameWidth, mode, x, y, width, height);
    NoteFrame(destAddr, bytes, static_cast<uint32_t>(frameWidth), mode);
    return DeferSyscallResult(0, "mpeg avc csc", kCscDelayUs);
}

// Converts the engine's current picture to Y, Cb and Cr planes in guest memory. The two trailing
// arguments appear in the log and nowhere else. A missing buffer is an error, but a missing or
// unfitting picture returns 0 and leaves the output untouched, so a 0 result does not prove that
// anything was written.
int sceMpegAvcConvertToYuv420(uint32_t mpeg, uint32_t bufferOutput, uint32_t unknown1, int unknown2) {
    if (!IsValidGuestAddress(bufferOutput)) {
        ERROR_LOG(Me, "sceMpegAvcConvertToYuv420(%08x, %08x, %08x, %08x): invalid addresses", mpeg, bufferOutput,
                  unknown1, unknown2);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx) {
        WARN_LOG(Me, "sceMpegAvcConvertToYuv420(%08x, %08x, %08x, %08x): bad mpeg handle", mpeg, bufferOutput,
                 unknown1, unknown2);
        return static_cast<int>(kMpegErrorBadHandle);
    }
    MediaEngine &engine = *ctx->mediaengine;
    if (!engine.rgbBuffer) {
        WARN_LOG(Me, "sceMpegAvcConvertToYuv420(%08x, %08x, %08x, %08x): m_buffer is zero ", mpeg, bufferOutput,
                 unknown1, unknown2);
        return static_cast<int>(kErrorNoPictureBuffer);
    }
    DEBUG_LOG(Me, "sceMpegAvcConvertToYuv420(%08x, %08x, %08x, %08x)", mpeg, bufferOutput, unknown1, unknown2);
    // Having a buffer does not mean there is a picture in it; without one there is nothing to
    // convert.
    const uint8_t *picture = engine.FrameImage();
    if (!picture)
        return 0;
    const int width = engine.desWidth;
    const int height = engine.desHeight;
    // A size of 0 stands for dimensions that cannot be converted and is refused below.
    const uint32_t outBytes = MpegYCbCrOutputSize(width, height);
    // The picture is read as 32-bit pixels from the engine's buffer, the planes written whole.
    const bool pictureFits = picture == engine.rgbBuffer && outBytes != 0 &&
                             int64_t(width) * height * 4 <= engine.RgbBufferBytes();
    if (!pictureFits || !IsValidGuestRange(bufferOutput, outBytes)) {
        ERROR_LOG(Me, "sceMpegAvcConvertToYuv420(%08x, %08x, %08x, %08x): %dx%d does not fit", mpeg, bufferOutput,
                  unknown1, unknown2, width, height);
        return 0;
    }
    MpegConvertToYCbCr(picture, GuestMemoryBase + bufferOutput, width, height);
    // The converter writes through a host pointer, so the whole output range is reported to the
    // watches afterwards.
    CheckMemoryWatches(bufferOutput, true, outBytes, Pc());
    return 0;
}

// Answers from the dimensions alone; the handle is not looked up and `mode` is merely logged.
int sceMpegAvcQueryYCbCrSize(uint32_t mpeg, uint32_t mode, uint32_t width, uint32_t height, uint32_t resultAddr) {
    // Both sides must be multiples of 16, the macroblock size, and fit the 480x272 screen. Zero
    // passes and yields the bare 128 bytes.
    if ((width & 15) != 0 || (height & 15) != 0 || height > 272 || width > 480) {
        ERROR_LOG(Me, "sceMpegAvcQueryYCbCrSize: bad w/h %i x %i", width, height);
        return static_cast<int>(kMpegErrorBadValue);
    }
    DEBUG_LOG(Me, "sceMpegAvcQueryYCbCrSize(%08x, %i, %i, %i, %08x)", mpeg, mode, width, height, resultAddr);
    // Six bytes for every 2x2 block, which is 1.5 bytes per pixel, plus 128. For 480x272 that is
    // 240 * 136 * 6 + 128 = 195968.
    WriteGuestU32((width / 2) * (height / 2) * 6 + 128, resultAddr);
    return 0;
}

// Validates its arguments and reports success; nothing is written to ycbcrAddr, so the guest's
// buffer keeps its contents.
uint32_t sceMpegAvcInitYCbCr(uint32_t mpeg, int mode, int width, int height, uint32_t ycbcrAddr) {
    if (!IsValidGuestAddress(ycbcrAddr)) {
        ERROR_LOG(Me, "UNIMPL sceMpegAvcInitYCbCr(%08x, %i, %i, %i, %08x): invalid addresses", mpeg, mode, width,
                  height, ycbcrAddr);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegAvcInitYCbCr(%08x, %i, %i, %i, %08x): bad mpeg handle", mpeg, mode, width, height,
                 ycbcrAddr);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegAvcInitYCbCr(%08x, %i, %i, %i, %08x)", mpeg, mode, width, height, ycbcrAddr);
    return 0;
}

// No bytes are copied: the destination stays as it was although the call returns 0.
uint32_t sceMpegAvcCopyYCbCr(uint32_t mpeg, uint32_t source, uint32_t destination) {
    if (!IsValidGuestAddress(source) || !IsValidGuestAddress(destination)) {
        ERROR_LOG(Me, "UNIMPL sceMpegAvcCopyYCbCr(%08x, %08x, %08x): invalid addresses", mpeg, source, destination);
        return kMpegErrorBadHandle;
    }
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegAvcCopyYCbCr(%08x, %08x, %08x): bad mpeg handle", mpeg, source, destination);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegAvcCopyYCbCr(%08x, %08x, %08x)", mpeg, source, destination);
    return 0;
}

uint32_t sceMpegGetAvcEsAu(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegGetAvcEsAu(%08x)", "UNIMPL sceMpegGetAvcEsAu(%08x): bad mpeg handle");
}

uint32_t sceMpegGetAvcNalAu(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegGetAvcNalAu(%08x)", "UNIMPL sceMpegGetAvcNalAu(%08x): bad mpeg handle");
}

// Written out instead of using HandleOnlyCall because its log lines take a second argument.
uint32_t sceMpegNextAvcRpAu(uint32_t mpeg, uint32_t x) {
    if (!MpegLookupContext(mpeg)) {
        WARN_LOG(Me, "UNIMPL sceMpegNextAvcRpAu(%08x, %08x): bad mpeg handle", mpeg, x);
        return kMpegErrorBadHandle;
    }
    ERROR_LOG(Me, "UNIMPL sceMpegNextAvcRpAu(%08x, %08x)", mpeg, x);
    CompatReport::SendMessage("UNIMPL sceMpegNextAvcRpAu(%08x, %08x)", mpeg, x);
    return 0;
}

uint32_t sceMpegAvcDecodeDetailIndex(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegAvcDecodeDetailIndex(%08x)",
                          "UNIMPL sceMpegAvcDecodeDetailIndex(%08x): bad mpeg handle");
}

uint32_t sceMpegAvcDecodeDetail2(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegAvcDecodeDetail2(%08x)",
                          "UNIMPL sceMpegAvcDecodeDetail2(%08x): bad mpeg handle");
}

uint32_t sceMpegAvcCscInfo(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegAvcCscInfo(%08x)", "UNIMPL sceMpegAvcCscInfo(%08x): bad mpeg handle");
}

uint32_t sceMpegAvcCscMode(uint32_t mpeg) {
    return HandleOnlyCall(mpeg, "UNIMPL sceMpegAvcCscMode(%08x)", "UNIMPL sceMpegAvcCscMode(%08x): bad mpeg handle");
}

// Answers the same constant for every x; nothing is allocated or looked up behind it.
uint32_t sceMpegAvcResourceGetAvcDecTopAddr(uint32_t x) {
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceGetAvcDecTopAddr(%08x)", x);
    return kDecTopAddrAnswer;
}

uint32_t sceMpegAvcResourceFinish(uint32_t x) {
    DEBUG_LOG(Me, "UNIMPL sceMpegAvcResourceFinish(%08x)", x);
    return 0;
}

// Returns 0 on every call, and logs and reports the first one.
uint32_t sceMpegAvcResourceGetAvcEsBuf(uint32_t x) {
    if (CompatReport::IsFirstReport("mpegResourceEsBuf")) {
        ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceGetAvcEsBuf(%08x)", x);
        CompatReport::SendMessage("UNIMPL sceMpegAvcResourceGetAvcEsBuf(%08x)", x);
    }
    return 0;
}

// Accepts 1 as the sole argument value; anything else is a bad-value error. No resource is set up
// in either case.
uint32_t sceMpegAvcResourceInit(uint32_t x) {
    if (x != 1)
        return kMpegErrorBadValue;
    ERROR_LOG(Me, "UNIMPL sceMpegAvcResourceInit(%08x)", x);
    return 0;
}
