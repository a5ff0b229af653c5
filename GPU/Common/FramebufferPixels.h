#pragma once

// What the backends' framebuffer managers share when guest memory and render targets meet:
// converting between guest pixel layouts and host 8888 words, and which rows of a guest buffer
// a memory range or a rectangle covers.

#include <cstdint>

#include "GPU/Common/FramebufferManagerCommon.h"

// Host 8888 words hold R in the lowest byte (Rgba: what glReadPixels gives) or B in the lowest
// byte (Bgra: D3DFMT_A8R8G8B8 in memory).
enum class HostPixelOrder { Rgba, Bgra };

// GE pixel layouts, bit 0 the lowest: 565 R 0-4, G 5-10, B 11-15; 5551 R 0-4, G 5-9, B 10-14,
// A 15; 4444 R 0-3, G 4-7, B 8-11, A 12-15; 8888 bytes R, G, B, A. Guest pixels need not be
// aligned.
void HostToGuestPixels(uint8_t *dst, const uint32_t *host, int count, uint32_t format, HostPixelOrder order);
void GuestToHostPixels(uint32_t *host, const uint8_t *src, int count, uint32_t format, HostPixelOrder order);

// Any form of a video-memory address (24-bit frame-buffer register, tagged, uncached) as
// FramebufferVideoAddress gives it.
constexpr uint32_t NormalizeVideoAddress(uint32_t address) {
    return (address & 0x3BFFFFFF) | 0x04000000;
}

// Bytes of guest memory a buffer's bufferHeight rows take.
inline uint32_t FramebufferBytes(const EmulatedFramebuffer &fb) {
    return BytesPerPixel(fb.format) * fb.fbStride * fb.bufferHeight;
}

// Rows [first, last) of a buffer, whole.
struct FramebufferRows {
    uint32_t first = 0, last = 0;
};

// The rows of fb that guest memory [address, address + size) touches (any address form);
// false when it touches none. With mustStart, only when address itself lies in the buffer.
bool FramebufferRowsTouched(const EmulatedFramebuffer &fb, uint32_t address, uint32_t size, bool mustStart,
                            FramebufferRows &rows);

// A rectangle of guest pixels and the guest memory it spans.
struct FramebufferRegion {
    int x = 0, y = 0, width = 0, height = 0;
    uint32_t address = 0;   // of pixel (x, y)
    uint32_t rowBytes = 0;  // stride in bytes
    uint32_t bytes = 0;     // from address to the end of the last pixel
};

// Clips a read-back rectangle to the buffer (and its rows to the stride, which a wider row would
// run past). True when something is left and the memory it spans is all guest memory; a region
// that leaves guest memory is refused with an Error line.
bool ClipFramebufferRegion(const EmulatedFramebuffer &fb, int x, int y, int width, int height,
                           FramebufferRegion &region);

// Clips guest pixels (format, stride pixels apart) to be drawn at (x, y) to the buffer's size:
// pixels moves to the first pixel kept. False when nothing is left.
bool ClipPixelsToBuffer(const EmulatedFramebuffer &fb, uint32_t format, int stride, const uint8_t *&pixels, int &x,
                        int &y, int &width, int &height);
