// The SSL library: only its initialised span and the memory figures it reports. No certificate
// or connection exists, so the certificate queries have no functions.

#include <cstdint>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Keeps track of whether the guest has the SSL library initialised and reports memory figures
// derived from the heap size it passed. sceSslInit sets the flag and both figures, the two memory
// queries read them through ReportMemory, and sceSslEnd clears the flag. The queries fail outside
// that span, and __SslStartup returns everything to the uninitialised state.
constexpr uint32_t kErrorSslNotInitialised = 0x80435001;
constexpr uint32_t kErrorSslAlreadyInitialised = 0x80435020;
constexpr uint32_t kErrorSslOutOfMemory = 0x804351FE;

bool sslInited = false;
uint32_t sslMemoryMax = 0;
uint32_t sslMemoryCurrent = 0;

int32_t sceSslInit(int32_t heapSize) {
    DEBUG_LOG(Hle, "sceSslInit %d", heapSize);
    // Checked before the size, so a second call reports the repeated initialisation even when its
    // heapSize is invalid, and the figures of the first call stay.
    if (sslInited)
        return static_cast<int32_t>(kErrorSslAlreadyInitialised);
    if (heapSize <= 0)
        return static_cast<int32_t>(kErrorSslOutOfMemory);
    sslMemoryMax = static_cast<uint32_t>(heapSize);
    // The current use is a fixed half of the heap, rounded down, not a measurement: a heapSize of
    // 5 reports 2, and 1 reports 0.
    sslMemoryCurrent = static_cast<uint32_t>(heapSize / 2);
    sslInited = true;
    return 0;
}

int32_t sceSslEnd() {
    DEBUG_LOG(Hle, "sceSslEnd");
    if (!sslInited)
        return static_cast<int32_t>(kErrorSslNotInitialised);
    // The figures keep their old values, but ReportMemory refuses to give them out until
    // sceSslInit has replaced them.
    sslInited = false;
    return 0;
}

// Shared by both queries. The result tells only whether the library is initialised: an address
// that fails the range check still yields 0.
int32_t ReportMemory(uint32_t address, uint32_t value) {
    if (!sslInited)
        return static_cast<int32_t>(kErrorSslNotInitialised);
    // A word that would leave its memory view is not written at all.
    if (IsValidGuestRange(address, sizeof(value)))
        CopyHostToGuestChecked(address, &value, sizeof(value));
    return 0;
}

int32_t sceSslGetUsedMemoryMax(uint32_t address) {
    DEBUG_LOG(Hle, "sceSslGetUsedMemoryMax %d", static_cast<int32_t>(address));
    return ReportMemory(address, sslMemoryMax);
}

int32_t sceSslGetUsedMemoryCurrent(uint32_t address) {
    DEBUG_LOG(Hle, "sceSslGetUsedMemoryCurrent %d", static_cast<int32_t>(address));
    return ReportMemory(address, sslMemoryCurrent);
}

const HLETableEntry kSceSslTable[] = {
    {0x957ECBE2, &WrapHle<&sceSslInit>, "sceSslInit", 'i', "", 0, 0},
    {0x191CDEFF, &WrapHle<&sceSslEnd>, "sceSslEnd", 'i', "", 0, 0},
    {0x5BFB6B61, nullptr, "sceSslGetNotAfter", '?', "", 0, 0},
    {0x17A10DCC, nullptr, "sceSslGetNotBefore", '?', "", 0, 0},
    {0x3DD5E023, nullptr, "sceSslGetSubjectName", '?', "", 0, 0},
    {0x1B7C8191, nullptr, "sceSslGetIssuerName", '?', "", 0, 0},
    {0xCC0919B0, nullptr, "sceSslGetSerialNumber", '?', "", 0, 0},
    {0x058D21C0, nullptr, "sceSslGetNameEntryCount", '?', "", 0, 0},
    {0xD6D097B4, nullptr, "sceSslGetNameEntryInfo", '?', "", 0, 0},
    {0xB99EDE6A, &WrapHle<&sceSslGetUsedMemoryMax>, "sceSslGetUsedMemoryMax", 'i', "", 0, 0},
    {0x0EB43B06, &WrapHle<&sceSslGetUsedMemoryCurrent>, "sceSslGetUsedMemoryCurrent", 'i', "", 0, 0},
    {0xF57765D3, nullptr, "sceSslGetKeyUsage", '?', "", 0, 0},
};

}  // namespace

// Clears the figures as well as the flag, so nothing from an earlier run remains.
void __SslStartup() {
    sslInited = false;
    sslMemoryMax = 0;
    sslMemoryCurrent = 0;
}

void RegisterHleTable_sceSsl() {
    RegisterModuleTable("sceSsl", sizeof(kSceSslTable) / sizeof(kSceSslTable[0]), kSceSslTable);
}
