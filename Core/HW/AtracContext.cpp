/*
 * Turns a guest buffer holding a RIFF or EA3 file into an opened ATRAC decoder. One of the two
 * parse calls must come first, as it fills in the codec, frame size, sample range and loops.
 * AttachData builds on those fields: it picks in-place or streamed buffering, allocates the host
 * buffer, and opens the libavcodec decoder and the resampler. DropData undoes that setup but keeps
 * the parsed fields. The state is mirrored into a block of guest memory, from which just the
 * buffer state and loop count are read back.
 */
#include "Core/HW/AtracContext.h"
#include "Core/HW/AtracLog.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace {

// The first character goes into the lowest byte, so a constant equals what Le32 reads from the
// same four bytes: "RIFF" becomes 0x46464952. The casts through uint8_t keep a negative char from
// spreading its sign bits.
constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr uint32_t kRiffMagic = FourCC('R', 'I', 'F', 'F');
constexpr uint32_t kWaveMagic = FourCC('W', 'A', 'V', 'E');
constexpr uint32_t kFmtChunk = FourCC('f', 'm', 't', ' ');
constexpr uint32_t kDataChunk = FourCC('d', 'a', 't', 'a');
constexpr uint32_t kSmplChunk = FourCC('s', 'm', 'p', 'l');
constexpr uint32_t kFactChunk = FourCC('f', 'a', 'c', 't');

constexpr uint16_t kFormatAtrac3 = 0x0270;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// The 10-byte ID3 tag header and the 96-byte EA3 header in front of the first frame.
constexpr uint32_t kEa3TagHeaderSize = 10;
constexpr uint32_t kEa3HeaderSize = 96;

// Also covers the reads made before any further bounds check: the form type at offset 8 and the
// first chunk header at 12 to 19.
constexpr uint32_t kRiffMinBuffer = 72;
constexpr uint32_t kSmplLoopOffset = 36;
constexpr uint32_t kSmplLoopSize = 24;

// Chunk fields can sit at any address, so memcpy is used instead of a load that would need
// alignment.
uint32_t Le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t Le16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void PutLe32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutLe16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// Filters the state byte that ReadBackGuestBlock takes from guest memory, where any value may have
// been written.
bool IsKnownAtracBufferState(uint8_t state) {
    switch (state) {
    case ATRAC_STATUS_NO_DATA:
    case ATRAC_STATUS_ALL_DATA_LOADED:
    case ATRAC_STATUS_HALFWAY_BUFFER:
    case ATRAC_STATUS_STREAMED_WITHOUT_LOOP:
    case ATRAC_STATUS_STREAMED_LOOP_FROM_END:
    case ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER:
    case ATRAC_STATUS_LOW_LEVEL:
    case ATRAC_STATUS_FOR_SCESAS:
        return true;
    default:
        return false;
    }
}

AtracContext::~AtracContext() {
    DropData();
    loops.clear();
    if (contextAddr != 0 && IsValidGuestAddress(contextAddr))
        KernelPartitionAllocator.Release(contextAddr);
}

// Wipes what an earlier header left in the context, so a second file does not inherit loops or an
// end sample. The -1 in endSample means "not given" and makes ParseRiffHeader work it out from the
// data size.
void AtracContext::ResetForHeader(uint32_t addr, uint32_t size) {
    first.size = size;
    first.addr = addr;
    codecType = ATRAC_CODEC_NONE;
    currentSample = 0;
    loopNum = 0;
    endSample = -1;
    loops.clear();
    loopStartSample = -1;
    loopEndSample = -1;
    decodePos = 0;
    streamReadPos = 0;
    channels = 2;
    firstSampleOffset = 0;
}

