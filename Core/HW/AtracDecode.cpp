// The working half of the ATRAC context: decoding one frame at a time, skipping the codec delay,
// looping, and the bookkeeping by which a guest refills a streamed buffer.

#include <algorithm>
#include <cstring>
#include <new>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HW/AtracContext.h"
#include "Core/HW/AtracLog.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// While this is null, DecodeOnePacket calls FFmpeg through ffmpeg_layer. It is one pointer for the
// whole program, so setting it affects every context.
AtracFrameDecoder frameDecoderForTest = nullptr;

uint32_t CurrentPc() { return CurrentCpuState ? CurrentCpuState->pc : 0; }

// A host output buffer (address 0) is the caller's to size; a guest one must hold the whole write.
bool OutputFits(uint32_t outputAddress, uint32_t bytes) {
    return outputAddress == 0 || IsValidGuestRange(outputAddress, bytes);
}

// Tells the memory watches about a write into guest memory. Host buffers, passed as address 0,
// have no guest address to watch and are left out.
void ReportOutputWrite(uint32_t outputAddress, uint32_t bytes) {
    if (outputAddress != 0)
        CheckMemoryWatches(outputAddress, true, bytes, CurrentPc());
}

// Remainders of sample positions are taken on the 32-bit patterns.
uint32_t UMod(int64_t value, int divisor) {
    // Both frame lengths, 1024 and 2048, divide 2^32, so a negative position still gives the
    // offset from the frame start below it: -69 with divisor 1024 gives 955, where a signed
    // remainder would give -69.
    return static_cast<uint32_t>(value) % static_cast<uint32_t>(divisor);
}

// A file position before the start of the file counts as its start.
uint32_t ClampFilePos(int64_t pos) { return pos < 0 ? 0 : static_cast<uint32_t>(pos); }

struct At3LowLevelParams {
    uint16_t bytesPerFrame;
    uint16_t channels;
    uint32_t jointStereo;
};
// A frame size alone does not pick a row: 192 bytes is either mono or joint stereo, so the lookup
// must compare the channel count as well.
const At3LowLevelParams kAt3LowLevelParams[] = {
    {192, 1, 0}, {152, 1, 0}, {384, 2, 0}, {304, 2, 0}, {192, 2, 1},
};

}  // namespace

void SetAtracFrameDecoderForTest(AtracFrameDecoder decoder) { frameDecoderForTest = decoder; }

// The + 1 skips the first frame of the data, which serves only to warm up the decoder. With 1024
// samples and 384 bytes per frame and firstSampleOffset 1024, sample 500 gives 1524 / 1024 = 1,
// plus 1 is 2, so the frame starts 768 bytes after dataOff.
int64_t AtracContext::FramePos(int64_t sample) const {
    // Truncating division, so a sample a little before the first one still maps to frame 0.
    return ((static_cast<int64_t>(firstSampleOffset) + sample) / SamplesPerFrame() + 1) * bytesPerFrame + dataOff;
}

// Consumes the packet set up by PreparePacketAt or PreparePacketFromPointer and leaves the decoded
// samples in frame. The packet is emptied whatever the result, so it has to be prepared again
// before each call.
int AtracContext::DecodeOnePacket() {
    if (!codecCtx || !packet || !frame)
        return -1;
    int gotFrame = 0;
    const int result = frameDecoderForTest
                           ? frameDecoderForTest(codecCtx, frame, &gotFrame, packet->data, packet->size)
                           : ffmpeg_layer::DecodeAudio(codecCtx, frame, &gotFrame, packet->data, packet->size);
    // The packet has no buffer reference of its own, so this clears its fields without freeing the
    // borrowed bytes in the host copy or guest memory.
    av_packet_unref(packet);
    // An unsupported feature leaves failedDecode alone: DecodeNextFrame can put silence in place
    // of this frame and still try the next one.
    if (result == AVERROR_PATCHWELCOME) {
        WARN_LOG(Me, "Unsupported feature in ATRAC audio.");
        return 2;
    }
    if (result < 0) {
        ERROR_LOG(Me, "avcodec_decode_audio4: Error decoding audio %d / %08x", result, static_cast<uint32_t>(result));
        CompatReport::SendMessage("avcodec_decode_audio4: Error decoding audio %d / %08x", result,
                                  static_cast<uint32_t>(result));
        // While this is set, DecodeNextFrame and DecodeLowLevel no longer hand packets to the
        // decoder.
        failedDecode = true;
        return -1;
    }
    return gotFrame ? 1 : 0;
}

