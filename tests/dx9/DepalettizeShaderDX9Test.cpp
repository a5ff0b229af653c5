#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPU/Common/DepalettizeShaderCommon.h"
#include "GPU/Directx9/DepalettizeShaderDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using namespace gpu_test;
using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

uint32_t ClutWord(uint32_t shift, uint32_t mask, uint32_t offset, uint32_t paletteFormat) {
    return (0xC5u << 24) | ((offset >> 4) << 16) | (mask << 8) | (shift << 2) | paletteFormat;
}

std::string ShaderText(const std::vector<uint8_t> &code) {
    return std::string(code.begin(), code.end());
}

std::vector<uint8_t> TestPalette() {
    std::vector<uint8_t> palette(1024);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = uint8_t(i * 7 + (i >> 8));
    return palette;
}

class DepalettizeShaderDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGeState();
        d3dDevice = &device;
        d3dDeviceIsEx = false;
        recordingCompiler.Reset();
        d3dCompileFunction = RecordingD3DCompile;
        gpuStats.flipCount = 100;
    }
    void TearDown() override {
        cache.Clear();
        EXPECT_EQ(device.LiveObjects(), 0);
        d3dDevice = nullptr;
        d3dDeviceIsEx = false;
        d3dCompileFunction = nullptr;
        recordingCompiler.Reset();
        gpuStats = {};
        ResetGeState();
    }

    DWORD Sampler1(D3DSAMPLERSTATETYPE type) const {
        DWORD value = 0;
        device.GetSamplerState(1, type, &value);
        return value;
    }

    IDirect3DDevice9 device;
    DepalettizeShaderDX9 cache;
};

// The first request makes the shared vertex shader and its declaration, then the pixel shader
// from the HLSL depalettize text; a second request is answered from the cache.
TEST_F(DepalettizeShaderDX9Test, FirstShaderBringsTheVertexShaderAndDeclaration) {
    geRegisters.cmd[0xC5] = ClutWord(0, 0xFF, 0, 3);
    IDirect3DPixelShader9 *shader = cache.FindOrBuildPixelShader(3, 3);
    ASSERT_NE(shader, nullptr);
    ASSERT_NE(cache.vertexShader, nullptr);
    ASSERT_NE(cache.vertexDeclaration, nullptr);

    ASSERT_EQ(recordingCompiler.compiles.size(), 2u);
    EXPECT_EQ(recordingCompiler.compiles[0].profile, "vs_2_0");
    EXPECT_EQ(recordingCompiler.compiles[1].profile, "ps_2_0");
    for (const RecordedCompile &c : recordingCompiler.compiles) {
        EXPECT_EQ(c.entryPoint, "main");
        EXPECT_EQ(c.flags, 0u);
        EXPECT_FALSE(c.hadDefines || c.hadInclude || c.wantedConstants);
    }
    char text[2048];
    ASSERT_TRUE(WriteDepalettizeShaderText(text, sizeof(text), 3, DepalHlsl));
    EXPECT_EQ(ShaderText(shader->code), text);
    EXPECT_EQ(ShaderText(cache.vertexShader->code), recordingCompiler.compiles[0].source);

    // 20-byte vertices: three floats of position, then two of texture coordinates.
    const std::vector<D3DVERTEXELEMENT9> &e = cache.vertexDeclaration->elements;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].Offset, 0);
    EXPECT_EQ(e[0].Type, D3DDECLTYPE_FLOAT3);
    EXPECT_EQ(e[0].Usage, D3DDECLUSAGE_POSITION);
    EXPECT_EQ(e[1].Offset, 12);
    EXPECT_EQ(e[1].Type, D3DDECLTYPE_FLOAT2);
    EXPECT_EQ(e[1].Usage, D3DDECLUSAGE_TEXCOORD);
    EXPECT_EQ(e[0].Stream + e[1].Stream + e[0].UsageIndex + e[1].UsageIndex, 0);

    device.ClearCalls();
    EXPECT_EQ(cache.FindOrBuildPixelShader(3, 3), shader);
    EXPECT_TRUE(device.Calls().empty());
    EXPECT_EQ(recordingCompiler.compiles.size(), 2u);
}

