/*
 * Walks guest code op by op, cuts it into functions and appends them to `functions`, which later
 * steps hash, index and name. A function closes at a return or an outgoing jump that no earlier
 * branch reaches past. Hashes must exist before RebuildHashIndex maps them to list positions, and
 * that index before known names can be matched. Known entries come from the built-in table, the
 * file and existing labels, and the first one stored for a hash and size wins. The index stores
 * positions rather than pointers, so erasing from the list calls for a rebuild.
 */
#include "Core/MIPS/MIPSAnalyst.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPSCodeUtils.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "common/CityHash.h"
#include "common/Config.h"
#include "common/FileUtil.h"
#include "common/Log.h"

namespace {

constexpr const char *kLogSource = "MIPS\\MIPSAnalyst";

constexpr uint32_t kNone = kNoBranchTarget;
constexpr uint32_t kJrRa = 0x03E00008;
// Indexed functions are longer than this; shorter ones are too common to name by hash.
constexpr uint32_t kMinIndexedSize = 16;

struct BuiltinKnownFunction {
    uint64_t hash;
    uint32_t size;
    const char *name;
};

// Hashes of library routines as games link them.
const BuiltinKnownFunction builtinKnownFunctions[] = {
    {0x006B570008068310ull, 184, "strtok_r"},
    {0x019BA2099FB88F3Cull, 48, "vector_normalize_t"},
    {0x0266F96D740C7E03ull, 912, "memcpy"},
    {0xFFC8F5F8F946152Cull, 192, "dl_write_light_color"},
};

// Only hash and size form the key. The name and the hardcoded flag take no part, so a second entry
// with the same code and another name is refused by the set.
struct KnownKeyOrder {
    bool operator()(const KnownFunction &a, const KnownFunction &b) const {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        return a.size < b.size;
    }
};

// Recursive because DiscoverFunctions holds it while calling steps that lock it again; a plain
// mutex would deadlock there.
std::recursive_mutex analystLock;
std::vector<AnalysedFunction> functions;
// Hash -> position in `functions`. Rebuilt whenever positions move.
std::unordered_multimap<uint64_t, size_t> hashIndex;
// A node-based set: inserting never moves an entry, so name pointers handed out by
// FindKnownFunctionName survive later loads.
std::set<KnownFunction, KnownKeyOrder> knownFunctions;
std::string lastKnownFunctionFile;

using Guard = std::lock_guard<std::recursive_mutex>;

// Matches j but not jal (0x0C000000). A call comes back, so it must not count as a way out of the
// function.
bool IsJ(uint32_t op) {
    return (op & 0xFC000000) == 0x08000000;
}

// The mask keeps bit 15, the sign of the immediate, along with the opcode and registers.
// 0x27BD0010 (+16) reduces to 0x27BD0000 and is a release; 0x27BDFFF0 (-16) reduces to 0x27BD8000
// and is a reserve.
bool IsStackRelease(uint32_t op) {
    return (op & 0xFFFF8000) == 0x27BD0000;  // addiu sp, sp, +imm
}

bool IsStackReserve(uint32_t op) {
    return (op & 0xFFFF8000) == 0x27BD8000;  // addiu sp, sp, -imm
}

// Cuts a longer name to N - 1 characters, which leaves room for the terminator; with 64-byte name
// fields, 63 characters survive.
template <size_t N>
void CopyName(char (&to)[N], const char *from) {
    const size_t length = strnlen(from, N - 1);
    memcpy(to, from, length);
    to[length] = 0;
}

// ApplyKnownFunctionNames rebuilds this text to tell the analyst's own label from a given one, so
// the format must stay the same for both uses. It needs 13 characters and a terminator.
std::string AutoName(uint32_t start) {
    char name[16];
    snprintf(name, sizeof(name), "z_un_%08x", start);
    return name;
}

// Where the conditional branch or j at the address goes, or kNone.
uint32_t BranchOrJumpTarget(uint32_t address, uint32_t op) {
    uint32_t target = CondBranchTarget(address, op);
    if (target == kNone && IsJ(op))
        target = JumpTargetAt(address);
    return target;
}

void InsertKnown(const char *name, uint64_t hash, uint32_t size, bool hardcoded) {
    KnownFunction entry;
    CopyName(entry.name, name);
    entry.hash = hash;
    entry.size = size;
    entry.hardcoded = hardcoded;
    knownFunctions.insert(entry);  // an existing key keeps its entry
}

}  // namespace

