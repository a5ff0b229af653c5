/*
 * Runs a text entry dialog over a parameter block that stays in guest memory: the dialog keeps the
 * block's address and checks the range again before it reads or writes there. InitStart validates
 * the block and loads the starting text, then UpdateFrame draws, moves the cursor, acts on one
 * button and writes the text back to the guest. The preview and the confirm button compose through
 * the same helper, from the typed text, the key under the cursor and the shared hangul state. When
 * the settings ask for host text entry, one update gives the whole answer and nothing is drawn.
 */
#include "Core/Dialog/PSPOskDialog.h"

#include <algorithm>
#include <cmath>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "Core/Util/DaboDraw.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/Utf8.h"

namespace {

constexpr int64_t kInitDelayUs = 300000;
constexpr int64_t kShutdownDelayUs = 40000;

constexpr uint32_t kBackgroundColor = 0x63636363;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kCursorColor = 0xFF3060FF;
// Longer text scrolls, so that its end stays in view.
constexpr int kMaxPreviewSlots = 16;
constexpr int kRepeatDelay = 10;
constexpr int kRepeatInterval = 5;

// The units before the terminator, at most maxUnits, each one readable: the read never leaves
// guest memory however long the text is.
std::u16string ReadGuestText(uint32_t address, uint32_t maxUnits) {
    std::u16string text;
    if (!IsValidGuestAddress(address))
        return text;
    for (uint32_t i = 0; i < maxUnits; ++i) {
        const uint32_t at = address + 2 * i;
        // The check is made per unit, so text that runs off the end of memory still gives the part
        // before it.
        if (!IsValidGuestRange(at, 2))
            break;
        const char16_t unit = ReadGuestU16(at);
        if (unit == 0)
            break;
        text += unit;
    }
    return text;
}

// One code unit at a time, so an unpaired surrogate still takes its three bytes.
std::string UnitsToUtf8(const std::u16string &units) {
    std::string out;
    // A 16-bit unit takes at most three bytes in UTF-8: "A" takes one, a kana takes three. A
    // surrogate pair comes out as two three-byte pieces, not as one four-byte character.
    out.reserve(units.size() * 3);
    char bytes[4];
    for (char16_t unit : units)
        out.append(bytes, static_cast<size_t>(Utf8EncodeChar(bytes, unit)));
    return out;
}

std::string UnitToUtf8(char16_t unit) {
    return UnitsToUtf8(std::u16string(1, unit));
}

// The alpha sits in the top byte: white with alpha 127 becomes 0x7FFFFFFF.
uint32_t WithAlpha(uint32_t color, uint32_t alpha) {
    return (alpha << 24) | (color & 0x00FFFFFF);
}

}  // namespace

// Gives null when the 64 bytes of the block are not all valid guest memory, so a caller has to
// test the result.
const uint8_t *PSPOskDialog::CommonParamAddr() const {
    return IsValidGuestRange(requestAddr, kOskParamSize) ? GetPointerRange(requestAddr, kOskParamSize) : nullptr;
}

// Zero means there is no usable record. The pointer is followed anew on each call, so a result
// should not be kept from one frame to the next.
uint32_t PSPOskDialog::FieldAddr() const {
    if (!IsValidGuestRange(requestAddr, kOskParamSize))
        return 0;
    const uint32_t field = ReadGuestU32(requestAddr + kOskOffsetFieldData);
    // The guest may rewrite the block while the dialog runs; a record that left memory reads as none.
    return IsValidGuestRange(field, kOskFieldSize) ? field : 0;
}

// The offset must leave four bytes inside the record, since only the record's own range is
// checked. A missing record reads as 0, which MaxTextLength turns into a limit of no characters.
uint32_t PSPOskDialog::FieldWord(uint32_t offset) const {
    const uint32_t field = FieldAddr();
    return field ? ReadGuestU32(field + offset) : 0;
}

// One unit of the output is set aside for the terminator, and a limit of 0 means none was given.
// An output of 17 units allows 16 characters, or 10 with a limit of 10. The sum is done in 64 bits
// so that an output length of 0 gives -1, which is clamped to 0, and not a huge unsigned number.
int PSPOskDialog::MaxTextLength() const {
    const int64_t outputLength = FieldWord(kOskFieldOffsetOutputLength);
    const int64_t limit = FieldWord(kOskFieldOffsetLimit);
    int64_t max = outputLength - 1;
    if (limit != 0 && limit < max)
        max = limit;
    return static_cast<int>(std::clamp<int64_t>(max, 0, INT32_MAX));
}

