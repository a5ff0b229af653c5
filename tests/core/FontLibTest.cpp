// The font library as a guest program sees it: libraries whose block comes from the program's own
// allocation function, internal fonts from a font folder of fixture fonts, user files and user
// memory, the error words, and the allocation action through a save and load.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceFont.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::HexText;

using kernel_test::Records;
using test_support::ShellQuote;

constexpr uint32_t kParams = 0x08A00000;
constexpr uint32_t kErr = 0x08A00100;
constexpr uint32_t kAllocResult = 0x08A00200;
constexpr uint32_t kName = 0x08A00300;
constexpr uint32_t kGarbage = 0x08A00400;
constexpr uint32_t kBlock = 0x08B00000;
constexpr uint32_t kUserData = 0x1234;
constexpr uint32_t kUnset = 0xEEEEEEEE;

const char *const kInternalFiles[kInternalFontCount] = {
    "zh_gb.pgf", "jpn0.pgf",  "ltn0.pgf",  "ltn1.pgf",  "ltn2.pgf",  "ltn3.pgf",  "ltn4.pgf",
    "ltn5.pgf",  "ltn6.pgf",  "ltn7.pgf",  "ltn8.pgf",  "ltn9.pgf",  "ltn10.pgf", "ltn11.pgf",
    "ltn12.pgf", "ltn13.pgf", "ltn14.pgf", "ltn15.pgf", "kr0.pgf"};

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// A guest argument: a register name ("$s0") or a number.
std::string Arg(int n, const std::string &value) {
    const std::string reg = "$a" + std::to_string(n);
    return value[0] == '$' ? "    move " + reg + ", " + value + "\n" : "    li " + reg + ", " + value + "\n";
}
// Calls the row and records its V0 (kept in s6), then the error word (set to kUnset before the
// call).
std::string CallErr(const std::string &function, const std::vector<std::string> &args) {
    std::string lines = "    li $t0, " + HexText(kErr) + "\n    li $t1, " + HexText(kUnset) + "\n    sw $t1, 0($t0)\n";
    for (size_t i = 0; i < args.size(); i++)
        lines += Arg(static_cast<int>(i), args[i]);
    return lines + "    CALL(sceLibFont." + function + ")\n    move $s6, $v0\n    move $a0, $v0\n    SYS(record)\n" +
           "    li $t0, " + HexText(kErr) + "\n    lw $a0, 0($t0)\n    SYS(record)\n";
}

// Fills the parameters for `fonts` fonts with the program's own allocator and calls
// sceFontNewLib; the handle goes to s0. Records: user data and size (from the allocator), the
// result, the error word.
std::string NewLib(uint32_t fonts, uint32_t allocResult, const char *allocLabel = "alloc") {
    std::string lines = "    li $t0, " + HexText(kAllocResult) + "\n    li $t1, " + HexText(allocResult) +
                        "\n    sw $t1, 0($t0)\n    li $t0, " + HexText(kParams) + "\n    li $t1, " + HexText(kUserData) +
                        "\n    sw $t1, 0($t0)\n    li $t1, " + std::to_string(fonts) +
                        "\n    sw $t1, 4($t0)\n    la $t1, " + allocLabel + "\n    sw $t1, 12($t0)\n" +
                        "    la $t1, free\n    sw $t1, 16($t0)\n";
    return lines + CallErr("sceFontNewLib", {HexText(kParams), HexText(kErr)}) + "    move $s0, $s6\n";
}

// The allocator records its arguments and answers the word at kAllocResult; the free function
// records its arguments. "allocRestored" first puts its pending action through a save and load.
const std::string kFunctions = R"(
    SYS(done)
alloc:
    move $s7, $a1
    SYS(record)
    move $a0, $s7
    SYS(record)
    li $t0, )" + HexText(kAllocResult) + R"(
    lw $v0, 0($t0)
    jr $ra
    nop
allocRestored:
    move $s7, $a1
    SYS(record)
    move $a0, $s7
    SYS(record)
    li $t0, )" + HexText(kAllocResult) + R"(
    lw $a0, 4($t0)
    CALL(FontLibTest.restoreAction)
    li $t0, )" + HexText(kAllocResult) + R"(
    lw $v0, 0($t0)
    jr $ra
    nop
free:
    move $s7, $a1
    SYS(record)
    move $a0, $s7
    SYS(record)
    jr $ra
    nop
)";

uint32_t restoredErrorCodePtr = 0;
bool restoredSameBytes = false;

