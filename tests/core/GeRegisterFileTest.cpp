// The GE register file and its saved context in guest memory: the layout checked against the
// table in tests/data/gpu/ge_context_block.txt, the byte-exact round trip guest block ->
// register file -> guest block, the CLUT word that moves everything after it, and the guest
// forms that refuse a block which does not lie wholly in guest memory.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GPUState.h"
#include "GuestMemoryTestSupport.h"

namespace {

struct LayoutRow {
    uint32_t offset;
    uint32_t size;
    std::string content;  // "untouched", "vertexAddr", "cmd", "clut", a matrix, "end"
    uint32_t first = 0, last = 0;  // for "cmd"
};

std::vector<LayoutRow> ReadLayout() {
    std::ifstream in(std::string(TEXTURES_DIR) + "/../gpu/ge_context_block.txt");
    std::vector<LayoutRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        LayoutRow row;
        std::string offset;
        fields >> offset >> row.size >> row.content;
        row.offset = static_cast<uint32_t>(std::stoul(offset, nullptr, 16));
        if (row.content == "cmd") {
            std::string range;
            fields >> range;
            row.first = static_cast<uint32_t>(std::stoul(range.substr(0, 2), nullptr, 16));
            row.last = static_cast<uint32_t>(std::stoul(range.substr(3, 2), nullptr, 16));
        }
        rows.push_back(row);
    }
    return rows;
}

uint32_t WordAt(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint32_t FloatBits(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// Distinct, recognisable contents everywhere: command words carry their own number in the
// top byte, floats have bits no other element has.
void FillRegisters(bool validClut) {
    for (uint32_t n = 0; n < 256; ++n)
        geRegisters.cmd[n] = (n << 24) | (0x5A0000 ^ (n * 0x1357));
    // CLUT address 0x08812340 is valid; 0x00012340 (bits 24-27 clear, outside the scratchpad) is not.
    geRegisters.cmd[GeCmd::ClutAddr] = (GeCmd::ClutAddr << 24) | 0x812340;
    geRegisters.cmd[GeCmd::ClutAddrUpper] = (GeCmd::ClutAddrUpper << 24) | (validClut ? 0x080000 : 0x000000);
    uint32_t bits = 0x3F000001;
    auto fill = [&](float *m, int count) {
        for (int i = 0; i < count; ++i, bits += 0x100)
            memcpy(&m[i], &bits, 4);
    };
    fill(geRegisters.boneMatrix, 96);
    fill(geRegisters.worldMatrix, 12);
    fill(geRegisters.viewMatrix, 12);
    fill(geRegisters.projMatrix, 16);
    fill(geRegisters.tgenMatrix, 12);
    geDerived.vertexAddr = 0x08900010;
    geDerived.indexAddr = 0x08900020;
    geDerived.offsetAddr = 0x01234500;
}

const float *MatrixNamed(const std::string &name) {
    if (name == "boneMatrix")
        return geRegisters.boneMatrix;
    if (name == "worldMatrix")
        return geRegisters.worldMatrix;
    if (name == "viewMatrix")
        return geRegisters.viewMatrix;
    if (name == "projMatrix")
        return geRegisters.projMatrix;
    if (name == "tgenMatrix")
        return geRegisters.tgenMatrix;
    return nullptr;
}

class GeRegisterFileTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
    }
    void TearDown() override {
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
        guest_test::GuestMemoryTest::TearDown();
    }

private:
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
};

constexpr uint8_t kSentinel = 0xCD;

