// The cheat engine: every code type over a synthetic guest memory image against hand-written
// after-states, joker codes against scripted buttons, the cheat file's rules and the event.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/CwCheat.h"
#include "Core/ELF/ParamSFO.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/NoticeQueue.h"
#include "HLETestSupport.h"
#include "RecordingTranslator.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks the cheat engine at two levels against guest RAM, buttons, files and guest time. At the
// lower level a table row pokes memory, writes its codes to a cheat file, parses and runs them
// once with a local engine, and compares RAM with a hand-written after-state. At the upper level
// the tests start the engine through its startup call and step guest time from one cheat event to
// the next, changing the global settings, the file or the buttons in between. Settings and the
// loaded game parameters are global, so the fixture saves them before a test and puts them back
// afterwards.
constexpr uint32_t kRamStart = 0x08000000;
constexpr uint32_t kRamSize = guest_test::k32MiB;
// A window of known bytes where most codes act.
constexpr uint32_t kWindow = 0x08801000;
// The window ends at 0x08804000, so it also covers 0x08802000 and 0x08803000, where the pointer
// rows place their targets.
constexpr uint32_t kWindowSize = 0x3000;
constexpr const char *kGameId = "ULUS10000";

// A value of 1, 2 or 4 bytes at an address.
struct Poke {
    uint32_t address;
    uint32_t width;
    uint32_t value;
};

// Stores the value low byte first, as the guest does: 0x1234 with width 2 puts 0x34 at the address
// and 0x12 after it. The image pointer must stand for kRamStart, so the same poke fits both guest
// memory and a copy of it. There is no bounds check, so address plus width must stay within RAM.
void Apply(uint8_t *image, const Poke &poke) {
    for (uint32_t i = 0; i < poke.width; ++i)
        image[poke.address - kRamStart + i] = static_cast<uint8_t>(poke.value >> (8 * i));
}

class CwCheatTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        HLETest::SetUp();
        ASSERT_TRUE(dir_.ok());
        // The old settings are taken before the lines below overwrite them. The order of the
        // values must match the order of the fields in savedConfig_.
        savedConfig_ = {g_Config.bEnableCheats, g_Config.iCwCheatRefreshRate, g_Config.bReloadCheats,
                        g_Config.sMemStickDirectory};
        savedSfo_ = LoadedParamSFO;
        // Cheats start switched off, so a test that wants them on has to set this before it calls
        // __CheatStartup or CheatInit, or before the event that should notice it.
        g_Config.bEnableCheats = false;
        g_Config.iCwCheatRefreshRate = 77;
        g_Config.bReloadCheats = false;
        g_Config.sMemStickDirectory = dir_.path() + "/";
        LoadedParamSFO = ParamSFO();
        // The disc id names the cheat file, so it must be the same id that WriteCheatFile uses by
        // default.
        LoadedParamSFO.SetString("DISC_ID", kGameId, 16);
        __CtrlHostSetButtons(0);
        // Guest time starts at tick 0.
        CurrentCpuState->downcount = 0;
        // 37 is odd, so each run of 256 bytes holds every byte value once and a stray or misplaced
        // write is likely to show. ExpectAfterState restores the same pattern, and the two
        // formulas must stay alike.
        for (uint32_t i = 0; i < kWindowSize; ++i)
            GuestMemoryBase[kWindow + i] = static_cast<uint8_t>(i * 37 + 11);
    }
    void TearDown() override {
        // The engine is shut down while the test's own settings and folder are still in place;
        // they are restored after it.
        __CheatTeardown();
        __CtrlHostSetButtons(0);
        CurrentCpuState->AttachCodeTranslator(nullptr);
        g_Config.bEnableCheats = savedConfig_.enable;
        g_Config.iCwCheatRefreshRate = savedConfig_.rate;
        g_Config.bReloadCheats = savedConfig_.reload;
        g_Config.sMemStickDirectory = savedConfig_.memStick;
        LoadedParamSFO = savedSfo_;
        HLETest::TearDown();
    }

    std::string CheatFolder() const { return dir_.path() + "/PSP/Cheats/"; }
    // Writing the same id again replaces the file, which the reload test uses to change the cheats
    // under a loaded engine. The returned path can go straight to ParseCheats.
    std::string WriteCheatFile(const std::string &text, const std::string &id = kGameId) const {
        return dir_.Write("PSP/Cheats/" + id + ".ini", text);
    }
    // Each entry becomes one "_L" line. A code that needs a second line, such as type 4 or 5, is
    // given as two entries in a row.
    static std::string EnabledCheat(const std::vector<std::string> &codes) {
        std::string text = "_C1 test\n";
        for (const std::string &code : codes)
            text += "_L " + code + "\n";
        return text;
    }

    // One pass of the codes, read from a file under one enabled cheat.
    void RunCodes(const std::vector<std::string> &codes) {
        // A new engine for each call means no names, codes or read position carry over from an
        // earlier row. Neither the settings nor the cheat event take part in this path.
        CheatEngine engine;
        engine.ParseCheats(WriteCheatFile(EnabledCheat(codes)));
        engine.Run();
    }

    // Runs the codes over the image plus the pokes before and checks that exactly the pokes after
    // changed.
    void ExpectAfterState(const std::string &what, const std::vector<Poke> &before,
                          const std::vector<std::string> &codes, const std::vector<Poke> &after) {
        SCOPED_TRACE(what);
        // The pokes before go in ahead of the snapshot below, so they count as part of the
        // starting state and not as changes.
        for (const Poke &poke : before)
            Apply(GuestMemoryBase + kRamStart, poke);
        // Expected memory is a copy of all 32 MiB and not just the window, so a write that lands
        // anywhere else in RAM fails the row too.
        std::vector<uint8_t> expected(GuestMemoryBase + kRamStart, GuestMemoryBase + kRamStart + kRamSize);
        for (const Poke &poke : after)
            Apply(expected.data(), poke);
        RunCodes(codes);
        int shown = 0;
        // One memcmp settles the usual case. The slow walk over single bytes runs just on a
        // mismatch and stops after eight reports, so a code that overwrites a large range does not
        // flood the log.
        const bool same = memcmp(GuestMemoryBase + kRamStart, expected.data(), kRamSize) == 0;
        for (uint32_t i = 0; !same && i < kRamSize && shown < 8; ++i) {
            if (GuestMemoryBase[kRamStart + i] != expected[i]) {
                ADD_FAILURE() << std::hex << "byte at 0x" << kRamStart + i << " is 0x"
                              << int(GuestMemoryBase[kRamStart + i]) << ", expected 0x" << int(expected[i]);
                shown++;
            }
        }
        // The next row starts from the same image.
        memcpy(GuestMemoryBase + kRamStart, expected.data(), kRamSize);
        // Just the window gets its pattern back. A poke outside it, such as the one at 0x09FFFFFE,
        // stays in memory for the rows that follow, so a row that depends on a byte out there must
        // poke it itself.
        for (uint32_t i = 0; i < kWindowSize; ++i)
            GuestMemoryBase[kWindow + i] = static_cast<uint8_t>(i * 37 + 11);
    }

    // The type is looked up by its registered name, because its index depends on what else was
    // registered. The result is -1 when no type has that name, so __CheatStartup has to come
    // first.
    static int CheatEventType() {
        for (int i = 0; i < CoreTiming::EventTypeCount(); ++i) {
            const CoreTiming::EventTypeEntry *entry = CoreTiming::GetEventType(i);
            if (entry && std::string(entry->name) == "CheatEvent")
                return i;
        }
        return -1;
    }
    // Cycles until the next cheat event, taken off the queue and put back.
    static int64_t CyclesToNextEvent() {
        const int type = CheatEventType();
        // Cancelling is used as the way to read the time left. The event goes back with the same
        // distance, so measuring does not move it; one with no time left is not queued again.
        const int64_t left = CoreTiming::CancelEvent(type, 0);
        if (left > 0)
            CoreTiming::QueueEvent(left, type, 0);
        return left;
    }
    // The CPU run loop without a CPU.
    static void Run(int64_t cycles) {
        // This has to be a reference, because AdvanceSlice sets a new downcount that the loop must
        // see.
        int &downcount = CurrentCpuState->downcount;
        while (cycles > 0) {
            if (downcount <= 0) {
                CoreTiming::AdvanceSlice();
                continue;
            }
            // A step ends at the end of the slice or of the requested time, whichever is nearer.
            // It never exceeds downcount, so the cast back to int loses nothing.
            const int step = static_cast<int>(std::min<int64_t>(downcount, cycles));
            downcount -= step;
            cycles -= step;
        }
        // An event due exactly at the last cycle would otherwise wait for the next call. With it,
        // running 77 * 222000 - 1 cycles leaves the event pending and one more cycle fires it.
        if (downcount <= 0)
            CoreTiming::AdvanceSlice();
    }
    static void RunToNextEvent() { Run(CyclesToNextEvent()); }

    test_support::TempDir dir_;

