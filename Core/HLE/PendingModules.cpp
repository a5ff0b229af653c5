#include <cstdint>

#include "Core/CwCheat.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/ModuleLifecycle.h"

// Placeholders of modules that are not built yet. A module that arrives defines its routines in its
// own file and deletes them here; the kernel calls them unchanged.

// Console devices, fonts and cheats
void __CtrlStartup() {}
void __FontStartup() {}
void __CheatStartup() {}
void __FontTeardown() {}
void __CtrlTeardown() {}
void __CheatTeardown() {}
// Until the cheat engine arrives no cheat can run.
bool CheatEngineActive() {
    return false;
}
void RegisterHleTable_sceCtrl() { RegisterModuleTable("sceCtrl", 0, nullptr); }
void RegisterHleTable_sceLibFont() { RegisterModuleTable("sceLibFont", 0, nullptr); }
void RegisterHleTable_sceCtrl_driver() { RegisterModuleTable("sceCtrl_driver", 0, nullptr); }
void RegisterHleTable_sceLibFttt() { RegisterModuleTable("sceLibFttt", 0, nullptr); }

// Media decoding and audio
void __SasStartup() {}
void __AtracStartup() {}
void __PsmfStartup() {}
void __PmpVideoStartup() {}
void __PmpVideoTeardown() {}
void __PsmfTeardown() {}
void __SasTeardown() {}
void __AtracTeardown() {}
// Until the ATRAC module arrives no id has a context.
AtracContext *LookupAtracContext(int) {
    return nullptr;
}
void RegisterHleTable_sceSasCore() { RegisterModuleTable("sceSasCore", 0, nullptr); }
void RegisterHleTables_sceAtrac() { RegisterModuleTable("sceATRAC3plus_Library", 0, nullptr); RegisterModuleTable("sceAtrac3plus", 0, nullptr); }
void RegisterHleTable_scePsmf() { RegisterModuleTable("scePsmf", 0, nullptr); }
void RegisterHleTable_scePsmfPlayer() { RegisterModuleTable("scePsmfPlayer", 0, nullptr); }

// System dialogs, on-screen drawing and save data
void __UtilityStartup() {}
void __DaboStartup() {}
void __DaboTeardown() {}
void __UtilityTeardown() {}
void RegisterHleTable_sceUtility() { RegisterModuleTable("sceUtility", 0, nullptr); }

// Networking
void __SslStartup() {}
void __NetStartup() {}
void __NetAdhocStartup() {}
void __NetAdhocTeardown() {}
void __NetTeardown() {}
void RegisterHleTables_sceNet() { RegisterModuleTable("sceNet", 0, nullptr); RegisterModuleTable("sceNetResolver", 0, nullptr); RegisterModuleTable("sceNetInet", 0, nullptr); RegisterModuleTable("sceNetApctl", 0, nullptr); }
void RegisterHleTables_sceNetAdhoc() { RegisterModuleTable("sceNetAdhoc", 0, nullptr); RegisterModuleTable("sceNetAdhocMatching", 0, nullptr); RegisterModuleTable("sceNetAdhocDiscover", 0, nullptr); RegisterModuleTable("sceNetAdhocctl", 0, nullptr); }
void RegisterHleTable_sceWlanDrv() { RegisterModuleTable("sceWlanDrv", 0, nullptr); }
void RegisterHleTable_sceHttp() { RegisterModuleTable("sceHttp", 0, nullptr); }
void RegisterHleTable_sceSsl() { RegisterModuleTable("sceSsl", 0, nullptr); }
void RegisterHleTable_sceNp() { RegisterModuleTable("sceNp", 0, nullptr); }
void RegisterHleTable_sceNpCommerce2() { RegisterModuleTable("sceNpCommerce2", 0, nullptr); }
void RegisterHleTable_sceNpService() { RegisterModuleTable("sceNpService", 0, nullptr); }
void RegisterHleTable_sceNpAuth() { RegisterModuleTable("sceNpAuth", 0, nullptr); }
void RegisterHleTable_sceNetUpnp() { RegisterModuleTable("sceNetUpnp", 0, nullptr); }
void RegisterHleTable_sceNetIfhandle() { RegisterModuleTable("sceNetIfhandle", 0, nullptr); }
