// The kernel's small system-module tables: caches, hashes, debug output and the loader core.
// Their functions belong to the kernel miscellany, the time functions and the module manager.

#include <iterator>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelTime.h"

namespace {

// The kernel's row 0 shares the user table's wrapper, though its entry lists no arguments.
const HLETableEntry kUtilsForKernel[] = {
    {0xC2DF770E, WrapHle<&sceKernelIcacheInvalidateRange>, "sceKernelIcacheInvalidateRange", '?', "", 0, 0},
    {0x78934841, nullptr, "sceKernelGzipDecompress", '?', "", 0, 0},
    {0xE8DB3CE6, nullptr, "sceKernelDeflateDecompress", '?', "", 0, 0},
    {0x840259F1, nullptr, "sceKernelUtilsSha1Digest", '?', "", 0, 0},
    {0x9E5C5086, nullptr, "sceKernelUtilsMd5BlockInit", '?', "", 0, 0},
    {0x61E1E525, nullptr, "sceKernelUtilsMd5BlockUpdate", '?', "", 0, 0},
    {0xB8D24E78, nullptr, "sceKernelUtilsMd5BlockResult", '?', "", 0, 0},
    {0xC8186A58, nullptr, "sceKernelUtilsMd5Digest", '?', "", 0, 0},
    {0x6C6887EE, nullptr, "UtilsForKernel_6C6887EE", '?', "", 0, 0},
    {0x91E4F6A7, nullptr, "sceKernelLibcClock", '?', "", 0, 0},
    {0x27CC57F0, nullptr, "sceKernelLibcTime", '?', "", 0, 0},
    {0x79D1C3FA, nullptr, "sceKernelDcacheWritebackAll", '?', "", 0, 0},
    {0x3EE30821, nullptr, "sceKernelDcacheWritebackRange", '?', "", 0, 0},
    {0x34B9FA9E, nullptr, "sceKernelDcacheWritebackInvalidateRange", '?', "", 0, 0},
    {0xB435DEC5, nullptr, "sceKernelDcacheWritebackInvalidateAll", '?', "", 0, 0},
    {0xBFA98062, nullptr, "sceKernelDcacheInvalidateRange", '?', "", 0, 0},
    {0x920F104A, nullptr, "sceKernelIcacheInvalidateAll", '?', "", 0, 0},
    {0xE860E75E, nullptr, "sceKernelUtilsMt19937Init", '?', "", 0, 0},
    {0x06FB8A63, nullptr, "sceKernelUtilsMt19937UInt", '?', "", 0, 0},
};
// The array takes its length from its rows, so this check is what makes an accidentally added or
// dropped row fail the build. Row 0 is the one row with a function; the other eighteen hold an id
// and a name with a null function. The same id may be bound in another module: 0x3EE30821 is null
// here but has a wrapper in UtilsForUserTable. Binding a function in one table therefore does
// nothing for the other, and a change meant for both modules has to be made twice.
static_assert(std::size(kUtilsForKernel) == 19);

// None of the three rows has a function. Where no function name is given, the name is the module
// name followed by the id, here in lower-case hex, while KDebugForKernelTable writes such names in
// upper case; a text search for an id has to allow for both. The length is not checked against a
// constant, so a row can be added here without touching another line, as the registration function
// below measures the array itself.
const HLETableEntry kSysMemForKernel[] = {
    {0x636C953B, nullptr, "SysMemForKernel_636c953b", '?', "", 0, 0},
    {0xC9805775, nullptr, "SysMemForKernel_c9805775", '?', "", 0, 0},
    {0x1C1FBFE7, nullptr, "SysMemForKernel_1c1fbfe7", '?', "", 0, 0},
};

}  // namespace

