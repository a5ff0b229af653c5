// The font library's queries as a guest program makes them: finding internal fonts by style,
// character and font information from a fixture font, glyph images drawn into guest buffers in
// every pixel format (compared by ImageMagick with the fixture script's pictures), the library's
// settings and the pixel-point conversions, and the error words and results of bad arguments.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceFont.h"
#include "Core/MemMap.h"
#include "GuestMemoryTestSupport.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::HexText;
using test_support::Hex8Text;

using kernel_test::Records;
using test_support::ShellQuote;

// Each test writes a fixture font and guest records into memory, builds a MIPS program as text
// from helpers such as Call and CallErr, and runs it once on the emulated kernel. Run puts the
// creation of a library and the opening of font 0 in front of every body. The guest reports
// results through SYS(record), in call order, so an expected vector reads like the program itself.
// Guest memory is prepared before Run and examined after it, because the program only exists as a
// string until then. Glyph drawing is also checked by an external script and ImageMagick.
constexpr uint32_t kParams = 0x08A00000;
constexpr uint32_t kErr = 0x08A00100;
// Offsets inside this area are chosen per test. It ends at kBuffers, so records and glyph buffers
// cannot overlap.
constexpr uint32_t kRecords = 0x08A10000;  // styles, information records, glyph images
// The drawing test uses 5 formats times 6 draws, 30 buffers, which end at 0x08A5E000 and so stay
// below kBlock.
constexpr uint32_t kBuffers = 0x08A40000;  // glyph buffers, 0x1000 bytes each
// The guest's alloc callback returns this fixed address, which is why library and font handles are
// known before the program runs.
constexpr uint32_t kBlock = 0x08B00000;
constexpr uint32_t kUserData = 0x1234;
// The same byte, 0xEE, fills record areas before a run, so an untouched word reads as this value
// wherever it lies.
constexpr uint32_t kUnset = 0xEEEEEEEE;
// The library's own data takes the first 76 bytes of the block, and the 636-byte font slots follow
// it, so the first slot's address serves as the handle.
constexpr uint32_t kFont0 = kBlock + 76;  // the handle of the first font opened
// The end of the scratchpad: records that reach past it are refused. (The end of RAM holds the
// guest thread's stack.)
constexpr uint32_t kMemoryEnd = 0x00014000;

// The position in this array is the font's index in the library: kr0.pgf is 18, as the file name
// search expects. There must be exactly kInternalFontCount names, since a shorter list would leave
// null pointers at the end.
const char *const kInternalFiles[kInternalFontCount] = {
    "zh_gb.pgf", "jpn0.pgf",  "ltn0.pgf",  "ltn1.pgf",  "ltn2.pgf",  "ltn3.pgf",  "ltn4.pgf",
    "ltn5.pgf",  "ltn6.pgf",  "ltn7.pgf",  "ltn8.pgf",  "ltn9.pgf",  "ltn10.pgf", "ltn11.pgf",
    "ltn12.pgf", "ltn13.pgf", "ltn14.pgf", "ltn15.pgf", "kr0.pgf"};

// The tests directory is derived from the path this source was compiled under, so that path must
// contain "/core/".
std::string TestsDir() {
    const std::string here = __FILE__;
    // Searching from the right keeps an earlier directory called core from cutting the path too
    // soon.
    return here.substr(0, here.rfind("/core/"));
}
// Callers append a subcommand: "font" builds a PGF file from a JSON description, "render" draws
// the expected picture of a glyph.
std::string Python() { return "/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_pgf.py"); }

// As the library's log lines print addresses.
uint32_t FloatBits(float f) {
    // Copying the bytes keeps the representation, where a cast would convert the number: 72.0f
    // gives 0x42900000, not 72.
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return bits;
}

// Loads the argument registers: a0-a3, then t0-t3 (the clip values); "$reg" moves a register.
std::string Args(const std::vector<std::string> &args) {
    // There are eight registers, so a call takes at most eight arguments. The clipped glyph calls
    // use seven: three in a0-a2 and the four clip values from a3 to t2.
    static const char *const regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3"};
    std::string lines;
    // Going from the last argument to the first lets a later one be moved out of an earlier
    // register before that is overwritten: {"5", "$a0"} first moves a0 to a1, then loads 5 into
    // a0. The opposite, {"$a1", "5"}, would read the new a1.
    for (size_t i = args.size(); i-- > 0;) {
        const std::string &v = args[i];
        lines += (v[0] == '$' ? "    move " : "    li ") + std::string(regs[i]) + ", " + v + "\n";
    }
    return lines;
}
// Floats go into f12 (and f13) as bit patterns.
std::string FloatArg(int reg, float value) {
    // The value passes through t9, which Args never loads, so float and integer arguments can be
    // set in either order.
    return "    li $t9, " + HexText(FloatBits(value)) + "\n    mtc1 $t9, $f" + std::to_string(reg) + "\n";
}
// The word at kErr is reset even when the call is given another error address or none. Finding
// kUnset there afterwards proves that the library did not write to it.
const std::string kResetErr = "    li $t8, " + HexText(kErr) + "\n    li $t9, " + HexText(kUnset) + "\n    sw $t9, 0($t8)\n";
// This overwrites a0, so it has to follow the recording of the call's own result.
const std::string kRecordErr = "    li $t8, " + HexText(kErr) + "\n    lw $a0, 0($t8)\n    SYS(record)\n";

// Calls the row and records V0.
std::string Call(const std::string &function, const std::vector<std::string> &args) {
    // The result must leave v0 for a0, the register that SYS(record) reports. Each Call therefore
    // adds exactly one value to the recorded list.
    return Args(args) + "    CALL(sceLibFont." + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}
