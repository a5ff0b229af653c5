// The slab allocator and the push buffer on lavapipe, under the validation layer.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "GPU/Vulkan/VulkanMemory.h"
#include "platform/DebugOutput.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

constexpr VkDeviceSize kFailed = VulkanSlabAllocator::kAllocFailed;

class VulkanMemoryTest : public VulkanTestContext {
protected:
    void SetUp() override {
        VulkanTestContext::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        deviceLocal = MemoryType(~0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        hostCoherent = MemoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        ASSERT_NE(deviceLocal, ~0u);
        ASSERT_NE(hostCoherent, ~0u);
    }
    // Ends the open frame and waits for the GPU, which also runs the frame's deletions.
    void Settle() {
        context.SubmitFrame();
        context.WaitIdle();
    }
    VulkanDeletionQueue &Deletions() { return context.frames[context.currentFrame].deletions; }
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        const VkPhysicalDeviceMemoryProperties &p = context.memoryProperties;
        for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
            if ((bits >> i & 1) && (p.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        }
        return ~0u;
    }
    VkMemoryRequirements Reqs(VkDeviceSize size, VkDeviceSize alignment = 1) const {
        return {size, alignment, 1u << deviceLocal};
    }
    // Each allocation's offset, and that it came from the slab it says.
    VkDeviceSize Alloc(VulkanSlabAllocator &a, VkDeviceSize size, VkDeviceSize alignment = 1,
                       VkDeviceMemory *memory = nullptr) {
        VkDeviceMemory m = VK_NULL_HANDLE;
        VkDeviceSize offset = a.Allocate(Reqs(size, alignment), &m);
        if (memory)
            *memory = m;
        return offset;
    }

    uint32_t deviceLocal = ~0u;
    uint32_t hostCoherent = ~0u;
};

TEST_F(VulkanMemoryTest, AllocationsTakeWholeBlocksAtTheirAlignment) {
    VulkanSlabAllocator slabs(&context, 64 * 1024, 64 * 1024);
    struct Case {
        VkDeviceSize size, alignment, offset;
    } cases[] = {
        {1, 1, 0},           // one byte takes a whole block
        {1, 1024, 1024},     // alignments up to a block are block alignment
        {100, 4096, 4096},   // 4096 rounds block 2 up to block 4
        {2049, 256, 5120},   // three blocks: 5, 6, 7
        {1024, 8192, 8192},  // block 8
        {1024, 1, 9216},     // block 9, right after
    };
    VkDeviceMemory first = VK_NULL_HANDLE;
    for (const Case &c : cases) {
        VkDeviceMemory m = VK_NULL_HANDLE;
        EXPECT_EQ(Alloc(slabs, c.size, c.alignment, &m), c.offset) << "size " << c.size << " align " << c.alignment;
        if (!first)
            first = m;
        EXPECT_EQ(m, first);
    }
    EXPECT_EQ(slabs.SlabCount(), 1u);
}

TEST_F(VulkanMemoryTest, SlabsGrowToTheirMaximumAndABigRequestGetsItsOwnSize) {
    VulkanSlabAllocator slabs(&context, 4096, 16384);
    VkDeviceMemory a, b, c, d;
    EXPECT_EQ(Alloc(slabs, 4096, 1, &a), 0u);
    EXPECT_EQ(Alloc(slabs, 1024, 1, &b), 0u);  // the first slab is full: a second, twice the size
    EXPECT_NE(a, b);
    ASSERT_EQ(slabs.SlabCount(), 2u);
    EXPECT_EQ(slabs.SlabBytes(1), 8192u);
    // Larger than the next slab size: that size doubled until it fits; the size itself stays.
    EXPECT_EQ(Alloc(slabs, 40000, 1, &c), 0u);
    ASSERT_EQ(slabs.SlabCount(), 3u);
    EXPECT_EQ(slabs.SlabBytes(2), 65536u);
    EXPECT_EQ(slabs.NextSlabSize(), 16384u);
    // The search starts in the slab that served last, which has room.
    EXPECT_EQ(Alloc(slabs, 7168, 1, &d), 40960u);
    EXPECT_EQ(d, c);
    // Room nowhere: a further slab, its size held at the maximum and doubled for this request.
    EXPECT_EQ(Alloc(slabs, 18432, 1, &d), 0u);
    ASSERT_EQ(slabs.SlabCount(), 4u);
    EXPECT_EQ(slabs.NextSlabSize(), 16384u);
    EXPECT_EQ(slabs.SlabBytes(3), 32768u);
}

TEST_F(VulkanMemoryTest, FreedBlocksAreReusedOnlyAfterTheDeferredFreeRuns) {
    VulkanSlabAllocator slabs(&context, 4096, 4096);
    VkDeviceMemory first, other;
    ASSERT_EQ(Alloc(slabs, 4096, 1, &first), 0u);
    slabs.Free(first, 0);
    EXPECT_EQ(Deletions().callbacks.size(), 1u);
    // Still possibly in use by the GPU: a new slab serves the request.
    EXPECT_EQ(Alloc(slabs, 1024, 1, &other), 0u);
    EXPECT_NE(other, first);
    Settle();
    // The search starts in the last slab, which has no room for four blocks, then finds the freed ones.
    VkDeviceMemory again;
    EXPECT_EQ(Alloc(slabs, 4096, 1, &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(slabs.SlabCount(), 2u);
}

TEST_F(VulkanMemoryTest, SearchRunsFromTheNextFreeBlockSoEarlierHolesWaitForTheWrap) {
    VulkanSlabAllocator slabs(&context, 8192, 8192);  // 8 blocks
    VkDeviceMemory m, n;
    ASSERT_EQ(Alloc(slabs, 2048, 1, &m), 0u);
    ASSERT_EQ(Alloc(slabs, 2048, 1, &m), 2048u);
    ASSERT_EQ(Alloc(slabs, 2048, 1, &m), 4096u);
    slabs.Free(m, 0);
    Settle();
    // Blocks 0-1 and 6-7 are free, but not four in a row from block 6: a new slab.
    EXPECT_EQ(Alloc(slabs, 4096, 1, &n), 0u);
    EXPECT_NE(n, m);
    // Back in the first slab, the last two blocks fit and the next search wraps to block 0.
    VulkanSlabAllocator wrap(&context, 8192, 8192);
    ASSERT_EQ(Alloc(wrap, 5120, 1, &m), 0u);
    ASSERT_EQ(Alloc(wrap, 3072, 1, &m), 5120u);
    wrap.Free(m, 5120);
    Settle();
    // From block 0 the five-block allocation is skipped whole; the freed three blocks are found.
    EXPECT_EQ(Alloc(wrap, 3072, 1, &n), 5120u);
    EXPECT_EQ(n, m);
    EXPECT_EQ(wrap.SlabCount(), 1u);
}

TEST_F(VulkanMemoryTest, MemoryTypeSearchFailsWithoutADeviceLocalTypeWithinTheCount) {
    struct Case {
        const char *what;
        uint32_t typeCount;
        VkMemoryPropertyFlags type0;
        uint32_t typeBits;
    } cases[] = {
        {"no type bits", 1, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0},
        {"only host-visible types", 1, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, ~0u},
        // Entries past the count are not the device's, whatever they hold.
        {"device-local entry past the count", 1, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0x2},
        {"no types at all", 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, ~0u},
    };
    const VkPhysicalDeviceMemoryProperties real = context.memoryProperties;
    for (const Case &c : cases) {
        VkPhysicalDeviceMemoryProperties &fake = context.memoryProperties;
        for (VkMemoryType &t : fake.memoryTypes)
            t.propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        fake.memoryTypeCount = c.typeCount;
        fake.memoryTypes[0].propertyFlags = c.type0;
        VulkanSlabAllocator slabs(&context, 4096, 4096);
        VkDeviceMemory m = VK_NULL_HANDLE;
        EXPECT_EQ(slabs.Allocate({1024, 1, c.typeBits}, &m), kFailed) << c.what;
        EXPECT_EQ(slabs.SlabCount(), 0u) << c.what;
    }
    context.memoryProperties = real;
}

TEST_F(VulkanMemoryTest, EverySlabSharesTheFirstAllocationsMemoryType) {
    // A second device-local type that the device does not have; nothing is allocated from it.
    const VkPhysicalDeviceMemoryProperties real = context.memoryProperties;
    VkPhysicalDeviceMemoryProperties &fake = context.memoryProperties;
    fake.memoryTypeCount = 2;
    fake.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    fake.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    VulkanSlabAllocator slabs(&context, 4096, 4096);
    VkDeviceMemory m = VK_NULL_HANDLE;
    ASSERT_EQ(slabs.Allocate({1024, 1, 0x1}, &m), 0u);
    EXPECT_EQ(slabs.Allocate({1024, 1, 0x2}, &m), kFailed);
    EXPECT_EQ(slabs.Allocate({1024, 1, 0x3}, &m), 1024u);  // type 0 is still allowed
    context.memoryProperties = real;
}

TEST_F(VulkanMemoryTest, ADeferredFreeAfterTheAllocatorIsGoneOnlyReleasesItsRecord) {
    {
        VulkanSlabAllocator slabs(&context, 4096, 4096);
        VkDeviceMemory m;
        ASSERT_EQ(Alloc(slabs, 1024, 1, &m), 0u);
        slabs.Free(m, 0);
    }
    EXPECT_EQ(Deletions().deviceMemory.size(), 1u);  // the slab goes through the queue too
    Settle();
}

using VulkanMemoryDeathTest = VulkanMemoryTest;

TEST_F(VulkanMemoryDeathTest, FreeingWhatWasNotAllocatedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *what;
        VkDeviceSize offset;
        bool twice;
        bool otherMemory;
    } cases[] = {
        {"memory of no slab", 0, false, true},
        {"no allocation at that block", 1024, false, false},
        {"freed twice", 0, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                platform::SetDebugOutputHook([](const char *text) { fputs(text, stderr); });
                VulkanSlabAllocator slabs(&context, 4096, 4096);
                VkDeviceMemory m;
                Alloc(slabs, 2048, 1, &m);
                if (c.twice)
                    slabs.Free(m, c.offset);
                slabs.Free(c.otherMemory ? (VkDeviceMemory)(uintptr_t)0x1234 : m, c.offset);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), "Slab allocator")
            << c.what;
    }
}

class VulkanStreamBufferTest : public VulkanMemoryTest {
protected:
    // Copies the range of a pushed buffer to host memory through the GPU.
    std::vector<uint8_t> ReadBack(VkBuffer buffer, size_t offset, size_t count) {
        HostBuffer dst = MakeHostBuffer(count, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        VkCommandBuffer cmd = BeginSetupCommandBuffer(&context);
        VkBufferCopy region{offset, 0, count};
        vkCmdCopyBuffer(cmd, buffer, dst.buffer, 1, &region);
        Settle();
        std::vector<uint8_t> out(count);
        std::memcpy(out.data(), dst.data, count);
        return out;
    }
};

TEST_F(VulkanStreamBufferTest, PushesAreAlignedPaddedAndReachTheDevice) {
    VulkanStreamBuffer push(context.device, 4096, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    struct Case {
        size_t count, alignment, offset, writeOffset;
    } cases[] = {
        {3, 1, 0, 4},       // padded to four bytes
        {8, 16, 16, 24},    // aligned up
        {5, 1, 24, 32},     // PushData style: right where the last ended
        {64, 256, 256, 320},
    };
    uint8_t fill = 1;
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.count);
        for (uint8_t &b : data)
            b = fill++;
        VkBuffer buffer = VK_NULL_HANDLE;
        size_t offset = c.alignment == 1 ? push.PushData(data.data(), c.count, &buffer)
                                         : push.Push(data.data(), c.count, c.alignment, &buffer);
        ASSERT_EQ(offset, c.offset);
        EXPECT_EQ(push.WriteOffset(), c.writeOffset);
        ASSERT_EQ(buffer, push.CurrentBuffer());
        EXPECT_EQ(ReadBack(buffer, offset, c.count), data) << "push at " << offset;
    }
    push.EndFrame();
    EXPECT_EQ(push.BufferCount(), 1u);
}

TEST_F(VulkanStreamBufferTest, AFullBufferMovesOnAndABigPushGrowsTheSize) {
    VulkanStreamBuffer push(context.device, 256, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    std::vector<uint8_t> data(1000, 0x5a);
    VkBuffer first, second, third;
    EXPECT_EQ(push.Push(data.data(), 252, 4, &first), 0u);
    // Ending exactly at the size moves on too.
    EXPECT_EQ(push.Push(data.data(), 4, 4, &second), 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(push.BufferCount(), 2u);
    // Larger than the size: the size doubles until the data fit, in a new buffer.
    EXPECT_EQ(push.Push(data.data(), 1000, 4, &third), 0u);
    EXPECT_EQ(push.Size(), 1024u);
    EXPECT_EQ(push.BufferCount(), 3u);
    EXPECT_EQ(ReadBack(third, 0, 1000), data);
    push.EndFrame();

    // The next frame drops the buffers made at the old size and starts at the big one.
    ASSERT_TRUE(push.BeginFrame());
    EXPECT_EQ(push.BufferCount(), 1u);
    EXPECT_EQ(push.CurrentBuffer(), third);
    EXPECT_EQ(push.WriteOffset(), 0u);
    VkBuffer again;
    EXPECT_EQ(push.Push(data.data(), 600, 4, &again), 0u);
    EXPECT_EQ(again, third);
    push.EndFrame();
}

TEST_F(VulkanStreamBufferTest, APushNoBufferCanHoldIsRefusedAndTheSizeKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stops the program when memory runs out";
#else
    VulkanStreamBuffer push(context.device, 4096, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    std::vector<uint8_t> small(16, 7);
    VkBuffer first;
    ASSERT_EQ(push.Push(small.data(), 16, 4, &first), 0u);

    // Within the heap, so the request is valid, but the process may not map that much.
    constexpr size_t kHuge = size_t(1) << 30;
    void *huge = mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(huge, MAP_FAILED);
    rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 0;
    {
        // The address space now in use, plus a little.
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        ASSERT_TRUE(f && fscanf(f, "%lu", &pages) == 1);
        fclose(f);
        tight.rlim_cur = pages * 4096 + (64u << 20);
    }
    setrlimit(RLIMIT_AS, &tight);
    VkBuffer buffer = first;
    size_t offset = push.Push(huge, kHuge, 4, &buffer);
    setrlimit(RLIMIT_AS, &saved);
    munmap(huge, kHuge);
    // The layer reports the failed allocation itself; nothing else may be reported.
    for (const std::string &message : TakeMessages())
        EXPECT_NE(message.find("VK_ERROR_OUT_OF_DEVICE_MEMORY"), std::string::npos) << message;

    EXPECT_EQ(offset, VulkanStreamBuffer::kPushFailed);
    EXPECT_EQ(buffer, VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(push.Size(), 4096u);
    EXPECT_EQ(push.BufferCount(), 1u);
    // Writing goes on after what the frame pushed before, which stays as it was.
    std::vector<uint8_t> other(16, 9);
    VkBuffer after;
    EXPECT_EQ(push.Push(other.data(), 16, 4, &after), 16u);
    EXPECT_EQ(after, first);
    EXPECT_EQ(ReadBack(after, 0, 16), small);
    EXPECT_EQ(ReadBack(after, 16, 16), other);
    push.EndFrame();
#endif
}

TEST_F(VulkanStreamBufferTest, NothingIsPushedOutsideAFrame) {
    VulkanStreamBuffer push(context.device, 256, hostCoherent);
    uint32_t word = 1;
    VkBuffer buffer;
    EXPECT_EQ(push.Push(&word, 4, 4, &buffer), VulkanStreamBuffer::kPushFailed);
    ASSERT_TRUE(push.BeginFrame());
    EXPECT_EQ(push.Push(&word, 4, 4, &buffer), 0u);
    push.EndFrame();
    EXPECT_EQ(push.Push(&word, 4, 4, &buffer), VulkanStreamBuffer::kPushFailed);
}

}  // namespace
