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
    static constexpr int kValueBias = 128;  // the values of at most 7 bits stay non-negative
    // Every table the counts allow fits: at most 262 nodes sit below the 8-bit level (2 codes of
    // 15 bits and 253 of 16 bits already need 261), two entries each.
    static constexpr int kTreeEntries = 2 * 264;

    int16_t first[256];     // symbol | code length << 8, or a node
    // symbol | bits to consume << 8, or a node; with the flag, the extended value of the magnitude
    // bits plus kValueBias in bits 16 and up.
    int32_t combined[256];
    int16_t tree[kTreeEntries];
};

inline bool JpegDecodeState::TakePlainBytePair(uint32_t &bits, int &count) {
    if (inputLeft_ < 2 || inputPos_[0] == 0xFF || inputPos_[1] == 0xFF)
        return false;
    bits |= ((uint32_t(inputPos_[0]) << 8) | inputPos_[1]) << (16 - count);
    inputPos_ += 2;
    inputLeft_ -= 2;
    count += 16;
    return true;
}

inline void JpegDecodeState::RefillBits() {
    while (bitCount_ <= 16) {
        if (!TakePlainBytePair(bitBuffer_, bitCount_)) {
            const uint32_t high = EntropyByte();
            const uint32_t low = EntropyByte();
            bitBuffer_ |= ((high << 8) | low) << (16 - bitCount_);
            bitCount_ += 16;
        }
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
// EXTEND: s magnitude bits v below 2^(s-1) stand for v - 2^s + 1 (s from 1 to 15).
inline int32_t Extend(uint32_t bits, int size) {
    const int32_t v = static_cast<int32_t>(bits);
    return v + (((v >> (size - 1)) - 1) & (1 - (1 << size)));
}
}  // namespace jpeg_detail
