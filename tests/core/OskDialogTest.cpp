// The on-screen keyboard as a guest program drives it through the utility calls: it starts the
// dialog with a parameter block and a field record, updates it once per frame while the
// controller plays scripted buttons, polls the status to the end, shuts it down and reads the
// typed text back from its output buffer. Also the host's text entry in place of the keyboard,
// the refused starts and the frame as drawn.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Dialog/PSPOskDialog.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::ButtonScript;
using dialog_test::CallAndRecord;

constexpr uint32_t kBlock = 0x08A00000;
constexpr uint32_t kField = 0x08A00100;
constexpr uint32_t kDescription = 0x08A00200;
constexpr uint32_t kInitial = 0x08A00400;
constexpr uint32_t kOutput = 0x08A01000;
constexpr uint32_t kWrongStatus = 0x80110001;
constexpr int kFrameLimit = 400;
// The first frame whose presses count: the fade-in takes thirty frames at speed 1.
constexpr uint32_t kFirstInput = 32;
constexpr uint16_t kUntouched = 0xEEEE;

constexpr uint32_t kUp = kDialogButtonUp, kDown = kDialogButtonDown, kLeft = kDialogButtonLeft,
                   kRight = kDialogButtonRight, kCross = kDialogButtonCross, kCircle = kDialogButtonCircle,
                   kStart = kDialogButtonStart, kSelect = kDialogButtonSelect, kR = kDialogButtonRTrigger,
                   kL = kDialogButtonLTrigger,
                   kSquare = kDialogButtonSquare;

struct OskRequest {
    std::u16string description = u"Name";
    std::u16string initial;
    bool hasInitial = false;
    uint32_t outputLength = 32;
    uint32_t limit = 0;
    uint32_t fieldCount = 1;
    uint32_t size = kOskParamSize;
    uint32_t output = kOutput;
    uint32_t descriptionAddr = kDescription;
};

void PutText(uint32_t address, const std::u16string &text) {
    for (size_t i = 0; i <= text.size(); ++i)
        WriteGuestU16(i < text.size() ? text[i] : 0, address + 2 * static_cast<uint32_t>(i));
}

void WriteRequest(const OskRequest &r) {
    FillGuestMemory(kBlock, 0, 0x2000);
    FillGuestMemory(kOutput, 0xEE, 0x1000);
    WriteGuestU32(r.size, kBlock);
    WriteGuestU32(0xEEEEEEEE, kBlock + kOskOffsetResult);
    WriteGuestU32(r.fieldCount, kBlock + kOskOffsetFieldCount);
    WriteGuestU32(kField, kBlock + kOskOffsetFieldData);
    PutText(r.descriptionAddr, r.description);
    WriteGuestU32(r.descriptionAddr, kField + kOskFieldOffsetDescription);
    if (r.hasInitial) {
        PutText(kInitial, r.initial);
        WriteGuestU32(kInitial, kField + kOskFieldOffsetInitialText);
    }
    WriteGuestU32(r.outputLength, kField + kOskFieldOffsetOutputLength);
    WriteGuestU32(r.output, kField + kOskFieldOffsetOutput);
    WriteGuestU32(0xEEEEEEEE, kField + kOskFieldOffsetResult);
    WriteGuestU32(r.limit, kField + kOskFieldOffsetLimit);
}

// The start, then per turn the frame's buttons, an update and a status query a frame apart
// until the status reads Finished; then the shutdown, the status just after it, 30 ms and 50 ms
// later, and the two result words.
const char *const kOskProgram = R"(
main:
    li $s0, BLOCK
    move $a0, $s0
    CALL(sceUtility.sceUtilityOskInitStart)
    move $a0, $v0
    SYS(record)
    li $s1, 0
    li $s2, 0
loop:
    move $a0, $s1
    CALL(DialogTest.frame)
    li $a0, 1
    CALL(sceUtility.sceUtilityOskUpdate)
    move $s3, $v0
    bnez $s3, polled
    nop
    addiu $s1, $s1, 1
