#pragma once

// The GPU engine as the rest of the core sees it. The engine object itself (its display-list
// processor, backend, caches and threads) lives outside the core; the host start-up creates it
// and sets CurrentGpuEngine before the kernel starts. Operations are listed in the engine's slot
// order; only those that core code calls are declared.

#include <cstdint>
#include <string>

class GpuEngine {
public:
    virtual ~GpuEngine() = default;

    // Offered copies and fills whose source or destination lies in video memory. True: the
    // engine did the work and the caller must not touch guest memory; false: the caller does it.
    virtual bool TryMemoryCopy(uint32_t destination, uint32_t source, uint32_t size) = 0;
    virtual bool TryMemoryFill(uint32_t destination, uint8_t value, uint32_t size) = 0;
    // Writes the engine's frame-buffer contents for the range back into guest memory, before
    // guest code reads it.
    virtual void FlushRangeToMemory(uint32_t address, uint32_t size) = 0;
    // Takes guest memory that the CPU wrote into a frame buffer.
    virtual void LoadRangeFromMemory(uint32_t address, uint32_t size) = 0;
    // Takes stencil values that the CPU wrote into guest memory.
    virtual void LoadStencilFromMemory(uint32_t address, uint32_t size) = 0;
    // Drops (kind 1: one range) or writes back (kind 0, address 0, size 0xFFFFFFFF: everything)
    // the engine's copies of guest memory after the guest's data-cache calls.
    virtual void ForgetCachedRange(uint32_t address, uint32_t size, int kind) = 0;
    // A new guest program starts: everything the engine knew of the old one is stale.
    virtual void RestartForNewProgram() = 0;
    // The short and full descriptions that problem reports send.
    virtual void DescribeForReport(std::string &shortText, std::string &fullText) = 0;
};

// The one engine of the process; callers use it without testing it.
inline GpuEngine *CurrentGpuEngine = nullptr;
