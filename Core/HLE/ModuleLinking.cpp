// Linking modules by NID: function imports become system-call stubs, jumps to another module's
// export or the missing-function stub; variable imports are relocated against exports.

#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// These numbers are the relocation types of the MIPS ELF format. A word relocation is complete in
// itself, but a HI16 and a LO16 each hold half of one address in separate instructions, and the
// high half cannot be computed until the low half is known.
constexpr int kRelocNone = 0;
constexpr int kRelocWord32 = 2;
constexpr int kRelocHi16 = 5;
constexpr int kRelocLo16 = 6;

// The pairing of HI16 relocations with the LO16 that follows them, as the linker pairs them: a run
// of HI16s takes the carry of the first LO16 after it, and a HI16 after that LO16 starts a new
// run. It lives for the whole process, across calls and modules.
struct HiReloc {
    uint32_t address;
    uint32_t word;  // as read when the HI16 relocation came
};
struct VarRelocPairing {
    // The export the waiting run belongs to. A HI16 for another address starts a new run, and a
    // LO16 for another address is reported and leaves the high halves alone.
    uint32_t exportAddress = 0;
    std::vector<HiReloc> hi16;
    // Set once a LO16 has completed the run. The list stays filled after that so that further
    // LO16s still find their run; the next HI16 empties it.
    bool processed = true;
};
VarRelocPairing pairing;

template <typename A, typename B>
bool Matches(const A &a, const B &b) {
    return a.nid == b.nid && strncmp(a.moduleName, b.moduleName, kLibraryNameCompareLength) == 0;
}

// Calls f(module) for every loaded module that links the library, in ascending uid order.
template <typename F>
void ForEachLinkingModule(const std::string &library, F f) {
    for (SceUID uid : LoadedModuleSet) {
        uint32_t error = 0;
        Module *module = kernelObjects.Get<Module>(uid, error);
        // linkedNames holds the libraries a module imports from and those it exports, so it only
        // narrows the search; the callbacks still compare the records. A library missing from it
        // hides the module's records from later linking.
        if (module && module->linkedNames.count(library) != 0)
            f(*module);
    }
}

bool ValidStub(uint32_t address) {
    return IsValidGuestRange(address, 8);
}

}  // namespace

// Stores the record before linking, so that modules loaded later can find the export in
// ResolveFunctionImport, while LinkFunctionExport patches the stubs of modules already loaded. A
// faked module exports nothing, which keeps other modules from being linked to its code.
void Module::ExportFunctions(const FunctionExportRecord &record) {
    if (isFake)
        return;
    exportedFuncs.push_back(record);
    linkedNames.insert(LibraryNameText(record.moduleName));
    LinkFunctionExport(record);
}

void Module::ExportVariables(const VariableExportRecord &record) {
    if (isFake)
        return;
    exportedVars.push_back(record);
    linkedNames.insert(LibraryNameText(record.moduleName));
    LinkVariableExport(record);
}

// Points waiting stubs at a new export. It finds them through the import records kept by the
// loaded modules, so an import that could not be resolved when its module was loaded is completed
// here.
void LinkFunctionExport(const FunctionExportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    if (HasHLEFunction(library.c_str(), record.nid)) {
        WARN_LOG(Kernel, "Ignoring func export %s/%08x, already implemented in HLE.", library.c_str(), record.nid);
        CompatReport::SendMessage("Ignoring func export %s/%08x, already implemented in HLE.", library.c_str(),
                                  record.nid);
        return;
    }
    ForEachLinkingModule(library, [&](Module &module) {
        for (const FunctionImportRecord &import : module.importedFuncs) {
            if (!Matches(import, record) || !ValidStub(import.stubAddress))
                continue;
            INFO_LOG(Kernel, "Resolving function %s/%08x", library.c_str(), record.nid);
            WriteJumpStub(import.stubAddress, record.symAddress);
            // The stub may already have been executed in its earlier form, so code cached for its
            // two words has to be dropped.
            CurrentCpuState->InvalidateCodeRange(import.stubAddress, 8);
        }
    });
}

// Adds the export's address to the waiting places through the stored records. The records are
// visited in the order they were imported, which the pairing of HI16 and LO16 relies on.
void LinkVariableExport(const VariableExportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    ForEachLinkingModule(library, [&](Module &module) {
        for (const VariableImportRecord &import : module.importedVars) {
            if (!Matches(import, record))
                continue;
            INFO_LOG(Kernel, "Resolving var %s/%08x", library.c_str(), record.nid);
            WriteVariableRelocation(record.symAddress, import.stubAddress, import.type, false);
        }
    });
}

