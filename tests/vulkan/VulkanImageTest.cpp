// The texture image object on lavapipe, under the validation layer: levels uploaded from the push
// buffer are read back from the device.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GPU/Vulkan/VulkanImage.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

constexpr VkImageUsageFlags kTextureUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

class VulkanImageTest : public VulkanTestContext {
protected:
    void SetUp() override {
        VulkanTestContext::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        hostCoherent = MemoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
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

    // A level's texels: distinct per level and position.
    static std::vector<uint32_t> Texels(uint32_t level, uint32_t width, uint32_t height) {
        std::vector<uint32_t> t(width * height);
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++)
                t[y * width + x] = 0xff000000u | level << 16 | y << 8 | x;
        return t;
    }

    // Pushes each level (level 0 with rows padded to rowLength texels) and records its upload.
    void UploadLevels(VulkanImageObject &image, VulkanStreamBuffer &push, uint32_t rowLength0) {
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            uint32_t row = level == 0 ? rowLength0 : w;
            std::vector<uint32_t> texels = Texels(level, w, h);
            std::vector<uint32_t> source(row * h, 0xdeadbeef);
            for (uint32_t y = 0; y < h; y++)
                std::memcpy(&source[y * row], &texels[y * w], w * 4);
            VkBuffer buffer;
            size_t offset = push.Push(source.data(), source.size() * 4, 4, &buffer);
            ASSERT_NE(offset, VulkanStreamBuffer::kPushFailed);
            image.UploadMip(level, w, h, buffer, (uint32_t)offset, row);
        }
    }

    // Every level of a shader-read image, through a copy to a host buffer.
    std::vector<std::vector<uint32_t>> ReadLevels(const VulkanImageObject &image) {
        VkCommandBuffer cmd = BeginSetupCommandBuffer(&context);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image.Image();
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, image.MipCount(), 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        HostBuffer host = MakeHostBuffer(image.Width() * image.Height() * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        std::vector<VkDeviceSize> offsets;
        VkDeviceSize at = 0;
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            VkBufferImageCopy region{};
            region.bufferOffset = at;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            region.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cmd, image.Image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
            offsets.push_back(at);
            at += w * h * 4;
        }
        Settle();
        std::vector<std::vector<uint32_t>> levels;
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            std::vector<uint32_t> t(w * h);
            std::memcpy(t.data(), static_cast<uint8_t *>(host.data) + offsets[level], t.size() * 4);
            levels.push_back(std::move(t));
        }
        return levels;
    }

    uint32_t hostCoherent = ~0u;
};

