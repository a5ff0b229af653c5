/*
 * Checks that a render state cache in front of a Direct3D 9 device sends a call when a cached
 * value changes and stays silent when it does not, while Restore sends the whole cached state
 * unconditionally. The cache reaches the device through the global d3dDevice, which the fixture
 * points at its own recording device. Tests set values on the cache, compare the recorded calls
 * with an expected list, and read values back from the device or the cache. The table in the
 * second test shares one cache between its rows, so the order of the rows matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "GPU/Directx9/D3DRenderStateCache.h"

namespace {

// Each test has its own device and its own cache, fresh from construction as at start-up.
class D3DRenderStateCacheTest : public testing::Test {
protected:
    // The fixture's members are constructed before SetUp runs, so the cache is built before the
    // global points at this device.
    void SetUp() override { d3dDevice = &device; }
    // Cleared while the device member still exists, so the global does not outlast the object it
    // points to.
    void TearDown() override { d3dDevice = nullptr; }

    // Reads what the device holds, not what the cache believes. The start value of 0 is what a
    // read that wrote nothing would return.
    DWORD State(D3DRENDERSTATETYPE state) const {
        DWORD value = 0;
        device.GetRenderState(state, &value);
        return value;
    }
    DWORD Sampler0(D3DSAMPLERSTATETYPE type) const {
        DWORD value = 0;
        device.GetSamplerState(0, type, &value);
        return value;
    }

    IDirect3DDevice9 device;
    D3DRenderStateCache cache;
};

// Taking the value as a DWORD gives enum constants, TRUE or FALSE and plain numbers one type
// before they are put into the expected call.
D3DCall RS(D3DRENDERSTATETYPE state, DWORD value) {
    return MakeD3DCall("SetRenderState", state, value);
}

// The sampler index is fixed at 0, so a call for another stage would not match.
D3DCall Samp(D3DSAMPLERSTATETYPE type, DWORD value) {
    return MakeD3DCall("SetSamplerState", 0u, type, value);
}

}  // namespace

TEST_F(D3DRenderStateCacheTest, RestoreAtStartUpSendsEveryDefaultInOrder) {
    cache.Restore();
    // The scissor rectangle and the viewport travel as structs, so the expected calls are given
    // structs too. The start-up viewport is one pixel in size with both depth limits at 0, not the
    // usual 0 to 1.
    const RECT emptyScissor = {0, 0, 0, 0};
    const D3DVIEWPORT9 unitViewport = {0, 0, 1, 1, 0.0f, 0.0f};
    const std::vector<D3DCall> expected = {
        RS(D3DRS_ALPHABLENDENABLE, FALSE),
        RS(D3DRS_SEPARATEALPHABLENDENABLE, FALSE),
        RS(D3DRS_BLENDOP, D3DBLENDOP_ADD),
        RS(D3DRS_BLENDOPALPHA, D3DBLENDOP_ADD),
        RS(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA),
        RS(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA),
        RS(D3DRS_SRCBLENDALPHA, D3DBLEND_ONE),
        RS(D3DRS_DESTBLENDALPHA, D3DBLEND_ZERO),
        RS(D3DRS_BLENDFACTOR, 0xffffffff),
        RS(D3DRS_SCISSORTESTENABLE, FALSE),
        MakeD3DCall("SetScissorRect", &emptyScissor),
        RS(D3DRS_CULLMODE, D3DCULL_NONE),
        RS(D3DRS_ZENABLE, FALSE),
        RS(D3DRS_ZFUNC, D3DCMP_LESSEQUAL),
        RS(D3DRS_ZWRITEENABLE, TRUE),
        RS(D3DRS_COLORWRITEENABLE, 0xf),
        MakeD3DCall("SetViewport", &unitViewport),
        RS(D3DRS_ALPHATESTENABLE, FALSE),
        RS(D3DRS_ALPHAFUNC, D3DCMP_ALWAYS),
        RS(D3DRS_ALPHAREF, 0),
        RS(D3DRS_STENCILENABLE, FALSE),
        RS(D3DRS_STENCILFAIL, D3DSTENCILOP_KEEP),
        RS(D3DRS_STENCILZFAIL, D3DSTENCILOP_KEEP),
        RS(D3DRS_STENCILPASS, D3DSTENCILOP_KEEP),
        RS(D3DRS_STENCILFUNC, D3DCMP_ALWAYS),
        RS(D3DRS_STENCILREF, 0),
        RS(D3DRS_STENCILMASK, 0xffffffff),
        RS(D3DRS_STENCILWRITEMASK, 0xffffffff),
        Samp(D3DSAMP_MINFILTER, D3DTEXF_POINT),
        Samp(D3DSAMP_MAGFILTER, D3DTEXF_POINT),
        Samp(D3DSAMP_MIPFILTER, D3DTEXF_NONE),
        Samp(D3DSAMP_MIPMAPLODBIAS, 0),
        Samp(D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP),
        Samp(D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP),
    };
    // Compares the number of calls, their order and their arguments: 26 render states, one
    // scissor, one viewport and six sampler states. A state added to Restore, or moved within it,
    // has to be matched in the list above.
    EXPECT_EQ(device.Calls(), expected);
    D3DVIEWPORT9 viewport = {};
    device.GetViewport(&viewport);
    EXPECT_EQ(viewport.Width, 1u);
    EXPECT_EQ(viewport.MaxZ, 0.0f);
}

TEST_F(D3DRenderStateCacheTest, OnlyValuesThatDifferAreSent) {
    // A RECT holds edges while the setter takes a size: x 10 with width 100 gives right 110, and y
    // 20 with height 50 gives bottom 70.
    const RECT scissor = {10, 20, 110, 70};
    const D3DVIEWPORT9 viewport = {0, 0, 480, 272, 0.0f, 1.0f};
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table can capture nothing and get the
        // cache as their argument.
        void (*set)(D3DRenderStateCache &);
        std::vector<D3DCall> calls;
    };
    // Rows build on the rows before them. The first sets the stencil reference to 7, and the
    // second repeats the same values and expects silence only because of that; the repeated
    // scissor and viewport work the same way.
    const Case cases[] = {
        {"stencil reference only", [](D3DRenderStateCache &c) { c.stencilFunc.set(D3DCMP_ALWAYS, 7, 0xffffffff); },
         {RS(D3DRS_STENCILREF, 7)}},
        {"same stencil function", [](D3DRenderStateCache &c) { c.stencilFunc.set(D3DCMP_ALWAYS, 7, 0xffffffff); },
         {}},
        {"two of four blend factors",
         [](D3DRenderStateCache &c) {
             // The defaults are SRCALPHA, INVSRCALPHA, ONE, ZERO, so only the first and the fourth
             // argument differ and only those two states are sent.
             c.blendFunc.set(D3DBLEND_ONE, D3DBLEND_INVSRCALPHA, D3DBLEND_ONE, D3DBLEND_ONE);
         },
         {RS(D3DRS_SRCBLEND, D3DBLEND_ONE), RS(D3DRS_DESTBLENDALPHA, D3DBLEND_ONE)}},
        {"alpha equation", [](D3DRenderStateCache &c) { c.blendEquation.set(D3DBLENDOP_ADD, D3DBLENDOP_MAX); },
         {RS(D3DRS_BLENDOPALPHA, D3DBLENDOP_MAX)}},
        {"stencil pass op", [](D3DRenderStateCache &c) {
             // Only the third argument, the operation on pass, differs from the default KEEP.
             c.stencilOp.set(D3DSTENCILOP_KEEP, D3DSTENCILOP_KEEP, D3DSTENCILOP_REPLACE);
         },
         {RS(D3DRS_STENCILPASS, D3DSTENCILOP_REPLACE)}},
        {"blend already off", [](D3DRenderStateCache &c) { c.blend.disable(); }, {}},
        {"blend on", [](D3DRenderStateCache &c) { c.blend.enable(); }, {RS(D3DRS_ALPHABLENDENABLE, TRUE)}},
        {"depth write already on", [](D3DRenderStateCache &c) { c.depthWrite.set(TRUE); }, {}},
        {"scissor from size", [](D3DRenderStateCache &c) { c.scissorRect.set(10, 20, 100, 50); },
         {MakeD3DCall("SetScissorRect", &scissor)}},
        {"same scissor", [](D3DRenderStateCache &c) { c.scissorRect.set(10, 20, 100, 50); }, {}},
        {"viewport", [](D3DRenderStateCache &c) { c.viewport.set(0, 0, 480, 272, 0.0f, 1.0f); },
         {MakeD3DCall("SetViewport", &viewport)}},
        {"same viewport", [](D3DRenderStateCache &c) { c.viewport.set(0, 0, 480, 272, 0.0f, 1.0f); }, {}},
        {"mag filter", [](D3DRenderStateCache &c) { c.texMagFilter.set(D3DTEXF_LINEAR); },
         {Samp(D3DSAMP_MAGFILTER, D3DTEXF_LINEAR)}},
        {"same address", [](D3DRenderStateCache &c) { c.texAddressU.set(D3DTADDRESS_CLAMP); }, {}},
        // The bias travels as the bits of its float.
        {"LOD bias", [](D3DRenderStateCache &c) { c.texMipLodBias.set(-0.5f); },
         {Samp(D3DSAMP_MIPMAPLODBIAS, 0xbf000000u)}},
    };
    for (const Case &c : cases) {
        // Drops the calls of the row before, while the cache keeps its values.
        device.ClearCalls();
        c.set(cache);
        EXPECT_EQ(device.Calls(), c.calls) << c.what;
    }
    EXPECT_EQ(State(D3DRS_STENCILREF), 7u);
    // Index 1 is the second argument of set, the reference value.
    EXPECT_EQ(cache.stencilFunc.get(1), 7u);
    EXPECT_EQ(cache.scissorRect.get().right, 110);
    // The getter gives back the float, although the device was sent its bits, 0xbf000000.
    EXPECT_EQ(cache.texMipLodBias.get(), -0.5f);
}

TEST_F(D3DRenderStateCacheTest, RestoreSendsTheCachedValuesOverChangesBehindItsBack) {
    // These values all differ from the start-up defaults, so a Restore that sent defaults instead
    // of the cached values would fail below.
    cache.blend.enable();
    cache.blendFunc.set(D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLEND_DESTALPHA, D3DBLEND_INVDESTALPHA);
    cache.stencilFunc.set(D3DCMP_EQUAL, 3, 0x0f);
    cache.colorMask.set(0x7);
    cache.viewport.set(4, 8, 100, 50, 0.0f, 1.0f);
    cache.scissorRect.set(1, 2, 3, 4);
    cache.texMinFilter.set(D3DTEXF_LINEAR);
    cache.texAddressV.set(D3DTADDRESS_WRAP);

    // What a palette pass does straight to the device.
    device.SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    // The cache does not see these direct writes and still holds INVDESTALPHA. Setting that value
    // through the cache again would send nothing, which is why Restore must not compare first.
    device.SetRenderState(D3DRS_DESTBLENDALPHA, D3DBLEND_ZERO);
    device.SetRenderState(D3DRS_STENCILREF, 0);
    device.SetRenderState(D3DRS_COLORWRITEENABLE, 0xf);
    const D3DVIEWPORT9 other = {0, 0, 16, 16, 0.0f, 1.0f};
    device.SetViewport(&other);
    device.SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    device.SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);

    cache.Restore();
    EXPECT_EQ(State(D3DRS_ALPHABLENDENABLE), DWORD(TRUE));
    // The source blend was not touched behind the cache; this checks that Restore leaves such a
    // state at its cached value.
    EXPECT_EQ(State(D3DRS_SRCBLEND), DWORD(D3DBLEND_ONE));
    EXPECT_EQ(State(D3DRS_DESTBLENDALPHA), DWORD(D3DBLEND_INVDESTALPHA));
    EXPECT_EQ(State(D3DRS_STENCILFUNC), DWORD(D3DCMP_EQUAL));
    EXPECT_EQ(State(D3DRS_STENCILREF), 3u);
    EXPECT_EQ(State(D3DRS_STENCILMASK), 0x0fu);
    EXPECT_EQ(State(D3DRS_COLORWRITEENABLE), 0x7u);
    EXPECT_EQ(Sampler0(D3DSAMP_MINFILTER), DWORD(D3DTEXF_LINEAR));
    EXPECT_EQ(Sampler0(D3DSAMP_ADDRESSV), DWORD(D3DTADDRESS_WRAP));
    D3DVIEWPORT9 viewport = {};
    device.GetViewport(&viewport);
    EXPECT_EQ(FormatD3DArg(&viewport), "{4, 8, 100, 50, 0, 1}");
    RECT scissor = {};
    device.GetScissorRect(&scissor);
    // Position 1, 2 with size 3, 4 becomes right 1 + 3 = 4 and bottom 2 + 4 = 6.
    EXPECT_EQ(FormatD3DArg(&scissor), "{1, 2, 4, 6}");
}