TEST_F(GeRegisterFileTest, StoredContextFollowsTheLayoutTableWithAndWithoutTheClutWord) {
    const std::vector<LayoutRow> rows = ReadLayout();
    ASSERT_FALSE(rows.empty()) << "layout table not found";
    for (bool validClut : {false, true}) {
        SCOPED_TRACE(validClut ? "valid CLUT address" : "invalid CLUT address");
        FillRegisters(validClut);
        ASSERT_EQ(geRegisters.ContextHasClutWord(), validClut);
        std::vector<uint8_t> block(1600, kSentinel);
        geRegisters.StoreContext(block.data());

        uint32_t shift = 0;
        uint32_t end = 0;
        for (const LayoutRow &row : rows) {
            SCOPED_TRACE(row.content + " at " + std::to_string(row.offset));
            const uint8_t *at = block.data() + row.offset + shift;
            if (row.content == "untouched") {
                for (uint32_t i = 0; i < row.size; ++i)
                    EXPECT_EQ(at[i], kSentinel) << i;
            } else if (row.content == "vertexAddr") {
                EXPECT_EQ(WordAt(at), geDerived.vertexAddr);
            } else if (row.content == "indexAddr") {
                EXPECT_EQ(WordAt(at), geDerived.indexAddr);
            } else if (row.content == "offsetAddr") {
                EXPECT_EQ(WordAt(at), geDerived.offsetAddr);
            } else if (row.content == "cmd") {
                ASSERT_EQ(row.size, 4 * (row.last - row.first + 1));
                for (uint32_t n = row.first; n <= row.last; ++n)
                    EXPECT_EQ(WordAt(at + 4 * (n - row.first)), geRegisters.cmd[n]) << n;
            } else if (row.content == "clut") {
                if (validClut) {
                    EXPECT_EQ(WordAt(at), geRegisters.cmd[GeCmd::LoadClut]);
                    shift = 4;
                }
            } else if (row.content == "end") {
                end = row.offset + shift;
            } else {
                const float *m = MatrixNamed(row.content);
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(memcmp(at, m, row.size), 0);
            }
        }
        EXPECT_EQ(end, validClut ? 1520u : 1516u);
        EXPECT_EQ(geRegisters.ContextSize(), end);
        for (uint32_t i = end; i < block.size(); ++i)
            ASSERT_EQ(block[i], kSentinel) << "written past the block at " << i;
    }
}

// Every byte the block holds goes into the register file and comes back out unchanged; the
// untouched parts of the destination stay as they were.
TEST_F(GeRegisterFileTest, GuestBlockRoundTripsByteExact) {
    for (bool validClut : {false, true}) {
        SCOPED_TRACE(validClut ? "valid CLUT address" : "invalid CLUT address");
        constexpr uint32_t kSource = 0x08900000;
        constexpr uint32_t kCopy = 0x08901000;
        uint32_t seed = 12345;
        for (uint32_t i = 0; i < 1520; ++i) {
            seed = seed * 1103515245 + 12345;
            WriteGuestU8(static_cast<uint8_t>(seed >> 16), kSource + i);
        }
        // The CLUT address words inside the block decide its length.
        WriteGuestU32(0xB0812340, kSource + GeContextBlock::CommandWordOffset(GeCmd::ClutAddr));
        WriteGuestU32(validClut ? 0xB1080000 : 0xB1000000,
                      kSource + GeContextBlock::CommandWordOffset(GeCmd::ClutAddrUpper));
        FillGuestMemory(kCopy, kSentinel, 1600);

        ASSERT_TRUE(geRegisters.LoadContextFromGuest(kSource));
        ASSERT_TRUE(geRegisters.StoreContextToGuest(kCopy));

        const uint32_t size = validClut ? 1520 : 1516;
        for (uint32_t i = 0; i < 1600; ++i) {
            const bool untouched = i < 0x14 || (i >= 0x20 && i < 0x44) || i >= size;
            const uint8_t expected = untouched ? kSentinel : ReadGuestU8(kSource + i);
            ASSERT_EQ(ReadGuestU8(kCopy + i), expected) << "byte " << i;
        }
    }
}

