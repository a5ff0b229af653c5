// Guest MP4 and AAC modules. AAC streams decode through AuCtx as MP3 streams do; the MP4 calls
// only log, since no game is known to need the container parsed.

#include "Core/HLE/sceMp4.h"

#include <algorithm>
#include <map>
#include <memory>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// The same value is stored in the context's audioType and given to the decoder's constructor, so
// the two cannot disagree about the format.
constexpr uint32_t kAacType = 0x1003;
// The last field sceAacInit reads is the 4-byte word at offset 32, and 32 + 4 = 36, so one range
// check covers all its reads. A new field past that point needs a larger value here.
constexpr uint32_t kParamBlockSize = 36;
constexpr uint32_t kInvalidAddress = 0x80691002;
constexpr uint32_t kInvalidParameter = 0x80691003;
// Applies to the input buffer and the PCM buffer alike; a size of exactly 8192 passes.
constexpr uint32_t kMinBufferSize = 8192;

// Owns the contexts, keyed by the guest address of the parameter block. Exit, teardown or a second
// init at the same address destroys a context, so a raw pointer taken from here must not be kept
// across those calls.
std::map<uint32_t, std::unique_ptr<AuCtx>> aacContexts;

// Finds a context and logs the miss itself, so callers only have to turn null into their own error
// value. The kind argument changes nothing but the word used in the log line.
AuCtx *Lookup(const char *function, uint32_t id, const char *kind = "id") {
    auto it = aacContexts.find(id);
    if (it == aacContexts.end()) {
        ERROR_LOG(Me, "%s: bad aac %s %08x", function, kind, id);
        return nullptr;
    }
    return it->second.get();
}

// Builds the context in a local pointer, checks it field by field and puts it in the map only at
// the end. A rejected block therefore frees the new context on return and leaves an older one at
// the same address working. The order of the checks decides which error the guest sees when
// several fields are bad: null buffers first, then positions, sizes and frequency.
uint32_t sceAacInit(uint32_t address) {
    INFO_LOG(Me, "UNIMPL sceAacInit(%08x)", address);
    if (!IsValidGuestRange(address, kParamBlockSize)) {
        ERROR_LOG(Me, "sceAacInit() AAC Invalid id address %08x", address);
        return kInvalidAddress;
    }
    auto ctx = std::make_unique<AuCtx>();
    ctx->startPos = ReadGuestU64(address);
    ctx->endPos = ReadGuestU32(address + 8);
    ctx->AuBuf = ReadGuestU32(address + 16);
    ctx->AuBufSize = ReadGuestU32(address + 20);
    ctx->PCMBuf = ReadGuestU32(address + 24);
    ctx->PCMBufSize = ReadGuestU32(address + 28);
    ctx->freq = static_cast<int>(ReadGuestU32(address + 32));
    if (ctx->AuBuf == 0 || ctx->PCMBuf == 0) {
        ERROR_LOG(Me, "sceAacInit() AAC INVALID ADDRESS AuBuf %08x PCMBuf %08x", ctx->AuBuf, ctx->PCMBuf);
        return kInvalidAddress;
    }
    // Equal positions pass, so an empty stream is accepted here.
    if (ctx->startPos > ctx->endPos) {
        ERROR_LOG(Me, "sceAacInit() AAC INVALID startPos %lli endPos %lli", static_cast<long long>(ctx->startPos),
                  static_cast<long long>(ctx->endPos));
        return kInvalidParameter;
    }
    if (ctx->AuBufSize < kMinBufferSize || ctx->PCMBufSize < kMinBufferSize) {
        ERROR_LOG(Me, "sceAacInit() AAC INVALID PARAMETER, bufferSize %i outputSize %i", ctx->AuBufSize,
                  ctx->PCMBufSize);
        return kInvalidParameter;
    }
    // Only these four rates are accepted; 22050, for example, is refused as an invalid parameter
    // rather than rounded.
    if (ctx->freq != 24000 && ctx->freq != 32000 && ctx->freq != 44100 && ctx->freq != 48000) {
        ERROR_LOG(Me, "sceAacInit() AAC INVALID freq %i", ctx->freq);
        return kInvalidParameter;
    }
    DEBUG_LOG(Me, "startPos %llx endPos %llx AuBuf %08x AuBufSize %08x PCMbuf %08x PCMbufSize %08x freq %d",
              static_cast<unsigned long long>(ctx->startPos), static_cast<unsigned long long>(ctx->endPos), ctx->AuBuf,
              ctx->AuBufSize, ctx->PCMBuf, ctx->PCMBufSize, ctx->freq);
    ctx->Channels = 2;
    // Four bytes make one output sample: two channels of two bytes each. The smallest buffer
    // allowed, 8192 bytes, gives 8192 >> 2 = 2048 samples.
    ctx->MaxOutputSample = ctx->PCMBufSize >> 2;
    // Reading starts at startPos; the step through uint32_t keeps its low 32 bits explicitly
    // before they become an int.
    ctx->readPos = static_cast<int>(static_cast<uint32_t>(ctx->startPos));
    ctx->audioType = kAacType;
    // Created after the last check, so no failing return has a decoder to deal with.
    ctx->decoder = new SimpleAudioDec(kAacType, 44100, 2);
    // Assigning over an existing key destroys the older context, so a repeated init restarts the
    // stream under the same id.
    aacContexts[address] = std::move(ctx);
    // The block's address doubles as the id, and the guest passes it back in the later calls. The
    // error codes share this return value.
    return address;
}

