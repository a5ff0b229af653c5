/*
 * Gives the scaler tests a shared pool with several workers, PNG textures, word hashes and row
 * splits. The pool is set up once before the tests; the helpers keep no state between calls.
 */
#include "tests/scaler/ScalerTestSupport.h"

#include <png.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "framework/thread/threadpool.h"

namespace {

// The passes must give the same bytes however the pool cuts their rows, so the shared pool of
// this program runs with several workers.
class ParallelPoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_Config.iNumWorkerThreads = 4;
        EnsureSharedPool();
    }
};

// Registered during static initialisation, so it is in place before the tests run; googletest owns
// and deletes the object.
const ::testing::Environment *const g_poolEnvironment =
    ::testing::AddGlobalTestEnvironment(new ParallelPoolEnvironment);

}  // namespace

const uint32_t kNoiseTexture[15] = {
    0xF158B098, 0xF2A2F203, 0x4DBD0946, 0x4618D821, 0xEE42E1B3, 0xAF9D1FAC, 0x88DE179C, 0x7958E361,
    0x928B303D, 0xDE0B5224, 0xCDDAB4C7, 0x6F72E8B8, 0x458A2986, 0x63E02753, 0x62534EFB,
};

uint64_t HashWords(const uint32_t *words, size_t count) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            hash ^= (words[i] >> (8 * b)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

// Width and height are written only on success.
std::vector<uint32_t> LoadTexture(const std::string &name, int &width, int &height) {
    std::string path = std::string(TEXTURES_DIR) + "/" + name;
    png_image image;
    // libpng's simplified API needs the structure zeroed, with the version set, before the first
    // call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return pixels;
}

// Cuts that repeat, go backwards or fall outside 1 to n - 1 are dropped.
void RunPieces(const Range &fn, int n, const std::vector<int> &cuts) {
    std::vector<int> bounds{0};
    for (int cut : cuts)
        if (cut > bounds.back() && cut < n)
            bounds.push_back(cut);
    bounds.push_back(n);
    for (size_t i = bounds.size() - 1; i > 0; --i)
        fn(bounds[i - 1], bounds[i]);
}

// For n = 5 the uneven splits are {1, 2, 4} and {1, 3}. Small n gives repeated cuts, which
// RunPieces skips.
std::vector<std::vector<int>> SplitsFor(int n) {
    std::vector<int> everyRow;
    for (int i = 1; i < n; ++i)
        everyRow.push_back(i);
    return {{}, everyRow, {1, n / 2, n - 1}, {n / 3, n / 3 + 2}};
}
