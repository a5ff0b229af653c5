// The guest address map: the arena as the kernel shows it, mirrors, guard space, and the
// validity rule against an independent table of what the console maps.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "GuestMemoryTestSupport.h"

namespace {

using guest_test::GuestMemoryTest;
using guest_test::k32MiB;
using guest_test::k48MiB;
using guest_test::k64MiB;

// One parsed line of /proc/self/maps. start and end form a half-open range, so end is the first
// address past the mapping.
struct MapsEntry {
    uintptr_t start, end;
    std::string perms;
    unsigned long long offset;
    std::string device;
    unsigned long inode;
    std::string path;
};

// Takes a snapshot of the process's mappings as the kernel reports them. It does not follow later
// changes, so it has to be read again after each InitGuestMemory call. Lines that do not parse are
// dropped.
std::vector<MapsEntry> ReadMaps() {
    std::vector<MapsEntry> entries;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MapsEntry e;
        char perms[8] = {}, device[32] = {};
        unsigned long start, end;
        int pathAt = 0;
        // The widths 7 and 31 leave room for the terminator in the two buffers. %n is not counted
        // in sscanf's result, so six conversions mean a complete line. The blank before %n skips
        // the padding, which leaves pathAt at the first character of the path.
        if (sscanf(line.c_str(), "%lx-%lx %7s %llx %31s %lu %n", &start, &end, perms, &e.offset,
                   device, &e.inode, &pathAt) < 6)
            continue;
        e.start = start;
        e.end = end;
        e.perms = perms;
        e.device = device;
        // An anonymous mapping has no path and ends up with an empty string here. Taking the rest
        // of the line keeps paths that contain spaces whole, which %s would cut.
        e.path = pathAt > 0 ? line.substr(pathAt) : std::string();
        entries.push_back(e);
    }
    return entries;
}

// Returns the entry that contains the address, or null when nothing is mapped there. The pointer
// refers into the given vector, so it is good only while that vector lives unchanged.
const MapsEntry *EntryAt(const std::vector<MapsEntry> &maps, uintptr_t address) {
    for (const MapsEntry &e : maps) {
        if (address >= e.start && address < e.end)
            return &e;
    }
    return nullptr;
}

// What the console maps, written down region by region: [first, end) guest ranges.
struct GuestRange {
    uint32_t first;
    uint64_t end;
};

// Returns the ranges sorted and without overlap, which FirstRuleMismatch needs to derive the gaps
// between them. With 32 MiB the first RAM range is 0x08000000 to 0x0A000000.
std::vector<GuestRange> ConsoleMap(uint32_t ramSize) {
    std::vector<GuestRange> ranges = {
        {0x00010000, 0x00014000}, {0x40010000, 0x40014000},  // scratchpad and its mirror
        {0x04000000, 0x04800000}, {0x44000000, 0x44800000},  // VRAM window and its mirror
    };
    // RAM has three views and none at 0xC8000000. The sum is made in 64 bits so that the end
    // cannot wrap.
    for (uint32_t mirror : {0x00000000u, 0x40000000u, 0x80000000u})
        ranges.push_back({mirror + 0x08000000, uint64_t(mirror) + 0x08000000 + ramSize});
    std::sort(ranges.begin(), ranges.end(),
              [](const GuestRange &a, const GuestRange &b) { return a.first < b.first; });
    return ranges;
}

// Regions with the guest address of every view of them.
struct Region {
    const char *name;
    std::vector<uint32_t> views;
    uint32_t size;
};

// Unlike ConsoleMap, this lists each VRAM mirror by itself: four views of 0x200000 bytes make up
// one 0x800000 window. Tests that look at single mappings or at sharing need this finer division.
std::vector<Region> Regions(uint32_t ramSize) {
    return {
        {"scratchpad", {0x00010000, 0x40010000}, 0x4000},
        {"VRAM",
         {0x04000000, 0x04200000, 0x04400000, 0x04600000, 0x44000000, 0x44200000, 0x44400000, 0x44600000},
         0x200000},
        {"RAM", {0x08000000, 0x48000000, 0x88000000}, ramSize},
    };
}

class GuestMemoryMapTest : public GuestMemoryTest {};