// The same with the error word (set to kUnset before) recorded after V0.
std::string CallErr(const std::string &function, const std::vector<std::string> &args) {
    // Each use adds two values, result then error word, which the tests count on when they index
    // or list what was recorded.
    return kResetErr + Call(function, args) + kRecordErr;
}
// A float row: f0's bits, then the error word. Floats take their own registers, so the error
// address is the second integer argument.
std::string CallFloat(const std::string &function, uint32_t lib, float value, uint32_t errorCodePtr) {
    // Only a0 and a1 are loaded as integers. The result is taken from f0 with mfc1, so the
    // recorded word is the float's bit pattern and tests compare it without any rounding margin.
    return kResetErr + FloatArg(12, value) + Args({HexText(lib), HexText(errorCodePtr)}) + "    CALL(sceLibFont." +
           function + ")\n    mfc1 $a0, $f0\n    SYS(record)\n" + kRecordErr;
}

// A library of two fonts in the block at kBlock, and internal font 0 opened in its first slot.
// Records: allocation size, handle, open result.
std::string NewLibAndOpen() {
    // The parameter block gets the user data at +0, the number of fonts at +4, and the alloc and
    // free callbacks at +12 and +16. Its other words stay zero from SetUp. The addresses of the
    // callbacks come from labels in kFunctions, so the two strings must be assembled together.
    return "    li $t0, " + HexText(kParams) + "\n    li $t1, " + HexText(kUserData) +
           "\n    sw $t1, 0($t0)\n    li $t1, 2\n    sw $t1, 4($t0)\n    la $t1, alloc\n    sw $t1, 12($t0)\n" +
           "    la $t1, free\n    sw $t1, 16($t0)\n" + Call("sceFontNewLib", {HexText(kParams), HexText(kErr)}) +
           Call("sceFontOpen", {HexText(kBlock), "0", "0", HexText(kErr)});
}

// The body falls through into SYS(done), which therefore has to come first, ahead of the
// callbacks. alloc records the size it is asked for in a1 and hands out the same block each time,
// so a program can have just one library. free does nothing, which leaves the block readable after
// the library is finished.
const std::string kFunctions = R"(
    SYS(done)
alloc:
    move $a0, $a1
    SYS(record)
    li $v0, )" + HexText(kBlock) + R"(
    jr $ra
    nop
free:
    jr $ra
    nop
)";

using Bitmap = std::vector<uint8_t>;

// Coverage with runs and single values, all multiples of 17.
Bitmap Pattern(int w, int h, int seed) {
    // Each pixel is a level from 0 to 15 times 17, so its two nibbles are equal and storing it
    // with 4 bits loses nothing. With seed 1, the pixel at x=1, y=0 is (5 + 0 + 1 + 0) % 16 = 6,
    // giving 102, or 0x66. Different seeds keep one glyph's picture from passing for another's.
    Bitmap b(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b[y * w + x] = static_cast<uint8_t>(((x * 5 + y * 3 + seed + (x * y) % 5) % 16) * 17);
    return b;
}

// The temporary directory backs the guest's devices, and a font written under flash0/font is what
// the library opens. Tests call WriteFixtureFonts, then prepare memory, then Run, then Recorded.
class FontQueryTest : public kernel_test::KernelTest {
protected:
    // The modules start before the file system is reset and given its devices, so the attached
    // directories are the ones in place when the guest runs.
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        __FontStartup();
        pspFileSystem.Reset();
        for (const char *device : {"flash0", "ms0", "disc0"}) {
            // pspFileSystem receives only a raw pointer. Ownership stays in devices_, which has to
            // outlive the attachment.
            devices_.push_back(std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / device));
            pspFileSystem.AttachDevice(std::string(device) + ":", devices_.back().get());
        }
        // This clears the parameter block and also the error word at kErr, 0x100 bytes further on.
        FillGuestMemory(kParams, 0, 0x400);
    }
    void TearDown() override {
        // Teardown runs against the order of set-up: the library first, then the file system lets
        // go of its device pointers, and only then are the devices destroyed. Clearing devices_
        // earlier would leave the file system with dangling pointers.
        __FontTeardown();
        pspFileSystem.Reset();
        devices_.clear();
        KernelTest::TearDown();
    }
    void WritePgm(const std::string &name, int w, int h, const Bitmap &pixels) {
        // Binary PGM has a text header and then one byte per pixel, so pixels must hold exactly w
        // * h values in row order.
        std::string text = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        text.append(pixels.begin(), pixels.end());
        dir_.Write("work/" + name, text);
    }
    // The fixture font, as every one of the internal font files. 'A' has inline metrics and a
    // shadow; 'B' reads its dimension and advance from the tables, by columns.
    void WriteFixtureFonts() {
        // The pictures go first because the font description names them by path. Each shadow is
        // two pixels wider and higher than its glyph, so a mix-up of the two shows in the sizes.
        WritePgm("a.pgm", 9, 7, Pattern(9, 7, 1));
        WritePgm("as.pgm", 11, 9, Pattern(11, 9, 4));
        WritePgm("b.pgm", 5, 6, Pattern(5, 6, 2));
        WritePgm("bs.pgm", 7, 8, Pattern(7, 8, 3));
        const std::string d = dir_ / "work";
        // Metrics are in 1/64 pixel: the dimension of 'A', 576 by 448, is 9 by 7 pixels. 'B' gives
        // table positions instead, so dimension 1 means the second entry, 320 by 384, and advance
        // 0 means 704 by 64. The first code is 65, so the two glyphs are codes 0x41 and 0x42.
        dir_.Write("work/font.json", R"({"name": "Fixture", "first": 65, "bpp": 4,
            "fontMetrics": [1, 2, 3, 4, 5, 6, 7, 8, -640, 96], "maxima": [17, 18],
            "dimension": [[1, 2], [320, 384]], "advance": [[704, 64]],
            "glyphs": [
              {"pgm": ")" + d + R"(/a.pgm", "left": 1, "top": 6, "dimension": [576, 448],
               "xadjust": [64, 32], "yadjust": [384, -64], "advance": [640, 0], "shadowFlags": 21,
               "shadowId": 0, "shadow": {"pgm": ")" + d + R"(/as.pgm", "left": -1, "top": 8}},
              {"pgm": ")" + d + R"(/b.pgm", "direction": 2, "left": -2, "top": 5, "dimension": 1,
               "advance": 0, "shadowId": 1, "shadow": {"pgm": ")" + d + R"(/bs.pgm", "top": 7}}]})");
        int status = -1;
        const std::string log = test_support::RunShell(Python() + " font " + ShellQuote(d + "/font.json") + " " +
                                                           ShellQuote(d + "/font.pgf") + " 2>&1",
                                                       &status);
        ASSERT_EQ(status, 0) << log;
        // All files get the same bytes, so glyph results do not depend on the index opened.
        // Searches can still tell the fonts apart, because their styles come from the library's
        // own table.
        const std::string bytes = test_support::ReadFile(d + "/font.pgf");
        for (const char *file : kInternalFiles)
            dir_.Write(std::string("flash0/font/") + file, bytes);
    }
    // The set-up comes first in main, so its three recorded values precede those of the body.
    void Run(const std::string &body) { RunMain("main:\n" + NewLibAndOpen() + body + kFunctions, 20000000); }
    // What the program recorded after the library and the font were set up.
    std::vector<uint32_t> Recorded() {
        // The allocation size checked here is 4540 bytes: 19 styles of 168, two font slots of 636
        // and 76 for the library. Checking it together with both handles makes sure that later
        // addresses such as kFont0 are right before a test relies on them.
        std::vector<uint32_t> values = RecordedValues();
        EXPECT_GE(values.size(), 3u);
        EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.begin() + 3),
                  (std::vector<uint32_t>{19 * 168 + 2 * 636 + 76, kBlock, kFont0}));
        return std::vector<uint32_t>(values.begin() + std::min<size_t>(3, values.size()), values.end());
    }
    // Words are read as signed because offsets, descenders and adjustments can be negative.
    std::vector<int32_t> Words(uint32_t address, int count) {
        std::vector<int32_t> out;
        for (int i = 0; i < count; i++)
            out.push_back(static_cast<int32_t>(ReadGuestU32(address + 4 * i)));
        return out;
    }
    std::vector<uint8_t> GuestBytes(uint32_t address, uint32_t size) {
        // The bytes are copied out, so a caller may change them, as the glyph test does when it
        // swaps nibbles.
        return std::vector<uint8_t>(GuestMemoryBase + address, GuestMemoryBase + address + size);
    }

    test_support::TempDir dir_;
    std::vector<std::unique_ptr<DirectoryFileSystem>> devices_;
};