void UnlinkFunctionExport(const FunctionExportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    // LinkFunctionExport ignored such an export, so the stubs hold system calls and must stay as
    // they are.
    if (HasHLEFunction(library.c_str(), record.nid))
        return;
    ForEachLinkingModule(library, [&](Module &module) {
        for (const FunctionImportRecord &import : module.importedFuncs) {
            if (!Matches(import, record) || !ValidStub(import.stubAddress))
                continue;
            INFO_LOG(Kernel, "Unresolving function %s/%08x", library.c_str(), record.nid);
            WriteMissingFunctionStub(import.stubAddress);
            CurrentCpuState->InvalidateCodeRange(import.stubAddress, 8);
        }
    });
}

// Takes the export's address back out by relocating with its negative, which works because a
// relocation is added to what the word already holds. symAddress must be the value used when
// linking.
void UnlinkVariableExport(const VariableExportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    ForEachLinkingModule(library, [&](Module &module) {
        for (const VariableImportRecord &import : module.importedVars) {
            if (!Matches(import, record))
                continue;
            INFO_LOG(Kernel, "Unresolving var %s/%08x", library.c_str(), record.nid);
            WriteVariableRelocation(record.symAddress, import.stubAddress, import.type, true);
        }
    });
}

void ImportFunctionStub(Module &module, const FunctionImportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    if (!ValidStub(record.stubAddress)) {
        WARN_LOG(Kernel, "Invalid address for syscall stub %s %08x", library.c_str(), record.nid);
        CompatReport::SendMessage("Invalid address for syscall stub %s %08x", library.c_str(), record.nid);
        return;
    }
    const char *name = GetHLEFunctionName(library.c_str(), record.nid);
    DEBUG_LOG(Kernel, "Importing %s : %08x", name, record.stubAddress);
    const std::string symbol = std::string("zz_") + name;
    CurrentSymbolTable->AddFunctionSymbol(symbol.c_str(), record.stubAddress, 8, -1);

    // The record is kept before it is resolved, and whether or not that succeeds:
    // LinkFunctionExport and UnlinkFunctionExport reach the stub only through importedFuncs and
    // linkedNames. Stubs at invalid addresses have returned above and are not kept.
    module.importedFuncs.push_back(record);
    module.linkedNames.insert(library);
    ResolveFunctionImport(record);
}

// Chooses what one stub does: a system call if the system has the function, else a jump to the
// first matching export in the loaded modules, else the missing-function stub. It can run again
// for the same record, since each outcome overwrites the stub.
void ResolveFunctionImport(const FunctionImportRecord &record) {
    const std::string library = LibraryNameText(record.moduleName);
    const uint32_t stub = record.stubAddress;
    if (!ValidStub(stub))
        return;
    // The system's own implementation wins over any module's export of the same NID.
    if (HasHLEFunction(library.c_str(), record.nid)) {
        WriteSyscallStub(library.c_str(), record.nid, stub);
        CurrentCpuState->InvalidateCodeRange(stub, 8);
        return;
    }
    for (SceUID uid : LoadedModuleSet) {
        uint32_t error = 0;
        Module *module = kernelObjects.Get<Module>(uid, error);
        if (!module || module->linkedNames.count(library) == 0)
            continue;
        for (const FunctionExportRecord &exported : module->exportedFuncs) {
            if (Matches(record, exported)) {
                WriteJumpStub(stub, exported.symAddress);
                CurrentCpuState->InvalidateCodeRange(stub, 8);
                return;
            }
        }
    }
    if (FindModuleIndex(library.c_str()) == -1) {
        INFO_LOG(Kernel, "Function (%s,%08x) unresolved, storing for later resolving", library.c_str(), record.nid);
    } else {
        WARN_LOG(Kernel, "Unknown syscall in known module: %s 0x%08x", library.c_str(), record.nid);
        CompatReport::SendMessage("Unknown syscall in known module: %s 0x%08x", library.c_str(), record.nid);
    }
    WriteMissingFunctionStub(stub);
    CurrentCpuState->InvalidateCodeRange(stub, 8);
}

// Relocates one place if the export is already loaded and otherwise leaves the word as it is.
// ImportVariableList has stored the record by then, which is how a later LinkVariableExport finds
// it.
void ImportVariable(const VariableImportRecord &record) {
    if (record.nid == 0) {
        ERROR_LOG(Kernel, "Var import with nid = 0, type = %d", record.type);
        CompatReport::SendMessage("Var import with nid = 0, type = %d", record.type);
        return;
    }
    if (!IsValidGuestRange(record.stubAddress, 4)) {
        ERROR_LOG(Kernel, "Invalid address for var import nid = %08x, type = %d, addr = %08x", record.nid,
                  record.type, record.stubAddress);
        CompatReport::SendMessage("Invalid address for var import nid = %08x, type = %d, addr = %08x", record.nid,
                                  record.type, record.stubAddress);
        return;
    }
    const std::string library = LibraryNameText(record.moduleName);
    for (SceUID uid : LoadedModuleSet) {
        uint32_t error = 0;
        Module *module = kernelObjects.Get<Module>(uid, error);
        if (!module || module->linkedNames.count(library) == 0)
            continue;
        for (const VariableExportRecord &exported : module->exportedVars) {
            if (Matches(record, exported)) {
                // The search stops at the first match: a relocation adds to the word, so applying
                // a second export would add a second address on top.
                WriteVariableRelocation(exported.symAddress, record.stubAddress, record.type, false);
                return;
            }
        }
    }
    INFO_LOG(Kernel, "Variable (%s,%08x) unresolved, storing for later resolving", library.c_str(), record.nid);
}

