// The kernel's small system functions as guest programs reach them: the cache calls with their
// checks, cycles and what they tell the GPU and the code translator, the devkit version, the
// GPIO ports, the system status record and the game exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelThread.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"
#include "RecordingTranslator.h"
#include "common/Config.h"

namespace {

using gpu_test::GpuCall;
using gpu_test::RecordingGpu;
using kernel_test::KernelTest;
using kernel_test::Records;

// Sets the firmware version the devkit call reads: (version).
void WrapSetFirmware() {
    // The guest passes the setting as a plain decimal number, so 660 arrives as 660, and the
    // devkit test can switch versions in the middle of one program.
    g_Config.iPSPFirmwareVersion = static_cast<int>(kernel_test::Arg(0));
    kernel_test::Return(0);
}
const HLETableEntry kMiscTestRows[] = {
    {0x2000, WrapSetFirmware, "setFirmware", 'x', "x", 0, 0},
};

using kernel_test::WithCalls;

// Shared fixture: registers the system call tables the programs here name in CALL, and puts back
// the global state the tests touch. A test either calls RunMain, or uses LoadWithCalls and
// StartRoot when it has to act between loading and running.
class KernelMiscTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The setting is global and setFirmware overwrites it, so it is read before a program can
        // run and restored in TearDown.
        savedFirmware_ = g_Config.iPSPFirmwareVersion;
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_LoadExecForUser();
        RegisterHleTable_SysMemUserForUser();
        RegisterHleTable_UtilsForKernel();
        RegisterModuleTable("UtilsForUser", kUtilsForUserRowCount, UtilsForUserTable);
        RegisterModuleTable("KDebugForKernel", kKDebugForKernelRowCount, KDebugForKernelTable);
        RegisterModuleTable("LoadCoreForKernel", kLoadCoreForKernelRowCount, LoadCoreForKernelTable);
        // The row count is written by hand: a row added to kMiscTestRows needs this 1 raised too.
        RegisterModuleTable("MiscTest", 1, kMiscTestRows);
    }
    void TearDown() override {
        // Detaching goes through CurrentCpuState, so it comes before the base teardown. Tests that
        // attached no translator pass through here as well.
        CurrentCpuState->AttachCodeTranslator(nullptr);
        ClearMemoryWatches();
        g_Config.iPSPFirmwareVersion = savedFirmware_;
        KernelTest::TearDown();
    }
    // Expands the CALL lines and loads the program, but starts nothing; the caller still has to
    // use StartRoot and then run it.
    bool LoadWithCalls(const std::string &source) { return Load(WithCalls(source)); }
    // Loads the program, starts it at main and runs it to its done call.

    int savedFirmware_ = 0;
};

// One row of the data cache test: the call with its two arguments, and what it must return, charge
// and pass to the GPU.
struct CacheCase {
    const char *function;  // "Module.name"
    uint32_t address;
    // Signed, so that rows can hand over negative sizes such as -64; the program text prints it
    // with %d.
    int32_t size;
    uint32_t result;
    // Ticks beyond the baseline taken from the first row, not the raw difference between the two
    // records.
    int cycles;
    // Calls expected from this row, in order; empty means the row must not reach the GPU at all.
    std::vector<GpuCall> gpu;
};