// One resolution serves both axes. In the searches below, a zero or an empty name leaves that
// field out of the comparison.
FontStyle Style(float h, float v, float hRes, uint16_t family, uint16_t style, const char *name = "",
                const char *file = "") {
    FontStyle s;
    s.fontH = h;
    s.fontV = v;
    s.fontHRes = s.fontVRes = hRes;
    s.fontFamily = family;
    s.fontStyle = style;
    strncpy(s.fontName, name, sizeof(s.fontName) - 1);
    strncpy(s.fontFileName, file, sizeof(s.fontFileName) - 1);
    return s;
}

TEST_F(FontQueryTest, FindingFontsMatchesTheGivenCriteriaAndSizes) {
    WriteFixtureFonts();
    // Language and country have no parameter in Style, so they are set afterwards.
    FontStyle byLanguage = Style(10.125f, 0, 0, 0, 0);
    byLanguage.fontLanguage = 3;
    byLanguage.fontCountry = 3;
    FontStyle regionOnly = Style(0, 0, 0, 0, 0);
    regionOnly.fontRegion = 9;  // neither region nor variant is compared
    regionOnly.fontStyleSub = 9;
    // Sizes are compared after scaling by resolution: 20.25 points at 64 equals 10.125 points at
    // 128, the library's default, since both products are 1296. The exact search answers -1 when
    // nothing fits, while the optimum search still picks a font. For 8 points it takes the 7-point
    // font, 1 away, over the 10.125-point one, 2.125 away.
    const struct {
        const char *what;
        FontStyle style;
        int32_t exact, optimum;
    } cases[] = {
        {"nothing asked", Style(0, 0, 0, 0, 0), 0, 0},
        {"region and variant only", regionOnly, 0, 0},
        {"7 points at the library's resolution", Style(7, 0, 0, 0, 0), 10, 10},
        {"7 points vertically only", Style(0, 7, 0, 0, 0), -1, 10},
        {"family and style", Style(10.125f, 0, 128, 2, 5), 7, 7},
        {"font name", Style(7, 0, 0, 0, 0, "FTT-Matisse Pro Latin"), 11, 11},
        {"file name without sizes", Style(0, 0, 0, 0, 0, "", "kr0.pgf"), 18, 18},
        {"language and country", byLanguage, 18, 18},
        {"no such family", Style(10.125f, 0, 0, 3, 0), -1, 0},
        {"twice the size at half the resolution", Style(20.25f, 0, 64, 0, 0), 0, 0},
        {"half the size at the library's resolution", Style(5.0625f, 0, 0, 0, 0), -1, 10},
        {"within the tolerance", Style(10.125005f, 0, 0, 1, 5), 6, 6},
        {"just outside it", Style(10.12501f, 0, 0, 1, 5), -1, 6},
        {"nearest size: 9 points", Style(9, 0, 0, 0, 0), -1, 0},
        {"nearest size: 8 points", Style(8, 0, 0, 0, 0), -1, 10},
        {"nearest size in the family", Style(8, 0, 0, 2, 0), -1, 11},
        {"the vertical size wins when nearer", Style(8, 10.125f, 0, 0, 0), -1, 0},
        {"no size: the last nearly matching font", Style(0, 0, 0, 2, 6), 9, 17},
    };
    std::string body;
    for (size_t i = 0; i < std::size(cases); i++) {
        const uint32_t style = kRecords + 168 * static_cast<uint32_t>(i);
        // The host structure is copied as it stands, so its layout must equal the guest's 168-byte
        // record.
        memcpy(GuestMemoryBase + style, &cases[i].style, sizeof(FontStyle));
        body += CallErr("sceFontFindFont", {HexText(kBlock), HexText(style), HexText(kErr)});
        body += CallErr("sceFontFindOptimumFont", {HexText(kBlock), HexText(style), HexText(kErr)});
    }
    Run(body);
    const std::vector<uint32_t> values = Recorded();
    // Each case yields four values: the exact result and its error word, then the optimum result
    // and its error word.
    ASSERT_EQ(values.size(), 4 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(static_cast<int32_t>(values[4 * i]), cases[i].exact);
        // Finding no font is an ordinary answer: the result is -1, but the error word is still 0.
        EXPECT_EQ(values[4 * i + 1], 0u);
        EXPECT_EQ(static_cast<int32_t>(values[4 * i + 2]), cases[i].optimum);
        EXPECT_EQ(values[4 * i + 3], 0u);
    }
}