const uint8_t *AtracContext::FrameBytes(uint32_t filePos, uint32_t size) const {
    if (ignoreDataBuf) {
        // Read where the guest put them; a frame that leaves guest memory is not there.
        const uint64_t addr = static_cast<uint64_t>(first.addr) + filePos;
        if (addr > 0xFFFFFFFFu || !IsValidGuestRange(static_cast<uint32_t>(addr), size))
            return nullptr;
        return GuestMemoryBase + addr;
    }
    // Bounded by the smaller of the two sizes, because the allocation may be shorter than the file
    // size in the header. The 64-bit sum keeps a large filePos from wrapping past the check.
    if (!dataBuf || static_cast<uint64_t>(filePos) + size > std::min(first.filesize, dataBufSize))
        return nullptr;
    return dataBuf.get() + filePos;
}

// The offset lets DecodeNextFrame step back by the samples it still has to skip, so that the
// packet is the frame where those skipped samples begin.
bool AtracContext::PreparePacketAt(int offset) {
    if (!packet || bytesPerFrame == 0)
        return false;
    const int64_t pos = FramePos(static_cast<int64_t>(currentSample) + offset);
    // Tested in 64 bits before narrowing, so a position before the data is refused rather than
    // becoming a huge unsigned one. first.size is how much of the file the guest has supplied; the
    // host copy beyond it is not filled yet.
    if (pos < dataOff || pos >= first.size)
        return false;
    const uint32_t q = static_cast<uint32_t>(pos);
    // The last frame present may be cut short; the decoder then gets the bytes that exist.
    const uint32_t size = std::min<uint32_t>(bytesPerFrame, first.size - q);
    const uint8_t *data = FrameBytes(q, size);
    if (!data)
        return false;
    av_packet_unref(packet);
    // The packet borrows the bytes; FFmpeg copies what it keeps.
    packet->data = const_cast<uint8_t *>(data);
    packet->size = static_cast<int>(size);
    packet->pos = q;
    return true;
}

// The caller must have checked that bytesPerFrame bytes are readable at data and must keep them in
// place until the packet is decoded.
void AtracContext::PreparePacketFromPointer(const uint8_t *data) {
    if (!packet)
        return;
    av_packet_unref(packet);
    packet->data = const_cast<uint8_t *>(data);
    packet->size = bytesPerFrame;
    packet->pos = 0;
}

// Codec frames depend on the ones before them, so after a jump up to two earlier frames are
// decoded and their output is dropped. The position is set in every case, even without a decoder
// or when the earlier frames are missing.
void AtracContext::PrimeDecoderAt(int sample) {
    if (packet)
        av_packet_unref(packet);
    // Asking for the current position means playback simply continues, and a flush would throw
    // away the state the next frame builds on. Sample 0 is excepted: there the decoder may never
    // have been primed, or may hold state from an earlier pass.
    if ((sample == currentSample && sample != 0) || !codecCtx) {
        currentSample = sample;
        return;
    }
    avcodec_flush_buffers(codecCtx);
    const int spf = SamplesPerFrame();
    int64_t adjust = 0;
    // Moves the target back to the frame that DecodeNextFrame reads first. For ATRAC3 with
    // firstSampleOffset 1024 the adjustment is -(1093 mod 1024) = -69, so (1024 - 69) / 1024 + 1 =
    // 1: frame 0 primes the decoder and frame 1 is left for the real decode.
    if (sample == 0)
        adjust = -static_cast<int64_t>(UMod(static_cast<int64_t>(CodecDelay()) + firstSampleOffset, spf));
    const int64_t target =
        ((static_cast<int64_t>(firstSampleOffset) + adjust + sample) / spf + 1) * bytesPerFrame + dataOff;
    int64_t pos = target - 2 * static_cast<int64_t>(bytesPerFrame);
    // Near the start of the data there are fewer than two earlier frames, so priming begins at the
    // first one instead of inside the header.
    if (target < static_cast<int64_t>(dataOff) + 2 * bytesPerFrame)
        pos = dataOff;
    // At most two frames, and only those whose bytes are all there.
    for (; pos < target; pos += bytesPerFrame) {
        const uint8_t *data = pos + bytesPerFrame <= first.size ? FrameBytes(static_cast<uint32_t>(pos), bytesPerFrame) : nullptr;
        if (!data)
            break;
        PreparePacketFromPointer(data);
        DecodeOnePacket();
    }
    currentSample = sample;
}

