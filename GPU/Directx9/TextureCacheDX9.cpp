/*
 * Gives cached guest textures their Direct3D 9 form and binds them to stage 0 with matching
 * sampler states. Selecting an entry and binding it are separate steps: ReuseEntry leaves the
 * entry in nextTexture, and BindSelectedTexture binds it later and clears that pointer. Entries
 * backed by a render target take their own route, which can redraw the target through a palette
 * shader into a temporary surface first. BuildTexture creates and fills the texture level by level
 * through UploadLevel. lastBoundTexture must match what stage 0 holds, because ReuseEntry skips
 * the binding on its word, and a hostTexture of 0 means that the entry owns no texture.
 */
#include "GPU/Directx9/TextureCacheDX9.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/DepalettizeShaderDX9.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/Directx9/helper/dx_fbo.h"
#include "GPU/GPUInterface.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

constexpr int kCmdVertexType = 0x12;
constexpr int kCmdClutFormat = 0xC5;
constexpr int kCmdTexLevel = 0xC8;

constexpr D3DTEXTUREFILTERTYPE kMagFilters[2] = {D3DTEXF_POINT, D3DTEXF_LINEAR};
// Both tables take the same three-bit code. Bit 0 chooses point or linear within a level; from
// code 4 on, bit 1 chooses the filter between levels. Code 6 is thus point within a level and
// linear between levels.
constexpr D3DTEXTUREFILTERTYPE kMinFilters[8] = {
    D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_POINT, D3DTEXF_LINEAR,
    D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_POINT, D3DTEXF_LINEAR,
};
constexpr D3DTEXTUREFILTERTYPE kMipFilters[8] = {
    D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_POINT, D3DTEXF_LINEAR,
    D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_LINEAR,
};

IDirect3DTexture9 *AsTexture(uintptr_t handle) {
    return reinterpret_cast<IDirect3DTexture9 *>(handle);
}

// Holds for the four formats used here: the other three are 16-bit.
int BytesPerTexel(D3DFORMAT format) {
    return format == D3DFMT_A8R8G8B8 ? 4 : 2;
}

D3DTEXTUREADDRESS AddressMode(bool clamp) {
    return clamp ? D3DTADDRESS_CLAMP : D3DTADDRESS_WRAP;
}

// Opaque sets both flags, Partial clears both, and Cutout sets only the second.
void SetDerivedAlphaFlags(uint32_t status) {
    const uint32_t alpha = status & TextureStatus::AlphaMask;
    geDerived.textureFlagsA = alpha == uint32_t(AlphaClass::Opaque);
    geDerived.textureFlagsB = alpha != uint32_t(AlphaClass::Partial);
}

// The shown quad of a render target re-coloured through the palette: x, y, z, u, v per corner.
struct DepalettizeQuad {
    // The default corners cover the whole clip space, with v growing downwards from 0 at the top
    // edge.
    float vertices[4][5] = {{-1, 1, 0, 0, 0}, {1, 1, 0, 1, 0}, {1, -1, 0, 1, 1}, {-1, -1, 0, 0, 1}};
    float bufferWidth = 1.0f, bufferHeight = 1.0f;
    int renderWidth = 0, renderHeight = 0;
    float xOffset = 0.0f, yOffset = 0.0f;

