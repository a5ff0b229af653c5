/*
 * Turns log calls into text lines and passes them to sinks. WriteLog packs its arguments for
 * WriteLogV, which drops the line unless logging is enabled and a hub is installed; LogHub::Write
 * then filters by category, builds the line on the stack and has the category deliver it. Locks
 * are taken hub first, then category. WriteDiagnostic is a separate route that ignores hub,
 * categories and configuration. Sinks are borrowed pointers, so a sink must be removed before it
 * is destroyed.
 */
#include "common/Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Config.h"
#include "common/LogHub.h"
#include "platform/DebugOutput.h"

const char *CurrentGuestThreadName = nullptr;
LogHub *g_LogHub = nullptr;

// The row position is what counts: LogHub copies row i into category i, and Category() indexes by
// the id's number. A row out of order would put the wrong name on lines, as the id column is not
// consulted here.
const LogCategoryInfo kLogCategoryTable[kLogCategoryCount] = {
    {LogCategoryId::Master, "*", "Master Log"},
    {LogCategoryId::Audio, "AUDIO", "sceAudio"},
    {LogCategoryId::Ctrl, "CTRL", "sceCtrl"},
    {LogCategoryId::Disp, "DISP", "sceDisplay"},
    {LogCategoryId::Font, "FONT", "sceFont"},
    {LogCategoryId::SceGe, "SCEGE", "sceGe"},
    {LogCategoryId::Intc, "INTC", "sceKernelInterrupt"},
    {LogCategoryId::Io, "IO", "sceIo"},
    {LogCategoryId::Kernel, "KERNEL", "sceKernel*"},
    {LogCategoryId::Module, "MODULE", "sceKernelModule"},
    {LogCategoryId::Net, "NET", "sceNet*"},
    {LogCategoryId::SceRtc, "SCERTC", "sceRtc"},
    {LogCategoryId::SceSas, "SCESAS", "sceSas"},
    {LogCategoryId::Util, "UTIL", "sceUtility"},
    {LogCategoryId::Boot, "BOOT", "Boot"},
    {LogCategoryId::Common, "COMMON", "Common"},
    {LogCategoryId::Cpu, "CPU", "CPU"},
    {LogCategoryId::FileSys, "FileSys", "File System"},
    {LogCategoryId::G3D, "G3D", "3D Graphics"},
    {LogCategoryId::Hle, "HLE", "HLE"},
    {LogCategoryId::Jit, "JIT", "JIT compiler"},
    {LogCategoryId::Loader, "LOAD", "Loader"},
    {LogCategoryId::Me, "ME", "Media Engine"},
    {LogCategoryId::MemMap, "MM", "Memory Map"},
    {LogCategoryId::Time, "TIME", "CoreTiming"},
    {LogCategoryId::SasMix, "SASMIX", "Sound Mixer (Sas)"},
};

// Cuts a name that is too long and always terminates it; a null name becomes an empty one.
static void CopyName(char *dest, size_t size, const char *src) {
    snprintf(dest, size, "%s", src ? src : "");
}

LogCategory::LogCategory(const char *shortName_, const char *fullName_, int32_t level_, bool enabled_)
    : level(level_), enabled(enabled_) {
    CopyName(fullName, sizeof(fullName), fullName_);
    CopyName(shortName, sizeof(shortName), shortName_);
}

void LogCategory::AddSink(LogSink *sink) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A set ignores duplicates, so a sink added twice gets each line once and a single RemoveSink
    // takes it out.
    sinks.insert(sink);
    // Kept in step with the set, because Write and IsLogEnabled test this flag instead of the set.
    hasListeners = !sinks.empty();
}

void LogCategory::RemoveSink(LogSink *sink) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    sinks.erase(sink);
    hasListeners = !sinks.empty();
}

// The lock is held while sinks run, so once RemoveSink returns on another thread, this category no
// longer calls that sink. A sink must not remove itself from inside Log: the recursive lock would
// let it, and the loop's iterator would become invalid.
void LogCategory::Deliver(LogSeverity severity, const char *line) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (LogSink *sink : sinks)
        sink->Log(severity, line);
}

LogHub::LogHub(LogSeverity level) {
    for (int i = 0; i < kLogCategoryCount; i++) {
        owned_[i] = std::make_unique<LogCategory>(kLogCategoryTable[i].shortName,
                                                  kLogCategoryTable[i].fullName,
                                                  static_cast<int32_t>(level), true);
        // A plain alias for indexing by id; owned_ keeps the object alive.
        categories[i] = owned_[i].get();
    }
}

void LogHub::AddSinkToAll(LogSink *sink) {
    for (LogCategory *category : categories)
        category->AddSink(sink);
}

void LogHub::RemoveSinkFromAll(LogSink *sink) {
    for (LogCategory *category : categories)
        category->RemoveSink(sink);
}

int FormatLogTimestamp(char *dest) {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        memset(&local, 0, sizeof(local));
    size_t len = strftime(dest, 32, "%M:%S", &local);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int ms = static_cast<int>(ts.tv_nsec / 1000000);
    int more = snprintf(dest + len, 32 - len, ":%03i", ms);
    return static_cast<int>(len) + (more > 0 ? more : 0);
}

static bool IsPathSeparator(char c) {
    // __FILE__ uses '/' here; paths written by hand may still use '\\'.
    return c == '/' || c == '\\';
}

