#pragma once

// The GE's blend, logic-op, stencil, alpha/colour-test, viewport, scissor and depth-range
// registers turned into backend-neutral descriptions. Everything reads geRegisters and
// geDerived; only the viewport set-up writes back (vpWidth, vpHeight, vpAdjust).

#include <cstdint>

// Blend factor codes the backends map onto their graphics interface.
namespace BlendFactorCode {
constexpr uint8_t Zero = 0;
constexpr uint8_t One = 1;
constexpr uint8_t SrcColor = 2;
constexpr uint8_t OneMinusSrcColor = 3;
constexpr uint8_t DstColor = 4;
constexpr uint8_t OneMinusDstColor = 5;
constexpr uint8_t SrcAlpha = 6;
constexpr uint8_t OneMinusSrcAlpha = 7;
constexpr uint8_t DstAlpha = 8;
constexpr uint8_t OneMinusDstAlpha = 9;
constexpr uint8_t ConstColor = 10;
constexpr uint8_t OneMinusConstColor = 11;
constexpr uint8_t ConstAlpha = 12;
constexpr uint8_t OneMinusConstAlpha = 13;
constexpr uint8_t Src1Alpha = 14;
constexpr uint8_t OneMinusSrc1Alpha = 15;
constexpr uint8_t FixedApprox = 16;  // only inside the computation: a fixed colour not black or white
}  // namespace BlendFactorCode

namespace BlendEqCode {
constexpr uint8_t Add = 0;
constexpr uint8_t Subtract = 1;
constexpr uint8_t ReverseSubtract = 2;
constexpr uint8_t Min = 3;
constexpr uint8_t Max = 4;
}  // namespace BlendEqCode

// What ChooseBlendReplacement answers; the fragment shaders act on it.
namespace BlendReplace {
constexpr int Off = 0;
constexpr int Standard = 1;        // the interface's blending alone
constexpr int SrcInShader = 2;     // the shader forms source x factor, interface source factor one
constexpr int SrcInShaderDoubleAlpha = 3;
constexpr int DoubleSrcAlpha = 4;
constexpr int DoubleSrcColor = 5;
constexpr int CopyFramebuffer = 6; // the shader blends against a copy of the frame buffer
}  // namespace BlendReplace

namespace StencilToAlpha {
constexpr int Off = 0;
constexpr int Alpha = 1;
constexpr int DualSource = 2;
}  // namespace StencilToAlpha

namespace StencilReplace {
constexpr int Uniform = 0;
constexpr int Zero = 1;
constexpr int One = 2;
constexpr int Keep = 3;
constexpr int Invert = 4;
constexpr int Increment4 = 5;  // by 1/16
constexpr int Increment8 = 6;  // by 1/256
constexpr int Decrement4 = 7;
constexpr int Decrement8 = 8;
}  // namespace StencilReplace

namespace LogicOpReplace {
constexpr int None = 0;
constexpr int OneOutput = 1;
constexpr int Invert = 2;
}  // namespace LogicOpReplace

// Bits of geDerived.featureFlags set by the backends from the device's capabilities. Each bit
// has one meaning for every backend.
namespace GpuFeature {
constexpr uint32_t DualSourceBlend = 1u << 0;
constexpr uint32_t GlslEs300 = 1u << 1;        // "#version 300 es" shaders on OpenGL ES
constexpr uint32_t UnpackRowLength = 1u << 3;  // uploads may name a row length
constexpr uint32_t BlendMinMax = 1u << 4;
constexpr uint32_t LogicOp = 1u << 5;
constexpr uint32_t DepthRangeCorrection = 1u << 6;  // the projection corrects an inverted depth range
constexpr uint32_t AnisotropicFilter = 1u << 8;
constexpr uint32_t LargeViewport = 1u << 16;
constexpr uint32_t AccurateDepth = 1u << 17;
constexpr uint32_t VertexBuffersRequired = 1u << 18;  // vertex data only from buffer objects
// Doubled-source-alpha blends go through the frame-buffer copy (a backend with framebuffer
// fetch sets it together with FramebufferFetch).
constexpr uint32_t PreferCopyForDoubleAlpha = 1u << 20;
constexpr uint32_t DepthSlices256 = 1u << 21;
constexpr uint32_t FragmentDepthRound = 1u << 22;  // round depth to 16 bits per fragment
constexpr uint32_t VertexDepthRound = 1u << 23;    // round depth to 16 bits per vertex
constexpr uint32_t TextureLod = 1u << 24;          // level-of-detail control of samplers
constexpr uint32_t FramebufferFetch = 1u << 25;    // fragment shaders read the frame buffer
}  // namespace GpuFeature

