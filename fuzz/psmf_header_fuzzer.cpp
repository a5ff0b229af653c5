// libFuzzer entry point for the PSMF header reader: any bytes, any length. Every field, stream
// entry and EP map entry must be read from inside the input, and the lookups must stay in the map.
// fuzz-sources: Core/HW/PsmfFormat.cpp
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/HW/PsmfFormat.h"
#include "common/Log.h"

// The reader's log lines are formatted and dropped.
void WriteLog(LogSeverity, LogCategoryId, const char *, int, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input, so that a read past its end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    PsmfHeader header;
    PsmfParseHeader(bytes.data(), bytes.size(), &header);
    if (header.entries.size() > header.streamCount)
        __builtin_trap();
    if ((uint64_t)header.epMap.size() * kPsmfEpEntrySize > size)
        __builtin_trap();
    PsmfLogStreams(header);

    int32_t time = 0;
    if (size >= 4)
        memcpy(&time, data + size - 4, 4);
    int index = PsmfFindEpIndexForTime(header.epMap, time);
    if (index < -1 || index >= (int)header.epMap.size())
        __builtin_trap();
    PsmfEpStreamPositionForTime(header.epMap, header.firstTimestamp, time);
    PsmfVersionIndex(header.version);
    return 0;
}
