/*
 * Turns each word of a GE display list into an action of the Direct3D 9 backend, and does the
 * backend's per-frame and per-device upkeep. A constexpr table pairs command bytes with flags and,
 * for some commands, a GPU_DX9 member to call. Its rows are not in numeric order, so a second
 * table built from it at compile time maps a command byte to its row. InterpretWord takes the byte
 * from a word, finds the row through DX9CommandFor and hands both to Interpret. The other methods
 * mostly forward to the texture cache, the framebuffer manager, the depalettize shaders or the
 * shared dxstate cache.
 */
#include "GPU/Directx9/GPU_DX9.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/DepalettizeShaderDX9.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"

using namespace GeCmdFlagSet;

// Grouped by role: drawing, list flow, addresses, switches, matrices, viewport, texture
// coordinates, material and lights, frame buffer, texture, test and fog state; the commands
// without a role in the backend come last.
constexpr DX9CommandEntry dx9CommandTable[256] = {
    {0x00, kNone, {}, nullptr},
    {0x01, kExecute, {}, &GPU_DX9::CmdVertexAddress},
    {0x02, kExecute, {}, &GPU_DX9::CmdIndexAddress},
    {0x04, kExecute, {}, nullptr},
    {0x05, kFlushExecute, {}, &GPU_DX9::CmdBezier},
    {0x06, kFlushExecute, {}, &GPU_DX9::CmdSpline},
    {0x07, kExecute, {}, &GPU_DX9::CmdBoundingBox},
    {0x08, kListFlow, {}, nullptr},
    {0x09, kListFlow, {}, nullptr},
    {0x0a, kListFlow, {}, nullptr},
    {0x0b, kListFlow, {}, nullptr},
    {0x0c, kFlushListFlow, {}, nullptr},
    {0x0e, kFlush, {}, nullptr},
    {0x0f, kFlush, {}, nullptr},
    {0x10, kNone, {}, nullptr},
    {0x12, kOnChange, {}, &GPU_DX9::CmdVertexType},
    {0x13, kExecute, {}, nullptr},
    {0x14, kExecuteReadsPc, {}, nullptr},
    {0x15, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0x16, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0x17, kFlushOnChange, {}, nullptr},
    {0x18, kFlushOnChange, {}, nullptr},
    {0x19, kFlushOnChange, {}, nullptr},
    {0x1a, kFlushOnChange, {}, nullptr},
    {0x1b, kFlushOnChange, {}, nullptr},
    {0x1c, kFlushOnChange, {}, nullptr},
    {0x1d, kFlushOnChange, {}, nullptr},
    {0x1e, kFlushOnChange, {}, nullptr},
    {0x1f, kFlushOnChange, {}, nullptr},
    {0x20, kFlushOnChange, {}, nullptr},
    {0x21, kFlushOnChange, {}, nullptr},
    {0x22, kFlushOnChange, {}, nullptr},
    {0x23, kFlushOnChange, {}, nullptr},
    {0x24, kFlushOnChange, {}, nullptr},
    {0x25, kFlushOnChange, {}, nullptr},
    {0x26, kFlushOnChange, {}, nullptr},
    {0x27, kFlushOnChange, {}, nullptr},
    {0x28, kFlushOnChange, {}, nullptr},
    {0x2a, kListFlow, {}, &GPU_DX9::CmdBoneMatrixNumber},
    {0x2b, kExecute, {}, &GPU_DX9::CmdBoneMatrixData},
    {0x2c, kOnChange, {}, nullptr},
    {0x2d, kOnChange, {}, nullptr},
    {0x2e, kOnChange, {}, nullptr},
    {0x2f, kOnChange, {}, nullptr},
    {0x30, kOnChange, {}, nullptr},
    {0x31, kOnChange, {}, nullptr},
    {0x32, kOnChange, {}, nullptr},
    {0x33, kOnChange, {}, nullptr},
    {0x36, kFlushOnChange, {}, nullptr},
    {0x37, kFlushOnChange, {}, nullptr},
    {0x38, kFlushOnChange, {}, nullptr},
    {0x3a, kListFlow, {}, &GPU_DX9::CmdWorldMatrixNumber},
    {0x3b, kExecute, {}, &GPU_DX9::CmdWorldMatrixData},
    {0x3c, kListFlow, {}, &GPU_DX9::CmdViewMatrixNumber},
    {0x3d, kExecute, {}, &GPU_DX9::CmdViewMatrixData},
    {0x3e, kListFlow, {}, &GPU_DX9::CmdProjMatrixNumber},
    {0x3f, kExecute, {}, &GPU_DX9::CmdProjMatrixData},
    {0x40, kListFlow, {}, &GPU_DX9::CmdTexGenMatrixNumber},
    {0x41, kExecute, {}, &GPU_DX9::CmdTexGenMatrixData},
    {0x42, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x43, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x45, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x46, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x44, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x47, kOnChange, {}, &GPU_DX9::CmdViewport},
    {0x48, kOnChange, {}, &GPU_DX9::CmdTexScaleU},
    {0x49, kOnChange, {}, &GPU_DX9::CmdTexScaleV},
    {0x4a, kOnChange, {}, &GPU_DX9::CmdTexOffsetU},
    {0x4b, kOnChange, {}, &GPU_DX9::CmdTexOffsetV},
    {0x4c, kFlushOnChange, {}, nullptr},
    {0x4d, kFlushOnChange, {}, nullptr},
    {0x50, kFlushOnChange, {}, nullptr},
    {0x51, kFlushOnChange, {}, nullptr},
    {0x53, kFlushOnChange, {}, nullptr},
    {0x5e, kFlushOnChange, {}, nullptr},
    {0x5f, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x60, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x61, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x62, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x9b, kFlushOnChange, {}, nullptr},
    {0x54, kOnChange, {}, nullptr},
    {0x55, kOnChange, {}, nullptr},
    {0x58, kOnChange, {}, nullptr},
    {0x56, kOnChange, {}, nullptr},
    {0x57, kOnChange, {}, nullptr},
    {0x5b, kOnChange, {}, nullptr},
    {0x5c, kOnChange, {}, nullptr},
    {0x5d, kOnChange, {}, nullptr},
    {0x63, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x64, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x65, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x6f, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x70, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x71, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x7b, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x7c, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x7d, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x87, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x8b, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x8f, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x90, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x91, kOnChange, {}, &GPU_DX9::CmdLight0},
    {0x66, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x67, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x68, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x72, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x73, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x74, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x7e, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x7f, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x80, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x88, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x8c, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x92, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x93, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x94, kOnChange, {}, &GPU_DX9::CmdLight1},
    {0x69, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x6a, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x6b, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x75, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x76, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x77, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x81, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x82, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x83, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x89, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x8d, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x95, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x96, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x97, kOnChange, {}, &GPU_DX9::CmdLight2},
    {0x6c, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x6d, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x6e, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x78, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x79, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x7a, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x84, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x85, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x86, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x8a, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x8e, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x98, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x99, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x9a, kOnChange, {}, &GPU_DX9::CmdLight3},
    {0x9c, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0x9d, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0xd2, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0x9e, kFlushOnChange, {}, nullptr},
    {0x9f, kFlushOnChange, {}, nullptr},
    {0xa0, kOnChange, {}, &GPU_DX9::CmdTexAddr0},
    {0xa1, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa2, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa3, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa4, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa5, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa6, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa7, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa9, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xaa, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xab, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xac, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xad, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xae, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xaf, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xa8, kOnChange, {}, &GPU_DX9::CmdTexFormatChanged},
    {0xb0, kFlushOnChange, {}, nullptr},
    {0xb1, kFlushOnChange, {}, nullptr},
    {0xb2, kNone, {}, nullptr},
    {0xb3, kNone, {}, nullptr},
    {0xb4, kNone, {}, nullptr},
    {0xb5, kNone, {}, nullptr},
    {0xeb, kNone, {}, nullptr},
    {0xec, kNone, {}, nullptr},
    {0xee, kNone, {}, nullptr},
    {0xb8, kFlushOnChangeExecute, {}, &GPU_DX9::CmdTexSize0},
    {0xb9, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xba, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xbb, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xbc, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xbd, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xbe, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xbf, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xc0, kOnChange, {}, &GPU_DX9::CmdTexMapMode},
    {0xc1, kFlushOnChange, {}, nullptr},
    {0xc9, kFlushOnChange, {}, nullptr},
    {0xd3, kFlushOnChange, {}, nullptr},
    {0xd8, kFlushOnChange, {}, nullptr},
    {0xdd, kFlushOnChange, {}, nullptr},
    {0xde, kFlushOnChange, {}, nullptr},
    {0xdf, kFlushOnChange, {}, nullptr},
    {0xe0, kFlushOnChange, {}, nullptr},
    {0xe1, kFlushOnChange, {}, nullptr},
    {0xe6, kFlushOnChange, {}, nullptr},
    {0xe7, kFlushOnChange, {}, nullptr},
    {0xe8, kFlushOnChange, {}, nullptr},
    {0xe9, kFlushOnChange, {}, nullptr},
    {0xc2, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xc5, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xc6, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xc7, kOnChange, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xc3, kOnChange, {}, &GPU_DX9::CmdTexFormatChanged},
    {0xc4, kFlushOnChangeExecute, {}, &GPU_DX9::CmdLoadClut},
    {0xc8, kExecute, {}, &GPU_DX9::CmdTexParamsChanged},
    {0xca, kOnChange, {}, &GPU_DX9::CmdTexEnvColor},
    {0xcb, kNone, {}, nullptr},
    {0xcc, kNone, {}, nullptr},
    {0xd0, kNone, {}, nullptr},
    {0xe2, kNone, {}, nullptr},
    {0xe3, kNone, {}, nullptr},
    {0xe4, kNone, {}, nullptr},
    {0xe5, kNone, {}, nullptr},
    {0xff, kNone, {}, nullptr},
    {0xcd, kOnChange, {}, nullptr},
    {0xce, kOnChange, {}, nullptr},
    {0xcf, kOnChange, {}, nullptr},
    {0xd4, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0xd5, kOnChange, {}, &GPU_DX9::CmdFramebufferState},
    {0xd6, kFlushOnChange, {}, nullptr},
    {0xd7, kFlushOnChange, {}, nullptr},
    {0xd9, kOnChange, {}, &GPU_DX9::CmdColorRef},
    {0xda, kOnChange, {}, &GPU_DX9::CmdColorTestMask},
    {0xdb, kOnChange, {}, &GPU_DX9::CmdAlphaTest},
    {0xdc, kOnChange, {}, &GPU_DX9::CmdStencilTest},
    {0xea, kFlushExecuteReadsPc, {}, nullptr},
    {0x03, kExecute, {}, nullptr},
    {0x0d, kExecute, {}, nullptr},
    {0x11, kExecute, {}, nullptr},
    {0x29, kExecute, {}, nullptr},
    {0x34, kExecute, {}, nullptr},
    {0x35, kExecute, {}, nullptr},
    {0x39, kExecute, {}, nullptr},
    {0x4e, kExecute, {}, nullptr},
    {0x4f, kExecute, {}, nullptr},
    {0x52, kExecute, {}, nullptr},
    {0x59, kExecute, {}, nullptr},
    {0x5a, kExecute, {}, nullptr},
    {0xb6, kExecute, {}, nullptr},
    {0xb7, kExecute, {}, nullptr},
    {0xd1, kExecute, {}, nullptr},
    {0xed, kExecute, {}, nullptr},
    {0xef, kExecute, {}, nullptr},
    {0xf0, kExecute, {}, nullptr},
    {0xf1, kExecute, {}, nullptr},
    {0xf2, kExecute, {}, nullptr},
    {0xf3, kExecute, {}, nullptr},
    {0xf4, kExecute, {}, nullptr},
    {0xf5, kExecute, {}, nullptr},
    {0xf6, kExecute, {}, nullptr},
    {0xf7, kExecute, {}, nullptr},
    {0xf8, kExecute, {}, nullptr},
    {0xf9, kExecute, {}, nullptr},
    {0xfa, kExecute, {}, nullptr},
    {0xfb, kExecute, {}, nullptr},
    {0xfc, kExecute, {}, nullptr},
    {0xfd, kExecute, {}, nullptr},
    {0xfe, kExecute, {}, nullptr},
};

