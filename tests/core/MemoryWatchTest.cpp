// Memory watches: which accesses match, the log line, stopping the core, the guest-memory
// helpers reporting to them, and watches changing while other threads access memory.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/MemMap.h"
#include "GuestMemoryTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kAll = kWatchRead | kWatchWrite;

MemoryWatch Watch(uint32_t start, uint32_t end, uint32_t condition, uint32_t action) {
    return MemoryWatch{start, end, condition, action, 0};
}

// Guest memory, a running core and a recording host from the shared fixture; the watch list
// empty before and after.
class MemoryWatchTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        ClearMemoryWatches();
    }
    void TearDown() override {
        ClearMemoryWatches();
        GuestMemoryTest::TearDown();
    }
    static uint32_t HitsOf(size_t i) { return ListMemoryWatches().at(i).hits; }
};

TEST_F(MemoryWatchTest, RangesSingleAddressesAndTheMirrorBit) {
    struct Case {
        MemoryWatch watch;
        uint32_t address;
        uint32_t size;
        bool matches;
    };
    const MemoryWatch range = Watch(0x08800000, 0x08800010, kAll, 0);
    const MemoryWatch single = Watch(0x08900000, 0, kAll, 0);
    const MemoryWatch mirrored = Watch(0x48A00000, 0x48A00010, kAll, 0);
    const MemoryWatch kernel = Watch(0x88000000, 0x88001000, kAll, 0);
    const Case cases[] = {
        {range, 0x087FFFFE, 4, true},  // overlaps the start
        {range, 0x4880000C, 4, true},  // mirror of the last word
        {range, 0x08800010, 4, false},  // just past the end
        {range, 0x087FFFFC, 4, false},  // ends right at the start
        {range, 0x087FFF00, 0x200, true},  // covers the whole range
        {single, 0x08900000, 1, true},
        {single, 0x48900000, 4, true},
        {single, 0x088FFFFC, 8, false},  // covers it without starting there
        {mirrored, 0x08A00004, 4, true},
        {kernel, 0x88000800, 0x80000000, true},  // its end lies past 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "watch " << c.watch.start << "-" << c.watch.end
                                        << " access " << c.address << "+" << c.size);
        ClearMemoryWatches();
        AddMemoryWatch(c.watch);
        CheckMemoryWatches(c.address, true, c.size, 0);
        CheckMemoryWatches(c.address, false, c.size, 0);
        EXPECT_EQ(HitsOf(0), c.matches ? 2u : 0u);
    }
}

TEST_F(MemoryWatchTest, TheFirstCoveringWatchDecidesByItsCondition) {
    AddMemoryWatch(Watch(0x08800000, 0x08800100, kWatchRead, kWatchLog));
    AddMemoryWatch(Watch(0x08800000, 0x08801000, kWatchWrite, kWatchLog | kWatchBreak));
    test_support::LogCapture log;

    // The read watch covers it and does not watch writes: the later write watch is not asked.
    CheckMemoryWatches(0x08800010, true, 4, 0x08804000);
    EXPECT_EQ(HitsOf(0), 0u);
    EXPECT_EQ(HitsOf(1), 0u);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);

    CheckMemoryWatches(0x08800010, false, 4, 0x08804000);
    EXPECT_EQ(HitsOf(0), 1u);
    CheckMemoryWatches(0x08800200, true, 4, 0x08804000);
    EXPECT_EQ(HitsOf(1), 1u);
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
}

TEST_F(MemoryWatchTest, ALoggingWatchWritesTheAccessWithItsSymbols) {
    SymbolTable symbols;
    symbols.RegisterModule("game", 0x08804000, 0x10000);
    symbols.AddFunctionSymbol("updatePlayer", 0x08804100, 0x40, -1);
    symbols.AddDataSymbol(0x08810000, 0x100, 1, 0);
    symbols.AddLabelSymbol("g_player", 0x08810000, 0);
    SymbolTable *savedSymbols = CurrentSymbolTable;
    CurrentSymbolTable = &symbols;
    test_support::LogCapture log;

    AddMemoryWatch(Watch(0x08810000, 0x08810100, kAll, kWatchLog));
    CheckMemoryWatches(0x08810004, true, 4, 0x08804110);
    CheckMemoryWatches(0x08810080, false, 2, 0x08900000);
    CurrentSymbolTable = savedSymbols;

    const std::vector<std::string> expected = {
        "Debugger\\Breakpoints:43 N[MM]: CHK Write32 at 08810004 (g_player), PC=08804110 (updatePlayer)\n",
        // An address without a symbol is described in parentheses of its own.
        "Debugger\\Breakpoints:43 N[MM]: CHK Read16 at 08810080 (g_player), PC=08900000 ((08900000))\n",
    };
    EXPECT_EQ(log.Bodies(), expected);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running) << "logging alone does not stop";
    EXPECT_TRUE(host.debugModeCalls.empty());
}

