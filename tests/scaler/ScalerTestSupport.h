#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Config.h"
#include "scaler/TextureScalerGL.h"
#include "tests/support/TestSupport.h"

using test_support::Alerts;
using test_support::LogCapture;

// Opens the protected passes and buffers to the tests.
class ExposedScaler : public TextureScalerGL {
public:
    using TextureScaler::ApplyDeposterize;
    using TextureScaler::RunBicubicBSplinePass;
    using TextureScaler::RunBicubicMitchellPass;
    using TextureScaler::RunBilinearPass;
    using TextureScaler::RunHybridPass;
    using TextureScaler::RunXbrzPass;
    using TextureScaler::bufDeposter;
    using TextureScaler::bufInput;
    using TextureScaler::bufOutput;

    void Expand(uint32_t format, const uint32_t *source, uint32_t *&destination, int width, int height) {
        ExpandTo8888(format, source, destination, width, height);
    }
    int Size(uint32_t format) { return PixelSize(format); }
    uint32_t FullFormat() { return FullColorFormat(); }
};

// Sets the scaling settings for one test and puts the old ones back.
class ScopedScalingSettings {
public:
    ScopedScalingSettings(int type, bool deposterize)
        : type_(g_Config.iTexScalingType), deposterize_(g_Config.bTexDeposterize) {
        g_Config.iTexScalingType = type;
        g_Config.bTexDeposterize = deposterize;
    }
    ~ScopedScalingSettings() {
        g_Config.iTexScalingType = type_;
        g_Config.bTexDeposterize = deposterize_;
    }

private:
    int type_;
    bool deposterize_;
};

// FNV-1a over the little-endian bytes of the words.
uint64_t HashWords(const uint32_t *words, size_t count);
inline uint64_t HashWords(const std::vector<uint32_t> &words) {
    return HashWords(words.data(), words.size());
}

// Decodes a texture of TEXTURES_DIR to 8888 words (bytes R, G, B, A); empty when it fails.
std::vector<uint32_t> LoadTexture(const std::string &name, int &width, int &height);

using Range = std::function<void(int, int)>;
// Runs fn over [0, n) cut at the given points, the last piece first, so that a range that
// depended on another range's output would see stale data.
void RunPieces(const Range &fn, int n, const std::vector<int> &cuts);

// The splits every range test tries: whole, every row alone, and uneven pieces.
std::vector<std::vector<int>> SplitsFor(int n);

// Pixel word from channel bytes.
constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// The 5 x 3 pseudo-random texture that the independent reference outputs below were made from.
extern const uint32_t kNoiseTexture[15];
constexpr int kNoiseWidth = 5;
constexpr int kNoiseHeight = 3;
