#pragma once

#include <cstdint>

// When the op at the address is a replacement op (0x6A000000-0x6AFFFFFF) and the op it
// replaced is known, stores that op and returns true; otherwise returns false and leaves op
// alone. Reads guest code with code-translator blocks resolved.
bool LookUpReplacedOp(uint32_t address, uint32_t &op);

// Keeps the op that a replacement op written at the address covers; the replacement
// installer calls it before it patches guest code.
void RememberReplacedOp(uint32_t address, uint32_t savedOp);
