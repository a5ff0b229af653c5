#include "Core/Debugger/MemoryWatch.h"

void CheckMemoryWatches(uint32_t address, bool isWrite, uint32_t size, uint32_t pc) {
    // No watches exist yet.
    (void)address;
    (void)isWrite;
    (void)size;
    (void)pc;
}
