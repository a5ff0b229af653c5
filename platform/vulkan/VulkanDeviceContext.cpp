/*
 * Builds a Vulkan instance, a device, a ring of frames and an off-screen colour and depth target,
 * and takes them down again. Create runs these stages in order of dependency and undoes them when
 * one fails. Drawing is then recorded into the current frame's command buffers; SubmitFrame sends
 * them off, steps to the next slot of the ring and reopens it, waiting for its fence if that slot
 * is still in flight. Objects queued for deletion go when their slot is reopened. ReadColourTarget
 * copies the image out and depends on the layout in which the render pass leaves it.
 */
#include "platform/vulkan/VulkanDeviceContext.h"

#include <cstring>

namespace {

const char *const kValidationLayer = "VK_LAYER_KHRONOS_validation";

// The first call asks for the count alone and the second fills the array, the usual Vulkan
// enumeration pattern. With no layers installed the loop has nothing to visit and the answer is
// false.
bool HasLayer(const char *name) {
    uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties &layer : layers) {
        if (std::strcmp(layer.layerName, name) == 0)
            return true;
    }
    return false;
}

// The null layer name asks for the extensions of the driver and of implicitly enabled layers, not
// for those of one named layer.
bool HasDeviceExtension(VkPhysicalDevice device, const char *name) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    for (const VkExtensionProperties &extension : extensions) {
        if (std::strcmp(extension.extensionName, name) == 0)
            return true;
    }
    return false;
}

// The result is printed as its signed number, so a lost device during vkCreateDevice reads
// "vkCreateDevice failed (-4)".
std::string ResultText(const char *call, VkResult result) {
    return std::string(call) + " failed (" + std::to_string(static_cast<int>(result)) + ")";
}

}  // namespace

// Vulkan calls this with the pUserData given in CreateInstance, which is the context itself. The
// context must therefore stay at the same address for as long as its instance exists.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanDeviceContext::OnMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT *data, void *self) {
    auto *context = static_cast<VulkanDeviceContext *>(self);
    if (context->messageCallback_)
        context->messageCallback_(severity, types, data->pMessage ? data->pMessage : "",
                                  context->messageUserData_);
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it fail with
    // a validation error.
    return VK_FALSE;
}

// Starts from a destroyed state, so a repeated call replaces the earlier context. The reason is
// collected in a local string, which lets the stages write it without a test while the caller may
// pass a null error.
bool VulkanDeviceContext::Create(const VulkanContextOptions &options, std::string *error) {
    Destroy();
    std::string reason;
    width = options.width;
    height = options.height;
    // The && chain stops at the first stage that fails, so a later stage can count on the handles
    // of the earlier ones. A frame count of 0 is raised to 1 because SubmitFrame takes the frame
    // index modulo the number of frames.
    bool ok = CreateInstance(options, &reason) && CreateDevice(&reason) &&
              CreateFrames(options.frameCount < 1 ? 1 : options.frameCount, &reason) &&
              CreateTarget(&reason);
    if (!ok) {
        // Destroy skips null handles, so it can clear up after a failure at whichever stage it
        // happened.
        Destroy();
        if (error)
            *error = reason;
        return false;
    }
    return true;
}

