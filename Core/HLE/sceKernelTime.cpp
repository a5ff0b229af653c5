// The guest's system time, calendar time and clock conversions, all derived from emulated CPU
// time so that the guest sees time advance with the cycles it runs.

#include "Core/HLE/sceKernelTime.h"

#include <ctime>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceRtc.h"
#include "Core/MemMap.h"
#include "common/Log.h"

uint64_t KernelTimeStartSeconds = 0;

// Takes the base that sceKernelLibcTime adds to the elapsed emulated seconds. Until this has run
// the base is 0.
void __KernelTimeStartup() {
    KernelTimeStartSeconds = static_cast<uint64_t>(time(nullptr));
}

int sceKernelGetSystemTime(uint32_t timeAddress) {
    const uint64_t micros = CoreTiming::ElapsedMicros();
    if (IsValidGuestRange(timeAddress, 8))
        WriteGuestU64(micros, timeAddress);
    ChargeCycles(265);
    RequestReschedule("system time");
    return 0;
}

// Keeps only the low 32 bits, so the value wraps to 0 after 4,294,967,296 microseconds, a little
// under 72 minutes.
uint32_t sceKernelGetSystemTimeLow() {
    const uint64_t micros = CoreTiming::ElapsedMicros();
    ChargeCycles(165);
    RequestReschedule("system time");
    return static_cast<uint32_t>(micros);
}

uint64_t sceKernelGetSystemTimeWide() {
    // Reads the scaled counter, while the pointer and low-word forms read ElapsedMicros, so the
    // results are not interchangeable.
    const uint64_t micros = CoreTiming::ElapsedMicrosScaled();
    ChargeCycles(250);
    RequestReschedule("system time");
    return micros;
}

uint32_t sceKernelLibcClock() {
    const uint32_t micros = static_cast<uint32_t>(CoreTiming::ElapsedMicros());
    ChargeCycles(330);
    RequestReschedule("libc clock");
    return micros;
}

uint32_t sceKernelLibcTime(uint32_t timeAddress) {
    // Divides in 64 bits before narrowing, so the seconds keep rising past the point where 32-bit
    // microseconds would wrap. With 2,500,000 elapsed and a base of 1000 the result is 1002.
    const uint32_t t = static_cast<uint32_t>(CoreTiming::ElapsedMicros() / 1000000) +
                       static_cast<uint32_t>(KernelTimeStartSeconds);
    DEBUG_LOG(Kernel, "%i = sceKernelLibcTime(%08X)", static_cast<int>(t), timeAddress);
    ChargeCycles(3385);
    // A null address only skips the store. Any other bad address returns 0, after the cycles are
    // charged but without a reschedule.
    if (IsValidGuestRange(timeAddress, 4))
        WriteGuestU32(t, timeAddress);
    else if (timeAddress != 0)
        return 0;
    RequestReschedule("libc time");
    return t;
}

uint32_t sceKernelLibcGettimeofday(uint32_t timevalAddress, uint32_t timezoneAddress) {
    // The range check has to come first, since the timeval is filled through a raw host pointer.
    if (IsValidGuestRange(timevalAddress, 8))
        __RtcFillTimeval(GuestMemoryBase + timevalAddress);
    DEBUG_LOG(Kernel, "sceKernelLibcGettimeofday(%08x, %08x)", timevalAddress, timezoneAddress);
    ChargeCycles(1885);
    RequestReschedule("libc timeofday");
    return 0;
}

int sceKernelSysClock2USec(uint32_t clockAddress, uint32_t secondsAddress, uint32_t microsAddress) {
    const uint64_t clock = ReadGuestU64(clockAddress);
    // A clock of 2,500,000 splits into 2 seconds and 500,000 microseconds. Each output is checked
    // separately, so either can be left out.
    if (IsValidGuestRange(secondsAddress, 4))
        WriteGuestU32(static_cast<uint32_t>(clock / 1000000), secondsAddress);
    if (IsValidGuestRange(microsAddress, 4))
        WriteGuestU32(static_cast<uint32_t>(clock % 1000000), microsAddress);
    ChargeCycles(415);
    return 0;
}

int sceKernelSysClock2USecWide(uint32_t low, uint32_t high, uint32_t secondsAddress, uint32_t microsAddress) {
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. With high 1
    // and low 0 the clock is 4,294,967,296, giving 4294 seconds and 967,296 microseconds.
    const uint64_t clock = static_cast<uint64_t>(high) << 32 | low;
    if (IsValidGuestRange(secondsAddress, 4)) {
        WriteGuestU32(static_cast<uint32_t>(clock / 1000000), secondsAddress);
        if (IsValidGuestRange(microsAddress, 4))
            WriteGuestU32(static_cast<uint32_t>(clock % 1000000), microsAddress);
    } else if (IsValidGuestRange(microsAddress, 4)) {
        // Without a seconds output the whole low word is the microseconds, as on the console.
        WriteGuestU32(low, microsAddress);
    }
    ChargeCycles(385);
    return 0;
}

int sceKernelUSec2SysClock(uint32_t micros, uint32_t clockAddress) {
    // The clock already counts microseconds, so converting only widens the value to 64 bits.
    if (IsValidGuestRange(clockAddress, 8))
        WriteGuestU64(micros, clockAddress);
    ChargeCycles(165);
    return 0;
}

uint64_t sceKernelUSec2SysClockWide(uint32_t micros) {
    ChargeCycles(150);
    return micros;
}
