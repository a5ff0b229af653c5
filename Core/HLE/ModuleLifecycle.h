#pragma once

#include <cstdint>

// The start-up, teardown and table-registration routines of the system modules that the kernel
// brings up and down as a whole. Each module defines its own; those of modules that do not exist yet
// are placeholders in PendingModules.cpp that register their tables without rows, so that every
// module keeps its number in system-call words.

// The kernel's own parts
void __KernelThreadingStartup();
void __KernelThreadingTeardown();
void __KernelAlarmStartup();
void __KernelVTimerStartup();
void __KernelMbxStartup();
void __KernelMutexStartup();
void __KernelMsgPipeStartup();
void __KernelMutexTeardown();
void RegisterHleTable_Kernel_Library();
void RegisterHleTable_UtilsForKernel();
void RegisterHleTable_InterruptManager();
void RegisterHleTable_IoFileMgrForUser();
void RegisterHleTable_ModuleMgrForUser();
void RegisterHleTable_ModuleMgrForKernel();
void RegisterHleTable_StdioForUser();
void RegisterHleTable_SysMemForKernel();
void RegisterHleTable_SysclibForKernel();

// Console devices, fonts and cheats
void __RtcStartup();
void RegisterHleTable_sceHprm();
void RegisterHleTable_sceRtc();
void RegisterHleTable_sceOpenPSID();
void RegisterHleTable_sceP3da();
void RegisterHleTable_sceGameUpdate();
void RegisterHleTable_sceDeflt();
void RegisterHleTable_sceUsbGps();
void RegisterHleTable_sceG729();

// Media decoding and audio

// System dialogs, on-screen drawing and save data
void __UtilityStartup();
void __DaboStartup();
void __DaboTeardown();
void __UtilityTeardown();
void RegisterHleTable_sceUtility();

// Networking
void __SslStartup();
void RegisterHleTable_sceHttp();
void RegisterHleTable_sceParseUri();
void RegisterHleTable_sceSsl();
void RegisterHleTable_sceParseHttp();
void RegisterHleTable_sceNp();
void RegisterHleTable_sceNpCommerce2();
void RegisterHleTable_sceNpService();
void RegisterHleTable_sceNpAuth();
