#pragma once

namespace CompatReport {

// Called by the kernel's start-up and teardown.
void Startup();
void Teardown();

// Queues a problem report of the formatted text; nothing the caller can use comes back.
// Reporting is off for now (as with ReportingHost "default"): nothing is sent.
void SendMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same for a text the caller has formatted already; format travels with it unformatted.
void SendFormattedMessage(const char *format, const char *text);

// True the first time an identifier is seen. Identifiers are compared by address (as a rule
// the caller's format text), so each distinct problem is reported once.
bool IsFirstReport(const char *identifier);

// Sees every message handed to SendMessage or SendFormattedMessage, whether it is sent or not:
// the format as given and the formatted text. Null (the default) turns it off. Used to check
// who reports what.
using MessageObserver = void (*)(const char *format, const char *text);
void SetMessageObserver(MessageObserver observer);

}  // namespace CompatReport
