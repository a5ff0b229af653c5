/*
 * Rewrites guest primitives as 16-bit list indices so that several draws can share one batch.
 * Strips and fans are unrolled into separate lines or triangles, written at writePos, and each
 * adder ends in Finish with the index count, the output kind and the primitive's bit. Plain draws
 * number their vertices from nextIndex and advance it; indexed draws are shifted so that their
 * lowest index lands on nextIndex. PrimitivesCanMerge tells whether a draw fits the current batch,
 * and Restart begins a new one.
 */
#include "GPU/Common/IndexGenerator.h"

namespace {

// Output kind of each GE primitive 0-6.
constexpr int kOutputKind[7] = {0, 1, 1, 3, 3, 3, 6};

inline uint16_t Idx(int value) {
    return static_cast<uint16_t>(value);
}

// Unsigned sum: a huge 32-bit guest index must wrap, not overflow.
template <typename T>
inline uint16_t Rebase(int base, T index) {
    return static_cast<uint16_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(index));
}

}  // namespace

// An empty batch (-1) accepts anything, and so does a primitive that continues the previous one.
// Otherwise the output kinds must match: a fan (kind 3) can join a pure strip batch, but
// rectangles (kind 6) cannot.
bool PrimitivesCanMerge(int batchKind, int prim) {
    if (batchKind == -1 || prim == GePrim::KeepPrevious) {
        return true;
    }
    // Guards the table lookup below, which has entries only for 0 to 6.
    if (prim < 0 || prim > 6) {
        return false;
    }
    // A pure strip batch (4) holds triangles.
    int batch = batchKind == 4 ? 3 : batchKind;
    return batch == kOutputKind[prim];
}

// Returns to the state PrimitivesCanMerge sees as empty and reuses the index buffer from its
// start, so the old indices must no longer be needed.
void PrimIndexBuilder::Restart() {
    kind = -1;
    nextIndex = 0;
    indexCount = 0;
    pureCount = 0;
    seenPrims = 0;
    writePos = start;
}

void PrimIndexBuilder::AddPrimitive(int prim, int vertexCount) {
    switch (prim) {
    case GePrim::Points: AddPoints(vertexCount); break;
    case GePrim::Lines: AddLineList(vertexCount); break;
    case GePrim::LineStrip: AddLineStrip(vertexCount); break;
    case GePrim::Triangles: AddTriangleList(vertexCount); break;
    case GePrim::TriangleStrip: AddTriangleStrip(vertexCount); break;
    case GePrim::TriangleFan: AddTriangleFan(vertexCount); break;
    case GePrim::Rectangles: AddRectangles(vertexCount); break;
    // An unknown primitive writes no indices and leaves nextIndex where it was.
    default: break;
    }
}

void PrimIndexBuilder::AddPoints(int n) {
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < n; ++k) {
        out[k] = Idx(base + k);
    }
    Finish(n > 0 ? n : 0, 0, 1u << GePrim::Points);
    nextIndex += n;
}

void PrimIndexBuilder::AddLineList(int n) {
    const int pairs = n / 2;
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < pairs * 2; ++k) {
        out[k] = Idx(base + k);
    }
    Finish(pairs > 0 ? pairs * 2 : 0, 1, 1u << GePrim::Lines);
    // Advances by all n vertices although an odd last one gets no index, so later draws stay in
    // step with the vertices. Five vertices give four indices and move nextIndex by five.
    nextIndex += n;
}

// Each inner vertex is written twice, as the end of one line and the start of the next: four
// vertices become 0 1, 1 2, 2 3.
void PrimIndexBuilder::AddLineStrip(int n) {
    const int lines = n - 1;
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < lines; ++k) {
        out[2 * k] = Idx(base + k);
        out[2 * k + 1] = Idx(base + k + 1);
    }
    Finish(lines > 0 ? lines * 2 : 0, 1, 1u << GePrim::LineStrip);
    nextIndex += n;
}

