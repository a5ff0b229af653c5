/*
 * Turns appended stream bytes into queued audio payload, then cuts that queue into frames.
 * AddStreamData fills the tail of buffer_, Demux scans it for start codes and pushes matching
 * payloads into audioQueue_, and the two frame methods peek at the front of that queue. The small
 * readers share parsePos_ and move it as they go, so the order of reads in ReadPesHeader is the
 * order of bytes in the packet. Demux ends by moving the unparsed tail to the front of buffer_,
 * which puts parsePos_ back to 0.
 */
#include "Core/HW/MpegDemux.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kPackHeader = 0x1BA;
constexpr int kSystemHeader = 0x1BB;
constexpr int kPrivateStream1 = 0x1BD;
constexpr int kPaddingStream = 0x1BE;
constexpr int kPrivateStream2 = 0x1BF;

// Frame size including the 8-byte header; OR, not addition, as the hardware packs it.
int AudioFrameSize(int code1, int code2) {
    // The two parts share bits 8 and 9: codes 1 and 0x20 give (256 | 256) + 16 = 272, where adding
    // would give 528.
    return (((code1 & 3) << 8) | (code2 * 8)) + 16;
}

bool IsAudioFrameHeader(const uint8_t *bytes) {
    return bytes[0] == 0x0F && bytes[1] == 0xD0;
}

}  // namespace

// Members are initialised in declaration order, so length_ must stay declared ahead of buffer_ and
// audioQueue_, which take their size from it.
PsmfStreamDemuxer::PsmfStreamDemuxer(int length, int startPosition)
    : parsePos_(std::max(startPosition, 0)), length_(std::max(length, 0)), buffer_(length_), audioQueue_(length_) {}

bool PsmfStreamDemuxer::AddStreamData(const uint8_t *bytes, int count) {
    if (count < 0 || readSize_ + count > length_)
        return false;
    if (count > 0)
        memcpy(buffer_.data() + readSize_, bytes, count);
    readSize_ += count;
    return true;
}

// Joins 3 + 15 + 15 bits and drops the marker bit that ends each group. Bytes 21 00 05 BF 21 give
// (2 << 15) + 24464 = 90000, one second at 90 kHz.
int64_t PsmfStreamDemuxer::ReadPts(const uint8_t *b) {
    return ((int64_t)(b[0] & 0x0E) << 29) | ((int64_t)((((b[1] << 8) | b[2]) >> 1)) << 15) |
           (((b[3] << 8) | b[4]) >> 1);
}

// Reads past the bytes held give 0 and do not move.
int PsmfStreamDemuxer::ReadByte() {
    if (parsePos_ < 0 || parsePos_ >= readSize_)
        return 0;
    return buffer_[parsePos_++];
}

// Stops at the end of the bytes held and ignores a negative count, so a bad length cannot move the
// position backwards.
void PsmfStreamDemuxer::Skip(int count) {
    if (count > 0)
        parsePos_ = std::min(parsePos_ + count, std::max(readSize_, parsePos_));
}

// Takes the first byte as an argument because ReadPesHeader may already have consumed it to find
// out which header form it has.
int64_t PsmfStreamDemuxer::ReadPtsAt(int firstByte) {
    uint8_t b[5] = {(uint8_t)firstByte};
    for (int i = 1; i < 5; i++)
        b[i] = (uint8_t)ReadByte();
    return ReadPts(b);
}

