/*
 * Turns 16-bit texels into 32-bit ones, with the rows shared out over a thread pool, and reports
 * which formats can be handled. ConverterFor holds the one list of 16-bit formats, and both
 * ExpandTo8888 and IsSupportedFormat go by it.
 */
#include "GPU/Vulkan/VulkanTextureScaler.h"

#include <vulkan/vulkan.h>

#include <cstring>

#include "common/Log.h"
#include "framework/thread/threadpool.h"

namespace {

// Copies the top bits into the empty low ones so that full intensity stays full: 31 gives 248 | 7
// = 255, and 16 gives 128 | 4 = 132.
uint32_t Widen5(uint32_t v) {
    return (v << 3) | (v >> 2);
}
uint32_t Widen6(uint32_t v) {
    return (v << 2) | (v >> 4);
}

// The guest's 16-bit layouts (red in the low bits) to bytes R, G, B, A.
uint32_t From4444(uint32_t v) {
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
    case VK_FORMAT_B4G4R4A4_UNORM_PACK16: return From4444;
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16: return From5551;
    case VK_FORMAT_B5G6R5_UNORM_PACK16: return From565;
    default: return nullptr;
    }
}

}  // namespace

void VulkanTextureScaler::ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                                       int height) {
    if (format == VK_FORMAT_R8G8B8A8_UNORM) {
        // Nothing is copied: the caller's pointer now refers to the source itself, and the buffer
        // it pointed to before is left unwritten.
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
            // Each range covers whole rows and writes only their texels, so ranges can run side by
            // side. The size_t factors keep the products out of int arithmetic.
            for (size_t i = size_t(first) * size_t(width); i < size_t(end) * size_t(width); ++i) {
                uint16_t v;
                memcpy(&v, in + i * 2, sizeof(v));
                out[i] = convert(v);
            }
        },
        0, height);
}

int VulkanTextureScaler::PixelSize(uint32_t format) {
    // Formats that IsSupportedFormat rejects also give 2, so the result means something only for
    // supported ones.
    return format == VK_FORMAT_R8G8B8A8_UNORM ? 4 : 2;
}

uint32_t VulkanTextureScaler::FullColorFormat() {
    return VK_FORMAT_R8G8B8A8_UNORM;
}

bool VulkanTextureScaler::IsSupportedFormat(uint32_t format) {
    return format == VK_FORMAT_R8G8B8A8_UNORM || ConverterFor(format) != nullptr;
}
