#include "GPU/GLES/TextureCache.h"

using platform::gl;

TextureCache::~TextureCache() {
    if (!namePool_.empty())
        gl.DeleteTextures(GLsizei(namePool_.size()), namePool_.data());
}

void TextureCache::SelectTexture(bool) {}

void TextureCache::BindSelectedTexture() {}

GLuint TextureCache::TakeTextureName() {
    if (namePool_.empty()) {
        namePool_.resize(16);
        gl.GenTextures(16, namePool_.data());
    }
    const GLuint name = namePool_.back();
    namePool_.pop_back();
    return name;
}
