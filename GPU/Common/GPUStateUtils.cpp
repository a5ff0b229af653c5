/*
 * Turns the GE registers into the state a backend sets for a draw: blending, stencil, viewport,
 * scissor, depth range and write channels, together with tests that tell when a GE feature can be
 * dropped. For blending, ChooseBlendReplacement first decides how much the interface can do,
 * StencilToAlphaMode takes that mode to decide how the stencil value reaches the stored alpha, and
 * ComputeBlendSetup turns both into factors. The shader-side and blender-side halves of a logic op
 * are chosen separately and have to agree. Inputs come from geRegisters and geDerived;
 * ComputeViewportAndScissor also writes geDerived, where it keeps the last projection adjustment
 * to detect changes.
 */
#include "GPU/Common/GPUStateUtils.h"

#include <algorithm>
#include <cmath>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

uint32_t Reg(int command) {
    // The stored word still holds its command byte, which is masked off to leave the 24 data bits.
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}
bool Feature(uint32_t bit) {
    return (geDerived.featureFlags & bit) != 0;
}

int FramebufferFormat() {
    return Reg(0xD2) & 3;
}
bool ClearMode() {
    return On(0xD3);
}
bool ThroughMode() {
    return (Reg(0x12) >> 23) & 1;
}
int BlendSrc() {
    return Reg(0xDF) & 0xF;
}
int BlendDst() {
    return (Reg(0xDF) >> 4) & 0xF;
}
int BlendEq() {
    return (Reg(0xDF) >> 8) & 7;
}
uint8_t StencilRef() {
    return (Reg(0xDC) >> 8) & 0xFF;
}

constexpr int kFormat565 = 0;
constexpr int kFormat5551 = 1;
constexpr int kFormat4444 = 2;

// GE stencil operations.
constexpr int kOpKeep = 0, kOpZero = 1, kOpReplace = 2, kOpInvert = 3, kOpIncr = 4, kOpDecr = 5;
// GE test functions.
constexpr int kNever = 0, kAlways = 1, kEqual = 2, kNotEqual = 3, kLess = 4, kLessEqual = 5,
              kGreater = 6, kGreaterEqual = 7;

using namespace BlendFactorCode;

// The doubled factors map to their plain forms; the shader does the doubling.
constexpr uint8_t kSrcFactorMap[11] = {DstColor, OneMinusDstColor, SrcAlpha, OneMinusSrcAlpha,
                                       DstAlpha, OneMinusDstAlpha, SrcAlpha, OneMinusSrcAlpha,
                                       DstAlpha, OneMinusDstAlpha, ConstColor};
constexpr uint8_t kDstFactorMap[11] = {SrcColor, OneMinusSrcColor, SrcAlpha, OneMinusSrcAlpha,
                                       DstAlpha, OneMinusDstAlpha, SrcAlpha, OneMinusSrcAlpha,
                                       DstAlpha, OneMinusDstAlpha, ConstColor};
constexpr uint8_t kEqMapMinMax[8] = {0, 1, 2, 3, 4, 4, 0, 0};  // absolute difference as max
// Without min/max support, equations 3 to 5 use the same code as equation 0.
constexpr uint8_t kEqMapPlain[8] = {0, 1, 2, 0, 0, 0, 0, 0};

void ReportLogicOp(const char *key, const char *format, int op) {
    if (CompatReport::IsFirstReport(key)) {
        WARN_LOG(G3D, format, op);
        CompatReport::SendMessage(format, op);
    }
}

// Alpha factors and equation that carry a stencil replacement through the blender.
bool StencilAlphaBlend(int source, uint8_t &src, uint8_t &dst, uint8_t &eq) {
    // The written alpha is the step (1 for invert): invert is step - stored, a decrement is
    // stored - step, each clamped at zero by the interface.
    switch (source) {
    case StencilReplace::Invert:
        // With a source alpha of 1 this gives 1 - stored: 0 becomes 1 and 1 becomes 0.
        src = One, dst = One, eq = BlendEqCode::Subtract;
        return true;
    case StencilReplace::Increment4:
    case StencilReplace::Increment8:
        src = One, dst = One, eq = BlendEqCode::Add;
        return true;
    case StencilReplace::Decrement4:
    case StencilReplace::Decrement8:
        src = One, dst = One, eq = BlendEqCode::ReverseSubtract;
        return true;
    default:
        // The three outputs are left untouched, so a caller either sets them beforehand or fills
        // them in after a false result.
        return false;
    }
}

// Clear, no-op, inverted and set: the result does not depend on the fragment.
bool LogicOpIgnoresFragment(int op) {
    return op == 0 || op == 5 || op == 10 || op == 15;
}

// The stencil values that the blender works out from the stored alpha.
bool StencilFromStoredAlpha(int stencilToAlpha) {
    uint8_t src, dst, eq;
    return stencilToAlpha != StencilToAlpha::Off && StencilAlphaBlend(StencilReplaceSource(), src, dst, eq);
}

// Whether the device's logic op may stand for the GE's. Either interface leaves out
// fixed-function blending while a logic op is on, and the GE blends and works out the stencil
// value first; blenderBlends: the draw's colour is blended by the interface.
bool DeviceLogicOpFits(bool blenderBlends, int stencilToAlpha) {
    if (!Feature(GpuFeature::LogicOp) || !On(0x28))
        return false;
    const int op = Reg(0xE6) & 0xF;
    if (op == 3)
        return false;  // copy: nothing to do
    // An operation that ignores the fragment loses nothing when blending is left out. Others fit
    // only if neither the colour nor the alpha needs the blender.
    return LogicOpIgnoresFragment(op) || (!blenderBlends && !StencilFromStoredAlpha(stencilToAlpha));
}

