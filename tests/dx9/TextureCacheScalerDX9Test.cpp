// The Direct3D 9 cache's texture scaler: its texel formats expanded to 8888 words in the guest's
// channel order (red in the low byte, as the cache's A8R8G8B8 textures hold them), checked by
// scaling a 16-bit texture and the same texture expanded by an independent GE decode.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "GPU/Directx9/TextureScalerDX9.h"
#include "common/Config.h"
#include "tests/support/GeTextureReference.h"

namespace {

class TextureCacheScalerDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        g_Config.iTexScalingType = 0;
        g_Config.bTexDeposterize = false;
    }
    void TearDown() override { g_Config = savedConfig_; }

    Config savedConfig_;
};

TEST_F(TextureCacheScalerDX9Test, EveryFormatScalesTwiceAsItsGuestDecodeDoes) {
    struct Case {
        D3DFORMAT format;
        int geFormat;
    };
    const Case cases[] = {
        {D3DFMT_R5G6B5, 0}, {D3DFMT_A1R5G5B5, 1}, {D3DFMT_A4R4G4B4, 2}, {D3DFMT_A8R8G8B8, 3}};
    constexpr int kW = 8, kH = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE("D3D format " + std::to_string(c.format));
        std::mt19937 rng(uint32_t(c.format));
        std::vector<uint32_t> texels(kW * kH);  // 16-bit texels two a word
        std::vector<uint32_t> expanded(kW * kH);
        for (int i = 0; i < kW * kH; ++i) {
            const uint32_t v = c.geFormat == 3 ? uint32_t(rng()) : uint32_t(rng() & 0xFFFF);
            if (c.geFormat == 3)
                texels[size_t(i)] = v;
            else
                reinterpret_cast<uint16_t *>(texels.data())[i] = uint16_t(v);
            expanded[size_t(i)] = ge_texture_test::Colour(c.geFormat, v);
        }

        TextureScalerDX9 scaler;
        uint32_t *data = texels.data();
        uint32_t format = c.format;
        int width = kW, height = kH;
        ASSERT_TRUE(scaler.Upscale(data, format, width, height, 2));
        EXPECT_EQ(format, uint32_t(D3DFMT_A8R8G8B8));
        EXPECT_EQ(width, kW * 2);
        EXPECT_EQ(height, kH * 2);
        EXPECT_NE(data, texels.data());
        const std::vector<uint32_t> scaled(data, data + width * height);

        TextureScalerDX9 reference;
        uint32_t *referenceData = expanded.data();
        uint32_t referenceFormat = D3DFMT_A8R8G8B8;
        int rw = kW, rh = kH;
        ASSERT_TRUE(reference.Upscale(referenceData, referenceFormat, rw, rh, 2));
        EXPECT_EQ(scaled, std::vector<uint32_t>(referenceData, referenceData + rw * rh));
    }
}

TEST_F(TextureCacheScalerDX9Test, FlatAndUnknownTexturesAreLeftAsTheyWere) {
    struct Case {
        const char *name;
        D3DFORMAT format;
        bool flat;
    };
    const Case cases[] = {
        {"flat 4444", D3DFMT_A4R4G4B4, true},
        {"flat 8888", D3DFMT_A8R8G8B8, true},
        {"format without a conversion", D3DFMT_X8R8G8B8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A flat 16-bit texture is flat only when read 16 bits at a time: its words are not.
        std::vector<uint32_t> texels(16, 0x1234ABCD);
        if (c.format == D3DFMT_A4R4G4B4)
            texels.assign(8, 0xABCDABCD);
        else if (!c.flat)
            texels[3] = 0;
        TextureScalerDX9 scaler;
        uint32_t *data = texels.data();
        uint32_t format = c.format;
        int width = 4, height = 4;
        EXPECT_FALSE(scaler.Upscale(data, format, width, height, 2));
        EXPECT_EQ(data, texels.data());
        EXPECT_EQ(format, uint32_t(c.format));
        EXPECT_EQ(width, 4);
        EXPECT_EQ(height, 4);
    }

    // Filling instead: a flat 4444 texture comes back larger in its one colour as 8888.
    std::vector<uint32_t> texels(8, 0x8421'8421);
    TextureScalerDX9 scaler;
    uint32_t *data = texels.data();
    uint32_t format = D3DFMT_A4R4G4B4;
    int width = 4, height = 4;
    scaler.UpscaleOrFill(data, format, width, height, 2);
    ASSERT_EQ(width, 8);
    ASSERT_EQ(height, 8);
    EXPECT_EQ(format, uint32_t(D3DFMT_A8R8G8B8));
    EXPECT_EQ(std::vector<uint32_t>(data, data + 64), std::vector<uint32_t>(64, ge_texture_test::Colour(2, 0x8421)));
}

}  // namespace