// (library index to put into the saved state, or -1 to keep it): replaces the running call's
// after-action by one loaded from a save of it.
void WrapRestoreAction() {
    MipsCall *call = __KernelCurrentMipsCall();
    // The call's own action may hold the library's as the action it chains to.
    MipsCallAction **slot = &call->doAfter;
    if (auto *after = dynamic_cast<ActionAfterMipsCall *>(*slot))
        slot = &after->chainedAction;
    static MipsCallAction *current = nullptr;
    current = dynamic_cast<PostAllocCallback *>(*slot);
    ASSERT_NE(current, nullptr);
    device_test::Bytes bytes = device_test::SaveWith([](StateStream &p) { current->SerializeState(p); });
    const int32_t index = static_cast<int32_t>(CurrentCpuState->r[4]);
    auto *loaded = static_cast<PostAllocCallback *>(__KernelMakeAction(FontPostAllocActionType()));
    current = loaded;
    device_test::LoadWith([](StateStream &p) { current->SerializeState(p); }, bytes);
    restoredSameBytes = device_test::SaveWith([](StateStream &p) { current->SerializeState(p); }) == bytes;
    restoredErrorCodePtr = loaded->errorCodePtr;
    if (index != -1)
        loaded->fontLibID = index;
    delete *slot;
    *slot = loaded;
    CurrentCpuState->r[2] = 0;
}

const HLETableEntry kFontLibTestRows[] = {
    {0x4001, WrapRestoreAction, "restoreAction", 'x', "x", 0, 0},
};

class FontLibTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Every module table and the delayed-result event.
        HLEStartup();
        RegisterModuleTable("FontLibTest", 1, kFontLibTestRows);
        __FontStartup();
        pspFileSystem.Reset();
        for (const char *device : {"flash0", "ms0", "disc0"}) {
            devices_.push_back(std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / device));
            pspFileSystem.AttachDevice(std::string(device) + ":", devices_.back().get());
        }
        fontBytes_ = MakeFont("Fixture", "[640, 704, 8192, 4096]");
        FillGuestMemory(kParams, 0, 0x400);
    }
    void TearDown() override {
        __FontTeardown();
        pspFileSystem.Reset();
        devices_.clear();
        KernelTest::TearDown();
    }
    // A one-glyph font from the fixture writer, with its name and the header's four sizes.
    std::string MakeFont(const std::string &name, const std::string &sizes) {
        std::string pgm = "P5\n2 2\n255\n";
        pgm += std::string("\x00\x11\xff\x88", 4);
        dir_.Write("work/g.pgm", pgm);
        dir_.Write("work/font.json", R"({"name": ")" + name + R"(", "sizes": )" + sizes +
                                         R"(, "glyphs": [{"pgm": ")" + (dir_ / "work/g.pgm") + R"("}]})");
        int status = -1;
        const std::string log = test_support::RunShell(
            "/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_pgf.py") + " font " +
                ShellQuote(dir_ / "work/font.json") + " " + ShellQuote(dir_ / "work/font.pgf") + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << log;
        return test_support::ReadFile(dir_ / "work/font.pgf");
    }
    void WriteInternalFonts() {
        for (const char *file : kInternalFiles)
            dir_.Write(std::string("flash0/font/") + file, fontBytes_);
    }
    void Run(const std::string &body) { RunMain("main:\n" + body + kFunctions, 20000000); }
    static const OpenFontRecord *Font(uint32_t handle) { return GetLoadedFont(handle, true); }

    test_support::TempDir dir_;
    std::vector<std::unique_ptr<DirectoryFileSystem>> devices_;
    std::string fontBytes_;
};

