#pragma once

#include <cstddef>

// Aligned heap block; alignment is a power of two. Null (after a Warning alert) on failure.
void *AllocateAlignedBlock(size_t size, size_t alignment);
// Frees a block of AllocateAlignedBlock; null is ignored.
void ReleaseAlignedBlock(void *block);

// Zeroed read-write pages, the size rounded up to a multiple of 4096. Null (after a Warning
// alert) on failure.
void *AllocatePageMemory(size_t size);
// Releases a whole block of AllocatePageMemory; size is the size it was allocated with. Null is
// ignored.
void FreeMemoryPages(void *block, size_t size);

constexpr size_t kPageMemoryGrain = 4096;