// The keyboard's own fields are set only after the last check that can refuse the call, so a
// refused start leaves the earlier text and address alone.
int32_t PSPOskDialog::InitStart(uint32_t paramAddr) {
    if (PollStatus() != DialogStatus::None) {
        ERROR_LOG(Util, "sceUtilityOskInitStart: invalid status");
        CompatReport::SendMessage("sceUtilityOskInitStart: invalid status");
        return kDialogErrorWrongStatus;
    }
    // Only the size word is checked at first: a readable block of the wrong size then gets the
    // size error and not the general one.
    if (!IsValidGuestRange(paramAddr, 4)) {
        ERROR_LOG(Util, "sceUtilityOskInitStart: invalid params (%08x)", paramAddr);
        CompatReport::SendMessage("sceUtilityOskInitStart: invalid params (%08x)", paramAddr);
        return kOskErrorInvalid;
    }
    const uint32_t size = ReadGuestU32(paramAddr);
    if (size != kOskParamSize) {
        ERROR_LOG(Util, "sceUtilityOskInitStart: invalid size %d", static_cast<int>(size));
        CompatReport::SendMessage("sceUtilityOskInitStart: invalid size %d", static_cast<int>(size));
        return kDialogErrorBadParamSize;
    }
    // The size is known to be right by now, so the rest of the block can be checked before its
    // other words are read.
    if (!IsValidGuestRange(paramAddr, kOskParamSize)) {
        ERROR_LOG(Util, "sceUtilityOskInitStart: invalid params (%08x)", paramAddr);
        CompatReport::SendMessage("sceUtilityOskInitStart: invalid params (%08x)", paramAddr);
        return kOskErrorInvalid;
    }
    const uint32_t field = ReadGuestU32(paramAddr + kOskOffsetFieldData);
    if (!IsValidGuestRange(field, kOskFieldSize)) {
        ERROR_LOG(Util, "sceUtilityOskInitStart: invalid field data (%08x)", field);
        CompatReport::SendMessage("sceUtilityOskInitStart: invalid field data (%08x)", field);
        return kOskErrorInvalid;
    }
    // A non-zero extra word or a field count other than 1 is logged and then ignored: the dialog
    // goes on with the one record it has checked.
    const uint32_t extra = ReadGuestU32(paramAddr + kOskOffsetExtra);
    if (extra != 0) {
        WARN_LOG(Util, "sceUtilityOskInitStart: unknown param is non-zero (%08x)", extra);
        CompatReport::SendMessage("sceUtilityOskInitStart: unknown param is non-zero (%08x)", extra);
    }
    const uint32_t fieldCount = ReadGuestU32(paramAddr + kOskOffsetFieldCount);
    if (fieldCount != 1) {
        WARN_LOG(Util, "sceUtilityOskInitStart: unsupported field count %d", static_cast<int>(fieldCount));
        CompatReport::SendMessage("sceUtilityOskInitStart: unsupported field count %d", static_cast<int>(fieldCount));
    }

    // The address is kept, not a copy, so changes the guest makes to the block later are seen by
    // FieldAddr and WriteOutput.
    requestAddr = paramAddr;
    BeginInitStatus(kInitDelayUs);
    selectedChar = 0;
    // The language stays as the last use left it.
    currentKeyboard = 0;
    // The output becomes the text, so it is read no further than the output holds.
    const uint32_t outputLength = ReadGuestU32(field + kOskFieldOffsetOutputLength);
    // An output length of 5 reads five units at most, a length of 0 reads none, and a huge length
    // stops at 2047.
    const uint32_t textCap = std::min(outputLength, kOskMaxReadUnits);
    description = UnitsToUtf8(ReadGuestText(ReadGuestU32(field + kOskFieldOffsetDescription), kOskMaxReadUnits));
    const std::u16string initial = ReadGuestText(ReadGuestU32(field + kOskFieldOffsetInitialText), textCap);
    initialText = UnitsToUtf8(initial);
    outputText = UnitsToUtf8(ReadGuestText(ReadGuestU32(field + kOskFieldOffsetOutput), textCap));
    hangul = OskHangulState();
    isCombinated = false;
    // The typed text begins as the guest's initial text, so leaving without typing hands that text
    // back.
    inputChars = initial;
    outputRangeReported = false;
    langValuesMapping = LoadLangRegionTable();
    SampleButtons();
    BeginFade(true);
    return 0;
}

