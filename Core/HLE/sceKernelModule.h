#pragma once

// Guest modules: the main executable and every module a guest program loads later. A Module is
// a kernel object holding the guest-visible record, the memory block of the image and the lists
// through which modules are linked to each other and to the system's own functions by NID.
//
// Emulation thread only; no locks.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"

using SceUID = int32_t;

constexpr uint32_t kErrorUnknownModule = 0x8002012E;

enum ModuleStatus : uint32_t {
    MODULE_STATUS_LOADED = 0,
    MODULE_STATUS_STARTING = 4,
    MODULE_STATUS_STARTED = 5,
    MODULE_STATUS_STOPPING = 6,
    MODULE_STATUS_STOPPED = 7,
    MODULE_STATUS_UNLOADING = 8,
};

// The guest-visible record, stored whole in save states.
struct GuestModuleRecord {
    uint32_t next;
    uint16_t attribute;
    uint8_t version[2];
    char name[28];  // no terminator when 28 characters long
    uint32_t status;
    uint32_t unused[9];
    uint32_t moduleStartFunc;
    uint32_t moduleStopFunc;
    uint32_t moduleBootStartFunc;
    uint32_t moduleRebootBeforeFunc;
    uint32_t moduleRebootPhaseFunc;
    uint32_t entryAddress;  // 0xFFFFFFFF for a faked module
    uint32_t gpValue;
    uint32_t textAddress;
    uint32_t textSize;
    uint32_t dataSize;
    uint32_t bssSize;
    uint32_t segmentCount;
    uint32_t segmentAddr[4];
    uint32_t segmentSize[4];
    uint32_t startThreadPriority;
    uint32_t startThreadStackSize;
    uint32_t startThreadAttr;
    uint32_t stopThreadPriority;
    uint32_t stopThreadStackSize;
    uint32_t stopThreadAttr;
    uint32_t rebootBeforeThreadPriority;
    uint32_t rebootBeforeThreadStackSize;
    uint32_t rebootBeforeThreadAttr;
};
static_assert(sizeof(GuestModuleRecord) == 192);

// A thread blocked until the module's start or stop function returns.
struct ModuleWaiter {
    uint32_t threadId;
    uint32_t statusAddress;  // receives the function's exit status; 0: none
};
static_assert(sizeof(ModuleWaiter) == 8);

// Import and export records, stored raw in save states. Library names are zero-terminated and
// zero-padded; an import and an export match when their NIDs and the first 31 characters of
// their library names are equal.
struct FunctionImportRecord {
    char moduleName[32];
    uint32_t stubAddress;
    uint32_t nid;
};
struct FunctionExportRecord {
    char moduleName[32];
    uint32_t symAddress;
    uint32_t nid;
};
struct VariableExportRecord {
    char moduleName[32];
    uint32_t nid;
    uint32_t symAddress;
};
struct VariableImportRecord {
    char moduleName[32];
    uint32_t nid;
    uint32_t stubAddress;  // the relocation's address
    uint8_t type;
    uint8_t padding[3];
};
static_assert(sizeof(FunctionImportRecord) == 40 && sizeof(FunctionExportRecord) == 40);
static_assert(sizeof(VariableExportRecord) == 40 && sizeof(VariableImportRecord) == 44);

// Records match on this many characters of their library names.
constexpr size_t kLibraryNameCompareLength = 31;
// A record's library name as a text, cut at its terminator or at the compared length, so that
// an unterminated field never runs on.
std::string LibraryNameText(const char (&name)[32]);

