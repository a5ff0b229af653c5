#pragma once

// The one place that speaks FFmpeg's current interface on behalf of code written against the
// older calls (avcodec_decode_audio4, the registration calls, channel masks on the codec
// context). Callers keep their own FFmpeg objects; these functions only do what one old call did.

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace ffmpeg_layer {

// Codecs and formats register themselves since FFmpeg 4; kept so set-up code reads as before.
void RegisterAllCodecs();
void RegisterAllFormats();

// As avcodec_decode_audio4: decodes at most one frame from the front of [data, data + size) into
// frame and returns the bytes consumed (which may be fewer than size when the bytes hold several
// frames), or a negative FFmpeg error. *gotFrame is 1 when a frame came out. The bytes are not
// kept after the call. MP3 and ADTS AAC data are cut at their frame headers so that one call
// hands the decoder one frame; other codecs get min(size, block_align) bytes when block_align is
// set, else all of them.
int DecodeAudio(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size);
// The bytes to pass over after DecodeAudio failed on the front of [data, data + size), size > 0:
// for MP3 and ADTS AAC the frame as its header gives it or, with no header there, up to the next
// header that the one after it confirms; for other codecs what DecodeAudio handed the decoder.
// At least 1.
int SkipFailedFrame(const AVCodecContext *ctx, const uint8_t *data, int size);

// Sets the context's channel count with the layout the old code gave it: stereo for 2 channels,
// mono for any other count.
void SetChannels(AVCodecContext *ctx, int channels);
int Channels(const AVCodecContext *ctx);

// As swr_alloc_set_opts followed by swr_init: a resampler from the frame's layout, the given
// input format and rate to interleaved signed 16-bit stereo at outRate. A frame whose layout is
// unspecified counts as the default layout of its channel count. Null when either step fails.
SwrContext *CreateStereoS16Resampler(const AVFrame *frame, AVSampleFormat inFormat, int inRate, int outRate);

// Video, for the movie path.

// Stands in for AVStream::codec: a new, unopened codec context holding the stream's parameters
// and time base. Null when the stream's parameters cannot be copied. The caller frees it with
// avcodec_free_context.
AVCodecContext *NewStreamCodecContext(AVFormatContext *formatCtx, int streamIndex);

// As avcodec_decode_video2: hands the decoder one packet and takes at most one picture out.
// Returns the packet's size (0 for an empty one) or a negative FFmpeg error; *gotFrame is 1 when
// a picture came out. An empty packet (no data) drains the pictures the decoder still holds, one
// per call; once drained, the decoder takes new packets again, from the next key frame on (the
// current interface cannot drain without dropping the reference pictures).
int DecodeVideo(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const AVPacket *packet);

// As avpicture_get_size and avpicture_fill: one buffer of packed rows, no padding.
int PictureSize(int pixelFormat, int width, int height);
int PictureFill(AVFrame *picture, uint8_t *buffer, int pixelFormat, int width, int height);

}  // namespace ffmpeg_layer
