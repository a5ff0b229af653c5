#pragma once

#include <cstddef>

namespace platform {

// Fills dest from the kernel's random source. False when the kernel gives none; dest is then
// filled from the clock and process id, which still differs between processes.
bool FillRandomBytes(void *dest, size_t size);

}  // namespace platform
