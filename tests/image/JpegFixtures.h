#pragma once

// Shared by the JPEG tests: generated and real test pictures, the libjpeg-turbo command-line
// tools as an oracle (cjpeg, djpeg, jpegtran from libjpeg-turbo-progs), PNM reading, segment
// surgery on real files, and a decoding run that reports the status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "framework/image/jpeg_decoder.h"
#include "tests/support/TestSupport.h"

namespace jpeg_test {

using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string pixels;  // rows top to bottom, no gaps

    bool operator==(const Image &other) const = default;
};

inline std::string Pnm(const Image &image) {
    return std::string(image.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(image.width) +
           " " + std::to_string(image.height) + "\n255\n" + image.pixels;
}

// Binary PGM or PPM with maxval 255, as djpeg writes them.
inline Image ParsePnm(const std::string &bytes) {
    Image image;
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
        return image;
    size_t at = 2;
    int fields[3] = {0, 0, 0};
    for (int &field : fields) {
        while (at < bytes.size() && isspace(static_cast<unsigned char>(bytes[at])))
            ++at;
        while (at < bytes.size() && isdigit(static_cast<unsigned char>(bytes[at])))
            field = field * 10 + (bytes[at++] - '0');
    }
    ++at;  // the single white-space byte before the samples
    image.channels = bytes[1] == '5' ? 1 : 3;
    image.width = fields[0];
    image.height = fields[1];
    const size_t size = size_t(image.width) * image.height * image.channels;
    if (fields[2] != 255 || at + size != bytes.size())
        return Image{};
    image.pixels = bytes.substr(at);
    return image;
}

// A photo-like picture from a fixed seed: smooth gradients and waves with some noise and a few
// hard edges, so that every frequency band gets coefficients.
inline Image MakePicture(int width, int height, int channels, unsigned seed) {
    Image image{width, height, channels, std::string(size_t(width) * height * channels, '\0')};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double phase[3], freq[3];
    for (int c = 0; c < 3; ++c) {
        phase[c] = unit(random) * 6.28;
        freq[c] = 0.02 + unit(random) * 0.2;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                double v = 128 + 70 * std::sin(x * freq[c] + phase[c]) * std::cos(y * freq[(c + 1) % 3]);
                v += 40.0 * (x + y) / (width + height) - 20;
                if (((x / 13) + (y / 11)) % 5 == 0)
                    v += 50;  // hard edges
                v += (unit(random) - 0.5) * 24;
                image.pixels[(size_t(y) * width + x) * channels + c] =
                    static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v));
            }
        }
    }
    return image;
}

// One of the sample textures as PPM (alpha flattened onto grey) or PGM, through ImageMagick.
inline Image LoadTexture(const std::string &name, int channels) {
    int code = -1;
    const std::string out = RunShell("/usr/bin/convert " + ShellQuote(std::string(TEXTURES_DIR) + "/" + name) +
                                         " -background gray50 -flatten " +
                                         (channels == 1 ? "-colorspace Gray pgm:-" : "ppm:-"),
                                     &code);
    EXPECT_EQ(code, 0) << name;
    return ParsePnm(out);
}

// Runs `command` with $IN set to a file holding `input`; returns its standard output.
inline std::string RunTool(const std::string &command, const std::string &input) {
    TempDir dir;
    EXPECT_TRUE(dir.ok());
    const std::string path = dir.Write("in", input);
    int code = -1;
    std::string out = RunShell("IN=" + ShellQuote(path) + "; " + command + " 2>/dev/null", &code);
    EXPECT_EQ(code, 0) << command;
    return out;
}

inline std::string Cjpeg(const std::string &args, const Image &image) {
    return RunTool("cjpeg " + args + " \"$IN\"", Pnm(image));
}

// jpegtran with a scan script given as text.
inline std::string JpegtranScans(const std::string &args, const std::string &script,
                                 const std::string &jpeg) {
    TempDir dir;
    EXPECT_TRUE(dir.ok());
    const std::string scripts = dir.Write("scans.txt", script);
    return RunTool("jpegtran " + args + " -scans " + ShellQuote(scripts) + " \"$IN\"", jpeg);
}

inline Image Djpeg(const std::string &args, const std::string &jpeg) {
    return ParsePnm(RunTool("djpeg -pnm " + args + " \"$IN\"", jpeg));
}

