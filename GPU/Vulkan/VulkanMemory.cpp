/*
 * Hands out memory in two ways. The slab allocator divides device-local allocations into blocks:
 * Allocate looks for a free run and adds a slab when it finds none, Free only marks the run, and
 * ExecuteFree, called later through the context's deletion queue, makes it reusable. The stream
 * buffer hands out rising offsets in mapped buffers: BeginFrame rewinds to the first, Allocate and
 * Push advance, NextBuffer moves on when one is full, and EndFrame unmaps. A push fails while
 * nothing is mapped, so pushes belong between BeginFrame and EndFrame.
 */
#include "GPU/Vulkan/VulkanMemory.h"

#include <cstring>

#include "common/Log.h"

VulkanSlabAllocator::VulkanSlabAllocator(VulkanDeviceContext *context, size_t slabSize, size_t maxSlabSize)
    : context_(context), slabSize_(slabSize), maxSlabSize_(maxSlabSize) {}

VulkanSlabAllocator::~VulkanSlabAllocator() {
    Destroy();
}

void VulkanSlabAllocator::Destroy() {
    for (Slab &slab : slabs_)
        context_->FreeDeviceMemory(slab.deviceMemory);
    // With the list empty, the destructor's own call after an explicit Destroy queues no slab a
    // second time.
    slabs_.clear();
    *destroyed_ = true;
}

VkDeviceSize VulkanSlabAllocator::Allocate(const VkMemoryRequirements &reqs, VkDeviceMemory *deviceMemory) {
    uint32_t typeIndex = 0;
    if (!FindMemoryTypeIndex(context_, reqs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &typeIndex))
        return kAllocFailed;
    // The first request fixes the memory type; a later one is accepted only when its own first
    // match is that same type.
    if (memoryTypeIndex_ == -1)
        memoryTypeIndex_ = (int32_t)typeIndex;
    else if (memoryTypeIndex_ != (int32_t)typeIndex)
        return kAllocFailed;  // every slab shares one type

    // From here on the unit is the block. Every block start meets an alignment up to 1024 bytes,
    // while 4096 becomes 4 blocks; a size of 2500 bytes takes 3 blocks. The mask below needs a
    // power of two, which Vulkan guarantees for alignments.
    size_t align = reqs.alignment <= kBlockSize ? 1 : (size_t)(reqs.alignment / kBlockSize);
    size_t blocks = (size_t)((reqs.size + kBlockSize - 1) / kBlockSize);

    // The search begins with the slab that last had room and goes round the others, in each from
    // its nextFree to its end.
    for (size_t i = 0; i < slabs_.size(); i++) {
        size_t index = (lastSlab_ + i) % slabs_.size();
        Slab &slab = slabs_[index];
        size_t start = slab.nextFree;
        while (start < slab.usage.size()) {
            // With align 4, start 5 becomes 8. Rounding can pass the end of the slab; TryPlace
            // then sets next to the block count, which ends this loop.
            start = (start + align - 1) & ~(align - 1);
            size_t next = 0;
            if (TryPlace(slab, start, blocks, &next)) {
                lastSlab_ = index;
                *deviceMemory = slab.deviceMemory;
                return (VkDeviceSize)start * kBlockSize;
            }
            start = next;
        }
    }

    if (!AllocateSlab(blocks * kBlockSize))
        return kAllocFailed;
    size_t next = 0;
    // Block 0 meets any alignment, and AllocateSlab made the slab at least as large as the
    // request.
    if (!TryPlace(slabs_.back(), 0, blocks, &next))
        return kAllocFailed;
    lastSlab_ = slabs_.size() - 1;
    *deviceMemory = slabs_.back().deviceMemory;
    return 0;
}

bool VulkanSlabAllocator::TryPlace(Slab &slab, size_t start, size_t blocks, size_t *next) {
    size_t count = slab.usage.size();
    if (start + blocks > count) {
        *next = count;
        return false;
    }
    // A hit on an allocation's first block jumps past all of it, one further inside moves on by a
    // single block: for 6 blocks at 4, a hit on 4 continues at 10, a hit on 7 at 8. Either way
    // next lies beyond start, so the caller's loop ends.
    for (size_t b = start; b < start + blocks; b++) {
        if (slab.usage[b] != 0) {
            // Skip the whole allocation that starts here, when one does.
            auto it = slab.allocSizes.find(b);
            *next = it != slab.allocSizes.end() ? b + it->second : b + 1;
            return false;
        }
    }
    std::memset(&slab.usage[start], 1, blocks);
    // This length is what tells ExecuteFree how many blocks to clear, and its key is what Free
    // checks the offset against.
    slab.allocSizes[start] = blocks;
    slab.nextFree = start + blocks >= count ? 0 : start + blocks;
    return true;
}

