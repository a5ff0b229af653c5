/*
 * Turns guest textures and render targets into OpenGL textures and binds them for a draw.
 * RefreshClut has to run before palette data is used, since decoding and recolouring both read
 * currentPalette. BuildTexture fills the entry's host texture through UploadLevel, which takes
 * texels from a replacement image or from DecodeLevel; UploadImage frees cached textures and
 * retries once when GL runs out of memory. A selected entry waits in nextTexture until
 * BindSelectedTexture binds it, and a render target is sampled either as it is or after a quad has
 * drawn it through the palette. lastBoundTexture remembers the entry texture in GL's binding so
 * that a repeated bind can be skipped.
 */
#include "GPU/GLES/TextureCache.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/ColorConv.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"
#include "framework/gfx_es2/gpu_features.h"

using platform::gl;

namespace {

// Extension enums with the values the extensions give them.
constexpr GLenum kGlBgraExt = 0x80E1;
constexpr GLenum kGlTextureMaxAnisotropyExt = 0x84FE;

// Command numbers used as indices into geRegisters.cmd.
constexpr int kCmdVertexType = 0x12;
constexpr int kCmdFramebufPtr = 0x9C;
constexpr int kCmdTexSize0 = 0xB8;
constexpr int kCmdTexMode = 0xC2;
constexpr int kCmdClutFormat = 0xC5;
constexpr int kCmdTexLevel = 0xC8;

// Bit 0 of the index picks linear filtering inside a level, bit 2 turns mipmaps on and bit 1
// blends between levels. Bit 1 means nothing without bit 2, so entries 2 and 3 repeat 0 and 1. For
// example, 5 is linear within the nearest level.
constexpr GLenum kMinFilters[8] = {
    GL_NEAREST, GL_LINEAR, GL_NEAREST, GL_LINEAR, GL_NEAREST_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST,
    GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR,
};
constexpr GLenum kMagFilters[2] = {GL_NEAREST, GL_LINEAR};

bool HasFeature(uint32_t bit) {
    return (geDerived.featureFlags & bit) != 0;
}

// Gives 4 for 8888 and 2 for any other type, so it holds only for the 16-bit packed types and
// GL_UNSIGNED_BYTE that this cache uses.
int BytesPerTexel(GLenum type) {
    return type == GL_UNSIGNED_BYTE ? 4 : 2;
}

// The shown quad of a render target re-coloured through the palette.
struct DepalettizeQuad {
    const DepalShaderGL *shader = nullptr;
    // The defaults cover the whole target with the whole texture. The corners run around the
    // rectangle, not in strip order; Draw's index list reorders them.
    float positions[12] = {-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1};
    float texcoords[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    // Divisors that turn guest texels into 0..1 coordinates. They must be set before SetBounds,
    // which would otherwise divide by 1.
    float bufferWidth = 1.0f, bufferHeight = 1.0f;
    int renderWidth = 0, renderHeight = 0;

    // Shrinks the quad to the texels the draw reads. Position and texture coordinate come from the
    // same u and v, so each texel lands where it was read and later sampling needs no remapping.
    // With a 512-wide buffer, texel 256 gives u = 0.5 and clip x = 0.5 * 2 - 1 = 0.
    void SetBounds(float minU, float minV, float maxU, float maxV, float uOffset, float vOffset) {
        // An empty or inverted range means no usable bounds, so the full-size default quad stays.
        // The negated test also catches NaN.
        if (!(minV < maxV))
            return;
        const float corners[4][2] = {{minU, maxV}, {maxU, maxV}, {maxU, minV}, {minU, minV}};
        for (int i = 0; i < 4; ++i) {
            const float u = (corners[i][0] + uOffset) / bufferWidth, v = (corners[i][1] + vOffset) / bufferHeight;
            positions[i * 3 + 0] = u * 2.0f - 1.0f;
            positions[i * 3 + 1] = v * 2.0f - 1.0f;
            positions[i * 3 + 2] = -1.0f;
            texcoords[i * 2 + 0] = u;
            texcoords[i * 2 + 1] = v;
        }
    }
    void Bind() const {
        gl.UseProgram(shader->program);
        // With no buffer bound, GL reads the pointers passed in Draw as client memory addresses; a
        // buffer left bound would make it treat them as offsets.
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        gl.EnableVertexAttribArray(GLuint(shader->positionLocation));
        gl.EnableVertexAttribArray(GLuint(shader->texcoordLocation));
    }
    void Draw() const {
        // Swaps the last two perimeter corners, so the strip forms triangles 0-1-3 and 1-3-2 that
        // together fill the rectangle.
        static const uint8_t indices[4] = {0, 1, 3, 2};
        glstate.blend.disable();
        glstate.scissorTest.disable();
        glstate.cullFace.disable();
        glstate.depthTest.disable();
        glstate.stencilTest.disable();
        glstate.colorLogicOp.disable();
        glstate.colorMask.set(true, true, true, true);
        gl.Viewport(0, 0, renderWidth, renderHeight);
        // Strides are 3 and 2 packed floats, 12 and 8 bytes. The pointers refer to this object's
        // arrays, so it must stay alive until DrawElements returns.
        gl.VertexAttribPointer(GLuint(shader->positionLocation), 3, GL_FLOAT, GL_FALSE, 12, positions);
        gl.VertexAttribPointer(GLuint(shader->texcoordLocation), 2, GL_FLOAT, GL_FALSE, 8, texcoords);
        gl.DrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_BYTE, indices);
        gl.DisableVertexAttribArray(GLuint(shader->positionLocation));
        gl.DisableVertexAttribArray(GLuint(shader->texcoordLocation));
        glstate.Restore();
    }
};

}  // namespace

