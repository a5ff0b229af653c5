/*
 * Turns GE command words into table rows of flags, uniform bits and handlers, and does the OpenGL
 * GPU object's frame upkeep. A word enters at InterpretWord, its top byte is looked up through a
 * position array built at compile time, and the shared Interpret acts on the row found. The
 * feature bits come from gpuFeatures, so DetectGpuFeatures has to run before GlesFeatureFlags. The
 * other methods pass work on to parts this object only points at; the owner links them and clears
 * the links before the parts go. The constructor and DeviceRestore both send the process-wide
 * glstate to the context.
 */
#include "GPU/GLES/GPU_GLES.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlLoader.h"

using namespace GeCmdFlagSet;

// Grouped by role: drawing, list flow, addresses, switches, matrices, viewport, texture
// coordinates, material and lights, frame buffer, texture, test and fog state; the commands
// without a role in the backend come last.
constexpr GLESCommandEntry glesCommandTable[256] = {
    {0x00, kNone, 0, nullptr},
    {0x01, kExecute, 0, &GPU_GLES::CmdVertexAddress},
    {0x02, kExecute, 0, &GPU_GLES::CmdIndexAddress},
    {0x04, kExecute, 0, &GPU_GLES::CmdPrim},
    {0x05, kFlushExecute, 0, &GPU_GLES::CmdBezier},
    {0x06, kFlushExecute, 0, &GPU_GLES::CmdSpline},
    {0x07, kExecute, 0, &GPU_GLES::CmdBoundingBox},
    {0x08, kListFlow, 0, &GPUCommon::CmdJump},
    {0x09, kListFlow, 0, &GPUCommon::CmdBJump},
    {0x0a, kListFlow, 0, &GPUCommon::CmdCall},
    {0x0b, kListFlow, 0, &GPUCommon::CmdRet},
    {0x0c, kFlushListFlow, 0, &GPUCommon::CmdEnd},
    {0x0e, kFlush, 0, nullptr},
    {0x0f, kFlush, 0, nullptr},
    {0x10, kNone, 0, nullptr},
    {0x12, kOnChange, 0, &GPU_GLES::CmdVertexType},
    {0x13, kExecute, 0, &GPUCommon::CmdSetOffsetAddress},
    {0x14, kExecuteReadsPc, 0, &GPUCommon::CmdOffsetFromPC},
    {0x15, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x16, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x17, kFlushOnChange, 0, nullptr},
    {0x18, kFlushOnChange, 0, nullptr},
    {0x19, kFlushOnChange, 0, nullptr},
    {0x1a, kFlushOnChange, 0, nullptr},
    {0x1b, kFlushOnChange, 0, nullptr},
    {0x1c, kFlushOnChange, 0, nullptr},
    {0x1d, kFlushOnChange, 0, nullptr},
    {0x1e, kFlushOnChange, 0, nullptr},
    {0x1f, kFlushOnChange, 0, nullptr},
    {0x20, kFlushOnChange, 0, nullptr},
    {0x21, kFlushOnChange, 0, nullptr},
    {0x22, kFlushOnChange, 0, nullptr},
    {0x23, kFlushOnChange, 0, nullptr},
    {0x24, kFlushOnChange, 0, nullptr},
    {0x25, kFlushOnChange, 0, nullptr},
    {0x26, kFlushOnChange, 0, nullptr},
    {0x27, kFlushOnChange, 0, nullptr},
    {0x28, kFlushOnChange, 0, nullptr},
    {0x2a, kListFlow, 0, &GPU_GLES::CmdBoneMatrixNumber},
    {0x2b, kExecute, 0, &GPU_GLES::CmdBoneMatrixData},
    {0x2c, kOnChange, 0, nullptr},
    {0x2d, kOnChange, 0, nullptr},
    {0x2e, kOnChange, 0, nullptr},
    {0x2f, kOnChange, 0, nullptr},
    {0x30, kOnChange, 0, nullptr},
    {0x31, kOnChange, 0, nullptr},
    {0x32, kOnChange, 0, nullptr},
    {0x33, kOnChange, 0, nullptr},
    {0x36, kFlushOnChange, 0, nullptr},
    {0x37, kFlushOnChange, 0, nullptr},
    {0x38, kFlushOnChange, 0, nullptr},
    {0x3a, kListFlow, 0, &GPU_GLES::CmdWorldMatrixNumber},
    {0x3b, kExecute, 0, &GPU_GLES::CmdWorldMatrixData},
    {0x3c, kListFlow, 0, &GPU_GLES::CmdViewMatrixNumber},
    {0x3d, kExecute, 0, &GPU_GLES::CmdViewMatrixData},
    {0x3e, kListFlow, 0, &GPU_GLES::CmdProjMatrixNumber},
    {0x3f, kExecute, 0, &GPU_GLES::CmdProjMatrixData},
    {0x40, kListFlow, 0, &GPU_GLES::CmdTexGenMatrixNumber},
    {0x41, kExecute, 0, &GPU_GLES::CmdTexGenMatrixData},
    {0x42, kOnChange, DirtyProjMatrix, &GPU_GLES::CmdFramebufferState},
    {0x43, kOnChange, DirtyProjMatrix, &GPU_GLES::CmdFramebufferState},
    {0x45, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x46, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x44, kOnChange, DirtyTexClamp, &GPU_GLES::CmdViewportZ},
    {0x47, kOnChange, DirtyTexClamp, &GPU_GLES::CmdViewportZ},
    {0x48, kOnChange, DirtyUvScaleOffset, &GPU_GLES::CmdTexScaleU},
    {0x49, kOnChange, DirtyUvScaleOffset, &GPU_GLES::CmdTexScaleV},
    {0x4a, kOnChange, DirtyUvScaleOffset, &GPU_GLES::CmdTexOffsetU},
    {0x4b, kOnChange, DirtyUvScaleOffset, &GPU_GLES::CmdTexOffsetV},
    {0x4c, kFlushOnChange, 0, nullptr},
    {0x4d, kFlushOnChange, 0, nullptr},
    {0x50, kFlushOnChange, 0, nullptr},
    {0x51, kFlushOnChange, 0, nullptr},
    {0x53, kFlushOnChange, 0, nullptr},
    {0x5e, kFlushOnChange, 0, nullptr},
    {0x5f, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x60, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x61, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x62, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x9b, kFlushOnChange, 0, nullptr},
    {0x54, kOnChange, DirtyMatEmissive, &GPU_GLES::CmdMaterialEmissive},
    {0x55, kOnChange, DirtyMatAmbientAlpha, &GPU_GLES::CmdMaterialAmbient},
    {0x58, kOnChange, DirtyMatAmbientAlpha, &GPU_GLES::CmdMaterialAmbient},
    {0x56, kOnChange, DirtyMatDiffuse, &GPU_GLES::CmdMaterialDiffuse},
    {0x57, kOnChange, DirtyMatSpecular, &GPU_GLES::CmdMaterialSpecular},
    {0x5b, kOnChange, DirtyMatSpecular, &GPU_GLES::CmdMaterialSpecular},
    {0x5c, kOnChange, DirtyAmbient, &GPU_GLES::CmdAmbient},
    {0x5d, kOnChange, DirtyAmbient, &GPU_GLES::CmdAmbient},
    {0x63, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x64, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x65, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x6f, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x70, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x71, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x7b, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x7c, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x7d, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x87, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x8b, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x8f, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x90, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x91, kOnChange, DirtyLight0, &GPU_GLES::CmdLight0},
    {0x66, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x67, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x68, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x72, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x73, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x74, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x7e, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x7f, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x80, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x88, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x8c, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x92, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x93, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x94, kOnChange, DirtyLight1, &GPU_GLES::CmdLight1},
    {0x69, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x6a, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x6b, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x75, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x76, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x77, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x81, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x82, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x83, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x89, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x8d, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x95, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x96, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x97, kOnChange, DirtyLight2, &GPU_GLES::CmdLight2},
    {0x6c, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x6d, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x6e, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x78, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x79, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x7a, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x84, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x85, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x86, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x8a, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x8e, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x98, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x99, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x9a, kOnChange, DirtyLight3, &GPU_GLES::CmdLight3},
    {0x9c, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x9d, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0xd2, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0x9e, kFlushOnChange, 0, nullptr},
    {0x9f, kFlushOnChange, 0, nullptr},
    {0xa0, kOnChange, 0, &GPU_GLES::CmdTexAddr0},
    {0xa1, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa2, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa3, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa4, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa5, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa6, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa7, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa9, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xaa, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xab, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xac, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xad, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xae, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xaf, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xa8, kOnChange, 0, &GPU_GLES::CmdTexFormatChanged},
    {0xb0, kFlushOnChange, 0, nullptr},
    {0xb1, kFlushOnChange, 0, nullptr},
    {0xb2, kNone, 0, nullptr},
    {0xb3, kNone, 0, nullptr},
    {0xb4, kNone, 0, nullptr},
    {0xb5, kNone, 0, nullptr},
    {0xeb, kNone, 0, nullptr},
    {0xec, kNone, 0, nullptr},
    {0xee, kNone, 0, nullptr},
    {0xb8, kFlushOnChangeExecute, 0, &GPU_GLES::CmdTexSize0},
    {0xb9, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xba, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xbb, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xbc, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xbd, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xbe, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xbf, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xc0, kOnChange, DirtyUvScaleOffset, &GPU_GLES::CmdTexMapMode},
    {0xc1, kFlushOnChange, 0, nullptr},
    {0xc9, kFlushOnChange, 0, nullptr},
    {0xd3, kFlushOnChange, 0, nullptr},
    {0xd8, kFlushOnChange, 0, nullptr},
    {0xdd, kFlushOnChange, 0, nullptr},
    {0xde, kFlushOnChange, 0, nullptr},
    {0xdf, kFlushOnChange, 0, nullptr},
    {0xe0, kFlushOnChange, 0, nullptr},
    {0xe1, kFlushOnChange, 0, nullptr},
    {0xe6, kFlushOnChange, 0, nullptr},
    {0xe7, kFlushOnChange, 0, nullptr},
    {0xe8, kFlushOnChange, 0, nullptr},
    {0xe9, kFlushOnChange, 0, nullptr},
    {0xc2, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xc5, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xc6, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xc7, kOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xc3, kOnChange, 0, &GPU_GLES::CmdTexFormatChanged},
    {0xc4, kFlushOnChangeExecute, 0, &GPU_GLES::CmdLoadClut},
    {0xc8, kExecuteOnChange, 0, &GPU_GLES::CmdTexParamsChanged},
    {0xca, kOnChange, DirtyTexEnv, &GPU_GLES::CmdTexEnvColor},
    {0xcb, kNone, 0, nullptr},
    {0xcc, kNone, 0, nullptr},
    {0xd0, kNone, 0, nullptr},
    {0xe2, kNone, 0, nullptr},
    {0xe3, kNone, 0, nullptr},
    {0xe4, kNone, 0, nullptr},
    {0xe5, kNone, 0, nullptr},
    {0xff, kNone, 0, nullptr},
    {0xcd, kOnChange, DirtyFogCoef, &GPU_GLES::CmdFogCoefficient},
    {0xce, kOnChange, DirtyFogCoef, &GPU_GLES::CmdFogCoefficient},
    {0xcf, kOnChange, DirtyFogColor, &GPU_GLES::CmdFogColor},
    {0xd4, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0xd5, kOnChange, 0, &GPU_GLES::CmdFramebufferState},
    {0xd6, kFlushOnChange, DirtyTexClamp, nullptr},
    {0xd7, kFlushOnChange, DirtyTexClamp, nullptr},
    {0xd9, kOnChange, DirtyAlphaColorRef, &GPU_GLES::CmdColorRef},
    {0xda, kOnChange, DirtyAlphaColorMask, &GPU_GLES::CmdColorTestMask},
    {0xdb, kOnChange, DirtyAlphaColorRef | DirtyAlphaColorMask, &GPU_GLES::CmdAlphaTest},
    {0xdc, kOnChange, DirtyStencilReplaceValue, &GPU_GLES::CmdStencilTest},
    {0xea, kFlushExecuteReadsPc, 0, &GPU_GLES::CmdTransferStart},
    {0x03, kExecute, 0, nullptr},
    {0x0d, kExecute, 0, nullptr},
    {0x11, kExecute, 0, nullptr},
    {0x29, kExecute, 0, nullptr},
    {0x34, kExecute, 0, nullptr},
    {0x35, kExecute, 0, nullptr},
    {0x39, kExecute, 0, nullptr},
    {0x4e, kExecute, 0, nullptr},
    {0x4f, kExecute, 0, nullptr},
    {0x52, kExecute, 0, nullptr},
    {0x59, kExecute, 0, nullptr},
    {0x5a, kExecute, 0, nullptr},
    {0xb6, kExecute, 0, nullptr},
    {0xb7, kExecute, 0, nullptr},
    {0xd1, kExecute, 0, nullptr},
    {0xed, kExecute, 0, nullptr},
    {0xef, kExecute, 0, nullptr},
    {0xf0, kExecute, 0, nullptr},
    {0xf1, kExecute, 0, nullptr},
    {0xf2, kExecute, 0, nullptr},
    {0xf3, kExecute, 0, nullptr},
    {0xf4, kExecute, 0, nullptr},
    {0xf5, kExecute, 0, nullptr},
    {0xf6, kExecute, 0, nullptr},
    {0xf7, kExecute, 0, nullptr},
    {0xf8, kExecute, 0, nullptr},
    {0xf9, kExecute, 0, nullptr},
    {0xfa, kExecute, 0, nullptr},
    {0xfb, kExecute, 0, nullptr},
    {0xfc, kExecute, 0, nullptr},
    {0xfd, kExecute, 0, nullptr},
    {0xfe, kExecute, 0, nullptr},
};

