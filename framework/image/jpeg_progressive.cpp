// Progressive JPEG: every scan is decoded into per-component coefficient planes when decoding
// begins; each MCU row is built from the planes afterwards.

#include <cstring>

#include "framework/image/jpeg_decoder.h"
#include "framework/image/jpeg_huffman.h"

namespace {

// Blocks lie row by row, 64 values each: with 10 block columns, column 3 of row 2 is block 23, at
// offset 1472.
inline int16_t *AcBlock(const CoefficientPlane &plane, int column, int row) {
    return plane.data + (size_t(row) * plane.blockColumns + column) * 64;
}

// The DC plane holds one value per block, so position 0 of an AC block is not used by the scans.
inline int16_t &DcValue(const CoefficientPlane &plane, int column, int row) {
    return plane.data[size_t(row) * plane.blockColumns + column];
}

}  // namespace

// Allocates the planes of every component first, then lets each scan add its band or bit to them
// until SetUpScan returns false. The planes must start at zero, because DecodeAcRefine takes a
// zero as not yet coded and LoadProgressiveRow also reads blocks that no scan has written.
void JpegDecodeState::DecodeProgressiveScans() {
    for (int c = 0; c < componentCount_; ++c) {
        const Component &component = components_[c];
        const int columns = component.h * mcusPerRow_;
        const int rows = component.v * mcusPerColumn_;
        const size_t blocks = size_t(columns) * rows;
        CoefficientPlane &dc = dcPlane_[c];
        CoefficientPlane &ac = acPlane_[c];
        dc.blockColumns = ac.blockColumns = columns;
        dc.blockRows = ac.blockRows = rows;
        dc.blockWidth = dc.blockHeight = 1;
        dc.bytesPerBlock = 2;
        ac.blockWidth = ac.blockHeight = 8;
        ac.bytesPerBlock = 128;
        dc.data = static_cast<int16_t *>(arena_.Alloc(blocks * dc.bytesPerBlock, true));
        if (!dc.data)
            Fail(kJpegNoMemory);
        ac.data = static_cast<int16_t *>(arena_.Alloc(blocks * ac.bytesPerBlock, true));
        if (!ac.data)
            Fail(kJpegNoMemory);
    }

    while (SetUpScan()) {
        // A scan carries either DC alone (0 to 0) or an AC band of a single component; a band of 0
        // to 5 is refused. The limit of 63 keeps band positions inside kJpegZigZag.
        if (spectralStart_ > spectralEnd_ || spectralEnd_ > 63 ||
            (spectralStart_ == 0 && spectralEnd_ != 0) || (spectralStart_ > 0 && scanCount_ != 1))
            Fail(kJpegBadSpectralSelection);
        // A refinement scan adds exactly one bit, so a high position of 2 needs a low position of
        // 1.
        if (approxHigh_ != 0 && approxLow_ != approxHigh_ - 1)
            Fail(kJpegBadRefinement);

        void (JpegDecodeState::*decode)(int, int, int);
        if (spectralStart_ == 0)
            decode = approxHigh_ == 0 ? &JpegDecodeState::DecodeDcFirst
                                      : &JpegDecodeState::DecodeDcRefine;
        else
            decode = approxHigh_ == 0 ? &JpegDecodeState::DecodeAcFirst
                                      : &JpegDecodeState::DecodeAcRefine;

        // Must run before each MCU is decoded. Testing before counting down means that no restart
        // is looked for after a scan's last MCU.
        auto restart = [this] {
            if (restartInterval_ != 0) {
                if (restartsLeft_ == 0)
                    ProcessRestart();
                --restartsLeft_;
            }
        };
        if (scanCount_ == 1) {
            const int c = scanComponent_[0];
            for (int row = 0; row < components_[c].blockRows; ++row) {
                for (int column = 0; column < components_[c].blockColumns; ++column) {
                    restart();
                    (this->*decode)(0, column, row);
                }
            }
        } else {
            // For the supported layouts the scan's MCU grid is the frame's, which the planes hold.
            for (int mcuY = 0; mcuY < scanMcusPerColumn_; ++mcuY) {
                for (int mcuX = 0; mcuX < scanMcusPerRow_; ++mcuX) {
                    restart();
                    for (int i = 0; i < scanCount_; ++i) {
                        const Component &component = components_[scanComponent_[i]];
                        // With h = v = 2, MCU (3, 1) covers columns 6 and 7 of rows 2 and 3, top
                        // row first.
                        for (int v = 0; v < component.v; ++v) {
                            for (int h = 0; h < component.h; ++h)
                                (this->*decode)(i, mcuX * component.h + h,
                                                mcuY * component.v + v);
                        }
                    }
                }
            }
        }
        // Segments continue at the first byte that the entropy reader did not take.
        ResetBits();
    }
}