private:
    struct {
        bool enable;
        int rate;
        bool reload;
        std::string memStick;
    } savedConfig_;
    ParamSFO savedSfo_;
};

// The address in a code counts from 0x08800000, so 0x1000 in a code is W and 0x1100 is W + 0x100.
// In the same way 0x017FFFFE is 0x09FFFFFE, two bytes before the end of RAM.
constexpr uint32_t W = kWindow;

// Single writes, sums and bit operations are checked for their width, for wrapping and for what
// happens at the end of RAM. Unknown operations and incomplete codes are expected to leave memory
// as it was, which an empty list of pokes after states.
TEST_F(CwCheatTest, WritesArithmeticAndBitCodes) {
    struct Row {
        const char *what;
        std::vector<Poke> before;
        std::vector<std::string> codes;
        std::vector<Poke> after;
    };
    // For type 3 the operation is in bits 20 to 23 of the first word and the address is in the
    // second: 0x30100003 adds 3 to the byte 0xFE, and 0x101 is stored as 0x01. Type 7 has its
    // operation in bits 16 to 19 of the second word: 0x0001F000 turns 0x000F into 0xF00F. The
    // engine pairs tokens and not lines, so in the last row 0x5 becomes the first word for
    // 0x20001000, and that value is written at 0x08800005.
    const std::vector<Row> rows = {
        {"0: a byte value writes a byte", {}, {"0x00001000 0x00000012"}, {{W, 1, 0x12}}},
        {"0: a 16-bit value writes 16 bits", {}, {"0x00001000 0x00001234"}, {{W, 2, 0x1234}}},
        {"0: a wider value writes 32 bits", {}, {"0x00001000 0x00012345"}, {{W, 4, 0x12345}}},
        {"1: 16 bits of the value", {}, {"0x10001002 0x0001ABCD"}, {{W + 2, 2, 0xABCD}}},
        {"2: the 32-bit value 100", {}, {"0x20001000 0x00000064"}, {{W, 4, 100}}},
        {"2: a write that would leave RAM is skipped", {{0x09FFFFFE, 2, 0x5555}}, {"0x217FFFFE 0x11111111"}, {}},
        {"0: a 16-bit write at the last byte of RAM is skipped", {{0x09FFFFFF, 1, 0x55}},
         {"0x017FFFFF 0x00001234"}, {}},
        {"3.1: byte add wraps", {{W, 1, 0xFE}}, {"0x30100003 0x00001000"}, {{W, 1, 0x01}}},
        {"3.2: byte subtract wraps", {{W, 1, 0x01}}, {"0x30200003 0x00001000"}, {{W, 1, 0xFE}}},
        {"3.3: 16-bit add wraps", {{W, 2, 0xFFFF}}, {"0x30301234 0x00001000"}, {{W, 2, 0x1233}}},
        {"3.4: 16-bit subtract wraps", {{W, 2, 0x0001}}, {"0x30400002 0x00001000"}, {{W, 2, 0xFFFF}}},
        {"3.5: 32-bit add of the next code's first word", {{W, 4, 0xFFFFFFF0}},
         {"0x30500000 0x00001000", "0x00000020 0x00000000"}, {{W, 4, 0x10}}},
        {"3.6: 32-bit subtract", {{W, 4, 5}}, {"0x30600000 0x00001000", "0x00000006 0x00000000"},
         {{W, 4, 0xFFFFFFFF}}},
        {"3.7: other operations change nothing", {}, {"0x30700001 0x00001000", "0x30000001 0x00001000"}, {}},
        {"3.5 without its second code does nothing", {}, {"0x30500000 0x00001000"}, {}},
        {"7.0: byte or", {{W, 2, 0x000F}}, {"0x70001000 0x000000F0"}, {{W, 2, 0x00FF}}},
        {"7.1: 16-bit or", {{W, 2, 0x000F}}, {"0x70001000 0x0001F000"}, {{W, 2, 0xF00F}}},
        {"7.2: byte and", {{W, 2, 0xFF0F}}, {"0x70001000 0x0002000C"}, {{W, 2, 0xFF0C}}},
        {"7.3: 16-bit and", {{W, 2, 0xFFFF}}, {"0x70001000 0x00030F0F"}, {{W, 2, 0x0F0F}}},
        {"7.4: byte xor", {{W, 2, 0x120F}}, {"0x70001000 0x000400FF"}, {{W, 2, 0x12F0}}},
        {"7.5: 16-bit xor", {{W, 2, 0x1234}}, {"0x70001000 0x0005FFFF"}, {{W, 2, 0xEDCB}}},
        {"7.6: nothing", {}, {"0x70001000 0x000600FF"}, {}},
        {"9, 10, 11, 15: nothing", {},
         {"0x90001000 0x1", "0xA0001000 0x1", "0xB0001000 0x1", "0xF0001000 0x1"}, {}},
        {"decimal tokens are read as a pair of their own", {}, {"1 2", "0x20001000 0x00000003"},
         {{0x08800001, 1, 2}, {W, 4, 3}}},
        {"two spaces give an empty token; a lone last token ends the pass", {{0x09800000, 1, 0xAA}},
         {"0x01000000  0x5"}, {{0x09800000, 1, 0}}},
        {"an empty token shifts the pairs of the codes after it", {{0x09800000, 1, 0xAA}},
         {"0x01000000  0x5", "0x20001000 0x00000001"}, {{0x09800000, 1, 0}, {0x08800005, 4, 0x20001000}}},
    };
    // ExpectAfterState reports failures without ending the test, so the later rows still run. It
    // names the failing row through its trace.
    for (const Row &row : rows)
        ExpectAfterState(row.what, row.before, row.codes, row.after);
}

