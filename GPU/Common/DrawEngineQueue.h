#pragma once

// What the GL and Direct3D 9 draw engines share: the queue of primitive draws, their decoding
// into one vertex buffer and one 16-bit index list, the queue's hashes and the verification
// steps of the vertex cache. Each engine adds its buffers, its draw calls and its clear.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "GPU/Common/DrawEngineCommon.h"
#include "GPU/Common/IndexGenerator.h"
#include "GPU/Common/SoftwareTransformCommon.h"

class FramebufferCommon;
class TextureCacheBase;

// geDerived.textureChanged bit: only sampling or size parameters changed.
constexpr uint8_t TextureChangeParamsOnly = 2;

struct QueuedDraw {
    const void *vertices;
    const void *indices;  // null when not indexed
    uint32_t vertexType;
    uint8_t indexFormat;  // vertex type bits 11-12
    uint8_t prim;
    int32_t vertexCount;
    uint16_t lowerBound, upperBound;  // inclusive vertex indices the draw reads
};

enum class VertexCacheState : uint8_t { Unseen = 0, Verifying = 1, Settled = 2, Volatile = 3 };

// A vertex-cache record without its buffers, which each engine adds.
struct CachedVertexArrayCommon {
    uint64_t fullHash = 0;
    uint32_t sampledHash = 0;
    VertexCacheState state = VertexCacheState::Unseen;
    int32_t drawCount = 0;  // 32 bits: a batch may hold more than 65,535 indices
    uint16_t decodedVertexCount = 0;
    int8_t prim = -1;
    uint32_t draws = 0;
    uint32_t frames = 0;
    uint32_t lastFrame = 0;
    uint16_t drawsUntilFullHash = 0;
    uint8_t flags = 0;  // bit 0: every decoded colour was opaque (geDerived.vertexFullAlpha)
};

// The engine's counters (the shared statistics record has no draw fields yet).
struct DrawEngineStats {
    uint32_t flushes = 0;
    uint32_t trackedVertexArrays = 0;
    uint32_t cachedDrawCalls = 0;
    uint32_t cachedVertsDrawn = 0;
    uint32_t uncachedVertsDrawn = 0;
    uint32_t drawCalls = 0;
    uint32_t vertsSubmitted = 0;
    uint32_t skippedDraws = 0;  // flushes whose shaders failed
    uint32_t refusedDraws = 0;  // draws whose vertex or index range is not guest memory
};

class DrawEngineQueue : public DrawEngineBase {
public:
    static constexpr int kMaxQueued = 128;
    static constexpr int kMaxVertices = 65536;
    static constexpr int kMaxDecodedStride = 128;
    // A strip or fan of n vertices writes 3 (n - 2) indices; rectangles append 6 per pair for
    // the CPU transform's quads after the list.
    static constexpr int kMaxIndices = kMaxVertices * 6;

    DrawEngineQueue();
    ~DrawEngineQueue() override;
    DrawEngineQueue(const DrawEngineQueue &) = delete;
    DrawEngineQueue &operator=(const DrawEngineQueue &) = delete;

    // For the CPU transform (null: no tall-texture correction) and the render-target marks.
    TextureCacheBase *textureCache = nullptr;
    FramebufferCommon *framebufferManager = nullptr;

    // Pointers are host pointers into guest memory or into the engine's patch buffers; a draw
    // whose vertex or index range lies in neither is refused (bytes read is still reported).
    void SubmitPrimitive(const void *vertices, const void *indices, int prim, int vertexCount,
                         uint32_t vertexType, int *bytesRead);
    virtual void Flush() = 0;
    void SelectVertexDecoder(uint32_t vertexType);

    void FlushBatch() override { Flush(); }
    void QueuePrimitive(const void *vertices, const uint16_t *indices, int prim, int indexCount,
                        uint32_t vertexType, int *bytesRead) override {
        SubmitPrimitive(vertices, indices, prim, indexCount, vertexType, bytesRead);
    }

    uint64_t HashQueuedVertices() const;
    uint32_t SampleHashQueuedVertices() const;
    static uint32_t SampleHashRange(const uint8_t *data, size_t bytes);

