/*
 * Draws the queued batch through Direct3D 9. Flush applies render state, selects shaders and then
 * takes one of two routes: vertices left to the vertex shader are drawn from memory or from cached
 * device buffers, while CPU-transformed ones go to DrawSoftwareTransformed, which draws them or
 * performs a clear. Both routes apply the late state once the vertices are ready and select the
 * shaders again after it. Declarations and buffers are made on first need and kept, failures to
 * make a declaration included.
 */
#include "GPU/Directx9/DrawEngineDX9.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

// Once-per-run keys; IsFirstReport compares them by address.
constexpr char kKeyBufferFailed[] = "dx9-cache-buffer";
constexpr char kKeyNoDeclType[] = "dx9-decl-type";
constexpr char kKeyTransformedDecl[] = "dx9-transformed-decl";

// Indexed by the batch's primitive number, 0 to 6, which callers clamp first. Number 6 is drawn as
// a triangle list, in step with the n / 3 that PrimitiveCount gives by default.
constexpr D3DPRIMITIVETYPE kD3DPrim[7] = {D3DPT_POINTLIST,     D3DPT_LINELIST,    D3DPT_LINESTRIP,
                                          D3DPT_TRIANGLELIST,  D3DPT_TRIANGLESTRIP, D3DPT_TRIANGLEFAN,
                                          D3DPT_TRIANGLELIST};

// Direct3D 9 counts primitives, not vertices. Seven vertices or indices give 3 lines, 6 line strip
// segments, 5 strip or fan triangles, or 2 list triangles; leftovers are dropped. Callers draw
// nothing for 0.
UINT PrimitiveCount(int prim, int n) {
    if (n <= 0)
        return 0;
    switch (prim) {
    case GePrim::Points: return UINT(n);
    case GePrim::Lines: return UINT(n / 2);
    case GePrim::LineStrip: return UINT(n - 1);
    case GePrim::TriangleStrip:
    // Without the test a single vertex would give -1, which becomes a huge count once converted to
    // UINT.
    case GePrim::TriangleFan: return n >= 3 ? UINT(n - 2) : 0;
    default: return UINT(n / 3);
    }
}

// Each decoded component takes at least 4 bytes, so a type that reads 4 bytes for fewer
// components reads the component and its padding. Signed bytes and unnormalised 16-bit pairs
// have no type; the decoder is told to widen them to floats instead.
bool DeclType(int format, BYTE *type) {
    switch (format) {
    // The subtraction relies on both enumerations listing the four float widths in a row:
    // DecFmtFloat3 is 2 past DecFmtFloat1 and so gives D3DDECLTYPE_FLOAT3.
    case DecFmtFloat1: case DecFmtFloat2: case DecFmtFloat3: case DecFmtFloat4:
        *type = BYTE(D3DDECLTYPE_FLOAT1 + (format - DecFmtFloat1));
        return true;
    case DecFmtS16x3: *type = D3DDECLTYPE_SHORT4N; return true;
    case DecFmtU8x1: case DecFmtU8x2: case DecFmtU8x3: case DecFmtU8x4:
        *type = D3DDECLTYPE_UBYTE4N;
        return true;
    case DecFmtU16x1: case DecFmtU16x2: *type = D3DDECLTYPE_USHORT2N; return true;
    case DecFmtU16x3: case DecFmtU16x4: *type = D3DDECLTYPE_USHORT4N; return true;
    // The type without N is not normalised: a stored 200 reaches the shader as 200.0, not as 200 /
    // 255.
    case DecFmtU8x2Raw: *type = D3DDECLTYPE_UBYTE4; return true;
    default: return false;
    }
}

// The CPU transform's colour has red in the low byte; a D3DCOLOR has blue there.
D3DCOLOR ToD3DColor(uint32_t rgba) {
    // Alpha and green stay in place while red and blue change sides: 0x80112233 becomes
    // 0x80332211.
    return (rgba & 0xFF00FF00) | ((rgba & 0xFF) << 16) | ((rgba >> 16) & 0xFF);
}

