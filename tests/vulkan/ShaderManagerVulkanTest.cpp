/*
 * Turns GE register states into shader modules and uniform blocks on a real Vulkan device and
 * checks what comes out. A test writes the global GE registers, SelectShaders picks or compiles a
 * vertex and fragment pair from them, and the generated text is compiled again for spirv-val.
 * Uniform blocks go from the registers through the manager into a stream buffer, and a GPU copy
 * brings them back for comparison. The GE state is shared by all tests, so the fixture resets it
 * on both sides of each one. Glslang has to be running before the first shader is made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"
#include "tests/vulkan/VulkanTestContext.h"

using namespace gpu_test;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

// Vertex type fields.
constexpr uint32_t kTexFloat = 3;
// Each constant is a field value shifted to its place, so they combine with a bitwise or:
// kPosFloat | kColor8888 is 0x180 | 0x1C = 0x19C.
constexpr uint32_t kColor8888 = 7 << 2;
constexpr uint32_t kNormalFloat = 3 << 5;
constexpr uint32_t kPosFloat = 3 << 7;
constexpr uint32_t kWeightFloat = 3 << 9;
constexpr uint32_t kFourBones = 3 << 14;
constexpr uint32_t kThrough = 1 << 23;

// The observer has no context argument, so what it receives goes into a global. A test that uses
// it clears it first.
std::vector<std::string> g_reports;
// The text is copied into a string, so it can be read after the call that reported it has
// returned.
void RecordReport(const char *, const char *text) {
    g_reports.push_back(text);
}

// SetUp here does not stop on a missing device, so each test body starts with SKIP_WITHOUT_DEVICE.
class ShaderManagerVulkanTest : public VulkanTestContext {
protected:
    // Glslang keeps process-wide state, so it is started once before the first test and ended
    // after the last, not around each test.
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    void SetUp() override {
        ResetGeState();
        VulkanTestContext::SetUp();
    }
    void TearDown() override {
        ResetGeState();
        VulkanTestContext::TearDown();
    }

    // Ends the open frame and waits for the GPU, which also runs the frame's deletions.
    void Settle() {
        context.SubmitFrame();
        context.WaitIdle();
    }
    // The queue is picked by currentFrame, so two counts can be compared only if no frame was
    // submitted between them.
    VulkanDeletionQueue &Deletions() { return context.frames[context.currentFrame].deletions; }

    // spirv-val's verdict on the words the text compiles to; empty when valid.
    static std::string Validate(VkShaderStageFlagBits stage, const std::string &source) {
        // The text is compiled here a second time, because the words behind a finished module
        // cannot be read back from Vulkan. The prefix of the result tells a compile error from a
        // spirv-val one.
        std::vector<uint32_t> words;
        std::string messages;
        if (!CompileGlslToSpirv(stage, source.c_str(), &words, &messages))
            return "compile: " + messages;
        test_support::TempDir dir;
        // A SPIR-V word is four bytes. The length is given explicitly because the binary contains
        // zero bytes, which would end a C string early.
        const std::string path = dir.Write(
            "shader.spv", std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4));
        // Starts as a failure, so a command that never reports a status does not pass for valid.
        int status = -1;
        // The error stream is joined to the output so that the validator's complaint ends up in
        // the returned text.
        std::string verdict = RunShell("spirv-val --target-env vulkan1.0 " + ShellQuote(path) + " 2>&1", &status);
        return status == 0 ? "" : "spirv-val: " + verdict;
    }

    // Copies a range of a buffer into host memory on the GPU, so it sees what a shader would see.
    // The source buffer needs transfer source usage. Each call submits the open frame and waits
    // for it.
    std::vector<uint8_t> ReadBack(VkBuffer buffer, size_t offset, size_t count) {
        HostBuffer dst = MakeHostBuffer(count, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        VkCommandBuffer cmd = BeginSetupCommandBuffer(&context);
        VkBufferCopy region{offset, 0, count};
        vkCmdCopyBuffer(cmd, buffer, dst.buffer, 1, &region);
        // Until here the copy is only recorded. Reading dst.data before the wait would give
        // whatever the buffer held before.
        Settle();
        std::vector<uint8_t> out(count);
        std::memcpy(out.data(), dst.data, count);
        return out;
    }

    // Returns the first memory type that is both host visible and host coherent, or ~0u when there
    // is none. Without coherence, CPU writes would need an explicit flush before the GPU sees
    // them.
    uint32_t HostCoherentType() const {
        const VkPhysicalDeviceMemoryProperties &p = context.memoryProperties;
        const VkMemoryPropertyFlags flags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
            // Compared with the whole mask, since a nonzero test would accept a type that has only
            // one of the two properties.
            if ((p.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        }
        return ~0u;
    }
};

// A macro because the return has to leave the test body, which a helper function could not do. The
// do-while makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_DEVICE()                  \
    do {                                       \
        if (IsSkipped() || HasFatalFailure())  \
            return;                            \
    } while (0)

TEST_F(ShaderManagerVulkanTest, TheSameStateCompilesOnceAndAChangedStateOnlyTheShaderItChanges) {
    SKIP_WITHOUT_DEVICE();
    ShaderManagerVulkan manager(&context, 16);
    VertexShaderVulkan *vs1 = nullptr, *vs2 = nullptr;
    FragmentShaderVulkan *fs1 = nullptr, *fs2 = nullptr;
    // The arguments are the primitive, the vertex type, the two results and whether hardware
    // transform is wanted.
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs1, &fs1, true);
    ASSERT_TRUE(vs1 && fs1);
    EXPECT_NE(vs1->module, VK_NULL_HANDLE);
    EXPECT_NE(fs1->module, VK_NULL_HANDLE);
    EXPECT_TRUE(vs1->useHardwareTransform);

    // The short cut, then the caches (the last shaders forgotten, as after a clear of them).
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs2, &fs2, true);
    EXPECT_EQ(vs2, vs1);
    EXPECT_EQ(fs2, fs1);
    // With one of the remembered shaders gone the short cut cannot answer, so the pair has to come
    // from the caches. Equal pointers and counts of one show that nothing was compiled again.
    manager.lastVertexShader = nullptr;
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs2, &fs2, true);
    EXPECT_EQ(vs2, vs1);
    EXPECT_EQ(fs2, fs1);
    EXPECT_EQ(manager.NumVertexShaders(), 1u);
    EXPECT_EQ(manager.NumFragmentShaders(), 1u);

    // Another vertex type: a new vertex shader, the same fragment shader.
    manager.SelectShaders(0, kPosFloat | kTexFloat, &vs2, &fs2, true);
    EXPECT_NE(vs2, vs1);
    EXPECT_EQ(fs2, fs1);
    // Alpha test on, back to the first vertex type: a new fragment shader, the first vertex shader.
    SetReg(0x22, 1);
    SetReg(0xDB, 0x00FF04);
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs2, &fs2, true);
    EXPECT_EQ(vs2, vs1);
    EXPECT_NE(fs2, fs1);
    // Of the five selections, one compiled both shaders, one only a vertex shader and one only a
    // fragment shader, which makes two of each.
    EXPECT_EQ(manager.NumVertexShaders(), 2u);
    EXPECT_EQ(manager.NumFragmentShaders(), 2u);
}

// The rows cover through mode, lighting, skinning, fog, alpha test, software transform and clear
// mode. Each is selected through one manager, and the collected caches are validated at the end.
TEST_F(ShaderManagerVulkanTest, EveryModuleMadeForARangeOfStatesIsValidSpirv) {
    SKIP_WITHOUT_DEVICE();
    struct Case {
        const char *name;
        uint32_t vertexType;
        bool hardwareTransform;
        std::vector<std::pair<int, uint32_t>> registers;
        bool usesLighting;
    };
    const Case cases[] = {
        {"plain", kPosFloat, true, {}, false},
        {"through-textured", kPosFloat | kColor8888 | kTexFloat | kThrough, true, {{0x1E, 1}}, false},
        {"lit", kPosFloat | kNormalFloat, true, {{0x17, 1}, {0x18, 1}, {0x19, 1}}, true},
        {"skinned-fog", kPosFloat | kWeightFloat | kFourBones | kTexFloat, true, {{0x1F, 1}, {0x1E, 1}}, false},
        {"software", kPosFloat | kColor8888 | kTexFloat, false, {{0x1E, 1}, {0x22, 1}, {0xDB, 0x00FF04}}, false},
        {"clear", kPosFloat | kColor8888 | kThrough, false, {{0xD3, 0x301}}, false},
    };
    ShaderManagerVulkan manager(&context, 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's registers. Otherwise the lighting of one row would still be on
        // in the next.
        ResetGeState();
        for (const auto &[command, data] : c.registers)
            SetReg(command, data);
        VertexShaderVulkan *vs = nullptr;
        FragmentShaderVulkan *fs = nullptr;
        manager.SelectShaders(0, c.vertexType, &vs, &fs, c.hardwareTransform);
        ASSERT_TRUE(vs && fs);
        EXPECT_FALSE(vs->failed);
        EXPECT_FALSE(fs->failed);
        EXPECT_NE(vs->module, VK_NULL_HANDLE);
        EXPECT_NE(fs->module, VK_NULL_HANDLE);
        EXPECT_EQ(vs->usesLighting, c.usesLighting);
        EXPECT_EQ(vs->useHardwareTransform, c.hardwareTransform);
    }
    // Every row yields its own vertex shader. A new row has to differ from the others in its
    // vertex key too, or this count fails. Fragment shaders may be shared between rows, so they
    // are not counted.
    EXPECT_EQ(manager.NumVertexShaders(), std::size(cases));
    // Going through the cache instead of the rows validates each shader once, even if several rows
    // used it.
    for (const auto &[key, shader] : manager.vertexCache)
        EXPECT_EQ(Validate(VK_SHADER_STAGE_VERTEX_BIT, shader->source), "") << shader->source;
    for (const auto &[key, shader] : manager.fragmentCache)
        EXPECT_EQ(Validate(VK_SHADER_STAGE_FRAGMENT_BIT, shader->source), "") << shader->source;
}

TEST_F(ShaderManagerVulkanTest, AFailingTextMakesNoModuleAndIsLoggedAndReportedOnce) {
    SKIP_WITHOUT_DEVICE();
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Reports left by an earlier test would upset the count of one below.
    g_reports.clear();
    CompatReport::SetMessageObserver(RecordReport);
    const char *bad = "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0) }\n";

    ShaderManagerVulkan manager(&context, 16);
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    // A normal selection first, only to learn which key the current state produces.
    manager.SelectShaders(0, kPosFloat, &vs, &fs, true);
    ASSERT_TRUE(fs);
    // The state's fragment shader replaced by one made from a text that does not compile.
    const FragmentShaderKey key = fs->key;
    manager.fragmentCache[key] = std::make_unique<FragmentShaderVulkan>(&context, key, bad, true);
    // The remembered pointer still refers to the destroyed shader. Clearing it sends the next
    // selection to the cache, where the failing one is found.
    manager.lastFragmentShader = nullptr;
    // The failed shader stays in the cache and is handed out again on each draw. Dropping it would
    // compile the text on every draw and repeat the log line and the report three times.
    for (int draw = 0; draw < 3; ++draw) {
        manager.SelectShaders(0, kPosFloat, &vs, &fs, true);
        ASSERT_TRUE(fs);
        EXPECT_TRUE(fs->failed);
        EXPECT_EQ(fs->module, VK_NULL_HANDLE);
        EXPECT_EQ(fs->source, bad);
    }
    CompatReport::SetMessageObserver(nullptr);
    EXPECT_EQ(log.Count("Error in shader compilation!"), 1);
    EXPECT_EQ(log.Count("Warnings in shader compilation!"), 0);
    EXPECT_EQ(log.Count("ERROR: 0:3"), 2);  // the compiler's own line and ours
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NE(g_reports[0].find("Vulkan error in shader compilation: info: "), std::string::npos);
    EXPECT_NE(g_reports[0].find("/ code: #version 450"), std::string::npos);

    // A text with only warnings still makes its module.
    const char *warns = "#version 450\n#extension GL_EXT_no_such_extension : warn\n"
                        "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    // Built directly and not through the manager. The warn behaviour makes an unknown extension a
    // warning, where require would make it an error.
    FragmentShaderVulkan warned(&context, key, warns, true);
    EXPECT_FALSE(warned.failed);
    EXPECT_NE(warned.module, VK_NULL_HANDLE);
    EXPECT_TRUE(log.Contains("GL_EXT_no_such_extension"));
    EXPECT_EQ(log.Count("Error in shader compilation!"), 1);
    // A text the writer refused (null): failed, nothing compiled.
    VertexShaderVulkan refused(&context, VertexShaderKey{}, nullptr, true, false);
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.module, VK_NULL_HANDLE);
}

TEST_F(ShaderManagerVulkanTest, PushedBlocksReadBackAsTheBlocksForTheGeState) {
    SKIP_WITHOUT_DEVICE();
    const uint32_t hostCoherent = HostCoherentType();
    ASSERT_NE(hostCoherent, ~0u);
    // A GE state touching each block.
    SetReg(0xCF, 0x204080);                // fog colour
    SetReg(0xCA, 0x112233);                // texture environment colour
    SetReg(0xD9, 0x0A0B0C);                // colour test reference
    SetReg(0xCD, Float24(100.0f));         // fog end
    SetReg(0xCE, Float24(0.5f));           // fog slope
    // 0xAB is 171, which must come out as 171/255 in the base block's stencil replace value.
    SetReg(0xDC, 0x00AB00);                // stencil reference
    SetReg(0x5C, 0x806040);                // ambient
    SetReg(0x5D, 0x7F);
    SetReg(0x5F, 0x000);                   // light 0 directional
    SetReg(0x63, Float24(3.0f));
    SetReg(0x65, Float24(4.0f));
    SetReg(0x91, 0x00FF00);                // light 0 specular
    // A matrix is twelve floats, so 3 * 12 is the start of the fourth bone. Its element 1 is -1,
    // which is looked for below as m[3][1].
    for (int i = 0; i < 12; i++) {
        geRegisters.worldMatrix[i] = float(i + 1);
        geRegisters.boneMatrix[3 * 12 + i] = float(-i);
    }
    for (int i = 0; i < 16; i++)
        geRegisters.projMatrix[i] = float(i) * 0.25f;

    // Larger than the default of the other tests, so that the padding between blocks shows clearly
    // in the offsets.
    const uint32_t alignment = 256;
    ShaderManagerVulkan manager(&context, alignment);
    // Sentinel bytes so that a block the update skips would show.
    std::memset(&manager.baseBlock, 0xA5, sizeof(manager.baseBlock));
    std::memset(&manager.lightBlock, 0xA5, sizeof(manager.lightBlock));
    std::memset(&manager.boneBlock, 0xA5, sizeof(manager.boneBlock));
    BaseUniformBlock base;
    LightUniformBlock light;
    BoneUniformBlock bone;
    // The expected blocks start from the same fill, copied bytewise so that padding matches too.
    // The memcmp below would otherwise fail on bytes that no update writes.
    std::memcpy(&base, &manager.baseBlock, sizeof(base));
    std::memcpy(&light, &manager.lightBlock, sizeof(light));
    std::memcpy(&bone, &manager.boneBlock, sizeof(bone));

    // A new manager has nothing pending. UpdateUniforms returns the groups it handled, so it
    // returns 0 here.
    EXPECT_EQ(manager.UpdateUniforms(), 0u);
    const UniformDirtyBits bits = 0xFFFFFFFFu;
    // Pending bits add up: the fog colour bit is already part of the full mask, and the update
    // still reports exactly that mask.
    manager.DirtyUniform(DirtyFogColor);
    manager.DirtyUniform(bits);
    EXPECT_EQ(manager.UpdateUniforms(), bits);
    EXPECT_EQ(manager.pendingDirty, 0u);
    // The expected contents come from the shared block writers, run on the same GE state. This
    // checks that the manager passes its bits to all three of them.
    UpdateBaseUniformBlock(base, bits);
    UpdateLightUniformBlock(light, bits);
    UpdateBoneUniformBlock(bone, bits);
    // These are asserts because the copies stand for the manager's blocks in the readback.
    ASSERT_EQ(std::memcmp(&base, &manager.baseBlock, sizeof(base)), 0);
    ASSERT_EQ(std::memcmp(&light, &manager.lightBlock, sizeof(light)), 0);
    ASSERT_EQ(std::memcmp(&bone, &manager.boneBlock, sizeof(bone)), 0);
    EXPECT_FLOAT_EQ(manager.baseBlock.fogcoef_stencilreplace[2], 171.0f / 255.0f);  // as the shaders expect
    EXPECT_EQ(manager.boneBlock.m[3][1], -1.0f);

    VulkanStreamBuffer push(context.device, 4096, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    // One byte at offset 0 leaves the write position at 1, which is not a multiple of 256.
    uint8_t odd = 1;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(push.PushData(&odd, 1, &buffer), 0u);  // so the first block must be aligned up
    struct Pushed {
        const char *name;
        size_t offset;
        VkBuffer buffer;
        const void *block;
        size_t size;
    } pushed[3] = {{"base", 0, VK_NULL_HANDLE, &base, sizeof(base)},
                   {"light", 0, VK_NULL_HANDLE, &light, sizeof(light)},
                   {"bone", 0, VK_NULL_HANDLE, &bone, sizeof(bone)}};
    // The order matters, as the offsets checked below depend on which block was pushed before.
    pushed[0].offset = manager.PushBaseUniforms(&push, &pushed[0].buffer);
    pushed[1].offset = manager.PushLightUniforms(&push, &pushed[1].buffer);
    pushed[2].offset = manager.PushBoneUniforms(&push, &pushed[2].buffer);
    push.EndFrame();
    // Each push starts at the next multiple of 256. The base block takes two steps, 256 to 768,
    // and the light block three, 768 to 1536. If a block grows over a step, the offsets after it
    // move and these numbers have to follow.
    EXPECT_EQ(pushed[0].offset, 256u);
    EXPECT_EQ(pushed[1].offset, 768u);
    EXPECT_EQ(pushed[2].offset, 1536u);
    for (const Pushed &p : pushed) {
        SCOPED_TRACE(p.name);
        // All three must be in the current buffer. A push that had moved to a new buffer would
        // make its offset meaningless in the other one.
        ASSERT_EQ(p.buffer, push.CurrentBuffer());
        std::vector<uint8_t> expected(p.size);
        std::memcpy(expected.data(), p.block, p.size);
        EXPECT_EQ(ReadBack(p.buffer, p.offset, p.size), expected);
    }
}

TEST_F(ShaderManagerVulkanTest, ClearingHandsEveryModuleToTheDeletionQueue) {
    SKIP_WITHOUT_DEVICE();
    ShaderManagerVulkan manager(&context, 16);
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    manager.SelectShaders(0, kPosFloat, &vs, &fs, true);
    // This register and the software transform together give a second shader of each kind, so
    // there are four modules to hand over.
    SetReg(0x1F, 1);
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs, &fs, false);
    ASSERT_EQ(manager.NumVertexShaders(), 2u);
    ASSERT_EQ(manager.NumFragmentShaders(), 2u);
    // Other work may have queued deletions in this frame already, so only the increase is checked.
    const size_t before = Deletions().callbacks.size();
    // A submitted frame may still be using a module, so clearing queues the destruction for after
    // the frame and does not do it at once.
    manager.ClearShaders();
    EXPECT_EQ(manager.NumVertexShaders(), 0u);
    EXPECT_EQ(manager.NumFragmentShaders(), 0u);
    EXPECT_EQ(Deletions().callbacks.size(), before + 4);
    // The same state again compiles afresh rather than handing out a destroyed shader.
    manager.SelectShaders(0, kPosFloat | kColor8888, &vs, &fs, false);
    ASSERT_TRUE(vs && fs);
    EXPECT_NE(vs->module, VK_NULL_HANDLE);
    EXPECT_EQ(manager.NumVertexShaders(), 1u);
    // Runs the four queued deletions while the manager and its new shaders are still alive.
    Settle();
    // The manager's destruction clears too; the fixture's context teardown reports any module
    // left behind.
}

}  // namespace