    // The offset is applied to the default corners and also kept, because SetBounds computes the
    // positions anew and must add it again.
    DepalettizeQuad(float x, float y) : xOffset(x), yOffset(y) {
        for (auto &v : vertices) {
            v[0] += x;
            v[1] += y;
        }
    }
    // Narrows the quad to the texels the draw uses. Set bufferWidth and bufferHeight first, since
    // the corners are divided by them. With a 512-texel buffer and no offsets, a maxU of 256 gives
    // u = 0.5 and x = 0.5 * 2 - 1 = 0, plus xOffset.
    void SetBounds(float minU, float minV, float maxU, float maxV, float uOffset, float vOffset) {
        // Empty bounds, or a NaN, leave the corners as they were, so the full quad is drawn.
        if (!(minV < maxV))
            return;
        const float corners[4][2] = {{minU, maxV}, {maxU, maxV}, {maxU, minV}, {minU, minV}};
        for (int i = 0; i < 4; ++i) {
            const float u = (corners[i][0] + uOffset) / bufferWidth, v = (corners[i][1] + vOffset) / bufferHeight;
            vertices[i][0] = u * 2.0f - 1.0f + xOffset;
            vertices[i][1] = v * 2.0f - 1.0f + yOffset;
            vertices[i][2] = 0.0f;
            vertices[i][3] = u;
            vertices[i][4] = v;
        }
    }
    // Sets the states straight on the device, behind the back of the dxstate cache; the Restore at
    // the end is there to bring the two together again. A state added here therefore has to be one
    // that Restore covers.
    void Draw() const {
        d3dDevice->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        d3dDevice->SetRenderState(D3DRS_SEPARATEALPHABLENDENABLE, FALSE);
        d3dDevice->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF);
        d3dDevice->SetRenderState(D3DRS_ZENABLE, FALSE);
        d3dDevice->SetRenderState(D3DRS_STENCILENABLE, FALSE);
        d3dDevice->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
        d3dDevice->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        SetViewportDX9(0, 0, float(renderWidth), float(renderHeight), 0.0f, 1.0f);
        // Four corners as a fan make two triangles; the stride of 20 bytes is the five floats of a
        // corner.
        const HRESULT result = d3dDevice->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, vertices, 20);
        if (FAILED(result)) {
            static const char kFailed[] = "Depal render failed: %08x";
            ERROR_LOG(G3D, kFailed, uint32_t(result));
            if (CompatReport::IsFirstReport(kFailed))
                CompatReport::SendMessage(kFailed, uint32_t(result));
        }
        dxstate.Restore();
    }
};

}  // namespace

// Each entry with a nonzero handle holds a reference that has to be given back, in both maps.
TextureCacheDX9::~TextureCacheDX9() {
    for (auto &[key, entry] : cache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
    for (auto &[key, entry] : secondCache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
}

D3DFORMAT TextureCacheDX9::ClutHostFormat(int clutFormat) {
    switch (clutFormat) {
    case 0: return D3DFMT_R5G6B5;
    case 1: return D3DFMT_A1R5G5B5;
    case 2: return D3DFMT_A4R4G4B4;
    default: return D3DFMT_A8R8G8B8;
    }
}

// Formats 4 to 7 are palette indices, so their texels take the palette's format. Format 3 reaches
// the default and is 32-bit.
D3DFORMAT TextureCacheDX9::TexelFormat(int format, int clutFormat) {
    switch (format) {
    case 0: return D3DFMT_R5G6B5;
    case 1: return D3DFMT_A1R5G5B5;
    case 2: return D3DFMT_A4R4G4B4;
    case 4: case 5: case 6: case 7: return ClutHostFormat(clutFormat & 3);
    default: return D3DFMT_A8R8G8B8;
    }
}

// rowLength is the distance between rows in texels and may exceed width. R5G6B5 has no alpha bits,
// so it is opaque without a scan.
AlphaClass TextureCacheDX9::ClassifyAlpha(const void *texels, D3DFORMAT format, int rowLength, int width,
                                          int height) {
    switch (format) {
    case D3DFMT_R5G6B5: return AlphaClass::Opaque;
    case D3DFMT_A1R5G5B5:
        return ScanAlphaARGB1555(static_cast<const uint16_t *>(texels), rowLength, width, height);
    case D3DFMT_A4R4G4B4:
        return ScanAlphaARGB4444(static_cast<const uint16_t *>(texels), rowLength, width, height);
    default: return ScanAlpha8888(static_cast<const uint32_t *>(texels), rowLength, width, height);
    }
}

// Only a 4444 palette with a plain lookup is tested for the alpha-is-index case. For others the
// call is skipped and clutAlphaColor is not refreshed, so it counts only while clutAlphaIsIndex is
// true. The shift of 12 must agree with clutAlphaIndexShift in DecodeLevel.
void TextureCacheDX9::RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) {
    HashClut(clutFormat, clutBase);
    // The index sits in the alpha nibble, bits 12-15, of the guest's 4444 layout.
    clutAlphaIsIndex = clutFormat == 2 && plainLookup &&
                       PaletteAlphaIsIndex(reinterpret_cast<const uint16_t *>(paletteRaw), 12, clutAlphaColor);
    paletteFormatKey = geRegisters.cmd[kCmdClutFormat];
}

void TextureCacheDX9::UnbindInvalidTexture() {
    d3dDevice->SetTexture(0, nullptr);
}

void TextureCacheDX9::UnbindForTrim() {
    d3dDevice->SetTexture(0, nullptr);
}

void TextureCacheDX9::ResetDerivedTextureFlags() {
    geDerived.textureKeyFlags[0] = 1;  // cache textures hold the guest's channel order
    geDerived.textureKeyFlags[1] = 0;
}

// The handle must not be 0, as Release is called through it unchecked; the callers here test for
// that first.
void TextureCacheDX9::DeleteHostTexture(uintptr_t texture) {
    AsTexture(texture)->Release();
}

void TextureCacheDX9::DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) {
    DownloadFramebufferForClutDX9(framebufferManager_, address, bytes);
}

