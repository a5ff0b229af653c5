// The pieces the save dialog's screens are made of: banner, message with Yes/No, the list of save
// icons, the selected save's icon and its two text panels.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Core/Dialog/PSPSaveDialog.h"
#include "Core/Util/DaboDraw.h"
#include "common/Config.h"
#include "framework/util/i18n.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kShadow = 0x80000000;
constexpr uint32_t kGrey = 0xFF777777;
constexpr int kAlignCentre = kDaboAlignHCenter | kDaboAlignVCenter;
// DrawMessage measures and draws with the same scale and width; if they differed, the measured
// line count would no longer match the wrapped text.
constexpr float kMessageScale = 0.55f;
constexpr int kMessageWidth = 254;

// The list's auto-repeat counters outlive the dialog, as the held buttons do.
int upRepeatCounter = 0;
int downRepeatCounter = 0;

const char *DialogKey(const char *key) {
    return g_TranslationStore.GetCategory("Dialog").Translate(key);
}

// Stops at the first NUL or at the field's end, so a field filled to its last byte without a
// terminator is not read past.
std::string FieldText(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

// Format 2 gives the 24-hour clock and any other value the 12-hour one: 13:07 becomes 13 % 12 = 1,
// so "01:07 PM".
std::string PSPSaveDialog::TimeText(const CalendarTime &time, int timeFormat) {
    char text[10];
    if (timeFormat == 2) {
        snprintf(text, sizeof(text), "%02d:%02d", time.tm_hour, time.tm_min);
    } else {
        // Midnight is 12 AM and noon 12 PM.
        const int hour = time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12;
        snprintf(text, sizeof(text), "%02d:%02d %s", hour, time.tm_min, time.tm_hour >= 12 ? "PM" : "AM");
    }
    return text;
}

// Months count from 0 and years from 1900, so mday 5, mon 2, year 110 gives "2010/03/05" by
// default, "03/05/2010" for format 2 and "05/03/2010" for format 3.
std::string PSPSaveDialog::DateText(const CalendarTime &time, int dateFormat) {
    const int day = time.tm_mday;
    const int month = time.tm_mon + 1;
    const int year = time.tm_year + 1900;
    char text[40];
    if (dateFormat == 2)
        snprintf(text, sizeof(text), "%02d/%02d/%d", month, day, year);
    else if (dateFormat == 3)
        snprintf(text, sizeof(text), "%02d/%02d/%d", day, month, year);
    else
        snprintf(text, sizeof(text), "%d/%02d/%02d", year, month, day);
    return text;
}

// Does not take the lock itself, because std::mutex is not recursive and the drawing methods
// already own it. An empty list fails at once (0 >= 0), and on false the output is left untouched.
bool PSPSaveDialog::SelectedEntry(SaveFileInfo &out) {
    // Callers hold paramLock.
    if (selectedIndex < 0 || selectedIndex >= param.FilledCount())
        return false;
    const SaveFileInfo *entry = param.Entry(selectedIndex);
    if (!entry)
        return false;
    out = *entry;
    return true;
}

// An unknown kind still draws the bar and its icon, with an empty title.
void PSPSaveDialog::DrawBanner(int kind) {
    DaboFillRect(0.0f, 0.0f, 480.0f, 23.0f, FadedColor(0x65636358));
    const char *title = "";
    if (kind == kSaveBannerSave)
        title = DialogKey("Save");
    else if (kind == kSaveBannerLoad)
        title = DialogKey("Load");
    else if (kind == kSaveBannerDelete)
        title = DialogKey("Delete");
    DaboPutImage(10.0f, 6.0f, 12.0f, 12.0f, 1.0f, 10.0f, 1.0f, 10.0f, 10, 10, FadedColor(kWhite));
    DaboPutText(title, 30.0f, 11.0f, kDaboAlignVCenter, 0.6f, FadedColor(kWhite));
}

// Centres the text, plus the Yes/No row if asked for, around y = 136 and puts a rule 14 units
// outside the block at each end. Two lines of height 16 give half = 16, so the text spans 120 to
// 152 and the rules sit at 106 and 166.
void PSPSaveDialog::DrawMessage(const std::string &text, bool hasYesNo) {
    float lineHeight = 0.0f;
    int lines = 0;
    DaboTextExtent(nullptr, &lineHeight, &lines, text.c_str(), kMessageScale, kDaboWrapWords, kMessageWidth);
    float half = static_cast<float>(lines) * lineHeight * 0.5f;
    float y = 136.0f;
    const uint32_t shadow = FadedColor(kShadow);
    const uint32_t white = FadedColor(kWhite);

    if (hasYesNo) {
        const char *yes = DialogKey("Yes");
        const char *no = DialogKey("No");
        // A choice of 1 means Yes and 0 means No; x is the centre of the chosen word, for the
        // highlight behind it.
        const char *chosen = yesNoChoice == 1 ? yes : no;
        const float x = yesNoChoice == 1 ? 302.0f : 366.0f;
        float w = 0.0f, h = 0.0f;
        DaboTextExtent(&w, &h, nullptr, chosen, kMessageScale, 0, 0);
        w = w * 0.5f + 5.5f;
        h = h * 0.5f;
        // Must be computed before half grows below, since it places the row under the text alone.
        // With half = 16 and a word half-height of 8, the row is centred at 156, the text moves up
        // to 124 and half becomes 28, which puts the rules at 94 and 178.
        const float wordY = half + 136.0f + 4.0f;
        half = half + h + 4.0f;
        y = 132.0f - h;
        DaboFillRect(x - w, wordY - h, x + w, wordY + h, FadedColor(0x40C0C0C0));
        DaboPutText(yes, 303.0f, wordY + 2.0f, kAlignCentre, kMessageScale, shadow);
        DaboPutText(yes, 302.0f, wordY, kAlignCentre, kMessageScale, white);
        DaboPutText(no, 367.0f, wordY + 2.0f, kAlignCentre, kMessageScale, shadow);
        DaboPutText(no, 366.0f, wordY, kAlignCentre, kMessageScale, white);
        // Handled after the row is drawn, so a new choice shows on the next frame. Left only leads
        // to Yes and Right only to No, without wrapping round.
        if (ButtonJustPressed(kDialogButtonLeft) && yesNoChoice == 0)
            yesNoChoice = 1;
        else if (ButtonJustPressed(kDialogButtonRight) && yesNoChoice == 1)
            yesNoChoice = 0;
    }

    DaboPutWrappedText(text.c_str(), 335.0f, y + 2.0f, kMessageWidth, kAlignCentre, kMessageScale, shadow);
    DaboPutWrappedText(text.c_str(), 334.0f, y, kMessageWidth, kAlignCentre, kMessageScale, white);
    DaboFillRect(202.0f, 122.0f - half, 466.0f, 122.0f - half + 1.0f, white);
    DaboFillRect(202.0f, half + 150.0f, 466.0f, half + 151.0f, white);
}

// Draws the entries as a column around the enlarged selected one, which stays in place while the
// others shift. The lock is held throughout because the I/O thread works on the same engine data.
void PSPSaveDialog::DrawSaveList(bool canMove) {
    std::lock_guard<std::mutex> guard(paramLock);
    const int count = param.FilledCount();
    for (int i = 0; i < count; ++i) {
        const SaveFileInfo *stored = param.Entry(i);
        if (!stored)
            break;
        const SaveFileInfo entry = *stored;
        // An entry of size 0 that has an icon is drawn grey.
        const uint32_t color = entry.size == 0 && entry.icon ? kGrey : kWhite;
        float x = 58.5f, w = 81.0f, h = 45.0f;
        float y;
        if (i == selectedIndex) {
            const uint32_t frame = FadedColor(0xD0FFFFFF);
            DaboFillRect(25.8f, 95.8f, 172.2f, 97.0f, frame);
            DaboFillRect(25.8f, 97.0f, 27.0f, 177.0f, frame);
            DaboFillRect(25.8f, 177.0f, 172.2f, 178.2f, frame);
            DaboFillRect(171.0f, 97.0f, 172.2f, 177.0f, frame);
            x = 27.0f;
            w = 144.0f;
            h = 80.0f;
            y = 97.0f;
        } else if (i < selectedIndex) {
            // Leaves a gap of 13 above the large icon: the nearest entry starts at 97 - 58 = 39
            // and ends at 84, the next one starts at -6.
            y = 97.0f - (static_cast<float>(selectedIndex - i) * 45.0f + 13.0f);
        } else {
            // The mirror case: the large icon ends at 177, and the nearest entry below starts at
            // 97 + 45 + 48 = 190, again 13 away.
            y = 97.0f + static_cast<float>(i - selectedIndex) * 45.0f + 48.0f;
        }
        // Skips far entries before their texture is bound; these are the ones seven or more places
        // above the selection or eight or more below it.
        if (y > 472.0f || y < -200.0f)
            continue;
        if (entry.icon) {
            entry.icon->Bind();
            DaboPutImage(x, y, w, h, 0.0f, 0.0f, 1.0f, 1.0f, static_cast<int>(entry.icon->width),
                         static_cast<int>(entry.icon->height), color);
        }
        // Binding an icon replaced the current texture, so the atlas is selected again for
        // whatever is drawn next.
        DaboUseAtlasTexture();
    }

    if (!canMove)
        return;
    // A fresh press moves at once and a held button moves on repeats. The selection stops at both
    // ends, and with an empty list neither condition can hold. The move comes after drawing, so it
    // shows on the next frame.
    if ((ButtonJustPressed(kDialogButtonUp) || ButtonRepeating(kDialogButtonUp, upRepeatCounter, 30, 10)) &&
        selectedIndex > 0) {
        selectedIndex--;
    } else if ((ButtonJustPressed(kDialogButtonDown) ||
                ButtonRepeating(kDialogButtonDown, downRepeatCounter, 30, 10)) &&
               selectedIndex < count - 1) {
        selectedIndex++;
    }
}

// Uses the same rectangle as the selected entry in DrawSaveList, so the icon does not jump when a
// screen shows it alone. Without an icon the rectangle is drawn untextured, grey for size 0 and
// white otherwise.
void PSPSaveDialog::DrawSaveIcon() {
    std::lock_guard<std::mutex> guard(paramLock);
    SaveFileInfo entry;
    if (!SelectedEntry(entry))
        return;
    const uint32_t color = FadedColor(entry.size == 0 ? kGrey : kWhite);
    int textureWidth = 256, textureHeight = 256;
    if (entry.icon) {
        entry.icon->Bind();
        textureWidth = static_cast<int>(entry.icon->width);
        textureHeight = static_cast<int>(entry.icon->height);
    } else {
        DaboTextureOff();
    }
    DaboPutImage(27.0f, 97.0f, 144.0f, 80.0f, 0.0f, 0.0f, 1.0f, 1.0f, textureWidth, textureHeight, color);
    if (entry.icon)
        DaboUseAtlasTexture();
}

void PSPSaveDialog::DrawSaveInfoLarge() {
    std::lock_guard<std::mutex> guard(paramLock);
    SaveFileInfo entry;
    if (!SelectedEntry(entry))
        return;
    const uint32_t white = FadedColor(kWhite);
    const uint32_t shadow = FadedColor(kShadow);
    // Size 0 marks a slot without data, so its titles and date are not shown.
    if (entry.size == 0) {
        DaboPutText(DialogKey("NEW DATA"), 180.0f, 136.0f, kDaboAlignVCenter, 0.6f, white);
        return;
    }

    const std::string title = FieldText(entry.title, sizeof(entry.title)).substr(0, 511);
    const std::string time = TimeText(entry.modifiedTime, g_Config.iTimeFormat);
    char dateLine[512];
    // The size is rounded down to whole KB: 1536 bytes show as 1 KB and 500 bytes as 0 KB.
    snprintf(dateLine, sizeof(dateLine), "%s   %s  %lld KB", DateText(entry.modifiedTime, g_Config.iDateFormat).c_str(),
             time.c_str(), static_cast<long long>(entry.size / 1024));
    const std::string saveTitle = FieldText(entry.saveTitle, sizeof(entry.saveTitle)).substr(0, 511);
    const std::string detail = FieldText(entry.saveDetail, sizeof(entry.saveDetail)).substr(0, 511);

    DaboFillRect(180.0f, 136.0f, 480.0f, 137.0f, white);
    // Each shadow is drawn before its text so that the text lies on top. The title is
    // bottom-aligned to stand on the rule, while the date line hangs below it.
    DaboPutText(title.c_str(), 181.0f, 138.0f, kDaboAlignBottom, 0.6f, shadow);
    DaboPutText(title.c_str(), 180.0f, 136.0f, kDaboAlignBottom, 0.6f, FadedColor(0xFFC0C0C0));
    DaboPutText(dateLine, 181.0f, 139.0f, 0, 0.5f, shadow);
    DaboPutText(dateLine, 180.0f, 137.0f, 0, 0.5f, white);
    DaboPutText(saveTitle.c_str(), 176.0f, 162.0f, 0, 0.55f, shadow);
    DaboPutText(saveTitle.c_str(), 175.0f, 159.0f, 0, 0.55f, white);
    DaboPutText(detail.c_str(), 176.0f, 183.0f, 0, 0.5f, shadow);
    DaboPutText(detail.c_str(), 175.0f, 181.0f, 0, 0.5f, white);
}

// Draws nothing for an entry of size 0, where DrawSaveInfoLarge shows a label instead.
void PSPSaveDialog::DrawSaveInfoSmall() {
    std::lock_guard<std::mutex> guard(paramLock);
    SaveFileInfo entry;
    if (!SelectedEntry(entry) || entry.size == 0)
        return;
    char text[1024];
    // One string with line breaks holds the whole panel, so a single shadow and text pair draws
    // it; snprintf cuts whatever exceeds the buffer.
    snprintf(text, sizeof(text), "%s\n%s  %s\n%lld KB", FieldText(entry.saveTitle, sizeof(entry.saveTitle)).c_str(),
             DateText(entry.modifiedTime, g_Config.iDateFormat).c_str(),
             TimeText(entry.modifiedTime, g_Config.iTimeFormat).c_str(), static_cast<long long>(entry.size / 1024));
    DaboPutText(text, 9.0f, 202.0f, 0, 0.5f, FadedColor(kShadow));
    DaboPutText(text, 8.0f, 200.0f, 0, 0.5f, FadedColor(kWhite));
}
