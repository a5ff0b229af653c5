/*
 * Builds the emulator's list of system modules by calling the registration functions in one fixed
 * sequence, which gives each module the number found in system-call words. Most modules come from
 * a function that hands over its own table. A block of fifteen comes instead from a constant list
 * of name, row count and table pointer, walked in the middle of the sequence. The table of the
 * kernel's own return targets is defined here and enters through that list. Control runs straight
 * down once, so the position of a call or a list row is part of its meaning.
 */
#include "Core/HLE/HLETables.h"

#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceAudio.h"
#include "Core/HLE/sceAudiocodec.h"
#include "Core/HLE/sceVaudio.h"
#include "Core/HLE/sceCcc.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceDmac.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceHeap.h"
#include "Core/HLE/sceImpose.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceJpeg.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "Core/HLE/sceNet.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceMd5.h"
#include "Core/HLE/sceMp3.h"
#include "Core/HLE/sceMp4.h"
#include "Core/HLE/sceMt19937.h"
#include "Core/HLE/scePower.h"
#include "Core/HLE/scePsmf.h"
#include "Core/HLE/scePsmfPlayer.h"
#include "Core/HLE/sceUmd.h"
#include "Core/HLE/sceUsb.h"
#include "Core/HLE/sceFont.h"

// No return character and no argument mask: the dispatcher calls these functions as they are.
const HLETableEntry FakeSysCallsTable[kFakeSysCallsRowCount] = {
    {0xC0DEBABE, &__KernelReturnFromThread, "__KernelReturnFromThread", 0, nullptr, 0, 0},
    {0xBADC0FEE, &__KernelReturnFromMipsCall, "__KernelReturnFromMipsCall", 0, nullptr, 0, 0},
    {0xBADD00D5, &__KernelReturnFromInterrupt, "__KernelReturnFromInterrupt", 0, nullptr, 0, 0},
    {0xBAD0B0C9, &__KernelReturnFromExtendStack, "__KernelReturnFromExtendStack", 0, nullptr, 0, 0},
    {0xBAD0D318, &__KernelReturnFromModuleFunc, "__KernelReturnFromModuleFunc", 0, nullptr, 0, 0},
    {0x1D7E1D7E, &_sceKernelIdle, "_sceKernelIdle", 0, nullptr, 0, 0},
};

namespace {

// Registered as one list between "sceHeap" and "LoadExecForKernel". A table that is not built
// yet has no rows here; its module still takes its number.
const ModuleTableRecord kKernelModuleList[] = {
    {"FakeSysCalls", kFakeSysCallsRowCount, FakeSysCallsTable},
    {"UtilsForUser", kUtilsForUserRowCount, UtilsForUserTable},
    {"KDebugForKernel", kKDebugForKernelRowCount, KDebugForKernelTable},
    {"sceSAScore", 0, nullptr},
    {"SceBase64_Library", 0, nullptr},
    {"sceCert_Loader", 0, nullptr},
    {"SceFont_Library", 0, nullptr},
    {"sceNetApctl", 0, nullptr},
    {"sceSIRCS_IrDA_Driver", 0, nullptr},
    {"Pspnet_Scan", 0, nullptr},
    {"Pspnet_Show_MacAddr", 0, nullptr},
    {"pspeDebug", kPspeDebugRowCount, pspeDebugTable},
    {"StdioForKernel", kStdioForKernelRowCount, StdioForKernelTable},
    {"LoadCoreForKernel", kLoadCoreForKernelRowCount, LoadCoreForKernelTable},
    {"IoFileMgrForKernel", kIoFileMgrForKernelRowCount, IoFileMgrForKernelTable},
};

}  // namespace