// Each call stands between two records of the clock, with the same ops around it; a call that
// charges nothing gives the cost of those ops.
TEST_F(KernelMiscTest, DataCacheCallsCheckTheirRangeChargeTheirCyclesAndTellTheGpu) {
    const GpuCall everything{"ForgetCachedRange", 0, 0xFFFFFFFF, 0};
    // The GetGPI row must stay first, because the baseline is measured on it. In the invalidate
    // rows, 0x08800010 and the size 96 fail as they are not multiples of 64, while 0x7FFFFFC0 +
    // 128 = 0x80000040 fails by running past 0x80000000. Address 0 with size 64 succeeds and is
    // charged, yet the GPU hears nothing.
    const std::vector<CacheCase> cases = {
        {"UtilsForUser.sceKernelGetGPI", 0, 0, 0, 0, {}},
        // An empty range skips the alignment checks.
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x08800010, 0, 0, 190, {}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x08800040, 128, 0, 190,
         {{"ForgetCachedRange", 0x08800040, 128, 1}}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x08800010, 64, 0x8002044C, 0, {}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x08800000, 96, 0x8002044C, 0, {}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x7FFFFFC0, 128, 0x800200D3, 0, {}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x08800000, -64, 0x800200D3, 0, {}},
        // The range is checked before its alignment.
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0x7FFFFFF0, 0x30, 0x800200D3, 0, {}},
        {"UtilsForUser.sceKernelDcacheInvalidateRange", 0, 64, 0, 190, {}},
        {"UtilsForUser.sceKernelDcacheWritebackRange", 0, 64, 0, 165, {}},
        // Write-back has no alignment rule.
        {"UtilsForUser.sceKernelDcacheWritebackRange", 0x08800010, 100, 0, 165,
         {{"ForgetCachedRange", 0x08800010, 100, 1}}},
        {"UtilsForUser.sceKernelDcacheWritebackRange", 0x08800000, -1, 0x80000104, 0, {}},
        {"UtilsForUser.sceKernelDcacheWritebackInvalidateRange", 0x08900000, 64, 0, 165,
         {{"ForgetCachedRange", 0x08900000, 64, 1}}},
        {"UtilsForUser.sceKernelDcacheWritebackInvalidateRange", 0x08900000, -64, 0x80000104, 0, {}},
        {"UtilsForUser.sceKernelDcacheWritebackAll", 0, 0, 0, 3524, {everything}},
        {"UtilsForUser.sceKernelDcacheWritebackInvalidateAll", 0, 0, 0, 1165, {everything}},
    };
    std::string source = "main:\n";
    for (const CacheCase &c : cases) {
        char block[512];
        // The li lines come before the first record because loading a constant can take one or two
        // instructions depending on its value. Between the records only register moves and the
        // call remain, so the overhead is equal for every row.
        snprintf(block, sizeof(block),
                 "    li $s1, 0x%x\n    li $s2, %d\n    li $a0, 0\n    SYS(record)\n"
                 "    move $a0, $s1\n    move $a1, $s2\n    CALL(%s)\n    move $a0, $v0\n    SYS(record)\n",
                 c.address, c.size, c.function);
        source += block;
    }
    source += "    SYS(done)\n";
    // Nothing else in the test connects this object, so it has to exist before RunMain and live
    // until its calls are compared.
    RecordingGpu gpu;
    RunMain(source);

    // Stops here on a wrong count, since the code below indexes two records for each case.
    ASSERT_EQ(Records().size(), 2 * cases.size());
    // Ticks around the call that charges nothing. A row that costs 165 must therefore show
    // baseline + 165.
    const int64_t baseline = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks);
    std::vector<GpuCall> expectedGpu;
    // Case i owns records 2i and 2i + 1: case 2 is timed from record 4 to record 5, and its result
    // is the value in record 5.
    for (size_t i = 0; i < cases.size(); i++) {
        const CacheCase &c = cases[i];
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.address) + " " + std::to_string(c.size));
        EXPECT_EQ(Records()[2 * i + 1].value, c.result);
        EXPECT_EQ(static_cast<int64_t>(Records()[2 * i + 1].ticks - Records()[2 * i].ticks) - baseline, c.cycles);
        expectedGpu.insert(expectedGpu.end(), c.gpu.begin(), c.gpu.end());
    }
    // Comparing one joined list checks the order across rows and also catches a GPU call made by a
    // row that expects none.
    EXPECT_EQ(gpu.calls, expectedGpu);
}

// The host may run the kernel without a GPU object.
TEST_F(KernelMiscTest, DataCacheCallsSucceedWithoutAGpu) {
    // Guards the premise: with a GPU still present, the test would pass without trying the case it
    // is for.
    ASSERT_EQ(CurrentGpuEngine, nullptr);
    RunMain(R"(
main:
    li $a0, 0x08800000
    li $a1, 64
    CALL(UtilsForUser.sceKernelDcacheInvalidateRange)
    move $a0, $v0
    SYS(record)
    CALL(UtilsForUser.sceKernelDcacheWritebackAll)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    // The thread id comes from the first record, so this checks that there are two records, both
    // zero and both from one thread.
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{{Records()[0].thread, 0}, {Records()[0].thread, 0}}));
}