bool VulkanSlabAllocator::AllocateSlab(size_t minBytes) {
    // Sizes double from the second slab on: starting at 4 MiB with a maximum of 16 MiB, the slabs
    // are 4, 8, 16 and 16 MiB. A larger request raises only the local size below, so one big image
    // does not enlarge the slabs after it.
    if (!slabs_.empty() && slabSize_ < maxSlabSize_)
        slabSize_ *= 2;
    size_t size = slabSize_;
    while (size < minBytes)
        size *= 2;

    VkMemoryAllocateInfo alloc{};

    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = size;
    alloc.memoryTypeIndex = (uint32_t)memoryTypeIndex_;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult res = vkAllocateMemory(context_->device, &alloc, nullptr, &memory);
    if (res != VK_SUCCESS) {
        ERROR_LOG(G3D, "Slab allocation of %zu bytes failed: %d", size, (int)res);
        return false;
    }
    slabs_.push_back(Slab{memory, std::vector<uint8_t>(size / kBlockSize, 0), {}, 0});
    return true;
}

VulkanSlabAllocator::Slab *VulkanSlabAllocator::FindSlab(VkDeviceMemory deviceMemory) {
    for (Slab &slab : slabs_) {
        if (slab.deviceMemory == deviceMemory)
            return &slab;
    }
    return nullptr;
}

void VulkanSlabAllocator::Free(VkDeviceMemory deviceMemory, VkDeviceSize offset) {
    Slab *slab = FindSlab(deviceMemory);
    if (!slab)
        FLOG("Slab allocator: freeing memory that belongs to no slab");
    size_t start = (size_t)(offset / kBlockSize);
    if (slab->allocSizes.find(start) == slab->allocSizes.end())
        FLOG("Slab allocator: no allocation starts at offset %llu", (unsigned long long)offset);
    if (slab->usage[start] != 1)
        FLOG("Slab allocator: freeing an allocation that is not allocated (offset %llu)",
             (unsigned long long)offset);
    // Only the first block changes to 2, but the whole run stays non-zero, so TryPlace keeps off
    // it while the GPU may still use it. The mark also lets the check above catch a second Free of
    // the same offset.
    slab->usage[start] = 2;
    auto *record = new FreeRecord{this, destroyed_, deviceMemory, offset};
    context_->DeleteLater(&VulkanSlabAllocator::ExecuteFree, record);
}

void VulkanSlabAllocator::ExecuteFree(void *argument) {
    // Takes ownership, so the record is deleted on the early return too. The flag is read through
    // the record's own share before the allocator pointer is used, because that object may no
    // longer exist.
    std::unique_ptr<FreeRecord> record(static_cast<FreeRecord *>(argument));
    if (*record->destroyed)
        return;
    Slab *slab = record->allocator->FindSlab(record->deviceMemory);
    if (!slab)
        FLOG("Slab allocator: a deferred free found no slab");
    size_t start = (size_t)(record->offset / kBlockSize);
    auto it = slab->allocSizes.find(start);
    if (it == slab->allocSizes.end())
        FLOG("Slab allocator: a deferred free found no allocation at offset %llu",
             (unsigned long long)record->offset);
    std::memset(&slab->usage[start], 0, it->second);
    slab->allocSizes.erase(it);
}

VulkanStreamBuffer::VulkanStreamBuffer(VkDevice device, size_t size, uint32_t memoryTypeIndex)
    : device_(device), size_(size), memoryTypeIndex_(memoryTypeIndex) {}

VulkanStreamBuffer::~VulkanStreamBuffer() {
    Unmap();
    for (const Buffer &b : buffers_)
        DestroyBuffer(b);
}

// Destroys at once instead of queuing, so the GPU must have finished with the buffer.
void VulkanStreamBuffer::DestroyBuffer(const Buffer &b) {
    vkDestroyBuffer(device_, b.buffer, nullptr);
    vkFreeMemory(device_, b.deviceMemory, nullptr);
}

bool VulkanStreamBuffer::Map() {
    if (buffers_.empty())
        return false;
    void *ptr = nullptr;
    const Buffer &b = buffers_[current_];
    if (vkMapMemory(device_, b.deviceMemory, 0, b.size, 0, &ptr) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Push buffer: mapping %zu bytes failed", b.size);
        return false;
    }
    writePointer_ = static_cast<uint8_t *>(ptr);
    return true;
}

