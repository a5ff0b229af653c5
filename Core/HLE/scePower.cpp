/*
 * Emulates the guest's power services: callback slots, clock settings, fixed battery readings and
 * an exclusive lock on the volatile memory region. Guest calls arrive through two tables at the
 * end, and both lead to the same volatile memory functions and so to one shared lock. A thread
 * that finds the lock held is queued with its output pointers, and a later unlock fills them in
 * and wakes it. The state is held in file-level variables, which __PowerStartup resets and
 * __PowerSerializeState saves and loads. The CPU clock is the exception, as it is kept by
 * CoreTiming.
 */
#include "Core/HLE/scePower.h"

#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// A lock request that has to wait. The output pointers are kept because the region is written only
// when the unlock grants the lock, long after the arguments of the original call were read.
struct VolatileWaiter {
    SceUID threadId;
    uint32_t addrPtr;
    uint32_t sizePtr;
};

// Zero marks a free slot, which is why registration refuses a callback id of 0.
uint32_t powerCallbacks[kPowerCallbackSlots] = {};
bool volatileMemLocked = false;
// Served from the front, so the longest waiter comes first. An entry can outlive its thread's
// wait, so the unlock checks each one before using it.
std::vector<VolatileWaiter> volatileWaiters;
// Stored for the getters and the save state only. scePowerSetCpuClockFrequency leaves it alone, so
// it can differ from the CPU clock.
uint32_t pllFreqMHz = 222;
uint32_t busFreqMHz = 111;

// Charged when a lock is granted at once, by either the trying or the waiting call. Failed calls
// and calls that start a wait are not charged.
constexpr int kVolatileLockCycles = 500000;

// A positive iCPUSpeed overrides the guest. The setters ask this before they check ranges and then
// return 0, so under an override even a frequency of 0 is reported as success and no clock
// changes.
bool ClocksLockedByConfig(const char *call) {
    if (g_Config.iCPUSpeed <= 0)
        return false;
    INFO_LOG(Hle, "%s: locked by user config at %i MHz", call, g_Config.iCPUSpeed);
    return true;
}

// The guest's pointers may be anything; a word goes only where all four bytes are memory.
void WriteRegion(uint32_t addrPtr, uint32_t sizePtr) {
    if (IsValidGuestRange(addrPtr, 4))
        WriteGuestU32(kVolatileMemAddress, addrPtr);
    if (IsValidGuestRange(sizePtr, 4))
        WriteGuestU32(kVolatileMemSize, sizePtr);
}

// Tells whether a queued thread is still blocked on this lock. Checking the status alone is not
// enough: a thread released from here may since have begun waiting for something else, and waking
// it would end the wrong wait. The id 1 is the one scePowerVolatileMemLock passes to
// __KernelEnterWait.
bool WaitsForVolatileMem(SceUID threadId) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    return thread && thread->HasStatus(kThreadWaiting) &&
           thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::VolatileMem) && thread->nt.waitId == 1;
}

// The common part of the trying and the waiting call. The mode is tested first, so a nonzero mode
// gives the mode error even while the lock is held. The guest's pointers are written only on
// success.
uint32_t VolatileMemTryLock(int mode, uint32_t addrPtr, uint32_t sizePtr) {
    if (mode != 0)
        return kErrorPowerInvalidMode;
    if (volatileMemLocked)
        return kErrorVolatileMemLocked;
    WriteRegion(addrPtr, sizePtr);
    volatileMemLocked = true;
    return 0;
}

