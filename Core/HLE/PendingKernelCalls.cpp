// Guest functions whose modules are not built yet. Each answers as a row without wrapper would,
// but under its own name, so that the table rows already carry their final calls; a module that
// arrives moves its bodies out of here.

#include <cstdint>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelAlarm.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelVTimer.h"
#include "common/Log.h"

namespace {

uint32_t Unimplemented(const char *name) {
    ERROR_LOG(Kernel, "UNIMPL %s", name);
    CompatReport::SendMessage("UNIMPL %s", name);
    return kErrorUnimplementedSyscall;
}

}  // namespace

int sceKernelReferSystemStatus(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelReferSystemStatus"));
}

int sceKernelSetAlarm(uint32_t, uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelSetAlarm"));
}

int sceKernelSetSysClockAlarm(uint32_t, uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelSetSysClockAlarm"));
}

int sceKernelCancelAlarm(int) {
    return static_cast<int>(Unimplemented("sceKernelCancelAlarm"));
}

int sceKernelReferAlarmStatus(int, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelReferAlarmStatus"));
}

uint32_t sceKernelCreateVTimer(const char *, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelCreateVTimer"));
}

uint32_t sceKernelDeleteVTimer(int) {
    return static_cast<uint32_t>(Unimplemented("sceKernelDeleteVTimer"));
}

uint32_t sceKernelStartVTimer(int) {
    return static_cast<uint32_t>(Unimplemented("sceKernelStartVTimer"));
}

uint32_t sceKernelStopVTimer(int) {
    return static_cast<uint32_t>(Unimplemented("sceKernelStopVTimer"));
}

uint32_t sceKernelCancelVTimerHandler(int) {
    return static_cast<uint32_t>(Unimplemented("sceKernelCancelVTimerHandler"));
}

uint32_t sceKernelGetVTimerBase(int, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelGetVTimerBase"));
}

uint64_t sceKernelGetVTimerBaseWide(int) {
    return static_cast<uint64_t>(Unimplemented("sceKernelGetVTimerBaseWide"));
}

uint32_t sceKernelGetVTimerTime(int, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelGetVTimerTime"));
}

uint64_t sceKernelGetVTimerTimeWide(int) {
    return static_cast<uint64_t>(Unimplemented("sceKernelGetVTimerTimeWide"));
}

uint32_t sceKernelReferVTimerStatus(int, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelReferVTimerStatus"));
}

uint32_t sceKernelSetVTimerTime(int, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelSetVTimerTime"));
}

uint64_t sceKernelSetVTimerTimeWide(int, uint64_t) {
    return static_cast<uint64_t>(Unimplemented("sceKernelSetVTimerTimeWide"));
}

uint32_t sceKernelSetVTimerHandler(int, uint32_t, uint32_t, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelSetVTimerHandler"));
}

uint32_t sceKernelSetVTimerHandlerWide(int, uint64_t, uint32_t, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelSetVTimerHandlerWide"));
}

void _sceKernelReturnFromTimerHandler() {
    Unimplemented("_sceKernelReturnFromTimerHandler");
}

void sceKernelExitGame() {
    Unimplemented("sceKernelExitGame");
}

int sceKernelLoadExec(const char *, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelLoadExec"));
}

void sceKernelExitGameWithStatus() {
    Unimplemented("sceKernelExitGameWithStatus");
}

int sceKernelDcacheInvalidateRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelDcacheInvalidateRange"));
}

int sceKernelUtilsMd5Digest(uint32_t, int, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5Digest"));
}

int sceKernelUtilsMd5BlockInit(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockInit"));
}

int sceKernelUtilsMd5BlockUpdate(uint32_t, uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockUpdate"));
}

int sceKernelUtilsMd5BlockResult(uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockResult"));
}

int sceKernelUtilsSha1Digest(uint32_t, int, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1Digest"));
}

int sceKernelUtilsSha1BlockInit(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockInit"));
}

int sceKernelUtilsSha1BlockUpdate(uint32_t, uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockUpdate"));
}

int sceKernelUtilsSha1BlockResult(uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockResult"));
}

uint32_t sceKernelUtilsMt19937Init(uint32_t, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelUtilsMt19937Init"));
}

uint32_t sceKernelUtilsMt19937UInt(uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelUtilsMt19937UInt"));
}

uint32_t sceKernelGetGPI() {
    return static_cast<uint32_t>(Unimplemented("sceKernelGetGPI"));
}

void sceKernelSetGPO(uint32_t) {
    Unimplemented("sceKernelSetGPO");
}

int sceKernelDcacheWritebackAll() {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackAll"));
}

int sceKernelDcacheWritebackInvalidateAll() {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackInvalidateAll"));
}

int sceKernelDcacheWritebackRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackRange"));
}

int sceKernelIcacheInvalidateRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelIcacheInvalidateRange"));
}

uint32_t sceKernelIcacheInvalidateAll() {
    return static_cast<uint32_t>(Unimplemented("sceKernelIcacheInvalidateAll"));
}

uint32_t sceKernelRegisterKprintfHandler() {
    return static_cast<uint32_t>(Unimplemented("sceKernelRegisterKprintfHandler"));
}

uint32_t sceKernelIcacheClearAll() {
    return static_cast<uint32_t>(Unimplemented("sceKernelIcacheClearAll"));
}

uint32_t sceKernelFindModuleByName(const char *) {
    return static_cast<uint32_t>(Unimplemented("sceKernelFindModuleByName"));
}
