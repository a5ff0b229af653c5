/*
 * Checks the Vulkan shader writers in three ways: by compiling their texts to SPIR-V and
 * validating the modules, by reading the modules' reflection and comparing it with the C++ uniform
 * records and attribute locations, and by matching the texts against expected pieces or whole
 * sources. Keys are built from the vs and fs bit helpers, turned into text by VertexText and
 * FragmentText, and then either searched directly or passed through CompileAll and Reflect. The
 * writers also read global feature flags, quirks and configuration, so each test sets those before
 * it generates a text. The compiling tests need glslangValidator and spirv-val, and the reflecting
 * ones spirv-cross as well.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "GPU/Vulkan/FragmentShaderGeneratorVulkan.h"
#include "GPU/Vulkan/VertexShaderGeneratorVulkan.h"
#include "tests/gles/ShaderGeneratorTestKeys.h"
#include "tests/support/TestSupport.h"

using namespace shader_keys;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

// A writer failure is recorded with the key in hex but does not stop the test, so the caller still
// receives whatever text is in the buffer. The lighting flag is handed on only when the caller
// asks for it.
std::string VertexText(uint64_t bits, bool *usesLighting = nullptr) {
    std::vector<char> buffer(kVulkanShaderTextCapacity);
    bool lighting = false;
    EXPECT_TRUE(VertexShaderWriterVulkan(MakeKey<VertexShaderKey>(bits), buffer.data(), buffer.size(), &lighting))
        << std::hex << bits;
    if (usesLighting)
        *usesLighting = lighting;
    // The conversion stops at the first null character, so the unused rest of the buffer is not
    // part of the result.
    return buffer.data();
}

std::string FragmentText(uint64_t bits) {
    std::vector<char> buffer(kVulkanShaderTextCapacity);
    EXPECT_TRUE(FragmentShaderWriterVulkan(MakeKey<FragmentShaderKey>(bits), buffer.data(), buffer.size()))
        << std::hex << bits;
    return buffer.data();
}

// A plain substring search: spacing and line breaks inside a piece must match exactly, and a piece
// can match in the middle of a line.
bool Has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// Keys beyond the shared table for what this backend does on its own.
std::vector<NamedKey> VulkanVertexKeys() {
    using namespace vs;
    std::vector<NamedKey> keys = VertexKeys();
    keys.push_back({"hw-env-unlit", Hw | Tex | Normal | UvGen(2) | EnvLights(0, 1) | TexcoordFmt(3)});
    // Uses all four lights, each with a different set of Light arguments, together with eight
    // bones, so that one text holds the longest skinning sum and the terms of every light.
    keys.push_back({"hw-all-lights-full", Hw | Normal | Color | Tex | Texcoord | Lighting | MatUpdate(3) |
                                              Light(0, 0, 2) | Light(1, 2, 3) | Light(2, 1, 0) | Light(3, 0, 1) |
                                              Bones(8) | WeightFmt(2) | Fog | TexcoordFmt(3) | SepSpec | Flat});
    keys.push_back({"sw-flat-lmode-fog-proj", Tex | TexProj | Fog | SepSpec | Color | Flat});
    return keys;
}

std::vector<NamedKey> VulkanFragmentKeys() {
    using namespace fs;
    std::vector<NamedKey> keys = FragmentKeys();
    // Adds six keys, copy-fixed10 to copy-fixed15, with the same code as source and destination
    // factor. FragmentBranches shows how the codes are read: 10 selects the fixed colours, while
    // 12 gives one and 13 gives zero.
    for (int src = 10; src < 16; ++src)
        keys.push_back({"copy-fixed" + std::to_string(src), Blend(6, 0, src, src) | TexFunc(2)});
    // Turns on as many stages as one key can carry, to catch declarations or variables that clash
    // only in combination.
    keys.push_back({"everything", TexFunc(2) | TexAlpha | SepSpec | Fog | Doubling | AlphaTest(7, false) |
                                      ColorTest(3, false) | fs::StencilToAlpha(2, 0) | LogicOp(2) | TexClamp | ClampS |
                                      TexOffset | TexProj | Blend(6, 1, 10, 10) | Flat});
    return keys;
}

// What the writers read besides the key, restored after each test.
class VulkanShaderGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A known starting point: no optional features, no driver quirks, no prescaling. Tests
        // that need something else set it themselves after this.
        geDerived.featureFlags = 0;
        gpuFeatures.quirks = 0;
        g_Config.bPrescaleUVCoords = false;
    }

private:
    // As a member it is constructed before SetUp runs and destroyed after the test body, so it
    // encloses the changes that both make to the globals.
    DeviceScope saved_;
};

// Compiles every text to SPIR-V with glslang's Vulkan front end and checks each module with
// spirv-val. Any compiler message counts: the shader manager makes no module from a text that
// has one. Returns the module paths by text name (each name ends in .vert or .frag).
std::map<std::string, std::string> CompileAll(const test_support::TempDir &dir,
                                              const std::vector<std::pair<std::string, std::string>> &texts) {
    std::map<std::string, std::string> modules;
    if (test_support::ShellStatus("command -v glslangValidator >/dev/null && command -v spirv-val >/dev/null") != 0) {
        // A missing tool fails the test instead of skipping it. The map comes back empty, so
        // callers must check for failures before they call at() on it.
        ADD_FAILURE() << "glslangValidator or spirv-val is missing (packages glslang-tools, spirv-tools)";
        return modules;
    }
    // Four shells side by side; each prints the names of its texts that fail.
    std::string scripts[4];
    size_t index = 0;
    for (const auto &[name, text] : texts) {
        // The last four characters are the stage name glslangValidator expects, vert or frag:
        // "blocks.vert" gives "vert". The same ending keeps a vertex and a fragment text with one
        // key name in separate files.
        const std::string stage = name.substr(name.size() - 4);
        const std::string path = dir.Write(name, text), spv = path + ".spv", log = path + ".log";
        // The path is entered before the compiler has run, so an entry in the map does not prove
        // that the module exists. Only the absence of test failures does.
        modules[name] = spv;
        // The name is echoed when the compiler fails, when the validator fails, or when the log
        // contains "warning" in any letter case. Both tools write to the log, so the script's own
        // output holds nothing but failing names. Texts are dealt out in turn: indexes 0, 4 and 8
        // go to the first script, 1, 5 and 9 to the second.
        scripts[index++ % 4] += "{ glslangValidator -V -S " + stage + " -o " + ShellQuote(spv) + " " +
                                ShellQuote(path) + " && spirv-val --target-env vulkan1.0 " + ShellQuote(spv) +
                                "; } >" + ShellQuote(log) + " 2>&1 && ! grep -qi 'warning' " + ShellQuote(log) +
                                " || echo " + ShellQuote(name) + "\n";
    }
    std::string command;
    // Each script runs in the background, and the closing wait holds the outer shell until the
    // four are done. Failing names can therefore arrive in a different order from the texts.
    for (int i = 0; i < 4; ++i)
        command += "sh " + ShellQuote(dir.Write("run" + std::to_string(i) + ".sh", scripts[i])) + " & ";
    const std::string failed = RunShell(command + "wait");
    if (failed.empty())
        return modules;
    // Logs and sources are long, so they are printed for at most three failing texts. The complete
    // list of names follows after the loop.
    int shown = 0;
    size_t start = 0;
    while (start < failed.size() && shown < 3) {
        const size_t end = failed.find('\n', start);
        const std::string name = failed.substr(start, end - start);
        start = end + 1;
        for (const auto &entry : texts)
            if (entry.first == name)
                ADD_FAILURE() << name << "\n" << test_support::ReadFile(dir / (name + ".log")) << "\n" << entry.second;
        ++shown;
    }
    ADD_FAILURE() << "texts that do not make a valid module:\n" << failed;
    return modules;
}

std::string Reflect(const std::string &spv) {
    int status = -1;
    // Error output is merged into the result so that a failed run shows the tool's own message in
    // the expectation below.
    const std::string json = RunShell("spirv-cross " + ShellQuote(spv) + " --reflect 2>&1", &status);
    EXPECT_EQ(status, 0) << json;
    return json;
}

// One block member as the reflection reports it. The defaulted comparison lets whole member maps
// be compared with EXPECT_EQ.
struct Member {
    int offset;
    int arrayStride;  // 0 when not an array
    bool operator==(const Member &) const = default;
};

using JsonObject = std::map<std::string, std::string>;

// The objects without nested objects in json[begin, end), with their scalar fields (strings
// without quotes); enough for the flat records of spirv-cross's reflection.
std::vector<JsonObject> FlatObjects(const std::string &json, size_t begin, size_t end) {
    std::vector<JsonObject> objects;
    // Each opening brace is tried in turn, so an outer object is passed over while the objects
    // inside it are still found. When there are no more braces, find returns npos, which is never
    // below end and stops the loop.
    for (size_t open = json.find('{', begin); open < end; open = json.find('{', open + 1)) {
        const size_t close = json.find('}', open);
        // Another opening brace before the first closing one means that this object has a nested
        // object. In { "a" : { "b" : 1 } } the outer one is dropped and the inner one yields b =
        // 1.
        if (close == std::string::npos || close > end || json.find('{', open + 1) < close)
            continue;
        JsonObject object;
        // Each round starts at the opening quote of a key. For "offset" : 64, the key becomes
        // offset and the value the text 64, cut at the comma; a value at the end of a record is
        // cut at the line break.
        for (size_t key = json.find('"', open); key < close; key = json.find('"', key)) {
            const size_t keyEnd = json.find('"', key + 1);
            const size_t colon = json.find(':', keyEnd);
            size_t value = json.find_first_not_of(" \n", colon + 1);
            size_t valueEnd = json.find_first_of(",\n}", value);
            // A string value is cut at its closing quote instead, so a comma inside it does not
            // end it early.
            if (json[value] == '"') {
                ++value;
                valueEnd = json.find('"', value);
            }
            // Array values are left out of the result.
            if (json[value] != '[')
                object[json.substr(key + 1, keyEnd - key - 1)] = json.substr(value, valueEnd - value);
            // Moves to the separator after the value. For an array the search starts at its
            // closing bracket, because the commas between its elements are not separators of the
            // object. Landing on the closing brace ends the object.
            key = json.find_first_of(",}", json[value] == '[' ? json.find(']', value) : valueEnd);
            if (key >= close)
                break;
        }
        objects.push_back(object);
    }
    return objects;
}

// A missing field reads as 0. The reflection has no array_stride for a plain member, so this is
// what gives such a member the stride 0 that the expected tables use. A field that is present but
// not a number makes std::stoi throw.
int Number(const JsonObject &object, const std::string &key) {
    const auto it = object.find(key);
    return it == object.end() ? 0 : std::stoi(it->second);
}

// The members of the block type whose name is blockName, from spirv-cross's reflection.
std::map<std::string, Member> BlockMembers(const std::string &json, const std::string &blockName) {
    std::map<std::string, Member> members;
    // Takes the first entry with this name. An unknown name gives an empty map, which then fails
    // the comparison with a table that has entries.
    const size_t type = json.find("\"name\" : \"" + blockName + "\",\n");
    if (type == std::string::npos)
        return members;
    // The member list ends at the first closing bracket that stands alone after twelve spaces.
    // This relies on the layout spirv-cross prints, and a change of its indentation would move the
    // end of the range.
    for (const JsonObject &member : FlatObjects(json, type, json.find("\n            ]", type)))
        members[member.at("name")] = {Number(member, "offset"), Number(member, "array_stride")};
    return members;
}

// The objects of one top-level list ("inputs", "outputs", "ubos").
std::vector<JsonObject> Section(const std::string &json, const std::string &section) {
    // A list that is not in the output gives an empty result, so a stage without inputs, for
    // example, is not an error here.
    const size_t begin = json.find("\"" + section + "\" : [");
    if (begin == std::string::npos)
        return {};
    // Four spaces before the bracket mark the end of a top-level list. Brackets of arrays inside
    // the records are indented further and do not match.
    return FlatObjects(json, begin, json.find("\n    ]", begin));
}

// The "ubos" entries: block name -> (set, binding, size).
std::map<std::string, std::tuple<int, int, int>> UniformBlocks(const std::string &json) {
    std::map<std::string, std::tuple<int, int, int>> blocks;
    for (const JsonObject &ubo : Section(json, "ubos"))
        blocks[ubo.at("name")] = {Number(ubo, "set"), Number(ubo, "binding"), Number(ubo, "block_size")};
    return blocks;
}

// The stage inputs or outputs: name -> (location, type).
std::map<std::string, std::pair<int, std::string>> Interface(const std::string &json, const std::string &section) {
    std::map<std::string, std::pair<int, std::string>> vars;
    // Keyed by name, so two maps compare equal only when names, locations and types all agree,
    // whatever order the variables were declared in.
    for (const JsonObject &var : Section(json, section))
        vars[var.at("name")] = {Number(var, "location"), var.at("type")};
    return vars;
}

TEST_F(VulkanShaderGeneratorTest, EveryKeyMakesAValidModuleWithEveryFeatureAndSetting) {
    std::vector<std::pair<std::string, std::string>> texts;
    // Two feature settings times two prescale settings give four texts for each vertex key.
    for (uint32_t flags : {0u, uint32_t(GpuFeature::VertexDepthRound)}) {
        for (bool prescale : {false, true}) {
            // The globals must be set before VertexText is called, because the writer reads them
            // while it generates; compiling happens much later and no longer depends on them.
            geDerived.featureFlags = flags;
            g_Config.bPrescaleUVCoords = prescale;
            // The suffix keeps the names apart, since they serve both as file names and as map
            // keys. The four are empty, "-prescale", "-round" and "-round-prescale".
            const std::string suffix = std::string(flags ? "-round" : "") + (prescale ? "-prescale" : "");
            for (const NamedKey &key : VulkanVertexKeys())
                texts.push_back({key.name + suffix + ".vert", VertexText(key.bits)});
        }
    }
    for (uint32_t flags : {0u, uint32_t(GpuFeature::FragmentDepthRound)}) {
        // Two feature settings times three quirk settings give six texts for each fragment key.
        // The terrible-precision quirk is tried only together with the bad-precision one.
        for (int quirks : {0, int(GpuQuirkPvrBadPrecision), int(GpuQuirkPvrBadPrecision | GpuQuirkPvrTerriblePrecision)}) {
            geDerived.featureFlags = flags;
            gpuFeatures.quirks = quirks;
            const std::string suffix = std::string(flags ? "-round" : "") + "-q" + std::to_string(quirks);
            for (const NamedKey &key : VulkanFragmentKeys())
                texts.push_back({key.name + suffix + ".frag", FragmentText(key.bits)});
        }
    }
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The returned paths are not needed: CompileAll itself adds a test failure for each problem it
    // finds.
    CompileAll(dir, texts);
}

TEST_F(VulkanShaderGeneratorTest, UniformBlocksMatchTheUploadedRecords) {
    using namespace vs;
    // Every block member is read somewhere in these two.
    const uint64_t vertexKey = Hw | Normal | Color | Tex | Texcoord | Lighting | Light(0, 1, 2) | Light(1, 2, 1) |
                               Bones(8) | WeightFmt(3) | Fog | TexcoordFmt(3);
    const uint64_t fragmentKey = fs::TexFunc(2) | fs::AlphaTest(4, false) | fs::ColorTest(2, false) | fs::Fog |
                                 fs::TexClamp | fs::TexOffset | fs::StencilToAlpha(1, 0) | fs::Blend(6, 0, 10, 10);
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const auto modules =
        CompileAll(dir, {{"blocks.vert", VertexText(vertexKey)}, {"blocks.frag", FragmentText(fragmentKey)}});
    // Stops before at() and Reflect are reached with modules that were never made.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string vertex = Reflect(modules.at("blocks.vert")), fragment = Reflect(modules.at("blocks.frag"));

// The field name is used twice, as the text looked up in the shader and as the C++ member whose
// offset is taken. A member must therefore be spelled the same in both places, and renaming one
// side alone fails the comparison.
#define MEMBER(record, name, stride) {#name, {int(offsetof(record, name)), stride}}
    const std::map<std::string, Member> base = {
        MEMBER(BaseUniformBlock, proj_mtx, 0),        MEMBER(BaseUniformBlock, proj_through_mtx, 0),
        MEMBER(BaseUniformBlock, view_mtx, 0),        MEMBER(BaseUniformBlock, world_mtx, 0),
        MEMBER(BaseUniformBlock, tex_mtx, 0),         MEMBER(BaseUniformBlock, uvscaleoffset, 0),
        MEMBER(BaseUniformBlock, depthRange, 0),      MEMBER(BaseUniformBlock, fogcoef_stencilreplace, 0),
        MEMBER(BaseUniformBlock, matambientalpha, 0), MEMBER(BaseUniformBlock, fogcolor, 0),
        MEMBER(BaseUniformBlock, texenv, 0),          MEMBER(BaseUniformBlock, alphacolorref, 0),
        MEMBER(BaseUniformBlock, alphacolormask, 0),  MEMBER(BaseUniformBlock, blendFixA, 0),
        MEMBER(BaseUniformBlock, blendFixB, 0),       MEMBER(BaseUniformBlock, texclamp, 0),
        MEMBER(BaseUniformBlock, texclampoff, 0),
    };
    // Under std140 the elements of an array start at multiples of 16 bytes, even when one element
    // is a vec3 or a single float. The C++ arrays need the same spacing, because the record is
    // compared with the block byte for byte in position.
    const std::map<std::string, Member> light = {
        MEMBER(LightUniformBlock, globalAmbient, 0), MEMBER(LightUniformBlock, matdiffuse, 0),
        MEMBER(LightUniformBlock, matspecular, 0),   MEMBER(LightUniformBlock, matemissive, 0),
        MEMBER(LightUniformBlock, pos, 16),          MEMBER(LightUniformBlock, dir, 16),
        MEMBER(LightUniformBlock, att, 16),          MEMBER(LightUniformBlock, angle, 16),
        MEMBER(LightUniformBlock, spotCoef, 16),     MEMBER(LightUniformBlock, ambient, 16),
        MEMBER(LightUniformBlock, diffuse, 16),      MEMBER(LightUniformBlock, specular, 16),
    };
    // A mat4 is four columns of 16 bytes, so consecutive bones lie 64 bytes apart.
    const std::map<std::string, Member> bone = {MEMBER(BoneUniformBlock, m, 64)};
#undef MEMBER
    EXPECT_EQ(BlockMembers(vertex, "baseVars"), base);
    // The fragment stage declares the same record under another block name, so it is compared with
    // the same table. Both stages can then read one uploaded copy.
    EXPECT_EQ(BlockMembers(fragment, "baseUBO"), base);
    EXPECT_EQ(BlockMembers(vertex, "lightVars"), light);
    EXPECT_EQ(BlockMembers(vertex, "boneVars"), bone);

    // Set 0, the bindings the descriptor set layout uses, and no block reaching past its record.
    const auto vertexBlocks = UniformBlocks(vertex), fragmentBlocks = UniformBlocks(fragment);
    // The exact counts also catch an additional block that the table below would not look at.
    ASSERT_EQ(vertexBlocks.size(), 3u) << vertex;
    ASSERT_EQ(fragmentBlocks.size(), 1u) << fragment;
    // The block maps are referred to by pointer, which is valid because both outlive the table.
    const std::vector<std::tuple<std::string, const std::map<std::string, std::tuple<int, int, int>> *, int, size_t>>
        expected = {{"baseVars", &vertexBlocks, 2, sizeof(BaseUniformBlock)},
                    {"lightVars", &vertexBlocks, 3, sizeof(LightUniformBlock)},
                    {"boneVars", &vertexBlocks, 4, sizeof(BoneUniformBlock)},
                    {"baseUBO", &fragmentBlocks, 2, sizeof(BaseUniformBlock)}};
    for (const auto &[name, blocks, binding, size] : expected) {
        // Must come before at(), which would throw for a missing name.
        ASSERT_TRUE(blocks->count(name)) << name;
        const auto [set, actualBinding, blockSize] = blocks->at(name);
        EXPECT_EQ(set, 0) << name;
        EXPECT_EQ(actualBinding, binding) << name;
        EXPECT_LE(size_t(blockSize), size) << name;
        // Together with the line above this allows the block to be up to 15 bytes shorter than the
        // record. For a record of 512 bytes, sizes from 497 to 512 pass: padding at the end of the
        // record may be absent from the shader's size, but a missing vec4 is noticed.
        EXPECT_GT(size_t(blockSize), size - 16) << name;
    }
}

// The fragment key the key computation pairs with a vertex key in the same draw.
uint64_t PairedFragmentKey(uint64_t v) {
    // Projected texturing counts only with a texture, and separate specular is dropped in through
    // mode. For example Tex | TexProj | Fog | SepSpec | Color | Flat becomes TexFunc(0) | TexProj
    // | Fog | SepSpec | Flat, where Color has no counterpart. These rules must follow the outputs
    // the vertex writer declares, or the interfaces will not match.
    const bool through = v & vs::Through, tex = v & vs::Tex;
    return (tex ? fs::TexFunc(0) : 0) | (tex && (v & vs::TexProj) ? fs::TexProj : 0) | (v & vs::Fog ? fs::Fog : 0) |
           ((v & vs::SepSpec) && !through ? fs::SepSpec : 0) | (v & vs::Flat ? fs::Flat : 0);
}

TEST_F(VulkanShaderGeneratorTest, VertexOutputsFeedTheFragmentInputs) {
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<NamedKey> keys = VulkanVertexKeys();
    for (const NamedKey &key : keys) {
        // Both stages of a draw share the key's name and differ in the ending, which is how the
        // loop below finds the pair again.
        texts.push_back({key.name + ".vert", VertexText(key.bits)});
        texts.push_back({key.name + ".frag", FragmentText(PairedFragmentKey(key.bits))});
    }
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const auto modules = CompileAll(dir, texts);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The attribute locations the pipeline's vertex layout uses.
    const std::map<std::string, int> attributeLocations = {{"position", 0}, {"texcoord", 1}, {"normal", 2},
                                                           {"w1", 3},       {"w2", 4},       {"color0", 5},
                                                           {"color1", 6}};
    for (const NamedKey &key : keys) {
        // Adds the key's name to each failure in this round, since the expectations below do not
        // all print it.
        SCOPED_TRACE(key.name);
        const std::string vertex = Reflect(modules.at(key.name + ".vert"));
        const std::string fragment = Reflect(modules.at(key.name + ".frag"));
        const auto outputs = Interface(vertex, "outputs");
        EXPECT_TRUE(outputs.count("v_color0")) << vertex;
        // Checks both directions at once: a fragment input that nothing writes and a vertex output
        // that nothing reads each make the maps differ, as does a change of location or type.
        EXPECT_EQ(outputs, Interface(fragment, "inputs"));
        // Only the attributes that this text declares are checked. A key without normals simply
        // has no normal input, but a name outside the table is a failure.
        for (const auto &[name, input] : Interface(vertex, "inputs")) {
            ASSERT_TRUE(attributeLocations.count(name)) << name;
            EXPECT_EQ(input.first, attributeLocations.at(name)) << name;
        }
        const auto fragmentOutputs = Interface(fragment, "outputs");
        ASSERT_TRUE(fragmentOutputs.count("fragColor0"));
        // The framebuffer colour must be a vec4 at location 0.
        EXPECT_EQ(fragmentOutputs.at("fragColor0"), (std::pair<int, std::string>{0, "vec4"}));
    }
}

TEST_F(VulkanShaderGeneratorTest, VertexBranches) {
    using namespace vs;
    // One key with the settings it is generated under. Each piece in present must occur somewhere
    // in the text and none in absent may; their order relative to each other is not checked, which
    // is left to GoldenTexts.
    struct Case {
        uint64_t bits;
        bool prescale;
        bool usesLighting;
        std::vector<const char *> present;
        std::vector<const char *> absent;
    };
    // The skinning cases show how weights are laid out: w1 holds up to four, so with five bones
    // w1.w belongs to bone 3 and the fifth weight moves to w2.x for bone 4. With one bone only w1
    // is declared, no further term is added to skinMatrix, and the block still declares all eight
    // matrices.
    const std::vector<Case> cases = {
        // An environment map reads the light positions even without lighting.
        {Hw | Tex | Normal | UvGen(2) | EnvLights(1, 3), false, true,
         {"uniform lightVars {\n", "normalize(light.pos[1])", "normalize(light.pos[3])"},
         {"lightSum0", "boneVars"}},
        {Hw | Normal | Lighting | Light(0, 0, 0), false, true, {"uniform lightVars {\n"}, {"boneVars"}},
        {Hw | Tex | Texcoord | TexcoordFmt(3), false, false, {"  v_texcoord = texcoord * base.uvscaleoffset.xy + base.uvscaleoffset.zw;\n"},
         {"lightVars", "boneVars"}},
        // Prescaled coordinates pass through untouched.
        {Hw | Tex | Texcoord | TexcoordFmt(3), true, false, {"  v_texcoord = texcoord;\n"}, {"uvscaleoffset.xy"}},
        {Hw | Tex | TexcoordFmt(3), true, false, {"  v_texcoord = vec2(0.0);\n"}, {}},
        {Hw | Tex | TexcoordFmt(3), false, false, {"  v_texcoord = base.uvscaleoffset.zw;\n"}, {}},
        // Prescaling leaves generated coordinates alone.
        {Hw | Tex | TexProj | UvGen(1) | ProjSource(0) | TexcoordFmt(3), true, false,
         {"  v_texcoord = (base.tex_mtx * vec4(position.xyz, 1.0)).xyz * vec3(base.uvscaleoffset.xy, 1.0);\n"}, {}},
        // One bone reads w1.x on a float w1; five read w2.x on a float w2.
        {Hw | Bones(1) | WeightFmt(3), false, false,
         {"layout(location = 3) in float w1;\n", "  mat4 skinMatrix = w1.x * bone.m[0];\n",
          "uniform boneVars {\n  mat4 m[8];\n} bone;\n"},
         {"skinMatrix +=", "w2"}},
        {Hw | Bones(5) | WeightFmt(1), false, false,
         {"layout(location = 3) in vec4 w1;\nlayout(location = 4) in float w2;\n",
          "    skinMatrix += w1.w * bone.m[3];\n", "    skinMatrix += w2.x * bone.m[4];\n",
          "(skinMatrix * vec4(position, 1.0)).xyz  * 1.9921875;\n"},
         {"bone.m[5]"}},
        // Flat shading reaches the colour outputs of software transform too.
        {Color | SepSpec | Flat, false, false,
         {"layout (location = 1) flat out vec4 v_color0;\n", "layout (location = 2) flat out vec3 v_color1;\n",
          "layout (location = 6) in vec3 color1;\n", "  v_color1 = color1;\n"},
         {"lightVars"}},
        {Through | Color | Tex | TexProj, false, false,
         {"layout (location = 1) out vec4 v_color0;\n", "layout (location = 1) in vec2 texcoord;\n",
          "  v_texcoord = vec3(texcoord, 1.0);\n", "  gl_Position = base.proj_through_mtx * vec4(position.xyz, 1.0);\n"},
         {"v_color1", "flat"}},
        {Tex | TexProj | Fog, false, false,
         {"layout (location = 0) in vec4 position;\n", "layout (location = 1) in vec3 texcoord;\n",
          "layout (location = 3) out float v_fogdepth;\n", "  v_fogdepth = position.w;\n"},
         {}},
        // Materials from the vertex colour or the blocks; no precision words on declarations.
        {Hw | Normal | Lighting | Light(0, 2, 3), false, true,
         {"  vec4 lightSum0 = light.globalAmbient * base.matambientalpha + vec4(light.matemissive, 0.0);\n",
          "  diffuse = (light.diffuse[0] * light.matdiffuse) * dot0;\n",
          "  if (dot0 == 0.0 && light.matspecular.a == 0.0) {\n", "    dot0 = pow(dot0, light.matspecular.a);\n",
          "  float angle0 = dot(normalize(light.dir[0]), toLight);\n", "  if (angle0 >= light.angle[0]) {\n",
          "* pow(angle0, light.spotCoef[0]);\n", "  float lightScale;\n", "  vec3 diffuse;\n",
          "    lightSum1 += light.specular[0] * light.matspecular.rgb * (pow(dot0, light.matspecular.a)  * lightScale);\n"},
         {"lowp", "  v_color0 = base.matambientalpha;\n"}},
        {Hw | Normal | Color | Lighting | MatUpdate(7) | Light(2, 0, 1), false, true,
         {"  vec4 lightSum0 = light.globalAmbient * color0 + vec4(light.matemissive, 0.0);\n",
          "  toLight = light.pos[2] - worldpos;\n",
          "  lightScale = clamp(1.0 / dot(light.att[2], vec3(1.0, distance, distance*distance)), 0.0, 1.0);\n",
          "  diffuse = (light.diffuse[2] * color0.rgb) * dot2;\n",
          "  lightSum0.rgb += (light.ambient[2] * color0.rgb + diffuse) * lightScale;\n"},
         {"lightSum1"}},
        {Hw | Fog | TexcoordFmt(3), false, false,
         {"  v_color0 = base.matambientalpha;\n",
          "  v_fogdepth = (viewPos.z + base.fogcoef_stencilreplace.x) * base.fogcoef_stencilreplace.y;\n"},
         {"in vec4 color0;"}},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so the setting of the previous one does not carry over.
        g_Config.bPrescaleUVCoords = c.prescale;
        // Starts as the opposite of what is expected, so the check cannot succeed merely because
        // the variable was left untouched.
        bool usesLighting = !c.usesLighting;
        const std::string text = VertexText(c.bits, &usesLighting);
        EXPECT_EQ(usesLighting, c.usesLighting) << text;
        // The reported flag and the declared block must agree: a caller that goes by the flag
        // would otherwise leave a block in the shader without its data.
        EXPECT_EQ(Has(text, "uniform lightVars"), c.usesLighting) << text;
        for (const char *piece : c.present)
            EXPECT_TRUE(Has(text, piece)) << piece << "\n" << text;
        for (const char *piece : c.absent)
            EXPECT_FALSE(Has(text, piece)) << piece << "\n" << text;
    }

    // Depth rounding reads the base block's depth range, outside through mode only.
    geDerived.featureFlags = GpuFeature::VertexDepthRound;
    // One key with hardware transform and one without, because each takes its own path to
    // gl_Position.
    for (uint64_t bits : {uint64_t(Hw), uint64_t(Color)}) {
        const std::string text = VertexText(bits);
        // The adjacent literals join into one piece, so the three statements must stand directly
        // after one another in this order: scale to depth steps, round down, and scale back.
        EXPECT_TRUE(Has(text, "  z = z * base.depthRange.x + base.depthRange.y;\n"
                              "  z = floor(z);\n"
                              "  z = (z - base.depthRange.z) * base.depthRange.w;\n"))
            << text;
        EXPECT_TRUE(Has(text, "  gl_Position = depthRoundZVP(base.proj_mtx * ")) << text;
    }
    // Through-mode vertices keep their depth as given even though the feature is still on.
    EXPECT_FALSE(Has(VertexText(Through | Color), "depthRoundZVP"));
}

TEST_F(VulkanShaderGeneratorTest, FragmentBranches) {
    using namespace fs;
    // The counterpart of the vertex test's record, with driver quirks as the varying setting.
    struct Case {
        uint64_t bits;
        int quirks;
        std::vector<const char *> present;
        std::vector<const char *> absent;
    };
    // In Blend the last three arguments are the equation, the source factor and the destination
    // factor. Blend(6, 2, 0, 1) has the reversed subtraction, source factor 0 meaning the
    // destination colour and destination factor 1 meaning one minus the source colour, hence
    // destColor * (1 - v) - v * destColor. The test functions name the condition that passes while
    // the shader discards on its opposite: AlphaTest(4, false) passes below the reference, so the
    // text discards on >=.
    const std::vector<Case> cases = {
        // Fixed-colour codes above 10 still mean colour A when only the source factor is in the shader.
        {Blend(2, 0, 12, 1), 0, {"  v.rgb = v.rgb * base.blendFixA;\n"}, {"fbotex"}},
        {Blend(3, 0, 15, 1), 0, {"  v.rgb = v.rgb * base.blendFixA;\n", "  v.a = v.a * 2.0;\n"}, {}},
        {Blend(2, 0, 0, 1), 0, {}, {"  v.rgb = v.rgb * "}},
        // A whole blend against the copy: codes 11-15 are one and zero, 10 the fixed colours.
        {Blend(6, 0, 12, 13), 0,
         {"layout (binding = 1) uniform sampler2D fbotex;\n",
          "  vec4 destColor = texelFetch(fbotex, ivec2(gl_FragCoord.x, gl_FragCoord.y), 0);\n",
          "  v.rgb = v.rgb * vec3(1.0) + destColor.rgb * vec3(0.0);\n"},
         {"blendFixA;\n  v.rgb", "base.blendFix"}},
        {Blend(6, 1, 10, 10), 0, {"  v.rgb = v.rgb * base.blendFixA - destColor.rgb * base.blendFixB;\n"}, {}},
        {Blend(6, 2, 0, 1), 0, {"  v.rgb = destColor.rgb * (vec3(1.0) - v.rgb) - v.rgb * destColor.rgb;\n"}, {}},
        {Clear | Blend(6, 0, 0, 0), 0, {"  vec4 v = v_color0;\n  fragColor0 = v;\n"}, {"fbotex", "destColor"}},
        // The integer test forms with the masks, whatever the device.
        {AlphaTest(4, false) | ColorTest(3, false), int(GpuQuirkPvrBadPrecision),
         {"int roundAndScaleTo255i(in float x) { return int(floor(x * 255.0 + 0.5)); }\n",
          "ivec3 roundAndScaleTo255iv(in vec3 x) { return ivec3(floor(x * 255.0 + 0.5)); }\n",
          "  if ((roundAndScaleTo255i(v.a) & base.alphacolormask.a)  >=  base.alphacolorref.a) discard;\n",
          "  ivec3 v_scaled = roundAndScaleTo255iv(v.rgb);\n",
          "  if ((v_scaled & base.alphacolormask.rgb)  ==  (base.alphacolorref.rgb & base.alphacolormask.rgb)) discard;\n"},
         {"testtex", "roundTo255th", "roundAndScaleTo255f"}},
        {AlphaTest(1, false) | ColorTest(0, false), 0, {"  discard;\n  discard;\n"}, {"roundAndScaleTo255i(v.a)", "v_scaled"}},
        {AlphaTest(2, true), 0, {"  if (v.a > 0.002) discard;\n"}, {"roundAndScaleTo255i"}},
        {AlphaTest(4, true), 0, {"  discard;\n"}, {"0.002", "roundAndScaleTo255i"}},  // nothing is below 0
        // The stencil reference value comes from the base block, already in 0..1.
        {fs::StencilToAlpha(1, 0), 0, {"  fragColor0 = vec4(v.rgb, base.fogcoef_stencilreplace.z);\n"},
         {"u_stencilReplaceValue", "fragColor1"}},
        {fs::StencilToAlpha(2, 7), 0,
         {"layout (location = 0, index = 1) out vec4 fragColor1;\n", "  fragColor0 = vec4(v.rgb, 0.066667);\n",
          "  fragColor1 = vec4(0.0, 0.0, 0.0, v.a);\n"},
         {}},
        {TexFunc(2) | TexAlpha | SepSpec | Flat, 0,
         {"layout (location = 1) flat in vec4 v_color0;\n", "layout (location = 2) flat in vec3 v_color1;\n",
          "  vec4 v = vec4(mix(p.rgb, base.texenv.rgb, t.rgb), p.a * t.a) + s;\n",
          "layout (binding = 0) uniform sampler2D tex;\n"},
         {}},
        {TexFunc(0) | TexProj | Fog, 0,
         {"layout (location = 0) in vec3 v_texcoord;\n", "  vec4 t = textureProj(tex, v_texcoord);\n",
          "layout (location = 3) in float v_fogdepth;\n", "  v = mix(vec4(base.fogcolor, v.a), v, fogCoef);\n"},
         {}},
        // Clamping in the shader, with the block's clamp values; the imprecise drivers' modulo.
        {TexFunc(0) | TexClamp | ClampS | TexOffset, int(GpuQuirkPvrBadPrecision),
         {"float mymod(float a, float b) { return a - b * floor(a / b); }\n",
          "  vec2 fixedcoord = vec2((clamp(v_texcoord.x, base.texclamp.z, base.texclamp.x - base.texclamp.z) + "
          "base.texclampoff.x), (mymod(v_texcoord.y, base.texclamp.y) + base.texclampoff.y));\n",
          "  vec4 t = texture(tex, fixedcoord);\n"},
         {"u_texclamp"}},
        {TexFunc(0) | TexClamp | ClampT | TexProj, 0,
         {"  vec2 fixedcoord = vec2(mod((v_texcoord.x / v_texcoord.z), base.texclamp.x), clamp((v_texcoord.y / "
          "v_texcoord.z), base.texclamp.w, base.texclamp.y - base.texclamp.w));\n"},
         {"mymod", "textureProj"}},
        {TexFunc(0) | TexClamp, int(GpuQuirkPvrBadPrecision | GpuQuirkPvrTerriblePrecision),
         {"  vec4 t = texture(tex, v_texcoord);\n"}, {"fixedcoord"}},
        {LogicOp(2), 0, {"  fragColor0 = v;\n  fragColor0.rgb = vec3(1.0, 1.0, 1.0) - fragColor0.rgb;\n"}, {}},
    };
    for (const Case &c : cases) {
        // Only the quirks vary here; the feature flags keep the zero from SetUp, so no case has
        // depth rounding in its text.
        gpuFeatures.quirks = c.quirks;
        const std::string text = FragmentText(c.bits);
        for (const char *piece : c.present)
            EXPECT_TRUE(Has(text, piece)) << piece << "\n" << text;
        for (const char *piece : c.absent)
            EXPECT_FALSE(Has(text, piece)) << piece << "\n" << text;
    }

    // Depth rounding is always the plain 16-bit step, also where the GL writer scales it.
    for (uint32_t flags : {uint32_t(GpuFeature::FragmentDepthRound),
                           uint32_t(GpuFeature::FragmentDepthRound | GpuFeature::AccurateDepth)}) {
        // Changed between generations on purpose: the same key has to give the same rounding text
        // under both flag sets.
        geDerived.featureFlags = flags;
        // Rounding goes down to a multiple of 1/65535. A depth of 0.5 becomes 32767.5 steps, then
        // 32767, and is written as 32767/65535. The closing brace in the piece also fixes this as
        // the last thing main does.
        EXPECT_TRUE(Has(FragmentText(0), "  float z = gl_FragCoord.z;\n"
                                         "  z = (1.0/65535.0) * floor(z * 65535.0);\n"
                                         "  gl_FragDepth = z;\n}\n"));
    }
    // The accurate-depth flag alone must not bring in a depth write.
    geDerived.featureFlags = GpuFeature::AccurateDepth;
    EXPECT_FALSE(Has(FragmentText(0), "gl_FragDepth"));
}

TEST_F(VulkanShaderGeneratorTest, CorruptKeysLogAndFail) {
    // Both fields hold 3, one above the values 1 and 2 that FragmentBranches and GoldenTexts use
    // between them.
    const std::vector<std::pair<uint64_t, const char *>> cases = {
        {fs::StencilToAlpha(3, 0), "Bad stencil-to-alpha type, corrupt ID?"},
        {fs::LogicOp(3), "Bad logic op type, corrupt ID?"},
    };
    for (const auto &[bits, line] : cases) {
        // Made anew for each key, so the counts below concern this one call.
        test_support::LogCapture log;
        std::vector<char> buffer(kVulkanShaderTextCapacity);
        // The writer has to report the bad field through its return value as well as in the log,
        // so that a caller can drop the text.
        EXPECT_FALSE(FragmentShaderWriterVulkan(MakeKey<FragmentShaderKey>(bits | fs::TexFunc(0)), buffer.data(),
                                                buffer.size()));
        EXPECT_EQ(log.Count(line), 1) << line;
        // Together with the line above, this requires the specific message to be the only error
        // logged; one bad field must not set off a series of them.
        EXPECT_EQ(log.Count("E[G3D]"), 1);
    }
}

TEST_F(VulkanShaderGeneratorTest, SmallBufferIsReportedNotOverrun) {
    const VertexShaderKey vkey = MakeKey<VertexShaderKey>(vs::Hw | vs::Normal | vs::Lighting | vs::Light(0, 1, 1));
    const FragmentShaderKey fkey = MakeKey<FragmentShaderKey>(fs::TexFunc(0) | fs::Fog);
    // The sizes run from no room at all, through room for just a terminator, to a cut well inside
    // the text. At 64, the first two lines seen in GoldenTexts, 13 and 51 characters long, fill
    // the buffer exactly and leave no place for a terminator.
    for (size_t capacity : {size_t(0), size_t(1), size_t(64), size_t(900)}) {
        // Eight marker bytes follow the part the writers are told about. They get capacity, not
        // buffer.size(), so a write past the limit lands in memory the test owns and can be seen.
        std::vector<char> buffer(capacity + 8, '#');
        bool usesLighting = false;
        EXPECT_FALSE(VertexShaderWriterVulkan(vkey, buffer.data(), capacity, &usesLighting)) << capacity;
        // The lighting flag has to be right even when the text did not fit, since it follows from
        // the key alone.
        EXPECT_TRUE(usesLighting);
        EXPECT_FALSE(FragmentShaderWriterVulkan(fkey, buffer.data(), capacity)) << capacity;
        // A length below capacity shows that the text was terminated inside its own part. With
        // capacity 0 there is no byte for a terminator, so nothing can be asked of the contents.
        if (capacity > 0) {
            EXPECT_LT(std::string(buffer.data()).size(), capacity);
        }
        // For capacity 0 this covers the whole buffer, which means that nothing at all may have
        // been written.
        for (size_t i = capacity; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << capacity;
    }
}

// The order of the pieces matters here: declarations before use, the skinning sum, the light
// terms, and tests, fog, blending and outputs in the GE's order.
TEST_F(VulkanShaderGeneratorTest, GoldenTexts) {
    using namespace vs;
    // Both stages are generated with depth rounding, so the helper function in the vertex text and
    // the final depth write in the fragment text are part of the comparison.
    geDerived.featureFlags = GpuFeature::VertexDepthRound | GpuFeature::FragmentDepthRound;
    // The block members are spliced in from the shared constants, so a change to the record's
    // member text does not require editing this expectation. The rest is compared character for
    // character, including blank lines and doubled spaces.
    const std::string expectedVertex = std::string(
        "#version 400\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "#extension GL_ARB_shading_language_420pack : enable\n"
        "\n"
        "\n"
        "layout (std140, set = 0, binding = 2) uniform baseVars {\n") + kBaseUniformBlockMembers + std::string(
        "} base;\n"
        "layout (std140, set = 0, binding = 3) uniform lightVars {\n") + kLightUniformBlockMembers + std::string(
        "} light;\n"
        "layout (std140, set = 0, binding = 4) uniform boneVars {\n") + kBoneUniformBlockMembers + std::string(
        "} bone;\n"
        "layout(location = 3) in vec3 w1;\n"
        "layout (location = 0) in vec3 position;\n"
        "layout (location = 2) in vec3 normal;\n"
        "layout (location = 1) in vec2 texcoord;\n"
        "layout (location = 5) in vec4 color0;\n"
        "layout (location = 1) out vec4 v_color0;\n"
        "layout (location = 2) out vec3 v_color1;\n"
        "layout (location = 0) out vec2 v_texcoord;\n"
        "layout (location = 3) out float v_fogdepth;\n"
        "\n"
        "vec4 depthRoundZVP(vec4 v) {\n"
        "  float z = v.z / v.w;\n"
        "  z = z * base.depthRange.x + base.depthRange.y;\n"
        "  z = floor(z);\n"
        "  z = (z - base.depthRange.z) * base.depthRange.w;\n"
        "  return vec4(v.x, v.y, z * v.w, v.w);\n"
        "}\n"
        "\n"
        "void main() {\n"
        "  gl_PointSize = 1.0;\n"
        "  mat4 skinMatrix = w1.x * bone.m[0];\n"
        "    skinMatrix += w1.y * bone.m[1];\n"
        "    skinMatrix += w1.z * bone.m[2];\n"
        "  vec3 skinnedpos = (skinMatrix * vec4(position, 1.0)).xyz  * 1.999969482421875;\n"
        "  mediump vec3 skinnednormal = (skinMatrix * vec4(-normal, 0.0)).xyz  * 1.999969482421875;\n"
        "  vec3 worldpos = (base.world_mtx * vec4(skinnedpos, 1.0)).xyz;\n"
        "  mediump vec3 worldnormal = normalize((base.world_mtx * vec4(skinnednormal, 0.0)).xyz);\n"
        "  vec4 viewPos = base.view_mtx * vec4(worldpos, 1.0);\n"
        "  gl_Position = depthRoundZVP(base.proj_mtx * viewPos);\n"
        "  vec4 lightSum0 = light.globalAmbient * base.matambientalpha + vec4(light.matemissive, 0.0);\n"
        "  vec3 lightSum1 = vec3(0.0);\n"
        "  vec3 toLight;\n"
        "  vec3 diffuse;\n"
        "  float distance;\n"
        "  float lightScale;\n"
        "  toLight = light.pos[1] - worldpos;\n"
        "  distance = length(toLight);\n"
        "  toLight /= distance;\n"
        "  mediump float dot1 = max(dot(toLight, worldnormal), 0.0);\n"
        "  lightScale = clamp(1.0 / dot(light.att[1], vec3(1.0, distance, distance*distance)), 0.0, 1.0);\n"
        "  diffuse = (light.diffuse[1] * color0.rgb) * dot1;\n"
        "  dot1 = dot(normalize(toLight + vec3(0.0, 0.0, 1.0)), worldnormal);\n"
        "  if (dot1 > 0.0)\n"
        "    lightSum1 += light.specular[1] * light.matspecular.rgb * (pow(dot1, light.matspecular.a)  * lightScale);\n"
        "  lightSum0.rgb += (light.ambient[1] * base.matambientalpha.rgb + diffuse) * lightScale;\n"
        "  v_color0 = clamp(lightSum0, 0.0, 1.0);\n"
        "  v_color1 = clamp(lightSum1, 0.0, 1.0);\n"
        "  v_texcoord = texcoord * base.uvscaleoffset.xy + base.uvscaleoffset.zw;\n"
        "  v_fogdepth = (viewPos.z + base.fogcoef_stencilreplace.x) * base.fogcoef_stencilreplace.y;\n"
        "}\n");
    // How the key shows in the text: RevNormal negates the normal, Bones(3) with WeightFmt(2)
    // makes w1 a vec3 with three terms, and Light(1, 1, 1) puts out terms for light 1 alone.
    // MatUpdate(2) takes only the diffuse material from color0; ambient stays with
    // base.matambientalpha and specular with light.matspecular.
    EXPECT_EQ(VertexText(Hw | Normal | RevNormal | Color | Tex | Texcoord | Bones(3) | WeightFmt(2) | Lighting | SepSpec |
                         MatUpdate(2) | Light(1, 1, 1) | Fog | TexcoordFmt(3)),
              expectedVertex);

    // The order of statements changes the picture: the alpha and colour tests look at the colour
    // before it is doubled, fog is mixed into the doubled colour, and blending reads the fogged
    // result.
    const std::string expectedFragment = std::string(
        "#version 400\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "#extension GL_ARB_shading_language_420pack : enable\n"
        "\n"
        "layout (std140, set = 0, binding = 2) uniform baseUBO {\n") + kBaseUniformBlockMembers + std::string(
        "} base;\n"
        "layout (binding = 0) uniform sampler2D tex;\n"
        "layout (binding = 1) uniform sampler2D fbotex;\n"
        "layout (location = 1)  in vec4 v_color0;\n"
        "layout (location = 2)  in vec3 v_color1;\n"
        "layout (location = 3) in float v_fogdepth;\n"
        "layout (location = 0) in vec2 v_texcoord;\n"
        "int roundAndScaleTo255i(in float x) { return int(floor(x * 255.0 + 0.5)); }\n"
        "ivec3 roundAndScaleTo255iv(in vec3 x) { return ivec3(floor(x * 255.0 + 0.5)); }\n"
        "layout (location = 0, index = 0) out vec4 fragColor0;\n"
        "layout (location = 0, index = 1) out vec4 fragColor1;\n"
        "void main() {\n"
        "  vec4 s = vec4(v_color1, 0.0);\n"
        "  vec4 t = texture(tex, v_texcoord);\n"
        "  vec4 p = v_color0;\n"
        "  vec4 v = vec4(p.rgb + t.rgb, p.a * t.a) + s;\n"
        "  if ((roundAndScaleTo255i(v.a) & base.alphacolormask.a)  >  base.alphacolorref.a) discard;\n"
        "  ivec3 v_scaled = roundAndScaleTo255iv(v.rgb);\n"
        "  if ((v_scaled & base.alphacolormask.rgb)  !=  (base.alphacolorref.rgb & base.alphacolormask.rgb)) discard;\n"
        "  v.rgb = v.rgb * 2.0;\n"
        "  float fogCoef = clamp(v_fogdepth, 0.0, 1.0);\n"
        "  v = mix(vec4(base.fogcolor, v.a), v, fogCoef);\n"
        "  vec4 destColor = texelFetch(fbotex, ivec2(gl_FragCoord.x, gl_FragCoord.y), 0);\n"
        "  v.rgb = v.rgb * vec3(v.a) + destColor.rgb * base.blendFixB;\n"
        "  fragColor0 = vec4(v.rgb, base.fogcoef_stencilreplace.z);\n"
        "  fragColor1 = vec4(0.0, 0.0, 0.0, v.a);\n"
        "  fragColor0.rgb = vec3(1.0, 1.0, 1.0);\n"
        "  float z = gl_FragCoord.z;\n"
        "  z = (1.0/65535.0) * floor(z * 65535.0);\n"
        "  gl_FragDepth = z;\n"
        "}\n");
    // Blend(6, 0, 2, 10) multiplies the source by its alpha and the destination by the second
    // fixed colour. StencilToAlpha(2, 0) gives the alpha of fragColor0 to the stencil value, so
    // the real alpha travels in fragColor1. LogicOp(1) then overwrites the blended colour with
    // white but leaves that alpha alone.
    EXPECT_EQ(FragmentText(fs::TexFunc(4) | fs::TexAlpha | fs::SepSpec | fs::Fog | fs::AlphaTest(5, false) |
                           fs::ColorTest(2, false) | fs::StencilToAlpha(2, 0) | fs::LogicOp(1) | fs::Blend(6, 0, 2, 10) |
                           fs::Doubling),
              expectedFragment);
}

}  // namespace
