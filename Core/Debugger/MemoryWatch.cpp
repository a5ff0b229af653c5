#include "Core/Debugger/MemoryWatch.h"

#include <atomic>
#include <mutex>
#include <string>

#include "Core/Core.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/Host.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kMirrorBit = 0x40000000;

std::mutex watchesLock;
std::vector<MemoryWatch> watches;
// Mirrors watches.size(), so that the guest-memory path costs one relaxed load while no watch
// exists. A watch added on another thread may be seen an access late; the list itself is only
// read under the lock.
std::atomic<size_t> watchCount{0};

bool Covers(const MemoryWatch &watch, uint32_t address, uint32_t size) {
    const uint32_t start = watch.start & ~kMirrorBit;
    if (watch.end == 0)
        return address == start;
    const uint64_t end = watch.end & ~kMirrorBit;
    return start < static_cast<uint64_t>(address) + size && address < end;
}

}  // namespace

void MemoryWatch::Report(uint32_t address, bool isWrite, uint32_t size, uint32_t pc) const {
    if (!(action & kWatchLog))
        return;
    // Describing takes the symbol table's lock: skip it when the line goes nowhere.
    if (!IsLogEnabled(LogSeverity::Notice, LogCategoryId::MemMap))
        return;
    const std::string where = CurrentSymbolTable->DescribeAddress(address);
    const std::string from = CurrentSymbolTable->DescribeAddress(pc);
    WriteLog(LogSeverity::Notice, LogCategoryId::MemMap, "Debugger\\Breakpoints", 43,
             "CHK %s%lld at %08x (%s), PC=%08x (%s)", isWrite ? "Write" : "Read",
             static_cast<long long>(size) * 8, address, where.c_str(), pc, from.c_str());
}

void CheckMemoryWatches(uint32_t address, bool isWrite, uint32_t size, uint32_t pc) {
    if (watchCount.load(std::memory_order_relaxed) == 0)
        return;

    MemoryWatch hit;
    {
        std::lock_guard<std::mutex> guard(watchesLock);
        const uint32_t plain = address & ~kMirrorBit;
        MemoryWatch *match = nullptr;
        for (MemoryWatch &watch : watches) {
            if (Covers(watch, plain, size)) {
                match = &watch;
                break;
            }
        }
        if (!match || !(match->condition & (isWrite ? kWatchWrite : kWatchRead)))
            return;
        match->hits++;
        hit = *match;
    }

    // Logging and stopping take other locks and sleep: not under ours.
    hit.Report(address, isWrite, size, pc);
    if (hit.action & kWatchBreak) {
        CoreControl::SetStepping(true);
        if (HostInterface *host = CurrentHost)
            host->SetDebugMode(true);
    }
}

void AddMemoryWatch(const MemoryWatch &watch) {
    std::lock_guard<std::mutex> guard(watchesLock);
    watches.push_back(watch);
    watchCount.store(watches.size(), std::memory_order_relaxed);
}

bool RemoveMemoryWatch(uint32_t start, uint32_t end) {
    std::lock_guard<std::mutex> guard(watchesLock);
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if (it->start == start && it->end == end) {
            watches.erase(it);
            watchCount.store(watches.size(), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void ClearMemoryWatches() {
    std::lock_guard<std::mutex> guard(watchesLock);
    watches.clear();
    watchCount.store(0, std::memory_order_relaxed);
}

std::vector<MemoryWatch> ListMemoryWatches() {
    std::lock_guard<std::mutex> guard(watchesLock);
    return watches;
}