// The cursor is one row-major index: with 13 columns, 28 is row 2, column 2. The result is 0 for a
// row off the grid and also for an empty cell of the table, so callers must expect 0.
char16_t PSPOskDialog::KeyUnderCursor() const {
    const int columns = Columns();
    const int row = selectedChar / columns, column = selectedChar % columns;
    if (row < 0 || row >= Rows())
        return 0;
    return kOskKeys[currentKeyboard][row][column];
}

// The preview passes false and drops the returned string after drawing it, while confirm passes
// true and makes it the new text. The flag is cleared first because the composer reports through
// it whether the last character is a combined one. The layout, not the language, picks the
// composer.
std::u16string PSPOskDialog::CombinationString(bool asInput) {
    isCombinated = false;
    const char16_t key = KeyUnderCursor();
    if (currentKeyboard == kOskKoreanLayout)
        return OskComposeKorean(inputChars, key, MaxTextLength(), asInput, hangul, isCombinated);
    return OskComposeKana(inputChars, key, MaxTextLength(), asInput, hangul, isCombinated);
}

std::string PSPOskDialog::LanguageName(int language) const {
    const std::string code = kOskLanguages[language].code;
    // This code doubles as its own label, so it is not looked up.
    if (code == "English Full-width")
        return code;
    // A code without an entry gives an empty label. Using find keeps the lookup from adding
    // entries, which a const method could not do.
    auto it = langValuesMapping.find(code);
    return it == langValuesMapping.end() ? std::string() : it->second.first;
}

// Composing the preview also refreshes isCombinated, which the slot loop below relies on, so the
// string has to be built before the slots are drawn.
void PSPOskDialog::DrawKeyboard() {
    const int max = MaxTextLength();
    // A limit of 40 gives 16 slots and a limit of 8 gives 8. The row is centred by its width: 8
    // slots of 12 pixels take 96, so they start at x 192.
    const int slots = std::min(max, kMaxPreviewSlots);
    DaboPutText(description.c_str(), (480.0f - 0.5f * static_cast<float>(slots)) / 2.0f, 20.0f,
                kDaboAlignHCenter | kDaboAlignVCenter, 0.5f, FadedColor(kWhite));

    const std::u16string preview = CombinationString(false);
    const int length = static_cast<int>(preview.size());
    // A candidate one past the limit is not shown.
    const int end = length == max + 1 ? length - 1 : length;
    // The window slides once the text outgrows the slots: with 20 characters and 16 slots, start
    // is 4 and the first four are out of view. Shorter text starts at 0, and the slots after it
    // show underscores.
    const int start = std::max(0, end - slots);
    const float previewX = (480.0f - 12.0f * static_cast<float>(slots)) / 2.0f;
    for (int j = 0; j < slots; ++j) {
        const float x = previewX + 12.0f * static_cast<float>(j);
        const int at = start + j;
        if (at >= end) {
            DaboPutText("_", x, 40.0f, kDaboAlignHCenter, 0.5f, FadedColor(kWhite));
            continue;
        }
        uint32_t color = kWhite;
        // When the candidate was cut off for being past the limit, no slot reaches length - 1, so
        // nothing pulses.
        if (isCombinated && at == length - 1) {
            // The phase runs once round the circle in 40 vblanks. The alpha is 127 at count 0 and
            // 255 at count 20, so it stays within one byte.
            const float phase = static_cast<float>(__DisplayVblankCounter() % 40) * 0.05f * static_cast<float>(M_PI);
            const float alpha = (0.5f - std::cos(phase) * 0.5f) * 128.0f + 127.0f;
            color = WithAlpha(kWhite, static_cast<uint32_t>(alpha));
            DaboPutText("_", x, 40.0f, kDaboAlignHCenter, 0.5f, FadedColor(kWhite));
        }
        DaboPutText(UnitToUtf8(preview[at]).c_str(), x, 40.0f, kDaboAlignHCenter, 0.5f, FadedColor(color));
    }

    const int columns = Columns(), rows = Rows();
    const float keysX = (480.0f - 24.0f * static_cast<float>(columns)) / 2.0f + 6.0f;
    for (int r = 0; r < rows; ++r) {
        const float y = 70.0f + 25.0f * static_cast<float>(r);
        for (int k = 0; k < columns; ++k) {
            const char16_t key = kOskKeys[currentKeyboard][r][k];
            // An empty cell is not drawn but keeps its index, so the cursor can rest on it without
            // being seen.
            if (key == 0)
                continue;
            const float x = keysX + 25.0f * static_cast<float>(k);
            const std::string text = UnitToUtf8(key);
            if (r * columns + k == selectedChar) {
                DaboPutText(text.c_str(), x, y, kDaboAlignHCenter, 0.6f, FadedColor(kCursorColor));
                DaboPutText("_", x, y, kDaboAlignHCenter, 0.6f, FadedColor(kWhite));
            } else {
                DaboPutText(text.c_str(), x, y, kDaboAlignHCenter, 0.6f, FadedColor(kWhite));
            }
        }
    }
}

