/*
 * Carries out the GE's copy of a pixel rectangle between two places in guest memory. The registers
 * are decoded into plain numbers, and both rectangles are checked against guest memory before
 * anything is touched. The framebuffer manager may then take the transfer over; otherwise the
 * bytes are copied here, and the texture cache and the framebuffer manager are told. Memory
 * watches and the cycle count are served in both cases, but not when a check fails.
 */
#include "GPU/Common/BlockTransfer.h"

#include <cstring>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "common/Log.h"

namespace {

constexpr uint8_t kSrcAddress = 0xB2, kSrcHigh = 0xB3, kDstAddress = 0xB4, kDstHigh = 0xB5;
constexpr uint8_t kTransferStart = 0xEA, kSrcPos = 0xEB, kDstPos = 0xEC, kSize = 0xEE;

uint32_t ImageAddress(uint32_t low, uint32_t high) {
    // The low register gives 24 bits, rounded down to 16 bytes; the high register gives the top
    // byte. For example 0x110000 and 0x040200 make 0x04110000.
    return (low & 0xFFFFF0) | ((high & 0xFF0000) << 8);
}

int ImageStride(uint32_t high) {
    // The stride shares a register with the top address byte and is in pixels, in steps of 8:
    // 0x040200 gives 512. Values above 1024 become 0, which makes all rows start at the same
    // address.
    const int stride = int(high & 0x7F8);
    return stride > 1024 ? 0 : stride;
}

// Every byte a row copy touches lies in one mapping. Past the corner checks this holds for the
// memory layout as it is; it keeps the copy safe should the checks and the layout part.
bool RowsInGuestMemory(uint32_t lineStart, int stride, int width, int height, int bpp) {
    // The last row counts only its width, not the full stride. For 480 by 272 pixels with stride
    // 512 and 4 bytes each that is (271 * 512 + 480) * 4 = 556928 bytes. Needs a height of at
    // least 1, which the decoding ensures.
    const uint32_t span = uint32_t(((height - 1) * stride + width) * bpp);
    return IsValidGuestRange(lineStart, span);
}

}  // namespace

BlockTransferParams DecodeBlockTransfer(const GeRegisterFile &registers) {
    const uint32_t *cmd = registers.cmd;
    BlockTransferParams p;
    p.srcAddress = ImageAddress(cmd[kSrcAddress], cmd[kSrcHigh]);
    p.srcStride = ImageStride(cmd[kSrcHigh]);
    p.dstAddress = ImageAddress(cmd[kDstAddress], cmd[kDstHigh]);
    p.dstStride = ImageStride(cmd[kDstHigh]);
    p.srcX = int(cmd[kSrcPos] & 0x3FF);
    p.srcY = int((cmd[kSrcPos] >> 10) & 0x3FF);
    p.dstX = int(cmd[kDstPos] & 0x3FF);
    p.dstY = int((cmd[kDstPos] >> 10) & 0x3FF);
    // The registers hold the size minus one, so 479 means 480. Width and height therefore run from
    // 1 to 1024 and cannot be 0.
    p.width = int(cmd[kSize] & 0x3FF) + 1;
    p.height = int((cmd[kSize] >> 10) & 0x3FF) + 1;
    p.bytesPerPixel = (cmd[kTransferStart] & 1) ? 4 : 2;
    return p;
}

// Returns from the function that uses it, so nothing is copied and no cycles are added. The loop
// that runs once makes it a single statement, usable after an if without braces. The arguments are
// evaluated twice, so they must have no side effects.
#define TRANSFER_FAILURE(...)                \
    do {                                     \
        ERROR_LOG(G3D, __VA_ARGS__);         \
        CompatReport::SendMessage(__VA_ARGS__); \
        return;                              \
    } while (false)

