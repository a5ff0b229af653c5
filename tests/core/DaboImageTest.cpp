// Images of the drawing library: PNG files and PNG data in guest memory made into textures in
// kernel memory, checked against ImageMagick's own decoding; refused data; binding; dropping
// images that were not drawn for a while; save states.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/MemMap.h"
#include "DaboTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using test_support::ReadFile;
using test_support::RunShell;
using test_support::ShellQuote;

// Lies 9 MiB into the 32 MiB of guest memory that begins at 0x08000000, so the small PNGs copied
// here stay inside mapped memory.
constexpr uint32_t kPngData = 0x08900000;

// Adds a memory card to the library fixture: the host folder dir/ms is mounted as ms0:, so a PNG
// that MakePng writes there can be opened by an image under its guest path. The helpers then
// compare what a load left in kernel memory with ImageMagick's output and with the allocator's
// block list.
class DaboImageTest : public dabo_test::DaboTest {
protected:
    void SetUp() override {
        DaboTest::SetUp();
        ASSERT_TRUE(dir.ok());
        pspFileSystem.Reset();
        card = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir / "ms");
        // The file system gets a bare pointer while card keeps ownership, so the card has to
        // outlive the mount.
        pspFileSystem.AttachDevice("ms0:", card.get());
    }
    void TearDown() override {
        // Drops the mount before card is destroyed; the other order would leave ms0: pointing at a
        // deleted object.
        pspFileSystem.Reset();
        card.reset();
        DaboTest::TearDown();
    }

    // Makes a PNG with ImageMagick under ms0:/ and returns its bytes.
    std::string MakePng(const std::string &name, const std::string &arguments) {
        // Starts at -1 so that a command that never ran fails the check below.
        int exitCode = -1;
        // The arguments go in unquoted because they hold several options with their own shell
        // quoting; only the output path is quoted. The png32: prefix forces 8-bit RGBA, whatever
        // the picture's colours would otherwise allow.
        const std::string out =
            RunShell("convert " + arguments + " " + ShellQuote("png32:" + dir / ("ms/" + name)) + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 0) << "ImageMagick must be installed: " << out;
        return ReadFile(dir / ("ms/" + name));
    }
    // ImageMagick's RGBA 8888 texels of the file.
    std::string MagickTexels(const std::string &name) {
        int exitCode = -1;
        // Error output is not merged here as it is in MakePng: standard output is the texel data
        // itself, and a message mixed into it would spoil the comparison.
        const std::string texels =
            RunShell("convert " + ShellQuote(dir / ("ms/" + name)) + " -depth 8 rgba:-", &exitCode);
        EXPECT_EQ(exitCode, 0);
        return texels;
    }
    // Reads rows packed with no padding, four bytes a texel. A range outside guest memory gives an
    // empty string, so a bad texture address fails the comparison instead of crashing the test.
    std::string GuestTexels(const DaboImage &image) {
        const uint8_t *p = GetPointerRange(image.texture, image.width * image.height * 4);
        return p ? std::string(reinterpret_cast<const char *>(p), image.width * image.height * 4) : std::string();
    }
    // Matches only a taken block that starts exactly at the address. An empty result therefore
    // also shows that a texture's block has been released.
    std::string TagAt(uint32_t address) {
        for (const BlockAllocator::Block *b = KernelPartitionAllocator.GetBottom(); b; b = b->next)
            if (b->taken && b->start == address)
                return b->tag;
        return "";
    }

    test_support::TempDir dir;
    std::unique_ptr<DirectoryFileSystem> card;
};

