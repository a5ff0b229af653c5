/*
 * Gives framebuffer records their Direct3D 9 render targets and moves pixels between those
 * targets, guest memory and the back buffer. A record's backendObject points at its target, and
 * ownTargets_ holds the targets this manager made for records and must destroy; temporary ones
 * live in tempFbos_. The OnTarget methods and ResizeTarget create, replace and bind targets and
 * tell the texture cache what changed. Helpers that bind something else on the way rely on
 * RebindRenderTarget to bring the draw's target back, and clears put the scissor and viewport
 * state back.
 */
#include "GPU/Directx9/FramebufferManagerDX9.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferPixels.h"
#include "GPU/Debugger/Stepping.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Null both for no record and for a record whose target could not be made, so callers need one
// check for the two.
FramebufferObjectDX9 *TargetOf(const EmulatedFramebuffer *fb) {
    return fb ? static_cast<FramebufferObjectDX9 *>(fb->backendObject) : nullptr;
}

// A guest-pixel rectangle in a record's host pixels.
RECT HostRect(const EmulatedFramebuffer &fb, int x, int y, int width, int height) {
    // A 480 x 272 buffer rendered at 960 x 544 has a scale of 2, so 100 x 50 pixels at 10,20
    // become the edges 20, 40, 220 and 140. Each edge is scaled by itself, which lets neighbouring
    // rectangles meet without a gap at fractional scales. An empty buffer size falls back to a
    // scale of 1 instead of dividing by zero.
    const float sx = fb.bufferWidth ? float(fb.renderWidth) / fb.bufferWidth : 1.0f;
    const float sy = fb.bufferHeight ? float(fb.renderHeight) / fb.bufferHeight : 1.0f;
    return RECT{LONG(x * sx), LONG(y * sy), LONG((x + width) * sx), LONG((y + height) * sy)};
}

// A locked surface row as host pixels.
uint32_t *Row(const D3DLOCKED_RECT &locked, int row) {
    // Pitch is in bytes and may be larger than the row's pixels need, so the step is taken on a
    // byte pointer.
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(locked.pBits) + size_t(row) * locked.Pitch);
}

// width x height guest pixels in an A8R8G8B8 surface of the default pool, which StretchRect can
// copy into a render target; null (logged) when the device refuses.
IDirect3DSurface9 *StagePixels(const uint8_t *pixels, uint32_t format, int stride, int width, int height) {
    IDirect3DSurface9 *surface = nullptr;
    HRESULT hr = d3dDevice->CreateOffscreenPlainSurface(UINT(width), UINT(height), D3DFMT_A8R8G8B8,
                                                        D3DPOOL_DEFAULT, &surface, nullptr);
    if (FAILED(hr)) {
        ERROR_LOG(G3D, "Pixels of %d x %d not drawn: no upload surface (%08x)", width, height, unsigned(hr));
        return nullptr;
    }
    D3DLOCKED_RECT locked{};
    hr = surface->LockRect(&locked, nullptr, 0);
    if (FAILED(hr)) {
        ERROR_LOG(G3D, "Pixels of %d x %d not drawn: upload surface not locked (%08x)", width, height,
                  unsigned(hr));
        surface->Release();
        return nullptr;
    }
    // The stride counts pixels, so rows of a 2-byte format with a stride of 512 lie 1024 bytes
    // apart.
    const size_t bpp = BytesPerPixel(format);
    for (int row = 0; row < height; ++row)
        GuestToHostPixels(Row(locked, row), pixels + size_t(row) * stride * bpp, width, format, HostPixelOrder::Bgra);
    surface->UnlockRect();
    // The reference passes to the caller, which releases it after copying.
    return surface;
}

}  // namespace