namespace {
// Row index for each command byte, worked out from the table itself at compile time, so rows can
// be regrouped without touching the lookup. Row and command drift apart early: 0x03 sits in the
// last group, so 0x04 is in row 3 and 0x05 in row 4. With 256 rows the highest index is 255, which
// is why a uint8_t can hold it.
constexpr std::array<uint8_t, 256> kPosition = GeCommandPositions(dx9CommandTable);
}  // namespace

// Finds the row of a command byte in constant time. The reference points into the constexpr table,
// so it stays valid for the whole run and callers may keep it. No range test is needed, as a
// uint8_t cannot go past the 256 elements of either array.
const DX9CommandEntry &DX9CommandFor(uint8_t cmd) {
    // The table must be indexed by position and not by cmd. For cmd 0x04 the position is 3, the
    // row with kExecute and no handler; dx9CommandTable[0x04] would instead give the row of 0x05,
    // which flushes and calls CmdBezier.
    return dx9CommandTable[kPosition[cmd]];
}

// Builds the feature mask from the device capabilities passed in. It reads nothing else and
// touches no device, so it can be called with a hand-filled D3DCAPS9. The mask starts with the one
// feature that does not depend on the capabilities, and each test below can add a bit but not take
// one away.
uint32_t Dx9FeatureFlags(const D3DCAPS9 &caps) {
    // The depth-stencil surfaces are D24S8: depth finer than 16 bits.
    uint32_t flags = GpuFeature::AccurateDepth;
    // Without this capability a Direct3D 9 device supports no blend operation other than add, so
    // D3DBLENDOP_MIN and D3DBLENDOP_MAX cannot be relied on.
    if (caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP)
        flags |= GpuFeature::BlendMinMax;
    // All three conditions must hold: the rasterizer supports anisotropy, the minification filter
    // can use it, and the device allows a degree above 1. A MaxAnisotropy of 1 is the same as no
    // anisotropy, so such a device does not get the flag even with both bits set, while one
    // reporting 16 does. Anisotropic magnification is not asked for.
    if ((caps.RasterCaps & D3DPRASTERCAPS_ANISOTROPY) && (caps.TextureFilterCaps & D3DPTFILTERCAPS_MINFANISOTROPIC) &&
        caps.MaxAnisotropy > 1)
        flags |= GpuFeature::AnisotropicFilter;
    // The level-of-detail feature rests on the sampler's mipmap bias here, so it is offered just
    // where the device can apply D3DSAMP_MIPMAPLODBIAS.
    if (caps.RasterCaps & D3DPRASTERCAPS_MIPMAPLODBIAS)
        flags |= GpuFeature::TextureLod;
    // Not zero even for a device with none of the capabilities tested above: AccurateDepth is then
    // the one bit left.
    return flags;
}

