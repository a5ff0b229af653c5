#include "Core/HLE/CompatReport.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace CompatReport {

namespace {
std::atomic<MessageObserver> messageObserver{nullptr};
// Keyed by address: two equal texts at different addresses are different identifiers.
std::unordered_set<const void *> seenIdentifiers;
}  // namespace

// Nothing is sent yet, so there is nothing to reset or to wait for.
void Startup() {}
void Teardown() {}

void SetMessageObserver(MessageObserver observer) {
    messageObserver = observer;
}

bool IsFirstReport(const char *identifier) {
    return seenIdentifiers.insert(identifier).second;
}

void SendFormattedMessage(const char *format, const char *text) {
    MessageObserver observer = messageObserver.load();
    if (observer)
        observer(format, text);
}

void SendMessage(const char *format, ...) {
    MessageObserver observer = messageObserver.load();
    if (!observer)
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    observer(format, text.data());
}

}  // namespace CompatReport