TEST_F(DaboImageTest, FileAndGuestPngsLoadToTheTexelsImageMagickDecodes) {
    // The uneven size, the quarter turn and the varying alpha make swapped dimensions, misordered
    // rows or lost transparency show up as different texels.
    const std::string png = MakePng("ICON0.PNG", "-size 7x5 gradient:'rgba(255,0,0,0.25)'-'rgba(0,64,255,1)' "
                                                 "-rotate 90 -fill 'rgba(10,200,30,0.5)' -draw 'point 1,1'");
    const std::string expected = MagickTexels("ICON0.PNG");
    ASSERT_EQ(expected.size(), 5u * 7u * 4u);
    CopyHostToGuestChecked(kPngData, png.data(), static_cast<uint32_t>(png.size()));

    DaboImage fromFile("ms0:/ICON0.PNG");
    DaboImage fromGuest(kPngData, png.size());
    for (DaboImage *image : {&fromFile, &fromGuest}) {
        SCOPED_TRACE(image->filename.empty() ? "guest data" : "file");
        // Differs from the fixture's 1000, so lastFrame must come from the load. Both images load
        // on the same flip, so the second load finds the first too recent to drop.
        gpuStats.flipCount = 1234;
        ASSERT_TRUE(image->Load());
        EXPECT_EQ(image->width, 5u);  // rotated
        EXPECT_EQ(image->height, 7u);
        EXPECT_EQ(image->lastFrame, 1234u);
        EXPECT_EQ(TagAt(image->texture), "Savedata Icon");
        // From the top of kernel memory.
        EXPECT_GT(image->texture, kKernelPartitionStart + kKernelPartitionSize / 2);
        EXPECT_EQ(GuestTexels(*image), expected);
    }
    EXPECT_NE(fromFile.texture, fromGuest.texture);

    // Taken while both textures are held, so freeing one has to raise it. The address is copied
    // next because Free zeroes the field.
    const uint32_t before = KernelPartitionAllocator.GetTotalFreeBytes();
    const uint32_t texture = fromFile.texture;
    fromFile.Free();
    EXPECT_EQ(fromFile.texture, 0u);
    EXPECT_EQ(TagAt(texture), "");
    EXPECT_GT(KernelPartitionAllocator.GetTotalFreeBytes(), before);
}

TEST_F(DaboImageTest, BadDataIsRefusedWithoutReservingAnything) {
    const std::string small = MakePng("small.png", "-size 4x4 xc:'rgba(1,2,3,1)'");
    // 8 MiB of texels: more than the kernel partition could ever hold.
    MakePng("huge.png", "-size 2048x1024 xc:white");
    test_support::WriteFile(dir / "ms/text.png", "this is not a png");
    CopyHostToGuestChecked(kPngData, small.data(), static_cast<uint32_t>(small.size()));
    // Comes to 0x0A000000. Guest data placed 16 bytes below it runs over the end, as a PNG is
    // longer than that.
    const uint32_t ramEnd = 0x08000000 + 0x02000000;  // 32 MiB of guest memory

    // Each case pairs a bad source with the warning it must log. The size beyond 32 bits would
    // look valid if truncated, since 0x100000000 + n becomes n. Half the PNG lies wholly in guest
    // memory, so it passes the range check and is refused by the decoder instead.
    struct {
        const char *name;
        DaboImage image;
        const char *warning;
    } cases[] = {
        {"missing file", DaboImage("ms0:/none.png"), "Bad DaboImage - cannot load file"},
        {"not a png", DaboImage("ms0:/text.png"), "Bad DaboImage - not a valid png"},
        {"texture too large", DaboImage("ms0:/huge.png"), "Bad DaboImage - unable to allocate space for texture"},
        {"guest data cut off by the end of memory", DaboImage(ramEnd - 16, small.size()), "outside guest memory"},
        {"guest data at an unmapped address", DaboImage(0x20000000, small.size()), "outside guest memory"},
        {"guest size beyond 32 bits", DaboImage(kPngData, 0x100000000ull + small.size()), "outside guest memory"},
        {"no guest data", DaboImage(kPngData, 0), "outside guest memory"},
        {"guest data cut short", DaboImage(kPngData, small.size() / 2), "Bad DaboImage - not a valid png"},
    };
    const uint32_t freeBefore = KernelPartitionAllocator.GetTotalFreeBytes();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the count of one below belongs to this load alone.
        log->Clear();
        DaboImage &image = c.image;
        // A stale width shows that a failed load resets the size itself, not that it was zero from
        // the start.
        image.width = 99;
        EXPECT_FALSE(image.Load());
        EXPECT_EQ(image.texture, 0u);
        EXPECT_EQ(image.width, 0u);
        EXPECT_EQ(image.height, 0u);
        EXPECT_EQ(log->Count(c.warning), 1);
        EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    }

    // A kernel partition with no room left.
    uint32_t rest = KernelPartitionAllocator.GetLargestFreeBlockSize();
    ASSERT_NE(KernelPartitionAllocator.Allocate(rest, false, "filler"), BlockAllocator::kInvalidAddress);
    log->Clear();
    // This picture needs just 4 x 4 x 4 = 64 bytes and is a valid PNG, so the full partition is
    // what makes the load fail.
    DaboImage image("ms0:/small.png");
    EXPECT_FALSE(image.Load());
    EXPECT_EQ(log->Count("Bad DaboImage - unable to allocate space for texture"), 1);
}

