/*
 * Keeps a list of framebuffers by guest address and ties each to a host render target. For a draw,
 * the registers become a request, a size is guessed, and a matching buffer is reused or a new one
 * created; the chosen size is then published in geDerived. Block transfers look up the same list
 * before and after the guest copy to blit between targets, read pixels back or upload them. Host
 * work goes through backend calls such as ResizeTarget, ReadbackRegion and DrawPixelsToTarget,
 * while guest ranges are checked here before their host pointers are used. The rest fits the
 * picture into the output window and computes target sizes.
 */
#include "GPU/Common/FramebufferManagerCommon.h"

#include <algorithm>
#include <cmath>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferPixels.h"
#include "GPU/GPUInterface.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Once-per-run keys; IsFirstReport compares them by address.
const char kKeyRenderOffset[] = "renderoffset";
const char kKeyDstSrc[] = "dstsrc";
const char kKeyDstNotSrc[] = "dstnotsrc";
const char kKeyDownload[] = "btd";
const char kKeyDownloadHeight[] = "btdheight";
const char kKeyUpload[] = "btu";

const char kDownloadSkipped[] = "Block transfer download %08x -> %08x skipped, %d+%d is taller than %d";

// Set on a 24-bit register address to form a tagged one, as in 0x088000 giving 0x44088000.
// Addresses must be tagged alike before they are compared.
constexpr uint32_t kTag = 0x44000000;

// The viewport scale register as a size; NaN and huge scales cannot be cast safely.
uint32_t ViewportExtent(uint32_t word) {
    // The scale is half the extent and may be negative for a flipped axis, so both 136 and -136
    // give 272.
    const float v = std::fabs(2.0f * GeFloat24(word & 0xFFFFFF));
    // The negated comparison is also true for NaN, which then fails the test against zero and
    // gives 0. Infinity and huge values give 0x7FFFFFFF.
    if (!(v < 2147483648.0f))
        return v > 0.0f ? 0x7FFFFFFF : 0;
    return static_cast<uint32_t>(v);
}

}  // namespace

// The list owns its records, which CreateTarget allocates.
FramebufferCommon::~FramebufferCommon() {
    for (EmulatedFramebuffer *fb : framebuffers)
        delete fb;
}

// Marks a use of the target in this frame. A draw left out by frame skipping still makes it dirty
// but does not count as drawn.
void FramebufferCommon::Stamp(EmulatedFramebuffer *target, uint32_t skipReasons) {
    target->lastFrameUsed = gpuStats.flipCount;
    frameLastFramebufUsed = gpuStats.flipCount;
    target->dirtySinceDisplay = 1;
    if ((skipReasons & GeSkipDraw::FrameSkip) == 0)
        target->drawnSinceDisplay = 1;
}

// The short path trusts registersChanged: if the caller leaves it false after a change to the
// address, stride or size registers, drawing continues into the old target.
EmulatedFramebuffer *FramebufferCommon::BindRenderTargetForDraw(bool registersChanged, uint32_t skipReasons) {
    if (!registersChanged && currentRenderTarget) {
        currentRenderTarget->lastFrameUsed = gpuStats.flipCount;
        currentRenderTarget->dirtySinceDisplay = 1;
        // Any skip reason withholds the mark here, whereas Stamp looks at the frame-skip bit
        // alone.
        if (skipReasons == 0)
            currentRenderTarget->drawnSinceDisplay = 1;
        return currentRenderTarget;
    }
    RenderTargetRequest request;
    BuildRenderTargetRequest(request, geRegisters);
    return SelectRenderTarget(request, skipReasons);
}

// Reads only from the register file it is given and has no side effects. The stride mask leaves
// multiples of 4 up to 2,044.
void FramebufferCommon::BuildRenderTargetRequest(RenderTargetRequest &r, const GeRegisterFile &regs) {
    const uint32_t *cmd = regs.cmd;
    r.fbAddress = cmd[0x9C] & 0xFFFFFF;
    r.fbAddressTagged = r.fbAddress | kTag;
    r.fbStride = cmd[0x9D] & 0x7FC;
    r.zAddress = cmd[0x9E] & 0xFFFFFF;
    r.zStride = cmd[0x9F] & 0x7FC;
    r.format = cmd[0xD2] & 3;
    const uint32_t clear = cmd[0xD3];
    const bool depthMasked = (cmd[0xE7] & 1) != 0;
    // Needs clear mode (bit 0) and the depth bit (bit 10) together.
    r.clearsDepth = (clear & 0x401) == 0x401;
    // In clear mode the depth bit as it is read here counts against writing.
    if (clear & 1)
        r.depthFlag = (clear & 0x400) == 0 && !depthMasked;
    else
        r.depthFlag = !depthMasked;
    // False only in clear mode with bits 8 and 9 both set.
    r.isDrawing = (clear & 0x301) != 0x301;
    r.isThrough = (cmd[0x12] >> 23) & 1;
    r.viewportWidth = ViewportExtent(cmd[0x42]);
    r.viewportHeight = ViewportExtent(cmd[0x43]);
    // The registers hold the last coordinate, hence the added 1. A value of 0x43DDF holds 479 and
    // 271, which is 480 by 272.
    r.regionWidth = (cmd[0x16] & 0x3FF) + 1;
    r.regionHeight = ((cmd[0x16] >> 10) & 0x3FF) + 1;
    r.scissorWidth = (cmd[0xD5] & 0x3FF) + 1;
    r.scissorHeight = ((cmd[0xD5] >> 10) & 0x3FF) + 1;
}