// Walks the buffer twice: first over whole RIFF forms until one is of type WAVE, then over that
// form's chunks until the data chunk. Chunks behind the data chunk are not looked at. The sample
// range is worked out last, because it needs fields from several chunks. After an error the fields
// read so far stay set.
uint32_t AtracContext::ParseRiffHeader(uint32_t addr, uint32_t size) {
    ResetForHeader(addr, size);
    if (size < kRiffMinBuffer)
        return ATRAC_RESULT(Error, ATRAC_ERROR_SIZE_TOO_SMALL, "buffer too small");
    // Everything read below lies within the mapping that holds the buffer's start.
    const uint64_t readable = GuestBytesLeftInView(addr);
    if (readable < kRiffMinBuffer)
        return ATRAC_RESULT(Error, ATRAC_ERROR_INVALID_BUFFER_ADDRESS, "invalid buffer address");
    const uint8_t *base = GuestMemoryBase + addr;
    if (Le32(base) != kRiffMagic)
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid RIFF header");

    // The WAVE form may follow other RIFF forms.
    uint64_t o = 8;
    // Here o points at a form type, with the form's size in the four bytes before it. If the first
    // form is not WAVE and has size 20, the next one starts at 8 + 20 = 28, needs 40 bytes in the
    // buffer, and puts o at 36.
    while (Le32(base + o) != kWaveMagic) {
        const uint32_t skip = Le32(base + o - 4);
        // The sum is 64 bits wide, so a huge size cannot wrap round to an offset already passed.
        // An odd size is followed by one pad byte.
        o += static_cast<uint64_t>(skip) + (skip & 1);
        if (size < o + 12 || readable < o + 12)
            return ATRAC_RESULT(Error, ATRAC_ERROR_SIZE_TOO_SMALL, "too small for WAVE chunk at %d", static_cast<int>(o));
        if (Le32(base + o) != kRiffMagic)
            return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "RIFF chunk did not contain WAVE");
        o += 8;
    }
    if (o != 8) {
        WARN_LOG(Me, "RIFF chunk at offset: %d", static_cast<int>(o + 4));
        CompatReport::SendMessage("RIFF chunk at offset: %d", static_cast<int>(o + 4));
    }

    // The size field does not count the magic and itself, hence the 8.
    first.filesize = Le32(base + o - 4) + 8;
    // The larger value wins, so a file size claimed too small does not stop the walk inside the
    // buffer.
    const uint64_t limit = std::max(first.filesize, size);

    bool haveFmt = false;
    bool haveData = false;
    uint32_t dataSize = 0;
    uint32_t loopAdjust = 0;
    // From here p points at a chunk's contents, with its tag at p - 8 and its size at p - 4. For a
    // plain file the first p is 20.
    uint64_t p = o + 12;
    while (p <= limit && !haveData) {
        // The chunk header ends at p, so this is enough to read it. Leaving the loop is not an
        // error in itself; the checks after it decide whether a codec and data were found.
        if (p > readable)
            break;
        const uint32_t tag = Le32(base + p - 8);
        uint32_t chunkSize = Le32(base + p - 4);
        if (chunkSize & 1) {
            if (CompatReport::IsFirstReport("oddchunk")) {
                WARN_LOG(Me, "RIFF chunk had uneven size");
                CompatReport::SendMessage("RIFF chunk had uneven size");
            }
        }
        // A size of 5 takes up 6 bytes. The 64-bit type lets 0xFFFFFFFF round up without becoming
        // 0.
        const uint64_t chunk = static_cast<uint64_t>(chunkSize) + (chunkSize & 1);
        // The loop condition guarantees p <= limit, so the subtraction cannot wrap.
        if (limit - p < chunk)
            break;
        // A chunk whose fields run off the end of guest memory ends the walk like one that runs
        // past the file.
        const bool fieldsRead = tag == kFmtChunk || tag == kSmplChunk || tag == kFactChunk;
        // At least 4 bytes are demanded because the fact branch reads its first field whatever the
        // chunk size. A data chunk is exempt, as only its position and size are used here.
        if (fieldsRead && p + std::max<uint64_t>(chunk, 4) > readable)
            break;
        const uint8_t *at = base + p;
        const int shownSize = static_cast<int>(chunk);

        if (tag == kFmtChunk) {
            if (haveFmt)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "multiple fmt definitions");
            haveFmt = true;
            // The furthest field read below ends at byte 28, so 32 bytes cover them all.
            if (chunk < 32 || (Le16(at) == kFormatExtensible && chunk < 52))
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "fmt definition too small (%d)", shownSize);
            const uint16_t format = Le16(at);
            if (format == kFormatAtrac3)
                codecType = ATRAC_CODEC_AT3;
            else if (format == kFormatExtensible)
                codecType = ATRAC_CODEC_AT3PLUS;
            else
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid fmt magic: %04x", format);
            channels = Le16(at + 2);
            if (channels != 1 && channels != 2)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid channel count: %d", channels);
            const uint32_t rate = Le32(at + 4);
            if (rate != 44100)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "unsupported sample rate: %d", static_cast<int>(rate));
            bitrate = Le32(at + 8) * 8;
            bytesPerFrame = Le16(at + 12);
            if (bytesPerFrame == 0)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid bytes per frame: %d", bytesPerFrame);
            if (codecType == ATRAC_CODEC_AT3)
                jointStereo = Le32(at + 24);
        } else if (tag == kDataChunk) {
            haveData = true;
            // Counted from the start of the guest buffer, so any forms skipped before WAVE are
            // included.
            dataOff = static_cast<uint32_t>(p);
            dataSize = static_cast<uint32_t>(chunk);
            // The file size grows to take in the whole data chunk: with 1000 claimed and 2000
            // bytes of data at offset 100, it becomes 2100.
            if (first.filesize < p + chunk) {
                WARN_LOG(Me, "Atrac data chunk extends beyond riff chunk");
                CompatReport::SendMessage("Atrac data chunk extends beyond riff chunk");
                first.filesize = static_cast<uint32_t>(p + chunk);
            }
        } else if (tag == kSmplChunk) {
            if (chunk < 32)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "smpl chunk too small (%d)", shownSize);
            uint32_t count = Le32(at + 28);
            if (count != 0 && chunk < 56)
                return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "smpl chunk too small for loop (%d)", shownSize);
            // Only loops that lie whole inside the chunk are taken.
            if (count != 0)
                count = static_cast<uint32_t>(std::min<uint64_t>(count, (chunk - kSmplLoopOffset) / kSmplLoopSize));
            // A 56-byte chunk that claims one loop yields (56 - 36) / 24 = 0 entries and counts as
            // having no loops; 84 bytes have room for two.
            loops.assign(count, AtracLoopPoint{});
            for (uint32_t i = 0; i < count; i++) {
                const uint8_t *entry = at + kSmplLoopOffset + kSmplLoopSize * i;
                AtracLoopPoint &loop = loops[i];
                loop.cuePointID = static_cast<int32_t>(Le32(entry));
                loop.type = static_cast<int32_t>(Le32(entry + 4));
                loop.startSample = static_cast<int32_t>(Le32(entry + 8));
                loop.endSample = static_cast<int32_t>(Le32(entry + 12));
                loop.fraction = static_cast<int32_t>(Le32(entry + 16));
                loop.playCount = static_cast<int32_t>(Le32(entry + 20));
                // Equal start and end are refused too, and one bad entry fails the whole parse.
                if (loop.startSample >= loop.endSample)
                    return ATRAC_RESULT(Error, ATRAC_ERROR_BAD_CODEC_PARAMS, "loop starts after it ends");
            }
        } else if (tag == kFactChunk) {
            // A count of zero or below is replaced after the walk. The two later fields are
            // optional and are read only if the chunk is long enough.
            endSample = static_cast<int32_t>(Le32(at));
            if (chunk > 7)
                firstSampleOffset = Le32(at + 4);
            // An unsigned difference that may stand for a negative shift. With 2048 and 1024 the
            // loop moves 1024 samples later; with the values swapped, the wrapped result moves it
            // 1024 earlier when added.
            if (chunk > 11)
                loopAdjust = firstSampleOffset - Le32(at + 8);
        }
        // The extra 8 steps over the next chunk's header, so p lands on contents again.
        p += chunk + 8;
    }

    if (codecType == ATRAC_CODEC_NONE)
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "could not detect codec");
    if (!haveData)
        return ATRAC_RESULT(Error, ATRAC_ERROR_SIZE_TOO_SMALL, "no data chunk");

    const uint32_t delay = static_cast<uint32_t>(CodecDelay());
    if (!loops.empty()) {
        // Only the first entry sets the active bounds; the others just stay in the list. Unsigned
        // sums make a wrapped loopAdjust work and avoid signed overflow.
        loopStartSample = static_cast<int32_t>(static_cast<uint32_t>(loops[0].startSample) + delay + loopAdjust);
        loopEndSample = static_cast<int32_t>(static_cast<uint32_t>(loops[0].endSample) + delay + loopAdjust);
    } else {
        loopStartSample = -1;
        loopEndSample = -1;
    }

    if (endSample <= 0 && bytesPerFrame != 0) {
        // The division drops an incomplete last frame. The delay and the offset are taken off
        // because they are not part of the playable length.
        const uint32_t frames = dataSize / bytesPerFrame;
        endSample = static_cast<int32_t>(frames * static_cast<uint32_t>(SamplesPerFrame()) - delay - firstSampleOffset);
    }
    // Turns the sample count into the index of the last sample: 1000 becomes 999.
    endSample = static_cast<int32_t>(static_cast<uint32_t>(endSample) - 1);

    // The loop bounds already contain the delay, so the end must be put on the same scale before
    // comparing. A loop that ends exactly on the last sample passes.
    const int64_t lastSample =
        static_cast<int64_t>(delay) + endSample + static_cast<int32_t>(firstSampleOffset);
    if (loopEndSample != -1 && lastSample < loopEndSample)
        return ATRAC_RESULT(Error, ATRAC_ERROR_BAD_CODEC_PARAMS, "loop after end of data");
    return 0;
}