// Destroys the context together with its map entry. The lookup comes first so that an unknown id
// is logged and fails; a second exit of the same id therefore returns 0xFFFFFFFF.
uint32_t sceAacExit(uint32_t id) {
    INFO_LOG(Me, "sceAacExit(id %i)", id);
    if (!Lookup("sceAacExit", id))
        return 0xFFFFFFFF;
    aacContexts.erase(id);
    return 0;
}

// The count is logged and reported but not stored, so it limits nothing: sceAacInit works without
// this call and for more streams than the count.
uint32_t sceAacInitResource(int count) {
    INFO_LOG(Me, "sceAacInitResource(%i)", count);
    CompatReport::SendMessage("sceAacInitResource(%i)", count);
    return 0;
}

// Leaves aacContexts alone; open streams stay usable until sceAacExit or __Mp4Teardown.
uint32_t sceAacTermResource() {
    ERROR_LOG(Me, "UNIMPL sceAacTermResource()");
    return 0;
}

// Sets the pattern of the stream calls below: log, look the id up, pass the work to the context
// and return its answer unchanged, or 0xFFFFFFFF for an unknown id. The output address goes to
// AuDecode without a check here.
uint32_t sceAacDecode(uint32_t id, uint32_t outputPtrAddress) {
    DEBUG_LOG(Me, "sceAacDecode(id %i, bufferAddress %08x)", id, outputPtrAddress);
    AuCtx *ctx = Lookup("sceAacDecode", id);
    return ctx ? ctx->AuDecode(outputPtrAddress) : 0xFFFFFFFF;
}

// The count is returned as unsigned, so a value of -1 would reach the guest as 0xFFFFFFFF, the
// same bits as an unknown id; only the error line tells them apart.
uint32_t sceAacGetLoopNum(uint32_t id) {
    INFO_LOG(Me, "sceAacGetLoopNum(id %i)", id);
    AuCtx *ctx = Lookup("sceAacGetLoopNum", id);
    return ctx ? static_cast<uint32_t>(ctx->AuGetLoopNum()) : 0xFFFFFFFF;
}

// The loop count is not range-checked here; negative values go to the context as they are.
uint32_t sceAacSetLoopNum(uint32_t id, int loops) {
    INFO_LOG(Me, "sceAacSetLoopNum(id %i,loop %d)", id, loops);
    AuCtx *ctx = Lookup("sceAacSetLoopNum", id);
    return ctx ? static_cast<uint32_t>(ctx->AuSetLoopNum(loops)) : 0xFFFFFFFF;
}