polled:
    CALL(sceUtility.sceUtilityOskGetStatus)
    move $s4, $v0
    li $a0, 16666
    CALL(ThreadManForUser.sceKernelDelayThread)
    addiu $s2, $s2, 1
    li $t0, 3
    beq $s4, $t0, finished
    nop
    li $t0, LIMIT
    bne $s2, $t0, loop
    nop
finished:
    move $a0, $s4
    SYS(record)
    move $a0, $s1
    SYS(record)
    CALL(sceUtility.sceUtilityOskShutdownStart)
    move $a0, $v0
    SYS(record)
    CALL(sceUtility.sceUtilityOskGetStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 30000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceUtility.sceUtilityOskGetStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 20000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceUtility.sceUtilityOskGetStatus)
    move $a0, $v0
    SYS(record)
    lw $a0, 28($s0)
    SYS(record)
    lw $t0, 52($s0)
    lw $a0, 44($t0)
    SYS(record)
)";

struct OskRun {
    uint32_t start = 0, lastStatus = 0, drawnFrames = 0, shutdown = 0, statusAfter = 0, statusSoon = 0, statusLater = 0;
    uint32_t blockResult = 0, fieldResult = 0;
};

// One press per entry, two frames apart from the first input frame, then Start.
std::map<uint32_t, uint32_t> Keys(const std::vector<uint32_t> &presses, bool finish = true) {
    std::map<uint32_t, uint32_t> script;
    uint32_t frame = kFirstInput;
    for (uint32_t buttons : presses) {
        script[frame] = buttons;
        script[frame + 1] = 0;
        frame += 2;
    }
    if (finish) {
        script[frame] = kStart;
        script[frame + 1] = 0;
    }
    return script;
}