FramebufferManagerDX9::~FramebufferManagerDX9() {
    // The records are deleted by the base right after this.
    for (EmulatedFramebuffer *fb : framebuffers) {
        Notify(fb, RenderTargetChange::Destroyed);
        if (ownTargets_.count(TargetOf(fb)))
            fb->backendObject = nullptr;
    }
    // Destroyed directly, because DestroyTarget would erase from the set this loop is walking.
    for (FramebufferObjectDX9 *fbo : ownTargets_)
        FboDestroyDX9(fbo);
}

void FramebufferManagerDX9::Notify(EmulatedFramebuffer *target, RenderTargetChange change) {
    if (textureCache_ != nullptr)
        textureCache_->NotifyRenderTarget(target, change);
}

// The flag is raised even with no cache attached, so that the texture state is looked at again
// before it is relied on.
void FramebufferManagerDX9::ForgetBoundTexture() {
    if (textureCache_ != nullptr)
        textureCache_->ForgetBoundTexture();
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
}

// Acts on whatever target is bound, so callers bind first. The scissor test would cut the clear
// too and is off meanwhile. The viewport is set on the device behind the back of dxstate, which
// still holds the draw's own and can restore it.
void FramebufferManagerDX9::ClearWhole(int width, int height, DWORD flags) {
    // Clear covers the device viewport only.
    const D3DVIEWPORT9 whole{0, 0, DWORD(width), DWORD(height), 0.0f, 1.0f};
    d3dDevice->SetViewport(&whole);
    const DWORD scissor = dxstate.scissorTest.get();
    dxstate.scissorTest.disable();
    d3dDevice->Clear(0, nullptr, flags, 0, 0.0f, 0);
    dxstate.scissorTest.set(scissor);
    dxstate.viewport.restore();
}

// Leaves the new target bound, so callers have to bind the one they want afterwards. The clear is
// needed because a new surface's contents are undefined. On failure nothing is registered and null
// is returned.
FramebufferObjectDX9 *FramebufferManagerDX9::MakeTarget(int width, int height, FboColorDepth colorDepth) {
    ForgetBoundTexture();
    FramebufferObjectDX9 *fbo = FboCreateDX9(width, height, 1, true, colorDepth);
    if (fbo == nullptr)
        return nullptr;
    FboBindAsRenderTargetDX9(fbo);
    ClearWhole(width, height, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL);
    ownTargets_.insert(fbo);
    return fbo;
}

void FramebufferManagerDX9::DestroyTarget(FramebufferObjectDX9 *fbo) {
    // Taken out of the set first, or the destructor would destroy it a second time.
    ownTargets_.erase(fbo);
    FboDestroyDX9(fbo);
}

