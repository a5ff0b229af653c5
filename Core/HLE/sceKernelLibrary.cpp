/*
 * Serves the guest's Kernel_Library and SysclibForKernel calls: memory and text helpers that work
 * directly on guest memory, and tables that also route interrupt switch, LwMutex and thread calls
 * to their own modules. Addresses are resolved or range-checked first, and text is measured inside
 * its mapping before it is copied; when that fails, the text helpers write nothing and still
 * return a value to the guest. sceKernelMemcpy and sceKernelMemset offer work on VRAM to the GPU
 * engine and use the CPU path only if it declines.
 */
#include "Core/HLE/sceKernelLibrary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMutex.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceKernelTls.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Log.h"

namespace {

// Length of the NUL-terminated text at address inside its mapping; false (after the bad-pointer
// report for an invalid address) when there is no NUL before the mapping ends.
bool GuestTextLength(uint32_t address, uint32_t &length) {
    const uint8_t *text = GetPointer(address);
    if (!text)
        return false;
    // Bounds the search, so memchr does not read past the end of the mapping when the NUL is
    // missing.
    const uint32_t left = GuestBytesLeftInView(address);
    const void *nul = memchr(text, 0, left);
    if (!nul) {
        WARN_LOG(Kernel, "Unterminated text at %08x", address);
        return false;
    }
    length = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - text);
    return true;
}

// Reduces a comparison result to -1, 0 or 1.
int Sign(int difference) {
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

}  // namespace

uint32_t sceKernelMemcpy(uint32_t destination, uint32_t source, uint32_t size) {
    DEBUG_LOG(Kernel, "sceKernelMemcpy(dest=%08x, src=%08x, size=%i)", destination, source, size);
    CurrentCpuState->InvalidateCodeRange(source, size);
    bool done = false;
    // The engine is asked if either end lies in VRAM. When it takes the copy, done keeps the CPU
    // path from doing it a second time.
    if ((IsGuestVramAddress(source) || IsGuestVramAddress(destination)) && CurrentGpuEngine)
        done = CurrentGpuEngine->TryMemoryCopy(destination, source, size);
    // If either range is invalid nothing is copied, yet the guest still gets destination back.
    if (!done && IsValidGuestRange(destination, size) && IsValidGuestRange(source, size)) {
        uint8_t *dst = GuestMemoryBase + destination;
        const uint8_t *src = GuestMemoryBase + source;
        // The comparisons are strict, so ranges that just touch take the slower loop, with the
        // same result.
        if (destination + size < source || source + size < destination) {
            memcpy(dst, src, size);
        } else {
            // Overlapping ranges copy front to back in 8-byte units, as the console does: a unit
            // may read bytes an earlier unit wrote.
            uint32_t at = 0;
            // With destination = source + 4 and size 16, the first unit writes source + 4 to 11.
            // The second then reads source + 8 to 15, whose first four bytes are already the
            // original bytes 4 to 7. A plain memmove would give a different result.
            for (; at + 8 <= size; at += 8) {
                // The unit goes through a local buffer because the two 8-byte spans may themselves
                // overlap, which memcpy does not allow.
                uint8_t unit[8];
                memcpy(unit, src + at, 8);
                memcpy(dst + at, unit, 8);
            }
            for (; at < size; ++at)
                dst[at] = src[at];
        }
    }
    CheckMemoryWatches(source, false, size, CurrentCpuState->pc);
    CheckMemoryWatches(destination, true, size, CurrentCpuState->pc);
    return destination;
}

uint32_t sceKernelMemset(uint32_t address, uint32_t value, uint32_t count) {
    // Only the low byte of value counts, as in C: 0x1234 fills with 0x34.
    const uint8_t byte = static_cast<uint8_t>(value);
    DEBUG_LOG(Intc, "sceKernelMemset(ptr = %08x, c = %02x, n = %08x)", address, byte, count);
    // Returns before the address is looked at, so an empty fill reaches neither the GPU engine nor
    // memory.
    if (count == 0)
        return address;
    if (IsGuestVramAddress(address) && CurrentGpuEngine && CurrentGpuEngine->TryMemoryFill(address, byte, count))
        return address;
    FillGuestMemory(address, byte, count);
    return address;
}

uint32_t sysclib_memcpy(uint32_t dest, uint32_t src, uint32_t size) {
    ERROR_LOG(Kernel, "Untested sysclib_memcpy(dest=%08x, src=%08x, size=%i)", dest, src, size);
    uint8_t *to = GetPointerRange(dest, size);
    // The source is resolved only if the destination was, so one test of from covers both. If
    // either fails, nothing is copied.
    const uint8_t *from = to ? GetPointerRange(src, size) : nullptr;
    if (from)
        memmove(to, from, size);
    return dest;
}

