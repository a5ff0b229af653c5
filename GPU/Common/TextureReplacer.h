#pragma once

// Replacement textures: PNG files in a pack folder shown instead of game textures, and decoded
// game textures written out as PNG so that packs can be made for them.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "GPU/Common/TextureDecoder.h"
#include "common/PageBuffer32.h"

struct ReplacementKey {
    uint64_t cachekey;
    uint32_t hash;

    bool operator==(const ReplacementKey &other) const {
        return cachekey == other.cachekey && hash == other.hash;
    }
};

struct ReplacementKeyHash {
    size_t operator()(const ReplacementKey &k) const {
        // The cache key's high half is the address, its low half the size: mix both with the hash.
        uint64_t x = k.cachekey ^ (uint64_t(k.hash) * 0x9E3779B97F4A7C15ull);
        x ^= x >> 29;
        return size_t(x * 0xBF58476D1CE4E5B9ull);
    }
};

struct ReplacementLevel {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 3;  // always 8-bit RGBA
    std::string file;
};

// Pixel formats of decoded data handed to SaveDecodedTexture.
enum ReplacedPixelFormat : int32_t {
    kReplacedPsp565 = 0,
    kReplacedPsp5551 = 1,
    kReplacedPsp4444 = 2,
    kReplacedRgba8888 = 3,
    kReplacedGl565 = 4,
    kReplacedGl5551 = 5,
    kReplacedGl4444 = 6,
    kReplacedBgra8888 = 7,
};

struct ReplacementImage {
    std::vector<ReplacementLevel> levels;  // level order, at most 64; empty = no replacement
    AlphaClass alphaClass = AlphaClass::Partial;

    // Decodes the level as 8-bit RGBA into out, whose rows are pitch bytes apart; the caller's
    // buffer holds levels[level].height rows. False (logged) when the file cannot be read, its size
    // does not fit the level or the pitch, or the decode fails; out may then be partly written.
    bool LoadLevel(int level, uint8_t *out, int pitch);
};

struct ReplacementSaveInfo {
    uint64_t cachekey;
    uint32_t hash;
    uint32_t address;
    bool isVideo;
    int32_t scaleFactor;  // the decoded data is this many times the GE size
    int32_t format;       // ReplacedPixelFormat
};

struct ReplacementHashRange {
    int32_t width;
    int32_t height;
};

class TextureReplacer {
public:
    // The pack folder's index of aliases and hash ranges; this code does not read it.
    static constexpr const char *kIniFileName = "textures.ini";
    static constexpr int kMaxLevels = 64;

    uint32_t HashTextureData(uint32_t addr, int bufw, int w, int h, int fmt, uint16_t maxSeenV);
    ReplacementImage &LookupReplacement(uint64_t cachekey, uint32_t hash, int w, int h);
    void SaveDecodedTexture(const ReplacementSaveInfo &info, const void *data, int pitch, int level,
                            int w, int h);

    static std::string HashFileName(uint64_t cachekey, uint32_t hash, int level);
    // Empty when an alias is refused: it must be relative and must not climb with "..".
    std::string ResolveLevelFileName(uint64_t cachekey, uint32_t hash, int level) const;
    void ProbeLevels(std::vector<ReplacementLevel> &levels, uint64_t cachekey, uint32_t hash, int w,
                     int h);

    PageBuffer32 saveBuffer;
    bool enabled = false;
    bool allowVideo = false;
    std::string basePath;  // ends in '/'
    int32_t hashKind = 0;  // 0 = FastTextureHash; no other kind exists
    std::map<std::string, std::string> aliases;
    std::unordered_map<uint64_t, ReplacementHashRange> hashRanges;
    ReplacementImage none;
    std::unordered_map<ReplacementKey, ReplacementImage, ReplacementKeyHash> cache;
    std::unordered_map<ReplacementKey, ReplacementLevel, ReplacementKeyHash> savedCache;

private:
    // True when the existing path resolves (links followed) to somewhere inside basePath, or
    // to basePath itself when orBasePath is set.
    bool InsideBasePath(const std::string &path, bool orBasePath) const;
};