// These types spread over two or more lines and work out their addresses from counts, steps or
// pointers read from guest memory, so the rows also cover ranges and pointers that lead out of
// RAM.
TEST_F(CwCheatTest, SerialCopyAndPointerCodes) {
    struct Row {
        const char *what;
        std::vector<Poke> before;
        std::vector<std::string> codes;
        std::vector<Poke> after;
    };
    // In type 4, 0x00030002 means three writes, two words apart. The longest pointer chain goes
    // like this: W holds 0x08802000, plus 0x40 gives the slot with 0x08802100, minus 0x10 gives
    // the slot with 0x08802200, and the final offset 4 puts the byte 0x77 at 0x08802204. The
    // clamped pointer copy starts at 0x08803000 + 0x017FCFFC = 0x09FFFFFC, so 4 of its 16 bytes
    // remain in RAM.
    const std::vector<Row> rows = {
        {"4: three words eight bytes apart, each value plus the increment", {},
         {"0x40001000 0x00030002", "0x00000100 0x00000010"},
         {{W, 4, 0x100}, {W + 8, 4, 0x110}, {W + 16, 4, 0x120}}},
        {"4 without its second code does nothing", {}, {"0x40001000 0x00030002"}, {}},
        {"8: bytes for a value below 0x10000", {},
         {"0x80001000 0x00030002", "0x00000010 0x00000001"}, {{W, 1, 0x10}, {W + 2, 1, 0x11}, {W + 4, 1, 0x12}}},
        {"8: 16-bit writes otherwise, the step counted in halfwords", {},
         {"0x80001000 0x00020003", "0x1000ABCD 0x00000001"}, {{W, 2, 0xABCD}, {W + 6, 2, 0xABCE}}},
        {"5: copies B bytes to the destination", {{W, 4, 0x11223344}, {W + 4, 4, 0x55667788}},
         {"0x50001000 0x00000006", "0x00001100 0x00000000"}, {{W + 0x100, 4, 0x11223344}, {W + 0x104, 2, 0x7788}}},
        {"5: a copy that would leave RAM is clamped", {{0x09FFFFFC, 4, 0xCAFEF00D}},
         {"0x517FFFFC 0x00000010", "0x00001100 0x00000000"}, {{W + 0x100, 4, 0xCAFEF00D}}},
        {"5: a destination outside memory copies nothing", {},
         {"0x50001000 0x00000004", "0x08000000 0x00000000"}, {}},
        {"6: one pointer, 32-bit write at base + offset", {{W, 4, 0x08802000}},
         {"0x60001000 0x0000BEEF", "0x00020001 0x00000010"}, {{0x08802010, 4, 0xBEEF}}},
        {"6: the pointer's slot from the header, byte write", {{W + 4, 4, 0x08802000}},
         {"0x60001000 0x000000EE", "0x00100001 0x00000010"}, {{0x08802010, 1, 0xEE}}},
        {"6: 16-bit write at base - offset", {{W, 4, 0x08802000}},
         {"0x60001000 0x0000BEEF", "0x00040001 0x00000010"}, {{0x08801FF0, 2, 0xBEEF}}},
        {"6: kinds above 5 write nothing", {{W, 4, 0x08802000}}, {"0x60001000 0x0000BEEF", "0x00060001 0x00000010"},
         {}},
        {"6: a further pointer by plus, then by minus", {{W, 4, 0x08802000}, {0x08802040, 4, 0x08802100},
                                                        {0x088020F0, 4, 0x08802200}},
         {"0x60001000 0x00000077", "0x00000003 0x00000004", "0x20000040 0x30000010"}, {{0x08802204, 1, 0x77}}},
        {"6: first words from 0x80000000 up are ignored", {{W, 4, 0x08802000}},
         {"0x60001000 0x00000077", "0x00000003 0x00000004", "0x90000040 0x00000000"}, {{0x08802004, 1, 0x77}}},
        {"6: a copy line copies instead of writing", {{W, 4, 0x08803000}, {0x08803008, 4, 0xDEADBEEF}},
         {"0x60001000 0x00000004", "0x00020003 0x00000008", "0x18800000 0x00000000"}, {{0x08803000, 4, 0xDEADBEEF}}},
        {"6: a copy that would leave RAM is clamped", {{W, 4, 0x08803000}, {0x09FFFFFC, 4, 0xCAFEF00D}},
         {"0x60001000 0x00000010", "0x00020003 0x017FCFFC", "0x18800000 0x00000000"}, {{0x08803000, 4, 0xCAFEF00D}}},
        {"6: a copy to an invalid place copies nothing", {{W, 4, 0x08803000}},
         {"0x60001000 0x00000004", "0x00020003 0x00000008", "0x10000020 0x00000000"}, {}},
        {"6 without its second code does nothing", {{W, 4, 0x08802000}}, {"0x60001000 0x0000BEEF"}, {}},
    };
    for (const Row &row : rows)
        ExpectAfterState(row.what, row.before, row.codes, row.after);
}

