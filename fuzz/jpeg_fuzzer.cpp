// libFuzzer entry point for the JPEG reader: any bytes, decoded to 1, 3 or 4 components.
// fuzz-sources: framework/image/jpeg_*.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/image/jpeg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 0x7FFFFFFF)
        return 0;
    // Large frames take long to decode whatever the input; their headers are still read here.
    JpegMemorySource probe(data, static_cast<uint32_t>(size));
    JpegDecodeState headers(&probe);
    if (headers.status() != kJpegOk || uint64_t(headers.width()) * headers.height() > (1u << 20))
        return 0;

    static const int kWanted[3] = {1, 3, 4};
    const int wanted = kWanted[data[size - 1] % 3];
    int width = -1, height = -1, components = -1;
    uint8_t *pixels = DecodeJpegFromMemory(data, static_cast<int32_t>(size), &width, &height,
                                           &components, wanted);
    if (pixels) {
        if (width != headers.width() || height != headers.height() ||
            components != headers.componentCount())
            __builtin_trap();
        // Reading every byte lets the sanitizer see a buffer shorter than promised.
        unsigned sum = 0;
        for (size_t i = 0; i < size_t(width) * height * wanted; ++i)
            sum += pixels[i];
        if (sum == 0xFFFFFFFFu)
            __builtin_trap();
        free(pixels);
    }
    return 0;
}
