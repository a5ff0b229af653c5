/*
 * Lets the shared frame-buffer code run without a GPU while still moving real pixels.
 * FramebufferCommon calls the protected overrides of RecordingFramebuffer; each logs a line in
 * calls, and those that carry pixels convert them with ToRgba or FromRgba between guest memory and
 * the HostTarget behind a framebuffer's backendObject. Tests read the result from calls, output or
 * Host(fb). OnTargetCreated has to run for a framebuffer before its pixels are uploaded, drawn,
 * blitted or read back, because those paths use Host(fb) without a null check. RecordingEngine
 * plays the same part for the engine calls.
 */
#pragma once

// A stand-in backend for the frame-buffer bookkeeping: host render targets are plain RGBA
// arrays, and every operation the common code calls is written down in order.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUInterface.h"
#include "common/ColorConv.h"

namespace gpu_test {

// Rows are packed without padding, so the stride equals width. At does no bounds check; the
// callers clip first.
struct HostTarget {
    int width = 0, height = 0;
    std::vector<uint32_t> rgba;  // bytes R, G, B, A
    uint32_t &At(int x, int y) { return rgba[size_t(y) * width + x]; }
};

// Guest pixels of a buffer format to RGBA and back.
inline uint32_t ToRgba(const uint8_t *p, uint32_t format) {
    uint32_t out;
    // The memcpy calls allow for guest pixels at any alignment. A format that is none of the three
    // named ones is treated as 4444.
    if (format == GeBufferFormat::Rgba8888) {
        std::memcpy(&out, p, 4);
        return out;
    }
    uint16_t v;
    std::memcpy(&v, p, 2);
    if (format == GeBufferFormat::Rgb565)
        ExpandPsp565ToRgba8888(&out, &v, 1);
    else if (format == GeBufferFormat::Rgba5551)
        ExpandPsp5551ToRgba8888(&out, &v, 1);
    else
        ExpandPsp4444ToRgba8888(&out, &v, 1);
    return out;
}

// Narrows by dropping low bits, without rounding. In 565, r 0x20, g 0x40, b 0x80 become 4, 16 and
// 16, packed as 0x8204. That format loses alpha altogether, and 5551 keeps just its top bit, so
// alpha 0x7F is stored as 0 and 0x80 as 1.
inline void FromRgba(uint8_t *p, uint32_t rgba, uint32_t format) {
    if (format == GeBufferFormat::Rgba8888) {
        std::memcpy(p, &rgba, 4);
        return;
    }
    const uint32_t r = rgba & 0xFF, g = (rgba >> 8) & 0xFF, b = (rgba >> 16) & 0xFF, a = rgba >> 24;
    uint16_t v;
    if (format == GeBufferFormat::Rgb565)
        v = uint16_t((r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
    else if (format == GeBufferFormat::Rgba5551)
        v = uint16_t((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15));
    else
        v = uint16_t((r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12));
    std::memcpy(p, &v, 2);
}

class RecordingFramebuffer : public FramebufferCommon {
public:
    // Runs before the base class is destroyed, while the framebuffers list still exists. A
    // framebuffer without a target has a null backendObject, which delete accepts.
    ~RecordingFramebuffer() override {
        for (EmulatedFramebuffer *fb : framebuffers)
            delete Host(fb);
    }

    // Valid once OnTargetCreated has run for fb; until then there is no HostTarget to return.
    static HostTarget *Host(EmulatedFramebuffer *fb) { return static_cast<HostTarget *>(fb->backendObject); }

    std::vector<std::string> calls;
    std::vector<uint32_t> output;  // the last picture drawn straight to the output
    // Compares whole lines, so the text must match the Record format exactly, flags included.
    bool Called(const std::string &text) const {
        for (const auto &c : calls)
            if (c == text)
                return true;
        return false;
    }
    // rfind with position 0 can match only at the start of the string, so it tests for a prefix
    // without scanning the rest. The comparison adds 1 or 0.
    int CountStartingWith(const std::string &prefix) const {
        int n = 0;
        for (const auto &c : calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }

protected:
    // The attribute lets the compiler check the arguments against the format; it counts from 2
    // because the hidden this is argument 1. Lines longer than 255 characters are cut.
    void Record(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        calls.emplace_back(text);
    }

    void RebindRenderTarget() override { Record("rebind"); }

    // Fills the targets of framebuffers that start exactly at address; one that merely overlaps
    // the range is left alone.
    void UploadMemoryRange(uint32_t address, uint32_t size, bool flag) override {
        Record("upload %08x %u %d", address, size, flag);
        for (EmulatedFramebuffer *fb : framebuffers) {
            if (FramebufferVideoAddress(*fb) != address)
                continue;
            const uint32_t b = BytesPerPixel(fb->format);
            HostTarget *host = Host(fb);
            // A row is loaded if it starts inside the range, even when the range ends partway
            // through it. With a stride of 512 pixels of 4 bytes, a size of 4096 loads rows 0 and
            // 1.
            for (int y = 0; y < host->height && uint32_t(y) * fb->fbStride * b < size; ++y)
                for (int x = 0; x < host->width && uint32_t(x) < fb->fbStride; ++x)
                    host->At(x, y) = ToRgba(GuestMemoryBase + address + (y * fb->fbStride + x) * b, fb->format);
        }
    }

    // Clips against the right and bottom edges of the target only, so x and y must not be
    // negative. Guest rows lie fbStride pixels apart, which can differ from the width of the
    // target.
    void ReadbackRegion(EmulatedFramebuffer *fb, bool flag, int x, int y, int w, int h) override {
        Record("readback %08x %d %d,%d %dx%d", fb->fbAddress, flag, x, y, w, h);
        HostTarget *host = Host(fb);
        const uint32_t b = BytesPerPixel(fb->format);
        const uint32_t base = FramebufferVideoAddress(*fb);
        for (int row = y; row < y + h && row < host->height; ++row)
            for (int col = x; col < x + w && col < host->width; ++col)
                FromRgba(GuestMemoryBase + base + (row * fb->fbStride + col) * b, host->At(col, row), fb->format);
    }

    // The stride counts pixels, not bytes. The format is that of the source pixels and may differ
    // from fb->format, since the target holds RGBA whatever the guest format is.
    void DrawPixelsToTarget(EmulatedFramebuffer *fb, int x, int y, const uint8_t *pixels, uint32_t format,
                            int stride, int w, int h) override {
        Record("drawpixels %08x %d,%d fmt%u stride%d %dx%d", fb->fbAddress, x, y, format, stride, w, h);
        HostTarget *host = Host(fb);
        const uint32_t b = BytesPerPixel(format);
        for (int row = 0; row < h && y + row < host->height; ++row)
            for (int col = 0; col < w && x + col < host->width; ++col)
                host->At(x + col, y + row) = ToRgba(pixels + (size_t(row) * stride + col) * b, format);
    }

    // Converts 272 full rows, padding included, so pixels must hold stride * 272 pixels and output
    // is stride wide.
    void DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride, bool flag) override {
        Record("output fmt%u stride%d %d", format, stride, flag);
        output.assign(size_t(stride) * 272, 0);
        for (int i = 0; i < stride * 272; ++i)
            output[i] = ToRgba(pixels + size_t(i) * BytesPerPixel(format), format);
    }

    void PrepareForTransfer() override { Record("prepare"); }

    // A pixel outside the source stays 0 in the buffer and is still written wherever the
    // destination has room, so it clears that spot. The bpp value is only logged.
    void BlitTargets(EmulatedFramebuffer *dst, int dx, int dy, EmulatedFramebuffer *src, int sx, int sy, int w,
                     int h, int bpp) override {
        Record("blit %08x %d,%d <- %08x %d,%d %dx%d bpp%d", dst->fbAddress, dx, dy, src->fbAddress, sx, sy, w, h,
               bpp);
        HostTarget *d = Host(dst);
        HostTarget *s = Host(src);
        // Copy through a buffer: source and destination may be the same target.
        std::vector<uint32_t> rows(size_t(w) * h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (sx + c < s->width && sy + r < s->height)
                    rows[size_t(r) * w + c] = s->At(sx + c, sy + r);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (dx + c < d->width && dy + r < d->height)
                    d->At(dx + c, dy + r) = rows[size_t(r) * w + c];
    }

    void ResizeTarget(EmulatedFramebuffer *fb, int w, int h, bool force) override {
        Record("resize %08x %dx%d %d", fb->fbAddress, w, h, force);
        // Set before the early return, because OnTargetCreated takes the size of the new target
        // from these fields.
        fb->bufferWidth = uint16_t(w);
        fb->bufferHeight = uint16_t(h);
        if (!fb->backendObject)
            return;  // created just below, at this size
        HostTarget *host = Host(fb);
        // Starts zeroed, so any area beyond the old size is 0 after the overlap is copied. Moving
        // it into the existing HostTarget keeps backendObject pointing at the same object.
        HostTarget bigger{w, h, std::vector<uint32_t>(size_t(w) * h)};
        for (int y = 0; y < std::min(h, host->height); ++y)
            for (int x = 0; x < std::min(w, host->width); ++x)
                bigger.At(x, y) = host->At(x, y);
        *host = std::move(bigger);
    }

    // The new target is zeroed and belongs to the framebuffer; the destructor frees it through the
    // framebuffers list.
    void OnTargetCreated(EmulatedFramebuffer *fb) override {
        Record("created %08x", fb->fbAddress);
        fb->backendObject = new HostTarget{fb->bufferWidth, fb->bufferHeight,
                                           std::vector<uint32_t>(size_t(fb->bufferWidth) * fb->bufferHeight)};
    }

    // With no previous framebuffer, the log shows ffffffff in its place.
    void OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *fb, bool clearsDepth) override {
        Record("switched %08x -> %08x %d", previous ? previous->fbAddress : 0xFFFFFFFFu, fb->fbAddress, clearsDepth);
    }

    void OnTargetReselected(EmulatedFramebuffer *fb, bool changed) override {
        Record("reselected %08x %d", fb->fbAddress, changed);
    }
};

// The engine calls the frame-buffer code makes: only LoadRangeFromMemory is written down.
class RecordingEngine : public GpuEngine {
public:
    // Entries are decimal, unlike the hexadecimal addresses in RecordingFramebuffer::calls: 16
    // bytes at 0x04000000 are logged as "67108864+16".
    std::vector<std::string> loads;

    void LoadRangeFromMemory(uint32_t address, uint32_t size) override {
        loads.push_back(std::to_string(address) + "+" + std::to_string(size));
    }
    // From here on the overrides do nothing: lookups find nothing, queries report an idle engine
    // with no new frame, and both Try calls return false.
    void OnFirstDisplayMode() override {}
    void RestartForNewProgram() override {}
    GeDisplayList *FindDisplayList(uint32_t) override { return nullptr; }
    int32_t QueueDisplayList(uint32_t, uint32_t, int32_t, uint32_t, bool) override { return -1; }
    uint32_t RemoveDisplayList(uint32_t) override { return 0; }
    uint32_t SetStallAddress(uint32_t, uint32_t) override { return 0; }
    uint32_t SyncAllLists(uint32_t) override { return 0; }
    uint32_t SyncOneList(uint32_t, uint32_t) override { return 0; }
    uint32_t ResumeLists() override { return 0; }
    int32_t PauseLists(uint32_t) override { return 0; }
    uint32_t ReadCallStack(int32_t, uint32_t) override { return 0; }
    void BeginListInterrupt(uint32_t) override {}
    void EndListInterrupt(uint32_t) override {}
    void FinishSyncWait(int32_t, int32_t, bool) override {}
    void SetScanoutBuffer(uint32_t, uint32_t, uint32_t) override {}
    void StartFrame() override {}
    void PresentFrame() override {}
    void ForgetCachedRange(uint32_t, uint32_t, int) override {}
    void NoteVideoFrameWritten(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    bool TryMemoryCopy(uint32_t, uint32_t, uint32_t) override { return false; }
    bool TryMemoryFill(uint32_t, uint8_t, uint32_t) override { return false; }
    void FlushRangeToMemory(uint32_t, uint32_t) override {}
    void LoadStencilFromMemory(uint32_t, uint32_t) override {}
    void SetInterruptsEnabled(bool) override {}
    void RefreshAfterContextLoad() override {}
    void WaitForGpuThread(bool) override {}
    uint64_t PendingListTicks() override { return 0; }
    bool HasNewFrame() override { return false; }
    bool HasNewFrameForDisplay() override { return false; }
    bool IsBusy() override { return false; }
    void DescribeForReport(std::string &, std::string &) override {}
    void ApplyRestoredContext() override {}
    void RunMatrixCall(uint32_t, GeDisplayList *, uint32_t) override {}
};

}  // namespace gpu_test