// The ring is the largest whole number of frames that fits after the header, so a frame never
// straddles the wrap. With a 4096-byte buffer, a 96-byte header and 384-byte frames it is 10
// frames, or 3840 bytes, and the first lap ends at 3936.
void AtracContext::AdvanceRing() {
    if (bytesPerFrame == 0)
        return;
    streamReadPos += bytesPerFrame;
    streamValidBytes = streamValidBytes > bytesPerFrame ? streamValidBytes - bytesPerFrame : 0;
    const uint32_t room = bufferMaxSize > streamHeaderSize ? bufferMaxSize - streamHeaderSize : 0;
    const uint32_t ring = room / bytesPerFrame * bytesPerFrame;
    if (streamReadPos >= ring + streamHeaderSize) {
        const uint32_t oldHeader = streamHeaderSize;
        // The file header takes up space on the first lap only. After the wrap, frames start at
        // offset 0 and later laps compute the ring from the whole buffer.
        streamHeaderSize = 0;
        streamReadPos -= ring + oldHeader;
    }
}

// The negative codes matter to the guest as reasons to stop adding data, so they are decided
// before frames are counted. They need the whole file to have been read; until then a streamed
// buffer reports its unread whole frames.
int AtracContext::FramesLeftInBuffer() {
    if (bufferState == ATRAC_STATUS_ALL_DATA_LOADED)
        return -1;
    if (bytesPerFrame == 0)
        return 0;
    const int64_t delay = CodecDelay();
    if (first.fileoffset >= first.filesize) {
        // Past the loop end of a file with a trailer there is no way back into the loop, so this
        // counts as a stream without one. It must be tested before the -3 case, which would
        // otherwise also match when loopNum is 0.
        if (bufferState == ATRAC_STATUS_STREAMED_WITHOUT_LOOP ||
            (bufferState == ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER &&
             static_cast<int64_t>(loopEndSample) - firstSampleOffset - delay < currentSample))
            return -2;
        if (IsStreamed() && loopNum == 0)
            return -3;
    }
    if (IsStreamed())
        return static_cast<int>(streamValidBytes / bytesPerFrame);
    // Without a ring, the count is the distance in the file from the next frame to be decoded to
    // the end of what was copied, in whole frames.
    const int64_t left =
        (static_cast<int64_t>(first.fileoffset) - FramePos(static_cast<int64_t>(currentSample) - SamplesPerFrame() + delay)) /
        bytesPerFrame;
    return static_cast<int>(std::max<int64_t>(0, left));
}

// Sets the window in first and returns the file position its bytes must come from. AddStreamData
// calls this again before it accepts data, so the window follows the current read position and not
// the one the guest last asked about.
void AtracContext::ComputeWriteWindow(uint32_t *readOffset) {
    if (bufferState == ATRAC_STATUS_ALL_DATA_LOADED || bytesPerFrame == 0) {
        first.offset = 0;
        first.writableBytes = 0;
        *readOffset = 0;
        return;
    }
    uint32_t readPos = first.fileoffset;
    if (bufferState == ATRAC_STATUS_HALFWAY_BUFFER) {
        // This buffer holds the file from its start without wrapping, so the buffer offset and the
        // file offset are the same number.
        first.offset = first.fileoffset;
        first.writableBytes = first.filesize > first.fileoffset ? first.filesize - first.fileoffset : 0;
    } else if (IsStreamed()) {
        const uint32_t room = bufferMaxSize > streamHeaderSize ? bufferMaxSize - streamHeaderSize : 0;
        const uint32_t end = room / bytesPerFrame * bytesPerFrame + streamHeaderSize;
        // The free space is offered as one contiguous piece. With end 3840, read position 1152 and
        // 3072 valid bytes, the write point 4224 lies past the end: the guest writes at 384 and
        // may add 3840 - 3072 = 768 bytes, up to the read position.
        const uint32_t writePoint = streamReadPos + streamValidBytes;
        if (writePoint < end) {
            first.writableBytes = end - writePoint;
            first.offset = writePoint;
        } else {
            first.writableBytes = end > streamValidBytes ? end - streamValidBytes : 0;
            first.offset = writePoint - end;
        }
        if (first.fileoffset >= first.filesize) {
            if (bufferState == ATRAC_STATUS_STREAMED_WITHOUT_LOOP) {
                first.offset = 0;
                first.writableBytes = 0;
                readPos = 0;
            } else {
                // The guest refills from just before the loop start.
                const int64_t spf = SamplesPerFrame();
                // Two frames of lead-in give PrimeDecoderAt what it needs at the loop start. For
                // ATRAC3 and loopStartSample 10309, 10309 - 2048 - 69 = 8192, which is 8 frames,
                // plus 1 makes 9 frames after dataOff.
                const int64_t from = static_cast<int64_t>(loopStartSample) - 2 * spf - CodecDelay();
                readPos = ClampFilePos((from / spf + 1) * bytesPerFrame + dataOff);
            }
        }
    }
    // The limit uses readPos rather than fileoffset, because a looping stream may just have been
    // sent back to an earlier part of the file.
    if (readPos >= first.filesize)
        first.writableBytes = 0;
    else
        first.writableBytes = std::min(first.writableBytes, first.filesize - readPos);
    // Summed in 64 bits so that a wrapped total cannot hide a window that leaves the buffer. Such
    // a window is reported and replaced by the whole buffer from its start.
    if (static_cast<uint64_t>(first.offset) + first.writableBytes > bufferMaxSize) {
        ERROR_LOG(Me, "Somehow calculated too many writable bytes: %d + %d > %d", first.offset, first.writableBytes,
                  bufferMaxSize);
        CompatReport::SendMessage("Somehow calculated too many writable bytes: %d + %d > %d", first.offset,
                                  first.writableBytes, bufferMaxSize);
        first.writableBytes = bufferMaxSize;
        first.offset = 0;
    }
    *readOffset = readPos;
}

