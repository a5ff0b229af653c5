/*
 * Keeps a pool's free blocks as a ring in guest memory, sorted by address and closed by a
 * zero-size end block. Sizes count units of 8 bytes, and a block's own 8-byte header is one of
 * them. Init writes the ring, Allocate takes blocks out starting behind the rover at start_ + 20,
 * and Free finds the place where LinkFreeBlock puts one back and merges it. InPool checks a link
 * before it is followed.
 */
#include "Core/HLE/VplHeader.h"

#include "Core/MemMap.h"

bool VplHeader::InPool(uint32_t block) const {
    return block >= start_ + 24 && block <= EndBlock() && ((block - start_) & 7) == 0 && IsValidGuestRange(block, 8);
}

uint32_t VplHeader::Word(uint32_t address) const {
    return IsValidGuestRange(address, 4) ? ReadGuestU32(address) : 0;
}

void VplHeader::SetWord(uint32_t address, uint32_t value) {
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(value, address);
}

void VplHeader::Init() {
    SetWord(start_, start_);
    SetWord(start_ + 4, start_);
    SetWord(start_ + 8, start_ + 7);
    SetWord(start_ + 12, size_ - 8);
    SetWord(start_ + 16, 0);
    SetWord(start_ + 20, start_ + 24);
    SetWord(start_ + 24, EndBlock());
    // For a 256-byte pool this is 28 units: 24 + 28 * 8 = 248, the offset of the end block.
    SetWord(start_ + 28, (size_ - 32) / 8);
    SetWord(EndBlock(), start_ + 24);
    SetWord(EndBlock() + 4, 0);
}

uint32_t VplHeader::AllocatedUnits() const {
    return Word(start_ + 16);
}

uint32_t VplHeader::FreeBytes() const {
    return Word(start_ + 12) - AllocatedUnits() * 8 - 24;
}

uint32_t VplHeader::Allocate(uint32_t size) {
    // Rounds up and adds the header: 20 bytes give 3 + 1 = 4 units, 0 bytes give 1.
    const uint32_t units = ((size + 7) >> 3) + 1;
    const uint32_t roverAddr = start_ + 20;
    uint32_t prev = Word(roverAddr);
    if (!InPool(prev))
        return 0xFFFFFFFF;
    for (uint32_t step = 0; step < MaxSteps(); ++step) {
        uint32_t cur = Word(prev);
        if (!InPool(cur))
            return 0xFFFFFFFF;
        const uint32_t curSize = Word(cur + 4);
        if (curSize > units) {
            // The block must end inside the pool before its tail is cut.
            if (static_cast<uint64_t>(cur) + uint64_t(curSize) * 8 > EndBlock())
                return 0xFFFFFFFF;
            if (cur == Word(roverAddr))
                SetWord(roverAddr, prev);
            const uint32_t old = Word(cur);
            SetWord(cur + 4, curSize - units);
            // The tail is cut off, so the free part keeps its address and its place in the ring:
            // 28 units at offset 24 minus 4 put the block at 216.
            const uint32_t block = cur + (curSize - units) * 8;
            SetWord(block, old);
            SetWord(block + 4, units);
            SetWord(cur, block);
            prev = cur;
            cur = block;
        } else if (curSize != units) {
            // The search began just behind the rover, so reaching it means that the whole ring has
            // been tried.
            if (cur == Word(roverAddr))
                return 0xFFFFFFFF;
            prev = cur;
            continue;
        }
        SetWord(start_ + 16, AllocatedUnits() + Word(cur + 4));
        SetWord(prev, Word(cur));
        if (Word(roverAddr) == cur)
            SetWord(roverAddr, prev);
        SetWord(cur, AllocatedMarker());
        return cur + 8;
    }
    return 0xFFFFFFFF;
}

bool VplHeader::Free(uint32_t address) {
    const uint32_t b = address - 8;
    if (address < start_ + 32 || address >= start_ + Word(start_ + 12) || !InPool(b))
        return false;
    const uint32_t bSize = Word(b + 4);
    if (Word(b) != AllocatedMarker() || bSize > AllocatedUnits() || bSize == 0 ||
        static_cast<uint64_t>(b) + uint64_t(bSize) * 8 > EndBlock())
        return false;
    // The end block links to the lowest free block, so the walk goes upwards and stops at the
    // first one above b.
    uint32_t prev = EndBlock();
    for (uint32_t step = 0; step < MaxSteps(); ++step) {
        const uint32_t next = Word(prev);
        if (next == b)
            return false;
        if (!InPool(next))
            return false;
        if (next > b) {
            LinkFreeBlock(b, prev, next);
            return true;
        }
        prev = next;
    }
    return false;
}

void VplHeader::LinkFreeBlock(uint32_t b, uint32_t prev, uint32_t next) {
    uint32_t bSize = Word(b + 4);
    SetWord(start_ + 16, AllocatedUnits() - bSize);
    // The rover must not stay on next, which may be merged away below.
    SetWord(start_ + 20, prev);
    SetWord(b, next);
    // The end block has size 0 and must stay separate, or the ring would lose its closing entry.
    if (b + bSize * 8 == next && Word(next + 4) != 0) {
        bSize += Word(next + 4);
        SetWord(b + 4, bSize);
        SetWord(b, Word(next));
    }
    const uint32_t prevSize = Word(prev + 4);
    if (prev + prevSize * 8 == b) {
        SetWord(prev + 4, prevSize + bSize);
        SetWord(prev, Word(b));
    } else {
        SetWord(prev, b);
    }
}
