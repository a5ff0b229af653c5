// The replacement table and its native bodies. Each body reads its arguments from the guest
// registers like the guest function it stands for, and returns the cycles that function would
// have taken.
//
// Guest buffers are touched through host pointers only when the whole range lies inside one
// view of guest memory; otherwise the copy, fill or write is skipped. The result register and
// the memory-watch reports are written either way.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Config.h"

namespace {

// Register numbers.
enum : int {
    // These index r[] under the MIPS convention: V0 takes the result, A0 to A3 carry the first
    // integer arguments and SP is the stack pointer. The hooks also read temporary and saved
    // registers, since a frame address sits in whichever one the guest code uses at the hooked
    // spot.
    V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7,
    T0 = 8, T1 = 9, T3 = 11, T7 = 15,
    S2 = 18, S3 = 19, S4 = 20, S5 = 21, SP = 29,
};

// A 512 x 272 frame at 2 and 4 bytes per pixel.
constexpr uint32_t kFrame16 = 0x44000;
// 512 * 272 is 0x22000 pixels, hence 0x44000 bytes at 2 and 0x88000 at 4. Hooks with a fixed size
// transfer this much whatever part of the frame the game uses.
constexpr uint32_t kFrame32 = 0x88000;

// Returns a reference, so bodies read arguments and write results through the same call. A body
// that overwrites argument registers must copy them to locals first, as Replace_memcpy_jak does
// with A0 and A2.
uint32_t &Reg(int n) {
    return CurrentCpuState->r[n];
}

// Register 12 carries the first float argument, 13 the second, and 0 takes the result.
float &Fpr(int n) {
    return CurrentCpuState->f[n];
}

// Serves both as the place named in memory-watch reports and as the base from which hooks find
// neighbouring instructions.
uint32_t Pc() {
    return CurrentCpuState->pc;
}

// Host pointer of a guest range that lies inside one view, else null (the bad-pointer sequence
// has run then). A range too long for 32 bits never translates.
uint8_t *GuestRange(uint32_t address, uint64_t size) {
    // The size arrives as 64 bits so that sums and products made by callers reach this test
    // unwrapped. Without it the cast below would turn 0x100000010 into 16 and a far too short
    // range would pass.
    if (size > 0xFFFFFFFFull)
        return nullptr;
    return GetPointerRange(address, static_cast<uint32_t>(size));
}

// Bytes of the text at the address up to its NUL, searching no further than the view that holds
// it; false when the address does not translate or no NUL is found there.
bool GuestTextLength(uint32_t address, uint32_t &length) {
    // An address that does not translate is reported here, while a missing NUL further down
    // returns false silently. On either failure `length` keeps the caller's value.
    if (!IsValidGuestAddress(address)) {
        ReportBadGuestPointer(address);
        return false;
    }
    const uint32_t left = GuestBytesLeftInView(address);
    // The search is bounded by the view because an unterminated text would otherwise run memchr
    // past the mapped memory.
    const void *nul = memchr(GuestMemoryBase + address, 0, left);
    if (!nul)
        return false;
    // The NUL itself is not counted: "AB" gives 2, so a copy that needs the terminator must add 1.
    length = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - (GuestMemoryBase + address));
    return true;
}

// Keeps the low 32 bits of the cost. Callers that multiply a size widen it to 64 bits first, so
// the narrowing happens in this one place.
int Cycles(uint64_t cycles) {
    return static_cast<int>(static_cast<uint32_t>(cycles));
}

// ---------------------------------------------------------------------------------------------
// Math library. All of these rows are disabled; the bodies are kept for a translator.

int Replace_sinf() {
    // The argument comes from f12 and the result goes to f0, with a flat cost that does not depend
    // on the value. The other one-argument bodies follow the same pattern.
    Fpr(0) = sinf(Fpr(12));
    return 80;
}
int Replace_cosf() {
    Fpr(0) = cosf(Fpr(12));
    return 80;
}
int Replace_tanf() {
    Fpr(0) = tanf(Fpr(12));
    return 80;
}
int Replace_atanf() {
    Fpr(0) = atanf(Fpr(12));
    return 80;
}
int Replace_sqrtf() {
    Fpr(0) = sqrtf(Fpr(12));
    return 80;
}
int Replace_atan2f() {
    // The arguments pass in guest order: f12 is the y of atan2f and f13 the x.
    Fpr(0) = atan2f(Fpr(12), Fpr(13));
    return 120;
}

// Rounding through a truncating integer conversion: values that do not convert to an integer
// other than 0x80000000 (out of range, NaN) and whole values come back unchanged.
float RoundThroughInteger(float value, bool up) {
    // Written as a negated range test so that NaN, which fails both comparisons, also leaves here.
    // Converting such a value to int32_t would be undefined in C++.
    if (!(value > -2147483648.0f && value < 2147483648.0f))
        return value;
    const int32_t truncated = static_cast<int32_t>(value);
    const float whole = static_cast<float>(truncated);
    // Returns the input rather than `whole`, which keeps the sign of -0.0: it truncates to 0,
    // compares equal and goes back as -0.0.
    if (whole == value)
        return value;
    // Truncation moves toward zero, so rounding up needs a step just for positive values: 2.3
    // truncates to 2 and becomes 3, while -2.3 is already right at -2.
    if (up && !std::signbit(value))
        return whole + 1.0f;
    // The mirror case: rounding down turns -2.3 into -2 and then -3, while 2.3 is already right at
    // 2.
    if (!up && std::signbit(value))
        return whole - 1.0f;
    return whole;
}
int Replace_floorf() {
    Fpr(0) = RoundThroughInteger(Fpr(12), false);
    return 30;
}
int Replace_ceilf() {
    Fpr(0) = RoundThroughInteger(Fpr(12), true);
    return 30;
}
int Replace_fabsf() {
    // Clears the sign bit in the integer view of the register instead of doing float arithmetic,
    // so the remaining bits, those of a NaN included, pass through unchanged.
    CurrentCpuState->fi[0] = CurrentCpuState->fi[12] & 0x7FFFFFFF;
    return 4;
}

