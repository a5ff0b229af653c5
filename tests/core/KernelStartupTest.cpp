// The kernel as a whole: the fixed module registration order and start-up and teardown.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;

// Tables whose rows exist: their counts must be exact. The others may still have no rows.
const std::set<std::string> kBuiltTables = {"FakeSysCalls", "SysMemUserForUser"};

class KernelStartupTest : public hle_test::HLETest {
protected:
    void TearDown() override {
        if (__KernelIsActive())
            __KernelTeardown();
        hle_test::HLETest::TearDown();
    }
};

TEST_F(KernelStartupTest, ModulesAreRegisteredInTheOrderThatNumbersTheirSystemCalls) {
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind("/core/"));
    int status = -1;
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
    while (lines >> number >> name >> rows) {
        SCOPED_TRACE(name);
        ASSERT_EQ(number, expected++);
        const ModuleTableRecord *module = GetModuleRecord(number);
        ASSERT_NE(module, nullptr);
        EXPECT_STREQ(module->name, name.c_str());
        if (kBuiltTables.count(name) || rows == 0)
            EXPECT_EQ(module->numFunctions, rows);
        else
            EXPECT_TRUE(module->numFunctions == rows || module->numFunctions == 0) << module->numFunctions;
    }
    EXPECT_EQ(expected, 95);
    EXPECT_EQ(RegisteredModuleCount(), expected);
    // Lookups by name find the first of the two records of that name.
    EXPECT_EQ(FindModuleIndex("sceNetApctl"), 21);
    // The kernel's return targets are reachable by their words.
    EXPECT_EQ(EncodeSyscallOp("FakeSysCalls", 0x1D7E1D7E), (63u << 18) | (5u << 6) | 0xC);
}

TEST_F(KernelStartupTest, AStartupWhileActiveAndATeardownWhileInactiveAreRefused) {
    LogCapture log;
    __KernelTeardown();
    EXPECT_TRUE(log.Contains("Can't shut down kernel - not running"));
    EXPECT_FALSE(__KernelIsActive());

    HLEStartup();
    __KernelStartup();
    ASSERT_TRUE(__KernelIsActive());
    EXPECT_TRUE(log.Contains("Kernel initialized."));
    const int types = CoreTiming::EventTypeCount();
    __KernelStartup();
    EXPECT_TRUE(log.Contains("Can't init kernel when kernel is running"));
    EXPECT_EQ(CoreTiming::EventTypeCount(), types) << "the second start-up ran start-up routines";
}

// A class of objects that records its deletion.
struct CountedObject : KernelObjectBase {
    static constexpr int kUidType = 0x7000001;
    static constexpr uint32_t kMissingError = 0x80020001;
    explicit CountedObject(int *deleted) : deleted_(deleted) {}
    ~CountedObject() override { ++*deleted_; }
    int UidType() const override { return kUidType; }
    int *deleted_;
};

TEST_F(KernelStartupTest, TeardownDeletesEveryObjectAndStartsTheUidsAgain) {
    HLEStartup();
    __KernelStartup();
    const int before = kernelObjects.CountLive();
    int deleted = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_NE(kernelObjects.Create(new CountedObject(&deleted)), 0);

    LogCapture log;
    __KernelTeardown();
    EXPECT_FALSE(__KernelIsActive());
    EXPECT_TRUE(log.Contains("Shutting down kernel - " + std::to_string(before + 3) + " kernel objects alive"));
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(kernelObjects.CountLive(), 0);
    EXPECT_EQ(CoreTiming::EventTypeCount(), 0);
    EXPECT_EQ(CurrentGuestThreadName, nullptr);
    CountedObject *next = new CountedObject(&deleted);
    EXPECT_EQ(kernelObjects.Create(next), 0x110);
    kernelObjects.Clear();
}

TEST_F(KernelStartupTest, ARelaunchRegistersTheEventTypesAfreshDelayedResultFirst) {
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