TEST_F(FontQueryTest, FindingFontsWithBadArgumentsGivesTheirErrorWords) {
    WriteFixtureFonts();
    // A style whose last byte lies past the end of its memory.
    const uint32_t straddling = kMemoryEnd - 167;
    const std::string lib = HexText(kBlock), err = HexText(kErr), style = HexText(kRecords);
    // With an unusable error address the code comes back as the result itself and kErr keeps
    // kUnset. Otherwise the result is 0 and the code goes to the error word.
    Run(CallErr("sceFontFindFont", {lib, style, "0"}) + CallErr("sceFontFindFont", {"0x4321", style, err}) +
        CallErr("sceFontFindFont", {lib, HexText(straddling), err}) +
        CallErr("sceFontFindOptimumFont", {lib, style, HexText(kMemoryEnd - 3)}) +
        CallErr("sceFontFindOptimumFont", {"0x4321", style, err}) +
        CallErr("sceFontFindOptimumFont", {lib, HexText(straddling), err}));
    // The two searches differ on a bad style record: sceFontFindFont reports an invalid parameter,
    // sceFontFindOptimumFont an invalid library.
    EXPECT_EQ(Recorded(), (std::vector<uint32_t>{kFontErrorFindBadPointer, kUnset, 0, kFontErrorInvalidLibId, 0,
                                                 kFontErrorInvalidParameter, kFontErrorFindBadPointer, kUnset, 0,
                                                 kFontErrorInvalidLibId, 0, kFontErrorInvalidLibId}));
    EXPECT_TRUE(log_->Contains("sceFontFindOptimumFont(08b00000, 08a10000, " + Hex8Text(kMemoryEnd - 3) +
                               "): invalid error address"));
    EXPECT_TRUE(log_->Contains("sceFontFindFont(00004321, 08a10000, 08a00100): invalid font lib"));
}