inline Image Transposed(const Image &image) {
    Image out{image.height, image.width, image.channels, image.pixels};
    const int n = image.channels;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < n; ++c)
                out.pixels[(size_t(x) * out.width + y) * n + c] =
                    image.pixels[(size_t(y) * image.width + x) * n + c];
    return out;
}

inline Image Decode(const std::string &jpeg, int wanted, int *fileComponents = nullptr) {
    int width = -1, height = -1, components = -1;
    uint8_t *pixels = DecodeJpegFromMemory(reinterpret_cast<const uint8_t *>(jpeg.data()),
                                           static_cast<int32_t>(jpeg.size()), &width, &height,
                                           &components, wanted);
    if (fileComponents)
        *fileComponents = components;
    if (!pixels)
        return Image{};
    Image image{width, height, wanted,
                std::string(reinterpret_cast<char *>(pixels), size_t(width) * height * wanted)};
    free(pixels);
    return image;
}

// Runs a whole decoding through the state and returns its status (0 when every line came out).
inline int32_t DecodeStatus(const std::string &jpeg, int outputBytesPerPixel = 4) {
    JpegMemorySource source(reinterpret_cast<const uint8_t *>(jpeg.data()),
                            static_cast<uint32_t>(jpeg.size()));
    JpegDecodeState state(&source, outputBytesPerPixel);
    if (state.status() != kJpegOk)
        return state.status();
    if (state.BeginDecoding() != 0)
        return state.status();
    const uint8_t *line;
    uint32_t length;
    int result;
    while ((result = state.DecodeNextLine(&line, &length)) == 0) {
    }
    return result == 1 ? kJpegOk : state.status();
}

// Peak signal-to-noise ratio in dB over all samples.
inline double Psnr(const Image &a, const Image &b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        const double d = static_cast<uint8_t>(a.pixels[i]) - static_cast<uint8_t>(b.pixels[i]);
        sum += d * d;
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * a.pixels.size() / sum);
}

inline int MaxDifference(const Image &a, const Image &b) {
    int most = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
        most = std::max(most, std::abs(static_cast<uint8_t>(a.pixels[i]) -
                                       static_cast<uint8_t>(b.pixels[i])));
    return most;
}

// Segment surgery on real files. A segment is its marker and everything up to the next marker;
// a scan's segment holds its entropy-coded data too.
struct Segment {
    size_t offset;  // of the FF
    size_t size;    // to the next marker
    int marker;
};

inline std::vector<Segment> Segments(const std::string &jpeg) {
    std::vector<Segment> segments;
    auto at = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
    size_t i = 0;
    while (i + 1 < jpeg.size()) {
        const int marker = at(i + 1);
        size_t next = i + 2;
        if (marker != 0xD8 && marker != 0xD9 && !(marker >= 0xD0 && marker <= 0xD7) &&
            next + 1 < jpeg.size())
            next += (size_t(at(next)) << 8 | at(next + 1));
        if (marker == 0xDA || (marker >= 0xD0 && marker <= 0xD7)) {
            while (next + 1 < jpeg.size() &&
                   !(at(next) == 0xFF && at(next + 1) != 0 && !(at(next + 1) >= 0xD0 && at(next + 1) <= 0xD7)))
                ++next;
        }
        if (next > jpeg.size())
            next = jpeg.size();
        segments.push_back({i, next - i, marker});
        i = next;
    }
    return segments;
}

// Offset of the nth segment with the marker, or npos.
inline size_t FindSegment(const std::string &jpeg, int marker, int nth = 0) {
    for (const Segment &segment : Segments(jpeg)) {
        if (segment.marker == marker && nth-- == 0)
            return segment.offset;
    }
    return std::string::npos;
}

// Offset of the first FF followed by the marker byte anywhere, entropy-coded data included (where
// an FF that is no marker is always followed by 00).
inline size_t FindMarker(const std::string &jpeg, int marker) {
    return jpeg.find(std::string("\xFF") + static_cast<char>(marker));
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values)
        bytes += static_cast<char>(v);
    return bytes;
}

// A whole segment with its length field.
inline std::string MakeSegment(int marker, const std::string &body) {
    const size_t length = body.size() + 2;
    return Bytes({0xFF, marker, int(length >> 8), int(length & 0xFF)}) + body;
}

}  // namespace jpeg_test
