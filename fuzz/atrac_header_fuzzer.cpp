// libFuzzer entry point for ATRAC file headers: any bytes as a RIFF/WAVE or an EA3 file (the
// first byte of the input chooses), placed so that they end exactly where guest RAM ends, and
// analysed with buffer sizes from the input; a header that parses takes its data (small files
// only, so that a header's file size cannot ask for gigabytes) and is mirrored into a context
// block. Seeds: fuzz/make-atrac-header-seeds.sh.
// The context reaches the call log and the kernel's allocator, so the fuzzer is built from the core.
// fuzz-sources: Core/*.cpp Core/*/*.cpp GPU/*.cpp GPU/Common/*.cpp common/*.cpp framework/*/*.cpp
// fuzz-sources: platform/*.cpp platform/gl/*.cpp
// fuzz-libs: -lpng -lz -ldl -lpthread -lavformat -lavcodec -lswresample -lswscale -lavutil -lxxhash
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "common/Config.h"

namespace {

constexpr uint32_t kMaxAttachedFile = 1 << 20;

uint32_t Word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        g_Config.bIgnoreBadMemAccess = true;
        return InitGuestMemory(0x02000000);
    }();
    // One mode byte and two size words in front of the file.
    if (!ready || size < 9 || size > 0x100000)
        return 0;
    const bool ea3 = data[0] & 1;
    const uint32_t bufferSize = Word(data + 1);
    const uint32_t fileSize = Word(data + 5);
    data += 9;
    size -= 9;

    const uint32_t end = kGuestRamBase + GuestRamSize;
    const uint32_t at = end - static_cast<uint32_t>(size);
    std::memcpy(GuestMemoryBase + at, data, size);

    AtracContext ctx;
    const uint32_t result = ea3 ? ctx.ParseEa3Header(at, bufferSize, fileSize) : ctx.ParseRiffHeader(at, bufferSize);
    if (result == 0 && ctx.first.filesize <= kMaxAttachedFile)
        ctx.AttachData(at, bufferSize, bufferSize, 0);
    uint8_t block[kAtracContextBlockSize] = {};
    ctx.MirrorToGuestBlock(block);
    return 0;
}
