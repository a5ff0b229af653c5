/*
 * Resolves a block marker read from guest memory to its block number, by binary search over the
 * sorted entry addresses, and from there to the guest op beneath it.
 */
#include "Core/MIPS/CodeTranslator.h"

#include "common/Log.h"

int32_t JitBlockCache::FindBlockForEmuhackOp(uint32_t op, bool quiet) const {
    const int32_t count = static_cast<int32_t>(blocks.size());
    if (count == 0 || (op & 0xFC000000) != 0x68000000)
        return -1;
    const uint64_t host = codeRegionStart + (op & 0x00FFFFFF);
    if (host < codeRegionStart || host >= CodeRegionEnd()) {
        if (!quiet)
            ERROR_LOG(Jit, "JitBlockCache: Invalid Emuhack Op %08x", op);
        return -1;
    }
    int32_t lo = 0;
    int32_t hi = count - 1;
    while (lo < hi) {
        int32_t mid = (lo + hi) / 2;
        if (blocks[mid].entryAddress < host)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The search also ends on the last block when every entry lies below host, so equality must
    // still be tested.
    if (blocks[lo].entryAddress != host || blocks[lo].invalid)
        return -1;
    return lo;
}

uint32_t JitBlockCache::FirstOpOfBlock(int32_t n) const {
    // A failed lookup's -1 comes back as 0xFFFFFFFF.
    if (n < 0 || n >= static_cast<int32_t>(blocks.size()))
        return static_cast<uint32_t>(n);
    return blocks[n].originalOp;
}
