#pragma once

// One ATRAC3 or ATRAC3plus stream as the guest's ATRAC module and SAS voices see it: what the
// RIFF/WAVE or EA3 file header says, the guest buffers that hold the file (or a moving window of
// it), a host copy of the file, the loop points, the decoder, and the 256-byte context block in
// guest memory that mirrors the context for the guest.

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

enum AtracCodecType : uint32_t {
    ATRAC_CODEC_NONE = 0,
    ATRAC_CODEC_AT3PLUS = 0x1000,
    ATRAC_CODEC_AT3 = 0x1001,
};

// How the guest supplies the file; also byte 149 of the guest context block.
enum AtracBufferState : uint8_t {
    ATRAC_STATUS_NO_DATA = 1,
    ATRAC_STATUS_ALL_DATA_LOADED = 2,
    ATRAC_STATUS_HALFWAY_BUFFER = 3,
    ATRAC_STATUS_STREAMED_WITHOUT_LOOP = 4,
    ATRAC_STATUS_STREAMED_LOOP_FROM_END = 5,
    ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER = 6,
    ATRAC_STATUS_LOW_LEVEL = 8,
    ATRAC_STATUS_FOR_SCESAS = 16,
};

// The states that a guest may write into its context block; any other byte is ignored.
bool IsKnownAtracBufferState(uint8_t state);

constexpr uint32_t ATRAC_ERROR_API_FAIL = 0x80630006;
constexpr uint32_t ATRAC_ERROR_BAD_CODEC_PARAMS = 0x80630008;
constexpr uint32_t ATRAC_ERROR_SIZE_TOO_SMALL = 0x80630011;
constexpr uint32_t ATRAC_ERROR_AA3_INVALID_DATA = 0x80631003;
constexpr uint32_t ATRAC_ERROR_AA3_SIZE_TOO_SMALL = 0x80631004;
constexpr uint32_t ATRAC_ERROR_INVALID_BUFFER_ADDRESS = 0x8002006a;
constexpr uint32_t ATRAC_ERROR_BAD_FILE_POSITION = 0x80630002;
constexpr uint32_t ATRAC_ERROR_BAD_ATRACID = 0x80630005;
constexpr uint32_t ATRAC_ERROR_NO_DATA = 0x80630010;
constexpr uint32_t ATRAC_ERROR_BAD_FIRST_RESET_SIZE = 0x80630016;
constexpr uint32_t ATRAC_ERROR_BAD_SECOND_RESET_SIZE = 0x80630017;
constexpr uint32_t ATRAC_ERROR_ADD_DATA_IS_TOO_BIG = 0x80630018;
constexpr uint32_t ATRAC_ERROR_SECOND_BUFFER_NOT_NEEDED = 0x80630022;
constexpr uint32_t ATRAC_ERROR_ALL_DATA_DECODED = 0x80630024;

constexpr uint32_t kAtracContextBlockSize = 256;

// What a guest must write to restart at a sample, per buffer (sceAtracGetBufferInfoForResetting):
// four little-endian words each.
struct AtracResetBufferInfo {
    struct Buffer {
        uint32_t writePosPtr;
        uint32_t writableBytes;
        uint32_t minWriteBytes;
        uint32_t filePos;
    };
    Buffer first;
    Buffer second;
};
static_assert(sizeof(AtracResetBufferInfo) == 32);

// Stands in for FFmpeg's decoder in tests; the contract of ffmpeg_layer::DecodeAudio.
using AtracFrameDecoder = int (*)(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size);
// Null puts FFmpeg back.
void SetAtracFrameDecoderForTest(AtracFrameDecoder decoder);

// One loop of the RIFF "smpl" chunk.
struct AtracLoopPoint {
    int32_t cuePointID;
    int32_t type;
    int32_t startSample;
    int32_t endSample;
    int32_t fraction;
    int32_t playCount;
};

// A guest buffer of the file. The second buffer uses only addr and size.
struct AtracGuestBuffer {
    uint32_t addr = 0;
    uint32_t size = 0;        // bytes of the file present in the buffer
    uint32_t offset = 0;      // where the guest writes next
    uint32_t writableBytes = 0;
    uint32_t filesize = 0;
    uint32_t fileoffset = 0;  // bytes of the file copied into the host data buffer so far
};

struct AtracContext {
    AtracContext() = default;
    ~AtracContext();
    AtracContext(const AtracContext &) = delete;
    AtracContext &operator=(const AtracContext &) = delete;

    // 0 or an error code. Either leaves the header's parameters in the context; neither sets data.
    uint32_t ParseRiffHeader(uint32_t addr, uint32_t size);
    uint32_t ParseEa3Header(uint32_t addr, uint32_t size, uint32_t filesize);

    // Takes the data after a header was analysed and chooses the buffer state; successCode or an
    // error code.
    uint32_t AttachData(uint32_t buffer, uint32_t readSize, uint32_t bufferSize, uint32_t successCode);

    // Frees the decoder and the host data; the guest context block stays.
    void DropData();