TEST_F(FontQueryTest, CharacterInformationAndRectanglesComeFromTheGlyphsAndTheAlternativeCode) {
    WriteFixtureFonts();
    const uint32_t info = kRecords;
    // Slots are 64 bytes apart for 60-byte records, so four filler bytes after each one reveal a
    // write that goes too far.
    const auto infoAt = [&](int n) { return HexText(info + 64 * n); };
    FillGuestMemory(info, 0xEE, 64 * 8);
    FillGuestMemory(kRecords + 0x1000, 0xEE, 0x40);
    const std::string font = HexText(kFont0);
    std::string body = Call("sceFontGetCharInfo", {font, "0x41", infoAt(0)});
    body += Call("sceFontGetShadowInfo", {font, "0x10041", infoAt(1)});  // the code's low 16 bits
    body += Call("sceFontGetCharInfo", {font, "0x42", infoAt(2)});
    body += Call("sceFontGetCharInfo", {font, "0x5A", infoAt(3)});  // no glyph, the default '_' has none
    body += Call("sceFontGetCharImageRect", {font, "0x5A", HexText(kRecords + 0x1000)});
    body += Call("sceFontGetCharImageRect", {font, "0x42", HexText(kRecords + 0x1004)});
    body += Call("sceFontGetShadowImageRect", {font, "0x41", HexText(kRecords + 0x1008)});
    // Only the low 16 bits are kept, so 0x10042 selects 'B'. The setting affects the calls after
    // it, which is why 0x5A is queried both before and after.
    body += Call("sceFontSetAltCharacterCode", {HexText(kBlock), "0x10042"});
    body += Call("sceFontGetCharInfo", {font, "0x5A", infoAt(4)});  // now 'B'
    // The alternative is not used here although 'B' is now set, so slot 5 has to come out as
    // zeros.
    body += Call("sceFontGetCharInfo", {font, "0x20", infoAt(5)});  // below the first code: none
    body += Call("sceFontGetShadowImageRect", {font, "0x5A", HexText(kRecords + 0x100C)});
    // A closed font still answers.
    body += Call("sceFontClose", {font});
    body += Call("sceFontGetCharInfo", {font, "0x41", infoAt(6)});
    Run(body);
    // A missing glyph is not an error either: all 13 calls return 0, and the record or rectangle
    // is zeroed.
    EXPECT_EQ(Recorded(), std::vector<uint32_t>(13, 0));

    // The order is picture width and height, left and top, dimension, ascender, descender, the
    // adjustments and the advance. The ascender is the first y adjustment, 384, and the descender
    // is that minus the height: 384 - 448 = -64.
    const std::vector<int32_t> a = {9, 7, 1, 6, 576, 448, 384, 384 - 448, 64, 384, 32, -64, 640, 0};
    EXPECT_EQ(Words(info, 14), a);
    EXPECT_EQ(ReadGuestU16(info + 56), 21);
    EXPECT_EQ(ReadGuestU16(info + 58), 0);
    // A shadow's record differs from its glyph's in picture size and position alone; the metrics
    // are shared.
    std::vector<int32_t> shadow = a;
    shadow[0] = 11, shadow[1] = 9, shadow[2] = -1, shadow[3] = 8;
    EXPECT_EQ(Words(info + 64, 14), shadow);
    // 'B' has no adjustments in the fixture, so its ascender is 0 and its descender 0 - 384.
    const std::vector<int32_t> b = {5, 6, -2, 5, 320, 384, 0, -384, 0, 0, 0, 0, 704, 64};
    EXPECT_EQ(Words(info + 128, 14), b);
    // Read as one word, the flags are the low half and the shadow number the high half, so this
    // means flags 0 and shadow 1.
    EXPECT_EQ(ReadGuestU32(info + 128 + 56), 1u << 16);
    EXPECT_EQ(Words(info + 192, 15), std::vector<int32_t>(15, 0));
    EXPECT_EQ(Words(info + 256, 14), b);
    EXPECT_EQ(Words(info + 320, 15), std::vector<int32_t>(15, 0));
    EXPECT_EQ(Words(info + 384, 14), a);
    // Each record is exactly 60 bytes.
    EXPECT_EQ(ReadGuestU32(info + 60), 0xEEEEEEEEu);
    // Rectangles are pairs of 16-bit sizes: zeros for the missing glyph, 5 by 6, the shadow of 'A'
    // at 11 by 9, then the shadow of 'B' at 7 by 8 through the alternative code. The last four
    // bytes are filler.
    EXPECT_EQ(GuestBytes(kRecords + 0x1000, 20),
              (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 6, 0, 11, 0, 9, 0, 7, 0, 8, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(ReadGuestU16(kBlock + 72), 0x42);
}

TEST_F(FontQueryTest, CharacterCallsRefuseBadRecordsAndFonts) {
    WriteFixtureFonts();
    const std::string font = HexText(kFont0), bad = HexText(kBlock + 1);
    const uint32_t end = kMemoryEnd;
    // The refused addresses begin inside this filled stretch, so a partial write before the
    // refusal would show.
    FillGuestMemory(end - 64, 0xEE, 64);
    // Each record's last byte lies past the end of its memory, or the handle is no font's.
    const std::vector<std::string> cases = {
        Call("sceFontGetCharInfo", {font, "0x41", HexText(end - 59)}),
        Call("sceFontGetCharInfo", {bad, "0x41", HexText(kRecords)}),
        Call("sceFontGetShadowInfo", {font, "0x41", HexText(end - 59)}),
        Call("sceFontGetShadowInfo", {bad, "0x41", HexText(kRecords)}),
        Call("sceFontGetCharImageRect", {font, "0x41", HexText(end - 3)}),
        Call("sceFontGetCharImageRect", {bad, "0x41", HexText(kRecords)}),
        Call("sceFontGetShadowImageRect", {font, "0x41", HexText(end - 3)}),
        Call("sceFontGetShadowImageRect", {bad, "0x41", HexText(kRecords)}),
        Call("sceFontGetFontInfo", {font, HexText(end - 263)}),
        Call("sceFontGetFontInfo", {bad, HexText(kRecords)}),
    };
    std::string body;
    for (const std::string &c : cases)
        body += c;
    FillGuestMemory(kRecords, 0xEE, 0x200);
    // The collector has to exist before Run to see what the calls report.
    guest_test::ReportCollector reports;
    Run(body);
    EXPECT_EQ(Recorded(), std::vector<uint32_t>(std::size(cases), kFontErrorInvalidParameter));
    // Bad information records are only logged; the rest also goes to the problem report.
    const std::string tail = Hex8Text(end - 3) + "): invalid rect pointer";
    // Seven of the ten refusals appear, in call order. Those absent are the three with a valid
    // font and a bad information record.
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{
                                   "sceFontGetCharInfo(08b00001, 65, 08a10000): bad font",
                                   "sceFontGetShadowInfo(08b00001, 65, 08a10000): bad font",
                                   "sceFontGetCharImageRect(08b0004c, 65, " + tail,
                                   "sceFontGetCharImageRect(08b00001, 65, 08a10000): bad font",
                                   "sceFontGetShadowImageRect(08b0004c, 65, " + tail,
                                   "sceFontGetShadowImageRect(08b00001, 65, 08a10000): bad font",
                                   "sceFontGetFontInfo(8b00001, 8a10000): bad font",
                               }));
    EXPECT_EQ(GuestBytes(end - 64, 64), std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(GuestBytes(kRecords, 0x200), std::vector<uint8_t>(0x200, 0xEE));
    EXPECT_TRUE(log_->Contains("sceFontGetCharInfo(08b00001, 65, 08a10000): bad font"));
    EXPECT_TRUE(log_->Contains("sceFontGetShadowImageRect(08b0004c, 65, " + Hex8Text(end - 3) +
                               "): invalid rect pointer"));
}

TEST_F(FontQueryTest, FontInformationStylesAndTheFontList) {
    WriteFixtureFonts();
    const uint32_t info = kRecords, list = kRecords + 0x400, one = kRecords + 0x1000;
    FillGuestMemory(info, 0xEE, 0x2000);
    std::string body = Call("sceFontGetFontInfo", {HexText(kFont0), HexText(info)});
    // Index 18 is the last internal font and 19 the first one out of range.
    body += Call("sceFontGetFontInfoByIndexNumber", {HexText(kBlock), HexText(one), "18"});
    body += Call("sceFontGetFontInfoByIndexNumber", {HexText(kBlock), HexText(one + 168), "19"});
    body += Call("sceFontGetFontInfoByIndexNumber", {"0x4321", HexText(one + 168), "0"});
    body += Call("sceFontGetFontInfoByIndexNumber", {HexText(kBlock), HexText(kMemoryEnd - 100), "0"});
    body += Call("sceFontGetFontList", {HexText(kBlock), HexText(list), "3"});
    // Counts of 0 and -1 succeed and write nothing, which the filler after the third style
    // confirms.
    body += Call("sceFontGetFontList", {HexText(kBlock), HexText(list + 3 * 168), "0"});
    body += Call("sceFontGetFontList", {HexText(kBlock), HexText(list + 3 * 168), "-1"});
    // The first style would fit exactly in the last 168 bytes, but the second would not, so the
    // whole call is refused.
    body += Call("sceFontGetFontList", {HexText(kBlock), HexText(kMemoryEnd - 168), "2"});
    body += Call("sceFontGetFontList", {"0x4321", HexText(list), "1"});
    body += CallErr("sceFontGetNumFontList", {HexText(kBlock), HexText(kErr)});
    body += CallErr("sceFontGetNumFontList", {"0x4321", HexText(kErr)});
    body += CallErr("sceFontGetNumFontList", {HexText(kBlock), "0"});
    // A finished library keeps its handle in the map, but no block.
    body += Call("sceFontDoneLib", {HexText(kBlock)});
    // After sceFontDoneLib the handle is still recognised: the number of fonts is 0 without an
    // error, and the list call succeeds but leaves the memory alone.
    body += CallErr("sceFontGetNumFontList", {HexText(kBlock), HexText(kErr)});
    body += Call("sceFontGetFontInfoByIndexNumber", {HexText(kBlock), HexText(one + 168), "0"});
    body += Call("sceFontGetFontList", {HexText(kBlock), HexText(list + 3 * 168), "3"});
    Run(body);
    EXPECT_EQ(Recorded(),
              (std::vector<uint32_t>{0, 0, kFontErrorInvalidParameter, kFontErrorInvalidLibId,
                                     kFontErrorInvalidParameter, 0, 0, 0, kFontErrorInvalidParameter,
                                     kFontErrorInvalidLibId, 19, 0, 0, kFontErrorInvalidLibId,
                                     kFontErrorInvalidParameter, kUnset, 0, 0, 0, kFontErrorInvalidParameter, 0}));

    // The header's metrics in their order, then as floats in 1/64 units.
    const std::vector<int32_t> metrics = {-640, 96, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Words(info, 10), metrics);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ReadGuestU32(info + 40 + 4 * i), FloatBits(metrics[i] / 64.0f)) << i;
    EXPECT_EQ(ReadGuestU16(info + 80), 17);
    EXPECT_EQ(ReadGuestU16(info + 82), 18);
    EXPECT_EQ(Words(info + 84, 2), (std::vector<int32_t>{2, 0}));
    const FontStyle row0 = InternalFontRowStyle(0), row18 = InternalFontRowStyle(18);
    EXPECT_EQ(memcmp(GuestMemoryBase + info + 92, &row0, 168), 0);
    // One byte at +260 holds the bits per pixel, and the record's last three bytes are left
    // unwritten.
    EXPECT_EQ(GuestBytes(info + 260, 4), (std::vector<uint8_t>{4, 0xEE, 0xEE, 0xEE}));

    EXPECT_EQ(memcmp(GuestMemoryBase + one, &row18, 168), 0);
    EXPECT_EQ(GuestBytes(one + 168, 168), std::vector<uint8_t>(168, 0xEE));
    for (int i = 0; i < 3; i++) {
        const FontStyle row = InternalFontRowStyle(i);
        EXPECT_EQ(memcmp(GuestMemoryBase + list + 168 * i, &row, 168), 0) << i;
    }
    EXPECT_EQ(GuestBytes(list + 3 * 168, 168), std::vector<uint8_t>(168, 0xEE));

    // The font list's result arrives 100 microseconds later.
    const auto &records = Records();
    ASSERT_GT(records.size(), 8u);
    // Record 8 is the first font list call, after three set-up values and five calls by index, so
    // record 7 marks the time just before it.
    EXPECT_GE(records[8].ticks - records[7].ticks, uint64_t(100 * kCyclesPerUs));
}