namespace {
// Row number of each command byte, worked out at compile time because the table is grouped by
// role. Command 0x04 stands in row 3, since 0x03 is kept for the last group, so kPosition[0x04] is
// 3. Rows run from 0 to 255, which is why a uint8_t can hold each position. Moving a row within
// the table needs no change here.
constexpr std::array<uint8_t, 256> kPosition = GeCommandPositions(glesCommandTable);
}  // namespace

// Finds a command's row in two array reads with no search. A uint8_t cannot exceed 255, so no
// range check is needed for either array. The reference points into the constant table and stays
// valid for the life of the program, so callers may keep it.
const GLESCommandEntry &GLESCommandFor(uint8_t cmd) {
    // The command must pass through kPosition first: indexing the table with the byte itself would
    // pick another command's row, as glesCommandTable[3] describes 0x04 and not 0x03.
    return glesCommandTable[kPosition[cmd]];
}

namespace {

// Objects are made without a context in tools and tests that draw nothing.
bool HasCurrentContext() {
    // The order of the tests matters: both entry points are checked for null before
    // GetCurrentContext is called. Enable stands for the loaded GL functions, because the state
    // cache needs them as well as a context.
    return platform::egl.GetCurrentContext && platform::gl.Enable &&
           platform::egl.GetCurrentContext() != EGL_NO_CONTEXT;
}

}  // namespace