uint32_t sysclib_strcat(uint32_t dest, uint32_t src) {
    ERROR_LOG(Kernel, "Untested sysclib_strcat(dest=%08x, src=%08x)", dest, src);
    uint32_t destLength = 0, srcLength = 0;
    if (!GuestTextLength(dest, destLength) || !GuestTextLength(src, srcLength))
        return dest;
    // Checks room for the whole result before writing: lengths 3 and 2 need 3 + 2 + 1 = 6 bytes,
    // counted from the start of dest.
    uint8_t *to = GetPointerRange(dest, destLength + srcLength + 1);
    // The extra byte is the NUL of src. memmove matters when both arguments are the same text:
    // "abc" appended to itself overwrites its own NUL at offset 3 and still ends up as "abcabc".
    if (to)
        memmove(to + destLength, GuestMemoryBase + src, srcLength + 1);
    return dest;
}

int sysclib_strcmp(uint32_t a, uint32_t b) {
    ERROR_LOG(Kernel, "Untested sysclib_strcmp(dest=%08x, src=%08x)", a, b);
    const uint8_t *left = GetPointer(a);
    const uint8_t *right = GetPointer(b);
    // An address that cannot be resolved gives 0, the same result as equal texts.
    if (!left || !right)
        return 0;
    // Stops at the end of either mapping as at a common NUL.
    const uint32_t limit = std::min(GuestBytesLeftInView(a), GuestBytesLeftInView(b));
    for (uint32_t i = 0; i < limit; ++i) {
        // The bytes are unsigned, so 0x80 sorts after 0x7F and gives 1.
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
        if (left[i] == 0)
            return 0;
    }
    return 0;
}

uint32_t sysclib_strcpy(uint32_t dest, uint32_t src) {
    ERROR_LOG(Kernel, "Untested sysclib_strcpy(dest=%08x, src=%08x)", dest, src);
    uint32_t length = 0;
    // The length is fixed before the copy. The loop below therefore ends after length + 1 bytes
    // even if an overlapping copy overwrites the NUL of src on the way.
    if (!GuestTextLength(src, length))
        return dest;
    uint8_t *to = GetPointerRange(dest, length + 1);
    if (to) {
        // Front to back, as the console copies an overlapping text.
        const uint8_t *from = GuestMemoryBase + src;
        for (uint32_t i = 0; i <= length; ++i)
            to[i] = from[i];
    }
    return dest;
}

// Returns 0 for a bad address or text without a NUL, which the guest cannot tell from an empty
// text.
uint32_t sysclib_strlen(uint32_t src) {
    ERROR_LOG(Kernel, "Untested sysclib_strlen(src=%08x)", src);
    uint32_t length = 0;
    if (!GuestTextLength(src, length))
        return 0;
    return length;
}

int sysclib_memcmp(uint32_t a, uint32_t b, uint32_t size) {
    ERROR_LOG(Kernel, "Untested sysclib_memcmp(dest=%08x, src=%08x, size=%i)", a, b, size);
    // With no bytes to compare the texts count as equal, and neither address is resolved.
    if (size == 0)
        return 0;
    const uint8_t *left = GetPointerRange(a, size);
    const uint8_t *right = left ? GetPointerRange(b, size) : nullptr;
    if (!right)
        return 0;
    // memcmp promises only the sign of its result, so Sign makes the value the guest sees the same
    // on every host.
    return Sign(memcmp(left, right, size));
}

int sysclib_sprintf(uint32_t dest, uint32_t format) {
    ERROR_LOG(Kernel, "Unimpl sysclib_sprintf(dest=%08x, src=%08x)", dest, format);
    uint32_t length = 0;
    if (!GuestTextLength(format, length))
        return 0;
    uint8_t *to = GetPointerRange(dest, length + 1);
    if (!to)
        return 0;
    memmove(to, GuestMemoryBase + format, length + 1);
    return static_cast<int>(length);
}

uint32_t sysclib_memset(uint32_t dest, uint32_t value, uint32_t size) {
    ERROR_LOG(Kernel, "Untested sysclib_memset(dest=%08x, data=%d ,size=%d)", dest, value, size);
    // The whole range has to be valid; otherwise nothing is filled, not even the part that is
    // mapped.
    if (IsValidGuestRange(dest, size))
        memset(GuestMemoryBase + dest, static_cast<uint8_t>(value), size);
    return 0;
}

