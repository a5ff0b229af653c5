#pragma once

#include <cstddef>
#include <cstdint>

// The vertex store that the user-interface drawing code fills. Only building and releasing it
// belong here; the drawing code that uses it lives elsewhere.
class DrawBuffer {
public:
    static constexpr size_t kVertexStoreSize = 0x180000;

    DrawBuffer();
    ~DrawBuffer();
    DrawBuffer(const DrawBuffer &) = delete;
    DrawBuffer &operator=(const DrawBuffer &) = delete;

    // kVertexStoreSize bytes, not cleared.
    uint8_t *VertexStore() const { return vertexStore_; }
    uint64_t VertexCount() const { return vertexCount_; }
    uint64_t BatchStart() const { return batchStart_; }
    uint32_t Pipeline() const { return pipeline_; }
    float FontScaleX() const { return fontScaleX_; }
    float FontScaleY() const { return fontScaleY_; }

private:
    uint8_t *vertexStore_;
    uint64_t vertexCount_ = 0;
    uint64_t batchStart_ = 0;
    uint32_t pipeline_ = 0;
    float fontScaleX_ = 1.0f;
    float fontScaleY_ = 1.0f;
};

// The two process-wide buffers of the user interface: the main one and the one drawn in front.
extern DrawBuffer uiDrawBuffer;
extern DrawBuffer uiDrawBufferFront;