// Builds the bits from the API kind, the version and the extensions. For example, desktop OpenGL
// 3.2 gets UnpackRowLength, BlendMinMax, LogicOp, AccurateDepth and TextureLod, but not
// DualSourceBlend, which needs 3.3, nor GlslEs300. An OpenGL ES 2 context gets just what its
// extensions add. GlesBackend stores the result in geDerived.featureFlags; a context with other
// abilities needs a new call after it has been described.
uint32_t GlesFeatureFlags() {
    // A reference to the global description, not a copy, so the answer follows whatever was
    // detected last.
    const GpuFeatureInfo &f = gpuFeatures;
    // Both flags are required, so isGLES3 counts for nothing on a desktop context. That leaves
    // three cases for the tests below: desktop, OpenGL ES 3, and neither, which is OpenGL ES 2.
    // The first two are never true together.
    const bool es3 = f.isGLES && f.isGLES3;
    const bool desktop = !f.isGLES;
    // Starts empty on each call, so no bit from an earlier context survives into the result.
    uint32_t flags = 0;
    // The desktop shaders name a second output only from GLSL 3.30 on, where the blend is core.
    if (f.isGLES ? f.EXT_blend_func_extended : GpuVersionAtLeast(3, 3, 0))
        flags |= GpuFeature::DualSourceBlend;
    // Desktop contexts are left out however new they are: this bit is about the OpenGL ES shading
    // language, whose version 3.00 shaders differ from desktop GLSL in their version line and
    // precision rules.
    if (es3)
        flags |= GpuFeature::GlslEs300;
    // GL_UNPACK_ROW_LENGTH lets an upload read rows from a wider image without repacking them.
    // Desktop OpenGL and OpenGL ES 3 have it in the core; OpenGL ES 2 rejects the parameter unless
    // the extension is there.
    if (desktop || es3 || f.EXT_unpack_subimage)
        flags |= GpuFeature::UnpackRowLength;
    // Concerns the GL_MIN and GL_MAX blend equations. They follow the same pattern as the row
    // length: core on desktop and OpenGL ES 3, an extension on OpenGL ES 2.
    if (desktop || es3 || f.EXT_blend_minmax)
        flags |= GpuFeature::BlendMinMax;
    // glLogicOp belongs to desktop OpenGL and is not in core OpenGL ES, so no OpenGL ES version
    // sets this bit.
    if (desktop)
        flags |= GpuFeature::LogicOp;
    // Looked up by name in the extension list, on desktop and OpenGL ES alike, because neither the
    // API kind nor being OpenGL ES 3 implies this filter. An empty list simply leaves the bit
    // clear.
    if (gpuExtensionList.find("GL_EXT_texture_filter_anisotropic") != std::string::npos)
        flags |= GpuFeature::AnisotropicFilter;
    // The frame buffers' depth is 24 bits wherever the context has such a format (packed with
    // the stencil or on its own).
    if (desktop || es3 || f.OES_packed_depth_stencil || f.OES_depth24)
        flags |= GpuFeature::AccurateDepth;
    // Only the OpenGL ES shader texts name the fetch extensions.
    if (f.isGLES && (f.EXT_shader_framebuffer_fetch || f.NV_shader_framebuffer_fetch ||
                     f.ARM_shader_framebuffer_fetch))
        flags |= GpuFeature::FramebufferFetch | GpuFeature::PreferCopyForDoubleAlpha;
    // No extension is consulted here, unlike for the row length and min/max blending, so an OpenGL
    // ES 2 context never gets this bit.
    if (desktop || es3)
        flags |= GpuFeature::TextureLod;
    return flags;
}