// Signed, unlike the other stream calls, which is why its row in kSceAacTable has the result
// letter 'i'. Its -1 for an unknown id has the same bits as their 0xFFFFFFFF.
int sceAacCheckStreamDataNeeded(uint32_t id) {
    DEBUG_LOG(Me, "sceAacCheckStreamDataNeeded(id %i)", id);
    AuCtx *ctx = Lookup("sceAacCheckStreamDataNeeded", id);
    return ctx ? ctx->AuCheckStreamDataNeeded() : -1;
}

// The size is the guest's own claim and is passed on signed and unchecked, so any limit has to be
// applied by AuNotifyAddStreamData.
uint32_t sceAacNotifyAddStreamData(uint32_t id, int size) {
    DEBUG_LOG(Me, "sceAacNotifyAddStreamData(id %i, size %i)", id, size);
    AuCtx *ctx = Lookup("sceAacNotifyAddStreamData", id);
    return ctx ? static_cast<uint32_t>(ctx->AuNotifyAddStreamData(size)) : 0xFFFFFFFF;
}

// The three pointers are guest addresses for the results. This call neither checks nor writes
// them; that is left to the context.
uint32_t sceAacGetInfoToAddStreamData(uint32_t id, uint32_t bufferPtr, uint32_t sizePtr, uint32_t positionPtr) {
    DEBUG_LOG(Me, "sceAacGetInfoToAddStreamData(id %i,buff %08x,size %08x,srcPos %08x)", id, bufferPtr, sizePtr,
              positionPtr);
    AuCtx *ctx = Lookup("sceAacGetInfoToAddStreamData", id, "handle");
    return ctx ? static_cast<uint32_t>(ctx->AuGetInfoToAddStreamData(bufferPtr, sizePtr, positionPtr)) : 0xFFFFFFFF;
}

// Returns the figure sceAacInit derived from the PCM buffer size, so it is available before
// anything has been decoded.
uint32_t sceAacGetMaxOutputSample(uint32_t id) {
    DEBUG_LOG(Me, "sceAacGetMaxOutputSample(id %i)", id);
    AuCtx *ctx = Lookup("sceAacGetMaxOutputSample", id);
    return ctx ? ctx->MaxOutputSample : 0xFFFFFFFF;
}

uint32_t sceAacGetSumDecodedSample(uint32_t id) {
    DEBUG_LOG(Me, "sceAacGetSumDecodedSample(id %i)", id);
    AuCtx *ctx = Lookup("sceAacGetSumDecodedSample", id);
    return ctx ? ctx->SumDecodedSamples : 0xFFFFFFFF;
}

uint32_t sceAacResetPlayPosition(uint32_t id) {
    INFO_LOG(Me, "sceAacResetPlayPosition(id %i)", id);
    AuCtx *ctx = Lookup("sceAacResetPlayPosition", id);
    return ctx ? static_cast<uint32_t>(ctx->AuResetPlayPosition()) : 0xFFFFFFFF;
}

// The MP4 calls: an Error line in the ME category, then 0 unless said otherwise.
uint32_t Unimplemented(const char *text) {
    // The text goes through "%s" so that a percent sign in it is printed and not taken as a
    // format.
    ERROR_LOG(Me, "%s", text);
    return 0;
}

// Keeps no flag, so repeated calls succeed and no other MP4 call depends on this one having run.
uint32_t sceMp4Init() {
    INFO_LOG(Me, "sceMp4Init()");
    return 0;
}

uint32_t sceMp4Finish() {
    return Unimplemented("UNIMPL sceMp4Finish()");
}