// A condition changes no memory itself, so each row puts marker writes after it and tells from the
// markers which codes ran.
TEST_F(CwCheatTest, ConditionsSkipTheCodesThatFollow) {
    struct Row {
        const char *what;
        std::vector<Poke> before;
        std::vector<std::string> codes;
        std::vector<Poke> after;
    };
    const std::string one = "0x20001100 0x00000001";
    const std::string two = "0x20001104 0x00000002";
    const std::string three = "0x20001108 0x00000003";
    // Each marker has a word of its own. A skipped marker leaves the window's pattern there, which
    // differs from 1, 2 and 3.
    const Poke wroteOne{W + 0x100, 4, 1}, wroteTwo{W + 0x104, 4, 2}, wroteThree{W + 0x108, 4, 3};
    // In the plain type 13 rows bits 20 to 23 of the second word choose the test: 0 equal, 1
    // different, 2 less, 3 greater. With E from 4 to 7 two memory places are compared, and the
    // next line gives the number of codes to skip and the width. In 0xE1020035 the 02 is the skip
    // count and 0x35 the byte to compare. The last row asks to skip three codes but stops at the
    // zero word, so the second marker is written although a full skip would have covered it.
    const std::vector<Row> rows = {
        {"12: a match runs the rest", {{W, 4, 5}}, {"0xC0001000 0x00000005", one}, {wroteOne}},
        {"12: a mismatch ends the pass", {{W, 4, 5}}, {"0xC0001000 0x00000006", one, two}, {}},
        {"13 16-bit =: pass", {{W, 2, 0x1234}}, {"0xD0001000 0x00001234", one, two}, {wroteOne, wroteTwo}},
        {"13 16-bit !=: fail skips one code", {{W, 2, 0x1234}}, {"0xD0001000 0x00101234", one, two}, {wroteTwo}},
        {"13 16-bit <: pass", {{W, 2, 0x1234}}, {"0xD0001000 0x00201235", one}, {wroteOne}},
        {"13 16-bit >: fail", {{W, 2, 0x1234}}, {"0xD0001000 0x00301234", one, two}, {wroteTwo}},
        {"13 16-bit, other test: fail", {{W, 2, 0x1234}}, {"0xD0001000 0x00401234", one, two}, {wroteTwo}},
        {"13 byte =: pass", {{W, 2, 0x1234}}, {"0xD0001000 0x20000034", one}, {wroteOne}},
        {"13 byte >: pass", {{W, 2, 0x1234}}, {"0xD0001000 0x20300033", one}, {wroteOne}},
        {"13 E=6 compares signed 32-bit words: -1 < 1", {{W, 4, 0xFFFFFFFF}, {W + 0x10, 4, 1}},
         {"0xD0001000 0x60001010", "0x00000001 0x00000002", one, two}, {wroteOne, wroteTwo}},
        {"13 E=7: -1 > 1 fails and skips N codes", {{W, 4, 0xFFFFFFFF}, {W + 0x10, 4, 1}},
         {"0xD0001000 0x70001010", "0x00000002 0x00000002", one, two, three}, {wroteThree}},
        {"13 E=4 on bytes: 0xFF = 0x01 fails", {{W, 1, 0xFF}, {W + 0x10, 1, 1}},
         {"0xD0001000 0x40001010", "0x00000001 0x00000000", one, two}, {wroteTwo}},
        {"13 E=5 on 16 bits: differ", {{W, 2, 0x1234}, {W + 0x10, 2, 0x1235}},
         {"0xD0001000 0x50001010", "0x00000001 0x00000001", one}, {wroteOne}},
        {"13 E=4, unknown width: two zeros are equal", {}, {"0xD0001000 0x40001010", "0x00000001 0x00000003", one},
         {wroteOne}},
        {"13 E=5, unknown width: two zeros do not differ", {},
         {"0xD0001000 0x50001010", "0x00000001 0x00000003", one, two}, {wroteTwo}},
        {"13 E of 8 and more: nothing", {}, {"0xD0001000 0x80000000", one}, {wroteOne}},
        {"14 byte: pass runs the next codes", {{W, 1, 0x34}}, {"0xE1020034 0x00001000", one, two},
         {wroteOne, wroteTwo}},
        {"14 byte: fail skips (A >> 16) & 0xFF codes", {{W, 1, 0x34}}, {"0xE1020035 0x00001000", one, two, three},
         {wroteThree}},
        {"14 16-bit !=: fail skips (A >> 16) & 0xFFF codes", {{W, 2, 0x1234}},
         {"0xE0021234 0x10001000", one, two, three}, {wroteThree}},
        {"14 16-bit <: pass", {{W, 2, 0x1234}}, {"0xE0021235 0x20001000", one}, {wroteOne}},
        {"14, other test: fail", {{W, 2, 0x1234}}, {"0xE0011234 0x40001000", one, two}, {wroteTwo}},
        {"a skipped code with first word 0 ends the skip", {{W, 1, 0x34}},
         {"0xE1030035 0x00001000", one, "0x00000000 0x00000000", two, three}, {wroteTwo, wroteThree}},
    };
    for (const Row &row : rows)
        ExpectAfterState(row.what, row.before, row.codes, row.after);
}