// The registers give an address and a stride but no buffer height, so the size is inferred from
// viewport, region and scissor. Later rules override earlier ones, so their order matters.
void FramebufferCommon::GuessDrawingSize(uint32_t address, uint32_t format, int viewportWidth, int viewportHeight,
                                         int regionWidth, int regionHeight, int scissorWidth, int scissorHeight,
                                         int stride, int &width, int &height) const {
    int w, h;
    // A viewport up to 4 wide or wider than the stride is not believed; region and scissor then
    // decide.
    if (viewportWidth > 4 && viewportWidth <= stride) {
        w = viewportWidth;
        h = viewportHeight;
        // Games often set a viewport one pixel too large for a full-screen region.
        if (viewportWidth == 481 && viewportHeight == 273 && regionWidth == 480 && regionHeight == 272) {
            w = 480;
            h = 272;
        }
        // A larger region widens the guess if it fits the stride, but the height never drops below
        // the viewport's. With a stride of 512, a 480 by 272 viewport and a 512 by 272 region give
        // 512 by 272.
        if (regionWidth <= stride && (regionWidth > w || (regionWidth == w && regionHeight > h)) &&
            regionHeight <= 512) {
            w = regionWidth;
            h = std::max(h, regionHeight);
        }
        // The scissor is compared with the width already widened by the region, so it takes over
        // only if it is wider still.
        if (scissorWidth <= stride && scissorWidth > w && scissorHeight <= 512) {
            w = scissorWidth;
            h = std::max(h, scissorHeight);
        }
    } else {
        w = std::min(stride, std::max(regionWidth, scissorWidth));
        h = std::max(regionHeight, scissorHeight);
    }

    // A height of 512 or more gives way to the first smaller one, region before scissor. Region
    // 272 and scissor 512 give 512 in the fallback above and 272 here. If both are at least 512,
    // the height stays.
    if (h >= 512) {
        if (regionHeight < 512)
            h = regionHeight;
        else if (scissorHeight < 512)
            h = scissorHeight;
    }

    if (viewportWidth != regionWidth) {
        // A buffer right above this one bounds how tall this one can be.
        const uint32_t self = address | kTag;
        // Stays at the maximum when no buffer lies above, which makes the row limit too large to
        // apply.
        uint32_t nearest = 0xFFFFFFFF;
        for (const EmulatedFramebuffer *fb : framebuffers) {
            const uint32_t other = fb->fbAddress | kTag;
            if (other > self && other < nearest)
                nearest = other;
        }
        // At least one pixel per row, so that a stride of 0 cannot divide by zero.
        const int64_t rowBytes = int64_t(BytesPerPixel(format)) * std::max(stride, 1);
        // With 4 bytes per pixel and a stride of 512, a buffer 0x88000 bytes higher leaves 557,056
        // / 2,048 = 272 rows. The limit counts only if it equals the region height exactly.
        const int64_t limit = (nearest - self) / rowBytes;
        if (limit < h && limit == regionHeight) {
            w = std::min(stride, regionWidth);
            h = static_cast<int>(limit);
        }
    }
    if (stride == 1024 && regionWidth == 1024 && scissorWidth == 1024)
        w = 1024;

    // The depth address is needed only for the log line and does not affect the guess.
    const uint32_t *cmd = geRegisters.cmd;
    const uint32_t depth = (cmd[0xE7] & 1) ? 0 : ((cmd[0x9E] & 0xFFFFFF) | kTag);
    DEBUG_LOG(G3D, "Est: %08x V: %ix%i, R: %ix%i, S: %ix%i, STR: %i, THR:%i, Z:%08x = %ix%i", address,
              viewportWidth, viewportHeight, regionWidth, regionHeight, scissorWidth, scissorHeight, stride,
              (cmd[0x12] >> 23) & 1, depth, w, h);
    width = w;
    height = h;
}