// The key, not the message, decides whether anything is sent. Failures that share a key, such as
// those of the vertex and index buffers, give one report between them.
void ReportOnce(const char *key, const char *message) {
    if (CompatReport::IsFirstReport(key)) {
        ERROR_LOG(G3D, "%s", message);
        CompatReport::SendMessage("%s", message);
    }
}

}  // namespace

DrawEngineDX9::DrawEngineDX9() = default;

DrawEngineDX9::~DrawEngineDX9() {
    for (auto &entry : vertexCache_)
        MarkVolatile(*entry.second);
    // A null entry is a remembered failure, so there may be nothing to release.
    for (auto &entry : declarations_) {
        if (entry.second)
            entry.second->Release();
    }
    if (transformedDeclaration_)
        transformedDeclaration_->Release();
}

// Must agree with DeclType: a format the decoder leaves there without a type yields no
// declaration, and the batch is then not drawn. Only 16-bit UVs in through mode are widened; other
// UV formats keep their size.
void DrawEngineDX9::PrepareDecoderOptions(uint32_t key) {
    decoderOptions.expandS8NormalsToFloat = true;
    decoderOptions.expandUvToFloat =
        (key & GeVtype::Through) && (key & GeVtype::TcMask) == (GeVtype::Fmt16 << GeVtype::TcShift);
}

// Works on a record with both buffers, one or none. The pointers are nulled so that a second call,
// or the one from the destructor, does not release them twice.
void DrawEngineDX9::MarkVolatile(CachedVertexArrayDX9 &record) {
    record.state = VertexCacheState::Volatile;
    if (record.vertexBuffer)
        record.vertexBuffer->Release();
    if (record.indexBuffer)
        record.indexBuffer->Release();
    record.vertexBuffer = nullptr;
    record.indexBuffer = nullptr;
}

const CachedVertexArrayDX9 *DrawEngineDX9::FindCachedArray(uint32_t id) const {
    auto it = vertexCache_.find(id);
    return it == vertexCache_.end() ? nullptr : it->second.get();
}

// The key alone is looked up, and the layout is read only the first time a key is seen. One key
// must therefore stand for one layout throughout the engine's life.
IDirect3DVertexDeclaration9 *DrawEngineDX9::GetVertexDeclaration(const DecodedVertexLayout &layout, uint32_t key) {
    auto found = declarations_.find(key);
    if (found != declarations_.end())
        return found->second;

    // Direct3D 9 joins vertex elements to shader inputs by usage and index, so these pairs must
    // match the input semantics of the vertex shader. The weights travel as TEXCOORD1 and
    // TEXCOORD2 beside the UVs in TEXCOORD0.
    const struct {
        uint8_t format, offset;
        BYTE usage, usageIndex;
    } components[] = {
        {layout.weight0Format, layout.weight0Offset, D3DDECLUSAGE_TEXCOORD, 1},
        {layout.weight1Format, layout.weight1Offset, D3DDECLUSAGE_TEXCOORD, 2},
        {layout.uvFormat, layout.uvOffset, D3DDECLUSAGE_TEXCOORD, 0},
        {layout.color0Format, layout.color0Offset, D3DDECLUSAGE_COLOR, 0},
        {layout.color1Format, layout.color1Offset, D3DDECLUSAGE_COLOR, 1},
        {layout.normalFormat, layout.normalOffset, D3DDECLUSAGE_NORMAL, 0},
        {layout.posFormat, layout.posOffset, D3DDECLUSAGE_POSITION, 0},
    };
    // Room for the seven components and the end marker.
    D3DVERTEXELEMENT9 elements[8];
    int n = 0;
    bool typed = true;
    for (const auto &c : components) {
        // An absent component is simply left out, except the position: that goes on to DeclType,
        // which has no type for it, so a layout without a position is refused.
        if (c.format == DecFmtNone && c.usage != D3DDECLUSAGE_POSITION)
            continue;
        BYTE type;
        if (!DeclType(c.format, &type)) {
            typed = false;
            break;
        }
        elements[n++] = {0, c.offset, type, D3DDECLMETHOD_DEFAULT, c.usage, c.usageIndex};
    }
    elements[n] = D3DDECL_END;

    IDirect3DVertexDeclaration9 *declaration = nullptr;
    if (!typed) {
        ReportOnce(kKeyNoDeclType, "Vertex layout without a declaration type");
    } else if (FAILED(d3dDevice->CreateVertexDeclaration(elements, &declaration)) || !declaration) {
        ERROR_LOG(G3D, "Failed to create vertex declaration!");
        declaration = nullptr;
    }
    declarations_[key] = declaration;
    return declaration;
}