TEST_F(FontQueryTest, ResolutionsAndConversions) {
    WriteFixtureFonts();
    const std::string lib = HexText(kBlock);
    // At the default resolution of 128, 72 points are 128 pixels and the reverse.
    std::string body = CallFloat("sceFontPointToPixelH", kBlock, 72, kErr);
    body += CallFloat("sceFontPixelToPointH", kBlock, 128, kErr);
    // The single-precision 1/72 rounds differently from a division by 72.
    body += CallFloat("sceFontPointToPixelH", kBlock, 17, kErr);
    // A zero or a negative value on either axis is refused and so is an unknown library. The
    // conversion after these three calls shows that the old resolution survived.
    body += FloatArg(12, 0) + FloatArg(13, 64) + Call("sceFontSetResolution", {lib});
    body += FloatArg(12, 64) + FloatArg(13, -1) + Call("sceFontSetResolution", {lib});
    body += FloatArg(12, 64) + FloatArg(13, 64) + Call("sceFontSetResolution", {"0x4321"});
    body += CallFloat("sceFontPointToPixelV", kBlock, 72, kErr);  // still 128
    // Different values per axis prove that each conversion uses its own: 100 pixels at 200 are 36
    // points vertically, 96 pixels at 96 are 72 points horizontally.
    body += FloatArg(12, 96) + FloatArg(13, 200) + Call("sceFontSetResolution", {lib});
    body += CallFloat("sceFontPointToPixelV", kBlock, 1, kErr);
    body += CallFloat("sceFontPixelToPointV", kBlock, 100, kErr);
    body += CallFloat("sceFontPixelToPointH", kBlock, 96, kErr);
    // The error word would reach past the end of the scratchpad, so the result is 0 and the word
    // at kErr stays unset.
    body += CallFloat("sceFontPointToPixelH", kBlock, 3, kMemoryEnd - 2);
    body += CallFloat("sceFontPixelToPointV", 0x4321, 3, kErr);
    body += Call("sceFontSetAltCharacterCode", {"0x4321", "0x41"});
    Run(body);
    EXPECT_EQ(Recorded(),
              (std::vector<uint32_t>{FloatBits(128), 0, FloatBits(72), 0, 0x41F1C71D, 0, kFontErrorInvalidParameter,
                                     kFontErrorInvalidParameter, kFontErrorInvalidLibId, FloatBits(128), 0, 0,
                                     0x4031C71D, 0, FloatBits(36), 0, FloatBits(72), 0, 0, kUnset, 0,
                                     kFontErrorInvalidLibId, kFontErrorInvalidLibId}));
    // The library keeps the two resolutions as floats at +56 and +60 of its block, horizontal
    // first.
    float res[2];
    memcpy(res, GuestMemoryBase + kBlock + 56, 8);
    EXPECT_EQ(res[0], 96.0f);
    EXPECT_EQ(res[1], 200.0f);
    // The alternative code is still the default '_', because the call with the unknown library
    // changed nothing.
    EXPECT_EQ(ReadGuestU16(kBlock + 72), 0x5F);
    EXPECT_TRUE(log_->Contains("sceFontSetResolution(08b00000, 0.000000, 64.000000): negative value"));
}

