/*
 * Plays a movie stream that the guest appends piece by piece, turning it into pictures and sound
 * in guest memory. AppendStreamBytes hands the same bytes to two consumers: byteQueue, which
 * FFmpeg drains through ReadForFFmpeg for video, and demuxer, which yields the audio frames. Once
 * the queue holds a full header, StartDemux opens FFmpeg on a copy of the stream's start and then
 * switches the reader over to the queue. AdvanceVideoFrame decodes and converts one picture into
 * rgbBuffer, and the copy functions write that to the guest in the same pixel mode. Both clocks,
 * videoPts and audioPts, count from firstTimestamp, and SeekTo compares them to keep sound and
 * picture together.
 */
#include "Core/HW/MediaEngine.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HW/BufferQueue.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/HW/MpegDemux.h"
#include "Core/HW/PsmfFormat.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// A guest ring buffer lives in guest memory; anything larger is a broken size.
constexpr int kMaxRingBufferSize = 0x4000000;
// Room after the converted picture for the scaler's whole-vector stores.
constexpr size_t kScalerSlackBytes = 1024;

// Added to the guest's ring size for both the queue and the demuxer, so the header takes no room
// from the ring. QueueFreeSpace subtracts it again.
constexpr int kHeaderBytes = int(kPsmfHeaderSize);

// FFmpeg names packed 16-bit formats from the top bit down, so its BGR565 has red in the low bits.
int OutputFormatForMode(int mode) {
    switch (mode) {
    case kVideoPixel5650: return AV_PIX_FMT_BGR565LE;
    case kVideoPixel5551: return AV_PIX_FMT_BGR555LE;
    case kVideoPixel4444: return AV_PIX_FMT_BGR444LE;
    case kVideoPixel8888: return AV_PIX_FMT_RGBA;
    default: return -1;
    }
}

// 2 or 4, 0 for a mode that is not a pixel format.
int BytesPerPixel(int mode) {
    // Relies on the three 16-bit modes being numbered 0 to 2 without a gap.
    if (mode >= kVideoPixel5650 && mode <= kVideoPixel4444)
        return 2;
    return mode == kVideoPixel8888 ? 4 : 0;
}

// Bit 15 is the alpha bit: 0xFFFF becomes 0x7FFF. Here and in the next two functions memcpy does
// the loads and stores, so neither pointer needs to be aligned.
void CopyRowClearAlpha5551(uint8_t *dst, const uint8_t *src, int pixels) {
    for (int i = 0; i < pixels; ++i) {
        uint16_t v;
        std::memcpy(&v, src + i * 2, 2);
        v &= 0x7FFF;
        std::memcpy(dst + i * 2, &v, 2);
    }
}

// Alpha is the top four bits: 0xF123 becomes 0x0123.
void CopyRowClearAlpha4444(uint8_t *dst, const uint8_t *src, int pixels) {
    for (int i = 0; i < pixels; ++i) {
        uint16_t v;
        std::memcpy(&v, src + i * 2, 2);
        v &= 0x0FFF;
        std::memcpy(dst + i * 2, &v, 2);
    }
}

// The bytes run R, G, B, A, so alpha is the top byte of a little-endian load: 0xFF332211 becomes
// 0x00332211.
void CopyRowClearAlpha8888(uint8_t *dst, const uint8_t *src, int pixels) {
    for (int i = 0; i < pixels; ++i) {
        uint32_t v;
        std::memcpy(&v, src + i * 4, 4);
        v &= 0x00FFFFFF;
        std::memcpy(dst + i * 4, &v, 4);
    }
}

// 5650 has no alpha bits and can be copied whole. An unknown mode copies nothing;
// CopyFrameRectToGuest rejects those beforehand.
void CopyRow(int mode, uint8_t *dst, const uint8_t *src, int pixels) {
    switch (mode) {
    case kVideoPixel5650: std::memcpy(dst, src, size_t(pixels) * 2); break;
    case kVideoPixel5551: CopyRowClearAlpha5551(dst, src, pixels); break;
    case kVideoPixel4444: CopyRowClearAlpha4444(dst, src, pixels); break;
    case kVideoPixel8888: CopyRowClearAlpha8888(dst, src, pixels); break;
    }
}