// The two images come from the same setting as the buttons in UpdateFrame, which keeps the hints
// in step with what the buttons do.
void PSPOskDialog::DrawHints(int confirmImage, int deleteImage) {
    TranslationCategory &dialog = g_TranslationStore.GetCategory("Dialog");
    const uint32_t white = FadedColor(kWhite);
    DaboPutAtlasImage(kDialogImageSquare, 365.0f, 222.0f, 16.0f, 16.0f, white);
    DaboPutText(dialog.Translate("Space"), 390.0f, 222.0f, 0, 0.5f, white);
    DaboPutAtlasImage(confirmImage, 45.0f, 222.0f, 16.0f, 16.0f, white);
    DaboPutText(dialog.Translate("Select"), 75.0f, 222.0f, 0, 0.5f, white);
    DaboPutAtlasImage(deleteImage, 45.0f, 247.0f, 16.0f, 16.0f, white);
    DaboPutText(dialog.Translate("Delete"), 75.0f, 247.0f, 0, 0.5f, white);
    DaboPutText("Start", 135.0f, 220.0f, 0, 0.6f, white);
    DaboPutText(dialog.Translate("Finish"), 185.0f, 222.0f, 0, 0.5f, white);
    if (std::string(kOskLanguages[currentKeyboardLanguage].code) != "ko_KR") {
        DaboPutText("Select", 135.0f, 245.0f, 0, 0.6f, white);
        DaboPutText(dialog.Translate("Shift"), 185.0f, 247.0f, 0, 0.5f, white);
    }
    // The count is added before the division so that the remainder cannot be negative: from
    // language 0 this gives the last one and not -1.
    const int previous = (currentKeyboardLanguage + kOskLanguageCount - 1) % kOskLanguageCount;
    const int next = (currentKeyboardLanguage + 1) % kOskLanguageCount;
    DaboPutText("L", 235.0f, 220.0f, 0, 0.6f, white);
    DaboPutText(LanguageName(previous).c_str(), 255.0f, 222.0f, 0, 0.5f, white);
    DaboPutText("R", 235.0f, 245.0f, 0, 0.6f, white);
    DaboPutText(LanguageName(next).c_str(), 255.0f, 247.0f, 0, 0.5f, white);
}

// Keeps the cursor in its row and column where the new layout has them, and otherwise moves it to
// the nearest edge. Row and column must be worked out before currentKeyboard changes, because
// Columns() follows it. Going from 13 columns to a layout of 4 rows and 10 columns, index 64 is
// row 4, column 12, and becomes row 3, column 9, index 39.
void PSPOskDialog::ChangeLayout(int layout) {
    const int columns = Columns();
    const int row = std::min(selectedChar / columns, kOskLayoutSizes[layout].rows - 1);
    const int column = std::min(selectedChar % columns, kOskLayoutSizes[layout].columns - 1);
    currentKeyboard = layout;
    selectedChar = row * Columns() + column;
}

// One direction counts per frame, tried in the order up, down, left, right. Left and right wrap
// inside the row, up and down wrap inside the column.
void PSPOskDialog::MoveCursor() {
    const int columns = Columns();
    const int total = columns * Rows();
    const int column = selectedChar % columns;
    if (ButtonJustPressed(kDialogButtonUp) || ButtonRepeating(kDialogButtonUp, upCounter, kRepeatDelay, kRepeatInterval))
        selectedChar -= columns;
    else if (ButtonJustPressed(kDialogButtonDown) ||
             ButtonRepeating(kDialogButtonDown, downCounter, kRepeatDelay, kRepeatInterval))
        selectedChar += columns;
    else if (ButtonJustPressed(kDialogButtonLeft) ||
             ButtonRepeating(kDialogButtonLeft, leftCounter, kRepeatDelay, kRepeatInterval))
        selectedChar += column == 0 ? columns - 1 : -1;
    else if (ButtonJustPressed(kDialogButtonRight) ||
             ButtonRepeating(kDialogButtonRight, rightCounter, kRepeatDelay, kRepeatInterval))
        selectedChar += column == columns - 1 ? -(columns - 1) : 1;
    // The total is added because the remainder of a negative number is negative. With 13 columns
    // and 5 rows, up from index 3 gives -10, then 55, which is column 3 of the last row; down from
    // 55 gives 68, then 3.
    selectedChar = ((selectedChar % total) + total) % total;
}