// A device logic op that the fragment's colour reaches.
bool DeviceLogicOpReadsFragment() {
    const int op = Reg(0xE6) & 0xF;
    return Feature(GpuFeature::LogicOp) && On(0x28) && op != 3 && !LogicOpIgnoresFragment(op);
}

bool BlenderBlends(int replacement) {
    // Relies on the numeric order of the BlendReplace values: the modes between Standard and
    // CopyFramebuffer are the ones that leave a blend to the interface.
    return replacement >= BlendReplace::Standard && replacement < BlendReplace::CopyFramebuffer;
}

int BlendReplacementFor(bool allowed, int format) {
    if (!On(0x21) || ClearMode())
        return BlendReplace::Off;
    const int eq = BlendEq();
    // Without permission to copy the framebuffer, the nearest mode the blender can manage is used.
    const int copyOr1 = allowed ? BlendReplace::CopyFramebuffer : BlendReplace::Standard;
    if (eq == 3 || eq == 4)
        return Feature(GpuFeature::BlendMinMax) ? BlendReplace::Standard : copyOr1;
    if (eq == 5)
        return copyOr1;

    // Factors 2 and 3 read the source alpha and 4 and 5 the stored alpha; 6 to 9 are the same four
    // with the alpha doubled, and 10 and above take a fixed colour. The numbers returned below are
    // BlendReplace values.
    const int a = BlendSrc();
    const int b = BlendDst();
    const bool is565 = format == kFormat565;
    const bool preferCopy = Feature(GpuFeature::PreferCopyForDoubleAlpha);
    // Gives the exact result by copying the framebuffer when that is allowed, and otherwise the
    // given approximation.
    auto orCopy = [allowed](int fallback) { return allowed ? BlendReplace::CopyFramebuffer : fallback; };

    switch (a) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        if (b == 6) {
            // Source factors 2 and 3 need the plain source alpha beside the doubled one of the
            // destination factor, so this pair gets another mode than the factors that do not read
            // source alpha.
            if (a == 2 || a == 3)
                return preferCopy ? orCopy(3) : 3;
            return preferCopy ? orCopy(4) : 4;
        }
        if (b == 7)
            return (a == 2 || a == 3) ? 3 : 4;
        // A 565 target stores no alpha and reads as zero, and twice zero is still zero, so the
        // doubled factor needs no special handling there.
        if (b == 8 || b == 9)
            return is565 ? 1 : orCopy(1);
        return 1;
    case 6: case 7:
        if (b == 0 || b == 1)
            return a == 7 ? 4 : orCopy(4);
        if (b == 6)
            return preferCopy ? orCopy(3) : 3;
        if (b == 7)
            return 3;
        if (b == 8 || b == 9)
            return is565 ? 4 : orCopy(4);
        return 2;
    case 8:
        if (b == 0 || b == 1)
            return is565 ? 1 : orCopy(1);
        if (b == 6 || b == 7)
            return is565 ? 4 : orCopy(3);
        return is565 ? 1 : orCopy(5);
    case 9:
        if (b == 6 || b == 7)
            return is565 ? 4 : orCopy(4);
        return is565 ? 1 : orCopy(1);
    default:
        if (b <= 5)
            return 1;
        if (b == 6)
            return orCopy(4);
        if (b == 7)
            return 4;
        if (b == 8 || b == 9)
            return is565 ? 1 : orCopy(1);
        {
            // A white source factor with a black destination factor is the plain source, for which
            // 0 is returned. If fixA is black, or fixB is black or white, at most one colour needs
            // the single blend constant. Two colours that are neither may need two constants,
            // hence the separate mode.
            const uint32_t fixA = Reg(0xE0), fixB = Reg(0xE1);
            if (fixA == 0xFFFFFF)
                return fixB == 0 ? 0 : 1;
            if (fixA == 0 || fixB == 0xFFFFFF || fixB == 0)
                return 1;
            return 2;
        }
    }
}

}  // namespace

int ChooseBlendReplacement(bool allowed, int format) {
    const int mode = BlendReplacementFor(allowed, format);
    // A device logic op would leave out the blender's blend: the shader blends, and the
    // operation meets the blended colour.
    if (allowed && BlenderBlends(mode) && DeviceLogicOpReadsFragment())
        return BlendReplace::CopyFramebuffer;
    return mode;
}

bool LogicOpOnDevice() {
    // Repeats the blend choice with textureKeyFlags[2] as allowed. The answer fits a draw's blend
    // setup only if ComputeBlendSetup was given the same value.
    const int mode = ChooseBlendReplacement(geDerived.textureKeyFlags[2] != 0, FramebufferFormat());
    return DeviceLogicOpFits(BlenderBlends(mode), StencilToAlphaMode(mode));
}

