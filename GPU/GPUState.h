#pragma once

// The whole GE state in two process-wide records that every piece of GPU code reads
// directly, and the guest-memory image of a saved GE context.
//
// Command words carry the command number in bits 24-31 and data in bits 0-23. GE floats are
// the data shifted left by 8, taken as IEEE single bits. Matrices are stored by rows and
// applied to row vectors.

#include <cstddef>
#include <cstdint>

namespace GeCmd {
constexpr uint8_t Jump = 0x08;
constexpr uint8_t BJump = 0x09;
constexpr uint8_t Call = 0x0A;
constexpr uint8_t Ret = 0x0B;
constexpr uint8_t End = 0x0C;
constexpr uint8_t Signal = 0x0E;
constexpr uint8_t Finish = 0x0F;
constexpr uint8_t Base = 0x10;
constexpr uint8_t VertexType = 0x12;
constexpr uint8_t OffsetAddr = 0x13;
constexpr uint8_t Origin = 0x14;
constexpr uint8_t BoneMatrixNumber = 0x2A;
constexpr uint8_t BoneMatrixData = 0x2B;
constexpr uint8_t WorldMatrixNumber = 0x3A;
constexpr uint8_t WorldMatrixData = 0x3B;
constexpr uint8_t ViewMatrixNumber = 0x3C;
constexpr uint8_t ViewMatrixData = 0x3D;
constexpr uint8_t ProjMatrixNumber = 0x3E;
constexpr uint8_t ProjMatrixData = 0x3F;
constexpr uint8_t TgenMatrixNumber = 0x40;
constexpr uint8_t TgenMatrixData = 0x41;
constexpr uint8_t ViewportXScale = 0x42;
constexpr uint8_t ViewportYScale = 0x43;
constexpr uint8_t ClutAddr = 0xB0;
constexpr uint8_t ClutAddrUpper = 0xB1;
constexpr uint8_t TexMapMode = 0xC0;
constexpr uint8_t LoadClut = 0xC4;
}  // namespace GeCmd

// The float whose bits are data << 8.
float GeFloat24(uint32_t data);

struct GeRegisterFile {
    uint32_t cmd[256];  // the last word of each command, command byte included
    float worldMatrix[12];
    float viewMatrix[12];
    float projMatrix[16];
    float tgenMatrix[12];
    float boneMatrix[96];  // bone i at 12i..12i+11

    // ((entry 0xB1 & 0xF0000) << 8) | (entry 0xB0 & 0xFFFFF0)
    uint32_t ClutAddress() const;
    // The CLUT-load word is part of a context only while the CLUT address is valid.
    bool ContextHasClutWord() const;
    // The context's size in bytes as StoreContext would write it now.
    uint32_t ContextSize() const;

    // Host images of a guest GeContextBlock; the caller has checked the whole block.
    void StoreContext(uint8_t *block) const;
    void LoadContext(const uint8_t *block);

    // Guest-address forms: false, with nothing copied, unless the whole block (as large as
    // it will be written or read) lies in guest memory.
    bool StoreContextToGuest(uint32_t address) const;
    bool LoadContextFromGuest(uint32_t address);
};

struct GeDerivedState {
    uint32_t featureFlags;  // capability bits of the active backend
    uint32_t vertexAddr;
    uint32_t indexAddr;
    uint32_t offsetAddr;  // added to jump, call, signal and base-relative targets
    uint8_t textureChanged;
    uint8_t textureFlagsA;  // 1: the bound texture is fully opaque
    uint8_t textureFlagsB;
    uint8_t vertexFullAlpha;
    uint8_t framebufChanged;
    uint32_t skipDrawReason;  // GeSkipDraw bits
    float uScale, vScale, uOff, vOff;
    // [0] red and blue swapped, [1] clamp or wrap in the shader, [2] blending in the shader
    uint8_t textureKeyFlags[3];
    float morphWeights[8];
    uint32_t deferredBoneDirty;  // 0x1000000 << bone
    int32_t curTextureWidth, curTextureHeight;
    int32_t curTextureXOffset, curTextureYOffset;
    float vpWidth, vpHeight;  // negative: a mirrored viewport
    float vpAdjust[6];        // X, Y, Z offset, X, Y, Z scale
    uint16_t throughUVMinU, throughUVMinV, throughUVMaxU, throughUVMaxV;
    int32_t curRTWidth, curRTHeight;
    int32_t curRTRenderWidth, curRTRenderHeight;
    int32_t curRTOffsetX;
};

// Bits of GeDerivedState::textureChanged.
namespace GeTextureChange {
constexpr uint8_t Updated = 1;     // look the texture up again
constexpr uint8_t ParamsOnly = 2;  // only sampling or size parameters changed
}  // namespace GeTextureChange

namespace GeSkipDraw {
constexpr uint32_t FrameSkip = 1;   // set and cleared by the display at each flip
constexpr uint32_t Suppressed = 2;  // draws are skipped while this or FrameSkip is set
constexpr uint32_t Framebuffer = 4; // the backends' frame-buffer code; draws go on
}  // namespace GeSkipDraw

// Both are zero when the program starts and are never reset as a whole.
extern GeRegisterFile geRegisters;
extern GeDerivedState geDerived;

// The layout of a saved context in guest memory (little-endian words).
namespace GeContextBlock {
constexpr uint32_t kVertexAddrOffset = 0x14;
constexpr uint32_t kIndexAddrOffset = 0x18;
constexpr uint32_t kOffsetAddrOffset = 0x1C;
constexpr uint32_t kCommandsOffset = 0x44;
constexpr uint32_t kCommandCount = 209;
constexpr uint32_t kClutWordOffset = 0x388;  // present only with a valid CLUT address
constexpr uint32_t kIndexWordCount = 5;
constexpr uint32_t kMatrixFloatCount = 96 + 52;
constexpr uint32_t kSizeWithoutClut = kClutWordOffset + 4 * (kIndexWordCount + kMatrixFloatCount);
constexpr uint32_t kSizeWithClut = kSizeWithoutClut + 4;
static_assert(kSizeWithoutClut == 1516);

struct CommandRange {
    uint8_t first, last;  // inclusive
};
// The commands whose words are saved at kCommandsOffset, in order.
constexpr CommandRange kCommandRanges[] = {
    {0x00, 0x02}, {0x10, 0x10}, {0x12, 0x28}, {0x2C, 0x33}, {0x36, 0x38}, {0x42, 0x4D},
    {0x50, 0x51}, {0x53, 0x58}, {0x5B, 0xB5}, {0xB8, 0xC3}, {0xC5, 0xD0}, {0xD2, 0xE9},
    {0xEB, 0xEC}, {0xEE, 0xEE}, {0xF0, 0xF6}, {0xF8, 0xF9},
};
// Offset of a command's word among the saved ones; 0 for a command not in the ranges.
constexpr uint32_t CommandWordOffset(uint8_t command) {
    uint32_t offset = kCommandsOffset;
    for (const auto &range : kCommandRanges) {
        if (command >= range.first && command <= range.last)
            return offset + 4 * (command - range.first);
        offset += 4 * (range.last - range.first + 1);
    }
    return 0;
}
static_assert(CommandWordOffset(0xF9) + 4 == kClutWordOffset);

// Saved after the CLUT word, in this order.
constexpr uint8_t kIndexCommands[kIndexWordCount] = {
    GeCmd::BoneMatrixNumber, GeCmd::WorldMatrixNumber, GeCmd::ViewMatrixNumber,
    GeCmd::ProjMatrixNumber, GeCmd::TgenMatrixNumber,
};
}  // namespace GeContextBlock
