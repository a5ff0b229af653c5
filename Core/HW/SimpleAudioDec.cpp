/*
 * Decodes AT3+, AT3, MP3 and AAC frames through FFmpeg into interleaved stereo 16-bit samples, and
 * feeds that decoder from a guest program's stream. The decoder opens its codec on the first frame
 * and builds its resampler from the first decoded one. For streams, the guest asks where and how
 * much to load, reports what it loaded, and then calls for decoded output. Loaded bytes queue in
 * sourceBuffer, while loopStarts holds the offsets in it where a new pass of a looped stream
 * begins, so the two must change together.
 */
#include "Core/HW/SimpleAudioDec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

extern "C" {
#include <libavutil/log.h>
}

const char *AudioCodecName(uint32_t audioType) {
    switch (audioType) {
    case PSP_CODEC_AT3PLUS: return "AT3+";
    case PSP_CODEC_AT3: return "AT3";
    case PSP_CODEC_MP3: return "MP3";
    case PSP_CODEC_AAC: return "AAC";
    default: return "(unk)";
    }
}

bool IsValidAudioCodec(uint32_t audioType) {
    // The subtraction is unsigned, so a code below PSP_CODEC_AT3PLUS wraps to a huge number and
    // fails the same single comparison.
    return audioType - PSP_CODEC_AT3PLUS < 4;
}

bool InitFFmpeg() {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&MediaEngineLogHook);
    return true;
}

void MediaEngineLogHook(void *, int level, const char *format, va_list args) {
    // FFmpeg's levels grow as messages matter less, so anything above the threshold is dropped.
    if (level > av_log_get_level())
        return;
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    const size_t length = strlen(text);
    // The newline has to go before the comparison below, which matches the whole text.
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    if (strcmp(text, "GHA Phase shifting") == 0)
        CompatReport::SendMessage("Atrac3+: GHA phase shifting");
    if (level <= AV_LOG_PANIC)
        ERROR_LOG(Me, "FF: %s", text);
    else if (level >= AV_LOG_VERBOSE)
        DEBUG_LOG(Me, "FF: %s", text);
    else
        INFO_LOG(Me, "FF: %s", text);
}

namespace {

AVCodecID CodecIdOf(uint32_t audioType) {
    switch (audioType) {
    case PSP_CODEC_AT3PLUS: return AV_CODEC_ID_ATRAC3P;
    case PSP_CODEC_AT3: return AV_CODEC_ID_ATRAC3;
    case PSP_CODEC_MP3: return AV_CODEC_ID_MP3;
    case PSP_CODEC_AAC: return AV_CODEC_ID_AAC;
    default: return AV_CODEC_ID_NONE;
    }
}

}  // namespace

SimpleAudioDec::SimpleAudioDec(uint32_t audioType_, int sampleRate_, int channels_)
    : audioType(audioType_), sampleRate(sampleRate_), channels(channels_) {
    SetupCodec();
}

SimpleAudioDec::~SimpleAudioDec() {
    FreeCodec();
}

// The three free calls accept null and reset their pointers, so this also works after a partial
// setup. The codec entry belongs to FFmpeg and is just forgotten.
void SimpleAudioDec::FreeCodec() {
    swr_free(&swrCtx);
    av_frame_free(&frame);
    avcodec_free_context(&codecCtx);
    codec = nullptr;
}

// Drops all decoder history but keeps the audio type, sample rate and channel count. The codec
// opens again at the next DecodeFrame.
void SimpleAudioDec::Restart() {
    FreeCodec();
    codecOpen = false;
    outSamples = 0;
    srcPos = 0;
    frameSamples = 0;
    SetupCodec();
}

// Each early return leaves codecCtx or codec null, which DecodeFrame checks for and answers with
// false.
void SimpleAudioDec::SetupCodec() {
    ffmpeg_layer::RegisterAllCodecs();
    ffmpeg_layer::RegisterAllFormats();
    InitFFmpeg();

    frame = av_frame_alloc();
    const AVCodecID id = CodecIdOf(audioType);
    if (id == AV_CODEC_ID_NONE) {
        ERROR_LOG(Me, "This version of FFMPEG does not support Audio codec type: %08x. Update your submodule.",
                  audioType);
        return;
    }
    codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
        ERROR_LOG(Me, "This version of FFMPEG does not support AV_CODEC_ctx for audio (%s). Update your submodule.",
                  AudioCodecName(audioType));
        return;
    }
    codecCtx = avcodec_alloc_context3(codec);
    if (codecCtx == nullptr) {
        ERROR_LOG(Me, "Failed to allocate a codec context");
        codec = nullptr;
        return;
    }
    ffmpeg_layer::SetChannels(codecCtx, channels);
    codecCtx->sample_rate = sampleRate;
    codecOpen = false;
}