int StencilToAlphaMode(int replacement) {
    if (!On(0x24) || ClearMode())
        return StencilToAlpha::Off;
    // Here the interface's blender reads no source alpha for the colour, so the alpha output is
    // free to carry the stencil value.
    if (replacement == BlendReplace::Off || replacement == BlendReplace::CopyFramebuffer)
        return StencilToAlpha::Alpha;
    // These read the source alpha, which now carries the stencil value.
    auto readsSrcAlpha = [](int f) { return f == 2 || f == 3 || f == 6 || f == 7; };
    if (!readsSrcAlpha(BlendSrc()) && !readsSrcAlpha(BlendDst()))
        return StencilToAlpha::Alpha;
    // With two outputs, one alpha can carry the stencil value and the other the blend alpha.
    // Without them the shader alpha stays with the blend, and ComputeBlendSetup falls back on the
    // constant alpha.
    return Feature(GpuFeature::DualSourceBlend) ? StencilToAlpha::DualSource : StencilToAlpha::Off;
}

int StencilReplaceSource() {
    const int format = FramebufferFormat();
    // Only the operation for a full pass, bits 16-18, is used; the two fail operations have no
    // part in the value written through alpha.
    const int op = (Reg(0xDD) >> 16) & 7;
    if (format == kFormat565)
        return StencilReplace::One;
    if (format == kFormat5551) {
        // The stencil is a single bit here, so an increment ends at one and a decrement at zero,
        // whatever was stored. A replace takes the top bit of the reference: 0x80 gives One, 0x7F
        // gives Zero.
        switch (op) {
        case kOpZero:
        case kOpDecr:
            return StencilReplace::Zero;
        case kOpReplace:
            return (StencilRef() & 0x80) ? StencilReplace::One : StencilReplace::Zero;
        case kOpInvert:
            return StencilReplace::Invert;
        case kOpIncr:
            return StencilReplace::One;
        default:
            return StencilReplace::Keep;
        }
    }
    const bool is4444 = format == kFormat4444;
    switch (op) {
    case kOpZero:
        return StencilReplace::Zero;
    case kOpReplace:
        return StencilReplace::Uniform;
    case kOpInvert:
        return StencilReplace::Invert;
    case kOpIncr:
        return is4444 ? StencilReplace::Increment4 : StencilReplace::Increment8;
    case kOpDecr:
        return is4444 ? StencilReplace::Decrement4 : StencilReplace::Decrement8;
    default:
        return StencilReplace::Keep;
    }
}

int LogicOpReplaceMode() {
    // This is the shader's half of the approximation, and ApproximateLogicOpWithBlend sets the
    // blender's half. Neither may act when the device performs the operation itself, or it would
    // be applied twice.
    if (!On(0x28) || LogicOpOnDevice())
        return LogicOpReplace::None;
    switch (Reg(0xE6) & 0xF) {
    // The shader puts out one; the blender then forms 1 - stored for 10, and 1 + stored, which
    // clamps to one, for 15.
    case 10:  // inverted
    case 15:  // set
        return LogicOpReplace::OneOutput;
    // These operations use the inverted source colour. For 12 that alone is the exact result; for
    // the rest it is an approximation.
    case 4: case 8: case 9: case 12: case 13: case 14:
        return LogicOpReplace::Invert;
    default:
        return LogicOpReplace::None;
    }
}

void ApproximateLogicOpWithBlend(int stencilToAlpha, BlendSetup &blend) {
    const int alphaSource =
        stencilToAlpha == StencilToAlpha::Alpha ? StencilReplaceSource() : StencilReplace::Keep;
    // One, Zero and Add write the fragment as it is. Operations that have no blend equivalent keep
    // these values and so act as a copy.
    uint8_t src = One, dst = Zero, eq = BlendEqCode::Add;
    // Blending is off on this path, so false is passed: the stencil value is the one thing that
    // could still need the blender.
    if (On(0x28) && !DeviceLogicOpFits(false, stencilToAlpha)) {
        const int op = Reg(0xE6) & 0xF;
        switch (op) {
        case 0:
            src = Zero;
            break;
        case 1: case 2:
            ReportLogicOp("d3dLogicOpAnd", "Unsupported AND logic op: %x", op);
            break;
        case 3: case 12:
            break;
        case 4: case 8: case 9: case 14:
            ReportLogicOp("d3dLogicOpAndInverted", "Attempted invert for logic op: %x", op);
            break;
        case 5:
            src = Zero, dst = One;
            // No-op: the stored colour is kept.
            break;
        case 6:
            ReportLogicOp("d3dLogicOpOrXor", "Unsupported XOR logic op: %x", op);
            break;
        case 7: case 13:
            dst = One;
            ReportLogicOp("d3dLogicOpOr", "Attempted or for logic op: %x", op);
            break;
        case 10:
            // With the shader's output of one, Subtract gives 1 - stored.
            src = One, dst = One, eq = BlendEqCode::Subtract;
            ReportLogicOp("d3dLogicOpInverted", "Attempted inverse for logic op: %x", op);
            break;
        case 11:
            ReportLogicOp("d3dLogicOpOrReverse", "Unsupported OR REVERSE logic op: %x", op);
            break;
        case 15:
            dst = One;
            ReportLogicOp("d3dLogicOpSet", "Attempted set for logic op: %x", op);
            break;
        }
    }
    if (!StencilAlphaBlend(alphaSource, blend.srcAlpha, blend.dstAlpha, blend.eqAlpha)) {
        // Neither alpha nor colour needs the blender, so it is switched off. The factors and
        // equations are not written in that case and hold no meaning while enabled is false.
        if (src == One && dst == Zero && eq == BlendEqCode::Add) {
            blend.enabled = false;
            return;
        }
        // The colour alone needs blending, so alpha is written straight through.
        blend.srcAlpha = One, blend.dstAlpha = Zero, blend.eqAlpha = BlendEqCode::Add;
    }
    blend.srcColor = src, blend.dstColor = dst, blend.eqColor = eq;
    blend.enabled = true;
}

