// Guest MP3 streams. The stream cycle and the decoding belong to AuCtx; this file keeps the
// contexts by handle, reads the guest's parameter block and the first frame header, and keeps
// every access inside guest memory.

#include "Core/HLE/sceMp3.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Implements guest MP3 calls on top of a map from handle to context. A stream handle is the guest
// address of its parameter block: the reserve call reads the block and stores a context under that
// address, and the init call later parses the input buffer to fill in version, rates and channels,
// so it needs both the reservation and the first stream bytes beforehand. The remaining stream
// calls look the handle up and either return a field or forward to the context. The low-level pair
// shares the same map but decodes straight from one guest address to another. An unknown handle
// yields -1 or 0xFFFFFFFF, which are the same 32 bits.
constexpr uint32_t kMp3Type = 0x1002;
// Covers the last field that the reserve call reads, a 32-bit word at offset 28, so one range
// check is enough for all the reads of the block.
constexpr uint32_t kParamBlockSize = 32;
// The low-level call hands the decoder this many source bytes; a frame is never longer.
constexpr uint32_t kLowLevelSourceBytes = 4096;
constexpr int kDecodeDelayUs = 4000;

// Owns the contexts. Storing under a key already in use destroys the previous context, and raw
// pointers handed out by the lookups die with their entry.
std::map<uint32_t, std::unique_ptr<AuCtx>> contexts;

// Logs the calling function's name on a miss, so callers only have to turn the null pointer into
// their own error value. The returned pointer is borrowed from the map.
AuCtx *Lookup(const char *function, uint32_t handle) {
    auto it = contexts.find(handle);
    if (it == contexts.end()) {
        ERROR_LOG(Me, "%s: bad mp3 handle %08x", function, handle);
        return nullptr;
    }
    return it->second.get();
}

// Shared by the stream and low-level paths. Only the type and decoder are set here; the reserve
// call fills in the stream fields itself. The decoder starts at 44100 Hz with two channels,
// whatever the stream turns out to hold.
std::unique_ptr<AuCtx> NewContext() {
    auto ctx = std::make_unique<AuCtx>();
    ctx->audioType = kMp3Type;
    ctx->decoder = new SimpleAudioDec(kMp3Type, 44100, 2);
    return ctx;
}

// The fields of the first MPEG audio frame header.
int HeaderVersion(uint32_t h) {
    return static_cast<int>((h >> 19) & 3);
}
// The code runs backwards: 3 is layer I, 2 is layer II, 1 is layer III and 0 is reserved.
// 0xFFFB9064 gives 1, so layer III.
int HeaderLayer(uint32_t h) {
    return static_cast<int>((h >> 17) & 3);
}

// The rows follow the raw version code, so they must not be reordered. Index 3 and the reserved
// version give -1. For 0xFFFB9064, version 3 and index 0 select 44100.
int SampleRate(int version, int index) {
    static const int kRates[4][4] = {
        {11025, 12000, 8000, -1},  // MPEG-2.5
        {-1, -1, -1, -1},          // reserved
        {22050, 24000, 16000, -1}, // MPEG-2
        {44100, 48000, 32000, -1}, // MPEG-1
    };
    return kRates[version & 3][index & 3];
}

// Returns -1 for a reserved version or layer and for index 15, which has no column; index 0 gives
// 0, the free-format code. For 0xFFFB9064, version 3, layer 1 and index 9 lead to row 2 and 128
// kbit/s.
int BitRate(int version, int layer, int index) {
    // Rows: MPEG-1 layers I, II, III, then MPEG-2/2.5 layer I and layers II/III; in kbit/s.
    static const int kRates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    if (version == 1 || layer == 0 || index < 0 || index >= 15)
        return -1;
    const int layerRow = 3 - layer;  // 0 layer I, 1 layer II, 2 layer III
    if (version == 3)
        return kRates[layerRow][index];
    // MPEG-2 and 2.5 share their rows, and their layers II and III share one: version 2, layer 1,
    // index 8 uses row 4 and gives 64.
    return kRates[layerRow == 0 ? 3 : 4][index];
}

