// Reads, writes, fills and copies of guest memory, their refusal at view ends, and the
// bad-access sequence.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "GuestMemoryTestSupport.h"

namespace {

using guest_test::GuestMemoryTest;
using guest_test::ReportCollector;
using test_support::LogCapture;

// Checks the guest memory calls on three regions, each seen through several mirrors, by writing
// through one address and reading back through another or through a host pointer. Single accesses,
// pointer lookups and copies that do not fit their view are refused: they log, and they return
// zero or null or leave the destination alone. FillGuestMemory differs, since a refused fill still
// writes the bytes that lie in memory. Whether a refusal also stops the core depends on g_Config,
// which the later tests set. The tests count on memory reading as zero until they write it, and on
// log captures opened before the calls they count.
class GuestMemoryAccessTest : public GuestMemoryTest {};

// Each row lists the views of one region: scratchpad, VRAM and RAM. VRAM repeats every 0x200000
// bytes, four times in each of its two windows.
const std::vector<std::vector<uint32_t>> kMirrorSets = {
    {0x00010000, 0x40010000},
    {0x04000000, 0x04200000, 0x04400000, 0x04600000, 0x44000000, 0x44200000, 0x44400000, 0x44600000},
    {0x08000000, 0x48000000, 0x88000000},
};

TEST_F(GuestMemoryAccessTest, AWriteThroughOneMirrorReadsBackThroughAllOthers) {
    uint32_t value = 0x1000;
    for (const std::vector<uint32_t> &mirrors : kMirrorSets) {
        // The largest offset still fits the smallest region: 0x3FFC + 4 is 0x4000, the size of the
        // scratchpad. 0x123 adds an unaligned access.
        for (uint32_t offset : {0x0u, 0x123u, 0x3FFCu}) {
            for (uint32_t writer : mirrors) {
                SCOPED_TRACE(testing::Message() << std::hex << writer << "+" << offset);
                // The value grows with every write, so a mirror that still showed an earlier write
                // would fail the comparison.
                WriteGuestU32(++value, writer + offset);
                for (uint32_t reader : mirrors) {
                    EXPECT_EQ(ReadGuestU32(reader + offset), value) << std::hex << reader;
                    uint32_t host;
                    // The host pointer may be unaligned, hence the copy instead of a cast.
                    memcpy(&host, GetPointer(reader + offset), 4);
                    EXPECT_EQ(host, value);
                }
            }
        }
    }
    // The far end of RAM too.
    WriteGuestU64(0x0102030405060708ULL, 0x89FFFFF8);
    // Both addresses are 8 bytes before the end of RAM, written through the view at 0x88000000 and
    // read through the one at 0x08000000.
    EXPECT_EQ(ReadGuestU64(0x09FFFFF8), 0x0102030405060708ULL);
}

TEST_F(GuestMemoryAccessTest, ValuesAreLittleEndianAndNeedNoAlignment) {
    // The bytes from 0x101 on are 11 22 33 up to 88, so the two bytes at 0x102 read as 0x3322 and
    // the four at 0x103 as 0x66554433.
    WriteGuestU64(0x8877665544332211ULL, 0x08000101);
    EXPECT_EQ(ReadGuestU8(0x08000101), 0x11);
    EXPECT_EQ(ReadGuestU16(0x08000102), 0x3322);
    EXPECT_EQ(ReadGuestU32(0x08000103), 0x66554433u);
    WriteGuestU16(0xBEEF, 0x08000104);
    WriteGuestU8(0x5A, 0x08000101);
    // The 16-bit write put EF at 0x104 and BE at 0x105, and the byte write put 5A at 0x101; the
    // other five bytes must have survived.
    EXPECT_EQ(ReadGuestU64(0x08000101), 0x887766BEEF33225AULL);
    const uint8_t expected[8] = {0x5A, 0x22, 0x33, 0xEF, 0xBE, 0x66, 0x77, 0x88};
    EXPECT_EQ(memcmp(GuestRam + 0x101, expected, 8), 0);
}

// The last bytes of every mapping; a guard lies behind each.
const uint32_t kViewEnds[] = {0x00014000, 0x40014000, 0x04800000, 0x44800000, 0x0A000000, 0x4A000000, 0x8A000000};

// Widens the result so that one loop can compare all widths. Any width other than 2 or 4 reads 8
// bytes, so callers pass only 2, 4 or 8; a single byte cannot straddle an end.
uint64_t ReadWidth(uint32_t width, uint32_t address) {
    switch (width) {
    case 2: return ReadGuestU16(address);
    case 4: return ReadGuestU32(address);
    default: return ReadGuestU64(address);
    }
}

// Takes the same widths as ReadWidth. The value differs from the 0xA5 fill in every byte, so even
// one stray byte shows up.
void WriteAllOnes(uint32_t width, uint32_t address) {
    switch (width) {
    case 2: WriteGuestU16(0xFFFF, address); break;
    case 4: WriteGuestU32(0xFFFFFFFF, address); break;
    default: WriteGuestU64(~0ULL, address); break;
    }
}

TEST_F(GuestMemoryAccessTest, MultiByteAccessesAtTheLastBytesOfAViewAreRefused) {
    LogCapture log;
    for (uint32_t end : kViewEnds) {
        SCOPED_TRACE(testing::Message() << std::hex << end);
        FillGuestMemory(end - 16, 0xA5, 16);
        for (uint32_t width : {2u, 4u, 8u}) {
            // The access that ends exactly at the view end is fine.
            EXPECT_NE(ReadWidth(width, end - width), 0u);
            // Starts that leave at least one byte inside and one outside: for width 4 at
            // 0x0A000000 these are 0x09FFFFFD to 0x09FFFFFF.
            for (uint32_t a = end - width + 1; a < end; a++) {
                SCOPED_TRACE(testing::Message() << "width " << width << " at " << std::hex << a);
                const size_t before = log.sink.lines.size();
                EXPECT_EQ(ReadWidth(width, a), 0u);
                WriteAllOnes(width, a);
                // One line for the read and one for the write. This must hold before the two lines
                // are indexed below.
                ASSERT_EQ(log.sink.lines.size(), before + 2);
                char address[9];
                snprintf(address, sizeof(address), "%08x", a);
                const std::string &readLine = log.sink.lines[before].second;
                const std::string &writeLine = log.sink.lines[before + 1].second;
                EXPECT_NE(readLine.find(std::string("ReadFromHardware: Invalid address ") + address), std::string::npos);
                EXPECT_NE(writeLine.find(std::string("WriteToHardware: Invalid address ") + address), std::string::npos);
            }
        }
        // Nothing was written before the end.
        for (uint32_t i = 1; i <= 16; i++)
            EXPECT_EQ(ReadGuestU8(end - i), 0xA5);
    }
}

TEST_F(GuestMemoryAccessTest, GetPointerRangeNeedsTheWholeRangeInsideOneView) {
    struct Case {
        uint32_t address;
        uint32_t size;
        bool accepted;
    };
    // A range may end exactly at the view end but not one byte later. The size 0xFFFFFFFF from
    // 0x09FFFFFF would give the end 0x09FFFFFE in 32 bits, so a check on a wrapped sum would
    // accept it. An empty range still needs a valid start: 0x09000000 passes, 0x0A000000 does not.
    const Case cases[] = {
        {0x08000000, 0x02000000, true},
        {0x08000000, 0x02000001, false},
        {0x88000010, 0x01FFFFF0, true},
        {0x09FFFFFF, 1, true},
        {0x09FFFFFF, 2, false},
        {0x09FFFFFF, 0xFFFFFFFF, false},
        {0x09000000, 0, true},
        {0x0A000000, 0, false},
        // The VRAM mirrors of a window follow each other; the window's end is the limit.
        {0x041FFFFF, 2, true},
        {0x04100000, 0x00180000, true},
        {0x04000000, 0x00800000, true},
        {0x04000000, 0x00800001, false},
        {0x047FFFFF, 1, true},
        {0x047FFFFF, 2, false},
        {0x447FFFFE, 2, true},
        {0x447FFFFE, 3, false},
        {0x00013FFF, 1, true},
        {0x00013FFF, 2, false},
        {0x40010000, 0x4000, true},
        {0x00014000, 0, false},
        {0x00000000, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " size " << c.size);
        // Asked before the capture opens, so the line count below belongs to GetPointerRange
        // alone.
        EXPECT_EQ(IsValidGuestRange(c.address, c.size), c.accepted);
        LogCapture log;
        uint8_t *p = GetPointerRange(c.address, c.size);
        if (c.accepted) {
            // The guest address is added unmasked: each mirror has its own host address, although
            // the memory behind them is shared.
            EXPECT_EQ(p, GuestMemoryBase + c.address);
            EXPECT_TRUE(log.sink.lines.empty());
        } else {
            EXPECT_EQ(p, nullptr);
            ASSERT_EQ(log.sink.lines.size(), 1u);
            EXPECT_EQ(log.sink.lines[0].first, LogSeverity::Error);
        }
    }
}

// A valid start whose end lies outside is reported with its size; a start that is itself invalid
// gets the plain GetPointer line, without one.
TEST_F(GuestMemoryAccessTest, RefusedRangesNameAddressAndSize) {
    LogCapture log;
    EXPECT_EQ(GetPointerRange(0x09FFFFF0, 0x20), nullptr);
    EXPECT_EQ(GetPointerRange(0x00000010, 0x20), nullptr);
    const std::vector<std::string> bodies = log.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string tail =
        " E[MM]: GetPointer range 09fffff0 size 00000020 leaves its view PC 08804120 LR 08804010\n";
    // For the first line only the file prefix and the tail are compared, leaving the number
    // between them free. The size check keeps the subtraction below from wrapping.
    EXPECT_EQ(bodies[0].rfind("MemmapFunctions:", 0), 0u) << bodies[0];
    ASSERT_GT(bodies[0].size(), tail.size());
    EXPECT_EQ(bodies[0].substr(bodies[0].size() - tail.size()), tail);
    EXPECT_EQ(bodies[1], "MemmapFunctions:55 E[MM]: Unknown GetPointer 00000010 PC 08804120 LR 08804010\n");
}

TEST_F(GuestMemoryAccessTest, FillWritesInsideAView) {
    FillGuestMemory(0x08000100, 0x77, 0x40);
    // The loop takes in one byte on each side of the fill, whose last byte is 0x0800013F.
    for (uint32_t a = 0x080000FF; a <= 0x08000140; a++)
        EXPECT_EQ(ReadGuestU8(a), a == 0x080000FF || a == 0x08000140 ? 0 : 0x77) << std::hex << a;
}

// Runs [start, end) of the bytes equal to the value in scratchpad, VRAM and RAM, by the
// addresses of each region's first view.
std::vector<std::pair<uint32_t, uint32_t>> RunsOf(uint8_t value) {
    // Scans host memory directly, so a byte filled through several mirrors counts once. The
    // regions stand in ascending address order, and so do the runs returned.
    const struct {
        uint32_t base, size;
        const uint8_t *host;
    } regions[] = {
        {kGuestScratchpadBase, kGuestScratchpadSize, GuestScratchpad},
        {kGuestVramBase, kGuestVramSize, GuestVram},
        {kGuestRamBase, GuestRamSize, GuestRam},
    };
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto &region : regions) {
        for (uint32_t i = 0; i < region.size;) {
            if (region.host[i] != value) {
                i++;
                continue;
            }
            const uint32_t first = i;
            // A run stops at the region's end even when the next region starts with the same
            // value.
            while (i < region.size && region.host[i] == value)
                i++;
            runs.emplace_back(region.base + first, region.base + i);
        }
    }
    return runs;
}

