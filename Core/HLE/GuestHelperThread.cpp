/*
 * Gives a system module a guest thread whose entry is a small stub written into kernel memory.
 * Create must come before Start and Destroy, because both work on the thread id it stores. The
 * stub address also tells whether there is a block to free.
 */
#include "Core/HLE/GuestHelperThread.h"

#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kOpJrRa = 0x03E00008;
constexpr uint32_t kExitStatusDestroyed = 0x800201AC;

}  // namespace

void GuestHelperThread::Create(const char *threadName, const char *moduleName, const char *functionName,
                               int priority, uint32_t stackSize) {
    uint32_t size = 8;
    stubAddress_ = KernelPartitionAllocator.Allocate(size, false, nullptr);
    if (stubAddress_ == kNoStub) {
        // Without its stub the thread would start at a wild address: make none.
        ERROR_LOG(Kernel, "GuestHelperThread: no kernel memory for the stub of %s", threadName);
        threadId_ = static_cast<SceUID>(kErrorNoMemory);
        return;
    }
    CurrentCpuState->InvalidateCodeRange(stubAddress_, size);
    WriteGuestU32(kOpJrRa, stubAddress_);
    // If the module lacks the function name, FindNIDByName gives 0xFFFFFFFF, and the stub gets a
    // word that DispatchSyscall answers with an error in V0.
    WriteGuestU32(EncodeSyscallOp(moduleName, FindNIDByName(moduleName, functionName)), stubAddress_ + 4);
    threadId_ = __KernelNewThreadId(threadName, __KernelCurrentThreadModule(), stubAddress_, priority, stackSize, 0);
}

uint32_t GuestHelperThread::Start(uint32_t value, uint32_t argPtr) {
    return __KernelLaunchThread(threadId_, static_cast<int>(value), argPtr, true);
}

void GuestHelperThread::Destroy() {
    // The thread goes before the stub, because its entry point lies in that memory.
    __KernelDestroyThread(threadId_, kExitStatusDestroyed, "helper thread destroyed");
    if (stubAddress_ != kNoStub)
        KernelPartitionAllocator.Release(stubAddress_);
    stubAddress_ = kNoStub;
}

void GuestHelperThread::SerializeState(StateStream &p) {
    p.Transfer(&threadId_, sizeof(threadId_));
    p.Transfer(&stubAddress_, sizeof(stubAddress_));
}
