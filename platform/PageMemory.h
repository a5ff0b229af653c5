#pragma once

#include <cstddef>

namespace platform {

// Private anonymous read-write pages at an address of the kernel's choosing; they read as
// zero. Null on failure with errno set. The kernel rounds the size up to whole pages.
void *MapReadWritePages(size_t size);

// Gives back pages of MapReadWritePages; the size must cover the mapping. False with errno set
// on failure.
bool UnmapPages(void *base, size_t size);

}  // namespace platform