TEST_F(KernelMiscTest, InstructionCacheCallsTellTheTranslatorAndReturnZero) {
    auto *translator = new guest_test::RecordingTranslator();
    // V0 is loaded with 0x1234 before each call, so a recorded zero must have been written by the
    // call and cannot be a leftover.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    li $v0, 0x1234
    li $a0, 0x08804000
    li $a1, 0x100
    CALL(UtilsForUser.sceKernelIcacheInvalidateRange)
    move $a0, $v0
    SYS(record)
    li $v0, 0x1234
    li $a0, 0x08900000
    li $a1, 8
    CALL(UtilsForKernel.sceKernelIcacheInvalidateRange)
    move $a0, $v0
    SYS(record)
    li $v0, 0x1234
    CALL(UtilsForUser.sceKernelIcacheInvalidateAll)
    move $a0, $v0
    SYS(record)
    li $v0, 0x1234
    CALL(LoadCoreForKernel.sceKernelIcacheClearAll)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    // Attached after loading and starting, so the list holds only what is invalidated while the
    // program runs.
    CurrentCpuState->AttachCodeTranslator(translator);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 4u);
    for (const kernel_test::Record &r : Records())
        EXPECT_EQ(r.value, 0u);
    // The range calls pass on address and size as given; the two calls without a range both become
    // 0 with size 0x3FFFFFFF.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x08804000, 0x100}, {0x08900000, 8}, {0, 0x3FFFFFFF}, {0, 0x3FFFFFFF}};
    EXPECT_EQ(translator->invalidations, expected);
    EXPECT_TRUE(log_->Contains("sceKernelIcacheInvalidateRange(08804000, 256)"));
    EXPECT_TRUE(log_->Contains("Icache cleared - should clear JIT someday"));
}

TEST_F(KernelMiscTest, DevkitVersionEncodesTheFirmwareSetting) {
    RunMain(R"(
main:
    li $a0, 150
    CALL(MiscTest.setFirmware)
    CALL(SysMemUserForUser.sceKernelDevkitVersion)
    move $a0, $v0
    SYS(record)
    li $a0, 660
    CALL(MiscTest.setFirmware)
    CALL(SysMemUserForUser.sceKernelDevkitVersion)
    move $a0, $v0
    SYS(record)
    li $a0, 371
    CALL(MiscTest.setFirmware)
    CALL(SysMemUserForUser.sceKernelDevkitVersion)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 3u);
    // Each decimal digit of the setting gets its own byte, above a fixed low byte of 0x10: 371
    // becomes 03 07 01 10. The three settings together vary all three digits.
    EXPECT_EQ(Records()[0].value, 0x01050010u);
    EXPECT_EQ(Records()[1].value, 0x06060010u);
    EXPECT_EQ(Records()[2].value, 0x03070110u);
    // 17104912 is 0x01050010 in decimal, the result of the first call.
    EXPECT_TRUE(log_->Contains("sceKernelDevkitVersion (17104912) "));
}

// GPO writes no result: V0 keeps what the guest had there.
TEST_F(KernelMiscTest, GpioPortsAndTheKprintfRegistration) {
    hle_test::ReportRecorder reports;
    RunMain(R"(
main:
    li $v0, 0x1234
    CALL(UtilsForUser.sceKernelGetGPI)
    move $a0, $v0
    SYS(record)
    li $v0, 0x5678
    li $a0, 0x5a
    CALL(UtilsForUser.sceKernelSetGPO)
    move $a0, $v0
    SYS(record)
    li $v0, 0x1234
    CALL(KDebugForKernel.sceKernelRegisterKprintfHandler)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 3u);
    EXPECT_EQ(Records()[0].value, 0u);
    EXPECT_EQ(Records()[1].value, 0x5678u);
    EXPECT_EQ(Records()[2].value, 0u);
    EXPECT_TRUE(log_->Contains("0=sceKernelGetGPI()"));
    EXPECT_TRUE(log_->Contains("sceKernelSetGPO(5a)"));
    EXPECT_TRUE(log_->HasLineEndingWith("UNIMPL sceKernelRegisterKprintfHandler()\n"));
    // The whole list is compared, so the two GPIO calls must not have produced a report.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"UNIMPL sceKernelRegisterKprintfHandler()"});
}

