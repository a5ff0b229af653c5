/*
 * Compiles one GLSL stage at a time to SPIR-V with glslang: the text is parsed against a fixed
 * table of limits, linked as a program of a single shader, and translated into words. A failed
 * parse or link goes through ReportFailure, which logs the reason and copies the shader's logs out
 * for the caller. The library's process-wide state is guarded by a nesting count, so InitGlslang
 * has to come before the first compilation and each call needs its own FinishGlslang.
 */
#include "GPU/Vulkan/ShaderCompilerVulkan.h"

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "common/Log.h"

namespace {

// Number of InitGlslang calls not yet matched by FinishGlslang. It is a plain int, so those two
// functions must not run at the same time on different threads.
int initCount = 0;

// SPIR-V generation rules together with Vulkan's rules for GLSL.
const EShMessages kMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// The message text holds the shader's logs only; a link error's reason is in the program's log,
// which goes to the log line.
void ReportFailure(const char *step, glslang::TShader &shader, const char *programLog,
                   std::string *messages) {
    // Both logs belong to the shader object, so they are copied into the caller's string here,
    // before the shader is destroyed.
    const char *info = shader.getInfoLog();
    const char *debug = shader.getInfoDebugLog();
    ERROR_LOG(G3D, "GLSL %s failed: %s%s", step, info, programLog);
    ERROR_LOG(G3D, "GLSL %s debug log: %s", step, debug);
    if (messages)
        *messages = std::string(info) + debug;
}

}  // namespace

// Only the step from 0 to 1 initializes the library. After two calls, one FinishGlslang lowers the
// count to 1 and glslang stays usable; the second one shuts it down.
void InitGlslang() {
    if (initCount++ == 0)
        glslang::InitializeProcess();
}

void FinishGlslang() {
    // The first test keeps an unmatched call from taking the count below zero, which would make
    // the next InitGlslang skip the initialization.
    if (initCount > 0 && --initCount == 0)
        glslang::FinalizeProcess();
}

int StageToGlslLanguage(VkShaderStageFlagBits stage) {
    switch (stage) {
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT: return EShLangTessControl;
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT: return EShLangTessEvaluation;
    case VK_SHADER_STAGE_GEOMETRY_BIT: return EShLangGeometry;
    case VK_SHADER_STAGE_FRAGMENT_BIT: return EShLangFragment;
    case VK_SHADER_STAGE_COMPUTE_BIT: return EShLangCompute;
    default: return EShLangVertex;
    }
}

