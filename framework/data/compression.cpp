#include "framework/data/compression.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <zlib.h>

#include "common/Log.h"

#define DATA_ELOG(...) WriteDiagnostic('E', "data\\compression.cpp", __LINE__, __VA_ARGS__)

namespace {

constexpr size_t kBlockSize = 32768;
// 15-bit window; +32 lets zlib recognise a zlib or a gzip header by itself.
constexpr int kWindowBits = 15 + 32;

}  // namespace

bool InflateString(std::string_view input, std::string *output, size_t maxOutput) {
    if (input.empty())
        return false;

    z_stream stream{};
    if (inflateInit2(&stream, kWindowBits) != Z_OK) {
        DATA_ELOG("E: inflateInit failed while decompressing.");
        return false;
    }

    const Bytef *next = reinterpret_cast<const Bytef *>(input.data());
    size_t left = input.size();
    unsigned char block[kBlockSize];
    std::string work;
    int result = Z_OK;
    bool overLimit = false;
    while (result == Z_OK) {
        // avail_in is 32 bits wide; larger input is handed over in slices.
        if (stream.avail_in == 0 && left > 0) {
            uInt slice = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
            stream.next_in = const_cast<Bytef *>(next);
            stream.avail_in = slice;
            next += slice;
            left -= slice;
        }
        stream.next_out = block;
        stream.avail_out = sizeof(block);
        result = inflate(&stream, Z_NO_FLUSH);
        size_t produced = sizeof(block) - stream.avail_out;
        if (produced > maxOutput - work.size()) {
            overLimit = true;
            break;
        }
        work.append(reinterpret_cast<const char *>(block), produced);
    }
    const char *message = stream.msg;
    inflateEnd(&stream);

    if (overLimit) {
        DATA_ELOG("E: Decompressed data exceeds %zu bytes", maxOutput);
        return false;
    }
    if (result != Z_STREAM_END) {
        // zlib leaves no text for some results (a cut stream is a bare Z_BUF_ERROR).
        DATA_ELOG("E: Exception during zlib decompression: (%i) %s", result,
                  message ? message : zError(result));
        return false;
    }
    *output = std::move(work);
    return true;
}
