/*
 * Checks how driver answers become the global gpuFeatures record, the two extension lists and the
 * diagnostic lines. The fixture swaps the global table platform::gl for fakes that read one shared
 * FakeDriver; a test sets its fields, calls Detect() and compares the globals. Detection keeps its
 * result until ResetGpuFeatureDetection, so the fixture resets it around each test and Detect()
 * resets it before each run. The tests of vendor and version texts need no driver and call the
 * helpers directly. The last test puts the real Mesa table in place and holds the record against
 * what the context itself reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/gfx_es2/gpu_features.h"
#include "platform/DebugOutput.h"
#include "platform/gl/OffscreenContext.h"
#include "tests/gfx/GlTestContext.h"

namespace {

// A driver whose answers each test sets; its entry points go into platform::gl.
struct FakeDriver {
    // A text left null makes the fake answer null, which is what glGetString does on an error.
    const char *vendor = nullptr;
    const char *renderer = nullptr;
    const char *version = nullptr;
    const char *glsl = nullptr;
    const char *extensionString = nullptr;        // GL_EXTENSIONS through glGetString
    // The pointers are not copied, so the texts must outlive the Detect() call that reads them. A
    // null entry plays a name the driver cannot give.
    std::vector<const char *> indexedExtensions;  // through glGetStringi
    // Reached only once a test stores FakeWgl in the table; SetUp leaves that slot at its default.
    const char *wgl = nullptr;
    // Returned on each call and never cleared, unlike the flag behind a real glGetError.
    GLenum error = GL_NO_ERROR;
    // Counts refused calls too, so zero means glGetStringi was not touched at all.
    int stringiCalls = 0;
    int numExtensionQueries = 0;
    // Shader and precision type of each query in call order. The size before a call is the number
    // woven into that call's answers.
    std::vector<std::pair<GLenum, GLenum>> precisionQueries;
};

// Global because GL entry points are plain function pointers and can carry no object. SetUp
// assigns a new FakeDriver, so answers and counters do not pass from test to test.
FakeDriver fake;
// One entry for each call of the debug hook, so the size tells how many lines a detection wrote.
std::vector<std::string> diagnostics;

// GL hands out text as unsigned bytes. The cast keeps a null pointer null, which the tests of
// absent texts rely on.
const GLubyte *AsGl(const char *text) {
    return reinterpret_cast<const GLubyte *>(text);
}

// APIENTRY gives the fakes the calling convention that the pointer types in the GL table require.
const GLubyte *APIENTRY FakeGetString(GLenum name) {
    switch (name) {
    case GL_VENDOR: return AsGl(fake.vendor);
    case GL_RENDERER: return AsGl(fake.renderer);
    case GL_VERSION: return AsGl(fake.version);
    case GL_SHADING_LANGUAGE_VERSION: return AsGl(fake.glsl);
    case GL_EXTENSIONS: return AsGl(fake.extensionString);
    default: return nullptr;
    }
}

const GLubyte *APIENTRY FakeGetStringi(GLenum name, GLuint index) {
    ++fake.stringiCalls;
    // An index past the end answers null as real GL does, but the GL error that would go with it
    // is not raised; errors come from fake.error alone.
    if (name != GL_EXTENSIONS || index >= fake.indexedExtensions.size()) {
        return nullptr;
    }
    return AsGl(fake.indexedExtensions[index]);
}

// Any other name leaves *value untouched, so the caller keeps whatever it put there.
void APIENTRY FakeGetIntegerv(GLenum name, GLint *value) {
    if (name == GL_NUM_EXTENSIONS) {
        ++fake.numExtensionQueries;
        *value = static_cast<GLint>(fake.indexedExtensions.size());
    }
}

GLenum APIENTRY FakeGetError() {
    return fake.error;
}

// Answers that tell the slot they were stored in.
void APIENTRY FakePrecision(GLenum shader, GLenum precision, GLint *range, GLint *bits) {
    // Taken before the query is recorded, so the first call answers -100, 100 and 0 bits, and the
    // ninth (n = 8) answers -108, 108 and 8. Distinct answers expose a value stored in the wrong
    // slot.
    int n = static_cast<int>(fake.precisionQueries.size());
    fake.precisionQueries.emplace_back(shader, precision);
    range[0] = -100 - n;
    range[1] = 100 + n;
    *bits = n;
}

const char *FakeWgl() {
    return fake.wgl;
}

// emplace_back builds a std::string, so the entry stays valid after the caller reuses or frees its
// buffer.
void RecordDiagnostic(const char *text) {
    diagnostics.emplace_back(text);
}

class GpuFeaturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::gl;
        // Starting from a new table instead of patching the current one keeps real entry points
        // left by an earlier test out of the fake driver.
        platform::gl = platform::GlFunctions();
        platform::gl.GetString = FakeGetString;
        platform::gl.GetStringi = FakeGetStringi;
        platform::gl.GetIntegerv = FakeGetIntegerv;
        platform::gl.GetError = FakeGetError;
        platform::gl.GetShaderPrecisionFormat = FakePrecision;
        fake = FakeDriver();
        // The defaults describe a 4.6 desktop driver with no extensions and no error; a test
        // changes only what it is about.
        fake.vendor = "NVIDIA Corporation";
        fake.renderer = "GeForce GTX 1060/PCIe/SSE2";
        fake.version = "4.6.0 NVIDIA 390.77";
        fake.glsl = "4.60 NVIDIA";
        diagnostics.clear();
        // The call returns the hook it replaces, which TearDown installs again.
        savedHook_ = platform::SetDebugOutputHook(RecordDiagnostic);
        // Drops a record made earlier in this process; with one in place DetectGpuFeatures would
        // change nothing.
        ResetGpuFeatureDetection();
    }

    void TearDown() override {
        platform::SetDebugOutputHook(savedHook_);
        platform::gl = saved_;
        // Without this reset a later DetectGpuFeatures would keep the record made from the fakes.
        ResetGpuFeatureDetection();
    }

    // Runs a detection from scratch, so one test can try several drivers in a row. Clearing the
    // diagnostics after the reset leaves only the lines of this detection. The counters and
    // precisionQueries in fake are not cleared and add up over repeated calls.
    void Detect() {
        ResetGpuFeatureDetection();
        diagnostics.clear();
        DetectGpuFeatures();
    }

private:
    platform::GlFunctions saved_;
    platform::DebugOutputHook savedHook_ = nullptr;
};

using Flag = bool GpuFeatureInfo::*;

// The flags found by a search of the extension list, with the text each one looks for.
const std::pair<const char *, Flag> kSearchedFlags[] = {
    {"GL_ARB_texture_non_power_of_two", &GpuFeatureInfo::OES_texture_npot},
    {"GL_ARB_blend_func_extended", &GpuFeatureInfo::ARB_blend_func_extended},
    {"GL_EXT_blend_func_extended", &GpuFeatureInfo::EXT_blend_func_extended},
    {"GL_ARB_conservative_depth", &GpuFeatureInfo::ARB_conservative_depth},
    {"GL_ARB_shader_image_load_store", &GpuFeatureInfo::ARB_shader_image_load_store},
    {"GL_EXT_shader_image_load_store", &GpuFeatureInfo::ARB_shader_image_load_store},
    {"GL_EXT_bgra", &GpuFeatureInfo::EXT_bgra},
    {"GL_EXT_gpu_shader4", &GpuFeatureInfo::EXT_gpu_shader4},
    {"GL_NV_framebuffer_blit", &GpuFeatureInfo::NV_framebuffer_blit},
    {"GL_NV_copy_image", &GpuFeatureInfo::NV_copy_image},
    {"GL_OES_copy_image", &GpuFeatureInfo::OES_copy_image},
    {"GL_EXT_copy_image", &GpuFeatureInfo::EXT_copy_image},
    {"GL_ARB_copy_image", &GpuFeatureInfo::ARB_copy_image},
    {"GL_ARB_vertex_array_object", &GpuFeatureInfo::ARB_vertex_array_object},
    {"GL_ARB_framebuffer_object", &GpuFeatureInfo::ARB_framebuffer_object},
    {"GL_EXT_framebuffer_object", &GpuFeatureInfo::EXT_framebuffer_object},
    {"GL_ARB_pixel_buffer_object", &GpuFeatureInfo::ARB_pixel_buffer_object},
    {"GL_NV_pixel_buffer_object", &GpuFeatureInfo::NV_pixel_buffer_object},
};

// Flags of the ES route: never set on a desktop context, whatever it offers.
const std::pair<const char *, Flag> kEsOnlyFlags[] = {
    {"GL_OES_depth24", &GpuFeatureInfo::OES_depth24},
    {"GL_OES_packed_depth_stencil", &GpuFeatureInfo::OES_packed_depth_stencil},
    {"GL_OES_depth_texture", &GpuFeatureInfo::OES_depth_texture},
    {"GL_OES_mapbuffer", &GpuFeatureInfo::OES_mapbuffer},
    {"GL_EXT_shader_framebuffer_fetch", &GpuFeatureInfo::EXT_shader_framebuffer_fetch},
    {"GL_NV_shader_framebuffer_fetch", &GpuFeatureInfo::NV_shader_framebuffer_fetch},
    {"GL_ARM_shader_framebuffer_fetch", &GpuFeatureInfo::ARM_shader_framebuffer_fetch},
};

}  // namespace

// White space around the text is ignored, but what remains must match whole and in case: "NVIDIA"
// alone and "intel" both end up as GpuVendorOther, while "Nouveau" and "nouveau" are each
// accepted.
TEST(GpuVendorTest, VendorTextsAreTrimmedAndMatchedExactly) {
    const std::pair<const char *, int32_t> cases[] = {
        {"NVIDIA Corporation", GpuVendorNvidia},
        {"  NVIDIA Corporation\n", GpuVendorNvidia},
        {"NVIDIA", GpuVendorOther},
        {"Nouveau", GpuVendorNvidia},
        {"nouveau", GpuVendorNvidia},
        {"Advanced Micro Devices, Inc.", GpuVendorAmd},
        {"ATI Technologies Inc.", GpuVendorAmd},
        {"Intel", GpuVendorIntel},
        {"Intel Inc.", GpuVendorIntel},
        {"\tIntel Corporation ", GpuVendorIntel},
        {"intel", GpuVendorOther},
        {"Tungsten Graphics, Inc", GpuVendorIntel},
        {"ARM", GpuVendorArm},
        {"Imagination Technologies", GpuVendorImagination},
        {"Qualcomm", GpuVendorQualcomm},
        {"Broadcom", GpuVendorBroadcom},
        {"Mesa/X.org", GpuVendorOther},
        {"", GpuVendorOther},
    };
    for (const auto &c : cases) {
        // The quotes in the message make leading and trailing white space visible when a case
        // fails.
        EXPECT_EQ(ClassifyGpuVendor(c.first), c.second) << '"' << c.first << '"';
    }
    EXPECT_EQ(ClassifyGpuVendor(nullptr), GpuVendorOther);
}

// The numbers are the texts before each of the first three dots, so a vendor suffix with dots
// of its own lends the sub number.
TEST(GpuVersionTest, DesktopVersionTexts) {
    // "1.2" and the padding fill bytes 0 to 62, which puts the second dot at index 63. Reading the
    // whole text would give a sub number of 3 instead of 0.
    const std::string longText = "1.2" + std::string(60, ' ') + ".3";  // the ".3" is past byte 63
    // Here the dot is at index 62, the last byte that counts, so nothing is left after it and the
    // numbers behind it must come out as 0.
    const std::string dotAtTheEnd = std::string(62, '0') + ".";
    // In "2.1 Mesa 10.1.3" the pieces between dots are "2", "1 Mesa 10" and "1", which read as 2,
    // 1 and 1. An empty piece, as in "1..5", reads as 0.
    const struct {
        std::string text;
        int32_t expected[3];
    } cases[] = {
        {"4.6.0 NVIDIA 390.77", {4, 6, 0}},
        {"3.3.0", {3, 3, 0}},
        {"4.5", {4, 5, 0}},
        {"2.1 Mesa 10.1.3", {2, 1, 1}},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", {4, 5, 3}},
        {"10.20.30.40", {10, 20, 30}},
        {"1..5", {1, 0, 0}},
        {"", {0, 0, 0}},
        {longText, {1, 2, 0}},
        {dotAtTheEnd, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Starting at -1 makes a number the parser fails to write differ from an expected 0.
        int32_t version[3] = {-1, -1, -1};
        ParseDesktopGlVersion(c.text.c_str(), version);
        EXPECT_EQ(version[0], c.expected[0]) << c.text;
        EXPECT_EQ(version[1], c.expected[1]) << c.text;
        EXPECT_EQ(version[2], c.expected[2]) << c.text;
    }
    int32_t version[3] = {-1, -1, -1};
    ParseDesktopGlVersion(nullptr, version);
    // The OR is zero only when all three numbers are zero; one left at -1 would make it nonzero.
    EXPECT_EQ(version[0] | version[1] | version[2], 0);
}

TEST(GpuVersionTest, AtLeastComparesTriplesInOrder) {
    // An earlier number outweighs the later ones: 3.0.9 is below 3.1.0, and 3.2.0 satisfies 3.1.7
    // although its sub number is smaller.
    const struct {
        int32_t have[3];
        int32_t want[3];
        bool atLeast;
    } cases[] = {
        {{3, 0, 0}, {3, 0, 0}, true},  {{4, 0, 0}, {3, 0, 0}, true},
        {{2, 9, 9}, {3, 0, 0}, false}, {{3, 0, 1}, {3, 0, 2}, false},
        {{3, 0, 9}, {3, 1, 0}, false}, {{3, 2, 0}, {3, 1, 7}, true},
        {{4, 3, 0}, {4, 3, 0}, true},  {{4, 2, 9}, {4, 3, 0}, false},
    };
    // GpuVersionAtLeast reads the version from the global record. This test has no fixture to
    // restore it, so it keeps its own copy.
    GpuFeatureInfo saved = gpuFeatures;
    for (const auto &c : cases) {
        memcpy(gpuFeatures.version, c.have, sizeof(c.have));
        EXPECT_EQ(GpuVersionAtLeast(c.want[0], c.want[1], c.want[2]), c.atLeast)
            << c.have[0] << "." << c.have[1] << "." << c.have[2] << " vs " << c.want[0] << "."
            << c.want[1] << "." << c.want[2];
    }
    gpuFeatures = saved;
}

TEST_F(GpuFeaturesTest, ModernDesktopDriver) {
    // The white space must not disturb the vendor class, yet the diagnostic line below prints the
    // text as the driver gave it.
    fake.vendor = " NVIDIA Corporation\n";
    // The null sits in the middle to show that the names after it are still read.
    fake.indexedExtensions = {"GL_ARB_copy_image", nullptr, "GL_EXT_bgra"};
    Detect();
    EXPECT_EQ(gpuFeatures.version[0], 4);
    EXPECT_EQ(gpuFeatures.version[1], 6);
    EXPECT_EQ(gpuFeatures.version[2], 0);
    EXPECT_EQ(gpuFeatures.vendor, GpuVendorNvidia);
    EXPECT_STREQ(gpuFeatures.model, "GeForce GTX 1060/PCIe/SSE2");
    EXPECT_FALSE(gpuFeatures.isGLES);
    // Set on this desktop context although isGLES is false; MesaContext ties the flag to version
    // 4.3 or newer.
    EXPECT_TRUE(gpuFeatures.isGLES3);
    EXPECT_TRUE(gpuFeatures.EXT_blend_minmax);
    EXPECT_TRUE(gpuFeatures.EXT_unpack_subimage);
    EXPECT_TRUE(gpuFeatures.ARB_copy_image);
    EXPECT_TRUE(gpuFeatures.EXT_bgra);
    EXPECT_FALSE(gpuFeatures.ARB_framebuffer_object);
    // A name the driver cannot give is skipped.
    EXPECT_EQ(gpuExtensionList, "GL_ARB_copy_image GL_EXT_bgra ");
    // The count is asked for once, not again for each name.
    EXPECT_EQ(fake.numExtensionQueries, 1);
    EXPECT_EQ(gpuFeatures.quirks, 0);
    EXPECT_TRUE(gpuWglExtensionList.empty());
    // Has to be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(diagnostics.size(), 1u);
    const std::string &line = diagnostics[0];
    // rfind with position 0 matches only at the start of the line. What lies between this prefix
    // and the message is not compared.
    EXPECT_EQ(line.rfind("I: gfx_es2\\gpu_features.cpp:", 0), 0u) << line;
    const std::string message =
        ": I: GPU Vendor :  NVIDIA Corporation\n ; renderer: GeForce GTX 1060/PCIe/SSE2 version "
        "str: 4.6.0 NVIDIA 390.77 ; GLSL version str: 4.60 NVIDIA\n";
    // Guards the substr below: with a shorter line the subtraction would wrap to a huge position
    // and substr would throw.
    ASSERT_GE(line.size(), message.size());
    EXPECT_EQ(line.substr(line.size() - message.size()), message);
}

TEST_F(GpuFeaturesTest, ContextBelowVersionThreeUsesTheExtensionString) {
    fake.version = "2.1 Mesa 10.1.3";
    fake.extensionString = "GL_EXT_framebuffer_object GL_ARB_pixel_buffer_object";
    // The indexed list holds a name that the string does not, so the copy_image flag would betray
    // a detection that read the wrong source.
    fake.indexedExtensions = {"GL_ARB_copy_image"};
    Detect();
    EXPECT_EQ(gpuFeatures.version[0], 2);
    EXPECT_EQ(gpuFeatures.version[1], 1);
    EXPECT_EQ(gpuFeatures.version[2], 1);
    EXPECT_FALSE(gpuFeatures.isGLES3);
    // The driver's string is taken over as it is, without the space that the joined list has after
    // each name.
    EXPECT_EQ(gpuExtensionList, fake.extensionString);
    EXPECT_TRUE(gpuFeatures.EXT_framebuffer_object);
    EXPECT_TRUE(gpuFeatures.ARB_pixel_buffer_object);
    EXPECT_FALSE(gpuFeatures.ARB_copy_image);
    EXPECT_EQ(fake.stringiCalls, 0);
    EXPECT_EQ(fake.numExtensionQueries, 0);
}

// Each searched text alone sets its flag and no other; a longer name that contains the text
// counts as well, since the search is a plain substring search.
TEST_F(GpuFeaturesTest, EachExtensionSetsItsFlag) {
    for (const auto &[text, flag] : kSearchedFlags) {
        for (std::string name : {std::string(text), std::string(text) + "_more"}) {
            // name is a copy that lives through the loop body, so the pointer stays valid while
            // Detect() reads it.
            fake.indexedExtensions = {name.c_str()};
            Detect();
            for (const auto &[otherText, other] : kSearchedFlags) {
                // Compares the member pointers and not the rows, because the ARB and EXT
                // shader_image_load_store rows share one flag and must both read true when either
                // name is listed.
                EXPECT_EQ(gpuFeatures.*other, other == flag) << name << " / " << otherText;
            }
        }
    }
    // With all names listed at once, the ES-only flags must still stay false, so it is the desktop
    // context that keeps them off and not the absence of the name.
    std::vector<const char *> all;
    for (const auto &entry : kSearchedFlags) {
        all.push_back(entry.first);
    }
    for (const auto &entry : kEsOnlyFlags) {
        all.push_back(entry.first);
    }
    fake.indexedExtensions = all;
    Detect();
    for (const auto &[text, flag] : kEsOnlyFlags) {
        EXPECT_FALSE(gpuFeatures.*flag) << text;
    }
    // This flag comes from the WGL list, and no WGL entry point is set here.
    EXPECT_FALSE(gpuFeatures.EXT_swap_control_tear);
}

TEST_F(GpuFeaturesTest, NonPowerOfTwoTexturesExceptOnOldAtiRadeons) {
    // The extension is listed in every case, so the renderer text alone decides. The match minds
    // case and needs the ATI name: "ATI Radeon X1600" and "AMD RADEON X" both keep the flag.
    fake.indexedExtensions = {"GL_ARB_texture_non_power_of_two"};
    const std::pair<const char *, bool> renderers[] = {
        {"ATI RADEON X1600", false},
        {"ATI MOBILITY RADEON X700", false},
        {"ATI Radeon X1600", true},
        {"AMD RADEON X", true},
        {nullptr, true},
    };
    for (const auto &[renderer, npot] : renderers) {
        fake.renderer = renderer;
        Detect();
        // Streaming a null char pointer is undefined behaviour, hence the substitute text.
        EXPECT_EQ(gpuFeatures.OES_texture_npot, npot) << (renderer ? renderer : "no renderer");
    }
}

TEST_F(GpuFeaturesTest, PrecisionFormatsOnlyWithEs2Compatibility) {
    // The default driver lists no extensions, so this run must make no query and leave the
    // precision slots at zero. The ASSERT on twelve queries below counts on that, as Detect() does
    // not clear the log.
    Detect();
    EXPECT_TRUE(fake.precisionQueries.empty());
    EXPECT_EQ(gpuFeatures.precisions[1][2], 0);

    fake.indexedExtensions = {"GL_ARB_ES2_compatibility"};
    Detect();
    // The order of both arrays is the order of the record's indices: shader first, then precision
    // type.
    const GLenum shaders[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    const GLenum kinds[] = {GL_LOW_FLOAT, GL_MEDIUM_FLOAT, GL_HIGH_FLOAT,
                            GL_LOW_INT,   GL_MEDIUM_INT,   GL_HIGH_INT};
    ASSERT_EQ(fake.precisionQueries.size(), 12u);
    for (int s = 0; s < 2; ++s) {
        for (int p = 0; p < 6; ++p) {
            // Number of the query that should have filled this slot: the fragment shader's high
            // float (s = 1, p = 2) is query 8, so its range is -108 to 108 with 8 bits.
            int n = s * 6 + p;
            EXPECT_EQ(fake.precisionQueries[n].first, shaders[s]) << n;
            EXPECT_EQ(fake.precisionQueries[n].second, kinds[p]) << n;
            EXPECT_EQ(gpuFeatures.precisionRanges[s][p][0], -100 - n);
            EXPECT_EQ(gpuFeatures.precisionRanges[s][p][1], 100 + n);
            EXPECT_EQ(gpuFeatures.precisions[s][p], n);
        }
    }
}

TEST_F(GpuFeaturesTest, PowerVrQuirks) {
    // The renderer must match exactly for bit 4 and the stronger warning: "PowerVR SGX 540" gets
    // 14, the same text with a trailing space only 10. The ARM row shows that the renderer counts
    // for nothing under another vendor.
    const struct {
        const char *vendor;
        const char *renderer;
        int32_t quirks;
        const char *warning;
    } cases[] = {
        {"Imagination Technologies", "PowerVR SGX 540", 2 | 4 | 8,
         ": W: GL DRIVER BUG: PVR with bad and terrible precision\n"},
        {"Imagination Technologies", "PowerVR SGX 520", 2 | 4 | 8,
         ": W: GL DRIVER BUG: PVR with bad and terrible precision\n"},
        {"Imagination Technologies", "PowerVR SGX 544MP", 2 | 8,
         ": W: GL DRIVER BUG: PVR with bad precision\n"},
        {"Imagination Technologies", "PowerVR SGX 540 ", 2 | 8,
         ": W: GL DRIVER BUG: PVR with bad precision\n"},
        {"ARM", "PowerVR SGX 540", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.renderer);
        fake.vendor = c.vendor;
        fake.renderer = c.renderer;
        Detect();
        EXPECT_EQ(gpuFeatures.quirks, c.quirks);
        // The vendor line always comes first; a quirk adds one warning after it.
        ASSERT_EQ(diagnostics.size(), c.warning ? 2u : 1u);
        if (c.warning) {
            EXPECT_EQ(diagnostics[1].rfind("W: gfx_es2\\gpu_features.cpp:", 0), 0u);
            const std::string tail = c.warning;
            EXPECT_EQ(diagnostics[1].substr(diagnostics[1].size() - tail.size()), tail);
        }
    }
}

TEST_F(GpuFeaturesTest, AbsentDriverTextsAreTolerated) {
    // A null version parses to 0.0.0, which takes the route of contexts below version 3. The
    // extension string there is null as well and must give an empty list.
    fake.vendor = fake.renderer = fake.version = fake.glsl = nullptr;
    Detect();
    EXPECT_EQ(gpuFeatures.vendor, GpuVendorOther);
    EXPECT_STREQ(gpuFeatures.model, "");
    EXPECT_EQ(gpuFeatures.version[0] | gpuFeatures.version[1] | gpuFeatures.version[2], 0);
    EXPECT_TRUE(gpuExtensionList.empty());
    ASSERT_EQ(diagnostics.size(), 1u);
    const std::string tail =
        ": I: GPU Vendor : N/A ; renderer: N/A version str: N/A ; GLSL version str: N/A\n";
    EXPECT_EQ(diagnostics[0].substr(diagnostics[0].size() - tail.size()), tail);
}

TEST_F(GpuFeaturesTest, LongRendererIsCutTo127Bytes) {
    // Kept in a named variable because fake.renderer only points at its buffer.
    const std::string renderer(200, 'R');
    fake.renderer = renderer.c_str();
    Detect();
    // The conversion reads up to the terminator, so this also shows that the cut text is
    // terminated.
    EXPECT_EQ(std::string(gpuFeatures.model), renderer.substr(0, 127));
}

TEST_F(GpuFeaturesTest, PendingErrorIsReportedAndTheRecordKept) {
    // GL_INVALID_ENUM is 0x0500, which the expected message prints in decimal as 1280.
    fake.error = GL_INVALID_ENUM;
    fake.indexedExtensions = {"GL_ARB_copy_image"};
    Detect();
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[1].rfind("E: gfx_es2\\gpu_features.cpp:", 0), 0u);
    const std::string tail = ": E: GL error in init: 1280\n";
    EXPECT_EQ(diagnostics[1].substr(diagnostics[1].size() - tail.size()), tail);
    // The error is only logged: version and flags of the same run stay in the record.
    EXPECT_EQ(gpuFeatures.version[0], 4);
    EXPECT_TRUE(gpuFeatures.ARB_copy_image);
}

TEST_F(GpuFeaturesTest, WglExtensionsWhenTheEntryPointExists) {
    platform::gl.GetExtensionsStringEXT = FakeWgl;
    fake.wgl = "WGL_ARB_pixel_format WGL_EXT_swap_control_tear";
    Detect();
    EXPECT_TRUE(gpuFeatures.EXT_swap_control_tear);
    EXPECT_EQ(gpuWglExtensionList, fake.wgl);

    // This name is the beginning of the one searched for, so it must not count as a match.
    fake.wgl = "WGL_EXT_swap_control";
    Detect();
    EXPECT_FALSE(gpuFeatures.EXT_swap_control_tear);
    EXPECT_EQ(gpuWglExtensionList, fake.wgl);

    // A null answer must empty the list as well, not leave the text of the previous run in it.
    fake.wgl = nullptr;
    Detect();
    EXPECT_FALSE(gpuFeatures.EXT_swap_control_tear);
    EXPECT_TRUE(gpuWglExtensionList.empty());
}

TEST_F(GpuFeaturesTest, SecondCallChangesNothing) {
    fake.indexedExtensions = {"GL_ARB_copy_image"};
    Detect();
    const GpuFeatureInfo first = gpuFeatures;
    const std::string firstList = gpuExtensionList;
    diagnostics.clear();
    // Vendor, version and extensions all change, so a second detection that did run would show in
    // the record.
    fake.vendor = "ARM";
    fake.version = "3.3.0";
    fake.indexedExtensions = {"GL_EXT_bgra"};
    // Called directly, because Detect() would reset first and start over.
    DetectGpuFeatures();
    EXPECT_EQ(memcmp(&first, &gpuFeatures, sizeof(first)), 0);
    EXPECT_EQ(gpuExtensionList, firstList);
    EXPECT_TRUE(diagnostics.empty());
}

// The real driver: Mesa's llvmpipe.
TEST_F(GpuFeaturesTest, MesaContext) {
    REQUIRE_GL_CONTEXT();
    // SetUp has already replaced platform::gl with the fakes, so the real entry points have to
    // come from the context's own table. TearDown undoes the assignment below.
    const platform::GlFunctions &real = gfx_test::RealGlFunctions();
    platform::gl = real;
    Detect();
    const char *vendor = reinterpret_cast<const char *>(real.GetString(GL_VENDOR));
    const char *renderer = reinterpret_cast<const char *>(real.GetString(GL_RENDERER));
    const char *version = reinterpret_cast<const char *>(real.GetString(GL_VERSION));
    // Stops here if a text is null, since printf and the string building below need real text.
    ASSERT_TRUE(vendor && renderer && version);
    std::printf("vendor \"%s\", renderer \"%s\", version \"%s\" -> %d.%d.%d, %zu extension bytes\n",
                vendor, renderer, version, gpuFeatures.version[0], gpuFeatures.version[1],
                gpuFeatures.version[2], gpuExtensionList.size());

    EXPECT_EQ(gpuFeatures.vendor, GpuVendorOther);  // Mesa is in no vendor class
    EXPECT_STREQ(gpuFeatures.model, renderer);
    GLint major = 0, minor = 0;
    real.GetIntegerv(GL_MAJOR_VERSION, &major);
    real.GetIntegerv(GL_MINOR_VERSION, &minor);
    EXPECT_EQ(gpuFeatures.version[0], major);
    EXPECT_EQ(gpuFeatures.version[1], minor);
    // On a desktop context the flag follows version 4.3, so the check holds for whatever version
    // Mesa offers.
    EXPECT_EQ(gpuFeatures.isGLES3, GpuVersionAtLeast(4, 3, 0));
    EXPECT_FALSE(gpuFeatures.isGLES);
    EXPECT_EQ(gpuFeatures.quirks, 0);
    EXPECT_TRUE(gpuWglExtensionList.empty());

    // Every name the context enumerates is in the list, and the flags agree with an exact
    // lookup of the names.
    GLint count = 0;
    real.GetIntegerv(GL_NUM_EXTENSIONS, &count);
    ASSERT_GT(count, 50);
    // A space before the first name and after each one lets the search for " NAME " find whole
    // names only, unlike the substring search under test.
    std::string names = " ";
    for (GLint i = 0; i < count; ++i) {
        names += reinterpret_cast<const char *>(real.GetStringi(GL_EXTENSIONS, i));
        names += ' ';
    }
    EXPECT_EQ(" " + gpuExtensionList, names);
    for (const auto &[text, flag] : kSearchedFlags) {
        // Either of two names sets this flag, so the lookup of a single name may rightly disagree
        // with it.
        if (flag == &GpuFeatureInfo::ARB_shader_image_load_store) {
            continue;
        }
        bool listed = names.find(std::string(" ") + text + " ") != std::string::npos;
        EXPECT_EQ(gpuFeatures.*flag, listed) << text;
    }
    EXPECT_TRUE(gpuFeatures.ARB_framebuffer_object);
    EXPECT_TRUE(gpuFeatures.ARB_vertex_array_object);

    // llvmpipe's shaders compute in IEEE single precision.
    ASSERT_TRUE(platform::HasExtensionName(gpuExtensionList.c_str(), "GL_ARB_ES2_compatibility"));
    // Index 2 is the high float and index 5 the high integer, in the order checked by
    // PrecisionFormatsOnlyWithEs2Compatibility.
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(gpuFeatures.precisions[s][2], 23) << s;
        // Ranges are base-2 logarithms: a single-precision float reaches just below 2 to the
        // 128th, which GL reports as 127.
        EXPECT_EQ(gpuFeatures.precisionRanges[s][2][0], 127) << s;
        EXPECT_EQ(gpuFeatures.precisionRanges[s][2][1], 127) << s;
        EXPECT_EQ(gpuFeatures.precisions[s][5], 0) << s;  // integers are exact
        EXPECT_GE(gpuFeatures.precisionRanges[s][5][0], 30) << s;
    }
    // A pending GL error would have added a second line.
    ASSERT_EQ(diagnostics.size(), 1u) << "no GL error expected";
    const std::string texts = std::string("; renderer: ") + renderer + " version str: " + version;
    EXPECT_NE(diagnostics[0].find(texts), std::string::npos)
        << diagnostics[0];
    EXPECT_EQ(real.GetError(), GLenum(GL_NO_ERROR));
}