// ---------------------------------------------------------------------------------------------
// Memory copies and fills.

// Video memory on either side is offered to the GPU object first; true means it did the copy.
bool GpuTookCopy(uint32_t destination, uint32_t source, uint32_t size) {
    // One side in video memory is enough for the offer. The GPU object may still decline, and then
    // the caller has to copy the bytes itself.
    if (IsGuestVramAddress(source) || IsGuestVramAddress(destination))
        return CurrentGpuEngine->TryMemoryCopy(destination, source, size);
    return false;
}

// Reports the source as read and the destination as written, both at the current guest pc. The
// copy routines call it last, after the bytes have moved.
void ReportCopy(uint32_t destination, uint32_t source, uint32_t size) {
    CheckMemoryWatches(source, false, size, Pc());
    CheckMemoryWatches(destination, true, size, Pc());
}

// The copy of "memcpy": overlapping ranges go forward in 16-byte blocks, each block read whole
// before it is written, so a short overlap repeats the pattern the way the guest routine does.
void CopyForwardInBlocks(uint8_t *dst, const uint8_t *src, uint32_t size) {
    uint32_t done = 0;
    // The local block keeps each memcpy free of overlap, which memcpy requires. With dst = src +
    // 16 and size 48, the first pass writes block 0 over block 1, the second reads that result and
    // writes it on, so all three destination blocks end up equal to block 0.
    for (; done + 16 <= size; done += 16) {
        uint8_t block[16];
        memcpy(block, src + done, 16);
        memcpy(dst + done, block, 16);
    }
    // The last 0 to 15 bytes go one at a time, still forward, so within this tail a destination
    // just above the source picks up bytes written a moment ago.
    for (; done < size; ++done)
        dst[done] = src[done];
}

int Replace_memcpy() {
    const uint32_t destination = Reg(A0), source = Reg(A1), size = Reg(A2);
    // An empty copy leaves before the code invalidation, the GPU offer and the watch reports, but
    // the guest still gets its destination back.
    if (size == 0) {
        Reg(V0) = destination;
        return 10;
    }
    CurrentCpuState->InvalidateCodeRange(source, size);
    if (!GpuTookCopy(destination, source, size)) {
        // The source is translated only once the destination has succeeded, so a call with two bad
        // pointers runs the bad-pointer sequence once. The other copies keep this order.
        uint8_t *dst = GuestRange(destination, size);
        const uint8_t *src = dst ? GuestRange(source, size) : nullptr;
        if (dst && src) {
            const uint32_t low = destination < source ? destination : source;
            const uint32_t high = destination < source ? source : destination;
            // The ranges overlap when the higher start lies below the end of the lower range.
            // Starts 0x08800000 and 0x08800010 with size 0x20 overlap, since 0x08800010 <
            // 0x08800020. The sum is 64-bit because a 32-bit end could wrap to a small number and
            // hide an overlap.
            if (high < low + static_cast<uint64_t>(size))
                CopyForwardInBlocks(dst, src, size);
            else
                memcpy(dst, src, size);
        }
    }
    Reg(V0) = destination;
    ReportCopy(destination, source, size);
    // Models a word-wise loop: 64 bytes cost 64 / 4 + 10 = 26 cycles.
    return Cycles(size / 4 + 10);
}

int Replace_memcpy_jak() {
    const uint32_t destination = Reg(A0), source = Reg(A1), size = Reg(A2);
    // With size 0 just V0 is written. The loop registers set at the end of a real copy stay as the
    // caller had them.
    if (size == 0) {
        Reg(V0) = destination;
        return 5;
    }
    CurrentCpuState->InvalidateCodeRange(source, size);
    if (!GpuTookCopy(destination, source, size)) {
        uint8_t *dst = GuestRange(destination, size);
        const uint8_t *src = dst ? GuestRange(source, size) : nullptr;
        if (dst && src) {
            // Goes strictly byte by byte, unlike the blocks of Replace_memcpy: a destination one
            // byte above the source spreads the first byte over the whole range.
            for (uint32_t i = 0; i < size; ++i)
                dst[i] = src[i];
        }
    }
    // The registers as the guest loop leaves them.
    Reg(T0) = 0;
    // This overwrites argument registers, so it has to stay after the last use of Reg(A0) and
    // Reg(A2); the rest of the body works on the locals.
    Reg(A0) = 0xFFFFFFFF;
    Reg(A2) = 0;
    Reg(A3) = destination + size;
    Reg(V0) = destination;
    ReportCopy(destination, source, size);
    // A byte loop costs more than the word-wise model: 4 bytes give 4 * 8 + 7 = 39 cycles. The
    // size is widened before the multiplication so that the product does not wrap early.
    return Cycles(static_cast<uint64_t>(size) * 8 + 7);
}

