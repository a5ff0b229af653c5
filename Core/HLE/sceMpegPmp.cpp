/*
 * Decodes H.264 data that the guest describes as a list of memory blocks and turns each result
 * into an RGBA picture. sceMpegbase_BEA18F91 records the list's address and block count;
 * PmpDecodeFrame later joins the blocks into pmpData, sends them to the engine's decoder as one
 * packet, converts the picture and queues it. Decoder set-up runs once per pair of context and
 * engine, which pmpContextList remembers. The lists hold raw pointers into engines, so
 * __PmpForgetEngine has to run while the engine still exists.
 */
#include "Core/HLE/sceMpegPmp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/HW/MediaEngine.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Annex-B decoders may read past the last byte; the stream ends in this much zero padding.
constexpr int kPmpTrailingZeros = 32;

// Copied byte for byte from guest memory, so field order and widths are the guest's layout.
struct PmpBlock {
    uint32_t address;
    uint32_t unused;
    // Zero marks the last block of a list; any other value means another block follows directly.
    uint32_t more;
    // Signed, so that CollectBlocks can refuse a negative size instead of reading it as a huge
    // one.
    int32_t size;
};
static_assert(sizeof(PmpBlock) == kPmpBlockSize);

uint32_t pmpBlockList = 0;
// Set when a list is registered; DropBlockList clears the address but leaves this count as it was.
int32_t pmpBlockCount = 0;
int pmpDisplayFormat = AV_PIX_FMT_NONE;
// The engine is kept with the address so that a context replaced under the same address, or
// rebuilt by a load, gets its decoder set up again.
struct PmpContextEntry {
    uint32_t mpeg;
    const MediaEngine *engine;
};
std::list<PmpContextEntry> pmpContextList;
// Not owned here. An engine has one frameRGB, so two decodes without a consumer in between queue
// the same pointer twice.
std::list<AVFrame *> pmpFrameQueue;
std::unique_ptr<std::vector<uint8_t>> pmpData;

uint32_t Pc() {
    return CurrentCpuState ? CurrentCpuState->pc : 0;
}

// Leaves block untouched on failure. The bytes are copied rather than cast because a guest address
// need not be aligned.
bool ReadBlock(uint32_t address, PmpBlock &block) {
    const uint8_t *p = GetPointerRange(address, kPmpBlockSize);
    if (!p)
        return false;
    memcpy(&block, p, sizeof(block));
    return true;
}

// Drops the list and whatever was collected from it, so a bad list is not retried.
bool DropBlockList() {
    // clear() alone keeps the capacity, so shrink_to_fit asks for up to 4 MB to be given back
    // between decodes.
    pmpData->clear();
    pmpData->shrink_to_fit();
    pmpBlockList = 0;
    return false;
}

// Every block's bytes must be guest memory as a whole and their total bounded.
bool CollectBlocks() {
    // Blocks are read again here, using the count taken at registration; the more field plays no
    // part in this pass.
    pmpData->clear();
    uint32_t address = pmpBlockList;
    int64_t total = 0;
    for (int32_t i = 0; i < pmpBlockCount; i++, address += kPmpBlockSize) {
        PmpBlock block;
        if (!ReadBlock(address, block)) {
            ERROR_LOG(Me, "Pmp block %d at %08x is not in memory", i, address);
            return false;
        }
        // A negative size never reaches the range lookup: the null pointer sends it to the error
        // below.
        const uint8_t *bytes = block.size >= 0 ? GetPointerRange(block.address, uint32_t(block.size)) : nullptr;
        total += block.size;
        // The limit is inclusive: blocks of 3 MB and 1 MB together pass, and one further byte
        // fails. The 64-bit total cannot overflow, because the walk stops as soon as it passes the
        // limit.
        if (!bytes || total > kPmpMaxDataSize) {
            ERROR_LOG(Me, "Pmp block %d: bad data %08x size %d", i, block.address, block.size);
            return false;
        }
        pmpData->insert(pmpData->end(), bytes, bytes + block.size);
    }
    pmpData->insert(pmpData->end(), kPmpTrailingZeros, 0);
    return true;
}

