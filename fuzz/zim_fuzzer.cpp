// libFuzzer entry point for the ZIM reader: any bytes, parsed as a whole file held in memory.
// fuzz-sources: framework/image/zim_load.cpp common/*.cpp framework/file/*.cpp framework/util/*.cpp
// fuzz-sources: framework/base/timeutil.cpp platform/*.cpp
// fuzz-libs: -lz -lpthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/image/zim_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int widths[kZimMaxLevels];
    int heights[kZimMaxLevels];
    int flags = 0;
    uint8_t *levels[kZimMaxLevels];
    // The dialog atlas's caller has room for twelve levels.
    const int count = ParseZimImage(data, size, widths, heights, &flags, levels, 12);
    if (count > 0) {
        // Every level must lie inside the one block, in order, ending where the data ends.
        if (count > 12 || levels[0] == nullptr)
            __builtin_trap();
        for (int i = 1; i < count; i++) {
            if (levels[i] < levels[i - 1] || widths[i] != widths[i - 1] / 2 || heights[i] != heights[i - 1] / 2)
                __builtin_trap();
        }
        // Reading where the last level starts lets the sanitizer see a block too short for the chain.
        volatile uint8_t last = levels[count - 1][0];
        (void)last;
        free(levels[0]);
    }
    return 0;
}