TEST_F(CwCheatTest, JokerCodesFollowTheHeldButtons) {
    // The second marker code is expected to run in each row, so the table needs to say just
    // whether the first one does.
    struct Row {
        uint32_t buttons;
        const char *code;
        bool firstRuns;
    };
    // E = 1 skips unless every bit of the mask is held, E = 3 skips when they are; both skip
    // (A & 0xFF) + 1 codes.
    const std::vector<Row> rows = {
        {0x0000, "0xD0000000 0x10000004", false}, {0x0004, "0xD0000000 0x10000004", true},
        {0x8014, "0xD0000000 0x10000004", true},  {0x0010, "0xD0000000 0x10000014", false},
        {0x0014, "0xD0000000 0x10000014", true},  {0x0014, "0xD0000000 0x30000014", false},
        {0x0004, "0xD0000000 0x30000014", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.buttons << " " << row.code);
        // The buttons must be set before the pass, as the code looks at them while it runs. Other
        // held buttons do not matter: 0x8014 satisfies the mask 0x4, while 0x0010 alone does not
        // satisfy 0x14.
        __CtrlHostSetButtons(row.buttons);
        // Both words are cleared for each row, or a value written by an earlier row would look
        // like a code that ran.
        WriteGuestU32(0, W + 0x100);
        WriteGuestU32(0, W + 0x104);
        RunCodes({row.code, "0x20001100 0x00000001", "0x20001104 0x00000002"});
        EXPECT_EQ(ReadGuestU32(W + 0x100), row.firstRuns ? 1u : 0u);
        // A low byte of 0 skips one code and no more, so the second write must happen whether or
        // not the condition held.
        EXPECT_EQ(ReadGuestU32(W + 0x104), 2u);
    }

    // (A & 0xFF) + 1 codes.
    __CtrlHostSetButtons(0);
    WriteGuestU32(0, W + 0x100);
    WriteGuestU32(0, W + 0x104);
    WriteGuestU32(0, W + 0x108);
    // The low byte is 1 here, so two codes are skipped and the third is the first to run.
    RunCodes({"0xD0000001 0x10000004", "0x20001100 0x00000001", "0x20001104 0x00000002", "0x20001108 0x00000003"});
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    EXPECT_EQ(ReadGuestU32(W + 0x104), 0u);
    EXPECT_EQ(ReadGuestU32(W + 0x108), 3u);
}

// Guest code may already be translated when a cheat changes it, so the engine has to announce the
// memory it touches. The recorder keeps those calls, and the test compares address, length and
// order.
TEST_F(CwCheatTest, WritesDropTranslatedCodeUnderThem) {
    struct Row {
        std::vector<std::string> codes;
        std::vector<std::pair<uint32_t, uint32_t>> invalidated;
    };
    // A plain write is announced as the aligned word around it: the byte at W + 2 gives W with
    // length 4. For serial codes the length is count times step, so three words 8 bytes apart give
    // 24 bytes. A type 12 comparison announces its word although it writes nothing, and a write
    // skipped at the end of RAM announces nothing.
    const std::vector<Row> rows = {
        {{"0x00001002 0x00000012"}, {{W, 4}}},
        {{"0x20001000 0x00000064"}, {{W, 4}}},
        {{"0x217FFFFE 0x00000064"}, {}},
        {{"0x30100001 0x00001003"}, {{W, 4}}},
        {{"0x40001000 0x00030002", "0x00000100 0x00000010"}, {{W, 24}}},
        {{"0x80001000 0x00020003", "0x1000ABCD 0x00000001"}, {{W, 12}}},
        {{"0x50001000 0x00000006", "0x00001102 0x00000000"}, {{W + 0x100, 6}}},
        {{"0x70001001 0x000000F0"}, {{W, 4}}},
        {{"0xC0001000 0x00000000"}, {{W, 4}}},
        // Only the pointer's slot; the write through it is not announced.
        {{"0x60001004 0x0000BEEF", "0x00020001 0x00000010"}, {{W + 4, 4}}},
        // A serial write longer than RAM is announced up to the end of RAM.
        {{"0x417FF000 0xFFFF0100", "0x00000000 0x00000000"}, {{0x09FFF000, 0x1000}}},
    };
    WriteGuestU32(0x08802000, W + 4);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.codes.front());
        // A new recorder for each row starts with an empty list, so calls from the row before
        // cannot mix in.
        auto *translator = new guest_test::RecordingTranslator();
        CurrentCpuState->AttachCodeTranslator(translator);
        RunCodes(row.codes);
        // The list is read while the recorder is still attached.
        EXPECT_EQ(translator->invalidations, row.invalidated);
        CurrentCpuState->AttachCodeTranslator(nullptr);
    }
}

