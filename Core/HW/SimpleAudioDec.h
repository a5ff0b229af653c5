#pragma once

// Compressed audio decoding shared by the MP3, AAC and audio-codec modules and the media
// engine: the process-wide FFmpeg set-up, a one-frame decoder to interleaved 16-bit stereo PCM,
// and the stream context of the MP3 and AAC modules.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

struct AVFrame;
struct AVCodec;
struct AVCodecContext;
struct SwrContext;

// Guest audio codec types.
enum : uint32_t {
    PSP_CODEC_AT3PLUS = 0x1000,
    PSP_CODEC_AT3 = 0x1001,
    PSP_CODEC_MP3 = 0x1002,
    PSP_CODEC_AAC = 0x1003,
};

// "AT3+", "AT3", "MP3", "AAC" or "(unk)".
const char *AudioCodecName(uint32_t audioType);
bool IsValidAudioCodec(uint32_t audioType);

// FFmpeg's log level (warnings and worse) and its log callback; always true, safe to repeat.
bool InitFFmpeg();
// FFmpeg's log callback: lines reach the log in category ME as "FF: <text>".
void MediaEngineLogHook(void *context, int level, const char *format, va_list args);

class SimpleAudioDec {
public:
    // Every user passes 44100 and 2; the decoder reads the real values from the stream.
    SimpleAudioDec(uint32_t audioType, int sampleRate = 44100, int channels = 2);
    ~SimpleAudioDec();
    SimpleAudioDec(const SimpleAudioDec &) = delete;
    SimpleAudioDec &operator=(const SimpleAudioDec &) = delete;

    void SetupCodec();
    // Frees what SetupCodec made: the codec context, the frame and the resampler.
    void FreeCodec();
    // Opens the codec once; block_align is taken from blockAlign when the context has none.
    bool OpenDecoder(int blockAlign);
    // Only before the decoder is open.
    void ChangeChannelCount(int count);
    // Decodes one frame from inData into outData as interleaved s16 stereo at outputSampleRate;
    // *outBytes = PCM bytes written, at most 4 per sample of the decoded frame: what resampling
    // makes beyond that waits in the resampler for the following frames or Drain. With
    // outCapacity >= 0 a frame whose PCM would not fit in that many bytes is dropped (false,
    // nothing written). False on a decode or conversion failure, or when set-up failed.
    bool DecodeFrame(const uint8_t *inData, int inBytes, uint8_t *outData, int *outBytes, int outCapacity = -1);
    // At the end of a stream: writes what the resampler still holds, at most one frame's sample
    // count and outCapacity bytes per call; *outBytes = 0 once it is empty, and the next frame
    // then starts a new resampler. False on a conversion failure.
    bool Drain(uint8_t *outData, int *outBytes, int outCapacity);
    int GetSourcePos() const { return srcPos; }
    // After DecodeFrame failed on data (size > 0): the bytes up to where the next frame begins.
    int FailedFrameBytes(const uint8_t *data, int size) const;
    // True when set-up found a decoder and made its context.
    bool IsReady() const { return codec != nullptr && codecCtx != nullptr; }
    // Back to the state before the first frame (a new codec context, no resampler), so that a
    // stream decoded again from its start gives what it gave the first time. The output rate and
    // channel count stay.
    void Restart();

    uint32_t ctxPtr = 0xFFFFFFFF;
    uint32_t audioType;
    int sampleRate;
    int channels;
    int outSamples = 0;  // both channels counted
    int srcPos = 0;
    int outputSampleRate = 44100;  // read when the first frame builds the resampler
    AVFrame *frame = nullptr;
    const AVCodec *codec = nullptr;
    AVCodecContext *codecCtx = nullptr;
    SwrContext *swrCtx = nullptr;
    bool codecOpen = false;
    int frameSamples = 0;  // of the last decoded frame, per channel
};

// The stream context of the MP3 and AAC modules. Stream positions meet readPos as signed 32-bit
// values.
class AuCtx {
public:
    AuCtx() = default;
    ~AuCtx();
    AuCtx(const AuCtx &) = delete;
    AuCtx &operator=(const AuCtx &) = delete;

    // PCM bytes written at PCMBuf, or 0xFFFFFFFF for an invalid pcmAddr.
    uint32_t AuDecode(uint32_t pcmAddr);
    uint32_t AuCheckStreamDataNeeded();
    uint32_t AuGetInfoToAddStreamData(uint32_t bufPtr, uint32_t sizePtr, uint32_t srcPosPtr);
    uint32_t AuNotifyAddStreamData(int size);
    int AuGetLoopNum() const { return LoopNum; }
    uint32_t AuSetLoopNum(int loop);
    // Starts the stream afresh: the bytes held of the old position are dropped and the decoder
    // begins as at the first play.
    uint32_t AuResetPlayPosition();
    uint32_t AuResetPlayPositionByFrame(int position);
    // Drops bytes from the front of sourceBuffer; the loop starts behind them move with them.
    void DropSource(size_t bytes);

    uint64_t startPos = 0;
    uint64_t endPos = 0;
    uint32_t AuBuf = 0;
    uint32_t AuBufSize = 2048;
    uint32_t PCMBuf = 0;
    uint32_t PCMBufSize = 2048;
    int freq = 44100;
    int BitRate = 0;
    int SamplingRate = 44100;
    int Channels = 2;
    int Version = 0;
    uint32_t SumDecodedSamples = 0;
    int LoopNum = -1;
    uint32_t MaxOutputSample = 0;
    int FrameNum = 0;
    SimpleAudioDec *decoder = nullptr;  // owned
    uint32_t audioType = 0;
    int AuBufAvailable = 0;
    int readPos = 0;
    int requestedReadSize = 0;
    int suppliedReadSize = 0;
    std::string sourceBuffer;
    // Offsets in sourceBuffer at which a loop's bytes from startPos begin, oldest first: there
    // the decoder restarts, so that every pass decodes as the first did.
    std::vector<size_t> loopStarts;
};