// Rows 18 and 19 share one wrapper and one implementation.
const HLETableEntry UtilsForUserTable[kUtilsForUserRowCount] = {
    {0x91E4F6A7, WrapHle<&sceKernelLibcClock>, "sceKernelLibcClock", 'x', "", 0, 0},
    {0x27CC57F0, WrapHle<&sceKernelLibcTime>, "sceKernelLibcTime", 'x', "x", 0, 0},
    {0x71EC4271, WrapHle<&sceKernelLibcGettimeofday>, "sceKernelLibcGettimeofday", 'x', "xx", 0, 0},
    {0xBFA98062, WrapHle<&sceKernelDcacheInvalidateRange>, "sceKernelDcacheInvalidateRange", 'i', "xi", 0, 0},
    {0xC8186A58, WrapHle<&sceKernelUtilsMd5Digest>, "sceKernelUtilsMd5Digest", 'i', "xix", 0, 0},
    {0x9E5C5086, WrapHle<&sceKernelUtilsMd5BlockInit>, "sceKernelUtilsMd5BlockInit", 'i', "x", 0, 0},
    {0x61E1E525, WrapHle<&sceKernelUtilsMd5BlockUpdate>, "sceKernelUtilsMd5BlockUpdate", 'i', "xxi", 0, 0},
    {0xB8D24E78, WrapHle<&sceKernelUtilsMd5BlockResult>, "sceKernelUtilsMd5BlockResult", 'i', "xx", 0, 0},
    {0x840259F1, WrapHle<&sceKernelUtilsSha1Digest>, "sceKernelUtilsSha1Digest", 'i', "xix", 0, 0},
    {0xF8FCD5BA, WrapHle<&sceKernelUtilsSha1BlockInit>, "sceKernelUtilsSha1BlockInit", 'i', "x", 0, 0},
    {0x346F6DA8, WrapHle<&sceKernelUtilsSha1BlockUpdate>, "sceKernelUtilsSha1BlockUpdate", 'i', "xxi", 0, 0},
    {0x585F1C09, WrapHle<&sceKernelUtilsSha1BlockResult>, "sceKernelUtilsSha1BlockResult", 'i', "xx", 0, 0},
    {0xE860E75E, WrapHle<&sceKernelUtilsMt19937Init>, "sceKernelUtilsMt19937Init", 'x', "xx", 0, 0},
    {0x06FB8A63, WrapHle<&sceKernelUtilsMt19937UInt>, "sceKernelUtilsMt19937UInt", 'x', "x", 0, 0},
    {0x37FB5C42, WrapHle<&sceKernelGetGPI>, "sceKernelGetGPI", 'x', "", 0, 0},
    {0x6AD345D7, WrapHle<&sceKernelSetGPO>, "sceKernelSetGPO", 'v', "x", 0, 0},
    {0x79D1C3FA, WrapHle<&sceKernelDcacheWritebackAll>, "sceKernelDcacheWritebackAll", 'i', "", 0, 0},
    {0xB435DEC5, WrapHle<&sceKernelDcacheWritebackInvalidateAll>, "sceKernelDcacheWritebackInvalidateAll", 'i', "", 0, 0},
    {0x3EE30821, WrapHle<&sceKernelDcacheWritebackRange>, "sceKernelDcacheWritebackRange", 'i', "xi", 0, 0},
    {0x34B9FA9E, WrapHle<&sceKernelDcacheWritebackRange>, "sceKernelDcacheWritebackInvalidateRange", 'i', "xi", 0, 0},
    {0xC2DF770E, WrapHle<&sceKernelIcacheInvalidateRange>, "sceKernelIcacheInvalidateRange", 'i', "xi", 0, 0},
    {0x80001C4C, nullptr, "sceKernelDcacheProbe", '?', "", 0, 0},
    {0x16641D70, nullptr, "sceKernelDcacheReadTag", '?', "", 0, 0},
    {0x4FD31C9D, nullptr, "sceKernelIcacheProbe", '?', "", 0, 0},
    {0xFB05FAD0, nullptr, "sceKernelIcacheReadTag", '?', "", 0, 0},
    {0x920F104A, WrapHle<&sceKernelIcacheInvalidateAll>, "sceKernelIcacheInvalidateAll", 'x', "", 0, 0},
};

