#pragma once

// Device memory for textures, handed out from a few large slabs, and the per-frame push buffer
// that vertex, index and uniform data are copied into.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "GPU/Vulkan/VulkanContext.h"

class VulkanSlabAllocator {
public:
    static constexpr VkDeviceSize kAllocFailed = ~VkDeviceSize(0);
    static constexpr size_t kBlockSize = 1024;

    VulkanSlabAllocator(VulkanDeviceContext *context, size_t slabSize, size_t maxSlabSize);
    ~VulkanSlabAllocator();
    VulkanSlabAllocator(const VulkanSlabAllocator &) = delete;
    VulkanSlabAllocator &operator=(const VulkanSlabAllocator &) = delete;

    // Byte offset into *deviceMemory, or kAllocFailed.
    VkDeviceSize Allocate(const VkMemoryRequirements &reqs, VkDeviceMemory *deviceMemory);
    // The blocks become free once the context's deletion queue has run.
    void Free(VkDeviceMemory deviceMemory, VkDeviceSize offset);
    // Hands the slabs to the deletion queue; frees still pending then only release their records.
    void Destroy();

    size_t SlabCount() const { return slabs_.size(); }
    size_t SlabBytes(size_t i) const { return slabs_[i].usage.size() * kBlockSize; }
    size_t NextSlabSize() const { return slabSize_; }

private:
    struct Slab {
        VkDeviceMemory deviceMemory;
        std::vector<uint8_t> usage;  // per block: 0 free, 1 allocated, 2 freed but maybe in use
        std::unordered_map<size_t, size_t> allocSizes;  // first block -> blocks
        size_t nextFree;
    };
    struct FreeRecord {
        VulkanSlabAllocator *allocator;
        std::shared_ptr<bool> destroyed;
        VkDeviceMemory deviceMemory;
        VkDeviceSize offset;
    };

    // Places blocks at start; on a miss, *next is where the search continues.
    static bool TryPlace(Slab &slab, size_t start, size_t blocks, size_t *next);
    bool AllocateSlab(size_t minBytes);
    Slab *FindSlab(VkDeviceMemory deviceMemory);
    static void ExecuteFree(void *argument);

    VulkanDeviceContext *context_;
    std::vector<Slab> slabs_;
    size_t lastSlab_ = 0;
    size_t slabSize_;
    size_t maxSlabSize_;
    int32_t memoryTypeIndex_ = -1;
    // Shared with the pending free records, which may run after this object is gone.
    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

// Host-visible buffers filled in order within a frame. The memory type must be host-coherent:
// nothing is flushed. Each frame in flight needs its own push buffer: a frame start reuses every
// buffer, so the GPU must have finished the frame that last filled them.
class VulkanStreamBuffer {
public:
    static constexpr size_t kPushFailed = ~size_t(0);

    VulkanStreamBuffer(VkDevice device, size_t size, uint32_t memoryTypeIndex);
    ~VulkanStreamBuffer();
    VulkanStreamBuffer(const VulkanStreamBuffer &) = delete;
    VulkanStreamBuffer &operator=(const VulkanStreamBuffer &) = delete;

    // Maps the first buffer (created when there is none) and starts writing at offset 0; drops
    // buffers made before the size last grew. False when there is no buffer to write to.
    bool BeginFrame();
    void EndFrame();

    // Copies count bytes at an offset aligned to alignment (a power of two); kPushFailed (and a
    // null buffer) when the data fit nowhere.
    size_t Push(const void *data, size_t count, size_t alignment, VkBuffer *buffer);
    size_t PushData(const void *data, size_t count, VkBuffer *buffer) { return Push(data, count, 1, buffer); }
    // Takes space as Push does and hands back where to write it (null, with kPushFailed, when
    // it fit nowhere), for data made in place.
    size_t Allocate(size_t count, size_t alignment, VkBuffer *buffer, uint8_t **pointer);

    // Moves on to the next buffer that holds at least minimum bytes; false when none could be
    // made, in which case writing stays where it was: what this frame pushed is still in use.
    bool NextBuffer(size_t minimum);
    // A buffer of the current size, made current.
    bool AddBuffer();

    size_t Size() const { return size_; }
    size_t BufferCount() const { return buffers_.size(); }
    size_t WriteOffset() const { return writeOffset_; }
    VkBuffer CurrentBuffer() const { return buffers_.empty() ? VK_NULL_HANDLE : buffers_[current_].buffer; }

private:
    struct Buffer {
        VkBuffer buffer;
        VkDeviceMemory deviceMemory;
        size_t size;
    };
    bool Map();
    void Unmap();
    void DestroyBuffer(const Buffer &b);

    VkDevice device_;
    std::vector<Buffer> buffers_;
    size_t current_ = 0;
    size_t writeOffset_ = 0;
    size_t size_;
    uint32_t memoryTypeIndex_;
    uint8_t *writePointer_ = nullptr;
};