void ComputeBlendSetup(BlendSetup &blend, bool allowed) {
    blend.shaderBlend = false;
    blend.shaderSourceFactor = false;
    blend.hasBlendColor = false;
    blend.stencilToAlpha = StencilToAlpha::Off;
    const int format = FramebufferFormat();
    const int mode = ChooseBlendReplacement(allowed, format);
    const int s2a = StencilToAlphaMode(mode);

    if (mode == BlendReplace::Off) {
        blend.releaseBlendCopy = true;
        ApproximateLogicOpWithBlend(s2a, blend);
        return;
    }
    const bool srcInShader =
        mode == BlendReplace::SrcInShader || mode == BlendReplace::SrcInShaderDoubleAlpha;
    if (mode == BlendReplace::CopyFramebuffer) {
        blend.shaderBlend = true;
        // Reported only for this mode. In the others s2a still steers the factors below, while
        // blend.stencilToAlpha stays Off.
        blend.stencilToAlpha = s2a;
    }
    blend.enabled = true;
    blend.releaseBlendCopy = true;

    // The factor tables have eleven entries, so codes 11 to 15 must be cut to 10, the fixed
    // colour.
    const int a = std::min(BlendSrc(), 10);
    const int b = std::min(BlendDst(), 10);
    const uint32_t fixA = Reg(0xE0), fixB = Reg(0xE1);
    const bool stencilOn = On(0x24);
    const int replaceSource = StencilReplaceSource();

    uint32_t constantAlpha = 255;
    uint8_t constantAlphaFactor = One;
    // The shader's alpha is taken by the blend, so the stencil value has to come from the alpha of
    // the blend constant. A reference of 0 or 255 needs no constant, as Zero or One will do; 0x80
    // is stored as 128 and read through ConstAlpha.
    if (stencilOn && s2a == StencilToAlpha::Off) {
        switch (replaceSource) {
        case StencilReplace::Uniform:
            constantAlpha = StencilRef();
            constantAlphaFactor = constantAlpha == 0 ? Zero : constantAlpha < 255 ? ConstAlpha : One;
            break;
        case StencilReplace::Increment4:
        case StencilReplace::Decrement4:
            // One step of a 4-bit value is about 16 of 255; the 8-bit case below steps by 1.
            constantAlpha = 16, constantAlphaFactor = ConstAlpha;
            break;
        case StencilReplace::Increment8:
        case StencilReplace::Decrement8:
            constantAlpha = 1, constantAlphaFactor = ConstAlpha;
            break;
        }
    }

    bool approxA = false, approxB = false;
    // FixedApprox marks a colour that needs the blend constant; it is replaced by a real factor
    // further down. The flags tell whether a returned One or Zero was only close to the real
    // colour.
    uint8_t src = a == 10 ? ClassifyBlendFixColor(fixA, approxA) : kSrcFactorMap[a];
    uint8_t dst = b == 10 ? ClassifyBlendFixColor(fixB, approxB) : kDstFactorMap[b];

    if (format == kFormat565) {
        // No stored alpha: it reads as zero.
        auto fix = [](int ge, uint8_t &code) {
            if (ge == 4 || ge == 8)
                code = Zero;
            else if (ge == 5 || ge == 9)
                code = One;
        };
        fix(a, src);
        fix(b, dst);
    }
    if (srcInShader) {
        // The shader multiplies the source by its factor, so the blender must not do so again. For
        // a fixed colour the shader has to be told to apply it.
        src = One;
        if (a == 10)
            blend.shaderSourceFactor = true;
    }
    if (s2a == StencilToAlpha::DualSource) {
        // The first output's alpha carries the stencil value.
        auto dual = [](uint8_t &code) {
            if (code == SrcAlpha)
                code = Src1Alpha;
            else if (code == OneMinusSrcAlpha)
                code = OneMinusSrcAlpha + (Src1Alpha - SrcAlpha);
        };
        dual(src);
        dual(dst);
    }

    bool haveColor = false;
    uint32_t color = 0;
    if (a == 10 || b == 10) {
        // There is one blend constant for both factors. Here only the source needs it.
        if (src == FixedApprox && dst != FixedApprox) {
            src = ConstColor, color = fixA, haveColor = true;
        } else if (src == FixedApprox && dst == FixedApprox) {
            haveColor = true;
            // One constant serves two opposite colours: fixA = 0x404040 and fixB = 0xBFBFBF give
            // ConstColor and OneMinusConstColor with 0x404040. A difference of up to 25 per
            // channel is accepted; the source factor is then exact and the destination factor
            // slightly off.
            if (ColorsNearlyEqual(fixA, fixB ^ 0xFFFFFF, 25)) {
                src = ConstColor, dst = OneMinusConstColor, color = fixA;
            } else if (ColorsNearlyEqual(fixA, fixB, 25)) {
                src = ConstColor, dst = ConstColor, color = fixA;
            } else {
                DEBUG_LOG(G3D, "ERROR INVALID blendcolorstate: FixA=%06x FixB=%06x FuncA=%i FuncB=%i",
                          fixA, fixB, a, b);
                // No single constant fits both. If fixA is within 64 of black or white it is
                // rounded, and the constant goes to fixB; otherwise fixA keeps the constant and
                // fixB is rounded to zero or one.
                if (ColorsNearlyEqual(fixA, 0, 64)) {
                    src = Zero, dst = ConstColor, color = fixB;
                } else if (ColorsNearlyEqual(fixA, 0xFFFFFF, 64)) {
                    src = One, dst = ConstColor, color = fixB;
                } else {
                    src = ConstColor;
                    dst = ColorsNearlyEqual(fixB, 0, 64) ? Zero : One;
                    color = fixA;
                }
            }
        } else if (dst == FixedApprox) {
            dst = ConstColor, color = fixB, haveColor = true;
        } else if (a == 10 && !srcInShader && approxA) {
            // No factor claimed the constant, so it is free to carry the exact colour of one that
            // was rounded: 0xFEFEFE was classed as One but is used as it is here. The source comes
            // before the destination.
            src = ConstColor, color = fixA, haveColor = true;
        } else if (approxB) {
            dst = ConstColor, color = fixB, haveColor = true;
        }
    }
    if (haveColor) {
        blend.hasBlendColor = true;
        // Colour and stencil share the constant: the fixed colour takes the low 24 bits and the
        // stencil value the top byte, which stays 255 if no stencil value needs it.
        blend.blendColor = (constantAlpha << 24) | (color & 0xFFFFFF);
    } else if (constantAlphaFactor == ConstAlpha) {
        blend.hasBlendColor = true;
        blend.blendColor = (constantAlpha << 24) | 0xFFFFFF;
    }

    uint8_t srcA = Zero, dstA = One, eqA = BlendEqCode::Add;  // stored alpha kept
    if (s2a != StencilToAlpha::Off) {
        // The output alpha is the stencil value itself, so it replaces the stored alpha unless the
        // operation is a step or an invert.
        if (!StencilAlphaBlend(replaceSource, srcA, dstA, eqA))
            srcA = One, dstA = Zero, eqA = BlendEqCode::Add;
    } else if (stencilOn) {
        if (StencilAlphaBlend(replaceSource, srcA, dstA, eqA)) {
            srcA = constantAlphaFactor;  // the step is the constant alpha here
        } else {
            switch (replaceSource) {
            case StencilReplace::Uniform:
                srcA = constantAlphaFactor, dstA = Zero;
                break;
            case StencilReplace::Zero:
                srcA = Zero, dstA = Zero;
                break;
            case StencilReplace::One:
                srcA = One, dstA = One;
                break;
            case StencilReplace::Keep:
                srcA = Zero, dstA = One;
                break;
            }
        }
    }

    blend.srcColor = src, blend.dstColor = dst;
    // With the stencil test off, the starting values Zero, One and Add arrive here unchanged, so a
    // blended draw does not disturb the stored alpha.
    blend.srcAlpha = srcA, blend.dstAlpha = dstA;
    blend.eqAlpha = eqA;
    blend.eqColor = (Feature(GpuFeature::BlendMinMax) ? kEqMapMinMax : kEqMapPlain)[BlendEq()];
}