// However long a refused range is, it costs one line; the bytes of it that lie in memory are
// filled as byte writes would fill them, the range wrapping at 4 GiB, and the rest is dropped.
TEST_F(GuestMemoryAccessTest, ARefusedFillLogsOnceAndFillsOnlyTheBytesInMemory) {
    using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t address, count;
        const char *line;
        Runs filled;
    };
    // In the wrapping case 0x10 bytes reach the top of the address space and the other 0x10010
    // start at 0, which leaves 0x10 bytes in the scratchpad at 0x00010000. The last case leaves
    // out only 0xC89FFFFF, which is not mapped.
    const Case cases[] = {
        // The first 1 MiB of the address space holds the scratchpad.
        {0x00000000, 0x00100000, "Unknown GetPointer 00000000", {{0x00010000, 0x00014000}}},
        {0x09FFFFF0, 0x00100000, "GetPointer range 09fffff0 size 00100000 leaves its view",
         {{0x09FFFFF0, 0x0A000000}}},
        {0xC8A00000, 0x00100000, "Unknown GetPointer c8a00000", {}},
        {0x00013FFC, 8, "GetPointer range 00013ffc size 00000008 leaves its view", {{0x00013FFC, 0x00014000}}},
        // Across the top of the address space into the start of the scratchpad.
        {0xFFFFFFF0, 0x00010020, "Unknown GetPointer fffffff0", {{0x00010000, 0x00010010}}},
        // The whole address space but one byte: every mapped byte, mirrors and all.
        {0xC8A00000, 0xFFFFFFFF, "Unknown GetPointer c8a00000",
         {{0x00010000, 0x00014000}, {0x04000000, 0x04200000}, {0x08000000, 0x0A000000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " count " << c.count);
        // Clears what the previous case filled, through host pointers so that it cannot log or be
        // refused.
        memset(GuestScratchpad, 0, kGuestScratchpadSize);
        memset(GuestVram, 0, kGuestVramSize);
        memset(GuestRam, 0, GuestRamSize);
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        FillGuestMemory(c.address, 0x5B, c.count);
        const auto took = std::chrono::steady_clock::now() - started;
        // A fill that fell back to byte writes would take hours over the last case.
        ASSERT_EQ(log.sink.lines.size(), 1u);
        EXPECT_NE(log.sink.lines[0].second.find(c.line), std::string::npos) << log.sink.lines[0].second;
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(RunsOf(0x5B), c.filled);
    }
}

// The bytes step by 7, which alone would repeat every 256 bytes; the second term shifts each block
// of 256 by 31 more. With seed 3, byte 0 is 3 and byte 256 is 34, so a copy displaced by one block
// is noticed. The whole pattern repeats after 64 KiB.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8) * 31);
    return bytes;
}

