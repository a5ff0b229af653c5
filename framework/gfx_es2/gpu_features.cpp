/*
 * Probes the current OpenGL context once and records version, vendor, extensions, precision and
 * driver quirks in global variables. DetectGpuFeatures drives the helpers in a fixed order: the
 * version decides how the extension list is read, the list feeds the feature flags, and vendor and
 * model must be stored before the quirks are chosen. Entry points that were not loaded are
 * skipped, which leaves the zeroed defaults in the record.
 */
#include "framework/gfx_es2/gpu_features.h"

#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "framework/util/StringUtil.h"
#include "platform/HostQueries.h"
#include "platform/gl/GlLoader.h"

#define GPU_ILOG(...) WriteDiagnostic('I', "gfx_es2\\gpu_features.cpp", __LINE__, __VA_ARGS__)
#define GPU_WLOG(...) WriteDiagnostic('W', "gfx_es2\\gpu_features.cpp", __LINE__, __VA_ARGS__)
#define GPU_ELOG(...) WriteDiagnostic('E', "gfx_es2\\gpu_features.cpp", __LINE__, __VA_ARGS__)

GpuFeatureInfo gpuFeatures;
std::string gpuExtensionList;
std::string gpuWglExtensionList;

namespace {

// Guards the global record: while it is set, DetectGpuFeatures returns without touching anything.
bool detectionDone = false;

// Null stands both for an entry point that is not loaded and for a failed query, so callers must
// be ready for a null text.
const char *GlText(GLenum name) {
    if (platform::gl.GetString == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(platform::gl.GetString(name));
}

// A plain substring search in the collected list, so it gives useful answers only after
// ReadExtensionList has run.
bool Has(const char *name) {
    return gpuExtensionList.find(name) != std::string::npos;
}

bool StartsWith(const char *text, const char *prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

void ReadExtensionList() {
    gpuExtensionList.clear();
    // From version 3 on the names are fetched one by one, because core profiles no longer accept
    // GL_EXTENSIONS in glGetString. The version must therefore be parsed before this runs.
    if (gpuFeatures.version[0] >= 3) {
        // Stays 0 when the count cannot be queried, so the loop below adds nothing.
        GLint count = 0;
        if (platform::gl.GetIntegerv != nullptr) {
            platform::gl.GetIntegerv(GL_NUM_EXTENSIONS, &count);
        }
        if (platform::gl.GetStringi == nullptr) {
            return;
        }
        for (GLint i = 0; i < count; ++i) {
            const GLubyte *name = platform::gl.GetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            if (name != nullptr) {
                gpuExtensionList += reinterpret_cast<const char *>(name);
                // The blank keeps neighbouring names apart, so that a search cannot match across
                // the end of one name and the start of the next.
                gpuExtensionList += ' ';
            }
        }
    } else {
        const char *list = GlText(GL_EXTENSIONS);
        if (list != nullptr) {
            gpuExtensionList = list;
        }
    }
}

void ReadWglExtensionList() {
    gpuWglExtensionList.clear();
    if (platform::gl.GetExtensionsStringEXT == nullptr) {
        return;
    }
    const char *list = platform::gl.GetExtensionsStringEXT();
    if (list == nullptr) {
        return;
    }
    // Set only when a list was obtained; on the early returns above, the flag keeps the false that
    // DetectGpuFeatures gave it.
    gpuFeatures.EXT_swap_control_tear = strstr(list, "WGL_EXT_swap_control_tear") != nullptr;
    gpuWglExtensionList = list;
}

void ReadPrecisionFormats() {
    if (platform::gl.GetShaderPrecisionFormat == nullptr) {
        return;
    }
    static const GLenum shaderKinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    static const GLenum precisionKinds[6] = {GL_LOW_FLOAT, GL_MEDIUM_FLOAT, GL_HIGH_FLOAT,
                                             GL_LOW_INT,   GL_MEDIUM_INT,   GL_HIGH_INT};
    // Both tables are indexed by position in the two arrays above, not by GL constant: [1][2], for
    // example, is the high float format of the fragment shader.
    for (int s = 0; s < 2; ++s) {
        for (int p = 0; p < 6; ++p) {
            platform::gl.GetShaderPrecisionFormat(shaderKinds[s], precisionKinds[p],
                                                  gpuFeatures.precisionRanges[s][p],
                                                  &gpuFeatures.precisions[s][p]);
        }
    }
}

// Needs vendor and model already filled in. The bits add up: a "PowerVR SGX 540" gets 2 + 4 + 8 =
// 14, while another Imagination model gets 2 + 8 = 10.
void DetectQuirks() {
    gpuFeatures.quirks = 0;
    if (QuerySystemText(SystemTextDeviceName) == "samsung:GT-S5360") {
        gpuFeatures.quirks |= GpuQuirkSamsungGtS5360;
    }
    if (gpuFeatures.vendor == GpuVendorImagination) {
        const char *model = gpuFeatures.model;
        // The whole renderer text must match; a longer text that merely begins with one of these
        // names takes the milder branch.
        if (strcmp(model, "PowerVR SGX 543") == 0 || strcmp(model, "PowerVR SGX 540") == 0 ||
            strcmp(model, "PowerVR SGX 530") == 0 || strcmp(model, "PowerVR SGX 520") == 0) {
            GPU_WLOG("W: GL DRIVER BUG: PVR with bad and terrible precision");
            gpuFeatures.quirks |= GpuQuirkPvrBadPrecision | GpuQuirkPvrTerriblePrecision |
                                  GpuQuirkPvrDriver;
        } else {
            GPU_WLOG("W: GL DRIVER BUG: PVR with bad precision");
            gpuFeatures.quirks |= GpuQuirkPvrBadPrecision | GpuQuirkPvrDriver;
        }
    }
}

}  // namespace

int32_t ClassifyGpuVendor(const char *vendorText) {
    if (vendorText == nullptr) {
        return GpuVendorOther;
    }
    static const struct {
        const char *text;
        int32_t vendor;
    } known[] = {
        {"NVIDIA Corporation", GpuVendorNvidia},
        {"Nouveau", GpuVendorNvidia},
        {"nouveau", GpuVendorNvidia},
        {"Advanced Micro Devices, Inc.", GpuVendorAmd},
        {"ATI Technologies Inc.", GpuVendorAmd},
        {"Intel", GpuVendorIntel},
        {"Intel Inc.", GpuVendorIntel},
        {"Intel Corporation", GpuVendorIntel},
        {"Tungsten Graphics, Inc", GpuVendorIntel},
        {"ARM", GpuVendorArm},
        {"Imagination Technologies", GpuVendorImagination},
        {"Qualcomm", GpuVendorQualcomm},
        {"Broadcom", GpuVendorBroadcom},
    };
    // Surrounding blanks are dropped, then the text must equal an entry exactly, including case.
    // That is why both spellings of Nouveau are listed.
    std::string trimmed = TrimWhitespace(vendorText);
    for (const auto &entry : known) {
        if (trimmed == entry.text) {
            return entry.vendor;
        }
    }
    return GpuVendorOther;
}

// Each dot is overwritten with a terminator and the piece before it is converted. "4.6.0 NVIDIA"
// gives 4 and 6 at the dots; the remaining "0 NVIDIA" gives 0, since strtol stops at the first
// character that is not part of a number. A null text leaves 0, 0, 0.
void ParseDesktopGlVersion(const char *versionText, int32_t version[3]) {
    version[0] = version[1] = version[2] = 0;
    char buffer[64] = {};
    if (versionText != nullptr) {
        // Copies at most 63 bytes; the zeroed buffer supplies the terminator for longer texts.
        strncpy(buffer, versionText, sizeof(buffer) - 1);
    }
    int stored = 0;
    char *start = buffer;
    // The character after each dot is not looked at; the bound keeps that skip inside the buffer.
    for (size_t i = 0; i < sizeof(buffer) - 1 && stored < 3; ++i) {
        if (buffer[i] == '.') {
            buffer[i] = '\0';
            version[stored++] = static_cast<int32_t>(strtol(start, nullptr, 10));
            start = &buffer[i + 1];
            ++i;
        }
    }
    if (stored < 3) {
        version[stored] = static_cast<int32_t>(strtol(start, nullptr, 10));
    }
}

// The first field that differs decides: 4.6.0 passes a test for 4.3.0 on its minor number, and
// 3.9.0 fails it on its major number whatever follows.
bool GpuVersionAtLeast(int32_t major, int32_t minor, int32_t sub) {
    const int32_t *v = gpuFeatures.version;
    if (v[0] != major) {
        return v[0] > major;
    }
    if (v[1] != minor) {
        return v[1] > minor;
    }
    return v[2] >= sub;
}

void ResetGpuFeatureDetection() {
    detectionDone = false;
}

void DetectGpuFeatures() {
    if (detectionDone) {
        return;
    }
    detectionDone = true;
    // Zeroing gives false to the flags that nothing below assigns, such as isGLES, and lets the
    // helpers return early without setting defaults.
    memset(&gpuFeatures, 0, sizeof(gpuFeatures));

    const char *renderer = GlText(GL_RENDERER);
    const char *versionText = GlText(GL_VERSION);
    const char *glslVersion = GlText(GL_SHADING_LANGUAGE_VERSION);
    const char *vendorText = GlText(GL_VENDOR);

    gpuFeatures.vendor = ClassifyGpuVendor(vendorText);
    GPU_ILOG("I: GPU Vendor : %s ; renderer: %s version str: %s ; GLSL version str: %s",
             vendorText ? vendorText : "N/A", renderer ? renderer : "N/A",
             versionText ? versionText : "N/A", glslVersion ? glslVersion : "N/A");

    if (renderer != nullptr) {
        strncpy(gpuFeatures.model, renderer, sizeof(gpuFeatures.model) - 1);
        // strncpy writes no terminator when the renderer text fills the whole space.
        gpuFeatures.model[sizeof(gpuFeatures.model) - 1] = '\0';
    }

    // Nothing here makes an ES context, so only the desktop route exists.
    ParseDesktopGlVersion(versionText, gpuFeatures.version);
    gpuFeatures.isGLES3 = GpuVersionAtLeast(4, 3, 0);

    ReadExtensionList();
    ReadWglExtensionList();

    // Extension support alone is not enough here: renderers with either of these name prefixes are
    // recorded as lacking it.
    gpuFeatures.OES_texture_npot = Has("GL_ARB_texture_non_power_of_two") &&
                                   !StartsWith(renderer, "ATI RADEON X") &&
                                   !StartsWith(renderer, "ATI MOBILITY RADEON X");
    gpuFeatures.ARB_blend_func_extended = Has("GL_ARB_blend_func_extended");
    gpuFeatures.EXT_blend_func_extended = Has("GL_EXT_blend_func_extended");
    gpuFeatures.ARB_conservative_depth = Has("GL_ARB_conservative_depth");
    gpuFeatures.ARB_shader_image_load_store =
        Has("GL_ARB_shader_image_load_store") || Has("GL_EXT_shader_image_load_store");
    gpuFeatures.EXT_bgra = Has("GL_EXT_bgra");
    gpuFeatures.EXT_gpu_shader4 = Has("GL_EXT_gpu_shader4");
    gpuFeatures.NV_framebuffer_blit = Has("GL_NV_framebuffer_blit");
    gpuFeatures.NV_copy_image = Has("GL_NV_copy_image");
    gpuFeatures.OES_copy_image = Has("GL_OES_copy_image");
    gpuFeatures.EXT_copy_image = Has("GL_EXT_copy_image");
    gpuFeatures.ARB_copy_image = Has("GL_ARB_copy_image");
    gpuFeatures.ARB_vertex_array_object = Has("GL_ARB_vertex_array_object");
    gpuFeatures.ARB_framebuffer_object = Has("GL_ARB_framebuffer_object");
    gpuFeatures.EXT_framebuffer_object = Has("GL_EXT_framebuffer_object");
    gpuFeatures.ARB_pixel_buffer_object = Has("GL_ARB_pixel_buffer_object");
    gpuFeatures.NV_pixel_buffer_object = Has("GL_NV_pixel_buffer_object");

    // Desktop OpenGL has both in its core.
    gpuFeatures.EXT_blend_minmax = true;
    gpuFeatures.EXT_unpack_subimage = true;

    // The precision query came to desktop OpenGL with this extension; without it the tables stay
    // zero.
    if (Has("GL_ARB_ES2_compatibility")) {
        ReadPrecisionFormats();
    }

    DetectQuirks();

    // Picks up an error raised by the queries above, and reading it also clears it, so that later
    // checks do not find it again. It is only logged; detection still counts as done.
    if (platform::gl.GetError != nullptr) {
        GLenum error = platform::gl.GetError();
        if (error != GL_NO_ERROR) {
            GPU_ELOG("E: GL error in init: %i", static_cast<int>(error));
        }
    }
}