void PerformBlockTransfer(const GeRegisterFile &registers, FramebufferCommon *framebuffers,
                          TransferTextureCache *textures, int32_t &cyclesExecuted, uint32_t skipDrawReasons) {
    const BlockTransferParams p = DecodeBlockTransfer(registers);
    const int bpp = p.bytesPerPixel;
    DEBUG_LOG(G3D, "Block transfer: %08x/%x -> %08x/%x, %ix%ix%i (%i,%i)->(%i,%i)", p.srcAddress, p.srcStride,
              p.dstAddress, p.dstStride, p.width, p.height, bpp, p.srcX, p.srcY, p.dstX, p.dstY);

    if (!IsValidGuestAddress(p.srcAddress))
        TRANSFER_FAILURE("BlockTransfer: Bad source transfer address %08x!", p.srcAddress);
    if (!IsValidGuestAddress(p.dstAddress))
        TRANSFER_FAILURE("BlockTransfer: Bad destination transfer address %08x!", p.dstAddress);
    if (!IsValidGuestAddress(p.SrcBottomRight()))
        TRANSFER_FAILURE("Bottom-right corner of source of block transfer is at an invalid address: %08x",
                         p.SrcBottomRight());
    if (!IsValidGuestAddress(p.DstBottomRight()))
        TRANSFER_FAILURE("Bottom-right corner of destination of block transfer is at an invalid address: %08x",
                         p.DstBottomRight());

    const uint32_t srcLine = p.SrcLineStart();
    const uint32_t dstLine = p.DstLineStart();
    if (!RowsInGuestMemory(srcLine, p.srcStride, p.width, p.height, bpp))
        TRANSFER_FAILURE("BlockTransfer: source rows from %08x leave guest memory", srcLine);
    if (!RowsInGuestMemory(dstLine, p.dstStride, p.width, p.height, bpp))
        TRANSFER_FAILURE("BlockTransfer: destination rows from %08x leave guest memory", dstLine);

    // True means the framebuffer manager has done the copy, and the block below is skipped.
    // Without a manager the copy is made here.
    const bool onGpu =
        framebuffers && framebuffers->OnBlockTransferStart(p.dstAddress, p.dstStride, p.dstX, p.dstY, p.srcAddress,
                                                           p.srcStride, p.srcX, p.srcY, p.width, p.height, bpp,
                                                           skipDrawReasons);
    if (!onGpu) {
        const size_t rowBytes = size_t(p.width) * bpp;
        // With equal strides and full-width rows there are no gaps, so one move covers the whole
        // rectangle.
        if (p.srcStride == p.dstStride && p.width == p.srcStride) {
            std::memmove(GuestMemoryBase + dstLine, GuestMemoryBase + srcLine, rowBytes * p.height);
        } else {
            // Row by row, top first: each row is a move of its own.
            const size_t srcStep = size_t(p.srcStride) * bpp, dstStep = size_t(p.dstStride) * bpp;
            uint8_t *dst = GuestMemoryBase + dstLine;
            const uint8_t *src = GuestMemoryBase + srcLine;
            for (int y = 0; y < p.height; ++y, dst += dstStep, src += srcStep)
                std::memmove(dst, src, rowBytes);
        }
        // Must come after the copy. The range runs over full strides, so it includes the gaps
        // between rows.
        if (textures)
            textures->InvalidateRange(dstLine, uint32_t(p.height * p.dstStride * bpp), kInvalidateRehashSoon);
        if (framebuffers)
            framebuffers->OnBlockTransferDone(p.dstAddress, p.dstStride, p.dstX, p.dstY, p.srcAddress, p.srcStride,
                                              p.srcX, p.srcY, p.width, p.height, bpp, skipDrawReasons);
    }

    const uint32_t pc = CurrentCpuState ? CurrentCpuState->pc : 0;
    // Watches are checked for a transfer done on the GPU too. The ranges also count full strides,
    // and pc is 0 when there is no current CPU state.
    CheckMemoryWatches(srcLine, false, uint32_t(p.height * p.srcStride * bpp), pc);
    CheckMemoryWatches(dstLine, true, uint32_t(p.height * p.dstStride * bpp), pc);

    // Charges 1.6 cycles per byte: 480 by 272 at 4 bytes is 522240 bytes and 835584 cycles. The
    // largest transfer still fits in an int before the division.
    cyclesExecuted += (p.width * p.height * bpp * 16) / 10;
}
