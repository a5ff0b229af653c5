// Guest decompression over zlib: raw deflate, gzip and zlib streams.

#include <zlib.h>

#include <algorithm>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// The guest passes no source length: the stream may run to the end of the mapping it starts in
// (a stored stream is longer than its output), and the output stops at the destination size or
// the end of its mapping, whichever comes first.
int Decompress(const char *name, uint32_t dest, int destSize, uint32_t src, uint32_t crcAddr, int windowBits) {
    DEBUG_LOG(Hle, "%s(%08x, %x, %08x, %08x)", name, dest, destSize, src, crcAddr);
    if (!IsValidGuestAddress(dest) || !IsValidGuestAddress(src)) {
        ERROR_LOG(Hle, "%s: Bad address %08x %08x", name, dest, src);
        return 0;
    }
    // The checksum address is tested up front, so a bad one fails the call before the output
    // buffer is touched.
    if (crcAddr != 0 && !IsValidGuestRange(crcAddr, 4)) {
        ERROR_LOG(Hle, "%s: Bad address %08x", name, crcAddr);
        return 0;
    }
    // A negative size counts as zero instead of turning into a huge unsigned limit: -1 gives 0,
    // not 4294967295.
    const uint32_t size = destSize > 0 ? static_cast<uint32_t>(destSize) : 0;
    z_stream stream{};
    stream.next_in = GuestMemoryBase + src;
    stream.avail_in = GuestBytesLeftInView(src);
    stream.next_out = GuestMemoryBase + dest;
    stream.avail_out = std::min(size, GuestBytesLeftInView(dest));
    int err = inflateInit2(&stream, windowBits);
    if (err != Z_OK) {
        ERROR_LOG(Hle, "%s: inflateInit failed %08x", name, err);
        return 0;
    }
    // This one call must finish the stream. If input or output space runs out before the end
    // marker, the result is not Z_STREAM_END and the guest gets 0, though part of the output may
    // already be in its buffer.
    err = inflate(&stream, Z_FINISH);
    // Frees zlib's state before the result is tested, so the error return cannot leak it;
    // total_out stays readable.
    inflateEnd(&stream);
    if (err != Z_STREAM_END) {
        ERROR_LOG(Hle, "%s: inflate failed %08x", name, err);
        return 0;
    }
    // The checksum covers only the bytes produced. A valid but empty stream also returns 0, the
    // same value as a failure.
    const uint32_t produced = static_cast<uint32_t>(stream.total_out);
    if (crcAddr != 0)
        WriteGuestU32(static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), GuestMemoryBase + dest, produced)), crcAddr);
    return static_cast<int>(produced);
}

// Negative window bits make zlib expect raw deflate without header or trailer; 15 selects the
// largest window, 32 KB.
int sceDeflateDecompress(uint32_t dest, int destSize, uint32_t src, uint32_t crcAddr) {
    return Decompress("sceDeflateDecompress", dest, destSize, src, crcAddr, -15);
}

// 31 is 15 + 16: the largest window plus zlib's flag for a gzip header and trailer.
int sceGzipDecompress(uint32_t dest, int destSize, uint32_t src, uint32_t crcAddr) {
    return Decompress("sceGzipDecompress", dest, destSize, src, crcAddr, 31);
}

int sceZlibDecompress(uint32_t dest, int destSize, uint32_t src, uint32_t crcAddr) {
    return Decompress("sceZlibDecompress", dest, destSize, src, crcAddr, 15);
}

// The argument string follows the handler's parameters: "xixx" stands for dest, the signed
// destSize, src and crcAddr.
const HLETableEntry kSceDefltTable[] = {
    {0x0BA3B9CC, nullptr, "sceGzipGetCompressedData", '?', "", 0, 0},
    {0x106A3552, nullptr, "sceGzipGetName", '?', "", 0, 0},
    {0x1B5B82BC, nullptr, "sceGzipIsValid", '?', "", 0, 0},
    {0x2EE39A64, nullptr, "sceZlibAdler32", '?', "", 0, 0},
    {0x44054E03, &WrapHle<&sceDeflateDecompress>, "sceDeflateDecompress", 'i', "xixx", 0, 0},
    {0x6A548477, nullptr, "sceZlibGetCompressedData", '?', "", 0, 0},
    {0x6DBCF897, &WrapHle<&sceGzipDecompress>, "sceGzipDecompress", 'i', "xixx", 0, 0},
    {0x8AA82C92, nullptr, "sceGzipGetInfo", '?', "", 0, 0},
    {0xA9E4FB28, &WrapHle<&sceZlibDecompress>, "sceZlibDecompress", 'i', "xixx", 0, 0},
    {0xAFE01FD3, nullptr, "sceZlibGetInfo", '?', "", 0, 0},
    {0xB767F9A0, nullptr, "sceGzipGetComment", '?', "", 0, 0},
    {0xE46EB986, nullptr, "sceZlibIsValid", '?', "", 0, 0},
};

}  // namespace

void RegisterHleTable_sceDeflt() {
    RegisterModuleTable("sceDeflt", sizeof(kSceDefltTable) / sizeof(kSceDefltTable[0]), kSceDefltTable);
}