uint8_t ClassifyBlendFixColor(uint32_t color, bool &approximated) {
    color &= 0xFFFFFF;
    if (color == 0xFFFFFF)
        return One;
    if (color == 0)
        return Zero;
    // approximated is only ever set, not cleared, so the caller must start it as false. Exact
    // black and white return before this point and leave it alone.
    approximated = true;
    const float r = (color & 0xFF) * (1.0f / 255.0f);
    const float g = ((color >> 8) & 0xFF) * (1.0f / 255.0f);
    const float b = ((color >> 16) & 0xFF) * (1.0f / 255.0f);
    // All three channels have to be near the end: 0xFD (0.992) and above pass for One, 0xFC
    // (0.988) does not. For Zero the limit is 0x02 (0.008).
    if (r >= 0.99f && g >= 0.99f && b >= 0.99f)
        return One;
    if (r <= 0.01f && g <= 0.01f && b <= 0.01f)
        return Zero;
    return FixedApprox;
}

bool ColorsNearlyEqual(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        // Each channel is compared by itself, with the tolerance included: 0x10 and 0x29 differ by
        // 25 and pass at 25. Bits 24-31 are ignored.
        if (std::abs(ca - cb) > tolerance)
            return false;
    }
    return true;
}

void ComputeStencilSetup(StencilSetup &stencil) {
    if (!On(0x24) || g_Config.bDisableStencilTest) {
        // The other fields keep their old contents and must not be read while enabled is false.
        stencil.enabled = false;
        return;
    }
    const uint32_t test = Reg(0xDC), ops = Reg(0xDD);
    stencil.enabled = true;
    // A set bit in the GE mask protects the stencil bit, whereas the host mask enables writing,
    // hence the inversion.
    stencil.writeMask = ~Reg(0xE9) & 0xFF;
    stencil.opFail = ops & 7;
    stencil.opDepthFail = (ops >> 8) & 7;
    stencil.opPass = (ops >> 16) & 7;
    stencil.testFunc = test & 7;
    stencil.ref = (test >> 8) & 0xFF;
    stencil.mask = (test >> 16) & 0xFF;
    const int format = FramebufferFormat();
    // 565 has no bits to store a stencil in, so writes are masked off while the test itself stays
    // on.
    if (format == kFormat565)
        stencil.writeMask = 0;
    else if (format == kFormat5551)
        AdjustStencilFor5551(stencil);
}

