/*
 * Converts rows of pixels between guest memory layouts and host 8888 words, and works out which
 * rows or bytes of a framebuffer a memory range or rectangle covers. The functions keep no state
 * between calls. ClipFramebufferRegion yields the address and row pitch at which rows packed by
 * HostToGuestPixels belong, and ClipPixelsToBuffer finds the first guest pixel to hand to
 * GuestToHostPixels.
 */
#include "GPU/Common/FramebufferPixels.h"

#include <algorithm>
#include <cstring>

#include "common/ColorConv.h"
#include "common/Log.h"

namespace {

// Swapping twice gives the word back, so one function serves both directions: 0x11223344 becomes
// 0x11443322 and the reverse.
uint32_t SwapRedBlue(uint32_t c) {
    return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu);
}

}  // namespace

void HostToGuestPixels(uint8_t *dst, const uint32_t *host, int count, uint32_t format, HostPixelOrder order) {
    const bool bgra = order == HostPixelOrder::Bgra;
    if (format == GeBufferFormat::Rgba8888 && !bgra) {
        std::memcpy(dst, host, size_t(count) * 4);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t c = bgra ? SwapRedBlue(host[i]) : host[i];
        if (format == GeBufferFormat::Rgba8888) {
            std::memcpy(dst + 4 * i, &c, 4);
            continue;
        }
        // Narrowing drops the low bits without rounding. In 565, r = 0xFF, g = 0x80, b = 0 gives
        // 31 | (32 << 5) = 0x041F; in 5551 an alpha of 0x80 or more sets the top bit.
        const uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF, a = c >> 24;
        uint16_t v;
        if (format == GeBufferFormat::Rgb565)
            v = uint16_t((r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
        else if (format == GeBufferFormat::Rgba5551)
            v = uint16_t((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15));
        else
            v = uint16_t((r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12));
        std::memcpy(dst + 2 * i, &v, 2);
    }
}

void GuestToHostPixels(uint32_t *host, const uint8_t *src, int count, uint32_t format, HostPixelOrder order) {
    if (format == GeBufferFormat::Rgba8888) {
        std::memcpy(host, src, size_t(count) * 4);
    } else {
        // In pieces, so that unaligned guest rows need no scratch of their size.
        uint16_t piece[256];
        for (int done = 0; done < count;) {
            const int n = std::min<int>(count - done, 256);
            std::memcpy(piece, src + size_t(done) * 2, size_t(n) * 2);
            if (format == GeBufferFormat::Rgb565)
                ExpandPsp565ToRgba8888(host + done, piece, n);
            else if (format == GeBufferFormat::Rgba5551)
                ExpandPsp5551ToRgba8888(host + done, piece, n);
            else
                ExpandPsp4444ToRgba8888(host + done, piece, n);
            done += n;
        }
    }
    // The 8888 copy and the expanders both leave red in the lowest byte, so one pass over the
    // finished output is enough.
    if (order == HostPixelOrder::Bgra) {
        for (int i = 0; i < count; ++i)
            host[i] = SwapRedBlue(host[i]);
    }
}

bool FramebufferRowsTouched(const EmulatedFramebuffer &fb, uint32_t address, uint32_t size, bool mustStart,
                            FramebufferRows &rows) {
    const uint32_t start = NormalizeVideoAddress(address);
    // The ends are 64-bit so that a range near the top of the address space does not wrap round to
    // a small value.
    const uint64_t end = uint64_t(start) + size;
    const uint32_t base = FramebufferVideoAddress(fb);
    const uint64_t bufferEnd = uint64_t(base) + FramebufferBytes(fb);
    const uint32_t rowBytes = BytesPerPixel(fb.format) * fb.fbStride;
    if (rowBytes == 0 || size == 0 || end <= base || start >= bufferEnd || (mustStart && start < base))
        return false;
    // first rounds down and last rounds up, so partly touched rows count. With 2048-byte rows,
    // 2000 bytes from offset 3000 end at 5000: first = 1 and last = (5000 + 2047) / 2048 = 3, that
    // is rows 1 and 2.
    rows.first = start > base ? (start - base) / rowBytes : 0;
    rows.last = uint32_t(std::min<uint64_t>(fb.bufferHeight, (end - base + rowBytes - 1) / rowBytes));
    return rows.last > rows.first;
}

bool ClipFramebufferRegion(const EmulatedFramebuffer &fb, int x, int y, int width, int height,
                           FramebufferRegion &region) {
    const int right = std::min<int>({x + width, fb.bufferWidth, int(fb.fbStride)});
    const int bottom = std::min<int>(y + height, fb.bufferHeight);
    region.x = std::max(x, 0);
    region.y = std::max(y, 0);
    region.width = right - region.x;
    region.height = bottom - region.y;
    if (region.width <= 0 || region.height <= 0)
        return false;
    const uint32_t bpp = BytesPerPixel(fb.format);
    region.rowBytes = bpp * fb.fbStride;
    region.address = FramebufferVideoAddress(fb) + uint32_t(region.y) * region.rowBytes + uint32_t(region.x) * bpp;
    // The last row counts only up to its last pixel, so the padding after it need not lie in guest
    // memory. 480 x 272 pixels of 8888 with a stride of 512 span 271 * 2048 + 1920 = 556928 bytes.
    region.bytes = uint32_t(region.height - 1) * region.rowBytes + uint32_t(region.width) * bpp;
    if (GuestValidSize(region.address, region.bytes) != region.bytes) {
        ERROR_LOG(G3D, "Read-back of %08x (%d,%d %d x %d) refused: %08x + %u leaves guest memory", fb.fbAddress,
                  region.x, region.y, region.width, region.height, region.address, region.bytes);
        return false;
    }
    return true;
}

bool ClipPixelsToBuffer(const EmulatedFramebuffer &fb, uint32_t format, int stride, const uint8_t *&pixels, int &x,
                        int &y, int &width, int &height) {
    const size_t bpp = BytesPerPixel(format);
    if (x < 0) {
        // pixels, width and x move together: x = -10 with width = 100 skips ten source pixels and
        // leaves 90 to draw at 0. The caller's arguments are changed even when the result is
        // false.
        pixels += size_t(-x) * bpp;
        width += x;
        x = 0;
    }
    if (y < 0) {
        pixels += size_t(-y) * size_t(stride) * bpp;
        height += y;
        y = 0;
    }
    width = std::min<int>(width, fb.bufferWidth - x);
    height = std::min<int>(height, fb.bufferHeight - y);
    return width > 0 && height > 0;
}
