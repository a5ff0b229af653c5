// The kernel as a whole: the fixed module registration order and start-up and teardown.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/SaveStateQueue.h"
#include "Core/HLE/sceKernel.h"
#include "HLETestSupport.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;

// Tables whose rows exist: their counts must be exact. The others may still have no rows.
const std::set<std::string> kBuiltTables = {
    "FakeSysCalls",
    "IoFileMgrForKernel",
    "IoFileMgrForUser",
    "KDebugForKernel",
    "LoadCoreForKernel",
    "LoadExecForKernel",
    "LoadExecForUser",
    "ModuleMgrForKernel",
    "ModuleMgrForUser",
    "pspeDebug",
    "sceAac",
    "sceAdler",
    "sceAtrac3plus",
    "sceATRAC3plus_Library",
    "sceAudio",
    "sceAudiocodec",
    "sceAudioRouting",
    "sceCcc",
    "sceCtrl",
    "sceCtrl_driver",
    "sceDeflt",
    "sceDisplay",
    "sceDisplay_driver",
    "sceDmac",
    "sceG729",
    "sceGameUpdate",
    "sceGe_user",
    "sceHeap",
    "sceHprm",
    "sceHttp",
    "sceImpose",
    "sceJpeg",
    "sceLibFont",
    "sceLibFttt",
    "sceMd5",
    "sceMp3",
    "sceMp4",
    "sceMpeg",
    "sceMpegbase",
    "sceMt19937",
    "sceNet",
    "sceNetAdhoc",
    "sceNetAdhocctl",
    "sceNetAdhocDiscover",
    "sceNetAdhocMatching",
    "sceNetApctl",
    "sceNetIfhandle",
    "sceNetInet",
    "sceNetResolver",
    "sceNetUpnp",
    "sceNp",
    "sceNpAuth",
    "sceNpCommerce2",
    "sceNpService",
    "sceOpenPSID",
    "sceP3da",
    "sceParseHttp",
    "sceParseUri",
    "scePower",
    "scePsmf",
    "scePsmfPlayer",
    "sceRtc",
    "sceSasCore",
    "sceSfmt19937",
    "sceSha256",
    "sceSsl",
    "sceSuspendForUser",
    "sceUmdUser",
    "sceUsb",
    "sceUsbCam",
    "sceUsbGps",
    "sceUsbstor",
    "sceUsbstorBoot",
    "sceUtility",
    "sceVaudio",
    "sceWlanDrv",
    "StdioForKernel",
    "StdioForUser",
    "SysMemForKernel",
    "SysMemUserForUser",
    "ThreadManForKernel",
    "ThreadManForUser",
    "UtilsForKernel",
    "UtilsForUser",
};

class KernelStartupTest : public hle_test::HLETest {
protected:
    // Tests may leave the kernel running, also when an assertion ends them early. The check is
    // needed because a teardown of a kernel that is not running logs a complaint.
    void TearDown() override {
        if (__KernelIsActive())
            __KernelTeardown();
        hle_test::HLETest::TearDown();
    }
};

TEST_F(KernelStartupTest, ModulesAreRegisteredInTheOrderThatNumbersTheirSystemCalls) {
    // The data files are found from the path this source was compiled with:
    // ".../tests/core/KernelStartupTest.cpp" gives ".../tests". The path must contain "/core/", or
    // it is used whole and the script is not found.
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind("/core/"));
    int status = -1;
    // The expected registry comes from a Python script that reads the data file and prints a
    // number, a name and a row count for each module. The table under test has no part in making
    // it.
    const std::string listing = RunShell("python3 " + ShellQuote(tests + "/core/oracles/module_registry.py") + " " +
                                             ShellQuote(tests + "/data/kernel/module_registry.txt"),
                                         &status);
    ASSERT_EQ(status, 0) << "python3 must be installed: " << listing;

    RegisterAllModules();
    std::istringstream lines(listing);
    int number = 0;
    std::string name;
    int rows = 0;
    int expected = 0;
    // Reading stops quietly at the first line that is not such a triple. The count after the loop
    // is what catches a listing that is empty or cut short.
    while (lines >> number >> name >> rows) {
        SCOPED_TRACE(name);
        // The numbers must run from 0 without a gap. The index is part of each syscall word, so a
        // module inserted in the middle would change the words of all that follow.
        ASSERT_EQ(number, expected++);
        const ModuleTableRecord *module = GetModuleRecord(number);
        ASSERT_NE(module, nullptr);
        EXPECT_STREQ(module->name, name.c_str());
        // A table named above, or one listed with no rows, must match exactly. Any other may be
        // complete or empty, but a partly filled one fails.
        if (kBuiltTables.count(name) || rows == 0)
            EXPECT_EQ(module->numFunctions, rows);
        else
            EXPECT_TRUE(module->numFunctions == rows || module->numFunctions == 0) << module->numFunctions;
    }
    EXPECT_EQ(expected, 95);
    // The registry must hold no module beyond those listed, which the loop by itself would not
    // notice.
    EXPECT_EQ(RegisteredModuleCount(), expected);
    // Lookups by name find the first of the two records of that name.
    EXPECT_EQ(FindModuleIndex("sceNetApctl"), 21);
    // The kernel's return targets are reachable by their words.
    EXPECT_EQ(EncodeSyscallOp("FakeSysCalls", 0x1D7E1D7E), (63u << 18) | (5u << 6) | 0xC);
}

