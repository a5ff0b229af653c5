/*
 * Sets up a Vulkan instance, a message hook, a CPU device with one queue, and one frame with a
 * resettable command buffer, and offers them to tests through a VulkanDeviceContext. Init has to
 * succeed before the other methods are used, since they rely on the device and on that frame.
 * Setup commands and queued deletions are held in the frame: SubmitSetupAndWait runs the commands
 * to completion, and ProcessDeletionQueue destroys the queued objects, which is valid only once
 * the GPU has finished with them. Shutdown takes everything down in reverse order, and the
 * destructor calls it.
 */
#pragma once

// A lavapipe device under the validation layer (synchronisation checks on) for the memory and
// image tests; every message the layer sends is kept, and a test passes only when there is none.

#include <vulkan/vulkan.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPU/Vulkan/VulkanContextSeam.h"

// The messenger holds this object's address from Init until Shutdown, so the object must not be
// moved or copied in between.
class VulkanMemoryTestDevice {
public:
    VulkanDeviceContext context;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::vector<std::string> messages;

    bool Init() {
        const char *layer = "VK_LAYER_KHRONOS_validation";
        const char *extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
        // Synchronisation checks are not part of the layer's default set. They are requested
        // through the pNext chain of the instance, so this array and the struct pointing at it
        // must live until vkCreateInstance returns.
        VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
        VkValidationFeaturesEXT features{};
        features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
        features.enabledValidationFeatureCount = 1;
        features.pEnabledValidationFeatures = enables;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = &features;
        info.pApplicationInfo = &app;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &layer;
        info.enabledExtensionCount = 2;
        info.ppEnabledExtensionNames = extensions;
        if (vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS)
            return false;

        VkDebugUtilsMessengerCreateInfoEXT mi{};

        mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        // Only warnings and errors are delivered. Adding the info or verbose bits would put
        // harmless chatter in messages and fail tests that expect it to be empty.
        mi.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = &VulkanMemoryTestDevice::OnMessage;
        mi.pUserData = this;
        // Extension functions are not exported by the loader as plain symbols, so the address is
        // asked from the instance and can be null.
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT");
        if (!create || create(instance_, &mi, nullptr, &messenger_) != VK_SUCCESS)
            return false;

        uint32_t count = 0;
        // The first call yields the count alone, which sizes the array that the second call fills.
        vkEnumeratePhysicalDevices(instance_, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance_, &count, devices.data());
        for (VkPhysicalDevice d : devices) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(d, &props);
            // Real GPUs are passed over so that results do not depend on the machine. With several
            // CPU devices the last one listed is kept.
            if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU)
                physicalDevice = d;
        }
        if (!physicalDevice)
            return false;

        float priority = 1.0f;
        VkDeviceQueueCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qi.queueFamilyIndex = 0;  // lavapipe's one family does graphics, compute and transfer
        qi.queueCount = 1;
        qi.pQueuePriorities = &priority;
        VkDeviceCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        if (vkCreateDevice(physicalDevice, &di, nullptr, &context.device) != VK_SUCCESS)
            return false;
        vkGetDeviceQueue(context.device, 0, 0, &queue);
        vkGetPhysicalDeviceMemoryProperties(physicalDevice, &context.memoryProperties);

        VkCommandPoolCreateInfo pi{};

        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Without this flag, SubmitSetupAndWait could not reset its command buffer on its own; the
        // whole pool would have to be reset.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        if (vkCreateCommandPool(context.device, &pi, nullptr, &pool_) != VK_SUCCESS)
            return false;
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool_;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        // The frame must exist before the allocation below, which writes the handle straight into
        // it.
        context.frames.resize(1);
        return vkAllocateCommandBuffers(context.device, &ai, &context.frames[0].setupCommandBuffer) == VK_SUCCESS;
    }

    ~VulkanMemoryTestDevice() { Shutdown(); }

    // Messages sent while tearing down stay in messages.
    void Shutdown() {
        // Once a handle is cleared its block is skipped, so an explicit Shutdown followed by the
        // destructor destroys nothing twice. pool_ needs no clearing because it is looked at only
        // while the device exists.
        if (context.device) {
            vkDeviceWaitIdle(context.device);
            // Queued objects belong to the device and must go before it. The idle wait above
            // ensures that no submitted work still uses them.
            ProcessDeletionQueue();
            if (pool_)
                vkDestroyCommandPool(context.device, pool_, nullptr);
            vkDestroyDevice(context.device, nullptr);
            context.device = VK_NULL_HANDLE;
        }
        // The messenger outlives the device so that complaints about objects still alive at
        // vkDestroyDevice are recorded too.
        if (messenger_) {
            auto destroy =
                (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT");
            destroy(instance_, messenger_, nullptr);
            messenger_ = VK_NULL_HANDLE;
        }
        if (instance_)
            vkDestroyInstance(instance_, nullptr);
        instance_ = VK_NULL_HANDLE;
    }

    // Ends and submits the frame's setup commands (when begun) and waits for the GPU.
    void SubmitSetupAndWait() {
        VulkanFrame &frame = context.frames[context.currentFrame];
        if (frame.setupBegun) {
            vkEndCommandBuffer(frame.setupCommandBuffer);
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &frame.setupCommandBuffer;
            // No fence is passed because the queue is drained below.
            vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
            frame.setupBegun = false;
        }
        vkQueueWaitIdle(queue);
        // Resetting is valid only because the queue is idle by now; a pending command buffer may
        // not be reset. This runs even when nothing was submitted.
        vkResetCommandBuffer(frame.setupCommandBuffer, 0);
    }

    // What the platform does once the frames that may use the objects are finished.
    void ProcessDeletionQueue() {
        // The queue is taken out and replaced by an empty one first, so a callback that queues
        // another deletion adds to the new queue and does not disturb the loops below.
        VulkanDeletionQueue q = std::move(Deletions());
        Deletions() = {};
        // Views go before the images they refer to, and images before the memory bound to them.
        for (VkImageView v : q.imageViews)
            vkDestroyImageView(context.device, v, nullptr);
        for (VkImage i : q.images)
            vkDestroyImage(context.device, i, nullptr);
        for (VkDeviceMemory m : q.deviceMemory)
            vkFreeMemory(context.device, m, nullptr);
        for (const VulkanDeletionCallback &c : q.callbacks)
            c.function(c.argument);
    }

    VulkanDeletionQueue &Deletions() { return context.frames[context.currentFrame].deletions; }

    // Returns the first memory type that is allowed by bits and has at least the given flags. With
    // bits 0b110, type 0 is skipped and types 1 and 2 are tried in that order. When none fits the
    // result is ~0u, which is not a valid index.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        const VkPhysicalDeviceMemoryProperties &p = context.memoryProperties;
        for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
            if ((bits >> i & 1) && (p.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        }
        return ~0u;
    }

    // A host-visible buffer, for reading back what the GPU copied.
    struct HostBuffer {
        // The caller owns both handles and gives them back through DestroyHostBuffer while the
        // device still exists. data stays mapped for the buffer's whole life.
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void *data = nullptr;
    };
    bool CreateHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer *out) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        if (vkCreateBuffer(context.device, &bi, nullptr, &out->buffer) != VK_SUCCESS)
            return false;
        VkMemoryRequirements reqs;
        vkGetBufferMemoryRequirements(context.device, out->buffer, &reqs);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = reqs.size;
        // Coherent memory lets the test read data without invalidating the mapped range, once the
        // copy has finished and been made visible to the host.
        ai.memoryTypeIndex = MemoryType(reqs.memoryTypeBits,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        return vkAllocateMemory(context.device, &ai, nullptr, &out->memory) == VK_SUCCESS &&
               vkBindBufferMemory(context.device, out->buffer, out->memory, 0) == VK_SUCCESS &&
               vkMapMemory(context.device, out->memory, 0, VK_WHOLE_SIZE, 0, &out->data) == VK_SUCCESS;
    }
    void DestroyHostBuffer(HostBuffer *b) {
        vkDestroyBuffer(context.device, b->buffer, nullptr);
        // Freeing the memory also ends its mapping, so no separate unmap is needed.
        vkFreeMemory(context.device, b->memory, nullptr);
        *b = {};
    }

    std::string Messages() const {
        std::string all;
        for (const std::string &m : messages)
            all += m + "\n";
        return all;
    }

private:
    static VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) {
        // The text belongs to the layer and is valid only during the call, so it is copied. A null
        // text is kept as an empty entry and still counts as a message.
        static_cast<VulkanMemoryTestDevice *>(user)->messages.push_back(data->pMessage ? data->pMessage : "");
        // VK_FALSE lets the Vulkan call that caused the message go on as usual.
        return VK_FALSE;
    }

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
};