bool VulkanDeviceContext::CreateInstance(const VulkanContextOptions &options, std::string *error) {
    // Both must be set before vkCreateInstance, because the messenger chained to the instance info
    // can call OnMessage during that very call.
    messageCallback_ = options.messageCallback;
    messageUserData_ = options.messageUserData;

    VkApplicationInfo app{};

    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "upscale";
    // Version 1.1 makes vkGetPhysicalDeviceFeatures2 a core function, so CreateDevice can call it
    // without an instance extension.
    app.apiVersion = VK_API_VERSION_1_1;

    std::vector<const char *> layers;
    std::vector<const char *> extensions;
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
    messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messengerInfo.pfnUserCallback = &VulkanDeviceContext::OnMessage;
    messengerInfo.pUserData = this;
    // Synchronization validation is not on by default in the layer and has to be asked for through
    // this structure. It is chained in below when the options ask for validation.
    const VkValidationFeatureEnableEXT enables[] = {
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;

    VkInstanceCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (options.validation) {
        // Requested validation is a firm condition: if the layer is missing, creation fails
        // instead of going on without messages.
        if (!HasLayer(kValidationLayer)) {
            *error = std::string(kValidationLayer) + " is not installed";
            return false;
        }
        layers.push_back(kValidationLayer);
        // The two structures chained below belong to these extensions, so both have to be enabled
        // along with the layer.
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        // Messages of instance creation and destruction too.
        messengerInfo.pNext = &features;
        info.pNext = &messengerInfo;
    }
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        // An output handle has no dependable value after a failed call. Destroy decides by
        // non-null handles what to destroy, so it is put back to null here, and the other creation
        // steps do the same.
        instance = VK_NULL_HANDLE;
        *error = ResultText("vkCreateInstance", result);
        return false;
    }
    if (options.validation) {
        // Extension functions are looked up at run time, since the loader need not export them.
        // The lookup gives null when the extension is not there.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        // The validation features structure may extend instance creation but not the creation of a
        // messenger, so the chain is cut before the same info is used a second time.
        messengerInfo.pNext = nullptr;
        if (!create || create(instance, &messengerInfo, nullptr, &messenger_) != VK_SUCCESS) {
            messenger_ = VK_NULL_HANDLE;
            *error = "no debug-utils messenger";
            return false;
        }
    }
    return true;
}

// Chooses a physical device and queue family, then creates the logical device with one queue and
// the optional features the hardware reports. It needs the instance, and it expects physicalDevice
// to be null on entry, as Destroy leaves it.
bool VulkanDeviceContext::CreateDevice(std::string *error) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count)
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // The first device with a graphics queue; a real GPU ahead of a CPU one.
    int bestScore = -1;
    for (VkPhysicalDevice candidate : devices) {
        uint32_t familyCount = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &familyCount, nullptr);
        std::vector<VkQueueFamilyProperties> families(familyCount);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &familyCount, families.data());
        // The search within a device ends at its first family with graphics support, so a device
        // is scored once at most.
        for (uint32_t i = 0; i < familyCount; ++i) {
            if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) || families[i].queueCount == 0)
                continue;
            VkPhysicalDeviceProperties properties;
            vkGetPhysicalDeviceProperties(candidate, &properties);
            int score = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? 0 : 1;
            // The comparison is strict, so among equals the first one listed stays. With a CPU
            // device (0) followed by two GPUs (1 and 1), the choice moves to the first GPU and
            // remains there. Starting from -1 lets a CPU device win when it is alone.
            if (score > bestScore) {
                bestScore = score;
                physicalDevice = candidate;
                queueFamilyIndex = i;
            }
            break;
        }
    }
    if (physicalDevice == VK_NULL_HANDLE) {
        *error = "no Vulkan device with a graphics queue";
        return false;
    }
    vkGetPhysicalDeviceProperties(physicalDevice, &deviceProperties);
    vkGetPhysicalDeviceFeatures(physicalDevice, &deviceFeatures);
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = queueFamilyIndex;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    // Only what the backend uses, when there: anisotropic filtering, wide lines, logic operations,
    // depth clamping and dual-source blending.
    VkPhysicalDeviceFeatures enabled{};
    // Asking for a feature the device lacks makes vkCreateDevice fail, so the reported values are
    // copied rather than set to true. Code that uses one of these features has to check
    // deviceFeatures first.
    enabled.samplerAnisotropy = deviceFeatures.samplerAnisotropy;
    enabled.wideLines = deviceFeatures.wideLines;
    enabled.logicOp = deviceFeatures.logicOp;
    enabled.depthClamp = deviceFeatures.depthClamp;
    enabled.dualSrcBlend = deviceFeatures.dualSrcBlend;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queueInfo;
    info.pEnabledFeatures = &enabled;
    // The GE shades a flat primitive with its last vertex; Vulkan's own rule takes the first.
    std::vector<const char *> extensions;
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking{};
    provoking.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    // The version test comes first because the features query below is a core 1.1 device-level
    // capability; on an older device the context keeps Vulkan's first-vertex rule.
    if (deviceProperties.apiVersion >= VK_API_VERSION_1_1 &&
        HasDeviceExtension(physicalDevice, VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME)) {
        // This structure serves the query alone. It is not passed on to vkCreateDevice, because
        // Vulkan forbids chaining it while pEnabledFeatures is set; the provoking-vertex structure
        // is chained directly instead.
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &provoking;
        vkGetPhysicalDeviceFeatures2(physicalDevice, &features);
        if (provoking.provokingVertexLast) {
            // The structure that received the answer is reused as the request. provokingVertexLast
            // is already true at this point, and the transform feedback guarantee is turned off so
            // that it is not requested as well.
            provoking.transformFeedbackPreservesProvokingVertex = VK_FALSE;
            provoking.pNext = nullptr;
            extensions.push_back(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
            info.pNext = &provoking;
        }
    }
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult result = vkCreateDevice(physicalDevice, &info, nullptr, &device);
    // The list gains an entry just where the last-vertex feature is requested, so a non-empty list
    // together with success means pipelines may select that mode.
    provokingVertexLast = result == VK_SUCCESS && !extensions.empty();
    if (result != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        *error = ResultText("vkCreateDevice", result);
        return false;
    }
    vkGetDeviceQueue(device, queueFamilyIndex, 0, &queue);
    return true;
}