void FramebufferManagerDX9::BindBackBuffer() {
    IDirect3DSurface9 *backBuffer = nullptr;
    // On failure the target bound before stays bound.
    if (FAILED(d3dDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
        return;
    d3dDevice->SetRenderTarget(0, backBuffer);
    // Draws to the back buffer test no depth of a guest buffer.
    d3dDevice->SetDepthStencilSurface(nullptr);
    // GetBackBuffer added a reference; the device holds its own while the surface is bound.
    backBuffer->Release();
}

void FramebufferManagerDX9::BindForDraw(EmulatedFramebuffer *target) {
    if (FramebufferObjectDX9 *fbo = TargetOf(target))
        FboBindAsRenderTargetDX9(fbo);
    else
        BindBackBuffer();  // a draw without a target of its own must not land in another's
}

// The record must already have a target. The new one is made before the old is destroyed, so a
// failure leaves the record as it was. Only colour is carried over; depth and stencil start
// cleared.
bool FramebufferManagerDX9::ReplaceTarget(EmulatedFramebuffer *target, int width, int height) {
    FramebufferObjectDX9 *old = TargetOf(target);
    FramebufferObjectDX9 *fresh = MakeTarget(width, height, FboColorDepthForFormat(target->format));
    if (fresh == nullptr)
        return false;
    // Both targets have the same scale, so the overlap is copied pixel for pixel.
    const RECT overlap{0, 0, std::min(old->width, width), std::min(old->height, height)};
    // Growing from 960 x 544 to 960 x 1088 copies 960 x 544 pixels and leaves the lower half at
    // the cleared value.
    d3dDevice->StretchRect(old->surface, &overlap, fresh->surface, &overlap, D3DTEXF_POINT);
    target->backendObject = fresh;
    DestroyTarget(old);
    return true;
}

// The new size is stored in the record only once a target of that size exists. If none can be
// made, the method returns early and the record still describes the target it has.
void FramebufferManagerDX9::ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) {
    const TargetSize size = ResizedTargetSize(*target, width, height, force);
    const uint16_t hostWidth = size.hostWidth, hostHeight = size.hostHeight;

    FramebufferObjectDX9 *fbo = TargetOf(target);
    if (fbo != nullptr && (fbo->width != hostWidth || fbo->height != hostHeight)) {
        const bool replaced = ReplaceTarget(target, hostWidth, hostHeight);
        // Needed whether or not the replacement worked, since the attempt can change what is
        // bound. After a success fbo points at a destroyed target and must not be used; after a
        // failure it is still the record's own, as the message below needs.
        RebindRenderTarget();
        if (!replaced) {
            ERROR_LOG(G3D, "Render target for %08x kept at %d x %d: none of %d x %d could be made",
                      target->fbAddress, fbo->width, fbo->height, int(hostWidth), int(hostHeight));
            return;
        }
    }
    const bool resized = StoreTargetSize(*target, size);
    // A record being created is not known yet: OnTargetCreated tells the cache of it.
    if (resized)
        Notify(target, RenderTargetChange::Changed);
}

// A failure leaves the record in place with a null target, which the other methods check for. The
// cache is told after backendObject is set, so it finds the record complete.
void FramebufferManagerDX9::OnTargetCreated(EmulatedFramebuffer *target) {
    target->depthWritten = 0;
    FramebufferObjectDX9 *fbo =
        MakeTarget(target->renderWidth, target->renderHeight, FboColorDepthForFormat(target->format));
    target->backendObject = fbo;
    if (fbo == nullptr) {
        ERROR_LOG(G3D, "No render target for %08x (%d x %d): its draws are lost", target->fbAddress,
                  int(target->renderWidth), int(target->renderHeight));
    }
    Notify(target, RenderTargetChange::Created);
    BindForDraw(target);
}

void FramebufferManagerDX9::OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target,
                                             bool clearsDepth) {
    (void)previous;
    MatchColorDepth(target);
    BindForDraw(target);
    FramebufferObjectDX9 *fbo = TargetOf(target);
    // Has to follow the bind, since the clear acts on the bound target. Colour is kept; only depth
    // and stencil start anew.
    if (fbo != nullptr && clearsDepth)
        ClearWhole(fbo->width, fbo->height, D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL);
}

void FramebufferManagerDX9::MatchColorDepth(EmulatedFramebuffer *target) {
    FramebufferObjectDX9 *fbo = TargetOf(target);
    const FboColorDepth wanted = FboColorDepthForFormat(target->format);
    if (fbo == nullptr || fbo->colorDepth == wanted)
        return;
    // Every depth is stored as A8R8G8B8: the target and its colour stay, textures showing it
    // in the old format do not.
    fbo->colorDepth = wanted;
    Notify(target, RenderTargetChange::Changed);
}

// Binds even when nothing changed, as another target may have been bound in between. Unlike a
// switch, it leaves depth alone.
void FramebufferManagerDX9::OnTargetReselected(EmulatedFramebuffer *target, bool changed) {
    if (changed)
        MatchColorDepth(target);
    BindForDraw(target);
}

