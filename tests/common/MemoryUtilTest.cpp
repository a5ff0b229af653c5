/*
 * Checks page allocation and aligned blocks against what the kernel reports instead of trusting
 * the returned pointers. PageIsMapped and MapsLineFor ask the kernel whether an address is mapped
 * and with which rights. The failure tests read the alert text from a LogCapture that keeps alerts
 * from being shown, and clear it between cases so that an old alert cannot satisfy a new check.
 */
#include "common/MemoryUtil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

using test_support::Alerts;
using test_support::LogCapture;

namespace {

// The kernel's own answer: mincore fails with ENOMEM on a page that is not mapped.
bool PageIsMapped(const void *address) {
    unsigned char residency;
    // mincore accepts page starts only, so the address is rounded down: 0x1234 becomes 0x1000. One
    // page needs one byte of result.
    uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(4095);
    return mincore(reinterpret_cast<void *>(page), 4096, &residency) == 0;
}

// The /proc/self/maps line of the mapping that holds address, or empty.
std::string MapsLineFor(const void *address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        // The end address in a maps line is the first byte after the mapping, hence the strict
        // comparison.
        if (sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && a >= start && a < end)
            return line;
    }
    return std::string();
}

}  // namespace

TEST(PageMemory, SizeIsRoundedToWholePagesBothWays) {
    // The sizes below are written for 4096-byte pages and mean nothing with another page size.
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    const struct {
        size_t request;
        size_t committed;
    } cases[] = {{1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {3 * 4096 + 5, 4 * 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto *block = static_cast<unsigned char *>(AllocatePageMemory(c.request));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
        // Every committed byte is there and zero, also past the requested size.
        size_t nonZero = 0;
        for (size_t i = 0; i < c.committed; i++)
            nonZero += block[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        memset(block, 0xA5, c.committed);
        std::string maps = MapsLineFor(block + c.committed - 1);
        EXPECT_NE(maps.find(" rw-p "), std::string::npos) << maps;

        // The page after the block may belong to another mapping. Its state is noted before the
        // release to be compared afterwards.
        bool nextWasMapped = PageIsMapped(block + c.committed);
        // The release gets the requested size, not the rounded one. For 4097 it still has to give
        // back both pages.
        FreeMemoryPages(block, c.request);
        for (size_t off = 0; off < c.committed; off += 4096)
            EXPECT_FALSE(PageIsMapped(block + off)) << "page at +" << off << " still mapped";
        // Only the block goes: a neighbouring mapping stays.
        EXPECT_EQ(PageIsMapped(block + c.committed), nextWasMapped);
    }
}

TEST(PageMemory, FailuresAreAlertedAndGiveNull) {
    LogCapture alerts(Alerts::Silenced);
    // Rounding up adds 4095, so SIZE_MAX - 4094 is the smallest size that wraps round to 0.
    // Without a check it would look like an empty request. The size 1 << 62 does not wrap but
    // exceeds the address space.
    const size_t impossible[] = {0, size_t(1) << 62, SIZE_MAX, SIZE_MAX - 4094};
    for (size_t size : impossible) {
        SCOPED_TRACE(size);
        alerts.Clear();
        EXPECT_EQ(AllocatePageMemory(size), nullptr);
        EXPECT_TRUE(alerts.Contains("Warning: Failed to allocate raw memory"));
    }
}

TEST(PageMemory, FreeingNullDoesNothing) {
    LogCapture alerts(Alerts::Silenced);
    testing::internal::CaptureStderr();
    FreeMemoryPages(nullptr, 4096);
    FreeMemoryPages(nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(alerts.Lines().empty());
}

TEST(PageMemory, FailedReleaseShowsTheHostError) {
    LogCapture alerts(Alerts::Silenced);
    auto *block = static_cast<char *>(AllocatePageMemory(8192));
    ASSERT_NE(block, nullptr);
    // Not a page start: the kernel refuses, and the block stays usable.
    FreeMemoryPages(block + 1, 4096);
    EXPECT_TRUE(alerts.Contains(std::string("FreeMemoryPages failed!\n") + strerror(EINVAL)));
    EXPECT_TRUE(PageIsMapped(block));
    // Cleared so that the alert of the refused release does not hide whether the proper one stays
    // silent.
    alerts.Clear();
    FreeMemoryPages(block, 8192);
    EXPECT_TRUE(alerts.Lines().empty());
    EXPECT_FALSE(PageIsMapped(block));
}

TEST(AlignedBlock, HonoursEveryPowerOfTwo) {
    // 1, 2 and 4 are below the pointer size, which posix_memalign refuses as an alignment, and
    // 65536 is larger than a page.
    const size_t alignments[] = {1, 2, 4, 8, 16, 32, 64, 4096, 65536};
    for (size_t alignment : alignments) {
        SCOPED_TRACE(alignment);
        auto *block = static_cast<unsigned char *>(AllocateAlignedBlock(1000, alignment));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
        memset(block, 0x5A, 1000);
        ReleaseAlignedBlock(block);
    }
    // Releasing null must be accepted, as with free.
    ReleaseAlignedBlock(nullptr);
}

TEST(AlignedBlock, FailuresAreAlertedAndGiveNull) {
    LogCapture alerts(Alerts::Silenced);
    const struct {
        size_t size;
        // 24 is a multiple of 8 but no power of two, and 0 is no alignment at all; both must be
        // refused.
        size_t alignment;
    } cases[] = {
        {64, 24},
        {64, 0},
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator stops the program instead
        {size_t(1) << 62, 16},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alignment);
        alerts.Clear();
        EXPECT_EQ(AllocateAlignedBlock(c.size, c.alignment), nullptr);
        EXPECT_TRUE(alerts.Contains("Warning: Failed to allocate aligned memory"));
    }
}