// The GE's block layout as the movie path writes it: rows of a block (pitch / 16) x 16 bytes
// apart, block rows 8 x (pitch / 4) x 4 bytes apart. Both equal 8 x pitch for the pitches the
// guest uses; the rounding decides only odd frame widths.
void SwizzleVideoBlocks(const uint8_t *src, uint8_t *dst, int blocksAcross, int blockRows,
                        int pitch) {
    // For a pitch of 2048 the steps are 2048 and 16384. For a pitch of 1020 they are 1008 and
    // 8160, so there eight row steps no longer make one block row step.
    const ptrdiff_t rowStep = ptrdiff_t(pitch / 16) * 16;
    const ptrdiff_t blockRowStep = ptrdiff_t(8) * (pitch / 4) * 4;
    // Source positions jump about while dst only moves forward: each block is 16 bytes by 8 rows,
    // stored as 128 consecutive bytes.
    for (int by = 0; by < blockRows; ++by) {
        const uint8_t *rowBase = src + by * blockRowStep;
        for (int bx = 0; bx < blocksAcross; ++bx) {
            const uint8_t *s = rowBase + bx * 16;
            for (int y = 0; y < 8; ++y) {
                std::memcpy(dst, s + y * rowStep, 16);
                dst += 16;
            }
        }
    }
}

// Bytes a swizzled write of `rows` rows puts into guest memory.
size_t SwizzledBytes(int lineSize, int rows) {
    // Must give the same block counts as the SwizzleVideoBlocks call, since the bounds check rests
    // on it. A line of 2048 bytes and 272 rows make 128 blocks across and 34 down, 557056 bytes.
    // Zero rows still count as one block row.
    const int blockRows = std::max(1, (rows + 7) / 8);
    return size_t(lineSize / 16) * 128 * blockRows;
}

// Bytes the source rows of a swizzle read from the temporary image (whole 8-row blocks).
size_t SwizzleSourceBytes(int lineSize, int rows) {
    // Ten rows need two block rows, so the temporary image must hold 16 lines even though only ten
    // get pixels.
    const int blockRows = std::max(1, (rows + 7) / 8);
    return size_t(blockRows) * 8 * lineSize;
}

// Bit 21 of a video memory address selects the swizzled view; the same bit in an address outside
// video memory means nothing here.
bool IsSwizzledDestination(uint32_t address) {
    return IsGuestVramAddress(address) && (address & 0x200000) != 0;
}

// Used only to tell the memory watches where the guest was; 0 stands for no CPU state.
uint32_t CurrentPc() {
    return CurrentCpuState ? CurrentCpuState->pc : 0;
}

// The opaque pointer is the engine that StartDemux passed in, so the engine must outlive ioCtx and
// stay at its address.
int ReadCallback(void *opaque, uint8_t *buffer, int size) {
    return static_cast<MediaEngine *>(opaque)->ReadForFFmpeg(buffer, size);
}

}  // namespace

MediaEngine::MediaEngine() = default;

MediaEngine::~MediaEngine() {
    CloseMedia();
}

// Only fills the queue and the demuxer; FFmpeg is opened later, by StartDemux. The old media is
// closed before the bytes are read, so they must not lie in anything CloseMedia frees. The choice
// of video and audio stream carries over from the previous stream.
bool MediaEngine::LoadStream(const uint8_t *bytes, int count, int ringSize) {
    CloseMedia();
    videoPts = 0;
    audioPts = 0;
    if (ringSize < 0 || ringSize > kMaxRingBufferSize) {
        WARN_LOG(Me, "Ring buffer size %d out of range, clamped", ringSize);
        ringSize = std::clamp(ringSize, 0, kMaxRingBufferSize);
    }
    ringBufferSize = ringSize;
    count = std::max(count, 0);

    byteQueue = new ByteRingQueue(ringSize + kHeaderBytes);
    byteQueue->Push(bytes, count, 0);

    // The later of the two time fields starts at 0x5A, so both are read only when 0x60 bytes are
    // there; a shorter start leaves both times at 0.
    firstTimestamp = count >= 0x60 ? PsmfReadTime48(bytes + 0x54) : 0;
    lastTimestamp = count >= 0x60 ? PsmfReadTime48(bytes + 0x5A) : 0;
    // The big-endian word at 8 tells where the stream data begins after the header. Reading it
    // takes 12 bytes.
    const int streamOffset = count >= 12 ? int(PsmfReadBE32(bytes + 8)) : 0;

    demuxer = new PsmfStreamDemuxer(ringSize + kHeaderBytes, streamOffset);
    demuxer->AddStreamData(bytes, count);
    return true;
}

bool MediaEngine::ReloadStream() {
    // LoadStream closes the media first and header is our own; keep a copy of what it reads.
    std::vector<uint8_t> psmfHeader(header, header + kHeaderBytes);
    return LoadStream(psmfHeader.data(), kHeaderBytes, ringBufferSize);
}