// Computes what the guest must supply before playback can restart at the sample. ResetPlayPosition
// calls it again and holds the guest's byte counts to these limits, so any change here changes
// which resets are accepted.
void AtracContext::FillResetRecord(AtracResetBufferInfo *info, int sample) {
    const uint32_t bpf = bytesPerFrame;
    if (bufferState == ATRAC_STATUS_HALFWAY_BUFFER) {
        const int64_t framePos = bpf ? FramePos(sample) : 0;
        info->first.writePosPtr = first.addr + first.size;
        info->first.writableBytes = first.filesize > first.size ? first.filesize - first.size : 0;
        // The guest has to supply at least everything up to the frame holding the sample; a sample
        // whose frame start is already loaded needs nothing more.
        info->first.minWriteBytes = static_cast<uint32_t>(std::max<int64_t>(0, framePos - first.size));
        info->first.filePos = first.size;
    } else if (IsStreamed() && bpf != 0) {
        const int spf = SamplesPerFrame();
        int64_t pos = (static_cast<int64_t>(sample) - spf) / spf + 1;
        pos = pos * bpf + dataOff;
        info->first.writePosPtr = first.addr;
        const int64_t toEnd = std::max<int64_t>(0, static_cast<int64_t>(first.filesize) - pos);
        // A streamed reset refills the buffer from its beginning, in whole frames, and no further
        // than the end of the file.
        info->first.writableBytes = static_cast<uint32_t>(std::min<int64_t>(toEnd, bufferMaxSize / bpf * bpf));
        // A sample near a frame's end also needs the frame after it for the codec delay.
        const bool late = UMod(static_cast<int64_t>(firstSampleOffset) + sample, spf) >=
                          static_cast<uint32_t>(spf - CodecDelay());
        // For ATRAC3 the limit is 1024 - 69 = 955. With firstSampleOffset 1024, sample 1000 lies
        // 1000 samples into its frame and needs three frames, while sample 500 needs two.
        info->first.minWriteBytes = (late ? 3 : 2) * bpf;
        // The truncating division above rounds toward zero, so sample 500 gives -524 / 1024 + 1 =
        // 1, the same frame as sample 1024. This step takes it back to frame 0 when
        // firstSampleOffset is 1024.
        if (static_cast<int64_t>(sample) < firstSampleOffset && pos != dataOff)
            pos -= bpf;
        info->first.filePos = ClampFilePos(pos);
    } else {
        info->first = {first.addr, 0, 0, 0};
    }
    // No bytes are ever requested for the second buffer, so ResetPlayPosition accepts only 0 as
    // its count.
    info->second = {first.addr, 0, 0, 0};
}

bool AtracContext::LookupAt3LowLevelParams() {
    // Kilobits per second for 1024-sample frames at 44100 Hz: 352800 is 8 * 44100, and the shift
    // divides by 1024 after adding almost half of it. 192 bytes give 67737, plus 511 is 68248,
    // shifted down to 66.
    bitrate = (bytesPerFrame * 352800u / 1000 + 511) >> 10;
    jointStereo = 0;
    for (const At3LowLevelParams &row : kAt3LowLevelParams) {
        if (row.bytesPerFrame == bytesPerFrame && row.channels == channels) {
            jointStereo = row.jointStereo;
            return true;
        }
    }
    ERROR_LOG(Me, "AT3 header map lacks entry for bpf: %i  channels: %i", bytesPerFrame, channels);
    CompatReport::SendMessage("AT3 header map lacks entry for bpf: %i  channels: %i", bytesPerFrame, channels);
    return false;
}

