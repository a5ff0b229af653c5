#pragma once

// Helpers for tests that check our code against the host: shell commands, captured file
// descriptors, temporary directories and a log hub that records every line.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/Config.h"
#include "common/Log.h"
#include "common/LogHub.h"

namespace host_test {

inline std::string ShellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a command through /bin/sh; returns its standard output and stores its exit code.
inline std::string RunShell(const std::string &command, int *exitCode = nullptr) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (exitCode)
            *exitCode = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Exit code of a shell test such as "test -d x".
inline int ShellStatus(const std::string &command) {
    int code = 0;
    RunShell(command, &code);
    return code;
}

// Redirects a file descriptor (1 or 2) into a temporary file until Finish.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd) {
        fflush(nullptr);
        saved_ = dup(fd_);
        file_ = tmpfile();
        dup2(fileno(file_), fd_);
    }
    ~CapturedFd() { Finish(); }
    std::string Finish() {
        if (saved_ < 0)
            return text_;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
            text_.append(buf, n);
        fclose(file_);
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/upscale-test-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() {
        // Tests may leave read-only directories behind.
        RunShell("chmod -R u+w " + ShellQuote(path_) + " 2>/dev/null; rm -rf " + ShellQuote(path_));
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class RecordingSink : public LogSink {
public:
    void Log(LogSeverity severity, const char *line) override { lines.emplace_back(severity, line); }
    std::vector<std::pair<LogSeverity, std::string>> lines;
};

// Installs a hub (every category at Verbose, one recording sink) with logging enabled, and puts
// everything back afterwards.
class LogCapture {
public:
    LogCapture() : hub(LogSeverity::Verbose) {
        hub.AddSinkToAll(&sink);
        savedHub_ = g_LogHub;
        savedEnabled_ = g_Config.bEnableLogging;
        savedThread_ = CurrentGuestThreadName;
        g_LogHub = &hub;
        g_Config.bEnableLogging = true;
        CurrentGuestThreadName = nullptr;
    }
    ~LogCapture() {
        g_LogHub = savedHub_;
        g_Config.bEnableLogging = savedEnabled_;
        CurrentGuestThreadName = savedThread_;
    }
    // The lines without their 9-character time stamp and the blank after it.
    std::vector<std::string> Bodies() const {
        std::vector<std::string> out;
        for (const auto &entry : sink.lines)
            out.push_back(entry.second.size() >= 10 ? entry.second.substr(10) : entry.second);
        return out;
    }
    // True when some line ends with the text, e.g. "W[COMMON]: Delete: x does not exists\n".
    bool HasLineEndingWith(const std::string &tail) const {
        for (const auto &entry : sink.lines) {
            const std::string &line = entry.second;
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        }
        return false;
    }

    LogHub hub;
    RecordingSink sink;

private:
    LogHub *savedHub_;
    bool savedEnabled_;
    const char *savedThread_;
};

}  // namespace host_test
