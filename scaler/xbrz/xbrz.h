#pragma once

#include <cstddef>
#include <cstdint>

namespace xbrz {

enum class ColorFormat { RGB = 0, ARGB = 1 };

struct ScalerCfg {
    double luminanceWeight = 1.0;
    double equalColorTolerance = 30.0;
    double dominantDirectionThreshold = 3.6;
    double steepDirectionThreshold = 2.2;
    double reservedParameter = 0.0;
};

// Enlarges the source rows [yFirst, yLast) by factor (2..6) into trg, which holds
// (srcWidth * factor) x (srcHeight * factor) pixels. Any split of [0, srcHeight) into
// row ranges yields the same bytes as one call over all rows.
void ScaleRows(size_t factor, const uint32_t* src, uint32_t* trg, int srcWidth, int srcHeight, ColorFormat colFmt, const ScalerCfg& cfg, int yFirst, int yLast);

}  // namespace xbrz