// The caller keeps skip + count within the decoded frame. Without a resampler, or when a guest
// output cannot hold the whole result, nothing is written, yet DecodeNextFrame still counts the
// samples as played.
void AtracContext::ConvertFrame(int16_t *output, uint32_t outputAddress, int skip, int count) {
    const uint32_t bytes = static_cast<uint32_t>(outputChannels) * count * 2;
    if (!swrCtx || !OutputFits(outputAddress, bytes))
        return;
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int sampleBytes = av_get_bytes_per_sample(format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int planes = planar ? frame->ch_layout.nb_channels : 1;
    // Planar audio has one plane per channel, so skipping moves each plane by single samples;
    // interleaved audio has one plane where a step covers all channels. Skipping 69 float samples
    // is 276 bytes per plane, or 552 in interleaved stereo.
    const int stride = planar ? sampleBytes : sampleBytes * frame->ch_layout.nb_channels;
    const uint8_t *in[AV_NUM_DATA_POINTERS] = {};
    for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; i++)
        in[i] = frame->extended_data[i] + static_cast<size_t>(skip) * stride;
    uint8_t *out = reinterpret_cast<uint8_t *>(output);
    const int converted = swr_convert(swrCtx, &out, count, in, count);
    ReportOutputWrite(outputAddress, bytes);
    if (converted < 0)
        ERROR_LOG(Me, "swr_convert: Error while converting %d", converted);
}

// Primes the decoder if needed, drops the codec delay, converts at most one frame, then moves the
// position and the ring and decides between going on, looping and finishing. A null output decodes
// and advances without writing. The early error returns leave remains and the guest block
// untouched.
uint32_t AtracContext::DecodeNextFrame(int16_t *output, uint32_t outputAddress, int *samples, int *finish,
                                       int *remains) {
    if (!dataBuf)
        return ATRAC_ERROR_NO_DATA;
    // In this state the context does not loop by itself, whatever loopNum says, so reaching the
    // end finishes the stream.
    const int loops = bufferState == ATRAC_STATUS_FOR_SCESAS ? 0 : loopNum;
    if (currentSample >= endSample && loops == 0) {
        *samples = 0;
        *finish = 1;
        return ATRAC_ERROR_ALL_DATA_DECODED;
    }
    const int spf = SamplesPerFrame();
    const int64_t delay = CodecDelay();
    const int64_t fso = firstSampleOffset;

    // endSample is itself still played, hence the + 1: from sample 0 to endSample 999 there are
    // 1000 samples.
    int maxSamples = endSample - currentSample + 1;
    // How far the position lies inside a codec frame. For ATRAC3 with firstSampleOffset 1024,
    // sample 0 gives 1093 mod 1024 = 69, so the first call yields 955 samples. The next one starts
    // at 69 + 955 + 1024 = 2048, on a frame boundary, and skips nothing.
    int skip = static_cast<int>(UMod(delay + currentSample + fso, spf));
    if (skip != 0) {
        maxSamples = spf - skip;
        if (streamHeaderSize == 0)
            AdvanceRing();
    }

    int n = 0;
    const bool atrac = codecType == ATRAC_CODEC_AT3 || codecType == ATRAC_CODEC_AT3PLUS;
    if (!failedDecode && atrac) {
        // Must come before the first packet is prepared, since priming uses the same packet and
        // frame.
        PrimeDecoderAt(currentSample);
        int result = 0;
        while (PreparePacketAt(-skip)) {
            const int skipBefore = skip;
            result = DecodeOnePacket();
            if (result == -1) {
                *samples = 0;
                *finish = 1;
                return ATRAC_ERROR_ALL_DATA_DECODED;
            }
            if (result == 1) {
                // Callers size their buffers for one frame of the codec.
                const int frameSamples = std::min(frame->nb_samples, spf);
                const int dropped = std::min(frameSamples, skip);
                skip -= dropped;
                n = std::min(frameSamples - dropped, maxSamples);
                // The whole frame fell into the part to skip, so it does not count as output; the
                // loop goes on with a smaller skip and thus a later position.
                if (dropped > 0 && n == 0)
                    result = 0;
                if (output && n > 0)
                    ConvertFrame(output, outputAddress, dropped, n);
            }
            // Without a frame and with nothing dropped the same packet would come round again.
            if (result == 1 || result == 2 || skip == skipBefore)
                break;
        }
        // Inside the file, a frame that is missing or cannot be decoded becomes silence of the
        // same length, so the playback position keeps moving.
        if (result != 1 && currentSample < endSample && FramePos(currentSample) < first.filesize) {
            n = std::min(maxSamples, spf);
            const uint32_t bytes = static_cast<uint32_t>(outputChannels) * n * 2;
            if (output && OutputFits(outputAddress, bytes)) {
                std::memset(output, 0, bytes);
                ReportOutputWrite(outputAddress, bytes);
            }
        }
    }

    *samples = n;
    currentSample += n;
    decodePos = static_cast<uint32_t>(currentSample / spf) * bytesPerFrame + firstSampleOffset;
    AdvanceRing();

    bool loopStep = true;
    bool atEnd = false;
    // Getting no samples is not the end while part of the file is still to be supplied.
    if (currentSample < endSample && (n > 0 || first.size < first.filesize)) {
        // Loop points count from the start of the encoded data, while currentSample leaves out the
        // codec delay and firstSampleOffset. For ATRAC3 with loopEndSample 11000 and
        // firstSampleOffset 1024, the jump comes once currentSample passes 9907.
        loopStep = static_cast<int64_t>(loopEndSample) - delay - fso < currentSample;
        if (!loopStep)
            *finish = 0;
    } else {
        atEnd = true;
    }
    if (loopStep) {
        if (loops == 0) {
            if (atEnd) {
                *finish = 1;
                // The last frame counts in full even if it was short: with n = 300 the position
                // still moves 1024 samples in ATRAC3.
                currentSample += spf - n;
            } else {
                *finish = 0;
            }
        } else {
            PrimeDecoderAt(static_cast<int>(loopStartSample - delay - fso));
            // A negative loopNum is never counted down, so such a loop repeats without end.
            if (loopNum > 0 && bufferState != ATRAC_STATUS_FOR_SCESAS)
                loopNum--;
            if (IsStreamed()) {
                // Subtracting firstSampleOffset cancels the one FramePos adds, so this is the same
                // refill position that ComputeWriteWindow computes.
                const uint32_t restart =
                    ClampFilePos(FramePos(static_cast<int64_t>(loopStartSample) - 2 * spf - delay - fso));
                // If the guest has already begun to refill from the loop start, fileoffset lies no
                // further past restart than the buffered bytes. It is then kept, so that data
                // already added is not asked for twice.
                if (first.fileoffset < restart || first.fileoffset - restart > streamValidBytes)
                    first.fileoffset = restart;
            }
            *finish = 0;
        }
    }

    *remains = FramesLeftInBuffer();
    WriteGuestBlock();
    return 0;
}

