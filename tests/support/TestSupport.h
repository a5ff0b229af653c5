#pragma once

// Helpers every test program shares: shell oracles, captured file descriptors, temporary
// directories, whole-file access and a log hub that records every line.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/LogHub.h"

namespace test_support {

// Wraps text in single quotes for sh.
std::string ShellQuote(const std::string &text);

// Runs a command through /bin/sh with standard input from /dev/null; returns its standard
// output and stores its exit code (-1 when it did not exit normally).
std::string RunShell(const std::string &command, int *exitCode = nullptr);

// Exit code of a shell test such as "test -d x".
int ShellStatus(const std::string &command);

// Whole files, bytes exactly as they are. WriteFile records a test failure when it cannot write.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);
// True for anything at the path, a dangling link included.
bool Exists(const std::string &path);

// A word as guest assembly takes it ("0x1f") and as eight hex digits ("0000001f").
std::string HexText(uint32_t value);
std::string Hex8Text(uint32_t value);

// Redirects a file descriptor (1 or 2) into a temporary file until Finish.
class CapturedFd {
public:
    explicit CapturedFd(int fd);
    ~CapturedFd() { Finish(); }
    CapturedFd(const CapturedFd &) = delete;
    CapturedFd &operator=(const CapturedFd &) = delete;
    std::string Finish();

private:
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

// A fresh directory under `parent` (TMPDIR or /tmp by default), removed with its contents,
// read-only entries included.
class TempDir {
public:
    explicit TempDir(const std::string &parent = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Writes the bytes to name (creating its parent directories) and returns the full path.
    std::string Write(const std::string &name, const std::string &bytes) const;

private:
    std::string path_;
};

class RecordingSink : public LogSink {
public:
    void Log(LogSeverity severity, const char *line) override;
    std::vector<std::pair<LogSeverity, std::string>> lines;

private:
    std::mutex mutex_;
};

// Whether alerts are still shown while a LogCapture lives; they are logged either way.
enum class Alerts { Shown, Silenced };

// Installs a hub (every category at Verbose, one recording sink) with logging enabled, and puts
// everything back afterwards.
class LogCapture {
public:
    explicit LogCapture(Alerts alerts = Alerts::Shown);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The whole lines, in order.
    std::vector<std::string> Lines() const;
    void Clear() { sink.lines.clear(); }
    // The lines without their 9-character time stamp and the blank after it.
    std::vector<std::string> Bodies() const;
    // True when some line ends with the text, e.g. "W[COMMON]: Delete: x does not exists\n".
    bool HasLineEndingWith(const std::string &tail) const;
    bool Contains(const std::string &text) const { return Count(text) > 0; }
    // Number of lines that contain the text.
    int Count(const std::string &text) const;

    LogHub hub;
    RecordingSink sink;

private:
    LogHub *savedHub_;
    bool savedEnabled_;
    bool savedAlerts_;
};

}  // namespace test_support
