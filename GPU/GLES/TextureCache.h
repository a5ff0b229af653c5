#pragma once

// Stand-in for the GL texture cache: only the member the framebuffer code touches. The cache
// proper replaces this file.

#include "platform/gl/GlLoader.h"

class TextureCache {
public:
    // The GL name bound last; all bits set for none.
    GLuint lastBoundTexture = GLuint(-1);
};