// Gives each frame its own command pool, two command buffers and a fence, so one frame can be
// recorded while the GPU works on another. It ends with frame 0 open, and recording can begin as
// soon as Create returns.
bool VulkanDeviceContext::CreateFrames(uint32_t count, std::string *error) {
    // The frames are put in place before their handles are made, so a failure halfway through
    // still leaves Destroy the handles created so far.
    frames.resize(count);
    for (VulkanFrame &frame : frames) {
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // No flag for resetting single buffers is set; OpenFrame resets the whole pool, which
        // returns both buffers at once.
        poolInfo.queueFamilyIndex = queueFamilyIndex;
        if (vkCreateCommandPool(device, &poolInfo, nullptr, &frame.commandPool) != VK_SUCCESS) {
            frame.commandPool = VK_NULL_HANDLE;
            *error = "vkCreateCommandPool failed";
            return false;
        }
        VkCommandBuffer buffers[2];
        VkCommandBufferAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocInfo.commandPool = frame.commandPool;
        allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocInfo.commandBufferCount = 2;
        if (vkAllocateCommandBuffers(device, &allocInfo, buffers) != VK_SUCCESS) {
            *error = "vkAllocateCommandBuffers failed";
            return false;
        }
        frame.setupCommandBuffer = buffers[0];
        frame.commandBuffer = buffers[1];
        // The fence starts unsignalled, and waiting on it before a submission would never end. For
        // that reason OpenFrame waits on the submitted flag's word and not on the fence alone.
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vkCreateFence(device, &fenceInfo, nullptr, &frame.fence) != VK_SUCCESS) {
            frame.fence = VK_NULL_HANDLE;
            *error = "vkCreateFence failed";
            return false;
        }
    }
    currentFrame = 0;
    frameNumber = 0;
    if (!OpenFrame(0)) {
        *error = "cannot begin the first frame";
        return false;
    }
    return true;
}