// Frees the host textures of both caches, then the pool names that were generated but never handed
// out. GL needs a current context here.
TextureCache::~TextureCache() {
    for (auto &[key, entry] : cache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
    for (auto &[key, entry] : secondCache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
    if (!namePool_.empty())
        gl.DeleteTextures(GLsizei(namePool_.size()), namePool_.data());
}

// Gives the host type of a palette entry. Callers mask the format to two bits or pass it already
// in 0..3; 0 marks a value outside that range.
GLenum TextureCache::ClutHostFormat(int clutFormat) {
    switch (clutFormat) {
    case 0: return GL_UNSIGNED_SHORT_5_6_5;
    case 1: return GL_UNSIGNED_SHORT_5_5_5_1;
    case 2: return GL_UNSIGNED_SHORT_4_4_4_4;
    case 3: return GL_UNSIGNED_BYTE;
    default: return 0;
    }
}

// Indexed formats 4 to 7 take the type of their palette entries, because decoding replaces each
// index with a colour. Formats without a case here are handled as 8888.
GLenum TextureCache::TexelType(int format, int clutFormat) {
    switch (format) {
    case 0: return GL_UNSIGNED_SHORT_5_6_5;
    case 1: return GL_UNSIGNED_SHORT_5_5_5_1;
    case 2: return GL_UNSIGNED_SHORT_4_4_4_4;
    case 4: case 5: case 6: case 7: return ClutHostFormat(clutFormat & 3);
    default: return GL_UNSIGNED_BYTE;
    }
}

// Rewrites count texels from the guest's bit layout to the one GL expects for this type. The count
// is in texels, not bytes.
void TextureCache::ConvertTexels(void *dst, const void *src, GLenum type, int count) {
    auto *d16 = static_cast<uint16_t *>(dst);
    auto *s16 = static_cast<const uint16_t *>(src);
    switch (type) {
    case GL_UNSIGNED_SHORT_4_4_4_4: Reverse4444Nibbles(d16, s16, count); break;
    case GL_UNSIGNED_SHORT_5_5_5_1: SwapLayout5551(d16, s16, count); break;
    case GL_UNSIGNED_SHORT_5_6_5: SwapRedBlue565(d16, s16, count); break;
    default:
        // Where BGRA uploads are available, 8888 texels are swapped here and UploadLevel names the
        // BGRA format to match, so the two conditions must stay in step. Otherwise the bytes are
        // already in order and only a copy between distinct buffers is needed.
        if (gpuFeatures.EXT_bgra)
            SwapRedBlue8888(static_cast<uint32_t *>(dst), static_cast<const uint32_t *>(src), count);
        else if (dst != src)
            memcpy(dst, src, size_t(count) * 4);
        break;
    }
}

AlphaClass TextureCache::ClassifyAlpha(const void *texels, GLenum type, int rowLength, int width, int height) {
    switch (type) {
    case GL_UNSIGNED_SHORT_4_4_4_4:
        return ScanAlphaRGBA4444(static_cast<const uint16_t *>(texels), rowLength, width, height);
    case GL_UNSIGNED_SHORT_5_5_5_1:
        return ScanAlphaRGBA5551(static_cast<const uint16_t *>(texels), rowLength, width, height);
    // 565 has no alpha bits, so there is nothing to scan.
    case GL_UNSIGNED_SHORT_5_6_5: return AlphaClass::Opaque;
    default: return ScanAlpha8888(static_cast<const uint32_t *>(texels), rowLength, width, height);
    }
}

void TextureCache::ExpandClut4LinearAlpha(uint16_t *dst, const uint8_t *src, int count, uint16_t colour) {
    ::ExpandClut4LinearAlpha(dst, src, count, colour, 0);
}

// Hands out names from a pool that is refilled 16 at a time, which saves a GL call on most
// textures. Names given to DeleteHostTexture do not come back to the pool.
GLuint TextureCache::TakeTextureName() {
    if (namePool_.empty()) {
        namePool_.resize(16);
        gl.GenTextures(16, namePool_.data());
    }
    const GLuint name = namePool_.back();
    namePool_.pop_back();
    return name;
}

// Hashes the raw palette and points currentPalette at entries in host layout. It has to run again
// after the palette or its format changes, as the decoder, the alpha scan and the palette texture
// all use the result.
void TextureCache::RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) {
    HashClut(clutFormat, clutBase);
    // Raw 8888 entries already match GL's RGBA order, so the copy is skipped and currentPalette
    // aliases paletteRaw.
    if (clutFormat == 3 && !gpuFeatures.EXT_bgra) {
        currentPalette = paletteRaw;
    } else {
        // The byte count is capped at the buffer size and then turned into entries: 64 bytes hold
        // 16 entries of 8888 or 32 of a 16-bit format.
        const int entryBytes = clutFormat == 3 ? 4 : 2;
        ConvertTexels(paletteConverted, paletteRaw, ClutHostFormat(int(clutFormat)),
                      int(std::min(paletteMaxBytes, kPaletteBufferBytes)) / entryBytes);
        currentPalette = paletteConverted;
    }
    // Only a 4444 palette read by plain lookup is tested. It looks at currentPalette, so the
    // conversion above must come first; GL's 4444 layout keeps alpha in the lowest four bits,
    // hence the 0.
    clutAlphaIsIndex = clutFormat == 2 && plainLookup &&
                       PaletteAlphaIsIndex(reinterpret_cast<const uint16_t *>(currentPalette), 0, clutAlphaColor);
    paletteFormatKey = geRegisters.cmd[kCmdClutFormat];
}

void TextureCache::UnbindInvalidTexture() {
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

void TextureCache::UnbindForTrim() {
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

void TextureCache::DeleteHostTexture(uintptr_t texture) {
    const GLuint name = GLuint(texture);
    gl.DeleteTextures(1, &name);
}

// When images are replaced, the entry keeps its texture and the upload overwrites its storage.
// Otherwise it gets a fresh name, and any name still in the entry is overwritten without being
// deleted.
void TextureCache::PrepareHostTexture(CachedTexture *entry, bool replaceImages) {
    if (!replaceImages)
        entry->hostTexture = TakeTextureName();
}

void TextureCache::LogReload(uint32_t address, const char *reason) {
    if (address == 0x09460AE0)
        NOTICE_LOG(G3D, "Texture different or overwritten, reloading at %08x: %s", address, reason);
}

void TextureCache::DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) {
    DownloadFramebufferForClut(framebufferManager_, address, bytes);
}

// Runs when a texture turns out to be a render target. It settles the alpha flags and whether
// palette recolouring is possible; the actual drawing and binding wait for
// BindRenderTargetTexture.
void TextureCache::SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) {
    SYS_ASSERT_MSG(G3D, target != nullptr, "Framebuffer must not be null.");
    target->usageFlags |= 0x4;
    if (g_Config.iRenderingMode != 0) {
        auto &record = renderTargetTextures[CacheKey(*entry)];
        // operator[] creates an empty record for a new key, which is filled once; a key already
        // known keeps its first target.
        if (record.entry == nullptr)
            record = {entry, target, 0};
        DepalShaderGL *shader = nullptr;
        if ((entry->status & TextureStatus::NeedsDepalettize) && !g_Config.bDisableSlowFramebufEffects && depal_)
            shader = depal_->FindOrBuildShader(target->drawnFormat);
        if (shader != nullptr) {
            const uint32_t clutFormat = geRegisters.cmd[kCmdClutFormat] & 3;
            const int entries = int(std::min(paletteMaxBytes, kPaletteBufferBytes)) / (clutFormat == 3 ? 4 : 2);
            // The palette is scanned as an image one row high, because after recolouring the
            // colours that can appear are the palette's entries, not those stored in the target.
            const AlphaClass alpha = ClassifyAlpha(currentPalette, ClutHostFormat(int(clutFormat)), entries, entries, 1);
            geDerived.textureFlagsA = alpha == AlphaClass::Opaque;
            geDerived.textureFlagsB = alpha == AlphaClass::Cutout;
        } else {
            // Without a shader the target is shown unrecoloured. Clearing the flag keeps
            // BindRenderTargetTexture from trying again, and the alpha flags then follow the
            // texture format.
            entry->status &= ~TextureStatus::NeedsDepalettize;
            geDerived.textureFlagsA = entry->format == 0;
            geDerived.textureFlagsB = entry->format == 0;
        }
        SampleRenderTarget(entry, target);
    } else {
        // With rendering mode 0 the target keeps no framebuffer object. The pointer is cleared
        // after the destroy so that it is not freed twice.
        if (target->backendObject != nullptr) {
            FboDestroy(static_cast<FramebufferObjectGL *>(target->backendObject));
            target->backendObject = nullptr;
        }
        gl.BindTexture(GL_TEXTURE_2D, 0);
        geDerived.textureKeyFlags[1] = 0;
    }
}

// Puts the target on texture unit 0. If a shader and a temporary framebuffer can both be had, the
// palette is applied into that framebuffer and its colour is bound instead; if either is missing,
// the target itself is bound.
void TextureCache::BindRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) {
    DepalShaderGL *shader = nullptr;
    // The quad is drawn from client memory; a device that needs buffer objects shows the target as is.
    if ((entry->status & TextureStatus::NeedsDepalettize) && !g_Config.bDisableSlowFramebufEffects && depal_ &&
        !HasFeature(GpuFeature::VertexBuffersRequired))
        shader = depal_->FindOrBuildShader(target->drawnFormat);
    FramebufferObjectGL *temp = nullptr;
    if (shader != nullptr && framebufferManager_ != nullptr)
        temp = framebufferManager_->GetTempFbo(target->renderWidth, target->renderHeight, FboColorDepth(0));
    if (temp != nullptr) {
        const GLuint clutTexture = depal_->FindOrBuildClutTexture(geRegisters.cmd[kCmdClutFormat], clutHash,
                                                                  currentPalette);
        FboBindAsRenderTarget(temp);
        // The quad calls UseProgram directly, so the shader manager must forget its last program
        // or it could skip selecting the one the next draw needs.
        if (shaderManager_ != nullptr)
            shaderManager_->ForgetLastProgram();
        DepalettizeQuad quad;
        quad.shader = shader;
        quad.bufferWidth = float(target->bufferWidth);
        quad.bufferHeight = float(target->bufferHeight);
        quad.renderWidth = target->renderWidth;
        quad.renderHeight = target->renderHeight;
        quad.SetBounds(geDerived.throughUVMinU, geDerived.throughUVMinV, geDerived.throughUVMaxU,
                       geDerived.throughUVMaxV, float(geDerived.curTextureXOffset),
                       float(geDerived.curTextureYOffset));
        quad.Bind();
        // The palette goes on unit 3 and the source on unit 0. Unit 0 must be active again before
        // the source's filters are set and before the result is bound.
        gl.ActiveTexture(GL_TEXTURE3);
        gl.BindTexture(GL_TEXTURE_2D, clutTexture);
        gl.ActiveTexture(GL_TEXTURE0);
        framebufferManager_->BindFramebufferColor(GL_TEXTURE0, geRegisters.cmd[kCmdFramebufPtr] & 0xFFFFFF, target, 0);
        // The source colours stand for palette indices here. Blending two neighbours would give an
        // index between them and so an unrelated colour.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        quad.Draw();
        FboBindColorAsTexture(temp, 0);
    } else if (framebufferManager_ != nullptr) {
        framebufferManager_->BindFramebufferColor(GL_TEXTURE0, geRegisters.cmd[kCmdFramebufPtr] & 0xFFFFFF, target,
                                                  BindFramebufferColorFlags::MayCopy |
                                                      BindFramebufferColorFlags::CopyDrawBounds |
                                                      BindFramebufferColorFlags::ApplyTextureOffset);
    }
    // The temporary framebuffer may still be the render target, so the draw's own target is bound
    // again before anything else is drawn.
    if (framebufferManager_ != nullptr)
        framebufferManager_->RebindRenderTarget();
    ApplyRenderTargetSampling(target->bufferWidth, target->bufferHeight);
    // The bound texture belongs to no cache entry, so the next ordinary texture must not be taken
    // as already bound.
    lastBoundTexture = kNoTexture;
}

