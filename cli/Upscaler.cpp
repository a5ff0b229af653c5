/*
 * Parses the command line, then enlarges each named PNG and writes it back under its own name. All
 * arguments are read before the first file is touched, so a bad option value changes nothing on
 * disk, and an option also applies to images named before it. Each image passes through decoding,
 * scaling, cropping and writing, with its original bytes carried along for the backup. The scaling
 * type and the deposterize switch are set in g_Config, while the factor is passed as an argument.
 * The first image that fails ends the run with exit code 1; those finished before it stay
 * replaced.
 */
#include "cli/Upscaler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "common/Config.h"
#include "common/Utf8.h"
#include "scaler/TextureScalerCommon.h"
#include "scaler/TextureScalerGL.h"

namespace {

constexpr uint32_t kFormat8888 = 5121;  // GL_UNSIGNED_BYTE
constexpr int kDefaultScaleFactor = 3;
constexpr int kSmallestScaleFactor = 2;  // no pass scales by 0 or 1
// The scaler counts words in signed 32 bits, also for the scaled image.
constexpr uint64_t kMaxScalerWords = 0x7FFFFFFFull;

bool ReadInt32(const std::string &text, int32_t &value) {
    // Extraction skips leading blanks and stops at the first character that does not fit, so "3x"
    // gives 3. Text without a number, or a number outside 32 bits, fails. The classic locale keeps
    // a global locale's digit grouping out of the parsing.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int32_t number = 0;
    if (!(in >> number))
        return false;
    value = number;
    return true;
}

// A plain range test rather than tolower, so the result does not depend on the locale and bytes of
// multi-byte UTF-8 characters pass unchanged.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const std::string &a, const char *b) {
    // Equal lengths are required first, which keeps both indexes in range and stops a prefix such
    // as "xbr" from matching "xbrz".
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

enum class OptionId { Type, NoDeposterize, Scale, Width, Height };

// takesValue governs both spellings, "--scale 4" and "--scale=4". A switch without a value matches
// only when the whole argument equals its name.
struct OptionForm {
    const char16_t *name;
    OptionId id;
    bool takesValue;
};

// Tried in this order; the first that matches applies.
constexpr OptionForm kOptions[] = {
    {u"--type", OptionId::Type, true},
    {u"--no-deposterize", OptionId::NoDeposterize, false},
    {u"--scale", OptionId::Scale, true},
    {u"--width", OptionId::Width, true},
    {u"--height", OptionId::Height, true},
};

bool StartsWith(const std::u16string &text, const std::u16string &prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A crop side is -1 (whole image) or a positive count of source pixels.
bool ParseCropSide(const std::string &text, int32_t &side) {
    // Parsed into a local, so `side` keeps its former value when the text is refused.
    int32_t value = 0;
    if (!ParseIntOption(text, value))
        return false;
    if (value != -1 && value <= 0)
        return false;
    side = value;
    return true;
}

// Keeps the top-left part of the scaled image when it is large enough.
void ApplyCrop(int32_t cropSide, int factor, int &side, const char *warning) {
    if (cropSide == -1)
        return;
    // The crop is given in source pixels and `side` in scaled ones: 30 at factor 3 asks for 90.
    // The product is taken in 64 bits because cropSide may be close to the 32-bit limit. Only the
    // count shrinks; the pixels stay where they are.
    int64_t wanted = static_cast<int64_t>(cropSide) * factor;
    if (wanted <= side)
        side = static_cast<int>(wanted);
    else
        fputs(warning, stderr);
}

}  // namespace

int ParseScalingTypeName(const std::string &text) {
    // The position in this table is the returned number, so a new name belongs at the end, and the
    // loop bound has to grow with it.
    static const char *const kNames[] = {"xbrz", "hybrid", "bicubic", "hybrid_bicubic"};
    for (int i = 0; i < 4; ++i) {
        if (EqualsIgnoringAsciiCase(text, kNames[i]))
            return i;
    }
    return -1;
}

// 0 and 1 are accepted here as numbers; CliMain turns them down with its own lower limit, in the
// same test that catches -1.
int ParseScaleFactor(const std::string &text) {
    int32_t factor = 0;
    if (!ReadInt32(text, factor) || factor < 0 || factor > 5)
        return -1;
    return factor;
}

bool ParseIntOption(const std::string &text, int32_t &value) {
    return ReadInt32(text, value);
}

uint32_t *ReadPngRgba(const std::string &path, FileBytes &original, int &width, int &height,
                      int scaleFactor) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;