bool SimpleAudioDec::OpenDecoder(int blockAlign) {
    if (codecCtx == nullptr || codec == nullptr)
        return false;
    // The first packet's size serves as the block size unless the context already has one.
    if (codecCtx->block_align == 0)
        codecCtx->block_align = blockAlign;
    AVDictionary *options = nullptr;
    const int result = avcodec_open2(codecCtx, codec, &options);
    if (result < 0)
        ERROR_LOG(Me, "Failed to open codec: retval = %i", result);
    av_dict_free(&options);
    // Records the attempt, whatever its result: DecodeFrame does not try again until Restart, and
    // the channel count is fixed from here on.
    codecOpen = true;
    return result >= 0;
}

void SimpleAudioDec::ChangeChannelCount(int count) {
    if (count == channels)
        return;
    if (codecOpen) {
        ERROR_LOG(Me, "Codec already open, cannot change channels");
        return;
    }
    channels = count;
    if (codecCtx != nullptr)
        ffmpeg_layer::SetChannels(codecCtx, channels);
}

// True with *outBytes at 0 means the input was accepted but gave no samples; false means a
// failure. AuDecode treats these two cases differently.
bool SimpleAudioDec::DecodeFrame(const uint8_t *inData, int inBytes, uint8_t *outData, int *outBytes, int outCapacity) {
    *outBytes = 0;
    srcPos = 0;
    if (codecCtx == nullptr || codec == nullptr || frame == nullptr)
        return false;
    if (!codecOpen)
        OpenDecoder(inBytes);

    av_frame_unref(frame);
    int gotFrame = 0;
    const int len = ffmpeg_layer::DecodeAudio(codecCtx, frame, &gotFrame, inData, inBytes);
    if (len < 0) {
        ERROR_LOG(Me, "Error decoding Audio frame (%i bytes): %i (%08x)", inBytes, len, static_cast<uint32_t>(len));
        return false;
    }
    // Set before the frame check so that the caller learns how many bytes were consumed even when
    // no frame came out.
    srcPos = len;
    if (!gotFrame)
        return true;

    // The sample format is known only once a frame is decoded. Drain may free the resampler, and
    // the next frame then builds another.
    if (swrCtx == nullptr) {
        swrCtx = ffmpeg_layer::CreateStereoS16Resampler(frame, codecCtx->sample_fmt, codecCtx->sample_rate,
                                                        outputSampleRate);
        if (swrCtx == nullptr) {
            ERROR_LOG(Me, "swr_init: Failed to initialize the resampling context");
            avcodec_close(codecCtx);
            // With codec null, later calls fail at once until Restart sets everything up again.
            codec = nullptr;
            return false;
        }
    }

    // A frame yields at most its own sample count; an upsampled frame's surplus stays in the
    // resampler.
    frameSamples = frame->nb_samples;
    // One stereo 16-bit sample pair takes 4 bytes, so 1024 samples need 4096. A negative capacity
    // turns the check off.
    if (outCapacity >= 0 && int64_t(frameSamples) * 4 > outCapacity) {
        ERROR_LOG(Me, "Audio frame of %d samples does not fit in %d bytes", frameSamples, outCapacity);
        return false;
    }
    uint8_t *out[1] = {outData};
    const int n = swr_convert(swrCtx, out, frameSamples, const_cast<const uint8_t **>(frame->extended_data),
                              frame->nb_samples);
    if (n < 0) {
        ERROR_LOG(Me, "swr_convert: Error while converting: %d", n);
        return false;
    }
    // outSamples counts both channels: 1024 pairs give 2048 here and 4096 in *outBytes.
    outSamples = n * 2;
    *outBytes = n * 4;
    return true;
}

// Hands out at most one frame's worth of held samples per call, so the caller repeats it until
// *outBytes stays 0.
bool SimpleAudioDec::Drain(uint8_t *outData, int *outBytes, int outCapacity) {
    *outBytes = 0;
    if (swrCtx == nullptr)
        return true;
    const int room = std::min(frameSamples, outCapacity / 4);
    if (room <= 0)
        return true;
    uint8_t *out[1] = {outData};
    // Null input asks the resampler for what it still holds.
    const int n = swr_convert(swrCtx, out, room, nullptr, 0);
    if (n < 0) {
        ERROR_LOG(Me, "swr_convert: Error while converting: %d", n);
        return false;
    }
    // A drained resampler takes no new input without a seam.
    if (n == 0) {
        swr_free(&swrCtx);
        return true;
    }
    outSamples = n * 2;
    *outBytes = n * 4;
    return true;
}