// The count is cut to the file and to the allocation, and a source that runs out of guest memory
// is copied as far as it goes.
void AtracContext::CopyIntoFile(uint32_t filePos, uint32_t source, uint32_t count) {
    const uint32_t held = std::min(first.filesize, dataBufSize);
    if (!dataBuf || filePos >= held)
        return;
    count = std::min(count, held - filePos);
    if (!IsValidGuestRange(source, count))
        count = GuestBytesLeftInView(source);
    if (count > 0)
        CopyFromGuest(dataBuf.get() + filePos, source, count);
}

// Data is taken from the place ComputeWriteWindow chose, so the guest must have written it there.
// A count of 0 is accepted and copies nothing.
uint32_t AtracContext::AddStreamData(uint32_t bytes) {
    uint32_t readPos = 0;
    ComputeWriteWindow(&readPos);
    if (bytes > first.writableBytes)
        return ATRAC_RESULT(Error, ATRAC_ERROR_ADD_DATA_IS_TOO_BIG, "too many bytes");
    if (bytes > 0) {
        // Moves back to the loop's refill position when the whole file has already been read;
        // otherwise the value stays as it was.
        first.fileoffset = readPos;
        const uint32_t count = std::min(first.filesize > readPos ? first.filesize - readPos : 0, bytes);
        if (!ignoreDataBuf)
            CopyIntoFile(readPos, first.addr + first.offset, count);
        first.fileoffset += count;
    }
    first.size += bytes;
    if (first.size >= first.filesize) {
        first.size = first.filesize;
        if (bufferState == ATRAC_STATUS_HALFWAY_BUFFER)
            bufferState = ATRAC_STATUS_ALL_DATA_LOADED;
        WriteGuestBlock();
    }
    first.offset += bytes;
    streamValidBytes += bytes;
    return 0;
}