TEST_F(GuestMemoryAccessTest, CopiesInAndOutOfGuestMemory) {
    const std::vector<uint8_t> data = Pattern(256, 3);
    // Written through one RAM mirror and read back through another.
    CopyHostToGuestChecked(0x48001000, data.data(), 256);
    std::vector<uint8_t> back(256);
    CopyFromGuest(back.data(), 0x88001000, 256);
    EXPECT_EQ(back, data);

    struct Record {
        uint32_t size;
        uint16_t kind;
        uint8_t flags[6];
    } record = {sizeof(Record), 0x1234, {1, 2, 3, 4, 5, 6}};
    // The record takes 12 bytes, 4 + 2 + 6 without padding, and so ends exactly at the
    // scratchpad's end, 0x00014000. The reads below find kind at offset 4 and the last flag at
    // offset 11.
    StoreRecordToGuest(0x00013FF4, &record, sizeof(record));
    EXPECT_EQ(ReadGuestU32(0x40013FF4), sizeof(Record));
    EXPECT_EQ(ReadGuestU16(0x00013FF8), 0x1234);
    EXPECT_EQ(ReadGuestU8(0x00013FFF), 6);
}

TEST_F(GuestMemoryAccessTest, CopiesThatLeaveAViewCopyNothing) {
    const std::vector<uint8_t> data = Pattern(64, 9);
    struct Case {
        uint32_t address;
        uint32_t size;
    };
    // The first three start in memory and run out of it after 32 bytes, the last two start
    // outside. The pattern begins with 9, so a partial copy would change the zero at the start
    // address.
    const Case refused[] = {
        {0x09FFFFE0, 64}, {0x047FFFE0, 64}, {0x00013FE0, 64}, {0x8A000000, 4}, {0xFFFFFFF0, 32},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        LogCapture log;
        CopyHostToGuestChecked(c.address, data.data(), c.size);
        // Reading back at an invalid start would log a line of its own and upset the count at the
        // end of the loop.
        if (IsValidGuestAddress(c.address)) {
            EXPECT_EQ(ReadGuestU8(c.address), 0);
        }
        std::vector<uint8_t> out(64, 0xEE);
        CopyFromGuest(out.data(), c.address, c.size);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
        StoreRecordToGuest(c.address, data.data(), c.size);
        if (IsValidGuestAddress(c.address)) {
            EXPECT_EQ(ReadGuestU8(c.address), 0);
        }
        // One error for each of the three refused calls.
        EXPECT_EQ(log.sink.lines.size(), 3u);
    }
}