// One draw of the glyph-image calls into its own buffer.
struct Draw {
    // The two flags select one of four calls. Positions are in 1/64 pixel, so 3 * 64 + 20 is 3
    // pixels and 20/64, which needs the coverage spread over neighbouring pixels. The clip holds
    // x, y, width and height, and the reference script gets it even for a draw that is not
    // clipped, so it must then be all -1.
    bool shadow;
    bool clipped;
    uint32_t code;
    int32_t x, y;
    int clip[4];
};

TEST_F(FontQueryTest, GlyphImagesInEveryFormatMatchTheReferencePictures) {
    WriteFixtureFonts();
    const int bw = 24, bh = 16;
    const Draw draws[] = {
        {false, false, 0x41, 3 * 64 + 20, 2 * 64 + 45, {-1, -1, -1, -1}},
        {false, false, 0x10041, 0, 0, {-1, -1, -1, -1}},
        {false, true, 0x41, 64 + 33, 7, {3, 2, 5, 4}},
        {false, true, 0x41, 18 * 64 + 1, 12 * 64 + 63, {-1, -1, -1, -1}},  // runs off the edges
        {true, false, 0x41, -64 + 10, 5 * 64, {-1, -1, -1, -1}},
        {true, true, 0x41, 6 * 64 + 1, 0x41, {8, -3, -5, 6}},  // a negative width does not clip
    };
    // Each buffer is read as a grey picture with one pixel per stored sample. In 24-bit and 32-bit
    // formats all channels carry the coverage, so a 24-pixel line reads as 72 or 96 grey pixels,
    // and the expected picture is stretched by 3 or 4 to match.
    const struct {
        int format;
        int bytesPerLine;
        const char *read;   // how ImageMagick reads the raw buffer
        const char *widen;  // how the expected picture becomes that raw layout
        int depth;
    } formats[] = {
        {kFontPixel4Low, bw / 2, "-depth 4 -size 24x16 gray:", "", 4},
        {kFontPixel4High, bw / 2, "-depth 4 -size 24x16 gray:", "", 4},
        {kFontPixel8, bw, "-depth 8 -size 24x16 gray:", "", 8},
        {kFontPixel24, bw * 3, "-depth 8 -size 72x16 gray:", "-sample 300%x100%", 8},
        {kFontPixel32, bw * 4, "-depth 8 -size 96x16 gray:", "-sample 400%x100%", 8},
    };
    std::string body;
    uint32_t n = 0;
    for (const auto &f : formats) {
        for (const Draw &d : draws) {
            // Image records take 24 bytes in 32-byte slots. The largest buffer is 96 * 16 = 1536
            // bytes, well within its 0x1000.
            const uint32_t image = kRecords + 32 * n, buffer = kBuffers + 0x1000 * n;
            // The script's picture has nothing outside the glyph, so the buffer has to start black
            // for the two to match.
            FillGuestMemory(buffer, 0, 0x1000);
            WriteGuestU32(static_cast<uint32_t>(f.format), image);
            WriteGuestU32(static_cast<uint32_t>(d.x), image + 4);
            WriteGuestU32(static_cast<uint32_t>(d.y), image + 8);
            WriteGuestU16(bw, image + 12);
            WriteGuestU16(bh, image + 14);
            WriteGuestU16(static_cast<uint16_t>(f.bytesPerLine), image + 16);
            WriteGuestU32(buffer, image + 20);
            const std::string name = std::string(d.shadow ? "sceFontGetShadowGlyphImage" : "sceFontGetCharGlyphImage") +
                                     (d.clipped ? "_Clip" : "");
            std::vector<std::string> args = {HexText(kFont0), HexText(d.code), HexText(image)};
            if (d.clipped)
                for (int c : d.clip)
                    args.push_back(std::to_string(c));
            body += Call(name, args);
            n++;
        }
    }
    Run(body);
    EXPECT_EQ(Recorded(), std::vector<uint32_t>(n, 0));

    // This loop must visit formats and draws in the same order as the first, because n alone links
    // a draw to its buffer.
    n = 0;
    for (const auto &f : formats) {
        for (const Draw &d : draws) {
            const std::string clip = std::to_string(d.clip[0]) + "," + std::to_string(d.clip[1]) + "," +
                                     std::to_string(d.clip[2]) + "," + std::to_string(d.clip[3]);
            SCOPED_TRACE("format " + std::to_string(f.format) + (d.shadow ? " shadow" : " char") + " at " +
                         std::to_string(d.x) + "," + std::to_string(d.y) + " clip " + clip);
            std::vector<uint8_t> raw = GuestBytes(kBuffers + 0x1000 * n++, f.bytesPerLine * bh);
            if (f.format == kFontPixel4Low) {
                // ImageMagick packs the even pixel into the high nibble.
                for (uint8_t &b : raw)
                    b = static_cast<uint8_t>((b << 4) | (b >> 4));
            }
            dir_.Write("work/raw.bin", std::string(raw.begin(), raw.end()));
            int status = -1;
            const std::string w = dir_ / "work";
            // The equals signs keep negative positions and clips attached to their options.
            // compare prints its count of differing pixels to stderr, hence the redirection that
            // brings it into the log.
            const std::string log = test_support::RunShell(
                Python() + " render " + ShellQuote(w + (d.shadow ? "/as.pgm" : "/a.pgm")) + " " +
                    ShellQuote(w + "/want.pgm") + " --x=" + std::to_string(d.x) + " --y=" + std::to_string(d.y) +
                    " --width 24 --height 16 --clip=" + clip + " --depth " + std::to_string(f.depth) +
                    " 2>&1 && /usr/bin/convert " + ShellQuote(w + "/want.pgm") + " " + f.widen + " -depth 8 " +
                    ShellQuote(w + "/want.png") + " && /usr/bin/convert " + f.read + ShellQuote(w + "/raw.bin") +
                    " -depth 8 " + ShellQuote(w + "/got.png") + " && /usr/bin/compare -metric AE " +
                    ShellQuote(w + "/want.png") + " " + ShellQuote(w + "/got.png") + " null: 2>&1",
                &status);
            EXPECT_EQ(status, 0) << log;
            // The count is the last line of the log. If there is no newline, the search gives
            // npos, and adding 1 wraps to 0, so the whole log is compared.
            EXPECT_EQ(log.substr(log.find_last_of('\n') + 1), "0") << log;
        }
    }
}

