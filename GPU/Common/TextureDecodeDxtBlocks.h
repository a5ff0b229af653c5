// The DXT block code, written once over the vector width (V1: one block, V2: two blocks side by
// side). Included once for each instruction set by TextureDecodeKernels.cpp, inside a namespace
// and under that set's target, so that every function here has the target of the kernel it
// serves: no include guard, and nothing of its own to include.

// A block's four colours, colour k in bytes 4k..4k+3 as B, G, R, A, built in 16-bit lanes
// B G R A of colour 0 then colour 1. DXT3 and DXT5 always take four colours and replace the
// alpha, which is left 0 for them.
template <bool kDxt1, class V>
V DxtColours(const uint8_t *blocks, int stride) {
    V x = Load4(V{}, blocks, stride, 4);
    x = UnpackLo16(x, x);
    x = UnpackLo32(x, x);  // colour 0 in lanes 0-3, colour 1 in lanes 4-7
    // Each field moved to the top of its lane, then down to the bottom: blue is bits 11-15,
    // green 5-10, red 0-4.
    const V up = MulLo16(x, Splat(V{}, _mm_setr_epi16(1, 32, 2048, 0, 1, 32, 2048, 0)));
    const V v = MulHiU16(up, Splat(V{}, _mm_setr_epi16(32, 64, 32, 0, 32, 64, 32, 0)));
    // Widened to 8 bits: x << 3 | x >> 2 for 5 bits, x << 2 | x >> 4 for 6.
    const V w = Or(MulLo16(v, Splat(V{}, _mm_setr_epi16(8, 4, 8, 0, 8, 4, 8, 0))),
                   MulHiU16(v, Splat(V{}, _mm_setr_epi16(16384, 4096, 16384, 0, 16384, 4096, 16384, 0))));
    const V swapped = SwapHalves64(w);
    const V d = Sub16(swapped, w);
    const V delta = Sub16(Srai16<1>(d), Srai16<3>(d));
    V c23 = UnpackLo64(Add16(w, delta), Sub16(swapped, delta));
    V c01 = w;
    if constexpr (kDxt1) {
        const V alpha = Splat(V{}, _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255));
        c01 = Or(c01, alpha);
        c23 = Or(c23, alpha);
        // Three colours: the average, then colour 1 with alpha 0.
        const V three = UnpackLo64(Or(Avg16(w, swapped), alpha), swapped);
        // Colour 0 above colour 1 as unsigned numbers: signed after flipping the top bits.
        const V top = Splat(V{}, _mm_set1_epi16(int16_t(0x8000)));
        const V greater = CmpGt16(Xor(x, top), Xor(SwapHalves64(x), top));
        const V four = UnpackLo64(greater, greater);
        c23 = Select(four, c23, three);
    }
    return PackU16(c01, c23);
}


// The 16 alphas of a DXT3 block in texel order.
template <class V>
V Dxt3Alphas(const uint8_t *blocks) {
    const V low4 = Splat(V{}, _mm_set1_epi8(0x0F));
    const V bits = Load8(V{}, blocks, 16, 8);
    const V n = UnpackLo8(And(bits, low4), And(Srli16<4>(bits), low4));
    return Or(n, Slli16<4>(n));  // n * 17; no nibble crosses its byte
}