TEST_F(GuestMemoryAccessTest, AccessesAndCopiesRunOnAcrossVramMirrors) {
    LogCapture log;
    // The bytes past the end of one mirror are the first bytes of VRAM, seen through the next.
    WriteGuestU32(0x44332211, 0x041FFFFE);
    // The write puts 11 22 into the last two bytes of the mirror and 33 44 into the first two of
    // VRAM. The read at 0x443FFFFE crosses the next seam of the other window and meets the same
    // four bytes.
    EXPECT_EQ(ReadGuestU16(0x041FFFFE), 0x2211);
    EXPECT_EQ(ReadGuestU16(0x04000000), 0x4433);
    EXPECT_EQ(ReadGuestU32(0x443FFFFE), 0x44332211u);
    WriteGuestU64(0x8877665544332211ULL, 0x045FFFFC);
    // The low four bytes filled the end of the third mirror, so the high four are at the start of
    // VRAM.
    EXPECT_EQ(ReadGuestU32(0x04000000), 0x88776655u);

    // 1.5 MiB from the middle of the first mirror into the second, in and out again.
    const std::vector<uint8_t> data = Pattern(0x180000, 3);
    // The first 1 MiB reaches the end of the mirror and the other 0x80000 bytes go to the start of
    // VRAM, so the last byte is at offset 0x7FFFF. As the size is below 2 MiB, no byte is written
    // twice.
    CopyHostToGuestChecked(0x04100000, data.data(), 0x180000);
    EXPECT_EQ(ReadGuestU8(0x04100000), data[0]);
    EXPECT_EQ(ReadGuestU8(0x04000000 + 0x7FFFF), data.back());
    std::vector<uint8_t> got(data.size());
    CopyFromGuest(got.data(), 0x44100000, 0x180000);
    EXPECT_TRUE(got == data);
    // The same seam again, now as the source of a copy within guest memory.
    CopyGuestToGuest(0x08000000, 0x04100000, 0x180000);
    CopyFromGuest(got.data(), 0x08000000, 0x180000);
    EXPECT_TRUE(got == data);
    FillGuestMemory(0x043FFFF0, 0x5A, 0x20);
    // Half of the 0x20 bytes went to the end of VRAM and half to its start; these are the last
    // four of them.
    EXPECT_EQ(ReadGuestU32(0x0400000C), 0x5A5A5A5Au);
    EXPECT_TRUE(log.sink.lines.empty());

    // Out of the window, or out of VRAM into another region, is still refused.
    std::vector<uint8_t> out(16, 0xEE);
    // Both accesses start in the last mirror and pass the window's end at 0x04800000. The copy
    // leaves the buffer untouched, the read gives zero, and each logs one line.
    CopyFromGuest(out.data(), 0x047FFFF8, 16);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(ReadGuestU32(0x047FFFFE), 0u);
    EXPECT_EQ(log.sink.lines.size(), 2u);
}

