/*
 * Finds PNG files in the pack folder that stand in for game textures, and writes decoded textures
 * out as PNG under "new/". A texture's cache key and data hash together name its files, so
 * HashTextureData must supply the hash before LookupReplacement or SaveDecodedTexture is called. A
 * lookup probes the folder for sizes only and keeps the result in cache; pixels are read when
 * LoadLevel is called on the returned image. An entry in hashRanges overrides a texture's size,
 * and hashing, probing and saving must all look it up by the same address and GE size. Probing and
 * saving compare link-resolved paths with basePath before opening a file.
 */
#include "GPU/Common/TextureReplacer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Core/MemMap.h"
#include "common/ColorConv.h"
#include "common/Config.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

// Assertion locations are part of the log format people grep for; keep them stable.
constexpr const char *kLogSource = "TextureReplacer";
constexpr int kHashNotEnabledLine = 160;
constexpr int kSaveNotEnabledLine = 407;
constexpr int kInvalidLevelLine = 520;
constexpr int kInvalidOutLine = 521;

// Textures from this window (the upper VRAM mirrors through kernel RAM) are never saved.
constexpr uint32_t kNoSaveFirst = 0x05000001;
constexpr uint32_t kNoSaveLast = 0x087FFFFF;

// Packs the key of hashRanges: address in the high word, width in bits 16 to 31, height in the low
// 16 bits. 512x512 gives the low word 0x02000200. A height of 65536 or more would spill into the
// width bits.
uint64_t RangeKey(uint32_t addressHigh, int w, int h) {
    return (uint64_t(addressHigh) << 32) | ((uint32_t(w) << 16) | uint32_t(h));
}