// Makes an image, binds device-local memory to it and creates a view, for the colour and the depth
// target alike. Each handle is stored through its pointer once it exists, so after a failure
// partway the caller's Destroy releases the pieces already made.
bool VulkanDeviceContext::CreateTargetImage(VkFormat format, VkImageUsageFlags usage,
                                            VkImageAspectFlags aspect, VkImage *image,
                                            VkDeviceMemory *memory, VkImageView *view) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, image) != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, *image, &requirements);
    // The type count doubles as the "not found" value, since valid indices lie below it. With
    // memoryTypeBits 0b0110 and only type 2 device-local, type 1 is passed over and type 2 is
    // taken.
    uint32_t type = memoryProperties.memoryTypeCount;
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memoryProperties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            type = i;
            break;
        }
    }
    if (type == memoryProperties.memoryTypeCount)
        return false;
    VkMemoryAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocInfo.allocationSize = requirements.size;
    allocInfo.memoryTypeIndex = type;
    if (vkAllocateMemory(device, &allocInfo, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return false;
    }
    // Memory has to be bound before the view is created, and a bound image cannot be moved to
    // other memory later.
    if (vkBindImageMemory(device, *image, *memory, 0) != VK_SUCCESS)
        return false;
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = *image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format;
    viewInfo.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(device, &viewInfo, nullptr, view) != VK_SUCCESS) {
        *view = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Fills the two external dependencies of a render pass with a single subpass: entry 0 orders it
// after earlier work and entry 1 orders later copies after it.
void VulkanDeviceContext::OutputPassDependencies(VkSubpassDependency dependencies[2]) {
    // Earlier frames' attachment writes and read-back copies come before this frame's clears;
    // this frame's writes come before the read-back copy.
    dependencies[0] = {};
    dependencies[1] = {};
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    // The transfer stage stands for earlier read-back copies, which only read the image. A write
    // after a read needs execution order but no memory flush, so the access mask below lists no
    // transfer access.
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // A colour clear happens in the attachment output stage and a depth clear in the early
    // fragment tests. Both stages must be held back here, or a clear could overtake the previous
    // frame's writes.
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    // Depth is left out because the pass CreateTarget builds does not store it and the read-back
    // copies colour alone.
    dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
}

// Picks a depth format, creates both images, and then builds the render pass and the framebuffer
// that ties the images to it. The order matters: the pass needs the formats and the framebuffer
// needs the pass and the views.
bool VulkanDeviceContext::CreateTarget(std::string *error) {
    // Cleared first so that a format chosen for an earlier device cannot hide a failed search.
    depthFormat = VK_FORMAT_UNDEFINED;
    // The formats are tried in order of preference. Both carry eight stencil bits, so the stencil
    // clear and the combined aspect mask below hold for either one.
    for (VkFormat candidate : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        VkFormatProperties properties;
        vkGetPhysicalDeviceFormatProperties(physicalDevice, candidate, &properties);
        if (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
            depthFormat = candidate;
            break;
        }
    }
    if (depthFormat == VK_FORMAT_UNDEFINED) {
        *error = "no depth-stencil format";
        return false;
    }
    // The transfer-source usage is what permits the copy in ReadColourTarget. If the colour image
    // fails, the || skips the depth image and goes straight to the error.
    if (!CreateTargetImage(colourFormat,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT, &colourImage, &colourMemory, &colourView) ||
        !CreateTargetImage(depthFormat, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                           VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &depthImage,
                           &depthMemory, &depthView)) {
        *error = "cannot create the off-screen target";
        return false;
    }

    VkAttachmentDescription attachments[2]{};
    attachments[0].format = colourFormat;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined initial layout discards the old contents, which is fine because the pass clears
    // them. It also makes one description fit both the first frame, when the image is new, and
    // later frames, when it was left as a transfer source.
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // ReadColourTarget names this same layout as its copy source and records no transition of its
    // own, so the two must be changed together.
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachments[1].format = depthFormat;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Depth and stencil matter during the pass alone, so their contents are dropped when it ends
    // and cannot carry over into the next one.
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colourRef;
    subpass.pDepthStencilAttachment = &depthRef;
    VkSubpassDependency dependencies[2];
    OutputPassDependencies(dependencies);
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    if (vkCreateRenderPass(device, &info, nullptr, &renderPass) != VK_SUCCESS) {
        renderPass = VK_NULL_HANDLE;
        *error = "vkCreateRenderPass failed";
        return false;
    }
    // The order follows the attachment array, 0 for colour and 1 for depth. The attachment
    // references above and the clear values in BeginRenderPass use the same numbering.
    VkImageView views[2] = {colourView, depthView};
    VkFramebufferCreateInfo fbInfo{};
    fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fbInfo.renderPass = renderPass;
    fbInfo.attachmentCount = 2;
    fbInfo.pAttachments = views;
    fbInfo.width = width;
    fbInfo.height = height;
    fbInfo.layers = 1;
    if (vkCreateFramebuffer(device, &fbInfo, nullptr, &framebuffer) != VK_SUCCESS) {
        framebuffer = VK_NULL_HANDLE;
        *error = "vkCreateFramebuffer failed";
        return false;
    }
    currentRenderPass = renderPass;
    return true;
}

// Makes a ring slot ready for recording. The steps depend on their order: wait for the GPU, then
// delete what it may have been using, then reset the pool and begin the main buffer.
bool VulkanDeviceContext::OpenFrame(uint32_t index) {
    VulkanFrame &frame = frames[index];
    if (frame.submitted) {
        vkWaitForFences(device, 1, &frame.fence, VK_TRUE, UINT64_MAX);
        // The fence must be unsignalled again before its next submission. It is reset here, after
        // the wait, when no pending submission uses it.
        vkResetFences(device, 1, &frame.fence);
        frame.submitted = false;
    }
    RunDeletions(&frame.deletions);
    // A pool may not be reset while one of its buffers is pending, so this too relies on the wait
    // above.
    vkResetCommandPool(device, frame.commandPool, 0);
    // The setup buffer is not begun here. The flag tells SubmitFrame whether somebody began it
    // during the frame, and a frame without setup work is submitted with one buffer.
    frame.setupBegun = false;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer(frame.commandBuffer, &begin) == VK_SUCCESS;
}

// Ends and submits the current frame, then moves on to the next slot even if something failed, so
// there is an attempt to leave an open frame behind. With three frames, index 2 is followed by 0.
// A render pass must be ended before this call, since a command buffer cannot be ended inside one.
bool VulkanDeviceContext::SubmitFrame() {
    VulkanFrame &frame = frames[currentFrame];
    VkCommandBuffer buffers[2];
    uint32_t count = 0;
    bool ok = true;
    if (frame.setupBegun) {
        // The call stands to the left of && so that it is made whatever ok already holds. The
        // setup buffer comes first in the array because submission order follows it, which puts
        // its barriers ahead of the drawing.
        ok = vkEndCommandBuffer(frame.setupCommandBuffer) == VK_SUCCESS && ok;
        buffers[count++] = frame.setupCommandBuffer;
    }
    ok = vkEndCommandBuffer(frame.commandBuffer) == VK_SUCCESS && ok;
    buffers[count++] = frame.commandBuffer;
    if (ok) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = count;
        submit.pCommandBuffers = buffers;
        ok = vkQueueSubmit(queue, 1, &submit, frame.fence) == VK_SUCCESS;
        // The flag is set just when the submission succeeded; otherwise OpenFrame would wait
        // without limit for a fence that nothing signals.
        frame.submitted = ok;
    }
    frame.setupBegun = false;
    currentFrame = (currentFrame + 1) % static_cast<uint32_t>(frames.size());
    ++frameNumber;
    // OpenFrame is called before ok is looked at, so a failed submission does not keep the next
    // slot closed.
    return OpenFrame(currentFrame) && ok;
}