TEST_F(GuestMemoryMapTest, ViewsAreSharedFileMappingsAtBasePlusGuestAddress) {
    for (uint32_t ramSize : {k32MiB, k64MiB}) {
        SCOPED_TRACE(ramSize);
        ASSERT_TRUE(InitGuestMemory(ramSize));
        ASSERT_EQ(GuestRamSize, ramSize);
        // Read after the init, because each pass of the loop sets the memory up anew with another
        // RAM size.
        const std::vector<MapsEntry> maps = ReadMaps();
        const uintptr_t base = reinterpret_cast<uintptr_t>(GuestMemoryBase);

        std::vector<std::pair<unsigned long long, unsigned long long>> regionOffsets;
        for (const Region &region : Regions(ramSize)) {
            SCOPED_TRACE(region.name);
            const MapsEntry *first = nullptr;
            for (uint32_t guest : region.views) {
                SCOPED_TRACE(guest);
                const MapsEntry *e = EntryAt(maps, base + guest);
                ASSERT_NE(e, nullptr);
                // Exact bounds also hold for adjacent VRAM mirrors: the kernel merges neighbouring
                // file mappings only if their offsets continue, and each mirror starts again at
                // the same offset.
                EXPECT_EQ(e->start, base + guest);
                EXPECT_EQ(e->end, base + guest + region.size);
                // The final s means shared: a write through one view is seen through the others. A
                // private mapping would show p and copy pages on write.
                EXPECT_EQ(e->perms, "rw-s");
                EXPECT_NE(e->path.find("memfd:guest-memory"), std::string::npos) << e->path;
                if (!first) {
                    first = e;
                    // Recorded once per region, from its first view, since the other views must
                    // have the same offset anyway.
                    regionOffsets.push_back({e->offset, e->offset + region.size});
                } else {
                    // Same file and same pages as the region's first view.
                    EXPECT_EQ(e->inode, first->inode);
                    EXPECT_EQ(e->device, first->device);
                    EXPECT_EQ(e->offset, first->offset);
                }
            }
        }
        // The regions do not share pages with each other.
        std::sort(regionOffsets.begin(), regionOffsets.end());
        // After sorting, comparing neighbours is enough to rule out any overlap. Ends are
        // exclusive, so regions may touch in the file.
        for (size_t i = 1; i < regionOffsets.size(); i++)
            EXPECT_LE(regionOffsets[i - 1].second, regionOffsets[i].first);

        // Everything the console maps is backed, and nothing else in the arena is accessible.
        for (const GuestRange &range : ConsoleMap(ramSize)) {
            for (uint64_t a = range.first; a < range.end; a += 0x1000) {
                const MapsEntry *e = EntryAt(maps, base + a);
                ASSERT_TRUE(e && e->perms == "rw-s") << std::hex << a;
            }
        }
        for (const MapsEntry &e : maps) {
            // Skips entries wholly outside the 4 GiB arena and those reserved without access.
            // Whatever remains must be a guest memory view, so a stray accessible mapping inside
            // the arena fails here.
            if (e.end <= base || e.start >= base + 0x100000000ULL || e.perms == "---p")
                continue;
            EXPECT_EQ(e.perms, "rw-s") << std::hex << e.start - base;
            EXPECT_NE(e.path.find("memfd:guest-memory"), std::string::npos) << e.path;
        }
    }
}

TEST_F(GuestMemoryMapTest, RegionPointersAndViewRowsFollowTheMapping) {
    ASSERT_TRUE(InitGuestMemory(k48MiB));
    EXPECT_EQ(GuestScratchpad, GuestMemoryBase + 0x00010000);
    EXPECT_EQ(GuestVram, GuestMemoryBase + 0x04000000);
    EXPECT_EQ(GuestRam, GuestMemoryBase + 0x08000000);
    for (const MemoryView &view : GuestMemoryViews) {
        SCOPED_TRACE(view.guestAddress);
        // 48 MiB is neither of the console sizes used elsewhere, so a row that kept a fixed size
        // would be caught.
        if (view.flags & (MV_MAIN_RAM | MV_EXTRA_RAM1 | MV_EXTRA_RAM2)) {
            EXPECT_EQ(view.size, k48MiB);
        }
        // viewBase points to the pointer that holds the view's host address. The extra RAM rows
        // carry the configured size but must have a null host pointer.
        EXPECT_EQ(*view.viewBase,
                  view.flags & (MV_EXTRA_RAM1 | MV_EXTRA_RAM2) ? nullptr : GuestMemoryBase + view.guestAddress);
    }
    ShutdownGuestMemory();
    EXPECT_EQ(GuestMemoryBase, nullptr);
    EXPECT_EQ(GuestRam, nullptr);
}