void FramebufferManagerDX9::DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels,
                                               uint32_t format, int stride, int width, int height) {
    FramebufferObjectDX9 *fbo = TargetOf(target);
    if (fbo == nullptr || pixels == nullptr)
        return;
    // StretchRect refuses rectangles outside the target: clip in guest pixels, keeping the scale.
    if (!ClipPixelsToBuffer(*target, format, stride, pixels, x, y, width, height))
        return;
    RECT to = HostRect(*target, x, y, width, height);
    // A second cut, now in host pixels, against the surface's real size, which is separate from
    // the scale HostRect used. If nothing is left, no upload surface is made.
    to.right = std::min<LONG>(to.right, fbo->width);
    to.bottom = std::min<LONG>(to.bottom, fbo->height);
    if (to.right <= to.left || to.bottom <= to.top)
        return;
    IDirect3DSurface9 *staged = StagePixels(pixels, format, stride, width, height);
    if (staged == nullptr)
        return;
    // The null source rectangle means the whole staged surface, which was made at exactly the
    // clipped size.
    const HRESULT hr = d3dDevice->StretchRect(staged, nullptr, fbo->surface, &to, D3DTEXF_POINT);
    if (FAILED(hr))
        ERROR_LOG(G3D, "Pixels of %d x %d not drawn into %08x (%08x)", width, height, target->fbAddress,
                  unsigned(hr));
    staged->Release();
}

// Pixels go from the target, by way of a guest-sized temporary one if it is scaled, to a system
// memory surface and from there row by row into guest memory. All of it is finished on return,
// whatever sync says.
void FramebufferManagerDX9::ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width,
                                           int height) {
    (void)sync;
    FramebufferObjectDX9 *fbo = TargetOf(target);
    if (fbo == nullptr)
        return;
    FramebufferRegion region;
    if (!ClipFramebufferRegion(*target, x, y, width, height, region))
        return;
    const RECT rect{region.x, region.y, region.x + region.width, region.y + region.height};

    // A scaled target is first brought down to guest pixels.
    FramebufferObjectDX9 *source = fbo;
    if (target->renderWidth != target->bufferWidth || target->renderHeight != target->bufferHeight) {
        source = GetTempFbo(target->bufferWidth, target->bufferHeight, Fbo8888);
        // GetTempFbo leaves a target it has just made bound, so the draw's target is put back
        // before the null check can return.
        RebindRenderTarget();
        if (source == nullptr)
            return;
        // The source is in host pixels while rect stays in guest pixels, so the copy does the
        // scaling: at a scale of 2, a 480 x 272 region is read from 960 x 544 pixels and blended
        // down by the linear filter.
        const RECT from = HostRect(*target, region.x, region.y, region.width, region.height);
        d3dDevice->StretchRect(fbo->surface, &from, source->surface, &rect, D3DTEXF_LINEAR);
    }

    IDirect3DSurface9 *copy = nullptr;
    // GetRenderTargetData demands a system memory surface of the same size and format as its
    // source, so the copy is as large as the whole target even for a small region.
    HRESULT hr = d3dDevice->CreateOffscreenPlainSurface(UINT(source->width), UINT(source->height), D3DFMT_A8R8G8B8,
                                                        D3DPOOL_SYSTEMMEM, &copy, nullptr);
    if (SUCCEEDED(hr))
        hr = d3dDevice->GetRenderTargetData(source->surface, copy);
    D3DLOCKED_RECT locked{};
    // Locking only the region makes pBits point at its first pixel, so row 0 below is the region's
    // first row and not the surface's.
    if (SUCCEEDED(hr))
        hr = copy->LockRect(&locked, &rect, D3DLOCK_READONLY);
    if (FAILED(hr)) {
        ERROR_LOG(G3D, "Read-back of %08x (%d,%d %d x %d) failed: %08x", target->fbAddress, region.x, region.y,
                  region.width, region.height, unsigned(hr));
    } else {
        for (int row = 0; row < region.height; ++row)
            HostToGuestPixels(GuestMemoryBase + region.address + size_t(row) * region.rowBytes, Row(locked, row),
                              region.width, target->format, HostPixelOrder::Bgra);
        copy->UnlockRect();
    }
    if (copy != nullptr)
        copy->Release();
}

