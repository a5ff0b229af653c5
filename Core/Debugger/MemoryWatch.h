#pragma once

// Memory watches: guest ranges whose reads or writes are logged or stop the CPU. The list is
// filled by the debugger front end and consulted by every thread that touches guest memory
// on the guest's behalf.

#include <cstdint>
#include <vector>

// Bits of MemoryWatch::condition.
constexpr uint32_t kWatchRead = 1;
constexpr uint32_t kWatchWrite = 2;
// Bits of MemoryWatch::action.
constexpr uint32_t kWatchLog = 1;
constexpr uint32_t kWatchBreak = 2;

struct MemoryWatch {
    uint32_t start;
    uint32_t end;        // one past the range; 0 watches the single address start
    uint32_t condition;  // kWatchRead, kWatchWrite
    uint32_t action;     // kWatchLog, kWatchBreak
    uint32_t hits;       // matching accesses so far

    // The log line of one matching access, when the action asks for it.
    void Report(uint32_t address, bool isWrite, uint32_t size, uint32_t pc) const;
};

// Reports one guest-memory access made on the guest's behalf: first guest address, whether it
// was a write, the byte count and the current pc. Never fails; may put the core into stepping
// before the caller goes on. The first watch that covers the access decides; bit 30 (the
// mirror bit) is ignored.
void CheckMemoryWatches(uint32_t address, bool isWrite, uint32_t size, uint32_t pc);

// The front end's side. A watch is appended with its hit count as given.
void AddMemoryWatch(const MemoryWatch &watch);
// Removes the first watch of that range; false when there is none.
bool RemoveMemoryWatch(uint32_t start, uint32_t end);
void ClearMemoryWatches();
// A copy of the list, hit counts included, in insertion order.
std::vector<MemoryWatch> ListMemoryWatches();
