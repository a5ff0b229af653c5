/*
 * Hands out two kinds of raw memory: heap blocks with a chosen alignment, and whole pages from the
 * platform layer. A failed allocation raises an alert and returns null, so callers still have to
 * check the result. The size of a page block is not recorded, so the caller passes it again on
 * release and both paths round it the same way.
 */
#include "common/MemoryUtil.h"

#include <cerrno>
#include <cstdlib>

#include "common/MsgHandler.h"
#include "common/SystemText.h"
#include "platform/PageMemory.h"

// 0 when the rounded size does not fit in size_t.
static size_t RoundToPageGrain(size_t size) {
    // Without this check, adding 4095 near the top of size_t would wrap to a tiny size.
    if (size > static_cast<size_t>(-1) - (kPageMemoryGrain - 1))
        return 0;
    // 1 and 4096 give 4096, 4097 gives 8192; 0 stays 0, which AllocatePageMemory treats as a
    // failure.
    return (size + kPageMemoryGrain - 1) & ~(kPageMemoryGrain - 1);
}

void *AllocateAlignedBlock(size_t size, size_t alignment) {
    void *block = nullptr;
    bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
    if (powerOfTwo) {
        // posix_memalign wants at least pointer alignment; smaller powers of two are implied.
        if (alignment < sizeof(void *))
            alignment = sizeof(void *);
        if (posix_memalign(&block, alignment, size) != 0)
            block = nullptr;
    }
    if (!block)
        PanicAlert("Failed to allocate aligned memory");
    return block;
}

void ReleaseAlignedBlock(void *block) {
    free(block);
}

void *AllocatePageMemory(size_t size) {
    size_t rounded = RoundToPageGrain(size);
    void *block = rounded ? platform::MapReadWritePages(rounded) : nullptr;
    if (!block)
        PanicAlert("Failed to allocate raw memory");
    return block;
}

void FreeMemoryPages(void *block, size_t size) {
    if (!block)
        return;
    size_t rounded = RoundToPageGrain(size);
    if (rounded == 0) {
        // No system call ran on this path, so errno is set by hand to give the alert below a
        // reason to print.
        errno = EINVAL;
    } else if (platform::UnmapPages(block, rounded)) {
        return;
    }
    PanicAlert("FreeMemoryPages failed!\n%s", FormatLastSystemError());
}