// Brings the state cache and the device into step when a device is already there. An object made
// while d3dDevice is null skips this step, and DeviceRestore is then the method here that does it
// once a device exists.
GPU_DX9::GPU_DX9() {
    // Tools and tests that draw nothing make the object without a device.
    if (d3dDevice)
        dxstate.Restore();
}

// For use when the device has been made again or reset. Unlike the constructor it does not test
// d3dDevice, so the device has to be in place before the call.
void GPU_DX9::DeviceRestore() {
    // A Direct3D 9 reset puts render and sampler states back to their defaults, so what the cache
    // believes it has set no longer matches the device. Drawing before this call could leave out
    // states that the cache takes as already sent.
    dxstate.Restore();
}

// Per-frame upkeep, meant to run once a frame: the texture cache starts its new frame, then two
// stores of temporary GPU objects drop what has gone unused too long. Calling it more often could
// age those entries faster than their limits intend.
void GPU_DX9::BeginFrame() {
    StartTextureFrame(textureCache);
    // The member is held as a more general type, while DecimateTempFbos belongs to the Direct3D 9
    // manager, hence the cast. dynamic_cast gives null both for a null pointer and for a manager
    // of another type, so in either case the step is skipped. The age limit is not passed, as the
    // manager has its own, kTempFboMaxAge.
    if (auto *framebuffers = dynamic_cast<FramebufferManagerDX9 *>(framebufferManager))
        framebuffers->DecimateTempFbos();
    // The depalettize shaders may be absent, in which case there is nothing to age. Here, in
    // contrast to the temporary targets, the age limit is supplied by the caller.
    if (depalettizeShaders)
        depalettizeShaders->Decimate(kClutTextureMaxAge);
}

// Passes changed settings on to texture scaling, the one part this method reconfigures. A new
// setting that affects another part of the backend needs its own call here.
void GPU_DX9::ApplySettings() {
    ConfigureTextureScaling(textureCache);
}

// Tells the texture cache that guest memory in the range may no longer match its textures.
// Address, size and kind go through unaltered, without masking or clamping, and the framebuffer
// manager is not told from here.
void GPU_DX9::ForgetCachedRange(uint32_t address, uint32_t size, int kind) {
    InvalidateTextures(textureCache, address, size, kind);
}

// Runs a single display list word outside any loop of its own, so the caller decides which word
// comes next. The top 8 bits select the command and the low 24 carry its argument: 0xB8000909
// selects 0xb8, whose row flushes on change and names CmdTexSize0, with 0x000909 as argument.
void GPU_DX9::InterpretWord(uint32_t op) {
    // op is unsigned, so the shift fills with zeros and leaves 0 to 255, and the cast loses
    // nothing. The whole word is passed on, command byte included, so code that wants the argument
    // has to mask it out. The object goes along because the handlers in the table are pointers to
    // members and need one to be called on.
    Interpret(*this, DX9CommandFor(static_cast<uint8_t>(op >> 24)), op);
}
