#pragma once

#include <cstdint>

#include "common/PageBuffer32.h"

// Enlarges one texture by an integer factor with the method of TexScalingType
// (0 xBRZ, 1 hybrid, 2 bicubic, 3 hybrid with bicubic), optionally deposterizing first.
class TextureScaler {
public:
    TextureScaler();
    ~TextureScaler();  // not virtual: nothing is deleted through this base

    TextureScaler(const TextureScaler &) = delete;
    TextureScaler &operator=(const TextureScaler &) = delete;

    // On success data points at this scaler's own 8888 output (valid until the next call or
    // destruction), format is FullColorFormat() and width/height are multiplied by factor.
    // False, with nothing changed, for a flat or empty texture and for anything refused
    // (unknown format or scaling type, factor the method does not take, too large, no memory).
    bool Upscale(uint32_t *&data, uint32_t &format, int &width, int &height, int factor);
    // Like Upscale, but a flat texture is handed back enlarged and filled with its one colour.
    // A refused or empty texture is left unchanged.
    void UpscaleOrFill(uint32_t *&data, uint32_t &format, int &width, int &height, int factor);

protected:
    virtual void ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination,
                              int width, int height) = 0;
    virtual int PixelSize(uint32_t format) = 0;
    virtual uint32_t FullColorFormat() = 0;
    virtual bool IsSupportedFormat(uint32_t format) = 0;

    // Passes on 8888 words. Each returns false, writing nothing, when a buffer it needs cannot
    // be allocated; the scaling passes also write nothing for a factor they do not take.
    bool ApplyDeposterize(const uint32_t *source, uint32_t *destination, int width, int height);
    bool RunXbrzPass(int factor, const uint32_t *source, uint32_t *destination, int width, int height);
    bool RunHybridPass(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                       bool bicubic);
    bool RunBilinearPass(int factor, const uint32_t *source, uint32_t *destination, int width, int height);
    bool RunBicubicBSplinePass(int factor, const uint32_t *source, uint32_t *destination, int width,
                               int height);
    bool RunBicubicMitchellPass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                int height);

    // Factors each scaling type takes.
    static bool FactorSupported(int scalingType, int factor);

    PageBuffer32 bufInput;
    PageBuffer32 bufDeposter;
    PageBuffer32 bufOutput;
    PageBuffer32 bufTmp1;
    PageBuffer32 bufTmp2;
    PageBuffer32 bufTmp3;

private:
    enum class Outcome { Scaled, Flat, Refused };
    Outcome TryUpscale(uint32_t *&data, uint32_t &format, int &width, int &height, int factor);
    bool IsFlat(const uint32_t *data, uint32_t format, int width, int height);
};
