/*
 * Checks three small graphics helpers that need no GPU: glyph lookup in a font atlas, the initial
 * state of draw buffers, and the call through a loadable shader compiler pointer. The compiler
 * test puts a fake behind the global pointer, which copies its arguments into `lastCall` for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/gfx/D3DCompiler.h"
#include "framework/gfx/DrawBuffer.h"
#include "framework/gfx/FontAtlas.h"

namespace {

// Everything but u1, v1 and the advance is zero, so passing 0 for both u1 and v1 makes the empty
// entry that FindGlyph must refuse.
AtlasGlyph Glyph(float u1, float v1, float advance) {
    return AtlasGlyph{0.0f, 0.0f, u1, v1, 0.0f, 0.0f, advance, 0};
}

}  // namespace

TEST(FontAtlasTest, FindGlyphUsesTheFirstRangeThatHoldsTheCodePoint) {
    std::vector<AtlasGlyph> glyphs(300);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        glyphs[i] = Glyph(0.5f, 0.5f, static_cast<float>(i));
    }
    glyphs[3] = Glyph(0.0f, 0.0f, 3);      // empty entry
    glyphs[4] = Glyph(0.0f, 0.25f, 4);     // only one corner at 0: a real glyph
    glyphs[97] = Glyph(0.75f, 0.0f, 97);   // likewise
    // Each range is first code point, end (not included) and index of its first glyph, so the
    // glyph is base + code point - first. 0x3002 gives 95 + 2 = 97, while 0x3003 is already
    // outside. 110 lies in two ranges and gets 110 - 32 = 78 from the first, and 127 is only in
    // the last and gets 200 + 27 = 227.
    const AtlasCodeRange ranges[] = {
        {32, 127, 0},          // ASCII: glyphs 0-94
        {0x3000, 0x3003, 95},  // glyphs 95-97
        {100, 200, 200},       // overlaps the first range, which wins
    };
    const FontAtlas font{glyphs.data(), ranges, 3};
    const struct {
        int32_t codePoint;
        int glyph;  // -1: not found
    } cases[] = {
        {32, 0},   {'A', 'A' - 32}, {126, 94}, {127, 227}, {31, -1},  {35, -1},
        {36, 4},   {0x3000, 95},    {0x3002, 97}, {0x3003, -1}, {110, 78}, {150, 250},
        {199, 299}, {200, -1},      {-5, -1},  {0x7FFFFFFF, -1},
    };
    for (const auto &c : cases) {
        const AtlasGlyph *found = font.FindGlyph(c.codePoint);
        if (c.glyph < 0) {
            EXPECT_EQ(found, nullptr) << c.codePoint;
        } else {
            EXPECT_EQ(found, &glyphs[c.glyph]) << c.codePoint;
        }
    }
    const FontAtlas noRanges{glyphs.data(), ranges, 0};
    EXPECT_EQ(noRanges.FindGlyph('A'), nullptr);
}

TEST(DrawBufferTest, BuiltWithAWholeVertexStoreAndUnitFontScale) {
    DrawBuffer buffer;
    ASSERT_NE(buffer.VertexStore(), nullptr);
    // The whole store is ours to write (the sanitizer build checks the bounds).
    memset(buffer.VertexStore(), 0xEE, DrawBuffer::kVertexStoreSize);
    EXPECT_EQ(buffer.VertexStore()[DrawBuffer::kVertexStoreSize - 1], 0xEE);
    EXPECT_EQ(DrawBuffer::kVertexStoreSize, 1572864u);
    EXPECT_EQ(buffer.VertexCount(), 0u);
    EXPECT_EQ(buffer.BatchStart(), 0u);
    EXPECT_EQ(buffer.Pipeline(), 0u);
    EXPECT_EQ(buffer.FontScaleX(), 1.0f);
    EXPECT_EQ(buffer.FontScaleY(), 1.0f);

    // The globals are shared by the whole process, so this holds only while no earlier test has
    // put vertices in them.
    for (const DrawBuffer *global : {&uiDrawBuffer, &uiDrawBufferFront}) {
        ASSERT_NE(global->VertexStore(), nullptr);
        EXPECT_EQ(global->FontScaleX(), 1.0f);
        EXPECT_EQ(global->VertexCount(), 0u);
    }
    EXPECT_NE(uiDrawBuffer.VertexStore(), uiDrawBufferFront.VertexStore());
}

namespace {

struct CompileCall {
    const char *source;
    size_t length;
    const D3DShaderMacro *defines;
    D3DIncludeHandler *include;
    const char *entry;
    const char *profile;
    uint32_t flags;
    D3DBlob **code;
    D3DBlob **errors;
    D3DConstantTable **constants;
};
CompileCall lastCall;

int32_t FakeCompile(const char *source, size_t length, const D3DShaderMacro *defines,
                    D3DIncludeHandler *include, const char *entry, const char *profile,
                    uint32_t flags, D3DBlob **code, D3DBlob **errors,
                    D3DConstantTable **constants) {
    lastCall = {source, length, defines, include, entry, profile, flags, code, errors, constants};
    return 0x7E57;
}

}  // namespace

TEST(D3DCompilerTest, CallPassesEverythingToTheLoadedCompiler) {
    const char *source = "float4 main() : COLOR { return 1; }";
    D3DBlob *code = nullptr;
    D3DBlob *errors = nullptr;
    D3DConstantTable *constants = nullptr;
    // The pair of nulls ends the list, as D3D expects, since no count is passed.
    const D3DShaderMacro defines[] = {{"X", "1"}, {nullptr, nullptr}};
    // Any distinct non-null address will do, as FakeCompile just records it.
    auto *include = reinterpret_cast<D3DIncludeHandler *>(&lastCall);

    ASSERT_EQ(d3dCompileFunction, nullptr);
    EXPECT_EQ(CallD3DCompile(source, strlen(source), nullptr, nullptr, "main", "ps_2_0", 0, &code,
                             &errors, &constants),
              kD3DCompileUnavailable);
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(errors, nullptr);

    d3dCompileFunction = FakeCompile;
    // Length 12 is shorter than the source, which shows that the given length is passed on and not
    // measured again.
    EXPECT_EQ(CallD3DCompile(source, 12, defines, include, "main", "vs_2_0", 0x800, &code, &errors,
                             &constants),
              0x7E57);
    // Restored before the checks because the pointer is global and the ASSERT above needs it null
    // if the test is repeated.
    d3dCompileFunction = nullptr;
    EXPECT_EQ(lastCall.source, source);
    EXPECT_EQ(lastCall.length, 12u);
    EXPECT_EQ(lastCall.defines, defines);
    EXPECT_EQ(lastCall.include, include);
    EXPECT_STREQ(lastCall.entry, "main");
    EXPECT_STREQ(lastCall.profile, "vs_2_0");
    EXPECT_EQ(lastCall.flags, 0x800u);
    EXPECT_EQ(lastCall.code, &code);
    EXPECT_EQ(lastCall.errors, &errors);
    EXPECT_EQ(lastCall.constants, &constants);
}
