// The Direct3D 9 command table against the listing in tests/data/gpu/, and display lists run over
// it by the engine stand-in: flushes, handler and general-routine calls, register writes,
// dirty bits and the list's path.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GPU/Directx9/GPU_DX9.h"
#include "tests/support/GeBackendTestSupport.h"

// At file scope: ctest names the shared tests after it (Dx9.TableMatchesTheListing<Dx9Table>).
struct Dx9Table {
    using Gpu = GPU_DX9;
    static constexpr const char *kName = "dx9";
    static constexpr auto &kTable = dx9CommandTable;
    static const auto &For(uint8_t cmd) { return DX9CommandFor(cmd); }
    static const ge_test::HandlerNames<GPU_DX9> &Names() {
#define NAMED(fn) {&GPU_DX9::fn, #fn},
        static const ge_test::HandlerNames<GPU_DX9> names = {
            GE_BACKEND_HANDLERS(NAMED) GE_BACKEND_LIGHT_HANDLERS(NAMED) NAMED(CmdViewport)};
#undef NAMED
        return names;
    }
};

namespace {

using namespace ge_test;

INSTANTIATE_TYPED_TEST_SUITE_P(Dx9, GeBackendTableTest, Dx9Table);

class Dx9CommandTableTest : public GeBackendTest {};
using Case = GeBackendTest::RuleCase;

TEST_F(Dx9CommandTableTest, EachWordFollowsItsEntry) {
    CheckRule<GPU_DX9>({
        {0xcb, 0, 5, false, Case::None, 0},
        {0x0e, 0, 0x120000, true, Case::None, 0},
        {0x0f, 0, 0, true, Case::None, 0},
        {0xca, 0x123456, 0x123456, false, Case::None, 0},
        {0xca, 0x123456, 0x123457, true, Case::Handler, DirtyTexEnv},
        // No masks: the depth range pair without a handler marks nothing.
        {0xd6, 0x000000, 0x004000, true, Case::None, 0},
        {0xd7, 0x00ffff, 0x00fffe, true, Case::None, 0},
        {0x1c, 0, 1, true, Case::None, 0},
        {0x1c, 1, 1, false, Case::None, 0},
        {0xb8, 0x0404, 0x0404, false, Case::Handler, 0},
        // Texture level: the handler runs on every word.
        {0xc8, 0x10000, 0x10000, false, Case::Handler, 0},
        {0xc8, 0x10000, 0x20000, false, Case::Handler, 0},
        // Entries that ask for execution without a handler here.
        {0x04, 0, 3, false, Case::General, 0},
        {0xea, 0, 0, true, Case::General, 0},
        {0x54, 0, 0xff, true, Case::General, DirtyMatEmissive},
        {0x58, 0, 0x80, true, Case::General, DirtyMatAmbientAlpha},
        {0x56, 0, 0xff, true, Case::General, DirtyMatDiffuse},
        {0x5b, 0, 0x3f8000, true, Case::General, DirtyMatSpecular},
        {0x5c, 0, 0x80, true, Case::General, DirtyAmbient},
        {0xce, 0, 1, true, Case::General, DirtyFogCoef},
        {0xcf, 0, 1, true, Case::General, DirtyFogColor},
        {0x2c, 0, 7, true, Case::General, 0},
        // Every viewport word goes to one handler; the scales and the depth pair mark the projection.
        {0x42, 0, 0x3f8000, true, Case::Handler, DirtyProjMatrix},
        {0x45, 0, 0x3f8000, true, Case::Handler, 0},
        {0x44, 0, 0x3f8000, true, Case::Handler, DirtyProjMatrix | DirtyDepthRange},
        {0x47, 0, 0x3f8000, true, Case::Handler, DirtyProjMatrix | DirtyDepthRange},
        {0x49, 0, 0x3f8000, true, Case::Handler, DirtyUvScaleOffset},
        {0x6f, 0, 1, true, Case::Handler, DirtyLight0},
        {0x8e, 0, 1, true, Case::Handler, DirtyLight3},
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
