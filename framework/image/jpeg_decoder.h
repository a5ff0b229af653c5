#pragma once

// JPEG reader: sequential (baseline and extended) and progressive DCT images with Huffman coding
// and 8-bit samples; greyscale, or Y Cb Cr with the luma sampled 1x1, 2x1, 1x2 or 2x2 and the
// chroma 1x1. Every call keeps its own state; the caller only learns of a failure as null.

#include <cstddef>
#include <cstdint>

#include "framework/image/jpeg_idct.h"

class JpegByteSource {
public:
    virtual ~JpegByteSource() = default;
    // Copies up to maxBytes into buffer and returns the count, or -1 for a read error. Sets
    // *endOfData once the source has nothing more.
    virtual int32_t Read(uint8_t *buffer, uint32_t maxBytes, bool *endOfData) = 0;
};

class JpegMemorySource : public JpegByteSource {
public:
    JpegMemorySource(const uint8_t *data, uint32_t size) : data_(data), size_(size) {}
    int32_t Read(uint8_t *buffer, uint32_t maxBytes, bool *endOfData) override;

private:
    const uint8_t *data_;
    uint32_t offset_ = 0;
    uint32_t size_;
};

// Decodes a whole JPEG file held in memory into rows of width x wantedComponents bytes, top to
// bottom (1: grey, 3: RGB, 4: RGBA with A = 255). The buffer comes from malloc; the caller frees it.
// width, height and fileComponents are set as soon as the frame header is read, also when the
// decoding fails later.
uint8_t *DecodeJpegFromMemory(const uint8_t *data, int32_t size, int *width, int *height,
                              int *fileComponents, int wantedComponents);
uint8_t *DecodeJpegFromSource(JpegByteSource *source, int *width, int *height,
                              int *fileComponents, int wantedComponents);

// Status codes of a failed decoding.
enum JpegStatus : int32_t {
    kJpegOk = 0,
    kJpegNoMemory = -224,
    kJpegSourceFailed = -225,
    kJpegBadRefinement = -226,          // Ah not 0 and Al not Ah - 1
    kJpegBadSpectralSelection = -227,   // Ss/Se out of order or range, AC scan of several components
    kJpegTooManyBlocksPerRow = -228,
    kJpegBadRestart = -229,
    kJpegCoefficientOverrun = -230,     // a run or coefficient beyond position 63
    kJpegUnsupportedSampling = -231,
    kJpegUnsupportedComponents = -232,
    kJpegUndefinedHuffmanTable = -234,
    kJpegUndefinedQuantTable = -235,
    kJpegShortQuantTable = -237,
    kJpegUnsupportedFrame = -238,
    kJpegNoStartOfImage = -239,
    kJpegMarkerOutOfPlace = -240,
    kJpegArithmeticCoding = -241,
    kJpegUnknownScanComponent = -243,
    kJpegBadScanHeader = -244,
    kJpegBadRestartIntervalLength = -245,
    kJpegBadSegmentLength = -246,
    kJpegBadFrameLength = -247,
    kJpegTooManyComponents = -248,
    kJpegBadWidth = -249,
    kJpegBadHeight = -250,
    kJpegBadPrecision = -251,
    kJpegBadQuantTableNumber = -252,
    kJpegBadQuantLength = -253,
    kJpegBadHuffmanLength = -254,
    kJpegBadHuffmanSlot = -255,
    kJpegTooManyHuffmanSymbols = -256,
    kJpegBadHuffmanCounts = -257,       // more codes of a length than it holds
    kJpegBadTableNumber = -258,         // scan table slot above 7, quantisation table above 3
    kJpegBadScanComponents = -259,      // a component twice, too many blocks, or a sequential
                                        // scan that is not all components interleaved in order
    kJpegTooLarge = -260,               // planes and output above kJpegMemoryLimit
};

// The most that the coefficient planes and the output image of one decoding may take together.
inline constexpr uint64_t kJpegMemoryLimit = uint64_t(1) << 30;

// Chain of large blocks from which a decoding takes all its storage, released at once.
class JpegArena {
public:
    JpegArena() = default;
    ~JpegArena() { Release(); }
    JpegArena(const JpegArena &) = delete;
    JpegArena &operator=(const JpegArena &) = delete;

    // Null when no block can be allocated.
    void *Alloc(size_t bytes, bool zeroFill);
    void Release();

private:
    struct Block {
        Block *next;
        size_t used;
        size_t capacity;
        size_t pad;  // keeps the bytes after the header 32-byte aligned
    };
    Block *head_ = nullptr;
};

struct HuffmanLookup;

// The coefficients of one frame component for the whole image (progressive images).
struct CoefficientPlane {
    int16_t *data = nullptr;
    int blockColumns = 0;
    int blockRows = 0;
    int blockWidth = 0;   // 1 for the DC plane, 8 for the AC plane
    int blockHeight = 0;
    int bytesPerBlock = 0;
};

class JpegDecodeState {
public:
    // Reads the headers up to and including the frame header. outputBytesPerPixel is what the
    // caller will ask for (1 to 4); it only enters the memory estimate.
    explicit JpegDecodeState(JpegByteSource *source, int outputBytesPerPixel = 4);
    ~JpegDecodeState() = default;
    JpegDecodeState(const JpegDecodeState &) = delete;
    JpegDecodeState &operator=(const JpegDecodeState &) = delete;