// Uses up the pending selection: nextTexture is cleared at the end, so a second call without a new
// selection does nothing.
void TextureCache::BindSelectedTexture() {
    CachedTexture *entry = nextTexture;
    if (entry == nullptr)
        return;
    if (entry->renderTarget != nullptr) {
        BindRenderTargetTexture(entry, entry->renderTarget);
    } else {
        TrackTallTextureHeight(((geRegisters.cmd[kCmdVertexType] >> 23) & 1) != 0);
        if (entry->hostTexture != lastBoundTexture) {
            gl.BindTexture(GL_TEXTURE_2D, GLuint(entry->hostTexture));
            lastBoundTexture = entry->hostTexture;
        }
        // TexParameter calls act on the bound texture, so this has to follow the bind.
        UpdateSamplingParams(entry, false);
    }
    nextTexture = nullptr;
}

// Sends only the parameters that differ from the values remembered in the entry, which mirror the
// texture object's state. With force they are all sent, as a newly built texture needs. If only
// clampS changed, a single GL_TEXTURE_WRAP_S call results.
void TextureCache::UpdateSamplingParams(CachedTexture *entry, bool force) {
    int minFilter = 0, magFilter = 0;
    bool clampS = false, clampT = false;
    float lodBias = 0.0f;
    // Zero levels are reported for a texture without mipmaps, whatever maxLevel the guest asked
    // for.
    const int levels = (entry->status & TextureStatus::OnlyLevelZero) ? 0 : entry->maxLevel;
    ComputeSamplingParams(minFilter, magFilter, clampS, clampT, lodBias, levels, entry->address);

    if (levels != 0 && (force || entry->lodBias != lodBias)) {
        if (HasFeature(GpuFeature::TextureLod) && (geRegisters.cmd[kCmdTexLevel] & 3) == 1)
            gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, lodBias);
        entry->lodBias = lodBias;
    }
    auto apply = [force](uint8_t &cached, uint8_t value, GLenum name, GLint glValue) {
        if (force || cached != value) {
            gl.TexParameteri(GL_TEXTURE_2D, name, glValue);
            cached = value;
        }
    };
    apply(entry->minFilt, uint8_t(minFilter), GL_TEXTURE_MIN_FILTER, GLint(kMinFilters[minFilter & 7]));
    apply(entry->magFilt, uint8_t(magFilter), GL_TEXTURE_MAG_FILTER, GLint(kMagFilters[magFilter & 1]));
    apply(entry->sClamp, uint8_t(clampS), GL_TEXTURE_WRAP_S, clampS ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    apply(entry->tClamp, uint8_t(clampT), GL_TEXTURE_WRAP_T, clampT ? GL_CLAMP_TO_EDGE : GL_REPEAT);

    if (entry->renderTarget != nullptr) {
        static const char kAttached[] = "Framebuffer still attached in UpdateSamplingParams()?";
        if (CompatReport::IsFirstReport(kAttached)) {
            WARN_LOG(G3D, "%s", kAttached);
            CompatReport::SendMessage("%s", kAttached);
        }
    }
}

