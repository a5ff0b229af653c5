/*
 * Unpacks a texture container into one malloc block that holds its mip levels back to back. The
 * file reader fetches the bytes and passes them to the parser, which checks the header and sizes
 * every level before it allocates. A raw payload is then copied, while a compressed one goes
 * through the zlib loop straight into the block. The level pointers are offsets into that block,
 * so freeing the first one frees them all.
 */
#include "framework/image/zim_load.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "framework/file/vfs.h"

#define ZIM_ELOG(...) WriteDiagnostic('E', "image\\zim_load.cpp", __LINE__, __VA_ARGS__)

namespace {

constexpr uint64_t kHeaderSize = 16;
// Level sizes are counted in 64 bits and may not leave the signed 32-bit range.
constexpr uint64_t kMaxTotal = INT32_MAX;

int32_t ReadLE32(const uint8_t *p) {
    // Each byte is widened to unsigned first, because shifting a promoted int into its sign bit is
    // not portable. Bytes 00 01 00 00 give 256, and a top byte of 0x80 or more gives a negative
    // number.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Significant bits of the smaller side: 1 -> 1, 2..3 -> 2, 256 -> 9, 0 -> 0.
int ChainLength(uint32_t smaller) {
    int count = 0;
    while (smaller) {
        count++;
        smaller >>= 1;
    }
    return count;
}

// Byte count of one level of a known format (0 to 3). Sides below 2^31 keep it within 64 bits.
uint64_t LevelBytes(int format, uint64_t w, uint64_t h) {
    // Format 3 spends half a byte per pixel but never less than one 4x4 block: a 2x2 level takes 4
    // * 4 / 2 = 8 bytes, a 6x4 level 12. Callers must rule out other formats first, since the
    // default branch would size them as format 3.
    switch (format) {
    case 0:
        return w * h * 4;
    case 1:
    case 2:
        return w * h * 2;
    default:
        // Sides are raised to 4 but not rounded up to a multiple of it.
        return std::max<uint64_t>(w, 4) * std::max<uint64_t>(h, 4) / 2;
    }
}

}  // namespace

int InflateToSize(uint8_t *dest, uint64_t *capacity, const uint8_t *src, uint64_t srcSize) {
    z_stream stream;
    // Zeroed allocator fields select zlib's own allocator, and zeroed counters make the first pass
    // of the loop below load both sides.
    memset(&stream, 0, sizeof(stream));
    stream.next_in = const_cast<Bytef *>(src);
    int result = inflateInit(&stream);
    if (result != Z_OK)
        return result;

    // zlib counts in 32 bits: feed both sides in pieces.
    uint64_t inLeft = srcSize;
    uint64_t outLeft = *capacity;
    stream.next_out = dest;
    for (;;) {
        // Refilled only once drained. inflate advances next_in and next_out itself, so the
        // pointers carry on across pieces: 5 GiB of input goes in as 4294967295 bytes, then
        // 1073741825.
        if (stream.avail_in == 0 && inLeft > 0) {
            stream.avail_in = static_cast<uInt>(std::min<uint64_t>(inLeft, UINT_MAX));
            inLeft -= stream.avail_in;
        }
        if (stream.avail_out == 0 && outLeft > 0) {
            stream.avail_out = static_cast<uInt>(std::min<uint64_t>(outLeft, UINT_MAX));
            outLeft -= stream.avail_out;
        }
        result = inflate(&stream, Z_NO_FLUSH);
        // Z_OK means some progress was made. With nothing left to read or write inflate returns
        // Z_BUF_ERROR, so the loop cannot spin.
        if (result != Z_OK)
            break;
    }

    bool inputLeft = stream.avail_in > 0 || inLeft > 0;
    // Read before inflateEnd, which has to run on every way out of the loop to release zlib's
    // state.
    uint64_t produced = stream.total_out;
    int endResult = inflateEnd(&stream);
    switch (result) {
    case Z_STREAM_END:
        *capacity = produced;
        return endResult;
    case Z_NEED_DICT:
        return Z_DATA_ERROR;
    case Z_BUF_ERROR:
        // No progress: either the stream is cut short or the output is full.
        return inputLeft ? Z_BUF_ERROR : Z_DATA_ERROR;
    default:
        return result;
    }
}

int ParseZimImage(const uint8_t *data, uint64_t size, int *widths, int *heights, int *flags, uint8_t **levels,
                  int maxLevels) {
    if (size < kHeaderSize) {
        ZIM_ELOG("E: ZIM data too short for its header: %llu bytes", static_cast<unsigned long long>(size));
        return 0;
    }
    if (data[0] != 'Z' || data[1] != 'I' || data[2] != 'M' || data[3] != 'G') {
        ZIM_ELOG("E: Not a ZIM file");
        return 0;
    }
    if (maxLevels < 1) {
        ZIM_ELOG("E: No room for ZIM levels");
        return 0;
    }

    const int32_t width = ReadLE32(data + 4);
    const int32_t height = ReadLE32(data + 8);
    const int32_t flagWord = ReadLE32(data + 12);
    // Only slot 0 is written here, which the maxLevels test above guarantees to exist.
    widths[0] = width;
    heights[0] = height;
    *flags = flagWord;

    // Must come before the sides are cast to unsigned, where a negative one would turn huge. It
    // also limits a chain to 31 levels, so levelBytes cannot overflow.
    if (width < 0 || height < 0) {
        ZIM_ELOG("E: Invalid ZIM size %ix%i", width, height);
        return 0;
    }
    // The smaller side decides the length: 256x64 gives 7 levels, ending at 4x1.
    const int numLevels =
        (flagWord & kZimHasMipChain) ? ChainLength(static_cast<uint32_t>(std::min(width, height))) : 1;
    if (numLevels > maxLevels) {
        ZIM_ELOG("E: ZIM image has %i levels, room for %i", numLevels, maxLevels);
        return 0;
    }

    const int format = flagWord & kZimFormatMask;
    uint64_t levelBytes[kZimMaxLevels];
    uint64_t total = 0;
    for (int i = 0; i < numLevels; i++) {
        if (i > 0) {
            // Halving rounds down, as the shift in ChainLength does, so the smaller side reaches 1
            // exactly at the last level and never 0 within a chain.
            widths[i] = widths[i - 1] / 2;
            heights[i] = heights[i - 1] / 2;
        }
        if (format > 3) {
            ZIM_ELOG("E: Invalid ZIM format %i", format);
            return 0;
        }
        levelBytes[i] = LevelBytes(format, static_cast<uint64_t>(widths[i]), static_cast<uint64_t>(heights[i]));
        // total stays within kMaxTotal, so neither side of the test can wrap.
        if (levelBytes[i] > kMaxTotal - total) {
            ZIM_ELOG("E: Invalid ZIM data size %llu", static_cast<unsigned long long>(total + levelBytes[i]));
            return 0;
        }
        total += levelBytes[i];
    }
    // A mip chain with a zero side has no levels at all, and a single level can come to 0 bytes.
    if (numLevels == 0 || total == 0) {
        ZIM_ELOG("E: Invalid ZIM data size 0");
        return 0;
    }

    const uint8_t *payload = data + kHeaderSize;
    const uint64_t payloadSize = size - kHeaderSize;
    const bool compressed = (flagWord & kZimZlibCompressed) != 0;
    // A short raw payload would leave part of the block unwritten: refuse it before allocating.
    if (!compressed && payloadSize < total) {
        ZIM_ELOG("E: Wrong size data in ZIM: %llu vs %llu", static_cast<unsigned long long>(payloadSize),
                 static_cast<unsigned long long>(total));
        levels[0] = nullptr;
        return 0;
    }

    uint8_t *block = static_cast<uint8_t *>(malloc(total));
    if (!block) {
        ZIM_ELOG("E: Out of memory for ZIM data: %llu bytes", static_cast<unsigned long long>(total));
        levels[0] = nullptr;
        return 0;
    }
    levels[0] = block;
    // A 4x4 chain in format 0 has levels of 64, 16 and 4 bytes, which start at offsets 0, 64 and
    // 80.
    for (int i = 1; i < numLevels; i++)
        levels[i] = levels[i - 1] + levelBytes[i - 1];

    uint64_t delivered = payloadSize;
    if (compressed) {
        // Goes in as the room in the block and comes back as the bytes produced, so after success
        // it can equal total or fall short of it, but not exceed it.
        delivered = total;
        if (InflateToSize(block, &delivered, payload, payloadSize) != Z_OK) {
            free(block);
            levels[0] = nullptr;
            return 0;
        }
    } else {
        // Bytes past the total are cut off.
        memcpy(block, payload, total);
    }

    // A raw payload that gets here is at least total long, so the short case below concerns
    // inflated data.
    if (delivered != total) {
        ZIM_ELOG("E: Wrong size data in ZIM: %llu vs %llu", static_cast<unsigned long long>(delivered),
                 static_cast<unsigned long long>(total));
        // A short stream leaves part of the block unwritten: refuse it as well.
        if (delivered < total) {
            free(block);
            levels[0] = nullptr;
            return 0;
        }
    }
    return numLevels;
}

int LoadZimFile(const char *path, int *widths, int *heights, int *flags, uint8_t **levels, int maxLevels) {
    uint64_t size = 0;
    uint8_t *data = ReadVirtualFile(path, &size);
    if (!data)
        return 0;
    int numLevels = ParseZimImage(data, size, widths, heights, flags, levels, maxLevels);
    if (numLevels == 0)
        ZIM_ELOG("E: Not a valid ZIM file: %s", path);
    // The levels are copies in their own block and never point into data, so the file buffer can
    // go whether parsing succeeded or not.
    delete[] data;
    return numLevels;
}