// The first button that matches wins, so one frame does at most one action, and confirm goes
// before the others.
void PSPOskDialog::TakeAction(uint32_t confirmButton, uint32_t deleteButton) {
    const OskLanguage &language = kOskLanguages[currentKeyboardLanguage];
    if (ButtonJustPressed(confirmButton) ||
        ButtonRepeating(confirmButton, confirmCounter, kRepeatDelay, kRepeatInterval)) {
        // The whole text is replaced, not appended to, since composing can change the last
        // character as well as add one.
        inputChars = CombinationString(true);
    } else if (ButtonJustPressed(kDialogButtonSelect)) {
        // Switches between the language's two layouts; from a layout that is neither, it goes to
        // the first.
        ChangeLayout(currentKeyboard == language.firstLayout ? language.secondLayout : language.firstLayout);
    } else if (ButtonJustPressed(kDialogButtonRTrigger)) {
        currentKeyboardLanguage = (currentKeyboardLanguage + 1) % kOskLanguageCount;
        // Each language starts on its first layout, whichever of the two was in use before.
        ChangeLayout(kOskLanguages[currentKeyboardLanguage].firstLayout);
    } else if (ButtonJustPressed(kDialogButtonLTrigger)) {
        currentKeyboardLanguage = (currentKeyboardLanguage + kOskLanguageCount - 1) % kOskLanguageCount;
        ChangeLayout(kOskLanguages[currentKeyboardLanguage].firstLayout);
    } else if (ButtonJustPressed(deleteButton) ||
               ButtonRepeating(deleteButton, deleteCounter, kRepeatDelay, kRepeatInterval)) {
        if (!inputChars.empty()) {
            // The character goes first, so the hangul helper works on the shortened text.
            inputChars.pop_back();
            OskRemoveKorean(inputChars, hangul);
        }
    } else if (ButtonJustPressed(kDialogButtonStart)) {
        // This only starts the fade: the frame still goes on to write the text, and no status is
        // set here.
        BeginFade(false);
    } else if (ButtonJustPressed(kDialogButtonSquare)) {
        // At the limit the space is dropped without a message. The comparison is strict, so the
        // text can reach the limit but not pass it.
        if (static_cast<int64_t>(inputChars.size()) < MaxTextLength()) {
            inputChars += currentKeyboardLanguage == 1 || currentKeyboardLanguage == 4 ? kOskWideSpace : u' ';
            // A vowel after the space starts a syllable of its own.
            hangul.state = OskHangulState::Nothing;
        }
    }
}

void PSPOskDialog::WriteOutput() {
    if (!IsValidGuestRange(requestAddr, kOskParamSize))
        return;
    // The block's result is written first, so it is set even when the field record has become
    // unreadable.
    WriteGuestU32(0, requestAddr + kOskOffsetResult);
    const uint32_t field = FieldAddr();
    if (!field)
        return;
    const uint32_t outputLength = ReadGuestU32(field + kOskFieldOffsetOutputLength);
    const uint32_t output = ReadGuestU32(field + kOskFieldOffsetOutput);
    // Counts the text and its terminator, cut to what the output holds: 3 characters in an output
    // of 16 units write 4. An output length of 0 writes no text.
    const uint64_t units = std::min<uint64_t>(outputLength, inputChars.size() + 1);
    if (units > 0) {
        // The byte count is doubled in 64 bits and compared before it is narrowed, so a huge
        // output length cannot wrap to a small range that passes the check.
        if (units * 2 > UINT32_MAX || !IsValidGuestRange(output, static_cast<uint32_t>(units * 2))) {
            // This runs after every frame, so the message is given once per opening; InitStart
            // clears the flag.
            if (!outputRangeReported) {
                ERROR_LOG(Util, "PSPOskDialog: output of %u units at %08x leaves guest memory",
                          static_cast<uint32_t>(units), output);
                outputRangeReported = true;
            }
        } else {
            for (uint32_t i = 0; i < units; ++i)
                WriteGuestU16(i < inputChars.size() ? inputChars[i] : 0, output + 2 * i);
        }
    }
    WriteGuestU32(2, field + kOskFieldOffsetResult);
}