    // Writes the guest-visible fields into a 256-byte block; the other bytes stay.
    void MirrorToGuestBlock(uint8_t *block) const;
    // The same into the guest block at contextAddr when the whole block is valid guest memory.
    void WriteGuestBlock() const;
    // Takes back the buffer state (when it is a known one) and the loop count that a guest may
    // have written into its block.
    void ReadBackGuestBlock();

    // Decoder set-up: 0 or an error code. The resampler: 0 or -1.
    int OpenDecoder();
    int ConfigureResampler(int outputChannels);

    // Decoding. DecodeOnePacket: -1 error, 0 no frame, 1 a frame, 2 data the decoder cannot handle.
    int DecodeOnePacket();
    // The packet is the frame holding currentSample + offset; false past the data present.
    bool PreparePacketAt(int offset);
    void PreparePacketFromPointer(const uint8_t *data);
    // Flushes the decoder and feeds it the frames before the one holding the sample.
    void PrimeDecoderAt(int sample);
    // Moves the streamed buffer's ring on by one frame.
    void AdvanceRing();
    // Frames the guest still has in its buffer, or -1 (all loaded), -2 / -3 (nothing more to add).
    int FramesLeftInBuffer();
    // Where and how much the guest may write next (first.offset, first.writableBytes).
    void ComputeWriteWindow(uint32_t *readOffset);
    void FillResetRecord(AtracResetBufferInfo *info, int sample);
    bool LookupAt3LowLevelParams();

    // The bodies behind the ATRAC module's system functions; 0 or an error code.
    uint32_t DecodeNextFrame(int16_t *output, uint32_t outputAddress, int *samples, int *finish, int *remains);
    uint32_t AddStreamData(uint32_t bytes);
    uint32_t ResetPlayPosition(int sample, uint32_t bytesWrittenFirst, uint32_t bytesWrittenSecond);
    // The second buffer of a loop with a trailer: where its bytes start in the file and how many.
    uint32_t SecondBufferFilePosition() const;
    uint32_t SecondBufferBytesNeeded() const;
    uint32_t SetSecondBuffer(uint32_t address, uint32_t size);
    void FeedSasStream(uint32_t source, int bytes);
    // Low-level mode: the parameters are three words (channels, output channels, bytes per frame).
    uint32_t InitLowLevel(uint32_t paramsAddress);
    void DecodeLowLevel(uint32_t source, uint32_t output, uint32_t *bytesConsumed, uint32_t *bytesWritten);

    // The file position of the frame that holds a sample.
    int64_t FramePos(int64_t sample) const;

    int SamplesPerFrame() const { return codecType == ATRAC_CODEC_AT3PLUS ? 2048 : 1024; }
    int CodecDelay() const { return codecType == ATRAC_CODEC_AT3PLUS ? 368 : 69; }
    bool HasData() const { return dataBuf != nullptr; }

    int32_t atracID = -1;
    std::unique_ptr<uint8_t[]> dataBuf;  // the whole file; null means no data
    // Bytes of dataBuf: the file size, capped by what guest memory could ever supply.
    uint32_t dataBufSize = 0;
    uint32_t decodePos = 0;
    uint32_t streamReadPos = 0;
    uint32_t streamValidBytes = 0;
    uint32_t streamHeaderSize = 0;

    uint16_t channels = 0;
    uint16_t outputChannels = 2;
    uint32_t bitrate = 64;
    uint16_t bytesPerFrame = 0;
    uint32_t bufferMaxSize = 0;
    uint32_t jointStereo = 0;

    int32_t currentSample = 0;
    int32_t endSample = 0;
    uint32_t firstSampleOffset = 0;
    uint32_t dataOff = 0;

    std::vector<AtracLoopPoint> loops;
    int32_t loopStartSample = -1;
    int32_t loopEndSample = -1;
    int32_t loopNum = 0;

    bool failedDecode = false;
    bool ignoreDataBuf = false;  // frames are read straight from guest memory

    uint32_t codecType = ATRAC_CODEC_NONE;
    uint8_t bufferState = ATRAC_STATUS_NO_DATA;

    AtracGuestBuffer first;
    AtracGuestBuffer second;

    uint32_t contextAddr = 0;

    AVCodecContext *codecCtx = nullptr;
    SwrContext *swrCtx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;

private:
    void ResetForHeader(uint32_t addr, uint32_t size);
    bool IsStreamed() const {
        return bufferState >= ATRAC_STATUS_STREAMED_WITHOUT_LOOP && bufferState <= ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER;
    }
    // The bytes of the file at filePos, in the host copy or in guest memory; null when they are
    // not all there.
    const uint8_t *FrameBytes(uint32_t filePos, uint32_t size) const;
    // Copies guest bytes into the host file at filePos, within the file and valid guest memory.
    void CopyIntoFile(uint32_t filePos, uint32_t source, uint32_t count);
    // Converts count decoded samples from the frame, after the first skip ones, into output.
    void ConvertFrame(int16_t *output, uint32_t outputAddress, int skip, int count);
};
