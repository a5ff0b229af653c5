#pragma once

// The GE's block transfer (command 0xea): a rectangle of 2- or 4-byte pixels copied between two
// images in guest memory. The OpenGL and Vulkan GPU objects share this routine; the frame-buffer
// manager may do the copy on render targets instead.

#include <cstdint>

#include "GPU/GPUState.h"

class FramebufferCommon;

// The transfer registers decoded. Addresses are the images' bases; positions are in pixels.
struct BlockTransferParams {
    uint32_t srcAddress = 0, dstAddress = 0;
    int srcStride = 0, dstStride = 0;  // pixels; a field above 1024 gives 0
    int srcX = 0, srcY = 0, dstX = 0, dstY = 0;
    int width = 0, height = 0;  // 1 to 1024
    int bytesPerPixel = 2;

    uint32_t SrcLineStart() const { return srcAddress + uint32_t((srcY * srcStride + srcX) * bytesPerPixel); }
    uint32_t DstLineStart() const { return dstAddress + uint32_t((dstY * dstStride + dstX) * bytesPerPixel); }
    // The first byte of the last pixel.
    uint32_t SrcBottomRight() const {
        return srcAddress + uint32_t(((srcY + height - 1) * srcStride + srcX + width - 1) * bytesPerPixel);
    }
    uint32_t DstBottomRight() const {
        return dstAddress + uint32_t(((dstY + height - 1) * dstStride + dstX + width - 1) * bytesPerPixel);
    }
};

BlockTransferParams DecodeBlockTransfer(const GeRegisterFile &registers);

// The one texture-cache call a transfer makes. A backend's texture cache (or an adapter over
// it) implements it when the cache is attached to the GPU object.
class TransferTextureCache {
public:
    virtual ~TransferTextureCache() = default;
    // Guest memory in [address, address + size) was written.
    virtual void InvalidateRange(uint32_t address, uint32_t size, int type) = 0;
};
// The type a transfer passes: hash the written textures again when they are next used.
constexpr int kInvalidateRehashSoon = 1;

// Runs the transfer the registers describe. A null frame-buffer manager or texture cache is
// skipped. A bad address or a rectangle outside guest memory logs an Error, sends a problem
// report and ends the transfer: nothing copied, no watch told, no cycles charged.
void PerformBlockTransfer(const GeRegisterFile &registers, FramebufferCommon *framebuffers,
                          TransferTextureCache *textures, int32_t &cyclesExecuted, uint32_t skipDrawReasons);