TEST_F(FontLibTest, BothTablesMatchTheirListingShareTheirRowsAndClearTheirStack) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("font/libfont_tables.txt");
    EXPECT_EQ(rowsSeen["sceLibFont"], 28);
    EXPECT_EQ(rowsSeen["sceLibFttt"], 28);
    const ModuleTableRecord *font = GetModuleRecord(FindModuleIndex("sceLibFont"));
    const ModuleTableRecord *fttt = GetModuleRecord(FindModuleIndex("sceLibFttt"));
    ASSERT_TRUE(font && fttt);
    EXPECT_EQ(font->funcTable, fttt->funcTable);
    const std::map<std::string, uint32_t> cleared = {
        {"sceFontNewLib", 1440}, {"sceFontDoneLib", 44}, {"sceFontGetFontList", 796},
        {"sceFontFindOptimumFont", 240}, {"sceFontFindFont", 64}, {"sceFontGetFontInfoByIndexNumber", 32},
        {"sceFontOpen", 1120}, {"sceFontOpenUserMemory", 1088}, {"sceFontClose", 84},
        {"sceFontGetCharInfo", 272}, {"sceFontGetShadowInfo", 336}, {"sceFontGetCharImageRect", 288},
        {"sceFontGetShadowImageRect", 336}, {"sceFontGetCharGlyphImage", 288},
        {"sceFontGetCharGlyphImage_Clip", 304}, {"sceFontPixelToPointH", 16}, {"sceFontPixelToPointV", 16},
        {"sceFontGetShadowGlyphImage", 352}, {"sceFontGetShadowGlyphImage_Clip", 368}};
    for (int i = 0; i < font->numFunctions; i++) {
        const HLETableEntry &row = font->funcTable[i];
        auto it = cleared.find(row.name);
        EXPECT_EQ(row.stackBytesToClear, it == cleared.end() ? 0u : it->second) << row.name;
    }
}

TEST_F(FontLibTest, ALibraryGetsItsBlockFromTheGameOpensFontsInItsSlotsAndGivesTheBlockBack) {
    WriteInternalFonts();
    std::string body = NewLib(2, kBlock);
    body += CallErr("sceFontOpen", {"$s0", "0", "0", HexText(kErr)});
    body += CallErr("sceFontOpen", {"$s0", "18", "5", HexText(kErr)});
    body += CallErr("sceFontOpen", {"$s0", "1", "0", HexText(kErr)});  // both slots taken
    body += CallErr("sceFontClose", {HexText(kBlock + 76)});
    body += CallErr("sceFontOpen", {"$s0", "3", "0", HexText(kErr)});  // the freed slot again
    body += CallErr("sceFontDoneLib", {"$s0"});
    body += CallErr("sceFontOpen", {"$s0", "0", "0", HexText(kErr)});
    Run(body);
    const std::vector<uint32_t> expected = {
        kUserData, 4540, kBlock, 0,          // the allocation, the handle
        kBlock + 76, 0, kBlock + 152, 0,     // two opens
        0, kFontErrorTooManyOpenFonts,       // a third
        0, kUnset, kBlock + 76, 0,           // close, reopen
        kUserData, kBlock, 0, kUnset,        // the free function, done
        0, kFontErrorTooManyOpenFonts};      // the finished library keeps its map entry but no slots
    EXPECT_EQ(RecordedValues(), expected);
    // The handle arrives after the library's delay.
    ASSERT_GE(Records().size(), 3u);
    EXPECT_GE(Records()[2].ticks, uint64_t(30000 * kCyclesPerUs));

    EXPECT_EQ(ReadGuestU32(kBlock + 0), kUserData);
    EXPECT_EQ(ReadGuestU32(kBlock + 4), 2u);
    EXPECT_EQ(ReadGuestU32(kBlock + 44), kBlock + 76);
    EXPECT_EQ(ReadGuestU32(kBlock + 48), kBlock + 76 * 3);
    EXPECT_EQ(ReadGuestU32(kBlock + 52), 0u);
    float res[2];
    memcpy(res, GuestMemoryBase + kBlock + 56, 8);
    EXPECT_EQ(res[0], 128.0f);
    EXPECT_EQ(res[1], 128.0f);
    EXPECT_EQ(ReadGuestU32(kBlock + 64), 19u);
    EXPECT_EQ(ReadGuestU32(kBlock + 68), kBlock + 76 + 2 * 636);
    EXPECT_EQ(ReadGuestU16(kBlock + 72), 0x5F);
    // Done took every open font with it.
    EXPECT_EQ(Font(kBlock + 76), nullptr);
    EXPECT_EQ(Font(kBlock + 152), nullptr);
}

