#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Core/MemMap.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/GPUState.h"
#include "tests/gpu/GpuTestState.h"

namespace {

using gpu_test::SetReg;

class LevelCache : public TextureCacheBase {
public:
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

// Below 0x08400000 the buffer width is taken as it stands, so a swizzled CLUT4 level may be one
// texel wide: half a byte of indices a row, less than a block, which no unswizzle fills.
TEST(TextureLevelDecoder, SwizzledClut4OneTexelWideDecodesFromTheIndexBuffer) {
    constexpr uint32_t kTex = 0x08100000;
    ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
    gpu_test::ResetGeState();
    SetReg(0xA0, kTex & 0xFFFFF0);
    SetReg(0xA8, ((kTex >> 8) & 0xF0000) | 1);
    SetReg(0xB8, 0);  // 1x1
    SetReg(0xC2, 1);  // swizzled
    SetReg(0xC5, 0xFF00 | 3);
    uint32_t palette[512];
    for (uint32_t i = 0; i < 512; ++i)
        palette[i] = 0x01010101u * i;
    TextureLevelDecodeOptions options;
    options.palette = reinterpret_cast<const uint8_t *>(palette);
    TextureLevelDecoder decoder;
    LevelCache cache;
    int alignment = 0, bufferWidth = 0;
    const void *out = decoder.Decode(cache, 4, 3, 0, options, alignment, bufferWidth);
    ASSERT_NE(out, nullptr);
    // A fresh index buffer reads as zero.
    EXPECT_EQ(*static_cast<const uint32_t *>(out), palette[0]);
    EXPECT_EQ(bufferWidth, 1);
}

}  // namespace