// The result speaks for the queue alone; the demuxer is fed either way.
int MediaEngine::AppendStreamBytes(const uint8_t *bytes, int count) {
    if (count <= 0 || !byteQueue)
        return count;
    const bool stored = byteQueue->Push(bytes, count, 0);
    if (demuxer)
        FeedDemuxer(bytes, count);

    // Runs while no format context is open. The front is copied before anything is popped, so the
    // copy begins with the header while the queue is left beginning with stream data. With an
    // offset of 0x800, header[0x800] and the queue's first byte are the same stream byte.
    if (!formatCtx && byteQueue->Held() >= kHeaderBytes) {
        const int copied = byteQueue->PeekFront(header, kMediaHeaderCopySize);
        std::memset(header + copied, 0, kMediaHeaderCopySize - copied);
        const int streamOffset = int(PsmfReadBE32(header + 8));
        if (streamOffset > 0)
            byteQueue->PopFront(nullptr, std::min(streamOffset, byteQueue->Held()), nullptr);
        StartDemux();
    }
    // New data may hold more pictures, so an end seen earlier no longer counts.
    videoEnded = false;
    return stored ? count : 0;
}

void MediaEngine::FeedDemuxer(const uint8_t *bytes, int count) {
    // The demuxer keeps all it has not parsed, and parses only when audio is asked for: bytes
    // that do not fit make it parse now, or their audio would be lost.
    while (count > 0) {
        // With 10000 bytes to add and room for 6000, Demux runs first. If that frees nothing, 6000
        // bytes go in and the next round parses again for the other 4000. Each round either stores
        // something or gives up, so the loop ends.
        if (demuxer->FreeSpace() < count)
            demuxer->Demux(audioStream);
        const int n = std::min(count, demuxer->FreeSpace());
        if (n <= 0) {
            WARN_LOG(Me, "Demuxer full, %d stream bytes dropped", count);
            return;
        }
        demuxer->AddStreamData(bytes, n);
        bytes += n;
        count -= n;
    }
}

// headerReadPos chooses the source. Up to 0xFFFF the header copy is served, at exactly 0x10000 the
// input looks finished, and above that the queue is read. The stop at 0x10000 keeps FFmpeg's probe
// from eating queue bytes that playback still needs.
int MediaEngine::ReadForFFmpeg(uint8_t *buffer, int size) {
    if (headerReadPos <= 0xFFFF) {
        // Near the end of the copy a read comes out short: at 0xFF00 a request for 8192 bytes gets
        // 256.
        const int n = std::min(size, 0x10000 - headerReadPos);
        std::memcpy(buffer, header + headerReadPos, n);
        headerReadPos += n;
        return n;
    }
    // FFmpeg takes a 0 from a custom reader as an error; EOF is what the end of input means.
    if (headerReadPos == 0x10000 || !byteQueue)
        return AVERROR_EOF;
    const int n = byteQueue->PopFront(buffer, size, nullptr);
    if (n <= 0)
        return AVERROR_EOF;
    // These bytes have left the queue but may still wait in FFmpeg's buffer, so QueueFreeSpace
    // goes on counting them as used.
    decodingSize = n;
    return n;
}