// The converted picture of the engine's decoded frame, into its rgbBuffer.
bool ConvertPicture(MediaEngine *engine, AVCodecContext *codecCtx) {
    const int width = codecCtx->width;
    const int height = codecCtx->height;
    // The stream may name a bigger picture than the buffer PmpInit sized.
    const int size = ffmpeg_layer::PictureSize(pmpDisplayFormat, width, height);
    if (size <= 0)
        return false;
    // The buffer only grows here. RGBA takes four bytes a pixel, so 480x272 needs 522240 bytes and
    // a 720x480 stream, at 1382400, forces a new buffer.
    if (size > engine->ioBufSize) {
        engine->AdoptRgbBuffer(static_cast<uint8_t *>(av_malloc(size)), size);
        // A failed allocation records size 0, so the next picture tries to allocate again instead
        // of writing through a null buffer.
        engine->ioBufSize = engine->rgbBuffer ? size : 0;
        if (!engine->rgbBuffer)
            return false;
    }
    // Has to follow the possible reallocation, since it points frameRGB's planes into rgbBuffer.
    ffmpeg_layer::PictureFill(engine->frameRGB, engine->rgbBuffer, pmpDisplayFormat, width, height);

    // Source and target sizes are equal, so only the pixel format changes. The converter is built
    // per picture because the stream may change its size or format.
    SwsContext *sws = sws_getContext(width, height, codecCtx->pix_fmt, width, height,
                                     AVPixelFormat(pmpDisplayFormat), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
        ERROR_LOG(Me, "Cannot initialize sws conversion context");
        return false;
    }
    AVFrame *frame = engine->frame;
    const int result = sws_scale(sws, frame->data, frame->linesize, 0, height, engine->frameRGB->data,
                                 engine->frameRGB->linesize);
    // Freed before the result is looked at, so both outcomes release it.
    sws_freeContext(sws);
    if (result < 0) {
        ERROR_LOG(Me, "sws_scale: Error while converting %d", result);
        return false;
    }
    return true;
}

}  // namespace

uint32_t sceMpegbase_BEA18F91(uint32_t blockList) {
    pmpBlockList = blockList;
    pmpBlockCount = 0;
    // The walk ends at the last block or at one that is not in memory.
    for (uint32_t address = blockList;; address += kPmpBlockSize) {
        PmpBlock block;
        if (!ReadBlock(address, block))
            break;
        CheckMemoryWatches(address, false, kPmpBlockSize, Pc());
        pmpBlockCount++;
        if (block.more == 0)
            break;
    }
    DEBUG_LOG(Me, "sceMpegbase_BEA18F91(%08x), received %d block(s)", blockList, pmpBlockCount);
    return 0;
}

// Can run again for the same engine: the codec context is replaced, while existing frames are kept
// so that pointers already queued stay valid.
bool PmpInit(MpegStreamContext *ctx) {
    MediaEngine *engine = ctx->mediaengine.get();
    InitFFmpeg();
    pmpDisplayFormat = AV_PIX_FMT_RGBA;
    engine->videoEnded = false;
    engine->firstTimestamp = 0;
    engine->lastTimestamp = 0;
    ctx->mpegFirstTimestamp = 0;
    ctx->mpegLastTimestamp = 0;

    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        ERROR_LOG(Me, "Can not find H264 codec, please update ffmpeg");
        return false;
    }
    AVCodecContext *codecCtx = avcodec_alloc_context3(codec);
    if (!codecCtx) {
        ERROR_LOG(Me, "Can not allocate pmp Codec Context");
        return false;
    }
    // A context left by an earlier set-up of the same engine is replaced.
    AVCodecContext *&slot = engine->codecCtxs[0];
    avcodec_free_context(&slot);
    // The engine holds the context before it is opened, so a failed open leaks nothing: the next
    // set-up frees it through the same slot.
    slot = codecCtx;
    codecCtx->width = kPmpWidth;
    codecCtx->height = kPmpHeight;
    engine->desHeight = kPmpHeight;
    engine->desWidth = kPmpWidth;
    if (avcodec_open2(codecCtx, codec, nullptr) < 0) {
        ERROR_LOG(Me, "Can not open pmp video codec");
        return false;
    }

    if (!engine->frame)
        engine->frame = av_frame_alloc();
    if (!engine->frameRGB)
        engine->frameRGB = av_frame_alloc();
    const int size = ffmpeg_layer::PictureSize(pmpDisplayFormat, kPmpWidth, kPmpHeight);
    engine->ioBufSize = size;
    // The engine's copies read the picture from this buffer.
    engine->AdoptRgbBuffer(static_cast<uint8_t *>(av_malloc(size)), size);
    // Frame and buffer allocations are checked together here; any null one fails the set-up.
    return engine->frame && engine->frameRGB && engine->rgbBuffer;
}

