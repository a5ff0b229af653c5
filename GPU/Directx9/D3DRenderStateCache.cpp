/*
 * Gives the state cache its starting values and holds the code that pushes viewport, scissor and
 * the full set of states to the device. Construction only fills the cache, so cache and device are
 * sure to agree only once Restore has run. After that, a set that matches the cached value costs
 * no device call.
 */
#include "GPU/Directx9/D3DRenderStateCache.h"

// Built during static initialization, so the constructor must not touch d3dDevice.
D3DRenderStateCache dxstate;

// Values pair with states by position: D3DRS_SRCBLEND starts as D3DBLEND_SRCALPHA, D3DRS_DESTBLEND
// as D3DBLEND_INVSRCALPHA. The arguments of set follow the same order, so reordering a list here
// changes what callers send.
D3DRenderStateCache::D3DRenderStateCache()
    : blend({D3DRS_ALPHABLENDENABLE}, {FALSE}),
      blendSeparate({D3DRS_SEPARATEALPHABLENDENABLE}, {FALSE}),
      blendFunc({D3DRS_SRCBLEND, D3DRS_DESTBLEND, D3DRS_SRCBLENDALPHA, D3DRS_DESTBLENDALPHA},
                {D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLEND_ONE, D3DBLEND_ZERO}),
      blendEquation({D3DRS_BLENDOP, D3DRS_BLENDOPALPHA}, {D3DBLENDOP_ADD, D3DBLENDOP_ADD}),
      blendColor({D3DRS_BLENDFACTOR}, {0xffffffff}),
      scissorTest({D3DRS_SCISSORTESTENABLE}, {FALSE}),
      cullMode({D3DRS_CULLMODE}, {D3DCULL_NONE}),
      depthTest({D3DRS_ZENABLE}, {FALSE}),
      alphaTestFunc({D3DRS_ALPHAFUNC}, {D3DCMP_ALWAYS}),
      alphaTestRef({D3DRS_ALPHAREF}, {0}),
      alphaTest({D3DRS_ALPHATESTENABLE}, {FALSE}),
      depthFunc({D3DRS_ZFUNC}, {D3DCMP_LESSEQUAL}),
      depthWrite({D3DRS_ZWRITEENABLE}, {TRUE}),
      colorMask({D3DRS_COLORWRITEENABLE}, {0xf}),
      stencilTest({D3DRS_STENCILENABLE}, {FALSE}),
      stencilOp({D3DRS_STENCILFAIL, D3DRS_STENCILZFAIL, D3DRS_STENCILPASS},
                {D3DSTENCILOP_KEEP, D3DSTENCILOP_KEEP, D3DSTENCILOP_KEEP}),
      stencilFunc({D3DRS_STENCILFUNC, D3DRS_STENCILREF, D3DRS_STENCILMASK},
                  {D3DCMP_ALWAYS, 0, 0xffffffff}),
      stencilMask({D3DRS_STENCILWRITEMASK}, {0xffffffff}),
      texMinFilter(D3DSAMP_MINFILTER, D3DTEXF_POINT),
      texMagFilter(D3DSAMP_MAGFILTER, D3DTEXF_POINT),
      texMipFilter(D3DSAMP_MIPFILTER, D3DTEXF_NONE),
      texMipLodBias(D3DSAMP_MIPMAPLODBIAS, 0.0f),
      texAddressU(D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP),
      texAddressV(D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP) {}

void D3DRenderStateCache::Viewport::set(DWORD x, DWORD y, DWORD width, DWORD height, float minZ,
                                        float maxZ) {
    const D3DVIEWPORT9 v = {x, y, width, height, minZ, maxZ};
    if (v.X != value_.X || v.Y != value_.Y || v.Width != value_.Width ||
        v.Height != value_.Height || v.MinZ != value_.MinZ || v.MaxZ != value_.MaxZ) {
        // Stored first, because restore sends value_.
        value_ = v;
        restore();
    }
}

void D3DRenderStateCache::ScissorRect::set(LONG x, LONG y, LONG width, LONG height) {
    // The device takes edges, not a size: x 10, y 20, width 100, height 50 becomes 10, 20, 110,
    // 70.
    const RECT r = {x, y, x + width, y + height};
    if (r.left != value_.left || r.top != value_.top || r.right != value_.right ||
        r.bottom != value_.bottom) {
        value_ = r;
        restore();
    }
}

// Sends without comparing, since the cached values can't show what the device now holds. A state
// added to the class needs a line here too, or it stays stale after outside changes.
void D3DRenderStateCache::Restore() {
    blend.restore();
    blendSeparate.restore();
    blendEquation.restore();
    blendFunc.restore();
    blendColor.restore();
    scissorTest.restore();
    scissorRect.restore();
    cullMode.restore();
    depthTest.restore();
    depthFunc.restore();
    depthWrite.restore();
    colorMask.restore();
    viewport.restore();
    alphaTest.restore();
    alphaTestFunc.restore();
    alphaTestRef.restore();
    stencilTest.restore();
    stencilOp.restore();
    stencilFunc.restore();
    stencilMask.restore();
    texMinFilter.restore();
    texMagFilter.restore();
    texMipFilter.restore();
    texMipLodBias.restore();
    texAddressU.restore();
    texAddressV.restore();
}