// If the entry's texture is already on stage 0, no binding is queued and only the sampler states
// are refreshed, since those can change while the texture stays the same.
void TextureCacheDX9::ReuseEntry(CachedTexture *entry) {
    entry->lastFrame = int32_t(gpuStats.flipCount);
    if (entry->hostTexture != lastBoundTexture) {
        nextTexture = entry;
        SetDerivedAlphaFlags(entry->status);
    }
    UpdateSamplingParams(entry);
}

void TextureCacheDX9::ReleaseEntryTexture(CachedTexture *entry) {
    if (entry->hostTexture == 0)
        return;
    // Forget the handle before the release: a texture created later may get the same address, and
    // ReuseEntry would then take it for the one already bound.
    if (lastBoundTexture == entry->hostTexture)
        lastBoundTexture = kNoTexture;
    DeleteHostTexture(entry->hostTexture);
    entry->hostTexture = 0;
}

// Prepares the shader key flags for a draw that samples a render target; the binding itself waits
// for BindRenderTargetTexture. In rendering mode 0 the target's framebuffer object is destroyed
// instead and stage 0 is emptied.
void TextureCacheDX9::SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) {
    SYS_ASSERT_MSG(G3D, target != nullptr, "Framebuffer must not be null.");
    target->usageFlags |= 0x4;
    if (g_Config.iRenderingMode != 0) {
        auto &record = renderTargetTextures[CacheKey(*entry)];
        // operator[] creates an empty record for a new key; one that is already filled keeps its
        // first entry and target.
        if (record.entry == nullptr)
            record = {entry, target, 0};
        IDirect3DPixelShader9 *shader = nullptr;
        const uint32_t clutFormat = geRegisters.cmd[kCmdClutFormat] & 3;
        if ((entry->status & TextureStatus::NeedsDepalettize) && !g_Config.bDisableSlowFramebufEffects && depal_)
            shader = depal_->FindOrBuildPixelShader(clutFormat, target->drawnFormat);
        if (shader != nullptr) {
            // Counts the palette's colours: 512 bytes hold 256 entries of 16 bits, or 128 of 32
            // bits. They are then classified as one row of texels, because after the palette
            // lookup the alpha comes from the palette and not from the target.
            const int entries = int(std::min(paletteMaxBytes, kPaletteBufferBytes)) / (clutFormat == 3 ? 4 : 2);
            const AlphaClass alpha = ClassifyAlpha(paletteRaw, ClutHostFormat(int(clutFormat)), entries, entries, 1);
            geDerived.textureFlagsA = alpha == AlphaClass::Opaque;
            geDerived.textureFlagsB = alpha == AlphaClass::Cutout;
        } else {
            // Dropping the bit makes BindRenderTargetTexture skip the palette route too, so the
            // binding agrees with the flags chosen here. Format 0 is 565, which has no alpha.
            entry->status &= ~TextureStatus::NeedsDepalettize;
            geDerived.textureFlagsA = entry->format == 0;
            geDerived.textureFlagsB = entry->format == 0;
        }
        SampleRenderTarget(entry, target);
    } else {
        if (target->backendObject != nullptr) {
            FboDestroyDX9(static_cast<FramebufferObjectDX9 *>(target->backendObject));
            target->backendObject = nullptr;
        }
        d3dDevice->SetTexture(0, nullptr);
        geDerived.textureKeyFlags[1] = 0;
    }
    // Render targets hold D3D9's own channel order.
    geDerived.textureKeyFlags[0] = 0;
}