void TextureCache::ApplyRenderTargetSampling(int bufferWidth, int bufferHeight) {
    int minFilter = 0, magFilter = 0;
    bool clampS = false, clampT = false;
    float lodBias = 0.0f;
    ComputeSamplingParams(minFilter, magFilter, clampS, clampT, lodBias, 0, 0);
    // Masking to bit 0 drops the mipmap choices, since a render target has one level: code 7
    // becomes 1, GL_LINEAR. A mipmap filter would make such a texture incomplete.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(kMinFilters[minFilter & 1]));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(kMagFilters[magFilter & 1]));
    // GL repeats at the edge of the host texture. If a 480-wide buffer is sampled as a 512-wide
    // texture, that edge is not where the guest expects the wrap, so the wrap modes are left alone
    // unless the sizes agree.
    if (bufferWidth == TextureLevelWidth(0) && bufferHeight == TextureLevelHeight(0)) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, clampS ? GL_CLAMP_TO_EDGE : GL_REPEAT);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, clampT ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    }
}

// Expects PrepareHostTexture to have given the entry a name. Level 0 must succeed; then come the
// mip levels, the level limit and a forced refresh of the sampling state.
void TextureCache::BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) {
    gl.BindTexture(GL_TEXTURE_2D, GLuint(entry->hostTexture));
    lastBoundTexture = entry->hostTexture;

    const int clutFormat = int(geRegisters.cmd[kCmdClutFormat] & 3);
    const bool replaced = plan.replacement != nullptr && !plan.replacement->levels.empty();
    const GLenum type = replaced ? GL_UNSIGNED_BYTE : TexelType(entry->format, clutFormat);
    if (!UploadLevel(entry, plan.replacement, 0, plan.replaceImages, plan.scaleFactor, type)) {
        // A texture without storage cannot be overwritten later: the next build takes a new name.
        DeleteHostTexture(entry->hostTexture);
        entry->hostTexture = 0;
        gl.BindTexture(GL_TEXTURE_2D, 0);
        lastBoundTexture = 0;
        return;
    }

    const bool lodControl = HasFeature(GpuFeature::TextureLod);
    bool mipmapped = false;
    // Upscaled textures get no mipmaps, as the guest's smaller levels would not fit the enlarged
    // level 0.
    if (plan.maxLevel > 0 && plan.scaleFactor == 1) {
        if (lodControl) {
            // When the guest's level sizes do not halve properly, its levels are ignored and GL
            // derives the chain from level 0.
            if (plan.badMipSizes) {
                gl.GenerateMipmap(GL_TEXTURE_2D);
            } else {
                for (int level = 1; level <= plan.maxLevel; ++level)
                    UploadLevel(entry, plan.replacement, level, plan.replaceImages, 1, type);
                // The guest may supply fewer levels than a full chain. A 64x64 texture needs
                // levels 0 to 6 to be complete, so one that stops at 3 works only with the maximum
                // set to 3.
                gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, plan.maxLevel);
                gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, float(plan.maxLevel));
            }
            mipmapped = true;
        } else if (plan.width > 1 && plan.height > 1 &&
                   !(plan.height > plan.width && (gpuFeatures.quirks & GpuQuirkPvrDriver))) {
            // Without level control the chain cannot be cut short, so GL generates all of it.
            // Textures one texel wide or high are left out, and so are those taller than wide on
            // the PVR driver.
            gl.GenerateMipmap(GL_TEXTURE_2D);
            mipmapped = true;
        }
    }
    if (mipmapped) {
        // UpdateSamplingParams reads this flag to choose the filters, so it must be settled before
        // the call below.
        entry->status &= ~TextureStatus::OnlyLevelZero;
    } else {
        entry->status |= TextureStatus::OnlyLevelZero;
        if (lodControl)
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    }

    if (HasFeature(GpuFeature::AnisotropicFilter)) {
        // The setting is an exponent: level 3 asks for 1 << 3 = 8 samples, then the device maximum
        // caps it.
        const float anisotropy = std::min(float(1 << std::clamp(g_Config.iAnisotropyLevel, 0, 16)), maxAnisotropy);
        gl.TexParameterf(GL_TEXTURE_2D, kGlTextureMaxAnisotropyExt, anisotropy);
    }

    // Forced because a new texture object starts with GL's defaults, which the values remembered
    // in the entry need not match.
    UpdateSamplingParams(entry, true);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
}