// Slot -1 asks for the first free slot and returns its index, while a named slot returns 0 on
// success. Slots from kPowerCallbackSlots to 31 get the privileged error, and values below -1 or
// above 31 the invalid one. These checks come before any use of the array, so the index further
// down is in range.
int scePowerRegisterCallback(int slot, int cbId) {
    if (slot < -1 || slot > 31)
        return static_cast<int>(kErrorPowerInvalidValue);
    if (slot >= kPowerCallbackSlots)
        return static_cast<int>(kErrorPowerPrivilegedSlot);
    if (cbId == 0)
        return static_cast<int>(kErrorPowerInvalidCallback);
    // With slot 0 taken and slot 1 free, the callback goes into slot 1 and the guest gets 1, the
    // number it needs to unregister it.
    if (slot == -1) {
        for (int i = 0; i < kPowerCallbackSlots; i++) {
            if (powerCallbacks[i] == 0) {
                powerCallbacks[i] = static_cast<uint32_t>(cbId);
                // The callback is notified as soon as it is registered, without waiting for a
                // power event. The slot is filled first.
                __KernelNotifyCallback(cbId, kPowerCallbackRegisteredArg);
                return i;
            }
        }
        return static_cast<int>(kErrorPowerNoFreeSlot);
    }
    // A taken slot is never overwritten; the guest has to unregister the old callback first.
    if (powerCallbacks[slot] != 0)
        return static_cast<int>(kErrorPowerSlotTaken);
    powerCallbacks[slot] = static_cast<uint32_t>(cbId);
    __KernelNotifyCallback(cbId, kPowerCallbackRegisteredArg);
    return 0;
}

int scePowerUnregisterCallback(int slot) {
    // The cast lets one comparison reject both ends: -1 becomes 0xFFFFFFFF, which is above 31. The
    // automatic choice that -1 stands for when registering therefore does not exist here.
    if (static_cast<uint32_t>(slot) > 31)
        return static_cast<int>(kErrorPowerInvalidValue);
    if (slot >= kPowerCallbackSlots)
        return static_cast<int>(kErrorPowerPrivilegedSlot);
    if (powerCallbacks[slot] == 0)
        return static_cast<int>(kErrorPowerSlotEmpty);
    powerCallbacks[slot] = 0;
    return 0;
}

// The tick does nothing, and the queries after it give constant answers that describe a machine on
// external power with a full battery that is not charging.
int scePowerTick() { return 0; }
int scePowerIsPowerOnline() { return 1; }
int scePowerIsBatteryExist() { return 1; }
int scePowerIsBatteryCharging() { return 0; }
int scePowerGetBatteryChargingStatus() { return 0; }
int scePowerIsLowBattery() { return 0; }
int scePowerGetBatteryLifePercent() { return 100; }
int scePowerGetBatteryLifeTime() { return 0; }
int scePowerGetBatteryTemp() { return 0; }

uint32_t scePowerSetCpuClockFrequency(int mhz) {
    if (ClocksLockedByConfig("scePowerSetCpuClockFrequency"))
        return 0;
    // Both ends are included, so 1 and 333 pass while 0 and 334 are refused with the clock
    // unchanged.
    if (mhz < 1 || mhz > 333) {
        WARN_LOG(Hle, "scePowerSetCpuClockFrequency(%i): invalid frequency", mhz);
        return kErrorPowerInvalidFrequency;
    }
    CoreTiming::SetCpuMHz(mhz);
    return 0;
}

// The bus clock is a remembered number: it changes what the bus getters report and what is saved,
// and CoreTiming is not told of it.
uint32_t scePowerSetBusClockFrequency(int mhz) {
    if (ClocksLockedByConfig("scePowerSetBusClockFrequency"))
        return 0;
    if (mhz < 1 || mhz > 111) {
        WARN_LOG(Hle, "scePowerSetBusClockFrequency(%i): invalid frequency", mhz);
        return kErrorPowerInvalidFrequency;
    }
    busFreqMHz = static_cast<uint32_t>(mhz);
    return 0;
}