TEST_F(KernelStartupTest, AStartupWhileActiveAndATeardownWhileInactiveAreRefused) {
    LogCapture log;
    // No start-up has run yet in this test, so the call must only log its refusal and leave the
    // kernel inactive.
    __KernelTeardown();
    EXPECT_TRUE(log.Contains("Can't shut down kernel - not running"));
    EXPECT_FALSE(__KernelIsActive());

    // HLEStartup comes before __KernelStartup in every launch here, with the module tables in
    // place by the time the kernel starts.
    HLEStartup();
    __KernelStartup();
    ASSERT_TRUE(__KernelIsActive());
    EXPECT_TRUE(log.Contains("Kernel initialized."));
    // The count is taken after the first start-up. Start-up routines register event types, so
    // running them a second time would raise it.
    const int types = CoreTiming::EventTypeCount();
    __KernelStartup();
    EXPECT_TRUE(log.Contains("Can't init kernel when kernel is running"));
    EXPECT_EQ(CoreTiming::EventTypeCount(), types) << "the second start-up ran start-up routines";
}

// Problem reports tell whether a state was loaded into the running program: a new start-up
// runs none.
TEST_F(KernelStartupTest, AStartupForgetsThatAStateWasLoaded) {
    LogCapture log(test_support::Alerts::Silenced);
    // The flag is set before both start-up calls, so the test holds whichever of the two clears
    // it.
    SaveStateQueue::SetStateLoaded(true);
    HLEStartup();
    __KernelStartup();
    ASSERT_TRUE(__KernelIsActive());
    EXPECT_FALSE(SaveStateQueue::WasStateLoaded());
}

// A class of objects that records its deletion.
struct CountedObject : KernelObjectBase {
    static constexpr int kUidType = 0x7000001;
    static constexpr uint32_t kMissingError = 0x80020001;
    explicit CountedObject(int *deleted) : deleted_(deleted) {}
    ~CountedObject() override { ++*deleted_; }
    int UidType() const override { return kUidType; }
    // The counter belongs to the test and must outlive the object, because the destructor writes
    // through this pointer.
    int *deleted_;
};

TEST_F(KernelStartupTest, TeardownDeletesEveryObjectAndStartsTheUidsAgain) {
    HLEStartup();
    __KernelStartup();
    // The running kernel already owns objects of its own, so the number expected in the shutdown
    // message is this count plus the three made below.
    const int before = kernelObjects.CountLive();
    int deleted = 0;
    // The kernel's table takes over each new object and deletes it at teardown. A result of 0
    // would mean that no id was given.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(kernelObjects.Create(new CountedObject(&deleted)), 0);

    LogCapture log;
    __KernelTeardown();
    EXPECT_FALSE(__KernelIsActive());
    EXPECT_TRUE(log.Contains("Shutting down kernel - " + std::to_string(before + 3) + " kernel objects alive"));
    // Counting destructor runs shows that the objects were really deleted and not just dropped
    // from the table.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(kernelObjects.CountLive(), 0);
    EXPECT_EQ(CoreTiming::EventTypeCount(), 0);
    EXPECT_EQ(CurrentGuestThreadName, nullptr);
    CountedObject *next = new CountedObject(&deleted);
    // The first id of an empty table is 0x110. A numbering that went on from the earlier objects
    // would give a higher one.
    EXPECT_EQ(kernelObjects.Create(next), 0x110);
    // The kernel is already down, so the fixture will not stop it again. The last object has to go
    // now, while the counter it increments is still in scope.
    kernelObjects.Clear();
}

TEST_F(KernelStartupTest, ARelaunchRegistersTheEventTypesAfreshDelayedResultFirst) {
    // Two rounds are needed, since only the second one starts after a full launch and teardown.
    // Event types left over from the first would disturb the order checked here.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        HLETeardown();
        HLEStartup();
        __KernelStartup();
        ASSERT_GE(CoreTiming::EventTypeCount(), 1);
        EXPECT_STREQ(CoreTiming::GetEventType(0)->name, "HLEDelayedResult");
        __KernelTeardown();
    }
}

}  // namespace

