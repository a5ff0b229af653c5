#pragma once

// Native replacements of known guest functions. The function analyst names guest functions from
// a hash of their code; for names in the replacement table, a replacement op (0x6A000000 | row)
// is written over the function's first instruction or over a hook point inside it. The CPU then
// runs the row's native body instead of the function, or before the hooked instruction.

#include <cstdint>
#include <vector>

// Row flags of the replacement table.
enum : uint32_t {
    REPFLAG_ALLOWINLINE = 1,  // a code translator may place its body inline
    REPFLAG_DISABLED = 2,     // never indexed or installed; a replacement op of it runs the guest op
    REPFLAG_HOOKENTER = 4,    // hook at the function's start plus the hook offset
    REPFLAG_HOOKEXIT = 8,     // hook at every jr ra of the function
};

// The top byte of a replacement op; the low 24 bits are the row.
constexpr uint32_t kReplacementOpBase = 0x6A000000;

// One native replacement of a known guest function.
struct ReplacementEntry {
    const char *name;
    // The body: the cycles that the replaced guest code stands for. The interpreter ignores it.
    int (*replaceFunc)();
    const void *translatorFunc;  // a code translator's own body, or null
    uint32_t flags;
    int32_t hookOffset;  // bytes from the function start, for hook rows
};

// Rows of the replacement table, the terminating empty row not counted.
int GetReplacementFuncCount();
// The row, or null for an index outside the table.
const ReplacementEntry *GetReplacementEntry(int index);

// Indexes every named row that is not disabled by its name, in row order.
void BuildReplacementIndex();
// Forgets the replaced ops and the name index (guest memory is left as it is).
void ClearReplacementState();

// The rows registered for the name that the known-function map gives (hash, size); empty when
// either lookup fails.
std::vector<int> FindReplacementsForHash(uint64_t hash, uint32_t size);
// Patches the function at the address with every row found for (hash, size).
void InstallReplacements(uint32_t address, uint64_t hash, uint32_t size);
// Writes the replacement op of the row at the address, keeping the guest's own op. False when
// the op of that row is there already.
bool PatchReplacementOp(uint32_t address, int row);
// Writes the saved ops back over the replacement ops still in [start, end] (either order) and
// forgets that range.
void RestoreReplacedOps(uint32_t start, uint32_t end);

// When the op at the address is a replacement op (0x6A000000-0x6AFFFFFF) and the op it
// replaced is known, stores that op and returns true; otherwise returns false and leaves op
// alone. Reads guest code with code-translator blocks resolved.
bool LookUpReplacedOp(uint32_t address, uint32_t &op);

// Records the op that a replacement op at the address covers, replacing any record there.
// PatchReplacementOp keeps its own records; this is for code that writes replacement ops itself.
void RememberReplacedOp(uint32_t address, uint32_t savedOp);
