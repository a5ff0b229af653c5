/*
 * Turns a draw's state into Vulkan graphics pipelines and keeps them in an ordered map.
 * GetPipeline builds a key from the state and returns the stored entry; on a miss it has the
 * description filled, creates the pipeline from it and stores the result, even a null one. The
 * structures in a description point at one another, so the description has to stay in place until
 * Vulkan has read it. Clear empties the map and leaves the destruction of the pipelines to the
 * device context, and the destructor clears before it destroys the Vulkan pipeline cache.
 */
#include "GPU/Vulkan/PipelineManagerVulkan.h"

#include <cstring>
#include <tuple>
#include <vector>

#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/VertexShaderGeneratorVulkan.h"
#include "common/Log.h"
#include "platform/vulkan/VulkanDeviceContext.h"

namespace {

// A row's position is its meaning, so rows that look like duplicates must stay: several decoded
// formats share one Vulkan format, and removing a row would shift all later ones.
struct VertexFormatEntry {
    VkFormat format;
    const char *name;
};

// Indexed by DecodedFormat.
constexpr VertexFormatEntry kVertexFormats[] = {
    {VK_FORMAT_UNDEFINED, "NULL"},
    {VK_FORMAT_R32_SFLOAT, "R32_SFLOAT"},
    {VK_FORMAT_R32G32_SFLOAT, "R32G32_SFLOAT"},
    {VK_FORMAT_R32G32B32_SFLOAT, "R32G32B32_SFLOAT"},
    {VK_FORMAT_R32G32B32A32_SFLOAT, "R32G32B32A32_SFLOAT"},
    {VK_FORMAT_R8G8B8A8_SNORM, "R8G8B8A8_SNORM"},
    {VK_FORMAT_R16G16B16A16_SNORM, "R16G16B16A16_SNORM"},
    {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
    {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
    {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
    {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
    {VK_FORMAT_R16G16_UNORM, "R16G16_UNORM"},
    {VK_FORMAT_R16G16_UNORM, "R16G16_UNORM"},
    {VK_FORMAT_R16G16B16A16_UNORM, "R16G16B16A16_UNORM"},
    {VK_FORMAT_R16G16B16A16_UNORM, "R16G16B16A16_UNORM"},
    {VK_FORMAT_R8G8_UINT, "R8G8_UINT"},
    {VK_FORMAT_R16G16_UINT, "R16G16_UINT"},
};
// Taken from the array, so both lookups below stay in range when a row is added. With the 17 rows
// here, the valid indices are 0 to 16.
constexpr int kNumVertexFormats = sizeof(kVertexFormats) / sizeof(kVertexFormats[0]);

bool UsesBlendConstants(uint32_t factor) {
    return factor == VK_BLEND_FACTOR_CONSTANT_COLOR || factor == VK_BLEND_FACTOR_CONSTANT_ALPHA;
}

// Fills every creation structure; false when a shader has no module or a hardware-transform draw
// has no layout.
bool DescribeGraphicsPipeline(GraphicsPipelineDescription &d, VkPipelineLayout layout, VkRenderPass renderPass,
                              bool lastVertexProvokes, const VulkanRasterKey &key,
                              const DecodedVertexLayout *vertexLayout, const VertexShaderVulkan *vs,
                              const FragmentShaderVulkan *fs, bool useHardwareTransform) {
    VkPipelineColorBlendAttachmentState &blend = d.blendAttachment;
    blend.blendEnable = key.blendEnable;
    // Vulkan ignores the factors and operations while blending is off, so they need no values
    // then.
    if (key.blendEnable) {
        blend.srcColorBlendFactor = static_cast<VkBlendFactor>(key.srcColor);
        blend.dstColorBlendFactor = static_cast<VkBlendFactor>(key.destColor);
        blend.colorBlendOp = static_cast<VkBlendOp>(key.colorOp);
        blend.srcAlphaBlendFactor = static_cast<VkBlendFactor>(key.srcAlpha);
        blend.dstAlphaBlendFactor = static_cast<VkBlendFactor>(key.destAlpha);
        blend.alphaBlendOp = static_cast<VkBlendOp>(key.alphaOp);
    }
    // Outside the condition because the write mask applies whether or not blending is on.
    blend.colorWriteMask = key.colorWriteMask;

    d.colorBlend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    d.colorBlend.logicOpEnable = key.logicOpEnable;
    // The operation is ignored while logic operations are off; COPY merely puts a fixed, valid
    // value there.
    d.colorBlend.logicOp = key.logicOpEnable ? static_cast<VkLogicOp>(key.logicOp) : VK_LOGIC_OP_COPY;
    // One blend state means the render pass's subpass must have exactly one colour attachment.
    d.colorBlend.attachmentCount = 1;
    d.colorBlend.pAttachments = &d.blendAttachment;

    VkPipelineDepthStencilStateCreateInfo &ds = d.depthStencil;
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    ds.depthTestEnable = key.depthTestEnable;
    // Without the depth test Vulkan does not write depth either, so the write flag matters only
    // inside this branch.
    if (key.depthTestEnable) {
        ds.depthWriteEnable = key.depthWriteEnable;
        ds.depthCompareOp = static_cast<VkCompareOp>(key.depthCompareOp);
    }
    ds.stencilTestEnable = key.stencilTestEnable;
    if (key.stencilTestEnable) {
        ds.front.failOp = static_cast<VkStencilOp>(key.stencilFailOp);
        ds.front.passOp = static_cast<VkStencilOp>(key.stencilPassOp);
        ds.front.depthFailOp = static_cast<VkStencilOp>(key.stencilDepthFailOp);
        ds.front.compareOp = static_cast<VkCompareOp>(key.stencilCompareOp);
        // Both faces get the same operations. The masks and the reference are not filled in
        // because they are dynamic whenever the stencil test is on.
        ds.back = ds.front;
    }

    // The array has six slots, and the fullest case uses all of them: one for blend constants, two
    // for scissor and viewport, three for stencil. Another dynamic state needs a larger array.
    uint32_t numDynamic = 0;
    if (key.blendEnable && (UsesBlendConstants(key.srcColor) || UsesBlendConstants(key.destColor) ||
                            UsesBlendConstants(key.srcAlpha) || UsesBlendConstants(key.destAlpha)))
        d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
    d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_SCISSOR;
    d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_VIEWPORT;
    // A state listed as dynamic must be set in the command buffer before the draw, so the stencil
    // states are listed only for pipelines that test stencil.
    if (key.stencilTestEnable) {
        d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_STENCIL_WRITE_MASK;
        d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK;
        d.dynamicStates[numDynamic++] = VK_DYNAMIC_STATE_STENCIL_REFERENCE;
    }
    d.dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    d.dynamic.dynamicStateCount = numDynamic;
    d.dynamic.pDynamicStates = d.dynamicStates;

    VkPipelineRasterizationStateCreateInfo &rs = d.rasterization;
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = key.cullMode;
    // The winding is fixed, so the key's cull mode must be chosen with counter-clockwise as the
    // front.
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // Vulkan requires exactly 1.0 here unless the device has wide lines enabled, so the zero from
    // initialisation would be invalid.
    rs.lineWidth = 1.0f;
    // Vulkan's default is the first vertex. The extension structure is chained only on request,
    // because a device made without that extension must not be given it.
    if (lastVertexProvokes) {
        d.provokingVertex.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
        d.provokingVertex.provokingVertexMode = VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT;
        rs.pNext = &d.provokingVertex;
    }

    d.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    d.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkShaderModule vertexModule = vs ? vs->module : VK_NULL_HANDLE;
    VkShaderModule fragmentModule = fs ? fs->module : VK_NULL_HANDLE;
    // A non-null module also proves that the shader pointer is not null, and the code below relies
    // on that when it reads vs->key.
    if (vertexModule == VK_NULL_HANDLE || fragmentModule == VK_NULL_HANDLE) {
        ERROR_LOG(G3D, "Failed creating graphics pipeline - bad shaders");
        return false;
    }
    d.stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    d.stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    d.stages[0].module = vertexModule;
    d.stages[0].pName = "main";
    d.stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    d.stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    d.stages[1].module = fragmentModule;
    d.stages[1].pName = "main";

    d.inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    d.inputAssembly.topology = static_cast<VkPrimitiveTopology>(key.topology);

    d.binding.binding = 0;
    d.binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    uint32_t numAttributes;
    if (useHardwareTransform) {
        // Checked before the layout is dereferenced. The CPU-transform path has a fixed vertex and
        // accepts a null layout.
        if (!vertexLayout) {
            ERROR_LOG(G3D, "Failed creating graphics pipeline - no vertex layout");
            return false;
        }
        numAttributes = BuildVertexAttributes(d.attributes, *vertexLayout);
        d.binding.stride = vertexLayout->stride;
    } else {
        // The CPU transform's vertex: position xyzw, texture coordinates uvw, two colours.
        d.attributes[0] = {kVulkanLocPosition, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
        // Offsets follow from the sizes before them: four floats of position take 16 bytes, so
        // texture coordinates start there.
        d.attributes[1] = {kVulkanLocTexcoord, 0, VK_FORMAT_R32G32B32_SFLOAT, 16};
        // Three floats of texture coordinates take 12 bytes, and 16 + 12 = 28.
        d.attributes[2] = {kVulkanLocColor0, 0, VK_FORMAT_R8G8B8A8_UNORM, 28};
        // Each colour is four bytes, so the second starts at 28 + 4 = 32.
        d.attributes[3] = {kVulkanLocColor1, 0, VK_FORMAT_R8G8B8A8_UNORM, 32};
        numAttributes = 4;
        // 32 + 4 bytes for the last colour. The stride must equal the size of the vertex the CPU
        // transform writes, or each vertex after the first is read from the wrong place.
        d.binding.stride = 36;
    }
    // Attributes no input reads are left out: the validation layer warns about each one.
    const uint32_t inputs = VulkanVertexShaderInputs(vs->key);
    // Compacts the array in place. kept never passes i, so no entry is overwritten before it is
    // read: if only the third of four is unread, the fourth moves into slot 2 and kept ends at 3.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < numAttributes; i++) {
        // Bit n of inputs stands for shader location n, not for a position in the array.
        if (inputs & (1u << d.attributes[i].location))
            d.attributes[kept++] = d.attributes[i];
    }
    numAttributes = kept;
    d.vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    d.vertexInput.vertexBindingDescriptionCount = 1;
    d.vertexInput.pVertexBindingDescriptions = &d.binding;
    d.vertexInput.vertexAttributeDescriptionCount = numAttributes;
    d.vertexInput.pVertexAttributeDescriptions = d.attributes;

    // Only the counts are given: the viewport and scissor rectangles are dynamic, so their
    // pointers may stay null.
    d.viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    d.viewport.viewportCount = 1;
    d.viewport.scissorCount = 1;

    VkGraphicsPipelineCreateInfo &info = d.info;
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = d.stages;
    info.pVertexInputState = &d.vertexInput;
    info.pInputAssemblyState = &d.inputAssembly;
    info.pViewportState = &d.viewport;
    info.pRasterizationState = &d.rasterization;
    info.pMultisampleState = &d.multisample;
    info.pDepthStencilState = &d.depthStencil;
    info.pColorBlendState = &d.colorBlend;
    info.pDynamicState = &d.dynamic;
    // The layout is not part of PipelineCacheKey, so a pipeline found later still has the layout
    // it was created with. Draws through one manager need compatible layouts.
    info.layout = layout;
    info.renderPass = renderPass;
    info.subpass = 0;
    info.basePipelineHandle = VK_NULL_HANDLE;
    info.basePipelineIndex = 0;
    return true;
}

}  // namespace

// Gives std::map a strict order in which two keys are equivalent only if every part matches. Each
// part decides only when all earlier ones are equal; the order itself has no further meaning. A
// new field in the key must be compared here too, or draws that differ only in it would share a
// pipeline.
bool PipelineCacheKey::operator<(const PipelineCacheKey &other) const {
    // The raster key as its bytes, lowest address first.
    if (int c = memcmp(&raster, &other.raster, sizeof(raster)))
        return c < 0;
    if (useHardwareTransform != other.useHardwareTransform)
        return useHardwareTransform < other.useHardwareTransform;
    // memcmp sees each byte, padding included, so records must be filled from a zeroed state for
    // equal contents to compare equal.
    if (int c = memcmp(&vertexLayout, &other.vertexLayout, sizeof(vertexLayout)))
        return c < 0;
    return std::tie(renderPass, vertexModule, fragmentModule) <
           std::tie(other.renderPass, other.vertexModule, other.fragmentModule);
}

// A negative or too large value gets the same answer as entry 0, so callers cannot tell an unknown
// format from none.
VkFormat VulkanVertexFormat(int decodedFormat) {
    if (decodedFormat < 0 || decodedFormat >= kNumVertexFormats)
        return VK_FORMAT_UNDEFINED;
    return kVertexFormats[decodedFormat].format;
}

// Makes the same range check as VulkanVertexFormat. The result is a string constant: never null,
// and not to be freed.
const char *VulkanVertexFormatName(int decodedFormat) {
    if (decodedFormat < 0 || decodedFormat >= kNumVertexFormats)
        return "NULL";
    return kVertexFormats[decodedFormat].name;
}

// A component format of zero means the component is absent. Six optional components and the
// position make seven, which is exactly kMaxVertexAttributes. A layout with texture coordinates,
// one colour and a position yields three entries, in that order.
int BuildVertexAttributes(VkVertexInputAttributeDescription attributes[kMaxVertexAttributes],
                          const DecodedVertexLayout &layout) {
    int count = 0;
    auto add = [&](uint32_t location, uint8_t format, uint8_t offset) {
        // Each entry uses binding 0, since all components are interleaved in one vertex buffer,
        // and count moves on to the next free slot.
        attributes[count++] = {location, 0, VulkanVertexFormat(format), offset};
    };
    if (layout.weight0Format)
        add(kVulkanLocWeights0, layout.weight0Format, layout.weight0Offset);
    if (layout.weight1Format)
        add(kVulkanLocWeights1, layout.weight1Format, layout.weight1Offset);
    if (layout.uvFormat)
        add(kVulkanLocTexcoord, layout.uvFormat, layout.uvOffset);
    if (layout.color0Format)
        add(kVulkanLocColor0, layout.color0Format, layout.color0Offset);
    if (layout.color1Format)
        add(kVulkanLocColor1, layout.color1Format, layout.color1Offset);
    if (layout.normalFormat)
        add(kVulkanLocNormal, layout.normalFormat, layout.normalOffset);
    // Added without a test, so the layout must have a position format; zero would give
    // VK_FORMAT_UNDEFINED.
    add(kVulkanLocPosition, layout.posFormat, layout.posOffset);
    return count;
}

// Fills the description first and calls Vulkan only if that succeeded. The returned record has no
// destructor that frees the pipeline, so whoever holds it must destroy the handle, as Clear does
// for the map's entries.
std::unique_ptr<CachedPipeline> CreateGraphicsPipelineForKey(
    VkDevice device, VkPipelineCache pipelineCache, VkPipelineLayout layout, VkRenderPass renderPass,
    bool lastVertexProvokes, const VulkanRasterKey &key, const DecodedVertexLayout *vertexLayout,
    const VertexShaderVulkan *vs, const FragmentShaderVulkan *fs, bool useHardwareTransform,
    GraphicsPipelineDescription *description) {
    GraphicsPipelineDescription local;
    // The local record serves callers that want no description; either way d lives until the
    // creation call returns, as its internal pointers require.
    GraphicsPipelineDescription &d = description ? *description : local;
    if (!DescribeGraphicsPipeline(d, layout, renderPass, lastVertexProvokes, key, vertexLayout, vs, fs,
                                  useHardwareTransform))
        return nullptr;

    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device, pipelineCache, 1, &d.info, nullptr, &pipeline) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Failed creating graphics pipeline!");
        return nullptr;
    }
    auto cached = std::make_unique<CachedPipeline>();
    cached->pipeline = pipeline;
    cached->uniformBlocks = kPipelineUsesBaseBlock;
    // Only shaders that transform on the GPU read the light and bone blocks. With hardware
    // transform, lighting and skinning the bits are 0x1 | 0x4 | 0x2 = 0x7; without hardware
    // transform they stay 0x1. vs is not null here, because the description succeeded.
    if (useHardwareTransform && vs->usesLighting)
        cached->uniformBlocks |= kPipelineUsesLightBlock;
    if (useHardwareTransform && vs->key.Bit(VsKey::Skinning))
        cached->uniformBlocks |= kPipelineUsesBoneBlock;
    return cached;
}

// The context is kept but not owned, and its device must already exist, because the cache is
// created at once.
PipelineManagerVulkan::PipelineManagerVulkan(VulkanDeviceContext *context) : context(context) {
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    // Without a cache every creation still works, only slower.
    if (vkCreatePipelineCache(context->device, &info, nullptr, &pipelineCache) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Failed creating pipeline cache");
        // The destructor tests for the null handle, and vkCreateGraphicsPipelines accepts it as no
        // cache.
        pipelineCache = VK_NULL_HANDLE;
    }
}

PipelineManagerVulkan::~PipelineManagerVulkan() {
    // Queues the pipelines while the context can still take them. They do not need the cache
    // object after creation, so it can be destroyed right away.
    Clear();
    if (pipelineCache != VK_NULL_HANDLE)
        vkDestroyPipelineCache(context->device, pipelineCache, nullptr);
}

namespace {

// Carries its own copy of the device handle, so the deferred destruction still works after the
// manager is gone.
struct PipelineDeletion {
    VkDevice device;
    std::vector<VkPipeline> pipelines;
};

// Has the void pointer signature that DeleteLater takes. It frees its argument at the end, so it
// must run exactly once for each record.
void DestroyPipelinesNow(void *argument) {
    PipelineDeletion *deletion = static_cast<PipelineDeletion *>(argument);
    for (VkPipeline pipeline : deletion->pipelines)
        vkDestroyPipeline(deletion->device, pipeline, nullptr);
    delete deletion;
}

}  // namespace

void PipelineManagerVulkan::Clear() {
    // The open frame's commands may still bind them: they go with the frame's deletions.
    auto *deletion = new PipelineDeletion{context->device, {}};
    for (auto &entry : pipelines) {
        // Combinations that failed are stored as null and have nothing to destroy; dropping them
        // from the map lets them be tried again.
        if (entry.second && entry.second->pipeline != VK_NULL_HANDLE)
            deletion->pipelines.push_back(entry.second->pipeline);
    }
    // Frees the records, so any pointer GetPipeline returned earlier is invalid from here on.
    pipelines.clear();
    // With nothing to destroy no callback is queued, so the record is freed here; otherwise
    // DestroyPipelinesNow frees it.
    if (deletion->pipelines.empty())
        delete deletion;
    else
        context->DeleteLater(DestroyPipelinesNow, deletion);
}

CachedPipeline *PipelineManagerVulkan::GetPipeline(VkPipelineLayout layout, const VulkanRasterKey &rasterKey,
                                                   const DecodedVertexLayout *vertexLayout,
                                                   const VertexShaderVulkan *vs, const FragmentShaderVulkan *fs,
                                                   bool useHardwareTransform, VkRenderPass renderPass) {
    // Resolved before the key is built, so naming the current render pass and leaving it out find
    // the same entry.
    if (renderPass == VK_NULL_HANDLE)
        renderPass = context->currentRenderPass;
    PipelineCacheKey key;
    key.raster = rasterKey;
    key.useHardwareTransform = useHardwareTransform;
    // The layout stays zero for CPU-transformed draws, so differing layouts do not split them into
    // separate pipelines.
    if (useHardwareTransform && vertexLayout)
        key.vertexLayout = *vertexLayout;
    key.renderPass = renderPass;
    // A missing shader still gives a usable key: creation then fails, and the null result is
    // stored under it.
    key.vertexModule = vs ? vs->module : VK_NULL_HANDLE;
    key.fragmentModule = fs ? fs->module : VK_NULL_HANDLE;

    // An entry can hold null for an earlier failure, so finding one does not mean there is a
    // pipeline to bind.
    auto found = pipelines.find(key);
    if (found != pipelines.end())
        return found->second.get();

    std::unique_ptr<CachedPipeline> created =
        CreateGraphicsPipelineForKey(context->device, pipelineCache, layout, renderPass, context->provokingVertexLast,
                                     rasterKey, vertexLayout, vs, fs, useHardwareTransform);
    // Taken before the move empties created. The record is on the heap, so the pointer stays valid
    // as the map grows, until Clear.
    CachedPipeline *result = created.get();
    pipelines.emplace(key, std::move(created));
    return result;
}
