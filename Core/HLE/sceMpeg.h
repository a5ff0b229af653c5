#pragma once

// The guest's MPEG module ("sceMpeg", "sceMpegbase"): per-handle contexts keyed by the handle
// address written into the guest's handle block, PSMF header analysis, stream registration,
// elementary-stream buffers and the simple size queries. Each context owns a MediaEngine.
// Emulation thread only.

#include <cstdint>
#include <map>
#include <memory>

class MediaEngine;
class MipsCallAction;
class StateStream;

constexpr uint32_t kMpegErrorBadHandle = 0xFFFFFFFF;
constexpr uint32_t kMpegErrorNoMemory = 0x80610022;
constexpr uint32_t kMpegErrorBadVersion = 0x80610002;
constexpr uint32_t kMpegErrorBadValue = 0x806101FE;

constexpr uint32_t kMpegHeaderSize = 2048;
constexpr uint32_t kMpegHandleOffset = 0x30;
constexpr uint32_t kMpegMinCreateSize = 0x10000;
constexpr uint32_t kPsmfMagicWord = 0x464D5350;  // "PSMF" read little-endian
constexpr int64_t kMpegExpectedFirstTimestamp = 90000;

enum MpegStreamType : int32_t {
    kMpegStreamAvc = 0,
    kMpegStreamAtrac = 1,
    kMpegStreamPcm = 2,
    kMpegStreamUserdata = 3,
    kMpegStreamAtracAlt = 15,
};

// The guest's ring-buffer record (48 bytes, little-endian).
struct MpegRingBuffer {
    int32_t packets;
    int32_t packetsRead;
    int32_t packetsWritten;
    int32_t packetsAvail;
    int32_t packetSize;
    uint32_t data;
    uint32_t callback_addr;
    uint32_t callback_args;
    uint32_t dataUpperBound;
    int32_t semaID;
    uint32_t mpeg;
    uint32_t gp;
};
static_assert(sizeof(MpegRingBuffer) == 48);

// The guest's access unit (24 bytes). The 64-bit times are stored high word first.
struct MpegAccessUnit {
    uint64_t pts;
    uint64_t dts;
    uint32_t esBuffer;
    uint32_t esSize;
};
constexpr uint32_t kMpegAccessUnitSize = 24;
// False (and nothing touched) when the 24 bytes are not all guest memory; reports the access
// to the memory watches.
bool MpegReadAccessUnit(uint32_t address, MpegAccessUnit &au);
bool MpegWriteAccessUnit(uint32_t address, const MpegAccessUnit &au);

struct MpegStreamInfo {
    int32_t type = 0;
    int32_t num = 0;
    int32_t sid = 0;
    bool needsReset = false;
};

struct MpegStreamContext {
    MpegStreamContext();
    ~MpegStreamContext();
    MpegStreamContext(const MpegStreamContext &) = delete;
    MpegStreamContext &operator=(const MpegStreamContext &) = delete;

    uint8_t mpegheader[kMpegHeaderSize];
    uint32_t defaultFrameWidth = 0;
    int32_t videoFrameCount = 0;
    bool endOfAudioReached = false;
    int32_t videoPixelMode = 0;
    uint32_t mpegMagic = 0;
    int32_t mpegVersion = 0;
    uint32_t mpegOffset = 0;
    uint32_t mpegStreamSize = 0;
    int64_t mpegFirstTimestamp = 0;
    int64_t mpegLastTimestamp = 0;
    uint32_t mpegRingbufferAddr = 0;
    bool esBuffers[2] = {false, false};
    int32_t avcDetailFrameWidth = 0;
    int32_t avcDetailFrameHeight = 0;
    int32_t avcDecodeResult = 0;
    int32_t avcFrameStatus = 0;
    bool atracRegistered = false;
    bool isAnalyzed = false;
    std::map<int32_t, MpegStreamInfo> streamMap;
    std::unique_ptr<MediaEngine> mediaengine;
};

// The PSMF header's version word (offset 4) as 0 to 3, -1 for an unknown one.
int MpegHeaderVersion(const uint8_t *header);
// Null when the mpeg address is not guest memory or its handle has no context.
MpegStreamContext *MpegLookupContext(uint32_t mpeg);
// header holds kMpegHeaderSize bytes; available (at least that) is how many may be read from it
// when the engine loads the stream up to its data offset.
void MpegAnalyzeHeader(const uint8_t *header, uint32_t available, MpegStreamContext *ctx);
// The engine's ring size for the context's ring buffer, bounded; 0 without a valid record.
int MpegRingSize(const MpegStreamContext *ctx);

void __MpegStartup();
void __MpegTeardown();
// Told the version of a loaded "sceMpeg_library" module.
void __MpegNoteLibraryVersion(uint32_t version);
// The module state and every context without its engine's contents; an analysed context gets
// its engine reloaded from the stored header.
void __MpegSerializeState(StateStream &p);
void RegisterHleTable_sceMpeg();
void RegisterHleTable_sceMpegbase();

// Module state that the ring-buffer and decoding code reads.
int32_t MpegLibraryVersion();
int MpegPostPutActionType();

uint32_t sceMpegCreate(uint32_t mpeg, uint32_t data, uint32_t size, uint32_t ringbuffer, uint32_t frameWidth,
                       uint32_t mode, uint32_t ddrTop);
