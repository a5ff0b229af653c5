// libFuzzer entry point for the media engine: the first bytes choose the ring size, the piece
// size, the pixel mode, the frame width and the destination (RAM, linear or swizzled video
// memory); the rest is a PSMF stream, loaded by its first 2048 bytes and appended piece by piece,
// with a frame decoded and copied into guest memory, a rectangle copied and an audio frame taken
// after each piece. No write may leave guest memory or the engine's buffers.
// The engine reaches FFmpeg, guest memory and the problem reports, so the fuzzer is built from
// the core and all it links.
// fuzz-sources: Core/*.cpp Core/*/*.cpp GPU/*.cpp GPU/Common/*.cpp common/*.cpp framework/*/*.cpp
// fuzz-sources: platform/*.cpp platform/gl/*.cpp
// fuzz-libs: -lpng -lz -ldl -lpthread -lavformat -lavcodec -lswresample -lswscale -lavutil -lxxhash
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "common/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        g_Config.bIgnoreBadMemAccess = true;
        return InitGuestMemory(0x02000000);
    }();
    if (!ready || size < 6 + 2048)
        return 0;
    const int ringSize = (data[0] | (data[1] << 8)) * 16;
    const int piece = 1 + data[2] * 64;
    const int mode = data[3] % 6;  // 4 and 5 are not pixel formats
    const int frameWidth = (data[4] & 0x3F) * 16 + 16;
    static const uint32_t kDestinations[4] = {0x08800000, 0x04000000, 0x04200000, 0x09FF0000};
    const uint32_t address = kDestinations[data[5] & 3];
    data += 6;
    size -= 6;

    MediaEngine engine;
    engine.LoadStream(data, 2048, ringSize);
    size_t pos = 2048;
    for (int round = 0; round < 64; ++round) {
        if (pos < size) {
            const int n = int(std::min<size_t>(piece, size - pos));
            engine.AppendStreamBytes(data + pos, n);
            pos += n;
        }
        if (engine.AdvanceVideoFrame(mode, false)) {
            engine.CopyFrameToGuest(address, frameWidth, mode);
            engine.CopyFrameRectToGuest(address, frameWidth, mode, round * 7 - 20, round * 3 - 10, 64, 40);
        }
        engine.DecodeMovieAudio(0x08A00000);
        if (pos >= size && engine.videoEnded)
            break;
    }
    return 0;
}
