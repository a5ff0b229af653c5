#pragma once

// Logs an ATRAC result through the call log of the system function that asked for it, and yields
// the code.
// Shared by the context and decoding halves of the ATRAC code; include it only from there.

#include <cstdint>

#include "Core/HLE/HLE.h"

#define ATRAC_RESULT(level, code, ...)                                                                    \
    LogHLECallResult(LogCategoryId::Me, LogSeverity::level, static_cast<uint32_t>(code), __FILE__, __LINE__, \
                     nullptr, 0, __VA_ARGS__)