// Rewrites the test and operations for a buffer whose stencil is one bit, held on the host as 0 or
// 0xFF. The masked stored value can then only be 0 or the mask, so a comparison comes down to
// never, always, stored is zero, or stored is not zero. ComputeStencilSetup must have filled in
// the fields first.
void AdjustStencilFor5551(StencilSetup &s) {
    s.writeMask = (s.writeMask & 0x80) ? 0xFF : 0;
    const bool replaces = s.opFail == kOpReplace || s.opDepthFail == kOpReplace ||
                          s.opPass == kOpReplace;
    const uint8_t refBit = (s.ref & 0x80) ? 0xFF : 0;
    const uint8_t m = s.ref & s.mask;
    const uint8_t mask = s.mask;

    // A replace would write the reference, so a reference of 0xFF must survive.
    auto compareWithZero = [&](int func) {
        // Moving the reference to 0 would make the replace write 0, so the guest's test is left as
        // it stands.
        if (replaces && refBit == 0xFF)
            return;
        s.testFunc = func, s.ref = 0, s.mask = 0xFF;
    };
    auto testZero = [&] { compareWithZero(kEqual); };
    auto testNonZero = [&] { compareWithZero(kNotEqual); };
    auto constant = [&](int func) {
        // Never and Always do not look at the reference, so it can be widened to what a replace
        // should store: 0xFF from 0x80 upwards, and 0 below.
        s.testFunc = func;
        if (replaces)
            s.ref = refBit;
    };
    // The masked reference differs from the whole mask, so a stored 0xFF cannot equal it. An empty
    // mask is counted here as well.
    const bool partial = m != mask || mask == 0;

    switch (s.testFunc) {
    case kNever:
    case kAlways:
        constant(s.testFunc);
        break;
    case kEqual:
        // Reference 0x80 with mask 0xFF matches neither 0 nor 0xFF and becomes Never; with mask
        // 0x80 it matches the set bit and becomes a test for non-zero.
        if (m == 0) testZero();
        else if (partial) constant(kNever);
        else testNonZero();
        break;
    case kNotEqual:
        if (m == 0) testNonZero();
        else if (partial) constant(kAlways);
        else testZero();
        break;
    case kLess:
        // The reference is on the left of the comparison: a stored 0 is never above it, and a
        // stored 0xFF is above it unless the reference fills the mask.
        if (partial) testNonZero();
        else constant(kNever);
        break;
    case kLessEqual:
        if (m != 0) testNonZero();
        else constant(kAlways);
        break;
    case kGreater:
        // A non-zero masked reference is greater than a stored 0, but cannot be greater than the
        // full mask.
        if (m != 0) testZero();
        else constant(kNever);
        break;
    case kGreaterEqual:
        if (partial) testZero();
        else constant(kAlways);
        break;
    }

    auto rewrite = [&](int from, int to) {
        for (int32_t *op : {&s.opFail, &s.opDepthFail, &s.opPass})
            if (*op == from)
                *op = to;
    };
    // One bit counted down is 0, whereas a host decrement would turn 0xFF into 0xFE. This comes
    // first and does not depend on the test.
    rewrite(kOpDecr, kOpZero);
    if (s.testFunc == kNotEqual && s.ref == 0 && s.mask != 0)
        rewrite(kOpInvert, kOpZero);
    // A value that passes this test is 0, and counting it up has to reach 0xFF, not 1; inverting 0
    // does that.
    if (s.testFunc == kEqual && s.ref == 0 && s.mask != 0)
        rewrite(kOpIncr, kOpInvert);
}

float DepthRoundingFactor() {
    // The number of depth slices as large as the guest's range that the host depth range is
    // divided into; the guest's own slice is the middle part.
    return Feature(GpuFeature::DepthSlices256) ? 256.0f : 4.0f;
}

float ToScaledDepth(float z) {
    if (!Feature(GpuFeature::AccurateDepth))
        return z * (1.0f / 65535.0f);
    if (Feature(GpuFeature::DepthSlices256)) {
        const double s = 256.0;
        // The guest range sits around 0.5, from 255 / 512 = 0.498 over about 1/256. Dividing by
        // 16777215 makes one guest step equal to one step of a 24-bit depth buffer; the sum is
        // formed in double so that such small steps are not lost before the final conversion.
        return static_cast<float>((s - 1.0) / (2.0 * s) + z / 16777215.0);
    }
    const float s = 4.0f;
    // With four slices the guest range is the middle quarter: 0 maps to 0.375 and 65535 to 0.625.
    // The space on either side takes depths outside the guest range.
    return (s - 1.0f) * 0.5f * (1.0f / s) + (1.0f / s) * z / 65535.0f;
}

float ToScaledDepthU16(uint16_t z) {
    return ToScaledDepth(static_cast<float>(z));
}