TEST_F(MemoryWatchTest, ABreakingWatchStopsTheCoreWithoutLogging) {
    test_support::LogCapture log;
    AddMemoryWatch(Watch(0x08800000, 0x08800010, kWatchWrite, kWatchBreak));
    CheckMemoryWatches(0x08800008, true, 4, 0x08804000);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
    EXPECT_EQ(host.debugModeCalls, std::vector<bool>{true});
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(HitsOf(0), 1u);
}

TEST_F(MemoryWatchTest, GuestMemoryHelpersReportTheirRanges) {
    test_support::LogCapture log;
    AddMemoryWatch(Watch(0x08800000, 0x08800010, kAll, kWatchLog));
    FillGuestMemory(0x08800008, 0xAA, 16);
    uint8_t buffer[4];
    CopyFromGuest(buffer, 0x0880000C, sizeof(buffer));
    // Outside the watch: nothing.
    FillGuestMemory(0x08800010, 0, 16);
    EXPECT_EQ(HitsOf(0), 2u);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_TRUE(log.Contains("CHK Write128 at 08800008 ((08800008)), PC=08804120 ((08804120))"));
    EXPECT_TRUE(log.Contains("CHK Read32 at 0880000c ((0880000c)), PC=08804120 ((08804120))"));

    // A fill that leaves memory still reports its whole count, past the bytes it could fill.
    AddMemoryWatch(Watch(0x0A080000, 0x0A080010, kWatchWrite, 0));
    FillGuestMemory(0x09FFFFF0, 0x5B, 0x00100000);
    EXPECT_EQ(HitsOf(1), 1u);
}

TEST_F(MemoryWatchTest, TheFrontEndKeepsTheList) {
    AddMemoryWatch(Watch(0x08800000, 0, kAll, 0));
    AddMemoryWatch(Watch(0x08900000, 0x08900010, kWatchRead, kWatchLog));
    AddMemoryWatch(Watch(0x08800000, 0, kWatchWrite, 0));
    EXPECT_FALSE(RemoveMemoryWatch(0x08900000, 0));
    EXPECT_TRUE(RemoveMemoryWatch(0x08800000, 0));
    const std::vector<MemoryWatch> list = ListMemoryWatches();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].start, 0x08900000u);
    EXPECT_EQ(list[1].condition, kWatchWrite);

    ClearMemoryWatches();
    CheckMemoryWatches(0x08800000, true, 4, 0);
    EXPECT_TRUE(ListMemoryWatches().empty());
}

// Watches come and go on the front end's thread while other threads touch guest memory; a
// watch that stays counts every access to its range exactly once.
class ConcurrentMemoryWatchTest : public MemoryWatchTest {};

TEST_F(ConcurrentMemoryWatchTest, WatchesChangeWhileOtherThreadsAccess) {
    test_support::LogCapture log;
    AddMemoryWatch(Watch(0x08A00000, 0x08A10000, kAll, 0));
    constexpr int kThreads = 3;
    constexpr int kAccesses = 20000;
    std::atomic<bool> started{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &started] {
            while (!started)
                std::this_thread::yield();
            for (int i = 0; i < kAccesses; i++) {
                CheckMemoryWatches(0x08A00000 + ((t * 64 + i) % 0x4000) * 4, (i & 1) != 0, 4, 0x08804000);
                // Ranges the changing watches cover, logged when one is there.
                if (i % 64 == 0)
                    CheckMemoryWatches(0x09000000 + (i % 0x100), true, 1, 0x08804000);
            }
        });
    }
    started = true;
    for (int i = 0; i < 500; i++) {
        AddMemoryWatch(Watch(0x09000000, 0x09000100, kWatchWrite, kWatchLog));
        AddMemoryWatch(Watch(0x09000080, 0, kAll, 0));
        ListMemoryWatches();
        RemoveMemoryWatch(0x09000000, 0x09000100);
        RemoveMemoryWatch(0x09000080, 0);
    }
    for (std::thread &thread : threads)
        thread.join();

    const std::vector<MemoryWatch> list = ListMemoryWatches();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hits, static_cast<uint32_t>(kThreads * kAccesses));
    for (const std::string &line : log.Lines())
        EXPECT_NE(line.find("CHK Write8 at 090000"), std::string::npos) << line;
}

}  // namespace