// "memcpy16" and "memmove": one copy that is right for overlapping ranges too.
int MoveBytes(uint32_t size) {
    // The size is a parameter because the two callers count differently; the addresses still come
    // from A0 and A1. Unlike in Replace_memcpy, size 0 does not return early: it skips the byte
    // move but still makes the watch reports, and costs 10 cycles.
    const uint32_t destination = Reg(A0), source = Reg(A1);
    CurrentCpuState->InvalidateCodeRange(source, size);
    if (!GpuTookCopy(destination, source, size) && size != 0) {
        uint8_t *dst = GuestRange(destination, size);
        const uint8_t *src = dst ? GuestRange(source, size) : nullptr;
        if (dst && src)
            memmove(dst, src, size);
    }
    Reg(V0) = destination;
    ReportCopy(destination, source, size);
    return Cycles(size / 4 + 10);
}
int Replace_memcpy16() {
    // A2 counts 16-byte units here, so a count of 4 moves 64 bytes.
    return MoveBytes(Reg(A2) * 16);
}
int Replace_memmove() {
    return MoveBytes(Reg(A2));
}

// Rows of 16-byte columns become 128-byte blocks of 8 rows each: the GE's swizzled texture
// layout.
int Replace_memcpy_swizzled() {
    // Pitch is the byte distance between source rows, and height is the number of rows.
    const uint32_t destination = Reg(A0), source = Reg(A1), pitch = Reg(A2), height = Reg(A3);
    // This unrounded size serves the flush, the watch reports and the cycle count. The range
    // checks below use the larger rounded spans.
    const uint32_t size = pitch * height;
    // The rearranging is done on the CPU, so this cannot go through GpuTookCopy. Pixels held by
    // the GPU object must reach guest memory before the loop reads them.
    if (IsGuestVramAddress(source))
        CurrentGpuEngine->FlushRangeToMemory(source, size);
    if (height != 0) {
        // Rows round up to a multiple of 8 and the pitch to a multiple of 16: 10 rows become 16,
        // and a pitch of 24 becomes 32. The 64-bit types keep inputs near the 32-bit limit from
        // wrapping to 0.
        const uint64_t rowsRounded = (static_cast<uint64_t>(height) + 7) & ~7ull;
        const uint64_t pitchRounded = (static_cast<uint64_t>(pitch) + 15) & ~15ull;
        // The guest loop reads whole columns and bands, past the last row and column.
        const uint64_t sourceSpan = (rowsRounded - 1) * pitch + pitchRounded;
        // Output columns are packed at full width, while source rows stay `pitch` apart. For pitch
        // 24 and height 10 the output takes 16 * 32 = 512 bytes and the source spans 15 * 24 + 32
        // = 392.
        const uint64_t destinationSpan = rowsRounded * pitchRounded;
        uint8_t *dst = GuestRange(destination, destinationSpan);
        const uint8_t *src = dst ? GuestRange(source, sourceSpan) : nullptr;
        if (dst && src && pitchRounded != 0) {
            uint8_t *out = dst;
            for (uint64_t band = 0; band < rowsRounded; band += 8) {
                // `out` just moves forward while the source position jumps. With pitch 512, column
                // 16 of the first band reads offsets 16, 528, 1040 and so on for 8 rows, and these
                // fill output bytes 128 to 255.
                for (uint64_t column = 0; column < pitchRounded; column += 16) {
                    for (uint64_t row = 0; row < 8; ++row) {
                        memcpy(out, src + (band + row) * pitch + column, 16);
                        out += 16;
                    }
                }
            }
        }
    }
    // The result is 0 here, not the destination as in the other copies.
    Reg(V0) = 0;
    ReportCopy(destination, source, size);
    return Cycles(size / 4 + 10);
}

// Common part of both memset bodies. The GPU object may take a fill of video memory; if it
// declines, or the target lies elsewhere, the bytes are set here. V0 is left to the callers.
void FillBytes(uint32_t destination, uint8_t value, uint32_t size) {
    bool skip = false;
    if (IsGuestVramAddress(destination))
        skip = CurrentGpuEngine->TryMemoryFill(destination, value, size);
    if (!skip && size != 0) {
        if (uint8_t *dst = GuestRange(destination, size))
            memset(dst, value, size);
    }
    CheckMemoryWatches(destination, true, size, Pc());
}

int Replace_memset() {
    const uint32_t destination = Reg(A0), size = Reg(A2);
    // The fill value is the low byte of A1, so 0x1FF fills with 0xFF.
    FillBytes(destination, static_cast<uint8_t>(Reg(A1)), size);
    Reg(V0) = destination;
    return Cycles(size / 4 + 10);
}

int Replace_memset_jak() {
    const uint32_t destination = Reg(A0), size = Reg(A2);
    // As in Replace_memcpy_jak, an empty fill sets V0 alone and leaves the loop registers and the
    // watches untouched.
    if (size == 0) {
        Reg(V0) = destination;
        return 5;
    }
    FillBytes(destination, static_cast<uint8_t>(Reg(A1)), size);
    // The registers as the guest loop leaves them.
    Reg(T0) = destination + size;
    // Must follow the last read of the argument registers; the size used for the cost comes from
    // the local.
    Reg(A2) = 0xFFFFFFFF;
    Reg(A3) = 0xFFFFFFFF;
    Reg(V0) = destination;
    return Cycles(static_cast<uint64_t>(size) * 6 + 7);
}