// Returns false and changes nothing when a format context is already open or there is no queue.
// The order matters: the decoder must be open before SetVideoDim can take its size, and the reader
// moves to the queue only after probing is over.
bool MediaEngine::StartDemux() {
    InitFFmpeg();
    if (formatCtx || !byteQueue)
        return false;
    headerReadPos = 0;
    decodingSize = 0;

    formatCtx = avformat_alloc_context();
    uint8_t *ioBuffer = static_cast<uint8_t *>(av_malloc(ioBufSize));
    // Read-only and without a seek function, so FFmpeg treats the input as a forward stream. An
    // I/O context supplied this way stays ours; StopDemux frees it.
    ioCtx = avio_alloc_context(ioBuffer, ioBufSize, 0, this, &ReadCallback, nullptr, nullptr);
    formatCtx->pb = ioCtx;

    // On failure FFmpeg frees the format context but not our I/O context.
    if (avformat_open_input(&formatCtx, nullptr, nullptr, nullptr) != 0) {
        formatCtx = nullptr;
        StopDemux();
        return false;
    }
    if (avformat_find_stream_info(formatCtx, nullptr) < 0) {
        StopDemux();
        return false;
    }

    // The stream may have been chosen before the file was open, when its number could not be
    // checked. Setting -1 falls through to the search for the first video stream.
    if (videoStream >= int(formatCtx->nb_streams)) {
        WARN_LOG(Me, "Bad video stream %d", videoStream);
        CompatReport::SendMessage("Bad video stream %d", videoStream);
        videoStream = -1;
    }
    if (videoStream == -1) {
        for (unsigned i = 0; i < formatCtx->nb_streams; ++i) {
            if (formatCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                videoStream = int(i);
                break;
            }
        }
        if (videoStream == -1)
            return false;
    }
    // Forced, because the number already equals videoStream and the call would otherwise return
    // before opening a decoder.
    if (!SetVideoStream(videoStream, true))
        return false;

    SetVideoDim(0, 0);
    delete audioDec;
    audioDec = new SimpleAudioDec(audioType, 44100, 2);
    videoEnded = false;
    // From here on the reader serves the queue, which starts where the header copy did. The
    // probe may have stopped anywhere in the copy: what it buffered is dropped (FFmpeg cannot
    // seek back in our input) and reading starts over at the queue's front.
    headerReadPos = std::max(headerReadPos + 1, 0x10001);
    // A probe that stopped at 0x6000 and one that used up the copy at 0x10000 both leave
    // headerReadPos at 0x10001, past the value that means end of input.
    avformat_flush(formatCtx);
    ioCtx->buf_ptr = ioCtx->buf_end = ioCtx->buffer;
    // The probe may have run into the end of the copy, and a set flag would keep FFmpeg from
    // asking the callback again.
    ioCtx->eof_reached = 0;
    return true;
}

// Frees the FFmpeg side only. The queue, the demuxer, the audio decoder and the clocks stay. Every
// pointer freed here ends up null, so a second call does nothing.
void MediaEngine::StopDemux() {
    av_free(rgbBuffer);
    rgbBuffer = nullptr;
    rgbBufferBytes = 0;
    av_frame_free(&frameRGB);
    av_frame_free(&frame);
    for (auto &entry : codecCtxs)
        avcodec_free_context(&entry.second);
    codecCtxs.clear();
    // The format context may still look at its I/O context while it closes.
    if (formatCtx)
        avformat_close_input(&formatCtx);
    if (ioCtx) {
        // FFmpeg may have replaced the buffer we gave it; free the one it holds now.
        av_freep(&ioCtx->buffer);
        avio_context_free(&ioCtx);
    }
    sws_freeContext(swsCtx);
    swsCtx = nullptr;
}

// FFmpeg goes first because its read callback uses byteQueue. The header copy and ringBufferSize
// are left alone, and ReloadStream depends on both.
void MediaEngine::CloseMedia() {
    StopDemux();
    delete byteQueue;
    byteQueue = nullptr;
    delete demuxer;
    demuxer = nullptr;
    delete audioDec;
    audioDec = nullptr;
    videoEnded = false;
}

// Opened decoders stay in codecCtxs, so going back to an earlier stream does not open it again.
// Without a format context the number is only noted, and StartDemux opens it. On failure
// videoStream keeps its old value.
bool MediaEngine::SetVideoStream(int streamNum, bool force) {
    if (streamNum == videoStream && !force)
        return true;
    if (formatCtx && codecCtxs.find(streamNum) == codecCtxs.end()) {
        // The cast turns a negative number into a huge one, so one comparison rejects both ends.
        if (unsigned(streamNum) >= formatCtx->nb_streams)
            return false;
        AVCodecContext *ctx = ffmpeg_layer::NewStreamCodecContext(formatCtx, streamNum);
        if (!ctx)
            return false;
        const AVCodec *decoder = avcodec_find_decoder(ctx->codec_id);
        if (!decoder || avcodec_open2(ctx, decoder, nullptr) < 0) {
            avcodec_free_context(&ctx);
            return false;
        }
        codecCtxs[streamNum] = ctx;
    }
    videoStream = streamNum;
    return true;
}

// Null until SetVideoStream has opened a decoder for the current stream.
AVCodecContext *MediaEngine::VideoCodecContext() const {
    auto it = codecCtxs.find(videoStream);
    return it == codecCtxs.end() ? nullptr : it->second;
}