int sceMpegDelete(uint32_t mpeg);
uint32_t sceMpegInit();
uint32_t sceMpegFinish();
uint32_t sceMpegQueryMemSize();
int sceMpegQueryStreamOffset(uint32_t mpeg, uint32_t buffer, uint32_t offsetAddr);
uint32_t sceMpegQueryStreamSize(uint32_t buffer, uint32_t sizeAddr);
int sceMpegQueryAtracEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr);
int sceMpegQueryPcmEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr);
uint32_t sceMpegQueryUserdataEsSize(uint32_t mpeg, uint32_t esSizeAddr, uint32_t outSizeAddr);
int sceMpegRegistStream(uint32_t mpeg, uint32_t type, uint32_t num);
uint32_t sceMpegUnRegistStream(uint32_t mpeg, int uid);
uint32_t sceMpegChangeGetAuMode(uint32_t mpeg, int uid, int mode);
uint32_t sceMpegChangeGetAvcAuMode(uint32_t mpeg, uint32_t address, int mode);
uint32_t sceMpegFlushAllStream(uint32_t mpeg);
uint32_t sceMpegFlushStream(uint32_t mpeg, int uid);
uint32_t sceMpegFlushAu(uint32_t mpeg);
int sceMpegMallocAvcEsBuf(uint32_t mpeg);
int sceMpegFreeAvcEsBuf(uint32_t mpeg, int n);
int sceMpegInitAu(uint32_t mpeg, uint32_t n, uint32_t auAddr);

// The ring buffer's rows and action (sceMpegRingbuffer.cpp).
MipsCallAction *__MpegCreatePostPutAction();
uint32_t sceMpegRingbufferConstruct(uint32_t ringbuffer, uint32_t packets, uint32_t data, uint32_t size,
                                    uint32_t callback, uint32_t args);
uint32_t sceMpegRingbufferDestruct(uint32_t ringbuffer);
uint32_t sceMpegRingbufferPut(uint32_t ringbuffer, uint32_t packets, uint32_t available);
int sceMpegRingbufferAvailableSize(uint32_t ringbuffer);
uint32_t sceMpegRingbufferQueryMemSize(int packets);
int sceMpegRingbufferQueryPackNum(uint32_t memorySize);

// Rows of access units and decoding (sceMpegDecode.cpp); sceMpegbase_BEA18F91 is in
// sceMpegPmp.cpp.
int sceMpegGetAtracAu(uint32_t mpeg, uint32_t uid, uint32_t au, uint32_t attr);
int sceMpegGetAvcAu(uint32_t mpeg, uint32_t uid, uint32_t au, uint32_t attr);
uint32_t sceMpegAtracDecode(uint32_t mpeg, uint32_t au, uint32_t buffer, int init);
uint32_t sceMpegAvcDecode(uint32_t mpeg, uint32_t au, uint32_t frameWidth, uint32_t bufferAddr, uint32_t initAddr);
uint32_t sceMpegAvcDecodeStop(uint32_t mpeg, uint32_t frameWidth, uint32_t bufferAddr, uint32_t statusAddr);
uint32_t sceMpegAvcDecodeFlush(uint32_t mpeg);
int sceMpegAvcDecodeDetail(uint32_t mpeg, uint32_t detailAddr);
int sceMpegAvcDecodeMode(uint32_t mpeg, uint32_t modeAddr);
int sceMpegAvcQueryYCbCrSize(uint32_t mpeg, uint32_t mode, uint32_t width, uint32_t height, uint32_t resultAddr);
int sceMpegAvcDecodeYCbCr(uint32_t mpeg, uint32_t au, uint32_t bufferAddr, uint32_t initAddr);
uint32_t sceMpegAvcDecodeStopYCbCr(uint32_t mpeg, uint32_t bufferAddr, uint32_t statusAddr);
uint32_t sceMpegAvcInitYCbCr(uint32_t mpeg, int mode, int width, int height, uint32_t ycbcrAddr);
uint32_t sceMpegAvcCopyYCbCr(uint32_t mpeg, uint32_t source, uint32_t destination);
uint32_t sceMpegAvcCsc(uint32_t mpeg, uint32_t sourceAddr, uint32_t rangeAddr, int frameWidth, uint32_t destAddr);
uint32_t sceMpegGetPcmAu(uint32_t mpeg, int uid, uint32_t au, uint32_t attr);
uint32_t sceMpegAvcResourceGetAvcDecTopAddr(uint32_t a);
uint32_t sceMpegAvcResourceFinish(uint32_t a);
uint32_t sceMpegAvcResourceGetAvcEsBuf(uint32_t a);
uint32_t sceMpegAvcResourceInit(uint32_t a);
int sceMpegAvcConvertToYuv420(uint32_t mpeg, uint32_t bufferOutput, uint32_t unknown1, int unknown2);
int sceMpegGetUserdataAu(uint32_t mpeg, uint32_t uid, uint32_t au, uint32_t attr);
uint32_t sceMpegNextAvcRpAu(uint32_t mpeg, uint32_t uid);
uint32_t sceMpegGetAvcNalAu(uint32_t mpeg);
uint32_t sceMpegAvcDecodeDetailIndex(uint32_t mpeg);
uint32_t sceMpegAvcDecodeDetail2(uint32_t mpeg);
uint32_t sceMpegGetAvcEsAu(uint32_t mpeg);
uint32_t sceMpegAvcCscInfo(uint32_t mpeg);
uint32_t sceMpegAvcCscMode(uint32_t mpeg);
uint32_t sceMpegbase_BEA18F91(uint32_t blockList);