namespace {

// Carried by the rows of sceKernelLockLwMutex and sceKernelLockLwMutexCB; the other rows of the
// table pass 0.
constexpr uint32_t kNoIntrNoDispatch = kHleNotInInterrupt | kHleNotDispatchSuspended;

// The TLS address row is filled in by its module.
const HLETableEntry kKernelLibraryRows[] = {
    {0x092968F4, WrapHle<&sceKernelCpuSuspendIntr>, "sceKernelCpuSuspendIntr", 'i', "", 0, 0},
    {0x5F10D406, WrapHle<&sceKernelCpuResumeIntr>, "sceKernelCpuResumeIntr", 'v', "x", 0, 0},
    {0x3B84732D, WrapHle<&sceKernelCpuResumeIntr>, "sceKernelCpuResumeIntrWithSync", 'v', "x", 0, 0},
    {0x47A0B729, WrapHle<&sceKernelIsCpuIntrSuspended>, "sceKernelIsCpuIntrSuspended", 'i', "i", 0, 0},
    {0xB55249D2, WrapHle<&sceKernelIsCpuIntrEnable>, "sceKernelIsCpuIntrEnable", 'i', "", 0, 0},
    {0xA089ECA4, WrapHle<&sceKernelMemset>, "sceKernelMemset", 'x', "xxx", 0, 0},
    {0xDC692EE3, WrapHle<&sceKernelTryLockLwMutex>, "sceKernelTryLockLwMutex", 'i', "xi", 0, 0},
    {0x37431849, WrapHle<&sceKernelTryLockLwMutex_600>, "sceKernelTryLockLwMutex_600", 'i', "xi", 0, 0},
    {0xBEA46419, WrapHle<&sceKernelLockLwMutex>, "sceKernelLockLwMutex", 'i', "xix", kNoIntrNoDispatch, 0},
    {0x1FC64E09, WrapHle<&sceKernelLockLwMutexCB>, "sceKernelLockLwMutexCB", 'i', "xix", kNoIntrNoDispatch, 0},
    {0x15B6446B, WrapHle<&sceKernelUnlockLwMutex>, "sceKernelUnlockLwMutex", 'i', "xi", 0, 0},
    {0xC1734599, WrapHle<&sceKernelReferLwMutexStatus>, "sceKernelReferLwMutexStatus", 'i', "xx", 0, 0},
    {0x293B45B8, WrapHle<&sceKernelGetThreadId>, "sceKernelGetThreadId", 'i', "", 0, 0},
    {0xD13BDE95, WrapHle<&sceKernelCheckThreadStack>, "sceKernelCheckThreadStack", 'i', "", 0, 0},
    {0x1839852A, WrapHle<&sceKernelMemcpy>, "sceKernelMemcpy", 'x', "xxx", 0, 0},
    {0xFA835CDE, WrapHle<&sceKernelGetTlsAddr>, "sceKernelGetTlsAddr", 'i', "i", 0, 0},
};

// The names here are the plain C ones, without the sysclib_ prefix that keeps the functions above
// apart from the host's C library.
const HLETableEntry kSysclibRows[] = {
    {0xAB7592FF, WrapHle<&sysclib_memcpy>, "memcpy", 'x', "xxx", 0, 0},
    {0x476FD94A, WrapHle<&sysclib_strcat>, "strcat", 'x', "xx", 0, 0},
    {0xC0AB8932, WrapHle<&sysclib_strcmp>, "strcmp", 'i', "xx", 0, 0},
    {0xEC6F1CF2, WrapHle<&sysclib_strcpy>, "strcpy", 'x', "xx", 0, 0},
    {0x52DF196C, WrapHle<&sysclib_strlen>, "strlen", 'x', "x", 0, 0},
    {0x81D0D1F7, WrapHle<&sysclib_memcmp>, "memcmp", 'i', "xxx", 0, 0},
    {0x7661E728, WrapHle<&sysclib_sprintf>, "sprintf", 'i', "xx", 0, 0},
    {0x10F3BB61, WrapHle<&sysclib_memset>, "memset", 'x', "xii", 0, 0},
};

}  // namespace

// The row count comes from the array itself, so a row can be added without a change here.
// sceKernelCpuResumeIntr has two rows, the second under its WithSync name.
void RegisterHleTable_Kernel_Library() {
    RegisterModuleTable("Kernel_Library", std::size(kKernelLibraryRows), kKernelLibraryRows);
}

void RegisterHleTable_SysclibForKernel() {
    RegisterModuleTable("SysclibForKernel", std::size(kSysclibRows), kSysclibRows);
}