// Returns what is left of length after the header, which is the payload size, and leaves parsePos_
// on the first payload byte. header.channel changes only for private stream 1.
int PsmfStreamDemuxer::ReadPesHeader(PesHeader &header, int length, int code) {
    int c = 0;
    // Skips 0xFF stuffing; c ends up as the first byte that carries meaning.
    while (length > 0) {
        c = ReadByte();
        length--;
        if (c != 0xFF)
            break;
    }
    // Top bits 01 mark a two-byte buffer size field, so the byte that selects the header form
    // comes after it.
    if ((c & 0xC0) == 0x40) {
        Skip(1);
        c = ReadByte();
        length -= 2;
    }
    header.pts = header.dts = 0;
    // MPEG-1 form: c itself holds the top PTS bits and is already counted, hence 4 and not 5.
    if ((c & 0xE0) == 0x20) {
        header.pts = header.dts = ReadPtsAt(c);
        length -= 4;
        if (c & 0x10) {
            header.dts = ReadPtsAt(ReadByte());
            length -= 5;
        }
    } else if ((c & 0xC0) == 0x80) {
        int flags = ReadByte();
        int h = ReadByte();
        // MPEG-2 form: the whole optional area of h bytes leaves the payload count at once. From
        // here h tracks only how much of that area is still unread.
        length -= 2 + h;
        if (flags & 0x80) {
            header.pts = header.dts = ReadPtsAt(ReadByte());
            h -= 5;
            if (flags & 0x40) {
                header.dts = ReadPtsAt(ReadByte());
                h -= 5;
            }
        }
        // Flags that promise more fields when no header bytes remain are ignored, or payload bytes
        // would be read as header.
        if ((flags & 0x3F) != 0 && h == 0)
            flags = 0;
        if (flags & 0x01) {
            // The masks turn flag bits into sizes: with all three fields present, 0x0B + 0x09 = 11
            // + 9 = 20 = 16 + 2 + 2.
            int e = ReadByte();
            // Private data (16 bytes), packet sequence counter (2) and P-STD buffer (2).
            int skip = ((e >> 4) & 0x0B) + (((e >> 4) & 0x0B) & 0x09);
            // A pack header field, or fields larger than the space left, ends extension parsing;
            // the remaining h bytes are skipped below.
            if ((e & 0x40) || skip > h - 1) {
                e = 0;
                skip = 0;
            }
            Skip(skip);
            h -= 1 + skip;
            if (e & 0x01) {
                int e2 = ReadByte();
                h -= 1;
                if ((e2 & 0x7F) != 0) {
                    int id = ReadByte();
                    h -= 1;
                    // The widened code no longer equals kPrivateStream1, so the channel bytes
                    // below are not read for such a packet.
                    if ((id & 0x80) == 0)
                        code = ((code & 0xFF) << 8) | id;
                }
            }
        }
        if (h > 0)
            Skip(h);
    }
    if (code == kPrivateStream1) {
        header.channel = ReadByte();
        Skip(3);
        length -= 4;
        if (header.channel >= 0xB0 && header.channel <= 0xBF) {
            Skip(1);
            length -= 1;
        }
    }
    return length;
}

bool PsmfStreamDemuxer::PacketAvailable(int packetStart, int *packetLength) {
    // parsePos_ stands on the 16-bit length here, and it is not moved: the caller steps over the
    // two bytes itself.
    if (parsePos_ + 2 > readSize_)
        return false;
    int length = (buffer_[parsePos_] << 8) | buffer_[parsePos_ + 1];
    *packetLength = length;
    if (parsePos_ + 2 + length <= readSize_)
        return true;
    // A packet larger than the whole buffer can never complete: it is taken cut at the bytes held.
    return parsePos_ + 2 + length - packetStart > length_;
}

