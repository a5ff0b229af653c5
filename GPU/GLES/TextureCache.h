#pragma once

// Stand-in for the GL texture cache: only what the framebuffer code, the state mapping and the
// fragment-test textures call. The cache proper replaces this file and TextureCache.cpp.

#include <vector>

#include "platform/gl/GlLoader.h"

class TextureCache {
public:
    TextureCache() = default;
    ~TextureCache();
    TextureCache(const TextureCache &) = delete;
    TextureCache &operator=(const TextureCache &) = delete;

    // Stand-in: chooses nothing.
    void SelectTexture(bool force);
    // Stand-in: binds nothing.
    void BindSelectedTexture();
    // A texture name from the pool, which grows 16 names at a time.
    GLuint TakeTextureName();

    // The GL name bound last; all bits set for none.
    GLuint lastBoundTexture = GLuint(-1);

private:
    std::vector<GLuint> namePool_;
};