// Waits for all submitted work and then brings the bookkeeping into line, so that the next
// OpenFrame of a slot does not wait again. It does nothing before a device exists.
void VulkanDeviceContext::WaitIdle() {
    if (device == VK_NULL_HANDLE)
        return;
    vkDeviceWaitIdle(device);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        VulkanFrame &frame = frames[i];
        if (frame.submitted) {
            // The fence and the flag change together. A reset fence with the flag still set would
            // block OpenFrame for good.
            vkResetFences(device, 1, &frame.fence);
            frame.submitted = false;
        }
        // The current frame is still being recorded, and its commands may refer to objects in its
        // own deletion queue. Those stay until the slot is opened again or the context is
        // destroyed.
        if (i != currentFrame)
            RunDeletions(&frame.deletions);
    }
}

void VulkanDeviceContext::RunDeletions(VulkanDeletionQueue *queue) {
    // Callbacks may queue more work (an allocator freeing its slabs); take the lists first.
    VulkanDeletionQueue work;
    // After the swap the frame's queue is empty, and whatever a callback adds to it waits for the
    // next run instead of changing the lists being walked.
    std::swap(work, *queue);
    // Views go before images and images before memory, so an object is gone before the thing it
    // rests on. Callbacks come last, when the plain handles have been destroyed.
    for (VkImageView view : work.imageViews)
        vkDestroyImageView(device, view, nullptr);
    for (VkImage image : work.images)
        vkDestroyImage(device, image, nullptr);
    for (VkDeviceMemory memory : work.deviceMemory)
        vkFreeMemory(device, memory, nullptr);
    for (const VulkanDeletionCallback &callback : work.callbacks)
        callback.function(callback.argument);
}

