// The guest JPEG module: JPEG files made by cjpeg decoded by guest calls into the planar YCbCr
// layout and compared with djpeg's pixels, the colour conversions, and accesses that must stay
// inside the decoded rows and guest memory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceJpeg.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/image/JpegFixtures.h"

namespace {

using device_test::DeviceTest;
using jpeg_test::Image;

constexpr uint32_t kJpeg = 0x08A10000;
constexpr uint32_t kPlanes = 0x08A40000;
constexpr uint32_t kImage = 0x08A80000;
constexpr uint32_t kInfo = 0x08A30000;
constexpr uint32_t kBadArgument = 0x80650051;
// The scratchpad's end: the top of RAM holds the guest thread's stack.
constexpr uint32_t kScratchEnd = 0x00014000;

void Put(uint32_t address, const std::string &bytes) {
    memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
}

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

std::string Call(const std::string &function, std::vector<uint32_t> args) {
    std::string text;
    const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
    for (size_t i = 0; i < args.size(); i++)
        text += Li(regs[i], args[i]);
    return text + "    CALL(sceJpeg." + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The planar layout of an RGB picture: a Y byte per pixel, chroma of each group's first pixel.
std::string Planes(const Image &rgb) {
    const int w = rgb.width, h = rgb.height;
    std::string y, cb, cr;
    for (int row = 0; row < h; row++) {
        for (int x = 0; x < w; x++) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(rgb.pixels.data()) + (size_t(row) * w + x) * 3;
            const JpegYCbCr v = RgbToYCbCr(p[0], p[1], p[2]);
            y += static_cast<char>(v.y);
            if (x % 4 == 0) {
                cb += static_cast<char>(v.cb);
                cr += static_cast<char>(v.cr);
            }
        }
    }
    const size_t chroma = size_t(w) * h / 4;
    return y + cb.substr(0, chroma) + cr.substr(0, chroma);
}

std::string GuestBytes(uint32_t address, size_t size) {
    return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
}

class JpegTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        __JpegStartup();
    }
};

TEST_F(JpegTest, TableMatchesItsListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("devices/jpeg_tables.txt");
    const std::map<std::string, int> expected = {{"sceJpeg", 14}};
    EXPECT_EQ(rows, expected);
}

TEST(JpegConversionTest, KnownColours) {
    const struct {
        uint8_t r, g, b, y, cb, cr;
    } rgb[] = {{255, 255, 255, 255, 127, 127}, {0, 0, 0, 0, 128, 128}, {255, 0, 0, 76, 84, 255},
               {0, 0, 255, 29, 255, 107}, {0, 255, 0, 149, 43, 21}};
    for (const auto &c : rgb) {
        SCOPED_TRACE(int(c.r) * 65536 + c.g * 256 + c.b);
        const JpegYCbCr v = RgbToYCbCr(c.r, c.g, c.b);
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.cb, c.cb);
        EXPECT_EQ(v.cr, c.cr);
    }
    EXPECT_EQ(YCbCrToRgb(0, 128, 128), 0xFF000000u);
    EXPECT_EQ(YCbCrToRgb(255, 128, 128), 0xFFFFFFFFu);
    // Saturated chroma clamps each channel on its own; negative offsets shift arithmetically.
    EXPECT_EQ(YCbCrToRgb(128, 255, 255), 0xFFFF00FFu);
    EXPECT_EQ(YCbCrToRgb(128, 0, 0), 0xFF00FF00u);
    EXPECT_EQ(YCbCrToRgb(100, 127, 128), 0xFF606764u);
}