// The file size comes from the caller, not from the header. No loops are read, so loopEndSample
// stays -1 and AttachData cannot choose a looping state.
uint32_t AtracContext::ParseEa3Header(uint32_t addr, uint32_t size, uint32_t filesize) {
    ResetForHeader(addr, size);
    first.filesize = filesize;
    if (size < kEa3TagHeaderSize)
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_SIZE_TOO_SMALL, "buffer too small");
    if (!IsValidGuestRange(addr, kEa3TagHeaderSize))
        return ATRAC_RESULT(Error, ATRAC_ERROR_INVALID_BUFFER_ADDRESS, "invalid buffer address");
    const uint8_t *tag = GuestMemoryBase + addr;
    if (std::memcmp(tag, "ea3", 3) != 0)
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_INVALID_DATA, "invalid ea3 magic bytes");

    // The tag size is an ID3 "synchsafe" number: seven bits per byte.
    const uint32_t tagSize =
        (tag[6] & 0x7Fu) << 21 | (tag[7] & 0x7Fu) << 14 | (tag[8] & 0x7Fu) << 7 | (tag[9] & 0x7Fu);
    // The whole EA3 header must be there, not only the fields read from it.
    const uint32_t headerEnd = tagSize + kEa3TagHeaderSize + kEa3HeaderSize;
    // Tag bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the header ends at 257 + 10 + 96 = 363. The
    // tag size stays below 2^28, so the sum cannot wrap.
    if (size < headerEnd)
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_SIZE_TOO_SMALL, "truncated before id3 end");
    if (!IsValidGuestRange(addr, headerEnd))
        return ATRAC_RESULT(Error, ATRAC_ERROR_INVALID_BUFFER_ADDRESS, "invalid buffer address");

    const uint8_t *header = tag + kEa3TagHeaderSize + tagSize;
    if (std::memcmp(header, "EA3", 3) != 0)
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_INVALID_DATA, "invalid EA3 magic bytes");
    // The index has three bits, so it stays inside the eight entries. A zero rate is not refused;
    // it just makes the bitrate 0.
    static const uint32_t kRates[8] = {32000, 44100, 48000, 88200, 96000, 0, 0, 0};
    const uint8_t codecByte = header[0x20];
    const uint32_t params = static_cast<uint32_t>(header[0x21]) << 16 | header[0x22] << 8 | header[0x23];
    const uint32_t rate = kRates[(params >> 13) & 7];

    switch (codecByte) {
    case 0:
        codecType = ATRAC_CODEC_AT3;
        channels = 2;
        jointStereo = (params >> 17) & 1;
        // The low ten bits count units of 8 bytes: 48 means 384 bytes per frame. The largest
        // result, 8184, fits in 16 bits.
        bytesPerFrame = static_cast<uint16_t>((params & 0x3FF) * 8);
        if (bytesPerFrame == 0)
            return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_INVALID_DATA, "invalid bytes per frame: %d", bytesPerFrame);
        // Bits per frame times the rate, divided by 1024 samples per frame: 44100 * 384 * 8 / 1024
        // = 132300.
        bitrate = (rate * bytesPerFrame * 8) >> 10;
        break;
    case 1:
        codecType = ATRAC_CODEC_AT3PLUS;
        // Three bits allow values other than 1 and 2; OpenDecoder turns those away.
        channels = static_cast<uint16_t>((params >> 10) & 7);
        // The field holds the unit count less one, so the size runs from 8 to 8192 and needs no
        // zero check, unlike the case above. The shift by 11 below stands for 2048 samples per
        // frame.
        bytesPerFrame = static_cast<uint16_t>(((params & 0x3FF) + 1) * 8);
        bitrate = (rate * bytesPerFrame * 8) >> 11;
        break;
    case 3:
    case 4:
    case 5:
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_INVALID_DATA, "unsupported codec type %d", codecByte);
    default:
        return ATRAC_RESULT(Error, ATRAC_ERROR_AA3_INVALID_DATA, "invalid codec type %d", codecByte);
    }

    dataOff = headerEnd;
    firstSampleOffset = 0;
    const uint32_t frames = (filesize - dataOff) / bytesPerFrame;
    endSample = static_cast<int32_t>(frames * static_cast<uint32_t>(SamplesPerFrame()) - 1);
    return 0;
}