// Uploads one level to the bound texture. It returns false before any upload if the scratch
// memory, the replacement image or the decoder gives no texels.
bool TextureCache::UploadLevel(CachedTexture *entry, ReplacementImage *replacement, int level, bool replaceImages,
                               int scaleFactor, GLenum type) {
    int width = TextureLevelUploadWidth(entry->format, level), height = TextureLevelHeight(level);
    gpuStats.texturesDecoded++;
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);

    const void *texels = nullptr;
    int alignment = 4;
    int rowLength = 0;
    bool bgra = false;
    // A replacement with too few levels falls through to decoding the guest's own level.
    if (replacement != nullptr && level < int(replacement->levels.size())) {
        const ReplacementLevel &source = replacement->levels[size_t(level)];
        width = source.width;
        height = source.height;
        // The product is taken in 64 bits so that large replacement sizes cannot overflow an int.
        if (!scratch.Reserve(uint64_t(width) * height))
            return false;
        const int pitch = width * (source.format == 3 ? 4 : 2);
        if (!replacement->LoadLevel(level, reinterpret_cast<uint8_t *>(scratch.data), pitch))
            return false;
        texels = scratch.data;
        static constexpr GLenum kReplacedTypes[4] = {GL_UNSIGNED_SHORT_5_6_5, GL_UNSIGNED_SHORT_5_5_5_1,
                                                     GL_UNSIGNED_SHORT_4_4_4_4, GL_UNSIGNED_BYTE};
        type = kReplacedTypes[source.format & 3];
    } else {
        int bufferWidth = 0;
        texels = DecodeLevel(entry->format, int(geRegisters.cmd[kCmdClutFormat] & 3), level, alignment, type,
                             scaleFactor, bufferWidth);
        if (texels == nullptr)
            return false;
        // The decoder may leave rows at the guest's buffer width. For a 480-wide level in a
        // 512-wide buffer, GL is told to step 512 texels per row and takes 480. DecodeLevel sets
        // keepBufferRows from the same scale and feature test, so change both together.
        if (scaleFactor == 1 && HasFeature(GpuFeature::UnpackRowLength) && bufferWidth != width) {
            rowLength = bufferWidth;
            gl.PixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        }
        // Decided from the decoded type, before upscaling can change it: 16-bit texels were never
        // put in BGRA order by ConvertTexels. Replacement images leave it false and go up as RGBA.
        bgra = gpuFeatures.EXT_bgra && type == GL_UNSIGNED_BYTE;
        if (scaleFactor > 1) {
            uint32_t *data = const_cast<uint32_t *>(static_cast<const uint32_t *>(texels));
            uint32_t format = type;
            // On success the scaler's buffer and type take over; otherwise the decoded texels are
            // uploaded as they are.
            if (scaler.Upscale(data, format, width, height, scaleFactor)) {
                texels = data;
                type = format;
                alignment = 4;
            }
        }
    }

    // The true distance between rows, which the alpha scan and the saved image need as well as GL.
    const int rowTexels = rowLength != 0 ? rowLength : width;
    // A texture that changes often is not scanned on every upload; it counts as having partial
    // alpha.
    if (entry->status & TextureStatus::ChangesOften) {
        entry->status = (entry->status & ~TextureStatus::AlphaMask) | uint32_t(AlphaClass::Partial);
    } else {
        MergeLevelAlpha(*entry, level, ClassifyAlpha(texels, type, rowTexels, width, height));
    }

    // Saves only what came from the guest, never a texture that already has a replacement.
    if (replacer.enabled && (replacement == nullptr || replacement->levels.empty())) {
        int32_t saveFormat = bgra ? kReplacedBgra8888 : kReplacedRgba8888;
        switch (type) {
        case GL_UNSIGNED_SHORT_4_4_4_4: saveFormat = kReplacedGl4444; break;
        case GL_UNSIGNED_SHORT_5_5_5_1: saveFormat = kReplacedGl5551; break;
        case GL_UNSIGNED_SHORT_5_6_5: saveFormat = kReplacedGl565; break;
        default: break;
        }
        replacer.SaveDecodedTexture(SaveInfoFor(*entry, scaleFactor, saveFormat), texels, rowTexels * BytesPerTexel(type), level, width, height);
    }

    gl.PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    // 565 carries no alpha, so it is stored as RGB. The format repeats the internal format, as
    // OpenGL ES 2.0 demands, except for BGRA data.
    const GLint internalFormat = type == GL_UNSIGNED_SHORT_5_6_5 ? GL_RGB : GL_RGBA;
    const GLenum format = bgra ? kGlBgraExt : GLenum(internalFormat);
    // Replacing writes into existing storage, so the level must already have been allocated large
    // enough.
    if (replaceImages)
        gl.TexSubImage2D(GL_TEXTURE_2D, level, 0, 0, width, height, format, type, texels);
    else
        UploadImage(entry, level, internalFormat, width, height, format, type, texels, scaleFactor > 1);
    // The row length is global GL state; left set, it would skew every later upload.
    if (rowLength != 0)
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return true;
}