// Starts the pass on the whole off-screen target in the current command buffer and clears all its
// attachments. The caller pairs it with EndRenderPass.
void VulkanDeviceContext::BeginRenderPass(const float colour[4], float depth, uint32_t stencil) {
    VkClearValue clears[2];
    // The colour is written through the float member of the clear union; index 0 is the colour
    // attachment and index 1 the depth one.
    std::memcpy(clears[0].color.float32, colour, sizeof(float) * 4);
    clears[1].depthStencil = {depth, stencil};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = renderPass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {width, height}};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(CurrentCommandBuffer(), &begin, VK_SUBPASS_CONTENTS_INLINE);
}

void VulkanDeviceContext::EndRenderPass() {
    vkCmdEndRenderPass(CurrentCommandBuffer());
}

// Copies the colour target into pixels, one 32-bit value each, row after row, and blocks until the
// GPU is done. The image must already have been through a submitted render pass, because the copy
// expects the layout that pass ends in. On failure the function returns false and pixels keeps its
// old contents.
bool VulkanDeviceContext::ReadColourTarget(std::vector<uint32_t> *pixels) {
    // The first factor is widened so that the product is computed in 64 bits. A 480 by 272 target
    // gives 522240 bytes.
    const VkDeviceSize bytes = VkDeviceSize(width) * height * 4;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool ok = false;
    // The loop body runs once; a break from any step leads to the shared clean-up below, which
    // goes by the handles that are not null.
    do {
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = bytes;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vkCreateBuffer(device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS)
            break;
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, buffer, &requirements);
        // Host-coherent memory lets the CPU read the mapping without invalidating it first. The
        // test below compares with the full mask, so a type with just one of the two properties is
        // not accepted.
        const VkMemoryPropertyFlags wanted =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        uint32_t type = memoryProperties.memoryTypeCount;
        for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
            if ((requirements.memoryTypeBits & (1u << i)) &&
                (memoryProperties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                type = i;
                break;
            }
        }
        if (type == memoryProperties.memoryTypeCount)
            break;
        VkMemoryAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocInfo.allocationSize = requirements.size;
        allocInfo.memoryTypeIndex = type;
        if (vkAllocateMemory(device, &allocInfo, nullptr, &memory) != VK_SUCCESS ||
            vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS)
            break;

        // A pool of its own keeps this copy apart from the frame being recorded, whose buffers
        // stay untouched.
        VkCommandPoolCreateInfo poolInfo{};

        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        poolInfo.queueFamilyIndex = queueFamilyIndex;
        if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS)
            break;
        VkCommandBuffer cmd;
        VkCommandBufferAllocateInfo cmdInfo{};
        cmdInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cmdInfo.commandPool = pool;
        cmdInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cmdInfo.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &cmdInfo, &cmd) != VK_SUCCESS)
            break;
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed.
        // That is why a single memcpy is enough further down.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        // No image barrier precedes the copy: the pass has already made the layout change, and its
        // second dependency orders the colour writes before transfer reads on this queue.
        vkCmdCopyImageToBuffer(cmd, colourImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                               &region);
        // Waiting on the fence shows that the copy has finished but does not by itself make the
        // data visible to the CPU. This barrier from transfer write to host read does.
        VkBufferMemoryBarrier toHost{};
        toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.buffer = buffer;
        toHost.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                             nullptr, 1, &toHost, 0, nullptr);
        if (vkEndCommandBuffer(cmd) != VK_SUCCESS)
            break;
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vkCreateFence(device, &fenceInfo, nullptr, &fence) != VK_SUCCESS)
            break;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        // The wait also means the temporary objects are no longer in use when they are destroyed
        // below.
        if (vkQueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS ||
            vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
            break;
        void *mapped = nullptr;
        if (vkMapMemory(device, memory, 0, bytes, 0, &mapped) != VK_SUCCESS)
            break;
        pixels->resize(size_t(width) * height);
        std::memcpy(pixels->data(), mapped, bytes);
        vkUnmapMemory(device, memory);
        ok = true;
    } while (false);
    if (fence)
        vkDestroyFence(device, fence, nullptr);
    // Destroying the pool frees the command buffer allocated from it, so that one needs no call of
    // its own.
    if (pool)
        vkDestroyCommandPool(device, pool, nullptr);
    if (buffer)
        vkDestroyBuffer(device, buffer, nullptr);
    if (memory)
        vkFreeMemory(device, memory, nullptr);
    return ok;
}