// Takes the guest buffer for a file whose header has been parsed, and returns successCode or an
// error through ATRAC_RESULT. A failure found before the decoder is opened sets the state to
// ATRAC_STATUS_NO_DATA and writes it to the guest block, so the guest sees it too.
uint32_t AtracContext::AttachData(uint32_t buffer, uint32_t readSize, uint32_t bufferSize, uint32_t successCode) {
    const uint32_t filesize = first.filesize;
    readSize = std::min(readSize, filesize);
    first.addr = buffer;
    bufferMaxSize = bufferSize;
    first.size = readSize;
    first.offset = readSize;
    first.fileoffset = readSize;

    // Has to run before the state is chosen, since it resets bufferState and ignoreDataBuf.
    DropData();

    if (bufferSize < filesize) {
        const int64_t lastSample =
            static_cast<int64_t>(CodecDelay()) + static_cast<int32_t>(firstSampleOffset) + endSample;
        // Without a loop loopEndSample is -1. Otherwise the state depends on whether samples
        // remain after the loop: with a last sample of 5000, a loop end of 5000 gives
        // LOOP_FROM_END and 4000 gives LOOP_WITH_TRAILER.
        if (loopEndSample <= 0)
            bufferState = ATRAC_STATUS_STREAMED_WITHOUT_LOOP;
        else if (loopEndSample == lastSample)
            bufferState = ATRAC_STATUS_STREAMED_LOOP_FROM_END;
        else
            bufferState = ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER;
    } else {
        // The buffer can hold the whole file, so what matters is whether all of it has arrived
        // yet.
        bufferState = readSize < filesize ? ATRAC_STATUS_HALFWAY_BUFFER : ATRAC_STATUS_ALL_DATA_LOADED;
    }

    if (codecType != ATRAC_CODEC_AT3 && codecType != ATRAC_CODEC_AT3PLUS) {
        bufferState = ATRAC_STATUS_NO_DATA;
        WriteGuestBlock();
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "unexpected codec type in set data");
    }
    // Frame positions divide by the frame size.
    if (bytesPerFrame == 0) {
        bufferState = ATRAC_STATUS_NO_DATA;
        WriteGuestBlock();
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "invalid bytes per frame in set data");
    }

    if (bufferState == ATRAC_STATUS_ALL_DATA_LOADED || bufferState == ATRAC_STATUS_HALFWAY_BUFFER) {
        // The whole file fits in the guest buffer: frames are read where the guest put them.
        ignoreDataBuf = true;
    } else {
        streamHeaderSize = dataOff;
        // Reading starts one frame into the data, and that frame is not counted as valid. With
        // dataOff 100, frames of 384 bytes and 10000 bytes read, 9516 are valid and the position
        // is 484.
        streamValidBytes = readSize - dataOff - bytesPerFrame;
        streamReadPos = dataOff + bytesPerFrame;
    }

    // A header may claim any file size. Frames read in place need no host copy beyond the guest
    // buffer; a streamed file cannot be larger than guest memory can pass through.
    const uint32_t cap = ignoreDataBuf ? GuestBytesLeftInView(buffer) : GuestRamSize;
    // The minimum of 1 keeps the allocation from being empty when the file size or the cap is 0.
    dataBufSize = std::max<uint32_t>(1, std::min(filesize, cap));
    // The buffer starts zero-filled, and nothrow turns a failed allocation into the null handled
    // below instead of an exception.
    dataBuf.reset(new (std::nothrow) uint8_t[dataBufSize]());
    if (!dataBuf) {
        bufferState = ATRAC_STATUS_NO_DATA;
        WriteGuestBlock();
        return ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "cannot hold a file of %u bytes", filesize);
    }
    if (!ignoreDataBuf) {
        // Bounded by the host buffer and the guest buffer, then cut to the mapped part if the
        // guest range runs past it.
        uint32_t copy = std::min(dataBufSize, bufferSize);
        if (!IsValidGuestRange(buffer, copy))
            copy = GuestBytesLeftInView(buffer);
        if (copy > 0)
            CopyFromGuest(dataBuf.get(), buffer, copy);
    }

    const int error = OpenDecoder();
    // Written before the result is checked, so the guest block is up to date whether or not the
    // decoder opened.
    WriteGuestBlock();
    if (error != 0)
        return static_cast<uint32_t>(error);
    return ATRAC_RESULT(Info, successCode, "%s %s audio", codecType == ATRAC_CODEC_AT3 ? "atrac3" : "atrac3+",
                        channels == 1 ? "mono" : "stereo");
}

