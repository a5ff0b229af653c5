#pragma once

// The GL backend's texture cache: the shared lookup and eviction policy, plus GE texel formats
// decoded and converted into GL texel types, level uploads, sampler state cached per texture, a
// pool of texture names and a low-memory mode entered when the driver runs out of memory.

#include <cstdint>
#include <vector>

#include "GPU/Common/TextureCachePolicy.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GLES/TextureCacheSeams.h"
#include "platform/gl/GlLoader.h"
#include "scaler/TextureScalerGL.h"

class FramebufferManagerGL;
class ShaderManager;

class TextureCache : public TextureCachePolicy {
public:
    TextureCache() = default;
    ~TextureCache() override;
    TextureCache(const TextureCache &) = delete;
    TextureCache &operator=(const TextureCache &) = delete;

    void SetFramebufferManager(FramebufferManagerGL *framebufferManager) { framebufferManager_ = framebufferManager; }
    void SetDepalettizeShaders(DepalettizeShader *depal) { depal_ = depal; }
    void SetShaderManager(ShaderManager *shaderManager) { shaderManager_ = shaderManager; }

    // Binds the texture SelectTexture chose for the draw and forgets the choice.
    void BindSelectedTexture();
    // A texture name from the pool, which grows 16 names at a time.
    GLuint TakeTextureName();

    // GL texel type of a GE texture format (CLUT formats by the palette's format).
    static GLenum TexelType(int format, int clutFormat);
    static GLenum ClutHostFormat(int clutFormat);
    // GE texels to the GL layout of type; dst may equal src.
    static void ConvertTexels(void *dst, const void *src, GLenum type, int count);
    static AlphaClass ClassifyAlpha(const void *texels, GLenum type, int rowLength, int width, int height);
    // 4-bit indices to colour | index, four texels per 16-bit word read.
    static void ExpandClut4LinearAlpha(uint16_t *dst, const uint8_t *src, int count, uint16_t colour);

    float maxAnisotropy = 1.0f;
    bool clutAlphaIsIndex = false;
    uint16_t clutAlphaColor = 0;
    const uint8_t *currentPalette = paletteRaw;  // paletteRaw or paletteConverted
    alignas(16) uint8_t paletteConverted[kPaletteBufferBytes] = {};
    TextureScalerGL scaler;

protected:
    void RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) override;
    void UnbindInvalidTexture() override;
    void SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) override;
    void DeleteHostTexture(uintptr_t texture) override;
    void PrepareHostTexture(CachedTexture *entry, bool replaceImages) override;
    void BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) override;
    void UnbindForTrim() override;
    void LogReload(uint32_t address, const char *reason) override;
    void DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) override;

    // False when the level yields no texels (nothing uploaded).
    bool UploadLevel(CachedTexture *entry, ReplacementImage *replacement, int level, bool replaceImages,
                     int scaleFactor, GLenum type);
    // Null when the level cannot be decoded (unknown format, data past guest memory, no memory).
    const void *DecodeLevel(int format, int clutFormat, int level, int &alignment, GLenum type, int scaleFactor,
                            int &bufferWidth);
    void UpdateSamplingParams(CachedTexture *entry, bool force);
    void ApplyRenderTargetSampling(int bufferWidth, int bufferHeight);
    void BindRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target);

private:
    void UploadImage(CachedTexture *entry, int level, GLint internalFormat, int width, int height, GLenum format,
                     GLenum type, const void *texels, bool scaled);
    // Frees every host texture not used in this frame except the one being uploaded.
    void TrimHard(const CachedTexture *keep);

    std::vector<GLuint> namePool_;
    TextureLevelDecoder decoder_;
    FramebufferManagerGL *framebufferManager_ = nullptr;
    DepalettizeShader *depal_ = nullptr;
    ShaderManager *shaderManager_ = nullptr;
    bool repeatedOutOfMemoryLogged_ = false;
};