// Full-resolution chroma makes our decoder agree with djpeg to the byte (its passes transposed),
// so the guest planes must be the layout of djpeg's pixels exactly. Widths that are not a multiple
// of four keep the last group's chroma and write nothing past the planes.
TEST_F(JpegTest, DecodesCjpegFilesIntoThePlanesOfDjpegPixels) {
    const struct {
        int width, height;
        unsigned seed;
    } cases[] = {{32, 16, 1}, {16, 8, 2}, {22, 10, 3}, {9, 5, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TearDown();
        SetUp();
        const std::string jpeg = jpeg_test::Cjpeg("-quality 90 -sample 1x1", jpeg_test::MakePicture(c.width, c.height, 3, c.seed));
        ASSERT_FALSE(jpeg.empty());
        const Image djpeg = jpeg_test::Transposed(
            jpeg_test::ParsePnm(jpeg_test::RunTool("jpegtran -transpose \"$IN\" | djpeg -pnm -dct int", jpeg)));
        ASSERT_EQ(djpeg.width, c.width);
        Put(kJpeg, jpeg);
        memset(GuestMemoryBase + kPlanes, 0xAA, 0x2000);
        const uint32_t size = static_cast<uint32_t>(jpeg.size());
        std::string source = "main:\n";
        source += Call("sceJpegDecodeMJpegYCbCr", {kJpeg, size, kPlanes, 0x10000, 0});
        source += Call("sceJpegDecodeMJpegYCbCrSuccessively", {kJpeg, size, kPlanes + 0x1000, 0, 7});
        source += Call("sceJpegGetOutputInfo", {kJpeg, size, kInfo, 0});
        source += "    SYS(done)\n";
        RunMain(source);
        const uint32_t word = (uint32_t(c.width) << 16) | uint32_t(c.height);
        const uint32_t info = (uint32_t(c.width * c.height) / 2) * 3;
        EXPECT_EQ(Results(), (std::vector<uint32_t>{word, word, info}));
        EXPECT_EQ(ReadGuestU32(kInfo), 0x00020202u);
        const std::string planes = Planes(djpeg);
        for (uint32_t base : {kPlanes, kPlanes + 0x1000}) {
            EXPECT_TRUE(GuestBytes(base, planes.size()) == planes);
            EXPECT_EQ(GuestBytes(base + planes.size(), 16), std::string(16, '\xAA')) << "written past the planes";
        }
    }
}

// A greyscale file answers its size but converts nothing.
TEST_F(JpegTest, GreyscaleFilesGiveTheirSizeAndWriteNothing) {
    const std::string jpeg = jpeg_test::Cjpeg("-quality 90", jpeg_test::MakePicture(12, 6, 1, 5));
    ASSERT_FALSE(jpeg.empty());
    Put(kJpeg, jpeg);
    memset(GuestMemoryBase + kPlanes, 0xAA, 0x100);
    RunMain("main:\n" + Call("sceJpegDecodeMJpegYCbCr", {kJpeg, uint32_t(jpeg.size()), kPlanes, 0, 0}) +
            Call("sceJpegGetOutputInfo", {kJpeg, uint32_t(jpeg.size()), kInfo, 0}) + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x000C0006, 108}));
    EXPECT_EQ(GuestBytes(kPlanes, 0x100), std::string(0x100, '\xAA'));
}

// Planes with distinct values everywhere, so that a chroma byte taken from the wrong group or a
// row at the wrong stride shows.
void PutPatternPlanes(uint32_t address, int width, int height) {
    const int pixels = width * height;
    for (int i = 0; i < pixels + pixels / 2; i++)
        WriteGuestU8(static_cast<uint8_t>(i * 37 + i / 13), address + i);
}

uint32_t ExpectedPixel(uint32_t planes, int width, int height, int x, int row) {
    const uint32_t pixels = uint32_t(width * height);
    const uint32_t group = uint32_t(row * ((width + 3) / 4) + x / 4);
    // Groups beyond the chroma planes' (width * height) / 4 bytes read as neutral.
    const bool inPlanes = group < pixels / 4;
    return YCbCrToRgb(ReadGuestU8(planes + row * width + x), inPlanes ? ReadGuestU8(planes + pixels + group) : 128,
                      inPlanes ? ReadGuestU8(planes + pixels + pixels / 4 + group) : 128);
}