// Decides whether a far forward jump stays in the function, by looking for code at its target that
// branches back in. The first pass reads at most 1024 ops from target and stops after a jr ra; the
// last branch back it meets is the answer. The second pass runs only when the first finds none.
uint32_t ScanAheadForJumpBack(uint32_t target, uint32_t funcStart, uint32_t knownEnd) {
    // Targets more than 0x20000 bytes past the known end are not searched. The upper limit keeps
    // target + 4096 below from wrapping around to a small address.
    if (target > static_cast<uint64_t>(knownEnd) + 0x20000 || target >= 0xFFFFF000)
        return kNone;

    uint32_t result = kNone;
    uint32_t closest = target;
    uint32_t closestAddr = kNone;
    for (uint32_t a = target;; a += 4) {
        const uint32_t op = ReadGuestInstruction(a, true);
        const uint32_t b = BranchOrJumpTarget(a, op);
        if (b != kNone) {
            if (b >= funcStart && b <= knownEnd)
                result = a;
            // Remembers the lowest place between the known end and target that is branched to, and
            // the branch that goes there. That gap is what the second pass searches.
            if (b < closest && b > knownEnd) {
                closest = b;
                closestAddr = a;
            }
        }
        if (op == kJrRa || a + 4 >= target + 4096)
            break;
    }

    // A branch back to just past the known end, from where something else branches into the
    // function, still belongs to it.
    if (closestAddr != kNone && result == kNone) {
        // With a function from 0x1000 to 0x1040 and target 0x1200, a branch at 0x1210 to 0x1100
        // makes this loop read 0x1100 to 0x11FC. If 0x1108 branches to 0x1020, the result is
        // 0x1210, the branch that led into the gap, so the function grows over both pieces.
        for (uint32_t a = closest; a < target; a += 4) {
            const uint32_t op = ReadGuestInstruction(a, true);
            const uint32_t b = BranchOrJumpTarget(a, op);
            if (b != kNone && b >= funcStart && b <= knownEnd)
                result = closestAddr;
        }
    }
    return result;
}

