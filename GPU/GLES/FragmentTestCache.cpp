/*
 * Turns alpha and colour tests into 256 by 1 lookup textures whose column is an 8-bit channel
 * value and whose texel says pass or fail. BindTestTexture builds a key from the GE registers,
 * reuses the stored texture or has CreateTestTexture make one, and remembers the last one bound.
 * Decimate drops entries unused for too many flips, and Clear drops them all.
 */
#include "GPU/GLES/FragmentTestCache.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

using platform::gl;

namespace {

uint32_t Reg(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}

bool Passes(int function, int value, int reference, int mask) {
    // Both sides are masked: value 0x85 equals reference 0x80 under mask 0xF0.
    const int v = value & mask, r = reference & mask;
    switch (function) {
    case 0: return false;
    case 1: return true;
    case 2: return v == r;
    case 3: return v != r;
    case 4: return v < r;
    case 5: return v <= r;
    case 6: return v > r;
    case 7: return v >= r;
    default: return false;
    }
}

}  // namespace

void FragmentTestTextureCache::BindTestTexture(GLenum unit) {
    if (!g_Config.bFragmentTestCache)
        return;
    const bool alphaOn = On(0x22), colorOn = On(0x27);
    // Tests against zero or that cannot fail need no texture. One remaining test is enough to
    // require it.
    const bool alphaNeeds = alphaOn && !AlphaTestComparesWithZero() && !AlphaTestAlwaysPasses();
    const bool colorNeeds = colorOn && !ColorTestComparesWithZero() && !ColorTestAlwaysPasses();
    if (!alphaNeeds && !colorNeeds)
        return;

    const uint32_t alphaWord = Reg(0xDB);
    const uint32_t colorFunc = Reg(0xD8) & 3, colorRef = Reg(0xD9), colorMask = Reg(0xDA);
    // A disabled test contributes 0, so changes to its registers create no extra entries. Colour
    // function 2 with reference 0x123456 packs to 0x12345602.
    const FragmentTestKey key{alphaOn ? alphaWord : 0, colorOn ? (colorFunc | colorRef << 8) : 0,
                              colorOn ? colorMask : 0};
    const uint32_t frame = gpuStats.flipCount;
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second.lastFrame = frame;
        // The skip holds only while nobody else binds a texture on this unit.
        if (found->second.texture != lastTexture_) {
            gl.ActiveTexture(unit);
            gl.BindTexture(GL_TEXTURE_2D, found->second.texture);
            gl.ActiveTexture(GL_TEXTURE0);
            lastTexture_ = found->second.texture;
        }
        return;
    }

    const uint8_t functions[4] = {uint8_t(colorFunc), uint8_t(colorFunc), uint8_t(colorFunc),
                                  uint8_t(alphaWord & 7)};
    // The casts keep the low byte: an alpha word of 0xF08006 splits into function 6, reference
    // 0x80 and mask 0xF0.
    const uint8_t references[4] = {uint8_t(colorRef), uint8_t(colorRef >> 8), uint8_t(colorRef >> 16),
                                   uint8_t(alphaWord >> 8)};
    const uint8_t masks[4] = {uint8_t(colorMask), uint8_t(colorMask >> 8), uint8_t(colorMask >> 16),
                              uint8_t(alphaWord >> 16)};
    const bool valid[4] = {colorOn, colorOn, colorOn, alphaOn};
    // Must precede the creation, which binds and uploads on the active unit and leaves the texture
    // bound there.
    gl.ActiveTexture(unit);
    const GLuint texture = CreateTestTexture(functions, references, masks, valid);
    gl.ActiveTexture(GL_TEXTURE0);
    lastTexture_ = texture;
    entries_[key] = Entry{texture, frame};
}

GLuint FragmentTestTextureCache::CreateTestTexture(const uint8_t functions[4], const uint8_t references[4],
                                                   const uint8_t masks[4], const bool valid[4]) {
    for (int i = 0; i < 256; ++i) {
        for (int n = 0; n < 4; ++n) {
            // Channels of a disabled test are filled with 255, so a lookup in them passes.
            const bool pass = !valid[n] || Passes(functions[n], i, references[n], masks[n]);
            scratch_[4 * i + n] = pass ? 255 : 0;
        }
    }
    const GLuint texture = textureCache_->TakeTextureName();
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 256, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, scratch_);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Linear filtering would blend neighbouring pass and fail texels.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return texture;
}

void FragmentTestTextureCache::Decimate() {
    const uint32_t frame = gpuStats.flipCount;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Unsigned difference: a flip count that wrapped still ages entries.
        if (frame - it->second.lastFrame > kMaxUnusedFlips) {
            // GL may hand out a deleted name again; a stale value here would then suppress the
            // bind of the new texture.
            if (it->second.texture == lastTexture_)
                lastTexture_ = 0;
            gl.DeleteTextures(1, &it->second.texture);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void FragmentTestTextureCache::Clear() {
    for (auto &[key, entry] : entries_)
        gl.DeleteTextures(1, &entry.texture);
    entries_.clear();
    lastTexture_ = 0;
}