// Brings the context into line with glstate before the first draw. This matters because a cached
// set sends nothing when its value is unchanged: if the context differed from the cache at the
// start, the difference would last until that value next changed. The part pointers are still null
// here, so nothing else can be set up yet.
GPU_GLES::GPU_GLES() {
    // Without a context the object is still usable for interpreting commands; the cache just stays
    // unsent.
    if (HasCurrentContext())
        glstate.Restore();
}

// Needed because a new context starts from GL's defaults while glstate still holds the old values.
// If blending was cached as on, a later blend.enable() would see no change and send nothing,
// leaving it off in the new context. Only cached state is sent; no texture, program or buffer is
// made again here.
void GPU_GLES::DeviceRestore() {
    // Unlike the constructor this does not test for a context, so the caller must have made the
    // new one current on this thread.
    glstate.Restore();
}

// Ages what the parts keep between frames, so that things no longer used do not pile up. The draw
// engine's lookup textures are reached through its state mapping, not through a pointer of this
// object.
void GPU_GLES::BeginFrame() {
    StartTextureFrame(textureCache);
    // The pointer has the common base type, but temporary targets are aged by the GL class. The
    // cast gives null both for a missing manager and for one of another type, so either way the
    // step is skipped.
    if (auto *framebuffers = dynamic_cast<FramebufferManagerGL *>(framebufferManager))
        framebuffers->DecimateTempFbos();
    // The limit counts flips, not seconds: at 60 flips a second, 120 is about two seconds. A lower
    // limit frees palette textures sooner but has them built again more often when a game returns
    // to a palette.
    if (depalettizeShaders)
        depalettizeShaders->Decimate(kPaletteTextureMaxAge);
    if (drawEngine) {
        // Has its own test because the lookup cache is linked separately from the draw engine, and
        // GlesBackend clears this link during teardown.
        if (drawEngine->stateMapping.fragmentTestCache)
            drawEngine->stateMapping.fragmentTestCache->Decimate();
        // This and the next step stand outside the inner test, so they run for an attached draw
        // engine even when it has no fragment test cache.
        drawEngine->ReleaseFrameBuffers();
        drawEngine->DecimateTrackedVertexArrays();
    }
}

