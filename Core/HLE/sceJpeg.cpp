// Guest JPEG decoding and colour conversion. The decoding itself is the framework's baseline
// decoder; this file lays the pixels out for the guest and keeps every access inside guest memory.

#include "Core/HLE/sceJpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "framework/image/jpeg_decoder.h"

namespace {

constexpr int kBadArgument = static_cast<int>(0x80650051);

int mjpegWidth = 0;
int mjpegHeight = 0;

// Clamping must come before the narrowing, which would otherwise wrap: 260 would become 4 instead
// of 255.
uint8_t ClampByte(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Width sits in bits 16 to 27 and height in bits 0 to 11, so 0x01E00110 means 480 by 272. Neither
// can exceed 4095, and the bits between and above the fields are ignored.
int Width(uint32_t widthHeight) {
    return static_cast<int>((widthHeight >> 16) & 0xFFF);
}

int Height(uint32_t widthHeight) {
    return static_cast<int>(widthHeight & 0xFFF);
}

// A guest byte window: offsets past the mapping that holds the base are dropped (writes) or read
// as the given fallback.
struct GuestWindow {
    // Holds a borrowed host pointer and the number of bytes from base to the end of its mapping;
    // nothing is allocated or released.
    explicit GuestWindow(uint32_t base) : data(GuestMemoryBase + base), size(GuestBytesLeftInView(base)) {}
    uint8_t *data;
    uint32_t size;
    void Put(uint32_t offset, uint8_t value) {
        // Offsets are unsigned, so this one comparison covers the whole check.
        if (offset < size)
            data[offset] = value;
    }
    uint8_t Get(uint32_t offset, uint8_t fallback) const { return offset < size ? data[offset] : fallback; }
};

// The decoded RGB rows in the guest's planar layout. A row whose width is not a multiple of four
// keeps its last group's chroma; Y values past the row are not written, and chroma beyond the
// planes' (width * height) / 4 bytes is dropped, so the Cb plane never spills into the Cr plane.
void WriteYCbCr(const uint8_t *rgb, int width, int height, uint32_t address) {
    GuestWindow out(address);
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    // Three planes follow each other: Y, Cb, Cr. An 8 by 2 image has 16 Y bytes at 0, 4 Cb bytes
    // at 16 and 4 Cr bytes at 20.
    const uint32_t chromaSize = pixels / 4;
    const uint32_t cbBase = pixels;
    const uint32_t crBase = pixels + chromaSize;
    // Runs on across rows and is not reset at each one, so the chroma planes have no row padding.
    // JpegConvertYCbCrToRgba counts the same way, and the two must stay in step.
    uint32_t chroma = 0;
    for (int row = 0; row < height; row++) {
        // Widening row first makes the whole product size_t, so a large image cannot overflow int.
        const uint8_t *line = rgb + static_cast<size_t>(row) * width * 3;
        const uint32_t yRow = static_cast<uint32_t>(row) * width;
        for (int x = 0; x < width; x += 4, chroma++) {
            const int groupEnd = std::min(x + 4, width);
            for (int p = x; p < groupEnd; p++) {
                const JpegYCbCr pixel = RgbToYCbCr(line[p * 3], line[p * 3 + 1], line[p * 3 + 2]);
                out.Put(yRow + p, pixel.y);
                // The group's first pixel supplies the chroma for all of it; there is no
                // averaging. A 6 by 2 image has two groups per row, four in all, but 12 / 4 = 3
                // chroma bytes per plane, so the fourth group's chroma is dropped.
                if (p == x && chroma < chromaSize) {
                    out.Put(cbBase + chroma, pixel.cb);
                    out.Put(crBase + chroma, pixel.cr);
                }
            }
        }
    }
}

// Decodes jpegSize bytes at a valid guest range as RGB; null on failure. The size is set whenever
// the frame header was read.
uint8_t *DecodeGuestJpeg(uint32_t address, int size, int *width, int *height, int *components) {
    *width = 0;
    *height = 0;
    *components = 0;
    // The final 3 asks for three bytes per pixel, the step WriteYCbCr relies on. The caller owns
    // the returned buffer and releases it with free.
    return DecodeJpegFromMemory(GuestMemoryBase + address, size, width, height, components, 3);
}

bool ValidJpegRange(uint32_t address, int size) {
    // The sign is tested first because the cast would turn a size of -1 into 4294967295.
    return size >= 0 && IsValidGuestAddress(address) && IsValidGuestRange(address, static_cast<uint32_t>(size));
}

// Checks the input, decodes it to RGB, lays out the planes and returns the size packed into one
// word, or 0 on failure. yCbCrSize and mode go no further than the log line; output writes are
// bounded by the GuestWindow in WriteYCbCr.
uint32_t DecodeToYCbCr(const char *name, uint32_t jpegAddress, int jpegSize, uint32_t yCbCrAddress, int yCbCrSize,
                       int mode) {
    if (!ValidJpegRange(jpegAddress, jpegSize)) {
        ERROR_LOG(Me, "%s: Bad JPEG address 0x%08x", name, jpegAddress);
        return 0;
    }
    DEBUG_LOG(Me, "%s(%i, %i, %i, %i, %i)", name, jpegAddress, jpegSize, yCbCrAddress, yCbCrSize, mode);
    int width, height, components;
    uint8_t *rgb = DecodeGuestJpeg(jpegAddress, jpegSize, &width, &height, &components);
    if (!rgb)
        return 0;
    // Planes are written just for three-component images; with another count the output is left
    // alone and the size is still returned.
    if (components == 3)
        WriteYCbCr(rgb, width, height, yCbCrAddress);
    free(rgb);
    // Width goes in the high half and height in the low half, the layout Width and Height read
    // back: 480 by 272 gives 0x01E00110.
    return (static_cast<uint32_t>(width) << 16) | static_cast<uint32_t>(height);
}

int Unimplemented(const char *text) {
    ERROR_LOG(Me, "%s", text);
    // The text is passed as an argument, so percent signs in it are not taken as a format.
    CompatReport::SendMessage("%s", text);
    return 0;
}

}  // namespace

void __JpegStartup() {
    mjpegWidth = 0;
    mjpegHeight = 0;
}

JpegYCbCr RgbToYCbCr(uint8_t r8, uint8_t g8, uint8_t b8) {
    const float r = r8, g = g8, b = b8;
    // Results are truncated, not rounded. Pure red (255, 0, 0) gives y 76.245, cb 84.905 and cr
    // 255.245, stored as 76, 84 and 255. The brackets fix the order of the float additions;
    // regrouping them can shift a value across a whole number and change the stored byte.
    const float y = (r * 0.299f + g * 0.587f) + b * 0.114f;
    const float cb = (b * 0.499f - (r * 0.169f + g * 0.331f)) + 128.0f;
    const float cr = ((r * 0.499f - g * 0.418f) - b * 0.0813f) + 128.0f;
    return {ClampByte(static_cast<int>(y)), ClampByte(static_cast<int>(cb)), ClampByte(static_cast<int>(cr))};
}

uint32_t YCbCrToRgb(int y, int cb, int cr) {
    // Chroma is stored with 128 as zero; c and b are the signed distances from it.
    const int c = cr - 128;
    const int b = cb - 128;
    // Sums of shifts replace multiplications: 1 + 1/4 + 1/8 + 1/32 makes c count 1.40625 times.
    // Each shift drops its own fraction, so merging terms would change the results.
    const int red = y + c + (c >> 2) + (c >> 3) + (c >> 5);
    const int green = y - (b >> 2) - (b >> 4) - (b >> 5) - (c >> 1) - (c >> 3) - (c >> 4) - (c >> 5);
    const int blue = y + b + (b >> 1) + (b >> 2) + (b >> 6);
    // Red is in the lowest byte, then green, blue and an opaque alpha. The stored red from
    // RgbToYCbCr (76, 84, 255) gives red 252, green 4 and blue -2, clamped to 0, hence 0xFF0004FC.
    return 0xFF000000u | (uint32_t(ClampByte(blue)) << 16) | (uint32_t(ClampByte(green)) << 8) | ClampByte(red);
}

// Pixels past a row's width are not written: they would land in the next row or past the image.
// Chroma beyond the planes reads as neutral.
void JpegConvertYCbCrToRgba(uint32_t imageAddress, uint32_t yCbCrAddress, uint32_t widthHeight, int bufferWidth) {
    const int width = Width(widthHeight);
    const int height = Height(widthHeight);
    // A buffer width below the image width, 0 included, is replaced by the image width so that
    // rows cannot overlap. Width 480 in a 512-pixel buffer gives 2048 bytes per row. The 64-bit
    // type keeps the row offsets from wrapping.
    const uint64_t stride = static_cast<uint64_t>(std::max(bufferWidth, width)) * 4;
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    const uint32_t chromaSize = pixels / 4;
    const GuestWindow in(yCbCrAddress);
    GuestWindow out(imageAddress);
    uint32_t chroma = 0;
    for (int row = 0; row < height; row++) {
        const uint32_t yRow = static_cast<uint32_t>(row) * width;
        const uint64_t outRow = static_cast<uint64_t>(row) * stride;
        for (int x = 0; x < width; x += 4, chroma++) {
            const bool inPlanes = chroma < chromaSize;
            // 128 is zero chroma, so a missing sample yields grey. Missing Y reads as 0 below,
            // which with neutral chroma gives opaque black, 0xFF000000.
            const uint8_t cb = inPlanes ? in.Get(pixels + chroma, 128) : 128;
            const uint8_t cr = inPlanes ? in.Get(pixels + chromaSize + chroma, 128) : 128;
            const int groupEnd = std::min(x + 4, width);
            for (int p = x; p < groupEnd; p++) {
                const uint64_t offset = outRow + static_cast<uint64_t>(p) * 4;
                // All four bytes of the pixel must fit. The test is done in 64 bits, and once it
                // has passed, the cast to 32 bits below loses nothing.
                if (offset + 4 > out.size)
                    continue;
                WriteGuestU32(YCbCrToRgb(in.Get(yRow + p, 0), cb, cr), imageAddress + static_cast<uint32_t>(offset));
            }
        }
    }
}

int sceJpegCsc(uint32_t imageAddress, uint32_t yCbCrAddress, int widthHeight, int bufferWidth, int colourInfo) {
    // Negative values are refused before the cast to unsigned; the MJpeg variant below has no such
    // test.
    if (widthHeight < 0 || bufferWidth < 0) {
        WARN_LOG(Me, "sceJpegCsc(%i, %i, %i, %i, %i)", imageAddress, yCbCrAddress, widthHeight, bufferWidth, colourInfo);
        return kBadArgument;
    }
    JpegConvertYCbCrToRgba(imageAddress, yCbCrAddress, static_cast<uint32_t>(widthHeight), bufferWidth);
    DEBUG_LOG(Me, "sceJpegCsc(%i, %i, %i, %i, %i)", imageAddress, yCbCrAddress, widthHeight, bufferWidth, colourInfo);
    return 0;
}

int sceJpegMJpegCsc(uint32_t imageAddress, uint32_t yCbCrAddress, int widthHeight, int bufferWidth) {
    // A set top bit in widthHeight lies outside both 12-bit fields and has no effect, and a
    // negative bufferWidth falls back to the image width.
    JpegConvertYCbCrToRgba(imageAddress, yCbCrAddress, static_cast<uint32_t>(widthHeight), bufferWidth);
    DEBUG_LOG(Me, "sceJpegMJpegCsc(%i, %i, %i, %i)", imageAddress, yCbCrAddress, widthHeight, bufferWidth);
    return 0;
}

uint32_t sceJpegDecodeMJpegYCbCr(uint32_t jpegAddress, int jpegSize, uint32_t yCbCrAddress, int yCbCrSize, int mode) {
    return DecodeToYCbCr("sceJpegDecodeMJpegYCbCr", jpegAddress, jpegSize, yCbCrAddress, yCbCrSize, mode);
}

uint32_t sceJpegDecodeMJpegYCbCrSuccessively(uint32_t jpegAddress, int jpegSize, uint32_t yCbCrAddress,
                                             int yCbCrSize, int mode) {
    // Same work as sceJpegDecodeMJpegYCbCr; the two differ just in the name that is logged.
    return DecodeToYCbCr("sceJpegDecodeMJpegYCbCrSuccessively", jpegAddress, jpegSize, yCbCrAddress, yCbCrSize,
                         mode);
}

int sceJpegGetOutputInfo(uint32_t jpegAddress, int jpegSize, uint32_t colourInfoAddress, int mode) {
    if (!ValidJpegRange(jpegAddress, jpegSize)) {
        ERROR_LOG(Me, "sceJpegGetOutputInfo: Bad JPEG address 0x%08x", jpegAddress);
        return 0;
    }
    DEBUG_LOG(Me, "sceJpegGetOutputInfo(%i, %i, %i, %i)", jpegAddress, jpegSize, colourInfoAddress, mode);
    int width, height, components;
    // The image is decoded in full to learn its size, and the pixels are dropped at once.
    uint8_t *rgb = DecodeGuestJpeg(jpegAddress, jpegSize, &width, &height, &components);
    if (!rgb) {
        ERROR_LOG(Me, "sceJpegGetOutputInfo: Bad JPEG data");
        return 0;
    }
    free(rgb);
    // The colour word is optional: an unusable address skips the write but not the result.
    if (IsValidGuestRange(colourInfoAddress, 4))
        WriteGuestU32(0x00020202, colourInfoAddress);
    // One and a half bytes per pixel, the total of the three planes: 480 by 272 gives 130560 / 2 *
    // 3 = 195840. The division comes first, so an odd pixel count rounds down: 3 by 3 gives 12.
    return (width * height / 2) * 3;
}

namespace {

int sceJpegDecompressAllImage() {
    return Unimplemented("UNIMPL sceJpegDecompressAllImage()");
}

// Formats the call for the log and the report and returns 0; imageAddress is printed but never
// written to.
int UnimplementedDecode(const char *name, uint32_t jpegAddress, int jpegSize, uint32_t imageAddress, int mode) {
    char text[160];
    snprintf(text, sizeof(text), "UNIMPL %s(%i, %i, %i, %i)", name, jpegAddress, jpegSize, imageAddress, mode);
    return Unimplemented(text);
}

int sceJpegDecodeMJpeg(uint32_t jpegAddress, int jpegSize, uint32_t imageAddress, int mode) {
    return UnimplementedDecode("sceJpegDecodeMJpeg", jpegAddress, jpegSize, imageAddress, mode);
}

int sceJpegDecodeMJpegSuccessively(uint32_t jpegAddress, int jpegSize, uint32_t imageAddress, int mode) {
    return UnimplementedDecode("sceJpegDecodeMJpegSuccessively", jpegAddress, jpegSize, imageAddress, mode);
}

int sceJpegDeleteMJpeg() {
    // Accepted with a warning but, unlike the calls that go through Unimplemented, without a
    // compatibility report.
    WARN_LOG(Me, "sceJpegDeleteMJpeg()");
    return 0;
}

int sceJpegFinishMJpeg() {
    WARN_LOG(Me, "sceJpegFinishMJpeg()");
    return 0;
}

int sceJpeg_9B36444C() {
    return Unimplemented("UNIMPL sceJpeg_9B36444C()");
}

int sceJpegCreateMJpeg(int width, int height) {
    INFO_LOG(Me, "sceJpegCreateMJpeg(%i, %i)", width, height);
    mjpegWidth = width;
    mjpegHeight = height;
    return 0;
}

int sceJpegInitMJpeg() {
    WARN_LOG(Me, "sceJpegInitMJpeg()");
    return 0;
}

int sceJpegMJpegCscWithColorOption() {
    return Unimplemented("UNIMPL sceJpegMJpegCscWithColorOption()");
}

// Each row ties a numeric id to a wrapper, a name, a return letter and one letter per argument.
// The letters must follow the C++ signature, x for uint32_t and i for int: sceJpegCsc takes two
// addresses and three ints, hence "xxiii". Changing a signature means changing its row.
const HLETableEntry kSceJpegTable[] = {
    {0x0425B986, &WrapHle<&sceJpegDecompressAllImage>, "sceJpegDecompressAllImage", 'i', "", 0, 0},
    {0x04B5AE02, &WrapHle<&sceJpegMJpegCsc>, "sceJpegMJpegCsc", 'i', "xxii", 0, 0},
    {0x04B93CEF, &WrapHle<&sceJpegDecodeMJpeg>, "sceJpegDecodeMJpeg", 'i', "xixi", 0, 0},
    {0x227662D7, &WrapHle<&sceJpegDecodeMJpegYCbCrSuccessively>, "sceJpegDecodeMJpegYCbCrSuccessively", 'x', "xixii", 0, 0},
    {0x48B602B7, &WrapHle<&sceJpegDeleteMJpeg>, "sceJpegDeleteMJpeg", 'i', "", 0, 0},
    {0x64B6F978, &WrapHle<&sceJpegDecodeMJpegSuccessively>, "sceJpegDecodeMJpegSuccessively", 'i', "xixi", 0, 0},
    {0x67F0ED84, &WrapHle<&sceJpegCsc>, "sceJpegCsc", 'i', "xxiii", 0, 0},
    {0x7D2F3D7F, &WrapHle<&sceJpegFinishMJpeg>, "sceJpegFinishMJpeg", 'i', "", 0, 0},
    {0x8F2BB012, &WrapHle<&sceJpegGetOutputInfo>, "sceJpegGetOutputInfo", 'i', "xixi", 0, 0},
    {0x91EED83C, &WrapHle<&sceJpegDecodeMJpegYCbCr>, "sceJpegDecodeMJpegYCbCr", 'x', "xixii", 0, 0},
    {0x9B36444C, &WrapHle<&sceJpeg_9B36444C>, "sceJpeg_9B36444C", 'i', "", 0, 0},
    {0x9D47469C, &WrapHle<&sceJpegCreateMJpeg>, "sceJpegCreateMJpeg", 'i', "ii", 0, 0},
    {0xAC9E70E6, &WrapHle<&sceJpegInitMJpeg>, "sceJpegInitMJpeg", 'i', "", 0, 0},
    {0xA06A75C4, &WrapHle<&sceJpegMJpegCscWithColorOption>, "sceJpegMJpegCscWithColorOption", 'i', "", 0, 0},
};

}  // namespace

void RegisterHleTable_sceJpeg() {
    // The count comes from the array itself, so an added row is registered without further edits.
    RegisterModuleTable("sceJpeg", sizeof(kSceJpegTable) / sizeof(kSceJpegTable[0]), kSceJpegTable);
}
