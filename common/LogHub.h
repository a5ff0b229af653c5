#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "common/Log.h"

constexpr int kLogCategoryCount = static_cast<int>(LogCategoryId::Count);

struct LogCategoryInfo {
    LogCategoryId id;
    const char *shortName;
    const char *fullName;
};

// Constant rows in id order.
extern const LogCategoryInfo kLogCategoryTable[kLogCategoryCount];

class LogSink {
public:
    virtual ~LogSink() = default;
    // The line ends with exactly one newline.
    virtual void Log(LogSeverity severity, const char *line) = 0;
};

struct LogCategory {
    LogCategory(const char *shortName, const char *fullName, int32_t level, bool enabled);

    // A line passes when its severity number is not greater than the level.
    int32_t level;
    bool enabled;
    char fullName[128];
    char shortName[32];
    // Recursive so that a sink may log without deadlocking.
    std::recursive_mutex lock;
    std::set<LogSink *> sinks;
    bool hasListeners = false;

    void AddSink(LogSink *sink);
    void RemoveSink(LogSink *sink);
    void Deliver(LogSeverity severity, const char *line);
};

class LogHub {
public:
    // Builds the 26 categories from the table, all enabled, at the given level.
    explicit LogHub(LogSeverity level = LogSeverity::Info);
    LogHub(const LogHub &) = delete;
    LogHub &operator=(const LogHub &) = delete;

    LogCategory &Category(LogCategoryId id) { return *categories[static_cast<int>(id)]; }
    void AddSinkToAll(LogSink *sink);
    void RemoveSinkFromAll(LogSink *sink);

    void Write(LogSeverity severity, LogCategoryId category, const char *file, int line,
               const char *format, va_list args);

    LogCategory *categories[kLogCategoryCount];
    std::recursive_mutex lock;

private:
    std::unique_ptr<LogCategory> owned_[kLogCategoryCount];
};

// The hub that WriteLog delivers to; null unless someone installs one.
extern LogHub *g_LogHub;

// "MM:SS:mmm" of the local time; dest holds at least 32 bytes. Returns the length.
int FormatLogTimestamp(char *dest);

// The part of a source path that a log line prints: its last two components.
const char *ShortenSourcePath(const char *path);

constexpr size_t kLogLineBufferSize = 1024;
