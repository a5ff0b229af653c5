/*
 * Keeps a page block that is replaced by a larger one when a request exceeds its capacity, and
 * stays empty if that fails.
 */
#include "common/PageBuffer32.h"

#include <cstddef>
#include <limits>

#include "common/MemoryUtil.h"

bool PageBuffer32::Reserve(uint64_t n) {
    if (count >= n)
        return true;
    Release();
    if (n > std::numeric_limits<size_t>::max() / sizeof(uint32_t))
        return false;
    data = static_cast<uint32_t *>(AllocatePageMemory(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (!data)
        return false;
    // Set only after success, since Release derives the size to free from it.
    count = n;
    return true;
}

void PageBuffer32::Release() {
    if (data)
        FreeMemoryPages(data, static_cast<size_t>(count) * sizeof(uint32_t));
    data = nullptr;
    count = 0;
}