uint32_t scePowerSetClockFrequency(int pll, int cpu, int bus) {
    if (ClocksLockedByConfig("scePowerSetClockFrequency"))
        return 0;
    // The check comes before the first store, so a refused call leaves the CPU, PLL and bus
    // figures as they were.
    if (cpu < 1 || cpu > 333) {
        WARN_LOG(Hle, "scePowerSetClockFrequency(%i,%i,%i): invalid frequency", pll, cpu, bus);
        return kErrorPowerInvalidFrequency;
    }
    CoreTiming::SetCpuMHz(cpu);
    pllFreqMHz = static_cast<uint32_t>(pll);
    busFreqMHz = static_cast<uint32_t>(bus);
    return 0;
}

// Both CPU getters ask CoreTiming each time, so they also reflect a speed set from the user's
// configuration.
uint32_t scePowerGetCpuClockFrequency() { return static_cast<uint32_t>(CoreTiming::GetCpuMHz()); }
uint32_t scePowerGetBusClockFrequency() { return busFreqMHz; }
uint32_t scePowerGetPllClockFrequency() { return pllFreqMHz; }
float scePowerGetCpuClockFrequencyFloat() { return static_cast<float>(CoreTiming::GetCpuMHz()); }
float scePowerGetBusClockFrequencyFloat() { return static_cast<float>(busFreqMHz); }
float scePowerGetPllClockFrequencyFloat() { return static_cast<float>(pllFreqMHz); }
// Passes on the configured model number itself, not a yes or no.
uint32_t scePowerIsPSPNonFat() { return static_cast<uint32_t>(g_Config.iPSPModel); }

// Never waits: if the lock is held, the guest gets the error at once. That is an ordinary outcome
// and is only logged, while other errors are also sent to CompatReport.
int scePowerVolatileMemTryLock(int mode, uint32_t addrPtr, uint32_t sizePtr) {
    const uint32_t error = VolatileMemTryLock(mode, addrPtr, sizePtr);
    if (error == 0) {
        ChargeCycles(kVolatileLockCycles);
    } else if (error == kErrorVolatileMemLocked) {
        ERROR_LOG(Hle, "sceKernelVolatileMemTryLock(%i, %08x, %08x) - already locked!", mode, addrPtr, sizePtr);
    } else {
        ERROR_LOG(Hle, "%08x=sceKernelVolatileMemTryLock(%i, %08x, %08x) - error", error, mode, addrPtr, sizePtr);
        CompatReport::SendMessage("%08x=sceKernelVolatileMemTryLock(%i, %08x, %08x) - error", error, mode, addrPtr,
                                  sizePtr);
    }
    return static_cast<int>(error);
}

// Waits if the lock is held, so it first refuses the two situations in which a thread may not
// block: dispatch disabled, then interrupt context. Both refusals come before the lock is looked
// at, so they apply even when it is free.
int scePowerVolatileMemLock(int mode, uint32_t addrPtr, uint32_t sizePtr) {
    if (!__KernelDispatchAllowed()) {
        WARN_LOG(Hle, "sceKernelVolatileMemLock(%i, %08x, %08x): dispatch disabled", mode, addrPtr, sizePtr);
        // The region's address and size are handed out even though the call fails and the lock is
        // not taken. The interrupt case does the same.
        WriteRegion(addrPtr, sizePtr);
        return static_cast<int>(kErrorDispatchSuspended);
    }
    if (__InInterruptContext()) {
        WARN_LOG(Hle, "sceKernelVolatileMemLock(%i, %08x, %08x): in interrupt", mode, addrPtr, sizePtr);
        WriteRegion(addrPtr, sizePtr);
        return static_cast<int>(kErrorInInterrupt);
    }
    const uint32_t error = VolatileMemTryLock(mode, addrPtr, sizePtr);
    if (error == 0) {
        ChargeCycles(kVolatileLockCycles);
    } else if (error == kErrorVolatileMemLocked) {
        WARN_LOG(Hle, "sceKernelVolatileMemLock(%i, %08x, %08x) - already locked, waiting", mode, addrPtr, sizePtr);
        // Nothing has been written to the guest's pointers yet; scePowerVolatileMemUnlock does it
        // from this entry.
        volatileWaiters.push_back({__KernelCurrentThreadId(), addrPtr, sizePtr});
        // The wait kind and the id 1 must match what WaitsForVolatileMem tests. Otherwise the
        // unlock would drop this entry as stale and the thread would never be given the lock.
        __KernelEnterWait(ThreadWaitKind::VolatileMem, 1, 0, 0, false, "volatile mem waited");
        return 0;
    } else {
        ERROR_LOG(Hle, "%08x=sceKernelVolatileMemLock(%i, %08x, %08x) - error", error, mode, addrPtr, sizePtr);
        CompatReport::SendMessage("%08x=sceKernelVolatileMemLock(%i, %08x, %08x) - error", error, mode, addrPtr,
                                  sizePtr);
    }
    return static_cast<int>(error);
}

