#include <cstdint>

#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"

// Placeholders of modules that are not built yet. A module that arrives defines its routines in its
// own file and deletes them here; the kernel calls them unchanged.

// Networking
void __SslStartup() {}
void RegisterHleTable_sceHttp() { RegisterModuleTable("sceHttp", 0, nullptr); }
void RegisterHleTable_sceSsl() { RegisterModuleTable("sceSsl", 0, nullptr); }
void RegisterHleTable_sceNp() { RegisterModuleTable("sceNp", 0, nullptr); }
void RegisterHleTable_sceNpCommerce2() { RegisterModuleTable("sceNpCommerce2", 0, nullptr); }
void RegisterHleTable_sceNpService() { RegisterModuleTable("sceNpService", 0, nullptr); }
void RegisterHleTable_sceNpAuth() { RegisterModuleTable("sceNpAuth", 0, nullptr); }