// Takes a full screen of 480 x 272 pixels and stretches it to the back buffer with a linear
// filter.
void FramebufferManagerDX9::DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride,
                                               bool applyPostShader) {
    (void)applyPostShader;
    if (pixels == nullptr)
        return;
    constexpr int kWidth = 480, kHeight = 272;
    IDirect3DSurface9 *staged = StagePixels(pixels, format, stride, kWidth, kHeight);
    IDirect3DSurface9 *backBuffer = nullptr;
    // The back buffer is fetched only once the pixels are staged; if staging fails it keeps its
    // contents.
    if (staged != nullptr && SUCCEEDED(d3dDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer))) {
        D3DSURFACE_DESC desc{};
        backBuffer->GetDesc(&desc);
        // Placed as draws straight to the output are (rotation 1: upright).
        float x, y, w, h;
        FitOutputRectangle(x, y, w, h, float(kWidth), float(kHeight), float(desc.Width), float(desc.Height), 1);
        d3dDevice->SetRenderTarget(0, backBuffer);
        const D3DVIEWPORT9 whole{0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
        d3dDevice->SetViewport(&whole);
        const DWORD scissor = dxstate.scissorTest.get();
        dxstate.scissorTest.disable();
        // The fitted rectangle need not fill the back buffer, so the whole of it is first made
        // opaque black and the borders show nothing old.
        d3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 0.0f, 0);
        dxstate.scissorTest.set(scissor);
        const RECT to{LONG(x), LONG(y), LONG(x + w), LONG(y + h)};
        d3dDevice->StretchRect(staged, nullptr, backBuffer, &to, D3DTEXF_LINEAR);
        backBuffer->Release();
        dxstate.viewport.restore();
    }
    if (staged != nullptr)
        staged->Release();
    // Runs after a failure too, so the next guest draw does not land in the back buffer.
    RebindRenderTarget();
}

// One target is kept for each size and colour depth, so a second request returns the same object
// with the pixels of its last use still in it. Only a new one is cleared, and it is left bound:
// callers must rebind their own target either way.
FramebufferObjectDX9 *FramebufferManagerDX9::GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth) {
    const uint64_t key = TempFboCache::Key(width, height, colorDepth);
    if (FramebufferObjectDX9 *kept = tempFbos_.Find(key))
        return kept;

    if (textureCache_ != nullptr) {
        textureCache_->ForgetBoundTexture();
    }
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    FramebufferObjectDX9 *fbo = FboCreateDX9(width, height, 1, false, colorDepth);
    if (fbo == nullptr) {
        return nullptr;
    }
    FboBindAsRenderTargetDX9(fbo);
    // The clear covers the device viewport: make it the whole target, and leave the cache
    // and the device with the draw's viewport afterwards.
    const D3DRenderStateCache::Viewport previous = dxstate.viewport;
    dxstate.viewport.set(0, 0, width, height, 0.0f, 1.0f);
    dxstate.viewport = previous;
    ClearBuffer(true);
    dxstate.viewport.restore();
    tempFbos_.Insert(key, fbo);
    return fbo;
}

void FramebufferManagerDX9::DecimateTempFbos() { tempFbos_.Decimate(); }