// Expects width and height of the buffer to be updated already, as it compares them with the
// allocated bufferWidth and bufferHeight. Growth is handled at once, shrinking only after a delay.
void FramebufferCommon::ApplySizeChecks(EmulatedFramebuffer *fb, int newWidth, int newHeight, int stride) {
    const uint32_t flips = gpuStats.flipCount;
    if (newWidth == fb->bufferWidth && newHeight == fb->bufferHeight) {
        // An exact fit restarts the wait, so alternating sizes do not shrink the target.
        fb->lastFrameNewSize = flips;
    } else if (fb->width > fb->bufferWidth || fb->height > fb->bufferHeight) {
        // Not forced, so ResizedTargetSize keeps the larger of the old and new value on each axis.
        ResizeTarget(fb, fb->width, fb->height, false);
    } else if (fb->newWidth != newWidth || fb->newHeight != newHeight) {
        // Smaller: wait a few frames before giving up the bigger host target.
        fb->newWidth = static_cast<uint16_t>(newWidth);
        // A new candidate size starts the wait over. Only a size that stays the same can reach the
        // next branch.
        fb->newHeight = static_cast<uint16_t>(newHeight);
        // Seen first at flip 100, a size is acted on from flip 106 on.
        fb->lastFrameNewSize = flips;
    } else if (flips - fb->lastFrameNewSize > 5) {
        // The allocation is kept if the new size fits and is at least half on both axes. For a 512
        // by 272 buffer, 300 by 200 is kept, while a width of 200 doubles to only 400 and leads to
        // a forced resize.
        const bool keep = fb->bufferWidth <= stride && newWidth <= fb->bufferWidth &&
                          newHeight <= fb->bufferHeight && 2 * newWidth >= fb->bufferWidth &&
                          2 * newHeight >= fb->bufferHeight;
        if (keep) {
            fb->width = static_cast<uint16_t>(newWidth);
            fb->height = static_cast<uint16_t>(newHeight);
        } else {
            ResizeTarget(fb, fb->width, fb->height, true);
        }
    }
}

// Picks the first buffer in list order that has the requested address or contains it within its
// first row, and creates one if there is none. Afterwards the target is current and geDerived
// describes it.
EmulatedFramebuffer *FramebufferCommon::SelectRenderTarget(const RenderTargetRequest &request,
                                                           uint32_t skipReasons) {
    // Cleared first, so that the offset of an earlier draw cannot carry over to a target drawn
    // from its start.
    geDerived.framebufChanged = 0;
    geDerived.curRTOffsetX = 0;
    // A minimum of 4 keeps the size guess from working with an empty row.
    const int stride = std::max<int>(request.fbStride, 4);
    int w, h;
    GuessDrawingSize(request.fbAddress, request.format, request.viewportWidth, request.viewportHeight,
                     request.regionWidth, request.regionHeight, request.scissorWidth, request.scissorHeight,
                     stride, w, h);

    EmulatedFramebuffer *hit = nullptr;
    bool changed = false;
    int newWidth = w;
    for (EmulatedFramebuffer *fb : framebuffers) {
        if (fb->fbAddress == request.fbAddress) {
            hit = fb;
            // The record is changed in place and not replaced. The backend hears of the change
            // only if this target is already the current one.
            if (fb->fbStride != request.fbStride || fb->format != request.format) {
                fb->fbStride = request.fbStride;
                fb->format = request.format;
                changed = true;
            }
            fb->zStride = request.zStride;
            // Through-mode draws may cover just a part of the buffer, so they can only enlarge it
            // while it is narrower than the stride. A 64 by 64 draw leaves a 480 by 272 buffer as
            // it is.
            if (request.isThrough && fb->width < stride) {
                fb->width = static_cast<uint16_t>(std::max<int>(fb->width, w));
                fb->height = static_cast<uint16_t>(std::max<int>(fb->height, h));
            } else {
                fb->width = static_cast<uint16_t>(w);
                fb->height = static_cast<uint16_t>(h);
            }
            break;
        }
        // The byte limit assumes 4 bytes per pixel, and the pixel test below narrows it to the
        // first row. With 2 bytes per pixel and a stride of 512, an address 0x200 bytes in gives x
        // = 256, while 0x400 bytes gives 512 and is turned down.
        if (request.fbAddress > fb->fbAddress && request.fbAddress < fb->fbAddress + 4 * fb->fbStride &&
            fb->format == request.format && fb->fbStride == request.fbStride) {
            const uint32_t x = (request.fbAddress - fb->fbAddress) / BytesPerPixel(request.format);
            if (x < fb->fbStride && fb->height >= h) {
                hit = fb;
                if (CompatReport::IsFirstReport(kKeyRenderOffset)) {
                    static const char format[] = "Rendering to framebuffer offset: %08x +%dx%d";
                    WARN_LOG(Hle, format, fb->fbAddress, int(x), 0);
                    CompatReport::SendMessage(format, fb->fbAddress, int(x), 0);
                }
                geDerived.curRTOffsetX = static_cast<int32_t>(x);
                // The buffer has to hold the offset and the drawn width together: 256 + 128 needs
                // 384 pixels.
                newWidth = static_cast<int>(x) + w;
                fb->width = static_cast<uint16_t>(std::max<int>(fb->width, newWidth));
                break;
            }
        }
    }

    EmulatedFramebuffer *target;
    if (hit) {
        // Done before the backend callbacks, so they see the size after any resize.
        ApplySizeChecks(hit, newWidth, h, stride);
        if (hit != currentRenderTarget) {
            DEBUG_LOG(SceGe, "Switching render target to FBO for %08x: %i x %i x %i ", hit->fbAddress,
                      hit->width, hit->height, int(hit->format));
            hit->usageFlags |= FramebufferUsage::RenderTarget;
            Stamp(hit, skipReasons);
            EmulatedFramebuffer *previous = currentRenderTarget;
            // Called while currentRenderTarget still names the previous target.
            OnTargetSwitched(previous, hit, request.clearsDepth != 0);
            currentRenderTarget = hit;
        } else {
            Stamp(hit, skipReasons);
            OnTargetReselected(hit, changed);
        }
        target = hit;
    } else {
        target = CreateTarget(request, w, h, skipReasons);
    }

    // Published for both paths. The first pair is in guest pixels, the second in host pixels.
    geDerived.curRTWidth = target->width;
    geDerived.curRTHeight = target->height;
    geDerived.curRTRenderWidth = target->renderWidth;
    geDerived.curRTRenderHeight = target->renderHeight;
    return target;
}