TEST_F(CwCheatTest, FileLinesKindsAndCheatNames) {
    // Each code line writes a different word from W + 0x100 up, so the words tell which lines were
    // accepted. Lines under a cheat marked 0 are left out of the codes, while its name is still
    // listed.
    const std::string path = WriteCheatFile(
        "\xEF\xBB\xBF_S ULUS-10000\n"
        "_G A Game\n"
        "_L 0x20001100 0x00000009\n"           // before any cheat line: not collected
        "// _C1 a comment\n"
        "_C0 Off cheat\n"
        "_L 0x20001104 0x00000001\n"
        "_C1 On cheat   \n"
        "_L 0x20001108 0x00000007\r\n"         // the carriage return ends the number
        "   _L 0x2000110C 0x00000001\n"        // does not begin with "_": dropped
        "_L\n"                                 // too short
        "_X 0x20001110 0x00000001\n"           // an unknown kind
        "_L 0x20001114 0x00000005   \n"        // trailing spaces trimmed
        "_C1 Second\n"
        "_L 0x20001118 0x00000006");           // no line feed at the end
    CheatEngine engine;
    engine.ParseCheats(path);
    EXPECT_EQ(engine.Names(), (std::vector<std::string>{"Off cheat", "On cheat", "Second"}));
    // The words start from zero instead of the window's pattern, so a dropped line reads as 0
    // below.
    for (uint32_t offset = 0x100; offset < 0x120; offset += 4)
        WriteGuestU32(0, W + offset);
    engine.Run();
    // Word 2 comes from the line with the carriage return, word 5 from the one with trailing
    // spaces and word 6 from the last line without a line feed.
    const std::vector<uint32_t> expected = {0, 0, 7, 0, 0, 5, 6, 0};
    for (uint32_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(ReadGuestU32(W + 0x100 + 4 * i), expected[i]) << "word " << i;

    // A parse appends names, replaces the codes and keeps collecting under the last cheat line.
    const std::string second = dir_.Write("second.ini", "_L 0x2000111C 0x00000004\n");
    engine.ParseCheats(second);
    EXPECT_EQ(engine.Names().size(), 3u);
    // Clearing the word written by the first file shows that its codes are gone: if they were
    // still there, the pass would write 6 again.
    WriteGuestU32(0, W + 0x118);
    engine.Run();
    EXPECT_EQ(ReadGuestU32(W + 0x11C), 4u);
    EXPECT_EQ(ReadGuestU32(W + 0x118), 0u);

    // A file that is not there still replaces the codes, leaving none from the parse before.
    engine.ParseCheats(dir_.path() + "/missing.ini");
    EXPECT_FALSE(engine.HasCodes());
}

// The codes of the enabled cheats form one sequence, so a type 12 mismatch in one cheat also stops
// the cheats listed below it.
TEST_F(CwCheatTest, AMismatchSkipsTheCodesOfLaterCheats) {
    WriteGuestU32(5, W);
    WriteGuestU32(0, W + 0x100);
    WriteGuestU32(0, W + 0x104);
    CheatEngine engine;
    engine.ParseCheats(WriteCheatFile("_C1 Guard\n_L 0xC0001000 0x00000006\n_L 0x20001100 0x00000001\n"
                                      "_C1 Later\n_L 0x20001104 0x00000002\n"));
    engine.Run();
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    EXPECT_EQ(ReadGuestU32(W + 0x104), 0u);
    // The next pass starts from the first code again.
    WriteGuestU32(6, W);
    engine.Run();
    EXPECT_EQ(ReadGuestU32(W + 0x100), 1u);
    EXPECT_EQ(ReadGuestU32(W + 0x104), 2u);
}

TEST_F(CwCheatTest, SkippingPastTheEndWarnsOnceAndStops) {
    // The capture must exist before the codes run, or the warning would be missed.
    test_support::LogCapture log(test_support::Alerts::Silenced);
    WriteGuestU8(0x34, W);
    // The failed comparison, 0x34 against 0x35, asks to skip three codes where two are left.
    RunCodes({"0xE1030035 0x00001000", "0x20001100 0x00000001", "0x20001104 0x00000002"});
    EXPECT_EQ(log.Count("CWCHEAT: Tried to skip more codes than there are, the cheat is most likely wrong"), 1);

    CheatEngine engine;
    // Three tokens make one full code and one lone token. Further calls at the end keep returning
    // nothing, so a caller may ask again.
    engine.ParseCheats(WriteCheatFile(EnabledCheat({"0x20001100 0x00000001", "0x20001104"})));
    EXPECT_TRUE(engine.GetNextCode().has_value());
    EXPECT_FALSE(engine.GetNextCode().has_value());
    EXPECT_FALSE(engine.GetNextCode().has_value());
}

// One engine goes through off, on, new refresh rates, off again and a new CPU clock. A setting
// takes effect at the next cheat event, so each change is followed by a run to that event before
// the result is checked.
TEST_F(CwCheatTest, EventRecursEverySecondWhileOffAndAtTheRefreshRateWhileOn) {
    __CheatStartup();
    EXPECT_FALSE(CheatEngineActive());
    EXPECT_EQ(CurrentCheatEngine(), nullptr);
    // One second at 222 MHz is 222,000,000 cycles.
    EXPECT_EQ(CyclesToNextEvent(), 222000000);
    // While cheats are off, startup does not even create the cheat folder.
    EXPECT_FALSE(test_support::Exists(CheatFolder()));

    WriteCheatFile(EnabledCheat({"0x20001100 0x00000064"}));
    WriteGuestU32(0, W + 0x100);
    g_Config.bEnableCheats = true;
    // The event that finds cheats switched on loads the file and also applies the codes, so the
    // word is written at once and not one interval later.
    RunToNextEvent();
    EXPECT_TRUE(CheatEngineActive());
    EXPECT_EQ(CurrentCheatFilePath(), CheatFolder() + kGameId + ".ini");
    EXPECT_EQ(ReadGuestU32(W + 0x100), 100u);
    // 77 ms at 222,000 cycles each is 17,094,000 cycles.
    EXPECT_EQ(CyclesToNextEvent(), 77 * 222000);

    // The codes keep applying at every event.
    WriteGuestU32(0, W + 0x100);
    Run(77 * 222000 - 1);
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    Run(1);
    EXPECT_EQ(ReadGuestU32(W + 0x100), 100u);

    g_Config.iCwCheatRefreshRate = 10;
    // The event already queued still has the old interval. It has to fire before the rate of 10
    // shows in the next one.
    RunToNextEvent();
    EXPECT_EQ(CyclesToNextEvent(), 10 * 222000);
    // A rate of 0 would queue the event again at the same tick for ever.
    g_Config.iCwCheatRefreshRate = 0;
    RunToNextEvent();
    // A rate of 0 is treated as 1 ms, which is 222,000 cycles.
    EXPECT_EQ(CyclesToNextEvent(), 222000);

    g_Config.bEnableCheats = false;
    RunToNextEvent();
    EXPECT_FALSE(CheatEngineActive());
    EXPECT_EQ(CurrentCheatEngine(), nullptr);
    EXPECT_EQ(CyclesToNextEvent(), 222000000);
    // The word still holds 100 from the earlier passes, so it is cleared to show that the next
    // event writes nothing.
    WriteGuestU32(0, W + 0x100);
    RunToNextEvent();
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);

    CoreTiming::SetCpuMHz(333);
    // The interval follows the CPU clock when the event is queued again: at 333 MHz one second is
    // 333,000,000 cycles.
    RunToNextEvent();
    EXPECT_EQ(CyclesToNextEvent(), 333000000);
}

