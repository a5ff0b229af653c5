// The module object, the set of loaded modules and the module-manager teardown.

#include "Core/HLE/sceKernelModule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/Debugger/SymbolMap.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

std::set<SceUID> LoadedModuleSet;

namespace {

// MIPS break with code 1: a released module's code traps instead of running on stale words.
constexpr uint32_t kBreakOp = 0x0000004D;

// Elements travel raw, behind a u32 count. A Load reads into fresh zeroed elements and keeps
// the list only when the stream is still good, so a corrupt count cannot grow the list
// beyond what the stream holds.
template <typename T>
void TransferRecordList(StateStream &p, std::vector<T> &list) {
    uint32_t count = static_cast<uint32_t>(list.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() != StateStreamMode::Load) {
        if (count > 0)
            p.Transfer(list.data(), size_t(count) * sizeof(T));
        return;
    }
    std::vector<T> loaded;
    for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
        T element{};
        p.Transfer(&element, sizeof(T));
        loaded.push_back(element);
    }
    if (p.ErrorLevel() < 2)
        list = std::move(loaded);
}

}  // namespace

std::string LibraryNameText(const char (&name)[32]) {
    return std::string(name, strnlen(name, kLibraryNameCompareLength));
}

Module::~Module() {
    if (memoryBlockAddr != 0) {
        // 64-bit bound: the top of the user partition may be the end of the address space.
        const uint64_t userTop = uint64_t(GuestRamSize) + 0x08000000;
        if (memoryBlockAddr >= kUserPartitionStart && uint64_t(memoryBlockAddr) <= userTop)
            UserPartitionAllocator.Release(memoryBlockAddr);
        else
            KernelPartitionAllocator.Release(memoryBlockAddr);
        CurrentSymbolTable->DeactivateModule(memoryBlockAddr, memoryBlockSize);
    }
}

std::string Module::Name() const {
    return std::string(nm.name, strnlen(nm.name, sizeof(nm.name)));
}

const char *Module::ObjectName() const {
    memcpy(objectName_, nm.name, sizeof(nm.name));
    objectName_[sizeof(nm.name)] = '\0';
    return objectName_;
}

void Module::SummaryText(char *buffer, size_t size) const {
    if (size == 0)
        return;
    snprintf(buffer, size, "%sname=%s gp=%08x entry=%08x", isFake ? "faked " : "", Name().c_str(), nm.gpValue,
             nm.entryAddress);
}

void Module::SerializeState(StateStream &p) {
    auto section = p.BeginSectionRange("Module", 1, 3);
    if (!section)
        return;
    p.Transfer(&nm, sizeof(nm));
    p.Transfer(&memoryBlockAddr, sizeof(memoryBlockAddr));
    p.Transfer(&memoryBlockSize, sizeof(memoryBlockSize));
    uint8_t fake = isFake ? 1 : 0;
    p.Transfer(&fake, 1);
    isFake = fake != 0;
    if (section.Version() < 2) {
        uint8_t started = nm.status == MODULE_STATUS_STARTED ? 1 : 0;
        p.Transfer(&started, 1);
        if (p.Mode() == StateStreamMode::Load)
            nm.status = started != 0 ? MODULE_STATUS_STARTED : MODULE_STATUS_STOPPED;
    }
    if (section.Version() >= 3) {
        p.Transfer(&textStart, sizeof(textStart));
        p.Transfer(&textEnd, sizeof(textEnd));
    }
    TransferRecordList(p, waitingThreads);
    TransferRecordList(p, exportedFuncs);
    TransferRecordList(p, importedFuncs);
    TransferRecordList(p, exportedVars);
    TransferRecordList(p, importedVars);
    RebuildLinkedNames();
    if (p.Mode() == StateStreamMode::Load && memoryBlockAddr != 0)
        CurrentSymbolTable->RegisterModule(Name().c_str(), memoryBlockAddr, memoryBlockSize);
}

void Module::RebuildLinkedNames() {
    linkedNames.clear();
    for (const FunctionExportRecord &record : exportedFuncs)
        linkedNames.insert(LibraryNameText(record.moduleName));
    for (const FunctionImportRecord &record : importedFuncs)
        linkedNames.insert(LibraryNameText(record.moduleName));
    for (const VariableExportRecord &record : exportedVars)
        linkedNames.insert(LibraryNameText(record.moduleName));
    for (const VariableImportRecord &record : importedVars)
        linkedNames.insert(LibraryNameText(record.moduleName));
}

void Module::ReleaseMemory() {
    DropAnalysedFunctions(textStart, textEnd);
    LoadedModuleSet.erase(GetUID());
    for (const VariableExportRecord &record : exportedVars)
        UnlinkVariableExport(record);
    for (const FunctionExportRecord &record : exportedFuncs)
        UnlinkFunctionExport(record);

    if (memoryBlockAddr == 0 || nm.textAddress == 0)
        return;
    // The zeroed range must lie in the module's own block: sizes from an image are not trusted.
    // A text size that is no multiple of 4 ends in a whole break word, which counts too.
    const uint64_t total = uint64_t(nm.textSize) + nm.dataSize + nm.bssSize;
    const uint64_t written = std::max(total, (uint64_t(nm.textSize) + 3) & ~uint64_t(3));
    const uint64_t blockEnd = uint64_t(memoryBlockAddr) + memoryBlockSize;
    if (nm.textAddress < memoryBlockAddr || uint64_t(nm.textAddress) + written > blockEnd ||
        !IsValidGuestRange(nm.textAddress, static_cast<uint32_t>(written)))
        return;
    DEBUG_LOG(Kernel, "Zeroing out module %s memory: %08x - %08x", Name().c_str(), memoryBlockAddr,
              memoryBlockAddr + memoryBlockSize);
    for (uint32_t offset = 0; offset < nm.textSize; offset += 4)
        WriteGuestU32(kBreakOp, nm.textAddress + offset);
    FillGuestMemory(nm.textAddress + nm.textSize, 0xFF, nm.dataSize + nm.bssSize);
    CurrentCpuState->InvalidateCodeRange(memoryBlockAddr, memoryBlockSize);
}

uint32_t __KernelModuleGpValue(SceUID moduleId) {
    uint32_t error = 0;
    const Module *module = kernelObjects.Get<Module>(moduleId, error);
    return module ? module->nm.gpValue : 0;
}

void __KernelModuleTeardown() {
    LoadedModuleSet.clear();
    ClearAnalysedFunctions();
}

// The guest function returns the address that receives the action's second word.
void AfterModuleEntryCall::run(MipsCall &call) {
    (void)call;
    const uint32_t address = CurrentCpuState->r[2];
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(retValAddr, address);
    else
        WARN_LOG(Kernel, "AfterModuleEntryCall: no guest word at %08x for module %i", address, moduleId);
}

void AfterModuleEntryCall::SerializeState(StateStream &p) {
    auto section = p.BeginSection("AfterModuleEntryCall", 1);
    if (!section)
        return;
    p.Transfer(&moduleId, sizeof(moduleId));
    p.Transfer(&retValAddr, sizeof(retValAddr));
}