// ---------------------------------------------------------------------------------------------
// Texts. These rows are disabled; the bodies are kept for a translator.

int Replace_strlen() {
    uint32_t length = 0;
    // A text that cannot be measured counts as empty: V0 becomes 0 and the cost 7. A text of three
    // characters costs 3 * 4 + 7 = 19.
    if (!GuestTextLength(Reg(A0), length))
        length = 0;
    Reg(V0) = length;
    return Cycles(static_cast<uint64_t>(length) * 4 + 7);
}

int Replace_strcpy() {
    const uint32_t destination = Reg(A0), source = Reg(A1);
    uint32_t length = 0;
    if (GuestTextLength(source, length)) {
        // The range includes the NUL and is checked as a whole before the first write, so the text
        // is copied completely or not at all. memmove allows the two texts to overlap.
        if (uint8_t *dst = GuestRange(destination, static_cast<uint64_t>(length) + 1))
            memmove(dst, GuestMemoryBase + source, length + 1);
    }
    Reg(V0) = destination;
    return 10;
}

int Replace_strncpy() {
    const uint32_t destination = Reg(A0), source = Reg(A1), count = Reg(A2);
    // A count of 0 touches neither pointer, so a bad source goes unreported in that case.
    if (count != 0 && IsValidGuestAddress(source)) {
        // All `count` bytes of the destination must translate, even for a short text, because the
        // rest is padded with zeros.
        uint8_t *dst = GuestRange(destination, count);
        if (dst) {
            const uint32_t readable = GuestBytesLeftInView(source);
            // The search may not pass the end of the source's view, even when the count would
            // allow it.
            const uint32_t limit = count < readable ? count : readable;
            const uint8_t *src = GuestMemoryBase + source;
            const void *nul = memchr(src, 0, limit);
            // For "AB" and count 5 the length is 2 and three zeros follow. Without a NUL in the
            // first `count` bytes, all of them are copied and no terminator is added. If the view
            // ends earlier, the readable bytes are copied and zeros fill the remainder.
            const uint32_t length = nul ? static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - src) : limit;
            memmove(dst, src, length);
            memset(dst + length, 0, count - length);
        }
    } else if (count != 0) {
        // The source is tested directly instead of through GuestRange, so its bad-pointer report
        // has to be made here.
        ReportBadGuestPointer(source);
    }
    Reg(V0) = destination;
    return 10;
}

// Compares at most `limit` bytes, stopping at a NUL or at the end of either view.
int CompareTexts(uint32_t a, uint32_t b, uint64_t limit) {
    // A bad address compares as equal. When both are bad, just the first one is reported.
    if (!IsValidGuestAddress(a) || !IsValidGuestAddress(b)) {
        ReportBadGuestPointer(IsValidGuestAddress(a) ? b : a);
        return 0;
    }
    const uint32_t leftA = GuestBytesLeftInView(a), leftB = GuestBytesLeftInView(b);
    // The bound is the smallest of the two views and the limit. The limit is 64-bit, so the ~0
    // passed by Replace_strcmp can never be the smallest.
    uint64_t n = leftA < leftB ? leftA : leftB;
    if (limit < n)
        n = limit;
    const uint8_t *pa = GuestMemoryBase + a, *pb = GuestMemoryBase + b;
    for (uint64_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, so 0x80 ranks above 0x7F. The difference is tested before the
        // NUL: for "AB" against "ABC" the third bytes are 0 and 'C', which gives -1.
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
        if (pa[i] == 0)
            break;
    }
    return 0;
}

int Replace_strcmp() {
    Reg(V0) = static_cast<uint32_t>(CompareTexts(Reg(A0), Reg(A1), ~0ull));
    return 10;
}

int Replace_strncmp() {
    const uint32_t count = Reg(A2);
    // A count of 0 gives 0 without looking at the pointers. A negative result reaches V0 as
    // 0xFFFFFFFF.
    Reg(V0) = count == 0 ? 0 : static_cast<uint32_t>(CompareTexts(Reg(A0), Reg(A1), count));
    return Cycles(count / 4 + 10);
}

// ---------------------------------------------------------------------------------------------
// Display-list writers (disabled rows).

uint32_t MatrixValue(uint32_t command, uint32_t floatBits) {
    // Packs the command into the top 8 bits and the upper 24 bits of the float below it, losing
    // the lowest 8 mantissa bits. 1.0f is 0x3F800000, so with command 0x41 the word is 0x413F8000.
    return (command << 24) | (floatBits >> 8);
}

int Replace_gta_dl_write_matrix() {
    // A0 is not the list itself but the address of a word that holds the current write position.
    const uint32_t pointerAddress = Reg(A0), command = Reg(A1), matrixAddress = Reg(A2);
    uint8_t *pointer = GuestRange(pointerAddress, 4);
    const uint8_t *matrix = pointer ? GuestRange(matrixAddress, 64) : nullptr;
    if (pointer && matrix) {
        uint32_t writeAt;
        memcpy(&writeAt, pointer, 4);
        // Twelve words of 4 bytes, with no head word in front. If the list does not translate, the
        // stored write position stays as it was.
        if (uint8_t *list = GuestRange(writeAt, 48)) {
            for (int row = 0; row < 4; ++row) {
                for (int column = 0; column < 3; ++column) {
                    uint32_t bits;
                    // The input has four floats per row and the output three, so the fourth of
                    // each row is dropped: row 1, column 0 reads float 4 and writes word 3.
                    memcpy(&bits, matrix + (row * 4 + column) * 4, 4);
                    const uint32_t word = MatrixValue(command, bits);
                    memcpy(list + (row * 3 + column) * 4, &word, 4);
                }
            }
            // The position moves on after the words are in place, so the next writer appends
            // behind them.
            writeAt += 48;
            memcpy(pointer, &writeAt, 4);
        }
    }
    Reg(V0) = 0;
    return 38;
}