// The file is parsed at startup and after that when bReloadCheats is set. The request is cleared
// once served, so one request gives one parse.
TEST_F(CwCheatTest, StartupLoadsAndAReloadRequestParsesTheFileAgain) {
    WriteCheatFile("_C1 First\n_L 0x20001100 0x00000001\n");
    WriteGuestU32(0, W + 0x100);
    WriteGuestU32(0, W + 0x104);
    g_Config.bEnableCheats = true;
    g_Config.bReloadCheats = true;
    __CheatStartup();
    ASSERT_TRUE(CheatEngineActive());
    // Startup has just read the file, so it also uses up a request that was already waiting.
    EXPECT_FALSE(g_Config.bReloadCheats);
    EXPECT_EQ(CyclesToNextEvent(), 77 * 222000);
    // Nothing runs before the first event.
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    RunToNextEvent();
    EXPECT_EQ(ReadGuestU32(W + 0x100), 1u);

    // The file changes on disk without a request, so the next event must still apply the first
    // cheat from memory.
    WriteCheatFile("_C1 Second\n_L 0x20001104 0x00000002\n");
    WriteGuestU32(0, W + 0x100);
    RunToNextEvent();
    EXPECT_EQ(ReadGuestU32(W + 0x100), 1u) << "the file is read again only on request";
    EXPECT_EQ(ReadGuestU32(W + 0x104), 0u);

    // The word is cleared once more, because after the reload the first cheat's code must no
    // longer write it.
    WriteGuestU32(0, W + 0x100);
    g_Config.bReloadCheats = true;
    RunToNextEvent();
    EXPECT_FALSE(g_Config.bReloadCheats);
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    EXPECT_EQ(ReadGuestU32(W + 0x104), 2u);
    // The names show that the reload went into the same engine: a parse replaces the codes but
    // adds to the names.
    EXPECT_EQ(CurrentCheatEngine()->Names(), (std::vector<std::string>{"First", "Second"}));

    __CheatTeardown();
    EXPECT_FALSE(CheatEngineActive());
    EXPECT_EQ(CurrentCheatEngine(), nullptr);
}

// Unlike the table of joker codes, this goes through the timed event, so a button change between
// two events must reach the next pass.
TEST_F(CwCheatTest, JokerCodesThroughTheEventWithScriptedButtons) {
    // Each pass adds 1 while the button of bit 2 is held.
    WriteCheatFile(EnabledCheat({"0xD0000000 0x10000004", "0x30100001 0x00001100"}));
    WriteGuestU8(0, W + 0x100);
    g_Config.bEnableCheats = true;
    __CheatStartup();
    // Bit 2 is set in 0x4, 0x4, 0x8004 and 0x4 and clear in 0x0 and 0x8000, so four of the six
    // passes add 1.
    const std::vector<uint32_t> script = {0x4, 0x0, 0x4, 0x8004, 0x8000, 0x4};
    for (uint32_t buttons : script) {
        __CtrlHostSetButtons(buttons);
        RunToNextEvent();
    }
    EXPECT_EQ(ReadGuestU8(W + 0x100), 4u);
}