TEST_F(FontLibTest, AtMostNineSlotsAndEachOpenRecordsItsMode) {
    WriteInternalFonts();
    const uint32_t modes[9] = {0, 1, 5, 0, 2, 0xFFFFFFFF, 0, 1, 0};
    std::string body = NewLib(12, kBlock);
    for (uint32_t i = 0; i < 9; i++)
        body += CallErr("sceFontOpen", {"$s0", std::to_string(i), HexText(modes[i]), HexText(kErr)});
    body += CallErr("sceFontOpen", {"$s0", "9", "0", HexText(kErr)});
    Run(body);
    const std::vector<uint32_t> values = RecordedValues();
    ASSERT_EQ(values.size(), 4u + 20u);
    EXPECT_EQ(values[1], 19u * 168 + 9 * 636 + 76);
    EXPECT_EQ(ReadGuestU32(kBlock + 48), kBlock + 76 * 10);
    EXPECT_EQ(ReadGuestU32(kBlock + 68), kBlock + 76 + 9 * 636);
    for (uint32_t i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        const uint32_t handle = kBlock + 76 * (i + 1);
        EXPECT_EQ(values[4 + 2 * i], handle);
        const OpenFontRecord *font = Font(handle);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->mode, modes[i] != 0 ? 1 : 0);
        EXPECT_EQ(font->face, InternalFonts()[i].get());
    }
    EXPECT_EQ(values[22], 0u);
    EXPECT_EQ(values[23], kFontErrorTooManyOpenFonts);
}

TEST_F(FontLibTest, AnAllocationOfNothingOrOfABlockOutsideGuestMemoryMakesNoLibrary) {
    WriteInternalFonts();
    // The scratchpad's last 256 bytes cannot hold the 4540-byte block.
    for (const uint32_t block : {0u, 0x00013F00u}) {
        SCOPED_TRACE(block);
        // A fresh kernel for each program.
        TearDown();
        SetUp();
        WriteInternalFonts();
        FillGuestMemory(0x00013F00, 0xAB, 0x100);
        Run(NewLib(2, block) + CallErr("sceFontOpen", {"$s0", "0", "0", HexText(kErr)}) +
            CallErr("sceFontOpen", {HexText(block), "0", "0", HexText(kErr)}));
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUserData, 4540, 0, kFontErrorOutOfMemory, 0,
                                                          kFontErrorInvalidLibId, 0, kFontErrorInvalidLibId}));
        EXPECT_EQ(ReadGuestU32(0x00013F00 + 44), 0xABABABABu);
    }
}

TEST_F(FontLibTest, BadArgumentsGetTheirErrorWordsOrResults) {
    WriteInternalFonts();
    dir_.Write("ms0/user.pgf", fontBytes_);
    const std::string missing = "ms0:/none.pgf";
    memcpy(GuestMemoryBase + kName, missing.c_str(), missing.size() + 1);
    memset(GuestMemoryBase + kGarbage, 0x5A, 64);
    memset(GuestMemoryBase + kBlock + 0x10000, 0, 0x100);
    struct Case {
        std::string call;
        uint32_t result;
        uint32_t error;
    };
    const std::string lib = "$s0";
    const std::string bad = HexText(0x4321);
    const std::string err = HexText(kErr);
    const std::vector<Case> cases = {
        {CallErr("sceFontNewLib", {"0", err}), kFontErrorNewLibBadPointer, kUnset},
        {CallErr("sceFontNewLib", {HexText(kBlock + 0x10000), "0"}), kFontErrorNewLibBadPointer, kUnset},
        // Parameters without an allocation function.
        {CallErr("sceFontNewLib", {HexText(kBlock + 0x10000), err}), 0, kFontErrorInvalidParameter},
        {CallErr("sceFontOpen", {lib, "0", "0", "0"}), 0xFFFFFFFF, kUnset},
        {CallErr("sceFontOpen", {bad, "0", "0", err}), 0, kFontErrorInvalidLibId},
        {CallErr("sceFontOpen", {lib, "19", "0", err}), 0, kFontErrorInvalidParameter},
        {CallErr("sceFontOpenUserFile", {lib, HexText(kName), "1", "0"}), kFontErrorInvalidParameter, kUnset},
        {CallErr("sceFontOpenUserFile", {lib, "0", "1", err}), 0, kFontErrorInvalidParameter},
        {CallErr("sceFontOpenUserFile", {bad, HexText(kName), "1", err}), 0, kFontErrorInvalidLibId},
        {CallErr("sceFontOpenUserFile", {lib, HexText(kName), "1", err}), 0, kFontErrorHandlerOpenFailed},
        {CallErr("sceFontOpenUserMemory", {lib, HexText(kGarbage), "64", "0"}), 0xFFFFFFFF, kUnset},
        {CallErr("sceFontOpenUserMemory", {lib, "0", "64", err}), 0, kFontErrorInvalidParameter},
        {CallErr("sceFontOpenUserMemory", {bad, HexText(kGarbage), "64", err}), 0, kFontErrorInvalidLibId},
        {CallErr("sceFontOpenUserMemory", {lib, HexText(kGarbage), "0", err}), 0, kFontErrorInvalidParameter},
        {CallErr("sceFontOpenUserMemory", {lib, HexText(kGarbage), "64", err}), 0, kFontErrorInvalidFontData},
        {CallErr("sceFontClose", {bad}), 0, kUnset},
        {CallErr("sceFontDoneLib", {bad}), 0, kUnset},
    };
    std::string body = NewLib(2, kBlock);
    std::vector<uint32_t> expected = {kUserData, 4540, kBlock, 0};
    for (const Case &c : cases) {
        body += c.call;
        expected.push_back(c.result);
        expected.push_back(c.error);
    }
    Run(body);
    EXPECT_EQ(RecordedValues(), expected);
    // Nothing opened.
    EXPECT_EQ(Font(kBlock + 76), nullptr);
    EXPECT_TRUE(log_->Contains("sceFontNewLib(00000000, 08a00100): invalid addresses"));
    EXPECT_TRUE(log_->Contains("file does not exist"));
}

