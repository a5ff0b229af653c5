#pragma once

#include <cstdint>

// Reports one guest-memory access made on the guest's behalf: first guest address, whether it
// was a write, the byte count and the current pc. Never fails; may put the core into stepping
// before the caller goes on.
void CheckMemoryWatches(uint32_t address, bool isWrite, uint32_t size, uint32_t pc);
