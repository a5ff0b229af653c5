#pragma once

// Turns consecutive GE primitives of one batch into one 16-bit index list of a single host
// kind (points, lines, triangles or rectangle corner pairs), rebased to where each primitive's
// vertices sit in the batch. Index values are computed in ints and stored truncated to 16 bits.

#include <cstdint>

// GE primitive numbers.
namespace GePrim {
constexpr int Points = 0;
constexpr int Lines = 1;
constexpr int LineStrip = 2;
constexpr int Triangles = 3;
constexpr int TriangleStrip = 4;
constexpr int TriangleFan = 5;
constexpr int Rectangles = 6;
constexpr int KeepPrevious = 7;
}  // namespace GePrim

// seenPrims bits for the guest index width, above the (1 << primitive) bits.
namespace SeenIndex {
constexpr uint32_t Index8 = 0x10000;
constexpr uint32_t Index16 = 0x20000;
constexpr uint32_t Index32 = 0x40000;
}  // namespace SeenIndex

// True when a primitive can join a batch whose output kind so far is batchKind (-1: empty).
bool PrimitivesCanMerge(int batchKind, int prim);

class PrimIndexBuilder {
public:
    void Setup(uint16_t *buffer) {
        start = buffer;
        Restart();
    }
    void Restart();

    // Vertices nextIndex .. nextIndex + count - 1.
    void AddPrimitive(int prim, int vertexCount);
    // Guest indices, rebased so that lowerBound lands on nextIndex. Unknown primitives add nothing.
    void AddIndexed8(int prim, int indexCount, const uint8_t *indices, int lowerBound);
    void AddIndexed16(int prim, int indexCount, const uint16_t *indices, int lowerBound);
    void AddIndexed32(int prim, int indexCount, const uint32_t *indices, int lowerBound);

    uint16_t *start = nullptr;
    uint16_t *writePos = nullptr;
    int32_t nextIndex = 0;
    int32_t indexCount = 0;
    // Vertex count of a non-indexed strip that began the batch, for drawing it as a strip.
    int32_t pureCount = 0;
    int32_t kind = -1;  // -1, 0, 1, 3, 4 (the batch is one pure strip) or 6
    uint32_t seenPrims = 0;

private:
    void AddPoints(int n);
    void AddLineList(int n);
    void AddLineStrip(int n);
    void AddTriangleList(int n);
    void AddTriangleStrip(int n);
    void AddTriangleFan(int n);
    void AddRectangles(int n);

    template <typename T> void AddIndexed(int prim, int n, const T *indices, int lowerBound, uint32_t widthBit);
    template <typename T> void IndexedPoints(int n, const T *in, int base);
    template <typename T> void IndexedLineList(int n, const T *in, int base);
    template <typename T> void IndexedLineStrip(int n, const T *in, int base);
    template <typename T> void IndexedTriangleList(int n, const T *in, int base);
    template <typename T> void IndexedTriangleStrip(int n, const T *in, int base);
    template <typename T> void IndexedTriangleFan(int n, const T *in, int base);
    template <typename T> void IndexedRectangles(int n, const T *in, int base);

    void Finish(int written, int outKind, uint32_t bits) {
        writePos += written;
        indexCount += written;
        kind = outKind;
        seenPrims |= bits;
    }
};