// Targets of one format whose CLUT registers differ only in shift, mask or offset get shaders
// of their own, as do other formats under one register.
TEST_F(DepalettizeShaderDX9Test, ShadersAreKeyedByFormatAndWholeClutRegister) {
    geRegisters.cmd[0xC5] = ClutWord(0, 0x1F, 0, 1);
    IDirect3DPixelShader9 *base = cache.FindOrBuildPixelShader(1, 1);
    ASSERT_NE(base, nullptr);
    std::vector<IDirect3DPixelShader9 *> seen = {base};
    for (uint32_t word : {ClutWord(5, 0x1F, 0, 1), ClutWord(0, 0x0F, 0, 1), ClutWord(0, 0x1F, 0x20, 1)}) {
        geRegisters.cmd[0xC5] = word;
        IDirect3DPixelShader9 *shader = cache.FindOrBuildPixelShader(1, 1);
        ASSERT_NE(shader, nullptr);
        for (IDirect3DPixelShader9 *other : seen)
            EXPECT_NE(shader, other) << std::hex << word;
        EXPECT_EQ(cache.pixelShaders.count((1u << 24) | (word & 0xFFFFFF)), 1u);
        seen.push_back(shader);
    }
    IDirect3DPixelShader9 *otherFormat = cache.FindOrBuildPixelShader(1, 0);
    EXPECT_NE(otherFormat, seen.back());
    EXPECT_EQ(cache.pixelShaders.size(), 5u);
    EXPECT_EQ(device.Count("CreateVertexShader"), 1u);
}