void FramebufferManagerDX9::BindFramebufferColor(int stage, EmulatedFramebuffer *framebuffer, uint32_t flags) {
    if (framebuffer == nullptr) {
        framebuffer = currentRenderTarget;
    }
    FramebufferObjectDX9 *own = TargetOf(framebuffer);
    // With nothing to sample, the stage is emptied and a skip reason recorded, so the draw is not
    // made with whatever texture was there before.
    if (own == nullptr || !bufferedRendering) {
        d3dDevice->SetTexture(stage, nullptr);
        geDerived.skipDrawReason |= GeSkipDraw::Framebuffer;
        return;
    }

    // Only the low 24 bits are compared with the record's address: 0x9C044000 gives 0x044000.
    const uint32_t fbAddress = geRegisters.cmd[0x9C] & 0xFFFFFF;
    FramebufferObjectDX9 *copy = nullptr;
    // Direct3D 9 does not define sampling a texture that is also the current render target. When
    // the framebuffer read is at the address being drawn to, the draw samples a copy, provided the
    // caller's flags and the settings allow one.
    if (!IsGpuStepping() && !g_Config.bDisableSlowFramebufEffects && (flags & BindFramebufferColorFlags::MayCopy) &&
        currentRenderTarget != nullptr && framebuffer->fbAddress == fbAddress) {
        copy = GetTempFbo(framebuffer->renderWidth, framebuffer->renderHeight,
                          FboColorDepthForFormat(framebuffer->format));
    }
    // Reached with null both when no copy was wanted and when none could be made; the target's own
    // texture is used then.
    if (copy == nullptr) {
        d3dDevice->SetTexture(stage, own->tex);
        return;
    }

    int x = 0, y = 0;
    int w = framebuffer->drawnWidth, h = framebuffer->drawnHeight;
    // Copies only the part the draw reads, if its bounds are known; an empty U range keeps the
    // whole drawn area. U 32 to 96 and V 0 to 64 with offsets 16 and 8 give 64 x 64 pixels at
    // 48,8.
    if ((flags & BindFramebufferColorFlags::CopyDrawBounds) && geDerived.throughUVMaxU > geDerived.throughUVMinU) {
        x = geDerived.throughUVMinU;
        y = geDerived.throughUVMinV;
        w = geDerived.throughUVMaxU - geDerived.throughUVMinU;
        h = geDerived.throughUVMaxV - geDerived.throughUVMinV;
        if (flags & BindFramebufferColorFlags::ApplyTextureOffset) {
            x += geDerived.curTextureXOffset;
            y += geDerived.curTextureYOffset;
        }
    }
    // A copy of the record with the temporary target swapped in gives BlitTargets the same scale
    // on both sides. Source and destination positions are equal too, so the draw's texture
    // coordinates fit the copy unchanged.
    EmulatedFramebuffer copyRecord = *framebuffer;
    copyRecord.backendObject = copy;
    BlitTargets(&copyRecord, x, y, framebuffer, x, y, w, h, 0);
    RebindRenderTarget();
    d3dDevice->SetTexture(stage, copy->tex);
}

// Clears within the current viewport, which the caller has to set beforehand. Without keepState
// the scissor test stays disabled on return.
void FramebufferManagerDX9::ClearBuffer(bool keepState) {
    const DWORD scissor = dxstate.scissorTest.get();
    dxstate.scissorTest.disable();
    d3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 0.0f, 0);
    if (keepState) {
        dxstate.scissorTest.set(scissor);
    }
}

// With no current render target this binds the back buffer.
void FramebufferManagerDX9::RebindRenderTarget() {
    BindForDraw(currentRenderTarget);
}

// Each rectangle is scaled by its own record, so targets of different scales can be copied into
// each other: 100 guest pixels are 200 host pixels in a target at twice the size and 100 in an
// unscaled one. Nothing happens when either record has no target.
void FramebufferManagerDX9::BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src,
                                        int srcX, int srcY, int width, int height, int bytesPerPixel) {
    (void)bytesPerPixel;
    FramebufferObjectDX9 *to = TargetOf(dst);
    FramebufferObjectDX9 *from = TargetOf(src);
    if (to == nullptr || from == nullptr) {
        return;
    }
    const RECT srcRect = HostRect(*src, srcX, srcY, width, height);
    const RECT dstRect = HostRect(*dst, dstX, dstY, width, height);
    d3dDevice->StretchRect(from->surface, &srcRect, to->surface, &dstRect, D3DTEXF_POINT);
}