// The FFmpeg free calls accept null and set the pointer to null, so this can run on a context that
// never opened a decoder, or twice in a row.
void AtracContext::DropData() {
    avcodec_free_context(&codecCtx);
    swr_free(&swrCtx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    dataBuf.reset();
    dataBufSize = 0;
    ignoreDataBuf = false;
    failedDecode = false;
    bufferState = ATRAC_STATUS_NO_DATA;
}

// Extradata, channel layout and block alignment must be in place before avcodec_open2, which reads
// them while setting up the decoder.
int AtracContext::OpenDecoder() {
    InitFFmpeg();
    if (codecType != ATRAC_CODEC_AT3 && codecType != ATRAC_CODEC_AT3PLUS)
        return static_cast<int>(ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "unknown codec type in set context"));

    const AVCodec *codec = avcodec_find_decoder(codecType == ATRAC_CODEC_AT3 ? AV_CODEC_ID_ATRAC3 : AV_CODEC_ID_ATRAC3P);
    avcodec_free_context(&codecCtx);
    codecCtx = avcodec_alloc_context3(codec);
    if (!codecCtx)
        return static_cast<int>(ATRAC_RESULT(Error, ATRAC_ERROR_BAD_CODEC_PARAMS, "failed to open decoder %d", -1));

    if (codecType == ATRAC_CODEC_AT3) {
        // The 14 bytes that follow the format record of an ATRAC3 WAVE file.
        uint8_t *extra = static_cast<uint8_t *>(av_mallocz(14 + AV_INPUT_BUFFER_PADDING_SIZE));
        // The codec context takes ownership and frees the block along with itself, which is why it
        // comes from av_mallocz. The zeroed padding is there because libavcodec may read past the
        // end of its input.
        if (extra) {
            extra[0] = 1;
            extra[3] = static_cast<uint8_t>(channels << 3);
            extra[6] = static_cast<uint8_t>(jointStereo);
            extra[8] = static_cast<uint8_t>(jointStereo);
            extra[10] = 1;
            codecCtx->extradata = extra;
            codecCtx->extradata_size = 14;
        }
    }

    if (channels != 1 && channels != 2)
        return static_cast<int>(ATRAC_RESULT(Error, ATRAC_ERROR_API_FAIL, "unknown channel layout in set context"));
    ffmpeg_layer::SetChannels(codecCtx, channels);
    if (codecCtx->block_align == 0)
        codecCtx->block_align = bytesPerFrame;
    codecCtx->sample_rate = 44100;
    // This is just a request: the decoder may deliver another format. The resampler is therefore
    // set up after the open, from the sample_fmt the decoder settled on.
    codecCtx->request_sample_fmt = AV_SAMPLE_FMT_S16;

    const int opened = avcodec_open2(codecCtx, codec, nullptr);
    if (opened < 0)
        return static_cast<int>(ATRAC_RESULT(Error, ATRAC_ERROR_BAD_CODEC_PARAMS, "failed to open decoder %d", opened));

    if (ConfigureResampler(outputChannels) < 0)
        return static_cast<int>(ATRAC_RESULT(Error, -1, "failed to set the output mode"));

    av_frame_free(&frame);
    av_packet_free(&packet);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    decodePos = 0;
    return 0;
}