// Releases the lock or passes it straight to the next waiter. No owner is recorded, so the call
// succeeds from whichever thread makes it, provided the mode is 0 and the lock is held.
int scePowerVolatileMemUnlock(int mode) {
    if (mode != 0) {
        ERROR_LOG(Hle, "sceKernelVolatileMemUnlock(%i) - invalid mode", mode);
        CompatReport::SendMessage("sceKernelVolatileMemUnlock(%i) - invalid mode", mode);
        return static_cast<int>(kErrorPowerInvalidMode);
    }
    if (!volatileMemLocked) {
        ERROR_LOG(Hle, "sceKernelVolatileMemUnlock(%i) FAILED - not locked", mode);
        CompatReport::SendMessage("sceKernelVolatileMemUnlock(%i) FAILED - not locked", mode);
        return static_cast<int>(kErrorVolatileMemNotLocked);
    }
    // Cleared before the queue is searched, so the lock ends up free when no entry is still
    // waiting.
    volatileMemLocked = false;
    // Waiters that stopped waiting meanwhile (killed, released) are dropped on the way.
    while (!volatileWaiters.empty()) {
        // This is a copy, since the erase below would leave a reference to the front element
        // dangling.
        const VolatileWaiter waiter = volatileWaiters.front();
        volatileWaiters.erase(volatileWaiters.begin());
        if (!WaitsForVolatileMem(waiter.threadId))
            continue;
        WriteRegion(waiter.addrPtr, waiter.sizePtr);
        // The lock is taken again on the waiter's behalf before it is woken, so no other thread
        // can get in between. With A killed and B and C waiting, A is dropped, B gets the lock and
        // C stays queued for the next unlock.
        volatileMemLocked = true;
        // The 0 matches what a lock granted at once returns.
        __KernelResumeThreadFromWait(waiter.threadId, 0);
        INFO_LOG(Hle, "sceKernelVolatileMemUnlock(%i) handed over to another thread", mode);
        RequestReschedule("volatile mem unlocked");
        break;
    }
    return 0;
}

// Checks the type and keeps no state, which is why one function can serve both the lock and the
// unlock row of kSceSuspendForUserTable.
int sceKernelPowerLock(int type) {
    return type != 0 ? static_cast<int>(kErrorPowerInvalidMode) : 0;
}

int sceKernelPowerTick(int type) {
    DEBUG_LOG(Hle, "UNIMPL 0=sceKernelPowerTick(%i)", type);
    return 0;
}

// Adapts a float getter to a table handler. The getter is a template argument, so each one yields
// its own function without parameters. The result goes to f[0] because MIPS returns floats in that
// register.
template <float (*F)()>
void WrapFloatResult() {
    CurrentCpuState->f[0] = F();
}