// Aliases come from a pack someone else made: only names below the pack folder are taken.
bool IsSafeAlias(const std::string &alias) {
    if (!alias.empty() && alias[0] == '/')
        return false;
    // Goes by whole path components, so "a/../b" is refused while "a..b/c" passes. An empty alias
    // counts as one empty component and is accepted.
    size_t start = 0;
    while (start <= alias.size()) {
        size_t end = alias.find('/', start);
        if (end == std::string::npos)
            end = alias.size();
        if (alias.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// "a/b/c" gives "a/b", "/a" gives "/" and "a" gives ".". Repeated calls settle on "/" or ".",
// which is what ends the search for an existing folder in SaveDecodedTexture.
std::string ParentDir(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// libpng's simplified API needs a zeroed struct with its version set before any call. The null
// opaque pointer also lets png_image_free run on an image that was never begun.
png_image NewPngImage() {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    return image;
}

}  // namespace

// Hashes the bytes the texture's rows cover in guest memory. The result is 0 for another hash
// kind, an unknown format, an empty size or a range that leaves guest memory, so 0 does not
// identify a texture's contents.
uint32_t TextureReplacer::HashTextureData(uint32_t addr, int bufw, int w, int h, int fmt,
                                          uint16_t maxSeenV) {
    if (!enabled)
        ReportFailedAssertMsg(LogCategoryId::G3D, kLogSource, kHashNotEnabledLine, "Replacement not enabled");

    auto range = hashRanges.find(RangeKey(addr, w, h));
    if (range != hashRanges.end()) {
        w = range->second.width;
        h = range->second.height;
    } else if (h == 512 && maxSeenV > 0 && maxSeenV < 512) {
        // Tall textures are often drawn only partly; rows never sampled would tie the hash to
        // whatever memory follows.
        h = maxSeenV;
    }

    if (hashKind != 0)
        return 0;
    const int64_t bits = TextureFormatBitsPerTexel(fmt);
    if (bits == 0 || w <= 0 || h <= 0 || bufw < 0)
        return 0;

    // With no gap between rows the texture is hashed as one run of memory. A buffer narrower than
    // the texture lands here too: its rows overlap, and the run ends w texels after the start of
    // the last row.
    const bool contiguous = bufw <= w;
    const int64_t rowBytes = w * bits / 8;
    const int64_t stride = bufw * bits / 8;
    // The span ends with the last row's texels, not its padding. For 480x272 at 32 bits in a
    // 512-wide buffer it is 271 * 2048 + 1920 = 556928 bytes.
    const int64_t span = contiguous ? ((int64_t(h) - 1) * bufw + w) * bits >> 3
                                    : (int64_t(h) - 1) * stride + rowBytes;
    const uint8_t *src = GetPointer(addr);
    // Every byte hashed must be guest memory. Textures declared taller than the memory after
    // them are common, so running off the end hashes as 0 without a bad-access report.
    if (!src || span > int64_t(UINT32_MAX) || !IsValidGuestRange(addr, uint32_t(span)))
        return 0;
    if (contiguous)
        return FastTextureHash(src, size_t(span));
    // Padding between rows stays out of the hash, so changes there do not alter it. Multiplying by
    // 11 before each xor makes row order count and keeps two equal rows from cancelling out.
    uint32_t hash = 0;
    for (int y = 0; y < h; ++y)
        hash = (hash * 11) ^ FastTextureHash(src + y * stride, size_t(rowBytes));
    return hash;
}

// Returns the shared empty image when replacement is off, otherwise the cache entry, probing the
// folder on first use. The reference survives later insertions, because unordered_map does not
// move its elements when it grows.
ReplacementImage &TextureReplacer::LookupReplacement(uint64_t cachekey, uint32_t hash, int w, int h) {
    if (!enabled || !g_Config.bReplaceTextures)
        return none;
    const ReplacementKey key{cachekey, hash};
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    // Misses are cached too, so the folder is probed once per texture.
    ReplacementImage &image = cache[key];
    // Probing reads no pixels, so the alpha class stays Partial until LoadLevel decodes level 0.
    image.alphaClass = AlphaClass::Partial;
    ProbeLevels(image.levels, cachekey, hash, w, h);
    return image;
}

std::string TextureReplacer::HashFileName(uint64_t cachekey, uint32_t hash, int level) {
    // Exactly the longest name: 16 + 8 hex digits, an underscore, ten digits of level and the
    // terminator make 36.
    char name[36];
    if (level < 1)
        snprintf(name, sizeof(name), "%016llx%08x", (unsigned long long)cachekey, hash);
    else
        snprintf(name, sizeof(name), "%016llx%08x_%d", (unsigned long long)cachekey, hash, level);
    return name;
}

// An alias for the full name, which carries hash and level, wins over one for the 16 digits of the
// cache key. The latter answers for every hash and level of that key.
std::string TextureReplacer::ResolveLevelFileName(uint64_t cachekey, uint32_t hash, int level) const {
    const std::string name = HashFileName(cachekey, hash, level);
    auto alias = aliases.find(name);
    if (alias == aliases.end())
        alias = aliases.find(name.substr(0, 16));
    if (alias == aliases.end())
        return name + ".png";
    if (!IsSafeAlias(alias->second)) {
        WARN_LOG(G3D, "Texture replacement alias refused: %s -> %s", alias->first.c_str(),
                 alias->second.c_str());
        return "";
    }
    // An alias mapped to an empty string comes back as the empty name, which callers treat like a
    // refusal: nothing is probed or saved.
    return alias->second;
}

// Both paths are made canonical first, which fails for a path that does not exist; such a path
// counts as outside.
bool TextureReplacer::InsideBasePath(const std::string &path, bool orBasePath) const {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(basePath, ec);
    if (ec)
        return false;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec)
        return false;
    // Compares path components rather than characters, so a sibling folder "pack2" is not taken
    // for part of "pack". All of base must match, and something must follow it unless orBasePath
    // is set.
    auto [b, r] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return b == base.end() && (orBasePath || r != resolved.end());
}

// Collects the size of one PNG per level, stopping at the first name that is refused, does not
// exist or lies outside the pack. With an alias for the bare cache key each level resolves to the
// same file, and then kMaxLevels ends the loop.
void TextureReplacer::ProbeLevels(std::vector<ReplacementLevel> &levels, uint64_t cachekey,
                                  uint32_t hash, int w, int h) {
    int rangeW = w, rangeH = h;
    auto range = hashRanges.find(RangeKey(uint32_t(cachekey >> 32), w, h));
    if (range != hashRanges.end()) {
        rangeW = range->second.width;
        rangeH = range->second.height;
    }
    if (rangeW <= 0 || rangeH <= 0 || w <= 0 || h <= 0)
        return;

    for (int level = 0; level < kMaxLevels; ++level) {
        const std::string name = ResolveLevelFileName(cachekey, hash, level);
        if (name.empty())
            break;
        const std::string path = basePath + name;
        if (!File::PathExists(path))
            break;
        if (!InsideBasePath(path, false)) {
            ERROR_LOG(G3D, "Texture replacement outside the pack folder refused: %s", path.c_str());
            break;
        }
        FILE *f = File::OpenStdioFile(path, "rb");
        png_image png = NewPngImage();
        if (f && png_image_begin_read_from_stdio(&png, f)) {
            ReplacementLevel found;
            // The image covers only the hash range, so the level is scaled up to the full texture.
            // A 512-wide texture with a 480-wide range and a 960-wide PNG gives 512 * 960 / 480 =
            // 1024.
            found.width = int32_t(std::min<uint64_t>(uint64_t(w) * png.width / uint32_t(rangeW), INT32_MAX));
            found.height = int32_t(std::min<uint64_t>(uint64_t(h) * png.height / uint32_t(rangeH), INT32_MAX));
            found.format = kReplacedRgba8888;
            found.file = path;
            levels.push_back(std::move(found));
        } else {
            ERROR_LOG(G3D, "Could not load texture replacement info: %s - %s", path.c_str(),
                      f ? png.message : strerror(errno));
        }
        png_image_free(&png);
        if (f)
            fclose(f);
    }
}

// Opens the file again and decodes it straight into out. Only level 0 updates alphaClass, so that
// class describes the whole image once level 0 has been loaded.
bool ReplacementImage::LoadLevel(int level, uint8_t *out, int pitch) {
    if (level < 0 || size_t(level) >= levels.size()) {
        ReportFailedAssertMsg(LogCategoryId::G3D, kLogSource, kInvalidLevelLine, "Invalid miplevel");
        return false;
    }
    if (!out || pitch <= 0) {
        ReportFailedAssertMsg(LogCategoryId::G3D, kLogSource, kInvalidOutLine, "Invalid out/pitch");
        return false;
    }
    const ReplacementLevel &info = levels[level];
    NOTICE_LOG(Hle, "Loading replaced texture: %s", info.file.c_str());
    FILE *f = File::OpenStdioFile(info.file, "rb");
    if (!f) {
        ERROR_LOG(G3D, "Could not load texture replacement info: %s - %s", info.file.c_str(), strerror(errno));
        return false;
    }
    png_image png = NewPngImage();
    bool ok = false;
    if (!png_image_begin_read_from_stdio(&png, f)) {
        ERROR_LOG(G3D, "Could not load texture replacement info: %s - %s", info.file.c_str(), png.message);
    } else if (png.width > uint32_t(info.width) || png.height > uint32_t(info.height) ||
               uint64_t(png.width) * 4 > uint64_t(pitch)) {
        // The file changed since it was probed; decoding it would run past the caller's buffer.
        ERROR_LOG(G3D, "Could not load texture replacement: %s - %s", info.file.c_str(),
                  "image size does not fit the level");
    } else {
        // Must be read before format is overwritten below: requesting RGBA makes libpng fill in
        // opaque alpha, after which the file's own format is no longer known.
        const bool hasAlpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
        if (level == 0 && !hasAlpha)
            alphaClass = AlphaClass::Opaque;
        png.format = PNG_FORMAT_RGBA;
        if (!png_image_finish_read(&png, nullptr, out, pitch, nullptr)) {
            ERROR_LOG(G3D, "Could not load texture replacement: %s - %s", info.file.c_str(), png.message);
        } else {
            ok = true;
            if (level == 0 && hasAlpha)
                alphaClass = ScanAlpha8888(reinterpret_cast<const uint32_t *>(out), pitch / 4,
                                           int(png.width), int(png.height));
        }
    }
    png_image_free(&png);
    fclose(f);
    return ok;
}

// Writes the decoded level below "new/" unless saving is off, the texture is excluded or a file
// for it already exists. The pixels are brought to RGBA8888 first, and the image is cropped to the
// hash range.
void TextureReplacer::SaveDecodedTexture(const ReplacementSaveInfo &info, const void *data, int pitch,
                                         int level, int w, int h) {
    if (!enabled)
        ReportFailedAssertMsg(LogCategoryId::G3D, kLogSource, kSaveNotEnabledLine, "Replacement not enabled");
    if (!g_Config.bSaveNewTextures)
        return;
    if (info.address >= kNoSaveFirst && info.address <= kNoSaveLast)
        return;
    if (info.isVideo && !allowVideo)
        return;
    if (!data || pitch <= 0 || w <= 0 || h <= 0)
        return;

    const std::string name = ResolveLevelFileName(info.cachekey, info.hash, level);
    // A replacement already exists for it.
    if (name.empty() || File::PathExists(basePath + name))
        return;
    const std::string newPath = basePath + "new/" + name;
    const ReplacementKey key{info.cachekey, info.hash};
    // Skipped only when this key was saved earlier, its file is still there and the recorded size
    // covers this one in both directions. A larger decode of the same texture is written again.
    auto saved = savedCache.find(key);
    if (saved != savedCache.end() && File::PathExists(newPath) && saved->second.width >= w &&
        saved->second.height >= h)
        return;

    // Hash ranges are keyed by GE size while w and h are upscaled. At scale 2, data of 1024x1024
    // looks up 512x512, and a range of 480x272 crops the image to 960x544.
    const int scale = std::max(info.scaleFactor, 1);
    auto range = hashRanges.find(RangeKey(info.address, w / scale, h / scale));
    if (range != hashRanges.end()) {
        // Never more than the data handed in.
        w = std::min<int64_t>(w, int64_t(scale) * range->second.width);
        h = std::min<int64_t>(h, int64_t(scale) * range->second.height);
        if (w <= 0 || h <= 0)
            return;
    }

    const void *pixels = data;
    int64_t outPitch = pitch;
    const int64_t bytes = int64_t(pitch) * h;
    switch (info.format) {
    case kReplacedPsp565:
    case kReplacedPsp5551:
    case kReplacedPsp4444:
    case kReplacedGl565:
    case kReplacedGl5551:
    case kReplacedGl4444: {
        // Whole rows are converted, padding included, so the row pitch in bytes simply doubles. A
        // pitch of 1024 with 256 rows is 131072 texels, written with a pitch of 2048.
        const int64_t count = bytes / 2;
        outPitch = int64_t(pitch) * 2;
        if (int64_t(pitch) < int64_t(w) * 2 || count > INT_MAX || !saveBuffer.Reserve(uint64_t(count)))
            return;
        const uint16_t *src = static_cast<const uint16_t *>(data);
        switch (info.format) {
        case kReplacedPsp565: ExpandPsp565ToRgba8888(saveBuffer.data, src, int(count)); break;
        case kReplacedPsp5551: ExpandPsp5551ToRgba8888(saveBuffer.data, src, int(count)); break;
        case kReplacedPsp4444: ExpandPsp4444ToRgba8888(saveBuffer.data, src, int(count)); break;
        case kReplacedGl565: ExpandGl565ToRgba8888(saveBuffer.data, src, int(count)); break;
        case kReplacedGl5551: ExpandGl5551ToRgba8888(saveBuffer.data, src, int(count)); break;
        default: ExpandGl4444ToRgba8888(saveBuffer.data, src, int(count)); break;
        }
        pixels = saveBuffer.data;
        break;
    }
    case kReplacedBgra8888: {
        const int64_t count = bytes / 4;
        if (int64_t(pitch) < int64_t(w) * 4 || count > INT_MAX || !saveBuffer.Reserve(uint64_t(count)))
            return;
        SwapRedBlue8888(saveBuffer.data, static_cast<const uint32_t *>(data), int(count));
        pixels = saveBuffer.data;
        break;
    }
    case kReplacedRgba8888:
        if (int64_t(pitch) < int64_t(w) * 4)
            return;
        break;
    default:
        return;
    }
    if (outPitch > INT32_MAX)
        return;

    // A link in the pack (say "new" itself) may not lead the write, or the folders made for it,
    // out of the pack.
    const std::string dir = ParentDir(newPath);
    // Finds the nearest folder that already exists, since one still to be made cannot be resolved.
    std::string existing = dir;
    while (!File::PathExists(existing))
        existing = ParentDir(existing);
    // The pack folder itself is accepted here because "new" may not exist yet. After the folders
    // are made the check is repeated strictly, on the target file if it exists, as that may be a
    // link itself.
    bool inside = InsideBasePath(existing, true);
    if (inside) {
        File::CreateFullPath(dir);
        inside = InsideBasePath(File::PathExists(newPath) ? newPath : dir, false);
    }
    if (!inside) {
        ERROR_LOG(G3D, "Texture replacement outside the pack folder refused: %s", newPath.c_str());
        return;
    }

    FILE *f = File::OpenStdioFile(newPath, "wb");
    if (!f) {
        ERROR_LOG(Common, "Unable to open texture file for writing.");
    } else {
        png_image png = NewPngImage();
        png.width = uint32_t(w);
        png.height = uint32_t(h);
        png.format = PNG_FORMAT_RGBA;
        const bool encoded = png_image_write_to_stdio(&png, f, 0, pixels, png_int_32(outPitch), nullptr) != 0;
        // Closing can still report a write error after encoding succeeded, so success is logged
        // only when both went well.
        const bool closed = fclose(f) == 0;
        if (!encoded) {
            ERROR_LOG(Common, "Texture PNG encode failed.");
            File::Delete(newPath);
        } else if (!closed) {
            ERROR_LOG(Common, "Texture file write failed.");
        }
        if (png.warning_or_error & PNG_IMAGE_ERROR)
            ERROR_LOG(Common, "Saving screenshot to PNG produced errors.");
        png_image_free(&png);
        if (encoded && closed)
            NOTICE_LOG(G3D, "Saving texture for replacement: %08x / %dx%d", info.hash, w, h);
    }

    // Recorded even after a failed write, so a broken folder is not retried every frame.
    ReplacementLevel &record = savedCache[key];
    record.width = w;
    record.height = h;
    record.format = kReplacedRgba8888;
    record.file = basePath + name;
}