void PrimIndexBuilder::AddTriangleList(int n) {
    const int count = (n / 3) * 3;
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < count; ++k) {
        out[k] = Idx(base + k);
    }
    Finish(count > 0 ? count : 0, 3, 1u << GePrim::Triangles);
    nextIndex += n;
}

void PrimIndexBuilder::AddTriangleStrip(int n) {
    const int tris = n - 2;
    uint16_t *out = writePos;
    const int base = nextIndex;
    // Odd triangles swap their last two corners so every triangle keeps the strip's winding.
    for (int k = 0; k < tris; ++k) {
        // Five vertices from base 0 give 0 1 2, then 1 3 2, then 2 3 4.
        const int odd = k & 1;
        out[3 * k] = Idx(base + k);
        out[3 * k + 1] = Idx(base + k + 1 + odd);
        out[3 * k + 2] = Idx(base + k + 2 - odd);
    }
    const int written = tris > 0 ? tris * 3 : 0;
    // Only a strip that opens the batch counts as pure, with kind 4 and its vertex count kept in
    // pureCount. If anything was added before it, the strip becomes plain triangles and pureCount
    // goes to zero. The test must precede Finish, which is handed this strip's own bits.
    if (seenPrims == 0) {
        Finish(written, 4, 0x10);
        pureCount = n;
    } else {
        Finish(written, 3, 0x18);
        pureCount = 0;
    }
    nextIndex += n;
}

// Every triangle starts at the first vertex: five vertices become 0 1 2, 0 2 3, 0 3 4. Fewer than
// three give no triangles.
void PrimIndexBuilder::AddTriangleFan(int n) {
    const int tris = n - 2;
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < tris; ++k) {
        out[3 * k] = Idx(base);
        out[3 * k + 1] = Idx(base + k + 1);
        out[3 * k + 2] = Idx(base + k + 2);
    }
    Finish(tris > 0 ? tris * 3 : 0, 3, 1u << GePrim::TriangleFan);
    nextIndex += n;
}

void PrimIndexBuilder::AddRectangles(int n) {
    const int count = (n / 2) * 2;
    uint16_t *out = writePos;
    const int base = nextIndex;
    for (int k = 0; k < count; ++k) {
        out[k] = Idx(base + k);
    }
    Finish(count > 0 ? count : 0, 6, 1u << GePrim::Rectangles);
    // Only whole corner pairs consume vertices.
    nextIndex += count > 0 ? count : 0;
}

template <typename T>
void PrimIndexBuilder::IndexedPoints(int n, const T *in, int base) {
    uint16_t *out = writePos;
    for (int k = 0; k < n; ++k) {
        out[k] = Rebase(base, in[k]);
    }
    Finish(n > 0 ? n : 0, 0, 1u << GePrim::Points);
}

template <typename T>
void PrimIndexBuilder::IndexedLineList(int n, const T *in, int base) {
    const int count = (n / 2) * 2;
    uint16_t *out = writePos;
    for (int k = 0; k < count; ++k) {
        out[k] = Rebase(base, in[k]);
    }
    Finish(count > 0 ? count : 0, 1, 1u << GePrim::Lines);
}

template <typename T>
void PrimIndexBuilder::IndexedLineStrip(int n, const T *in, int base) {
    const int lines = n - 1;
    uint16_t *out = writePos;
    for (int k = 0; k < lines; ++k) {
        out[2 * k] = Rebase(base, in[k]);
        out[2 * k + 1] = Rebase(base, in[k + 1]);
    }
    Finish(lines > 0 ? lines * 2 : 0, 1, 1u << GePrim::LineStrip);
}

template <typename T>
void PrimIndexBuilder::IndexedTriangleList(int n, const T *in, int base) {
    const int count = (n / 3) * 3;
    uint16_t *out = writePos;
    for (int k = 0; k < count; ++k) {
        out[k] = Rebase(base, in[k]);
    }
    Finish(count > 0 ? count : 0, 3, 1u << GePrim::Triangles);
}

