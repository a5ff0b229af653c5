#pragma once

// The on-screen keyboard: the user types one text field for the guest with the controller, or
// the host's own text entry answers at once when the settings ask for it. The text goes back to
// the guest's output buffer as UTF-16 after every frame.

#include <cstdint>
#include <map>
#include <string>

#include "Core/Dialog/OskKeyboard.h"
#include "Core/Dialog/PSPDialog.h"
#include "framework/util/i18n.h"

// The parameter block and its field record.
constexpr uint32_t kOskParamSize = 64;
constexpr uint32_t kOskOffsetResult = 28;
constexpr uint32_t kOskOffsetFieldCount = 48;
constexpr uint32_t kOskOffsetFieldData = 52;
constexpr uint32_t kOskOffsetExtra = 60;
constexpr uint32_t kOskFieldOffsetDescription = 28;
constexpr uint32_t kOskFieldOffsetInitialText = 32;
constexpr uint32_t kOskFieldOffsetOutputLength = 36;
constexpr uint32_t kOskFieldOffsetOutput = 40;
constexpr uint32_t kOskFieldOffsetResult = 44;
constexpr uint32_t kOskFieldOffsetLimit = 48;
constexpr uint32_t kOskFieldSize = 52;
// The most units any guest text is read up to.
constexpr uint32_t kOskMaxReadUnits = 2047;
constexpr int32_t kOskErrorInvalid = static_cast<int32_t>(0xFFFFFFFF);

class PSPOskDialog : public PSPDialog {
public:
    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ShutdownStart(bool force) override;
    void SerializeState(StateStream &p) override;
    const uint8_t *CommonParamAddr() const override;
    bool AutoAdvancesStatus() const override { return false; }

    const std::u16string &InputChars() const { return inputChars; }
    int CurrentKeyboard() const { return currentKeyboard; }
    int CurrentLanguage() const { return currentKeyboardLanguage; }
    int SelectedChar() const { return selectedChar; }
    const std::string &Description() const { return description; }

private:
    uint32_t FieldAddr() const;
    uint32_t FieldWord(uint32_t offset) const;
    int MaxTextLength() const;
    int Columns() const { return kOskLayoutSizes[currentKeyboard].columns; }
    int Rows() const { return kOskLayoutSizes[currentKeyboard].rows; }
    char16_t KeyUnderCursor() const;
    std::u16string CombinationString(bool asInput);
    void ChangeLayout(int layout);
    void MoveCursor();
    void TakeAction(uint32_t confirmButton, uint32_t deleteButton);
    void DrawKeyboard();
    void DrawHints(int confirmImage, int deleteImage);
    std::string LanguageName(int language) const;
    void WriteOutput();
    int32_t NativeKeyboard();

    uint32_t requestAddr = 0;
    std::string description, initialText, outputText;
    int selectedChar = 0;
    std::u16string inputChars;
    int currentKeyboard = 0;
    int currentKeyboardLanguage = 0;
    bool isCombinated = false;
    OskHangulState hangul;
    std::map<std::string, LangRegionEntry> langValuesMapping;
    bool outputRangeReported = false;
    int confirmCounter = 0, deleteCounter = 0, upCounter = 0, downCounter = 0, leftCounter = 0, rightCounter = 0;
};