void VulkanStreamBuffer::Unmap() {
    if (writePointer_) {
        vkUnmapMemory(device_, buffers_[current_].deviceMemory);
        writePointer_ = nullptr;
    }
}

bool VulkanStreamBuffer::BeginFrame() {
    Unmap();
    // Buffers from before the size grew would be too small for what now overflows into them.
    std::vector<Buffer> kept;
    // If size_ grew from 64 KiB to 256 KiB in the last frame, the 64 KiB buffers go and the 256
    // KiB one stays.
    for (const Buffer &b : buffers_) {
        if (b.size < size_)
            DestroyBuffer(b);
        else
            kept.push_back(b);
    }
    buffers_ = std::move(kept);
    current_ = 0;
    writeOffset_ = 0;
    if (buffers_.empty() && !AddBuffer())
        return false;
    current_ = 0;
    return Map();
}

void VulkanStreamBuffer::EndFrame() {
    Unmap();
}

bool VulkanStreamBuffer::AddBuffer() {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size_;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                 VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(device_, &info, nullptr, &buffer) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Push buffer: creating a buffer of %zu bytes failed", size_);
        return false;
    }
    VkMemoryRequirements reqs;
    vkGetBufferMemoryRequirements(device_, buffer, &reqs);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = reqs.size;
    alloc.memoryTypeIndex = memoryTypeIndex_;
    // When the buffer does not permit the fixed memory type, the allocation is never tried, and
    // the cleanup below has only the buffer to destroy.
    bool ok = (reqs.memoryTypeBits >> memoryTypeIndex_ & 1) != 0 &&
              vkAllocateMemory(device_, &alloc, nullptr, &memory) == VK_SUCCESS;
    if (ok && vkBindBufferMemory(device_, buffer, memory, 0) != VK_SUCCESS) {
        vkFreeMemory(device_, memory, nullptr);
        ok = false;
    }
    if (!ok) {
        ERROR_LOG(G3D, "Push buffer: no memory of type %u for %zu bytes", memoryTypeIndex_, size_);
        vkDestroyBuffer(device_, buffer, nullptr);
        return false;
    }
    // Unmap finds its memory through current_, so a mapped buffer must be unmapped before this
    // moves the index.
    current_ = buffers_.size();
    buffers_.push_back({buffer, memory, size_});
    return true;
}

bool VulkanStreamBuffer::NextBuffer(size_t minimum) {
    const size_t previous = current_;
    Unmap();
    current_++;
    // A following buffer that is large enough is reused; otherwise a new one is appended and
    // becomes current. For a minimum of 200000 bytes, a size_ of 65536 doubles twice to 262144.
    if (current_ >= buffers_.size() || buffers_[current_].size < minimum) {
        const size_t oldSize = size_;
        while (size_ < minimum)
            size_ *= 2;
        if (!AddBuffer()) {
            // A size no buffer could be made at would leave every later buffer short.
            size_ = oldSize;
            current_ = previous;
            Map();
            return false;
        }
    }
    writeOffset_ = 0;
    return Map();
}

size_t VulkanStreamBuffer::Allocate(size_t count, size_t alignment, VkBuffer *buffer, uint8_t **pointer) {
    *buffer = VK_NULL_HANDLE;
    *pointer = nullptr;
    if (!writePointer_)
        return kPushFailed;
    // With writeOffset_ 10, alignment 16 and count 5, the data go to offset 16, the count is
    // padded to 8 and the next write starts from 24. A request that would exactly fill the buffer
    // moves on to the next one as well.
    size_t offset = (writeOffset_ + alignment - 1) & ~(alignment - 1);
    const size_t padded = (count + 3) & ~size_t(3);
    if (offset + padded >= buffers_[current_].size) {
        // A refused push takes no space, so later pushes that fit still go after what is there.
        if (!NextBuffer(padded))
            return kPushFailed;
        offset = 0;
    }
    writeOffset_ = offset + padded;
    *buffer = buffers_[current_].buffer;
    *pointer = writePointer_ + offset;
    return offset;
}

size_t VulkanStreamBuffer::Push(const void *data, size_t count, size_t alignment, VkBuffer *buffer) {
    uint8_t *pointer = nullptr;
    const size_t offset = Allocate(count, alignment, buffer, &pointer);
    // A null pointer means no space was taken; data is then not read, and the caller learns of it
    // from the returned kPushFailed.
    if (pointer)
        std::memcpy(pointer, data, count);
    return offset;
}