// These are constants, not values queried from the device: glslang checks the text against them
// and derives the gl_Max... built-ins from them, so passing here does not prove that a device
// supports as much. The struct is cleared first, so a limit that is not listed is 0 or false.
void FillGlslangResourceLimits(TBuiltInResource *r) {
    *r = TBuiltInResource{};
    r->maxLights = 32;
    r->maxClipPlanes = 6;
    r->maxTextureUnits = 32;
    r->maxTextureCoords = 32;
    r->maxVertexAttribs = 64;
    r->maxVertexUniformComponents = 4096;
    r->maxVaryingFloats = 64;
    r->maxVertexTextureImageUnits = 32;
    r->maxCombinedTextureImageUnits = 80;
    r->maxTextureImageUnits = 32;
    r->maxFragmentUniformComponents = 4096;
    r->maxDrawBuffers = 32;
    r->maxVertexUniformVectors = 128;
    r->maxVaryingVectors = 8;
    r->maxFragmentUniformVectors = 16;
    r->maxVertexOutputVectors = 16;
    r->maxFragmentInputVectors = 15;
    r->minProgramTexelOffset = -8;
    r->maxProgramTexelOffset = 7;
    r->maxClipDistances = 8;
    r->maxComputeWorkGroupCountX = 65535;
    r->maxComputeWorkGroupCountY = 65535;
    r->maxComputeWorkGroupCountZ = 65535;
    r->maxComputeWorkGroupSizeX = 1024;
    r->maxComputeWorkGroupSizeY = 1024;
    r->maxComputeWorkGroupSizeZ = 64;
    r->maxComputeUniformComponents = 1024;
    r->maxComputeTextureImageUnits = 16;
    r->maxComputeImageUniforms = 8;
    r->maxComputeAtomicCounters = 8;
    r->maxComputeAtomicCounterBuffers = 1;
    r->maxVaryingComponents = 60;
    r->maxVertexOutputComponents = 64;
    r->maxGeometryInputComponents = 64;
    r->maxGeometryOutputComponents = 128;
    r->maxFragmentInputComponents = 128;
    r->maxImageUnits = 8;
    r->maxCombinedImageUnitsAndFragmentOutputs = 8;
    r->maxCombinedShaderOutputResources = 8;
    // The zeros from here on grant no image uniforms to the vertex, tessellation and geometry
    // stages; fragment and compute shaders get 8 each.
    r->maxImageSamples = 0;
    r->maxVertexImageUniforms = 0;
    r->maxTessControlImageUniforms = 0;
    r->maxTessEvaluationImageUniforms = 0;
    r->maxGeometryImageUniforms = 0;
    r->maxFragmentImageUniforms = 8;
    r->maxCombinedImageUniforms = 8;
    r->maxGeometryTextureImageUnits = 16;
    r->maxGeometryOutputVertices = 256;
    r->maxGeometryTotalOutputComponents = 1024;
    r->maxGeometryUniformComponents = 1024;
    r->maxGeometryVaryingComponents = 64;
    r->maxTessControlInputComponents = 128;
    r->maxTessControlOutputComponents = 128;
    r->maxTessControlTextureImageUnits = 16;
    r->maxTessControlUniformComponents = 1024;
    r->maxTessControlTotalOutputComponents = 4096;
    r->maxTessEvaluationInputComponents = 128;
    r->maxTessEvaluationOutputComponents = 128;
    r->maxTessEvaluationTextureImageUnits = 16;
    r->maxTessEvaluationUniformComponents = 1024;
    r->maxTessPatchComponents = 120;
    r->maxPatchVertices = 32;
    r->maxTessGenLevel = 64;
    r->maxViewports = 16;
    r->maxVertexAtomicCounters = 0;
    r->maxTessControlAtomicCounters = 0;
    r->maxTessEvaluationAtomicCounters = 0;
    r->maxGeometryAtomicCounters = 0;
    r->maxFragmentAtomicCounters = 8;
    r->maxCombinedAtomicCounters = 8;
    r->maxAtomicCounterBindings = 1;
    r->maxVertexAtomicCounterBuffers = 0;
    r->maxTessControlAtomicCounterBuffers = 0;
    r->maxTessEvaluationAtomicCounterBuffers = 0;
    r->maxGeometryAtomicCounterBuffers = 0;
    r->maxFragmentAtomicCounterBuffers = 1;
    r->maxCombinedAtomicCounterBuffers = 1;
    r->maxAtomicCounterBufferSize = 16384;
    r->maxTransformFeedbackBuffers = 4;
    r->maxTransformFeedbackInterleavedComponents = 64;
    r->maxCullDistances = 8;
    r->maxCombinedClipAndCullDistances = 8;
    r->maxSamples = 4;
    // True means that the construct is allowed. With false, glslang may reject loops or variable
    // indexing that a minimal GLSL implementation need not support.
    r->limits.nonInductiveForLoops = true;
    r->limits.whileLoops = true;
    r->limits.doWhileLoops = true;
    r->limits.generalUniformIndexing = true;
    r->limits.generalAttributeMatrixVectorIndexing = true;
    r->limits.generalVaryingIndexing = true;
    r->limits.generalSamplerIndexing = true;
    r->limits.generalVariableIndexing = true;
    r->limits.generalConstantMatrixVectorIndexing = true;
}

bool CompileGlslToSpirv(VkShaderStageFlagBits stage, const char *text, std::vector<uint32_t> *spirv,
                        std::string *messages) {
    const EShLanguage language = static_cast<EShLanguage>(StageToGlslLanguage(stage));
    glslang::TProgram program;
    glslang::TShader shader(language);
    TBuiltInResource resources;
    FillGlslangResourceLimits(&resources);
    // glslang keeps the pointer rather than copying the text, so the text must stay alive through
    // the parse. No lengths are given, so it must also end with a null character.
    shader.setStrings(&text, 1);
    // 100 is the GLSL version assumed when the text has no #version line; a version stated in the
    // text takes precedence.
    if (!shader.parse(&resources, 100, false, kMessages)) {
        ReportFailure("compile", shader, "", messages);
        return false;
    }
    program.addShader(&shader);
    if (!program.link(kMessages)) {
        ReportFailure("link", shader, program.getInfoLog(), messages);
        return false;
    }
    // The info log can hold text even after a successful parse and link, so it is logged as a
    // warning and does not change the result.
    const char *warnings = shader.getInfoLog();
    if (warnings && *warnings)
        WARN_LOG(G3D, "GLSL compile warnings: %s", warnings);
    // The words are collected locally and reach the caller's vector only here, after both steps
    // that can fail; assign replaces whatever that vector held.
    std::vector<unsigned int> words;
    glslang::GlslangToSpv(*program.getIntermediate(language), words);
    spirv->assign(words.begin(), words.end());
    return true;
}
