/*
 * Checks which Direct3D 9 calls the draw engine makes for vertices queued from guest memory. A
 * typical test copies vertices and indices into guest memory, queues them with Submit, calls
 * Flush, and compares the recorded calls picked out by name. With the vertex cache on, the path
 * depends on how often the same queue has been flushed: first from memory, then from newly
 * uploaded buffers, then from those buffers again until the data is seen to change. Tests that
 * repeat a flush therefore rely on the exact number of flushes before it. The engine also reads
 * shared globals, namely the GE registers, the settings, the device pointer and the shader
 * compiler hook, which SetUp prepares.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/DrawEngineDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using namespace gpu_test;

namespace {

// 8888 colour then float position: 16 bytes a vertex, and decoded the same way.
constexpr uint32_t kVtThrough = 7 << 2 | 3 << 7 | 1u << 23;
// The same vertex layout without bit 23, so the two types differ only in through mode.
constexpr uint32_t kVtTransform = 7 << 2 | 3 << 7;
// Added to a vertex type when the draw comes with 16-bit indices.
constexpr uint32_t kIdx16 = 2 << 11;
constexpr int kSize = 8;
constexpr float S = kSize;
// The two areas lie 1 MiB apart, so the small vertex sets used here cannot run into the indices.
constexpr uint32_t kVerts = 0x08100000, kInds = 0x08200000;

// Mirrors the guest layout byte for byte: colour at offset 0, then x, y and z at 4, 8 and 12.
// Tests copy it raw into guest memory and compare uploaded buffers with it.
struct Vertex {
    uint32_t color;
    float x, y, z;
};
static_assert(sizeof(Vertex) == 16);

// A declaration element without the stream and method, which are always 0.
struct Element {
    WORD offset;
    BYTE type, usage, usageIndex;
    // Member by member comparison lets whole element lists be checked with one EXPECT_EQ.
    bool operator==(const Element &) const = default;
};
// GoogleTest finds this function by its name and argument type when a comparison fails. The BYTE
// members are cast to int because a stream would print them as characters.
inline void PrintTo(const Element &e, std::ostream *out) {
    *out << "{offset " << e.offset << " type " << int(e.type) << " usage " << int(e.usage) << "/"
         << int(e.usageIndex) << "}";
}

// The calls that bind buffers are listed with the draws, so an expected list holding a single
// DrawPrimitiveUP also proves that no buffer was bound.
const std::vector<std::string> kDrawCalls = {"SetStreamSource", "SetIndices", "DrawPrimitive",
                                             "DrawIndexedPrimitive", "DrawPrimitiveUP",
                                             "DrawIndexedPrimitiveUP", "Clear"};
// An empty result for these names means that a flush neither created nor filled a buffer.
const std::vector<std::string> kBufferCalls = {"CreateVertexBuffer", "CreateIndexBuffer", "Lock", "Unlock"};

class DrawEngineDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        // Saved before the first change, since the settings are global and TearDown has to put
        // them back for later tests.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        // Pins the settings that choose the engine's path. Vertex cache and hardware transform
        // start switched on; single tests turn them off.
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexCache = true;
        g_Config.bHardwareTransform = true;
        ResetGeState();
        SetTransformState();
        geDerived.curRTWidth = kSize;
        geDerived.curRTHeight = kSize;
        gpuStats.flipCount = 0;
        d3dDevice = &device;
        recordingCompiler.Reset();
        d3dCompileFunction = RecordingD3DCompile;
        // The state cache is a global that outlives each test, while the device is new. Restore
        // brings the device in line with it, which needs d3dDevice set first, and ClearCalls then
        // removes those calls from the record.
        dxstate.Restore();
        device.ClearCalls();
        shaders = std::make_unique<ShaderManagerDX9>();
        NewEngine();
    }
    void TearDown() override {
        // The engine goes first because it holds pointers into the shader manager, and both go
        // while d3dDevice is still set.
        engine.reset();
        shaders.reset();
        d3dCompileFunction = nullptr;
        d3dDevice = nullptr;
        ShutdownGuestMemory();
        g_Config = savedConfig_;
    }

    // Needs the shader manager to exist. The state mapping gets the address of the manager's own
    // pending flags, so both work on the same uniform changes. A new engine also starts without
    // the vertex records of the one it replaces.
    void NewEngine() {
        engine = std::make_unique<DrawEngineDX9>();
        engine->shaderManager = shaders.get();
        engine->stateMapping.dirtyUniforms = &shaders->pendingDirty;
    }
    // Copies data to a guest address and returns the host pointer to it, which is what Submit
    // takes. Writing through that pointer later changes the guest data in place.
    static uint8_t *Guest(uint32_t address, const void *data, size_t bytes) {
        uint8_t *p = GetPointerRange(address, uint32_t(bytes));
        memcpy(p, data, bytes);
        return p;
    }
    // Lays vertices out eight to a row with the index in the low colour bits, so that no two are
    // equal. Vertex 10 gets x 2, y 1 and colour 0xFF00000A.
    static std::vector<Vertex> Grid(int n) {
        std::vector<Vertex> v(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            v[size_t(i)] = {0xFF000000u | uint32_t(i), float(i % 8), float(i / 8), 0};
        return v;
    }
    // Identity world, view and projection, so that clip space is what the vertices say.
    static void SetTransformState() {
        SetReg(0x12, kVtTransform);
        // Four rows of three: the three axes, then a translation of zero.
        const float identity4x3[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        memcpy(geRegisters.worldMatrix, identity4x3, sizeof(identity4x3));
        memcpy(geRegisters.viewMatrix, identity4x3, sizeof(identity4x3));
        // Entries 0, 5, 10 and 15 form the diagonal of the 4x4 matrix.
        for (int i = 0; i < 16; i++)
            geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        geDerived.vpWidth = 1.0f;
        geDerived.vpHeight = 1.0f;
        const float adjust[6] = {0, 0, 0, 1, 1, 1};
        memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
    }
    // The vertex type goes in as an argument although register 0x12 holds one too; tests that
    // switch types set both to the same value. The byte count handed back is not used.
    void Submit(const void *vertices, const void *indices, int prim, int count, uint32_t type) {
        int bytesRead = -1;
        engine->SubmitPrimitive(vertices, indices, prim, count, type, &bytesRead);
    }
    // The recorded calls among the names, in order.
    std::vector<D3DCall> CallsAmong(const std::vector<std::string> &names) const {
        // Walking the recorded calls on the outside keeps them in the order they were made,
        // whatever the order of the names.
        std::vector<D3DCall> out;
        for (const D3DCall &c : device.Calls())
            for (const std::string &n : names)
                if (c.name == n)
                    out.push_back(c);
        return out;
    }
    DWORD RenderState(D3DRENDERSTATETYPE state) const {
        DWORD value = 0;
        device.GetRenderState(state, &value);
        return value;
    }

    // Declared before the shader manager and the engine, because members are destroyed in reverse
    // order and the device has to outlive both.
    IDirect3DDevice9 device;
    std::unique_ptr<ShaderManagerDX9> shaders;
    std::unique_ptr<DrawEngineDX9> engine;

private:
    Config savedConfig_;
};

}  // namespace

// One flush per row, uncached (the record's first sight), with the hardware transform or on the
// CPU: the primitive type and count are worked out from the GE primitive and the vertex count;
// the vertex count passed is exact.
TEST_F(DrawEngineDX9Test, DrawsPassTheirTypeAndExactCounts) {
    // Two triangles sharing an edge: six indices but only four distinct vertices, so the vertex
    // and index counts cannot be mistaken for each other.
    const uint16_t tri16[6] = {0, 1, 2, 2, 1, 3};
    const uint16_t high16[3] = {4, 6, 5};  // vertices 4-6 only: three decoded
    // The text that stands for a memory pointer in a recorded call, so the address itself is not
    // compared.
    const void *up = "ptr";
    struct Row {
        const char *what;
        bool hardware;
        int prim, count;
        // Null means a draw without indices.
        const uint16_t *indices;
        D3DCall expected;
    };
    // A strip of 5 vertices gives 5 - 2 = 3 triangles, and a line strip of 4 gives 3 lines. The
    // last argument is the vertex stride: 16 bytes as decoded for the hardware transform, 36 after
    // the CPU transform, whose rows are all drawn with indices.
    const Row rows[] = {
        {"points", true, 0, 5, nullptr, MakeD3DCall("DrawPrimitiveUP", D3DPT_POINTLIST, 5u, up, 16u)},
        {"lines", true, 1, 4, nullptr, MakeD3DCall("DrawPrimitiveUP", D3DPT_LINELIST, 2u, up, 16u)},
        {"line strip as a list", true, 2, 4, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_LINELIST, 0u, 4u, 3u, up, D3DFMT_INDEX16, up, 16u)},
        {"triangles", true, 3, 6, nullptr, MakeD3DCall("DrawPrimitiveUP", D3DPT_TRIANGLELIST, 2u, up, 16u)},
        {"strip", true, 4, 5, nullptr, MakeD3DCall("DrawPrimitiveUP", D3DPT_TRIANGLESTRIP, 3u, up, 16u)},
        {"fan as a list", true, 5, 5, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 5u, 3u, up, D3DFMT_INDEX16, up, 16u)},
        {"indexed triangles", true, 3, 6, tri16,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 4u, 2u, up, D3DFMT_INDEX16, up, 16u)},
        {"indexed from vertex 4", true, 3, 3, high16,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 3u, 1u, up, D3DFMT_INDEX16, up, 16u)},
        {"transformed points", false, 0, 3, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_POINTLIST, 0u, 3u, 3u, up, D3DFMT_INDEX16, up, 36u)},
        {"transformed lines", false, 1, 2, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_LINELIST, 0u, 2u, 1u, up, D3DFMT_INDEX16, up, 36u)},
        {"transformed strip as triangles", false, 4, 4, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 4u, 2u, up, D3DFMT_INDEX16, up, 36u)},
        {"transformed indexed", false, 3, 6, tri16,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 4u, 2u, up, D3DFMT_INDEX16, up, 36u)},
        // Two corners become four vertices and two triangles.
        {"transformed rectangle", false, 6, 2, nullptr,
         MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 4u, 2u, up, D3DFMT_INDEX16, up, 36u)},
    };
    const std::vector<Vertex> grid = Grid(8);
    const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        device.ClearCalls();
        g_Config.bHardwareTransform = r.hardware;
        const uint32_t type = kVtTransform | (r.indices ? kIdx16 : 0);
        // The register has to agree with the type passed to Submit.
        SetReg(0x12, type);
        const void *inds = r.indices ? Guest(kInds, r.indices, size_t(r.count) * 2) : nullptr;
        Submit(v, inds, r.prim, r.count, type);
        engine->Flush();
        EXPECT_EQ(CallsAmong(kDrawCalls), std::vector<D3DCall>{r.expected});
        EXPECT_TRUE(CallsAmong(kBufferCalls).empty());
        ASSERT_EQ(device.Count("SetVertexDeclaration"), 1u);
        EXPECT_NE(device.BoundVertexShader(), nullptr);
        EXPECT_NE(device.BoundPixelShader(), nullptr);
        EXPECT_EQ(engine->QueuedCount(), 0);
    }
    // Through mode is transformed on the CPU, and its rectangles too.
    SetReg(0x12, kVtThrough);
    // Hardware transform is left on to show that through mode takes the CPU path regardless.
    g_Config.bHardwareTransform = true;
    for (int prim : {3, 6}) {
        SCOPED_TRACE(prim);
        device.ClearCalls();
        Submit(v, nullptr, prim, prim == 6 ? 2 : 3, kVtThrough);
        engine->Flush();
        // A rectangle given by two corners becomes four vertices and two triangles; three plain
        // vertices stay one triangle.
        const UINT primitives = prim == 6 ? 2u : 1u;
        const UINT vertices = prim == 6 ? 4u : 3u;
        EXPECT_EQ(CallsAmong(kDrawCalls),
                  std::vector<D3DCall>{MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, vertices,
                                                   primitives, up, D3DFMT_INDEX16, up, 36u)});
    }
    // The CPU transform's vertex: colours as R, G, B, A bytes.
    std::vector<Element> transformed;
    // Reads the declaration left bound by the last draw. Its sizes add up to the stride seen
    // above: 16 + 12 + 4 + 4 = 36 bytes.
    for (const D3DVERTEXELEMENT9 &e : device.BoundDeclaration()->elements)
        transformed.push_back({e.Offset, e.Type, e.Usage, e.UsageIndex});
    const std::vector<Element> expected = {
        {0, D3DDECLTYPE_FLOAT4, D3DDECLUSAGE_POSITION, 0},
        {16, D3DDECLTYPE_FLOAT3, D3DDECLUSAGE_TEXCOORD, 0},
        {28, D3DDECLTYPE_UBYTE4N, D3DDECLUSAGE_COLOR, 0},
        {32, D3DDECLTYPE_UBYTE4N, D3DDECLUSAGE_COLOR, 1},
    };
    EXPECT_EQ(transformed, expected);
}

// Decoded components in decoder order, with their types, usages and offsets; formats without a
// Direct3D 9 type are decoded as floats.
TEST_F(DrawEngineDX9Test, DeclarationsFollowTheDecodedLayout) {
    struct Row {
        const char *what;
        uint32_t type;
        std::vector<Element> elements;
    };
    const BYTE T = D3DDECLUSAGE_TEXCOORD, C = D3DDECLUSAGE_COLOR, N = D3DDECLUSAGE_NORMAL, P = D3DDECLUSAGE_POSITION;
    // Offsets follow from the decoded sizes. Five 16-bit weights are split into four at offset 0,
    // taking 8 bytes, and one in a two-component element at 8, so the position starts at 12. The
    // count field holds one less than the number of weights, so 4 << 14 means five.
    const Row rows[] = {
        {"colour and position", kVtThrough, {{0, D3DDECLTYPE_UBYTE4N, C, 0}, {4, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"16-bit uv, 8-bit normal widened", 2 << 0 | 1 << 5 | 2 << 7,
         {{0, D3DDECLTYPE_USHORT2N, T, 0}, {4, D3DDECLTYPE_FLOAT3, N, 0}, {16, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"16-bit normal", 2 << 5 | 3 << 7, {{0, D3DDECLTYPE_SHORT4N, N, 0}, {8, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"through 16-bit uv widened", 2 << 0 | 3 << 7 | 1u << 23,
         {{0, D3DDECLTYPE_FLOAT2, T, 0}, {8, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"through 8-bit uv unnormalised", 1 << 0 | 3 << 7 | 1u << 23,
         {{0, D3DDECLTYPE_UBYTE4, T, 0}, {4, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"float uv", 3 << 0 | 3 << 7, {{0, D3DDECLTYPE_FLOAT2, T, 0}, {8, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"six 8-bit weights", 1 << 9 | 5 << 14 | 3 << 7,
         {{0, D3DDECLTYPE_UBYTE4N, T, 1}, {4, D3DDECLTYPE_UBYTE4N, T, 2}, {8, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"five 16-bit weights", 2 << 9 | 4 << 14 | 3 << 7,
         {{0, D3DDECLTYPE_USHORT4N, T, 1}, {8, D3DDECLTYPE_USHORT2N, T, 2}, {12, D3DDECLTYPE_FLOAT3, P, 0}}},
        {"float weights", 3 << 9 | 1 << 14 | 3 << 7,
         {{0, D3DDECLTYPE_FLOAT4, T, 1}, {16, D3DDECLTYPE_FLOAT3, P, 0}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The engine's decoder for the type (texture-map mode 0: the key is the type).
        engine->SelectVertexDecoder(r.type);
        const DecodedVertexLayout &layout = engine->DecoderForVertexType(r.type)->GetLayout();
        IDirect3DVertexDeclaration9 *declaration = engine->GetVertexDeclaration(layout, r.type);
        ASSERT_NE(declaration, nullptr);
        std::vector<Element> got;
        for (const D3DVERTEXELEMENT9 &e : declaration->elements) {
            // Checked here because Element leaves the stream and method out.
            EXPECT_EQ(e.Stream, 0);
            EXPECT_EQ(e.Method, D3DDECLMETHOD_DEFAULT);
            got.push_back({e.Offset, e.Type, e.Usage, e.UsageIndex});
        }
        EXPECT_EQ(got, r.elements);
        // One declaration per key, made once.
        const size_t made = device.Count("CreateVertexDeclaration");
        // The same key has to give back the same object without another creation call.
        EXPECT_EQ(engine->GetVertexDeclaration(layout, r.type), declaration);
        EXPECT_EQ(device.Count("CreateVertexDeclaration"), made);
    }
    // A draw sets the declaration of its key.
    const std::vector<Vertex> grid = Grid(3);
    Submit(Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex)), nullptr, 3, 3, kVtTransform);
    engine->Flush();
    // Selects the decoder again so that its layout can be looked up; the cached declaration for
    // the key must be the very object the flush bound.
    engine->SelectVertexDecoder(kVtTransform);
    EXPECT_EQ(device.BoundDeclaration(),
              engine->GetVertexDeclaration(engine->DecoderForVertexType(kVtTransform)->GetLayout(), kVtTransform));
}

TEST_F(DrawEngineDX9Test, FailedDeclarationIsCachedAndLoggedOnce) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Stays in force until it is set back to D3D_OK, so a second attempt would fail and be counted
    // as well.
    device.SetResult("CreateVertexDeclaration", E_FAIL);
    const std::vector<Vertex> grid = Grid(3);
    const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    // With the vertex cache off, the three flushes of the same data do not turn into buffer
    // uploads.
    g_Config.bVertexCache = false;
    for (int i = 0; i < 3; i++) {
        Submit(v, nullptr, 3, 3, kVtTransform);
        engine->Flush();
    }
    // Three flushes but one attempt: the failure is remembered under its key, and each later draw
    // with that key is skipped.
    EXPECT_EQ(device.Count("CreateVertexDeclaration"), 1u);
    EXPECT_EQ(log.Count("Failed to create vertex declaration!"), 1);
    EXPECT_TRUE(CallsAmong(kDrawCalls).empty());
    EXPECT_EQ(device.Count("SetVertexDeclaration"), 0u);
    // Another key still gets its own.
    device.SetResult("CreateVertexDeclaration", D3D_OK);
    const uint16_t inds[3] = {0, 1, 2};
    // The index bits make this a different vertex type and so a different key, which the
    // remembered failure does not cover.
    Submit(v, Guest(kInds, inds, sizeof(inds)), 3, 3, kVtTransform | kIdx16);
    engine->Flush();
    EXPECT_EQ(device.Count("DrawIndexedPrimitiveUP"), 1u);
}

// First sight decodes and draws from memory; the second flush uploads and draws from the
// buffers; the third draws from them without uploading.
TEST_F(DrawEngineDX9Test, RepeatedQueueIsUploadedOnceAndDrawnFromItsBuffers) {
    const std::vector<Vertex> grid = Grid(4);
    const uint16_t inds[6] = {0, 1, 2, 2, 1, 3};
    const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    const uint8_t *ix = Guest(kInds, inds, sizeof(inds));
    // Clears the record first, so the checks after a call see that one flush alone.
    auto flush = [&] {
        device.ClearCalls();
        Submit(v, ix, 3, 6, kVtTransform | kIdx16);
        engine->Flush();
    };
    flush();
    const int baseline = device.LiveObjects();  // the shaders and the declaration
    EXPECT_EQ(device.Count("CreateVertexBuffer"), 0u);
    EXPECT_EQ(device.Count("DrawIndexedPrimitiveUP"), 1u);
    // The first flush already leaves a record, though no buffer exists yet. The second flush needs
    // it to recognise the queue.
    ASSERT_EQ(engine->CachedArrayCount(), 1u);

    flush();
    const std::vector<D3DCall> uploads = CallsAmong({"CreateVertexBuffer", "CreateIndexBuffer"});
    // Four vertices of 16 bytes are 64, and six indices of 2 bytes are 12.
    const std::vector<D3DCall> expectedUploads = {
        MakeD3DCall("CreateVertexBuffer", 64u, D3DUSAGE_WRITEONLY, 0u, D3DPOOL_DEFAULT, nullptr),
        MakeD3DCall("CreateIndexBuffer", 12u, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT, nullptr),
    };
    EXPECT_EQ(uploads, expectedUploads);
    const std::vector<D3DCall> draw = CallsAmong(kDrawCalls);
    ASSERT_EQ(draw.size(), 3u);
    const IDirect3DVertexBuffer9 *vb = device.BoundStream();
    const IDirect3DIndexBuffer9 *ib = device.BoundIndices();
    ASSERT_TRUE(vb && ib);
    // The buffers are bound before the draw that reads them. The draw covers 4 vertices from 0 and
    // 2 triangles, with no base offset.
    const std::vector<D3DCall> expectedDraw = {
        MakeD3DCall("SetStreamSource", 0u, vb, 0u, 16u),
        MakeD3DCall("SetIndices", ib),
        MakeD3DCall("DrawIndexedPrimitive", D3DPT_TRIANGLELIST, 0, 0u, 4u, 0u, 2u),
    };
    EXPECT_EQ(draw, expectedDraw);
    // This layout decodes to its own bytes; the indices start at the lowest, 0.
    EXPECT_EQ(vb->Bytes(), std::vector<uint8_t>(v, v + 64));
    EXPECT_EQ(ib->Bytes(), std::vector<uint8_t>(ix, ix + 12));
    // One vertex buffer and one index buffer more than after the first flush.
    EXPECT_EQ(device.LiveObjects(), baseline + 2);

    flush();
    EXPECT_TRUE(CallsAmong(kBufferCalls).empty());
    EXPECT_EQ(CallsAmong(kDrawCalls), expectedDraw);
    // Only the third flush counts as a cached draw; the one that uploaded the buffers does not.
    EXPECT_EQ(engine->stats.cachedDrawCalls, 1u);

    // A pure strip is drawn without an index buffer.
    const uint8_t *v2 = Guest(kVerts + 0x1000, grid.data(), grid.size() * sizeof(Vertex));
    for (int i = 0; i < 3; i++) {
        device.ClearCalls();
        Submit(v2, nullptr, 4, 4, kVtTransform);
        engine->Flush();
    }
    EXPECT_EQ(device.Count("CreateIndexBuffer"), 0u);
    EXPECT_EQ(device.Count("SetIndices"), 0u);
    ASSERT_EQ(device.Count("DrawPrimitive"), 1u);
    EXPECT_EQ(device.CallsNamed("DrawPrimitive")[0], MakeD3DCall("DrawPrimitive", D3DPT_TRIANGLESTRIP, 0u, 2u));
    // The engine's end releases what it made; the shaders are the manager's.
    engine.reset();
    // One below the baseline, because the declaration counted there belonged to the engine and was
    // released along with the buffers.
    EXPECT_EQ(device.LiveObjects(), baseline - 1);
}

// A change after the upload releases the buffers and the record is drawn from memory for good.
TEST_F(DrawEngineDX9Test, ChangedDataMakesTheRecordVolatile) {
    std::vector<Vertex> grid = Grid(6);
    uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    auto flush = [&] {
        device.ClearCalls();
        Submit(v, nullptr, 3, 6, kVtTransform);
        engine->Flush();
    };
    flush();
    const int baseline = device.LiveObjects();  // the shaders and the declaration
    flush();
    // Confirms that the second flush drew from a buffer; otherwise the release checked below would
    // prove nothing.
    ASSERT_EQ(device.Count("DrawPrimitive"), 1u);
    // The identity describes the queue, so it has to be read after Submit and before Flush empties
    // it. This is also the third flush of the data, with the buffers still in use.
    const uint32_t id = [&] {
        Submit(v, nullptr, 3, 6, kVtTransform);
        const uint32_t queued = engine->QueueIdentity();
        engine->Flush();
        return queued;
    }();
    ASSERT_NE(engine->FindCachedArray(id), nullptr);
    EXPECT_EQ(engine->FindCachedArray(id)->state, VertexCacheState::Verifying);
    // Vertex 5 starts at byte 80 and its x at byte 84. The guest data changes in place, so the
    // queue keeps its identity and only its contents differ.
    v[5 * 16 + 4] ^= 1;  // a position byte of the last vertex
    // The first pass finds the change; the other two show that the record is not uploaded again
    // even though the data now stays the same.
    for (int i = 0; i < 3; i++) {
        flush();
        EXPECT_EQ(CallsAmong(kDrawCalls),
                  std::vector<D3DCall>{MakeD3DCall("DrawPrimitiveUP", D3DPT_TRIANGLELIST, 2u, "ptr", 16u)});
        EXPECT_TRUE(CallsAmong(kBufferCalls).empty());
    }
    const CachedVertexArrayDX9 *record = engine->FindCachedArray(id);
    EXPECT_EQ(record->state, VertexCacheState::Volatile);
    EXPECT_EQ(record->vertexBuffer, nullptr);
    // Back to the count from before the upload, so the vertex buffer was really released and not
    // just dropped from the record.
    EXPECT_EQ(device.LiveObjects(), baseline);
}

// Past 64 drawn vertices the full hash waits for the sampled-only flushes, at most 24 of them:
// a change that only the full hash sees is drawn from the stale buffers 24 times, then found.
TEST_F(DrawEngineDX9Test, LargeRecordIsFullyHashedAfterTwentyFourSampledFlushes) {
    // 100 vertices of 16 bytes: the sampled hash reads words 0-24, 100-124, 200-224 and 300-324.
    std::vector<Vertex> grid = Grid(100);
    uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    // Advances the frame counter by one per flush, so the record ages a frame each time. The
    // identity is read before Flush for the lookup afterwards.
    auto flushAtNextFrame = [&] {
        gpuStats.flipCount++;
        device.ClearCalls();
        Submit(v, nullptr, 0, 100, kVtTransform);
        const uint32_t id = engine->QueueIdentity();
        engine->Flush();
        return engine->FindCachedArray(id);
    };
    // The pointer is kept across the later flushes, so the test relies on the record staying at
    // the same address.
    const CachedVertexArrayDX9 *record = flushAtNextFrame();
    ASSERT_NE(record, nullptr);
    // Flush until a full hash (the countdown starts again) in a record that has lived 30 frames.
    for (int flushes = 0; flushes < 200; flushes++) {
        // The countdown falls between full hashes, so a higher value after a flush shows that one
        // has just taken place. The bound of 200 makes the test fail instead of looping forever if
        // that never happens.
        const uint16_t before = record->drawsUntilFullHash;
        flushAtNextFrame();
        if (record->frames >= 30 && record->drawsUntilFullHash > before)
            break;
    }
    ASSERT_GE(record->frames, 30u);
    // The test must start right after a full hash, with the whole countdown ahead, or the 24
    // flushes below would not line up with it.
    ASSERT_EQ(record->drawsUntilFullHash, 24);
    // Byte 200 lies in the y of vertex 12, since 12 * 16 + 8 = 200, between the sampled words 0-24
    // and 100-124.
    v[4 * 50] ^= 1;  // word 50: outside every sampled block
    for (int i = 0; i < 24; i++) {
        SCOPED_TRACE(i);
        flushAtNextFrame();
        // Drawn from the buffer, so these frames still show the vertices as they were before the
        // change.
        EXPECT_EQ(CallsAmong(kDrawCalls),
                  (std::vector<D3DCall>{MakeD3DCall("SetStreamSource", 0u, record->vertexBuffer, 0u, 16u),
                                        MakeD3DCall("DrawPrimitive", D3DPT_POINTLIST, 0u, 100u)}));
    }
    EXPECT_EQ(record->state, VertexCacheState::Verifying);
    // The 25th flush after the change. The countdown has run out, the full hash sees word 50, and
    // the batch goes back to memory.
    flushAtNextFrame();
    EXPECT_EQ(record->state, VertexCacheState::Volatile);
    EXPECT_EQ(CallsAmong(kDrawCalls),
              std::vector<D3DCall>{MakeD3DCall("DrawPrimitiveUP", D3DPT_POINTLIST, 100u, "ptr", 16u)});
}

// A refused buffer or lock leaves nothing behind and the batch is drawn from memory, now and
// on later flushes, with one log line.
TEST_F(DrawEngineDX9Test, FailedBufferOrLockFallsBackToDrawingFromMemory) {
    const std::vector<Vertex> grid = Grid(4);
    const uint16_t inds[6] = {0, 1, 2, 2, 1, 3};
    for (const char *failing : {"CreateVertexBuffer", "Lock", "CreateIndexBuffer"}) {
        SCOPED_TRACE(failing);
        // A new engine forgets the records of the round before. Otherwise the same addresses and
        // counts would meet a record that has already failed.
        NewEngine();
        test_support::LogCapture log(test_support::Alerts::Silenced);
        CompatReport::Startup();
        const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
        const uint8_t *ix = Guest(kInds, inds, sizeof(inds));
        // Left in force for all four flushes, so a retry would show up as a second attempt.
        device.SetResult(failing, D3DERR_OUTOFVIDEOMEMORY);
        int baseline = 0;
        const D3DCall fromMemory =
            MakeD3DCall("DrawIndexedPrimitiveUP", D3DPT_TRIANGLELIST, 0u, 4u, 2u, "ptr", D3DFMT_INDEX16, "ptr", 16u);
        size_t attempts = 0;
        // The first flush draws from memory anyway, the second tries to upload and fails, and the
        // last two show that the failure is remembered.
        for (int i = 0; i < 4; i++) {
            device.ClearCalls();
            Submit(v, ix, 3, 6, kVtTransform | kIdx16);
            engine->Flush();
            EXPECT_EQ(CallsAmong(kDrawCalls), std::vector<D3DCall>{fromMemory}) << i;
            // Added up over the rounds, because the record of calls is cleared before each flush.
            attempts += device.Count(failing);
            if (i == 0)
                baseline = device.LiveObjects();  // the shaders and the declaration
        }
        EXPECT_EQ(attempts, 1u);  // not tried again
        device.SetResult(failing, D3D_OK);
        // Checks that a half-finished upload is undone: when the index buffer is refused, the
        // vertex buffer made just before it must be gone too.
        EXPECT_EQ(device.LiveObjects(), baseline);
        EXPECT_EQ(log.Count("drawing from memory"), 1);
        engine.reset();
    }
}

// Clear flags per clear-mode bit, the colour in the device's byte order, the stencil value
// from its alpha, and a colour write mask that leaves out what is not cleared.
TEST_F(DrawEngineDX9Test, ClearPathFlagsColourOrderAndWriteMask) {
    struct Row {
        const char *what;
        uint32_t mode;  // register 0xD3 bits 8-10
        DWORD flags;
        DWORD writeMask;
    };
    // Alpha is part of the colour target, so clearing it needs the target flag together with the
    // stencil flag, and mask 0x8 keeps red, green and blue. Depth alone writes no colour, which
    // gives mask 0.
    const Row rows[] = {
        {"colour", 0x100, D3DCLEAR_TARGET, 0x7},
        {"alpha and stencil", 0x200, D3DCLEAR_TARGET | D3DCLEAR_STENCIL, 0x8},
        {"depth only", 0x400, D3DCLEAR_ZBUFFER, 0x0},
        {"everything", 0x700, D3DCLEAR_TARGET | D3DCLEAR_STENCIL | D3DCLEAR_ZBUFFER, 0xF},
    };
    SetReg(0x12, kVtThrough);
    // Red 0x33, green 0x22, blue 0x11, alpha 0x80 in the GE's order.
    const Vertex rect[2] = {{0x80112233, 0, 0, 0}, {0x80112233, S, S, 0}};
    const uint8_t *v = Guest(kVerts, rect, sizeof(rect));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Bit 0 switches clear mode on; the row's bits choose what is cleared.
        SetReg(0xD3, 1 | r.mode);
        device.ClearCalls();
        Submit(v, nullptr, 6, 2, kVtThrough);
        engine->Flush();
        // The rectangle covers the whole 8 by 8 target and becomes one Clear. Colour 0x80112233 is
        // sent as 0x80332211 with red and blue swapped, depth comes from z 0, and stencil 0x80
        // from alpha. These values are the same in each row; the flags decide which of them count.
        EXPECT_EQ(CallsAmong(kDrawCalls),
                  std::vector<D3DCall>{MakeD3DCall("Clear", 0u, nullptr, r.flags, 0x80332211u, 0.0f, 0x80u)});
        EXPECT_EQ(RenderState(D3DRS_COLORWRITEENABLE), r.writeMask);
        // Nothing is drawn from vertices, so no declaration is bound.
        EXPECT_EQ(device.Count("SetVertexDeclaration"), 0u);
    }
}

// A failed shader skips the draw on both paths, without decoding or uploading; the queue is
// still emptied.
TEST_F(DrawEngineDX9Test, FailedShaderSkipsTheDraw) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const std::vector<Vertex> grid = Grid(3);
    const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    device.SetResult("CreatePixelShader", E_FAIL);
    // One type for the hardware path and one for the CPU path.
    for (uint32_t type : {kVtTransform, kVtThrough}) {
        SCOPED_TRACE(type);
        SetReg(0x12, type);
        // Three flushes, because the second would upload and the third would draw from buffers if
        // the shader had been made.
        for (int i = 0; i < 3; i++) {
            device.ClearCalls();
            Submit(v, nullptr, 3, 3, type);
            engine->Flush();
            EXPECT_TRUE(CallsAmong(kDrawCalls).empty());
            EXPECT_TRUE(CallsAmong(kBufferCalls).empty());
            EXPECT_EQ(engine->QueuedCount(), 0);
        }
    }
    // Two types with three flushes each.
    EXPECT_EQ(engine->stats.skippedDraws, 6u);
    EXPECT_EQ(engine->stats.uncachedVertsDrawn, 0u);  // nothing decoded
}

// Without a device or a shader manager a flush only empties the queue.
TEST_F(DrawEngineDX9Test, FlushWithoutDeviceOrShaderManagerDrawsNothing) {
    const std::vector<Vertex> grid = Grid(3);
    const uint8_t *v = Guest(kVerts, grid.data(), grid.size() * sizeof(Vertex));
    // The order matters: the first round gives the device back at its end, while the second leaves
    // the engine without a shader manager, so it has to come last.
    for (bool noDevice : {true, false}) {
        SCOPED_TRACE(noDevice);
        if (noDevice)
            d3dDevice = nullptr;
        else
            engine->shaderManager = nullptr;
        Submit(v, nullptr, 3, 3, kVtTransform);
        // Submit queues without needing either of them; only Flush does.
        EXPECT_EQ(engine->QueuedCount(), 1);
        engine->Flush();
        EXPECT_EQ(engine->QueuedCount(), 0);
        EXPECT_TRUE(device.Calls().empty());
        // Set again so that the second round fails for want of the shader manager alone, and so
        // that TearDown runs with the device in place.
        d3dDevice = &device;
    }
}
