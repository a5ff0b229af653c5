#pragma once

// Bit reading and Huffman decoding shared by the sequential and the progressive paths of the
// JPEG reader. Only its own sources include this.

#include <cstdint>

#include "framework/image/jpeg_decoder.h"

// Look-up structure of one Huffman slot, rebuilt for every scan.
//
// first[] and combined[] are indexed with the next 8 bits. A negative entry is a tree node for
// codes of 9 to 16 bits; node -1 - 2i has its two children at tree[2i] and tree[2i + 1]. A leaf
// in the tree holds its symbol. A bit pattern that is no code of the table decodes as symbol 0
// after the bits looked at (8 in the 8-bit tables), so that runs of fill bits always end.
struct HuffmanLookup {
    static constexpr int kCombinedFlag = 1 << 13;
    // Every table the counts allow fits: at most 262 nodes sit below the 8-bit level (2 codes of
    // 15 bits and 253 of 16 bits already need 261), two entries each.
    static constexpr int kTreeEntries = 2 * 264;

    int16_t first[256];     // symbol | code length << 8, or a node
    int32_t combined[256];  // symbol | bits to consume << 8 | flag | magnitude bits << 16, or a node
    int16_t tree[kTreeEntries];
};

inline void JpegDecodeState::RefillBits() {
    while (bitCount_ <= 16) {
        if (inputLeft_ >= 2 && inputPos_[0] != 0xFF && inputPos_[1] != 0xFF) {
            bitBuffer_ |= ((uint32_t(inputPos_[0]) << 8) | inputPos_[1]) << (16 - bitCount_);
            inputPos_ += 2;
            inputLeft_ -= 2;
        } else {
            const uint32_t high = EntropyByte();
            const uint32_t low = EntropyByte();
            bitBuffer_ |= ((high << 8) | low) << (16 - bitCount_);
        }
        bitCount_ += 16;
    }
}

// 1 to 16 bits.
inline uint32_t JpegDecodeState::GetBits(int count) {
    if (bitCount_ < count)
        RefillBits();
    const uint32_t bits = bitBuffer_ >> (32 - count);
    bitBuffer_ <<= count;
    bitCount_ -= count;
    return bits;
}

inline int JpegDecodeState::WalkTree(const HuffmanLookup &table, int node) {
    // bitBuffer_ holds at least 16 bits here; the first 8 are the node's prefix.
    int depth = 8;
    for (;;) {
        const int bit = (bitBuffer_ >> (31 - depth)) & 1;
        const int entry = table.tree[-node - 1 + bit];
        ++depth;
        if (entry >= 0 || depth >= 16) {
            bitBuffer_ <<= depth;
            bitCount_ -= depth;
            return entry >= 0 ? entry : 0;
        }
        node = entry;
    }
}

inline int JpegDecodeState::DecodeSymbol(const HuffmanLookup &table) {
    if (bitCount_ < 16)
        RefillBits();
    const int entry = table.first[bitBuffer_ >> 24];
    if (entry < 0)
        return WalkTree(table, entry);
    const int length = entry >> 8;
    bitBuffer_ <<= length;
    bitCount_ -= length;
    return entry & 0xFF;
}

namespace jpeg_detail {
// EXTEND: s magnitude bits v below 2^(s-1) stand for v - 2^s + 1.
inline constexpr int32_t kExtendThreshold[16] = {0,     1,     2,     4,     8,     16,
                                                 32,    64,    128,   256,   512,   1024,
                                                 2048,  4096,  8192,  16384};
inline constexpr int32_t kExtendOffset[16] = {0,      -1,     -3,     -7,     -15,    -31,
                                              -63,    -127,   -255,   -511,   -1023,  -2047,
                                              -4095,  -8191,  -16383, -32767};
inline int32_t Extend(uint32_t bits, int size) {
    const int32_t v = static_cast<int32_t>(bits);
    return v < kExtendThreshold[size] ? v + kExtendOffset[size] : v;
}
}  // namespace jpeg_detail

// Decodes a symbol and, for its low four bits s, the s magnitude bits that follow, extended.
inline int JpegDecodeState::DecodeWithMagnitude(const HuffmanLookup &table, int *value) {
    if (bitCount_ < 16)
        RefillBits();
    const int32_t entry = table.combined[bitBuffer_ >> 24];
    int symbol;
    if (entry >= 0) {
        symbol = entry & 0xFF;
        const int consumed = (entry >> 8) & 31;
        bitBuffer_ <<= consumed;
        bitCount_ -= consumed;
        const int size = symbol & 15;
        if (entry & HuffmanLookup::kCombinedFlag) {
            *value = jpeg_detail::Extend(static_cast<uint32_t>(entry) >> 16, size);
            return symbol;
        }
        *value = size ? jpeg_detail::Extend(GetBits(size), size) : 0;
        return symbol;
    }
    symbol = WalkTree(table, entry);
    const int size = symbol & 15;
    *value = size ? jpeg_detail::Extend(GetBits(size), size) : 0;
    return symbol;
}