// Both byte counts are checked before anything changes, so a rejected count leaves the context as
// it was. With all data loaded both limits are 0, and the guest must pass 0 for each.
uint32_t AtracContext::ResetPlayPosition(int sample, uint32_t bytesWrittenFirst, uint32_t bytesWrittenSecond) {
    AtracResetBufferInfo info;
    FillResetRecord(&info, sample);
    if (bytesWrittenFirst < info.first.minWriteBytes || bytesWrittenFirst > info.first.writableBytes)
        return ATRAC_RESULT(Error, ATRAC_ERROR_BAD_FIRST_RESET_SIZE, "first byte count not in valid range");
    if (bytesWrittenSecond < info.second.minWriteBytes || bytesWrittenSecond > info.second.writableBytes)
        return ATRAC_RESULT(Error, ATRAC_ERROR_BAD_SECOND_RESET_SIZE, "second byte count not in valid range");

    if (bufferState == ATRAC_STATUS_HALFWAY_BUFFER) {
        if (bytesWrittenFirst > 0) {
            if (!ignoreDataBuf)
                CopyIntoFile(first.size, first.addr + first.size, bytesWrittenFirst);
            first.fileoffset += bytesWrittenFirst;
            first.size += bytesWrittenFirst;
            first.offset += bytesWrittenFirst;
            if (first.size >= first.filesize) {
                first.size = first.filesize;
                bufferState = ATRAC_STATUS_ALL_DATA_LOADED;
            }
        }
    } else if (IsStreamed()) {
        if (info.first.filePos > first.filesize) {
            const uint32_t result = ATRAC_RESULT(Error, ATRAC_ERROR_BAD_FILE_POSITION, "invalid file position");
            return DeferSyscallResult(result, "reset play pos", 200);
        }
        first.fileoffset = info.first.filePos;
        if (!ignoreDataBuf)
            CopyIntoFile(first.fileoffset, first.addr, bytesWrittenFirst);
        first.fileoffset += bytesWrittenFirst;
        first.size = first.fileoffset;
        first.offset = bytesWrittenFirst;
        // The first frame written counts as already consumed. Three frames of 384 bytes leave 768
        // valid bytes and a read position of 384. The header is gone from the buffer, so the ring
        // covers all of it.
        streamValidBytes = bytesWrittenFirst > bytesPerFrame ? bytesWrittenFirst - bytesPerFrame : 0;
        streamHeaderSize = 0;
        streamReadPos = bytesPerFrame;
    }
    // Comes after the copy, because priming reads the new frames from the file data.
    PrimeDecoderAt(sample);
    WriteGuestBlock();
    return 0;
}

uint32_t AtracContext::SecondBufferFilePosition() const {
    if (bytesPerFrame == 0)
        return 0;
    // The first frame after the one with the loop end: for ATRAC3, loopEndSample 11000 gives 11000
    // / 1024 + 1 = 11 frames after dataOff.
    const int64_t pos = (static_cast<int64_t>(loopEndSample) / SamplesPerFrame() + 1) * bytesPerFrame + dataOff;
    return ClampFilePos(pos);
}

uint32_t AtracContext::SecondBufferBytesNeeded() const {
    const uint32_t pos = SecondBufferFilePosition();
    return first.filesize > pos ? first.filesize - pos : 0;
}

uint32_t AtracContext::SetSecondBuffer(uint32_t address, uint32_t size) {
    // Three frames are enough, or fewer when the trailer is shorter. The size is tested before the
    // state, so a small buffer gets the size error even where no second buffer is used.
    const uint32_t needed = std::min(SecondBufferBytesNeeded(), 3u * bytesPerFrame);
    if (size < needed)
        return ATRAC_RESULT(Error, ATRAC_ERROR_SIZE_TOO_SMALL, "too small");
    if (bufferState != ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER)
        return ATRAC_RESULT(Error, ATRAC_ERROR_SECOND_BUFFER_NOT_NEEDED, "not needed");
    second.addr = address;
    second.size = size;
    WriteGuestBlock();
    return 0;
}

void AtracContext::FeedSasStream(uint32_t source, int bytes) {
    // A negative count is treated as 0, as converting it to unsigned would make it enormous.
    const uint32_t b = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    const uint32_t left = first.filesize > first.fileoffset ? first.filesize - first.fileoffset : 0;
    const uint32_t count = std::min(left, b);
    CopyIntoFile(first.fileoffset, source, count);
    first.size += b;
    if (first.size >= first.filesize) {
        first.size = first.filesize;
        if (bufferState == ATRAC_STATUS_HALFWAY_BUFFER)
            bufferState = ATRAC_STATUS_ALL_DATA_LOADED;
    }
    first.fileoffset += count;
    WriteGuestBlock();
}

