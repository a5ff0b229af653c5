#pragma once

// GLSL text to SPIR-V words through glslang. InitGlslang must have run once in the process before
// the first compilation (the context's owner does it); compilations run one at a time.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct TBuiltInResource;

// Process-wide glslang set-up and tear-down; calls nest.
void InitGlslang();
void FinishGlslang();

// glslang's stage number: vertex 0 (also every unknown bit), tessellation control 1, tessellation
// evaluation 2, geometry 3, fragment 4, compute 5.
int StageToGlslLanguage(VkShaderStageFlagBits stage);

void FillGlslangResourceLimits(TBuiltInResource *resources);

// False on a parse or link error: the shader's info and debug logs are logged and, when messages
// is given, stored there (info log first); spirv is left untouched. Warnings are logged and the
// words are still made; messages is then left untouched.
bool CompileGlslToSpirv(VkShaderStageFlagBits stage, const char *text, std::vector<uint32_t> *spirv,
                        std::string *messages);