// Returns 0 on success and -1 on failure. An existing resampler is kept if the channel count is
// unchanged; otherwise it is freed and rebuilt.
int AtracContext::ConfigureResampler(int wanted) {
    if (swrCtx && wanted == outputChannels)
        return 0;
    // Stored even when no decoder is open and the call fails, so the next OpenDecoder uses the
    // wanted count.
    outputChannels = static_cast<uint16_t>(wanted);
    swr_free(&swrCtx);
    if (!codecCtx)
        return -1;
    AVChannelLayout outLayout;
    AVChannelLayout inLayout;
    av_channel_layout_default(&outLayout, wanted);
    av_channel_layout_default(&inLayout, channels);
    // Input and output share one rate, so only the sample format and the channel count are
    // converted.
    const int rate = codecCtx->sample_rate;
    if (swr_alloc_set_opts2(&swrCtx, &outLayout, AV_SAMPLE_FMT_S16, rate, &inLayout, codecCtx->sample_fmt, rate, 0,
                            nullptr) < 0 ||
        !swrCtx) {
        ERROR_LOG(Me, "swr_alloc_set_opts: Could not allocate resampler context");
        swr_free(&swrCtx);
        return -1;
    }
    if (swr_init(swrCtx) < 0) {
        ERROR_LOG(Me, "swr_init: Failed to initialize the resampling context");
        swr_free(&swrCtx);
        return -1;
    }
    return 0;
}