int Replace_dl_write_matrix() {
    const uint32_t record = Reg(A0), kind = Reg(A1), matrixAddress = Reg(A2);
    uint32_t command = 0;
    int values = 12;
    // Case 0 sends all 16 values, the others 12. A kind outside 0 to 3 keeps command 0 and 12
    // values and is still written.
    switch (kind) {
    case 0: command = 0x3E; values = 16; break;
    case 1: command = 0x3C; break;
    case 2: command = 0x3A; break;
    case 3: command = 0x40; break;
    default: break;
    }
    const uint32_t bytes = static_cast<uint32_t>(values) * 4;
    uint8_t *pointer = GuestRange(record + 8, 4);
    // The whole 64-byte matrix must translate even for 12 values, since the last one taken is
    // float 14.
    const uint8_t *matrix = pointer ? GuestRange(matrixAddress, 64) : nullptr;
    if (!pointer || !matrix) {
        Reg(V0) = 0;
        return 60;
    }
    uint32_t writeAt;
    memcpy(&writeAt, pointer, 4);
    // One head word comes before the values, so this needs 52 bytes for 12 values and 68 for 16.
    uint8_t *list = GuestRange(writeAt, bytes + 4);
    if (!list) {
        Reg(V0) = 0;
        return 60;
    }
    const uint32_t head = command << 24;
    memcpy(list, &head, 4);
    for (int i = 0; i < values; ++i) {
        // 16 values: the whole matrix; 12: the first three of each row.
        const int element = values == 16 ? i : (i / 3) * 4 + i % 3;
        uint32_t bits;
        memcpy(&bits, matrix + element * 4, 4);
        // The head carries `command` itself and each value the number after it, so with 0x3A the
        // values go out under 0x3B.
        const uint32_t word = MatrixValue(command + 1, bits);
        memcpy(list + 4 + i * 4, &word, 4);
    }
    CheckMemoryWatches(matrixAddress, false, bytes, Pc());
    CheckMemoryWatches(record + 8, true, 4, Pc());
    // Needs the position from before the advance below; afterwards `writeAt` would name the end of
    // the written words.
    CheckMemoryWatches(writeAt, true, bytes + 4, Pc());
    writeAt += bytes + 4;
    memcpy(pointer, &writeAt, 4);
    // The guest gets the advanced write position, the same value just stored in the record. The
    // failure paths above return 0 and leave the record unchanged.
    Reg(V0) = writeAt;
    return 60;
}

// ---------------------------------------------------------------------------------------------
// Hooks: the game is about to read a frame buffer (or has written one), so the GPU object
// writes it back into guest memory (or takes it from there).

void FlushFrame(uint32_t address, uint32_t size) {
    // The filter lets hooks pass whatever a register or stack slot holds: an address outside video
    // memory makes the call do nothing.
    if (IsGuestVramAddress(address)) {
        CurrentGpuEngine->FlushRangeToMemory(address, size);
        // Counts as a write, because the flush changes guest memory at this range.
        CheckMemoryWatches(address, true, size, Pc());
    }
}

void LoadFrame(uint32_t address, uint32_t size) {
    // The same filter as in FlushFrame, with the transfer running from guest memory to the GPU
    // object.
    if (IsGuestVramAddress(address)) {
        CurrentGpuEngine->LoadRangeFromMemory(address, size);
        CheckMemoryWatches(address, true, size, Pc());
    }
}

// The static address that a "lui r, hi" at one offset and a "lw x, lo(r)" at another (bytes
// from the hook) form; false when the ops are not that pair.
bool DecodeStaticAddress(int luiOffset, int lwOffset, uint32_t &address) {
    // Offsets may be negative. The conversion to unsigned wraps, so adding -4 lands one
    // instruction before the hook.
    const uint32_t lui = ReadGuestInstruction(Pc() + static_cast<uint32_t>(luiOffset), true);
    const uint32_t lw = ReadGuestInstruction(Pc() + static_cast<uint32_t>(lwOffset), true);
    // The mask covers the opcode and the source field, which is zero in a lui, and leaves the
    // target register free. 0x23 is the opcode of lw. If the guest code differs from this pattern,
    // the hook gives up without reading data.
    if ((lui & 0xFFE00000) != 0x3C000000 || (lw >> 26) != 0x23)
        return false;
    // The low half is signed, as in the lw itself: 0x08A1 with 0x8000 gives 0x08A10000 - 0x8000 =
    // 0x08A08000. The shift also pushes the lui opcode out of the word.
    address = (lui << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(lw & 0xFFFF)));
    return true;
}

// A pointer loaded from a static address by lui/lw, then a word loaded through it by a second
// lw: that word.
bool DecodeWordThroughPointer(int luiOffset, int lwOffset, int secondLwOffset, uint32_t &word) {
    uint32_t address;
    // Guest data is read only after all three instructions have matched, and `word` is left unset
    // on failure, so callers must test the result.
    if (!DecodeStaticAddress(luiOffset, lwOffset, address))
        return false;
    const uint32_t lw = ReadGuestInstruction(Pc() + static_cast<uint32_t>(secondLwOffset), true);
    if ((lw >> 26) != 0x23)
        return false;
    const uint32_t pointer = ReadGuestU32(address);
    // The offset of the second lw is sign-extended too, so the word may lie below the pointer.
    word = ReadGuestU32(pointer + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(lw & 0xFFFF))));
    return true;
}