// A failed compile, or a device that refuses the shader, is logged and answered with null;
// nothing is cached, so the next request compiles again.
TEST_F(DepalettizeShaderDX9Test, FailedPixelShaderIsRetried) {
    geRegisters.cmd[0xC5] = ClutWord(0, 0xFF, 0, 3);
    ASSERT_NE(cache.FindOrBuildPixelShader(3, 2), nullptr);  // the vertex shader is in place
    geRegisters.cmd[0xC5] = ClutWord(4, 0x0F, 0, 2);
    {
        LogCapture log;
        recordingCompiler.result = int32_t(0x80004005u);
        recordingCompiler.errors = "error X3000: syntax error";
        EXPECT_EQ(cache.FindOrBuildPixelShader(2, 2), nullptr);
        EXPECT_TRUE(log.Contains("Failed to compile depal pixel shader: "));
        EXPECT_TRUE(log.Contains("error X3000: syntax error"));
    }
    EXPECT_EQ(recordingCompiler.liveBlobs, 0);
    recordingCompiler.result = 0;
    recordingCompiler.errors.clear();
    device.SetResult("CreatePixelShader", D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(cache.FindOrBuildPixelShader(2, 2), nullptr);
    EXPECT_EQ(cache.pixelShaders.size(), 1u);

    device.SetResult("CreatePixelShader", D3D_OK);
    const size_t compiles = recordingCompiler.compiles.size();
    IDirect3DPixelShader9 *shader = cache.FindOrBuildPixelShader(2, 2);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(recordingCompiler.compiles.size(), compiles + 1);
    EXPECT_EQ(cache.pixelShaders.size(), 2u);
}

// Without a vertex shader there is no depalettize draw: no pixel shader is made then or later.
TEST_F(DepalettizeShaderDX9Test, FailedVertexShaderStopsBuilding) {
    recordingCompiler.result = int32_t(0x80004005u);
    {
        LogCapture log;
        EXPECT_EQ(cache.FindOrBuildPixelShader(3, 3), nullptr);
        EXPECT_TRUE(log.Contains("Failed to compile depal vertex shader"));
    }
    EXPECT_TRUE(cache.vertexShaderFailed);
    EXPECT_EQ(cache.vertexShader, nullptr);
    recordingCompiler.result = 0;
    EXPECT_EQ(cache.FindOrBuildPixelShader(3, 3), nullptr);
    EXPECT_EQ(recordingCompiler.compiles.size(), 1u);
    EXPECT_EQ(device.Count("CreatePixelShader"), 0u);

    // A refused declaration counts the same and leaves nothing alive.
    DepalettizeShaderDX9 other;
    device.SetResult("CreateVertexDeclaration", D3DERR_INVALIDCALL);
    EXPECT_EQ(other.FindOrBuildPixelShader(3, 3), nullptr);
    EXPECT_TRUE(other.vertexShaderFailed);
    EXPECT_EQ(other.vertexShader, nullptr);
    EXPECT_EQ(device.LiveObjects(), 0);
}

// Each palette format makes a one-row texture of its Direct3D format and width, holding the
// 1024 palette bytes as given, in the pool the device kind asks for, with point sampling on
// stage 1 that wraps along the row.
TEST_F(DepalettizeShaderDX9Test, ClutTextureFormatSizePoolAndContents) {
    const std::vector<uint8_t> palette = TestPalette();
    const struct {
        uint32_t paletteFormat;
        D3DFORMAT format;
        UINT width;
    } formats[] = {
        {0, D3DFMT_R5G6B5, 512},
        {1, D3DFMT_A1R5G5B5, 512},
        {2, D3DFMT_A4R4G4B4, 512},
        {3, D3DFMT_A8R8G8B8, 256},
    };
    for (bool ex : {false, true}) {
        d3dDeviceIsEx = ex;
        for (const auto &f : formats) {
            SCOPED_TRACE(::testing::Message() << "ex " << ex << " palette " << f.paletteFormat);
            device.ClearCalls();
            const uint32_t hash = ex ? 0x5000 : 0x6000;
            IDirect3DTexture9 *texture = cache.FindOrBuildClutTexture(ClutWord(0, 0xFF, 0, f.paletteFormat), hash,
                                                                      palette.data());
            ASSERT_NE(texture, nullptr);
            const std::vector<D3DCall> creates = device.CallsNamed("CreateTexture");
            ASSERT_EQ(creates.size(), 1u);
            EXPECT_EQ(creates[0].args[0], std::to_string(f.width));
            EXPECT_EQ(creates[0].args[1], "1");
            EXPECT_EQ(creates[0].args[2], "1");
            EXPECT_EQ(texture->format, f.format);
            EXPECT_EQ(texture->usage, ex ? D3DUSAGE_DYNAMIC : 0u);
            EXPECT_EQ(texture->pool, ex ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED);
            EXPECT_EQ(device.Count("LockRect"), 1u);
            EXPECT_EQ(device.Count("UnlockRect"), 1u);
            const std::vector<uint8_t> &bytes = texture->LevelBytes(0);
            ASSERT_GE(bytes.size(), palette.size());
            EXPECT_TRUE(std::equal(palette.begin(), palette.end(), bytes.begin()));
            EXPECT_EQ(cache.clutTextures.at(hash ^ f.paletteFormat).texture, texture);
            EXPECT_EQ(Sampler1(D3DSAMP_ADDRESSU), DWORD(D3DTADDRESS_WRAP));
            EXPECT_EQ(Sampler1(D3DSAMP_ADDRESSV), DWORD(D3DTADDRESS_CLAMP));
            EXPECT_EQ(Sampler1(D3DSAMP_MINFILTER), DWORD(D3DTEXF_POINT));
            EXPECT_EQ(Sampler1(D3DSAMP_MAGFILTER), DWORD(D3DTEXF_POINT));
        }
    }
    // The same hash under four formats is four textures.
    EXPECT_EQ(cache.clutTextures.size(), 8u);
    EXPECT_EQ(device.LiveObjects(), 8);
}

// A hit makes nothing and renews the frame; Decimate releases what is older than its age and
// Clear releases the rest.
TEST_F(DepalettizeShaderDX9Test, ClutTexturesByKeyAndAge) {
    const std::vector<uint8_t> palette = TestPalette();
    IDirect3DTexture9 *old = cache.FindOrBuildClutTexture(1, 0x10, palette.data());
    IDirect3DTexture9 *renewed = cache.FindOrBuildClutTexture(1, 0x20, palette.data());
    ASSERT_TRUE(old && renewed);
    gpuStats.flipCount = 150;
    device.ClearCalls();
    EXPECT_EQ(cache.FindOrBuildClutTexture(1, 0x20, palette.data()), renewed);
    EXPECT_TRUE(device.Calls().empty());
    EXPECT_EQ(cache.clutTextures.at(0x20 ^ 1).lastFrame, 150u);
    EXPECT_EQ(cache.clutTextures.at(0x10 ^ 1).lastFrame, 100u);

    gpuStats.flipCount = 160;
    cache.Decimate(30);
    EXPECT_EQ(cache.clutTextures.count(0x10 ^ 1), 0u);
    EXPECT_EQ(device.LiveObjects(), 1);
    cache.Decimate(10);
    EXPECT_EQ(device.LiveObjects(), 1);

    geRegisters.cmd[0xC5] = ClutWord(0, 0xFF, 0, 3);
    ASSERT_NE(cache.FindOrBuildPixelShader(3, 3), nullptr);
    EXPECT_EQ(device.LiveObjects(), 4);  // and the vertex shader, declaration and pixel shader
    cache.Clear();
    EXPECT_EQ(device.LiveObjects(), 0);
    EXPECT_TRUE(cache.clutTextures.empty());
    EXPECT_TRUE(cache.pixelShaders.empty());
    EXPECT_EQ(cache.vertexShader, nullptr);
    EXPECT_EQ(cache.vertexDeclaration, nullptr);
}

// A refused texture or lock is logged and answered with null; a texture that cannot be filled
// is released, and nothing is cached.
TEST_F(DepalettizeShaderDX9Test, FailedTextureCreationOrLock) {
    const std::vector<uint8_t> palette = TestPalette();
    const struct {
        const char *method;
        const char *message;
    } failures[] = {
        {"CreateTexture", "Failed to create D3D texture for depal"},
        {"LockRect", "Failed to lock D3D texture for depal"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.method);
        LogCapture log;
        device.SetResult(f.method, D3DERR_OUTOFVIDEOMEMORY);
        EXPECT_EQ(cache.FindOrBuildClutTexture(3, 0x77, palette.data()), nullptr);
        EXPECT_TRUE(log.Contains(f.message));
        EXPECT_TRUE(cache.clutTextures.empty());
        EXPECT_EQ(device.LiveObjects(), 0);
        device.SetResult(f.method, D3D_OK);
    }
    EXPECT_NE(cache.FindOrBuildClutTexture(3, 0x77, palette.data()), nullptr);
}

// The HLSL texts the cache compiles parse in glslang's HLSL front end: the vertex shader and
// the pixel shader of every render-target format.
TEST_F(DepalettizeShaderDX9Test, HlslTextsParse) {
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << "glslangValidator is missing (package glslang-tools, scripts/deps.sh test)";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const uint32_t registers[] = {ClutWord(0, 0xFF, 0, 3), ClutWord(4, 0x0F, 0x10, 2), ClutWord(15, 0x01, 0, 1),
                                  ClutWord(11, 0x1F, 0x100, 0)};
    for (int pixelFormat = 0; pixelFormat < 4; ++pixelFormat) {
        geRegisters.cmd[0xC5] = registers[pixelFormat];
        ASSERT_NE(cache.FindOrBuildPixelShader(registers[pixelFormat] & 3, uint32_t(pixelFormat)), nullptr);
    }
    ASSERT_EQ(recordingCompiler.compiles.size(), 5u);
    for (size_t i = 0; i < recordingCompiler.compiles.size(); ++i) {
        const RecordedCompile &c = recordingCompiler.compiles[i];
        const std::string stage = c.profile == "vs_2_0" ? "vert" : "frag";
        const std::string path = dir.Write("depal" + std::to_string(i) + ".hlsl", c.source);
        int status = -1;
        const std::string output = RunShell("glslangValidator -D -V -S " + stage + " -e main -o " +
                                                ShellQuote(path + ".spv") + " " + ShellQuote(path) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << output << "\n" << c.source;
    }
}

}  // namespace
