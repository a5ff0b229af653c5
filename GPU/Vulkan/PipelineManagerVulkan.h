#pragma once

// Graphics pipelines for the Vulkan backend, built from a draw's raster key, vertex layout, shader
// modules and render pass, and cached for the life of the manager. Nearly all GE state is baked
// in; viewport, scissor, the stencil masks and reference and (when a factor reads them) the blend
// constants stay dynamic. Used only on the thread that records the frame.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>

#include "GPU/Common/VertexDecoder.h"
#include "GPU/Vulkan/StateMappingVulkan.h"

class VertexShaderVulkan;
class FragmentShaderVulkan;
class VulkanDeviceContext;

// Bits of CachedPipeline::uniformBlocks: the uniform blocks a pipeline's shaders read.
constexpr uint32_t kPipelineUsesBaseBlock = 0x1;
constexpr uint32_t kPipelineUsesBoneBlock = 0x2;
constexpr uint32_t kPipelineUsesLightBlock = 0x4;

struct CachedPipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint32_t uniformBlocks = kPipelineUsesBaseBlock;
};

// The layout is held by value: decoders are recreated and moved, so two layout records with equal
// contents must find the same pipeline. Without hardware transform it is all zero.
struct PipelineCacheKey {
    VulkanRasterKey raster{};
    bool useHardwareTransform = false;
    DecodedVertexLayout vertexLayout{};
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkShaderModule vertexModule = VK_NULL_HANDLE;
    VkShaderModule fragmentModule = VK_NULL_HANDLE;

    bool operator<(const PipelineCacheKey &other) const;
};

// Enough attributes for every component a decoded layout can have.
constexpr int kMaxVertexAttributes = 7;

// Adds one attribute (binding 0) per component the layout has, position last; returns the count.
int BuildVertexAttributes(VkVertexInputAttributeDescription attributes[kMaxVertexAttributes],
                          const DecodedVertexLayout &layout);

// The Vulkan format of a decoded component format (VK_FORMAT_UNDEFINED for none or unknown), and
// its short name for diagnostics ("NULL" for none).
VkFormat VulkanVertexFormat(int decodedFormat);
const char *VulkanVertexFormatName(int decodedFormat);

// Everything handed to vkCreateGraphicsPipelines, kept so callers and tests can read what a key
// turned into. The create info points into the record itself: it is neither copied nor moved.
struct GraphicsPipelineDescription {
    GraphicsPipelineDescription() = default;
    GraphicsPipelineDescription(const GraphicsPipelineDescription &) = delete;
    GraphicsPipelineDescription &operator=(const GraphicsPipelineDescription &) = delete;

    VkPipelineColorBlendAttachmentState blendAttachment{};
    VkPipelineColorBlendStateCreateInfo colorBlend{};
    VkPipelineDepthStencilStateCreateInfo depthStencil{};
    VkDynamicState dynamicStates[6]{};
    VkPipelineDynamicStateCreateInfo dynamic{};
    VkPipelineRasterizationStateCreateInfo rasterization{};
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT provokingVertex{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineShaderStageCreateInfo stages[2]{};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkVertexInputBindingDescription binding{};
    VkVertexInputAttributeDescription attributes[kMaxVertexAttributes]{};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    VkPipelineViewportStateCreateInfo viewport{};
    VkGraphicsPipelineCreateInfo info{};
};

// Creates one pipeline; null (logged) when a shader has no module, a hardware-transform draw has
// no layout, or creation fails. When description is given it receives the creation info, also
// when creation is refused after the shaders were checked. lastVertexProvokes (only on a device
// made with it, see VulkanDeviceContext::provokingVertexLast) shades flat primitives with their
// last vertex.
std::unique_ptr<CachedPipeline> CreateGraphicsPipelineForKey(
    VkDevice device, VkPipelineCache pipelineCache, VkPipelineLayout layout, VkRenderPass renderPass,
    bool lastVertexProvokes, const VulkanRasterKey &key, const DecodedVertexLayout *vertexLayout,
    const VertexShaderVulkan *vs, const FragmentShaderVulkan *fs, bool useHardwareTransform,
    GraphicsPipelineDescription *description = nullptr);

// Keys name the shader modules by handle, and a freed handle may come back for a new module:
// clear the pipelines whenever the shader manager destroys its shaders.
class PipelineManagerVulkan {
public:
    explicit PipelineManagerVulkan(VulkanDeviceContext *context);
    // Clears, and destroys the pipeline cache. The context must still be alive.
    ~PipelineManagerVulkan();
    PipelineManagerVulkan(const PipelineManagerVulkan &) = delete;
    PipelineManagerVulkan &operator=(const PipelineManagerVulkan &) = delete;

    // The cached pipeline for the combination, created on first use against renderPass (the
    // context's currentRenderPass when null). A combination that failed stays cached as null and
    // is not tried again. vertexLayout is read only with hardware transform.
    CachedPipeline *GetPipeline(VkPipelineLayout layout, const VulkanRasterKey &rasterKey,
                                const DecodedVertexLayout *vertexLayout, const VertexShaderVulkan *vs,
                                const FragmentShaderVulkan *fs, bool useHardwareTransform,
                                VkRenderPass renderPass = VK_NULL_HANDLE);

    // Forgets every cached pipeline (the pipeline cache stays); they are destroyed with the open
    // frame's deletions, once the GPU is done with them.
    void Clear();

    size_t NumPipelines() const { return pipelines.size(); }

    VulkanDeviceContext *context;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    std::map<PipelineCacheKey, std::unique_ptr<CachedPipeline>> pipelines;
};
