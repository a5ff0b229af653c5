/*
 * Keeps submitted primitives as records instead of drawing them, and lends the shared patch code
 * the vertex and index storage it writes to. Submitting appends to two lists, and a flush empties
 * only the pending one, so the full history outlives it.
 */
#include "GPU/Common/RecordingDrawEngine.h"

#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUState.h"

namespace {
constexpr int kPatchVertices = 65536;
constexpr int kPatchIndices = kPatchVertices * 6;
}  // namespace

RecordingDrawEngine::RecordingDrawEngine() : patchVertices_(kPatchVertices), patchIndices_(kPatchIndices) {
    patchVertexBuffer = patchVertices_.data();
    patchIndexBuffer = patchIndices_.data();
    patchVertexCapacity = kPatchVertices;
    patchIndexCapacity = kPatchIndices;
}

void RecordingDrawEngine::SubmitPrimitive(const void *vertices, const void *indices, int prim,
                                          int vertexCount, uint32_t vertexType, int *bytesRead) {
    SelectVertexDecoder(vertexType);
    // The low 24 bits of the vertex type and two register bits at 24-25 form the decoder key, so
    // the size reported depends on geRegisters at the time of the call.
    const uint32_t key = (vertexType & 0xFFFFFF) | ((geRegisters.cmd[0xC0] & 3) << 24);
    if (bytesRead)
        *bytesRead = vertexCount * DecoderForVertexType(key)->VertexSize();
    queued.push_back({vertices, indices, prim, vertexCount, vertexType});
    submitted.push_back(queued.back());
}

void RecordingDrawEngine::Flush() {
    queued.clear();
    ++flushes;
}

void RecordingDrawEngine::SelectVertexDecoder(uint32_t vertexType) {
    selectedVertexType = vertexType;
    ++decoderSelections;
}