// The length comes from the header, and the module list passes the same constant on as the row
// count. A row too many does not compile, but a missing row does: the array is then filled up with
// an empty entry that is still counted. Change the constant together with the rows. Of the twenty
// rows, row 4 alone, counted from 0, has a function, and that one reports the call and returns 0.
// The extern declaration in the header also gives this const array external linkage; without it
// the module list could not link to the table.
const HLETableEntry KDebugForKernelTable[kKDebugForKernelRowCount] = {
    {0xE7A3874D, nullptr, "sceKernelRegisterAssertHandler", '?', "", 0, 0},
    {0x2FF4E9F9, nullptr, "sceKernelAssert", '?', "", 0, 0},
    {0x9B868276, nullptr, "sceKernelGetDebugPutchar", '?', "", 0, 0},
    {0xE146606D, nullptr, "sceKernelRegisterDebugPutchar", '?', "", 0, 0},
    {0x7CEB2C09, WrapHle<&sceKernelRegisterKprintfHandler>, "sceKernelRegisterKprintfHandler", 'x', "", 0, 0},
    {0x84F370BC, nullptr, "Kprintf", '?', "", 0, 0},
    {0x5CE9838B, nullptr, "sceKernelDebugWrite", '?', "", 0, 0},
    {0x66253C4E, nullptr, "sceKernelRegisterDebugWrite", '?', "", 0, 0},
    {0xDBB5597F, nullptr, "sceKernelDebugRead", '?', "", 0, 0},
    {0xE6554FDA, nullptr, "sceKernelRegisterDebugRead", '?', "", 0, 0},
    {0xB9C643C9, nullptr, "sceKernelDebugEcho", '?', "", 0, 0},
    {0x7D1C74F0, nullptr, "sceKernelDebugEchoSet", '?', "", 0, 0},
    {0x24C32559, nullptr, "sceKernelDipsw", '?', "", 0, 0},
    {0xD636B827, nullptr, "sceKernelRemoveByDebugSection", '?', "", 0, 0},
    {0x5282DD5E, nullptr, "sceKernelDipswSet", '?', "", 0, 0},
    {0x9F8703E4, nullptr, "KDebugForKernel_9F8703E4", '?', "", 0, 0},
    {0x333DCEC7, nullptr, "KDebugForKernel_333DCEC7", '?', "", 0, 0},
    {0xE892D9A1, nullptr, "KDebugForKernel_E892D9A1", '?', "", 0, 0},
    {0xA126F497, nullptr, "KDebugForKernel_A126F497", '?', "", 0, 0},
    {0xB7251823, nullptr, "sceKernelAcceptMbogoSig", '?', "", 0, 0},
};

// A single row with a null function. It differs from the modules that are listed with count 0 and
// no table: here the id 0xDEADBEAF is at least tied to a name, although there is nothing to run
// for it.
const HLETableEntry pspeDebugTable[kPspeDebugRowCount] = {
    {0xDEADBEAF, nullptr, "pspeDebugWrite", '?', "", 0, 0},
};