// Logs and reports the arguments, then claims success. The read buffer is not remembered and no
// object is made, so the other MP4 calls have no state to look up.
uint32_t sceMp4Create(uint32_t mp4, uint32_t unknown2, uint32_t readBufferAddr, uint32_t readBufferSize) {
    ERROR_LOG(Me, "UNIMPL sceMp4Create(mp4 %i,unknown2 %08x,readBufferAddr %08x,readBufferSize %i)", mp4, unknown2,
              readBufferAddr, readBufferSize);
    CompatReport::SendMessage("UNIMPL sceMp4Create(mp4 %i,unknown2 %08x,readBufferAddr %08x,readBufferSize %i)", mp4,
                              unknown2, readBufferAddr, readBufferSize);
    return 0;
}

uint32_t sceMp4Delete() {
    return Unimplemented("UNIMPL sceMp4Delete()");
}

uint32_t sceMp4GetNumberOfMetaData() {
    return Unimplemented("UNIMPL sceMp4GetNumberOfMetaData()");
}

uint32_t sceMp4GetMovieInfo(uint32_t mp4, uint32_t unknown2) {
    ERROR_LOG(Me, "UNIMPL sceMp4GetMovieInfo(mp4 %i, unknown2 %08x)", mp4, unknown2);
    return 0;
}

// Answers 1 where the other stubs answer 0, whatever movie the guest has opened.
uint32_t sceMp4GetNumberOfSpecificTrack() {
    ERROR_LOG(Me, "UNIMPL sceMp4GetNumberOfSpecificTrack()");
    return 1;
}

uint32_t sceMp4RegistTrack(uint32_t mp4, uint32_t unknown2, uint32_t unknown3, uint32_t callbacks, uint32_t unknown5) {
    ERROR_LOG(Me, "UNIMPL sceMp4RegistTrack(mp4 %i,unknown2 %i,unknown3 %i,callbacks %i unknown5 %i)", mp4, unknown2,
              unknown3, callbacks, unknown5);
    return 0;
}

// The one MP4 call that computes its answer. It has no error path, and the first argument does not
// affect the result.
uint32_t sceMp4TrackSampleBufQueryMemSize(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    (void)a0;
    // Takes the larger of a1 * a2 and 2 * a3, then adds 64 bytes for each a1, a fixed 256 and a4.
    // With a1 = 10, a2 = 2048, a3 = 4096 and a4 = 0 this is max(20480, 8192) + 640 + 256 = 21376.
    // The arithmetic is unsigned 32-bit, so huge arguments wrap.
    const uint32_t size = std::max(a1 * a2, 2 * a3) + 64 * a1 + 256 + a4;
    ERROR_LOG(Me, "sceMp4TrackSampleBufQueryMemSize return %i", size);
    return size;
}

// Succeeds without touching the guest memory the arguments may point to, so nothing is set up for
// the later sample buffer calls.
uint32_t sceMp4TrackSampleBufConstruct(uint32_t mp4, uint32_t unknown2, uint32_t unknown3, uint32_t unknown4,
                                       uint32_t unknown5, uint32_t unknown6, uint32_t unknown7) {
    ERROR_LOG(Me,
              "UNIMPL sceMp4TrackSampleBufConstruct(mp4 %i,unknown2 %08x,unknown3 %08x, unknown4 %08x, unknown5 %08x, "
              "unknown6 %08x, unknown7 %08x)",
              mp4, unknown2, unknown3, unknown4, unknown5, unknown6, unknown7);
    return 0;
}

uint32_t sceMp4GetAvcTrackInfoData() {
    return Unimplemented("UNIMPL sceMp4GetAvcTrackInfoData()");
}

uint32_t sceMp4GetAacTrackInfoData() {
    return Unimplemented("UNIMPL sceMp4GetAacTrackInfoData()");
}

uint32_t sceMp4AacDecodeInitResource(int count) {
    ERROR_LOG(Me, "UNIMPL sceMp4AacDecodeInitResource(%i)", count);
    return 0;
}