TEST_F(FontQueryTest, GlyphImagesCheckTheRecordAndTheWholeBufferFirst) {
    WriteFixtureFonts();
    const uint32_t end = kMemoryEnd;
    // Buffers at the very end of the scratchpad: the last line reaches only as far as its pixels.
    const struct {
        const char *what;
        int format, width, height, bytesPerLine;
        uint32_t bytesBeforeEnd;
        bool drawn;
    } cases[] = {
        {"8-bit, last line ends at the end", kFontPixel8, 16, 4, 32, 3 * 32 + 16, true},
        {"8-bit, one byte further", kFontPixel8, 16, 4, 32, 3 * 32 + 15, false},
        {"4-bit odd width", kFontPixel4Low, 15, 3, 10, 2 * 10 + 8, true},
        {"4-bit odd width, one byte further", kFontPixel4High, 15, 3, 10, 2 * 10 + 7, false},
        {"32-bit, pixels beyond the pitch never written", kFontPixel32, 16, 2, 8, 8 + 8, true},
        {"24-bit", kFontPixel24, 5, 2, 16, 16 + 14, false},
    };
    std::string body;
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const uint32_t image = kRecords + 32 * static_cast<uint32_t>(i);
        WriteGuestU32(static_cast<uint32_t>(c.format), image);
        WriteGuestU32(0, image + 4);
        WriteGuestU32(0, image + 8);
        WriteGuestU16(static_cast<uint16_t>(c.width), image + 12);
        WriteGuestU16(static_cast<uint16_t>(c.height), image + 14);
        WriteGuestU16(static_cast<uint16_t>(c.bytesPerLine), image + 16);
        WriteGuestU32(end - c.bytesBeforeEnd, image + 20);
        // The drawn cases have even positions and use the plain character call, which takes three
        // arguments and ignores the clip values. The refused ones go through the clipped shadow
        // call.
        body += Call(i % 2 ? "sceFontGetShadowGlyphImage_Clip" : "sceFontGetCharGlyphImage",
                     {HexText(kFont0), "0x41", HexText(image), "-1", "-1", "-1", "-1"});
    }
    // The record itself, and the font.
    body += Call("sceFontGetCharGlyphImage", {HexText(kFont0), "0x41", HexText(end - 23)});
    body += Call("sceFontGetShadowGlyphImage_Clip", {HexText(kFont0), "0x41", HexText(end - 20), "0", "0", "1", "1"});
    // The record at kRecords is the valid one of the first case, so the refusal can only come from
    // the handle, here the library's and then 0.
    body += Call("sceFontGetCharGlyphImage_Clip", {HexText(kBlock), "0x41", HexText(kRecords), "0", "0", "1", "1"});
    body += Call("sceFontGetShadowGlyphImage", {"0", "0x41", HexText(kRecords)});
    // The filler has to be in place before the run, so that the check of the last word can tell a
    // written pixel from untouched memory.
    FillGuestMemory(end - 0x100, 0x11, 0x100);
    Run(body);
    const std::vector<uint32_t> values = Recorded();
    ASSERT_EQ(values.size(), std::size(cases) + 4);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(values[i], cases[i].drawn ? 0u : kFontErrorInvalidParameter);
    }
    EXPECT_EQ(std::vector<uint32_t>(values.end() - 4, values.end()),
              std::vector<uint32_t>(4, kFontErrorInvalidParameter));
    // The drawn 32-bit case wrote its last pixel into the scratchpad's last four bytes.
    EXPECT_NE(ReadGuestU32(end - 4), 0x11111111u);
    EXPECT_TRUE(log_->Contains("bad glyph buffer"));
    EXPECT_TRUE(log_->Contains("sceFontGetCharGlyphImage_Clip(08b00000, 65, 08a10000, 0, 0, 1, 1): bad font"));
}

}  // namespace
