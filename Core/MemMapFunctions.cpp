#include <algorithm>
#include <atomic>
#include <cstring>

#include "Core/Core.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Each kind is reported once per process; two threads may both report the first one.
std::atomic<bool> reportedPointer{false};
std::atomic<bool> reportedRead[4];
std::atomic<bool> reportedWrite[4];

// Sends the report when the mark was not set yet, then sets it.
template <typename... Args>
void ReportOnce(std::atomic<bool> &mark, const char *format, Args... args) {
    if (mark.load(std::memory_order_relaxed))
        return;
    CompatReport::SendMessage(format, args...);
    mark.store(true, std::memory_order_relaxed);
}

int WidthIndex(int widthBits) {
    switch (widthBits) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    default: return 3;
    }
}

uint32_t CurrentPc() {
    return CurrentCpuState->pc;
}

uint32_t CurrentLr() {
    return CurrentCpuState->r[31];
}

void StopOnBadAccess() {
    if (g_Config.bIgnoreBadMemAccess)
        return;
    CoreControl::SetStepping(true);
    if (CurrentHost)
        CurrentHost->SetDebugMode(true);
}

// The translated form of a valid address in the first view of its region, so that copies
// between mirrors of the same memory see the overlap.
uint32_t CanonicalGuestAddress(uint32_t a) {
    if (IsGuestRamAddress(a))
        return a & 0x3FFFFFFF;
    if (IsGuestVramAddress(a))
        return kGuestVramBase | (a & (kGuestVramSize - 1));
    return a & 0xBFFFFFFF;
}

}  // namespace

void ReportBadGuestRead(uint32_t address, int widthBits) {
    const uint32_t pc = CurrentPc(), lr = CurrentLr();
    if (g_Config.bJit && g_Config.bIgnoreBadMemAccess) {
        WriteLog(LogSeverity::Warning, LogCategoryId::MemMap, "MemmapFunctions", 91,
                 "ReadFromHardware: Invalid address %08x", address);
    } else {
        WriteLog(LogSeverity::Warning, LogCategoryId::MemMap, "MemmapFunctions", 93,
                 "ReadFromHardware: Invalid address %08x PC %08x LR %08x", address, pc, lr);
    }
    ReportOnce(reportedRead[WidthIndex(widthBits)],
               "ReadFromHardware: Invalid address %08x near PC %08x LR %08x", address, pc, lr);
    StopOnBadAccess();
}

void ReportBadGuestWrite(uint32_t address, int widthBits) {
    const uint32_t pc = CurrentPc(), lr = CurrentLr();
    if (g_Config.bJit && g_Config.bIgnoreBadMemAccess) {
        WriteLog(LogSeverity::Warning, LogCategoryId::MemMap, "MemmapFunctions", 127,
                 "WriteToHardware: Invalid address %08x", address);
    } else {
        WriteLog(LogSeverity::Warning, LogCategoryId::MemMap, "MemmapFunctions", 129,
                 "WriteToHardware: Invalid address %08x\tPC %08x LR %08x", address, pc, lr);
    }
    ReportOnce(reportedWrite[WidthIndex(widthBits)],
               "WriteToHardware: Invalid address %08x near PC %08x LR %08x", address, pc, lr);
    StopOnBadAccess();
}

void ReportBadGuestPointer(uint32_t address) {
    const uint32_t pc = CurrentPc(), lr = CurrentLr();
    WriteLog(LogSeverity::Error, LogCategoryId::MemMap, "MemmapFunctions", 55,
             "Unknown GetPointer %08x PC %08x LR %08x", address, pc, lr);
    ReportOnce(reportedPointer, "Unknown GetPointer %08x PC %08x LR %08x", address, pc, lr);
    StopOnBadAccess();
}

void ReportBadGuestRange(uint32_t address, uint32_t size) {
    const uint32_t pc = CurrentPc(), lr = CurrentLr();
    WriteLog(LogSeverity::Error, LogCategoryId::MemMap, "MemmapFunctions", __LINE__,
             "GetPointer range %08x size %08x leaves its view PC %08x LR %08x", address, size, pc, lr);
    ReportOnce(reportedPointer, "GetPointer range %08x size %08x leaves its view PC %08x LR %08x",
               address, size, pc, lr);
    StopOnBadAccess();
}

void FillGuestMemory(uint32_t address, uint8_t value, uint32_t count) {
    if (uint8_t *p = GetPointerRange(address, count)) {
        memset(p, value, count);
    } else {
        // The refused range has been logged once as a whole; its bytes that do lie in memory are
        // still filled, as byte writes would leave them, without a line for every other byte.
        uint32_t at = address;
        for (uint32_t left = count; left != 0;) {
            const uint32_t inView = GuestBytesLeftInView(at);
            // Validity changes only at 16 KiB steps (the scratchpad is the smallest view), so
            // unmapped space is crossed a step at a time.
            const uint32_t step = inView != 0 ? inView : kGuestScratchpadSize - (at & (kGuestScratchpadSize - 1));
            const uint32_t n = std::min(step, left);
            if (inView != 0)
                memset(GuestMemoryBase + at, value, n);
            at += n;  // wraps at the top of the address space, as the byte writes did
            left -= n;
        }
    }
    CheckMemoryWatches(address, true, count, CurrentPc());
}

void CopyGuestToGuest(uint32_t destination, uint32_t source, uint32_t size) {
    uint8_t *to = GetPointerRange(destination, size);
    uint8_t *from = GetPointerRange(source, size);
    if (to && from) {
        // Both ranges sit inside one mapping each, so translated to their region's first view they
        // still lie in mapped memory (a VRAM range runs on into the mirrors that follow).
        memmove(GuestMemoryBase + CanonicalGuestAddress(destination),
                GuestMemoryBase + CanonicalGuestAddress(source), size);
        CheckMemoryWatches(source, false, size, CurrentPc());
    }
    CheckMemoryWatches(destination, true, size, CurrentPc());
}

void CopyHostToGuestChecked(uint32_t destination, const void *source, uint32_t size) {
    if (uint8_t *to = GetPointerRange(destination, size)) {
        if (size)
            memcpy(to, source, size);
        CheckMemoryWatches(destination, true, size, CurrentPc());
    }
}

void CopyFromGuest(void *destination, uint32_t source, uint32_t size) {
    if (const uint8_t *from = GetPointerRange(source, size)) {
        if (size)
            memcpy(destination, from, size);
        CheckMemoryWatches(source, false, size, CurrentPc());
    }
}

void StoreRecordToGuest(uint32_t address, const void *record, uint32_t size) {
    CopyHostToGuestChecked(address, record, size);
}