TEST_F(GuestMemoryAccessTest, GuestToGuestCopiesKeepOverlappingAndMirroredSources) {
    // Overlapping ranges of the same memory, seen through one view or through two mirrors
    // (where the host addresses do not overlap although the pages do), in both directions.
    struct Case {
        uint32_t destinationView, destinationOffset;
        uint32_t sourceView, sourceOffset;
    };
    // Where the destination is higher, copying upwards would overwrite source bytes before they
    // are read: at a distance of 0x104, the first byte written replaces source byte 0x104. Where
    // it is lower, copying downwards would do the same harm.
    const Case cases[] = {
        {0x08000000, 0x104, 0x08000000, 0},      {0x08000000, 0, 0x08000000, 0x104},
        {0x48000000, 0x104, 0x08000000, 0},      {0x48000000, 0x1234, 0x08000000, 0},
        {0x08000000, 0x200, 0x88000000, 0},      {0x88000000, 0, 0x08000000, 0x1000},
        {0x44000000, 0x1234, 0x04600000, 0},     {0x04200000, 0, 0x04000000, 0x1000},
        {0x40010000, 0x104, 0x00010000, 0},      {0x00010000, 0, 0x40010000, 0x1000},
    };
    // Large enough that the host copy works in blocks rather than through registers.
    constexpr uint32_t kSize = 0x2800;
    for (const Case &c : cases) {
        const uint32_t destination = c.destinationView + c.destinationOffset;
        const uint32_t source = c.sourceView + c.sourceOffset;
        SCOPED_TRACE(testing::Message() << std::hex << destination << " <- " << source);
        // The filled area is 0x3C00 bytes. It covers the furthest end of a copy, 0x1234 + 0x2800 =
        // 0x3A34, and still fits the 0x4000 bytes of the scratchpad.
        const std::vector<uint8_t> start = Pattern(kSize + 0x1400, 1);
        CopyHostToGuestChecked(c.sourceView, start.data(), static_cast<uint32_t>(start.size()));
        std::vector<uint8_t> model = start;
        // memmove on one flat buffer gives the expected result, since both views address the same
        // bytes by offset.
        memmove(model.data() + c.destinationOffset, model.data() + c.sourceOffset, kSize);
        CopyGuestToGuest(destination, source, kSize);
        std::vector<uint8_t> got(start.size());
        // Reading the whole area through the source view shows the copied bytes and also any
        // damage around them.
        CopyFromGuest(got.data(), c.sourceView, static_cast<uint32_t>(got.size()));
        EXPECT_TRUE(got == model);
    }
}