// One pass with a small state machine. `furthest` is how far branches reach, `atEnd` says that an
// exit with nothing beyond it was met, and `looking` says that an exit was met but a branch
// reaches past it, so the end is still to come. A jr ra at 0x1010 with a branch to 0x1030 only
// sets `looking`; a jr ra at 0x1030 then closes the function with its delay slot at 0x1034.
void DiscoverFunctions(uint32_t start, uint32_t end, bool insertSymbols) {
    Guard guard(analystLock);

    // 64-bit addresses, so that a range that reaches the top of the address space ends there.
    const uint64_t rangeEnd = end;
    AnalysedFunction current;
    uint64_t currentStart = start;
    uint64_t furthest = 0;  // furthest forward branch target seen in the current function
    bool looking = false;
    bool atEnd = false;
    bool decreasedSp = false;
    bool isStraightLeaf = true;

    // Takes the address of the closing jump, records the function and resets the walk's state. The
    // delay slot at addr + 4 still belongs to the function, so the next one starts at addr + 8.
    auto closeFunction = [&](uint64_t addr) {
        current.start = static_cast<uint32_t>(currentStart);
        current.end = static_cast<uint32_t>(addr + 4);
        current.isStraightLeaf = isStraightLeaf;
        const int knownSize = CurrentSymbolTable->FunctionSizeAt(current.start);
        // The table's size is compared with end - start + 4, as the end is an op and not the
        // address after it. One mismatch turns insertSymbols off for the rest of the call, so
        // neither automatic nor known names are added afterwards.
        if (knownSize != -1) {
            current.foundInSymbolMap = true;
            if (static_cast<uint32_t>(knownSize) != current.end - current.start + 4)
                insertSymbols = false;
        }
        functions.push_back(current);
        current = AnalysedFunction();
        currentStart = addr + 8;
        looking = false;
        atEnd = false;
        decreasedSp = false;
        isStraightLeaf = true;
    };

    // The header has no increment because the body advances by one or two ops, depending on
    // whether a delay slot is skipped.
    for (uint64_t addr = start; addr <= rangeEnd && addr <= 0xFFFFFFFFull;) {
        const uint32_t at = static_cast<uint32_t>(addr);
        const uint32_t op = ReadGuestInstruction(at, true);
        // Kept apart from `furthest` so that the tests in this round still see the reach from
        // before this op; it is copied back at the foot of the loop.
        uint64_t newFurthest = furthest;
        bool exitJump = false;

        uint32_t target = CondBranchTarget(at, op);
        if (target != kNone) {
            isStraightLeaf = false;
            if (target > furthest)
                newFurthest = target;
        } else if (IsJ(op) && (target = JumpTargetAt(at)) != kNone) {
            // Code before the current start belongs to something else, so a jump there leaves the
            // function.
            if (target < currentStart) {
                exitJump = true;
            } else if (target <= addr || target <= furthest) {
                // A jump back inside the function, or not beyond what a branch reached.
            } else if (target <= addr + 0x80 && decreasedSp &&
                       !IsStackRelease(ReadGuestInstruction(at + 4, true))) {
                // A short jump forward with the stack frame still set up stays inside.
                furthest = target;
                // `furthest` was written directly because continue skips the copy at the foot of
                // the loop. The delay slot is the next op examined.
                addr += 4;
                continue;
            } else {
                // With no branch seen yet, the known end is the op after the delay slot. A j at
                // 0x1010 to 0x1100 then gives 0x1018; if 0x1120 branches back to 0x1008,
                // newFurthest becomes 0x1120 and the walk goes on. With no such branch the jump is
                // taken as an exit, as in a tail call.
                const uint32_t knownEnd = furthest != 0 ? static_cast<uint32_t>(furthest) : at + 8;
                const uint32_t jumpBack = ScanAheadForJumpBack(target, static_cast<uint32_t>(currentStart), knownEnd);
                if (jumpBack != kNone && jumpBack > addr && jumpBack > knownEnd)
                    newFurthest = jumpBack;
                else
                    exitJump = true;
            }
        }

        if (exitJump) {
            // Something branches past this jump, so the code after it is still part of the
            // function.
            if (addr < furthest) {
                looking = true;
                addr += 4;  // past the delay slot
            } else {
                atEnd = true;
            }
        }

        if (op == kJrRa) {
            if (addr < newFurthest) {
                looking = true;
                addr += 4;
            } else {
                atEnd = true;
            }
        }

        if (IsStackReserve(op))
            decreasedSp = true;
        else if (IsStackRelease(op))
            decreasedSp = false;

        // Leading nops are not part of the function.
        if (op == 0 && currentStart == addr)
            currentStart += 4;

        bool close = false;
        // Once an exit has been passed over and every known branch target is reached, an
        // unconditional jump backwards also ends the function, since nothing falls through it.
        // This catches functions whose last block loops back to a shared return.
        if (looking && newFurthest <= addr) {
            const uint32_t here = static_cast<uint32_t>(addr);
            uint32_t sure = AlwaysTakenBranchTargetAt(here);
            if (sure == kNone && IsJ(op))
                sure = JumpTargetAt(here);
            if (sure != kNone && sure < addr) {
                close = true;
            } else {
                // A forward jump gets the same look ahead as in the main test, and may push the
                // end out again.
                if (sure != kNone) {
                    const uint32_t knownEnd = newFurthest != 0 ? static_cast<uint32_t>(newFurthest) : here;
                    const uint32_t jumpBack = ScanAheadForJumpBack(sure, static_cast<uint32_t>(currentStart), knownEnd);
                    if (jumpBack != kNone && jumpBack > addr && jumpBack > knownEnd)
                        newFurthest = jumpBack;
                }
                close = atEnd;
            }
        } else {
            close = atEnd;
        }

        // Steps over the delay slot in addition to the usual advance, which lands on the new
        // currentStart. The reach must be zeroed too, or targets of the closed function would hold
        // the next one open.
        if (close) {
            closeFunction(addr);
            newFurthest = 0;
            addr += 4;
        }
        addr += 4;
        furthest = newFurthest;
    }

    // The function under way when the range ran out ends at the range's last op. A function
    // that would start past the range is none: it would lie outside the module.
    const uint64_t lastOp = static_cast<uint64_t>(start) + ((rangeEnd - start) & ~3ull);
    // The last op is rounded down relative to start: start 0x1000 and end 0x1017 give 0x1014. An
    // end below start makes that value meaningless, hence the first test.
    if (end >= start && currentStart <= lastOp) {
        current.start = static_cast<uint32_t>(currentStart);
        current.end = static_cast<uint32_t>(lastOp);
        current.isStraightLeaf = isStraightLeaf;
        functions.push_back(current);
    }

    // Runs over functions of earlier calls as well as the new ones, and must come before hashing
    // is put to use, as known entries are matched by size too.
    for (AnalysedFunction &f : functions) {
        f.size = f.end - f.start + 4;
        if (insertSymbols && !f.foundInSymbolMap)
            CurrentSymbolTable->AddFunctionSymbol(AutoName(f.start).c_str(), f.start, f.size, -1);
    }

    HashAnalysedFunctions();

    const std::string path = SystemDirectoryPath(DIRECTORY_SYSTEM) + "knownfuncs.ini";
    // The built-in rows go in first, so a file line with the same key cannot replace one and lose
    // its hardcoded flag. Loading must precede storing, because the store truncates the file and
    // writes back only what the map holds.
    if (g_Config.bFuncHashMap || g_Config.bFuncReplacements) {
        LoadBuiltinKnownFunctions();
        if (g_Config.bFuncHashMap) {
            LoadKnownFunctionFile(path);
            StoreKnownFunctionFile(path);
        }
        if (insertSymbols)
            ApplyKnownFunctionNames();
        if (g_Config.bFuncReplacements)
            InstallAllReplacements();
    }
}

