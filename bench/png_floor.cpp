// The floor under the upscaler's wall time: decode a PNG and encode the same pixels again with
// the very libpng calls and settings the tool uses, with no scaling in between.
// Usage: bench_png_floor in.png out.png
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: %s in.png out.png\n", argc > 0 ? argv[0] : "bench_png_floor");
        return 1;
    }
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    FILE *in = fopen(argv[1], "rb");
    if (!png_image_begin_read_from_stdio(&image, in)) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    const png_uint_32 width = image.width;
    const png_uint_32 height = image.height;
    std::vector<png_uint_32> pixels(static_cast<size_t>(width) * height);
    const png_int_32 stride = static_cast<png_int_32>(width * 4);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), stride, nullptr)) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        fclose(in);
        return 1;
    }
    fclose(in);
    png_image_free(&image);

    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGBA;
    image.width = width;
    image.height = height;
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "Unable to open %s for writing.\n", argv[2]);
        return 1;
    }
    const int written = png_image_write_to_stdio(&image, out, 0, pixels.data(), stride, nullptr);
    png_image_free(&image);
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "Could not write png: %s\n", image.message);
        return 1;
    }
    return 0;
}
