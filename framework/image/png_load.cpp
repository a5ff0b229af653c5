#include "framework/image/png_load.h"

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"

#define PNG_ELOG(...) WriteDiagnostic('E', "image\\png_load.cpp", __LINE__, __VA_ARGS__)

namespace {

// libpng's simplified reader takes no buffer of 4 GiB or more; refusing such an image before
// allocating spares a block that could never be filled.
constexpr uint64_t kMaxPixelBytes = 0xFFFFFFFFu;

}  // namespace

int pngLoad(const uint8_t *data, size_t size, int *width, int *height, uint8_t **pixels, bool flip) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size) || PNG_IMAGE_FAILED(image)) {
        PNG_ELOG("E: pngLoad: %s", image.message);
        return 0;
    }

    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);

    image.format = PNG_FORMAT_RGBA;
    const uint64_t stride = static_cast<uint64_t>(image.width) * 4;
    const uint64_t bytes = stride * image.height;
    if (bytes > kMaxPixelBytes || stride > INT32_MAX) {
        PNG_ELOG("E: pngLoad: image too large: %ux%u", image.width, image.height);
        png_image_free(&image);
        return 0;
    }
    uint8_t *block = static_cast<uint8_t *>(malloc(bytes));
    if (!block) {
        PNG_ELOG("E: pngLoad: out of memory for a %ux%u image", image.width, image.height);
        png_image_free(&image);
        return 0;
    }

    // A negative stride makes libpng put the bottom row first.
    const png_int_32 rowStride = flip ? -static_cast<png_int_32>(stride) : static_cast<png_int_32>(stride);
    if (!png_image_finish_read(&image, nullptr, block, rowStride, nullptr)) {
        free(block);
        PNG_ELOG("E: pngLoad: %s", image.message);
        return 0;
    }
    *pixels = block;
    return 1;
}
