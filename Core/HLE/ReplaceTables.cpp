// Installing and undoing replacement ops. The table and the bodies are in ReplaceFunctions.cpp.

#include "Core/HLE/ReplaceTables.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

constexpr const char *kLogSource = "HLE\\ReplaceTables";
#define REPLACE_LOG(sev, ...) WriteLog(LogSeverity::sev, LogCategoryId::Hle, kLogSource, __LINE__, __VA_ARGS__)

constexpr uint32_t kJrRa = 0x03E00008;

// Only the top byte decides, so 0x6A000005 (row 5) passes like any other row.
bool IsReplacementOp(uint32_t op) {
    return (op & 0xFF000000) == kReplacementOpBase;
}

// Re-entrant: installing reads guest code, which looks replaced ops up.
std::recursive_mutex replaceLock;
// Several rows may share one name, so each name keeps a list of row numbers.
std::map<std::string, std::vector<int>> replacementNameIndex;
// The guest's own op under every replacement op written, by address.
std::map<uint32_t, uint32_t> replacedOps;

}  // namespace

// Starts from an empty index, so a second call does not list rows twice. InstallReplacements finds
// its rows only through this index, which is what keeps disabled rows from being installed.
void BuildReplacementIndex() {
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    replacementNameIndex.clear();
    const int count = GetReplacementFuncCount();
    for (int i = 0; i < count; ++i) {
        const ReplacementEntry *entry = GetReplacementEntry(i);
        if (!entry->name || (entry->flags & REPFLAG_DISABLED))
            continue;
        replacementNameIndex[entry->name].push_back(i);
    }
}

// Replacement ops still in memory lose their records here and RestoreReplacedOps can no longer
// undo them, so any restoring must come first. Installing finds nothing until
// BuildReplacementIndex runs again.
void ClearReplacementState() {
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    replacedOps.clear();
    replacementNameIndex.clear();
}

std::vector<int> FindReplacementsForHash(uint64_t hash, uint32_t size) {
    const char *name = FindKnownFunctionName(hash, size);
    if (!name)
        return {};
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    auto it = replacementNameIndex.find(name);
    if (it == replacementNameIndex.end())
        return {};
    return it->second;
}

bool PatchReplacementOp(uint32_t address, int row) {
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    const uint32_t op = ReadGuestInstruction(address, false);
    uint32_t saved = op;
    // A replacement op must not be saved as the guest's op, or restoring would bring back another
    // row. With 0x6A000003 in memory and row 7 wanted, the saved op comes from the record made for
    // row 3, and 0x6A000007 is written.
    if (IsReplacementOp(op)) {
        const int oldRow = static_cast<int>(op & 0x00FFFFFF);
        if (oldRow == row)
            return false;
        REPLACE_LOG(Warning, "Replacement func changed at %08x (%d -> %d)", address, oldRow, row);
        auto it = replacedOps.find(address);
        saved = it != replacedOps.end() ? it->second : 0;
    }
    if ((ReadGuestU32(address) & 0xFF000000) == 0x68000000)
        REPLACE_LOG(Warning, "Replacing jitted func address %08x", address);
    // The first record stays: it holds the guest's own op.
    replacedOps.emplace(address, saved);
    // The row must fit in 24 bits: a larger or negative one could alter the top byte, and
    // IsReplacementOp would no longer recognise the word.
    WriteGuestU32(kReplacementOpBase | static_cast<uint32_t>(row), address);
    return true;
}

void InstallReplacements(uint32_t address, uint64_t hash, uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    // Rows go in table order, so when two target the same address the later one stays in memory.
    for (int row : FindReplacementsForHash(hash, size)) {
        const ReplacementEntry *entry = GetReplacementEntry(row);
        if (!(entry->flags & REPFLAG_HOOKEXIT)) {
            uint32_t target = address;
            // The unsigned addition wraps, so a negative offset moves backwards: -4 at 0x08804000
            // gives 0x08803FFC.
            if (entry->flags & REPFLAG_HOOKENTER)
                target += static_cast<uint32_t>(entry->hookOffset);
            if (PatchReplacementOp(target, row))
                REPLACE_LOG(Info, "Replaced %s at %08x with hash %016llx", entry->name, address,
                            static_cast<unsigned long long>(hash));
        } else if (size != 0) {
            bool patched = false;
            // Rounds up to whole words, so 10 bytes give 3. The 64-bit sum keeps a size close to
            // the 32-bit limit from wrapping to a tiny count.
            const uint32_t words = static_cast<uint32_t>((static_cast<uint64_t>(size) + 3) / 4);
            for (uint32_t i = 0; i < words; ++i) {
                const uint32_t at = address + i * 4;
                if (ReadGuestInstruction(at, true) == kJrRa && PatchReplacementOp(at, row))
                    patched = true;
            }
            if (patched)
                REPLACE_LOG(Info, "Replaced %s at %08x with hash %016llx", entry->name, address,
                            static_cast<unsigned long long>(hash));
        }
    }
}

void RestoreReplacedOps(uint32_t start, uint32_t end) {
    if (start == end)
        return;
    if (end < start)
        std::swap(start, end);
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    const auto first = replacedOps.lower_bound(start);
    const auto last = replacedOps.upper_bound(end);
    int restored = 0;
    for (auto it = first; it != last; ++it) {
        // Guest code may have been overwritten since the patch. Writing the old op over it would
        // corrupt the new code, so such an address only loses its record.
        if (IsReplacementOp(ReadGuestU32(it->first))) {
            WriteGuestU32(it->second, it->first);
            ++restored;
        }
    }
    REPLACE_LOG(Info, "Restored %d replaced funcs between %08x-%08x", restored, start, end);
    replacedOps.erase(first, last);
}

void RememberReplacedOp(uint32_t address, uint32_t savedOp) {
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    // Assignment overwrites an earlier record, unlike the emplace in PatchReplacementOp, which
    // keeps the first.
    replacedOps[address] = savedOp;
}

bool LookUpReplacedOp(uint32_t address, uint32_t &op) {
    // Memory is checked before the record, because a record can outlive its replacement op.
    // Ordinary ops also leave here without taking the lock.
    const uint32_t current = ReadGuestOpcodeNoReplace(address);
    if (!IsReplacementOp(current))
        return false;
    std::lock_guard<std::recursive_mutex> guard(replaceLock);
    auto it = replacedOps.find(address);
    if (it == replacedOps.end())
        return false;
    op = it->second;
    return true;
}