// Builds the record, has the backend allocate the host target, and only then adds the record to
// the list and fills it from guest memory.
EmulatedFramebuffer *FramebufferCommon::CreateTarget(const RenderTargetRequest &request, int w, int h,
                                                     uint32_t skipReasons) {
    // The host resolution is taken relative to a 480 by 272 screen, so a renderWidth of 960 gives
    // a scale of 2.
    float scaleX = renderWidth / 480.0f;
    float scaleY = renderHeight / 272.0f;
    // With this option the buffer at that address stays at guest resolution. ResizedTargetSize
    // repeats the rule, and the two must agree.
    if (fixedScaleAt154000 && request.fbAddress == 0x154000)
        scaleX = scaleY = 1.0f;

    auto *fb = new EmulatedFramebuffer{};
    fb->fbAddress = request.fbAddress;
    fb->zAddress = request.zAddress;
    fb->fbStride = request.fbStride;
    fb->zStride = request.zStride;
    fb->format = request.format;
    fb->width = fb->newWidth = fb->bufferWidth = fb->drawnWidth = static_cast<uint16_t>(w);
    fb->height = fb->newHeight = fb->bufferHeight = fb->drawnHeight = static_cast<uint16_t>(h);
    fb->renderWidth = static_cast<uint16_t>(w * scaleX);
    fb->renderHeight = static_cast<uint16_t>(h * scaleY);
    fb->usageFlags = FramebufferUsage::RenderTarget;
    fb->lastFrameNewSize = gpuStats.flipCount;
    Stamp(fb, skipReasons);

    // framebufRangeEnd only grows. TouchesFramebufferRange relies on it to dismiss transfers that
    // cannot reach a buffer.
    const uint32_t videoAddress = FramebufferVideoAddress(*fb);
    const uint32_t byteSize = BytesPerPixel(fb->format) * uint32_t(h) * fb->fbStride;
    if (IsGuestVramAddress(videoAddress) && videoAddress + byteSize > framebufRangeEnd)
        framebufRangeEnd = videoAddress + byteSize;

    // Forced, because the buffer sizes were set above and there is no larger allocation to
    // preserve.
    ResizeTarget(fb, w, h, true);
    OnTargetCreated(fb);
    INFO_LOG(SceGe, "Creating FBO for %08x : %i x %i x %i", fb->fbAddress, w, h, int(fb->format));
    WarnDepthSharing(request, fb);
    // Must come before the upload below, which finds its targets by walking this list.
    framebuffers.push_back(fb);
    currentRenderTarget = fb;

    // A new target starts with what guest memory holds at its address. Memory that is all zero is
    // not drawn. Other buffers overlapping the range are updated too.
    if (bufferedRendering && !skipMemorySync && !g_Config.bDisableSlowFramebufEffects) {
        CurrentGpuEngine->LoadRangeFromMemory(videoAddress, byteSize);
        UploadMemoryRange(videoAddress, byteSize, true);
    }
    return fb;
}

// Only reports and changes nothing. Each existing buffer yields at most one message, the first
// matching case deciding, and reuse of a depth buffer is reported once per creation.
void FramebufferCommon::WarnDepthSharing(const RenderTargetRequest &r, const EmulatedFramebuffer *created) const {
    static const char kAsColor[] = "FBO created from existing depthbuffer as color, %08x/%08x and %08x/%08x";
    static const char kAsDepth[] = "FBO using existing buffer as depthbuffer, %08x/%08x and %08x/%08x";
    static const char kReused[] = "FBO reusing depthbuffer, %08x/%08x and %08x/%08x";
    bool reuseWarned = false;
    for (const EmulatedFramebuffer *fb : framebuffers) {
        if (fb == created)
            continue;
        const char *text = nullptr;
        if (fb->zAddress == r.fbAddress && fb->zStride != 0) {
            // If this case applies but its inner test fails, the later cases are not tried for
            // this buffer.
            if (r.isDrawing && r.fbAddress != r.zAddress && fb->fbAddress != fb->zAddress)
                text = kAsColor;
        } else if (r.zStride != 0 && r.zAddress == fb->fbAddress) {
            if (r.depthFlag)
                text = kAsDepth;
        } else if (fb->zStride != 0 && fb->zAddress == r.zAddress && fb->fbAddress != r.fbAddress &&
                   r.depthFlag && !reuseWarned) {
            text = kReused;
            reuseWarned = true;
        }
        if (text) {
            WARN_LOG(SceGe, text, r.fbAddress, r.zAddress, fb->fbAddress, fb->zAddress);
            CompatReport::SendMessage(text, r.fbAddress, r.zAddress, fb->fbAddress, fb->zAddress);
        }
    }
}