// The order is the module number of every system-call word: append only.
void RegisterAllModules() {
    // Kernel_Library goes first and so takes the lowest number handed out here. Putting a call
    // above it, or removing one further down, shifts the number of each module that follows, and
    // call words built with the old numbers would then reach the wrong table.
    RegisterHleTable_Kernel_Library();
    RegisterHleTable_ThreadManForUser();
    RegisterHleTable_ThreadManForKernel();
    RegisterHleTable_LoadExecForUser();
    // UtilsForKernel has its own registration function because its table is private to the file
    // that defines it. UtilsForUser, a separate module with many of the same function ids, is
    // registered much later from the constant list.
    RegisterHleTable_UtilsForKernel();
    RegisterHleTable_SysMemUserForUser();
    RegisterHleTable_InterruptManager();
    RegisterHleTable_IoFileMgrForUser();
    RegisterHleTable_ModuleMgrForUser();
    RegisterHleTable_ModuleMgrForKernel();
    RegisterHleTable_StdioForUser();
    RegisterHleTable_sceHprm();
    RegisterHleTable_sceCcc();
    RegisterHleTable_sceCtrl();
    RegisterHleTable_sceDisplay();
    RegisterHleTable_sceAudio();
    RegisterHleTable_sceSasCore();
    RegisterHleTable_sceLibFont();
    RegisterHleTables_sceNet();
    RegisterHleTables_sceNetAdhoc();
    RegisterHleTable_sceRtc();
    RegisterHleTable_sceWlanDrv();
    RegisterHleTable_sceMpeg();
    RegisterHleTable_sceMp3();
    RegisterHleTable_sceHttp();
    RegisterHleTable_scePower();
    RegisterHleTable_sceImpose();
    RegisterHleTable_sceSuspendForUser();
    RegisterHleTable_sceGe_user();
    RegisterHleTable_sceUmdUser();
    RegisterHleTable_sceDmac();
    RegisterHleTable_sceUtility();
    RegisterHleTables_sceAtrac();
    RegisterHleTable_scePsmf();
    RegisterHleTable_scePsmfPlayer();
    RegisterHleTable_sceOpenPSID();
    RegisterHleTable_sceParseUri();
    RegisterHleTable_sceSsl();
    RegisterHleTable_sceParseHttp();
    RegisterHleTable_sceVaudio();
    RegisterHleTable_sceUsb();
    RegisterHleTable_sceP3da();
    RegisterHleTable_sceGameUpdate();
    RegisterHleTable_sceDeflt();
    RegisterHleTables_sceMp4();
    RegisterHleTable_sceNp();
    RegisterHleTable_sceNpCommerce2();
    RegisterHleTable_sceNpService();
    RegisterHleTable_sceNpAuth();
    RegisterHleTable_sceMd5();
    RegisterHleTable_sceJpeg();
    RegisterHleTable_sceAudiocodec();
    RegisterHleTable_sceHeap();
    // Takes fifteen numbers in a row, one for each list row. A row with count 0 and a null table,
    // such as sceNetApctl, still goes through RegisterModuleTable, because skipping it would lower
    // the number of each later module by one. When such a table gets built, fill in its row where
    // it stands. Appending a row to the list is not an append to the sequence: LoadExecForKernel
    // and all that follows would move up by one.
    for (const ModuleTableRecord &module : kKernelModuleList)
        RegisterModuleTable(module.name, module.numFunctions, module.funcTable);
    // The first number after the list belongs to this module, so it depends on the list's length
    // as well as on the calls above.
    RegisterHleTable_LoadExecForKernel();
    RegisterHleTable_SysMemForKernel();
    RegisterHleTable_sceMt19937();
    RegisterHleTable_SysclibForKernel();
    // The driver modules are registered apart from sceCtrl and sceDisplay, which took their
    // numbers far earlier. Moving them next to their namesakes would renumber everything in
    // between.
    RegisterHleTable_sceCtrl_driver();
    RegisterHleTable_sceDisplay_driver();
    RegisterHleTable_sceMpegbase();
    RegisterHleTable_sceUsbGps();
    RegisterHleTable_sceLibFttt();
    RegisterHleTable_sceSha256();
    RegisterHleTable_sceAdler();
    RegisterHleTable_sceSfmt19937();
    RegisterHleTable_sceAudioRouting();
    RegisterHleTable_sceUsbCam();
    RegisterHleTable_sceG729();
    RegisterHleTable_sceNetUpnp();
    // The end of the sequence is the one place where a new module can be added without changing an
    // existing number.
    RegisterHleTable_sceNetIfhandle();
}
