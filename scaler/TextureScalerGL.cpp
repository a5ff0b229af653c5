/*
 * Maps OpenGL pixel format codes to converters that widen 16-bit pixels to 8888, handing the rows
 * to a shared pool. Expansion and the support check use the same lookup, so they accept the same
 * formats.
 */
#include "scaler/TextureScalerGL.h"

#include "common/Log.h"
#include "framework/thread/threadpool.h"
#include "scaler/ScalePasses.h"

namespace {

using RowConverter = void (*)(const uint32_t *, uint32_t *, int, int, int);

// Null for 8888 too, which needs no conversion; callers therefore test for that format first.
RowConverter ConverterFor(uint32_t format) {
    switch (format) {
    case TextureScalerGL::kFormat4444: return ScalePasses::Convert4444To8888;
    case TextureScalerGL::kFormat5551: return ScalePasses::Convert5551To8888;
    case TextureScalerGL::kFormat565: return ScalePasses::Convert565To8888;
    default: return nullptr;
    }
}

}  // namespace

void TextureScalerGL::ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                                   int height) {
    if (format == kFormat8888) {
        // Nothing is copied: the caller's pointer now aliases the source, and the buffer it passed
        // in stays unwritten.
        destination = const_cast<uint32_t *>(source);
        return;
    }
    RowConverter convert = ConverterFor(format);
    if (!convert) {
        ERROR_LOG(G3D, "iXBRZTexScaling: unsupported texture format");
        destination = const_cast<uint32_t *>(source);
        return;
    }
    uint32_t *out = destination;
    // Each call gets the unshifted base pointers plus its own row range.
    RunOnSharedPool([=](int first, int end) { convert(source, out, width, first, end); }, 0, height);
}

int TextureScalerGL::PixelSize(uint32_t format) {
    // 565 gives 2, as does any code except 8888.
    return format == kFormat8888 ? 4 : 2;
}

uint32_t TextureScalerGL::FullColorFormat() {
    return kFormat8888;
}

bool TextureScalerGL::IsSupportedFormat(uint32_t format) {
    return format == kFormat8888 || ConverterFor(format) != nullptr;
}
