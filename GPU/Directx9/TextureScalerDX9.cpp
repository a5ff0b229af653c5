/*
 * Supplies the format-dependent steps of texture scaling: texel size, accepted formats, and
 * expansion of 16-bit texels to 32 bits, row by row on the shared pool. ConverterFor decides which
 * 16-bit formats are known, so expansion and the support check agree.
 */
#include "GPU/Directx9/TextureScalerDX9.h"

#include <cstring>

#include "common/Log.h"
#include "framework/thread/threadpool.h"

namespace {

// Repeats the top bits at the bottom so the full range is reached: 31 gives 248 | 7 = 255, and 0
// stays 0.
uint32_t Widen5(uint32_t v) {
    return (v << 3) | (v >> 2);
}
uint32_t Widen6(uint32_t v) {
    return (v << 2) | (v >> 4);
}

// Guest 16-bit layouts, red in the low bits, to bytes R, G, B, A.
uint32_t From4444(uint32_t v) {
    // Multiplying by 0x11 doubles a nibble, so 0xA becomes 0xAA; 0xF00A expands to 0xFF0000AA.
    return (v & 0xF) * 0x11 | ((v >> 4) & 0xF) * 0x1100 | ((v >> 8) & 0xF) * 0x110000 | ((v >> 12) & 0xF) * 0x11000000;
}
uint32_t From5551(uint32_t v) {
    return Widen5(v & 0x1F) | Widen5((v >> 5) & 0x1F) << 8 | Widen5((v >> 10) & 0x1F) << 16 |
           ((v & 0x8000) ? 0xFF000000u : 0);
}
uint32_t From565(uint32_t v) {
    return Widen5(v & 0x1F) | Widen6((v >> 5) & 0x3F) << 8 | Widen5((v >> 11) & 0x1F) << 16 | 0xFF000000u;
}

using TexelConverter = uint32_t (*)(uint32_t);

TexelConverter ConverterFor(uint32_t format) {
    switch (format) {
    case D3DFMT_A4R4G4B4: return From4444;
    case D3DFMT_A1R5G5B5: return From5551;
    case D3DFMT_R5G6B5: return From565;
    default: return nullptr;
    }
}

}  // namespace

void TextureScalerDX9::ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                                    int height) {
    // No copy here: destination is redirected to the source, so callers must read through the
    // pointer they get back.
    if (format == D3DFMT_A8R8G8B8) {
        destination = const_cast<uint32_t *>(source);
        return;
    }
    TexelConverter convert = ConverterFor(format);
    if (!convert) {
        ERROR_LOG(G3D, "iXBRZTexScaling: unsupported texture format");
        destination = const_cast<uint32_t *>(source);
        return;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(source);
    uint32_t *out = destination;
    RunOnSharedPool(
        [=](int first, int end) {
            for (size_t i = size_t(first) * size_t(width); i < size_t(end) * size_t(width); ++i) {
                uint16_t v;
                // The source holds packed 16-bit texels despite its pointer type, hence byte
                // offsets and memcpy.
                memcpy(&v, in + i * 2, sizeof(v));
                out[i] = convert(v);
            }
        },
        0, height);
}

int TextureScalerDX9::PixelSize(uint32_t format) {
    return format == D3DFMT_A8R8G8B8 ? 4 : 2;
}

uint32_t TextureScalerDX9::FullColorFormat() {
    return D3DFMT_A8R8G8B8;
}

bool TextureScalerDX9::IsSupportedFormat(uint32_t format) {
    return format == D3DFMT_A8R8G8B8 || ConverterFor(format) != nullptr;
}