int SimpleAudioDec::FailedFrameBytes(const uint8_t *data, int size) const {
    // Without a codec context the whole input is given up.
    return codecCtx != nullptr ? ffmpeg_layer::SkipFailedFrame(codecCtx, data, size) : size;
}

// The context owns its decoder.
AuCtx::~AuCtx() {
    delete decoder;
    decoder = nullptr;
}

// Returns the number of bytes written to PCMBuf, or 0xFFFFFFFF if the result address is invalid.
// Each turn of the loop drains a finished pass, drains the end of the stream, or decodes one frame
// from sourceBuffer.
uint32_t AuCtx::AuDecode(uint32_t pcmAddr) {
    // The result word is checked whole, so that a word across the end of memory is refused too.
    if (!IsValidGuestRange(pcmAddr, 4)) {
        ERROR_LOG(Me, "%s: output bufferAddress %08x is invalctx", "AuCtx::AuDecode", pcmAddr);
        return 0xFFFFFFFF;
    }
    // The whole output buffer is checked once; frames stop where the next one might not fit.
    const uint32_t room = GuestBytesLeftInView(PCMBuf);
    const uint32_t pcmBytes = std::min(PCMBufSize, room);
    // Zeroed first, so whatever decoding does not fill plays as silence.
    FillGuestMemory(PCMBuf, 0, pcmBytes);
    uint8_t *out = pcmBytes > 0 ? GuestMemoryBase + PCMBuf : nullptr;

    const int frameLimit = g_Config.bSoundSpeedHack ? 2 : 1;
    uint32_t written = 0;
    int frames = 0;
    while (written < pcmBytes && frames < frameLimit && decoder != nullptr) {
        // Frames of a stream keep their length: stop before a second one like the last would
        // overflow. A first frame is written whole, as far as guest memory goes.
        if (frames > 0 && pcmBytes - written < static_cast<uint32_t>(decoder->outSamples) * 2)
            break;
        int produced = 0;
        // A mark of 0 means the next byte in sourceBuffer belongs to a new pass.
        if (!loopStarts.empty() && loopStarts.front() == 0) {
            // A pass is decoded: what the resampler holds of it comes out, then the decoder starts
            // the next pass as it started the first.
            decoder->Drain(out + written, &produced, static_cast<int>(pcmBytes - written));
            if (produced == 0) {
                // Reached only when the resampler is empty, which may take several calls;
                // restarting sooner would lose the end of the pass.
                decoder->Restart();
                loopStarts.erase(loopStarts.begin());
                continue;
            }
        } else if (sourceBuffer.empty()) {
            // Once the last byte is decoded, what the resampler holds comes out too.
            if (readPos < static_cast<int>(endPos) || LoopNum != 0)
                break;
            decoder->Drain(out + written, &produced, static_cast<int>(pcmBytes - written));
            if (produced == 0)
                break;
        } else {
            const uint8_t *data = reinterpret_cast<const uint8_t *>(sourceBuffer.data());
            // A frame never reaches into the next pass.
            const size_t passBytes = loopStarts.empty() ? sourceBuffer.size() : loopStarts.front();
            const int size = static_cast<int>(std::min<size_t>(passBytes, 0x7FFFFFFF));
            const bool decoded = decoder->DecodeFrame(data, size, out + written, &produced,
                                                      static_cast<int>(std::min<uint32_t>(room - written, 0x7FFFFFFF)));
            if (produced == 0) {
                if (!decoded) {
                    // A damaged frame costs itself only.
                    const int skipped = decoder->FailedFrameBytes(data, size);
                    DropSource(static_cast<size_t>(skipped));
                    AuBufAvailable -= skipped;
                } else if (!loopStarts.empty()) {
                    // Bytes that make no samples: the end of this pass.
                    AuBufAvailable -= static_cast<int>(loopStarts.front());
                    // The subtraction has to come first, since dropping these bytes moves the mark
                    // to 0. The next turn then sees a finished pass.
                    DropSource(loopStarts.front());
                } else {
                    // Bytes that make no samples: the end of the stream's data.
                    AuBufAvailable = 0;
                    sourceBuffer.clear();
                    if (LoopNum != 0) {
                        // The guest will be asked for data from the start again, and the 0 mark
                        // makes the decoder drain and restart before decoding it.
                        readPos = static_cast<int>(startPos);
                        loopStarts.push_back(0);
                    }
                }
                continue;
            }
            const size_t consumed = std::min(static_cast<size_t>(size), static_cast<size_t>(decoder->GetSourcePos()));
            DropSource(consumed);
            AuBufAvailable -= static_cast<int>(consumed);
            FrameNum++;
        }
        written += static_cast<uint32_t>(produced);
        // Counts both channels and includes drained samples, whereas FrameNum counts decoded
        // frames only.
        SumDecodedSamples += static_cast<uint32_t>(decoder->outSamples);
        frames++;
    }
    // Stores the buffer's address, not its samples, at pcmAddr, even when nothing was written.
    WriteGuestU32(PCMBuf, pcmAddr);
    return written;
}

