#pragma once

#include <cstdint>
#include <string>

// Vendor classes of the OpenGL vendor text.
enum GpuVendor : int32_t {
    GpuVendorOther = 0,
    GpuVendorNvidia = 1,
    GpuVendorAmd = 2,
    GpuVendorIntel = 3,
    GpuVendorArm = 4,
    GpuVendorImagination = 5,
    GpuVendorQualcomm = 6,
    GpuVendorBroadcom = 7,
};

// Driver-quirk bits of GpuFeatureInfo::quirks.
enum GpuQuirk : int32_t {
    GpuQuirkSamsungGtS5360 = 1,
    GpuQuirkPvrBadPrecision = 2,
    GpuQuirkPvrTerriblePrecision = 4,
    GpuQuirkPvrDriver = 8,
};

struct GpuFeatureInfo {
    int32_t version[3];  // major, minor, sub
    int32_t vendor;      // GpuVendor
    char model[128];     // the renderer text, at most 127 bytes
    bool isGLES;
    bool isGLES3;  // on desktop: version 4.3.0 or later

    bool OES_depth24;
    bool OES_packed_depth_stencil;
    bool OES_depth_texture;
    bool OES_texture_npot;
    bool OES_mapbuffer;
    bool OES_copy_image;
    bool ARB_framebuffer_object;
    bool ARB_pixel_buffer_object;
    bool ARB_blend_func_extended;
    bool EXT_blend_func_extended;
    bool ARB_shader_image_load_store;
    bool ARB_conservative_depth;
    bool ARB_copy_image;
    bool ARB_vertex_array_object;
    bool EXT_swap_control_tear;
    bool EXT_unpack_subimage;
    bool EXT_bgra;
    bool EXT_shader_framebuffer_fetch;
    bool EXT_gpu_shader4;
    bool EXT_blend_minmax;
    bool EXT_framebuffer_object;
    bool EXT_copy_image;
    bool NV_shader_framebuffer_fetch;
    bool NV_copy_image;
    bool NV_framebuffer_blit;
    bool NV_pixel_buffer_object;
    bool ARM_shader_framebuffer_fetch;

    int32_t quirks;  // GpuQuirk bits

    // [vertex, fragment][low, medium, high float, low, medium, high int]: range low and high,
    // and the precision, as glGetShaderPrecisionFormat reports them.
    int32_t precisionRanges[2][6][2];
    int32_t precisions[2][6];
};

// The process-wide record, filled once by DetectGpuFeatures.
extern GpuFeatureInfo gpuFeatures;
// Every extension name of the context, each followed by one blank.
extern std::string gpuExtensionList;
// The WGL extension text; stays empty on this platform.
extern std::string gpuWglExtensionList;

// Fills the record from the current OpenGL context (entry points from platform::gl). Runs once
// per process: later calls return at once, also for another context. Not thread-safe; call it
// on the thread that owns the context.
void DetectGpuFeatures();

// Lexicographic comparison of the detected version triple with the given one.
bool GpuVersionAtLeast(int32_t major, int32_t minor, int32_t sub);

// Clears the done flag so that the next DetectGpuFeatures runs again (tests).
void ResetGpuFeatureDetection();

// The vendor class of a vendor text (null gives GpuVendorOther).
int32_t ClassifyGpuVendor(const char *vendorText);

// The desktop version triple of a GL_VERSION text: the numbers before each of the first three
// dots, and the rest after the last of them when fewer than three were found.
void ParseDesktopGlVersion(const char *versionText, int32_t version[3]);