namespace {

using kernel_test::Records;

// The kernel brought up as a launch does, a program run on it, and the kernel taken down again.
class WholeKernelTest : public hle_test::HLETest {
protected:
    // The program is assembled for this address and copied to it. Both must agree, or its absolute
    // references, such as the address of worker, would point elsewhere.
    static constexpr uint32_t kCodeBase = 0x08804000;

    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<LogCapture>(test_support::Alerts::Silenced);
        // The records and the done mark live outside the fixture and would otherwise carry over
        // from an earlier test in the same process.
        Records().clear();
        kernel_test::Done() = false;
    }
    // The kernel stops while the capture still exists, so that its shutdown messages are captured
    // too. Only then is the capture released.
    void TearDown() override {
        if (__KernelIsActive())
            __KernelTeardown();
        log_.reset();
        hle_test::HLETest::TearDown();
    }
    void StartKernel() {
        HLEStartup();
        // The test's own syscalls are registered after HLEStartup and before the kernel starts.
        // The program calls them to start a thread, record a value, delay and report that it is
        // done.
        RegisterModuleTable("KernelTest", std::size(kernel_test::kKernelTestRows), kernel_test::kKernelTestRows);
        __KernelStartup();
        // Both launches in the test begin with the same count, whatever the previous run left in
        // the CPU state.
        CurrentCpuState->downcount = 0;
    }

    std::unique_ptr<LogCapture> log_;
};

TEST_F(WholeKernelTest, ThreadsRunOnTheStartedKernelAndTeardownLeavesNoObjectEventOrBlock) {
    StartKernel();
    ASSERT_TRUE(__KernelIsActive());
    // The user partition's first block after the reserved system library.
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), 0x17FC000u);

    // The main thread starts a worker at priority 20, records the id it gets back, signals that it
    // is done and then spins, so that it never returns. The worker asks for a delay of 5000 and is
    // still waiting when the run stops.
    const guest_test::GuestProgram program = kernel_test::Assemble(kernel_test::WithSyscalls(R"(
main:
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 5000
    li $a1, 0
    SYS(delay)
    jr $ra
    nop
)"),
                                                                                kCodeBase);
    ASSERT_TRUE(program.ok());
    for (size_t i = 0; i < program.words.size(); i++)
        WriteGuestU32(program.words[i], kCodeBase + 4 * static_cast<uint32_t>(i));

    // The pc is set before the root thread is made, because none of the arguments of that call
    // carries the program's address.
    CurrentCpuState->pc = program.symbols.at("main");
    // The root thread has priority 32. A lower number is better, so the worker at 20 takes the CPU
    // as soon as it is started.
    const SceUID root = __KernelStartRootThread(0, 0, nullptr, 32, 0x4000, 0);
    ASSERT_GT(root, 0);
    EXPECT_STREQ(CurrentGuestThreadName, "root");
    __KernelActivateIdleThreads(0);
    // The run ends when the program signals that it is done, or after the limit of 100000. The
    // assertion below tells the two apart.
    guest_test::RunGuestScheduled(100000, [] { return kernel_test::Done(); });
    ASSERT_TRUE(kernel_test::Done());
    ASSERT_EQ(Records().size(), 1u);
    const SceUID worker = static_cast<SceUID>(Records()[0].value);
    // The worker ran first (better priority) and waits for its delay to end.
    EXPECT_TRUE(CoreTiming::IsEventPending(__KernelScheduledWakeupEvent(), static_cast<uint32_t>(worker)));
    EXPECT_STREQ(CurrentGuestThreadName, "root");

    // The teardown happens with a thread waiting and its wake-up still scheduled, which is the
    // hard case: objects, events and memory blocks must all go, without a complaint about pending
    // events.
    __KernelTeardown();
    EXPECT_FALSE(__KernelIsActive());
    EXPECT_EQ(kernelObjects.CountLive(), 0);
    EXPECT_EQ(CurrentGuestThreadName, nullptr);
    EXPECT_EQ(CoreTiming::EventTypeCount(), 0);
    // A null bottom block means that the allocator was shut down and holds no block list, not
    // merely that its blocks were freed.
    EXPECT_EQ(UserPartitionAllocator.GetBottom(), nullptr);
    EXPECT_EQ(KernelPartitionAllocator.GetBottom(), nullptr);
    EXPECT_FALSE(log_->Contains("Cannot unregister events with events pending"));

    // A second launch finds nothing of the first: the delay's wake-up is gone with its run.
    HLETeardown();
    // The old worker's id is looked up under the wake-up event type of the new launch, which is
    // asked for again because the types have been registered afresh.
    StartKernel();
    EXPECT_FALSE(CoreTiming::IsEventPending(__KernelScheduledWakeupEvent(), static_cast<uint32_t>(worker)));
    EXPECT_EQ(kernelObjects.CountLive(), 2) << "only the two idle threads";
    // The same figure as at the first launch shows that the stacks and blocks of the first run do
    // not reduce the memory of the second.
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), 0x17FC000u);
}

}  // namespace
