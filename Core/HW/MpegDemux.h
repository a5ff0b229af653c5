#pragma once

// A small MPEG-2 program-stream parser for movie streams: it walks pack headers and PES packets,
// copies the payload of the chosen private-stream-1 audio channel with its presentation timestamps
// into an audio queue and hands out whole ATRAC3plus frames (with their 8-byte header) one at a time.
//
// Every read is bounded by the bytes held: a PES packet (or padding/video packet) that is not yet
// complete is left unparsed at the front of the buffer until more data arrives, unless it could
// never fit in the buffer, in which case it is cut at the bytes held.

#include <cstdint>
#include <vector>

#include "Core/HW/BufferQueue.h"

class PsmfStreamDemuxer {
public:
    static constexpr int kAudioFrameBufferSize = 8192;
    // Parsing runs only while at least this many unparsed bytes are held.
    static constexpr int kMinParseBytes = 2048;

    // startPosition: where the program stream begins in the first bytes added (the stream
    // offset of the PSMF header; a negative one counts as 0).
    PsmfStreamDemuxer(int length, int startPosition);

    // Appends stream bytes; false (nothing stored) when they do not fit.
    bool AddStreamData(const uint8_t *bytes, int count);
    // A channel >= 0 selects the private-stream-1 channel to extract, then parses.
    void Demux(int channel = -1);

    // Copies the next ATRAC3plus frame out of the audio queue. *frame points at the frame data
    // after the 8-byte header (valid until the next call). Returns the frame size without the
    // header, 0 when no complete frame is queued. Each out pointer may be null.
    int NextAudioFrame(const uint8_t **frame, int *code1, int *code2, int64_t *timestamp);
    // True when a complete frame is queued; consumes nothing. Each out pointer may be null.
    bool HasNextAudioFrame(int *bytesAvailable, int *frameSize, int *code1, int *code2);

    int Length() const { return length_; }
    int ReadSize() const { return readSize_; }
    int FreeSpace() const { return length_ - readSize_; }
    int AudioChannel() const { return audioChannel_; }
    ByteRingQueue &AudioQueue() { return audioQueue_; }
    const ByteRingQueue &AudioQueue() const { return audioQueue_; }

    // The 33-bit timestamp in five PES header bytes.
    static int64_t ReadPts(const uint8_t *bytes);

private:
    struct PesHeader {
        int64_t pts = 0;
        int64_t dts = 0;
        int channel = -1;
    };

    int ReadByte();
    void Skip(int count);
    int64_t ReadPtsAt(int firstByte);
    int ReadPesHeader(PesHeader &header, int length, int code);
    // Bytes from the current parse position to the end of a packet that starts with a
    // 16-bit length there; false when the packet is incomplete and parsing should wait.
    bool PacketAvailable(int packetStart, int *packetLength);

    int parsePos_ = 0;
    int length_ = 0;
    std::vector<uint8_t> buffer_;
    ByteRingQueue audioQueue_;
    uint8_t audioFrame_[kAudioFrameBufferSize] = {};
    int audioChannel_ = -1;
    int readSize_ = 0;
};