// Flush of a frame whose pixel format word says 2 (formats 0-2) or 4 (format 3) bytes per pixel.
void FlushFrameOfFormat(uint32_t address, uint32_t format) {
    // An unknown format gives no size, so nothing is flushed.
    if (format > 3)
        return;
    FlushFrame(address, format == 3 ? kFrame32 : kFrame16);
}

// Two frame buffers at the start of video memory, the word's low bit choosing.
void FlushDoubleBufferedFrame(int luiOffset, int lwOffset, int secondLwOffset) {
    // Without a RAM address in A1 the hook does nothing, not even decode.
    if (!IsGuestRamAddress(Reg(A1)))
        return;
    uint32_t word;
    if (!DecodeWordThroughPointer(luiOffset, lwOffset, secondLwOffset, word))
        return;
    // The second buffer starts one 16-bit frame, 0x44000 bytes, after the first. A set low bit
    // picks the one at 0x04000000, a clear bit the one at 0x04044000.
    FlushFrame((word & 1) ? 0x04000000 : 0x04044000, kFrame16);
}

int Hook_godseaterburst_blit_texture() {
    uint32_t flag, frameInfo;
    // Both addresses are decoded from the guest code before either is read. They belong to
    // separate lui/lw pairs, at 12 and 48 and at 464 and 468 bytes from the hook.
    if (!DecodeStaticAddress(12, 48, flag) || !DecodeStaticAddress(464, 468, frameInfo))
        return 0;
    // A non-zero word at the first address turns the flush off for this call.
    if (ReadGuestU32(flag) != 0)
        return 0;
    const uint32_t pointer = ReadGuestU32(frameInfo);
    // Two loads lead to the frame: the static address holds a pointer, and the word it points to
    // is the frame address.
    FlushFrame(ReadGuestU32(pointer), kFrame16);
    return 0;
}

int Hook_hexyzforce_monoclome_thread() {
    uint32_t address;
    // The lui sits just before the hooked instruction, hence -4. The address formed by the pair is
    // itself the frame; no word is loaded from it.
    if (DecodeStaticAddress(-4, 0, address))
        FlushFrame(address, kFrame32);
    return 0;
}

int Hook_starocean_write_stencil() {
    const uint32_t address = Reg(T7);
    // Loads stencil data from guest memory instead of flushing colour, and is skipped when the
    // configuration turns the stencil test off.
    if (IsGuestVramAddress(address) && !g_Config.bDisableStencilTest)
        CurrentGpuEngine->LoadStencilFromMemory(address, kFrame32);
    return 0;
}

int Hook_brandish_download_frame() {
    // The offsets are those of the lui, the first lw and the second lw.
    // Hook_soranokiseki_sc_download_frame has the same sequence four bytes earlier.
    FlushDoubleBufferedFrame(44, 48, 56);
    return 0;
}

int Hook_soranokiseki_sc_download_frame() {
    FlushDoubleBufferedFrame(40, 44, 52);
    return 0;
}

int Hook_growlanser_create_saveicon() {
    const uint32_t sp = Reg(SP);
    // The stack holds the format at sp and the frame address at sp + 4. The next two hooks read
    // the same pair from other slots.
    FlushFrameOfFormat(ReadGuestU32(sp + 4), ReadGuestU32(sp));
    return 0;
}

int Hook_sd_gundam_g_generation_download_frame() {
    const uint32_t sp = Reg(SP);
    FlushFrameOfFormat(ReadGuestU32(sp + 8), ReadGuestU32(sp + 4));
    return 0;
}

int Hook_rezel_cross_download_frame() {
    const uint32_t sp = Reg(SP);
    FlushFrameOfFormat(ReadGuestU32(sp + 28), ReadGuestU32(sp + 20));
    return 0;
}

int Hook_danganronpa2_download_frame() {
    // Clears the two lowest bits of the base before adding the offset, so a base of 0x04000003
    // counts as 0x04000000.
    FlushFrame((Reg(V1) & ~3u) + Reg(V0), kFrame32);
    return 0;
}

int Hook_danganronpa1_1_download_frame() {
    FlushFrame((Reg(V0) & ~3u) + Reg(T1), kFrame32);
    return 0;
}

int Hook_danganronpa1_2_download_frame() {
    // The register that the op two instructions on adds to the base.
    const uint32_t op = ReadGuestInstruction(Pc() + 8, true);
    // The register number is taken from bits 11 to 15 of the guest instruction at pc + 8, where
    // Hook_danganronpa1_1_download_frame has T1 fixed.
    FlushFrame((Reg(V0) & ~3u) + Reg(static_cast<int>((op >> 11) & 31)), kFrame32);
    return 0;
}

int Hook_motorstorm_download_frame() {
    // A1 points to a structure in guest memory, and the frame address is the word at offset 24.
    FlushFrame(ReadGuestU32(Reg(A1) + 24), kFrame32);
    return 0;
}

