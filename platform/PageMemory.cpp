/*
 * Thin wrappers over mmap and munmap that turn MAP_FAILED into null and leave errno as set.
 */
#include "platform/PageMemory.h"

#include <sys/mman.h>

namespace platform {

void *MapReadWritePages(size_t size) {
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool UnmapPages(void *base, size_t size) {
    return munmap(base, size) == 0;
}

}  // namespace platform
