#pragma once

// 256 x 1 RGBA lookup textures that answer the GE's alpha and colour tests in the fragment
// shader: texel i holds, per channel, 255 when the value i passes that channel's test and 0
// when it fails. One texture per distinct test state, made on first use and kept until the
// owner drops it. Used only on the thread that owns the GL context.

#include <cstdint>
#include <map>

#include "platform/gl/GlLoader.h"

class TextureCache;

struct FragmentTestKey {
    uint32_t alphaTest;  // whole 0xDB word when the alpha test is on, else 0
    uint32_t colorFunc;  // colour function | colour reference << 8 when the colour test is on
    uint32_t colorMask;

    bool operator<(const FragmentTestKey &other) const {
        if (alphaTest != other.alphaTest)
            return alphaTest < other.alphaTest;
        if (colorFunc != other.colorFunc)
            return colorFunc < other.colorFunc;
        return colorMask < other.colorMask;
    }
};

class FragmentTestTextureCache {
public:
    // Decimate drops the textures left unused for more flips than this.
    static constexpr uint32_t kMaxUnusedFlips = 300;

    explicit FragmentTestTextureCache(TextureCache *textureCache) : textureCache_(textureCache) {}
    ~FragmentTestTextureCache() { Clear(); }
    FragmentTestTextureCache(const FragmentTestTextureCache &) = delete;
    FragmentTestTextureCache &operator=(const FragmentTestTextureCache &) = delete;

    // unit is GL_TEXTURE0 + n. Leaves GL_TEXTURE0 active. Binds nothing when the setting is
    // off or neither test needs the lookup.
    void BindTestTexture(GLenum unit);
    // Leaves the new texture bound on the active unit. Channels are red, green, blue, alpha.
    GLuint CreateTestTexture(const uint8_t functions[4], const uint8_t references[4],
                             const uint8_t masks[4], const bool valid[4]);

    // The owner calls this whenever it binds something else to the lookup's unit.
    void ForgetLastTexture() { lastTexture_ = 0; }
    // Deletes the textures not used for more than kMaxUnusedFlips flips.
    void Decimate();
    void Clear();

    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        GLuint texture;
        uint32_t lastFrame;
    };

    TextureCache *textureCache_;
    std::map<FragmentTestKey, Entry> entries_;
    uint8_t scratch_[256 * 4];
    GLuint lastTexture_ = 0;
};
