#pragma once

namespace platform {

enum class AlertBoxIcon {
    Information,
    Question,
    Warning,
};

enum class AlertBoxAnswer {
    Yes,
    No,
    Ok,
    // No box could be shown (no console user); the text went to standard error instead.
    NotShown,
};

// Shows a message box without an owner; never waits on standard input.
AlertBoxAnswer ShowHostAlertBox(const char *caption, const char *text, bool yesNo,
                                AlertBoxIcon icon);

}  // namespace platform