int Hook_tonyhawkp8_upload_tutorial_frame() {
    // Runs in the opposite direction to the download hooks: the GPU object takes the frame from
    // guest memory.
    LoadFrame(Reg(A0), kFrame32);
    return 0;
}

int Hook_atvoffroadfurypro_download_frame() {
    // Divides before multiplying, so a fraction of a byte is dropped: S3 = 512 and S4 = 32 give
    // 512 * 4 = 2048 bytes.
    FlushFrame(Reg(S2), Reg(S3) * (Reg(S4) / 8));
    return 0;
}

int Hook_atvoffroadfuryblazintrails_download_frame() {
    FlushFrame(Reg(S5), Reg(S2) * (Reg(S3) / 8));
    return 0;
}

int Hook_atvoffroadfuryprodemo_download_frame() {
    // The two registers are added before the division by 8, so their remainders combine.
    FlushFrame(Reg(S5), Reg(S2) * ((Reg(A1) + Reg(A0)) >> 3));
    return 0;
}

int Hook_omertachinmokunookitethelegacy_download_frame() {
    FlushFrame(ReadGuestU32(Reg(SP) + 4), kFrame16);
    return 0;
}

// The many hooks that only differ in the register that holds the frame address and the frame
// size.
template <int reg, uint32_t size>
int Hook_FlushRegister() {
    // Register and size are template arguments because the table stores plain function pointers
    // without extra data. Rows with the same pair share one instance.
    FlushFrame(Reg(reg), size);
    return 0;
}