TEST_F(VulkanImageTest, UploadedLevelsReadBackFromTheDevice) {
    struct Case {
        const char *what;
        bool slab;
        uint32_t rowLength0;
    } cases[] = {
        {"own memory, tight rows", false, 16},
        {"own memory, padded source rows", false, 24},
        {"slab memory", true, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VulkanSlabAllocator slabs(&context, 64 * 1024, 256 * 1024);
        VulkanStreamBuffer push(context.device, 64 * 1024, hostCoherent);
        ASSERT_TRUE(push.BeginFrame());
        VulkanImageObject image(&context, c.slab ? &slabs : nullptr);
        ASSERT_TRUE(image.Create(16, 8, 3, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        EXPECT_NE(image.View(), VkImageView(VK_NULL_HANDLE));
        EXPECT_GE(image.MemoryRequirements().size, 16u * 8 * 4);
        UploadLevels(image, push, c.rowLength0);
        image.EndCreate();
        push.EndFrame();
        std::vector<std::vector<uint32_t>> levels = ReadLevels(image);
        for (uint32_t level = 0; level < 3; level++)
            EXPECT_EQ(levels[level], Texels(level, 16 >> level, 8 >> level)) << "level " << level;
        image.Destroy();
        Settle();
    }
}

TEST_F(VulkanImageTest, ImagesShareASlabAtTheirRequiredAlignment) {
    VulkanSlabAllocator slabs(&context, 1024 * 1024, 1024 * 1024);
    VulkanStreamBuffer push(context.device, 64 * 1024, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    VulkanImageObject a(&context, &slabs), b(&context, &slabs);
    // An odd size, so the second image's offset depends on rounding to blocks and alignment.
    ASSERT_TRUE(a.Create(13, 7, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    ASSERT_TRUE(b.Create(8, 8, 2, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    EXPECT_EQ(a.Memory(), b.Memory());
    EXPECT_EQ(b.MemoryOffset() % b.MemoryRequirements().alignment, 0u);
    EXPECT_GE(b.MemoryOffset(), a.MemoryOffset() + a.MemoryRequirements().size);
    UploadLevels(a, push, 13);
    UploadLevels(b, push, 8);
    a.EndCreate();
    b.EndCreate();
    push.EndFrame();
    EXPECT_EQ(ReadLevels(a)[0], Texels(0, 13, 7));
    std::vector<std::vector<uint32_t>> levels = ReadLevels(b);
    EXPECT_EQ(levels[0], Texels(0, 8, 8));
    EXPECT_EQ(levels[1], Texels(1, 4, 4));
}

TEST_F(VulkanImageTest, CreatingAgainHandsTheFirstObjectsToTheDeletionQueue) {
    for (bool slab : {false, true}) {
        SCOPED_TRACE(slab ? "slab memory" : "own memory");
        VulkanSlabAllocator slabs(&context, 64 * 1024, 64 * 1024);
        VulkanImageObject image(&context, slab ? &slabs : nullptr);
        ASSERT_TRUE(image.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        VkImage firstImage = image.Image();
        VkImageView firstView = image.View();
        VkDeviceMemory firstMemory = image.Memory();
        ASSERT_TRUE(image.Create(8, 8, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        const VulkanDeletionQueue &q = Deletions();
        EXPECT_EQ(q.images, std::vector<VkImage>{firstImage});
        EXPECT_EQ(q.imageViews, std::vector<VkImageView>{firstView});
        if (slab) {
            EXPECT_TRUE(q.deviceMemory.empty());
            EXPECT_EQ(q.callbacks.size(), 1u);  // the slab blocks, freed once the frame is done
            EXPECT_EQ(image.Memory(), firstMemory);
        } else {
            EXPECT_EQ(q.deviceMemory, std::vector<VkDeviceMemory>{firstMemory});
        }
        EXPECT_NE(image.Image(), firstImage);
        EXPECT_EQ(image.Width(), 8u);
        image.EndCreate();
        Settle();
        image.Destroy();
        EXPECT_EQ(image.Image(), VkImage(VK_NULL_HANDLE));
        EXPECT_EQ(image.View(), VkImageView(VK_NULL_HANDLE));
        EXPECT_EQ(image.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
        Settle();
    }
}

TEST_F(VulkanImageTest, FormatsGetTheirAspectAndAGivenSwizzle) {
    // The layer rejects a view whose aspect does not match the format.
    struct Case {
        VkFormat format;
        VkImageUsageFlags usage;
        bool depth;
    } cases[] = {
        {VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, true},
        {VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, true},
        {VK_FORMAT_B8G8R8A8_UNORM, kTextureUsage, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VulkanImageObject::IsDepthFormat(c.format), c.depth);
        VulkanImageObject image(&context);
        EXPECT_TRUE(image.Create(4, 4, 1, c.format, VK_IMAGE_LAYOUT_UNDEFINED, c.usage)) << c.format;
    }
    EXPECT_FALSE(VulkanImageObject::IsDepthFormat(VK_FORMAT_X8_D24_UNORM_PACK32));
    EXPECT_FALSE(VulkanImageObject::IsDepthFormat(VK_FORMAT_S8_UINT));
    VkComponentMapping swap{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                            VK_COMPONENT_SWIZZLE_ONE};
    VulkanImageObject swizzled(&context);
    EXPECT_TRUE(swizzled.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_UNDEFINED, kTextureUsage, &swap));
}

TEST_F(VulkanImageTest, AFailedAllocationFailsCreateAndDestroyStillReleasesTheImage) {
    const VkPhysicalDeviceMemoryProperties real = context.memoryProperties;
    context.memoryProperties.memoryTypeCount = 1;
    context.memoryProperties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    VulkanSlabAllocator slabs(&context, 64 * 1024, 64 * 1024);
    VulkanImageObject image(&context, &slabs);
    EXPECT_FALSE(image.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    VulkanImageObject own(&context);
    EXPECT_FALSE(own.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    context.memoryProperties = real;
    EXPECT_EQ(own.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
    own.Destroy();
    VkImage made = image.Image();
    EXPECT_NE(made, VkImage(VK_NULL_HANDLE));
    EXPECT_EQ(image.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
    image.Destroy();
    EXPECT_EQ(Deletions().images.size(), 2u);
    EXPECT_EQ(Deletions().images[1], made);
    EXPECT_TRUE(Deletions().imageViews.empty());
    EXPECT_TRUE(Deletions().callbacks.empty());
    Settle();
}

}  // namespace