// Binds a render target as the draw's texture. With a palette shader and a temporary surface, the
// target is first redrawn through the palette and the result is bound; lacking either, the
// target's own colour is bound.
void TextureCacheDX9::BindRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) {
    const uint32_t clutFormat = geRegisters.cmd[kCmdClutFormat] & 3;
    IDirect3DPixelShader9 *shader = nullptr;
    if ((entry->status & TextureStatus::NeedsDepalettize) && !g_Config.bDisableSlowFramebufEffects && depal_)
        shader = depal_->FindOrBuildPixelShader(clutFormat, target->drawnFormat);
    FramebufferObjectDX9 *temp = nullptr;
    if (shader != nullptr && framebufferManager_ != nullptr)
        temp = framebufferManager_->GetTempFbo(target->renderWidth, target->renderHeight, FboColorDepth(0));
    if (temp != nullptr) {
        IDirect3DTexture9 *clutTexture = depal_->FindOrBuildClutTexture(clutFormat, clutHash, paletteRaw);
        FboBindAsRenderTargetDX9(temp);
        // The quad binds its own shaders, so the shader manager must not assume that its last pair
        // is still on the device.
        if (shaderManager_ != nullptr)
            shaderManager_->ForgetLastShaders();
        // Pixel centres: D3D9 samples half a texel off from GL.
        DepalettizeQuad quad(-0.5f / float(target->renderWidth), 0.5f / float(target->renderHeight));
        // The sizes go in before SetBounds, which divides by them.
        quad.bufferWidth = float(target->bufferWidth);
        quad.bufferHeight = float(target->bufferHeight);
        quad.renderWidth = target->renderWidth;
        quad.renderHeight = target->renderHeight;
        quad.SetBounds(geDerived.throughUVMinU, geDerived.throughUVMinV, geDerived.throughUVMaxU,
                       geDerived.throughUVMaxV, float(geDerived.curTextureXOffset),
                       float(geDerived.curTextureYOffset));
        d3dDevice->SetPixelShader(shader);
        d3dDevice->SetVertexShader(depal_->vertexShader);
        d3dDevice->SetVertexDeclaration(depal_->vertexDeclaration);
        // Stage 1 holds the palette. Point sampling matters on both stages: blending neighbouring
        // indices or neighbouring palette entries would give colours that belong to neither.
        d3dDevice->SetTexture(1, clutTexture);
        d3dDevice->SetSamplerState(1, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        d3dDevice->SetSamplerState(1, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
        d3dDevice->SetSamplerState(1, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
        framebufferManager_->BindFramebufferColor(0, target, 0);
        // These follow the framebuffer bind, so that point sampling is what stage 0 has when the
        // quad is drawn.
        d3dDevice->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        d3dDevice->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
        d3dDevice->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
        quad.Draw();
        // The surface can be read as a texture only now that the quad has been drawn into it.
        FboBindColorAsTextureDX9(temp);
    } else if (framebufferManager_ != nullptr) {
        framebufferManager_->BindFramebufferColor(0, target,
                                                  BindFramebufferColorFlags::MayCopy |
                                                      BindFramebufferColorFlags::CopyDrawBounds |
                                                      BindFramebufferColorFlags::ApplyTextureOffset);
    }
    // The framebuffer manager's re-bind of the current target (not reachable from here).
    if (framebufferManager_ != nullptr && framebufferManager_->currentRenderTarget != nullptr &&
        framebufferManager_->currentRenderTarget->backendObject != nullptr)
        FboBindAsRenderTargetDX9(static_cast<FramebufferObjectDX9 *>(framebufferManager_->currentRenderTarget->backendObject));
    ApplyRenderTargetSampling(target->bufferWidth, target->bufferHeight);
    // Stage 0 no longer holds a cache texture, so the next ReuseEntry has to queue a binding even
    // for the entry that was bound before.
    lastBoundTexture = kNoTexture;
}

// With nothing selected the current binding stays. Clearing nextTexture at the end makes a second
// call do nothing.
void TextureCacheDX9::BindSelectedTexture() {
    CachedTexture *entry = nextTexture;
    if (entry == nullptr)
        return;
    if (entry->renderTarget != nullptr) {
        BindRenderTargetTexture(entry, entry->renderTarget);
    } else {
        // Bit 23 of the vertex type is the through-mode flag.
        TrackTallTextureHeight(((geRegisters.cmd[kCmdVertexType] >> 23) & 1) != 0);
        d3dDevice->SetTexture(0, AsTexture(entry->hostTexture));
        lastBoundTexture = entry->hostTexture;
        UpdateSamplingParams(entry);
    }
    nextTexture = nullptr;
}

void TextureCacheDX9::UpdateSamplingParams(CachedTexture *entry) {
    int minFilter = 0, magFilter = 0;
    bool clampS = false, clampT = false;
    float lodBias = 0.0f;
    ComputeSamplingParams(minFilter, magFilter, clampS, clampT, lodBias, entry->maxLevel, entry->address);

    if (entry->maxLevel != 0) {
        if ((geRegisters.cmd[kCmdTexLevel] & 3) == 1 && lodBias != dxstate.texMipLodBias.get())
            dxstate.texMipLodBias.set(lodBias);
        entry->lodBias = lodBias;
    }
    // Anisotropic filtering replaces linear only, so a texture the game wants point sampled keeps
    // its hard edges.
    D3DTEXTUREFILTERTYPE minF = kMinFilters[minFilter & 7];
    if (minF == D3DTEXF_LINEAR && (geDerived.featureFlags & GpuFeature::AnisotropicFilter) &&
        g_Config.iAnisotropyLevel > 0)
        minF = D3DTEXF_ANISOTROPIC;
    dxstate.texMinFilter.set(minF);
    dxstate.texMipFilter.set(kMipFilters[minFilter & 7]);
    dxstate.texMagFilter.set(kMagFilters[magFilter & 1]);
    dxstate.texAddressU.set(AddressMode(clampS));
    dxstate.texAddressV.set(AddressMode(clampT));
}

void TextureCacheDX9::ApplyRenderTargetSampling(int bufferWidth, int bufferHeight) {
    int minFilter = 0, magFilter = 0;
    bool clampS = false, clampT = false;
    float lodBias = 0.0f;
    ComputeSamplingParams(minFilter, magFilter, clampS, clampT, lodBias, 0, 0);
    dxstate.texMinFilter.set(kMinFilters[minFilter & 7]);
    dxstate.texMipFilter.set(kMipFilters[minFilter & 7]);
    dxstate.texMagFilter.set(kMagFilters[magFilter & 1]);
    // Hardware addressing acts at the edges of the surface. A 480-texel texture inside a 512-texel
    // buffer would wrap at 512 instead of 480, so with unequal sizes the address modes are left as
    // they are.
    if (bufferWidth == TextureLevelWidth(0) && bufferHeight == TextureLevelHeight(0)) {
        dxstate.texAddressU.set(AddressMode(clampS));
        dxstate.texAddressV.set(AddressMode(clampT));
    }
}

// Level 0 must go first: it creates the texture with room for the levels that the later calls only
// lock and fill.
void TextureCacheDX9::BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) {
    const int clutFormat = int(geRegisters.cmd[kCmdClutFormat] & 3);
    const bool replaced = plan.replacement != nullptr && !plan.replacement->levels.empty();
    const D3DFORMAT format = replaced ? D3DFMT_A8R8G8B8 : TexelFormat(entry->format, clutFormat);
    // No mipmap generation here: levels of the wrong size leave the texture with one level.
    const int maxLevel = plan.badMipSizes ? 0 : plan.maxLevel;
    // When the images are written into the existing texture, it is taken off the device first.
    if (plan.replaceImages)
        d3dDevice->SetTexture(0, nullptr);

    UploadLevel(entry, plan.replacement, 0, plan.replaceImages, plan.scaleFactor, format, maxLevel);
    // A scaled texture has a single level, so the loop is for scale factor 1. It also stops once
    // the handle is 0, as a failed lock releases the whole texture.
    if (entry->hostTexture != 0 && maxLevel > 0 && plan.scaleFactor == 1) {
        for (int level = 1; level <= maxLevel && entry->hostTexture != 0; ++level)
            UploadLevel(entry, plan.replacement, level, plan.replaceImages, 1, format, maxLevel);
    }
    UpdateSamplingParams(entry);
}

// Returns the decoded texels, or null on failure, with bufferWidth set to the distance between
// rows in texels.
const void *TextureCacheDX9::DecodeLevel(int format, int clutFormat, int level, int &bufferWidth) {
    TextureLevelDecodeOptions options;
    // Rows stay at the buffer width only where the device reads a row length.
    options.keepBufferRows =
        standardScaleFactor == 1 && (geDerived.featureFlags & GpuFeature::UnpackRowLength) != 0;
    options.palette = paletteRaw;
    options.clutAlphaIsIndex = clutAlphaIsIndex;
    options.clutAlphaColor = clutAlphaColor;
    options.clutAlphaIndexShift = 12;
    int alignment = 0;
    const void *texels = decoder_.Decode(*this, format, clutFormat, level, options, alignment, bufferWidth);
    // Without buffer rows the texels are packed, so the row length becomes the upload width.
    if (texels != nullptr && !options.keepBufferRows)
        bufferWidth = TextureLevelUploadWidth(format, level);
    return texels;
}

// Gets one level's texels from the replacement or the decoder, classifies their alpha, creates the
// texture at level 0 if needed, and copies the rows in. False means that the level was not filled.
bool TextureCacheDX9::UploadLevel(CachedTexture *entry, ReplacementImage *replacement, int level,
                                  bool replaceImages, int scaleFactor, D3DFORMAT format, int maxLevel) {
    int width = TextureLevelUploadWidth(entry->format, level), height = TextureLevelHeight(level);
    gpuStats.texturesDecoded++;

    const void *texels = nullptr;
    int rowTexels = width;
    if (replacement != nullptr && level < int(replacement->levels.size())) {
        const ReplacementLevel &source = replacement->levels[size_t(level)];
        width = source.width;
        height = source.height;
        rowTexels = width;
        // The cast makes the product 64-bit, so large replacement sizes cannot overflow an int.
        if (!scratch.Reserve(uint64_t(width) * height))
            return false;
        const int pitch = width * (source.format == 3 ? 4 : 2);
        if (!replacement->LoadLevel(level, reinterpret_cast<uint8_t *>(scratch.data), pitch))
            return false;
        texels = scratch.data;
        static constexpr D3DFORMAT kReplacedFormats[4] = {D3DFMT_R5G6B5, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4,
                                                          D3DFMT_A8R8G8B8};
        format = kReplacedFormats[source.format & 3];
    } else {
        texels = DecodeLevel(entry->format, int(geRegisters.cmd[kCmdClutFormat] & 3), level, rowTexels);
        if (texels == nullptr)
            return false;
        // A texture that changes often is not scaled, as each change would mean scaling it again.
        if (scaleFactor > 1 && !(entry->status & TextureStatus::ChangesOften)) {
            uint32_t *data = const_cast<uint32_t *>(static_cast<const uint32_t *>(texels));
            uint32_t scaledFormat = format;
            if (scaler.Upscale(data, scaledFormat, width, height, scaleFactor)) {
                // Scaling can change the pointer, the format and the size, so all are taken over
                // here. The scaled rows are packed, hence a row length equal to the new width.
                texels = data;
                format = D3DFORMAT(scaledFormat);
                rowTexels = width;
            }
        }
    }

    // Contents that keep changing are taken as Partial without a scan, since a result for this
    // image may not fit the next one.
    if (entry->status & TextureStatus::ChangesOften)
        entry->status = (entry->status & ~TextureStatus::AlphaMask) | uint32_t(AlphaClass::Partial);
    else
        MergeLevelAlpha(*entry, level, ClassifyAlpha(texels, format, rowTexels, width, height));

    const int bytesPerTexel = BytesPerTexel(format);
    // Textures that already have replacement levels are not saved. The saver takes the row length
    // in bytes, the decoder gives it in texels.
    if (replacer.enabled && (replacement == nullptr || replacement->levels.empty())) {
        int32_t saveFormat = kReplacedRgba8888;
        switch (format) {
        case D3DFMT_R5G6B5: saveFormat = kReplacedPsp565; break;
        case D3DFMT_A1R5G5B5: saveFormat = kReplacedPsp5551; break;
        case D3DFMT_A4R4G4B4: saveFormat = kReplacedPsp4444; break;
        default: break;
        }
        replacer.SaveDecodedTexture(SaveInfoFor(*entry, scaleFactor, saveFormat), texels, rowTexels * bytesPerTexel, level, width, height);
    }

    // Level 0 creates a texture unless the images go into an existing one. The old texture is
    // released first, so a failed creation leaves the entry with none.
    if (level == 0 && (!replaceImages || entry->hostTexture == 0)) {
        ReleaseEntryTexture(entry);
        // A maxLevel of 3 means four levels, 0 to 3.
        const UINT levels = scaleFactor == 1 ? UINT(maxLevel + 1) : 1;
        // An Ex device has no managed pool. Textures in the default pool can be locked only when
        // they are dynamic, and the copy below needs the lock.
        const DWORD usage = d3dDeviceIsEx ? D3DUSAGE_DYNAMIC : 0;
        const D3DPOOL pool = d3dDeviceIsEx ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
        IDirect3DTexture9 *texture = nullptr;
        const HRESULT result =
            d3dDevice->CreateTexture(UINT(width), UINT(height), levels, usage, format, pool, &texture, nullptr);
        if (FAILED(result) || texture == nullptr) {
            INFO_LOG(G3D, "Failed to create D3D texture");
            if (texture != nullptr)
                texture->Release();
            return false;
        }
        // From here on the entry owns the reference, and ReleaseEntryTexture gives it back.
        entry->hostTexture = reinterpret_cast<uintptr_t>(texture);
    }
    IDirect3DTexture9 *texture = AsTexture(entry->hostTexture);
    if (texture == nullptr)
        return false;

    // A level the GE sized differently from the texture's own is cut to what the texture holds.
    D3DSURFACE_DESC desc = {};
    if (FAILED(texture->GetLevelDesc(UINT(level), &desc)))
        return false;
    D3DLOCKED_RECT locked = {};
    if (FAILED(texture->LockRect(UINT(level), &locked, nullptr, 0)) || locked.pBits == nullptr) {
        ERROR_LOG(G3D, "Failed to lock D3D texture at %08x (level %d)", entry->address, level);
        // Failing on a later level drops the levels already filled too, so no partly filled
        // texture stays in the entry.
        ReleaseEntryTexture(entry);
        return false;
    }
    // A source 64 texels wide going into a level 32 wide at 2 bytes a texel copies 64 bytes a row,
    // and the rest of each source row is skipped.
    const size_t rowBytes = size_t(std::min(UINT(width), desc.Width)) * size_t(bytesPerTexel);
    const UINT rows = std::min(UINT(height), desc.Height);
    const auto *src = static_cast<const uint8_t *>(texels);
    auto *dst = static_cast<uint8_t *>(locked.pBits);
    // The two sides step differently: the destination by the pitch the driver reports, which may
    // include padding, and the source by its own row length. One copy of the whole image would
    // shear it where they differ.
    for (UINT y = 0; y < rows; ++y)
        memcpy(dst + size_t(y) * size_t(locked.Pitch), src + size_t(y) * size_t(rowTexels) * bytesPerTexel, rowBytes);
    texture->UnlockRect(UINT(level));
    return true;
}
