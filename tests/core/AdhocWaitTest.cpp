// The wait of ad-hoc calls that would block: the guest thread waits on the emulated clock while
// the operation is retried, other threads run meanwhile, and the thread resumes with the result
// or the time-out's.

#include <gtest/gtest.h>

#include "Core/HLE/proAdhocWait.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "KernelTestSupport.h"
#include "common/Config.h"

namespace {

using kernel_test::Records;

constexpr uint32_t kDone = 0x1234;
constexpr uint32_t kTimedOut = 0xDEAD;
int attempts = 0;

uint32_t &TestArg(int n) {
    return CurrentCpuState->r[4 + n];
}

// (tries until done, 0 never; timeout in microseconds): retries every millisecond.
void WrapRetry() {
    attempts = 0;
    const int needed = int(TestArg(0));
    CurrentCpuState->r[2] = AdhocRetryUntil("test wait", TestArg(1), kTimedOut, 1000, [needed](uint32_t &result) {
        attempts++;
        if (needed == 0 || attempts < needed)
            return false;
        result = kDone;
        return true;
    });
}
void WrapWaits() {
    CurrentCpuState->r[2] = uint32_t(AdhocWaitCount());
}

const HLETableEntry kRows[] = {
    {0x3000, WrapRetry, "retry", 'x', "xx", 0, 0},
    {0x3001, WrapWaits, "waits", 'x', "", 0, 0},
};

class AdhocWaitTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        RegisterModuleTable("AdhocWaitTest", 2, kRows);
        __NetAdhocStartup();
    }
    void TearDown() override {
        __NetAdhocTeardown();
        KernelTest::TearDown();
    }
    // Main retries; a lower-priority worker records 0x77 while main waits.
    void RunRetry(int tries, uint32_t timeoutUs) {
        const std::string source = "main:\n"
                                   "    la $a0, worker\n    li $a1, 40\n    li $a2, 0\n    li $a3, 0\n"
                                   "    SYS(startThread)\n"
                                   "    li $a0, 1\n    SYS(record)\n"
                                   "    li $a0, " + std::to_string(tries) + "\n    li $a1, " + std::to_string(timeoutUs) +
                                   "\n    W(retry)\n"
                                   "    move $a0, $v0\n    SYS(record)\n"
                                   "    W(waits)\n    move $a0, $v0\n    SYS(record)\n"
                                   "    SYS(done)\n"
                                   "worker:\n    li $a0, 0x77\n    SYS(record)\n"
                                   "    li $a0, 0\n    SYS(exit)\n";
        RunMain(kernel_test::WithModuleCalls(source, "W", "AdhocWaitTest"));
    }
    // Values in order, and the microseconds from the first record to the result's.
    std::vector<uint32_t> Values() const {
        std::vector<uint32_t> out;
        for (const kernel_test::Record &r : Records())
            out.push_back(r.value);
        return out;
    }
    int64_t MicrosToResult() const {
        return int64_t(Records()[2].ticks - Records()[0].ticks) / kCyclesPerUs;
    }
};

TEST_F(AdhocWaitTest, AnOperationDoneAtOnceDoesNotWait) {
    RunRetry(1, 0);
    // The worker never got to run: main did not wait.
    EXPECT_EQ(Values(), (std::vector<uint32_t>{1, kDone, 0}));
    EXPECT_EQ(attempts, 1);
}

TEST_F(AdhocWaitTest, TheThreadWaitsWhileOthersRunAndResumesWithTheResult) {
    RunRetry(4, 0);
    EXPECT_EQ(Values(), (std::vector<uint32_t>{1, 0x77, kDone, 0}));
    EXPECT_EQ(attempts, 4);
    EXPECT_GE(MicrosToResult(), 3000);
    EXPECT_LT(MicrosToResult(), 3500);
}

TEST_F(AdhocWaitTest, ATimeOutEndsTheWaitWithItsResult) {
    RunRetry(0, 5000);
    EXPECT_EQ(Values(), (std::vector<uint32_t>{1, 0x77, kTimedOut, 0}));
    EXPECT_GE(MicrosToResult(), 5000);
    EXPECT_LT(MicrosToResult(), 6200);
    EXPECT_GE(attempts, 5);
}

}  // namespace
