/*
 * Checks what a backend's GE command handlers leave behind: registers, derived addresses, change
 * flags, dirty bits, queued draws and cycle counts. A test assembles command words, which are
 * written to guest memory at kMain and executed through RunList, and then reads the globals
 * geRegisters, geDerived and gpuStats together with the gpu object. Those globals are not reset
 * between two runs inside a test, so a later run can start from the registers an earlier one left.
 * Checks that need primitives are compiled in when Traits::kHasPrim is true.
 */
#pragma once

// The backends' command handlers over display lists the tests assemble, run by the engine
// stand-in. Each backend's test program instantiates the suite with a traits struct:
//   struct Traits { using Gpu = ...; using Engine = ...; static constexpr bool kHasPrim = ...; };

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Common/VertexDecoder.h"
#include "common/Config.h"
#include "tests/gpu/RecordingFramebuffer.h"
#include "tests/support/GeBackendTestSupport.h"

namespace ge_handlers_test {

using namespace ge_test;

// Vertices and indices sit 0x10000 bytes apart so that the data of one does not overwrite the
// other. Both addresses have 0x08 as their top byte, so a single base word, Word(0x10, 0x080000),
// serves both.
constexpr uint32_t kVerts = 0x08A00000;
constexpr uint32_t kInds = 0x08A10000;
// Through-mode float positions: 12 bytes a vertex.
constexpr uint32_t kFloatThrough = (3u << 7) | (1u << 23);
// Transformed float positions.
constexpr uint32_t kFloatPos = 3u << 7;

// Float results are compared through their bit patterns: 0.0f and -0.0f then count as different
// and a NaN can equal itself, neither of which holds for a float comparison.
inline uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Stores the floats one after another, 4 bytes each. With the float position formats above, three
// values make one vertex, so nine values fill 36 bytes.
inline void PutFloats(uint32_t address, std::initializer_list<float> values) {
    for (float v : values) {
        WriteGuestU32(Bits(v), address);
        address += 4;
    }
}

// Gives each test a gpu with a fresh draw engine. As the base class depends on the template
// parameter, the test bodies have to reach inherited members through this->.
template <class Traits>
class GeHandlersTest : public GeBackendTest {
protected:
    using Gpu = typename Traits::Gpu;
    using Engine = typename Traits::Engine;

    void SetUp() override {
        GeBackendTest::SetUp();
        // The setting is global and some tests change it, so its value is kept here and put back
        // in TearDown. Without that, one test's choice would carry into the next.
        savedSkinning_ = g_Config.bSoftwareSkinning;
        engine = std::make_unique<Engine>();
        gpu.drawEngine = engine.get();
    }
    void TearDown() override {
        g_Config.bSoftwareSkinning = savedSkinning_;
        GeBackendTest::TearDown();
    }

    // The words, then FINISH and END, run from kMain.
    void Run(std::initializer_list<uint32_t> words) {
        // The closing words are added here, so callers pass just the commands under test. A list
        // of two words is stored as four, at kMain to kMain + 12.
        std::vector<uint32_t> list(words);
        list.push_back(Word(GeCmd::Finish, 0));
        list.push_back(Word(GeCmd::End, 0));
        uint32_t a = kMain;
        for (uint32_t w : list) {
            WriteGuestU32(w, a);
            a += 4;
        }
        // Events and dirty bits are cleared right before the run, so what a test reads afterwards
        // comes from this list alone. The registers, geDerived and the trace are left as they are.
        gpu.events.clear();
        gpu.dirty = 0;
        gpu.RunList(Queue(gpu, kMain), kWordLimit);
    }

    // Flushes asked for by the world-matrix words (the list's end flushes too).
    int MatrixFlushes() const {
        int n = 0;
        // The top byte of op is the command. Both the number word 0x3a and the data word 0x3b are
        // counted, because a changed entry can be stored by the run load that 0x3a starts or by
        // the data handler. The comparison adds 0 or 1 to the count.
        for (const GeEvent &e : gpu.events)
            n += e.kind == GeEvent::Flush && (e.op >> 24 == 0x3a || e.op >> 24 == 0x3b);
        return n;
    }