// Copies guest memory into each buffer that overlaps the range, in whole rows, even if the range
// begins or ends inside a row.
void FramebufferCommon::UploadMemoryRange(uint32_t videoAddress, uint32_t size, bool skipZero) {
    for (EmulatedFramebuffer *fb : framebuffers) {
        FramebufferRows rows;
        if (fb->backendObject == nullptr || !FramebufferRowsTouched(*fb, videoAddress, size, false, rows))
            continue;
        const uint32_t rowBytes = BytesPerPixel(fb->format) * fb->fbStride;
        const uint32_t from = FramebufferVideoAddress(*fb) + rows.first * rowBytes;
        const uint32_t bytes = (rows.last - rows.first) * rowBytes;
        // The full row range must be valid before a host pointer is formed, since rounding to rows
        // can reach beyond the range the caller passed.
        if (GuestValidSize(from, bytes) != bytes) {
            ERROR_LOG(G3D, "Upload of %08x + %u into %08x refused: it leaves guest memory", from, bytes,
                      fb->fbAddress);
            continue;
        }
        const uint8_t *pixels = GuestMemoryBase + from;
        // Judged per buffer over its own rows, so one may be skipped while another is drawn.
        if (skipZero && std::all_of(pixels, pixels + bytes, [](uint8_t b) { return b == 0; }))
            continue;
        // A row in memory has only fbStride pixels; a wider buffer would run into the next row.
        const int width = std::min<int>(fb->bufferWidth, int(fb->fbStride));
        DrawPixelsToTarget(fb, 0, int(rows.first), pixels, fb->format, int(fb->fbStride), width,
                           int(rows.last - rows.first));
    }
}

// Reads back only the first buffer in the list that holds the range, over its full width, and
// leaves memory alone if none does.
void FramebufferCommon::DownloadFramebufferForClut(uint32_t address, uint32_t bytes) {
    for (EmulatedFramebuffer *fb : framebuffers) {
        FramebufferRows rows;
        if (fb->backendObject == nullptr || !FramebufferRowsTouched(*fb, address, bytes, true, rows))
            continue;
        ReadbackRegion(fb, true, 0, int(rows.first), fb->bufferWidth, int(rows.last - rows.first));
        // The readback may bind another target, so the current one is bound again for the draws
        // that follow.
        RebindRenderTarget();
        return;
    }
}

// Records the size and format of the pixels now in the target, which may differ from what a later
// request sets. Clearing memoryFlag lets OnBlockTransferStart read the buffer back again.
void FramebufferCommon::MarkColorUpdated(EmulatedFramebuffer *target, uint32_t skipReasons) {
    target->drawnWidth = target->width;
    target->drawnHeight = target->height;
    target->drawnFormat = target->format;
    target->memoryFlag = 0;
    target->memoryWord = 0;
    target->dirtySinceDisplay = 1;
    if ((skipReasons & GeSkipDraw::FrameSkip) == 0)
        target->drawnSinceDisplay = 1;
}

namespace {

// The initial row is the largest value, so the first candidate wins over it.
struct SideMatch {
    EmulatedFramebuffer *target = nullptr;
    uint32_t row = 0xFFFFFFFF;
    uint32_t offset = 0;  // bytes from the buffer's start
    int width = 0, height = 0;
};

// The buffer holding one side of a transfer: the one where it starts at the lowest row.
SideMatch MatchTransferSide(const std::vector<EmulatedFramebuffer *> &framebuffers, uint32_t address, int stride,
                            int width, int height, int bpp, bool destination) {
    SideMatch best;
    // Also protects the division by the row size below.
    if (stride <= 0 || bpp <= 0)
        return best;
    // Drops the two top address bits, so mirrored addresses compare equal.
    const uint32_t t = address & 0x3FFFFFFF;
    const uint64_t rowBytes = uint64_t(stride) * bpp;
    for (EmulatedFramebuffer *fb : framebuffers) {
        const uint32_t a = FramebufferVideoAddress(*fb);
        const uint32_t b = BytesPerPixel(fb->format);
        const uint64_t end = a + uint64_t(fb->fbStride) * b * fb->height;
        if (t < a || t >= end)
            continue;
        // Counted in rows of the transfer, not of the buffer. At 512 pixels of 4 bytes, an offset
        // of 8,192 is row 4.
        const uint32_t row = static_cast<uint32_t>((t - a) / rowBytes);
        // On a tie the buffer found earlier stays.
        if (row >= best.row)
            continue;
        int w = width, h = height;
        // Different row sizes do not line up as a rectangle. A gapless transfer is still accepted
        // if its total is exactly one buffer row: 64 pixels of 4 bytes over 8 rows make 2,048
        // bytes, one row of 512 such pixels. A destination marked for transfers is accepted
        // without that.
        if (rowBytes != uint64_t(fb->fbStride) * b) {
            const uint64_t total = rowBytes * (height > 0 ? height : 0);
            const bool sameBytes = stride == width && (total == uint64_t(fb->fbStride) * b ||
                                                       total == uint64_t(fb->width) * b);
            if (!sameBytes && !(destination && (fb->usageFlags & FramebufferUsage::TransferDestination)))
                continue;
            // Taken as one long row of the buffer's pixels.
            w = static_cast<int>(total / b);
            h = 1;
        }
        best.target = fb;
        best.row = row;
        best.offset = t - a;
        best.width = w;
        best.height = h;
    }
    return best;
}

}  // namespace