    // Decoding from memory, so that the backup is made of the very bytes that were scaled.
    std::string reason;
    // `original` keeps these bytes after the return, since WritePngRgba later needs them and their
    // mode for the backup.
    const FileBytes::Result read = original.Read(path, reason);
    if (read == FileBytes::Result::Refused) {
        fprintf(stderr, "Could not read png: %s\n", reason.c_str());
        return nullptr;
    }
    // A file that cannot be opened is handed to libpng as none, which then names the failure.
    const bool begun =
        read == FileBytes::Result::Ok
            ? png_image_begin_read_from_memory(&image, original.data(), original.size())
            : png_image_begin_read_from_stdio(&image, nullptr);
    if (!begun) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;

    // Anything below 2 counts as 1, which also keeps the division below from dividing by zero.
    const uint64_t factor = scaleFactor > 1 ? static_cast<uint64_t>(scaleFactor) : 1;
    // The limit is divided instead of the count multiplied, as words times the squared factor
    // could exceed 64 bits. At factor 3 the limit is 2147483647 / 9 = 238609294 words, so a 16384
    // x 16384 image (268435456) is refused, while at factor 2 the limit is 536870911 and it
    // passes.
    const uint64_t words = static_cast<uint64_t>(image.width) * image.height;
    // Both sides are below 2^31, so these products cannot wrap. The row check keeps the byte
    // strides of the reader and the writer within png_int_32.
    if (words > kMaxScalerWords / (factor * factor) ||
        image.width * factor * 4 > kMaxScalerWords) {
        fprintf(stderr, "Could not read png: %u x %u pixels are too many to scale by %d\n",
                image.width, image.height, static_cast<int>(factor));
        png_image_free(&image);
        return nullptr;
    }
    // The nothrow form gives null instead of an exception, so a lack of memory ends in a message
    // like the other failures.
    uint32_t *buffer = new (std::nothrow) uint32_t[words];
    if (!buffer) {
        fprintf(stderr, "Could not read png: no memory for %u x %u pixels\n", image.width,
                image.height);
        png_image_free(&image);
        return nullptr;
    }
    // libpng counts a stride in components, which are single bytes in this format, hence four per
    // pixel. A positive stride stores the top row first.
    const png_int_32 rowStride = static_cast<png_int_32>(image.width * 4);
    if (!png_image_finish_read(&image, nullptr, buffer, rowStride, nullptr)) {
        fprintf(stderr, "Could not read png: %s\n", image.message);
        delete[] buffer;
        png_image_free(&image);
        return nullptr;
    }
    png_image_free(&image);
    // Assigned only on success. png_image_free releases the decoder's state but leaves the size
    // fields readable.
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return buffer;
}

bool WritePngRgba(const std::string &path, const FileBytes &original, const uint32_t *pixels,
                  int width, int height, int stride) {
    png_image image;
    // libpng's simplified API requires a zeroed structure with the version filled in before any
    // call.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGBA;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    const bool written = WritePngWithBackup(image, path, original, pixels,
                                            static_cast<png_int_32>(stride) * 4);
    png_image_free(&image);
    // libpng sets 2 or more for an error and 1 for a mere warning, which does not fail the write.
    // When the backup or the rename fails, no libpng error is set and `written` carries the
    // result.
    if (image.warning_or_error >= 2) {
        fprintf(stderr, "Could not write png: %s\n", image.message);
        return false;
    }
    return written;
}

bool WritePngWithBackup(png_image &image, const std::string &path, const FileBytes &original,
                        const void *pixels, png_int_32 rowStrideBytes) {
    // The backup is finished before the image's own name is touched; if it fails, the old image is
    // still in place. A backup from an earlier run is replaced.
    if (!ReplaceFileWith(path + "~", original.data(), original.size(), original.mode(),
                         LinkAtTarget::Replace)) {
        fputs("Unable to backup old file.\n", stderr);
        return false;
    }
    // Takes over the permission bits of the file that was read. On each early return below, the
    // destructor removes the temporary file.
    ReplacementFile file(path, original.mode());
    if (!file.stream()) {
        fputs("Unable to open texture file for writing.\n", stderr);
        return false;
    }
    if (!png_image_write_to_stdio(&image, file.stream(), 0, pixels, rowStrideBytes, nullptr)) {
        fputs("Texture PNG encode failed.\n", stderr);
        return false;
    }
    // Buffered bytes may reach the disk only when the stream is closed, so a full disk can show up
    // here after a successful encode.
    if (!file.Commit()) {
        fputs("Texture file write failed.\n", stderr);
        return false;
    }
    return true;
}

