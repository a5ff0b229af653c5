#pragma once

// The headless Vulkan device the backend draws with: one instance, one device with one graphics
// queue, a ring of frame records, an off-screen colour and depth-stencil target with its render
// pass, and a deletion queue that releases objects once the GPU can no longer use them.
//
// Frames: after Create, frame record 0 is open (its draw command buffer is recording). SubmitFrame
// ends and submits the open frame's setup buffer (when begun) and then its draw buffer, and opens
// the next record, first waiting for the GPU to finish that record's previous submission and then
// running the deletions queued while it was open. So an object queued for deletion in a frame is
// released only after that frame has finished on the GPU.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct VulkanDeletionCallback {
    void (*function)(void *argument);
    void *argument;
};

struct VulkanDeletionQueue {
    std::vector<VkImage> images;
    std::vector<VkImageView> imageViews;
    std::vector<VkDeviceMemory> deviceMemory;
    std::vector<VulkanDeletionCallback> callbacks;

    bool empty() const {
        return images.empty() && imageViews.empty() && deviceMemory.empty() && callbacks.empty();
    }
};

struct VulkanFrame {
    VkCommandPool commandPool = VK_NULL_HANDLE;
    // Uploads and layout changes, submitted ahead of the frame's draws.
    VkCommandBuffer setupCommandBuffer = VK_NULL_HANDLE;
    bool setupBegun = false;
    // The frame's draws; recording from the moment the frame opens.
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool submitted = false;  // the fence is pending
    VulkanDeletionQueue deletions;
};

// Receives every message of the validation layer and the loader when validation is on.
using VulkanMessageCallback = void (*)(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                       VkDebugUtilsMessageTypeFlagsEXT types, const char *message,
                                       void *userData);

struct VulkanContextOptions {
    // VK_LAYER_KHRONOS_validation with synchronisation validation, and a debug-utils messenger
    // that forwards to messageCallback.
    bool validation = false;
    VulkanMessageCallback messageCallback = nullptr;
    void *messageUserData = nullptr;
    uint32_t width = 480;
    uint32_t height = 272;
    uint32_t frameCount = 2;
};

class VulkanDeviceContext {
public:
    VulkanDeviceContext() = default;
    ~VulkanDeviceContext() { Destroy(); }
    VulkanDeviceContext(const VulkanDeviceContext &) = delete;
    VulkanDeviceContext &operator=(const VulkanDeviceContext &) = delete;

    // False with a reason when no instance, no device with a graphics queue, or a target could be
    // made; whatever was made is released again.
    bool Create(const VulkanContextOptions &options, std::string *error);
    // Waits for the GPU, discards the open frame's unsubmitted work, runs every deletion queue and
    // releases everything. Safe to call twice.
    void Destroy();

    // See the frame notes above. False when a submission failed (the next frame opens anyway).
    bool SubmitFrame();
    // Submits nothing; waits until the GPU is idle and runs the deletion queues of every frame but
    // the open one, whose recorded commands may still name their objects.
    void WaitIdle();

    // Begins the off-screen render pass on the open frame's draw buffer, clearing the colour to
    // the RGBA floats, the depth to `depth` and the stencil to `stencil`. After EndRenderPass the
    // colour image is in VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL.
    void BeginRenderPass(const float colour[4], float depth, uint32_t stencil);
    void EndRenderPass();
    // Copies the colour image (RGBA8, row by row, top first) to host memory. Call after a frame
    // that ended the render pass has been submitted; waits for the GPU. False on a Vulkan failure.
    bool ReadColourTarget(std::vector<uint32_t> *pixels);

    // Deferred destruction into the open frame's queue.
    void DeleteImage(VkImage image) { frames[currentFrame].deletions.images.push_back(image); }
    void DeleteImageView(VkImageView view) { frames[currentFrame].deletions.imageViews.push_back(view); }
    void FreeDeviceMemory(VkDeviceMemory memory) {
        frames[currentFrame].deletions.deviceMemory.push_back(memory);
    }
    void DeleteLater(void (*function)(void *), void *argument) {
        frames[currentFrame].deletions.callbacks.push_back({function, argument});
    }

    VkCommandBuffer CurrentCommandBuffer() const { return frames[currentFrame].commandBuffer; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties deviceProperties{};
    // What the device has; of these, the device is made with those the backend uses.
    VkPhysicalDeviceFeatures deviceFeatures{};
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    // The device was made with VK_EXT_provoking_vertex and its last-vertex mode: pipelines may
    // take a flat primitive's colour from its last vertex, as GL does.
    bool provokingVertexLast = false;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamilyIndex = 0;
    VkQueue queue = VK_NULL_HANDLE;

    std::vector<VulkanFrame> frames;
    uint32_t currentFrame = 0;
    // Counts SubmitFrame calls; the open frame's number.
    uint64_t frameNumber = 0;
    // The render pass that new pipelines are created against.
    VkRenderPass currentRenderPass = VK_NULL_HANDLE;

    // The off-screen target.
    uint32_t width = 0;
    uint32_t height = 0;
    VkFormat colourFormat = VK_FORMAT_R8G8B8A8_UNORM;
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    VkImage colourImage = VK_NULL_HANDLE;
    VkDeviceMemory colourMemory = VK_NULL_HANDLE;
    VkImageView colourView = VK_NULL_HANDLE;
    VkImage depthImage = VK_NULL_HANDLE;
    VkDeviceMemory depthMemory = VK_NULL_HANDLE;
    VkImageView depthView = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    // The output pass's external dependencies. A render pass used with the output pass's
    // pipelines must have the same ones to stay compatible with it.
    static void OutputPassDependencies(VkSubpassDependency dependencies[2]);

private:
    bool CreateInstance(const VulkanContextOptions &options, std::string *error);
    bool CreateDevice(std::string *error);
    bool CreateFrames(uint32_t count, std::string *error);
    bool CreateTarget(std::string *error);
    bool CreateTargetImage(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                           VkImage *image, VkDeviceMemory *memory, VkImageView *view);
    bool OpenFrame(uint32_t index);
    void RunDeletions(VulkanDeletionQueue *queue);

    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VulkanMessageCallback messageCallback_ = nullptr;
    void *messageUserData_ = nullptr;
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                                    const VkDebugUtilsMessengerCallbackDataEXT *data,
                                                    void *self);
};