// Adds the export's address to the word at relocAddress, or subtracts it when reverse is set. As
// the word's own offset is kept in the sum, one relocation per link and one reversal per unlink
// must balance.
void WriteVariableRelocation(uint32_t exportAddress, uint32_t relocAddress, int type, bool reverse) {
    // Records restored from a state or kept after a failed import may name any address.
    if (!IsValidGuestRange(relocAddress, 4)) {
        ERROR_LOG(Kernel, "Invalid address for var relocation type %d - %08x => %08x", type, exportAddress,
                  relocAddress);
        CompatReport::SendMessage("Invalid address for var relocation type %d - %08x => %08x", type, exportAddress,
                                  relocAddress);
        return;
    }
    const uint32_t delta = reverse ? 0u - exportAddress : exportAddress;
    uint32_t word = ReadGuestInstruction(relocAddress, true);
    switch (type) {
    case kRelocNone:
        WARN_LOG(Kernel, "Var relocation type NONE - %08x => %08x", exportAddress, relocAddress);
        CompatReport::SendMessage("Var relocation type NONE - %08x => %08x", exportAddress, relocAddress);
        break;
    case kRelocWord32:
        word += delta;
        break;
    case kRelocHi16:
        if (exportAddress != pairing.exportAddress) {
            if (!pairing.processed && !pairing.hi16.empty()) {
                WARN_LOG(Kernel, "Unsafe unpaired HI16 variable relocation @ %08x / %08x",
                         pairing.hi16.back().address, relocAddress);
                CompatReport::SendMessage("Unsafe unpaired HI16 variable relocation @ %08x / %08x",
                                          pairing.hi16.back().address, relocAddress);
            }
            pairing.exportAddress = exportAddress;
            pairing.hi16.clear();
        } else if (pairing.processed) {
            // The last run is complete, so this HI16 opens another one for the same export. Old
            // entries left in the list would be rewritten by the next LO16 with its own carry.
            pairing.hi16.clear();
        }
        // Only noted here: the word goes back unchanged at the end, and the LO16 computes its new
        // high half.
        pairing.hi16.push_back({relocAddress, word});
        pairing.processed = false;
        break;
    case kRelocLo16: {
        const uint32_t low = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
        if (pairing.hi16.empty()) {
            ERROR_LOG(Kernel, "LO16 without any HI16 variable import at %08x for %08x", relocAddress, exportAddress);
            CompatReport::SendMessage("LO16 without any HI16 variable import at %08x for %08x", relocAddress,
                                      exportAddress);
        } else if (exportAddress != pairing.exportAddress) {
            ERROR_LOG(Kernel, "HI16 and LO16 imports do not match at %08x for %08x (should be %08x)", relocAddress,
                      pairing.exportAddress, exportAddress);
            CompatReport::SendMessage("HI16 and LO16 imports do not match at %08x for %08x (should be %08x)",
                                      relocAddress, pairing.exportAddress, exportAddress);
        } else if (!pairing.processed) {
            // Later LO16s of the same run share these high halves but not their carry.
            for (const HiReloc &hi : pairing.hi16) {
                // For an export at 0x08909ABC and zero offsets, full is 0x08909ABC. Its bit 15 is
                // set, so high becomes 0x0891: the code adds 0x9ABC as -0x6544, and 0x08910000 -
                // 0x6544 is 0x08909ABC again.
                const uint32_t full = (hi.word << 16) + low + delta;
                // The low half is sign-extended when the code adds it: carry bit 15 into the high half.
                const uint32_t high = ((full >> 16) + ((full >> 15) & 1)) & 0xFFFF;
                WriteGuestU32((hi.word & 0xFFFF0000) | high, hi.address);
                CurrentCpuState->InvalidateCodeRange(hi.address, 4);
            }
            pairing.processed = true;
        }
        // Runs in the reported cases too, and for a later LO16 of a finished run. Only the low 16
        // bits change; the upper half of the instruction, its opcode and registers, must survive.
        word = (word & 0xFFFF0000) | ((low + delta) & 0xFFFF);
        break;
    }
    default:
        WARN_LOG(Kernel, "Unsupported var relocation type %d - %08x => %08x", type, exportAddress, relocAddress);
        CompatReport::SendMessage("Unsupported var relocation type %d - %08x => %08x", type, exportAddress,
                                  relocAddress);
        break;
    }
    WriteGuestU32(word, relocAddress);
    CurrentCpuState->InvalidateCodeRange(relocAddress, 4);
}
