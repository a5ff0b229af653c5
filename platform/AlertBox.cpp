#include "platform/AlertBox.h"

#include <cstdio>
#include <cstring>

namespace platform {

AlertBoxAnswer ShowHostAlertBox(const char *caption, const char *text, bool yesNo,
                                AlertBoxIcon icon) {
    (void)yesNo;
    (void)icon;
    // There is no windowing system to ask here: print the text so that it is not lost.
    size_t len = strlen(text);
    const char *end = (len > 0 && text[len - 1] == '\n') ? "" : "\n";
    fprintf(stderr, "%s: %s%s", caption, text, end);
    fflush(stderr);
    return AlertBoxAnswer::NotShown;
}

}  // namespace platform