// Starts from the plain transfer coordinates and adjusts each side only if a buffer is found for
// it. A null target means that side is ordinary memory.
TransferTargets FramebufferCommon::FindTransferTargets(uint32_t dstAddress, int dstStride, int dstX, int dstY,
                                                       uint32_t srcAddress, int srcStride, int srcX, int srcY,
                                                       int width, int height, int bpp) const {
    TransferTargets t;
    t.destinationX = dstX;
    t.destinationY = dstY;
    t.sourceX = srcX;
    t.sourceY = srcY;
    t.destinationWidth = t.sourceWidth = width;
    t.destinationHeight = t.sourceHeight = height;
    const SideMatch dst = MatchTransferSide(framebuffers, dstAddress, dstStride, width, height, bpp, true);
    const SideMatch src = MatchTransferSide(framebuffers, srcAddress, srcStride, width, height, bpp, false);
    // A match implies that stride and bpp are positive, so the divisions and remainders here
    // cannot fail.
    if (dst.target) {
        t.destination = dst.target;
        t.destinationY += static_cast<int>(dst.row);
        // The rest of the offset becomes columns: 8,200 bytes at 4 per pixel are 2,050 pixels, so
        // row 4 and column 2 for a stride of 512.
        t.destinationX += static_cast<int>((dst.offset / bpp) % dstStride);
        t.destinationWidth = dst.width;
        t.destinationHeight = dst.height;
    }
    if (src.target) {
        t.source = src.target;
        t.sourceY += static_cast<int>(src.row);
        t.sourceX += static_cast<int>((src.offset / bpp) % srcStride);
        t.sourceWidth = src.width;
        t.sourceHeight = src.height;
    }
    return t;
}

// A quick test on the two start addresses alone. Passing it does not mean that a buffer is there,
// which FindTransferTargets decides.
bool FramebufferCommon::TouchesFramebufferRange(uint32_t dstAddress, uint32_t srcAddress) const {
    const auto inRange = [this](uint32_t address) {
        const uint32_t a = address & 0x3FFFFFFF;
        return a >= 0x04000000 && a < framebufRangeEnd;
    };
    return inRange(dstAddress) || inRange(srcAddress);
}

// Returns true if the transfer was carried out between host targets or, with GPU transfers
// enabled, copies a place onto itself. A readback returns false, because it only brings guest
// memory up to date for the copy still to be made.
bool FramebufferCommon::OnBlockTransferStart(uint32_t dstAddress, int dstStride, int dstX, int dstY,
                                             uint32_t srcAddress, int srcStride, int srcX, int srcY, int width,
                                             int height, int bpp, uint32_t skipReasons) {
    if (!bufferedRendering || skipMemorySync)
        return false;
    if (!TouchesFramebufferRange(dstAddress, srcAddress))
        return false;

    const TransferTargets t =
        FindTransferTargets(dstAddress, dstStride, dstX, dstY, srcAddress, srcStride, srcX, srcY, width, height, bpp);
    if (t.destination && t.source) {
        if (t.destination == t.source) {
            if (t.destinationX == t.sourceX && t.destinationY == t.sourceY)
                return g_Config.bMemBlockTransferGPU;
            if (CompatReport::IsFirstReport(kKeyDstSrc))
                WARN_LOG(G3D, "Intra-buffer block transfer %08x -> %08x", srcAddress, dstAddress);
        } else if (CompatReport::IsFirstReport(kKeyDstNotSrc)) {
            WARN_LOG(G3D, "Inter-buffer block transfer %08x -> %08x", srcAddress, dstAddress);
        }
        // Tested after the reports above, so such transfers are logged even with the option off.
        if (!g_Config.bMemBlockTransferGPU)
            return false;
        PrepareForTransfer();
        BlitTargets(t.destination, t.destinationX, t.destinationY, t.source, t.sourceX, t.sourceY,
                    t.destinationWidth, t.destinationHeight, bpp);
        // The blit may change the bound target, so the current one is restored before drawing goes
        // on.
        RebindRenderTarget();
        MarkColorUpdated(t.destination, skipReasons);
        return true;
    }

    if (t.source) {
        EmulatedFramebuffer *src = t.source;
        if (CompatReport::IsFirstReport(kKeyDownload))
            WARN_LOG(G3D, "Block transfer download %08x -> %08x", srcAddress, dstAddress);
        PrepareForTransfer();
        // With memoryFlag set the readback is left out; MarkColorUpdated clears the flag at the
        // next update of the buffer.
        if (g_Config.bMemBlockTransferGPU && !src->memoryFlag) {
            if (t.sourceHeight <= 0) {
                if (CompatReport::IsFirstReport(kKeyDownloadHeight))
                    WARN_LOG(G3D, kDownloadSkipped, srcAddress, dstAddress, t.sourceY, t.sourceHeight,
                             int(src->bufferHeight));
                return false;
            }
            // In a buffer 272 rows high, 100 rows from row 200 would end at 300 and are skipped.
            // The same overrun starting at row 0 is read back with only a message.
            if (t.sourceY + t.sourceHeight > src->bufferHeight) {
                const bool skip = t.sourceY != 0;
                if (CompatReport::IsFirstReport(kKeyDownloadHeight)) {
                    if (skip)
                        WARN_LOG(G3D, kDownloadSkipped, srcAddress, dstAddress, t.sourceY, t.sourceHeight,
                                 int(src->bufferHeight));
                    else
                        WARN_LOG(G3D, "Block transfer download %08x -> %08x dangerous, %d+%d is taller than %d",
                                 srcAddress, dstAddress, t.sourceY, t.sourceHeight, int(src->bufferHeight));
                }
                if (skip)
                    return false;
            }
            // Converts transfer pixels to buffer pixels. A copy of 240 pixels of 4 bytes covers
            // 480 pixels of a 2-byte buffer.
            const float s = float(bpp) / float(BytesPerPixel(src->format));
            ReadbackRegion(src, true, static_cast<int>(t.sourceX * s), t.sourceY,
                           static_cast<int>(t.sourceWidth * s), t.sourceHeight);
        }
    }
    return false;
}

