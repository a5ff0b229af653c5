#pragma once

// Guest vertices for the software-transform tests: packed by the vertex type's layout rules,
// decoded with the real decoder.

#include <cstdint>
#include <cstring>
#include <vector>

#include "GPU/Common/VertexDecoder.h"

namespace gpu_test {

struct GuestVertex {
    float weights[8] = {};
    float uv[2] = {};  // 16-bit types: the integer values
    uint32_t color = 0xFFFFFFFF;  // 8888, R in the low byte
    float normal[3] = {0, 0, 1};
    float pos[3] = {};  // 16-bit types (through mode): the integer values
};

// Packs vertices of a type whose weights, texture coordinates, normals and positions are
// floats or (texture coordinates and positions) 16-bit, and whose colour is 8888.
inline std::vector<uint8_t> PackVertices(uint32_t type, const std::vector<GuestVertex> &vertices) {
    using namespace GeVtype;
    const int tc = (type & TcMask) >> TcShift, col = (type & ColMask) >> ColShift;
    const int nrm = (type & NrmMask) >> NrmShift, pos = (type & PosMask) >> PosShift;
    const int wt = (type & WeightMask) >> WeightShift;
    const int weightCount = int((type & WeightCountMask) >> WeightCountShift) + 1;
    std::vector<uint8_t> out;
    size_t at = 0;
    int biggest = 1;
    auto align = [&](int a) {
        biggest = a > biggest ? a : biggest;
        at = (at + a - 1) / a * a;
        if (out.size() < at)
            out.resize(at);
    };
    auto put = [&](const void *p, size_t n) {
        out.resize(at + n);
        std::memcpy(out.data() + at, p, n);
        at += n;
    };
    auto putCoords = [&](const float *v, int n, int kind, bool lastUnsigned) {
        for (int i = 0; i < n; i++) {
            if (kind == FmtFloat) {
                put(&v[i], 4);
            } else if (lastUnsigned && i == n - 1) {
                const uint16_t s = uint16_t(v[i]);
                put(&s, 2);
            } else {
                const int16_t s = int16_t(v[i]);
                put(&s, 2);
            }
        }
    };
    for (const GuestVertex &v : vertices) {
        if (wt) {
            align(4);
            put(v.weights, 4 * weightCount);
        }
        if (tc) {
            align(tc == FmtFloat ? 4 : 2);
            putCoords(v.uv, 2, tc, true);
        }
        if (col) {
            align(4);
            put(&v.color, 4);
        }
        if (nrm) {
            align(4);
            put(v.normal, 12);
        }
        align(pos == FmtFloat ? 4 : 2);
        putCoords(v.pos, 3, pos, (type & Through) != 0);
        align(biggest);
    }
    return out;
}

struct DecodedBatch {
    std::vector<uint8_t> decoded;
    DecodedVertexLayout layout{};
    int count = 0;
};

inline DecodedBatch DecodeVertices(uint32_t type, const std::vector<GuestVertex> &vertices) {
    const std::vector<uint8_t> guest = PackVertices(type, vertices);
    GeVertexDecoder decoder;
    decoder.Configure(type, VertexDecoderOptions{}, nullptr);
    DecodedBatch batch;
    batch.layout = decoder.GetLayout();
    batch.count = int(vertices.size());
    batch.decoded.resize(size_t(batch.layout.stride) * vertices.size() + 16);
    decoder.DecodeVertexRange(batch.decoded.data(), guest.data(), 0, batch.count - 1);
    return batch;
}

}  // namespace gpu_test
