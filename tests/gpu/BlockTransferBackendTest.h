#pragma once

// The backends' transfer member over a display list's transfer words: what the interpreter
// stores is what the copy reads, and the charge lands on the GPU object's own cycle count.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPU/Common/BlockTransfer.h"
#include "tests/support/GeBackendTestSupport.h"

namespace block_transfer_test {

struct RecordingTextures : TransferTextureCache {
    void InvalidateRange(uint32_t address, uint32_t size, int type) override {
        calls.push_back({address, size, uint32_t(type)});
    }
    std::vector<std::vector<uint32_t>> calls;
};

template <class Gpu>
class BackendTransferTest : public ge_test::GeBackendTest {
protected:
    void CheckTransferFromList();
};

template <class Gpu>
void BackendTransferTest<Gpu>::CheckTransferFromList() {
    using namespace ge_test;
    RecordingBackend<Gpu> gpu;
    RecordingTextures textures;
    gpu.transferTextures = &textures;
    // 12 x 3 four-byte pixels from (2, 1) of a 16-wide RAM image to (4, 5) of a 32-wide one in
    // video memory.
    Put(kMain, {Word(0xB2, 0x100000), Word(0xB3, 0x080000 | 16), Word(0xB4, 0x010000), Word(0xB5, 0x040000 | 32),
                Word(0xEB, 1 << 10 | 2), Word(0xEC, 5 << 10 | 4), Word(0xEE, 2 << 10 | 11), Word(0xEA, 1),
                Word(GeCmd::Finish, 0), Word(GeCmd::End, 0)});
    for (uint32_t i = 0; i < 16 * 4 * 4; ++i)
        GuestMemoryBase[0x08100000 + i] = uint8_t(i * 7 + 1);
    std::memset(GuestMemoryBase + 0x04010000, 0, 32 * 8 * 4);
    // The list's transfer-start word runs the copy; a second one charges the same again.
    gpu.RunList(Queue(gpu, kMain), kWordLimit);
    EXPECT_EQ(geDerived.textureChanged, GeTextureChange::Updated);

    const int32_t before = gpu.cyclesExecuted;
    gpu.BlockTransfer(0);
    EXPECT_EQ(gpu.cyclesExecuted - before, 12 * 3 * 4 * 16 / 10);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(GuestMemoryBase + 0x04010000 + ((5 + y) * 32 + 4) * 4,
                              GuestMemoryBase + 0x08100000 + ((1 + y) * 16 + 2) * 4, 12 * 4),
                  0)
            << y;
    EXPECT_EQ(GuestMemoryBase[0x04010000 + (5 * 32 + 3) * 4], 0);
    const std::vector<uint32_t> call = {0x04010000 + (5 * 32 + 4) * 4, 3 * 32 * 4, 1};
    const std::vector<std::vector<uint32_t>> expected = {call, call};
    EXPECT_EQ(textures.calls, expected);
}

}  // namespace block_transfer_test
