/*
 * Compiles small GLSL sources to SPIR-V and judges the result with outside tools: spirv-val
 * decides whether the words are valid, and spirv-dis gives text to search for the entry point.
 * Failing sources must give no words, and both errors and warnings must reach the log. The stage
 * mapping and the resource limits are checked directly, without compiling. glslang is set up
 * before the first test and shut down after the last, and the tools have to be runnable from the
 * shell.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ResourceLimits.h>

#include <cstddef>
#include <cstring>

#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

class ShaderCompileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    // spirv-val's verdict (empty when valid) and spirv-dis's text of the words.
    static std::string Validate(const std::vector<uint32_t> &words, std::string *disassembly) {
        // The file goes away with this object, so both tools have to run before the function
        // returns.
        test_support::TempDir dir;
        const std::string path = dir.Write(
            "shader.spv", std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4));
        // Starts as a failure, so a run that sets no status does not count as valid.
        int status = -1;
        std::string verdict =
            RunShell("spirv-val --target-env vulkan1.0 " + ShellQuote(path) + " 2>&1", &status);
        // Pass null to skip the disassembly when only the verdict matters.
        if (disassembly)
            *disassembly = RunShell("spirv-dis " + ShellQuote(path) + " 2>&1");
        // The prefix keeps a failure from looking valid when the tool printed nothing.
        return status == 0 ? "" : "spirv-val: " + verdict;
    }
};

// The sources differ in what they bind: a uniform block here, a sampler in the fragment shader, a
// storage buffer in the compute shader, and only built-in vertex data in the geometry shader.
const char *const kVertex = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color0;
layout(location = 0) out vec4 v_color0;
layout(std140, set = 0, binding = 2) uniform baseVars { mat4 u_proj; } base;
void main() {
    v_color0 = color0;
    gl_Position = base.u_proj * vec4(position, 1.0);
}
)";

const char *const kFragment = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec4 v_color0;
layout(location = 0) out vec4 fragColor0;
void main() { fragColor0 = v_color0 * texture(tex, vec2(0.5)); }
)";

const char *const kCompute = R"(#version 450
layout(local_size_x = 8) in;
layout(std430, binding = 0) buffer Data { uint values[]; } data;
void main() { data.values[gl_GlobalInvocationID.x] *= 2u; }
)";

const char *const kGeometry = R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
void main() {
    for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }
    EndPrimitive();
}
)";

TEST_F(ShaderCompileTest, EachStageMakesAValidModuleWithItsEntryPoint) {
    struct Case {
        VkShaderStageFlagBits stage;
        const char *text;
        // Text expected in the disassembly; it also names the case in failure output.
        const char *entryPoint;
    };
    const Case cases[] = {
        {VK_SHADER_STAGE_VERTEX_BIT, kVertex, "OpEntryPoint Vertex"},
        {VK_SHADER_STAGE_FRAGMENT_BIT, kFragment, "OpEntryPoint Fragment"},
        {VK_SHADER_STAGE_COMPUTE_BIT, kCompute, "OpEntryPoint GLCompute"},
        {VK_SHADER_STAGE_GEOMETRY_BIT, kGeometry, "OpEntryPoint Geometry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entryPoint);
        std::vector<uint32_t> words;
        // A successful compile must leave the caller's string alone, which an empty start value
        // could not show.
        std::string messages = "untouched";
        ASSERT_TRUE(CompileGlslToSpirv(c.stage, c.text, &words, &messages));
        EXPECT_EQ(messages, "untouched");
        // A SPIR-V header is five words, so a module with any instructions is longer.
        ASSERT_GT(words.size(), 5u);
        EXPECT_EQ(words[0], 0x07230203u);  // SPIR-V magic
        std::string disassembly;
        EXPECT_EQ(Validate(words, &disassembly), "");
        EXPECT_NE(disassembly.find(c.entryPoint), std::string::npos) << disassembly;
    }
}

TEST_F(ShaderCompileTest, StageBitsMapToGlslangStagesAndAnythingElseToVertex) {
    // For a single bit the stage number equals the bit's position: fragment is 0x10, bit 4, so 4.
    // No bit or several bits, such as vertex with fragment (0x11), fall back to 0, vertex. Plain
    // integers hold the values that are not single enumerators.
    const std::pair<uint32_t, int> cases[] = {
        {VK_SHADER_STAGE_VERTEX_BIT, 0},
        {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, 1},
        {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, 2},
        {VK_SHADER_STAGE_GEOMETRY_BIT, 3},
        {VK_SHADER_STAGE_FRAGMENT_BIT, 4},
        {VK_SHADER_STAGE_COMPUTE_BIT, 5},
        {0, 0},
        {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0},
        {VK_SHADER_STAGE_ALL_GRAPHICS, 0},
    };
    for (const auto &[bits, stage] : cases)
        EXPECT_EQ(StageToGlslLanguage(static_cast<VkShaderStageFlagBits>(bits)), stage) << bits;
}

TEST_F(ShaderCompileTest, ErrorsGiveNoWordsTheLogsAndLogLines) {
    struct Case {
        const char *name;
        VkShaderStageFlagBits stage;
        const char *text;
        const char *logLine;
        // Where the error text must turn up: inMessages in the caller's string, inLog in the
        // captured log. logLine is the heading counted once per failed compile.
        const char *inMessages;
        const char *inLog;
    };
    const Case cases[] = {
        // A parse error: the info log names the line.
        {"syntax", VK_SHADER_STAGE_FRAGMENT_BIT,
         "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0) }\n",
         "GLSL compile failed", "ERROR: 0:3", "ERROR: 0:3"},
        // Parses but has no entry point: only the link finds it, and says so in the program's
        // log, not the shader's.
        {"link", VK_SHADER_STAGE_VERTEX_BIT, "#version 450\nvoid helper() {}\n", "GLSL link failed",
         "", "Missing entry point"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case counts in its own capture: 1 after the first
        // compile, 2 after the one without a message string.
        test_support::LogCapture log;
        std::vector<uint32_t> words;
        std::string messages;
        EXPECT_FALSE(CompileGlslToSpirv(c.stage, c.text, &words, &messages));
        EXPECT_TRUE(words.empty());
        EXPECT_NE(messages.find(c.inMessages), std::string::npos) << messages;
        EXPECT_EQ(log.Count(c.logLine), 1) << messages;
        EXPECT_TRUE(log.Contains(c.inLog));
        // No message text wanted: still false, still logged.
        EXPECT_FALSE(CompileGlslToSpirv(c.stage, c.text, &words, nullptr));
        EXPECT_EQ(log.Count(c.logLine), 2);
    }
}

TEST_F(ShaderCompileTest, WarningsAreLoggedAndTheModuleIsStillMade) {
    test_support::LogCapture log;
    // With "warn", an unknown extension is only a warning; "require" would make it an error and
    // stop the compile.
    const char *text = "#version 450\n#extension GL_EXT_no_such_extension : warn\n"
                       "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    std::vector<uint32_t> words;
    std::string messages = "untouched";
    ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, text, &words, &messages));
    // Warnings go to the log alone: the caller's string is kept for failures.
    EXPECT_EQ(messages, "untouched");
    EXPECT_EQ(Validate(words, nullptr), "");
    EXPECT_EQ(log.Count("GLSL compile warnings"), 1);
    EXPECT_TRUE(log.Contains("GL_EXT_no_such_extension"));
}

TEST_F(ShaderCompileTest, ResourceLimitsAreGlslangsDefaults) {
    // glslang's own default record is the reference for every limit up to the mesh-shader ones,
    // which the backend never uses, and for the language limits.
    TBuiltInResource ours;
    // The record starts uninitialised, so each limit compared below has to be written by this
    // call.
    FillGlslangResourceLimits(&ours);
    const TBuiltInResource &reference = *GetDefaultResources();
    // Walks both records as int arrays from their first member. The offset of
    // maxMeshOutputVerticesNV divided by the size of an int is the number of fields before it, so
    // a new limit inserted there is compared too.
    const int *a = &ours.maxLights, *b = &reference.maxLights;
    const size_t count = offsetof(TBuiltInResource, maxMeshOutputVerticesNV) / sizeof(int);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(a[i], b[i]) << "field " << i;
    EXPECT_EQ(std::memcmp(&ours.limits, &reference.limits, sizeof(ours.limits)), 0);
    // Equality alone would also pass if both records had this switched off.
    EXPECT_TRUE(ours.limits.generalVariableIndexing);
}

}  // namespace