TEST_F(GeRegisterFileTest, LoadKeepsTheWordsOfCommandsOutsideTheSavedRanges) {
    FillRegisters(false);
    std::vector<uint8_t> block(1600, 0);
    geRegisters.StoreContext(block.data());
    // The block holds other values for everything it carries.
    for (uint32_t i = 0x44; i < 0x388; i += 4)
        block[i] ^= 0xFF;
    const GeRegisterFile before = geRegisters;
    geRegisters.LoadContext(block.data());

    for (uint32_t n : {0x03u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Eu, 0x0Fu, 0x11u, 0x29u, 0x2Bu, 0x34u, 0x35u,
                       0x39u, 0x3Bu, 0x41u, 0x4Eu, 0x4Fu, 0x52u, 0x59u, 0x5Au, 0xB6u, 0xB7u, 0xC4u, 0xD1u, 0xEAu,
                       0xEDu, 0xEFu, 0xF7u, 0xFAu, 0xFFu})
        EXPECT_EQ(geRegisters.cmd[n], before.cmd[n]) << std::hex << n;
    for (uint32_t n : {0x00u, 0x10u, 0x12u, 0x28u, 0x2Cu, 0x5Bu, 0xB5u, 0xC5u, 0xF9u})
        EXPECT_EQ(geRegisters.cmd[n], before.cmd[n] ^ 0xFF) << std::hex << n;
}

// A block at the very end of RAM has room for 1516 bytes but not for the CLUT word.
TEST_F(GeRegisterFileTest, GuestFormsRefuseABlockThatLeavesGuestMemory) {
    const uint32_t address = kGuestRamBase + GuestRamSize - 1516;
    FillRegisters(true);
    FillGuestMemory(address, kSentinel, 1516);
    EXPECT_FALSE(geRegisters.StoreContextToGuest(address));
    EXPECT_EQ(ReadGuestU32(address + GeContextBlock::kVertexAddrOffset), 0xCDCDCDCDu) << "nothing written";

    FillRegisters(false);
    EXPECT_TRUE(geRegisters.StoreContextToGuest(address));
    EXPECT_EQ(ReadGuestU32(address + GeContextBlock::kVertexAddrOffset), geDerived.vertexAddr);

    // The same block, now naming a valid CLUT address, is four bytes too long to load.
    WriteGuestU32(0xB1080000, address + GeContextBlock::CommandWordOffset(GeCmd::ClutAddrUpper));
    geDerived.vertexAddr = 0;
    EXPECT_FALSE(geRegisters.LoadContextFromGuest(address));
    EXPECT_EQ(geDerived.vertexAddr, 0u) << "nothing loaded";
    WriteGuestU32(0xB1000000, address + GeContextBlock::CommandWordOffset(GeCmd::ClutAddrUpper));
    EXPECT_TRUE(geRegisters.LoadContextFromGuest(address));
    EXPECT_EQ(geDerived.vertexAddr, 0x08900010u);

    EXPECT_FALSE(geRegisters.StoreContextToGuest(0));
    EXPECT_FALSE(geRegisters.LoadContextFromGuest(0x0A000000));
}

// GE floats are data << 8 as IEEE single bits; expected values from Python's struct module
// (struct.unpack('<f', struct.pack('<I', data << 8))).
TEST_F(GeRegisterFileTest, GeFloatsAreTheDataShiftedIntoTheTopBits) {
    struct Case {
        uint32_t data;
        float value;
    };
    const Case cases[] = {
        {0x3F8000, 1.0f}, {0xC04000, -3.0f}, {0x3EAAAA, 0.3333282470703125f}, {0x447A00, 1000.0f},
        {0x000001, 3.587324068671532e-43f}, {0x800000, -0.0f},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FloatBits(GeFloat24(c.data)), FloatBits(c.value)) << std::hex << c.data;
    // Only the 24 data bits count.
    EXPECT_EQ(FloatBits(GeFloat24(0x3F8000 | 0x3B000000)), FloatBits(1.0f));
}

}  // namespace
