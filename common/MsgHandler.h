#pragma once

#include <cstdint>

#include "common/Log.h"

enum class AlertStyle : int32_t {
    Information = 0,
    Question = 1,
    Warning = 2,
    Critical = 3,
};

// When false, Information and Warning alerts are only logged.
extern bool AlertsEnabled;

// Logs the message at Error and shows it; returns the answer (true = Yes), or true when no
// box was shown.
bool ShowAlert(bool yesNo, AlertStyle style, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool ShowAlertBox(const char *caption, const char *text, bool yesNo, AlertStyle style);

// Breaks into the debugger when one is attached; otherwise does nothing.
void BreakIntoDebugger();

#define PanicAlert(...) ShowAlert(false, AlertStyle::Warning, __VA_ARGS__)

// Message assertion: prints, logs at Error and asks whether to continue.
#define SYS_ASSERT_MSG(cat, cond, ...)                                                     \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            ReportFailedAssertMsg(LogCategoryId::cat, __FILE__, __LINE__, __VA_ARGS__);    \
        }                                                                                  \
    } while (0)

// Plain assertion: logs where it failed and asks whether to continue.
#define SYS_ASSERT(cat, cond)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            ReportFailedAssert(LogCategoryId::cat, __FILE__, __LINE__, __TIME__);          \
        }                                                                                  \
    } while (0)

void ReportFailedAssertMsg(LogCategoryId category, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ReportFailedAssert(LogCategoryId category, const char *file, int line, const char *buildTime);
