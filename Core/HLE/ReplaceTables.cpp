#include "Core/HLE/ReplaceTables.h"

#include <map>
#include <mutex>

#include "Core/MemMap.h"

namespace {
// The known-function bodies are added with the function analyst; until then only the
// terminating row.
const ReplacementEntry replacementTable[] = {
    {nullptr, nullptr, nullptr, 0, 0},
};

std::mutex replacedLock;
std::map<uint32_t, uint32_t> replacedOps;
}  // namespace

int GetReplacementFuncCount() {
    return static_cast<int>(sizeof(replacementTable) / sizeof(replacementTable[0])) - 1;
}

const ReplacementEntry *GetReplacementEntry(int index) {
    return &replacementTable[index];
}

void RememberReplacedOp(uint32_t address, uint32_t savedOp) {
    std::lock_guard<std::mutex> guard(replacedLock);
    replacedOps[address] = savedOp;
}

bool LookUpReplacedOp(uint32_t address, uint32_t &op) {
    uint32_t current = ReadGuestOpcodeNoReplace(address);
    if ((current & 0xFF000000) != 0x6A000000)
        return false;
    std::lock_guard<std::mutex> guard(replacedLock);
    auto it = replacedOps.find(address);
    if (it == replacedOps.end())
        return false;
    op = it->second;
    return true;
}
