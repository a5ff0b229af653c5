/*
 * Decodes a JPEG from a byte source into 8-bit pixels. The decode state's constructor reads
 * through the frame header; BeginDecoding allocates the buffers and either sets up the single
 * sequential scan or hands over to the progressive decoder; DecodeNextLine then yields one line
 * per call and decodes a new MCU row when the last is used up. Header parsing and entropy decoding
 * share one input buffer, so leftover bits must be dropped before markers are read. Errors travel
 * as a thrown Failure to the method that was called from outside, where Trap stores the status and
 * frees the arena.
 */
#include "framework/image/jpeg_decoder.h"

#include <cstdlib>
#include <cstring>

#include "framework/image/jpeg_huffman.h"

namespace {

enum Marker : int {
    kTem = 0x01,
    kSof0 = 0xC0,
    kSof1 = 0xC1,
    kSof2 = 0xC2,
    kDht = 0xC4,
    kJpg = 0xC8,
    kSof9 = 0xC9,
    kDac = 0xCC,
    kRst0 = 0xD0,
    kRst7 = 0xD7,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDri = 0xDD,
};

// These markers stop ProcessSegments and are handed to its caller; the other markers are dealt
// with inside its loop.
bool IsReturnedMarker(int marker) {
    // SOF0-3, SOF5-7, SOF9-11, SOF13-15 (C4, C8 and CC are DHT, JPG and DAC), SOI, EOI, SOS.
    return (marker >= 0xC0 && marker <= 0xCF && marker != kDht && marker != kJpg &&
            marker != kDac) ||
           marker == kSoi || marker == kEoi || marker == kSos;
}

// Applies to width and height alike. At the limit a line of four-byte pixels takes 65536 bytes.
constexpr int kMaxDimension = 16384;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte sources and the arena.

int32_t JpegMemorySource::Read(uint8_t *buffer, uint32_t maxBytes, bool *endOfData) {
    *endOfData = false;
    // Null data counts as a failed read, which FillInput turns into kJpegSourceFailed.
    if (!data_)
        return -1;
    // The count must stay representable in the signed result.
    if (maxBytes > 0x7FFFFFFFu)
        maxBytes = 0x7FFFFFFFu;
    uint32_t count = maxBytes;
    // Cannot wrap, because offset_ grows only by counts already cut to what is left.
    const uint32_t rest = size_ - offset_;
    // The end flag needs a request larger than the rest. With 100 bytes left, a request for 100
    // returns them without the flag, and the next one returns 0 with it.
    if (count > rest) {
        count = rest;
        *endOfData = true;
    }
    if (count)
        memcpy(buffer, data_ + offset_, count);
    offset_ += count;
    return static_cast<int32_t>(count);
}

// Hands out pieces of larger blocks that are freed only together, by Release. Sizes are rounded up
// to a multiple of 4, so 5 takes 8 and 0 takes 4. The first block with enough room is used;
// without zeroFill the memory holds leftovers.
void *JpegArena::Alloc(size_t bytes, bool zeroFill) {
    size_t n = bytes ? bytes : 1;
    n = (n + 3) & ~size_t(3);
    Block *block = head_;
    while (block && block->capacity - block->used < n)
        block = block->next;
    if (!block) {
        // Large requests get a block of their own size rounded up to 2048, so 40000 becomes 40960.
        // Small ones get at least 32512, so that many can share a block.
        size_t capacity = (n + 2047) & ~size_t(2047);
        if (capacity < 32512)
            capacity = 32512;
        block = static_cast<Block *>(malloc(sizeof(Block) + capacity));
        if (!block)
            return nullptr;
        block->next = head_;
        block->used = 0;
        block->capacity = capacity;
        head_ = block;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(block + 1) + block->used;
    block->used += n;
    if (zeroFill)
        memset(p, 0, n);
    return p;
}

// Leaves head_ null, so a second call does nothing. Pointers handed out before are dead
// afterwards.
void JpegArena::Release() {
    while (head_) {
        Block *next = head_->next;
        free(head_);
        head_ = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Error exit.

void JpegDecodeState::Fail(int32_t status) {
    // Control does not come back from here, so code after a failed check may rely on the condition
    // that was tested.
    throw Failure{status};
}

// Releasing the arena kills the tables, coefficients, samples and lines, so each pointer to them
// is cleared with it. The stored status makes BeginDecoding and DecodeNextLine return -1 from now
// on, and without a source no further data is read.
void JpegDecodeState::Trap(const Failure &failure) {
    status_ = failure.status;
    arena_.Release();
    for (HuffmanLookup *&lookup : huffman_)
        lookup = nullptr;
    mcuCoefficients_ = nullptr;
    samples_ = nullptr;
    lines_[0] = lines_[1] = nullptr;
    for (int c = 0; c < 4; ++c)
        dcPlane_[c].data = acPlane_[c].data = nullptr;
    source_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Input.

void JpegDecodeState::FillInput() {
    // Overwrites the buffer, so it may run only when the input is used up. Data starts
    // kPushBackRoom bytes in, which leaves space for PushBack even directly after a refill.
    inputPos_ = input_ + kPushBackRoom;
    inputLeft_ = 0;
    // Short reads are joined until the buffer is full. Once sourceEnd_ is set, the source is not
    // asked again.
    while (source_ && !sourceEnd_ && inputLeft_ < kInputSize) {
        const int32_t count = source_->Read(inputPos_ + inputLeft_,
                                            static_cast<uint32_t>(kInputSize - inputLeft_),
                                            &sourceEnd_);
        if (count < 0)
            Fail(kJpegSourceFailed);
        if (count == 0)
            break;  // a source that gives nothing and no end flag is asked again next time
        inputLeft_ += count;
    }
}

bool JpegDecodeState::HasByte() {
    if (inputLeft_ == 0)
        FillInput();
    return inputLeft_ > 0;
}

// Writes in front of the read position, so it needs room there. If a refill falls between an FF
// and the byte after it, the FF goes into the space that FillInput keeps free.
void JpegDecodeState::PushBack(uint8_t byte) {
    *--inputPos_ = byte;
    ++inputLeft_;
}

// Past the end of the data, FF and D9 alternate without end, which reads as repeated EOI markers.
// Loops that search for a marker therefore finish on truncated files.
uint8_t JpegDecodeState::SyntheticByte() {
    const uint8_t byte = syntheticD9_ ? 0xD9 : 0xFF;
    syntheticD9_ = !syntheticD9_;
    return byte;
}

uint8_t JpegDecodeState::HeaderByte() {
    return HasByte() ? TakeByte() : SyntheticByte();
}

uint32_t JpegDecodeState::HeaderWord() {
    // Read in its own statement because the operands of | have no fixed evaluation order, and the
    // high byte comes first in the file.
    const uint32_t high = HeaderByte();
    return (high << 8) | HeaderByte();
}

// FF 00 yields FF. Any other FF xx is a marker: both bytes stay in the input and FF is yielded,
// so a marker reads as 1-bits until marker processing takes it.
uint8_t JpegDecodeState::EntropyByte() {
    if (!HasByte())
        return SyntheticByte();
    const uint8_t byte = TakeByte();
    if (byte != 0xFF)
        return byte;
    if (!HasByte()) {
        PushBack(0xFF);
        return 0xFF;
    }
    const uint8_t next = TakeByte();
    if (next == 0)
        return 0xFF;
    // Pushed in reverse order, so that the next reader sees FF first and then the marker code.
    PushBack(next);
    PushBack(0xFF);
    return 0xFF;
}

void JpegDecodeState::ResetBits() {
    bitBuffer_ = 0;
    bitCount_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Construction and segments.

JpegDecodeState::JpegDecodeState(JpegByteSource *source, int outputBytesPerPixel)
    : source_(source) {
    for (int &extent : extent_)
        extent = 64;
    // No failure leaves the constructor, so the caller has to look at status() before using the
    // object.
    try {
        FillInput();
        FindStartOfImage();
        const int marker = ProcessSegments();
        if (marker == kSof9)
            Fail(kJpegArithmeticCoding);
        // Accepts baseline, extended sequential and progressive frames. An SOS or EOI that arrives
        // before a frame header is refused here too.
        if (marker != kSof0 && marker != kSof1 && marker != kSof2)
            Fail(kJpegUnsupportedFrame);
        // Must be known before CheckMemoryNeeded, which counts coefficient planes only for
        // progressive frames.
        progressive_ = marker == kSof2;
        ReadFrameHeader();
        CheckMemoryNeeded(outputBytesPerPixel);
    } catch (const Failure &failure) {
        Trap(failure);
    }
}

void JpegDecodeState::FindStartOfImage() {
    int last = HeaderByte();
    int current = HeaderByte();
    if (last == 0xFF && current == kSoi)
        return;
    if (last == 0xFF && current == kEoi)
        Fail(kJpegNoStartOfImage);
    // Tolerates leading bytes by sliding a two-byte window. For 00 FF D8 FF the first pair fails,
    // the second is the start marker, and the FF behind it confirms it. An EOI found first ends
    // the search, which also covers data that runs out.
    for (int further = 0; further < 4095; ++further) {
        last = current;
        current = HeaderByte();
        if (last != 0xFF)
            continue;
        if (current == kEoi)
            Fail(kJpegNoStartOfImage);
        if (current == kSoi) {
            // The start counts only when a marker follows; the byte stays in the input.
            if (!HasByte() || inputPos_[0] != 0xFF)
                Fail(kJpegNoStartOfImage);
            return;
        }
    }
    Fail(kJpegNoStartOfImage);
}

// Skips anything up to an FF, then any fill FFs, and returns the next byte: 12 FF FF C4 gives C4.
// FF 00 is a stuffed data byte, not a marker, so the search goes on.
int JpegDecodeState::NextMarker() {
    for (;;) {
        int byte = HeaderByte();
        while (byte != 0xFF)
            byte = HeaderByte();
        while (byte == 0xFF)
            byte = HeaderByte();
        if (byte != 0)
            return byte;
    }
}

// Stores tables as they pass and returns at the first frame-level marker. That marker's two bytes
// are consumed, but its segment is not: the caller continues at the length word.
int JpegDecodeState::ProcessSegments() {
    for (;;) {
        const int marker = NextMarker();
        if (IsReturnedMarker(marker))
            return marker;
        switch (marker) {
        case kDht:
            ReadHuffmanTables();
            break;
        case kDqt:
            ReadQuantTables();
            break;
        case kDri:
            ReadRestartInterval();
            break;
        case kDac:
            // Fail throws, so this case does not run on into the next one.
            Fail(kJpegArithmeticCoding);
        case kTem:
        case kJpg:
            Fail(kJpegMarkerOutOfPlace);
        default:
            if (marker >= kRst0 && marker <= kRst7)
                Fail(kJpegMarkerOutOfPlace);
            SkipSegment();
            break;
        }
    }
}

void JpegDecodeState::SkipSegment() {
    uint32_t length = HeaderWord();
    // The length counts its own two bytes, so 2 is an empty segment, and a smaller value would
    // wrap in the subtraction below.
    if (length < 2)
        Fail(kJpegBadSegmentLength);
    for (length -= 2; length > 0; --length)
        HeaderByte();
}

void JpegDecodeState::ReadFrameHeader() {
    const uint32_t length = HeaderWord();
    if (HeaderByte() != 8)
        Fail(kJpegBadPrecision);
    // A height of 0, with which the format announces a line count given later, is refused.
    height_ = static_cast<int>(HeaderWord());
    if (height_ < 1 || height_ > kMaxDimension)
        Fail(kJpegBadHeight);
    width_ = static_cast<int>(HeaderWord());
    if (width_ < 1 || width_ > kMaxDimension)
        Fail(kJpegBadWidth);
    componentCount_ = HeaderByte();
    // Counts of 0, 2 and 4 still pass here; SetUpFrame accepts only 1 and 3.
    if (componentCount_ > 4)
        Fail(kJpegTooManyComponents);
    // Eight fixed bytes, including the length itself, plus three per component: 17 for a
    // three-component image.
    if (length != 8 + 3u * componentCount_)
        Fail(kJpegBadFrameLength);
    for (int c = 0; c < componentCount_; ++c) {
        Component &component = components_[c];
        component.id = HeaderByte();
        const uint8_t sampling = HeaderByte();
        // The high half is horizontal, the low half vertical: 0x21 means two blocks across and one
        // down.
        component.h = sampling >> 4;
        component.v = sampling & 15;
        component.quantTable = HeaderByte();
        // Only four quantisation tables exist.
        if (component.quantTable > 3)
            Fail(kJpegBadTableNumber);
    }
}

// Refuses a frame whose coefficient planes (progressive) and output image would together take
// more than kJpegMemoryLimit, before anything is allocated for it.
void JpegDecodeState::CheckMemoryNeeded(int outputBytesPerPixel) {
    // Starting at 1 keeps the divisions below away from zero, since sampling factors of 0 are not
    // refused until SetUpFrame.
    int maxH = 1, maxV = 1;
    for (int c = 0; c < componentCount_; ++c) {
        if (components_[c].h > maxH)
            maxH = components_[c].h;
        if (components_[c].v > maxV)
            maxV = components_[c].v;
    }
    uint64_t bytes = uint64_t(outputBytesPerPixel) * uint64_t(width_) * uint64_t(height_);
    if (progressive_) {
        // Partial MCUs count as whole ones. A 100 by 50 image with 2 by 2 luma sampling has 7 by 4
        // MCUs, so luma has 4 * 28 = 112 blocks and adds 112 * 130 = 14560 bytes.
        const uint64_t mcusPerRow = (uint64_t(width_) + 8 * maxH - 1) / (8 * maxH);
        const uint64_t mcusPerColumn = (uint64_t(height_) + 8 * maxV - 1) / (8 * maxV);
        for (int c = 0; c < componentCount_; ++c)
            bytes += uint64_t(components_[c].h) * mcusPerRow * components_[c].v * mcusPerColumn *
                     (128 + 2);
    }
    if (bytes > kJpegMemoryLimit)
        Fail(kJpegTooLarge);
}

void JpegDecodeState::ReadQuantTables() {
    uint32_t length = HeaderWord();
    if (length < 2)
        Fail(kJpegBadQuantLength);
    length -= 2;
    // One segment may carry several tables, each with an info byte and 64 values.
    while (length > 0) {
        const uint8_t info = HeaderByte();
        const int table = info & 15;
        if (table > 3)
            Fail(kJpegBadQuantTableNumber);
        const bool sixteenBit = (info >> 4) != 0;
        // Values stay in file order, which is zigzag order. DecodeBlock relies on this when it
        // multiplies by q[k] before mapping k to its place in the block.
        for (int k = 0; k < 64; ++k)
            quant_[table][k] = static_cast<int16_t>(sixteenBit ? HeaderWord() : HeaderByte());
        const uint32_t needed = sixteenBit ? 129 : 65;
        // Checked before the subtraction, because the unsigned length would otherwise wrap and
        // keep the loop going.
        if (length < needed)
            Fail(kJpegShortQuantTable);
        length -= needed;
        // SetUpScan refuses a component whose table was never marked here.
        quantDefined_[table] = true;
    }
}

namespace {

// Refuses counts that give a length more codes than it holds; counts within that limit always fit
// the look-up tables.
bool HuffmanCountsFit(const uint8_t *counts) {
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        // Tracks how much of the code space is taken. Two codes of length 1 fill it: 2 is within
        // 2, doubling gives 4, and a single code of length 2 then makes 5, over the limit of 4.
        code += counts[length];
        if (code > (1u << length))
            return false;
        code <<= 1;
    }
    return true;
}

}  // namespace

void JpegDecodeState::ReadHuffmanTables() {
    uint32_t length = HeaderWord();
    if (length < 2)
        Fail(kJpegBadHuffmanLength);
    length -= 2;
    while (length > 0) {
        const uint8_t info = HeaderByte();
        uint8_t counts[17] = {0};
        uint32_t total = 0;
        for (int i = 1; i <= 16; ++i) {
            counts[i] = HeaderByte();
            total += counts[i];
        }
        if (total > 255)
            Fail(kJpegTooManyHuffmanSymbols);
        uint8_t symbols[256];
        for (uint32_t i = 0; i < total; ++i)
            symbols[i] = HeaderByte();
        // The declared length must cover the info byte, 16 counts and the symbols; testing first
        // keeps the subtraction from wrapping.
        if (length < 17 + total)
            Fail(kJpegBadHuffmanLength);
        length -= 17 + total;
        // DC tables are numbered from 0 and AC tables from 4, so info 0x11 goes to slot 5.
        // ReadScanHeader adds the same 4 to its AC numbers.
        const int slot = ((info >> 4) & 1) * 4 + (info & 15);
        if (slot >= 8)
            Fail(kJpegBadHuffmanSlot);
        if (!HuffmanCountsFit(counts))
            Fail(kJpegBadHuffmanCounts);
        // A non-null pointer marks the slot as defined. A redefinition reuses the storage, and the
        // contents are built later by SetUpScan from the counts and symbols saved below.
        if (!huffman_[slot]) {
            void *storage = arena_.Alloc(sizeof(HuffmanLookup), false);
            if (!storage)
                Fail(kJpegNoMemory);
            huffman_[slot] = static_cast<HuffmanLookup *>(storage);
        }
        memcpy(huffmanCounts_[slot], counts, sizeof(counts));
        memcpy(huffmanSymbols_[slot], symbols, total);
    }
}

void JpegDecodeState::ReadRestartInterval() {
    if (HeaderWord() != 4)
        Fail(kJpegBadRestartIntervalLength);
    // An interval of 0 switches restart handling off.
    restartInterval_ = static_cast<int>(HeaderWord());
}

void JpegDecodeState::ReadScanHeader() {
    const uint32_t length = HeaderWord();
    const int count = HeaderByte();
    // Six fixed bytes plus two per component: 12 for three components.
    if (length != 6 + 2u * count || count < 1 || count > 4)
        Fail(kJpegBadScanHeader);
    scanCount_ = count;
    for (int i = 0; i < count; ++i) {
        const uint8_t id = HeaderByte();
        int c = 0;
        // Scans name components by id, while the decoder works with their index in the frame.
        while (c < componentCount_ && components_[c].id != id)
            ++c;
        if (c == componentCount_)
            Fail(kJpegUnknownScanComponent);
        // A component listed twice would be decoded twice into the same scan, so it is refused.
        for (int j = 0; j < i; ++j) {
            if (scanComponent_[j] == c)
                Fail(kJpegBadScanComponents);
        }
        const uint8_t tables = HeaderByte();
        scanComponent_[i] = c;
        dcSlot_[i] = tables >> 4;
        acSlot_[i] = (tables & 15) + 4;
        if (dcSlot_[i] > 7 || acSlot_[i] > 7)
            Fail(kJpegBadTableNumber);
    }
    spectralStart_ = HeaderByte();
    spectralEnd_ = HeaderByte();
    const uint8_t approx = HeaderByte();
    approxHigh_ = approx >> 4;
    approxLow_ = approx & 15;
    // Sequential blocks are coded whole, so the spectral range in the file is replaced by the full
    // 0 to 63. SetUpScan then demands both a DC and an AC table.
    if (!progressive_) {
        spectralStart_ = 0;
        spectralEnd_ = 63;
        // A sequential image is decoded from one scan that interleaves every component in frame
        // order; anything else would not fill the blocks that the layout converts.
        if (count != componentCount_)
            Fail(kJpegBadScanComponents);
        for (int i = 0; i < count; ++i) {
            if (scanComponent_[i] != i)
                Fail(kJpegBadScanComponents);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Huffman tables.

void JpegDecodeState::BuildHuffmanLookup(int slot) {
    HuffmanLookup &table = *huffman_[slot];
    const uint8_t *counts = huffmanCounts_[slot];
    const uint8_t *symbols = huffmanSymbols_[slot];
    for (int i = 0; i < 256; ++i) {
        // Prefixes that no code covers decode as symbol 0 and use up 8 bits, so even undefined
        // input moves the reader forward.
        table.first[i] = 8 << 8;
        table.combined[i] = 8 << 8;
    }
    memset(table.tree, 0, sizeof(table.tree));
    // A tree link is stored as -1 minus the index of a pair, one entry per bit value: -1 leads to
    // entries 0 and 1, -3 to entries 2 and 3. Entries of 0 or more are symbols or unused.
    int nextNode = 0;  // index of the next free pair in the tree

    uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < counts[length]; ++n, ++code) {
            const int symbol = symbols[index++];
            if (length <= 8) {
                const int shift = 8 - length;
                const int begin = static_cast<int>(code << shift);
                const int size = symbol & 15;
                // A short code owns all 8-bit values that begin with it. Code 101 of length 3 has
                // shift 5 and fills entries 160 to 191.
                for (int i = begin; i < begin + (1 << shift); ++i) {
                    table.first[i] = static_cast<int16_t>(symbol | (length << 8));
                    // When code and magnitude fit into 8 bits together, one look-up yields both.
                    // For that same code with size 2, index 184 (10111000) gives (184 >> 3) & 3 =
                    // 3 as magnitude, and the entry consumes 5 bits. The bias keeps the stored
                    // value from turning the entry negative, since the sign marks tree links.
                    if (size != 0 && length + size <= 8) {
                        // The magnitude bits follow the code within the 8 looked-up bits.
                        const int magnitude = (i >> (shift - size)) & ((1 << size) - 1);
                        const int value = jpeg_detail::Extend(uint32_t(magnitude), size);
                        table.combined[i] = symbol | ((length + size) << 8) |
                                            HuffmanLookup::kCombinedFlag |
                                            ((value + HuffmanLookup::kValueBias) << 16);
                    } else {
                        table.combined[i] = symbol | (length << 8);
                    }
                }
                continue;
            }
            // Longer codes: enter the tree at the 8-bit prefix, one step per further bit.
            const int prefix = static_cast<int>(code >> (length - 8));
            int node = table.first[prefix];
            if (node >= 0) {
                if (nextNode + 2 > HuffmanLookup::kTreeEntries)
                    Fail(kJpegBadHuffmanCounts);  // cannot happen with fitting counts
                node = -1 - nextNode;
                nextNode += 2;
                table.first[prefix] = static_cast<int16_t>(node);
                table.combined[prefix] = node;
            }
            for (int bit = length - 9; bit >= 0; --bit) {
                const int at = -node - 1 + static_cast<int>((code >> bit) & 1);
                if (bit == 0) {
                    table.tree[at] = static_cast<int16_t>(symbol);
                    break;
                }
                if (table.tree[at] >= 0) {
                    if (nextNode + 2 > HuffmanLookup::kTreeEntries)
                        Fail(kJpegBadHuffmanCounts);  // cannot happen with fitting counts
                    table.tree[at] = static_cast<int16_t>(-1 - nextNode);
                    nextNode += 2;
                }
                node = table.tree[at];
            }
        }
        // Codes of the next length continue from the doubled value: after 00 and 01, the first
        // code of length 3 is 100.
        code <<= 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Frame and scan set-up.

int JpegDecodeState::BeginDecoding() {
    if (status_ != kJpegOk)
        return -1;
    // A repeated call succeeds without decoding anything again.
    if (begun_)
        return 0;
    try {
        SetUpFrame();
        if (!progressive_) {
            // False means that the image ended before any scan, which is an error for a sequential
            // file.
            if (!SetUpScan())
                Fail(kJpegMarkerOutOfPlace);
        } else {
            DecodeProgressiveScans();
        }
        begun_ = true;
        return 0;
    } catch (const Failure &failure) {
        Trap(failure);
        return -1;
    }
}

void JpegDecodeState::SetUpFrame() {
    if (componentCount_ != 1 && componentCount_ != 3)
        Fail(kJpegUnsupportedComponents);
    const Component &luma = components_[0];
    if (componentCount_ == 1) {
        if (luma.h != 1 || luma.v != 1)
            Fail(kJpegUnsupportedSampling);
        layout_ = JpegLayout::Grey;
    } else {
        for (int c = 1; c < 3; ++c) {
            if (components_[c].h != 1 || components_[c].v != 1)
                Fail(kJpegUnsupportedSampling);
        }
        // Only luma may be sampled more finely than chroma, so these four cases cover the
        // supported colour layouts.
        if (luma.h == 1 && luma.v == 1)
            layout_ = JpegLayout::H1V1;
        else if (luma.h == 2 && luma.v == 1)
            layout_ = JpegLayout::H2V1;
        else if (luma.h == 1 && luma.v == 2)
            layout_ = JpegLayout::H1V2;
        else if (luma.h == 2 && luma.v == 2)
            layout_ = JpegLayout::H2V2;
        else
            Fail(kJpegUnsupportedSampling);
    }
    mcuWidth_ = 8 * luma.h;
    mcuHeight_ = 8 * luma.v;
    // Luma blocks plus one block for each chroma component: 2 by 2 sampling gives 4 + 2 = 6.
    blocksPerMcu_ = componentCount_ == 1 ? 1 : luma.h * luma.v + 2;
    bytesPerPixel_ = componentCount_ == 1 ? 1 : 4;
    mcusPerRow_ = (width_ + mcuWidth_ - 1) / mcuWidth_;
    mcusPerColumn_ = (height_ + mcuHeight_ - 1) / mcuHeight_;
    // The widest accepted image with 1 by 2 sampling gives 2048 * 4 = 8192, exactly the limit.
    if (mcusPerRow_ * blocksPerMcu_ > 8192)
        Fail(kJpegTooManyBlocksPerRow);
    maxH_ = luma.h;
    maxV_ = luma.v;

    lineBytes_ = static_cast<uint32_t>(width_) * bytesPerPixel_;
    // Conversion works on whole MCUs, so the line needs room past the image edge: a width of 100
    // gets 112 pixels, which is seven MCUs of 16.
    const size_t lineRoom = size_t((width_ + 15) & ~15) * bytesPerPixel_;
    const int lineCount = layout_ == JpegLayout::H1V2 || layout_ == JpegLayout::H2V2 ? 2 : 1;
    for (int i = 0; i < lineCount; ++i) {
        lines_[i] = static_cast<uint8_t *>(arena_.Alloc(lineRoom, true));
        if (!lines_[i])
            Fail(kJpegNoMemory);
    }
    mcuCoefficients_ =
        static_cast<int16_t *>(arena_.Alloc(size_t(blocksPerMcu_) * 64 * sizeof(int16_t), false));
    if (!mcuCoefficients_)
        Fail(kJpegNoMemory);
    // The coefficient memory comes uncleared. An extent of 64 makes the first DecodeBlock zero
    // each position it does not write.
    for (int &extent : extent_)
        extent = 64;
    // True only for three components with 2 by 2 luma. TransformMcu then expands each chroma block
    // to four sample blocks, so an MCU takes 12 blocks of samples instead of 6.
    expanded_ = luma.h * luma.v * componentCount_ == 12;
    const size_t blocksPerRow = size_t(expanded_ ? 12 : blocksPerMcu_) * mcusPerRow_;
    samples_ = static_cast<uint8_t *>(arena_.Alloc(blocksPerRow * 64, false));
    if (!samples_)
        Fail(kJpegNoMemory);
    FillJpegColourTables(&colour_);
    linesLeft_ = height_;
    // Zero makes the first DecodeNextLine decode an MCU row.
    mcuLinesLeft_ = 0;
    mcuRow_ = 0;
}

void JpegDecodeState::ComputeBlockOrder() {
    for (int c = 0; c < componentCount_; ++c) {
        Component &component = components_[c];
        // Scales the image width to the component, then rounds up to blocks. For width 100 and
        // maxH_ 2, luma has 13 columns and chroma 50 samples, so 7 columns.
        component.blockColumns = ((component.h * width_ + maxH_ - 1) / maxH_ + 7) / 8;
        component.blockRows = ((component.v * height_ + maxV_ - 1) / maxV_ + 7) / 8;
    }
    // A scan of one component is not interleaved: each unit is a single block and the padding
    // blocks of the MCU grid are absent. Luma in that example has 13 units per row, not 14.
    if (scanCount_ == 1) {
        const Component &component = components_[scanComponent_[0]];
        scanMcusPerRow_ = component.blockColumns;
        scanMcusPerColumn_ = component.blockRows;
        orderLength_ = 1;
        blockOrder_[0] = scanComponent_[0];
        return;
    }
    scanMcusPerRow_ = ((width_ + 7) / 8 + maxH_ - 1) / maxH_;
    scanMcusPerColumn_ = ((height_ + 7) / 8 + maxV_ - 1) / maxV_;
    orderLength_ = 0;
    for (int i = 0; i < scanCount_; ++i) {
        const int c = scanComponent_[i];
        const int blocks = components_[c].h * components_[c].v;
        if (orderLength_ + blocks > 10)
            Fail(kJpegBadScanComponents);
        // Lists the component of each block in coding order: 0 0 0 0 1 2 for 2 by 2 sampling.
        // DecodeMcuRow walks this list.
        for (int b = 0; b < blocks; ++b)
            blockOrder_[orderLength_++] = c;
    }
}

bool JpegDecodeState::SetUpScan() {
    // Takes in tables that stand before the scan, so the checks below see the newest definitions.
    const int marker = ProcessSegments();
    if (marker == kEoi)
        return false;
    if (marker != kSos)
        Fail(kJpegMarkerOutOfPlace);
    ReadScanHeader();
    ComputeBlockOrder();
    if (!progressive_ && orderLength_ != blocksPerMcu_)
        Fail(kJpegBadScanComponents);
    for (int i = 0; i < scanCount_; ++i) {
        // A scan needs a DC table only if it starts at coefficient 0, and an AC table only if it
        // goes beyond it.
        if ((spectralStart_ == 0 && !huffman_[dcSlot_[i]]) ||
            (spectralEnd_ > 0 && !huffman_[acSlot_[i]]))
            Fail(kJpegUndefinedHuffmanTable);
    }
    // Tables may be redefined between scans, so all defined slots are rebuilt, not just those in
    // use.
    for (int slot = 0; slot < 8; ++slot) {
        if (huffman_[slot])
            BuildHuffmanLookup(slot);
    }
    for (int i = 0; i < scanCount_; ++i) {
        if (!quantDefined_[components_[scanComponent_[i]].quantTable])
            Fail(kJpegUndefinedQuantTable);
    }
    for (int32_t &predictor : dcPredictor_)
        predictor = 0;
    eobRun_ = 0;
    restartsLeft_ = restartInterval_;
    nextRestart_ = 0;
    // Entropy data begins directly after the scan header, so the bit buffer may be filled only
    // now.
    ResetBits();
    RefillBits();
    return true;
}

void JpegDecodeState::ProcessRestart() {
    // Shared by both loops, so a damaged stream is searched for at most 1536 bytes before the
    // decode fails.
    int budget = 1536;
    int byte;
    do {
        if (--budget < 0)
            Fail(kJpegBadRestart);
        byte = HeaderByte();
    } while (byte != 0xFF);
    do {
        if (--budget < 0)
            Fail(kJpegBadRestart);
        byte = HeaderByte();
    } while (byte == 0xFF);
    // Restart markers count D0 to D7 and then start over, so the ninth restart expects D0 again.
    // Another number means that data was lost.
    if (byte != kRst0 + nextRestart_)
        Fail(kJpegBadRestart);
    // Each restart interval is coded on its own: predictions begin at 0 again and leftover bits of
    // the old interval are dropped.
    for (int32_t &predictor : dcPredictor_)
        predictor = 0;
    eobRun_ = 0;
    restartsLeft_ = restartInterval_;
    nextRestart_ = (nextRestart_ + 1) & 7;
    ResetBits();
    RefillBits();
}

// ---------------------------------------------------------------------------------------------
// Sequential decoding.

// The bit reader lives in locals here, the hot loop of sequential images; it refills with the
// same byte pairs as RefillBits, so the input is taken in the same steps, and hands over to the
// members for the rare paths (marker or end of data, codes longer than 8 bits).
void JpegDecodeState::DecodeBlock(int block, int component) {
    const int16_t *q = quant_[components_[component].quantTable];
    int16_t *coefficients = mcuCoefficients_ + block * 64;
    const int previousExtent = extent_[block];
    const int scanIndex = component;  // a sequential scan lists the components in frame order
    const HuffmanLookup &dc = *huffman_[dcSlot_[scanIndex]];
    const HuffmanLookup &ac = *huffman_[acSlot_[scanIndex]];

    uint32_t bits = bitBuffer_;
    int count = bitCount_;
    auto refill = [&] {
        // Tops up to more than 16 bits, enough for the longest code. When no plain pair can be
        // taken, the local state is stored, RefillBits does the work, and the result is loaded
        // back.
        while (count <= 16) {
            if (!TakePlainBytePair(bits, count)) {
                bitBuffer_ = bits;
                bitCount_ = count;
                RefillBits();
                bits = bitBuffer_;
                count = bitCount_;
                return;
            }
        }
    };
    // A symbol and, for its low four bits s, the s magnitude bits that follow, extended.
    auto decode = [&](const HuffmanLookup &table, int *value) -> int {
        if (count < 16)
            refill();
        // Unread bits sit at the top of the word, so the upper 8 index the table directly.
        const int32_t entry = table.combined[bits >> 24];
        int symbol;
        if (entry >= 0) {
            if (entry & HuffmanLookup::kCombinedFlag) {
                const int consumed = (entry >> 8) & 31;
                bits <<= consumed;
                count -= consumed;
                *value = (entry >> 16) - HuffmanLookup::kValueBias;
                return entry & 0xFF;
            }
            symbol = entry & 0xFF;
            const int length = (entry >> 8) & 31;
            bits <<= length;
            count -= length;
        } else {
            // WalkTree reads bits through the members, so the local copies must be written before
            // the call and reloaded after it.
            bitBuffer_ = bits;
            bitCount_ = count;
            symbol = WalkTree(table, entry);
            bits = bitBuffer_;
            count = bitCount_;
        }
        const int size = symbol & 15;
        // Leaves early because the shift by 32 - size would be undefined for size 0.
        if (size == 0) {
            *value = 0;
            return symbol;
        }
        // A long code may have used up the bits, and up to 15 magnitude bits must still follow.
        if (count < size)
            refill();
        *value = jpeg_detail::Extend(bits >> (32 - size), size);
        bits <<= size;
        count -= size;
        return symbol;
    };

    int value;
    decode(dc, &value);
    // Wrapping sum: only the low 16 bits of the predictor are used.
    dcPredictor_[component] =
        static_cast<int32_t>(static_cast<uint32_t>(dcPredictor_[component]) + uint32_t(value));
    coefficients[0] = static_cast<int16_t>(static_cast<int16_t>(dcPredictor_[component]) * q[0]);

    int k = 1;
    while (k < 64) {
        const int rs = decode(ac, &value);
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size != 0) {
            if (run != 0) {
                if (k + run >= 64)
                    Fail(kJpegCoefficientOverrun);
                // Positions from the previous extent onward are already zero, so clearing can stop
                // there.
                const int end = k + run < previousExtent ? k + run : previousExtent;
                for (int i = k; i < end; ++i)
                    coefficients[kJpegZigZag[i]] = 0;
                k += run;
            }
            // With k at 5, rs 0x32 skips three zeros: 5, 6 and 7 are cleared, the value goes to
            // position 8, and k becomes 9.
            coefficients[kJpegZigZag[k]] = static_cast<int16_t>(value * q[k]);
            ++k;
        } else if (run == 15) {
            // 0xF0 stands for sixteen zeros without a value. It may end exactly at 64, so it is
            // valid at k = 48 but not at 49.
            if (k + 16 > 64)
                Fail(kJpegCoefficientOverrun);
            const int end = k + 16 < previousExtent ? k + 16 : previousExtent;
            for (int i = k; i < end; ++i)
                coefficients[kJpegZigZag[i]] = 0;
            k += 16;
        } else {
            break;
        }
    }
    bitBuffer_ = bits;
    bitCount_ = count;
    // Clears what the previous block left behind. Afterwards all positions from extent_ upward, in
    // zigzag order, are zero, which the next block relies on.
    for (int i = k; i < previousExtent; ++i)
        coefficients[kJpegZigZag[i]] = 0;
    extent_[block] = k;
}

void JpegDecodeState::TransformMcu(int mcu) {
    if (expanded_) {
        uint8_t *out = samples_ + size_t(mcu) * 12 * 64;
        for (int b = 0; b < 4; ++b)
            TransformBlock(mcuCoefficients_ + b * 64, extent_[b], out + b * 64);
        // The expanded chroma fills four blocks each, so the second component starts at block 8.
        ExpandChroma2x2(mcuCoefficients_ + 4 * 64, extent_[4], out + 4 * 64);
        ExpandChroma2x2(mcuCoefficients_ + 5 * 64, extent_[5], out + 8 * 64);
        return;
    }
    uint8_t *out = samples_ + size_t(mcu) * blocksPerMcu_ * 64;
    for (int b = 0; b < blocksPerMcu_; ++b)
        TransformBlock(mcuCoefficients_ + b * 64, extent_[b], out + b * 64);
}

void JpegDecodeState::DecodeMcuRow() {
    for (int mcu = 0; mcu < mcusPerRow_; ++mcu) {
        if (restartInterval_ != 0) {
            // The count runs on across rows. With an interval of 2, the marker is taken just
            // before the third MCU, so none is expected after the last one.
            if (restartsLeft_ == 0)
                ProcessRestart();
            --restartsLeft_;
        }
        for (int b = 0; b < blocksPerMcu_; ++b)
            DecodeBlock(b, blockOrder_[b]);
        TransformMcu(mcu);
    }
}

// Returns 0 with a line, 1 when all lines are out and -1 after a failure. The line belongs to the
// decoder and is overwritten by later calls, so callers must copy it.
int JpegDecodeState::DecodeNextLine(const uint8_t **line, uint32_t *length) {
    if (status_ != kJpegOk || !begun_)
        return -1;
    if (linesLeft_ == 0)
        return 1;
    if (mcuLinesLeft_ == 0) {
        try {
            if (progressive_) {
                LoadProgressiveRow(mcuRow_);
            } else {
                DecodeMcuRow();
                // linesLeft_ still includes the row just decoded. With height 20 and MCUs of 16
                // lines, it is 20 after the first row and 4 after the second, which is the last.
                if (linesLeft_ <= mcuHeight_) {
                    // After the last MCU row the input continues at the first byte the entropy
                    // reader did not take, and the segments up to the next frame-level marker are
                    // read as anywhere else.
                    ResetBits();
                    ProcessSegments();
                }
            }
        } catch (const Failure &failure) {
            Trap(failure);
            return -1;
        }
        ++mcuRow_;
        mcuLinesLeft_ = mcuHeight_;
    }
    const int row = mcuHeight_ - mcuLinesLeft_;
    const uint8_t *out = lines_[0];
    // This layout converts two lines at once: an even row fills both, and the odd row after it
    // returns the stored second line.
    if (layout_ == JpegLayout::H1V2) {
        if ((row & 1) == 0)
            ConvertLine(samples_, row, layout_, mcusPerRow_, colour_, lines_[0], lines_[1]);
        else
            out = lines_[1];
    } else {
        ConvertLine(samples_, row, layout_, mcusPerRow_, colour_, lines_[0], nullptr);
    }
    *line = out;
    *length = lineBytes_;
    --mcuLinesLeft_;
    --linesLeft_;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Entry points.

uint8_t *DecodeJpegFromSource(JpegByteSource *source, int *width, int *height,
                              int *fileComponents, int wantedComponents) {
    if (!fileComponents)
        return nullptr;
    *fileComponents = 0;
    if (!source || !width || !height ||
        (wantedComponents != 1 && wantedComponents != 3 && wantedComponents != 4))
        return nullptr;

    // The wanted pixel size goes into the memory check, so an oversized image is refused before
    // the pixel buffer is allocated.
    JpegDecodeState state(source, wantedComponents);
    if (state.status() != kJpegOk)
        return nullptr;
    *width = state.width();
    *height = state.height();
    *fileComponents = state.componentCount();
    // Width, height and component count are already written here, so they may be set although the
    // result is null.
    if (state.BeginDecoding() != 0)
        return nullptr;

    const size_t w = static_cast<size_t>(state.width());
    const size_t rowBytes = w * wantedComponents;
    // The buffer passes to the caller, who releases it with free.
    uint8_t *pixels = static_cast<uint8_t *>(malloc(rowBytes * state.height()));
    if (!pixels)
        return nullptr;
    const bool grey = state.componentCount() == 1;
    for (int y = 0; y < state.height(); ++y) {
        const uint8_t *line = nullptr;
        uint32_t length = 0;
        // Exactly one call per image line is made, so any result other than 0 discards the partly
        // filled image.
        if (state.DecodeNextLine(&line, &length) != 0) {
            free(pixels);
            return nullptr;
        }
        uint8_t *out = pixels + rowBytes * y;
        if (grey) {
            if (wantedComponents == 1) {
                memcpy(out, line, w);
            } else {
                for (size_t x = 0; x < w; ++x) {
                    out[0] = out[1] = out[2] = line[x];
                    if (wantedComponents == 4)
                        out[3] = 255;
                    out += wantedComponents;
                }
            }
        } else if (wantedComponents == 4) {
            memcpy(out, line, w * 4);
        } else if (wantedComponents == 3) {
            // Four bytes at a time; each store's fourth byte is overwritten by the next pixel.
            for (size_t x = 0; x + 1 < w; ++x)
                memcpy(out + x * 3, line + x * 4, 4);
            // The last pixel copies just three bytes, since a fourth would land behind the row,
            // and in the last row behind the buffer.
            memcpy(out + (w - 1) * 3, line + (w - 1) * 4, 3);
        } else {
            // The weights add up to 65536 and 32768 rounds to nearest, so white stays 255 after
            // the shift.
            for (size_t x = 0; x < w; ++x, line += 4)
                out[x] = static_cast<uint8_t>(
                    (19595u * line[0] + 38470u * line[1] + 7471u * line[2] + 32768u) >> 16);
        }
    }
    return pixels;
}

uint8_t *DecodeJpegFromMemory(const uint8_t *data, int32_t size, int *width, int *height,
                              int *fileComponents, int wantedComponents) {
    // A size of 0 or below is no data, and no size to wrap in a source.
    if (size <= 0) {
        if (fileComponents)
            *fileComponents = 0;
        return nullptr;
    }
    // Null data needs no check here: the first read fails and the decode state reports it. The
    // source outlives that state, which exists only inside the call below.
    JpegMemorySource source(data, static_cast<uint32_t>(size));
    return DecodeJpegFromSource(&source, width, height, fileComponents, wantedComponents);
}