TEST_F(GuestMemoryMapTest, SpaceAfterEveryViewIsInaccessible) {
    const std::vector<MapsEntry> maps = ReadMaps();
    const uintptr_t base = reinterpret_cast<uintptr_t>(GuestMemoryBase);
    int checked = 0;
    for (const Region &region : Regions(GuestRamSize)) {
        for (uint32_t guest : region.views) {
            // For VRAM, 0x04000000 + 0x200000 is 0x04200000, itself a view, and is skipped.
            // 0x04600000 + 0x200000 is 0x04800000, which is no view, and is checked.
            const uint64_t end = uint64_t(guest) + region.size;
            // The VRAM mirrors follow each other; an access there stays in guest memory.
            if (std::find(region.views.begin(), region.views.end(), end) != region.views.end())
                continue;
            const MapsEntry *e = EntryAt(maps, base + end);
            // Unmapped and mapped without access both count as guarded. The message reads e->perms
            // only on failure, and failure implies that e is not null.
            EXPECT_TRUE(!e || e->perms == "---p") << std::hex << end << " " << e->perms;
            checked++;
        }
    }
    // Keeps the test from passing without having looked at a single boundary.
    EXPECT_GT(checked, 0);
}

// The threadsafe style runs the test again in a fresh child process instead of continuing in a
// plain fork, which matters if other threads exist.
TEST_F(GuestMemoryMapTest, TouchingTheGuardAfterRamFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // volatile keeps the compiler from dropping a read whose result is unused. With 32 MiB this is
    // the byte at guest address 0x0A000000, the first after RAM.
    volatile uint8_t *guard = GuestMemoryBase + 0x08000000 + GuestRamSize;
    EXPECT_DEATH((void)*guard, "");
}

TEST_F(GuestMemoryMapTest, RefusedRamSizesLeaveNoMemory) {
    guest_test::ReportCollector reports;
    test_support::LogCapture log;
    // The base must be null after each refusal, so a failed init may not leave an earlier arena in
    // place either.
    for (uint32_t size : {0u, 0x01000000u, 0x02800000u, 0x39000000u}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(InitGuestMemory(size));
        EXPECT_EQ(GuestMemoryBase, nullptr);
    }
    EXPECT_TRUE(log.HasLineEndingWith("E[MM]: Unusable guest RAM size 02800000\n"));
    ASSERT_TRUE(InitGuestMemory(kGuestMaxRamSize));
    // The value comes first, then the address. Both addresses are offset 0x37FFFFFC into a RAM
    // view, since 0xBFFFFFFC - 0x88000000 equals 0x3FFFFFFC - 0x08000000. This shows that the
    // largest size is usable up to its last word and mirrored there.
    WriteGuestU32(0x12345678, 0xBFFFFFFC);
    EXPECT_EQ(ReadGuestU32(0x3FFFFFFC), 0x12345678u);
}

// A tight loop over one run of addresses that the table gives one answer for; it vectorises,
// with wider vectors where the processor has them. The clone resolver runs before
// ThreadSanitizer is ready, so that build keeps one version.
#if defined(__SANITIZE_THREAD__)
#define GUEST_TEST_CLONES
#else
#define GUEST_TEST_CLONES __attribute__((target_clones("avx2", "default")))
#endif
// Counts mismatches instead of stopping at the first, because an early exit would hinder
// vectorising. The caller looks for the exact address only when the count is not zero.
GUEST_TEST_CLONES uint32_t MismatchesInRun(uint32_t first, uint32_t count, bool valid) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < count; i++)
        bad += IsValidGuestAddress(first + i) != valid;
    return bad;
}

// Checks both edges of the run and samples between them. The last address can be counted twice:
// with count 62 and stride 61 the loop already reaches offset 61. That is harmless, as the caller
// only compares the result with zero.
uint32_t MismatchesInRunStrided(uint32_t first, uint32_t count, bool valid, uint32_t stride) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < count; i += stride)
        bad += IsValidGuestAddress(first + i) != valid;
    // The last address of the run, whatever the stride.
    if (count)
        bad += IsValidGuestAddress(first + count - 1) != valid;
    return bad;
}