void HashAnalysedFunctions() {
    Guard guard(analystLock);
    std::vector<uint8_t> words;
    for (AnalysedFunction &f : functions) {
        words.clear();
        bool hashable = true;
        // A 64-bit counter, since a function ending at 0xFFFFFFFC would make a 32-bit one wrap and
        // never finish.
        for (uint64_t a = f.start; a <= f.end; a += 4) {
            uint32_t op = ReadGuestInstruction(static_cast<uint32_t>(a), true);
            if ((op & 0xFC000000) == 0x68000000) {
                // Code that cannot be read back as the guest's own.
                hashable = false;
                break;
            }
            const uint64_t flags = GetOpcodeFlags(op);
            // A jal word 0x0C200040 enters the hash as 0x0C000000. Functions that differ only in
            // masked bits therefore hash alike.
            if (flags & IN_IMM26)
                op &= 0xFC000000;
            else if (flags & IN_IMM16)
                op &= 0xFFFF0000;
            // Bytes are taken lowest first by shifting, so the hashed string does not depend on
            // the host: 0x03E00008 becomes 08 00 E0 03.
            for (int shift = 0; shift < 32; shift += 8)
                words.push_back(static_cast<uint8_t>(op >> shift));
        }
        // Without hasHash the function stays out of the index and is never collected as a known
        // one.
        if (!hashable) {
            f.hasHash = false;
            continue;
        }
        f.hash = CityHash64(words.data(), words.size());
        f.hasHash = true;
    }
}