// A row's position is the index that GetReplacementEntry takes. Several rows may share a body, as
// the two dl_write_matrix rows do. A new row must go before the closing null row.
const ReplacementEntry replacementTable[] = {
    {"sinf", &Replace_sinf, nullptr, REPFLAG_DISABLED, 0},
    {"cosf", &Replace_cosf, nullptr, REPFLAG_DISABLED, 0},
    {"tanf", &Replace_tanf, nullptr, REPFLAG_DISABLED, 0},
    {"atanf", &Replace_atanf, nullptr, REPFLAG_DISABLED, 0},
    {"sqrtf", &Replace_sqrtf, nullptr, REPFLAG_DISABLED, 0},
    {"atan2f", &Replace_atan2f, nullptr, REPFLAG_DISABLED, 0},
    {"floorf", &Replace_floorf, nullptr, REPFLAG_DISABLED, 0},
    {"ceilf", &Replace_ceilf, nullptr, REPFLAG_DISABLED, 0},
    {"memcpy", &Replace_memcpy, nullptr, 0, 0},
    {"memcpy_jak", &Replace_memcpy_jak, nullptr, 0, 0},
    {"memcpy16", &Replace_memcpy16, nullptr, 0, 0},
    {"memcpy_swizzled", &Replace_memcpy_swizzled, nullptr, 0, 0},
    {"memmove", &Replace_memmove, nullptr, 0, 0},
    {"memset", &Replace_memset, nullptr, 0, 0},
    {"memset_jak", &Replace_memset_jak, nullptr, 0, 0},
    {"strlen", &Replace_strlen, nullptr, REPFLAG_DISABLED, 0},
    {"strcpy", &Replace_strcpy, nullptr, REPFLAG_DISABLED, 0},
    {"strncpy", &Replace_strncpy, nullptr, REPFLAG_DISABLED, 0},
    {"strcmp", &Replace_strcmp, nullptr, REPFLAG_DISABLED, 0},
    {"strncmp", &Replace_strncmp, nullptr, REPFLAG_DISABLED, 0},
    // No translator is part of the core, so the row has no translator body.
    {"fabsf", &Replace_fabsf, nullptr, REPFLAG_ALLOWINLINE | REPFLAG_DISABLED, 0},
    {"dl_write_matrix", &Replace_dl_write_matrix, nullptr, REPFLAG_DISABLED, 0},
    {"dl_write_matrix_2", &Replace_dl_write_matrix, nullptr, REPFLAG_DISABLED, 0},
    {"gta_dl_write_matrix", &Replace_gta_dl_write_matrix, nullptr, REPFLAG_DISABLED, 0},
    {"godseaterburst_blit_texture", &Hook_godseaterburst_blit_texture, nullptr, REPFLAG_HOOKENTER, 0},
    {"hexyzforce_monoclome_thread", &Hook_hexyzforce_monoclome_thread, nullptr, REPFLAG_HOOKENTER, 88},
    {"starocean_write_stencil", &Hook_starocean_write_stencil, nullptr, REPFLAG_HOOKENTER, 608},
    {"topx_create_saveicon", &Hook_FlushRegister<V0, kFrame16>, nullptr, REPFLAG_HOOKENTER, 52},
    {"ff1_battle_effect", &Hook_FlushRegister<A1, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"dissidia_recordframe_avi", &Hook_FlushRegister<A1, kFrame16>, nullptr, REPFLAG_HOOKENTER, 0},
    {"brandish_download_frame", &Hook_brandish_download_frame, nullptr, REPFLAG_HOOKENTER, 0},
    {"growlanser_create_saveicon", &Hook_growlanser_create_saveicon, nullptr, REPFLAG_HOOKENTER, 124},
    {"sd_gundam_g_generation_download_frame", &Hook_sd_gundam_g_generation_download_frame, nullptr,
     REPFLAG_HOOKENTER, 72},
    {"narisokonai_download_frame", &Hook_FlushRegister<V0, kFrame16>, nullptr, REPFLAG_HOOKENTER, 20},
    {"kirameki_school_life_download_frame", &Hook_FlushRegister<A2, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"orenoimouto_download_frame", &Hook_FlushRegister<T0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"sakurasou_download_frame", &Hook_FlushRegister<V0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 248},
    {"suikoden1_and_2_download_frame_1", &Hook_FlushRegister<S4, kFrame32>, nullptr, REPFLAG_HOOKENTER, 156},
    {"suikoden1_and_2_download_frame_2", &Hook_FlushRegister<S2, kFrame32>, nullptr, REPFLAG_HOOKENTER, 72},
    {"rezel_cross_download_frame", &Hook_rezel_cross_download_frame, nullptr, REPFLAG_HOOKENTER, 84},
    {"kagaku_no_ensemble_download_frame", &Hook_FlushRegister<V0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 56},
    {"soranokiseki_fc_download_frame", &Hook_FlushRegister<A2, kFrame16>, nullptr, REPFLAG_HOOKENTER, 384},
    {"soranokiseki_sc_download_frame", &Hook_soranokiseki_sc_download_frame, nullptr, REPFLAG_HOOKENTER, 0},
    {"bokunonatsuyasumi4_download_frame", &Hook_FlushRegister<A3, kFrame16>, nullptr, REPFLAG_HOOKENTER, 140},
    {"danganronpa2_1_download_frame", &Hook_danganronpa2_download_frame, nullptr, REPFLAG_HOOKENTER, 104},
    {"danganronpa2_2_download_frame", &Hook_danganronpa2_download_frame, nullptr, REPFLAG_HOOKENTER, 148},
    {"danganronpa1_1_download_frame", &Hook_danganronpa1_1_download_frame, nullptr, REPFLAG_HOOKENTER, 120},
    {"danganronpa1_2_download_frame", &Hook_danganronpa1_2_download_frame, nullptr, REPFLAG_HOOKENTER, 168},
    {"kankabanchoutbr_download_frame", &Hook_FlushRegister<A1, kFrame16>, nullptr, REPFLAG_HOOKENTER, 0},
    {"orenoimouto_download_frame_2", &Hook_FlushRegister<T0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"rewrite_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 92},
    {"kudwafter_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 88},
    {"kumonohatateni_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"otomenoheihou_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 20},
    {"grisaianokajitsu_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 20},
    {"kokoroconnect_download_frame", &Hook_FlushRegister<A3, kFrame32>, nullptr, REPFLAG_HOOKENTER, 96},
    {"toheart2_download_frame", &Hook_FlushRegister<A1, kFrame16>, nullptr, REPFLAG_HOOKENTER, 0},
    {"toheart2_download_frame_2", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 24},
    {"flowers_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 68},
    {"motorstorm_download_frame", &Hook_motorstorm_download_frame, nullptr, REPFLAG_HOOKENTER, 0},
    {"utawarerumono_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"photokano_download_frame", &Hook_FlushRegister<A1, kFrame32>, nullptr, REPFLAG_HOOKENTER, 44},
    {"photokano_download_frame_2", &Hook_FlushRegister<A1, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"gakuenheaven_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"youkosohitsujimura_download_frame", &Hook_FlushRegister<V0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 148},
    {"tonyhawkp8_upload_tutorial_frame", &Hook_tonyhawkp8_upload_tutorial_frame, nullptr, REPFLAG_HOOKENTER, 0},
    {"sdgundamggenerationportable_download_frame", &Hook_FlushRegister<A3, kFrame32>, nullptr, REPFLAG_HOOKENTER,
     52},
    {"atvoffroadfurypro_download_frame", &Hook_atvoffroadfurypro_download_frame, nullptr, REPFLAG_HOOKENTER, 160},
    {"atvoffroadfuryblazintrails_download_frame", &Hook_atvoffroadfuryblazintrails_download_frame, nullptr,
     REPFLAG_HOOKENTER, 128},
    {"littlebustersce_download_frame", &Hook_FlushRegister<A0, kFrame32>, nullptr, REPFLAG_HOOKENTER, 0},
    {"shinigamitoshoujo_download_frame", &Hook_FlushRegister<S2, kFrame32>, nullptr, REPFLAG_HOOKENTER, 188},
    {"atvoffroadfuryprodemo_download_frame", &Hook_atvoffroadfuryprodemo_download_frame, nullptr,
     REPFLAG_HOOKENTER, 128},
    {"unendingbloodycall_download_frame", &Hook_FlushRegister<T3, kFrame32>, nullptr, REPFLAG_HOOKENTER, 84},
    {"omertachinmokunookitethelegacy_download_frame", &Hook_omertachinmokunookitethelegacy_download_frame, nullptr,
     REPFLAG_HOOKENTER, 136},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Subtracts the closing null row, so counts and valid indices cover real entries alone.
constexpr int kReplacementRows = static_cast<int>(sizeof(replacementTable) / sizeof(replacementTable[0])) - 1;
// Adding or removing a row stops the build until this number is changed too, which catches a row
// lost or doubled by accident.
static_assert(kReplacementRows == 74);

}  // namespace

int GetReplacementFuncCount() {
    return kReplacementRows;
}

const ReplacementEntry *GetReplacementEntry(int index) {
    // Index 74, the null row, is refused like any other index outside the table.
    if (index < 0 || index >= kReplacementRows)
        return nullptr;
    // The pointer refers to the constant static table, so it stays valid for the whole run and the
    // caller must not free it.
    return &replacementTable[index];
}
