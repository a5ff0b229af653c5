// The floor under the upscaler's wall time: what is left when the scaling costs nothing. It
// decodes the input PNG and encodes a method's output pixels, with the very libpng calls and
// settings the tool uses. The output pixels come from a raw file made beforehand, so that the
// floor does not pay for decoding them.
// Usage: bench_png_floor --raw scaled.png scaled.rgba     (untimed: a PNG to raw RGBA)
//        bench_png_floor in.png scaled.rgba factor out.png
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Decodes like the tool: simplified API, RGBA, into a buffer it allocates without clearing.
std::unique_ptr<png_uint_32[]> ReadPng(const char *path, png_uint_32 &width, png_uint_32 &height) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    FILE *in = fopen(path, "rb");
    if (!png_image_begin_read_from_stdio(&image, in)) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;
    width = image.width;
    height = image.height;
    std::unique_ptr<png_uint_32[]> pixels(new png_uint_32[static_cast<size_t>(width) * height]);
    const bool read = png_image_finish_read(&image, nullptr, pixels.get(), 0, nullptr);
    fclose(in);
    png_image_free(&image);
    if (!read) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        return nullptr;
    }
    return pixels;
}

int ToRaw(const char *pngPath, const char *rawPath) {
    png_uint_32 width = 0, height = 0;
    std::unique_ptr<png_uint_32[]> pixels = ReadPng(pngPath, width, height);
    if (!pixels)
        return 1;
    FILE *out = fopen(rawPath, "wb");
    const size_t words = static_cast<size_t>(width) * height;
    if (!out || fwrite(pixels.get(), 4, words, out) != words || fclose(out) != 0) {
        fprintf(stderr, "Could not write %s\n", rawPath);
        return 1;
    }
    return 0;
}

int Floor(const char *inPath, const char *rawPath, int factor, const char *outPath) {
    png_uint_32 width = 0, height = 0;
    if (!ReadPng(inPath, width, height))
        return 1;
    width *= factor;
    height *= factor;
    // Read into fresh memory: the pages fault in as the scaler's output buffer's do.
    const size_t words = static_cast<size_t>(width) * height;
    std::unique_ptr<png_uint_32[]> pixels(new png_uint_32[words]);
    FILE *raw = fopen(rawPath, "rb");
    if (!raw || fread(pixels.get(), 4, words, raw) != words) {
        fprintf(stderr, "%s does not hold %u x %u pixels\n", rawPath, width, height);
        return 1;
    }
    fclose(raw);

    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGBA;
    image.width = width;
    image.height = height;
    FILE *out = fopen(outPath, "wb");
    if (!out) {
        fprintf(stderr, "Unable to open %s for writing.\n", outPath);
        return 1;
    }
    const int written = png_image_write_to_stdio(&image, out, 0, pixels.get(),
                                                 static_cast<png_int_32>(width * 4), nullptr);
    png_image_free(&image);
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "Could not write png: %s\n", image.message);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--raw") == 0)
        return ToRaw(argv[2], argv[3]);
    if (argc == 5 && atoi(argv[3]) > 0)
        return Floor(argv[1], argv[2], atoi(argv[3]), argv[4]);
    fprintf(stderr, "Usage: %s --raw scaled.png scaled.rgba\n       %s in.png scaled.rgba factor out.png\n",
            argv[0], argv[0]);
    return 1;
}