// The 2^32 addresses (with stride 1, every one of them), compared run by run against the
// console's map; the address space is split over threads. Returns the first mismatching
// address, or 2^32 when there is none.
uint64_t FirstRuleMismatch(uint32_t ramSize, uint32_t stride) {
    // A stretch of addresses that share one expected answer. The bounds are 64-bit because the
    // last run ends at 2^32.
    struct Run {
        uint64_t first, end;
        bool valid;
    };
    std::vector<Run> runs;
    // Walks the sorted ranges and adds an invalid run for each gap before them. The first runs are
    // 0 to 0x10000 invalid and 0x10000 to 0x14000 valid.
    uint64_t at = 0;
    for (const GuestRange &r : ConsoleMap(ramSize)) {
        if (r.first > at)
            runs.push_back({at, r.first, false});
        runs.push_back({r.first, r.end, true});
        at = r.end;
    }
    runs.push_back({at, 0x100000000ULL, false});

    // At least two threads, also when hardware_concurrency returns 0. This limits a slice to about
    // 2^31 addresses, so the 32-bit count and the strided loop index cannot overflow.
    const unsigned threads = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
    const uint64_t chunk = 0x100000000ULL / threads;
    std::atomic<uint64_t> first{0x100000000ULL};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it while workers run. The rest is
        // captured by reference and outlives the workers, which are joined before the function
        // returns.
        workers.emplace_back([&, t] {
            const uint64_t lo = t * chunk;
            // The last thread also takes the remainder of the division. With three threads, chunk
            // is 0x55555555 and one address would otherwise be left out.
            const uint64_t hi = t + 1 == threads ? 0x100000000ULL : lo + chunk;
            for (const Run &run : runs) {
                // Clips the run to this thread's slice. A run outside the slice gives from >= to
                // and is skipped.
                const uint64_t from = std::max(run.first, lo);
                const uint64_t to = std::min(run.end, hi);
                if (from >= to)
                    continue;
                const uint32_t count = static_cast<uint32_t>(to - from);
                const uint32_t bad = stride == 1 ? MismatchesInRun(static_cast<uint32_t>(from), count, run.valid)
                                                 : MismatchesInRunStrided(static_cast<uint32_t>(from), count,
                                                                          run.valid, stride);
                if (!bad)
                    continue;
                // Goes through the run address by address to find its first mismatch, even when
                // the stride only hit a later one.
                for (uint64_t x = from; x < to; x++) {
                    if (IsValidGuestAddress(static_cast<uint32_t>(x)) != run.valid) {
                        // Lowers first to x if x is smaller. A failed exchange reloads seen, so
                        // the loop ends once x is stored or another thread has stored an address
                        // at or below it.
                        uint64_t seen = first.load();
                        while (x < seen && !first.compare_exchange_weak(seen, x)) {
                        }
                        break;
                    }
                }
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    return first.load();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSweepStride = 61;  // instrumented code: a prime stride plus every run edge
#else
constexpr uint32_t kSweepStride = 1;
#endif

TEST_F(GuestMemoryMapTest, RuleAgreesWithTheConsoleMapOnEveryAddress) {
    // Every address for the two console sizes; a prime stride and every run edge for others.
    struct Sweep {
        uint32_t ramSize;
        uint32_t stride;
    };
    const Sweep sweeps[] = {{k32MiB, kSweepStride}, {k64MiB, kSweepStride}, {k48MiB, 61}, {kGuestMaxRamSize, 61}};
    for (const Sweep &sweep : sweeps) {
        SCOPED_TRACE(sweep.ramSize);
        ASSERT_TRUE(InitGuestMemory(sweep.ramSize));
        // The streamed sweep runs only if the comparison fails, so a passing test does not pay for
        // it.
        EXPECT_EQ(FirstRuleMismatch(sweep.ramSize, sweep.stride), 0x100000000ULL)
            << "first mismatch at " << std::hex << FirstRuleMismatch(sweep.ramSize, 1);
    }
}

TEST_F(GuestMemoryMapTest, BytesLeftCountToTheEndOfEachView) {
    for (uint32_t ramSize : {k32MiB, k64MiB}) {
        SCOPED_TRACE(ramSize);
        ASSERT_TRUE(InitGuestMemory(ramSize));
        for (const Region &region : Regions(ramSize)) {
            for (uint32_t view : region.views) {
                std::vector<uint32_t> offsets = {0, 1, region.size / 2, region.size - 2, region.size - 1};
                // 4099 is 4096 + 3, so successive offsets fall at different places within a page.
                for (uint32_t o = 0; o < region.size; o += 4099)
                    offsets.push_back(o);
                // The VRAM mirrors of a window follow each other: the window ends the mapping.
                const uint32_t end = IsGuestVramAddress(view) ? (view & ~(kGuestVramWindowSize - 1)) + kGuestVramWindowSize
                                                              : view + region.size;
                for (uint32_t o : offsets) {
                    ASSERT_EQ(GuestBytesLeftInView(view + o), end - view - o) << std::hex << view + o;
                    EXPECT_TRUE(IsValidGuestRange(view + o, end - view - o));
                    // One byte more than what is left must be refused, which pins the limit
                    // exactly.
                    EXPECT_FALSE(IsValidGuestRange(view + o, end - view - o + 1));
                }
            }
        }
        // Outside every view nothing is left, and no range is valid, not even an empty one.
        std::vector<uint64_t> outside;
        for (const GuestRange &r : ConsoleMap(ramSize)) {
            // No range starts at 0, so this cannot wrap, and no two ranges touch, so both
            // neighbours lie outside the map.
            outside.push_back(r.first - 1);
            outside.push_back(r.end);
        }
        // The step is 2^16 + 1, so the low 16 bits change along with the high ones from sample to
        // sample.
        for (uint64_t a = 0; a < 0x100000000ULL; a += 65537) {
            if (!IsValidGuestAddress(static_cast<uint32_t>(a)))
                outside.push_back(a);
        }
        for (uint64_t a : outside) {
            ASSERT_EQ(GuestBytesLeftInView(static_cast<uint32_t>(a)), 0u) << std::hex << a;
            EXPECT_FALSE(IsValidGuestRange(static_cast<uint32_t>(a), 0));
        }
    }
}

TEST_F(GuestMemoryMapTest, RuleEdgeCases) {
    struct Case {
        uint32_t ramSize;
        uint32_t address;
        bool valid;
        bool ram;
        bool vram;
    };
    const Case cases[] = {
        {k32MiB, 0x08000000, true, true, false},
        {k32MiB, 0x48000000, true, true, false},
        {k32MiB, 0x88000000, true, true, false},
        {k32MiB, 0xC8000000, false, false, false},
        {k32MiB, 0x09FFFFFF, true, true, false},
        {k32MiB, 0x0A000000, false, false, false},
        {k48MiB, 0x0A000000, true, true, false},
        {k48MiB, 0x8AFFFFFF, true, true, false},
        {k48MiB, 0x0B000000, false, false, false},
        {k32MiB, 0x04000000, true, false, true},
        {k32MiB, 0x047FFFFF, true, false, true},
        {k32MiB, 0x447FFFFF, true, false, true},
        {k32MiB, 0x04800000, false, false, false},
        // The VRAM test of its own ignores both mirror bits; the rule does not.
        {k32MiB, 0x84000000, false, false, true},
        {k32MiB, 0xC4000000, false, false, true},
        {k32MiB, 0x00013FFF, true, false, false},
        {k32MiB, 0x40013FFF, true, false, false},
        {k32MiB, 0x00014000, false, false, false},
        {k32MiB, 0x80010000, false, false, false},
        {k32MiB, 0x00000000, false, false, false},
        {k32MiB, 0xFFFFFFFF, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " ram " << c.ramSize);
        // Set up again for each case because the answer depends on the RAM size: 0x0A000000 is
        // just past the end with 32 MiB but inside RAM with 48 MiB.
        ASSERT_TRUE(InitGuestMemory(c.ramSize));
        EXPECT_EQ(IsValidGuestAddress(c.address), c.valid);
        EXPECT_EQ(GuestPtr<uint32_t>{c.address}.IsValid(), c.valid);
        EXPECT_EQ(IsGuestRamAddress(c.address), c.ram);
        EXPECT_EQ(IsGuestVramAddress(c.address), c.vram);
    }
}

}  // namespace
