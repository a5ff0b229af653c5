#pragma once

#include <cstdint>

// Row flags of the replacement table.
enum : uint32_t {
    REPFLAG_DISABLED = 2,
    REPFLAG_HOOKENTER = 4,  // hook at the function's start plus the hook offset
    REPFLAG_HOOKEXIT = 8,   // hook at every jr ra of the function
};

// One native replacement of a known guest function.
struct ReplacementEntry {
    const char *name;
    int (*replaceFunc)();        // the body; its result is not used by the interpreter
    const void *translatorFunc;  // a code translator's own body, or null
    uint32_t flags;
    int32_t hookOffset;
};

// Rows of the replacement table, the terminating empty row not counted.
int GetReplacementFuncCount();
// No bounds check: the caller passes an index below the row count.
const ReplacementEntry *GetReplacementEntry(int index);

// When the op at the address is a replacement op (0x6A000000-0x6AFFFFFF) and the op it
// replaced is known, stores that op and returns true; otherwise returns false and leaves op
// alone. Reads guest code with code-translator blocks resolved.
bool LookUpReplacedOp(uint32_t address, uint32_t &op);

// Keeps the op that a replacement op written at the address covers; the replacement
// installer calls it before it patches guest code.
void RememberReplacedOp(uint32_t address, uint32_t savedOp);