int CliMain(int argc, const char16_t *const *argv) {
    // Set on every call, so that nothing carries over from an earlier one in the same process.
    g_Config.iTexScalingType = 1;
    g_Config.bTexDeposterize = true;
    int scaleFactor = kDefaultScaleFactor;
    int32_t cropWidth = -1;
    int32_t cropHeight = -1;
    std::vector<std::string> paths;

    for (int i = 1; i < argc; ++i) {
        const std::u16string arg = argv[i];
        const OptionForm *form = nullptr;
        std::string value;
        for (const OptionForm &option : kOptions) {
            const std::u16string name = option.name;
            if (arg == name) {
                form = &option;
                // The value is the next argument whatever it looks like; none left reads as
                // an empty, bad value.
                if (option.takesValue && i + 1 < argc)
                    value = WideToUtf8(argv[++i]);
                break;
            }
            if (option.takesValue && StartsWith(arg, name + u"=")) {
                form = &option;
                // The extra 1 skips the equals sign: "--scale=4" leaves "4", and "--scale=" leaves
                // an empty value, which the parser refuses.
                value = WideToUtf8(arg.substr(name.size() + 1));
                break;
            }
        }
        // Whatever matches no option is taken as a path, a misspelt option included.
        if (!form) {
            paths.push_back(WideToUtf8(arg));
            continue;
        }
        switch (form->id) {
        case OptionId::Type:
            g_Config.iTexScalingType = ParseScalingTypeName(value);
            if (g_Config.iTexScalingType == -1) {
                fprintf(stderr,
                        "Unexpected --type value: %s (xbrz, hybrid, bicubic, hybrid_bicubic)\n",
                        value.c_str());
                return 1;
            }
            break;
        case OptionId::NoDeposterize:
            g_Config.bTexDeposterize = false;
            break;
        case OptionId::Scale:
            scaleFactor = ParseScaleFactor(value);
            // Catches both -1 for unreadable text and the factors 0 and 1.
            if (scaleFactor < kSmallestScaleFactor) {
                fprintf(stderr, "Unexpected --scaling value: %s\n", value.c_str());
                return 1;
            }
            break;
        case OptionId::Width:
            if (!ParseCropSide(value, cropWidth)) {
                fprintf(stderr, "Unexpected --width value: %s\n", value.c_str());
                return 1;
            }
            break;
        case OptionId::Height:
            if (!ParseCropSide(value, cropHeight)) {
                fprintf(stderr, "Unexpected --height value: %s\n", value.c_str());
                return 1;
            }
            break;
        }
    }

    // Checked after the loop, so a bad option value is reported in preference to the usage text.
    if (paths.empty()) {
        const std::string program = argc > 0 ? WideToUtf8(argv[0]) : std::string();
        fprintf(stderr,
                "Usage: %s [--type hybrid] [--no-deposterize] [--scale 3] [--width 30] "
                "[--height 60] filename.png...\n",
                program.c_str());
        return 1;
    }

    for (const std::string &path : paths) {
        int width = 0;
        int height = 0;
        FileBytes original;
        std::unique_ptr<uint32_t[]> input(
            ReadPngRgba(path, original, width, height, scaleFactor));
        if (!input)
            return 1;
        TextureScalerGL scaler;
        // A separate pointer, so that `input` still owns and frees the decoded buffer whatever
        // Upscale does with its argument.
        uint32_t *pixels = input.get();
        uint32_t format = kFormat8888;
        // A flat image comes back unchanged and is written back as it is; any other refusal
        // (no memory for the scaler's buffers) must not pass for success.
        if (!scaler.Upscale(pixels, format, width, height, scaleFactor) &&
            !std::all_of(pixels, pixels + static_cast<size_t>(width) * height,
                         [first = pixels[0]](uint32_t p) { return p == first; })) {
            fprintf(stderr, "Could not scale png.\n");
            return 1;
        }
        // Taken after scaling but before cropping: an image scaled to 300 and cropped to 90 pixels
        // still has its rows 300 pixels apart.
        const int stride = width;
        ApplyCrop(cropWidth, scaleFactor, width, "Warning: --width greater than png, ignoring.\n");
        ApplyCrop(cropHeight, scaleFactor, height,
                  "Warning: --height greater than png, ignoring.\n");
        if (!WritePngRgba(path, original, pixels, width, height, stride))
            return 1;
    }
    return 0;
}
