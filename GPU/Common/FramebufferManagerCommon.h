#pragma once

// The backend-independent bookkeeping of guest frame buffers: which host render target a draw
// goes to (found, created, resized, or addressed at an offset inside another), GE block
// transfers that touch render targets, and where the picture goes in the output window.
// Backends derive from FramebufferCommon and supply the virtual operations. Everything runs on
// the thread that runs the display lists.

#include <cstdint>
#include <vector>

#include "GPU/GPUState.h"

// Pixel formats of the frame-buffer format register; only 3 has four bytes per pixel.
namespace GeBufferFormat {
constexpr uint32_t Rgb565 = 0;
constexpr uint32_t Rgba5551 = 1;
constexpr uint32_t Rgba4444 = 2;
constexpr uint32_t Rgba8888 = 3;
}  // namespace GeBufferFormat

constexpr uint32_t BytesPerPixel(uint32_t format) {
    return format == GeBufferFormat::Rgba8888 ? 4 : 2;
}

// Colour storage of a host render target.
enum FboColorDepth : int32_t {
    Fbo8888 = 0,
    Fbo565 = 1,
    Fbo4444 = 2,
    Fbo5551 = 3,
};

// The storage that holds a guest buffer of the given GeBufferFormat without loss.
constexpr FboColorDepth FboColorDepthForFormat(uint32_t format) {
    switch (format) {
    case GeBufferFormat::Rgb565: return Fbo565;
    case GeBufferFormat::Rgba5551: return Fbo5551;
    case GeBufferFormat::Rgba4444: return Fbo4444;
    default: return Fbo8888;
    }
}

// How the backends' BindFramebufferColor may treat a buffer that the draw also renders to.
namespace BindFramebufferColorFlags {
constexpr uint32_t MayCopy = 1;             // sample a copy in a temporary render target
constexpr uint32_t CopyDrawBounds = 2;      // copy only the draw's texture-coordinate bounds
constexpr uint32_t ApplyTextureOffset = 4;  // shift those bounds by the texture offset
}  // namespace BindFramebufferColorFlags

// What the frame-buffer registers ask for.
struct RenderTargetRequest {
    uint32_t fbAddressTagged;  // fbAddress | 0x44000000
    uint32_t fbAddress;        // 24-bit
    uint32_t fbStride;         // pixels
    uint32_t zAddress;
    uint32_t zStride;
    uint32_t format;
    uint8_t clearsDepth;
    uint8_t depthFlag;  // depth gets written
    uint8_t isDrawing;
    uint8_t isThrough;
    uint32_t viewportWidth, viewportHeight;
    uint32_t regionWidth, regionHeight;
    uint32_t scissorWidth, scissorHeight;
};

namespace FramebufferUsage {
constexpr uint16_t RenderTarget = 2;
// Matches a block-transfer destination whatever the transfer's stride.
constexpr uint16_t TransferDestination = 8;
}  // namespace FramebufferUsage

struct EmulatedFramebuffer {
    uint32_t backendStampA;
    uint32_t backendStampB;
    uint32_t lastFrameUsed;
    uint32_t backendWord;
    uint32_t lastFramePalette;
    uint32_t memoryWord;
    uint8_t memoryFlag;  // set: block-transfer downloads skip the read-back
    uint8_t backendFlag;
    uint32_t fbAddress, zAddress;
    uint32_t fbStride, zStride;
    uint16_t width, height;              // drawn, guest pixels
    uint16_t renderWidth, renderHeight;  // host target
    uint16_t bufferWidth, bufferHeight;  // what the host target was created for
    uint16_t usageFlags;                 // FramebufferUsage bits
    uint16_t newWidth, newHeight;        // the latest smaller size, for the shrink hysteresis
    uint32_t lastFrameNewSize;
    uint32_t format;
    void *backendObject;
    uint16_t drawnWidth, drawnHeight;
    uint32_t drawnFormat;
    uint8_t dirtySinceDisplay, drawnSinceDisplay;
    uint8_t depthWritten;  // a draw wrote depth since the target was created
};

// The buffer's colour address in the video-memory window.
inline uint32_t FramebufferVideoAddress(const EmulatedFramebuffer &fb) {
    return (fb.fbAddress & 0x3BFFFFFF) | 0x04000000;
}

// The targets a block transfer touches, with positions and sizes adjusted to them.
struct TransferTargets {
    EmulatedFramebuffer *destination = nullptr;
    EmulatedFramebuffer *source = nullptr;
    int destinationX = 0, destinationY = 0;
    int sourceX = 0, sourceY = 0;
    int destinationWidth = 0, destinationHeight = 0;
    int sourceWidth = 0, sourceHeight = 0;
};

class FramebufferCommon {
public:
    virtual ~FramebufferCommon();