TEST_F(FontLibTest, UserFilesAndUserMemoryOpenWithTheirModesAndTheHeaderSizes) {
    WriteInternalFonts();
    dir_.Write("ms0/fonts/user.pgf", fontBytes_);
    const std::string path = "ms0:/fonts/user.pgf";
    memcpy(GuestMemoryBase + kName, path.c_str(), path.size() + 1);
    // The memory font ends where video memory ends; its size claims far more.
    const uint32_t memFont = (0x04800000 - static_cast<uint32_t>(fontBytes_.size())) & ~3u;
    memcpy(GuestMemoryBase + memFont, fontBytes_.data(), fontBytes_.size());
    std::string body = NewLib(4, kBlock);
    body += CallErr("sceFontOpenUserFile", {"$s0", HexText(kName), "7", HexText(kErr)});
    body += CallErr("sceFontOpenUserFile", {"$s0", HexText(kName), "0", HexText(kErr)});
    body += CallErr("sceFontOpenUserFile", {"$s0", HexText(kName), "1", HexText(kErr)});
    body += CallErr("sceFontOpenUserMemory", {"$s0", HexText(memFont), HexText(0x7FFFFFFF), HexText(kErr)});
    Run(body);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUserData, 19 * 168 + 4 * 636 + 76, kBlock, 0, kBlock + 76,
                                                      0, kBlock + 152, 0, kBlock + 228, 0, kBlock + 304, 0}));
    EXPECT_EQ(log_->Count("Loading file directly instead of using handlers: ms0:/fonts/user.pgf"), 2);
    const int modes[4] = {3, 2, 3, 4};
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const OpenFontRecord *font = Font(kBlock + 76 * (i + 1));
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->mode, modes[i]);
        ASSERT_TRUE(font->face->valid);
        EXPECT_EQ(font->face->pgf.fontName(), "Fixture");
        FontStyle expected;
        expected.fontH = 10.0f;
        expected.fontV = 11.0f;
        expected.fontHRes = 128.0f;
        expected.fontVRes = 64.0f;
        EXPECT_EQ(memcmp(&font->face->style, &expected, sizeof(FontStyle)), 0);
    }
}

TEST_F(FontLibTest, InternalFontsComeFromTheFirstFolderThatHasThemAndMissingOnesLeaveNoGap) {
    WriteInternalFonts();
    std::filesystem::remove(dir_ / "flash0/font/ltn0.pgf");
    dir_.Write("disc0/PSP_GAME/USRDIR/jpn0.pgf", MakeFont("Game", "[0, 0, 0, 0]"));
    dir_.Write("ms0/PSP/flash0/font/jpn0.pgf", MakeFont("Stick", "[0, 0, 0, 0]"));
    dir_.Write("ms0/PSP/flash0/font/ltn1.pgf", MakeFont("Stick", "[0, 0, 0, 0]"));
    dir_.Write("flash0/font/kr0.pgf", std::string(100, 'x'));
    Run(NewLib(1, kBlock) + CallErr("sceFontOpen", {"$s0", "17", "0", HexText(kErr)}) +
        CallErr("sceFontOpen", {"$s0", "18", "0", HexText(kErr)}));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUserData, 18 * 168 + 636 + 76, kBlock, 0, 0,
                                                      kFontErrorInvalidFontData, 0, kFontErrorInvalidParameter}));
    EXPECT_EQ(ReadGuestU32(kBlock + 64), 18u);
    EXPECT_TRUE(log_->Contains("Font file not found: flash0:/font/ltn0.pgf"));
    const auto &fonts = InternalFonts();
    ASSERT_EQ(fonts.size(), 18u);
    for (size_t i = 0; i < fonts.size(); i++) {
        SCOPED_TRACE(i);
        const int row = i < 2 ? static_cast<int>(i) : static_cast<int>(i) + 1;
        const FontStyle style = InternalFontRowStyle(row);
        EXPECT_EQ(memcmp(&fonts[i]->style, &style, sizeof(FontStyle)), 0);
        EXPECT_STREQ(fonts[i]->style.fontFileName, kInternalFiles[row]);
        EXPECT_EQ(fonts[i]->valid, row != 18);
    }
    EXPECT_EQ(fonts[1]->pgf.fontName(), "Game");
    EXPECT_EQ(fonts[2]->pgf.fontName(), "Stick");
    EXPECT_EQ(fonts[3]->pgf.fontName(), "Fixture");
    EXPECT_EQ(fonts[0]->style.fontH, 10.125f);
    EXPECT_EQ(fonts[12]->style.fontH, 7.0f);
    EXPECT_STREQ(fonts[17]->style.fontName, "AsiaNHH(512Johab)");
    EXPECT_EQ(fonts[17]->style.fontCountry, 3);
}

