#pragma once

// What the command handlers need of a draw engine, for backends whose draw engine is not built
// yet: queued primitives are kept as records (vertex and index pointers, primitive, count,
// type) and dropped by a flush. The patch draws and the bounding-box test are the shared ones.

#include <cstdint>
#include <vector>

#include "GPU/Common/DrawEngineCommon.h"

class RecordingDrawEngine : public DrawEngineBase {
public:
    struct Draw {
        const void *vertices;
        const void *indices;
        int prim;
        int vertexCount;
        uint32_t vertexType;
    };

    RecordingDrawEngine();

    void SubmitPrimitive(const void *vertices, const void *indices, int prim, int vertexCount,
                         uint32_t vertexType, int *bytesRead);
    void Flush();
    void SelectVertexDecoder(uint32_t vertexType);
    int QueuedCount() const { return int(queued.size()); }

    void FlushBatch() override { Flush(); }
    void QueuePrimitive(const void *vertices, const uint16_t *indices, int prim, int indexCount,
                        uint32_t vertexType, int *bytesRead) override {
        SubmitPrimitive(vertices, indices, prim, indexCount, vertexType, bytesRead);
    }

    std::vector<Draw> queued;
    std::vector<Draw> submitted;  // every draw, flushed or not
    int flushes = 0;
    uint32_t selectedVertexType = 0;
    int decoderSelections = 0;

private:
    std::vector<PatchVertex> patchVertices_;
    std::vector<uint16_t> patchIndices_;
};