// Several ids may share a handler: three rows lead to scePowerSetClockFrequency and two to
// scePowerUnregisterCallback. Rows with nullptr provide an id and a name but no implementation.
const HLETableEntry kScePowerTable[] = {
    {0x04B7766E, WrapHle<&scePowerRegisterCallback>, "scePowerRegisterCallback", 'i', "ii", 0, 0},
    {0xEFD3C963, WrapHle<&scePowerTick>, "scePowerTick", 'i', "", 0, 0},
    {0x87440F5E, WrapHle<&scePowerIsPowerOnline>, "scePowerIsPowerOnline", 'i', "", 0, 0},
    {0x0AFD0D8B, WrapHle<&scePowerIsBatteryExist>, "scePowerIsBatteryExist", 'i', "", 0, 0},
    {0x1E490401, WrapHle<&scePowerIsBatteryCharging>, "scePowerIsBatteryCharging", 'i', "", 0, 0},
    {0xB4432BC8, WrapHle<&scePowerGetBatteryChargingStatus>, "scePowerGetBatteryChargingStatus", 'i', "", 0, 0},
    {0xD3075926, WrapHle<&scePowerIsLowBattery>, "scePowerIsLowBattery", 'i', "", 0, 0},
    {0x2085D15D, WrapHle<&scePowerGetBatteryLifePercent>, "scePowerGetBatteryLifePercent", 'i', "", 0, 0},
    {0x8EFB3FA2, WrapHle<&scePowerGetBatteryLifeTime>, "scePowerGetBatteryLifeTime", 'i', "", 0, 0},
    {0x28E12023, WrapHle<&scePowerGetBatteryTemp>, "scePowerGetBatteryTemp", 'i', "", 0, 0},
    {0xDFA8BAF8, WrapHle<&scePowerUnregisterCallback>, "scePowerUnregisterCallback", 'i', "i", 0, 0},
    {0xDB9D28DD, WrapHle<&scePowerUnregisterCallback>, "scePowerUnregitserCallback", 'i', "i", 0, 0},
    {0x843FBF43, WrapHle<&scePowerSetCpuClockFrequency>, "scePowerSetCpuClockFrequency", 'x', "i", 0, 0},
    {0xB8D7B3FB, WrapHle<&scePowerSetBusClockFrequency>, "scePowerSetBusClockFrequency", 'x', "i", 0, 0},
    {0xFEE03A2F, WrapHle<&scePowerGetCpuClockFrequency>, "scePowerGetCpuClockFrequency", 'x', "", 0, 0},
    {0x478FE6F5, WrapHle<&scePowerGetBusClockFrequency>, "scePowerGetBusClockFrequency", 'x', "", 0, 0},
    {0xFDB5BFE9, WrapHle<&scePowerGetCpuClockFrequency>, "scePowerGetCpuClockFrequencyInt", 'x', "", 0, 0},
    {0xBD681969, WrapHle<&scePowerGetBusClockFrequency>, "scePowerGetBusClockFrequencyInt", 'x', "", 0, 0},
    {0xB1A52C83, WrapFloatResult<&scePowerGetCpuClockFrequencyFloat>, "scePowerGetCpuClockFrequencyFloat", 'f', "",
     0, 0},
    {0x9BADB3EB, WrapFloatResult<&scePowerGetBusClockFrequencyFloat>, "scePowerGetBusClockFrequencyFloat", 'f', "",
     0, 0},
    {0x737486F2, WrapHle<&scePowerSetClockFrequency>, "scePowerSetClockFrequency", 'x', "iii", 0, 0},
    {0x34F9C463, WrapHle<&scePowerGetPllClockFrequency>, "scePowerGetPllClockFrequencyInt", 'x', "", 0, 0},
    {0xEA382A27, WrapFloatResult<&scePowerGetPllClockFrequencyFloat>, "scePowerGetPllClockFrequencyFloat", 'f', "",
     0, 0},
    {0xEBD177D6, WrapHle<&scePowerSetClockFrequency>, "scePower_EBD177D6", 'x', "iii", 0, 0},
    {0x469989AD, WrapHle<&scePowerSetClockFrequency>, "scePower_469989ad", 'x', "iii", 0, 0},
    {0xA85880D0, WrapHle<&scePowerIsPSPNonFat>, "scePower_a85880d0_IsPSPNonFat", 'x', "", 0, 0},
    {0x23C31FFE, WrapHle<&scePowerVolatileMemLock>, "scePowerVolatileMemLock", 'i', "ixx", 0, 0},
    {0xFA97A599, WrapHle<&scePowerVolatileMemTryLock>, "scePowerVolatileMemTryLock", 'i', "ixx", 0, 0},
    {0xB3EDD801, WrapHle<&scePowerVolatileMemUnlock>, "scePowerVolatileMemUnlock", 'i', "i", 0, 0},
    {0x2B51FE2F, nullptr, "scePower_2B51FE2F", '?', "", 0, 0},
    {0x442BFBAC, nullptr, "scePowerGetBacklightMaximum", '?', "", 0, 0},
    {0xEDC13FE5, nullptr, "scePowerGetIdleTimer", '?', "", 0, 0},
    {0x7F30B3B1, nullptr, "scePowerIdleTimerEnable", '?', "", 0, 0},
    {0x972CE941, nullptr, "scePowerIdleTimerDisable", '?', "", 0, 0},
    {0x27F3292C, nullptr, "scePowerBatteryUpdateInfo", '?', "", 0, 0},
    {0xE8E4E204, nullptr, "scePower_E8E4E204", '?', "", 0, 0},
    {0xB999184C, nullptr, "scePowerGetLowBatteryCapacity", '?', "", 0, 0},
    {0x78A1A796, nullptr, "scePowerIsSuspendRequired", '?', "", 0, 0},
    {0x94F5A53F, nullptr, "scePowerGetBatteryRemainCapacity", '?', "", 0, 0},
    {0xFD18A0FF, nullptr, "scePowerGetBatteryFullCapacity", '?', "", 0, 0},
    {0x862AE1A6, nullptr, "scePowerGetBatteryElec", '?', "", 0, 0},
    {0x483CE86B, nullptr, "scePowerGetBatteryVolt", '?', "", 0, 0},
    {0xCB49F5CE, nullptr, "scePowerGetBatteryChargeCycle", '?', "", 0, 0},
    {0x23436A4A, nullptr, "scePowerGetInnerTemp", '?', "", 0, 0},
    {0x0CD21B1F, nullptr, "scePowerSetPowerSwMode", '?', "", 0, 0},
    {0x165CE085, nullptr, "scePowerGetPowerSwMode", '?', "", 0, 0},
    {0xD6D016EF, nullptr, "scePowerLock", '?', "", 0, 0},
    {0xCA3D34C1, nullptr, "scePowerUnlock", '?', "", 0, 0},
    {0xDB62C9CF, nullptr, "scePowerCancelRequest", '?', "", 0, 0},
    {0x7FA406DD, nullptr, "scePowerIsRequest", '?', "", 0, 0},
    {0x2B7C7CF4, nullptr, "scePowerRequestStandby", '?', "", 0, 0},
    {0xAC32C9CC, nullptr, "scePowerRequestSuspend", '?', "", 0, 0},
    {0x2875994B, nullptr, "scePower_2875994B", '?', "", 0, 0},
    {0x0074EF9B, nullptr, "scePowerGetResumeCount", '?', "", 0, 0},
    {0x545A7F3C, nullptr, "scePower_545A7F3C", '?', "", 0, 0},
    {0xA4E93389, nullptr, "scePower_A4E93389", '?', "", 0, 0},
    {0x3951AF53, nullptr, "scePowerWaitRequestCompletion", '?', "", 0, 0},
    {0x0442D852, nullptr, "scePowerRequestColdReset", '?', "", 0, 0},
    {0xBAFA3DF0, nullptr, "scePowerGetCallbackMode", '?', "", 0, 0},
    {0xA9D22232, nullptr, "scePowerSetCallbackMode", '?', "", 0, 0},
};

