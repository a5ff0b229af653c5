#pragma once

// The shape of a backend's GE command table and the uniform groups its handlers mark stale.
// Each backend keeps one constant table of 256 entries, one per command byte; its interpreter
// reads the flags to decide on flushing, running the handler and syncing the list PC, and ORs
// the entry's mask into the shader manager's dirty set whenever the command's word changed.

#include <array>
#include <cstddef>
#include <cstdint>

// GeCommandEntry::flags
enum GeCmdFlags : uint8_t {
    FlagFlushBefore = 0x01,          // queued primitives are drawn before the command acts
    FlagFlushBeforeOnChange = 0x02,  // the same, only when the word differs from the stored one
    FlagExecute = 0x04,              // the handler runs on every occurrence
    FlagExecuteOnChange = 0x08,      // the handler runs only when the word changed
    FlagReadsPc = 0x10,              // the list PC must be current when the handler runs
    FlagWritesPc = 0x20,             // the handler may move the list PC
};

// The flag combinations the tables use.
namespace GeCmdFlagSet {
constexpr uint8_t kNone = 0;
constexpr uint8_t kFlush = FlagFlushBefore;
constexpr uint8_t kFlushOnChange = FlagFlushBeforeOnChange;
constexpr uint8_t kExecute = FlagExecute;
constexpr uint8_t kFlushExecute = FlagFlushBefore | FlagExecute;
constexpr uint8_t kFlushOnChangeExecute = FlagFlushBeforeOnChange | FlagExecute;
constexpr uint8_t kExecuteOnChange = FlagExecuteOnChange;
constexpr uint8_t kOnChange = FlagFlushBeforeOnChange | FlagExecuteOnChange;
constexpr uint8_t kExecuteReadsPc = FlagExecute | FlagReadsPc;
constexpr uint8_t kFlushExecuteReadsPc = FlagFlushBefore | FlagExecute | FlagReadsPc;
constexpr uint8_t kListFlow = FlagExecute | FlagReadsPc | FlagWritesPc;
constexpr uint8_t kFlushListFlow = FlagFlushBefore | FlagExecute | FlagReadsPc | FlagWritesPc;
}  // namespace GeCmdFlagSet

// One bit per group of shader uniforms to upload again before the next draw.
using UniformDirtyBits = uint32_t;

constexpr UniformDirtyBits DirtyProjMatrix = 0x00000001;
constexpr UniformDirtyBits DirtyProjThroughMatrix = 0x00000002;
constexpr UniformDirtyBits DirtyFogColor = 0x00000004;
constexpr UniformDirtyBits DirtyFogCoef = 0x00000008;
constexpr UniformDirtyBits DirtyTexEnv = 0x00000010;
constexpr UniformDirtyBits DirtyAlphaColorRef = 0x00000020;
constexpr UniformDirtyBits DirtyStencilReplaceValue = 0x00000040;
constexpr UniformDirtyBits DirtyAlphaColorMask = 0x00000080;
constexpr UniformDirtyBits DirtyLight0 = 0x00000100;
constexpr UniformDirtyBits DirtyLight1 = 0x00000200;
constexpr UniformDirtyBits DirtyLight2 = 0x00000400;
constexpr UniformDirtyBits DirtyLight3 = 0x00000800;
constexpr UniformDirtyBits DirtyMatDiffuse = 0x00001000;
constexpr UniformDirtyBits DirtyMatSpecular = 0x00002000;
constexpr UniformDirtyBits DirtyMatEmissive = 0x00004000;
constexpr UniformDirtyBits DirtyAmbient = 0x00008000;
constexpr UniformDirtyBits DirtyMatAmbientAlpha = 0x00010000;
constexpr UniformDirtyBits DirtyShaderBlend = 0x00020000;
constexpr UniformDirtyBits DirtyUvScaleOffset = 0x00040000;
// In OpenGL this group also carries the depth range.
constexpr UniformDirtyBits DirtyTexClamp = 0x00080000;
// Direct3D 9 and Vulkan only.
constexpr UniformDirtyBits DirtyDepthRange = 0x00100000;
constexpr UniformDirtyBits DirtyWorldMatrix = 0x00200000;
constexpr UniformDirtyBits DirtyViewMatrix = 0x00400000;
constexpr UniformDirtyBits DirtyTexMatrix = 0x00800000;
constexpr UniformDirtyBits DirtyBoneMatrix0 = 0x01000000;
constexpr UniformDirtyBits DirtyBoneMatrix1 = 0x02000000;
constexpr UniformDirtyBits DirtyBoneMatrix2 = 0x04000000;
constexpr UniformDirtyBits DirtyBoneMatrix3 = 0x08000000;
constexpr UniformDirtyBits DirtyBoneMatrix4 = 0x10000000;
constexpr UniformDirtyBits DirtyBoneMatrix5 = 0x20000000;
constexpr UniformDirtyBits DirtyBoneMatrix6 = 0x40000000;
constexpr UniformDirtyBits DirtyBoneMatrix7 = 0x80000000;

// A handler gets the whole command word and its XOR with the word stored before it.
template <class Gpu>
using GeCmdHandler = void (Gpu::*)(uint32_t op, uint32_t diff);

// The Direct3D 9 table carries no masks: its handlers mark the bits themselves.
struct NoDirtyMask {};

// Mask is uint32_t (OpenGL), uint64_t (Vulkan) or NoDirtyMask (Direct3D 9).
template <class Gpu, class Mask>
struct GeCommandEntry {
    uint8_t cmd;
    uint8_t flags;  // GeCmdFlags
    [[no_unique_address]] Mask dirty;
    GeCmdHandler<Gpu> handler;  // null: the engine's general command routine
};

// Every mask value fits in 32 bits; handlers and interpreters OR them in as 32-bit sets.
constexpr UniformDirtyBits DirtyMaskBits(uint32_t mask) { return mask; }
constexpr UniformDirtyBits DirtyMaskBits(uint64_t mask) { return static_cast<UniformDirtyBits>(mask); }
constexpr UniformDirtyBits DirtyMaskBits(NoDirtyMask) { return 0; }

// Position of each command byte's entry in a table; fails to compile unless the table holds
// every byte exactly once.
template <class Entry>
constexpr std::array<uint8_t, 256> GeCommandPositions(const Entry (&table)[256]) {
    std::array<uint8_t, 256> position{};
    std::array<bool, 256> seen{};
    for (size_t i = 0; i < 256; ++i) {
        if (seen[table[i].cmd])
            throw "command byte listed twice";
        seen[table[i].cmd] = true;
        position[table[i].cmd] = static_cast<uint8_t>(i);
    }
    return position;
}
