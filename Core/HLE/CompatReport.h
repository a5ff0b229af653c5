#pragma once

// Problem reports: short texts posted over HTTP to the host named by the ReportingHost setting,
// with a description of the system, the game, the settings and some statistics. Each accepted
// report runs on its own detached host thread; any thread may report.

#include <optional>
#include <string>

namespace CompatReport {

// Called by the kernel's start-up and teardown; both reset the limit and the seen set and
// take a new look at whether this configuration is supported.
void Startup();
void Teardown();

// Reporting is on for any host but "default" and the empty one, unless the configuration
// was unsupported at the last start-up and the emulation runs.
bool IsEnabled();
// False for settings, cheats or files that make reports from this configuration worthless.
bool IsSupported();

// Queues a problem report of the formatted text (cut at 65535 characters); nothing the
// caller can use comes back. At most 99 are sent between two start-ups.
void SendMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same for a text the caller has formatted already; format travels with it unformatted.
void SendFormattedMessage(const char *format, const char *text);

// True the first time an identifier is seen since the last start-up. Identifiers are
// compared by address (as a rule the caller's format text), so each distinct problem is
// reported once.
bool IsFirstReport(const char *identifier);

// The build version sent with every report.
const char *ProgramVersion();

// The server address taken apart: "host", "host:port" or "[v6 address]:port".
// ServerHost is ReportingHost, empty for "default".
std::string ServerHost();
// Position of the port's ":" in ServerHost, -1 when there is none or reporting is off.
int FindPortSeparator();
// The host up to the separator (brackets kept); none when reporting is off.
std::optional<std::string> ServerHostName();
// The number after the separator as atoi reads it; 80 without one, 0 when reporting is off.
int ServerPort();

// Posts the form to the server; false when the host is missing or does not resolve (the
// answer of the server is not looked at).
bool PostForm(const char *path, const std::string &form, const char *mimeType);

// One pending report, handed to its thread by value.
struct ReportSlot {
    int kind = 0;  // 0 message, 1 compatibility rating
    std::string firstText;   // the message's format, or the compatibility text
    std::string secondText;  // the formatted message
    int graphics = 0;
    int speed = 0;
    int gameplay = 0;
};

// The body of a report thread: builds the form and posts it (message reports to
// "/report/message", ratings to "/report/compat"; other kinds post nothing).
void RunJob(const ReportSlot &slot);

// Waits until no report thread runs or the timeout passes; true when none runs. The process
// must not tear down under a report thread: used by tests and at exit.
bool WaitForPendingJobs(int timeoutMs);

// Sees every message handed to SendMessage or SendFormattedMessage, whether it is sent or not:
// the format as given and the formatted text. Null (the default) turns it off. Used to check
// who reports what.
using MessageObserver = void (*)(const char *format, const char *text);
void SetMessageObserver(MessageObserver observer);

}  // namespace CompatReport