TEST_F(FontLibTest, WithoutAFontFolderItIsMadeAndTheLibraryHasNoInternalFonts) {
    Run(NewLib(1, kBlock) + CallErr("sceFontOpen", {"$s0", "0", "0", HexText(kErr)}));
    EXPECT_EQ(RecordedValues(),
              (std::vector<uint32_t>{kUserData, 636 + 76, kBlock, 0, 0, kFontErrorInvalidParameter}));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "flash0/font"));
    EXPECT_TRUE(InternalFonts().empty());
    EXPECT_EQ(ReadGuestU32(kBlock + 64), 0u);
}

TEST_F(FontLibTest, TheAllocationActionCompletesTheLibraryAfterASaveAndLoadAndRefusesAForeignIndex) {
    WriteInternalFonts();
    for (const int32_t index : {-1, 7, -5}) {
        SCOPED_TRACE(index);
        TearDown();
        SetUp();
        WriteInternalFonts();
        WriteGuestU32(static_cast<uint32_t>(index), kAllocResult + 4);
        Run(NewLib(1, kBlock, "allocRestored") + CallErr("sceFontOpen", {"$s0", "0", "0", HexText(kErr)}));
        EXPECT_TRUE(restoredSameBytes);
        EXPECT_EQ(restoredErrorCodePtr, kErr);
        if (index == -1) {
            EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kUserData, 19 * 168 + 636 + 76, kBlock, 0,
                                                              kBlock + 76, 0}));
        } else {
            // No library has that index: no handle, and nothing opens.
            const std::vector<uint32_t> values = RecordedValues();
            ASSERT_EQ(values.size(), 6u);
            EXPECT_EQ(values[2], 0u);
            EXPECT_EQ(values[4], 0u);
            EXPECT_EQ(values[5], kFontErrorInvalidLibId);
        }
    }
}

}  // namespace

namespace {

TEST_F(FontLibTest, TheOpenFileActionKeepsItsIndexThroughASaveAndLoadAndOnlyTouchesALibraryItNames) {
    WriteInternalFonts();
    Run(NewLib(1, kBlock));
    FontLib *lib = GetFontLib(kBlock);
    ASSERT_NE(lib, nullptr);
    for (const int32_t index : {0, 1, -1}) {
        SCOPED_TRACE(index);
        static MipsCallAction *current = nullptr;
        auto *saved = static_cast<PostOpenCallback *>(__KernelMakeAction(FontPostOpenActionType()));
        ASSERT_NE(saved, nullptr);
        saved->fontLibID = index;
        current = saved;
        const device_test::Bytes bytes = device_test::SaveWith([](StateStream &p) { current->SerializeState(p); });
        delete saved;
        auto *loaded = static_cast<PostOpenCallback *>(__KernelMakeAction(FontPostOpenActionType()));
        current = loaded;
        device_test::LoadWith([](StateStream &p) { current->SerializeState(p); }, bytes);
        EXPECT_EQ(loaded->fontLibID, index);
        lib->fileFontHandle = -1;
        MipsCall call;
        CurrentCpuState->r[2] = 0x77;
        loaded->run(call);
        EXPECT_EQ(lib->fileFontHandle, index == 0 ? 0x77 : -1);
        delete loaded;
    }
}

}  // namespace