// The record is 28 bytes: its size, then zeros; nothing past it, nothing for an address whose
// record would leave guest memory, and the write is reported as a whole.
TEST_F(KernelMiscTest, SystemStatusWritesTheWholeRecordOnlyWhereItFits) {
    // The program below spells this address as 0x08A00000, so the two must stay equal.
    constexpr uint32_t kStatus = kDataBase;
    // The last 20 bytes of the scratchpad; main RAM's end holds the thread stacks.
    constexpr uint32_t kScratchEnd = 0x00010000 + 0x4000;
    // Fills eight words: seven for the 28-byte record and one behind it, which must keep its
    // pattern.
    for (uint32_t i = 0; i < 32; i += 4)
        WriteGuestU32(0xAAAAAAAA, kStatus + i);
    // The third call gets 0x00013FEC, which is 0x14000 - 20. A 28-byte record there would end 8
    // bytes past the scratchpad, so these five words must stay untouched.
    for (uint32_t i = 0; i < 20; i += 4)
        WriteGuestU32(0xBBBBBBBB, kScratchEnd - 20 + i);
    // Watches only the last word of the record, so a write reported with just its first word would
    // miss it. It is added after the fill, which therefore cannot count as a hit.
    AddMemoryWatch({kStatus + 24, kStatus + 28, kWatchWrite, 0, 0});
    RunMain(R"(
main:
    li $a0, 0x08A00000
    CALL(ThreadManForUser.sceKernelReferSystemStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    CALL(ThreadManForUser.sceKernelReferSystemStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 0x00013FEC
    CALL(ThreadManForUser.sceKernelReferSystemStatus)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 3u);
    // The call returns zero even for the two addresses where it writes nothing.
    for (const kernel_test::Record &r : Records())
        EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(ReadGuestU32(kStatus), 28u);
    for (uint32_t i = 4; i < 28; i += 4)
        EXPECT_EQ(ReadGuestU32(kStatus + i), 0u) << i;
    EXPECT_EQ(ReadGuestU32(kStatus + 28), 0xAAAAAAAAu);
    for (uint32_t i = 0; i < 20; i += 4)
        EXPECT_EQ(ReadGuestU32(kScratchEnd - 20 + i), 0xBBBBBBBBu) << i;
    ASSERT_EQ(ListMemoryWatches().size(), 1u);
    EXPECT_EQ(ListMemoryWatches()[0].hits, 1u);
    EXPECT_TRUE(log_->Contains("sceKernelReferSystemStatus(08a00000)"));
}

int shutdownCalls = 0;
void CountShutdown() {
    shutdownCalls++;
}

// Runs the same test once for each exit call, with the function name as parameter.
class ExitGameTest : public KernelMiscTest, public ::testing::WithParamInterface<const char *> {};

// The exiting thread is switched out for the idle thread and the core powers down; the guest
// code after the call never runs.
TEST_P(ExitGameTest, StopsTheCoreWithTheThreadLeftForIdle) {
    const std::string function = GetParam();
    // The raw string is split to insert the name, giving for example
    // CALL(LoadExecForUser.sceKernelExitGame).
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    CALL(LoadExecForUser.)" + function + R"()
    SYS(record)
    SYS(done)
)"));
    CoreControl::AddShutdownListener(CountShutdown);
    // The counter is global and outlives a test, so the second parameter must not start from the
    // first one's count.
    shutdownCalls = 0;
    ASSERT_EQ(CurrentCoreState.load(), CoreRunState::Running);
    const SceUID root = StartRoot("main");
    // The program never reaches its done call, so the run is ended by the core state instead.
    guest_test::RunGuestScheduled(100000, [] { return CurrentCoreState.load() == CoreRunState::PowerDown; });

    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::PowerDown);
    EXPECT_EQ(shutdownCalls, 1);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(__KernelCurrentThreadId(), __KernelIdleThreadId(0));
    ASSERT_NE(ThreadOf(root), nullptr);
    // The thread is still there and ready, neither ended nor waiting, though idle is now current.
    EXPECT_EQ(ThreadOf(root)->nt.status, static_cast<uint32_t>(kThreadReady));
    const std::vector<std::string> lines = log_->Lines();
    // Matching the end of the line keeps the names apart: a line for sceKernelExitGameWithStatus
    // does not end with sceKernelExitGame.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find("I[KERNEL]") != std::string::npos && line.ends_with(" " + function + "\n");
    })) << function;
}

INSTANTIATE_TEST_SUITE_P(BothCalls, ExitGameTest,
                         ::testing::Values("sceKernelExitGame", "sceKernelExitGameWithStatus"));

}  // namespace