uint32_t sceMp4AacDecodeInit(int mp4) {
    ERROR_LOG(Me, "UNIMPL sceMp4AacDecodeInit(%i)", mp4);
    return 0;
}

uint32_t sceMp4TrackSampleBufFlush() {
    return Unimplemented("UNIMPL sceMp4TrackSampleBufFlush()");
}

uint32_t sceMp4GetSampleNumWithTimeStamp() {
    return Unimplemented("UNIMPL sceMp4GetSampleNumWithTimeStamp()");
}

uint32_t sceMp4GetSampleInfo() {
    return Unimplemented("UNIMPL sceMp4GetSampleInfo()");
}

uint32_t sceMp4SearchSyncSampleNum() {
    return Unimplemented("UNIMPL sceMp4SearchSyncSampleNum()");
}

// Answers 0 for every handle and track, since no sample buffer is tracked.
uint32_t sceMp4TrackSampleBufAvailableSize(uint32_t mp4, uint32_t unknown2) {
    ERROR_LOG(Me, "UNIMPL sceMp4TrackSampleBufAvailableSize(mp4 %i, unknown2 %08x)", mp4, unknown2);
    return 0;
}

// Returns 0 without writing to auAddr, so the guest finds there whatever it had stored before the
// call.
uint32_t sceMp4GetAacAu(uint32_t mp4, uint32_t unknown2, uint32_t auAddr, uint32_t unknown4) {
    ERROR_LOG(Me, "sceMp4GetAacAu(mp4 %i,unknown2 %08x,auAddr %08x,unknown4 %i ", mp4, unknown2, auAddr, unknown4);
    return 0;
}

// No decoder is involved: bufferAddr is left as it was although the result is 0. Real AAC decoding
// goes through sceAacDecode.
uint32_t sceMp4AacDecode(uint32_t mp4, uint32_t auAddr, uint32_t bufferAddr, uint32_t init, uint32_t frequency) {
    ERROR_LOG(Me, "sceMp4AacDecode(mp4 %i,auAddr %08x,bufferAddr %08x,init %i,frequency %i ", mp4, auAddr, bufferAddr,
              init, frequency);
    return 0;
}

uint32_t sceMp4GetAvcAu(uint32_t mp4, uint32_t unknown2, uint32_t auAddr, uint32_t unknown4) {
    ERROR_LOG(Me, "sceMp4GetAvcAu(mp4 %i,unknown2 %08x,auAddr %08x,unknown4 %i)", mp4, unknown2, auAddr, unknown4);
    return 0;
}

uint32_t sceMp4InitAu(uint32_t mp4, uint32_t unknown2, uint32_t auAddr) {
    ERROR_LOG(Me, "UNIMPL sceMp4InitAu(mp4 %i,unknown2 %08x,auAddr %08x)", mp4, unknown2, auAddr);
    return 0;
}