// Returns a pointer into path, so it lives only as long as path does. "src/common/Log.cpp" gives
// "common/Log.cpp". With fewer than two separators the whole path comes back, as it does for
// "/a/b.c", since index 0 is not examined.
const char *ShortenSourcePath(const char *path) {
    size_t last = strlen(path);
    while (last > 0 && !IsPathSeparator(path[last - 1]))
        last--;
    if (last == 0)
        return path;
    // path[last - 1] is the last separator; look for the one before it.
    for (size_t i = last - 1; i-- > 1;) {
        if (IsPathSeparator(path[i]))
            return path + i + 1;
    }
    return path;
}

void LogHub::Write(LogSeverity severity, LogCategoryId categoryId, const char *file, int line,
                   const char *format, va_list args) {
    LogCategory &category = Category(categoryId);
    const int sev = static_cast<int>(severity);
    // Higher numbers are more detailed: at level Info (4), Debug (5) is dropped before any
    // formatting is done.
    if (sev > category.level || !category.enabled || !category.hasListeners)
        return;

    std::lock_guard<std::recursive_mutex> guard(lock);

    char timestamp[32];
    FormatLogTimestamp(timestamp);
    const char *path = ShortenSourcePath(file);
    const char letter = "-NEWIDV"[sev];

    char buf[kLogLineBufferSize];
    int head;
    if (CurrentGuestThreadName) {
        // Pads or cuts the thread name to exactly 12 characters, which keeps the following columns
        // aligned.
        head = snprintf(buf, sizeof(buf), "%s %-12.12s %c[%s]: %s:%d ", timestamp,
                        CurrentGuestThreadName, letter, category.shortName, path, line);
    } else {
        head = snprintf(buf, sizeof(buf), "%s %s:%d %c[%s]: ", timestamp, path, line, letter,
                        category.shortName);
    }
    // The text ends at byte 1021 at the latest, leaving 1022 for the newline and 1023 for the NUL.
    const int lastText = static_cast<int>(sizeof(buf)) - 2;
    if (head < 0)
        head = 0;
    // snprintf returns the length it wanted, not what it stored, so a long path can put head past
    // the buffer.
    if (head > lastText)
        head = lastText;

    // The room includes the NUL. With head = 30 it is 993, so up to 992 characters fill bytes 30
    // to 1021; a longer message is cut and end becomes 1022.
    int room = lastText + 1 - head;
    int msg = vsnprintf(buf + head, room, format, args);
    if (msg < 0) {
        msg = 0;
        buf[head] = '\0';
    }
    int end = head + msg;
    if (msg >= room)
        end = lastText;
    buf[end] = '\n';
    buf[end + 1] = '\0';

    category.Deliver(severity, buf);
}

void WriteLogV(LogSeverity severity, LogCategoryId category, const char *file, int line,
               const char *format, va_list args) {
    // Read once, so the null test and the call use the same pointer.
    LogHub *hub = g_LogHub;
    if (!g_Config.bEnableLogging || !hub)
        return;
    hub->Write(severity, category, file, line, format, args);
}

void WriteLog(LogSeverity severity, LogCategoryId category, const char *file, int line,
              const char *format, ...) {
    va_list args;
    va_start(args, format);
    WriteLogV(severity, category, file, line, format, args);
    va_end(args);
}

// Combines the tests of WriteLogV and LogHub::Write, so a caller can skip preparing costly
// arguments. A change to the filter there has to be repeated here.
bool IsLogEnabled(LogSeverity severity, LogCategoryId categoryId) {
    LogHub *hub = g_LogHub;
    if (!hub || !g_Config.bEnableLogging)
        return false;
    const LogCategory &category = hub->Category(categoryId);
    return category.level >= static_cast<int>(severity) && category.enabled &&
           category.hasListeners;
}

static constexpr int kDiagnosticBufferSize = 512;
// The newline goes here at the latest, the NUL right after it.
static constexpr int kDiagnosticLastNewline = 509;

void WriteDiagnostic(char kind, const char *file, int line, const char *format, ...) {
    char buf[kDiagnosticBufferSize];
    int prefix = snprintf(buf, sizeof(buf), "%c: %s:%i: ", kind, file, line);
    if (prefix < 0 || prefix >= kDiagnosticBufferSize)
        return;
    // A prefix of 510 or 511 bytes leaves no room; the newline still lands at 509.
    int head = prefix < kDiagnosticLastNewline ? prefix : kDiagnosticLastNewline;
    // After a 20-byte prefix the room is 490: at most 489 characters, ending at byte 508, just
    // before the newline.
    int room = kDiagnosticLastNewline + 1 - head;
    va_list args;
    va_start(args, format);
    int msg = vsnprintf(buf + head, room, format, args);
    va_end(args);
    if (msg < 0)
        msg = 0;
    int end = head + msg < kDiagnosticLastNewline ? head + msg : kDiagnosticLastNewline;
    buf[end] = '\n';
    buf[end + 1] = '\0';
    WriteDebuggerLine(buf);
    if (kind == 'F') {
        // _Exit runs no exit handlers or static destructors and need not flush streams, so pending
        // output is written out first.
        fflush(stdout);
        fflush(stderr);
        std::_Exit(1);
    }
}

static constexpr size_t kDebuggerLineMax = 4095;

void WriteDebuggerLine(const char *text) {
    char buf[kDebuggerLineMax + 1];
    // Text beyond 4095 bytes is cut, and strnlen reads no further than that.
    size_t len = strnlen(text, kDebuggerLineMax);
    memcpy(buf, text, len);
    buf[len] = '\0';
    platform::WriteDebugOutput(buf);
}