// Must follow hashing and any erasure from the list, since both change what an entry should point
// to. Functions of four ops or fewer are left out.
void RebuildHashIndex() {
    Guard guard(analystLock);
    hashIndex.clear();
    hashIndex.reserve(functions.size());
    for (size_t i = 0; i < functions.size(); ++i) {
        if (functions[i].hasHash && functions[i].size > kMinIndexedSize)
            hashIndex.emplace(functions[i].hash, i);
    }
}

// Matches from the known side: each entry looks up its hash in a fresh index, and several
// functions with the same code all get the name.
void ApplyKnownFunctionNames() {
    Guard guard(analystLock);
    RebuildHashIndex();
    for (const KnownFunction &known : knownFunctions) {
        auto range = hashIndex.equal_range(known.hash);
        for (auto it = range.first; it != range.second; ++it) {
            AnalysedFunction &f = functions[it->second];
            if (f.hash != known.hash || f.size != known.size)
                continue;
            // The record takes the known name even where the symbol table keeps a label of its
            // own.
            CopyName(f.name, known.name);
            const std::string label = CurrentSymbolTable->LabelNameAt(f.start);
            // Names that the module or the user gave stay.
            if (label.empty() || label == AutoName(f.start))
                CurrentSymbolTable->RenameLabel(known.name, f.start);
        }
    }
}

void CollectNamedFunctions() {
    Guard guard(analystLock);
    for (const AnalysedFunction &f : functions) {
        if (!f.hasHash || f.size <= kMinIndexedSize)
            continue;
        const std::string label = CurrentSymbolTable->LabelNameAt(f.start);
        // rfind at position 0 is a starts-with test. Names made from an address say nothing about
        // the code and would be wrong in another module.
        if (label.empty() || label.rfind("z_un_", 0) == 0 || label.rfind("u_un_", 0) == 0)
            continue;
        InsertKnown(label.c_str(), f.hash, f.size, false);
    }
}

void LoadBuiltinKnownFunctions() {
    Guard guard(analystLock);
    for (const BuiltinKnownFunction &row : builtinKnownFunctions)
        InsertKnown(row.name, row.hash, row.size, true);
}