    // 0, or -1 after a failure (the status tells which).
    int BeginDecoding();
    // 0 with a line (valid until the next call), 1 when all lines are out, -1 after a failure.
    int DecodeNextLine(const uint8_t **line, uint32_t *length);

    int32_t status() const { return status_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int componentCount() const { return componentCount_; }
    bool progressive() const { return progressive_; }
    JpegLayout layout() const { return layout_; }

private:
    struct Failure {
        int32_t status;
    };
    struct Component {
        uint8_t id = 0;
        uint8_t h = 0;
        uint8_t v = 0;
        uint8_t quantTable = 0;
        int blockColumns = 0;
        int blockRows = 0;
    };

    [[noreturn]] void Fail(int32_t status);
    void Trap(const Failure &failure);

    // Input.
    void FillInput();
    bool HasByte();
    uint8_t TakeByte() {
        --inputLeft_;
        return *inputPos_++;
    }
    void PushBack(uint8_t byte);
    uint8_t SyntheticByte();
    uint8_t HeaderByte();
    uint32_t HeaderWord();
    uint8_t EntropyByte();

    // Bits of entropy-coded data.
    void ResetBits();
    void RefillBits();
    // Moves the next two entropy bytes into bits (count of them held, at most 16) when both are
    // plain data; false, with nothing taken, when a marker byte or the end of the input is near.
    bool TakePlainBytePair(uint32_t &bits, int &count);
    uint32_t GetBits(int count);
    int DecodeSymbol(const HuffmanLookup &table);
    int WalkTree(const HuffmanLookup &table, int node);

    // Segments.
    void FindStartOfImage();
    int NextMarker();
    int ProcessSegments();
    void ReadFrameHeader();
    void ReadQuantTables();
    void ReadHuffmanTables();
    void ReadRestartInterval();
    void ReadScanHeader();
    void SkipSegment();
    void CheckMemoryNeeded(int outputBytesPerPixel);

    // Scans.
    void SetUpFrame();
    bool SetUpScan();
    void ComputeBlockOrder();
    void BuildHuffmanLookup(int slot);
    void ProcessRestart();
    void DecodeMcuRow();
    void DecodeBlock(int block, int component);
    void TransformMcu(int mcu);

    // Progressive.
    void DecodeProgressiveScans();
    void LoadProgressiveRow(int mcuRow);
    void DecodeDcFirst(int component, int column, int row);
    void DecodeDcRefine(int component, int column, int row);
    void DecodeAcFirst(int component, int column, int row);
    void DecodeAcRefine(int component, int column, int row);

    // Error trap.
    int32_t status_ = kJpegOk;
    bool begun_ = false;

    // Source and input.
    JpegByteSource *source_;
    bool sourceEnd_ = false;
    JpegArena arena_;
    static constexpr int kPushBackRoom = 128;
    static constexpr int kInputSize = 8192;
    uint8_t input_[kPushBackRoom + kInputSize];
    uint8_t *inputPos_ = input_ + kPushBackRoom;
    int inputLeft_ = 0;
    bool syntheticD9_ = false;  // the next byte past the end is D9 (else FF)

    uint32_t bitBuffer_ = 0;  // next bits at the top
    int bitCount_ = 0;

    // Frame.
    int width_ = 0;
    int height_ = 0;
    int componentCount_ = 0;
    Component components_[4];
    bool progressive_ = false;

    // Tables.
    int16_t quant_[4][64] = {};  // zig-zag order
    bool quantDefined_[4] = {};
    uint8_t huffmanCounts_[8][17] = {};
    uint8_t huffmanSymbols_[8][256] = {};
    HuffmanLookup *huffman_[8] = {};  // non-null once the slot is defined

    // Scan.
    int scanCount_ = 0;
    int scanComponent_[4] = {};
    int dcSlot_[4] = {};
    int acSlot_[4] = {};
    int spectralStart_ = 0;
    int spectralEnd_ = 0;
    int approxHigh_ = 0;
    int approxLow_ = 0;

    // Geometry.
    JpegLayout layout_ = JpegLayout::Grey;
    int mcuWidth_ = 0;
    int mcuHeight_ = 0;
    int mcusPerRow_ = 0;
    int mcusPerColumn_ = 0;
    int blocksPerMcu_ = 0;     // of the layout
    int orderLength_ = 0;      // of the current scan's block order
    int blockOrder_[10] = {};
    int maxH_ = 1;
    int maxV_ = 1;
    int scanMcusPerRow_ = 0;
    int scanMcusPerColumn_ = 0;
    bool expanded_ = false;

    // Blocks.
    int16_t *mcuCoefficients_ = nullptr;
    int extent_[10] = {};
    uint8_t *samples_ = nullptr;
    uint8_t *lines_[2] = {};

    // Decoding.
    int32_t dcPredictor_[4] = {};
    int32_t eobRun_ = 0;
    int restartInterval_ = 0;
    int restartsLeft_ = 0;
    int nextRestart_ = 0;
    int linesLeft_ = 0;
    int mcuLinesLeft_ = 0;
    int mcuRow_ = 0;
    int bytesPerPixel_ = 0;
    uint32_t lineBytes_ = 0;

    // Progressive.
    CoefficientPlane dcPlane_[4];
    CoefficientPlane acPlane_[4];

    JpegColourTables colour_;
};