// The volatile memory rows use the same functions as kScePowerTable, so a lock taken through one
// module can be released through the other.
const HLETableEntry kSceSuspendForUserTable[] = {
    {0xEADB1BD7, WrapHle<&sceKernelPowerLock>, "sceKernelPowerLock", 'i', "i", 0, 0},
    {0x3AEE7261, WrapHle<&sceKernelPowerLock>, "sceKernelPowerUnlock", 'i', "i", 0, 0},
    {0x090CCB3F, WrapHle<&sceKernelPowerTick>, "sceKernelPowerTick", 'i', "i", 0, 0},
    {0xA14F40B2, WrapHle<&scePowerVolatileMemTryLock>, "sceKernelVolatileMemTryLock", 'i', "ixx", 0, 0},
    {0xA569E425, WrapHle<&scePowerVolatileMemUnlock>, "sceKernelVolatileMemUnlock", 'i', "i", 0, 0},
    {0x3E0271D3, WrapHle<&scePowerVolatileMemLock>, "sceKernelVolatileMemLock", 'i', "ixx", 0, 0},
};

}  // namespace

// The variables outlive a single run, so their initial values are not enough and each one is set
// again here.
void __PowerStartup() {
    for (uint32_t &slot : powerCallbacks)
        slot = 0;
    volatileMemLocked = false;
    volatileWaiters.clear();
    // Only a positive setting changes the CPU clock here; otherwise CoreTiming is left as it is
    // and the PLL figure returns to 222.
    if (g_Config.iCPUSpeed > 0) {
        CoreTiming::SetCpuMHz(g_Config.iCPUSpeed);
        pllFreqMHz = static_cast<uint32_t>(g_Config.iCPUSpeed);
    } else {
        pllFreqMHz = 222;
    }
    // Integer division: the default 222 gives 111, and a configured 333 gives 166.
    busFreqMHz = pllFreqMHz / 2;
}