// The counterpart of OnBlockTransferStart for the time after the guest copy: guest memory now
// holds the new pixels and the host side has to follow.
void FramebufferCommon::OnBlockTransferDone(uint32_t dstAddress, int dstStride, int dstX, int dstY,
                                            uint32_t srcAddress, int srcStride, int srcX, int srcY, int width,
                                            int height, int bpp, uint32_t skipReasons) {
    const uint32_t dst = dstAddress & 0x3FFFFFFF;
    const bool displayed = (displayFramebuf && FramebufferVideoAddress(*displayFramebuf) == dst) ||
                           (prevDisplayFramebuf && FramebufferVideoAddress(*prevDisplayFramebuf) == dst);
    // Without buffered rendering, a full-screen copy to a displayed address goes straight to the
    // output. Stride 512 and height 272 identify it.
    if (displayed && dstStride == 512 && height == 272 && !bufferedRendering) {
        const uint32_t bytes = BytesPerPixel(displayFormat) * 512u * 272u;
        if (GuestValidSize(dstAddress, bytes) == bytes) {
            PrepareForTransfer();
            DrawPixelsToOutput(GuestMemoryBase + dstAddress, displayFormat, 512, false);
        }
    }
    if (!TouchesFramebufferRange(dstAddress, srcAddress))
        return;

    const TransferTargets t =
        FindTransferTargets(dstAddress, dstStride, dstX, dstY, srcAddress, srcStride, srcX, srcY, width, height, bpp);
    // With a source buffer as well, the transfer was the business of OnBlockTransferStart.
    if (!t.destination || t.source)
        return;
    // Without buffered rendering only the target being drawn to can take the upload.
    if (!bufferedRendering && t.destination != currentRenderTarget)
        return;
    if (CompatReport::IsFirstReport(kKeyUpload))
        WARN_LOG(G3D, "Block transfer upload %08x -> %08x", srcAddress, dstAddress);
    if (!g_Config.bMemBlockTransferGPU)
        return;

    EmulatedFramebuffer *target = t.destination;
    const uint32_t b = BytesPerPixel(target->format);
    // A transfer of 4-byte pixels into a 2-byte buffer gives 2, which doubles position, width and
    // stride.
    const float s = float(bpp) / float(b);
    const int x = static_cast<int>(t.destinationX * s);
    const int w = static_cast<int>(t.destinationWidth * s);
    const int stride = static_cast<int>(srcStride * s);
    const int h = t.destinationHeight;
    if (w <= 0 || h <= 0 || stride < 0)
        return;
    // The backend reads h rows of w target pixels, stride pixels apart; all must be guest memory.
    const uint32_t pixelAddress = srcAddress + uint32_t(bpp) * (uint32_t(srcY) * uint32_t(srcStride) + uint32_t(srcX));
    // The last row counts only its width, so a source that ends at the edge of memory is not
    // refused. For 480 by 272 at 4 bytes and stride 512 this is 4 * (512 * 271 + 480) = 556,928
    // bytes.
    const uint64_t needed = uint64_t(b) * (uint64_t(stride) * (h - 1) + w);
    // The size test comes first, because the cast would cut a larger value to 32 bits.
    if (needed > 0xFFFFFFFFu || GuestValidSize(pixelAddress, static_cast<uint32_t>(needed)) != needed) {
        WARN_LOG(G3D, "Block transfer upload %08x -> %08x: source outside guest memory", srcAddress, dstAddress);
        return;
    }
    PrepareForTransfer();
    DrawPixelsToTarget(target, x, t.destinationY, GuestMemoryBase + pixelAddress, target->format, stride, w, h);
    MarkColorUpdated(target, skipReasons);
    RebindRenderTarget();
}

