#pragma once

// One rectangle drawn under a logic operation over a cleared target, with the pixel the GE
// gives: it blends and works out the stencil value first, and then the operation meets the
// stored pixel. The backends' end-to-end
// tests draw them all.

#include <cstdint>
#include <utility>
#include <vector>

namespace ge_test {

struct LogicOpCase {
    const char *name;
    std::vector<std::pair<uint8_t, uint32_t>> state;  // commands before the rectangle
    uint32_t dst, prim, want;
    // Only a shader blend against a copy of the target gives the GE's pixel; a backend without
    // one approximates the operation instead.
    bool needsCopy = false;
    bool copiesDisabled = false;  // the DisableSlowFramebufEffects setting
};

inline std::vector<LogicOpCase> LogicOpCases() {
    constexpr uint32_t kPrim = 0xFF96EC68;
    constexpr uint8_t kBlendOn = 0x21, kBlendMode = 0xDF, kFixA = 0xE0, kFixB = 0xE1, kLogicOn = 0x28,
                      kLogicOp = 0xE6, kStencilOn = 0x24, kStencilTest = 0xDC, kStencilOps = 0xDD;
    enum { kAnd = 1, kXor = 6, kOr = 7, kInverted = 10, kCopyInverted = 12, kSet = 15 };
    // Fixed colours A (red alone) and B (green and blue) take the source's red and the stored
    // green and blue.
    const std::vector<std::pair<uint8_t, uint32_t>> redOverGreenBlue = {
        {kBlendOn, 1}, {kBlendMode, 10 | 10 << 4}, {kFixA, 0x0000FF}, {kFixB, 0xFFFF00}};
    // Fixed colour A black and one minus the source colour: white becomes the inverted source.
    const std::vector<std::pair<uint8_t, uint32_t>> invertOverWhite = {
        {kBlendOn, 1}, {kBlendMode, 10 | 1 << 4}, {kFixA, 0}, {kLogicOn, 1}, {kLogicOp, kAnd}};
    auto with = [&](std::vector<std::pair<uint8_t, uint32_t>> state, int op) {
        state.push_back({kLogicOn, 1});
        state.push_back({kLogicOp, uint32_t(op)});
        return state;
    };
    enum { kInvert = 3, kIncrement = 4, kDecrement = 5 };
    auto stencil = [&](int passOp, int logicOp) {
        return std::vector<std::pair<uint8_t, uint32_t>>{
            {kStencilOn, 1}, {kStencilTest, 1 | 0x80 << 8 | 0xFF << 16}, {kStencilOps, uint32_t(passOp) << 16},
            {kLogicOn, 1},   {kLogicOp, uint32_t(logicOp)}};
    };
    return {
        {"xor of the blend of two fixed colours", with(redOverGreenBlue, kXor), 0x40A05030, kPrim,
         0x40000058, true},
        // The stored white keeps every bit of the blend, whether the backend ANDs or approximates.
        {"and over white", invertOverWhite, 0xFFFFFFFF, kPrim, 0xFF691397},
        {"and over white without copies", invertOverWhite, 0xFFFFFFFF, kPrim, 0xFF691397, false, true},
        // Green alone of the source through fixed colour A; fixed colour B black.
        {"or over black",
         {{kBlendOn, 1}, {kBlendMode, 10 | 10 << 4}, {kFixA, 0x00FF00}, {kFixB, 0}, {kLogicOn, 1},
          {kLogicOp, kOr}},
         0xFF000000, kPrim, 0xFF00EC00},
        // The blend does not reach an operation that ignores the fragment.
        {"inverted ignores the blend", with(redOverGreenBlue, kInverted), 0x40A05030, kPrim, 0x405FAFCF},
        // The stencil value, always passing, of a stored 0x40 lands in alpha; the colour is inverted.
        {"increment under copy-inverted", stencil(kIncrement, kCopyInverted), 0x40204060, kPrim, 0x41691397},
        {"decrement under copy-inverted", stencil(kDecrement, kCopyInverted), 0x40204060, kPrim, 0x3F691397},
        {"invert under copy-inverted", stencil(kInvert, kCopyInverted), 0x40204060, kPrim, 0xBF691397},
        {"increment under set", stencil(kIncrement, kSet), 0x40204060, kPrim, 0xFFFFFFFF},
    };
}

}  // namespace ge_test
