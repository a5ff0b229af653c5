// The Direct3D 9 backend end to end on the recording device: the same display lists as the GL
// backend's, interpreted by GPU_DX9 with every part attached through Dx9Backend. The device
// draws nothing, so the checks are the calls it was sent, the HLSL it was given (each text also
// through glslang's HLSL front end), the constant registers and the textures' locked bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/Dx9Backend.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "tests/support/GeBackendTestSupport.h"
#include "tests/support/GeListBuilder.h"
#include "tests/support/TestSupport.h"

using namespace ge_list;
using test_support::ShellQuote;

namespace {

// ABGR, as the GE writes them; the device takes ARGB.
constexpr uint32_t kGrey = 0xFF404040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF,
                   kYellow = 0xFF00FFFF, kBlue = 0xFFFF0000, kTeal = 0xFF806020;
constexpr uint32_t kTealArgb = 0xFF206080;

// A declaration element without the stream and method, which are always 0.
struct Element {
    int offset, type, usage, usageIndex;
    bool operator==(const Element &) const = default;
};
void PrintTo(const Element &e, std::ostream *out) {
    *out << "{" << e.offset << ", type " << e.type << ", usage " << e.usage << "/" << e.usageIndex << "}";
}

// The depth the clears write under the backend's feature bits: the GE's 0 where the device's
// finer depth range puts it.
std::string ClearDepth() {
    return FormatD3DArg(double(ToScaledDepth(0)));
}

class Dx9BackendEndToEndTest : public ge_test::GeBackendTest {
protected:
    void SetUp() override {
        GeBackendTest::SetUp();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.iTextureFiltering = 1;
        g_Config.bHardwareTransform = true;
        g_Config.bVertexCache = true;
        d3dDevice = &device;
        d3dDeviceIsEx = false;
        recordingCompiler.Reset();
        d3dCompileFunction = RecordingD3DCompile;
        dxstate = D3DRenderStateCache();
        NewBackend();
    }
    void TearDown() override {
        b_.reset();
        CurrentGpuEngine = savedEngine_;
        EXPECT_EQ(device.LiveObjects(), 0) << "device objects left";
        d3dCompileFunction = nullptr;
        d3dDevice = nullptr;
        g_Config = savedConfig_;
        GeBackendTest::TearDown();
    }
    void NewBackend() {
        b_.reset();
        b_ = std::make_unique<Dx9Backend>();
        CurrentGpuEngine = &b_->gpu();
        device.ClearCalls();
        recordingCompiler.Reset();
    }

    // Runs the list to its end and draws what is queued.
    void Run(GeList &list) {
        list.Add(GeCmd::Finish, 0).Add(GeCmd::End, 0);
        for (size_t i = 0; i < list.words.size(); i++)
            WriteGuestU32(list.words[i], kList + uint32_t(i) * 4);
        b_->gpu().RunList(Queue(b_->gpu(), kList));
        b_->gpu().FlushDrawEngine();
    }
    EmulatedFramebuffer *TargetAt(uint32_t fbAddress) const {
        for (EmulatedFramebuffer *fb : b_->framebuffers().framebuffers)
            if (fb->fbAddress == fbAddress)
                return fb;
        return nullptr;
    }
    static std::string Surface(const EmulatedFramebuffer *fb) {
        return static_cast<FramebufferObjectDX9 *>(fb->backendObject)->surface->Name();
    }
    // The recorded calls with these names, in order, as text.
    std::vector<std::string> CallsAmong(const std::vector<const char *> &names) const {
        std::vector<std::string> out;
        for (const D3DCall &c : device.Calls())
            for (const char *n : names)
                if (c.name == n)
                    out.push_back(c.Text());
        return out;
    }
    static std::vector<Element> Elements(const IDirect3DVertexDeclaration9 *declaration) {
        std::vector<Element> out;
        for (const D3DVERTEXELEMENT9 &e : declaration->elements)
            out.push_back({e.Offset, e.Type, e.Usage, e.UsageIndex});
        return out;
    }
    std::vector<float> VertexRegister(int reg, int count = 1) const {
        const std::vector<float> &c = device.VertexConstants();
        return std::vector<float>(c.begin() + reg * 4, c.begin() + (reg + count) * 4);
    }