// Needs an open video decoder. Replaces both frames, the scaler and rgbBuffer, so pointers from
// FrameImage go stale. It also returns true when no picture buffer could be made; rgbBuffer is
// null then.
bool MediaEngine::SetVideoDim(int width, int height) {
    AVCodecContext *ctx = VideoCodecContext();
    if (!ctx)
        return false;
    if (width == 0 && height == 0) {
        desWidth = ctx->width;
        desHeight = ctx->height;
    } else {
        desWidth = width;
        desHeight = height;
    }

    av_frame_free(&frame);
    frame = av_frame_alloc();
    sws_freeContext(swsCtx);
    swsCtx = nullptr;
    // No format equals -1, so the SelectOutputFormat call below cannot return early and does build
    // a scaler.
    swsFormat = -1;
    SelectOutputFormat(kVideoPixel8888);

    // Sized for the widest format, so a change of mode needs no new buffer.
    av_frame_free(&frameRGB);
    frameRGB = av_frame_alloc();
    av_free(rgbBuffer);
    rgbBuffer = nullptr;
    rgbBufferBytes = 0;
    // For 480x272 this is 522240 bytes. The scaler's extra room is not counted in rgbBufferBytes,
    // so the copies never treat it as picture.
    const int bytes = ffmpeg_layer::PictureSize(swsFormat, desWidth, desHeight);
    if (bytes > 0) {
        // The scaler's vector code writes past the end of the last row.
        rgbBuffer = static_cast<uint8_t *>(av_mallocz(size_t(bytes) + kScalerSlackBytes));
        if (rgbBuffer)
            rgbBufferBytes = bytes;
    }
    // Only points frameRGB into rgbBuffer. The frame does not own the memory, which is why the two
    // are freed separately.
    if (rgbBuffer)
        ffmpeg_layer::PictureFill(frameRGB, rgbBuffer, swsFormat, desWidth, desHeight);
    return true;
}

// Cheap to call for every picture: nothing happens while the format stays the same. swsFormat is
// set before BuildScaler, which reads it.
void MediaEngine::SelectOutputFormat(int pixelMode) {
    int target = OutputFormatForMode(pixelMode);
    if (target < 0) {
        ERROR_LOG(Me, "Unknown pixel format");
        target = AV_PIX_FMT_BGR565LE;
    }
    AVCodecContext *ctx = VideoCodecContext();
    if (target == swsFormat || !ctx)
        return;
    swsFormat = target;
    BuildScaler(ctx->width, ctx->height, ctx->pix_fmt);
}

// The sizes are recorded even if no scaler results, so ConvertFrame does not try again for each
// picture until one of them changes.
void MediaEngine::BuildScaler(int srcWidth, int srcHeight, int srcFormat) {
    scalerSrcWidth = srcWidth;
    scalerSrcHeight = srcHeight;
    scalerSrcFormat = srcFormat;
    scalerDstWidth = desWidth;
    scalerDstHeight = desHeight;
    // A stream without a picture size or format yet: FFmpeg's scaler aborts on those rather
    // than refusing them.
    if (srcWidth <= 0 || srcHeight <= 0 || desWidth <= 0 || desHeight <= 0 ||
        !sws_isSupportedInput(AVPixelFormat(srcFormat)) || !sws_isSupportedOutput(AVPixelFormat(swsFormat))) {
        sws_freeContext(swsCtx);
        swsCtx = nullptr;
        return;
    }
    // Gives back the same context when nothing changed, otherwise frees it and makes a new one;
    // the old pointer must not be used afterwards.
    swsCtx = sws_getCachedContext(swsCtx, srcWidth, srcHeight, AVPixelFormat(srcFormat), desWidth,
                                  desHeight, AVPixelFormat(swsFormat), SWS_BILINEAR, nullptr,
                                  nullptr, nullptr);
    if (!swsCtx)
        return;
    int *invTable, *table;
    int srcRange, dstRange, brightness, contrast, saturation;
    if (sws_getColorspaceDetails(swsCtx, &invTable, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) != -1) {
        // Both range flags become 0, which is limited range to swscale; the matrices and the
        // picture controls go back as they were read.
        sws_setColorspaceDetails(swsCtx, invTable, 0, table, 0, brightness, contrast, saturation);
    }
}

bool MediaEngine::ConvertFrame() {
    // The scaler must match the picture it reads and the buffer it writes: a stream may change
    // size, and callers may change desWidth and desHeight.
    if (size_t(std::max(desWidth, 0)) * size_t(std::max(desHeight, 0)) * 4 > size_t(rgbBufferBytes) ||
        desWidth <= 0 || desHeight <= 0)
        return false;
    // Compares against the decoded picture, not the codec context, so a change of size in
    // mid-stream rebuilds the scaler before the first picture of the new size is read.
    if (frame->width != scalerSrcWidth || frame->height != scalerSrcHeight ||
        frame->format != scalerSrcFormat || desWidth != scalerDstWidth || desHeight != scalerDstHeight)
        BuildScaler(frame->width, frame->height, frame->format);
    if (!swsCtx)
        return false;
    sws_scale(swsCtx, frame->data, frame->linesize, 0, frame->height, frameRGB->data,
              frameRGB->linesize);
    return true;
}