// codecType must be set before this call, since it selects the bitrate formula and the decoder.
// The parameters are checked before the context is changed.
uint32_t AtracContext::InitLowLevel(uint32_t paramsAddress) {
    if (!IsValidGuestRange(paramsAddress, 12))
        return ATRAC_RESULT(Error, ATRAC_ERROR_INVALID_BUFFER_ADDRESS, "invalid pointers");
    const uint32_t channelWord = ReadGuestU32(paramsAddress);
    const uint32_t outputWord = ReadGuestU32(paramsAddress + 4);
    const uint32_t bpfWord = ReadGuestU32(paramsAddress + 8);
    // Every frame position divides by the frame size, which the context holds in 16 bits.
    if (bpfWord == 0 || bpfWord > 0xFFFF)
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid bytes per frame: %d", static_cast<int>(bpfWord));
    channels = static_cast<uint16_t>(channelWord);
    outputChannels = static_cast<uint16_t>(outputWord);
    bytesPerFrame = static_cast<uint16_t>(bpfWord);
    bufferMaxSize = bytesPerFrame;
    first.writableBytes = bytesPerFrame;
    DropData();

    if (codecType == ATRAC_CODEC_AT3) {
        // A combination outside the table is only reported; set-up goes on with jointStereo 0.
        LookupAt3LowLevelParams();
    } else {
        jointStereo = 0;
        // ATRAC3plus frames hold 2048 samples, hence the shift by 11, and the result is rounded to
        // a multiple of 16: 376 bytes give 132652, shifted to 64, plus 8 is 72, masked to 64.
        bitrate = (((bytesPerFrame * 352800u / 1000) >> 11) + 8) & ~0xFu;
    }
    first.filesize = bytesPerFrame;
    dataOff = 0;
    first.size = 0;
    bufferState = ATRAC_STATUS_LOW_LEVEL;
    // One zeroed frame stands for the file, so that HasData is true; DecodeLowLevel reads its
    // input directly from guest memory. If the allocation fails, the size stays 0 to match.
    dataBuf.reset(new (std::nothrow) uint8_t[bytesPerFrame]());
    dataBufSize = dataBuf ? bytesPerFrame : 0;
    currentSample = 0;
    const int error = OpenDecoder();
    WriteGuestBlock();
    if (error != 0)
        return static_cast<uint32_t>(error);
    return ATRAC_RESULT(Info, 0, "%s %s audio", codecType == ATRAC_CODEC_AT3 ? "atrac3" : "atrac3+",
                        channels == 1 ? "mono" : "stereo");
}

// The reported byte counts do not depend on success: without a decoded frame they describe a full
// one, for ATRAC3 with two output channels 1024 * 2 * 2 = 4096 bytes, and the output is left as it
// was.
void AtracContext::DecodeLowLevel(uint32_t source, uint32_t output, uint32_t *bytesConsumed, uint32_t *bytesWritten) {
    int samples = SamplesPerFrame();
    if (!failedDecode && IsValidGuestRange(source, bytesPerFrame)) {
        PreparePacketFromPointer(GuestMemoryBase + source);
        if (DecodeOnePacket() == 1) {
            samples = std::min(frame->nb_samples, samples);
            if (IsValidGuestRange(output, static_cast<uint32_t>(samples) * outputChannels * 2))
                ConvertFrame(reinterpret_cast<int16_t *>(GuestMemoryBase + output), output, 0, samples);
        }
    }
    *bytesWritten = static_cast<uint32_t>(samples) * outputChannels * 2;
    *bytesConsumed = bytesPerFrame;
}

// Entry points of other modules

int AtracIdFromGuestContext(uint32_t contextAddress) {
    if (!IsValidGuestRange(contextAddress, kAtracContextBlockSize))
        return -1;
    // The context's ID is in the last word of the 256-byte block. It is read from guest memory and
    // returned even when no context has it, so callers must be ready for a failed lookup.
    const int id = static_cast<int>(ReadGuestU32(contextAddress + 252));
    // Switches the resampler to one output channel, so later decodes through this context produce
    // mono.
    if (AtracContext *context = LookupAtracContext(id))
        context->ConfigureResampler(1);
    return id;
}

// An unknown ID is ignored and still returns 0.
uint32_t AtracFeedSasStream(int atracId, uint32_t source, int bytes) {
    if (AtracContext *context = LookupAtracContext(atracId))
        context->FeedSasStream(source, bytes);
    return 0;
}

uint32_t AtracDecodeNextFrame(int atracId, int16_t *output, uint32_t outputAddress, int *samples, int *finish,
                              int *remainingFrames) {
    AtracContext *context = LookupAtracContext(atracId);
    // With an unknown ID, samples, finish and remainingFrames are not written.
    if (!context)
        return ATRAC_ERROR_BAD_ATRACID;
    return context->DecodeNextFrame(output, outputAddress, samples, finish, remainingFrames);
}