// Gives the answer within one call: asks the host, sets the text, marks the dialog finished and
// writes the output. The title and the initial text are read from the guest again, not taken from
// the copies made at the start.
int32_t PSPOskDialog::NativeKeyboard() {
    if (CurrentStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;
    const uint32_t field = FieldAddr();
    const std::u16string title =
        field ? ReadGuestText(ReadGuestU32(field + kOskFieldOffsetDescription), kOskMaxReadUnits) : u"";
    std::u16string defaultText =
        field ? ReadGuestText(ReadGuestU32(field + kOskFieldOffsetInitialText), kOskMaxReadUnits) : u"";
    // Kept apart from the default shown to the user, so that the placeholder does not become the
    // text when the host gives no answer.
    const std::u16string guestInitial = defaultText;
    if (defaultText.empty())
        defaultText = u"VALUE";

    const size_t max = static_cast<size_t>(MaxTextLength());
    std::string result;
    if (CurrentHost && CurrentHost->InputText(UnitsToUtf8(title), UnitsToUtf8(defaultText), result)) {
        inputChars = Utf8ToWide(result);
        // The host does not know the guest's limit, so the cut is made here: 12 units with a limit
        // of 10 keep the first 10.
        if (inputChars.size() > max) {
            ERROR_LOG(Util,
                      "NativeKeyboard: input text too long(%d characters/glyphs max), truncating to game-requested "
                      "length.",
                      static_cast<int>(max));
            inputChars.resize(max);
        }
    } else {
        inputChars = guestInitial.substr(0, max);
    }
    SetStatus(DialogStatus::Finished);
    // Drops a status change that is still scheduled, so it cannot replace Finished later.
    CancelPendingStatus();
    WriteOutput();
    return 0;
}

// Drawing comes before input, so a key chosen in this frame shows in the next one. The write comes
// last, so the guest gets this frame's change at once.
int32_t PSPOskDialog::UpdateFrame(int32_t animSpeed) {
    if (CurrentStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;
    // Buttons and images all follow this one flag; a preference other than 1 makes circle confirm.
    const bool crossConfirms = g_Config.iButtonPreference == 1;
    const uint32_t confirmButton = crossConfirms ? kDialogButtonCross : kDialogButtonCircle;
    const uint32_t deleteButton = crossConfirms ? kDialogButtonCircle : kDialogButtonCross;
    const int confirmImage = crossConfirms ? kDialogImageCross : kDialogImageCircle;
    const int deleteImage = crossConfirms ? kDialogImageCircle : kDialogImageCross;
    SampleButtons();

    if (g_Config.bBypassOSKWithKeyboard && !g_Config.bFullScreen)
        return NativeKeyboard();

    AdvanceFade(animSpeed);
    BeginDraw();
    DaboFillRect(0.0f, 0.0f, 480.0f, 272.0f, FadedColor(kBackgroundColor));
    DrawKeyboard();
    DrawHints(confirmImage, deleteImage);
    MoveCursor();
    TakeAction(confirmButton, deleteButton);
    FinishDraw();
    WriteOutput();
    return 0;
}

int32_t PSPOskDialog::ShutdownStart(bool force) { return ShutdownWhenFinished(force, kShutdownDelayUs); }

// The order of the transfers is the format of the section, so a field added, removed or moved
// needs a new version.
void PSPOskDialog::SerializeState(StateStream &p) {
    PSPDialog::SerializeState(p);
    StateSection section = p.BeginSection("PSPOskDialog", 1);
    if (!section)
        return;
    p.Transfer(&requestAddr, sizeof(requestAddr));
    p.TransferString(description);
    p.TransferString(initialText);
    p.TransferString(outputText);
    p.Transfer(&selectedChar, sizeof(selectedChar));
    p.TransferWideString(inputChars);
    // A restored cursor stays on the grid whatever the stream held.
    const int total = Columns() * Rows();
    if (selectedChar < 0 || selectedChar >= total)
        selectedChar = 0;
}