    // The draw's target. With the registers unchanged and a current target, only stamps it.
    EmulatedFramebuffer *BindRenderTargetForDraw(bool registersChanged, uint32_t skipReasons);
    static void BuildRenderTargetRequest(RenderTargetRequest &request, const GeRegisterFile &registers);
    EmulatedFramebuffer *SelectRenderTarget(const RenderTargetRequest &request, uint32_t skipReasons);
    // stride at least 4.
    void GuessDrawingSize(uint32_t address, uint32_t format, int viewportWidth, int viewportHeight,
                          int regionWidth, int regionHeight, int scissorWidth, int scissorHeight,
                          int stride, int &width, int &height) const;

    // True when the transfer was done on the GPU and the caller must not copy memory.
    bool OnBlockTransferStart(uint32_t dstAddress, int dstStride, int dstX, int dstY, uint32_t srcAddress,
                              int srcStride, int srcX, int srcY, int width, int height, int bytesPerPixel,
                              uint32_t skipReasons);
    // After the caller copied memory.
    void OnBlockTransferDone(uint32_t dstAddress, int dstStride, int dstX, int dstY, uint32_t srcAddress,
                             int srcStride, int srcX, int srcY, int width, int height, int bytesPerPixel,
                             uint32_t skipReasons);
    // A stride of 0 matches nothing.
    TransferTargets FindTransferTargets(uint32_t dstAddress, int dstStride, int dstX, int dstY,
                                        uint32_t srcAddress, int srcStride, int srcX, int srcY, int width,
                                        int height, int bytesPerPixel) const;
    static void MarkColorUpdated(EmulatedFramebuffer *target, uint32_t skipReasons);
    // Reads the rows of the first target that covers [address, address + bytes) back into guest
    // memory, so that a palette loaded from there is current.
    void DownloadFramebufferForClut(uint32_t address, uint32_t bytes);

    // Set by the backends.
    uint32_t displayFormat = 0;
    EmulatedFramebuffer *prevDisplayFramebuf = nullptr;
    EmulatedFramebuffer *displayFramebuf = nullptr;
    bool bufferedRendering = true;
    bool skipMemorySync = false;
    bool fixedScaleAt154000 = false;  // draws to 0x154000 keep a render scale of 1
    float renderWidth = 480.0f, renderHeight = 272.0f;  // host size of a 480 x 272 picture

    uint32_t frameLastFramebufUsed = 0;
    EmulatedFramebuffer *currentRenderTarget = nullptr;
    uint32_t framebufRangeEnd = 0;  // end of the highest buffer created in video memory
    // In creation order; owned here. Backends may remove (and delete) entries.
    std::vector<EmulatedFramebuffer *> framebuffers;

protected:
    virtual void RebindRenderTarget() = 0;
    // Draws the guest memory of whole rows in the range into every target that covers them,
    // through DrawPixelsToTarget; with skipZero, memory that is all zero is left out.
    virtual void UploadMemoryRange(uint32_t videoAddress, uint32_t size, bool skipZero);
    virtual void ReadbackRegion(EmulatedFramebuffer *target, bool flag, int x, int y, int width, int height) = 0;
    virtual void DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels,
                                    uint32_t format, int stride, int width, int height) = 0;
    virtual void DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride, bool flag) = 0;
    virtual void PrepareForTransfer() = 0;
    virtual void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX,
                             int srcY, int width, int height, int bytesPerPixel) = 0;
    virtual void ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) = 0;
    // What the backends' ResizeTarget share: the sizes a resize to width x height gives (without
    // force a buffer only grows; the host size follows the render scale), and storing them in the
    // record, true when any changed.
    struct TargetSize {
        int width, height;
        uint16_t hostWidth, hostHeight;
    };
    TargetSize ResizedTargetSize(const EmulatedFramebuffer &target, int width, int height, bool force) const;
    static bool StoreTargetSize(EmulatedFramebuffer &target, const TargetSize &size);
    virtual void OnTargetCreated(EmulatedFramebuffer *target) = 0;
    virtual void OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target, bool clearsDepth) = 0;
    virtual void OnTargetReselected(EmulatedFramebuffer *target, bool changed) = 0;

private:
    void Stamp(EmulatedFramebuffer *target, uint32_t skipReasons);
    void ApplySizeChecks(EmulatedFramebuffer *target, int newWidth, int newHeight, int stride);
    EmulatedFramebuffer *CreateTarget(const RenderTargetRequest &request, int width, int height,
                                      uint32_t skipReasons);
    void WarnDepthSharing(const RenderTargetRequest &request, const EmulatedFramebuffer *created) const;
    bool TouchesFramebufferRange(uint32_t dstAddress, uint32_t srcAddress) const;
};

// Places a picture of width x height in a frame of frameWidth x frameHeight by the
// SmallDisplay settings. rotation 2 and 4 turn the picture on its side. Results are whole.
void FitOutputRectangle(float &x, float &y, float &w, float &h, float width, float height, float frameWidth,
                        float frameHeight, int rotation);

// The part of size bytes from address that lies in the address's memory area; 0 outside guest
// memory.
uint32_t GuestValidSize(uint32_t address, uint32_t size);
