/*
 * Expands guest textures to 32-bit texels for the scaler. A format code is matched against the
 * host codes in formats_ to pick a converter, which then runs over bands of rows on the shared
 * pool. Texels that are already 32 bits wide, or whose format is unknown, are not copied: the
 * destination pointer is turned to the source instead.
 */
#include "GPU/Common/GuestLayoutTextureScaler.h"

#include <cstring>

#include "common/Log.h"
#include "framework/thread/threadpool.h"

namespace {

// Repeats the top bits at the bottom so the full range is reached: 31 becomes 248 | 7 = 255, and 0
// stays 0.
uint32_t Widen5(uint32_t v) {
    return (v << 3) | (v >> 2);
}
uint32_t Widen6(uint32_t v) {
    return (v << 2) | (v >> 4);
}

// The guest's 16-bit layouts (red in the low bits) to bytes R, G, B, A.
uint32_t From4444(uint32_t v) {
    // Multiplying a nibble by 0x11 doubles it into a byte, so 0xA becomes 0xAA.
    return (v & 0xF) * 0x11 | ((v >> 4) & 0xF) * 0x1100 | ((v >> 8) & 0xF) * 0x110000 | ((v >> 12) & 0xF) * 0x11000000;
}
uint32_t From5551(uint32_t v) {
    return Widen5(v & 0x1F) | Widen5((v >> 5) & 0x1F) << 8 | Widen5((v >> 10) & 0x1F) << 16 |
           ((v & 0x8000) ? 0xFF000000u : 0);
}
uint32_t From565(uint32_t v) {
    return Widen5(v & 0x1F) | Widen6((v >> 5) & 0x3F) << 8 | Widen5((v >> 11) & 0x1F) << 16 | 0xFF000000u;
}

}  // namespace

GuestLayoutTextureScaler::TexelConverter GuestLayoutTextureScaler::ConverterFor(uint32_t format) const {
    if (format == formats_.rgba4444)
        return From4444;
    if (format == formats_.rgba5551)
        return From5551;
    if (format == formats_.rgb565)
        return From565;
    return nullptr;
}

void GuestLayoutTextureScaler::ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination,
                                            int width, int height) {
    if (format == formats_.rgba8888) {
        // The caller must go on with the returned pointer and must not write through it, as it now
        // refers to the source texels.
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
                // memcpy reads the texel without assuming that the source is aligned.
                memcpy(&v, in + i * 2, sizeof(v));
                out[i] = convert(v);
            }
        },
        0, height);
}

int GuestLayoutTextureScaler::PixelSize(uint32_t format) {
    return format == formats_.rgba8888 ? 4 : 2;
}

uint32_t GuestLayoutTextureScaler::FullColorFormat() {
    return formats_.rgba8888;
}

bool GuestLayoutTextureScaler::IsSupportedFormat(uint32_t format) {
    return format == formats_.rgba8888 || ConverterFor(format) != nullptr;
}
