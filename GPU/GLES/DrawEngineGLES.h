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

#include "GPU/Common/DrawEngineQueue.h"
#include "GPU/GLES/StateMapping.h"
#include "platform/gl/GlLoader.h"

class ShaderManager;
class ProgramGL;

struct CachedVertexArray : CachedVertexArrayCommon {
    GLuint vertexBuffer = 0;
    GLuint indexBuffer = 0;
};

struct BufferNameInfo {
    uint64_t size = 0;  // 0: never sized
    bool inUse = false;
    uint32_t lastFrame = 0;
};

class DrawEngineGLES : public DrawEngineQueue {
public:
    DrawEngineGLES();
    ~DrawEngineGLES() override;

    ShaderManager *shaderManager = nullptr;
    // The render-state step of every flush; it runs once its shader manager and texture cache
    // are attached.
    StateMappingGL stateMapping;

    void Flush() override;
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

    const CachedVertexArray *FindCachedArray(uint32_t id) const;
    size_t CachedArrayCount() const { return vertexCache_.size(); }
    uint64_t PoolBytes() const { return poolBytes_; }

private:
    void DrawSoftwareTransformed(ProgramGL *program);

    std::unordered_map<uint32_t, std::unique_ptr<CachedVertexArray>> vertexCache_;

    std::vector<GLuint> bufferNames_;
    std::multimap<uint64_t, GLuint> freeBySize_;
    std::unordered_map<GLuint, BufferNameInfo> bufferInfo_;
    std::vector<GLuint> frameBuffers_;
    uint64_t poolBytes_ = 0;
};