TEST_F(DaboImageTest, BindWritesTheTextureCommandsAndTurnsTexturingOffWithoutATexture) {
    MakePng("icon.png", "-size 144x80 xc:'rgba(9,8,7,1)'");
    StartLibrary();
    DaboImage image("ms0:/icon.png");
    DaboImage missing("ms0:/none.png");

    DaboBeginList();
    // Bind appends to the display list, so the write position before and after each call marks off
    // the words that call produced.
    const uint32_t start = DaboCurrentStatus().listWrite;
    gpuStats.flipCount = 2000;
    // Load was never called: the first Bind reads the file, makes the texture and stamps the flip
    // count.
    image.Bind();
    const uint32_t afterImage = DaboCurrentStatus().listWrite;
    missing.Bind();
    const uint32_t end = DaboCurrentStatus().listWrite;
    ASSERT_TRUE(image.IsLoaded());
    EXPECT_EQ(image.lastFrame, 2000u);

    const uint32_t t = image.texture;
    // The size word holds exponents: 144 x 80 rounds up to 256 x 128, so 8 and 7. The row width
    // stays 144. The address is split over two words: for t = 0x08012340 they are 0xA0012340 and
    // 0xA8080090.
    const std::vector<uint32_t> expected = {0x1E000001,
                                            0xB8000708,  // 256 x 128
                                            0xC0000100,
                                            0xC2000000,
                                            0xC3000003,
                                            0xC6000101,
                                            0xC7000101,
                                            0xC9000100,
                                            0xA0000000 + (t & 0xFFFFF0),
                                            0xA8000000 + ((t >> 8) & 0xFF0000) + 144,
                                            0xCB000000};
    std::vector<uint32_t> words;
    for (uint32_t a = start; a < afterImage; a += 4)
        words.push_back(ReadGuestU32(a));
    EXPECT_EQ(words, expected);
    // An image that cannot load adds a single word, turning texturing off, so later drawing does
    // not pick up the texture bound before it.
    ASSERT_EQ(end - afterImage, 4u);
    EXPECT_EQ(ReadGuestU32(afterImage), 0x1E000000u);
}