    // Every text compiled goes through glslang's HLSL front end as its stage.
    static void ExpectCompilesWithGlslang(const std::vector<RecordedCompile> &compiles) {
        ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
            << "glslangValidator is missing (package glslang-tools)";
        test_support::TempDir dir;
        ASSERT_TRUE(dir.ok());
        int n = 0;
        for (const RecordedCompile &c : compiles) {
            const std::string stage = c.profile.rfind("vs_", 0) == 0 ? "vert" : "frag";
            const std::string path = dir.Write("shader" + std::to_string(n++) + "." + stage, c.source);
            int status = 0;
            const std::string out = test_support::RunShell(
                "glslangValidator -D -V --hlsl-dx9-compatible -e " + ShellQuote(c.entryPoint) + " -S " + stage +
                    " -o /dev/null " + ShellQuote(path) + " 2>&1",
                &status);
            EXPECT_EQ(status, 0) << c.profile << " " << c.entryPoint << "\n" << out << "\n" << c.source;
        }
    }

    IDirect3DDevice9 device;
    Config savedConfig_;
    GpuEngine *savedEngine_ = CurrentGpuEngine;
    std::unique_ptr<Dx9Backend> b_;
};

const std::vector<const char *> kDrawCalls = {"SetRenderTarget", "Clear", "SetTexture", "SetVertexDeclaration",
                                             "DrawPrimitive", "DrawIndexedPrimitive", "DrawPrimitiveUP",
                                             "DrawIndexedPrimitiveUP"};

// A clear to teal; a strip of a 2 x 2 CLUT8 texture placed by the world and view matrices (loaded
// as runs); a flat rectangle in through mode.
TEST_F(Dx9BackendEndToEndTest, AListClearsDrawsATexturedStripAndARectangle) {
    const UvVertex strip[4] = {{0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}};
    const uint16_t indices[4] = {0, 1, 2, 3};
    const uint8_t texels[32] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3};
    uint32_t palette[256] = {kRed, kGreen, kWhite, kYellow};
    GeList list;
    const uint32_t vertices = list.Data(strip), index = list.Data(indices), tex = list.Data(texels),
                   clut = list.Data(palette);
    list.Target(0).PlainState().Clear(kTeal);
    list.Matrix(0x3A, {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1, 0, 0, 0});
    list.Matrix(0x3C, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0, 0});
    list.Palette(clut).Texture(tex, 1, 16, 5).Add(0x1E, 1);
    list.Add(0x02, index & 0xFFFFFF).Draw(4, 3 | 3 << 7 | 2 << 11, vertices, 4);
    Run(list);

    ASSERT_EQ(b_->framebuffers().framebuffers.size(), 1u);
    const EmulatedFramebuffer *target = TargetAt(0);
    ASSERT_NE(target, nullptr);
    IDirect3DTexture9 *texture = device.BoundTexture(0);
    ASSERT_NE(texture, nullptr);
    const IDirect3DVertexDeclaration9 *declaration = device.BoundDeclaration();
    ASSERT_NE(declaration, nullptr);
    // The new target cleared whole and bound for the draw; teal's ARGB word, the GE's alpha as
    // the stencil value. The indexed strip becomes a list of two triangles over its four
    // vertices of 20 decoded bytes.
    EXPECT_EQ(CallsAmong(kDrawCalls), (std::vector<std::string>{
                                          "SetRenderTarget(0, " + Surface(target) + ")",
                                          "Clear(0, null, 7, 0, 0, 0)",
                                          "SetRenderTarget(0, " + Surface(target) + ")",
                                          "Clear(0, null, 5, " + std::to_string(kTealArgb) + ", " + ClearDepth() + ", 255)",
                                          "SetTexture(0, " + texture->Name() + ")",
                                          "SetVertexDeclaration(" + declaration->Name() + ")",
                                          "DrawIndexedPrimitiveUP(4, 0, 4, 2, ptr, 101, ptr, 20)",
                                      }));
    EXPECT_EQ(Elements(declaration), (std::vector<Element>{{0, D3DDECLTYPE_FLOAT2, D3DDECLUSAGE_TEXCOORD, 0},
                                                           {8, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_POSITION, 0}}));
    // One column of each 4 x 3 matrix a register.
    EXPECT_EQ(VertexRegister(DxReg::World, 3),
              (std::vector<float>{0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(VertexRegister(DxReg::View, 3), (std::vector<float>{1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(VertexRegister(DxReg::UvScaleOffset), (std::vector<float>{1, 1, 0, 0}));

    // The palette's colours in the guest's byte order, a row of two at a time.
    EXPECT_EQ(texture->width, 2u);
    EXPECT_EQ(texture->format, D3DFMT_A8R8G8B8);
    const std::vector<uint8_t> &bytes = texture->LevelBytes(0);
    const size_t pitch = size_t(texture->LevelPitch(0));
    ASSERT_GE(bytes.size(), pitch + 8);
    uint32_t got[4];
    std::memcpy(&got[0], &bytes[0], 8);
    std::memcpy(&got[2], &bytes[pitch], 8);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{kRed, kGreen, kWhite, kYellow}));

    // Through-mode clear shaders, then the transformed textured pair.
    ASSERT_EQ(recordingCompiler.compiles.size(), 4u);
    EXPECT_NE(recordingCompiler.compiles[2].source.find("u_world : register(c11)"), std::string::npos);
    EXPECT_NE(recordingCompiler.compiles[3].source.find("tex2D(tex, In.v_texcoord.xy)"), std::string::npos);
    ExpectCompilesWithGlslang(recordingCompiler.compiles);

    // A through-mode rectangle: the CPU transform's four 36-byte vertices as two triangles.
    device.ClearCalls();
    GeList rect;
    rect.Rect(kBlue, 0, 0, 4, 2);
    Run(rect);
    EXPECT_EQ(CallsAmong(kDrawCalls), (std::vector<std::string>{
                                          "SetVertexDeclaration(" + device.BoundDeclaration()->Name() + ")",
                                          "DrawIndexedPrimitiveUP(4, 0, 4, 2, ptr, 101, ptr, 36)",
                                      }));
    ExpectCompilesWithGlslang(recordingCompiler.compiles);
}

// Patches reach the draw engine through the GPU object: a 4 x 4 tessellation of one patch is a
// grid of 5 x 5 vertices and 32 triangles, two patches side by side two such grids. Tessellated
// vertices have float UV, 8888 colour, float normal and position: 36 bytes, transformed on the
// device.
TEST_F(Dx9BackendEndToEndTest, PatchesAreDrawnAsTessellatedTriangleLists) {
    struct Case {
        const char *name;
        uint8_t cmd;
        int countU, countV;
        uint32_t edges;
        std::string draw;
    };
    const Case cases[] = {
        {"bezier 4 x 4", 0x05, 4, 4, 0, "DrawIndexedPrimitiveUP(4, 0, 25, 32, ptr, 101, ptr, 36)"},
        {"two bezier patches side by side", 0x05, 7, 4, 0, "DrawIndexedPrimitiveUP(4, 0, 50, 64, ptr, 101, ptr, 36)"},
        {"spline with open edges", 0x06, 4, 4, 3 << 16 | 3 << 18,
         "DrawIndexedPrimitiveUP(4, 0, 25, 32, ptr, 101, ptr, 36)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        std::vector<ColorVertex> points;
        for (int j = 0; j < c.countV; j++)
            for (int i = 0; i < c.countU; i++)
                points.push_back({kRed, -0.5f + float(i) / float(c.countU - 1),
                                  0.5f - float(j) / float(c.countV - 1), 0});
        GeList list;
        const uint32_t address = list.Data(points.data(), points.size() * sizeof(ColorVertex));
        list.Target(0).PlainState();
        list.Add(0x36, 4 | 4 << 8).Add(0x37, 0).Add(0x38, 0).Add(0x1E, 0).Vertices(kColorType, address);
        list.Add(c.cmd, c.edges | uint32_t(c.countU) | uint32_t(c.countV) << 8);
        Run(list);
        EXPECT_EQ(geDerived.vertexAddr, address + points.size() * sizeof(ColorVertex)) << "points consumed";
        const std::vector<std::string> calls = CallsAmong(kDrawCalls);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.draw);
        ASSERT_NE(device.BoundDeclaration(), nullptr);
        EXPECT_EQ(Elements(device.BoundDeclaration()),
                  (std::vector<Element>{{0, D3DDECLTYPE_FLOAT2, D3DDECLUSAGE_TEXCOORD, 0},
                                        {8, D3DDECLTYPE_UBYTE4N, D3DDECLUSAGE_COLOR, 0},
                                        {12, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_NORMAL, 0},
                                        {24, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_POSITION, 0}}));
        ExpectCompilesWithGlslang(recordingCompiler.compiles);
    }
}

// A bounding box wholly outside the frustum makes the conditional jump skip the draw after it.
TEST_F(Dx9BackendEndToEndTest, BoundingBoxOutsideTheFrustumSkipsTheDraw) {
    struct Case {
        const char *name;
        float offsetX;
        uint32_t count;
        bool drawn;
    };
    const Case cases[] = {
        {"inside", 0, 8, true},
        {"right of the frustum", 3, 8, false},
        {"reaching into the frustum", 1, 8, true},
        {"count not a multiple of 8 counts as visible", 3, 12, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        float cube[16][3];
        for (int i = 0; i < 16; i++) {
            cube[i][0] = c.offsetX + ((i & 1) ? 0.25f : -0.25f);
            cube[i][1] = (i & 2) ? 0.25f : -0.25f;
            cube[i][2] = (i & 4) ? 0.25f : -0.25f;
        }
        GeList list;
        const uint32_t box = list.Data(cube);
        list.Target(0).PlainState().Clear(kGrey).Vertices(kPositionType, box).Add(0x07, c.count);
        const size_t jump = list.words.size();
        list.Add(GeCmd::BJump, 0).Rect(kRed, 2, 2, 6, 6);
        list.words[jump] = ge_test::Word(GeCmd::BJump, list.Here() & 0xFFFFFF);
        Run(list);
        EXPECT_EQ(device.Count("Clear"), 2u) << "the new target's and the list's";
        EXPECT_EQ(device.Count("DrawIndexedPrimitiveUP"), c.drawn ? 1u : 0u);
    }
}

// Transfers between two images in main memory: each pixel of the rectangle lands at its place,
// nothing else changes, an overlapping move reads what the source held before, and the device
// is not asked for anything.
TEST_F(Dx9BackendEndToEndTest, BlockTransfersCopyRectanglesInGuestMemory) {
    struct Case {
        const char *name;
        int bpp, srcStride, dstStride, srcX, srcY, dstX, dstY, width, height;
        bool sameImage;
    };
    const Case cases[] = {
        {"4-byte pixels between strides 16 and 32", 4, 16, 32, 1, 2, 3, 1, 5, 3, false},
        {"2-byte rows of the full stride", 2, 16, 16, 0, 1, 0, 2, 16, 4, false},
        {"overlapping move along the rows of one image", 4, 16, 16, 0, 1, 2, 1, 8, 4, true},
    };
    constexpr uint32_t kSrc = 0x08500000, kDst = 0x08510000, kBytes = 0x1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        const uint32_t dst = c.sameImage ? kSrc : kDst;
        uint8_t *srcBytes = GetPointerRange(kSrc, kBytes), *dstBytes = GetPointerRange(dst, kBytes);
        for (uint32_t i = 0; i < kBytes; i++)
            srcBytes[i] = uint8_t(i * 7 + i / 256 + 1);
        if (!c.sameImage)
            std::memset(dstBytes, 0xEE, kBytes);
        const std::vector<uint8_t> before(srcBytes, srcBytes + kBytes);
        std::vector<uint8_t> want(dstBytes, dstBytes + kBytes);
        for (int y = 0; y < c.height; y++)
            std::memcpy(&want[size_t(((c.dstY + y) * c.dstStride + c.dstX) * c.bpp)],
                        &before[size_t(((c.srcY + y) * c.srcStride + c.srcX) * c.bpp)], size_t(c.width * c.bpp));
        GeList list;
        list.Transfer(kSrc, c.srcStride, c.srcX, c.srcY, dst, c.dstStride, c.dstX, c.dstY, c.width, c.height,
                      c.bpp);
        Run(list);
        EXPECT_EQ(std::vector<uint8_t>(dstBytes, dstBytes + kBytes), want);
        EXPECT_TRUE(device.Calls().empty());
    }
}

// A texture drawn, overwritten by a transfer, drawn again: the cache hashes it again and
// uploads the new texels.
TEST_F(Dx9BackendEndToEndTest, BlockTransferIntoATextureIsUploadedAgain) {
    GeList list;
    uint32_t blue[64], yellow[64];
    for (int i = 0; i < 64; i++) {
        blue[i] = kBlue;
        yellow[i] = kYellow;
    }
    const uint32_t texture = list.Data(blue), image = list.Data(yellow);
    list.Target(0).PlainState().Texture(texture, 3, 8);
    list.TexturedRects({{0, 0, 0, 0, 0}, {8, 8, 8, 8, 0}});
    list.Transfer(image, 8, 0, 0, texture, 8, 4, 0, 4, 8, 4);
    list.TexturedRects({{0, 0, 8, 8, 0}, {8, 8, 16, 16, 0}});
    Run(list);
    IDirect3DTexture9 *bound = device.BoundTexture(0);
    ASSERT_NE(bound, nullptr);
    const std::vector<uint8_t> &bytes = bound->LevelBytes(0);
    const size_t pitch = size_t(bound->LevelPitch(0));
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            uint32_t texel;
            std::memcpy(&texel, &bytes[size_t(y) * pitch + size_t(x) * 4], 4);
            EXPECT_EQ(texel, x < 4 ? kBlue : kYellow) << x << "," << y;
        }
    }
    EXPECT_EQ(device.Count("LockRect"), 2u) << "uploaded before and after the transfer";
}

// Target A is drawn, then target B draws a rectangle textured from A's address: the draw binds
// A's render-target texture, with B still the target.
TEST_F(Dx9BackendEndToEndTest, TextureAtARenderTargetBindsTheTarget) {
    constexpr uint32_t kA = 0, kB = 0x10000;
    GeList list;
    list.Target(kA).PlainState().Clear(kGrey).Rect(kRed, 8, 8, 16, 16);
    list.Target(kB).Clear(kWhite).Texture(0x04000000 | kA, 4, kSize);
    list.TexturedRects({{8, 0, 0, 0, 0}, {16, 16, 8, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers().framebuffers.size(), 2u);
    const EmulatedFramebuffer *a = TargetAt(kA), *b = TargetAt(kB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string aTexture = static_cast<FramebufferObjectDX9 *>(a->backendObject)->tex->Name();
    EXPECT_EQ(CallsAmong(kDrawCalls), (std::vector<std::string>{
                                          "SetRenderTarget(0, " + Surface(a) + ")",
                                          "Clear(0, null, 7, 0, 0, 0)",
                                          "SetRenderTarget(0, " + Surface(a) + ")",
                                          "Clear(0, null, 5, " + std::to_string(0xFF404040u) + ", " + ClearDepth() + ", 255)",
                                          "SetVertexDeclaration(declaration1)",
                                          "DrawIndexedPrimitiveUP(4, 0, 4, 2, ptr, 101, ptr, 36)",
                                          "SetRenderTarget(0, " + Surface(b) + ")",
                                          "Clear(0, null, 7, 0, 0, 0)",
                                          "SetRenderTarget(0, " + Surface(b) + ")",
                                          "Clear(0, null, 5, " + std::to_string(0xFFFFFFFFu) + ", " + ClearDepth() + ", 255)",
                                          "SetTexture(0, " + aTexture + ")",
                                          // The cache puts the draw's own target back.
                                          "SetRenderTarget(0, " + Surface(b) + ")",
                                          "SetVertexDeclaration(declaration1)",
                                          "DrawIndexedPrimitiveUP(4, 0, 4, 2, ptr, 101, ptr, 36)",
                                      }));
    ExpectCompilesWithGlslang(recordingCompiler.compiles);
}

// A CLUT8 texture at a render target is drawn through the palette first: the depalettize
// shaders, the palette as a one-row texture on stage 1, a fan over a temporary target, whose
// colour the draw then samples.
TEST_F(Dx9BackendEndToEndTest, PalettedTextureAtARenderTargetGoesThroughTheDepalettizeDraw) {
    constexpr uint32_t kA = 0, kB = 0x10000;
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; i++)
        palette[i] = 0xFF000000 | i * 0x010101;
    palette[0x10] = kYellow;
    palette[0x20] = kBlue;
    GeList list;
    const uint32_t clut = list.Data(palette);
    list.Target(kA).PlainState().Clear(kGrey).Rect(0xFF000010, 0, 0, 8, 16).Rect(0xFF000020, 8, 0, 16, 16);
    list.Target(kB).Clear(kGreen).Palette(clut).Texture(0x04000000 | kA, 4, kSize, 5);
    list.TexturedRects({{0, 0, 0, 0, 0}, {16, 16, 16, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers().framebuffers.size(), 2u);
    ASSERT_EQ(b_->framebuffers().TempFbos().size(), 1u) << "the depalettize draw's target";
    const FramebufferObjectDX9 *temp = b_->framebuffers().TempFbos().begin()->second.fbo;
    DepalettizeShaderDX9 &depal = b_->depalettizeShaders();
    ASSERT_EQ(depal.pixelShaders.size(), 1u);
    ASSERT_EQ(depal.clutTextures.size(), 1u);
    ASSERT_NE(depal.vertexShader, nullptr);
    IDirect3DTexture9 *clutTexture = depal.clutTextures.begin()->second.texture;
    EXPECT_EQ(clutTexture->width, 256u);
    EXPECT_EQ(clutTexture->height, 1u);
    EXPECT_EQ(std::memcmp(clutTexture->LevelBytes(0).data(), palette, sizeof(palette)), 0);

    const auto *a = static_cast<FramebufferObjectDX9 *>(TargetAt(kA)->backendObject);
    const auto *b = static_cast<FramebufferObjectDX9 *>(TargetAt(kB)->backendObject);
    const IDirect3DPixelShader9 *depalShader = depal.pixelShaders.begin()->second;
    const std::string rect = "DrawIndexedPrimitiveUP(4, 0, 4, 2, ptr, 101, ptr, 36)";
    const std::vector<std::string> calls = CallsAmong({"SetRenderTarget", "SetTexture", "SetPixelShader",
                                                       "SetVertexShader", "DrawPrimitiveUP", "DrawIndexedPrimitiveUP"});
    // After B's draw chose its shaders: the temporary target (bound when made, and for the
    // draw), the depalettize shaders, the CLUT on stage 1 and A's colour on stage 0, a fan of
    // two triangles of 20-byte vertices; then B again, the temporary target's colour and the
    // draw's shaders bound again.
    const auto fromB = std::find(calls.begin(), calls.end(), "SetRenderTarget(0, " + b->surface->Name() + ")");
    ASSERT_GE(calls.end() - fromB, 6);
    // B bound when made and for its clear; the clear's shaders, then the draw's own pair,
    // chosen before its texture is.
    EXPECT_EQ(fromB[1], fromB[0]);
    const std::string drawPixel = fromB[4], drawVertex = fromB[5];
    EXPECT_NE(drawPixel, "SetPixelShader(" + depalShader->Name() + ")");
    EXPECT_EQ(std::vector<std::string>(fromB + 6, calls.end()),
              (std::vector<std::string>{
                  "SetRenderTarget(0, " + temp->surface->Name() + ")",
                  "SetRenderTarget(0, " + temp->surface->Name() + ")",
                  "SetPixelShader(" + depalShader->Name() + ")",
                  "SetVertexShader(" + depal.vertexShader->Name() + ")",
                  "SetTexture(1, " + clutTexture->Name() + ")",
                  "SetTexture(0, " + a->tex->Name() + ")",
                  "DrawPrimitiveUP(6, 2, ptr, 20)",
                  "SetTexture(0, " + temp->tex->Name() + ")",
                  "SetRenderTarget(0, " + b->surface->Name() + ")",
                  drawPixel,
                  drawVertex,
                  rect,
              }));
    DWORD filter = 0;
    device.GetSamplerState(1, D3DSAMP_MINFILTER, &filter);
    EXPECT_EQ(filter, DWORD(D3DTEXF_POINT));
    ExpectCompilesWithGlslang(recordingCompiler.compiles);

    // Frame starts age what the draw left: the temporary target after a few flips, the CLUT
    // texture after more.
    for (uint32_t flips : {FramebufferManagerDX9::kTempFboMaxAge + 1, GPU_DX9::kClutTextureMaxAge + 1}) {
        gpuStats.flipCount += flips;
        b_->gpu().BeginFrame();
    }
    EXPECT_TRUE(b_->framebuffers().TempFbos().empty());
    EXPECT_TRUE(depal.clutTextures.empty());
    EXPECT_EQ(depal.pixelShaders.size(), 1u) << "shaders stay until the caches are cleared";

    // Cleared caches release every texture and shader; the next list makes them again.
    b_->ClearCaches();
    EXPECT_TRUE(b_->textures().cache.empty());
    EXPECT_TRUE(depal.pixelShaders.empty());
    EXPECT_EQ(b_->shaders().NumVertexShaders(), 0u);
    EXPECT_EQ(b_->shaders().NumPixelShaders(), 0u);
    device.ClearCalls();
    GeList again;
    again.Target(kB).PlainState().Palette(clut).Texture(0x04000000 | kA, 4, kSize, 5);
    again.TexturedRects({{0, 0, 0, 0, 0}, {16, 16, 16, 16, 0}});
    Run(again);
    EXPECT_EQ(device.Count("DrawPrimitiveUP"), 1u) << "the depalettize draw";
    EXPECT_EQ(CallsAmong({"DrawIndexedPrimitiveUP"}).back(), rect);
}

// Started on the stand-in device, the backend has the bits of its capabilities; caps taken away
// one at a time take their bit away. No device has logic operations, dual-source blending or
// viewports past the target here.
TEST_F(Dx9BackendEndToEndTest, StartsWithTheFeatureBitsOfTheDevicesCapabilities) {
    constexpr uint32_t kAll = GpuFeature::BlendMinMax | GpuFeature::AnisotropicFilter | GpuFeature::TextureLod |
                              GpuFeature::AccurateDepth;
    geDerived.featureFlags = 0;
    NewBackend();
    EXPECT_EQ(geDerived.featureFlags, kAll);

    D3DCAPS9 full;
    device.GetDeviceCaps(&full);
    const struct {
        const char *name;
        void (*take)(D3DCAPS9 &);
        uint32_t lost;
    } cases[] = {
        {"no blend operations", [](D3DCAPS9 &c) { c.PrimitiveMiscCaps &= ~D3DPMISCCAPS_BLENDOP; },
         GpuFeature::BlendMinMax},
        {"no anisotropic rasterising", [](D3DCAPS9 &c) { c.RasterCaps &= ~D3DPRASTERCAPS_ANISOTROPY; },
         GpuFeature::AnisotropicFilter},
        {"no anisotropic minification", [](D3DCAPS9 &c) { c.TextureFilterCaps = 0; }, GpuFeature::AnisotropicFilter},
        {"an anisotropy of 1", [](D3DCAPS9 &c) { c.MaxAnisotropy = 1; }, GpuFeature::AnisotropicFilter},
        {"no level-of-detail bias", [](D3DCAPS9 &c) { c.RasterCaps &= ~D3DPRASTERCAPS_MIPMAPLODBIAS; },
         GpuFeature::TextureLod},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        D3DCAPS9 caps = full;
        c.take(caps);
        device.SetCaps(caps);
        NewBackend();
        EXPECT_EQ(geDerived.featureFlags, kAll & ~c.lost);
    }
}

}  // namespace