void ComputeViewportAndScissor(bool buffered, float renderW, float renderH, int bufferW, int bufferH,
                               ViewportScissorSetup &out) {
    // Both flags start false and are raised only at the end, so the early return for through mode
    // reports no change.
    out.projectionChanged = false;
    out.depthChanged = false;
    float offsetX = 0.0f, offsetY = 0.0f;
    float fx, fy;
    if (buffered) {
        // Host pixels per guest pixel: a 480-wide buffer rendered at 960 gives fx = 2.
        fx = renderW / bufferW;
        fy = renderH / bufferH;
    } else {
        // Drawn straight to the display: placed as the output picture is.
        const EmulationParameters &params = *CurrentEmulationParameters();
        FitOutputRectangle(offsetX, offsetY, renderW, renderH, 480.0f, 272.0f, float(params.pixelWidth),
                           float(params.pixelHeight), 1);
        fx = renderW / 480.0f;
        fy = renderH / 272.0f;
    }
    const float renderX = geDerived.curRTOffsetX * fx;

    const uint32_t s1 = Reg(0xD4), s2 = Reg(0xD5);
    const int x1 = s1 & 0x3FF, y1 = (s1 >> 10) & 0x3FF;
    // The registers name the last pixel inside, so 1 is added: 479 stands for a width of 480.
    const int x2 = (s2 & 0x3FF) + 1, y2 = ((s2 >> 10) & 0x3FF) + 1;
    // A scissor that covers the whole target is switched off, and the rectangle fields are then
    // left unset. A draw straight to the display keeps its scissor.
    if (buffered && x1 == 0 && y1 == 0 && x2 >= geDerived.curRTWidth && y2 >= geDerived.curRTHeight) {
        out.scissorEnabled = false;
    } else {
        out.scissorEnabled = true;
        out.scissorX = static_cast<int32_t>(x1 * fx + offsetX + renderX);
        out.scissorY = static_cast<int32_t>(y1 * fy + offsetY);
        out.scissorW = static_cast<int32_t>((x2 - x1) * fx);
        out.scissorH = static_cast<int32_t>((y2 - y1) * fy);
    }

    // The drawing offset is fixed point with four fraction bits: 0x7100 / 16 = 1808.
    const float ox = (Reg(0x4C) & 0xFFFF) / 16.0f;
    const float oy = (Reg(0x4D) & 0xFFFF) / 16.0f;

    if (ThroughMode()) {
        // Through-mode coordinates are already target pixels, so the viewport is the whole current
        // target and the stored projection adjustment is left alone.
        out.viewportX = offsetX + renderX;
        out.viewportY = offsetY;
        out.viewportW = geDerived.curRTWidth * fx;
        out.viewportH = geDerived.curRTHeight * fy;
        // Vertices carry z / 65535: the range ends at 65535 for a z to land where a transformed
        // draw and a clear put it.
        out.depthRangeMin = ToScaledDepth(0.0f);
        out.depthRangeMax = ToScaledDepth(65535.0f);
        return;
    }

    const float sx = GeFloat24(Reg(0x42)), sy = GeFloat24(Reg(0x43));
    const float cx = GeFloat24(Reg(0x45)), cy = GeFloat24(Reg(0x46));
    // These keep the sign of the scale, which shows a flipped axis. The rectangle below uses
    // absolute values because a host viewport cannot have a negative width.
    geDerived.vpWidth = 2.0f * sx;
    geDerived.vpHeight = 2.0f * sy;
    // With centre 2048, offset 1808 and scale 240, the left edge is 2048 - 1808 - 240 = 0 and the
    // width 480 guest pixels.
    float left = (cx - ox - std::fabs(sx)) * fx + renderX;
    float top = (cy - oy - std::fabs(sy)) * fy;
    const float w = std::fabs(2.0f * sx) * fx;
    const float h = std::fabs(2.0f * sy) * fy;
    float right = left + w;
    float bottom = top + h;
    float xScale = 1.0f, yScale = 1.0f, xOffset = 0.0f, yOffset = 0.0f;

    if (!Feature(GpuFeature::LargeViewport)) {
        // Clip the viewport to the target and let the projection make up the difference.
        auto fit = [](float &lo, float &hi, float size, float extent, float &scale, float &offset) {
            // An edge from -100 to 500 in an extent of 600 becomes 0 to 500, with scale 600 / 500
            // = 1.2 and offset -100 / 500 = -0.2. The old centre, pixel 200, still lands at (1 -
            // 0.2) / 2 * 500 = 200.
            if (lo < 0.0f || hi > extent) {
                const float overHi = std::max(hi - extent, 0.0f);
                const float overLo = std::max(-lo, 0.0f);
                lo += overLo;
                hi -= overHi;
                scale = size / (hi - lo);
                offset = (overHi - overLo) / (hi - lo);
            }
        };
        fit(left, right, w, renderW, xScale, xOffset);
        fit(top, bottom, h, renderH, yScale, yOffset);
    }
    // The display offset is added only after the clipping, which measures against 0 and the render
    // size.
    out.viewportX = left + offsetX;
    out.viewportY = top + offsetY;
    out.viewportW = right - left;
    out.viewportH = bottom - top;

    const float sz = GeFloat24(Reg(0x44)), cz = GeFloat24(Reg(0x47));
    float minZ = Reg(0xD6) & 0xFFFF, maxZ = Reg(0xD7) & 0xFFFF;
    if (On(0x1C) && (minZ == 0.0f || maxZ == 65535.0f)) {
        // Clamped ends reach into the extra depth slices.
        const float extra = (DepthRoundingFactor() - 1.0f) * 65535.0f * 0.5f;
        if (minZ == 0.0f)
            minZ -= extra;
        if (maxZ == 65535.0f)
            maxZ += extra;
    }
    const float half = (maxZ - minZ) * 0.5f;
    float zScale = 1.0f, zOffset = 0.0f;
    // An empty or reversed range would divide by zero or flip the depth, so it keeps scale 1 and
    // offset 0.
    if (half >= 1.0f / 8388608.0f) {
        // Re-expresses the guest's depth transform relative to the host range. With sz = cz =
        // 32767.5 and both ends extended by four slices, half is 131070, so the scale is 0.25 and
        // the offset 0.
        zScale = sz / half;
        zOffset = (cz - (minZ + half)) / half;
    }
    if (!Feature(GpuFeature::AccurateDepth)) {
        // Here the guest's viewport depth becomes the host depth range directly, so the projection
        // has nothing to make up for.
        zScale = 1.0f, zOffset = 0.0f;
        out.depthRangeMin = ToScaledDepth(cz - sz);
        out.depthRangeMax = ToScaledDepth(cz + sz);
    } else {
        out.depthRangeMin = ToScaledDepth(minZ);
        out.depthRangeMax = ToScaledDepth(maxZ);
    }
    out.depthRangeMin = std::clamp(out.depthRangeMin, 0.0f, 1.0f);
    out.depthRangeMax = std::clamp(out.depthRangeMax, 0.0f, 1.0f);

    float *adjust = geDerived.vpAdjust;
    // The order is fixed: offsets x, y, z, then scales x, y, z. Entries 2 and 5 are the depth pair
    // compared below.
    const float next[6] = {xOffset, yOffset, zOffset, xScale, yScale, zScale};
    bool changed = false;
    for (int i = 0; i < 6; ++i)
        changed |= adjust[i] != next[i];
    if (changed) {
        // The comparison needs the old values, so it must come before the copy. A second call with
        // the same viewport finds no difference and leaves both flags false.
        out.depthChanged = adjust[2] != zOffset || adjust[5] != zScale;
        out.projectionChanged = true;
        std::copy(next, next + 6, adjust);
    }
}