TEST_F(DaboImageTest, ImagesNotDrawnForMoreThanThirtyFlipsGoWhenAnotherImageLoads) {
    MakePng("a.png", "-size 8x8 xc:red");
    MakePng("b.png", "-size 8x8 xc:blue");
    MakePng("c.png", "-size 8x8 xc:green");
    StartLibrary();
    DaboImage a("ms0:/a.png"), b("ms0:/b.png"), c("ms0:/c.png");
    DaboBeginList();
    gpuStats.flipCount = 1000;
    a.Bind();
    gpuStats.flipCount = 1001;
    // From here a was last drawn at 1000 and b at 1001, which puts them on either side of the
    // limit at flip 1031: 31 flips old and 30.
    b.Bind();

    // Thirty-one flips after a was drawn it still has its texture: drawing b, which has one,
    // drops nothing; loading c does.
    gpuStats.flipCount = 1031;
    // Also renews b's lastFrame to 1031. Without that b would be 60 flips old at 1061 and would be
    // dropped too early below.
    b.Bind();
    EXPECT_TRUE(a.IsLoaded());
    c.Bind();
    EXPECT_FALSE(a.IsLoaded());
    EXPECT_TRUE(b.IsLoaded());
    EXPECT_TRUE(c.IsLoaded());

    // Thirty flips old stays, thirty-one goes; a moved image is still the one that goes.
    std::vector<DaboImage> moved;
    // The move hands over the texture and leaves b without one. DaboDecimateImages takes no
    // arguments, so the library's own record of images has to follow the move.
    moved.push_back(std::move(b));
    EXPECT_FALSE(b.IsLoaded());
    ASSERT_TRUE(moved[0].IsLoaded());
    const uint32_t texture = moved[0].texture;
    // b's texture and c were both last drawn at 1031, so this is exactly 30 flips and the next
    // step is 31.
    gpuStats.flipCount = 1061;
    DaboDecimateImages();
    EXPECT_TRUE(moved[0].IsLoaded());
    EXPECT_TRUE(c.IsLoaded());
    gpuStats.flipCount = 1062;
    DaboDecimateImages();
    EXPECT_FALSE(moved[0].IsLoaded());
    EXPECT_FALSE(c.IsLoaded());
    EXPECT_EQ(TagAt(texture), "");
}

TEST_F(DaboImageTest, AdoptedTexturesAndSavedStatesKeepTheirFields) {
    uint32_t size = 64 * 64 * 4;
    const uint32_t block = KernelPartitionAllocator.Allocate(size, true, "Savedata Icon");
    ASSERT_NE(block, BlockAllocator::kInvalidAddress);
    gpuStats.flipCount = 777;
    DaboImage adopted(kPngData, 1234);
    // Sets a file name beside the guest address and size, so that the save state has a distinct
    // value to bring back for each source field.
    adopted.filename = "ms0:/PSP/SAVEDATA/X/ICON0.PNG";
    // The image takes over a block that the caller allocated, and its age counts from the current
    // flip.
    adopted.AdoptTexture(block, 64, 64);
    EXPECT_EQ(adopted.texture, block);
    EXPECT_EQ(adopted.lastFrame, 777u);

    // One SerializeState serves all three modes. The measuring pass writes nothing and its final
    // position gives the exact buffer size for saving.
    StateStream measure(StateStreamMode::Measure);
    adopted.SerializeState(measure);
    std::vector<uint8_t> buffer(measure.Position());
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    adopted.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    // The section name, nine characters long, must appear in the saved bytes.
    EXPECT_NE(std::search(buffer.begin(), buffer.end(), "DaboImage", "DaboImage" + 9), buffer.end());

    DaboImage loaded;
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    loaded.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    // Loading has to consume just what saving wrote; a field handled in only one direction would
    // leave the positions apart.
    EXPECT_EQ(load.Position(), buffer.size());
    EXPECT_EQ(loaded.filename, adopted.filename);
    EXPECT_EQ(loaded.pngAddress, kPngData);
    EXPECT_EQ(loaded.pngSize, 1234u);
    // The state carries the texture's address and not its texels, so loaded and adopted now both
    // name the same block.
    EXPECT_EQ(loaded.texture, block);
    EXPECT_EQ(loaded.width, 64u);
    EXPECT_EQ(loaded.height, 64u);
    EXPECT_EQ(loaded.lastFrame, 777u);

    // The texture has one owner again before the block is released.
    loaded.texture = 0;
    adopted.Free();
    EXPECT_EQ(TagAt(block), "");
}

}  // namespace
