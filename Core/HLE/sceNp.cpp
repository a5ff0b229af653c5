// The network-platform libraries. No platform service exists, so the few functions with bodies
// log their call as not implemented and report success; the store library has none.

#include <cstdint>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "common/Log.h"

namespace {

// The zero goes back through the WrapHle wrapper in this function's table row, so a caller that
// tests for an error carries on.
int32_t sceNp_857B47D3() {
    ERROR_LOG(Hle, "UNIMPL sceNp_857B47D3()");
    return 0;
}
int32_t sceNp_37E1E274() {
    ERROR_LOG(Hle, "UNIMPL sceNp_37E1E274()");
    return 0;
}
int32_t sceNpAuth_4EC1F667() {
    ERROR_LOG(Hle, "UNIMPL sceNpAuth_4EC1F667()");
    return 0;
}
// The three arguments are printed as eight-digit hex and used for nothing else. None is treated as
// a guest pointer here, so the result is 0 whatever they hold.
int32_t sceNpAuth_A1DE86F8(uint32_t a, uint32_t b, uint32_t c) {
    ERROR_LOG(Hle, "UNIMPL sceNpAuth_A1DE86F8(%08x, %08x, %08x)", a, b, c);
    return 0;
}
int32_t sceNpService_00ACFAC3() {
    ERROR_LOG(Hle, "UNIMPL sceNpService_00ACFAC3()");
    return 0;
}
// Like sceNpAuth_A1DE86F8, this keeps the arguments only for the log, which shows what the guest
// passed.
int32_t sceNpService_0F8F5821(uint32_t a, uint32_t b, uint32_t c) {
    ERROR_LOG(Hle, "UNIMPL sceNpService_0F8F5821(%08x, %08x, %08x)", a, b, c);
    return 0;
}

// Each row ties a numeric id to a handler and a name. The id must agree with the hex digits in the
// name, because the function has no other name to check it by.
const HLETableEntry kSceNpTable[] = {
    {0x857B47D3, &WrapHle<&sceNp_857B47D3>, "sceNp_857B47D3", 'i', "", 0, 0},
    {0x37E1E274, &WrapHle<&sceNp_37E1E274>, "sceNp_37E1E274", 'i', "", 0, 0},
};

const HLETableEntry kSceNpAuthTable[] = {
    {0x4EC1F667, &WrapHle<&sceNpAuth_4EC1F667>, "sceNpAuth_4EC1F667", 'i', "", 0, 0},
    {0xA1DE86F8, &WrapHle<&sceNpAuth_A1DE86F8>, "sceNpAuth_A1DE86F8", 'i', "", 0, 0},
};

const HLETableEntry kSceNpServiceTable[] = {
    {0x00ACFAC3, &WrapHle<&sceNpService_00ACFAC3>, "sceNpService_00ACFAC3", 'i', "", 0, 0},
    {0x0F8F5821, &WrapHle<&sceNpService_0F8F5821>, "sceNpService_0F8F5821", 'i', "", 0, 0},
};

// The console's names of these are not known; the first keeps its upper-case digits.
const HLETableEntry kSceNpCommerce2Table[] = {
    {0x005B5F20, nullptr, "sceNpCommerce2_005B5F20", '?', "", 0, 0},
    {0x0E9956E3, nullptr, "sceNpCommerce2_0e9956e3", '?', "", 0, 0},
    {0x1888A9FE, nullptr, "sceNpCommerce2_1888a9fe", '?', "", 0, 0},
    {0x1C952DCB, nullptr, "sceNpCommerce2_1c952dcb", '?', "", 0, 0},
    {0x2B25F6E9, nullptr, "sceNpCommerce2_2b25f6e9", '?', "", 0, 0},
    {0x3371D5F1, nullptr, "sceNpCommerce2_3371d5f1", '?', "", 0, 0},
    {0x4ECD4503, nullptr, "sceNpCommerce2_4ecd4503", '?', "", 0, 0},
    {0x590A3229, nullptr, "sceNpCommerce2_590a3229", '?', "", 0, 0},
    {0x6F1FE37F, nullptr, "sceNpCommerce2_6f1fe37f", '?', "", 0, 0},
    {0xA5A34EA4, nullptr, "sceNpCommerce2_a5a34ea4", '?', "", 0, 0},
    {0xAA4A1E3D, nullptr, "sceNpCommerce2_aa4a1e3d", '?', "", 0, 0},
    {0xBC61FFC8, nullptr, "sceNpCommerce2_bc61ffc8", '?', "", 0, 0},
    {0xC7F32242, nullptr, "sceNpCommerce2_c7f32242", '?', "", 0, 0},
    {0xF2278B90, nullptr, "sceNpCommerce2_f2278b90", '?', "", 0, 0},
    {0xF297AB9C, nullptr, "sceNpCommerce2_f297ab9c", '?', "", 0, 0},
    {0xFC30C19E, nullptr, "sceNpCommerce2_fc30c19e", '?', "", 0, 0},
};

// N is deduced from the array reference, so the count follows the table when rows are added or
// removed; kSceNpCommerce2Table gives 16. A plain pointer would not compile here, which rules out
// a wrong length.
template <size_t N>
void Register(const char *name, const HLETableEntry (&table)[N]) {
    RegisterModuleTable(name, static_cast<int>(N), table);
}

}  // namespace

void RegisterHleTable_sceNp() {
    Register("sceNp", kSceNpTable);
}
void RegisterHleTable_sceNpAuth() {
    Register("sceNpAuth", kSceNpAuthTable);
}
// Every row of this table has a null handler, so registering it supplies ids and names but no code
// to run.
void RegisterHleTable_sceNpCommerce2() {
    Register("sceNpCommerce2", kSceNpCommerce2Table);
}
void RegisterHleTable_sceNpService() {
    Register("sceNpService", kSceNpServiceTable);
}