    RecordingBackend<Gpu> gpu;
    // The gpu is given the plain pointer while ownership stays here. A test that replaces the
    // engine must set gpu.drawEngine again before the next run, or the gpu would use a destroyed
    // object.
    std::unique_ptr<Engine> engine;

private:
    bool savedSkinning_ = false;
};

// The suite is type-parameterized: the tests are defined here without a concrete type and come
// into being when a test program instantiates them with its traits.
TYPED_TEST_SUITE_P(GeHandlersTest);

// A run load takes the data words that follow, up to the matrix's end; the rest go to the data
// handler, which stores nothing past the end but still counts on.
TYPED_TEST_P(GeHandlersTest, MatrixRunLoadsTakeWordsUpToTheMatrixEnd) {
    struct Case {
        uint8_t numberCmd;
        uint32_t start;
        int dataWords;
        uint32_t size;
        float *matrix;
        UniformDirtyBits dirty;
        uint32_t numberAfter;  // low bits of the number register at the end
    };
    // With CPU skinning on, bone words may be deferred instead of marked dirty, which would upset
    // the two bone cases below.
    g_Config.bSoftwareSkinning = false;
    // In the first case the load starts at entry 10 of 12 and takes two words; the third goes to
    // the data handler, which stores nothing but moves the number to 13. A start at 13 takes none
    // and marks nothing. The projection number is back at 0 after sixteen words. Bone entries 6 to
    // 17 touch matrices 0 and 1, at twelve entries a matrix; entries 90 to 95 belong to matrix 7,
    // and the seventh word just brings the number to 97.
    const Case cases[] = {
        {0x3a, 10, 3, 12, geRegisters.worldMatrix, DirtyWorldMatrix, 13},
        {0x3a, 13, 1, 12, geRegisters.worldMatrix, 0, 14},
        {0x3c, 0, 12, 12, geRegisters.viewMatrix, DirtyViewMatrix, 12},
        {0x3e, 0, 16, 16, geRegisters.projMatrix, DirtyProjMatrix, 0},
        {0x40, 4, 9, 12, geRegisters.tgenMatrix, DirtyTexMatrix, 13},
        {0x2a, 6, 12, 96, geRegisters.boneMatrix, DirtyBoneMatrix0 | DirtyBoneMatrix1, 18},
        {0x2a, 90, 7, 96, geRegisters.boneMatrix, DirtyBoneMatrix7, 97 & 0x7f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "number command " << std::hex << int(c.numberCmd) << " start "
                                        << std::dec << c.start);
        // Zeroed registers make 0.0f the expected value of each entry the list does not reach. The
        // file is assigned in place, so the matrix pointers in the cases stay valid.
        geRegisters = GeRegisterFile{};
        std::vector<uint32_t> words = {Word(c.numberCmd, c.start)};
        // Each data word differs from the one before: word 0 is 1.0, word 1 is 1.0078125, and so
        // on. A value stored one entry too early or too late therefore shows up.
        for (int i = 0; i < c.dataWords; ++i)
            words.push_back(Word(c.numberCmd + 1, 0x3f8000 + uint32_t(i) * 0x100));
        words.push_back(Word(GeCmd::Finish, 0));
        words.push_back(Word(GeCmd::End, 0));
        uint32_t a = kMain;
        for (uint32_t w : words) {
            WriteGuestU32(w, a);
            a += 4;
        }
        this->gpu.dirty = 0;
        this->gpu.trace.clear();
        this->gpu.RunList(this->Queue(this->gpu, kMain), kWordLimit);

        for (uint32_t i = 0; i < c.size; ++i) {
            // The index is worked out in signed arithmetic so that entries before the start come
            // out negative and are expected to be zero. For start 10, entry 9 gives -1 and entry
            // 11 gives data word 1.
            const int listIndex = int(i) - int(c.start);
            const float expected = (listIndex >= 0 && listIndex < c.dataWords)
                                       ? GeFloat24(0x3f8000 + uint32_t(listIndex) * 0x100)
                                       : 0.0f;
            EXPECT_EQ(Bits(c.matrix[i]), Bits(expected)) << i;
        }
        EXPECT_EQ(geRegisters.cmd[c.numberCmd] & 0x7f, c.numberAfter);
        // The UV bit is left out of the comparison, which is about the matrix bits.
        EXPECT_EQ(this->gpu.dirty & ~(DirtyUvScaleOffset), c.dirty);
        // Words a run load took are not interpreted again.
        const uint32_t taken = c.start < c.size ? std::min<uint32_t>(c.size - c.start, uint32_t(c.dataWords)) : 0;
        // The trace holds the words that were interpreted one by one. The first case has 6 words
        // in all, 2 of them taken by the run load, which leaves 4. A start beyond the end counts
        // as 0 taken, since the unsigned subtraction would wrap there.
        EXPECT_EQ(this->gpu.trace.size(), words.size() - taken);
    }
}

TYPED_TEST_P(GeHandlersTest, EqualDataWordNeitherFlushesNorMarksButCounts) {
    if constexpr (TypeParam::kHasPrim) {
        // A triangle is queued ahead of the matrix words, because a flush is observable just when
        // there is something waiting to be drawn.
        PutFloats(kVerts, {0, 0, 0, 1, 1, 0, 2, 0, 0});
        this->Run({Word(0x12, kFloatThrough), Word(0x10, 0x080000),
                   Word(0x01, kVerts & 0xffffff), Word(0x04, (3 << 16) | 3), Word(0x3a, 0), Word(0x3b, 0x3f8000),
                   Word(0x3b, 0)});
        EXPECT_EQ(this->MatrixFlushes(), 1);  // the changed word only; the equal 0 none
        EXPECT_EQ(this->gpu.dirty & DirtyWorldMatrix, DirtyWorldMatrix);
    }
    // Entry 2 already holds 1.0, so loading 0x3f8000 into it changes nothing. The number must
    // still go from 2 to 3, or the data words after it would land in the wrong entries.
    geRegisters.worldMatrix[2] = 1.0f;
    this->Run({Word(0x3a, 2), Word(0x3b, 0x3f8000)});
    EXPECT_EQ(this->MatrixFlushes(), 0);
    EXPECT_EQ(this->gpu.dirty & DirtyWorldMatrix, 0u);
    EXPECT_EQ(geRegisters.cmd[0x3a], Word(0x3a, 3));
    // The data handler alone: the number register counts on from where it is.
    this->Run({Word(0x3b, 0x3f8000), Word(0x3b, 0x400000)});
    // This run has no number word, so it continues at 3, where the previous run stopped. The two
    // values land in entries 3 and 4 and leave the number at 5.
    EXPECT_EQ(Bits(geRegisters.worldMatrix[3]), Bits(1.0f));
    EXPECT_EQ(Bits(geRegisters.worldMatrix[4]), Bits(2.0f));
    EXPECT_EQ(geRegisters.cmd[0x3a], Word(0x3a, 5));
}

// Under CPU skinning changed bone words are kept for the decoder, except with morphing; Vulkan
// always marks the shader's groups.
TYPED_TEST_P(GeHandlersTest, BoneWordsUnderCpuSkinning) {
    using Gpu = typename TypeParam::Gpu;
    struct Case {
        bool softwareSkinning;
        uint32_t vertexType;
        bool deferred;
    };
    // Bit 9 gives the vertex type a weight field and bit 18 a morph count. The first case is
    // deferred if the backend's kCpuSkinning says so; the other two are marked for the shader on
    // any backend.
    const Case cases[] = {
        {true, 1u << 9, Gpu::kCpuSkinning},
        {true, (1u << 9) | (1u << 18), false},
        {false, 1u << 9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.softwareSkinning << " " << std::hex << c.vertexType);
        geRegisters = GeRegisterFile{};
        geDerived.deferredBoneDirty = 0;
        g_Config.bSoftwareSkinning = c.softwareSkinning;
        // The first load crosses from bone matrix 0 into 1 with entries 11 and 12, and the second
        // hits matrix 3 with entry 40, since 40 / 12 is 3. Exactly those three groups must be
        // marked.
        this->Run({Word(0x12, c.vertexType), Word(0x2a, 11), Word(0x2b, 0x3f8000), Word(0x2b, 0x3f8000),
                   Word(0x2a, 40), Word(0x2b, 0x400000)});
        // The matrix values are stored at once in either mode; deferring affects just which set of
        // dirty bits records the change.
        EXPECT_EQ(Bits(geRegisters.boneMatrix[11]), Bits(1.0f));
        EXPECT_EQ(Bits(geRegisters.boneMatrix[12]), Bits(1.0f));
        EXPECT_EQ(Bits(geRegisters.boneMatrix[40]), Bits(2.0f));
        const UniformDirtyBits bones = DirtyBoneMatrix0 | DirtyBoneMatrix1 | DirtyBoneMatrix3;
        EXPECT_EQ(geDerived.deferredBoneDirty, c.deferred ? bones : 0u);
        // The bone groups occupy the top eight dirty bits, so the mask keeps other bits raised by
        // the list, such as those from the vertex type word, out of the comparison.
        EXPECT_EQ(this->gpu.dirty & 0xff000000u, c.deferred ? 0u : bones);
    }
}

TYPED_TEST_P(GeHandlersTest, AddressesAddBaseAndOffset) {
    // Offset 0x100 << 8; base 0x09 << 24; the sum keeps 28 bits.
    this->Run({Word(0x13, 0x000100), Word(0x10, 0x090000), Word(0x01, 0x123450), Word(0x02, 0xfffffc)});
    // 0x09123450 + 0x10000 gives 0x09133450. The index address carries into the top byte, from
    // 0x09fffffc to 0x0a00fffc, which shows that the offset is added, not merged in with OR.
    EXPECT_EQ(geDerived.vertexAddr, (0x09123450u + 0x10000u) & 0x0fffffff);
    EXPECT_EQ(geDerived.indexAddr, (0x09fffffcu + 0x10000u) & 0x0fffffff);
    this->Run({Word(0x13, 0xf80000), Word(0x10, 0x0f0000), Word(0x01, 0xfffff0)});
    // The sum overflows 32 bits and wraps to 0x07fffff0, so a large offset acts as a negative one,
    // here minus 0x08000000.
    EXPECT_EQ(geDerived.vertexAddr, (0x0ffffff0u + 0xf8000000u) & 0x0fffffff);
}

TYPED_TEST_P(GeHandlersTest, TextureWordsSetTheChangeFlags) {
    struct Case {
        uint32_t word;
        uint8_t before, after;
        uint8_t framebufferChanged;
    };
    // The starting value tells replacing from adding. 0xa0 and 0xa8 start at 2 and must end at
    // exactly Updated, while 0xa1, 0xc6 and 0xd5 start at 1 and must end at 3, keeping the bit
    // already there. Just 0x15 and 0xd5 also raise the framebuffer flag.
    const Case cases[] = {
        {Word(0xa0, 0x100000), 2, GeTextureChange::Updated, 0},
        {Word(0xa8, 0x000001), 2, GeTextureChange::Updated, 0},
        {Word(0xc3, 0x000003), 0, GeTextureChange::Updated, 0},
        {Word(0xa1, 0x100000), 1, 3, 0},
        {Word(0xb9, 0x000303), 0, GeTextureChange::ParamsOnly, 0},
        {Word(0xc6, 0x000101), 1, 3, 0},
        {Word(0x15, 0x000010), 0, GeTextureChange::ParamsOnly, 1},
        {Word(0xd5, 0x000010), 1, 3, 1},
        {Word(0xc4, 0x000001), 0, GeTextureChange::ParamsOnly, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        // Clearing the register makes the word count as a change, whatever an earlier case left in
        // it.
        geRegisters.cmd[c.word >> 24] = 0;
        geDerived.textureChanged = c.before;
        geDerived.framebufChanged = 0;
        this->Run({c.word});
        EXPECT_EQ(geDerived.textureChanged, c.after);
        EXPECT_EQ(geDerived.framebufChanged, c.framebufferChanged);
    }
}

TYPED_TEST_P(GeHandlersTest, TexSizeSetsTheSizeOnChangeOrPendingTexture) {
    geDerived.textureChanged = 0;
    // The low byte is the exponent of the width and the next byte that of the height: 3 gives 1 <<
    // 3 = 8 and 9 gives 1 << 9 = 512.
    this->Run({Word(0xb8, 0x0903)});
    EXPECT_EQ(geDerived.curTextureWidth, 8);
    EXPECT_EQ(geDerived.curTextureHeight, 512);
    EXPECT_EQ(geDerived.textureChanged, GeTextureChange::ParamsOnly);
    EXPECT_EQ(this->gpu.dirty & DirtyUvScaleOffset, DirtyUvScaleOffset);
    // Unchanged and nothing pending: left alone.
    geDerived.textureChanged = 0;
    // A width of 0 serves as a marker. The register still holds 0x0903 from the first run, so a
    // handler that recomputed the size on an equal word would put 8 back.
    geDerived.curTextureWidth = 0;
    this->Run({Word(0xb8, 0x0903)});
    EXPECT_EQ(geDerived.curTextureWidth, 0);
    EXPECT_EQ(this->gpu.dirty & DirtyUvScaleOffset, 0u);
    // Unchanged with a texture change pending: set again.
    geDerived.textureChanged = GeTextureChange::Updated;
    this->Run({Word(0xb8, 0x0903)});
    EXPECT_EQ(geDerived.curTextureWidth, 8);
    EXPECT_EQ(geDerived.textureChanged, 3);
}

// The values are Python's struct.unpack('>f', (data << 8).to_bytes(4, 'big')) printed with repr.
TYPED_TEST_P(GeHandlersTest, UvScaleAndOffsetAreTheFloatOfTheTopBits) {
    struct Case {
        uint32_t data;
        float python;
    };
    // The 24 data bits become the upper bits of the float and the low eight are zero. 0x000001
    // turns into 0x00000100, a subnormal that must not be flushed to zero, and 0x800000 into
    // negative zero.
    const Case cases[] = {
        {0x3f8000, 1.0f},          {0xbf8000, -1.0f},
        {0x000001, 3.587324068671532e-43f}, {0x7f8000, INFINITY},
        {0xff8000, -INFINITY},     {0x400000, 2.0f},
        {0x3eaaab, 0.33333587646484375f},   {0x800000, -0.0f},
        {0x00ffff, 2.3509528284038883e-38f},
    };
    // The order follows the commands: 0x48 sets the first member, 0x49 the second, up to 0x4b for
    // the last.
    float GeDerivedState::*const members[] = {&GeDerivedState::uScale, &GeDerivedState::vScale,
                                              &GeDerivedState::uOff, &GeDerivedState::vOff};
    for (const Case &c : cases) {
        for (int m = 0; m < 4; ++m) {
            SCOPED_TRACE(testing::Message() << std::hex << c.data << " member " << m);
            this->Run({Word(uint8_t(0x48 + m), c.data)});
            EXPECT_EQ(Bits(geDerived.*members[m]), Bits(c.python));
            EXPECT_EQ(this->gpu.dirty & DirtyUvScaleOffset, DirtyUvScaleOffset);
        }
    }
    // Python gives a quiet NaN for 0x7fc000.
    this->Run({Word(0x48, 0x7fc000)});
    // A NaN is never equal to itself, so it is tested with isnan first and its payload through the
    // bits.
    EXPECT_TRUE(std::isnan(geDerived.uScale));
    EXPECT_EQ(Bits(geDerived.uScale), 0x7fc00000u);
}

TYPED_TEST_P(GeHandlersTest, VertexTypeMarksUvOnlyForUvFormatAndThrough) {
    const struct {
        uint32_t from, to;
        UniformDirtyBits dirty;
    } cases[] = {
        {0, 1, DirtyUvScaleOffset}, {0, 2, DirtyUvScaleOffset}, {0, 1u << 23, DirtyUvScaleOffset},
        {0, 3u << 7, 0},            {0, 1u << 9, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.to);
        // The starting type is put straight into the register, so no handler runs for it and the
        // word in the list makes the one transition under test. Changes to the position or weight
        // fields leave the UV bit alone.
        geRegisters.cmd[0x12] = Word(0x12, c.from);
        this->Run({Word(0x12, c.to)});
        EXPECT_EQ(this->gpu.dirty & DirtyUvScaleOffset, c.dirty);
    }
}

TYPED_TEST_P(GeHandlersTest, PatchesQueueTheirGridAndSkipItsVertices) {
    std::vector<float> grid;
    // Sixteen control points form a flat 4 by 4 grid: point 6 is at x = 2, y = 1 and lies 72 bytes
    // in.
    for (int i = 0; i < 16; ++i) {
        PutFloats(kVerts + uint32_t(i) * 12, {float(i % 4), float(i / 4), 0});
    }
    for (uint8_t cmd : {uint8_t(0x05), uint8_t(0x06)}) {
        SCOPED_TRACE(int(cmd));
        // A new engine for each command keeps the first patch's draw out of the second one's
        // count.
        this->engine = std::make_unique<typename TypeParam::Engine>();
        this->gpu.drawEngine = this->engine.get();
        this->Run({Word(0x12, kFloatThrough), Word(0x10, 0x080000), Word(0x01, kVerts & 0xffffff),
                   Word(0x36, 0x0404), Word(cmd, 0x0404)});
        // The patch code flushes its own draw; an engine that records shows it.
        if constexpr (requires { this->engine->submitted; }) {
            ASSERT_EQ(this->engine->submitted.size(), 1u);
            EXPECT_EQ(this->engine->submitted[0].vertices, this->engine->patchVertexBuffer);
            EXPECT_GT(this->engine->submitted[0].vertexCount, 0);
        }
        // The 4 by 4 grid uses 16 vertices of 12 bytes, so the address moves on by 192, ready for
        // a following draw without a new address word.
        EXPECT_EQ(geDerived.vertexAddr, kVerts + 16 * 12);
    }
    // Drawing skipped: nothing queued, nothing advanced.
    this->engine = std::make_unique<typename TypeParam::Engine>();
    this->gpu.drawEngine = this->engine.get();
    geDerived.skipDrawReason = GeSkipDraw::FrameSkip;
    this->Run({Word(0x10, 0x080000), Word(0x01, kVerts & 0xffffff), Word(0x05, 0x0404)});
    if constexpr (requires { this->engine->submitted; }) {
        EXPECT_TRUE(this->engine->submitted.empty());
    }
    // The vertex type is still the through-mode one from the runs above, so an unskipped patch
    // would have moved the address by 192 here too.
    EXPECT_EQ(geDerived.vertexAddr, kVerts);
    geDerived.skipDrawReason = 0;
    // A grid that runs past the end of memory is not drawn.
    this->Run({Word(0x10, 0x090000), Word(0x01, 0xfffff0), Word(0x05, 0x0404)});
    if constexpr (requires { this->engine->submitted; }) {
        EXPECT_TRUE(this->engine->submitted.empty());
    }
    // The grid would need 192 bytes from 0x09fffff0 and so reach 0x0a0000b0. The address is left
    // where the list set it.
    EXPECT_EQ(geDerived.vertexAddr, 0x09fffff0u);
}

TYPED_TEST_P(GeHandlersTest, BoundingBoxResults) {
    for (int i = 0; i < 3; ++i) {
        // World and view become identities in 4 by 3 form, with ones at entries 0, 4 and 8; the
        // projection is 4 by 4, with ones at 0, 5, 10 and 15. Positions therefore reach clip space
        // unchanged.
        geRegisters.worldMatrix[i * 4] = 1.0f;
        geRegisters.viewMatrix[i * 4] = 1.0f;
    }
    for (int i = 0; i < 4; ++i)
        geRegisters.projMatrix[i * 5] = 1.0f;
    // The first box has x between 0 and 0.1 and lies in view. The second has x from 5 to 12,
    // wholly beyond the right-hand limit of 1.
    for (int i = 0; i < 8; ++i) {
        PutFloats(kVerts + uint32_t(i) * 12, {0.1f * float(i % 2), 0.1f, 0.5f});
        PutFloats(kVerts + 0x1000 + uint32_t(i) * 12, {5.0f + float(i), 0.1f, 0.5f});
    }
    struct Case {
        uint32_t vertexType;
        uint32_t address;
        uint32_t data;
        bool before, after;
    };
    // The first six cases start from the opposite of the expected result, so a handler that writes
    // nothing fails them. Just the far box with a count of 8 and no indices turns the result
    // false; counts 0, 12 and 72 and an indexed type all give true.
    const Case cases[] = {
        {kFloatPos, kVerts, 0, false, true},
        {kFloatPos, kVerts + 0x1000, 8, true, false},
        {kFloatPos, kVerts, 8, false, true},
        {kFloatPos, kVerts + 0x1000, 12, false, true},
        {kFloatPos, kVerts + 0x1000, 72, false, true},
        {kFloatPos | (1u << 11), kVerts + 0x1000, 8, false, true},
        // No points there: the result stays as it was.
        {kFloatPos, 0x0ffffff0, 8, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.data);
        // The list is queued by hand instead of through Run, because the result lives in the list:
        // it has to be preset before the run and read after it.
        GeDisplayList &list = this->Queue(this->gpu, kMain);
        list.bboxResult = c.before;
        // Address bits 24 to 27 move to bits 16 to 19 of the base word, so 0x08A00000 gives
        // 0x080000. The shift binds tighter than the mask.
        const uint32_t words[] = {Word(0x12, c.vertexType), Word(0x10, c.address >> 8 & 0x0f0000),
                                  Word(0x01, c.address & 0xffffff), Word(0x07, c.data), Word(GeCmd::Finish, 0),
                                  Word(GeCmd::End, 0)};
        for (int i = 0; i < 6; ++i)
            WriteGuestU32(words[i], kMain + uint32_t(i) * 4);
        this->gpu.RunList(list, kWordLimit);
        EXPECT_EQ(list.bboxResult, c.after);
    }
}

TYPED_TEST_P(GeHandlersTest, PrimitivesReachTheDrawEngine) {
    if constexpr (TypeParam::kHasPrim) {
        PutFloats(kVerts, {0, 0, 0, 1, 1, 0, 2, 0, 0, 3, 3, 0});
        const uint16_t indices[] = {0, 1, 2, 2, 1, 3};
        for (int i = 0; i < 6; ++i)
            WriteGuestU16(indices[i], kInds + uint32_t(i) * 2);
        const uint32_t setUp[] = {Word(0x10, 0x080000), Word(0x01, kVerts & 0xffffff), Word(0x02, kInds & 0xffffff)};
        struct Case {
            const char *what;
            uint32_t vertexType;
            uint32_t prim;
            uint32_t cull;         // register 0x25
            uint32_t skip;         // skipDrawReason
            int queued;
            uint32_t vertexAfter;  // vertexAddr after
            uint32_t indexAfter;
            int32_t cyclesPerVertex;  // 0: no cycles
        };
        // A plain draw advances the vertex address by 12 bytes a vertex, 36 for the triangle; an
        // indexed one advances the index address instead, 6 indices of 2 bytes making 12. Dropped
        // draws, with count 0 or culled, cost nothing and move nothing. A suppressed draw moves
        // nothing either but still costs 20 cycles a vertex, and the Framebuffer reason alone does
        // not stop a draw.
        const Case cases[] = {
            {"triangles", kFloatThrough, (3 << 16) | 3, 0, 0, 1, kVerts + 36, kInds, 20},
            {"indexed strip", kFloatThrough | (2u << 11), (4 << 16) | 6, 0, 0, 1, kVerts, kInds + 12, 20},
            {"count 0", kFloatThrough, 3 << 16, 0, 0, 0, kVerts, kInds, 0},
            {"culled lines", kFloatThrough, (2 << 16) | 2, 1, 0, 0, kVerts, kInds, 0},
            {"culled weighted line", kFloatThrough | (1u << 9), (1 << 16) | 2, 1, 0, 0, kVerts, kInds, 0},
            {"unculled lines", kFloatThrough, (2 << 16) | 2, 0, 0, 1, kVerts + 24, kInds, 20},
            {"skipped", kFloatThrough, (3 << 16) | 3, 0, GeSkipDraw::Suppressed, 0, kVerts, kInds, 20},
            {"skip by framebuffer only", kFloatThrough, (3 << 16) | 3, 0, GeSkipDraw::Framebuffer, 1, kVerts + 36,
             kInds, 20},
        };
        // What the list's other words cost: the same list with a count-0 primitive.
        const int32_t start = this->gpu.cyclesExecuted;
        // The baseline list has as many words as the measured ones, so subtracting its cycles
        // leaves the cost of the vertices: 3 * 20 = 60 for the triangle.
        this->Run({setUp[0], setUp[1], setUp[2], Word(0x25, 0), Word(0x12, kFloatThrough), Word(0x04, 0)});
        const int32_t listCycles = this->gpu.cyclesExecuted - start;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            this->engine = std::make_unique<typename TypeParam::Engine>();
            this->gpu.drawEngine = this->engine.get();
            geDerived.skipDrawReason = c.skip;
            const int32_t cycles = this->gpu.cyclesExecuted;
            const uint32_t vertexCycles = gpuStats.vertexGpuCycles;
            this->Run({setUp[0], setUp[1], setUp[2], Word(0x25, c.cull), Word(0x12, c.vertexType), Word(0x04, c.prim)});
            EXPECT_EQ(this->engine->QueuedCount(), c.queued);
            EXPECT_EQ(geDerived.vertexAddr, c.vertexAfter);
            EXPECT_EQ(geDerived.indexAddr, c.indexAfter);
            const int32_t count = int32_t(c.prim & 0xffff);
            EXPECT_EQ(this->gpu.cyclesExecuted - cycles - listCycles, c.cyclesPerVertex * count);
            // This counter takes in vertex work alone, so no baseline is subtracted. A suppressed
            // draw adds to cyclesExecuted but not to it.
            EXPECT_EQ(gpuStats.vertexGpuCycles - vertexCycles,
                      c.skip & GeSkipDraw::Suppressed ? 0u : uint32_t(c.cyclesPerVertex * count));
        }
        geDerived.skipDrawReason = 0;
    }
}

// Nothing is drawn from a vertex or index range that leaves guest memory, and the addresses stay.
TYPED_TEST_P(GeHandlersTest, BadRangesAreNotDrawn) {
    if constexpr (TypeParam::kHasPrim) {
        struct Case {
            const char *what;
            uint32_t vertexType;
            uint32_t vertexAddress, indexAddress;
        };
        // Each case breaks one range. Three vertices from 0x09fffff0 would end at 0x0a000014, and
        // three 16-bit indices from 0x09fffffc at 0x0a000002. The cases without an index format
        // keep a good index address, and the indexed ones a good vertex address.
        const Case cases[] = {
            {"vertex address", kFloatThrough, 0x00000010, kInds},
            {"vertices past the end", kFloatThrough, 0x09fffff0, kInds},
            {"index address", kFloatThrough | (1u << 11), kVerts, 0x00000010},
            {"indices past the end", kFloatThrough | (2u << 11), kVerts, 0x09fffffc},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // The base word is sent twice because the two addresses can differ in their top byte.
            // An address is combined with the base when its own word runs, so the second base does
            // not disturb the vertex address.
            this->Run({Word(0x12, c.vertexType), Word(0x10, c.vertexAddress >> 8 & 0x0f0000),
                       Word(0x01, c.vertexAddress & 0xffffff), Word(0x10, c.indexAddress >> 8 & 0x0f0000),
                       Word(0x02, c.indexAddress & 0xffffff), Word(0x04, (3 << 16) | 3)});
            EXPECT_EQ(this->engine->QueuedCount(), 0);
            EXPECT_EQ(geDerived.vertexAddr, c.vertexAddress);
            EXPECT_EQ(geDerived.indexAddr, c.indexAddress);
        }
    }
}

TYPED_TEST_P(GeHandlersTest, PerVertexCost) {
    if constexpr (TypeParam::kHasPrim) {
        struct Case {
            uint32_t lighting, lights[4], mapMode, vertexType;
            int32_t cost;
        };
        // The base is 20. Lighting adds 10 and another 10 for each enabled light, but the lights
        // cost nothing while lighting is off. Map modes 1 and 2 add 20. The morph field adds 5 *
        // (field + 1): 10 for field 1 and 40 for field 7. The last case adds these up to 130.
        const Case cases[] = {
            {0, {0, 0, 0, 0}, 0, 0, 20},
            {0, {1, 1, 1, 1}, 0, 0, 20},
            {1, {0, 0, 0, 0}, 0, 0, 30},
            {1, {1, 0, 1, 1}, 0, 0, 60},
            {0, {0, 0, 0, 0}, 2, 0, 40},
            {0, {0, 0, 0, 0}, 0, 1u << 18, 30},
            {1, {1, 1, 1, 1}, 1, 7u << 18, 20 + 50 + 20 + 40},
        };
        for (const Case &c : cases) {
            geRegisters.cmd[0x17] = c.lighting;
            for (int i = 0; i < 4; ++i)
                geRegisters.cmd[0x18 + i] = c.lights[i];
            geRegisters.cmd[0xc0] = c.mapMode;
            geRegisters.cmd[0x12] = c.vertexType;
            EXPECT_EQ(this->gpu.EstimatePerVertexCost(), c.cost);
        }
    }
}

// The render-target download is replaced by an empty body, so the palette the test sees can come
// from guest memory alone.
struct PaletteOnlyCache : TextureCacheBase {
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

// The CLUT load reads (entry 0xc4 & 0x3f) x 32 bytes at the address of 0xb0/0xb1.
TYPED_TEST_P(GeHandlersTest, ClutLoadReadsThePaletteOfTheRegisters) {
    PaletteOnlyCache cache;
    this->gpu.textureCache = &cache;
    // The 64 bytes hold 1 to 64, all different and nonzero, so a wrong start address or a short
    // copy shows in the comparison.
    for (uint32_t i = 0; i < 64; ++i)
        GuestMemoryBase[0x08A20000 + i] = uint8_t(i + 1);
    geDerived.textureChanged = 0;
    // The address word carries 0x00000f in its low bits, yet the load must read from 0x08A20000:
    // the low four bits are dropped. An entry of 2 means 2 * 32 = 64 bytes.
    this->Run({Word(0xb1, 0x080000), Word(0xb0, 0xa2000f), Word(0xc4, 2)});
    EXPECT_EQ(cache.paletteTotalBytes, 64u);
    EXPECT_EQ(std::memcmp(cache.paletteRaw, GuestMemoryBase + 0x08A20000, 64), 0);
    EXPECT_EQ(geDerived.textureChanged, GeTextureChange::ParamsOnly);
}

// Primitives and patches bind the render target unless dropped first (count 0, culled kinds).
TYPED_TEST_P(GeHandlersTest, DrawsStampTheRenderTargetUnlessDropped) {
    gpu_test::RecordingFramebuffer framebuffers;
    EmulatedFramebuffer target{};
    framebuffers.currentRenderTarget = &target;
    this->gpu.framebufferManager = &framebuffers;
    PutFloats(kVerts, {0, 0, 0, 1, 1, 0, 2, 0, 0});
    struct Case {
        uint32_t word;
        uint32_t cull;
        bool stamped;
    };
    // Patches stamp the target with cull on neither of them set; the two line cases further down
    // differ in the cull register alone, which decides between stamped and not.
    std::vector<Case> cases = {{Word(0x05, 0x0101), 0, true}, {Word(0x06, 0x0101), 0, true}};
    if constexpr (TypeParam::kHasPrim) {
        cases.push_back({Word(0x04, 3 << 16), 0, false});
        cases.push_back({Word(0x04, (2 << 16) | 2), 1, false});
        cases.push_back({Word(0x04, (2 << 16) | 2), 0, true});
    }
    uint32_t flip = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        // Each case gets a new frame number, the first being 2, while the target starts at zero. A
        // stamp left by an earlier case therefore cannot pass for one made by this case.
        gpuStats.flipCount = ++flip;
        geDerived.framebufChanged = 0;
        this->Run({Word(0x12, kFloatThrough), Word(0x25, c.cull), Word(0x10, 0x080000),
                   Word(0x01, kVerts & 0xffffff), c.word});
        EXPECT_EQ(target.lastFrameUsed == flip, c.stamped);
    }
}

// GoogleTest requires each TYPED_TEST_P of the suite to be named here; a new test has to be added
// to this list as well, or registration fails.
REGISTER_TYPED_TEST_SUITE_P(GeHandlersTest, DrawsStampTheRenderTargetUnlessDropped, ClutLoadReadsThePaletteOfTheRegisters, MatrixRunLoadsTakeWordsUpToTheMatrixEnd,
                            EqualDataWordNeitherFlushesNorMarksButCounts, BoneWordsUnderCpuSkinning,
                            AddressesAddBaseAndOffset, TextureWordsSetTheChangeFlags,
                            TexSizeSetsTheSizeOnChangeOrPendingTexture, UvScaleAndOffsetAreTheFloatOfTheTopBits,
                            VertexTypeMarksUvOnlyForUvFormatAndThrough, PatchesQueueTheirGridAndSkipItsVertices,
                            BoundingBoxResults, PrimitivesReachTheDrawEngine, BadRangesAreNotDrawn, PerVertexCost);

}  // namespace ge_handlers_test
