#pragma once

// The movie decoder behind the MPEG module and the PSMF player: the guest hands over a PSMF
// stream piece by piece; video goes through FFmpeg's demuxer and decoder into guest memory in
// the GE's pixel formats, movie audio (ATRAC3plus in private stream 1) through our own
// program-stream demuxer and SimpleAudioDec. Emulation thread only.

#include <cstdint>
#include <map>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVIOContext;
struct SwsContext;

class ByteRingQueue;
class PsmfStreamDemuxer;
class SimpleAudioDec;

// Guest pixel modes (the GE texture formats).
enum VideoPixelMode : int {
    kVideoPixel5650 = 0,
    kVideoPixel5551 = 1,
    kVideoPixel4444 = 2,
    kVideoPixel8888 = 3,
};

// One audio frame advances the audio clock this much (90 kHz units).
constexpr int64_t kMovieAudioFrameTicks = 4180;
// The length of one video frame as seeking counts it.
constexpr int64_t kMovieVideoFrameTicks = 3003;
// Bytes the engine keeps of the stream's start for FFmpeg's probe.
constexpr int kMediaHeaderCopySize = 65536;
// What DecodeMovieAudio reports for a decoded (or undecodable) audio frame.
constexpr int kMovieAudioFrameResult = 0x2000;

class MediaEngine {
public:
    MediaEngine();
    ~MediaEngine();
    MediaEngine(const MediaEngine &) = delete;
    MediaEngine &operator=(const MediaEngine &) = delete;

    // Always true. ringSize is the guest's ring buffer size, clamped to 0..64 MiB.
    bool LoadStream(const uint8_t *bytes, int count, int ringSize);
    bool ReloadStream();
    // count when stored, 0 when the queue refused them; count <= 0, or no queue: count.
    int AppendStreamBytes(const uint8_t *bytes, int count);

    bool StartDemux();
    void StopDemux();
    void CloseMedia();

    bool SetVideoStream(int streamNum, bool force = false);
    // (0, 0) takes the video's own size.
    bool SetVideoDim(int width = 0, int height = 0);
    void SelectOutputFormat(int pixelMode);
    // True when a frame was decoded.
    bool AdvanceVideoFrame(int pixelMode, bool skipConversion);

    // Bytes written (the image size), 0 when nothing was: a bad address, a frame width above
    // 2048, a mode that is not 0-3, or an image that would leave its memory window.
    int CopyFrameToGuest(uint32_t address, int frameWidth, int pixelMode);
    // (h + y) x line size when written, 0 when not. The rectangle is clamped to the picture.
    int CopyFrameRectToGuest(uint32_t address, int frameWidth, int pixelMode, int x, int y, int w,
                             int h);
    // 0 when no audio frame came out, else kMovieAudioFrameResult. An invalid address takes
    // no frame and writes nothing.
    int DecodeMovieAudio(uint32_t address);

    bool SeekTo(int64_t timestamp, int pixelMode);
    bool IsAudioDrained();

    int QueueFreeSpace() const;
    int DemuxFreeSpace() const;

    int64_t VideoTimestamp() const { return videoPts; }
    // audioPts - 4180, -1 without a demuxer.
    int64_t AudioTimestamp() const;
    int64_t StreamDuration() const;
    // The converted picture; test rgbBuffer first.
    uint8_t *FrameImage() const;
    // Bytes of rgbBuffer that the copies may read.
    int RgbBufferBytes() const { return rgbBufferBytes; }
    // Takes over a buffer from av_malloc of `bytes` bytes (or null) as rgbBuffer, freeing the old.
    void AdoptRgbBuffer(uint8_t *buffer, int bytes);

    // FFmpeg's read function of ioCtx.
    int ReadForFFmpeg(uint8_t *buffer, int size);

    // The MPEG module and the PSMF player use these directly.
    AVFormatContext *formatCtx = nullptr;
    // Our own context per opened stream (FFmpeg no longer keeps one in the stream).
    std::map<int, AVCodecContext *> codecCtxs;
    AVFrame *frame = nullptr;
    AVFrame *frameRGB = nullptr;
    AVIOContext *ioCtx = nullptr;
    SwsContext *swsCtx = nullptr;
    int swsFormat = 0;  // -1: rebuild the scaler
    uint8_t *rgbBuffer = nullptr;
    int videoStream = -1;
    int audioStream = -1;
    int desWidth = 0;
    int desHeight = 0;
    int decodingSize = 0;
    int ioBufSize = 8192;
    int64_t videoPts = 0;

    ByteRingQueue *byteQueue = nullptr;
    PsmfStreamDemuxer *demuxer = nullptr;
    SimpleAudioDec *audioDec = nullptr;
    int64_t audioPts = 0;

    int64_t firstTimestamp = 0;
    int64_t lastTimestamp = 0;
    bool videoEnded = false;
    int ringBufferSize = 0;

    uint8_t header[kMediaHeaderCopySize] = {};
    int headerReadPos = 0;
    int audioType = 0x1000;  // ATRAC3plus

private:
    // Hands the demuxer all the bytes, parsing what it holds when they do not fit.
    void FeedDemuxer(const uint8_t *bytes, int count);
    AVCodecContext *VideoCodecContext() const;
    void BuildScaler(int srcWidth, int srcHeight, int srcFormat);
    bool ConvertFrame();
    bool CheckVideoDestination(uint32_t address, int frameWidth);
    bool CheckVideoMode(int pixelMode);
    int CopyFrameRectToGuest(uint32_t address, int frameWidth, int pixelMode, int x, int y, int w,
                             int h, bool isRect);
    // Takes the next audio frame from the demuxer and moves the audio clock; the frame's data
    // size (0 when none), with the data and its first header byte.
    int NextAudioFrame(const uint8_t **data, int *headerCode1);

    int rgbBufferBytes = 0;
    // What the scaler was built for.
    int scalerSrcWidth = 0;
    int scalerSrcHeight = 0;
    int scalerSrcFormat = -1;
    int scalerDstWidth = 0;
    int scalerDstHeight = 0;
};