// The same calls both save and load, so their order is the layout of the data, and a change to it
// affects existing states. If the section cannot be opened, everything stays as it was.
void __PowerSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("scePower", 1);
    if (!section)
        return;
    p.Transfer(powerCallbacks, sizeof(powerCallbacks));
    // Going through a byte fixes the stored size at one, and any nonzero value loads as true. When
    // saving, the flag simply gets its own value back.
    uint8_t locked = volatileMemLocked ? 1 : 0;
    p.Transfer(&locked, sizeof(locked));
    volatileMemLocked = locked != 0;
    // Each waiter is three words; the count goes first so that a load can size the list.
    std::vector<uint32_t> words;
    for (const VolatileWaiter &w : volatileWaiters)
        words.insert(words.end(), {static_cast<uint32_t>(w.threadId), w.addrPtr, w.sizePtr});
    p.TransferIdVector(words);
    // The queue is rebuilt only on a load whose error level is below 2. In other cases words is
    // just a copy and the live queue is left untouched.
    if (p.Mode() == StateStreamMode::Load && p.ErrorLevel() < 2) {
        volatileWaiters.clear();
        // The bound admits complete groups only: 7 words would give two waiters and ignore the
        // last word.
        for (size_t i = 0; i + 2 < words.size(); i += 3)
            volatileWaiters.push_back({static_cast<SceUID>(words[i]), words[i + 1], words[i + 2]});
    }
    p.Transfer(&pllFreqMHz, sizeof(pllFreqMHz));
    p.Transfer(&busFreqMHz, sizeof(busFreqMHz));
}

// The count comes from the array's own size, so rows can be added without changing this call.
void RegisterHleTable_scePower() {
    RegisterModuleTable("scePower", sizeof(kScePowerTable) / sizeof(kScePowerTable[0]), kScePowerTable);
}

void RegisterHleTable_sceSuspendForUser() {
    RegisterModuleTable("sceSuspendForUser", sizeof(kSceSuspendForUserTable) / sizeof(kSceSuspendForUserTable[0]),
                        kSceSuspendForUserTable);
}