// Takes everything down in reverse order of creation and returns the members to null. It accepts a
// context that is partly built or already destroyed, and Create relies on both.
void VulkanDeviceContext::Destroy() {
    if (device != VK_NULL_HANDLE) {
        // Nothing may be destroyed while the GPU still uses it, and one wait here covers all
        // frames, so their fences need no separate wait.
        vkDeviceWaitIdle(device);
        for (VulkanFrame &frame : frames)
            RunDeletions(&frame.deletions);
        // Callbacks may have queued once more.
        for (VulkanFrame &frame : frames)
            RunDeletions(&frame.deletions);
        for (VulkanFrame &frame : frames) {
            if (frame.fence)
                vkDestroyFence(device, frame.fence, nullptr);
            if (frame.commandPool)
                vkDestroyCommandPool(device, frame.commandPool, nullptr);
        }
        // The framebuffer refers to the pass and the views and therefore goes first; after it come
        // views, images and memory, and the device last of all.
        if (framebuffer)
            vkDestroyFramebuffer(device, framebuffer, nullptr);
        if (renderPass)
            vkDestroyRenderPass(device, renderPass, nullptr);
        for (VkImageView view : {colourView, depthView})
            if (view)
                vkDestroyImageView(device, view, nullptr);
        for (VkImage image : {colourImage, depthImage})
            if (image)
                vkDestroyImage(device, image, nullptr);
        for (VkDeviceMemory memory : {colourMemory, depthMemory})
            if (memory)
                vkFreeMemory(device, memory, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    // The resets are what make a second call harmless, and CreateDevice takes a null
    // physicalDevice to mean that no device has been chosen yet.
    frames.clear();
    framebuffer = VK_NULL_HANDLE;
    renderPass = currentRenderPass = VK_NULL_HANDLE;
    colourView = depthView = VK_NULL_HANDLE;
    colourImage = depthImage = VK_NULL_HANDLE;
    colourMemory = depthMemory = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    provokingVertexLast = false;
    queue = VK_NULL_HANDLE;
    physicalDevice = VK_NULL_HANDLE;
    if (instance != VK_NULL_HANDLE) {
        // The messenger belongs to the instance and must go before it. It is kept until the device
        // is gone, so messages about the device's destruction still reach the callback.
        if (messenger_) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy)
                destroy(instance, messenger_, nullptr);
            messenger_ = VK_NULL_HANDLE;
        }
        vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }
}