// Two of the thirty-one rows have a function: row 7, sceKernelIcacheClearAll, and row 29,
// sceKernelFindModuleByName, counted from 0. In bound rows the character after the name describes
// the result and the string after it holds one character per argument. Row 7 has an empty string
// because its function takes no parameter; row 29 has "s" for its one argument, the name. When a
// function is bound to one of the null rows, replace its '?' and empty string to match the
// function's signature. As with the other tables sized in the header, a forgotten row leaves an
// empty entry at the end rather than a build error.
const HLETableEntry LoadCoreForKernelTable[kLoadCoreForKernelRowCount] = {
    {0xACE23476, nullptr, "sceKernelCheckPspConfig", '?', "", 0, 0},
    {0x7BE1421C, nullptr, "sceKernelCheckExecFile", '?', "", 0, 0},
    {0xBF983EF2, nullptr, "sceKernelProbeExecutableObject", '?', "", 0, 0},
    {0x7068E6BA, nullptr, "sceKernelLoadExecutableObject", '?', "", 0, 0},
    {0xB4D6FECC, nullptr, "sceKernelApplyElfRelSection", '?', "", 0, 0},
    {0x54AB2675, nullptr, "sceKernelApplyPspRelSection", '?', "", 0, 0},
    {0x2952F5AC, nullptr, "sceKernelDcacheWBinvAll", '?', "", 0, 0},
    {0xD8779AC6, WrapHle<&sceKernelIcacheClearAll>, "sceKernelIcacheClearAll", 'x', "", 0, 0},
    {0x99A695F0, nullptr, "sceKernelRegisterLibrary", '?', "", 0, 0},
    {0x5873A31F, nullptr, "sceKernelRegisterLibraryForUser", '?', "", 0, 0},
    {0x0B464512, nullptr, "sceKernelReleaseLibrary", '?', "", 0, 0},
    {0x9BAF90F6, nullptr, "sceKernelCanReleaseLibrary", '?', "", 0, 0},
    {0x0E760DBA, nullptr, "sceKernelLinkLibraryEntries", '?', "", 0, 0},
    {0x0DE1F600, nullptr, "sceKernelLinkLibraryEntriesForUser", '?', "", 0, 0},
    {0xDA1B09AA, nullptr, "sceKernelUnLinkLibraryEntries", '?', "", 0, 0},
    {0xC99DD47A, nullptr, "sceKernelQueryLoadCoreCB", '?', "", 0, 0},
    {0x616FCCCD, nullptr, "sceKernelSetBootCallbackLevel", '?', "", 0, 0},
    {0xF32A2940, nullptr, "sceKernelModuleFromUID", '?', "", 0, 0},
    {0xCD0F3BAC, nullptr, "sceKernelCreateModule", '?', "", 0, 0},
    {0x6B2371C2, nullptr, "sceKernelDeleteModule", '?', "", 0, 0},
    {0x7320D964, nullptr, "sceKernelModuleAssign", '?', "", 0, 0},
    {0x44B292AB, nullptr, "sceKernelAllocModule", '?', "", 0, 0},
    {0xBD61D4D5, nullptr, "sceKernelFreeModule", '?', "", 0, 0},
    {0xAE7C6E76, nullptr, "sceKernelRegisterModule", '?', "", 0, 0},
    {0x74CF001A, nullptr, "sceKernelReleaseModule", '?', "", 0, 0},
    {0xFB8AE27D, nullptr, "sceKernelFindModuleByAddress", '?', "", 0, 0},
    {0xCCE4A157, nullptr, "sceKernelFindModuleByUID", '?', "", 0, 0},
    {0x82CE54ED, nullptr, "sceKernelModuleCount", '?', "", 0, 0},
    {0xC0584F0C, nullptr, "sceKernelGetModuleList", '?', "", 0, 0},
    {0xCF8A41B1, WrapHle<&sceKernelFindModuleByName>, "sceKernelFindModuleByName", 'x', "s", 0, 0},
    {0xB95FA50D, nullptr, "LoadCoreForKernel_B95FA50D", '?', "", 0, 0},
};

// The table is hidden in the unnamed namespace, so this function is the way for RegisterAllModules
// to reach it; it is the fifth call there. The row count is measured from the array, which gives
// 19, and cannot drift from the rows. The array has static storage, so the pointer handed over
// stays valid for the whole run.
void RegisterHleTable_UtilsForKernel() {
    RegisterModuleTable("UtilsForKernel", static_cast<int>(std::size(kUtilsForKernel)), kUtilsForKernel);
}

// Works like the function above, with a count of 3. RegisterAllModules calls it after the constant
// module list, directly behind LoadExecForKernel, so this module's number depends on the length of
// that list. Although the two functions stand side by side here, their calls must stay apart,
// because bringing them together would renumber the modules between them.
void RegisterHleTable_SysMemForKernel() {
    RegisterModuleTable("SysMemForKernel", static_cast<int>(std::size(kSysMemForKernel)), kSysMemForKernel);
}
