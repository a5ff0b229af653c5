/*
 * Helpers for exercising the xBRZ scaler: they obtain an image, scale it in one pass or in row
 * ranges, and reduce the resulting pixels to a hash. Textures come from running ImageMagick
 * through the shell, so a failed command or odd output yields an empty optional instead of an
 * image. The generator gives repeatable words from a seed.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scaler/xbrz/xbrz.h"
#include "tests/support/TestSupport.h"

namespace xbrz_test {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // bytes R, G, B, A in memory
};

// Scales every row range in turn into one target of the full size.
inline std::vector<uint32_t> Scale(const Image& img, size_t factor, xbrz::ColorFormat format,
                                   const std::vector<std::pair<int, int>>& ranges,
                                   const xbrz::ScalerCfg& cfg = xbrz::ScalerCfg()) {
    // Both dimensions grow by factor, so a 3x2 image at factor 2 needs 6 * 2 * 2 = 24 words. They
    // start at zero.
    std::vector<uint32_t> out(img.pixels.size() * factor * factor);
    for (auto [first, last] : ranges)
        xbrz::ScaleRows(factor, img.pixels.data(), out.data(), img.width, img.height, format, cfg, first, last);
    return out;
}

inline std::vector<uint32_t> Scale(const Image& img, size_t factor, xbrz::ColorFormat format,
                                   const xbrz::ScalerCfg& cfg = xbrz::ScalerCfg()) {
    return Scale(img, factor, format, {{0, img.height}}, cfg);
}

// FNV-1a over the bytes as they lie in memory, so the hash depends on word order and on the
// machine's byte order.
inline uint64_t Fnv1a(const std::vector<uint32_t>& words) {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    for (size_t i = 0; i < words.size() * sizeof(uint32_t); ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// Deterministic pseudo-random words.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        // The high half is returned because the low bits of a generator modulo 2^64 have short
        // periods; the lowest one merely alternates.
        return uint32_t(state_ >> 32);
    }

private:
    uint64_t state_;
};

// True when the command exits with 0; its standard output goes to output.
inline bool RunCommand(const std::string& command, std::string* output = nullptr) {
    int exitCode = -1;
    std::string text = test_support::RunShell(command, &exitCode);
    if (output)
        *output = std::move(text);
    return exitCode == 0;
}

inline bool ImageMagickAvailable() {
    // The static initializer runs the command once per process, and later calls reuse the answer.
    static const bool available = [] {
        std::string version;
        // Exit code 0 alone is not enough, since another program may be named convert.
        return RunCommand("convert -version 2>/dev/null", &version) && version.find("ImageMagick") != std::string::npos;
    }();
    return available;
}

// Decodes a PNG of TEXTURES_DIR to 8-bit RGBA with ImageMagick.
inline std::optional<Image> LoadTexture(const std::string& name) {
    const std::string path = test_support::ShellQuote(std::string(TEXTURES_DIR) + "/" + name);
    std::string size;
    if (!RunCommand("identify -format '%w %h' " + path + " 2>/dev/null", &size))
        return std::nullopt;
    Image img;
    if (std::sscanf(size.c_str(), "%d %d", &img.width, &img.height) != 2 || img.width <= 0 || img.height <= 0)
        return std::nullopt;
    std::string raw;
    if (!RunCommand("convert " + path + " -depth 8 rgba:- 2>/dev/null", &raw))
        return std::nullopt;
    // Raw RGBA has no header, so 16x16 must give exactly 1024 bytes; this also keeps the loop
    // below within raw.
    if (raw.size() != size_t(img.width) * size_t(img.height) * 4)
        return std::nullopt;
    img.pixels.resize(size_t(img.width) * size_t(img.height));
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + 4 * i;
        // Red goes into the lowest byte, which gives R, G, B, A order in memory on little-endian
        // machines.
        img.pixels[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    return img;
}

}  // namespace xbrz_test