    int QueuedCount() const { return numQueued_; }
    int DecodedVertexCount() const { return decodedVerts_; }
    uint32_t QueueIdentity() const { return queueId_; }

    DrawEngineStats stats;

protected:
    // Sets decoderOptions for a decoder about to be made for the key.
    virtual void PrepareDecoderOptions(uint32_t) {}

    // What a flush does with its cache record after the verification step.
    enum class CacheStep {
        Decoded,   // first sight: hashed and decoded; drawn without the cache
        UseCache,  // matched or settled: drawn from the record's buffers (made now if missing)
        Mismatch,  // the data changed: the engine releases the buffers (record now Volatile)
        Uncached,  // volatile: decoded and drawn without the cache
    };
    // fullHashInterval caps the sampled-only flushes between two full hashes.
    CacheStep VerifyCachedArray(CachedVertexArrayCommon &record, int fullHashInterval);
    // Caching applies to the current decoder's key.
    bool CacheAllowed() const;
    // Decoded-batch facts the record keeps.
    void StoreDecoded(CachedVertexArrayCommon &record) const;

    // How the decoded batch is drawn: from sequential vertices when only one pure kind was
    // seen, else through the index list.
    struct BatchDraw {
        bool indexed;
        int count;
        int prim;
    };
    BatchDraw DecodedBatch() const;

    struct SoftwareBatch {
        int prim = 0;
        uint16_t *indices = nullptr;
        int vertexCount = 0;  // vertices the draw reads
        TransformedVertex *vertices = nullptr;
        int count = 0;
        bool indexed = true;
        SoftwareTransformResult result;
    };
    // The CPU transform of the decoded batch (a strip is drawn as triangles). Without
    // separate alpha clears, only clears of all channels or none become clear actions.
    SoftwareBatch TransformOnCpu(bool allowSeparateAlphaClear = true);

    void DecodeVerts() { DecodeVerts(decoded_.data()); }
    // Decodes into target (room for PlannedDecodedVertices() at the decoder's stride); the
    // index list is decodedIndices_ as always.
    void DecodeVerts(uint8_t *target);
    // Decoded vertices the queued draws will take; never more than kMaxVertices.
    int PlannedDecodedVertices() const { return plannedBeforeRun_ + plannedRunUpper_ - plannedRunLower_ + 1; }
    void NarrowAllAlphaOpaque();
    // Statistics, empty queue, render-target marks, UV bounds and the host's notification.
    void EndFlush();

    std::vector<uint8_t> decoded_;
    std::vector<uint16_t> decodedIndices_;
    PrimIndexBuilder indexBuilder_;

    // With software skinning, draws with weights are decoded as they arrive (into decoded_).
    bool decodeSkinnedOnSubmit_ = true;
    // Each draw keeps the texture scale and offset it was queued under, and a decoded run uses
    // those of its first draw (the decoder may apply them).
    bool keepUvRecords_ = false;

    int prevPrim_ = -1;
    uint32_t decoderKey_ = 0xFFFFFFFF;
    GeVertexDecoder *decoder_ = nullptr;

private:
    void DecodeQueuedRun(uint8_t *target);
    // Last queued draw of the indexed run that starts at first (same vertex pointer), with its
    // index bounds.
    int RunEnd(int first, int *lower, int *upper) const;
    bool Readable(const void *data, uint64_t bytes) const;

    // The tessellator's output; a patch draw is flushed before the next one rewrites it.
    std::vector<PatchVertex> patchVertices_;
    std::vector<uint16_t> patchIndices_;
    std::vector<TransformedVertex> transformed_;
    std::vector<TransformedVertex> transformedExpanded_;

    QueuedDraw queue_[kMaxQueued];
    float uvRecords_[kMaxQueued][4];  // U scale, V scale, U offset, V offset
    int numQueued_ = 0;
    int queuedVertexSum_ = 0;
    int decodedVerts_ = 0;
    int decodeCursor_ = 0;
    uint32_t queueId_ = 0;
    // Decoded vertices the queue will take: what the finished runs take plus the open run
    // (indexed draws on one vertex pointer share one decoded range).
    int plannedBeforeRun_ = 0;
    int plannedRunLower_ = 0, plannedRunUpper_ = -1;
    const void *plannedRunVertices_ = nullptr;
};