// The block decoders take the component's index within the scan.

void JpegDecodeState::DecodeDcFirst(int scanIndex, int column, int row) {
    const int c = scanComponent_[scanIndex];
    // The size is the symbol's low four bits, as on the sequential path; larger symbols would
    // ask for more bits than a read can give.
    const int size = DecodeSymbol(*huffman_[dcSlot_[scanIndex]]) & 15;
    // Size 0 reads no bits and leaves the predictor unchanged.
    const int32_t diff = size ? jpeg_detail::Extend(GetBits(size), size) : 0;
    // The unsigned sum wraps on damaged data, where a signed overflow would be undefined.
    dcPredictor_[c] = static_cast<int32_t>(static_cast<uint32_t>(dcPredictor_[c]) + uint32_t(diff));
    // The predictor stays unshifted because differences are coded at the reduced scale: a
    // predictor of 5 with approxLow_ 1 stores 10.
    DcValue(dcPlane_[c], column, row) =
        static_cast<int16_t>(static_cast<uint32_t>(dcPredictor_[c]) << approxLow_);
}

// Reads one plain bit per block, without a Huffman table. The OR also suits negative values in
// two's complement: -6 with bit 0 set becomes -5.
void JpegDecodeState::DecodeDcRefine(int scanIndex, int column, int row) {
    if (GetBits(1)) {
        int16_t &value = DcValue(dcPlane_[scanComponent_[scanIndex]], column, row);
        value = static_cast<int16_t>(value | (1 << approxLow_));
    }
}

// eobRun_ carries over between calls: while it is positive, a block has nothing in this band and
// takes no bits from the stream.
void JpegDecodeState::DecodeAcFirst(int scanIndex, int column, int row) {
    if (eobRun_ > 0) {
        --eobRun_;
        return;
    }
    int16_t *block = AcBlock(acPlane_[scanComponent_[scanIndex]], column, row);
    const HuffmanLookup &table = *huffman_[acSlot_[scanIndex]];
    for (int k = spectralStart_; k <= spectralEnd_; ++k) {
        const int rs = DecodeSymbol(table);
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size != 0) {
            k += run;
            if (k > 63)
                Fail(kJpegCoefficientOverrun);
            const int32_t value = jpeg_detail::Extend(GetBits(size), size);
            // Multiplication scales negative values without shifting them: -3 with approxLow_ 2
            // gives -12.
            block[kJpegZigZag[k]] = static_cast<int16_t>(value * (1 << approxLow_));
        } else if (run == 15) {
            k += 15;  // with the loop's step, 16 positions
            if (k > 63)
                Fail(kJpegCoefficientOverrun);
        } else {
            // The run counts this block too, hence the decrement below. With run 3 and extra bits
            // 101 it is 8 + 5 = 13, leaving 12 for later blocks.
            eobRun_ = 1 << run;
            if (run)
                eobRun_ += static_cast<int32_t>(GetBits(run));
            --eobRun_;
            break;
        }
    }
}