bool PmpDecodeFrame(uint32_t ringbuffer, uint32_t mpeg) {
    MpegStreamContext *ctx = MpegLookupContext(mpeg);
    // Quietly: without a list this is an ordinary PSMF decode.
    if (!ctx || !ctx->mediaengine || !IsValidGuestRange(pmpBlockList, kPmpBlockSize))
        return false;
    MediaEngine *engine = ctx->mediaengine.get();

    if (!PmpContextReady(mpeg)) {
        if (!PmpInit(ctx)) {
            ERROR_LOG(Me, "Pmp video initialization failed");
            return false;
        }
        // Added only after a successful set-up, so a failed one is tried again on the next decode.
        pmpContextList.push_back({mpeg, engine});
    }

    // An unreadable ring buffer address is skipped and the decode goes on. Only packetsRead is
    // written, leaving the guest's other fields alone.
    if (uint8_t *ring = GetPointerRange(ringbuffer, sizeof(MpegRingBuffer))) {
        memcpy(ring + offsetof(MpegRingBuffer, packetsRead), &pmpBlockCount, sizeof(int32_t));
        CheckMemoryWatches(ringbuffer + offsetof(MpegRingBuffer, packetsRead), true, 4, Pc());
    }

    AVCodecContext *codecCtx = engine->codecCtxs[0];
    if (!pmpData)
        pmpData = std::make_unique<std::vector<uint8_t>>();
    if (!codecCtx || !CollectBlocks())
        return DropBlockList();

    AVPacket *packet = av_packet_alloc();
    // The size is at most 4194304 + 32 bytes, so the cast to int keeps its value. av_packet_free
    // accepts the null packet of a failed allocation.
    if (!packet || av_new_packet(packet, int(pmpData->size())) < 0) {
        av_packet_free(&packet);
        return DropBlockList();
    }
    memcpy(packet->data, pmpData->data(), pmpData->size());

    // Releases what the previous decode left in the frames. Unreferencing also clears frameRGB's
    // plane pointers, so PictureFill must come afterwards.
    av_frame_unref(engine->frame);
    av_frame_unref(engine->frameRGB);
    ffmpeg_layer::PictureFill(engine->frameRGB, engine->rgbBuffer, pmpDisplayFormat, codecCtx->width,
                              codecCtx->height);

    int gotPicture = 0;
    ffmpeg_layer::DecodeVideo(codecCtx, engine->frame, &gotPicture, packet);
    DEBUG_LOG(Me, "got_picture %d", gotPicture);
    // A decoder may take a packet without giving a picture yet; that still counts as a successful
    // decode.
    if (gotPicture) {
        if (!ConvertPicture(engine, codecCtx)) {
            av_packet_free(&packet);
            return false;
        }
        const int64_t bestPts = engine->frame->best_effort_timestamp;
        const int64_t duration = engine->frame->pkt_duration;
        // Without a timestamp the clock moves on by the frame's duration. With one it is set to
        // the frame's end: 9000 with duration 3003 and first timestamp 0 gives 12003.
        if (bestPts == AV_NOPTS_VALUE)
            engine->videoPts += duration;
        else
            engine->videoPts = bestPts + duration - engine->firstTimestamp;
        pmpFrameQueue.push_back(engine->frameRGB);
    }

    av_packet_free(&packet);
    DropBlockList();
    return true;
}

std::list<AVFrame *> &PmpFrameQueue() {
    return pmpFrameQueue;
}

uint32_t PmpBlockList() {
    return pmpBlockList;
}

int32_t PmpBlockCount() {
    return pmpBlockCount;
}

// Both address and engine must match, so a new engine behind a known mpeg address counts as not
// set up.
bool PmpContextReady(uint32_t mpeg) {
    const MpegStreamContext *ctx = MpegLookupContext(mpeg);
    if (!ctx || !ctx->mediaengine)
        return false;
    const MediaEngine *engine = ctx->mediaengine.get();
    return std::any_of(pmpContextList.begin(), pmpContextList.end(),
                       [&](const PmpContextEntry &e) { return e.mpeg == mpeg && e.engine == engine; });
}

// Reads engine->frameRGB, so it must be called before the engine is destroyed. Every queued copy
// of that pointer is removed.
void __PmpForgetEngine(const MediaEngine *engine) {
    if (!engine)
        return;
    pmpContextList.remove_if([&](const PmpContextEntry &e) { return e.engine == engine; });
    // Queued pictures belong to the engine that is about to go.
    pmpFrameQueue.remove(engine->frameRGB);
}

void __PmpVideoStartup() {
    pmpData = std::make_unique<std::vector<uint8_t>>();
}

// Empties the lists without freeing any frame, since the frames belong to their engines.
void __PmpVideoTeardown() {
    pmpFrameQueue.clear();
    pmpContextList.clear();
    pmpData.reset();
}