// Allocates the level and, if memory runs out, frees cached textures and tries once more. Other
// errors are logged and not retried. GetError also returns an error left over from an earlier
// call, so a logged one need not come from this upload.
void TextureCache::UploadImage(CachedTexture *entry, int level, GLint internalFormat, int width, int height,
                               GLenum format, GLenum type, const void *texels, bool scaled) {
    gl.TexImage2D(GL_TEXTURE_2D, level, internalFormat, width, height, 0, format, type, texels);
    const GLenum error = gl.GetError();
    if (error == GL_NO_ERROR)
        return;
    if (error != GL_OUT_OF_MEMORY) {
        WARN_LOG(G3D, "Got an error in texture upload: %08x", error);
        return;
    }
    if (!lowMemoryMode) {
        EnterLowMemoryMode(entry, scaled);
    } else {
        // Already trimmed at the age limit: free everything this frame does not use.
        if (!repeatedOutOfMemoryLogged_) {
            repeatedOutOfMemoryLogged_ = true;
            WARN_LOG(G3D, "Texture cache still out of GPU memory; dropping every texture not used this frame");
        }
        TrimHard(entry);
    }
    // Trimming unbinds; the upload goes to this entry's texture again.
    gl.BindTexture(GL_TEXTURE_2D, GLuint(entry->hostTexture));
    lastBoundTexture = entry->hostTexture;
    gl.TexImage2D(GL_TEXTURE_2D, level, internalFormat, width, height, 0, format, type, texels);
    const GLenum retry = gl.GetError();
    if (retry != GL_NO_ERROR && retry != GL_OUT_OF_MEMORY)
        WARN_LOG(G3D, "Got an error in texture upload: %08x", retry);
}