TEST_F(JpegTest, ConvertsPlanesIntoRowsOfTheBufferWidth) {
    PutPatternPlanes(kPlanes, 32, 16);
    memset(GuestMemoryBase + kImage, 0x55, 0x10000);
    std::string source = "main:\n";
    source += Call("sceJpegCsc", {kImage, kPlanes, 0x00200010, 64, 3});
    source += Call("sceJpegMJpegCsc", {kImage + 0x8000, kPlanes, 0x00200010, 16});
    source += Call("sceJpegCsc", {kImage + 0x4000, kPlanes, 0x00200010, 0xFFFFFFFF, 0});
    source += Call("sceJpegCsc", {kImage + 0x4000, kPlanes, 0x80200010, 64, 0});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, kBadArgument, kBadArgument}));
    for (int row = 0; row < 16; row++) {
        for (int x = 0; x < 32; x++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(row));
            const uint32_t want = ExpectedPixel(kPlanes, 32, 16, x, row);
            ASSERT_EQ(ReadGuestU32(kImage + row * 256 + x * 4), want);
            // A buffer narrower than the image gives the image's own width.
            ASSERT_EQ(ReadGuestU32(kImage + 0x8000 + row * 128 + x * 4), want);
        }
        EXPECT_EQ(GuestBytes(kImage + row * 256 + 128, 128), std::string(128, '\x55')) << "row gap written";
    }
    EXPECT_EQ(GuestBytes(kImage + 0x4000, 0x1000), std::string(0x1000, '\x55')) << "refused call wrote";
    EXPECT_TRUE(log_->Contains("sceJpegCsc(" + std::to_string(int(kImage + 0x4000)) + ", " +
                               std::to_string(int(kPlanes)) + ", 2097168, -1, 0)"));
}

// A width that is not a multiple of four: pixels past the row are not written, rows keep their
// stride and the last group's chroma comes from its own group.
TEST_F(JpegTest, PartialGroupsWriteOnlyTheirRowsPixels) {
    PutPatternPlanes(kPlanes, 10, 4);
    memset(GuestMemoryBase + kImage, 0x55, 0x1000);
    RunMain("main:\n" + Call("sceJpegCsc", {kImage, kPlanes, 0x000A0004, 12, 0}) + "    SYS(done)\n");
    EXPECT_EQ(Results(), std::vector<uint32_t>{0});
    for (int row = 0; row < 4; row++) {
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(ReadGuestU32(kImage + row * 48 + x * 4), ExpectedPixel(kPlanes, 10, 4, x, row)) << x << "," << row;
        EXPECT_EQ(GuestBytes(kImage + row * 48 + 40, 8), std::string(8, '\x55')) << row;
    }
    EXPECT_EQ(GuestBytes(kImage + 4 * 48, 64), std::string(64, '\x55'));
}

