#include "Core/MIPS/MIPSDis.h"

#include <cstdio>

#include "Core/MIPS/MIPSTables.h"

// Until the formatters of each family exist, every row is shown by its name and its op word.
#define MIPS_DEFINE_DISASSEMBLER(name)                                                \
    void name(uint32_t op, char *out) {                                               \
        snprintf(out, 256, "%s\t%08x", GetOpcodeName(op), static_cast<unsigned>(op)); \
    }
MIPS_DISASSEMBLERS(MIPS_DEFINE_DISASSEMBLER)
#undef MIPS_DEFINE_DISASSEMBLER
