/*
 * Holds the GE register state and converts it to and from the context block guests keep in memory.
 * Store and load walk the block in the same order (addresses, command ranges, optional CLUT word,
 * index commands, matrices), so a change to one needs the same change in the other. The three
 * addresses live in the global geDerived, so even a scratch register file stores and loads the
 * shared ones.
 */
#include "GPU/GPUState.h"

#include <cstring>

#include "Core/MemMap.h"

GeRegisterFile geRegisters{};
GeDerivedState geDerived{};

// The shift discards the top byte and fills the lowest mantissa bits with zeros: 0x3F8000 becomes
// 0x3F800000, which is 1.0.
float GeFloat24(uint32_t data) {
    const uint32_t bits = data << 8;
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t GeRegisterFile::ClutAddress() const {
    // For example, an upper word of 0x080000 and a lower word of 0x12345F give 0x08123450; the low
    // four bits are dropped.
    return ((cmd[GeCmd::ClutAddrUpper] & 0xF0000) << 8) | (cmd[GeCmd::ClutAddr] & 0xFFFFF0);
}

bool GeRegisterFile::ContextHasClutWord() const {
    return IsValidGuestAddress(ClutAddress());
}

uint32_t GeRegisterFile::ContextSize() const {
    return ContextHasClutWord() ? GeContextBlock::kSizeWithClut : GeContextBlock::kSizeWithoutClut;
}

namespace {

// Unaligned little-endian words: guests place the block anywhere.
void PutWord(uint8_t *&at, uint32_t value) {
    memcpy(at, &value, 4);
    at += 4;
}

uint32_t TakeWord(const uint8_t *&at) {
    uint32_t value;
    memcpy(&value, at, 4);
    at += 4;
    return value;
}

// The matrices in the block's order, as one walk for both directions.
template <typename Regs, typename Fn>
void ForEachMatrix(Regs &regs, Fn fn) {
    fn(regs.boneMatrix, sizeof(regs.boneMatrix));
    fn(regs.worldMatrix, sizeof(regs.worldMatrix));
    fn(regs.viewMatrix, sizeof(regs.viewMatrix));
    fn(regs.projMatrix, sizeof(regs.projMatrix));
    fn(regs.tgenMatrix, sizeof(regs.tgenMatrix));
}

}  // namespace

void GeRegisterFile::StoreContext(uint8_t *block) const {
    // The block must have room for ContextSize() bytes; anything before this offset is left
    // untouched.
    uint8_t *at = block + GeContextBlock::kVertexAddrOffset;
    PutWord(at, geDerived.vertexAddr);
    PutWord(at, geDerived.indexAddr);
    PutWord(at, geDerived.offsetAddr);

    at = block + GeContextBlock::kCommandsOffset;
    for (const auto &range : GeContextBlock::kCommandRanges)
        for (uint32_t n = range.first; n <= range.last; ++n)
            PutWord(at, cmd[n]);
    if (ContextHasClutWord())
        PutWord(at, cmd[GeCmd::LoadClut]);
    // From here on, positions shift by four bytes when the CLUT word is present, so at has to run
    // on instead of being reset to a fixed offset.
    for (uint8_t n : GeContextBlock::kIndexCommands)
        PutWord(at, cmd[n]);
    ForEachMatrix(*this, [&](const float *m, size_t bytes) {
        memcpy(at, m, bytes);
        at += bytes;
    });
}

void GeRegisterFile::LoadContext(const uint8_t *block) {
    const uint8_t *at = block + GeContextBlock::kVertexAddrOffset;
    geDerived.vertexAddr = TakeWord(at);
    geDerived.indexAddr = TakeWord(at);
    geDerived.offsetAddr = TakeWord(at);

    at = block + GeContextBlock::kCommandsOffset;
    for (const auto &range : GeContextBlock::kCommandRanges)
        for (uint32_t n = range.first; n <= range.last; ++n)
            cmd[n] = TakeWord(at);
    // Tested on the words just loaded, so that store and load agree on the layout.
    if (ContextHasClutWord())
        cmd[GeCmd::LoadClut] = TakeWord(at);
    for (uint8_t n : GeContextBlock::kIndexCommands)
        cmd[n] = TakeWord(at);
    ForEachMatrix(*this, [&](float *m, size_t bytes) {
        memcpy(m, at, bytes);
        at += bytes;
    });
}

bool GeRegisterFile::StoreContextToGuest(uint32_t address) const {
    uint8_t *block = GetPointerRange(address, ContextSize());
    if (!block)
        return false;
    StoreContext(block);
    return true;
}

bool GeRegisterFile::LoadContextFromGuest(uint32_t address) {
    // The shorter size is checked first because the words that decide the real size must
    // themselves be readable.
    const uint8_t *block = GetPointerRange(address, GeContextBlock::kSizeWithoutClut);
    if (!block)
        return false;
    // The CLUT address words inside the block decide whether it is four bytes longer.
    GeRegisterFile clut{};
    memcpy(&clut.cmd[GeCmd::ClutAddr], block + GeContextBlock::CommandWordOffset(GeCmd::ClutAddr), 4);
    memcpy(&clut.cmd[GeCmd::ClutAddrUpper], block + GeContextBlock::CommandWordOffset(GeCmd::ClutAddrUpper), 4);
    // Failing here, before LoadContext, leaves the live registers and geDerived unchanged.
    if (clut.ContextHasClutWord() && !GetPointerRange(address, GeContextBlock::kSizeWithClut))
        return false;
    LoadContext(block);
    return true;
}