// Adds to the map without clearing it, and keys already present keep their entries.
void LoadKnownFunctionFile(const std::string &path) {
    Guard guard(analystLock);
    FILE *file = File::OpenStdioFile(path, "r");
    if (!file) {
        WriteLog(LogSeverity::Warning, LogCategoryId::Loader, kLogSource, 1289, "Could not load hash map: %s",
                 path.c_str());
        return;
    }
    // Set only once the file has opened, so a failed load leaves the previous path in force for a
    // store with an empty path.
    lastKnownFunctionFile = path;

    // One entry per line; a line that does not parse is dropped.
    char line[1024];
    while (fgets(line, sizeof(line), file)) {
        const size_t length = strlen(line);
        // A missing newline means the buffer filled up, except on the last line, which may simply
        // lack one; that one is still parsed.
        if (length > 0 && line[length - 1] != '\n' && !feof(file)) {
            // The rest of an overlong line is dropped with it.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        unsigned long long hash = 0;
        int size = 0;
        char name[kAnalysedNameSize] = {};
        // The width of 63 leaves room for the terminator, and reading stops at a blank. A line
        // such as 019ba2099fb88f3c:48 = vector_normalize_t yields all three fields.
        if (sscanf(line, "%llx:%d = %63s", &hash, &size, name) == 3)
            InsertKnown(name, hash, static_cast<uint32_t>(size), false);
    }
    // fgets returns null for the end and for an error alike, so the two are told apart here.
    // Entries read before an error stay.
    if (ferror(file))
        WriteLog(LogSeverity::Warning, LogCategoryId::Loader, kLogSource, 1300, "Could not read from hash map: %s",
                 path.c_str());
    fclose(file);
}

void StoreKnownFunctionFile(const std::string &path) {
    Guard guard(analystLock);
    const std::string target = path.empty() ? lastKnownFunctionFile : path;
    // Collecting comes before the empty test, so labels alone are enough to produce a file. An
    // empty map returns without opening, and thus without truncating, what is there.
    CollectNamedFunctions();
    if (knownFunctions.empty())
        return;

    FILE *file = File::OpenStdioFile(target, "w");
    if (!file) {
        WriteLog(LogSeverity::Warning, LogCategoryId::Loader, kLogSource, 1232, "Could not store hash map: %s",
                 target.c_str());
        return;
    }
    for (const KnownFunction &known : knownFunctions) {
        if (known.hardcoded)
            continue;
        if (fprintf(file, "%016llx:%d = %s\n", static_cast<unsigned long long>(known.hash),
                    static_cast<int>(known.size), known.name) < 0) {
            WriteLog(LogSeverity::Warning, LogCategoryId::Loader, kLogSource, 1240, "Could not store hash map: %s",
                     target.c_str());
            break;
        }
    }
    // Buffered output may only reach the disk on closing, so a write failure can first show up
    // here.
    if (fclose(file) != 0)
        WriteLog(LogSeverity::Warning, LogCategoryId::Loader, kLogSource, 1240, "Could not store hash map: %s",
                 target.c_str());
}

const char *FindKnownFunctionName(uint64_t hash, uint32_t size) {
    KnownFunction key;
    key.hash = hash;
    key.size = size;
    auto it = knownFunctions.find(key);
    return it != knownFunctions.end() ? it->name : nullptr;
}

void InstallAllReplacements() {
    Guard guard(analystLock);
    for (const AnalysedFunction &f : functions)
        InstallReplacements(f.start, f.hash, f.size);
}

// Membership goes by the start address alone: a function that begins before the range and runs
// into it stays listed.
void DropAnalysedFunctions(uint32_t start, uint32_t end) {
    Guard guard(analystLock);
    const size_t before = functions.size();
    functions.erase(std::remove_if(functions.begin(), functions.end(),
                                   [&](const AnalysedFunction &f) { return f.start >= start && f.start <= end; }),
                    functions.end());
    RestoreReplacedOps(start, end);
    // Erasing shifts the positions of later functions, so the index is rebuilt unless the list did
    // not change.
    if (functions.empty())
        hashIndex.clear();
    else if (functions.size() != before)
        RebuildHashIndex();
}

// Leaves the known-function map alone, so names learned from one module can serve the next.
void ClearAnalysedFunctions() {
    Guard guard(analystLock);
    functions.clear();
    hashIndex.clear();
}

std::vector<AnalysedFunction> CopyAnalysedFunctions() {
    Guard guard(analystLock);
    return functions;
}

std::vector<uint32_t> IndexedFunctionStarts(uint64_t hash) {
    Guard guard(analystLock);
    std::vector<size_t> positions;
    auto range = hashIndex.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        positions.push_back(it->second);
    // The multimap gives equal keys in no useful order; sorting the positions restores list order.
    std::sort(positions.begin(), positions.end());
    std::vector<uint32_t> starts;
    for (size_t i : positions)
        starts.push_back(functions[i].start);
    return starts;
}

std::vector<KnownFunction> CopyKnownFunctions() {
    Guard guard(analystLock);
    return {knownFunctions.begin(), knownFunctions.end()};
}

void ForgetKnownFunctionsForTesting() {
    Guard guard(analystLock);
    knownFunctions.clear();
    lastKnownFunctionFile.clear();
}
