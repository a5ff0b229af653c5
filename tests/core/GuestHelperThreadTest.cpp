// A system module's helper thread: its stub, its run through a guest program, its end with the
// function's result, and its teardown.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "Core/HLE/GuestHelperThread.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/Util/BlockAllocator.h"
#include "KernelTestSupport.h"
#include "RecordingTranslator.h"

namespace {

using kernel_test::Arg;
using kernel_test::KernelTest;
using kernel_test::Records;
using kernel_test::Return;

// What the helper's system function saw: thread, a0, a1.
struct Seen {
    SceUID thread;
    uint32_t a0;
    uint32_t a1;
};
std::vector<Seen> &Finishes() {
    static std::vector<Seen> seen;
    return seen;
}

GuestHelperThread *theHelper = nullptr;

// The module's function that runs on the helper thread; its result becomes the exit status.
void WrapFinish() {
    Finishes().push_back({__KernelCurrentThreadId(), Arg(0), Arg(1)});
    Return(Arg(0) ^ 0x5A5A);
}
// (value): starts the helper from guest code; the launch's result.
void WrapStartHelper() {
    Return(theHelper->Start(Arg(0), 0));
}
const HLETableEntry kHelperModuleRows[] = {
    {0x3000, WrapStartHelper, "startHelper", 'x', "x", 0, 0},
    {0x3001, WrapFinish, "__HelperFinish", 'x', "x", 0, 0},
};

class GuestHelperThreadTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        Finishes().clear();
        RegisterModuleTable("HelperModule", 2, kHelperModuleRows);
        theHelper = &helper;
    }
    void TearDown() override {
        theHelper = nullptr;
        CurrentCpuState->AttachCodeTranslator(nullptr);
        KernelTest::TearDown();
    }
    bool ThreadListed(SceUID id) const {
        const std::vector<SceUID> &list = __KernelThreadList();
        return std::find(list.begin(), list.end(), id) != list.end();
    }

    GuestHelperThread helper;
};

// The helper, better than the root thread, runs as soon as it is started; the root waits for
// its end and reads the function's result as its exit status; a dormant helper starts again.
TEST_F(GuestHelperThreadTest, AStartedHelperRunsItsFunctionWithTheValueAndEndsWithItsResult) {
    auto *translator = new guest_test::RecordingTranslator();
    CurrentCpuState->AttachCodeTranslator(translator);
    helper.Create("helper", "HelperModule", "__HelperFinish", 20, 256);
    ASSERT_GT(helper.ThreadId(), 0);
    const uint32_t stub = helper.StubAddress();
    EXPECT_GE(stub, kKernelPartitionStart);
    EXPECT_LT(stub, kKernelPartitionStart + kKernelPartitionSize);
    EXPECT_EQ(ReadGuestU32(stub), 0x03E00008u);
    EXPECT_EQ(ReadGuestU32(stub + 4), EncodeSyscallOp("HelperModule", 0x3001));
    EXPECT_EQ(translator->invalidations, (std::vector<std::pair<uint32_t, uint32_t>>{{stub, 256}}))
        << "the stub block, its size rounded to the partition's grain";
    Thread *thread = ThreadOf(helper.ThreadId());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->nt.status, static_cast<uint32_t>(kThreadDormant));
    EXPECT_EQ(thread->nt.entry, stub);
    EXPECT_STREQ(thread->nt.name, "helper");

    char startOp[32];
    snprintf(startOp, sizeof(startOp), "syscall 0x%x", EncodeSyscallOp("HelperModule", 0x3000) >> 6);
    const std::string start = startOp;
    const std::string id = std::to_string(helper.ThreadId());
    const std::string source = R"(
main:
    li $a0, 0x1234
    )" + start + R"(
    move $a0, $v0
    SYS(record)
    li $a0, )" + id + R"(
    li $a1, 0
    li $a2, 0
    SYS(waitEnd)
    move $a0, $v0
    SYS(record)
    li $a0, 0x8765
    )" + start + R"(
    li $a0, )" + id + R"(
    li $a1, 0
    li $a2, 0
    SYS(waitEnd)
    move $a0, $v0
    SYS(record)
    SYS(done)
)";
    ASSERT_TRUE(Load(source));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());

    ASSERT_EQ(Finishes().size(), 2u);
    EXPECT_EQ(Finishes()[0].thread, helper.ThreadId());
    EXPECT_EQ(Finishes()[0].a0, 0x1234u);
    EXPECT_EQ(Finishes()[1].a0, 0x8765u);
    // a1 is the helper's stack pointer: inside its own stack block.
    EXPECT_GE(Finishes()[0].a1, thread->currentStack.start);
    EXPECT_LE(Finishes()[0].a1, thread->currentStack.start + thread->nt.stackSize);
    EXPECT_EQ(Values(), (std::vector<std::pair<SceUID, uint32_t>>{
                            {root, 0}, {root, 0x1234u ^ 0x5A5A}, {root, 0x8765u ^ 0x5A5A}}));
    EXPECT_EQ(thread->nt.status, static_cast<uint32_t>(kThreadDormant));
    EXPECT_EQ(thread->nt.exitStatus, 0x8765u ^ 0x5A5A);

    helper.Destroy();
    EXPECT_FALSE(ThreadListed(helper.ThreadId()));
}

TEST_F(GuestHelperThreadTest, DestroyingANeverStartedHelperFreesItsStackAndStub) {
    const uint32_t kernelFree = KernelPartitionAllocator.GetTotalFreeBytes();
    const uint32_t userFree = UserPartitionAllocator.GetTotalFreeBytes();
    helper.Create("helper", "HelperModule", "__HelperFinish", 20, 0x1000);
    const SceUID id = helper.ThreadId();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(ThreadListed(id));
    EXPECT_LT(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree - 0x1000);

    helper.Destroy();
    EXPECT_FALSE(ThreadListed(id));
    EXPECT_EQ(ThreadOf(id), nullptr);
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree);
}

// No thread is left behind; the stub still goes back to the partition.
TEST_F(GuestHelperThreadTest, AHelperWithoutRoomForItsStackHasNoThreadAndCannotStart) {
    const uint32_t kernelFree = KernelPartitionAllocator.GetTotalFreeBytes();
    const size_t threads = __KernelThreadList().size();
    helper.Create("helper", "HelperModule", "__HelperFinish", 20, UserPartitionAllocator.GetTotalFreeBytes() + 0x100);
    EXPECT_EQ(static_cast<uint32_t>(helper.ThreadId()), 0x80020190u);
    EXPECT_EQ(__KernelThreadList().size(), threads);
    EXPECT_EQ(helper.Start(1, 0), 0x80020198u);

    helper.Destroy();
    EXPECT_TRUE(log_->Contains("__KernelStopThread: thread -2147352176 does not exist"));
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
    EXPECT_EQ(__KernelThreadList().size(), threads);
}

}  // namespace