// Hands the texture cache to the shared scaling code. This object keeps no copy of the setting, so
// a texture cache attached afterwards is not configured by an earlier call.
void GPU_GLES::ApplySettings() {
    ConfigureTextureScaling(textureCache);
}

// Passes the range and kind on unchanged, with no check or rounding of its own. Block transfers do
// not come through here: they report their writes through transferTextures, which calls the
// texture cache directly. A change to how ranges are forgotten may therefore have to cover both
// paths.
void GPU_GLES::ForgetCachedRange(uint32_t address, uint32_t size, int kind) {
    InvalidateTextures(textureCache, address, size, kind);
}

// Splits the command from the word and hands over to the shared interpreter. For 0xCA00FF80 the
// shift gives 0xCA, whose row names CmdTexEnvColor and the DirtyTexEnv bit. The shift leaves just
// eight bits of a 32-bit word, so the cast loses nothing.
void GPU_GLES::InterpretWord(uint32_t op) {
    // The row is passed instead of calling its handler here, because many rows have a null handler
    // and work by their flags alone, such as 0x17 with kFlushOnChange. The whole word goes along
    // too: handlers need its low 24 bits, and EntryBits takes the command from its top byte again.
    Interpret(*this, GLESCommandFor(static_cast<uint8_t>(op >> 24)), op);
}