void PsmfStreamDemuxer::Demux(int channel) {
    if (channel >= 0)
        audioChannel_ = channel;
    while (parsePos_ < length_ && readSize_ - parsePos_ >= kMinParseBytes) {
        // Starting from 0xFF keeps a match from appearing before four real bytes have been shifted
        // in.
        uint32_t code = 0xFF;
        bool found = false;
        while (parsePos_ < readSize_) {
            code = (code << 8) | buffer_[parsePos_++];
            if ((code & 0xFFFFFF00) == 0x100) {
                found = true;
                break;
            }
        }
        if (!found) {
            // Keep the tail: a start code may continue in the next bytes added.
            parsePos_ = std::max(readSize_ - 3, 0);
            break;
        }
        // Remembers the first byte of the start code, so an incomplete unit can be parsed again
        // from its beginning.
        int codeStart = parsePos_ - 4;
        int packetLength = 0;
        bool waitForMore = false;
        if (code == kPackHeader || code == kSystemHeader) {
            // Fixed sizes after the start code; further header bytes are passed over by the next
            // start code search.
            int size = code == kPackHeader ? 10 : 14;
            if (parsePos_ + size > readSize_)
                waitForMore = true;
            else
                parsePos_ += size;
        } else if (code == kPrivateStream1) {
            if (!PacketAvailable(codeStart, &packetLength)) {
                waitForMore = true;
            } else {
                parsePos_ += 2;
                PesHeader header;
                // Preset so that a packet whose header names no channel counts as the current one.
                header.channel = audioChannel_;
                int payload = ReadPesHeader(header, packetLength, (int)code);
                // A packet cut at the buffer's end has fewer bytes held than its length says.
                payload = std::min(payload, readSize_ - parsePos_);
                // With no channel chosen, the first packet's channel is adopted and later packets
                // must match it.
                if (header.channel == audioChannel_ || audioChannel_ < 0) {
                    audioQueue_.Push(buffer_.data() + parsePos_, payload, header.pts);
                    audioChannel_ = header.channel;
                }
                if (payload > 0)
                    parsePos_ += payload;
            }
        } else if (code == kPaddingStream || code == kPrivateStream2 || (code >= 0x1E0 && code <= 0x1EF)) {
            if (!PacketAvailable(codeStart, &packetLength))
                waitForMore = true;
            else
                parsePos_ = std::min(parsePos_ + 2 + packetLength, readSize_);
        }
        if (waitForMore) {
            parsePos_ = codeStart;
            break;
        }
    }
    if (parsePos_ < readSize_) {
        int start = std::max(parsePos_, 0);
        // The regions can overlap, so memmove is required. AddStreamData then appends right behind
        // the kept tail.
        memmove(buffer_.data(), buffer_.data() + start, readSize_ - start);
        readSize_ -= start;
    } else {
        readSize_ = 0;
    }
    parsePos_ = 0;
}

// Peeks first and pops later, so an incomplete frame stays queued until Demux adds the rest.
int PsmfStreamDemuxer::NextAudioFrame(const uint8_t **frame, int *code1, int *code2, int64_t *timestamp) {
    int got = audioQueue_.PeekFront(audioFrame_, kAudioFrameBufferSize);
    if (got < 8 || !IsAudioFrameHeader(audioFrame_))
        return 0;
    int frameSize = AudioFrameSize(audioFrame_[2], audioFrame_[3]);
    if (frameSize > got)
        return 0;
    if (code1)
        *code1 = audioFrame_[2];
    if (code2)
        *code2 = audioFrame_[3];
    int next = -1;
    // The next header is expected right behind this frame; if it is not there, the search restarts
    // after the current 8-byte header. With size 752 and a header at 752, 752 bytes are popped and
    // 744 returned.
    if (frameSize < got - 1 && IsAudioFrameHeader(audioFrame_ + frameSize)) {
        next = frameSize;
    } else {
        for (int i = 8; i < got - 1; i++) {
            if (IsAudioFrameHeader(audioFrame_ + i)) {
                next = i;
                break;
            }
        }
    }
    // With no further header in view, everything peeked is consumed.
    int consumed = std::min(next >= 0 ? next : got, audioQueue_.Held());
    int64_t frameTimestamp = 0;
    audioQueue_.PopFront(nullptr, consumed, &frameTimestamp);
    if (timestamp)
        *timestamp = frameTimestamp;
    if (frame)
        *frame = audioFrame_ + 8;
    return frameSize - 8;
}

// Fills the same audioFrame_ as NextAudioFrame, so calling this overwrites the data behind a frame
// pointer handed out earlier.
bool PsmfStreamDemuxer::HasNextAudioFrame(int *bytesAvailable, int *frameSize, int *code1, int *code2) {
    int got = audioQueue_.PeekFront(audioFrame_, kAudioFrameBufferSize);
    if (got < 8 || !IsAudioFrameHeader(audioFrame_))
        return false;
    int size = AudioFrameSize(audioFrame_[2], audioFrame_[3]);
    if (size > got)
        return false;
    if (bytesAvailable)
        *bytesAvailable = got;
    if (frameSize)
        *frameSize = size;
    if (code1)
        *code1 = audioFrame_[2];
    if (code2)
        *code2 = audioFrame_[3];
    return true;
}
