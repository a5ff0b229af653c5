// libFuzzer entry point for the program-stream demultiplexer and its byte ring queue. The first
// bytes choose the buffer length, the start position, the channel and the chunk sizes; the rest is
// the stream, fed in chunks with a demux and a frame hand-out after each. No read may leave the
// buffers, and the byte counts must stay within their capacities.
// fuzz-sources: Core/HW/MpegDemux.cpp Core/HW/BufferQueue.cpp
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/HW/MpegDemux.h"

namespace {

void Check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void CheckQueue(const ByteRingQueue &queue) {
    Check(queue.Held() >= 0 && queue.Held() <= queue.Capacity());
    Check(queue.StartPosition() >= 0 && queue.StartPosition() <= queue.Capacity());
    Check(queue.EndPosition() >= 0 && queue.EndPosition() <= queue.Capacity());
    // Marks die with their bytes: at most one per byte held and one at the write position.
    Check(queue.MarkCount() <= (size_t)queue.Held() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6)
        return 0;
    int length = ((data[0] << 8) | data[1]) & 0x7FFF;
    int start = ((data[2] << 8) | data[3]) & 0x1FFF;
    int channel = (int8_t)data[4];
    int chunk = 1 + data[5] * 64;
    std::vector<uint8_t> stream(data + 6, data + size);

    PsmfStreamDemuxer demuxer(length, start);
    size_t at = 0;
    while (at < stream.size()) {
        int n = (int)std::min<size_t>({(size_t)chunk, stream.size() - at, (size_t)demuxer.FreeSpace()});
        if (n <= 0 || !demuxer.AddStreamData(stream.data() + at, n))
            break;
        at += n;
        demuxer.Demux(channel);
        Check(demuxer.ReadSize() >= 0 && demuxer.ReadSize() <= demuxer.Length());
        CheckQueue(demuxer.AudioQueue());
        int got = 0, frameSize = 0;
        if (demuxer.HasNextAudioFrame(&got, &frameSize, nullptr, nullptr))
            Check(frameSize <= got);
        const uint8_t *frame = nullptr;
        int64_t ts = 0;
        int frameBytes = demuxer.NextAudioFrame(&frame, nullptr, nullptr, &ts);
        if (frameBytes > 0) {
            volatile uint8_t sink = 0;
            for (int i = 0; i < frameBytes; i++)
                sink = sink + frame[i];
        }
        CheckQueue(demuxer.AudioQueue());
    }

    // The queue alone, driven by the same bytes: pushes, peeks and pops of the sizes they name.
    ByteRingQueue queue(length & 0xFFF);
    std::vector<uint8_t> scratch(0x1000);
    for (size_t i = 0; i + 1 < stream.size(); i += 2) {
        int n = stream[i + 1] * 16 + (stream[i] & 15);
        switch (stream[i] >> 6) {
        case 0: queue.Push(scratch.data(), std::min<int>(n, (int)scratch.size()), stream[i] & 0x30); break;
        case 1: queue.PeekFront(scratch.data(), std::min<int>(n, (int)scratch.size())); break;
        case 2: {
            int64_t ts;
            queue.PopFront(scratch.data(), std::min<int>(n, (int)scratch.size()), &ts);
            break;
        }
        default: queue.PopFront(nullptr, n); break;
        }
        CheckQueue(queue);
    }
    return 0;
}
