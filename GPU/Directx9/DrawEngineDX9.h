#pragma once

// The Direct3D 9 draw engine: the shared queue and vertex cache over device buffers and vertex
// declarations. Uncached batches are drawn from memory; the CPU transform's vertices too, and
// its clears become Clear calls. Uses the platform layer's device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "GPU/Common/DrawEngineQueue.h"
#include "GPU/Directx9/StateMappingDX9.h"
#include "platform/d3d9/D3D9Device.h"

class ShaderManagerDX9;

struct CachedVertexArrayDX9 : CachedVertexArrayCommon {
    IDirect3DVertexBuffer9 *vertexBuffer = nullptr;  // owned references
    IDirect3DIndexBuffer9 *indexBuffer = nullptr;
};

class DrawEngineDX9 : public DrawEngineQueue {
public:
    DrawEngineDX9();
    // Releases the device objects; the device must still exist.
    ~DrawEngineDX9() override;

    // Without a shader manager or a device a flush empties the queue and draws nothing.
    ShaderManagerDX9 *shaderManager = nullptr;
    // The render-state step of every flush; its texture cache, framebuffer manager and dirty
    // set are attached by the owner.
    StateMappingDX9 stateMapping;

    void Flush() override;
    void MarkVolatile(CachedVertexArrayDX9 &record);

    // Cached per key, a failure (null) too.
    IDirect3DVertexDeclaration9 *GetVertexDeclaration(const DecodedVertexLayout &layout, uint32_t key);

    const CachedVertexArrayDX9 *FindCachedArray(uint32_t id) const;
    size_t CachedArrayCount() const { return vertexCache_.size(); }

protected:
    void PrepareDecoderOptions(uint32_t key) override;

private:
    // Fills the record's buffers from the decoded batch; false (nothing kept) when the device
    // refuses a buffer or a lock.
    bool UploadCachedArray(CachedVertexArrayDX9 &record, bool indexed);
    IDirect3DVertexDeclaration9 *TransformedDeclaration();
    void DrawSoftwareTransformed();

    std::unordered_map<uint32_t, std::unique_ptr<CachedVertexArrayDX9>> vertexCache_;
    std::unordered_map<uint32_t, IDirect3DVertexDeclaration9 *> declarations_;
    IDirect3DVertexDeclaration9 *transformedDeclaration_ = nullptr;
    bool transformedDeclarationTried_ = false;
};