// Presses that move the cursor n steps with that button.
std::vector<uint32_t> Steps(uint32_t button, int n) {
    return std::vector<uint32_t>(static_cast<size_t>(n), button);
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TextHost : public HostInterface {
public:
    bool InputText(const std::string &title, const std::string &defaultText, std::string &result) override {
        calls++;
        seenTitle = title;
        seenDefault = defaultText;
        if (answers)
            result = reply;
        return answers;
    }
    bool answers = true;
    std::string reply;
    std::string seenTitle, seenDefault;
    int calls = 0;
};

class OskDialogTest : public dialog_test::UtilityTest {
protected:
    // The settings and the host hold for the whole test, through the restarts between cases.
    OskDialogTest()
        : savedHost_(CurrentHost),
          savedPreference_(g_Config.iButtonPreference),
          savedBypass_(g_Config.bBypassOSKWithKeyboard),
          savedFullScreen_(g_Config.bFullScreen) {
        g_Config.iButtonPreference = 1;
        g_Config.bBypassOSKWithKeyboard = false;
        g_Config.bFullScreen = false;
    }
    ~OskDialogTest() override {
        CurrentHost = savedHost_;
        g_Config.iButtonPreference = savedPreference_;
        g_Config.bBypassOSKWithKeyboard = savedBypass_;
        g_Config.bFullScreen = savedFullScreen_;
    }

    OskRun Run(const OskRequest &request, const std::map<uint32_t, uint32_t> &script) {
        if (ran_)
            Restart();
        ran_ = true;
        // The kernel's start-up installs its own host.
        if (textHost_)
            CurrentHost = textHost_;
        WriteRequest(request);
        ButtonScript() = script;
        kernel_test::Records().clear();
        RunMain(dialog_test::Program(kOskProgram, kBlock, kFrameLimit));
        const std::vector<uint32_t> values = RecordedValues();
        OskRun run;
        EXPECT_EQ(values.size(), 9u);
        if (values.size() != 9)
            return run;
        run.start = values[0];
        run.lastStatus = values[1];
        run.drawnFrames = values[2];
        run.shutdown = values[3];
        run.statusAfter = values[4];
        run.statusSoon = values[5];
        run.statusLater = values[6];
        run.blockResult = values[7];
        run.fieldResult = values[8];
        return run;
    }
    static void ExpectFinished(const OskRun &run) {
        EXPECT_EQ(run.start, 0u);
        EXPECT_EQ(run.lastStatus, 3u);
        EXPECT_EQ(run.shutdown, 0u);
        // The shutdown takes 40 ms.
        EXPECT_EQ(run.statusAfter, 4u);
        EXPECT_EQ(run.statusSoon, 4u);
        EXPECT_EQ(run.statusLater, 0u);
        EXPECT_EQ(run.blockResult, 0u);
        EXPECT_EQ(run.fieldResult, 2u);
    }
    // The output buffer's first n units.
    static std::u16string Output(size_t n, uint32_t address = kOutput) {
        std::u16string out;
        for (size_t i = 0; i < n; ++i)
            out += static_cast<char16_t>(ReadGuestU16(address + 2 * static_cast<uint32_t>(i)));
        return out;
    }
    // The text, its terminator, and the next unit untouched.
    static void ExpectOutput(const std::u16string &text, const char *what) {
        std::u16string expected = text;
        expected += u'\0';
        expected += static_cast<char16_t>(kUntouched);
        EXPECT_EQ(Output(expected.size()), expected) << what;
    }

    TextHost host_;
    // Installed for each run when set.
    TextHost *textHost_ = nullptr;
    bool ran_ = false;

private:
    HostInterface *savedHost_;
    int savedPreference_;
    bool savedBypass_, savedFullScreen_;
};

TEST_F(OskDialogTest, TheUserTypesInEveryLanguageWithTheController) {
    // The cursor starts on the first key of the first layout; confirm is cross.
    const std::vector<uint32_t> toH = Steps(kDown, 2) + Steps(kRight, 5);  // row 2, column 5: h
    const std::vector<uint32_t> toI = Steps(kUp, 1) + Steps(kRight, 2);    // row 1, column 7: i
    // The language stays from one use to the next: each case starts where the one before left it.
    struct Case {
        const char *name;
        std::vector<uint32_t> presses;
        std::u16string expected;
        int language;  // after the run
    } const cases[] = {
        {"English", toH + std::vector<uint32_t>{kCross} + toI + std::vector<uint32_t>{kCross}, u"hi", 0},
        // Left from the first column goes to the last of the row, up from the first row to the last.
        {"shifted, wrapping", std::vector<uint32_t>{kSelect, kLeft, kCross, kUp, kCross, kSquare, kRight, kCross},
         u"+| Z", 0},
        // Left trigger before English: full width, with its wide space.
        {"full width", std::vector<uint32_t>{kL, kCross, kSquare, kSelect, kCross}, u"１　！", 4},
        // Right trigger twice: English, then Japanese; か, then ゛ (row 2, last column) voices it;
        // Select: katakana under the same cursor.
        {"hiragana, voiced, then katakana",
         std::vector<uint32_t>{kR, kR, kRight, kCross, kDown, kDown} + Steps(kRight, 11) +
             std::vector<uint32_t>{kCross, kSelect, kUp, kUp, kRight, kRight, kCross, kSquare},
         u"がカ　", 1},
        // ㄱ ㅏ ㄴ ㅏ gives 가나.
        {"Hangul",
         std::vector<uint32_t>{kR} + Steps(kDown, 2) + Steps(kRight, 3) + std::vector<uint32_t>{kCross, kDown} +
             Steps(kRight, 4) + std::vector<uint32_t>{kCross} + Steps(kLeft, 6) + std::vector<uint32_t>{kCross} +
             Steps(kRight, 6) + std::vector<uint32_t>{kCross},
         u"가나", 2},
        {"Russian", std::vector<uint32_t>{kR, kDown, kCross, kSelect, kCross}, u"йЙ", 3},
        {"round to English", std::vector<uint32_t>{kR, kR, kCross}, u"1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OskRun run = Run(OskRequest{}, Keys(c.presses));
        ExpectFinished(run);
        ExpectOutput(c.expected, c.name);
        EXPECT_EQ(__UtilityOskDialog().InputChars(), c.expected);
        EXPECT_EQ(__UtilityOskDialog().CurrentLanguage(), c.language);
        EXPECT_EQ(QueuedLists(), static_cast<int>(run.drawnFrames)) << "one list per drawn frame";
    }
}

TEST_F(OskDialogTest, TheButtonPreferenceSwapsConfirmAndDelete) {
    // Type 1 and 2, then press the other button once: it deletes the 2.
    struct Case {
        int preference;
        uint32_t confirm, remove;
    } const cases[] = {{1, kCross, kCircle}, {0, kCircle, kCross}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preference);
        g_Config.iButtonPreference = c.preference;
        ExpectFinished(Run(OskRequest{}, Keys({c.confirm, kRight, c.confirm, c.remove})));
        EXPECT_EQ(__UtilityOskDialog().InputChars(), u"1");
        // The frame before wrote "12" and its terminator; the text and its terminator now.
        EXPECT_EQ(Output(3), (std::u16string{u'1', 0, 0}));
    }
}

TEST_F(OskDialogTest, AHeldButtonRepeatsAfterTenFramesThenEveryFive) {
    const uint32_t f = kFirstInput;
    struct Case {
        const char *name;
        std::map<uint32_t, uint32_t> script;
        std::u16string expected;
    } const cases[] = {
        // The press moves once, the repeats at the tenth and fifteenth held frame twice more.
        {"right held 20 frames", {{f, kRight}, {f + 20, 0}, {f + 22, kCross}, {f + 23, 0}, {f + 25, kStart}}, u"4"},
        {"right held 9 frames", {{f, kRight}, {f + 9, 0}, {f + 22, kCross}, {f + 23, 0}, {f + 25, kStart}}, u"2"},
        {"confirm held 16 frames", {{f, kCross}, {f + 16, 0}, {f + 25, kStart}}, u"111"},
        {"delete held", {{f, kCross}, {f + 1, 0}, {f + 2, kCross}, {f + 3, 0}, {f + 4, kCircle}, {f + 20, 0},
                         {f + 25, kStart}}, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFinished(Run(OskRequest{}, c.script));
        EXPECT_EQ(__UtilityOskDialog().InputChars(), c.expected);
    }
}

TEST_F(OskDialogTest, TheTextKeepsWithinTheOutputAndTheLimit) {
    const std::vector<uint32_t> sevenKeys = {kCross, kRight, kCross, kRight, kCross, kRight, kCross,
                                             kRight, kCross, kRight, kCross, kRight, kCross};
    struct Case {
        const char *name;
        uint32_t outputLength, limit;
        std::u16string expected;
    } const cases[] = {
        {"output of one unit: nothing but the terminator", 1, 0, u""},
        {"the limit", 100, 5, u"12345"},
        {"the output length", 4, 0, u"123"},
        {"the smaller of the two", 4, 10, u"123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OskRequest request;
        request.outputLength = c.outputLength;
        request.limit = c.limit;
        ExpectFinished(Run(request, Keys(sevenKeys)));
        // Nothing is written past the text's terminator, which is within the output.
        ExpectOutput(c.expected, c.name);
    }

    // The initial text starts the input and is read no further than the output holds.
    OskRequest request;
    request.hasInitial = true;
    request.initial = u"abcdefgh";
    request.outputLength = 4;
    ExpectFinished(Run(request, Keys({})));
    EXPECT_EQ(__UtilityOskDialog().InputChars(), u"abcd");
    EXPECT_EQ(Output(5), (std::u16string{u'a', u'b', u'c', u'd', kUntouched}));

    // A description is read up to 2047 units, on the keyboard and for the host alike.
    request = OskRequest{};
    request.description = std::u16string(3000, u'x');
    request.descriptionAddr = 0x08A04000;
    ExpectFinished(Run(request, Keys({})));
    EXPECT_EQ(__UtilityOskDialog().Description(), std::string(2047, 'x'));
    g_Config.bBypassOSKWithKeyboard = true;
    textHost_ = &host_;
    ExpectFinished(Run(request, {}));
    EXPECT_EQ(host_.seenTitle, std::string(2047, 'x'));
}

TEST_F(OskDialogTest, TheHostsTextEntryAnswersInsteadWhenTheSettingsAskForIt) {
    struct Case {
        const char *name;
        bool answers;
        std::string reply;
        bool hasInitial;
        std::u16string initial;
        uint32_t limit;
        bool fullScreen;
        std::string expectedDefault;
        std::u16string expected;
    } const cases[] = {
        {"the host's text", true, "h\xC3\xA9llo", true, u"old", 0, false, "old", u"h\u00E9llo"},
        {"cut to the limit", true, "hello world", true, u"old", 5, false, "old", u"hello"},
        {"no initial text offers VALUE", true, "x", false, u"", 0, false, "VALUE", u"x"},
        {"the user gave up: the initial text", false, "", true, u"kept", 0, false, "kept", u"kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bBypassOSKWithKeyboard = true;
        g_Config.bFullScreen = c.fullScreen;
        host_ = TextHost();
        host_.answers = c.answers;
        host_.reply = c.reply;
        textHost_ = &host_;
        OskRequest request;
        request.description = u"T\u00EEtle";
        request.hasInitial = c.hasInitial;
        request.initial = c.initial;
        request.limit = c.limit;
        const OskRun run = Run(request, {});
        ExpectFinished(run);
        // Finished at the first update, nothing drawn.
        EXPECT_EQ(run.drawnFrames, 1u);
        EXPECT_EQ(QueuedLists(), 0);
        EXPECT_EQ(host_.calls, 1);
        EXPECT_EQ(host_.seenTitle, "T\xC3\xAEtle");
        EXPECT_EQ(host_.seenDefault, c.expectedDefault);
        ExpectOutput(c.expected, c.name);
    }

    // In full screen the keyboard is drawn as usual and the host is not asked.
    g_Config.bFullScreen = true;
    host_ = TextHost();
    ExpectFinished(Run(OskRequest{}, Keys({kCross})));
    EXPECT_EQ(host_.calls, 0);
    ExpectOutput(u"1", "full screen");
}

TEST_F(OskDialogTest, RefusedStartsAndCallsInTheWrongStatus) {
    const std::string start = CallAndRecord("sceUtility.sceUtilityOskInitStart");
    const std::string wait = "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    const std::string update = "    li $a0, 1\n" + CallAndRecord("sceUtility.sceUtilityOskUpdate");
    const std::string status = CallAndRecord("sceUtility.sceUtilityOskGetStatus");
    const std::string shutdown = CallAndRecord("sceUtility.sceUtilityOskShutdownStart");
    auto at = [](uint32_t address) { return "    li $a0, " + std::to_string(address) + "\n"; };

    struct Case {
        const char *name;
        OskRequest request;
        uint32_t address;
        uint32_t expected;
        const char *line;
    };
    OskRequest badSize;
    badSize.size = 65;
    OskRequest badField;
    const Case cases[] = {
        {"block outside memory", OskRequest{}, 0x10, 0xFFFFFFFF, "invalid params (00000010)"},
        // The size word is readable, the rest of the block is not.
        {"block across the end of the scratchpad", OskRequest{}, 0x00014000 - 4, 0xFFFFFFFF, "invalid params"},
        {"size", badSize, kBlock, 0x80110004, "invalid size 65"},
        {"field record outside memory", badField, kBlock, 0xFFFFFFFF, "invalid field data (00000020)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRequest(c.request);
        if (c.address == 0x00014000 - 4)
            WriteGuestU32(kOskParamSize, c.address);
        if (std::string(c.name) == "field record outside memory")
            WriteGuestU32(0x20, kBlock + kOskOffsetFieldData);
        kernel_test::Records().clear();
        RunMain("main:\n" + at(c.address) + start + status);
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{c.expected, 0}));
        EXPECT_TRUE(log_->Contains(c.line)) << c.line;
        Restart();
    }

    // A second start while one runs, an update before Running and a shutdown before Finished
    // are refused; an unsupported field count and a non-zero extra word only warn.
    OskRequest request;
    request.fieldCount = 2;
    WriteRequest(request);
    WriteGuestU32(7, kBlock + kOskOffsetExtra);
    kernel_test::Records().clear();
    RunMain("main:\n" + at(kBlock) + start + update + at(kBlock) + start + shutdown + wait + status + update +
            shutdown);
    EXPECT_EQ(RecordedValues(),
              (std::vector<uint32_t>{0, kWrongStatus, kWrongStatus, kWrongStatus, 2, 0, kWrongStatus}));
    EXPECT_TRUE(log_->Contains("sceUtilityOskInitStart: invalid status"));
    EXPECT_TRUE(log_->Contains("unsupported field count 2"));
    EXPECT_TRUE(log_->Contains("unknown param is non-zero (00000007)"));
}

TEST_F(OskDialogTest, AnOutputThatLeavesMemoryIsNotWritten) {
    // The output's last unit would be past the end of the scratchpad.
    OskRequest request;
    request.output = 0x00014000 - 4;
    request.outputLength = 8;
    request.hasInitial = true;
    request.initial = u"abc";
    WriteRequest(request);
    WriteGuestU32(0x11223344, request.output);
    const OskRun run = Run(request, Keys({}));
    ExpectFinished(run);
    EXPECT_EQ(ReadGuestU32(request.output), 0x11223344u);
    EXPECT_TRUE(log_->Contains("leaves guest memory"));
}

TEST_F(OskDialogTest, ItsStateRoundTripsMidDialog) {
    WriteRequest(OskRequest{});
    const std::string wait = "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    ButtonScript() = {{0, kRight}, {1, 0}, {2, kCross}, {3, 0}};
    RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
            CallAndRecord("sceUtility.sceUtilityOskInitStart") + wait +
            CallAndRecord("sceUtility.sceUtilityOskGetStatus") +
            "    li $s1, 0\nframes:\n    move $a0, $s1\n    CALL(DialogTest.frame)\n"
            "    li $a0, 30\n    CALL(sceUtility.sceUtilityOskUpdate)\n"
            "    addiu $s1, $s1, 1\n    li $t0, 4\n    bne $s1, $t0, frames\n    nop\n");
    PSPOskDialog &dialog = __UtilityOskDialog();
    ASSERT_EQ(dialog.InputChars(), u"2");
    std::vector<uint8_t> saved = dialog_test::SaveDialogState(dialog);
    PSPOskDialog restored;
    dialog_test::LoadDialogState(restored, saved);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(restored.InputChars(), u"2");
    EXPECT_EQ(restored.SelectedChar(), 1);
    EXPECT_EQ(restored.Description(), "Name");
    // The restored dialog goes on writing to the same output.
    EXPECT_EQ(restored.UpdateFrame(1), 0);
    ExpectOutput(u"2", "restored");
}

// One faded-in frame decoded from guest memory by the drawing library's own list reader: the
// description, the preview with its blinking candidate in its slots, the keys with the cursor's
// key highlighted, and the hints.
TEST_F(OskDialogTest, AFrameDrawsThePreviewTheKeysAndTheHints) {
    struct Case {
        const char *name;
        std::u16string initial;
        uint32_t limit;
        // The slots: a unit, '_' for an empty slot, '*' for the candidate under the cursor (1).
        std::string slots;
    } const cases[] = {
        {"two typed, the candidate, one empty slot", u"ab", 4, "ab*_"},
        // Sixteen slots at most: the text's end with the candidate.
        {"a long text shows its end", u"abcdefghijklmnopqrst", 0, "fghijklmnopqrst*"},
        // At the limit the candidate is past the end and not shown.
        {"full", u"abcde", 5, "abcde"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        OskRequest request;
        request.description = u"Name";
        request.hasInitial = true;
        request.initial = c.initial;
        request.limit = c.limit;
        WriteRequest(request);
        RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
                CallAndRecord("sceUtility.sceUtilityOskInitStart") +
                "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n" +
                CallAndRecord("sceUtility.sceUtilityOskGetStatus") +
                "    li $s1, 31\nframes:\n    li $a0, 1\n    CALL(sceUtility.sceUtilityOskUpdate)\n"
                "    addiu $s1, $s1, -1\n    bnez $s1, frames\n    nop\n");
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 2}));
        ASSERT_EQ(QueuedLists(), 31);
        ASSERT_EQ(__UtilityOskDialog().FadeValue(), 255u);
        const uint32_t vblanks = __DisplayVblankCounter();

        std::vector<std::string> calls;
        char text[320];
        auto rect = [&](float x1, float y1, float x2, float y2, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "rect", "x1": %.6f, "y1": %.6f, "x2": %.6f, "y2": %.6f, "color": %u})", x1, y1, x2,
                     y2, color);
            calls.push_back(text);
        };
        auto image = [&](int n, float x, float y, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "image", "image": %d, "x": %.6f, "y": %.6f, "w": 16, "h": 16, "color": %u})", n, x,
                     y, color);
            calls.push_back(text);
        };
        auto words = [&](const std::string &line, float x, float y, int align, float scale, uint32_t color) {
            std::string escaped;
            for (char ch : line)
                escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
            snprintf(text, sizeof(text),
                     R"({"kind": "text", "name": "%s", "x": %.6f, "y": %.6f, "align": %d, "scale": %.6f, "color": %u, "lines": ["%s"]})",
                     escaped.c_str(), x, y, align, scale, color, escaped.c_str());
            calls.push_back(text);
        };
        const uint32_t white = 0xFFFFFFFF;
        const float slots = static_cast<float>(c.slots.size());
        rect(0, 0, 480, 272, 0x20000000);  // the base's veil
        rect(0, 0, 480, 272, 0x63636363);
        words("Name", (480 - 0.5f * slots) / 2, 20, 12, 0.5f, white);
        const float phase = static_cast<float>(vblanks % 40) * 0.05f * static_cast<float>(M_PI);
        const uint32_t alpha = static_cast<uint32_t>((0.5f - std::cos(phase) * 0.5f) * 128.0f + 127.0f);
        for (size_t j = 0; j < c.slots.size(); ++j) {
            const float x = (480 - 12 * slots) / 2 + 12 * static_cast<float>(j);
            if (c.slots[j] == '*') {
                words("_", x, 40, 4, 0.5f, white);
                words("1", x, 40, 4, 0.5f, (alpha << 24) | 0xFFFFFF);
            } else {
                words(std::string(1, c.slots[j]), x, 40, 4, 0.5f, white);
            }
        }
        const char *const rows[] = {"1234567890-+", "qwertyuiop[]", "asdfghjkl;@~", "zxcvbnm,./?\\"};
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 12; ++k) {
                const float x = 102 + 25.0f * static_cast<float>(k), y = 70 + 25.0f * static_cast<float>(r);
                words(std::string(1, rows[r][k]), x, y, 4, 0.6f, r == 0 && k == 0 ? 0xFF3060FF : white);
                if (r == 0 && k == 0)
                    words("_", x, y, 4, 0.6f, white);
            }
        }
        image(kDialogImageSquare, 365, 222, white);
        words("Space", 390, 222, 0, 0.5f, white);
        image(kDialogImageCross, 45, 222, white);
        words("Select", 75, 222, 0, 0.5f, white);
        image(kDialogImageCircle, 45, 247, white);
        words("Delete", 75, 247, 0, 0.5f, white);
        words("Start", 135, 220, 0, 0.6f, white);
        words("Finish", 185, 222, 0, 0.5f, white);
        words("Select", 135, 245, 0, 0.6f, white);
        words("Shift", 185, 247, 0, 0.5f, white);
        // Before English comes the full-width keyboard, named as it is; the next language has no
        // name without a language table, and an empty text draws nothing.
        words("L", 235, 220, 0, 0.6f, white);
        words("English Full-width", 255, 222, 0, 0.5f, white);
        words("R", 235, 245, 0, 0.6f, white);

        int status = -1;
        const std::string report = dabo_test::CheckFrameWithReader(calls, &status);
        EXPECT_EQ(status, 0) << report;
    }
}

}  // namespace