// Each row holds the function's numeric id, its wrapper, its name, the result letter and one
// letter for each parameter, such as "ixxi" for the four of sceMp4Create. Change a function's
// parameters and its letters together. Rows with a null handler give the id a name but no
// implementation.
const HLETableEntry kSceMp4Table[] = {
    {0x68651CBC, &WrapHle<&sceMp4Init>, "sceMp4Init", 'x', "", 0, 0},
    {0x9042B257, &WrapHle<&sceMp4Finish>, "sceMp4Finish", 'x', "", 0, 0},
    {0xB1221EE7, &WrapHle<&sceMp4Create>, "sceMp4Create", 'x', "ixxi", 0, 0},
    {0x538C2057, &WrapHle<&sceMp4Delete>, "sceMp4Delete", 'x', "", 0, 0},
    {0x113E9E7B, &WrapHle<&sceMp4GetNumberOfMetaData>, "sceMp4GetNumberOfMetaData", 'x', "", 0, 0},
    {0x7443AF1D, &WrapHle<&sceMp4GetMovieInfo>, "sceMp4GetMovieInfo", 'x', "ix", 0, 0},
    {0x5EB65F26, &WrapHle<&sceMp4GetNumberOfSpecificTrack>, "sceMp4GetNumberOfSpecificTrack", 'x', "", 0, 0},
    {0x7ADFD01C, &WrapHle<&sceMp4RegistTrack>, "sceMp4RegistTrack", 'x', "iiiii", 0, 0},
    {0xBCA9389C, &WrapHle<&sceMp4TrackSampleBufQueryMemSize>, "sceMp4TrackSampleBufQueryMemSize", 'x', "xxxxx", 0, 0},
    {0x9C8F4FC1, &WrapHle<&sceMp4TrackSampleBufConstruct>, "sceMp4TrackSampleBufConstruct", 'x', "ixxxxxx", 0, 0},
    {0x0F0187D2, &WrapHle<&sceMp4GetAvcTrackInfoData>, "sceMp4GetAvcTrackInfoData", 'x', "", 0, 0},
    {0x9CE6F5CF, &WrapHle<&sceMp4GetAacTrackInfoData>, "sceMp4GetAacTrackInfoData", 'x', "", 0, 0},
    {0x4ED4AB1E, &WrapHle<&sceMp4AacDecodeInitResource>, "sceMp4AacDecodeInitResource", 'x', "i", 0, 0},
    {0x10EE0D2C, &WrapHle<&sceMp4AacDecodeInit>, "sceMp4AacDecodeInit", 'x', "i", 0, 0},
    {0x496E8A65, &WrapHle<&sceMp4TrackSampleBufFlush>, "sceMp4TrackSampleBufFlush", 'x', "", 0, 0},
    {0xB4B400D1, &WrapHle<&sceMp4GetSampleNumWithTimeStamp>, "sceMp4GetSampleNumWithTimeStamp", 'x', "", 0, 0},
    {0xF7C51EC1, &WrapHle<&sceMp4GetSampleInfo>, "sceMp4GetSampleInfo", 'x', "", 0, 0},
    {0x74A1CA3E, &WrapHle<&sceMp4SearchSyncSampleNum>, "sceMp4SearchSyncSampleNum", 'x', "", 0, 0},
    {0xD8250B75, nullptr, "sceMp4PutSampleNum", '?', "", 0, 0},
    {0x8754ECB8, &WrapHle<&sceMp4TrackSampleBufAvailableSize>, "sceMp4TrackSampleBufAvailableSize", 'x', "ix", 0, 0},
    {0x31BCD7E0, nullptr, "sceMp4TrackSampleBufPut", '?', "", 0, 0},
    {0x5601A6F0, &WrapHle<&sceMp4GetAacAu>, "sceMp4GetAacAu", 'x', "ixxi", 0, 0},
    {0x7663CB5C, &WrapHle<&sceMp4AacDecode>, "sceMp4AacDecode", 'x', "ixxii", 0, 0},
    {0x503A3CBA, &WrapHle<&sceMp4GetAvcAu>, "sceMp4GetAvcAu", 'x', "ixxi", 0, 0},
    {0x01C76489, nullptr, "sceMp4TrackSampleBufDestruct", '?', "", 0, 0},
    {0x6710FE77, nullptr, "sceMp4UnregistTrack", '?', "", 0, 0},
    {0x5D72B333, nullptr, "sceMp4AacDecodeExit", '?', "", 0, 0},
    {0x7D332394, nullptr, "sceMp4AacDecodeTermResource", '?', "", 0, 0},
    {0x131BDE57, &WrapHle<&sceMp4InitAu>, "sceMp4InitAu", 'x', "ixx", 0, 0},
    {0x17EAA97D, nullptr, "sceMp4GetAvcAuWithoutSampleBuf", '?', "", 0, 0},
    {0x28CCB940, nullptr, "sceMp4GetTrackEditList", '?', "", 0, 0},
    {0x3069C2B5, nullptr, "sceMp4GetAvcParamSet", '?', "", 0, 0},
    {0xD2AC9A7E, nullptr, "sceMp4GetMetaData", '?', "", 0, 0},
    {0x4FB5B756, nullptr, "sceMp4GetMetaDataInfo", '?', "", 0, 0},
    {0x427BEF7F, nullptr, "sceMp4GetTrackNumOfEditList", '?', "", 0, 0},
    {0x532029B8, nullptr, "sceMp4GetAacAuWithoutSampleBuf", '?', "", 0, 0},
    {0xA6C724DC, nullptr, "sceMp4GetSampleNum", '?', "", 0, 0},
    {0x3C2183C7, nullptr, "mp4msv_3C2183C7", '?', "", 0, 0},
    {0x9CA13D1A, nullptr, "mp4msv_9CA13D1A", '?', "", 0, 0},
};