struct BlendSetup {
    bool enabled;
    bool releaseBlendCopy;
    bool shaderBlend;
    bool shaderSourceFactor;  // fixed colour A applied in the shader
    int32_t stencilToAlpha;
    uint8_t srcColor, dstColor, srcAlpha, dstAlpha;
    uint8_t eqColor, eqAlpha;
    bool hasBlendColor;
    uint32_t blendColor;  // red in bits 0-7, alpha in 24-31
};

struct StencilSetup {
    bool enabled;
    int32_t testFunc;  // GE function
    uint8_t ref;
    uint8_t mask;
    uint8_t writeMask;
    int32_t opFail, opDepthFail, opPass;  // GE operations
};

struct ViewportScissorSetup {
    bool scissorEnabled;
    int32_t scissorX, scissorY, scissorW, scissorH;
    float viewportX, viewportY, viewportW, viewportH;
    float depthRangeMin, depthRangeMax;  // 0..1
    bool projectionChanged;
    bool depthChanged;
};

// shaderBlendAllowed is the negation of DisableSlowFramebufEffects.
void ComputeBlendSetup(BlendSetup &blend, bool shaderBlendAllowed);
// Backends that cannot carry out a shader blend call this themselves.
void ApproximateLogicOpWithBlend(int stencilToAlpha, BlendSetup &blend);
int ChooseBlendReplacement(bool shaderBlendAllowed, int framebufferFormat);
int StencilToAlphaMode(int blendReplacement);
int StencilReplaceSource();
int LogicOpReplaceMode();
// Whether the draw's logic operation runs on the device (outside clear mode), under the shader
// blending permission kept in geDerived.textureKeyFlags[2]; otherwise it is approximated.
bool LogicOpOnDevice();

void ComputeStencilSetup(StencilSetup &stencil);

// The colour channels a draw writes under the GE write masks, which protect single bits where
// the interfaces mask whole channels: a channel is written when its mask byte is below 0x80, and
// alpha (the stencil value) only with the stencil test on and a stencil value to write. Masks
// other than 0x00 and 0xFF are reported once per run.
struct WriteChannels {
    bool r, g, b, a;
};
WriteChannels ComputeWriteChannels();
// The 5551 frame buffer keeps one stencil bit: 0 or 0xFF.
void AdjustStencilFor5551(StencilSetup &stencil);

void ComputeViewportAndScissor(bool buffered, float renderWidth, float renderHeight,
                               int bufferWidth, int bufferHeight, ViewportScissorSetup &out);
float ToScaledDepth(float z);  // z in 0..65535
float ToScaledDepthU16(uint16_t z);
float DepthRoundingFactor();

bool HardwareTransformAllowed(int prim);
bool AlphaTestAlwaysPasses();
bool AlphaTestComparesWithZero();
bool ColorTestAlwaysPasses();
bool ColorTestComparesWithZero();

// 0 (black), 1 (white) or FixedApprox; *approximated set when the colour is neither exactly.
uint8_t ClassifyBlendFixColor(uint32_t color, bool &approximated);
bool ColorsNearlyEqual(uint32_t a, uint32_t b, int tolerance);