uint32_t AuCtx::AuCheckStreamDataNeeded() {
    return AuBufAvailable < static_cast<int>(AuBufSize) && readPos < static_cast<int>(endPos) ? 1 : 0;
}

// Offers the smaller of the unread stream and the free buffer space, and books it as loaded at
// once. With endPos 10000, readPos 8000, AuBufSize 4096 and 1000 bytes available, the size is
// min(2000, 3096) = 2000, so readPos becomes 10000 and AuBufAvailable 3000.
uint32_t AuCtx::AuGetInfoToAddStreamData(uint32_t bufPtr, uint32_t sizePtr, uint32_t srcPosPtr) {
    const int size = std::min(static_cast<int>(endPos) - readPos, static_cast<int>(AuBufSize) - AuBufAvailable);
    if (IsValidGuestRange(bufPtr, 4))
        WriteGuestU32(AuBuf, bufPtr);
    if (IsValidGuestRange(sizePtr, 4))
        WriteGuestU32(static_cast<uint32_t>(size), sizePtr);
    if (IsValidGuestRange(srcPosPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(readPos), srcPosPtr);
    requestedReadSize = size;
    readPos += size;
    AuBufAvailable += size;
    return 0;
}

uint32_t AuCtx::AuNotifyAddStreamData(int size) {
    suppliedReadSize = size;
    if (size != requestedReadSize) {
        // Corrects the earlier booking by the difference: if 2000 bytes were asked for and 1500
        // came, both counters go down by 500.
        readPos += size - requestedReadSize;
        AuBufAvailable += size - requestedReadSize;
    }
    // Only bytes that lie in the guest's buffer and in guest memory are taken.
    const uint32_t wanted = size > 0 ? std::min(static_cast<uint32_t>(size), AuBufSize) : 0;
    const uint32_t copied = std::min(wanted, GuestBytesLeftInView(AuBuf));
    if (copied > 0)
        sourceBuffer.append(reinterpret_cast<const char *>(GuestMemoryBase + AuBuf), copied);
    if (readPos >= static_cast<int>(endPos) && LoopNum != 0) {
        // Taken after the append, so the mark sits just past this pass's last byte, where the next
        // pass will begin.
        loopStarts.push_back(sourceBuffer.size());
        readPos = static_cast<int>(startPos);
        // A negative LoopNum is never counted down, so the stream repeats without end.
        if (LoopNum > 0)
            LoopNum--;
    }
    return 0;
}

uint32_t AuCtx::AuSetLoopNum(int loop) {
    LoopNum = loop;
    return 0;
}

uint32_t AuCtx::AuResetPlayPosition() {
    readPos = static_cast<int>(startPos);
    sourceBuffer.clear();
    // The marks are offsets into the buffer just emptied and would be meaningless without it.
    // LoopNum keeps its value.
    loopStarts.clear();
    AuBufAvailable = 0;
    if (decoder != nullptr)
        decoder->Restart();
    return 0;
}

// Removes bytes from the front of the queue and shifts the marks to match: dropping 400 bytes
// turns a mark of 900 into 500. AuBufAvailable is left to the caller.
void AuCtx::DropSource(size_t bytes) {
    bytes = std::min(bytes, sourceBuffer.size());
    sourceBuffer.erase(0, bytes);
    // A mark that the drop reaches or passes stops at 0, as an unsigned subtraction would
    // otherwise wrap.
    for (size_t &start : loopStarts)
        start = start > bytes ? start - bytes : 0;
}

uint32_t AuCtx::AuResetPlayPositionByFrame(int position) {
    readPos = position;
    return 0;
}