// Big-endian bytes of the guest window [base, base + size).
struct GuestBytes {
    const uint8_t *data;
    uint32_t size;
    // Subtracting only after the offset is known to lie within the window keeps the unsigned
    // arithmetic from wrapping, so even a huge offset taken from a tag size is simply refused.
    bool Has(uint32_t offset, uint32_t count) const { return offset <= size && count <= size - offset; }
    // Does no checking of its own; callers must first have Has confirm four bytes at the offset.
    uint32_t Word(uint32_t offset) const {
        const uint8_t *p = data + offset;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
};

// The bytes of the input buffer the guest can have written: the buffer, cut at the end of its
// mapping.
GuestBytes InputWindow(const AuCtx &ctx) {
    if (!IsValidGuestAddress(ctx.AuBuf))
        return {nullptr, 0};
    return {GuestMemoryBase + ctx.AuBuf, std::min(ctx.AuBufSize, GuestBytesLeftInView(ctx.AuBuf))};
}

// The whole size of an ID3v2 tag at the window's start (header, body and the footer a v2.4 tag
// may have), 0 when the window does not start with one.
uint32_t Id3TagSize(const GuestBytes &in) {
    // The length test comes first because the signature, flag and size bytes are read from the
    // window directly.
    if (!in.Has(0, 10) || in.data[0] != 'I' || in.data[1] != 'D' || in.data[2] != '3')
        return 0;
    // Each of the four size bytes carries seven bits, so the shifts close the gaps left by the top
    // bits. Bytes 00 00 02 01 give 2 * 128 + 1 = 257, and with the 10-byte header the tag takes
    // 267 bytes, or 277 with a footer.
    const uint32_t syncsafe = in.Word(6);
    const uint32_t body = ((syncsafe >> 3) & 0x0FE00000) | ((syncsafe >> 2) & 0x001FC000) |
                          ((syncsafe >> 1) & 0x00003F80) | (syncsafe & 0x7F);
    const bool footer = (in.data[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

// Drops an ID3 tag of that size from the start of the stream. What the context holds of it is
// discarded; a tag longer than that is skipped by moving the next read past its end.
void SkipId3Tag(AuCtx &ctx, uint32_t tagSize) {
    const uint32_t held = static_cast<uint32_t>(ctx.sourceBuffer.size());
    const uint32_t dropped = std::min(tagSize, held);
    ctx.DropSource(dropped);
    ctx.AuBufAvailable -= static_cast<int>(dropped);
    if (ctx.AuBufAvailable < 0)
        ctx.AuBufAvailable = 0;
    // With 2048 bytes held and a 3000-byte tag, everything held belongs to the tag. The buffer is
    // emptied and readPos becomes 3000, so the 952 tag bytes still unread are passed over.
    if (tagSize > held) {
        ctx.sourceBuffer.clear();
        ctx.AuBufAvailable = 0;
        ctx.readPos = static_cast<int>(tagSize);
    }
    ctx.startPos = tagSize;
}

// Returns the block's address as the handle, or 0xFFFFFFFF when the 32-byte block is not entirely
// valid guest memory. Reserving the same address again replaces the earlier context and its
// progress.
uint32_t sceMp3ReserveMp3Handle(uint32_t address) {
    INFO_LOG(Me, "sceMp3ReserveMp3Handle(%08x)", address);
    if (!IsValidGuestRange(address, kParamBlockSize)) {
        ERROR_LOG(Me, "sceMp3ReserveMp3Handle(%08x) invalid address %08x", address, address);
        return 0xFFFFFFFF;
    }
    std::unique_ptr<AuCtx> ctx = NewContext();
    ctx->startPos = ReadGuestU64(address);
    ctx->endPos = ReadGuestU32(address + 8);
    ctx->AuBuf = ReadGuestU32(address + 16);
    ctx->AuBufSize = ReadGuestU32(address + 20);
    ctx->PCMBuf = ReadGuestU32(address + 24);
    ctx->PCMBufSize = ReadGuestU32(address + 28);
    DEBUG_LOG(Me, "startPos %llx endPos %llx mp3buf %08x mp3bufSize %08x PCMbuf %08x PCMbufSize %08x",
              static_cast<unsigned long long>(ctx->startPos), static_cast<unsigned long long>(ctx->endPos), ctx->AuBuf,
              ctx->AuBufSize, ctx->PCMBuf, ctx->PCMBufSize);
    ctx->AuBufAvailable = 0;
    ctx->Channels = 2;
    ctx->SumDecodedSamples = 0;
    // Counts four bytes of PCM buffer per output sample, so a 9216-byte buffer gives 2304.
    ctx->MaxOutputSample = ctx->PCMBufSize >> 2;
    ctx->LoopNum = -1;
    ctx->readPos = static_cast<int>(static_cast<uint32_t>(ctx->startPos));
    contexts[address] = std::move(ctx);
    return address;
}

int sceMp3NotifyAddStreamData(uint32_t handle, int size) {
    DEBUG_LOG(Me, "sceMp3NotifyAddStreamData(%08x, %i)", handle, size);
    AuCtx *ctx = Lookup("sceMp3NotifyAddStreamData", handle);
    return ctx ? ctx->AuNotifyAddStreamData(size) : -1;
}

int sceMp3ResetPlayPosition(uint32_t handle) {
    DEBUG_LOG(Me, "SceMp3ResetPlayPosition(%08x)", handle);
    AuCtx *ctx = Lookup("sceMp3ResetPlayPosition", handle);
    return ctx ? ctx->AuResetPlayPosition() : -1;
}

int sceMp3GetSumDecodedSample(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetSumDecodedSample(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetSumDecodedSample", handle);
    return ctx ? static_cast<int>(ctx->SumDecodedSamples) : -1;
}

// Like the matching terminate call, this only logs and reports success; contexts are neither
// created nor released by it.
int sceMp3InitResource() {
    WARN_LOG(Me, "UNIMPL: sceMp3InitResource");
    return 0;
}

int sceMp3TermResource() {
    WARN_LOG(Me, "UNIMPL: sceMp3TermResource");
    return 0;
}

int sceMp3SetLoopNum(uint32_t handle, int loops) {
    INFO_LOG(Me, "sceMp3SetLoopNum(%08X, %i)", handle, loops);
    AuCtx *ctx = Lookup("sceMp3SetLoopNum", handle);
    return ctx ? ctx->AuSetLoopNum(loops) : -1;
}

// Returns 0 even if no header could be read; the fields then keep their earlier values, such as
// the two channels set when the handle was reserved.
int sceMp3Init(uint32_t handle) {
    INFO_LOG(Me, "sceMp3Init(%08x)", handle);
    AuCtx *ctx = Lookup("sceMp3Init", handle);
    if (!ctx)
        return -1;
    // The guest fed the stream's first bytes into the input buffer before this call.
    const GuestBytes in = InputWindow(*ctx);
    const uint32_t tagSize = Id3TagSize(in);
    // The frame header is expected directly after the tag, or at offset 0 without one. A tag
    // reaching beyond the window fails this test, yet it is still skipped further down.
    if (in.Has(tagSize, 4)) {
        const uint32_t h = in.Word(tagSize);
        const int version = HeaderVersion(h);
        ctx->Version = version;
        ctx->SamplingRate = SampleRate(version, static_cast<int>((h >> 10) & 3));
        ctx->freq = ctx->SamplingRate;
        // Channel mode 3 is mono; stereo, joint stereo and dual channel all count as two.
        // 0xFFFB9064 has mode 1, so two.
        ctx->Channels = ((h >> 6) & 3) == 3 ? 1 : 2;
        ctx->BitRate = BitRate(version, HeaderLayer(h), static_cast<int>((h >> 12) & 15));
    } else {
        WARN_LOG(Me, "sceMp3Init(%08x): no frame header within the input buffer", handle);
    }
    INFO_LOG(Me, "sceMp3Init(): channels=%i, samplerate=%iHz, bitrate=%ikbps", ctx->Channels, ctx->SamplingRate,
             ctx->BitRate);
    // The decoder was created for 44100 Hz output, so a 48000 Hz stream switches it to its own
    // rate. Other rates leave the setting as it is.
    if (ctx->SamplingRate == 48000)
        ctx->decoder->outputSampleRate = 48000;
    if (tagSize != 0)
        SkipId3Tag(*ctx, tagSize);
    else
        ctx->startPos = 0;
    return 0;
}

uint32_t sceMp3EndEntry() {
    ERROR_LOG(Me, "UNIMPL sceMp3EndEntry(...)");
    CompatReport::SendMessage("UNIMPL sceMp3EndEntry(...)");
    return 0;
}

int sceMp3GetMp3ChannelNum(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetMp3ChannelNum(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetMp3ChannelNum", handle);
    return ctx ? ctx->Channels : -1;
}

// The value is in kbit/s as parsed at init. A reserved header code also stores -1 there, so that
// result does not by itself prove a bad handle.
int sceMp3GetBitRate(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetBitRate(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetBitRate", handle);
    return ctx ? ctx->BitRate : -1;
}

int sceMp3GetMaxOutputSample(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetMaxOutputSample(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetMaxOutputSample", handle);
    return ctx ? static_cast<int>(ctx->MaxOutputSample) : -1;
}

uint32_t sceMp3StartEntry() {
    ERROR_LOG(Me, "UNIMPL sceMp3StartEntry(...)");
    CompatReport::SendMessage("UNIMPL sceMp3StartEntry(...)");
    return 0;
}

int sceMp3GetSamplingRate(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetSamplingRate(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetSamplingRate", handle);
    return ctx ? ctx->SamplingRate : -1;
}

int sceMp3GetInfoToAddStreamData(uint32_t handle, uint32_t bufferPtr, uint32_t sizePtr, uint32_t positionPtr) {
    INFO_LOG(Me, "sceMp3GetInfoToAddStreamData(%08X, %08X, %08X, %08X)", handle, bufferPtr, sizePtr, positionPtr);
    AuCtx *ctx = Lookup("sceMp3GetInfoToAddStreamData", handle);
    return ctx ? ctx->AuGetInfoToAddStreamData(bufferPtr, sizePtr, positionPtr) : -1;
}

int sceMp3Decode(uint32_t handle, uint32_t outputPtrAddress) {
    DEBUG_LOG(Me, "sceMp3Decode(%08x,%08x)", handle, outputPtrAddress);
    AuCtx *ctx = Lookup("sceMp3Decode", handle);
    if (!ctx)
        return -1;
    const uint32_t bytes = ctx->AuDecode(outputPtrAddress);
    if (bytes == 0)
        return static_cast<int>(DeferSyscallResult(0, "mp3 decode", kDecodeDelayUs));
    return static_cast<int>(bytes);
}

int sceMp3CheckStreamDataNeeded(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3CheckStreamDataNeeded(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3CheckStreamDataNeeded", handle);
    return ctx ? ctx->AuCheckStreamDataNeeded() : -1;
}

int sceMp3GetLoopNum(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetLoopNum(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetLoopNum", handle);
    return ctx ? ctx->AuGetLoopNum() : -1;
}

// Destroys the context, so a second release of the same handle fails the lookup and returns -1.
int sceMp3ReleaseMp3Handle(uint32_t handle) {
    INFO_LOG(Me, "sceMp3ReleaseMp3Handle(%08X)", handle);
    if (!Lookup("sceMp3ReleaseMp3Handle", handle))
        return -1;
    contexts.erase(handle);
    return 0;
}

// Hands out the raw two-bit header code, so MPEG-1 is reported as 3 rather than 1.
uint32_t sceMp3GetMPEGVersion(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetMPEGVersion(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetMPEGVersion", handle);
    return ctx ? static_cast<uint32_t>(ctx->Version) : 0xFFFFFFFF;
}

uint32_t sceMp3GetFrameNum(uint32_t handle) {
    DEBUG_LOG(Me, "sceMp3GetFrameNum(%08X)", handle);
    AuCtx *ctx = Lookup("sceMp3GetFrameNum", handle);
    return ctx ? static_cast<uint32_t>(ctx->FrameNum) : 0xFFFFFFFF;
}

uint32_t sceMp3ResetPlayPositionByFrame(uint32_t handle, int position) {
    DEBUG_LOG(Me, "sceMp3ResetPlayPositionByFrame(%08X, %i)", handle, position);
    AuCtx *ctx = Lookup("sceMp3ResetPlayPositionByFrame", handle);
    return ctx ? static_cast<uint32_t>(ctx->AuResetPlayPositionByFrame(position)) : 0xFFFFFFFF;
}

// The handle is whatever value the guest passes and serves only as a map key, so it is not checked
// as an address. An existing context under that key, including a reserved stream, is replaced.
uint32_t sceMp3LowLevelInit(uint32_t handle) {
    INFO_LOG(Me, "sceMp3LowLevelInit(%i)", handle);
    contexts[handle] = NewContext();
    return 0;
}

// Needs a context under the handle but uses only its decoder, not the stream buffers or positions.
// It returns 0 once the arguments pass, even if no PCM came out; the guest learns that from an
// output count of 0.
uint32_t sceMp3LowLevelDecode(uint32_t handle, uint32_t source, uint32_t consumedPtr, uint32_t destination,
                              uint32_t outputBytesPtr) {
    DEBUG_LOG(Me, "sceMp3LowLevelDecode(%08x, %08x, %08x, %08x, %08x)", handle, source, consumedPtr, destination,
              outputBytesPtr);
    AuCtx *ctx = Lookup("sceMp3LowLevelDecode", handle);
    if (!ctx)
        return 0xFFFFFFFF;
    // The two result pointers must have room for a whole word, while source and destination need
    // only a valid first byte because their lengths are clipped below.
    if (!IsValidGuestAddress(source) || !IsValidGuestRange(consumedPtr, 4) || !IsValidGuestAddress(destination) ||
        !IsValidGuestRange(outputBytesPtr, 4)) {
        ERROR_LOG(Me, "sceMp3LowLevelDecode(%08x, %08x, %08x, %08x, %08x) : invalid address in args", handle, source,
                  consumedPtr, destination, outputBytesPtr);
        return 0xFFFFFFFF;
    }
    // The source is read and the frame written only up to the end of their mappings.
    const uint32_t sourceBytes = std::min(kLowLevelSourceBytes, GuestBytesLeftInView(source));
    // One frame of up to 1152 samples per channel, resampled, fits with room to spare.
    std::vector<uint8_t> pcm(32 * 1024);
    int pcmBytes = 0;
    ctx->decoder->DecodeFrame(GuestMemoryBase + source, static_cast<int>(sourceBytes), pcm.data(), &pcmBytes,
                              static_cast<int>(pcm.size()));
    // A negative count is raised to 0 before the cast; otherwise -1 would become 4294967295 and
    // the copy would run past the end of pcm. The guest is told the clipped count, not the decoded
    // one.
    const uint32_t written = std::min(static_cast<uint32_t>(std::max(pcmBytes, 0)), GuestBytesLeftInView(destination));
    std::copy(pcm.begin(), pcm.begin() + written, GuestMemoryBase + destination);
    WriteGuestU32(static_cast<uint32_t>(ctx->decoder->GetSourcePos()), consumedPtr);
    WriteGuestU32(written, outputBytesPtr);
    return 0;
}

// The letters must agree with each function's signature: x stands for uint32_t and i for int,
// first the return value, then one letter per parameter in order.
const HLETableEntry kSceMp3Table[] = {
    {0x07EC321A, &WrapHle<&sceMp3ReserveMp3Handle>, "sceMp3ReserveMp3Handle", 'x', "x", 0, 0},
    {0x0DB149F4, &WrapHle<&sceMp3NotifyAddStreamData>, "sceMp3NotifyAddStreamData", 'i', "xi", 0, 0},
    {0x2A368661, &WrapHle<&sceMp3ResetPlayPosition>, "sceMp3ResetPlayPosition", 'i', "x", 0, 0},
    {0x354D27EA, &WrapHle<&sceMp3GetSumDecodedSample>, "sceMp3GetSumDecodedSample", 'i', "x", 0, 0},
    {0x35750070, &WrapHle<&sceMp3InitResource>, "sceMp3InitResource", 'i', "", 0, 0},
    {0x3C2FA058, &WrapHle<&sceMp3TermResource>, "sceMp3TermResource", 'i', "", 0, 0},
    {0x3CEF484F, &WrapHle<&sceMp3SetLoopNum>, "sceMp3SetLoopNum", 'i', "xi", 0, 0},
    {0x44E07129, &WrapHle<&sceMp3Init>, "sceMp3Init", 'i', "x", 0, 0},
    {0x732B042A, &WrapHle<&sceMp3EndEntry>, "sceMp3EndEntry", 'x', "", 0, 0},
    {0x7F696782, &WrapHle<&sceMp3GetMp3ChannelNum>, "sceMp3GetMp3ChannelNum", 'i', "x", 0, 0},
    {0x87677E40, &WrapHle<&sceMp3GetBitRate>, "sceMp3GetBitRate", 'i', "x", 0, 0},
    {0x87C263D1, &WrapHle<&sceMp3GetMaxOutputSample>, "sceMp3GetMaxOutputSample", 'i', "x", 0, 0},
    {0x8AB81558, &WrapHle<&sceMp3StartEntry>, "sceMp3StartEntry", 'x', "", 0, 0},
    {0x8F450998, &WrapHle<&sceMp3GetSamplingRate>, "sceMp3GetSamplingRate", 'i', "x", 0, 0},
    {0xA703FE0F, &WrapHle<&sceMp3GetInfoToAddStreamData>, "sceMp3GetInfoToAddStreamData", 'i', "xxxx", 0, 0},
    {0xD021C0FB, &WrapHle<&sceMp3Decode>, "sceMp3Decode", 'i', "xx", 0, 0},
    {0xD0A56296, &WrapHle<&sceMp3CheckStreamDataNeeded>, "sceMp3CheckStreamDataNeeded", 'i', "x", 0, 0},
    {0xD8F54A51, &WrapHle<&sceMp3GetLoopNum>, "sceMp3GetLoopNum", 'i', "x", 0, 0},
    {0xF5478233, &WrapHle<&sceMp3ReleaseMp3Handle>, "sceMp3ReleaseMp3Handle", 'i', "x", 0, 0},
    {0xAE6D2027, &WrapHle<&sceMp3GetMPEGVersion>, "sceMp3GetMPEGVersion", 'x', "x", 0, 0},
    {0x3548AEC8, &WrapHle<&sceMp3GetFrameNum>, "sceMp3GetFrameNum", 'x', "x", 0, 0},
    {0x0840E808, &WrapHle<&sceMp3ResetPlayPositionByFrame>, "sceMp3ResetPlayPositionByFrame", 'x', "xi", 0, 0},
    {0x1B839B83, &WrapHle<&sceMp3LowLevelInit>, "sceMp3LowLevelInit", 'x', "x", 0, 0},
    {0xE3EE2C81, &WrapHle<&sceMp3LowLevelDecode>, "sceMp3LowLevelDecode", 'x', "xxxxx", 0, 0},
};

}  // namespace

void RegisterHleTable_sceMp3() {
    // The count comes from the array itself, so a new table entry needs no change here.
    RegisterModuleTable("sceMp3", sizeof(kSceMp3Table) / sizeof(kSceMp3Table[0]), kSceMp3Table);
}

// Destroys every context at once, low-level ones included, so pointers obtained earlier must not
// be used afterwards.
void __Mp3Teardown() {
    contexts.clear();
}

// Unlike Lookup, a miss is not logged, so callers can probe for a handle. The map keeps ownership,
// and the pointer is valid only until that handle is released, replaced or torn down.
AuCtx *__Mp3Context(uint32_t handle) {
    auto it = contexts.find(handle);
    return it == contexts.end() ? nullptr : it->second.get();
}
