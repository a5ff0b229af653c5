#pragma once

#include <cstdarg>
#include <cstdint>

// Severity numbers are part of the line format ("-NEWIDV"[severity]).
enum class LogSeverity : int32_t {
    Notice = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6,
};

enum class LogCategoryId : int32_t {
    Master = 0,
    Audio,
    Ctrl,
    Disp,
    Font,
    SceGe,
    Intc,
    Io,
    Kernel,
    Module,
    Net,
    SceRtc,
    SceSas,
    Util,
    Boot,
    Common,
    Cpu,
    FileSys,
    G3D,
    Hle,
    Jit,
    Loader,
    Me,
    MemMap,
    Time,
    SasMix,
    Count,
};

void WriteLog(LogSeverity severity, LogCategoryId category, const char *file, int line,
              const char *format, ...) __attribute__((format(printf, 5, 6)));
void WriteLogV(LogSeverity severity, LogCategoryId category, const char *file, int line,
               const char *format, va_list args) __attribute__((format(printf, 5, 0)));
bool IsLogEnabled(LogSeverity severity, LogCategoryId category);

#define LOG_AT(sev, cat, ...) \
    WriteLog(LogSeverity::sev, LogCategoryId::cat, __FILE__, __LINE__, __VA_ARGS__)
#define NOTICE_LOG(cat, ...) LOG_AT(Notice, cat, __VA_ARGS__)
#define ERROR_LOG(cat, ...) LOG_AT(Error, cat, __VA_ARGS__)
#define WARN_LOG(cat, ...) LOG_AT(Warning, cat, __VA_ARGS__)
#define INFO_LOG(cat, ...) LOG_AT(Info, cat, __VA_ARGS__)
#define DEBUG_LOG(cat, ...) LOG_AT(Debug, cat, __VA_ARGS__)
#define VERBOSE_LOG(cat, ...) LOG_AT(Verbose, cat, __VA_ARGS__)

// Framework diagnostics: one line to the debugger output, "E: file:line: message\n".
// Kind 'F' stops the program after the line is written.
void WriteDiagnostic(char kind, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void WriteDebuggerLine(const char *text);

#define ELOG(...) WriteDiagnostic('E', __FILE__, __LINE__, __VA_ARGS__)
#define WLOG(...) WriteDiagnostic('W', __FILE__, __LINE__, __VA_ARGS__)
#define ILOG(...) WriteDiagnostic('I', __FILE__, __LINE__, __VA_ARGS__)
#define FLOG(...) WriteDiagnostic('F', __FILE__, __LINE__, __VA_ARGS__)

// Name of the guest thread that runs now, or null; kept current by the guest kernel.
extern const char *CurrentGuestThreadName;