// With no file for the game, startup makes one that holds just the UTF-8 byte order mark.
TEST_F(CwCheatTest, AMissingFileIsCreatedWithAByteOrderMark) {
    g_Config.bEnableCheats = true;
    __CheatStartup();
    const std::string path = CheatFolder() + kGameId + ".ini";
    EXPECT_EQ(test_support::ReadFile(path), "\xEF\xBB\xBF");
    // The engine exists but has no codes, and without codes CheatEngineActive stays false. The two
    // checks are not the same question.
    ASSERT_NE(CurrentCheatEngine(), nullptr);
    EXPECT_FALSE(CheatEngineActive());
    EXPECT_EQ(CurrentCheatFilePath(), path);
}

// Failing to create the file is reported to the user, but it does not stop startup, and an engine
// without codes is left in place.
TEST_F(CwCheatTest, AFileThatCannotBeCreatedPostsANotice) {
    // A file where the cheat folder should be: neither the folder nor the file can be made.
    dir_.Write("PSP/Cheats", "not a folder");
    g_Config.bEnableCheats = true;
    __CheatStartup();
    const std::vector<Notice> notices = g_NoticeQueue.Snapshot();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text, "Unable to create cheat file, disk may be full");
    EXPECT_EQ(notices.front().colour, 0xFFFFFFu);
    EXPECT_EQ(notices.front().icon, -1);
    ASSERT_NE(CurrentCheatEngine(), nullptr);
    EXPECT_FALSE(CheatEngineActive());
}

// The disc id comes from the game's own data and becomes part of a path, so it is checked before
// any file is touched. The rows accept letters of both cases, digits, "_" and "-", and put the
// length limit between 32 and 33 characters.
TEST_F(CwCheatTest, OnlyPlainDiscIdsNameACheatFile) {
    const struct {
        std::string id;
        bool accepted;
    } rows[] = {
        {"", false},
        {"../../outside", false},
        {"A/B", false},
        {"ULUS10000.bak", false},
        {"ULUS 10000", false},
        {std::string(33, 'A'), false},
        {std::string(32, 'A'), true},
        {"ulus_10000-x", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        // Each row gets its own empty folder, so a file made for an accepted id cannot be mistaken
        // for one made by a rejected id.
        test_support::TempDir stick;
        g_Config.sMemStickDirectory = stick.path() + "/";
        // The limit of 64 leaves room for the whole id. With the 16 used in SetUp the long ids
        // could not be told apart by their length.
        LoadedParamSFO.SetString("DISC_ID", row.id, 64);
        g_Config.bEnableCheats = true;
        // CheatInit is called directly, as this test needs no event and no guest time.
        CheatInit();
        if (row.accepted) {
            EXPECT_EQ(CurrentCheatFilePath(), stick.path() + "/PSP/Cheats/" + row.id + ".ini");
            EXPECT_TRUE(test_support::Exists(CurrentCheatFilePath()));
        } else {
            EXPECT_EQ(CurrentCheatFilePath(), "");
            EXPECT_EQ(CurrentCheatEngine(), nullptr);
            // The whole folder is searched and not just PSP/Cheats, because "../../outside" would
            // put its file two levels up, at the root of this folder.
            EXPECT_EQ(test_support::RunShell("find " + test_support::ShellQuote(stick.path()) + " -type f"), "");
            ASSERT_FALSE(g_NoticeQueue.Snapshot().empty());
            EXPECT_EQ(g_NoticeQueue.Snapshot().front().text, "Cheats are off: the disc id cannot name a cheat file");
        }
        // The engine is taken down before the row's folder goes out of scope, and the next row
        // starts without an engine or a path.
        __CheatTeardown();
    }
}

// A cheat file that is a symbolic link is judged by where it leads: outside the cheat folder it is
// refused, inside it is accepted.
TEST_F(CwCheatTest, ACheatFileLinkedOutsideTheFolderIsNotRead) {
    const std::string outside = dir_.Write("outside.ini", EnabledCheat({"0x20001100 0x00000001"}));
    // symlink does not make missing folders, so this file is written first to bring the cheat
    // folder into being.
    dir_.Write("PSP/Cheats/keep", "");
    const std::string path = CheatFolder() + kGameId + ".ini";
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    g_Config.bEnableCheats = true;
    WriteGuestU32(0, W + 0x100);
    __CheatStartup();
    RunToNextEvent();
    EXPECT_FALSE(CheatEngineActive());
    // A refused file leaves the path empty as well, so the rejected link is not shown as the
    // current file.
    EXPECT_EQ(CurrentCheatFilePath(), "");
    EXPECT_EQ(ReadGuestU32(W + 0x100), 0u);
    EXPECT_EQ(g_NoticeQueue.Snapshot().front().text, "Cheats are off: the cheat file lies outside the cheat folder");

    // A dangling link is neither followed to create its target nor read.
    __CheatTeardown();
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The target does not exist. Creating a missing cheat file through this link would make it
    // appear outside the folder.
    const std::string target = dir_.path() + "/made-by-link.ini";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    CheatInit();
    EXPECT_FALSE(test_support::Exists(target));
    EXPECT_EQ(CurrentCheatFilePath(), "");

    // A link inside the folder is fine.
    __CheatTeardown();
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string inside = dir_.Write("PSP/Cheats/real.ini", EnabledCheat({"0x20001100 0x00000001"}));
    ASSERT_EQ(symlink(inside.c_str(), path.c_str()), 0);
    CheatInit();
    EXPECT_TRUE(CheatEngineActive());
}

}  // namespace
