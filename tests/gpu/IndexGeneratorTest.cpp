/*
 * Checks how PrimIndexBuilder turns a run of primitives into one list of 16-bit indices. Tests add
 * primitives through a Builder, then compare the indices between b.start and b.writePos with
 * hand-written lists and look at the counters kept beside them. Non-indexed calls number their
 * vertices from nextIndex and move it on; indexed calls rebase the given indices and leave it
 * alone. The last test covers PrimitivesCanMerge, which takes the kind a batch has reached and the
 * next primitive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GPU/Common/IndexGenerator.h"

namespace {

// Owns the memory that b writes to. After Setup, b points into buffer, so buffer must not be
// resized, and a copied Builder would still write to the first one's memory.
struct Builder {
    // The 0xDEAD fill marks untouched slots, so a write beyond indexCount can be noticed.
    Builder() : buffer(4096, 0xDEAD) { b.Setup(buffer.data()); }
    std::vector<uint16_t> Written() const { return std::vector<uint16_t>(b.start, b.writePos); }
    std::vector<uint16_t> buffer;
    PrimIndexBuilder b;
};

using Idx = std::vector<uint16_t>;

}  // namespace

TEST(IndexGeneratorTest, PureStripThenFanJoinsAsTriangles) {
    Builder t;
    t.b.AddPrimitive(GePrim::TriangleStrip, 5);
    // Five strip vertices give 5 - 2 = 3 triangles. The odd one, (1, 2, 3), is written as 1, 3, 2
    // so that all of them wind the same way.
    EXPECT_EQ(t.Written(), (Idx{0, 1, 2, 1, 3, 2, 2, 3, 4}));
    EXPECT_EQ(t.b.indexCount, 9);
    EXPECT_EQ(t.b.kind, 4);
    EXPECT_EQ(t.b.pureCount, 5);
    EXPECT_EQ(t.b.seenPrims, 0x10u);
    EXPECT_EQ(t.b.nextIndex, 5);

    t.b.AddPrimitive(GePrim::TriangleFan, 4);
    // The fan goes on from nextIndex 5: vertices 5 to 8 give (5, 6, 7) and (5, 7, 8), appended to
    // the strip's nine indices.
    EXPECT_EQ(t.Written(), (Idx{0, 1, 2, 1, 3, 2, 2, 3, 4, 5, 6, 7, 5, 7, 8}));
    EXPECT_EQ(t.b.kind, 3);
    EXPECT_EQ(t.b.seenPrims, 0x30u);
    EXPECT_EQ(t.b.pureCount, 5);
    EXPECT_EQ(t.b.nextIndex, 9);

    // A second strip is no longer pure.
    t.b.AddPrimitive(GePrim::TriangleStrip, 3);
    EXPECT_EQ(t.b.kind, 3);
    EXPECT_EQ(t.b.pureCount, 0);
    // A strip that does not open the batch sets bit 3 as well as its own bit 4, so 0x30 | 0x18
    // gives 0x38.
    EXPECT_EQ(t.b.seenPrims, 0x38u);
    EXPECT_EQ(t.b.indexCount, 18);

    t.b.Restart();
    EXPECT_EQ(t.b.writePos, t.b.start);
    EXPECT_EQ(t.b.kind, -1);
    // The OR is 0 only when all four values are 0.
    EXPECT_EQ(t.b.nextIndex | t.b.indexCount | t.b.pureCount | int(t.b.seenPrims), 0);
}

// Every primitive, non-indexed after 7 earlier vertices, with counts that leave a remainder.
TEST(IndexGeneratorTest, EveryPrimitiveWritesOnlyWholeOutputs) {
    struct Case {
        int prim, n;
        Idx expected;
        int kind, nextAdvance;
    };
    // Leftover vertices write no index but mostly still count in nextIndex: 8 vertices as
    // triangles give 6 indices and an advance of 8. Rectangles differ, as 5 vertices advance by 4
    // only.
    const Case cases[] = {
        {GePrim::Points, 3, {7, 8, 9}, 0, 3},
        {GePrim::Lines, 5, {7, 8, 9, 10}, 1, 5},
        {GePrim::LineStrip, 4, {7, 8, 8, 9, 9, 10}, 1, 4},
        {GePrim::LineStrip, 1, {}, 1, 1},
        {GePrim::Triangles, 8, {7, 8, 9, 10, 11, 12}, 3, 8},
        {GePrim::TriangleFan, 5, {7, 8, 9, 7, 9, 10, 7, 10, 11}, 3, 5},
        {GePrim::TriangleFan, 2, {}, 3, 2},
        {GePrim::TriangleStrip, 2, {}, 3, 2},
        {GePrim::Rectangles, 5, {7, 8, 9, 10}, 6, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "prim " << c.prim << " n " << c.n);
        Builder t;
        // Seven points put nextIndex at 7 and set bit 0. They also keep a strip in the table from
        // opening the batch, which is why its expected kind is 3 and not 4.
        t.b.AddPrimitive(GePrim::Points, 7);
        const int before = t.b.indexCount;
        t.b.AddPrimitive(c.prim, c.n);
        Idx written = t.Written();
        EXPECT_EQ(Idx(written.begin() + before, written.end()), c.expected);
        EXPECT_EQ(t.b.indexCount - before, int(c.expected.size()));
        EXPECT_EQ(t.b.kind, c.kind);
        EXPECT_EQ(t.b.nextIndex, 7 + c.nextAdvance);
        EXPECT_EQ(t.b.seenPrims, 1u | (c.prim == GePrim::TriangleStrip ? 0x18u : 1u << c.prim));
        EXPECT_EQ(t.buffer[t.b.indexCount], 0xDEAD) << "wrote past its count";
    }
}

TEST(IndexGeneratorTest, IndexedPrimitivesRebaseToTheLowerBound) {
    {
        Builder t;
        const uint16_t in[] = {10, 11, 12, 13};
        // The last argument is the lower bound subtracted from each index, so 10, 11, 12 become 0,
        // 1, 2. The fourth index completes no triangle and is dropped.
        t.b.AddIndexed16(GePrim::Triangles, 4, in, 10);
        EXPECT_EQ(t.Written(), (Idx{0, 1, 2}));
        EXPECT_EQ(t.b.indexCount, 3);
        // Bit 3 is the primitive and bit 17 the 16-bit index width. The blocks below show bit 16
        // for 8-bit and bit 18 for 32-bit indices.
        EXPECT_EQ(t.b.seenPrims, 0x20008u);
        EXPECT_EQ(t.b.nextIndex, 0);
    }
    {
        // 8-bit strip after 100 batch vertices: rebased, odd triangle swapped, always kind 3.
        Builder t;
        t.b.nextIndex = 100;
        const uint8_t in[] = {5, 9, 7, 6};
        t.b.AddIndexed8(GePrim::TriangleStrip, 4, in, 5);
        // Each index becomes 100 + index - 5, so 5, 9, 7, 6 turn into 100, 104, 102, 101. The
        // second triangle (104, 102, 101) has its last two swapped.
        EXPECT_EQ(t.Written(), (Idx{100, 104, 102, 104, 101, 102}));
        EXPECT_EQ(t.b.kind, 3);
        EXPECT_EQ(t.b.pureCount, 0);
        EXPECT_EQ(t.b.seenPrims, 0x10010u);
        EXPECT_EQ(t.b.nextIndex, 100);
    }
    {
        // 32-bit indices keep their low 16 bits, even huge ones.
        Builder t;
        t.b.nextIndex = 3;
        const uint32_t in[] = {0x10002u, 0xFFFFFFF0u, 0x7FFFFFFFu, 2};
        t.b.AddIndexed32(GePrim::TriangleFan, 4, in, 2);
        // Each index becomes 3 + index - 2, cut to 16 bits: 0x10002 gives 3, 0xFFFFFFF0 gives
        // 0xFFF1, 0x7FFFFFFF gives 0 and 2 gives 3.
        EXPECT_EQ(t.Written(), (Idx{3, 0xFFF1, 0, 3, 0, 3}));
        EXPECT_EQ(t.b.seenPrims, 0x40020u);
    }
    {
        Builder t;
        const uint16_t in[] = {4, 3, 2, 1, 0};
        t.b.AddIndexed16(GePrim::LineStrip, 3, in, 0);
        t.b.AddIndexed16(GePrim::Lines, 3, in, 0);
        t.b.AddIndexed16(GePrim::Points, 2, in, 0);
        t.b.AddIndexed16(GePrim::Rectangles, 5, in, 0);
        // Indexed calls do not move nextIndex, so all four read the same list from the same base.
        // The odd index of the lines and of the rectangles is dropped.
        EXPECT_EQ(t.Written(), (Idx{4, 3, 3, 2, 4, 3, 4, 3, 4, 3, 2, 1}));
        EXPECT_EQ(t.b.kind, 6);
        EXPECT_EQ(t.b.seenPrims, 0x20047u);
        // Unknown primitives add nothing, not even their width bit.
        Builder u;
        u.b.AddIndexed16(GePrim::KeepPrevious, 5, in, 0);
        u.b.AddPrimitive(9, 5);
        EXPECT_EQ(u.b.indexCount, 0);
        EXPECT_EQ(u.b.seenPrims, 0u);
        EXPECT_EQ(u.b.kind, -1);
    }
}

// The indexed forms agree with the non-indexed ones for identity index lists of every width.
TEST(IndexGeneratorTest, IndexedMatchesNonIndexedForIdentityLists) {
    std::vector<uint8_t> in8(50);
    std::vector<uint16_t> in16(50);
    std::vector<uint32_t> in32(50);
    for (int i = 0; i < 50; ++i) {
        // With 20 as the lower bound these rebase to 0 to 49, the numbering a non-indexed call
        // produces.
        in8[i] = uint8_t(i + 20);
        in16[i] = uint16_t(i + 20);
        in32[i] = uint32_t(i + 20);
    }
    for (int prim = 0; prim <= 6; ++prim) {
        for (int n : {0, 1, 2, 3, 4, 7, 50}) {
            SCOPED_TRACE(testing::Message() << "prim " << prim << " n " << n);
            Builder plain, i8, i16, i32;
            for (Builder *t : {&plain, &i8, &i16, &i32}) {
                t->b.AddPrimitive(GePrim::Lines, 2);  // so strips never start pure
            }
            plain.b.AddPrimitive(prim, n);
            i8.b.AddIndexed8(prim, n, in8.data(), 20);
            i16.b.AddIndexed16(prim, n, in16.data(), 20);
            i32.b.AddIndexed32(prim, n, in32.data(), 20);
            EXPECT_EQ(i8.Written(), plain.Written());
            EXPECT_EQ(i16.Written(), plain.Written());
            EXPECT_EQ(i32.Written(), plain.Written());
            EXPECT_EQ(i16.b.kind, plain.b.kind);
        }
    }
}

TEST(IndexGeneratorTest, MergeFollowsTheOutputKind) {
    // Triangles, strips and fans all write triangle lists, so they share kind 3.
    EXPECT_TRUE(PrimitivesCanMerge(3, GePrim::TriangleFan));
    EXPECT_TRUE(PrimitivesCanMerge(3, GePrim::TriangleStrip));
    EXPECT_FALSE(PrimitivesCanMerge(3, GePrim::LineStrip));
    EXPECT_TRUE(PrimitivesCanMerge(1, GePrim::LineStrip));
    EXPECT_FALSE(PrimitivesCanMerge(1, GePrim::Rectangles));
    EXPECT_TRUE(PrimitivesCanMerge(6, GePrim::Rectangles));
    EXPECT_FALSE(PrimitivesCanMerge(0, GePrim::Lines));
    EXPECT_TRUE(PrimitivesCanMerge(4, GePrim::Triangles));  // a pure strip batch is triangles
    for (int kind : {-1, 0, 1, 3, 4, 6}) {
        EXPECT_TRUE(PrimitivesCanMerge(kind, GePrim::KeepPrevious));
    }
    for (int prim = 0; prim <= 6; ++prim) {
        // An empty batch has kind -1 and accepts whatever comes first.
        EXPECT_TRUE(PrimitivesCanMerge(-1, prim));
    }
}