// Fills fixed offsets and leaves the other bytes of the block alone. The caller must make sure
// that kAtracContextBlockSize bytes can be written.
void AtracContext::MirrorToGuestBlock(uint8_t *block) const {
    const uint32_t delay = static_cast<uint32_t>(CodecDelay());
    PutLe32(block + 128, decodePos);
    PutLe32(block + 132, static_cast<uint32_t>(endSample) + delay + firstSampleOffset);
    // The guest sees 0 where the host keeps -1 for "no loop".
    PutLe32(block + 136, loopStartSample < 0 ? 0 : static_cast<uint32_t>(loopStartSample));
    PutLe32(block + 140, loopEndSample < 0 ? 0 : static_cast<uint32_t>(loopEndSample));
    PutLe32(block + 144, firstSampleOffset != 0 ? firstSampleOffset + delay : static_cast<uint32_t>(SamplesPerFrame()));
    block[149] = bufferState;
    block[151] = static_cast<uint8_t>(channels);
    PutLe16(block + 152, bytesPerFrame);
    PutLe16(block + 154, static_cast<uint16_t>(codecType));
    PutLe32(block + 156, dataOff);
    PutLe32(block + 160, first.fileoffset);
    PutLe32(block + 164, first.filesize);
    PutLe32(block + 168, static_cast<uint32_t>(loopNum));
    PutLe32(block + 172, first.size - dataOff);
    PutLe32(block + 184, first.addr);
    PutLe32(block + 188, second.addr);
    PutLe32(block + 192, bufferMaxSize);
    PutLe32(block + 196, second.size);
    PutLe32(block + 252, static_cast<uint32_t>(atracID));
}

void AtracContext::WriteGuestBlock() const {
    if (contextAddr != 0 && IsValidGuestRange(contextAddr, kAtracContextBlockSize))
        MirrorToGuestBlock(GuestMemoryBase + contextAddr);
}

// Takes over changes the guest made to its block. An unknown state byte leaves bufferState as it
// was, while the loop count is accepted with any value. Without a valid block nothing changes.
void AtracContext::ReadBackGuestBlock() {
    if (contextAddr == 0 || !IsValidGuestRange(contextAddr, kAtracContextBlockSize))
        return;
    const uint8_t *block = GuestMemoryBase + contextAddr;
    if (IsKnownAtracBufferState(block[149]))
        bufferState = block[149];
    loopNum = static_cast<int32_t>(Le32(block + 168));
}