// Reads packets until the video stream yields one picture or the data ends. It needs the frames
// that SetVideoDim makes. A decoding error before the end does not stop it; the next packet is
// tried.
bool MediaEngine::AdvanceVideoFrame(int pixelMode, bool skipConversion) {
    AVCodecContext *ctx = VideoCodecContext();
    if (!formatCtx || !ctx || !frame || !frameRGB)
        return false;

    SelectOutputFormat(pixelMode);
    int bpp = BytesPerPixel(pixelMode);
    if (bpp == 0) {
        ERROR_LOG(Me, "Unknown pixel format");
        bpp = 4;
    }
    // Rows are packed at the size of the chosen mode, 960 bytes for 480 pixels at 2 bytes and 1920
    // at 4. CopyFrameRectToGuest reckons with the same pitch.
    frameRGB->linesize[0] = bpp * desWidth;

    AVPacket *packet = av_packet_alloc();
    bool gotFrame = false;
    while (!gotFrame) {
        const bool dataEnd = av_read_frame(formatCtx, packet) < 0;
        // Packets of other streams are dropped, since sound comes from our own demuxer.
        if (!dataEnd && packet->stream_index != videoStream) {
            av_packet_unref(packet);
            continue;
        }
        // At the end the empty packet drains the frames the decoder still holds.
        if (dataEnd)
            av_packet_unref(packet);

        int frameFinished = 0;
        const int result = ffmpeg_layer::DecodeVideo(ctx, frame, &frameFinished, packet);
        if (frameFinished) {
            // When conversion is skipped, rgbBuffer keeps the earlier picture while the clock
            // below still moves on.
            if (!skipConversion && rgbBuffer)
                ConvertFrame();
            // videoPts marks the end of the picture, counted from the stream's start. With
            // firstTimestamp 90000, a picture at 93003 lasting 3003 gives 6006. Without a
            // timestamp the duration is added to the previous value.
            const int64_t bestPts = frame->best_effort_timestamp;
            const int64_t duration = frame->pkt_duration;
            if (bestPts == AV_NOPTS_VALUE)
                videoPts += duration;
            else
                videoPts = bestPts + duration - firstTimestamp;
            gotFrame = true;
        }
        // An empty packet returns 0 or an error, so after the data ends each call makes one drain
        // attempt and leaves, with or without a picture. Only an attempt that finds no picture
        // while the queue is empty ends the video, and then the last chunk read stops counting as
        // used space.
        if (result <= 0 && dataEnd) {
            videoEnded = !gotFrame && byteQueue && byteQueue->Held() == 0;
            if (videoEnded)
                decodingSize = 0;
            break;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return gotFrame;
}

// Judges the start address and the width only; whether the whole image fits is checked once its
// extent is known.
bool MediaEngine::CheckVideoDestination(uint32_t address, int frameWidth) {
    if (!IsValidGuestAddress(address) || frameWidth > 2048 || frameWidth < 0) {
        ERROR_LOG(Me, "Ignoring invalid video decode address %08x/%x", address, frameWidth);
        CompatReport::SendMessage("Ignoring invalid video decode address %08x/%x", address, frameWidth);
        return false;
    }
    return true;
}

bool MediaEngine::CheckVideoMode(int pixelMode) {
    if (BytesPerPixel(pixelMode) == 0) {
        ERROR_LOG(Me, "Unsupported video pixel format %d", pixelMode);
        CompatReport::SendMessage("Unsupported video pixel format %d", pixelMode);
        return false;
    }
    return true;
}

// pixelMode must be the mode the picture was converted in, because rgbBuffer is read with that
// mode's pixel size.
int MediaEngine::CopyFrameToGuest(uint32_t address, int frameWidth, int pixelMode) {
    return CopyFrameRectToGuest(address, frameWidth, pixelMode, 0, 0, desWidth, desHeight, false);
}

int MediaEngine::CopyFrameRectToGuest(uint32_t address, int frameWidth, int pixelMode, int x, int y,
                                      int w, int h) {
    return CopyFrameRectToGuest(address, frameWidth, pixelMode, x, y, w, h, true);
}

// Shared by both copies. isRect changes the returned size, the extent that must fit and how the
// write is reported to the memory watches. Every check comes before the first write, so a refused
// image leaves guest memory untouched.
int MediaEngine::CopyFrameRectToGuest(uint32_t address, int frameWidth, int pixelMode, int x, int y,
                                      int w, int h, bool isRect) {
    if (!CheckVideoDestination(address, frameWidth))
        return 0;
    if (!frame || !frameRGB || !rgbBuffer)
        return 0;
    if (!CheckVideoMode(pixelMode))
        return 0;
    const int bpp = BytesPerPixel(pixelMode);
    const int lineSize = frameWidth * bpp;

    // Guest rectangles are clamped to the picture; the picture to the buffer it lives in.
    if (size_t(std::max(desWidth, 0)) * size_t(std::max(desHeight, 0)) * 4 > size_t(rgbBufferBytes))
        return 0;
    // On a picture 480 wide, x = 400 and w = 200 leave 80 pixels. An x or y beyond the picture
    // leaves nothing to copy.
    x = std::clamp(x, 0, std::max(desWidth, 0));
    y = std::clamp(y, 0, std::max(desHeight, 0));
    w = std::max(w, 0);
    h = std::max(h, 0);
    const int rows = std::min(desHeight - y, h);
    const int pixels = std::min(desWidth - x, w);
    const uint8_t *src = rgbBuffer + (size_t(y) * desWidth + x) * bpp;
    const size_t srcPitch = size_t(desWidth) * bpp;
    // A rectangle's result also counts the lines above it, and uses the height asked for: y = 8
    // and h = 16 with 2048-byte lines give 49152, even if the picture ends sooner.
    const int result = isRect ? (h + y) * lineSize : desHeight * lineSize;

    // Everything written must lie in one memory window.
    const size_t rowsExtent = rows > 0 ? size_t(rows - 1) * lineSize + size_t(pixels) * bpp : 0;
    // A linear write ends with the last row's pixels, not with its line: 272 rows of 1920 bytes on
    // 2048-byte lines reach 556928 bytes. The whole-picture copy must fit with full lines, since
    // that is the size it reports.
    const bool swizzled = IsSwizzledDestination(address);
    size_t extent = swizzled ? SwizzledBytes(lineSize, rows) : rowsExtent;
    if (!isRect)
        extent = std::max(extent, size_t(std::max(result, 0)));
    if (extent > GuestBytesLeftInView(address)) {
        ERROR_LOG(Me, "Ignoring invalid video decode address %08x/%x", address, frameWidth);
        CompatReport::SendMessage("Ignoring invalid video decode address %08x/%x", address, frameWidth);
        return 0;
    }

    uint8_t *guest = GuestMemoryBase + address;
    std::vector<uint8_t> temp;
    uint8_t *dst = guest;
    if (swizzled) {
        // Whole 8-row blocks, zero beyond the picture.
        temp.assign(std::max({SwizzleSourceBytes(lineSize, rows), rowsExtent, size_t(1)}), 0);
        dst = temp.data();
    }
    for (int row = 0; row < rows; ++row) {
        CopyRow(pixelMode, dst + size_t(row) * lineSize, src + row * srcPitch, pixels);
        if (isRect)
            CheckMemoryWatches(address + row * lineSize, true, pixels * bpp, CurrentPc());
    }
    if (swizzled) {
        if (isRect && CompatReport::IsFirstReport("vidswizzle")) {
            WARN_LOG(Me, "Swizzling Video with range");
            CompatReport::SendMessage("Swizzling Video with range");
        }
        // The temporary image is complete only now, as each block takes bytes from eight rows.
        SwizzleVideoBlocks(temp.data(), guest, lineSize / 16, std::max(1, (rows + 7) / 8), lineSize);
    }
    if (!isRect)
        CheckMemoryWatches(address, true, result, CurrentPc());
    return result;
}

// audioPts marks the end of the frame. It first moves on by one frame length, then a timestamp
// from the demuxer, if not 0, replaces that estimate. With firstTimestamp 90000, a pts of 94180
// gives 8360, and AudioTimestamp then reports 4180.
int MediaEngine::NextAudioFrame(const uint8_t **data, int *headerCode1) {
    if (!demuxer)
        return 0;
    audioPts += kMovieAudioFrameTicks;
    demuxer->Demux(audioStream);
    int64_t pts = 0;
    const int size = demuxer->NextAudioFrame(data, headerCode1, nullptr, &pts);
    if (pts != 0)
        audioPts = pts - firstTimestamp + kMovieAudioFrameTicks;
    return size;
}

int MediaEngine::DecodeMovieAudio(uint32_t address) {
    if (!IsValidGuestAddress(address)) {
        ERROR_LOG(Me, "Ignoring bad audio decode address %08x during video playback", address);
        CompatReport::SendMessage("Ignoring bad audio decode address %08x during video playback", address);
        return 0;
    }
    if (!demuxer)
        return 0;
    const uint8_t *data = nullptr;
    int code1 = 0;
    const int size = NextAudioFrame(&data, &code1);
    if (size <= 0)
        return 0;
    // The frame has been taken and the clock moved, so the call reports a normal frame although
    // nothing is written.
    if (!audioDec)
        return kMovieAudioFrameResult;
    if (code1 == 0x24)
        audioDec->ChangeChannelCount(1);

    // The frame's size is the stream's say; the decoder writes no further than the guest window.
    int outBytes = 0;
    // Capped so that the unsigned byte count cannot turn negative as an int.
    const int capacity = int(std::min<uint32_t>(GuestBytesLeftInView(address), 0x7FFFFFFF));
    // A frame that fails to decode is logged but still reported as played, so the guest carries on
    // with the next one.
    if (!audioDec->DecodeFrame(data, size, GuestMemoryBase + address, &outBytes, capacity))
        ERROR_LOG(Me, "Audio (%s) decode failed during video playback", AudioCodecName(audioType));
    CheckMemoryWatches(address, true, outBytes, CurrentPc());
    return kMovieAudioFrameResult;
}

// Moves forward only, by decoding and discarding; a target at or before the current position needs
// no video steps. False means that video or audio ran out first.
bool MediaEngine::SeekTo(int64_t timestamp, int pixelMode) {
    if (timestamp <= 0)
        return true;
    // One limit shared by both loops. Reaching it returns true wherever the clocks stand.
    int budget = 1000;
    const uint8_t *data;
    // Stops within one frame of the target: for 30030 the loop ends once videoPts reaches 27027.
    // At most one audio frame is dropped per picture, when audio lags by more than two audio
    // frames.
    while (videoPts < timestamp - kMovieVideoFrameTicks) {
        if (AudioTimestamp() < videoPts - 2 * kMovieAudioFrameTicks)
            NextAudioFrame(&data, nullptr);
        if (!AdvanceVideoFrame(pixelMode, true))
            return false;
        if (--budget <= 0)
            return true;
    }
    // Audio may still be behind after the video loop, so it catches up here to within two of its
    // frames, 8360 ticks.
    while (AudioTimestamp() < videoPts - 2 * kMovieAudioFrameTicks) {
        if (NextAudioFrame(&data, nullptr) == 0)
            return false;
        if (--budget <= 0)
            return true;
    }
    return true;
}

// Parses what the demuxer holds before asking, otherwise frames in unparsed bytes would be missed.
bool MediaEngine::IsAudioDrained() {
    if (!demuxer)
        return true;
    demuxer->Demux(audioStream);
    return !demuxer->HasNextAudioFrame(nullptr, nullptr, nullptr, nullptr);
}

// The chunk FFmpeg read last counts as occupied along with the bytes held. With a ring of 0x10000,
// 0x4000 held and a last read of 0x2000, 0xA000 is free. The result never drops below 0.
int MediaEngine::QueueFreeSpace() const {
    if (!byteQueue)
        return 0;
    return std::max(0, byteQueue->Capacity() - decodingSize - byteQueue->Held() - kHeaderBytes);
}

int MediaEngine::DemuxFreeSpace() const {
    if (demuxer)
        return demuxer->FreeSpace();
    return QueueFreeSpace();
}

// audioPts is the end of the last frame taken, so one frame length less is its start.
int64_t MediaEngine::AudioTimestamp() const {
    return demuxer ? audioPts - kMovieAudioFrameTicks : -1;
}

int64_t MediaEngine::StreamDuration() const {
    return byteQueue ? lastTimestamp - firstTimestamp : 0;
}

// Passing the current buffer again only updates its size. frameRGB keeps the plane pointer it had,
// so it must be pointed at a new buffer before the next conversion.
void MediaEngine::AdoptRgbBuffer(uint8_t *buffer, int bytes) {
    if (buffer != rgbBuffer)
        av_free(rgbBuffer);
    rgbBuffer = buffer;
    rgbBufferBytes = buffer ? std::max(bytes, 0) : 0;
}

uint8_t *MediaEngine::FrameImage() const {
    return frameRGB ? frameRGB->data[0] : nullptr;
}
