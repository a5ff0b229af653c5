// The OpenGL command table against the listing in tests/data/gpu/, and display lists run over
// it by the engine stand-in: flushes, handler and general-routine calls, register writes,
// dirty bits and the list's path.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GPU/GLES/GPU_GLES.h"
#include "tests/support/GeBackendTestSupport.h"

// At file scope: ctest names the shared tests after it (Gles.TableMatchesTheListing<GlesTable>).
struct GlesTable {
    using Gpu = GPU_GLES;
    static constexpr const char *kName = "gl";
    static constexpr auto &kTable = glesCommandTable;
    static const auto &For(uint8_t cmd) { return GLESCommandFor(cmd); }
    static const ge_test::HandlerNames<GPU_GLES> &Names() {
#define NAMED(fn) {&GPU_GLES::fn, #fn},
        static const ge_test::HandlerNames<GPU_GLES> names = {
            GE_BACKEND_HANDLERS(NAMED) GE_BACKEND_LIGHT_HANDLERS(NAMED) GE_GL_VK_HANDLERS(NAMED)};
#undef NAMED
        return names;
    }
};

namespace {

using namespace ge_test;

INSTANTIATE_TYPED_TEST_SUITE_P(Gles, GeBackendTableTest, GlesTable);

class GlesCommandTableTest : public GeBackendTest {};
using Case = GeBackendTest::RuleCase;

TEST_F(GlesCommandTableTest, CheckerReportsDuplicatesMissingBytesAndWrongFields) {
    std::string dump = DumpTable(GlesTable::kName, GlesTable::kTable, GlesTable::Names());
    // 0x02 becomes a second 0x01; 0xca loses its mask.
    dump.replace(dump.find("0x02 0x04 0x0 CmdIndexAddress"), 4, "0x01");
    dump.replace(dump.find("0xca 0x0a 0x10 "), 15, "0xca 0x0a 0x0 ");
    int exitCode = -1;
    const std::string report = CheckAgainstListing(dump, &exitCode);
    EXPECT_EQ(exitCode, 1) << report;
    EXPECT_NE(report.find("listed twice: 0x01"), std::string::npos) << report;
    EXPECT_NE(report.find("missing: 0x02"), std::string::npos) << report;
    EXPECT_NE(report.find("gl 0xca"), std::string::npos) << report;
}

TEST_F(GlesCommandTableTest, EachWordFollowsItsEntry) {
    CheckRule<GPU_GLES>({
        // No flags: stored, nothing else.
        {0xcb, 0, 5, false, Case::None, 0},
        // Signal and finish flush whatever the word, and do nothing more.
        {0x0e, 0, 0x120000, true, Case::None, 0},
        {0x0f, 0, 0, true, Case::None, 0},
        // An unchanged word of a 0x0a entry neither flushes nor runs the handler.
        {0xca, 0x123456, 0x123456, false, Case::None, 0},
        {0xca, 0x123456, 0x123457, true, Case::Handler, DirtyTexEnv},
        {0x12, 0x000100, 0x000100, false, Case::None, 0},
        {0x12, 0x000100, 0x800100, true, Case::Handler, DirtyUvScaleOffset},
        // Masks without a handler: the interpreter marks them.
        {0xd6, 0x000000, 0x004000, true, Case::None, DirtyTexClamp},
        {0xd7, 0x00ffff, 0x00ffff, false, Case::None, 0},
        {0xd7, 0x00ffff, 0x00fffe, true, Case::None, DirtyTexClamp},
        {0x1c, 0, 1, true, Case::None, 0},
        {0x1c, 1, 1, false, Case::None, 0},
        // Runs on every word; flushes only on a change.
        {0xb8, 0x0404, 0x0404, false, Case::Handler, 0},
        {0xb8, 0x0404, 0x0505, true, Case::Handler, DirtyUvScaleOffset},
        {0xc4, 0x01, 0x01, false, Case::Handler, 0},
        // Texture level: handler only on a change, never a flush.
        {0xc8, 0x10000, 0x10000, false, Case::None, 0},
        {0xc8, 0x10000, 0x20000, false, Case::Handler, 0},
        // Execution without a handler goes to the general routine.
        {0x03, 0, 0, false, Case::General, 0},
        {0x2c, 0, 7, true, Case::General, 0},
        {0x2c, 7, 7, false, Case::None, 0},
        // Always flushed and run.
        {0x05, 0, 0x0101, true, Case::Handler, 0},
        {0xea, 0, 0, true, Case::Handler, 0},
        // Uniform groups.
        {0x44, 0, 0x3f8000, true, Case::Handler, DirtyTexClamp},
        {0x48, 0, 0x3f8000, true, Case::Handler, DirtyUvScaleOffset},
        {0xc0, 0, 1, true, Case::Handler, DirtyUvScaleOffset},
        {0x54, 0, 0xff, true, Case::Handler, DirtyMatEmissive},
        {0x58, 0, 0x80, true, Case::Handler, DirtyMatAmbientAlpha},
        {0x5b, 0, 0x3f8000, true, Case::Handler, DirtyMatSpecular},
        {0x5d, 0, 0x80, true, Case::Handler, DirtyAmbient},
        {0x63, 0, 1, true, Case::Handler, DirtyLight0},
        {0x8c, 0, 1, true, Case::Handler, DirtyLight1},
        {0x97, 0, 1, true, Case::Handler, DirtyLight2},
        {0x9a, 0, 1, true, Case::Handler, DirtyLight3},
        {0xcd, 0, 1, true, Case::Handler, DirtyFogCoef},
        {0xcf, 0, 1, true, Case::Handler, DirtyFogColor},
        {0xda, 0, 1, true, Case::Handler, DirtyAlphaColorMask},
        {0xdb, 0, 1, true, Case::Handler, DirtyAlphaColorRef | DirtyAlphaColorMask},
        {0xdc, 0, 1, true, Case::Handler, DirtyStencilReplaceValue},
        // Registers a uniform is computed from mark its group: the colour test reference, a
        // light's type (a directional light's position is uploaded as a unit vector) and the
        // viewport scales (their signs mirror the projection).
        {0xd9, 0, 0xb08423, true, Case::Handler, DirtyAlphaColorRef},
        {0x5f, 0, 0x100, true, Case::Handler, DirtyLight0},
        {0x62, 0x100, 0, true, Case::Handler, DirtyLight3},
        {0x43, 0xc30800, 0x430800, true, Case::Handler, DirtyProjMatrix},  // -136 to 136
    });
}

}  // namespace
