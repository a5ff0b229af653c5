#include "Core/HW/FFmpegLayer.h"

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace ffmpeg_layer {

namespace {

// Bytes of the MPEG audio frame whose header starts at h (at least 4 bytes), 0 when the header
// is not one or gives no length (free format).
int MpegAudioFrameBytes(const uint8_t *h) {
    const uint32_t header = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    if ((header & 0xFFE00000) != 0xFFE00000)
        return 0;
    const int version = (header >> 19) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer = 4 - int((header >> 17) & 3);  // 4 is reserved
    const int bitrateIndex = (header >> 12) & 15;
    const int rateIndex = (header >> 10) & 3;
    const int padding = (header >> 9) & 1;
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    };
    static const int kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int bitrate = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex] * 1000;
    if (layer == 1)
        return (12 * bitrate / rate + padding) * 4;
    if (layer == 3 && !mpeg1)
        return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// Bytes of the ADTS frame whose header starts at h (at least 7 bytes), 0 when the header is not
// one.
int AdtsFrameBytes(const uint8_t *h) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0)
        return 0;
    const int frameBytes = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    return frameBytes >= 7 ? frameBytes : 0;
}

// The header bytes that tell a frame's length, 0 for codecs whose frames carry none.
int HeaderBytes(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1: return 4;
    case AV_CODEC_ID_AAC: return 7;
    default: return 0;
    }
}

// Bytes of the frame whose header starts at h, avail bytes held there; 0 when none starts there.
int FrameAt(AVCodecID id, const uint8_t *h, int avail) {
    if (HeaderBytes(id) == 0 || avail < HeaderBytes(id))
        return 0;
    return id == AV_CODEC_ID_AAC ? AdtsFrameBytes(h) : MpegAudioFrameBytes(h);
}

// The bytes one old-style decode call would have consumed from the front of the data, as far as
// the header tells; size when it does not.
int OneFrameBytes(const AVCodecContext *ctx, const uint8_t *data, int size) {
    switch (ctx->codec_id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1: {
        // The decoder skips zero bytes before a header.
        int skipped = 0;
        while (skipped < size && data[skipped] == 0)
            skipped++;
        if (size - skipped < 4)
            return size;
        const int frameBytes = MpegAudioFrameBytes(data + skipped);
        return frameBytes > 0 && frameBytes < size - skipped ? skipped + frameBytes : size;
    }
    case AV_CODEC_ID_AAC: {
        const int frameBytes = FrameAt(AV_CODEC_ID_AAC, data, size);
        if (frameBytes == 0 || frameBytes >= size)
            return size;
        // The decoder takes zero padding along only when nothing else follows.
        for (int i = frameBytes; i < size; i++) {
            if (data[i] != 0)
                return frameBytes;
        }
        return size;
    }
    default:
        return ctx->block_align > 0 && ctx->block_align < size ? ctx->block_align : size;
    }
}

}  // namespace

void RegisterAllCodecs() {}
void RegisterAllFormats() {}

int DecodeAudio(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size) {
    *gotFrame = 0;
    if (size <= 0 || data == nullptr)
        return AVERROR(EINVAL);
    const int consumed = OneFrameBytes(ctx, data, size);

    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr)
        return AVERROR(ENOMEM);
    // The packet borrows the caller's bytes: without a buffer reference FFmpeg copies them.
    packet->data = const_cast<uint8_t *>(data);
    packet->size = consumed;
    int result = avcodec_send_packet(ctx, packet);
    if (result == AVERROR(EAGAIN)) {
        // Bytes of an earlier packet that failed are still queued; the old call kept none.
        avcodec_flush_buffers(ctx);
        result = avcodec_send_packet(ctx, packet);
    }
    av_packet_free(&packet);
    if (result < 0)
        return result;

    result = avcodec_receive_frame(ctx, frame);
    if (result == 0) {
        *gotFrame = 1;
        return consumed;
    }
    if (result == AVERROR(EAGAIN))
        return consumed;
    return result;
}

int SkipFailedFrame(const AVCodecContext *ctx, const uint8_t *data, int size) {
    const AVCodecID id = ctx->codec_id;
    const int header = HeaderBytes(id);
    if (header == 0)
        return OneFrameBytes(ctx, data, size);
    const int own = FrameAt(id, data, size);
    if (own > 0)
        return std::min(own, size);
    for (int at = 1; at + header <= size; at++) {
        const int bytes = FrameAt(id, data + at, size - at);
        if (bytes == 0)
            continue;
        // A header pattern inside damaged bytes counts only when the next header follows it
        // where it says, or the data ends before that.
        const int next = at + bytes;
        if (next + header > size || FrameAt(id, data + next, size - next) > 0)
            return at;
    }
    // A header cut off at the end may go on in the bytes still to come.
    return std::max(1, size - (header - 1));
}

void SetChannels(AVCodecContext *ctx, int channels) {
    av_channel_layout_uninit(&ctx->ch_layout);
    av_channel_layout_default(&ctx->ch_layout, channels == 2 ? 2 : 1);
}

int Channels(const AVCodecContext *ctx) {
    return ctx->ch_layout.nb_channels;
}

SwrContext *CreateStereoS16Resampler(const AVFrame *frame, AVSampleFormat inFormat, int inRate, int outRate) {
    AVChannelLayout inLayout;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame->ch_layout) == 0)
        av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0)
        return nullptr;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, 2);

    SwrContext *swr = nullptr;
    int result = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout, inFormat, inRate, 0,
                                     nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result < 0 || swr == nullptr || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

AVCodecContext *NewStreamCodecContext(AVFormatContext *formatCtx, int streamIndex) {
    const AVStream *stream = formatCtx->streams[streamIndex];
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    if (!ctx)
        return nullptr;
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    // Best-effort timestamps come out in the stream's units, as the old stream context gave them.
    ctx->pkt_timebase = stream->time_base;
    return ctx;
}

int DecodeVideo(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const AVPacket *packet) {
    *gotFrame = 0;
    const bool drain = !packet || !packet->data || packet->size <= 0;
    int result = avcodec_send_packet(ctx, drain ? nullptr : packet);
    if (result == AVERROR_EOF && !drain) {
        // New input after an unfinished drain: the old call simply took it.
        avcodec_flush_buffers(ctx);
        result = avcodec_send_packet(ctx, packet);
    }
    // EAGAIN: a picture must be taken out before the packet goes in.
    const bool sent = result >= 0;
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF)
        return result;

    result = avcodec_receive_frame(ctx, frame);
    if (result == 0) {
        *gotFrame = 1;
        if (!sent && !drain) {
            const int resent = avcodec_send_packet(ctx, packet);
            if (resent < 0)
                return resent;
        }
    } else if (result == AVERROR_EOF) {
        // Drained: the old call left the decoder ready for more input.
        avcodec_flush_buffers(ctx);
    } else if (result != AVERROR(EAGAIN)) {
        return result;
    }
    return drain ? 0 : packet->size;
}

int PictureSize(int pixelFormat, int width, int height) {
    return av_image_get_buffer_size(AVPixelFormat(pixelFormat), width, height, 1);
}

int PictureFill(AVFrame *picture, uint8_t *buffer, int pixelFormat, int width, int height) {
    return av_image_fill_arrays(picture->data, picture->linesize, buffer, AVPixelFormat(pixelFormat), width,
                                height, 1);
}

}  // namespace ffmpeg_layer