// The 16 alphas of a DXT5 block in texel order.
template <class V>
V Dxt5Alphas(const uint8_t *blocks) {
    const V bits = Load8(V{}, blocks, 16, 8);  // bytes 6 and 7: alpha 0 and alpha 1
    const V a0 = Shuffle8(bits, Splat(V{}, _mm_setr_epi8(6, -1, -1, -1, 6, -1, -1, -1, 6, -1, -1, -1, 6, -1, -1, -1)));
    const V a1 = Shuffle8(bits, Splat(V{}, _mm_setr_epi8(7, -1, -1, -1, 7, -1, -1, -1, 7, -1, -1, -1, 7, -1, -1, -1)));
    // The table in the single-precision steps of ExpandDxt5Block, entries 0-3 and 4-7, chosen by
    // masks: the mode follows the data, and a branch on it is mispredicted. Steps 0 and 1 give
    // alpha 0 and alpha 1 exactly. In the fifths mode entries 6 and 7 are 0 and 255.
    const V sevenths = CmpGt32(a0, a1);
    const V lowSteps = Select(sevenths, Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.0f, 1.0f, 1.0f / 7.0f, 2.0f / 7.0f))),
                              Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.0f, 1.0f, 0.2f, 0.4f))));
    const V highSteps =
        Select(sevenths, Splat(V{}, _mm_castps_si128(_mm_setr_ps(3.0f / 7.0f, 4.0f / 7.0f, 5.0f / 7.0f, 6.0f / 7.0f))),
               Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.6f, 0.8f, 0.0f, 0.0f))));
    const auto base = ToFloat(a0), d = ToFloat(Sub32(a1, a0));
    const V low = TruncToInt(AddF(base, MulF(d, AsFloat(lowSteps))));
    const V high = TruncToInt(AddF(base, MulF(d, AsFloat(highSteps))));
    V table = PackS32(low, high);
    const V fifthsTail = AndNot(sevenths, Splat(V{}, _mm_setr_epi16(0, 0, 0, 0, 0, 0, -1, -1)));
    table = Select(fifthsTail, Splat(V{}, _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, 255)), table);
    table = PackU16(table, table);

    // Texel t's 3 index bits start at bit 3t: lane t takes the 16 bits from byte 3t / 8, and a
    // multiply puts bit 3t % 8 at bit 13, dropping the bits above.
    const V align = Splat(V{}, _mm_setr_epi16(8192, 1024, 128, 4096, 512, 64, 2048, 256));
    const V lowBits = MulLo16(Shuffle8(bits, Splat(V{}, _mm_setr_epi8(0, 1, 0, 1, 0, 1, 1, 2, 1, 2, 1, 2, 2, 3, 2, 3))), align);
    const V highBits = MulLo16(Shuffle8(bits, Splat(V{}, _mm_setr_epi8(3, 4, 3, 4, 3, 4, 4, 5, 4, 5, 4, 5, 5, 6, 5, 6))), align);
    const V index = PackU16(Srli16<13>(lowBits), Srli16<13>(highBits));
    return Shuffle8(table, index);
}

// The alphas of a block (V1) or of two blocks side by side (V2) in texel order; none for DXT1.
template <int kFormat, class V>
V BlockAlphas(const uint8_t *blocks) {
    if constexpr (kFormat == kDxt3)
        return Dxt3Alphas<V>(blocks);
    else if constexpr (kFormat == kDxt5)
        return Dxt5Alphas<V>(blocks);
    else
        return Zero(V{});
}

// Writes the four rows of a block (V1) or of two blocks side by side (V2), as ExpandDxt1Block
// (1-bit alpha honoured), ExpandDxt3Block and ExpandDxt5Block write them.
template <int kFormat, class V>
void StoreBlockRows(uint32_t *out, const uint8_t *blocks, int pitch, const V &alphas) {
    constexpr int stride = BlockBytes(kFormat);
    const V colours = DxtColours<kFormat == kDxt1, V>(blocks, stride);
    V rows[4];
    for (int r = 0; r < 4; ++r)
        rows[r] = Shuffle8(colours, RowShuffle(V{}, blocks, stride, r));
    if constexpr (kFormat != kDxt1) {
        // The alphas into the top bytes of the rows.
        const V zero = Zero(V{});
        const V lo = UnpackLo8(zero, alphas), hi = UnpackHi8(zero, alphas);
        rows[0] = Or(rows[0], UnpackLo16(zero, lo));
        rows[1] = Or(rows[1], UnpackHi16(zero, lo));
        rows[2] = Or(rows[2], UnpackLo16(zero, hi));
        rows[3] = Or(rows[3], UnpackHi16(zero, hi));
    }
    for (int r = 0; r < 4; ++r)
        StoreRow(out + r * pitch, rows[r]);
}

// Whole vectors of blocks, kBlocks to a vector, in chunks: the alphas of a chunk first, then
// its colours. Each block's alphas take a long chain of steps; so they overlap one another
// instead of waiting with the block's colours. Advances the arguments past what it wrote.
template <int kFormat, class V, int kBlocks>
void StoreBlocks(uint32_t *&out, const uint8_t *&blocks, int &count, int pitch) {
    constexpr int kChunk = 8, kBytes = kBlocks * BlockBytes(kFormat);
    while (count >= kBlocks) {
        const int n = std::min(kChunk, count / kBlocks);
        V alphas[kChunk];
        for (int j = 0; j < n; ++j)
            alphas[j] = BlockAlphas<kFormat, V>(blocks + j * kBytes);
        for (int j = 0; j < n; ++j)
            StoreBlockRows<kFormat, V>(out + 4 * kBlocks * j, blocks + j * kBytes, pitch, alphas[j]);
        out += 4 * kBlocks * n;
        blocks += kBytes * n;
        count -= kBlocks * n;
    }
}