// Unlike in DecodeAcFirst, a block inside an end-of-band run still reads a correction bit for each
// non-zero coefficient of the band.
void JpegDecodeState::DecodeAcRefine(int scanIndex, int column, int row) {
    int16_t *block = AcBlock(acPlane_[scanComponent_[scanIndex]], column, row);
    const int plus = 1 << approxLow_;
    const int minus = -plus;
    auto correct = [&](int16_t &coefficient) {
        // The bit is read first, whatever the coefficient holds, to keep the reader in step.
        // Corrections move away from zero: with plus = 2, 12 becomes 14 and -12 becomes -14.
        if (GetBits(1) && (coefficient & plus) == 0)
            coefficient = static_cast<int16_t>(coefficient + (coefficient >= 0 ? plus : minus));
    };

    int k = spectralStart_;
    if (eobRun_ == 0) {
        const HuffmanLookup &table = *huffman_[acSlot_[scanIndex]];
        for (; k <= spectralEnd_; ++k) {
            const int rs = DecodeSymbol(table);
            int run = rs >> 4;
            const int size = rs & 15;
            int value = 0;
            if (size != 0) {
                if (size != 1)
                    Fail(kJpegCoefficientOverrun);
                // The sign comes before the correction bits of the passed coefficients, so it is
                // read now and stored once the position is known.
                value = GetBits(1) ? plus : minus;
            } else if (run != 15) {
                // No decrement here: the tail loop below corrects the rest of this block and then
                // counts it.
                eobRun_ = 1 << run;
                if (run)
                    eobRun_ += static_cast<int32_t>(GetBits(run));
                break;
            }
            // Pass `run` coefficients that are still zero, correcting the others on the way.
            while (k <= spectralEnd_) {
                // For values 0, 6, 0 and run 1, the first zero uses up the run, 6 is corrected and
                // the second zero is the target.
                int16_t &coefficient = block[kJpegZigZag[k]];
                if (coefficient != 0) {
                    correct(coefficient);
                } else {
                    if (run == 0)
                        break;
                    --run;
                }
                ++k;
            }
            if (value != 0) {
                // If the band has no zero left, k ends one past it, which may be 64 and outside
                // the table.
                if (k > 63)
                    Fail(kJpegCoefficientOverrun);
                block[kJpegZigZag[k]] = static_cast<int16_t>(value);
            }
        }
    }
    if (eobRun_ > 0) {
        // Starts where the symbol loop stopped, or at the band's start if the run came from an
        // earlier block.
        for (; k <= spectralEnd_; ++k) {
            int16_t &coefficient = block[kJpegZigZag[k]];
            if (coefficient != 0)
                correct(coefficient);
        }
        --eobRun_;
    }
}

// The blocks of each MCU go in the order of an interleaved scan of every frame component.
void JpegDecodeState::LoadProgressiveRow(int mcuRow) {
    for (int mcuX = 0; mcuX < mcusPerRow_; ++mcuX) {
        int b = 0;
        for (int c = 0; c < componentCount_; ++c) {
            const Component &component = components_[c];
            const int16_t *q = quant_[component.quantTable];
            for (int v = 0; v < component.v; ++v) {
                for (int h = 0; h < component.h; ++h, ++b) {
                    const int column = mcuX * component.h + h;
                    const int row = mcuRow * component.v + v;
                    int16_t *coefficients = mcuCoefficients_ + b * 64;
                    // Dequantising happens in this copy, so the planes keep their decoded values.
                    memcpy(coefficients, AcBlock(acPlane_[c], column, row), 64 * sizeof(int16_t));
                    coefficients[0] = DcValue(dcPlane_[c], column, row);
                    // Stopping at 0 gives even an empty block extent 1, the least TransformBlock
                    // accepts; a last non-zero value at position 5 gives 6.
                    int last = 63;
                    while (last > 0 && coefficients[kJpegZigZag[last]] == 0)
                        --last;
                    for (int k = last; k >= 0; --k) {
                        // The quantiser table is indexed in zig-zag order, the coefficients in
                        // natural order.
                        int16_t &value = coefficients[kJpegZigZag[k]];
                        if (value != 0)
                            value = static_cast<int16_t>(value * q[k]);
                    }
                    extent_[b] = last + 1;
                }
            }
        }
        // The next MCU overwrites mcuCoefficients_ and extent_, so this one is transformed first.
        TransformMcu(mcuX);
    }
}