bool HardwareTransformAllowed(int prim) {
    return g_Config.bHardwareTransform && !ThroughMode() && prim != 6;
}

bool AlphaTestComparesWithZero() {
    const uint32_t v = Reg(0xDB);
    return ((v >> 8) & 0xFF) == 0 && ((v >> 16) & 0xFF) == 0xFF;
}

bool ColorTestComparesWithZero() {
    return Reg(0xD9) == 0 && Reg(0xDA) == 0xFFFFFF;
}

bool ColorTestAlwaysPasses() {
    return (Reg(0xD8) & 3) == 1;
}

bool AlphaTestAlwaysPasses() {
    const uint32_t v = Reg(0xDB);
    const int ref = (v >> 8) & 0xFF, mask = (v >> 16) & 0xFF;
    // The fragment alpha is known to be full: the vertices have full alpha, and the texture either
    // has it too or does not contribute its alpha.
    const bool opaque = geDerived.vertexFullAlpha &&
                        (geDerived.textureFlagsA || !(Reg(0xC9) & 0x100));
    auto greater = [&] {
        // Opaque alpha masked is the mask, greater than the masked reference unless they are equal.
        if (opaque)
            return (ref & mask) != mask;
        // Zero alpha blended by its own alpha leaves the target as it was.
        const bool logicOpOff = !On(0x28) || (Reg(0xE6) & 0xF) == 3;
        const int b = std::min(BlendDst(), 10);
        const bool dstOk = b == 0 || b == 1 || b == 3 || b == 4 || b == 5 || b == 8 || b == 9 || b == 10;
        return !On(0x24) && !On(0x23) && logicOpOff && ref == 0 && On(0x21) && BlendSrc() == 2 && dstOk;
    };
    switch (v & 7) {
    case kAlways:
        return true;
    case kLessEqual:
        // Both sides are masked alike, so no alpha can exceed a reference of 255.
        return ref == 255;
    case kGreaterEqual:
        return opaque || ref == 0;
    case kNotEqual:
        // For an unsigned alpha, differing from 0 is the same as being greater than 0. For a full
        // alpha, the masked value is the mask and cannot be below the masked reference, so here
        // too the two tests agree.
        return ref == 255 ? false : greater();
    case kGreater:
        return greater();
    default:
        // Never, equal and less are kept as real tests; false is the answer whenever passing
        // cannot be shown.
        return false;
    }
}

WriteChannels ComputeWriteChannels() {
    const uint32_t colorMask = Reg(0xE8), alphaMask = Reg(0xE9) & 0xFF;
    // Write masks work per whole channel here, so a byte that masks only some bits cannot be
    // followed exactly and is reported once.
    auto partial = [](uint32_t byte) { return byte != 0 && byte != 0xFF; };
    const uint32_t r = colorMask & 0xFF, g = (colorMask >> 8) & 0xFF, b = (colorMask >> 16) & 0xFF;
    if ((partial(r) || partial(g) || partial(b)) && CompatReport::IsFirstReport("rgbmask")) {
        WARN_LOG(G3D, "Unsupported RGB mask: r=%02x g=%02x b=%02x", r, g, b);
        CompatReport::SendMessage("Unsupported RGB mask: r=%02x g=%02x b=%02x", r, g, b);
    }
    if (partial(alphaMask) && CompatReport::IsFirstReport("amask")) {
        WARN_LOG(G3D, "Unsupported alpha/stencil mask: %02x", alphaMask);
        CompatReport::SendMessage("Unsupported alpha/stencil mask: %02x", alphaMask);
    }
    // A set bit protects, and the top bit decides for the channel: 0x7F still writes it, 0x80 does
    // not. Alpha holds the stencil, so it is written only when the stencil test is on and the pass
    // operation changes the value.
    return {r < 0x80, g < 0x80, b < 0x80,
            On(0x24) && StencilReplaceSource() != StencilReplace::Keep && alphaMask < 0x80};
}
