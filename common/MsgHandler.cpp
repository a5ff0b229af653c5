/*
 * Turns printf-style messages into log entries and host message boxes, and builds the assertion
 * reports on top of that. Both assertion reporters ask through ShowAlert, which formats and logs
 * the text before AlertsEnabled is looked at and then passes it to ShowAlertBox. A false answer to
 * an assertion leads to BreakIntoDebugger, while true lets the program go on.
 */
#include "common/MsgHandler.h"

#include <cstdio>

#include "common/SystemText.h"
#include "platform/AlertBox.h"
#include "platform/Debugger.h"

bool AlertsEnabled = true;

// Indexed by the numeric value of AlertStyle, so the order must match the enum.
static const char *const kAlertCaptions[4] = {"Information", "Question", "Warning", "Critical"};

static constexpr int kAlertTextSize = 2048;

static bool ShowAlertV(bool yesNo, AlertStyle style, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

static bool ShowAlertV(bool yesNo, AlertStyle style, const char *format, va_list args) {
    const char *caption = kAlertCaptions[static_cast<int>(style) & 3];
    char text[kAlertTextSize];
    FormatIntoBuffer(text, sizeof(text), format, args);
    WriteLog(LogSeverity::Error, LogCategoryId::Master, "MsgHandler.cpp", 54, "%s: %s", caption,
             text);
    // Question and Critical still reach the user with alerts switched off. The silent true makes a
    // failed assertion, which asks with Warning, carry on without a break.
    if (!AlertsEnabled && (style == AlertStyle::Information || style == AlertStyle::Warning))
        return true;
    return ShowAlertBox(caption, text, yesNo, style);
}

bool ShowAlert(bool yesNo, AlertStyle style, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool answer = ShowAlertV(yesNo, style, format, args);
    va_end(args);
    return answer;
}

bool ShowAlertBox(const char *caption, const char *text, bool yesNo, AlertStyle style) {
    platform::AlertBoxIcon icon = platform::AlertBoxIcon::Information;
    if (style == AlertStyle::Question)
        icon = platform::AlertBoxIcon::Question;
    else if (style == AlertStyle::Warning)
        icon = platform::AlertBoxIcon::Warning;
    switch (platform::ShowHostAlertBox(caption, text, yesNo, icon)) {
    case platform::AlertBoxAnswer::Yes:
        return true;
    case platform::AlertBoxAnswer::NotShown:
        // Nobody can answer: a question continues, an OK box answers like OK does.
        return yesNo;
    default:
        return false;
    }
}

void BreakIntoDebugger() {
    platform::BreakIntoAttachedDebugger();
}

void ReportFailedAssertMsg(LogCategoryId category, const char *file, int line, const char *format,
                           ...) {
    char text[kAlertTextSize];
    va_list args;
    va_start(args, format);
    FormatIntoBuffer(text, sizeof(text), format, args);
    va_end(args);
    printf("%s\n", text);
    // Flushed now, as the line could otherwise sit in the buffer while the question below is open.
    fflush(stdout);
    // The finished text goes through "%s" here and below, because a percent sign in it would
    // otherwise be read as a new format directive.
    WriteLog(LogSeverity::Error, category, file, line, "%s", text);
    if (!ShowAlert(true, AlertStyle::Warning, "%s", text))
        BreakIntoDebugger();
}

void ReportFailedAssert(LogCategoryId category, const char *file, int line, const char *buildTime) {
    WriteLog(LogSeverity::Error, category, file, line,
             "Error...\n\n  Line: %d\n  File: %s\n  Time: %s\n\nIgnore and continue?", line, file,
             buildTime);
    if (!ShowAlert(true, AlertStyle::Warning, "*** Assertion (see log)***\n"))
        BreakIntoDebugger();
}