// Gives the output rectangle in frame pixels. Zoom type 0 fills the frame, 3 applies the user's
// scale and offset, and the others keep the aspect ratio with the exceptions below. The position
// may be negative, so that the picture overlaps the frame.
void FitOutputRectangle(float &x, float &y, float &w, float &h, float width, float height, float frameWidth,
                        float frameHeight, int rotation) {
    const bool rotated = rotation == 2 || rotation == 4;
    const int zoomType = g_Config.iSmallDisplayZoomType;
    float outX, outY, outW, outH;
    if (zoomType == 0) {
        outX = 0.0f;
        outY = 0.0f;
        outW = frameWidth;
        outH = frameHeight;
    } else if (zoomType == 3) {
        // A setting of 0.5 means centred, and 0.75 moves the picture by half the frame width.
        float offsetX = (g_Config.fSmallDisplayOffsetX - 0.5f) * 2.0f * frameWidth;
        float offsetY = (g_Config.fSmallDisplayOffsetY - 0.5f) * 2.0f * frameHeight;
        if (CurrentUIState() == 0) {
            offsetX = -offsetX;
            offsetY = -offsetY;
        }
        outW = g_Config.fSmallDisplayZoomLevel * width;
        outH = g_Config.fSmallDisplayZoomLevel * height;
        // width and height describe the unrotated picture, so a quarter turn swaps them.
        if (rotated)
            std::swap(outW, outH);
        outX = (frameWidth - outW) / 2.0f + offsetX;
        outY = (frameHeight - outH) / 2.0f + offsetY;
    } else {
        const float k = frameHeight / 270.0f;
        // A frame height of 1,080 gives k = 4, so y = -4 and a height of 1,088. Heights that are
        // no multiple of 270 take the other branch.
        if (zoomType == 2 && !rotated && k == std::floor(k)) {
            // Whole multiples of 270 lines: an integer scale, one row cut at top and bottom.
            outX = 0.0f;
            outY = -k;
            outW = frameWidth;
            outH = 272.0f * k;
        } else {
            const bool partial = zoomType == 1;
            const float ratio = rotated ? height / width : width / height;
            // The picture is limited by the frame height here. For 480 by 272 in 1,920 by 1,080
            // the ratio is about 1.765 against 1.778, giving a width of 1,905 at x = 7 after
            // rounding down.
            if (ratio <= frameWidth / frameHeight) {
                outW = (rotated && partial) ? frameHeight : ratio * frameHeight;
                outH = frameHeight;
            } else {
                outW = frameWidth;
                outH = frameWidth / ratio;
                // Partial stretching goes halfway to the full height: in a frame of 1,080 by 1,920
                // the fitted 612 becomes (612 + 1,920) / 2 = 1,266.
                if (!rotated && partial)
                    outH = (outH + frameHeight) / 2.0f;
            }
            outX = (frameWidth - outW) / 2.0f;
            outY = (frameHeight - outH) / 2.0f;
        }
    }
    x = std::floor(outX);
    y = std::floor(outY);
    w = std::floor(outW);
    h = std::floor(outH);
}

// Returns how many of the requested bytes lie between the address and the end of its memory
// region, or 0 for an invalid address. Callers that need the whole range compare the result with
// their size.
uint32_t GuestValidSize(uint32_t address, uint32_t size) {
    if (!IsValidGuestAddress(address))
        return 0;
    // Mirror bits are dropped so that the ends below stay above the address.
    const uint32_t a = address & 0x3FFFFFFF;
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    uint32_t end;
    // Finds the end of the region the address belongs to. A request for 0x200000 bytes at
    // 0x04700000 ends at 0x04800000 and is cut to 0x100000.
    if ((address & 0x3E000000) == 0x08000000)
        end = ramEnd;
    else if ((address & 0x3F800000) == 0x04000000)
        end = 0x04800000;
    else if ((address & 0xBFFF0000) == 0x00010000)
        end = 0x00014000;
    else if ((address & 0x3F000000) >= 0x08000000 && (address & 0x3F000000) < ramEnd)
        end = ramEnd;
    else
        return 0;
    // The address is compared first, so the difference cannot wrap.
    return a < end ? std::min(size, end - a) : 0;
}

// Computes sizes without changing the target. Unless forced, neither axis shrinks: a 512 by 272
// buffer asked for 480 by 300 becomes 512 by 300, which is 1,024 by 600 on the host at a scale of
// 2.
FramebufferCommon::TargetSize FramebufferCommon::ResizedTargetSize(const EmulatedFramebuffer &target, int width,
                                                                   int height, bool force) const {
    if (!force) {
        width = std::max<int>(width, target.bufferWidth);
        height = std::max<int>(height, target.bufferHeight);
    }
    float scaleX = renderWidth / 480.0f;
    float scaleY = renderHeight / 272.0f;
    if (fixedScaleAt154000 && target.fbAddress == 0x154000)
        scaleX = scaleY = 1.0f;
    return {width, height, static_cast<uint16_t>(width * scaleX), static_cast<uint16_t>(height * scaleY)};
}

// Compares before storing, because afterwards the old sizes are gone. The result tells whether any
// guest or host size differed.
bool FramebufferCommon::StoreTargetSize(EmulatedFramebuffer &target, const TargetSize &size) {
    const bool changed = target.bufferWidth != size.width || target.bufferHeight != size.height ||
                         target.renderWidth != size.hostWidth || target.renderHeight != size.hostHeight;
    target.bufferWidth = static_cast<uint16_t>(size.width);
    target.bufferHeight = static_cast<uint16_t>(size.height);
    target.renderWidth = size.hostWidth;
    target.renderHeight = size.hostHeight;
    return changed;
}