// Frees host textures not used in the current frame. The entry being uploaded is kept, because the
// caller still holds a pointer to it and its texture name.
void TextureCache::TrimHard(const CachedTexture *keep) {
    const int32_t now = int32_t(gpuStats.flipCount);
    for (auto it = cache.begin(); it != cache.end();) {
        // RemoveEntry invalidates the iterator, so the following one is taken first.
        auto next = std::next(it);
        if (&it->second != keep && it->second.lastFrame != now && it->second.renderTarget == nullptr)
            RemoveEntry(it);
        it = next;
    }
    for (auto it = secondCache.begin(); it != secondCache.end();) {
        CachedTexture &entry = it->second;
        if (&entry == keep || entry.lastFrame == now) {
            ++it;
            continue;
        }
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
        // The estimate and the nextTexture check both need the entry, so they come before the
        // erase. A nextTexture left pointing here would dangle.
        secondCacheSizeEstimate -= EntryMemoryEstimate(entry);
        if (nextTexture == &entry)
            nextTexture = nullptr;
        it = secondCache.erase(it);
    }
    // GL unbinds a texture when it is deleted and may reuse its name, so a remembered name could
    // wrongly suppress a later bind.
    lastBoundTexture = kNoTexture;
}

// Fills in the GL side's choices and leaves the work to the shared decoder. A null result means
// the level could not be decoded; alignment and outBufferWidth describe the rows of the returned
// texels.
const void *TextureCache::DecodeLevel(int format, int clutFormat, int level, int &alignment, GLenum type,
                                      int scaleFactor, int &outBufferWidth) {
    TextureLevelDecodeOptions options;
    options.convert = [](void *dst, const void *src, uint32_t texelType, int count) {
        ConvertTexels(dst, src, GLenum(texelType), count);
    };
    options.type = type;
    options.keepBufferRows = scaleFactor == 1 && HasFeature(GpuFeature::UnpackRowLength);
    // Guest 8888 is already GL's RGBA byte order.
    options.texelsFromGuestMemory = !gpuFeatures.EXT_bgra;
    options.palette = currentPalette;
    options.clutAlphaIsIndex = clutAlphaIsIndex;
    options.clutAlphaColor = clutAlphaColor;
    options.clutAlphaIndexShift = 0;
    return decoder_.Decode(*this, format, clutFormat, level, options, alignment, outBufferWidth);
}
