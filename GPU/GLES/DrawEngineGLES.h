#pragma once

// The OpenGL draw engine: queues the GE's primitive draws, decodes a batch into one vertex
// buffer and one 16-bit index list, and draws it with a hardware-transform program (from a
// cache of GL buffers when the queue repeats unchanged), through the CPU transform, or as a
// clear. Owns the pool of GL buffer names. Used only on the thread that owns the GL context.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "GPU/Common/DrawEngineCommon.h"
#include "GPU/Common/IndexGenerator.h"
#include "GPU/Common/SoftwareTransformCommon.h"
#include "GPU/GLES/DrawEngineGLESSeams.h"
#include "GPU/GLES/StateMapping.h"
#include "platform/gl/GlLoader.h"

class ShaderManager;
class ProgramGL;
class FramebufferCommon;
class TextureCacheBase;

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

struct CachedVertexArray {
    uint64_t fullHash = 0;
    uint32_t sampledHash = 0;
    VertexCacheState state = VertexCacheState::Unseen;
    GLuint vertexBuffer = 0;
    GLuint indexBuffer = 0;
    int32_t drawCount = 0;  // 32 bits: a batch may hold more than 65,535 indices
    uint16_t decodedVertexCount = 0;
    int8_t prim = -1;
    uint32_t draws = 0;
    uint32_t frames = 0;
    uint32_t lastFrame = 0;
    uint16_t drawsUntilFullHash = 0;
    uint8_t flags = 0;  // bit 0: every decoded colour was opaque (geDerived.vertexFullAlpha)
};

struct BufferNameInfo {
    uint64_t size = 0;  // 0: never sized
    bool inUse = false;
    uint32_t lastFrame = 0;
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
    uint32_t skippedDraws = 0;  // flushes whose program failed to link
    uint32_t refusedDraws = 0;  // draws whose vertex or index range is not guest memory
};

class DrawEngineGLES : public DrawEngineBase {
public:
    static constexpr int kMaxQueued = 128;
    static constexpr int kMaxVertices = 65536;
    static constexpr int kMaxDecodedStride = 128;
    // A strip or fan of n vertices writes 3 (n - 2) indices; rectangles append 6 per pair for
    // the CPU transform's quads after the list.
    static constexpr int kMaxIndices = kMaxVertices * 6;

    DrawEngineGLES();
    ~DrawEngineGLES() override;
    DrawEngineGLES(const DrawEngineGLES &) = delete;
    DrawEngineGLES &operator=(const DrawEngineGLES &) = delete;

    ShaderManager *shaderManager = nullptr;
    // For the CPU transform (null: no tall-texture correction) and the render-target marks.
    TextureCacheBase *textureCache = nullptr;
    FramebufferCommon *framebufferManager = nullptr;
    // The render-state step of every flush; it runs once its shader manager and texture cache
    // are attached.
    StateMappingGL stateMapping;

    // Pointers are host pointers into guest memory or into the engine's patch buffers; a draw
    // whose vertex or index range lies in neither is refused (bytes read is still reported).
    void SubmitPrimitive(const void *vertices, const void *indices, int prim, int vertexCount,
                         uint32_t vertexType, int *bytesRead);
    void Flush();
    void SelectVertexDecoder(uint32_t vertexType);

    void FlushBatch() override { Flush(); }
    void QueuePrimitive(const void *vertices, const uint16_t *indices, int prim, int indexCount,
                        uint32_t vertexType, int *bytesRead) override {
        SubmitPrimitive(vertices, indices, prim, indexCount, vertexType, bytesRead);
    }

    uint64_t HashQueuedVertices() const;
    uint32_t SampleHashQueuedVertices() const;
    static uint32_t SampleHashRange(const uint8_t *data, size_t bytes);
    void MarkVolatile(CachedVertexArray &record);

    GLuint AcquireBufferName(uint64_t size);
    void ReleaseBufferName(GLuint name);
    GLuint UploadStreamVertices(const void *data, size_t size);
    GLuint UploadStreamIndices(const void *data, size_t size);
    GLuint UploadStreamVertexPair(const void *data1, size_t size1, const void *data2, size_t size2);
    // The frame's stream names go back to the pool.
    void ReleaseFrameBuffers();
    // Cache records that have not drawn from their buffers for more flips than this are
    // dropped by DecimateTrackedVertexArrays.
    static constexpr uint32_t kVertexArrayMaxAge = 120;
    // Drops those records; their buffer names go back to the pool.
    void DecimateTrackedVertexArrays();

    static void BindDecodedAttributes(const ProgramGL *program, const DecodedVertexLayout &layout,
                                      const uint8_t *base);

    int QueuedCount() const { return numQueued_; }
    int DecodedVertexCount() const { return decodedVerts_; }
    uint32_t QueueIdentity() const { return queueId_; }
    const CachedVertexArray *FindCachedArray(uint32_t id) const;
    size_t CachedArrayCount() const { return vertexCache_.size(); }
    uint64_t PoolBytes() const { return poolBytes_; }

    DrawEngineStats stats;

private:
    void DecodeVerts();
    void DecodeQueuedRun();
    // Last queued draw of the indexed run that starts at first (same vertex pointer), with its
    // index bounds.
    int RunEnd(int first, int *lower, int *upper) const;
    void NarrowAllAlphaOpaque();
    void StoreDecoded(CachedVertexArray &record);
    bool Readable(const void *data, uint64_t bytes) const;
    void DrawSoftwareTransformed(ProgramGL *program);
    void EndFlush();

    std::vector<uint8_t> decoded_;
    // The tessellator's output; a patch draw is flushed before the next one rewrites it.
    std::vector<PatchVertex> patchVertices_;
    std::vector<uint16_t> patchIndices_;
    std::vector<uint16_t> decodedIndices_;
    std::vector<TransformedVertex> transformed_;
    std::vector<TransformedVertex> transformedExpanded_;
    PrimIndexBuilder indexBuilder_;

    int prevPrim_ = -1;
    uint32_t decoderKey_ = 0xFFFFFFFF;
    GeVertexDecoder *decoder_ = nullptr;

    QueuedDraw queue_[kMaxQueued];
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

    std::unordered_map<uint32_t, std::unique_ptr<CachedVertexArray>> vertexCache_;

    std::vector<GLuint> bufferNames_;
    std::multimap<uint64_t, GLuint> freeBySize_;
    std::unordered_map<GLuint, BufferNameInfo> bufferInfo_;
    std::vector<GLuint> frameBuffers_;
    uint64_t poolBytes_ = 0;
};