// Destinations that run off the end of guest memory are written up to it; JPEG ranges that leave
// it, and data that is no JPEG, are refused with the module's log lines.
TEST_F(JpegTest, StaysInsideGuestMemoryAndRefusesBadJpegRanges) {
    const std::string jpeg = jpeg_test::Cjpeg("-quality 90 -sample 1x1", jpeg_test::MakePicture(16, 8, 3, 9));
    Put(kJpeg, jpeg);
    Put(kScratchEnd - 0x200, jpeg.substr(0, 0x200));
    PutPatternPlanes(kPlanes, 16, 8);
    memset(GuestMemoryBase + kJpeg + 0x8000, 0, 256);
    const uint32_t size = static_cast<uint32_t>(jpeg.size());
    const uint32_t vramEnd = 0x04000000 + GuestBytesLeftInView(0x04000000);
    ASSERT_GT(size, 0x200u);
    std::string source = "main:\n";
    source += Call("sceJpegDecodeMJpegYCbCr", {kScratchEnd - 0x200, size, kPlanes, 0, 0});        // 0
    source += Call("sceJpegGetOutputInfo", {kScratchEnd - 0x200, size, kInfo, 0});                 // 1
    source += Call("sceJpegDecodeMJpegYCbCr", {0, size, kPlanes, 0, 0});                           // 2
    source += Call("sceJpegGetOutputInfo", {kJpeg + 0x8000, 256, kInfo, 0});                       // 3
    source += Call("sceJpegDecodeMJpegYCbCrSuccessively", {kJpeg + 0x8000, 256, kPlanes, 0, 0});  // 4
    // 16 x 8 planes take 192 bytes; only 100 fit before the end.
    source += Call("sceJpegDecodeMJpegYCbCr", {kJpeg, size, kScratchEnd - 100, 0, 0});            // 5
    // Two rows of 16 pixels take 128 bytes; 72 fit before the end of VRAM.
    source += Call("sceJpegCsc", {vramEnd - 72, kPlanes, 0x00100002, 0, 0});                   // 6
    source += Call("sceJpegGetOutputInfo", {kJpeg, size, 0, 0});                                   // 7
    source += Call("sceJpegDecodeMJpegYCbCr", {kJpeg, size, kPlanes + 0x1000, 0, 0});             // 8
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0x00100008, 0, 192, 0x00100008}));
    EXPECT_EQ(ReadGuestU32(kInfo), 0u);
    char line[128];
    snprintf(line, sizeof(line), "sceJpegDecodeMJpegYCbCr: Bad JPEG address 0x%08x", kScratchEnd - 0x200);
    EXPECT_TRUE(log_->Contains(line));
    snprintf(line, sizeof(line), "sceJpegGetOutputInfo: Bad JPEG address 0x%08x", kScratchEnd - 0x200);
    EXPECT_TRUE(log_->Contains(line));
    EXPECT_TRUE(log_->Contains("sceJpegGetOutputInfo: Bad JPEG data"));
    // What fitted is the start of the planes of the first decoding into RAM.
    EXPECT_EQ(GuestBytes(kScratchEnd - 100, 100), GuestBytes(kPlanes + 0x1000, 100));
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(ReadGuestU32(vramEnd - 72 + x * 4), ExpectedPixel(kPlanes, 16, 2, x, 0)) << x;
    for (int x = 0; x < 2; x++)
        EXPECT_EQ(ReadGuestU32(vramEnd - 72 + 64 + x * 4), ExpectedPixel(kPlanes, 16, 2, x, 1)) << x;
}

TEST_F(JpegTest, UnimplementedCallsReportAndMotionCallsAnswerZero) {
    std::string source = "main:\n";
    source += Call("sceJpegCreateMJpeg", {480, 272});
    source += Call("sceJpegInitMJpeg", {});
    source += Call("sceJpegDecodeMJpeg", {1, 2, 3, 4});
    source += Call("sceJpegDecodeMJpegSuccessively", {5, 6, 7, 8});
    source += Call("sceJpegDecompressAllImage", {});
    source += Call("sceJpeg_9B36444C", {});
    source += Call("sceJpegMJpegCscWithColorOption", {});
    source += Call("sceJpegFinishMJpeg", {});
    source += Call("sceJpegDeleteMJpeg", {});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(9, 0));
    for (const char *text : {"sceJpegCreateMJpeg(480, 272)", "UNIMPL sceJpegDecodeMJpeg(1, 2, 3, 4)",
                             "UNIMPL sceJpegDecodeMJpegSuccessively(5, 6, 7, 8)", "UNIMPL sceJpegDecompressAllImage()",
                             "UNIMPL sceJpeg_9B36444C()", "UNIMPL sceJpegMJpegCscWithColorOption()",
                             "sceJpegInitMJpeg()", "sceJpegFinishMJpeg()", "sceJpegDeleteMJpeg()"})
        EXPECT_TRUE(log_->Contains(text)) << text;
}

}  // namespace