// The letters must follow the signatures above: 'i' stands for the signed values, as in the loop
// count of sceAacSetLoopNum.
const HLETableEntry kSceAacTable[] = {
    {0xE0C89ACA, &WrapHle<&sceAacInit>, "sceAacInit", 'x', "x", 0, 0},
    {0x33B8C009, &WrapHle<&sceAacExit>, "sceAacExit", 'x', "x", 0, 0},
    {0x5CFFC57C, &WrapHle<&sceAacInitResource>, "sceAacInitResource", 'x', "i", 0, 0},
    {0x23D35CAE, &WrapHle<&sceAacTermResource>, "sceAacTermResource", 'x', "", 0, 0},
    {0x7E4CFEE4, &WrapHle<&sceAacDecode>, "sceAacDecode", 'x', "xx", 0, 0},
    {0x523347D9, &WrapHle<&sceAacGetLoopNum>, "sceAacGetLoopNum", 'x', "x", 0, 0},
    {0xBBDD6403, &WrapHle<&sceAacSetLoopNum>, "sceAacSetLoopNum", 'x', "xi", 0, 0},
    {0xD7C51541, &WrapHle<&sceAacCheckStreamDataNeeded>, "sceAacCheckStreamDataNeeded", 'i', "x", 0, 0},
    {0xAC6DCBE3, &WrapHle<&sceAacNotifyAddStreamData>, "sceAacNotifyAddStreamData", 'x', "xi", 0, 0},
    {0x02098C69, &WrapHle<&sceAacGetInfoToAddStreamData>, "sceAacGetInfoToAddStreamData", 'x', "xxxx", 0, 0},
    {0x6DC7758A, &WrapHle<&sceAacGetMaxOutputSample>, "sceAacGetMaxOutputSample", 'x', "x", 0, 0},
    {0x506BF66C, &WrapHle<&sceAacGetSumDecodedSample>, "sceAacGetSumDecodedSample", 'x', "x", 0, 0},
    {0xD2DA2BBA, &WrapHle<&sceAacResetPlayPosition>, "sceAacResetPlayPosition", 'x', "x", 0, 0},
};

}  // namespace

// The row counts are computed from the arrays, so a new row needs no other change. Both tables are
// constants that live as long as the program, so their addresses stay valid after this returns.
void RegisterHleTables_sceMp4() {
    RegisterModuleTable("sceMp4", sizeof(kSceMp4Table) / sizeof(kSceMp4Table[0]), kSceMp4Table);
    RegisterModuleTable("sceAac", sizeof(kSceAacTable) / sizeof(kSceAacTable[0]), kSceAacTable);
}

// Destroys every AAC context at once, so ids and context pointers from before are no longer
// usable. The MP4 calls hold no state to clear.
void __Mp4Teardown() {
    aacContexts.clear();
}

// Unlike Lookup it does not log a miss, so a debugger can probe ids freely. The map keeps
// ownership of the result.
AuCtx *__AacContext(uint32_t id) {
    auto it = aacContexts.find(id);
    return it == aacContexts.end() ? nullptr : it->second.get();
}