TEST_F(GuestMemoryAccessTest, GuestToGuestCopyNeedsBothRanges) {
    const std::vector<uint8_t> data = Pattern(32, 5);
    CopyHostToGuestChecked(0x08000200, data.data(), 32);
    LogCapture log;
    CopyGuestToGuest(0x08000300, 0x00000000, 32);  // invalid source
    CopyGuestToGuest(0x09FFFFF0, 0x08000200, 32);  // destination runs out of RAM
    CopyGuestToGuest(0x08000300, 0x09FFFFF0, 32);  // source runs out of RAM
    // Covers the 16 bytes at 0x09FFFFF0 that do lie in RAM: the part of the destination that would
    // fit is not written either.
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(ReadGuestU8(0x08000300 + i), 0);
        EXPECT_EQ(ReadGuestU8(0x09FFFFF0 + i), 0);
    }
    EXPECT_EQ(log.sink.lines.size(), 3u);
    // The same source and destination work once both ranges fit.
    CopyGuestToGuest(0x08000300, 0x08000200, 32);
    std::vector<uint8_t> got(32);
    CopyFromGuest(got.data(), 0x08000300, 32);
    EXPECT_EQ(got, data);
}

TEST_F(GuestMemoryAccessTest, BadAccessLinesFollowTheSettings) {
    struct Case {
        bool jit;
        bool ignore;
        std::vector<std::string> bodies;
    };
    // Only with the jit on and bad accesses ignored do the read and write lines leave out PC and
    // LR. The GetPointer line is an error, not a warning, and has them in every case. The bodies
    // are compared whole, including the number after the file name.
    const Case cases[] = {
        {true, true,
         {"MemmapFunctions:91 W[MM]: ReadFromHardware: Invalid address 0a000000\n",
          "MemmapFunctions:127 W[MM]: WriteToHardware: Invalid address 00000004\n",
          "MemmapFunctions:55 E[MM]: Unknown GetPointer c8000000 PC 08804120 LR 08804010\n"}},
        {false, true,
         {"MemmapFunctions:93 W[MM]: ReadFromHardware: Invalid address 0a000000 PC 08804120 LR 08804010\n",
          "MemmapFunctions:129 W[MM]: WriteToHardware: Invalid address 00000004\tPC 08804120 LR 08804010\n",
          "MemmapFunctions:55 E[MM]: Unknown GetPointer c8000000 PC 08804120 LR 08804010\n"}},
        {true, false,
         {"MemmapFunctions:93 W[MM]: ReadFromHardware: Invalid address 0a000000 PC 08804120 LR 08804010\n",
          "MemmapFunctions:129 W[MM]: WriteToHardware: Invalid address 00000004\tPC 08804120 LR 08804010\n",
          "MemmapFunctions:55 E[MM]: Unknown GetPointer c8000000 PC 08804120 LR 08804010\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "jit " << c.jit << " ignore " << c.ignore);
        g_Config.bJit = c.jit;
        g_Config.bIgnoreBadMemAccess = c.ignore;
        LogCapture log;
        EXPECT_EQ(ReadGuestU16(0x0A000000), 0);
        WriteGuestU8(1, 0x00000004);
        EXPECT_EQ(GetPointer(0xC8000000), nullptr);
        EXPECT_EQ(log.Bodies(), c.bodies);
    }
}

TEST_F(GuestMemoryAccessTest, BadAccessesStopTheCoreOnlyWhenNotIgnored) {
    // With the setting on, a read, a write, a pointer lookup and a fill that runs out of RAM are
    // all refused without touching the core state or the host.
    g_Config.bIgnoreBadMemAccess = true;
    ReadGuestU32(0);
    WriteGuestU32(0, 0);
    GetPointer(0);
    FillGuestMemory(0x09FFFFFF, 0, 2);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
    EXPECT_TRUE(host.debugModeCalls.empty());

    g_Config.bIgnoreBadMemAccess = false;
    using Access = void (*)();
    // One example for each way into the refusal: an unmapped byte, a write across the end of RAM,
    // a pointer through a view the scratchpad does not have, a range one byte too long and a copy
    // with a bad source.
    const Access accesses[] = {
        [] { ReadGuestU8(0x0C000000); },
        [] { WriteGuestU64(0, 0x09FFFFFC); },
        [] { GetPointer(0x80010000); },
        [] { GetPointerRange(0x04000000, 0x00800001); },
        [] { CopyGuestToGuest(0x08000000, 0x00014000, 4); },
    };
    for (Access access : accesses) {
        // Lets the core run again, so that the stop seen below comes from this access. The host's
        // calls are cleared afterwards, so whatever this call recorded is not counted.
        CoreControl::SetStepping(false);
        host.debugModeCalls.clear();
        access();
        EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
        EXPECT_EQ(host.debugModeCalls, std::vector<bool>{true});
    }

    // Without a host front end the core still stops.
    CurrentHost = nullptr;
    CoreControl::SetStepping(false);
    // The missing host must neither crash the access nor keep the core from stopping.
    ReadGuestU8(0);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
}

// The marks live for the whole process, so this runs in a process of its own.
int ReportOnceProbe() {
    // Makes nine bad accesses that log nine lines but give five reports. Reads and writes are
    // marked by width, while GetPointer and GetPointerRange share one mark.
    ReportCollector reports;
    LogCapture log;
    ReadGuestU32(0x00000000);
    ReadGuestU32(0x00000004);  // logs again, no second report
    ReadGuestU16(0x00000008);  // another width reports
    WriteGuestU32(1, 0x0000000C);
    WriteGuestU32(1, 0x00000010);
    WriteGuestU64(1, 0x09FFFFFC);  // refused at the end of RAM
    GetPointer(0x00000014);
    GetPointerRange(0x09FFFFFC, 8);  // the same kind as GetPointer
    GetPointer(0x00000018);
    const std::vector<std::string> expected = {
        "ReadFromHardware: Invalid address 00000000 near PC 08804120 LR 08804010",
        "ReadFromHardware: Invalid address 00000008 near PC 08804120 LR 08804010",
        "WriteToHardware: Invalid address 0000000c near PC 08804120 LR 08804010",
        "WriteToHardware: Invalid address 09fffffc near PC 08804120 LR 08804010",
        "Unknown GetPointer 00000014 PC 08804120 LR 08804010",
    };
    // The count becomes the exit status, which is what the calling test checks, so failures are
    // counted and printed here instead of using the test macros.
    int failures = 0;
    if (reports.texts() != expected) {
        for (const std::string &text : reports.texts())
            fprintf(stderr, "report: %s\n", text.c_str());
        failures++;
    }
    if (log.sink.lines.size() != 9) {
        fprintf(stderr, "%zu log lines\n", log.sink.lines.size());
        failures++;
    }
    return failures;
}

TEST_F(GuestMemoryAccessTest, EachKindOfBadAccessIsReportedOnce) {
    // The threadsafe style starts the test program anew for the child, so no mark set by an
    // earlier test is inherited as it would be by a plain fork. It has to be set before
    // EXPECT_EXIT runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(ReportOnceProbe()), testing::ExitedWithCode(0), "");
}

}  // namespace