class Module : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeModule;
    static constexpr uint32_t kMissingError = kErrorUnknownModule;

    // Frees the memory block and withdraws the module's symbols.
    ~Module() override;
    const char *KindName() const override { return "Module"; }
    const char *ObjectName() const override;
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    // Withdraws the module from linking, analysis and guest memory. Neither frees the block nor
    // removes the object: callers follow it with the typed destroy (a launch leaves that to the
    // kernel teardown).
    void ReleaseMemory();
    void RebuildLinkedNames();
    // Add one export of this module and link the imports waiting for it.
    void ExportFunctions(const FunctionExportRecord &record);
    void ExportVariables(const VariableExportRecord &record);
    // The name field as a terminated text.
    std::string Name() const;

    GuestModuleRecord nm{};
    std::vector<ModuleWaiter> waitingThreads;
    std::vector<FunctionExportRecord> exportedFuncs;
    std::vector<FunctionImportRecord> importedFuncs;
    std::vector<VariableExportRecord> exportedVars;
    std::vector<VariableImportRecord> importedVars;
    std::set<std::string> linkedNames;
    // The code range given to the function analyst.
    uint32_t textStart = 0;
    uint32_t textEnd = 0;
    // 0 when the module has no block.
    uint32_t memoryBlockAddr = 0;
    uint32_t memoryBlockSize = 0;
    // Stands for a system library the system implements itself, or for a path whose load is
    // answered without loading.
    bool isFake = false;

private:
    // The name field with a terminator, for ObjectName.
    mutable char objectName_[sizeof(GuestModuleRecord::name) + 1] = {};
};

// The uids of the modules that take part in linking, in ascending order.
extern std::set<SceUID> LoadedModuleSet;

// Linking by NID.
void ImportFunctionStub(Module &module, const FunctionImportRecord &record);
void ImportVariable(const VariableImportRecord &record);
void LinkFunctionExport(const FunctionExportRecord &record);
void LinkVariableExport(const VariableExportRecord &record);
void ResolveFunctionImport(const FunctionImportRecord &record);
void UnlinkFunctionExport(const FunctionExportRecord &record);
void UnlinkVariableExport(const VariableExportRecord &record);
// Applies (or, reversed, undoes) one variable relocation of type 0, 2, 5 (HI16) or 6 (LO16).
void WriteVariableRelocation(uint32_t exportAddress, uint32_t relocAddress, int type, bool reverse);

// Loads a module image that lies in host memory, length bytes long. On success error is 0. On
// failure the module is already removed, error is set, and errorText is set for a bad magic
// only; magic receives the image's first word after a "~SCE" header, also on failure.
Module *__KernelLoadModuleImage(const uint8_t *image, size_t length, uint32_t loadAddress, bool fromTop,
                                std::string *errorText, uint32_t *magic, uint32_t &error);
// True for the names of the system libraries whose version loads are reported.
bool IsVersionedLibrary(const char *name);

// A file's contents as an executable: a PBP container is opened at its DATA.PSP image.
Module *__KernelLoadModuleFromBuffer(const uint8_t *contents, size_t length, std::string *errorText);
// Replaces the whole guest program by the executable of that file; works also while the kernel
// is not started.
bool __KernelLoadExec(const char *fileName, uint32_t paramAddr, std::string *errorText);
struct ModuleStartOptions {
    uint32_t size;
    uint32_t stackPartition;
    uint32_t stackSize;
    uint32_t priority;
    uint32_t attributes;
};
static_assert(sizeof(ModuleStartOptions) == 20);
void __KernelStartMainModule(Module *module, int argSize, const void *argBlock, const ModuleStartOptions &options);

// The gp value of a loaded module; 0 (with the lookup's log line) when the id is not a module.
uint32_t __KernelModuleGpValue(SceUID moduleId);
// Empties LoadedModuleSet and forgets the analysed functions; called by the kernel teardown.
void __KernelModuleTeardown();
// The system function behind the module-function return stub.
void __KernelReturnFromModuleFunc();

// The guest-call action that a saved state may hold; nothing but a state restore creates it.
// When its guest call returns, it writes retValAddr at the address the call left in V0.
class AfterModuleEntryCall : public MipsCallAction {
public:
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    static MipsCallAction *Create() { return new AfterModuleEntryCall(); }

    SceUID moduleId = 0;
    uint32_t retValAddr = 0;
};

// The guest functions as the table rows call them.
int sceKernelLoadExec(const char *fileName, uint32_t paramAddr);
uint32_t sceKernelFindModuleByName(const char *name);