// Tried once only: the flag is set before the attempt, so a failure is not repeated on each flush.
// After one, DrawSoftwareTransformed gets null and draws nothing.
IDirect3DVertexDeclaration9 *DrawEngineDX9::TransformedDeclaration() {
    if (!transformedDeclarationTried_) {
        transformedDeclarationTried_ = true;
        // Colours are R, G, B, A bytes: UBYTE4N keeps that order, D3DCOLOR would not.
        const D3DVERTEXELEMENT9 elements[] = {
            {0, 0, D3DDECLTYPE_FLOAT4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
            {0, 16, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
            {0, 28, D3DDECLTYPE_UBYTE4N, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
            {0, 32, D3DDECLTYPE_UBYTE4N, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 1},
            D3DDECL_END,
        };
        // The offsets above add up to this size, 16 + 12 + 4 + 4, and the draw passes the same
        // size as its stride. A change to the struct has to be carried into the elements.
        static_assert(sizeof(TransformedVertex) == 36);
        if (FAILED(d3dDevice->CreateVertexDeclaration(elements, &transformedDeclaration_)) ||
            !transformedDeclaration_) {
            transformedDeclaration_ = nullptr;
            ReportOnce(kKeyTransformedDecl, "Failed to create the transformed vertex declaration");
        }
    }
    return transformedDeclaration_;
}

// Copies vertices first, then indices. A failure at either step drops both buffers, because Flush
// takes a record without an index buffer for a non-indexed one and would draw the bare vertices in
// the wrong order. The decoded batch is untouched, so the caller can still draw it from memory.
bool DrawEngineDX9::UploadCachedArray(CachedVertexArrayDX9 &record, bool indexed) {
    const int vertexCount = indexBuilder_.nextIndex;
    // The record's 16-bit vertex count must be the exact one the draw passes.
    if (vertexCount <= 0 || vertexCount > 0xFFFF) {
        MarkVolatile(record);
        return false;
    }
    const UINT vbytes = UINT(decoder_->GetLayout().stride) * UINT(vertexCount);
    void *data = nullptr;
    if (FAILED(d3dDevice->CreateVertexBuffer(vbytes, D3DUSAGE_WRITEONLY, 0, D3DPOOL_DEFAULT, &record.vertexBuffer,
                                             nullptr)))
        record.vertexBuffer = nullptr;
    if (!record.vertexBuffer || FAILED(record.vertexBuffer->Lock(0, vbytes, &data, 0)) || !data) {
        ReportOnce(kKeyBufferFailed, "Vertex cache buffer not made; drawing from memory");
        MarkVolatile(record);
        return false;
    }
    memcpy(data, decoded_.data(), vbytes);
    record.vertexBuffer->Unlock();
    if (!indexed)
        return true;

    const UINT ibytes = 2 * UINT(indexBuilder_.indexCount);
    data = nullptr;
    if (FAILED(d3dDevice->CreateIndexBuffer(ibytes, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT,
                                            &record.indexBuffer, nullptr)))
        record.indexBuffer = nullptr;
    if (!record.indexBuffer || FAILED(record.indexBuffer->Lock(0, ibytes, &data, 0)) || !data) {
        ReportOnce(kKeyBufferFailed, "Vertex cache buffer not made; drawing from memory");
        MarkVolatile(record);
        return false;
    }
    memcpy(data, decodedIndices_.data(), ibytes);
    record.indexBuffer->Unlock();
    return true;
}

// The statistics and the checks for missing collaborators come before any device work. An exit
// added after the empty check must call EndFlush, as the present ones do.
void DrawEngineDX9::Flush() {
    if (QueuedCount() == 0)
        return;
    stats.flushes++;
    stats.trackedVertexArrays = uint32_t(vertexCache_.size());
    if (!decoder_ || !shaderManager || !d3dDevice) {
        EndFlush();
        return;
    }

    stateMapping.ApplyGeStateDX9(prevPrim_);
    // Selected before decoding, since the shader tells which route the batch takes and a failed
    // one saves the work of decoding.
    const VertexShaderDX9 *vs = shaderManager->SelectShaders(prevPrim_, decoderKey_);
    if (!vs) {
        // A failed shader: nothing is decoded, uploaded or drawn.
        stats.skippedDraws++;
        EndFlush();
        return;
    }
    if (!vs->useHardwareTransform) {
        DecodeVerts();
        NarrowAllAlphaOpaque();
        stats.uncachedVertsDrawn += indexBuilder_.indexCount;
        DrawSoftwareTransformed();
        EndFlush();
        return;
    }

    const DecodedVertexLayout &layout = decoder_->GetLayout();
    CachedVertexArrayDX9 *record = nullptr;
    BatchDraw draw{true, 0, 0};
    bool decoded = false;

    if (CacheAllowed()) {
        // The first sight of an identity inserts an empty slot, which is filled at once, so later
        // lookups find a record.
        std::unique_ptr<CachedVertexArrayDX9> &slot = vertexCache_[QueueIdentity()];
        if (!slot) {
            slot = std::make_unique<CachedVertexArrayDX9>();
            slot->lastFrame = gpuStats.flipCount;
        }
        // Only UseCache sets record, and with it the drawing from buffers. Decoded means the check
        // itself has already decoded the batch, so it must not be decoded again below. A mismatch
        // drops the buffers, and this batch is drawn from memory.
        switch (VerifyCachedArray(*slot, 24)) {
        case CacheStep::Decoded: decoded = true; break;
        case CacheStep::UseCache: record = slot.get(); break;
        case CacheStep::Mismatch: MarkVolatile(*slot); break;
        case CacheStep::Uncached: break;
        }

        // The record may be used but has no buffers yet: they are built from a fresh decode. Since
        // decoded is now true, a refused upload falls through to the memory draw without decoding
        // twice.
        if (record && !record->vertexBuffer) {
            DecodeVerts();
            decoded = true;
            StoreDecoded(*record);
            const BatchDraw batch = DecodedBatch();
            record->drawCount = batch.count;
            SYS_ASSERT_MSG(G3D, !(geDerived.throughUVMinV < geDerived.throughUVMaxV),
                           "Should not have checked UVs when caching.");
            if (!UploadCachedArray(*record, batch.indexed))
                record = nullptr;
        } else if (record) {
            stats.cachedDrawCalls++;
            stats.cachedVertsDrawn += uint32_t(record->drawCount);
            // A hit skips decoding, so the value comes from bit 0 of the record's flags; otherwise
            // that of an earlier batch would remain.
            geDerived.vertexFullAlpha = record->flags & 1;
        }
        if (record) {
            draw = {record->indexBuffer != nullptr, record->drawCount, record->prim};
            record->lastFrame = gpuStats.flipCount;
        }
    }

    if (!record) {
        if (!decoded)
            DecodeVerts();
        stats.uncachedVertsDrawn += indexBuilder_.indexCount;
        draw = DecodedBatch();
    }

    NarrowAllAlphaOpaque();
    stateMapping.ApplyGeStateLateDX9();
    // A failure here can follow a successful upload. The record stays in the cache for later
    // flushes, and only this draw is skipped.
    if (!shaderManager->SelectShaders(prevPrim_, decoderKey_)) {
        stats.skippedDraws++;
        EndFlush();
        return;
    }
    IDirect3DVertexDeclaration9 *declaration = GetVertexDeclaration(layout, decoderKey_);
    const UINT primitives = PrimitiveCount(draw.prim, draw.count);
    // Two vertices of a triangle list, for example, give 0 primitives, and the batch ends without
    // a device call.
    if (declaration && primitives > 0) {
        d3dDevice->SetVertexDeclaration(declaration);
        const D3DPRIMITIVETYPE type = kD3DPrim[std::clamp(draw.prim, 0, 6)];
        if (record) {
            // Bound anew for each draw, because the UP calls below leave stream 0 and the index
            // buffer unset on the device.
            d3dDevice->SetStreamSource(0, record->vertexBuffer, 0, layout.stride);
            if (draw.indexed) {
                d3dDevice->SetIndices(record->indexBuffer);
                d3dDevice->DrawIndexedPrimitive(type, 0, 0, record->decodedVertexCount, 0, primitives);
            } else {
                d3dDevice->DrawPrimitive(type, 0, primitives);
            }
        } else if (draw.indexed) {
            // The builder's nextIndex is the number of vertices the indices may refer to, not the
            // number of indices.
            d3dDevice->DrawIndexedPrimitiveUP(type, 0, UINT(indexBuilder_.nextIndex), primitives,
                                              decodedIndices_.data(), D3DFMT_INDEX16, decoded_.data(), layout.stride);
        } else {
            d3dDevice->DrawPrimitiveUP(type, primitives, decoded_.data(), layout.stride);
        }
    }
    EndFlush();
}

// The transform comes first because its result tells whether the batch is a draw or a clear. The
// shader selection is made for both, but its failure stops only a draw. Flush calls EndFlush
// afterwards, so the early returns here need not.
void DrawEngineDX9::DrawSoftwareTransformed() {
    const SoftwareBatch batch = TransformOnCpu();
    const SoftwareTransformResult &result = batch.result;
    stateMapping.ApplyGeStateLateDX9();
    const bool drawable = shaderManager->SelectShaders(prevPrim_, decoderKey_) != nullptr;

    if (result.action == SW_DRAW) {
        if (!drawable) {
            stats.skippedDraws++;
            return;
        }
        const UINT primitives = PrimitiveCount(batch.prim, batch.count);
        IDirect3DVertexDeclaration9 *declaration = TransformedDeclaration();
        if (primitives == 0 || !batch.vertices || !declaration)
            return;
        // Has to follow the late state step, whose stencil function it replaces for this draw with
        // one that lets each pixel pass and carries the transform's value as reference.
        if (result.setStencil)
            dxstate.stencilFunc.set(D3DCMP_ALWAYS, result.stencilValue, 0xFF);
        d3dDevice->SetVertexDeclaration(declaration);
        const D3DPRIMITIVETYPE type = kD3DPrim[std::clamp(batch.prim, 0, 6)];
        constexpr UINT stride = sizeof(TransformedVertex);
        if (batch.indexed)
            d3dDevice->DrawIndexedPrimitiveUP(type, 0, UINT(batch.vertexCount), primitives, batch.indices,
                                              D3DFMT_INDEX16, batch.vertices, stride);
        else
            d3dDevice->DrawPrimitiveUP(type, primitives, batch.vertices, stride);
        return;
    }

    // A clear needs no shader.
    const uint32_t clearMode = geRegisters.cmd[0xD3];
    const bool colorMask = (clearMode & 0x100) != 0;
    const bool alphaMask = (clearMode & 0x200) != 0;
    const bool depthMask = (clearMode & 0x400) != 0;
    if (depthMask && framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->currentRenderTarget->depthWritten = 1;
    // Alpha is the GE's stencil: an alpha-only clear writes the target's alpha channel.
    DWORD flags = 0;
    if (colorMask || alphaMask)
        flags |= D3DCLEAR_TARGET;
    if (alphaMask)
        flags |= D3DCLEAR_STENCIL;
    if (depthMask)
        flags |= D3DCLEAR_ZBUFFER;
    // Bits 0 to 2 are red, green and blue, bit 3 is alpha. A clear mode of 0x600, alpha and depth,
    // gives the mask 8 and all three clear flags. The stencil value is the colour's top byte, 0x80
    // for 0x80332211.
    dxstate.colorMask.set((colorMask ? 7u : 0u) | (alphaMask ? 8u : 0u));
    if (flags)
        d3dDevice->Clear(0, nullptr, flags, ToD3DColor(result.color), result.depth, result.color >> 24);
}