template <typename T>
void PrimIndexBuilder::IndexedTriangleStrip(int n, const T *in, int base) {
    // Uses the same corner swap as the plain strip, but always passes kind 3, because guest
    // indices need not be consecutive.
    const int tris = n - 2;
    uint16_t *out = writePos;
    for (int k = 0; k < tris; ++k) {
        const int odd = k & 1;
        out[3 * k] = Rebase(base, in[k]);
        out[3 * k + 1] = Rebase(base, in[k + 1 + odd]);
        out[3 * k + 2] = Rebase(base, in[k + 2 - odd]);
    }
    Finish(tris > 0 ? tris * 3 : 0, 3, 1u << GePrim::TriangleStrip);
}

template <typename T>
void PrimIndexBuilder::IndexedTriangleFan(int n, const T *in, int base) {
    const int tris = n - 2;
    uint16_t *out = writePos;
    // Reads the first index only if there is a triangle to draw, so an empty index array is never
    // touched.
    const uint16_t first = tris > 0 ? Rebase(base, in[0]) : 0;
    for (int k = 0; k < tris; ++k) {
        out[3 * k] = first;
        out[3 * k + 1] = Rebase(base, in[k + 1]);
        out[3 * k + 2] = Rebase(base, in[k + 2]);
    }
    Finish(tris > 0 ? tris * 3 : 0, 3, 1u << GePrim::TriangleFan);
}

template <typename T>
void PrimIndexBuilder::IndexedRectangles(int n, const T *in, int base) {
    const int count = (n / 2) * 2;
    uint16_t *out = writePos;
    for (int k = 0; k < count; ++k) {
        out[k] = Rebase(base, in[k]);
    }
    Finish(count > 0 ? count : 0, 6, 1u << GePrim::Rectangles);
}

// Shared by the three index widths. Unlike the plain adders it has no step that advances
// nextIndex, since n counts indices and not distinct vertices.
template <typename T>
void PrimIndexBuilder::AddIndexed(int prim, int n, const T *indices, int lowerBound, uint32_t widthBit) {
    // With nextIndex 100 and lowerBound 40, guest index 42 becomes 102. The base is negative when
    // lowerBound is the larger: 10 - 500 = -490, and index 503 still comes out as 13 through the
    // unsigned wrap in Rebase.
    const int base = nextIndex - lowerBound;
    switch (prim) {
    case GePrim::Points: IndexedPoints(n, indices, base); break;
    case GePrim::Lines: IndexedLineList(n, indices, base); break;
    case GePrim::LineStrip: IndexedLineStrip(n, indices, base); break;
    case GePrim::Triangles: IndexedTriangleList(n, indices, base); break;
    case GePrim::TriangleStrip: IndexedTriangleStrip(n, indices, base); break;
    case GePrim::TriangleFan: IndexedTriangleFan(n, indices, base); break;
    case GePrim::Rectangles: IndexedRectangles(n, indices, base); break;
    default: return;
    }
    // Records the index width only after a known primitive was added. It also makes seenPrims
    // nonzero, so a plain strip that follows is not taken for a pure one.
    seenPrims |= widthBit;
}

void PrimIndexBuilder::AddIndexed8(int prim, int indexCount, const uint8_t *indices, int lowerBound) {
    AddIndexed(prim, indexCount, indices, lowerBound, SeenIndex::Index8);
}

void PrimIndexBuilder::AddIndexed16(int prim, int indexCount, const uint16_t *indices, int lowerBound) {
    AddIndexed(prim, indexCount, indices, lowerBound, SeenIndex::Index16);
}

// 32-bit guest indices keep their low 16 bits, like the others.
void PrimIndexBuilder::AddIndexed32(int prim, int indexCount, const uint32_t *indices, int lowerBound) {
    // Only the rebased result is narrowed, so large guest indices work as long as they lie close
    // to lowerBound: 70005 with lowerBound 70000 and nextIndex 0 gives 5.
    AddIndexed(prim, indexCount, indices, lowerBound, SeenIndex::Index32);
}
