// Turns a module image in host memory into a loaded Module: header checks, placement by the ELF
// reader, the module information, symbols and function analysis, then the walks of the import
// (library stub) and export (library entry) tables that link the module by NID.
//
// The tables come from the image and are not trusted: every table, entry, NID list, stub range,
// variable list and relocation list is read only as a whole valid guest range, and a walk that
// cannot advance stops.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Debugger/SymbolMap.h"
#include "Core/ELF/ElfReader.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kMagicSceHeader = 0x4543537E;  // "~SCE"
constexpr uint32_t kMagicElf = 0x464C457F;
constexpr uint32_t kErrorBadImage = 0x80020148;
constexpr uint32_t kErrorNoObjectSlot = 0x800200D9;

// The module information as it lies in guest memory, copied whole in __KernelLoadModuleImage. The
// two pairs of table addresses are start and end, the end exclusive. A name may fill all 28 bytes
// and then has no terminator.
struct ModuleInfoSection {
    uint16_t attribute;
    uint8_t version[2];
    char name[28];
    uint32_t gp;
    uint32_t libEntTable;
    uint32_t libEntTableEnd;
    uint32_t libStubTable;
    uint32_t libStubTableEnd;
};
// The fields add up to 2 + 2 + 28 + 5 * 4 bytes. The memcpy in the loader needs the host layout to
// have no padding.
static_assert(sizeof(ModuleInfoSection) == 52);

// System libraries the system implements itself: loading one only fakes it.
constexpr const char *kFakedLibraries[] = {
    "sceATRAC3plus_Library",       "sceFont_Library",      "SceFont_Library",
    "SceHttp_Library",             "sceMpeg_library",      "sceNetAdhocctl_Library",
    "sceNetAdhocDownload_Library", "sceNetAdhocMatching_Library", "sceNetApDialogDummy_Library",
    "sceNetAdhoc_Library",         "sceNetApctl_Library",  "sceNetInet_Library",
    "sceNetResolver_Library",      "sceNet_Library",       "sceSsl_Module",
};
// With the faked ones, the libraries whose version loads are reported.
constexpr const char *kVersionedLibraries[] = {
    "sceAvcodec_driver", "sceAudiocodec_Driver", "sceAudiocodec",  "sceVideocodec_Driver",
    "sceVideocodec",     "sceMpegbase_Driver",   "sceMpegbase",    "scePsmf_library",
    "scePsmfP_library",  "scePsmfPlayer",        "sceSAScore",     "sceCcc_Library",
    "SceParseHTTPheader_Library", "SceParseURI_Library", "sceJpeg", "sceJpeg_library",
    "sceJpeg_Library",
};

constexpr size_t kModuleNameLength = 28;
// One less than the 32-byte name field of the records, so that a terminator always fits.
constexpr size_t kLibraryNameLength = 31;

// System exports the loader consumes itself.
enum : uint32_t {
    kNidModuleStart = 0xD632ACDB,
    kNidModuleStop = 0xCEE8593C,
    kNidModuleBootStart = 0xD3744BE0,
    kNidModuleRebootBefore = 0x2F064FA6,
    kNidModuleRebootPhase = 0xADF12745,
    kNidStartThreadParam = 0x0F7C276C,
    kNidStopThreadParam = 0xCF0CC697,
    kNidRebootBeforeThreadParam = 0xF4F4299D,
    kNidModuleSdkVersion = 0x11B97506,
    kNidModuleInfo = 0xF01D73A7,
};

// The comparison runs over 28 characters, the terminator included for shorter names, so it is an
// exact and case-sensitive match and not a prefix test. sceFont_Library and SceFont_Library are
// therefore separate entries.
template <size_t N>
bool MatchesOneOf(const char *name, const char *const (&list)[N]) {
    for (const char *candidate : list) {
        if (strncmp(name, candidate, kModuleNameLength) == 0)
            return true;
    }
    return false;
}

// A text in guest memory, read no further than its mapping's end and cut to maxLength.
std::string ReadGuestText(uint32_t address, size_t maxLength) {
    // The address must be valid, which the callers test first: the pointer is used without a
    // check. A text that has no terminator within the bound is simply cut there.
    const size_t bound = std::min<size_t>(GuestBytesLeftInView(address), maxLength);
    const char *text = reinterpret_cast<const char *>(GetPointer(address));
    return std::string(text, strnlen(text, bound));
}

void CopyLibraryName(char (&field)[32], const std::string &name) {
    // Clearing the field first terminates the name, as at most 31 characters are copied, and makes
    // two fields with the same name equal byte for byte.
    memset(field, 0, sizeof(field));
    memcpy(field, name.data(), std::min(name.size(), kLibraryNameLength));
}

// [start, end) of a table: empty, or a range inside one guest mapping.
bool TableUsable(const char *kind, uint32_t start, uint32_t end) {
    // An absent table, for instance 0 - 0, passes with no look at its address. Below, the order is
    // tested before the range because end - start would wrap to a huge size for a reversed pair.
    if (start == end)
        return true;
    if (start < end && IsValidGuestRange(start, end - start))
        return true;
    WARN_LOG(Loader, "Invalid %s table %08x - %08x, not walked", kind, start, end);
    CompatReport::SendMessage("Invalid %s table %08x - %08x, not walked", kind, start, end);
    return false;
}

// The fixed head of an entry (name, version, flags, size, counts) must lie in the table.
constexpr uint32_t kEntryHeadBytes = 12;
// Fixed step over an entry whose size field is 0.
constexpr uint32_t kZeroSizeEntryStep = 16;

// One entry of a library table, read in place. Words past the entry's own length read as 0.
struct TableEntry {
    uint32_t address = 0;
    uint32_t nameAddr = 0;
    uint16_t version = 0;
    uint16_t flags = 0;
    uint8_t size = 0;  // in words
    uint8_t varCount = 0;
    uint16_t funcCount = 0;

    uint32_t Word(uint32_t offset) const {
        // An import entry of 5 words is 20 bytes long: Word(16) ends at byte 20 and is real, while
        // Word(20) gives 0. A short entry thus looks as if it had no variable table, and the
        // fields of the entry after it are not taken for its own.
        return offset + 4 <= size * 4u ? ReadGuestU32(address + offset) : 0;
    }
    uint8_t Byte(uint32_t offset) const { return offset + 1 <= size * 4u ? ReadGuestU8(address + offset) : 0; }
    uint16_t Half(uint32_t offset) const { return offset + 2 <= size * 4u ? ReadGuestU16(address + offset) : 0; }
};

// Reads the entry at `at` of the table ending at `end` (a range TableUsable accepted). False when
// the entry does not lie wholly inside the table: the walk stops there.
bool ReadTableEntry(const char *kind, uint32_t at, uint32_t end, TableEntry &entry, bool quiet = false) {
    const uint32_t left = end - at;
    entry = TableEntry{};
    entry.address = at;
    if (left >= kEntryHeadBytes) {
        entry.nameAddr = ReadGuestU32(at);
        entry.version = ReadGuestU16(at + 4);
        entry.flags = ReadGuestU16(at + 6);
        entry.size = ReadGuestU8(at + 8);
        entry.varCount = ReadGuestU8(at + 9);
        entry.funcCount = ReadGuestU16(at + 10);
        // The size field is one byte, so an entry spans at most 255 words, 1020 bytes. A size of 0
        // passes here; the callers decide what to do with it.
        if (entry.size * 4u <= left)
            return true;
    }
    if (quiet)
        return false;
    WARN_LOG(Loader, "%s entry at %08x runs past the table end %08x", kind, at, end);
    CompatReport::SendMessage("%s entry at %08x runs past the table end %08x", kind, at, end);
    return false;
}

// The result is at least 4, so a walk over a table always advances. A size of 3 moves on by 12
// bytes, a size of 0 by 16.
uint32_t EntryStep(const TableEntry &entry) {
    return entry.size == 0 ? kZeroSizeEntryStep : entry.size * 4u;
}

std::string ImportName(const TableEntry &entry) {
    return IsValidGuestAddress(entry.nameAddr) ? ReadGuestText(entry.nameAddr, kLibraryNameLength)
                                               : std::string("(invalidname)");
}

// The words of the import fields at offsets 12-24.
struct StubFields {
    uint32_t nidData, firstSym, varData, extra;
};
StubFields ReadStubFields(const TableEntry &entry) {
    return {entry.Word(12), entry.Word(16), entry.Word(20), entry.Word(24)};
}

// Per-load state of the walks.
struct LoadState {
    // Set by irregular import entries; it makes the loader send the full listing of the import
    // table.
    bool needsReport = false;
    uint32_t sdkVersion = 0;
    uint32_t lowestFirstStub = 0;  // 0: none yet
};

// Makes one record per stub: import 3 has its stub at firstSym + 24 and its NID at nidData + 12.
// The caller has checked the NID range; the stub range is checked here as a whole, and if it is
// bad none of the functions is imported.
void ImportFunctions(Module &module, const std::string &name, const StubFields &fields, uint16_t funcCount,
                     LoadState &state) {
    if (funcCount != 0 && !IsValidGuestRange(fields.firstSym, funcCount * 8u)) {
        WARN_LOG(Loader, "Invalid stub range %08x for %d imports of %s", fields.firstSym, funcCount, name.c_str());
        CompatReport::SendMessage("Invalid stub range %08x for %d imports of %s", fields.firstSym, funcCount,
                                  name.c_str());
        state.needsReport = true;
    } else {
        for (uint32_t i = 0; i < funcCount; i++) {
            FunctionImportRecord record{};
            CopyLibraryName(record.moduleName, name);
            record.stubAddress = fields.firstSym + 8 * i;
            record.nid = ReadGuestU32(fields.nidData + 4 * i);
            ImportFunctionStub(module, record);
        }
    }
    if (state.lowestFirstStub == 0 || fields.firstSym < state.lowestFirstStub)
        state.lowestFirstStub = fields.firstSym;
}

// One relocation list: words up to a zero word, each an address and a type.
void ImportVariableList(Module &module, const std::string &name, uint32_t listAddr, uint32_t nid) {
    // The list carries no length, so it ends at a zero word or at the edge of valid memory, which
    // is tested before each read.
    for (uint32_t at = listAddr;; at += 4) {
        if (!IsValidGuestRange(at, 4)) {
            WARN_LOG(Loader, "Bad relocation list address for nid %08x in %s", nid, name.c_str());
            CompatReport::SendMessage("Bad relocation list address for nid %08x in %s", nid, name.c_str());
            return;
        }
        const uint32_t word = ReadGuestU32(at);
        if (word == 0)
            return;
        VariableImportRecord record{};
        CopyLibraryName(record.moduleName, name);
        record.nid = nid;
        // The low 26 bits are the address in words and the top 6 the type: 0x16201004 gives
        // 0x02201004 * 4 = 0x08804010 and type 5, a HI16. Places are therefore word aligned.
        record.stubAddress = (word & 0x03FFFFFF) << 2;
        record.type = static_cast<uint8_t>(word >> 26);
        // Stored before ImportVariable runs, so a place that cannot be resolved yet is found when
        // the export comes. The order of the list is kept too, since a HI16 must be applied before
        // its LO16.
        module.importedVars.push_back(record);
        module.linkedNames.insert(record.moduleName);
        ImportVariable(record);
    }
}

// The variable table: per variable its relocation list's address, then its NID.
void ImportVariables(Module &module, const std::string &name, uint32_t varData, uint8_t varCount) {
    for (uint32_t i = 0; i < varCount; i++) {
        const uint32_t listAddr = ReadGuestU32(varData + 8 * i);
        const uint32_t nid = ReadGuestU32(varData + 8 * i + 4);
        // One bad list costs only its own variable; the table that names the lists has been
        // checked as a whole by ImportEntry.
        if (IsValidGuestAddress(listAddr)) {
            ImportVariableList(module, name, listAddr, nid);
        } else {
            WARN_LOG(Loader, "Bad relocation list address for nid %08x in %s", nid, name.c_str());
            CompatReport::SendMessage("Bad relocation list address for nid %08x in %s", nid, name.c_str());
        }
    }
}

// Imports the functions and then the variables of one entry, using it as far as its ranges allow:
// a bad NID range ends the entry, a bad stub range loses only the functions, and a bad variable
// table only the variables.
void ImportEntry(Module &module, const TableEntry &entry, LoadState &state) {
    const std::string name = ImportName(entry);
    if (!IsValidGuestAddress(entry.nameAddr))
        state.needsReport = true;
    const StubFields fields = ReadStubFields(entry);
    DEBUG_LOG(Loader, "Importing Module %s, stubs at %08x", name.c_str(), fields.firstSym);

    // Entries of 5, 6 or 7 words are expected. Other sizes are reported but, except for 0, still
    // read, and the words they lack read as 0.
    if (entry.size == 7 && fields.extra != 0) {
        WARN_LOG(Loader, "Unexpected module entry with non-zero 7th value %08x", fields.extra);
        CompatReport::SendMessage("Unexpected module entry with non-zero 7th value %08x", fields.extra);
        state.needsReport = true;
    } else if (entry.size != 5 && entry.size != 6 && entry.size != 7) {
        WARN_LOG(Loader, "Unexpected module entry size %d", entry.size);
        CompatReport::SendMessage("Unexpected module entry size %d", entry.size);
        state.needsReport = true;
    }
    if (entry.size == 0)
        return;  // nothing of it can be trusted; the walk steps over it

    if (fields.nidData != 0) {
        if (!IsValidGuestRange(fields.nidData, entry.funcCount * 4u)) {
            ERROR_LOG(Loader, "Crazy nidData address %08x, skipping entire module", fields.nidData);
            CompatReport::SendMessage("Crazy nidData address %08x, skipping entire module", fields.nidData);
            state.needsReport = true;
            return;
        }
        ImportFunctions(module, name, fields, entry.funcCount, state);
    } else if (entry.funcCount != 0) {
        WARN_LOG(Loader, "Module entry with %d imports but no valid address", entry.funcCount);
        CompatReport::SendMessage("Module entry with %d imports but no valid address", entry.funcCount);
        state.needsReport = true;
    }

    if (fields.varData != 0) {
        if (!IsValidGuestRange(fields.varData, entry.varCount * 8u)) {
            ERROR_LOG(Loader, "Crazy varData address %08x, skipping rest of module", fields.varData);
            CompatReport::SendMessage("Crazy varData address %08x, skipping rest of module", fields.varData);
            state.needsReport = true;
            return;
        }
        ImportVariables(module, name, fields.varData, entry.varCount);
    } else if (entry.varCount != 0) {
        WARN_LOG(Loader, "Module entry with %d var imports but no valid address", entry.varCount);
        CompatReport::SendMessage("Module entry with %d var imports but no valid address", entry.varCount);
        state.needsReport = true;
    }
    DEBUG_LOG(Loader, "-------------------------------------------------------------");
}

// False when the table itself is unusable (and reported): there is nothing to list then.
bool WalkImports(Module &module, uint32_t start, uint32_t end, LoadState &state) {
    if (!TableUsable("import", start, end))
        return false;
    TableEntry entry;
    for (uint32_t at = start; at < end; at += EntryStep(entry)) {
        if (!ReadTableEntry("Import", at, end, entry)) {
            // Entries before the broken one stay linked, and the walk still returns true so that
            // they can be listed in the report.
            state.needsReport = true;
            break;
        }
        ImportEntry(module, entry, state);
    }
    return true;
}

// The table passed TableUsable in the walk.
void SendLinkingReport(uint32_t start, uint32_t end) {
    std::string text;
    TableEntry entry;
    for (uint32_t at = start; at < end; at += EntryStep(entry)) {
        if (!ReadTableEntry("Import", at, end, entry, true))
            break;
        const StubFields fields = ReadStubFields(entry);
        char line[512];
        snprintf(line, sizeof(line),
                 "%s ver=%04x, flags=%04x, size=%d, numVars=%d, numFuncs=%d, nidData=%08x, firstSym=%08x, "
                 "varData=%08x, extra=%08x\n",
                 ImportName(entry).c_str(), entry.version, entry.flags, entry.size, entry.varCount, entry.funcCount,
                 fields.nidData, fields.firstSym, entry.size >= 6 ? fields.varData : 0,
                 entry.size >= 7 ? fields.extra : 0);
        text += line;
    }
    CompatReport::SendMessage("Module linking debug info:\n%s", text.c_str());
}

// Priority, stack size and attributes of a start, stop or reboot-before thread.
void ReadThreadParameters(uint32_t address, const char *which, uint32_t &priority, uint32_t &stackSize,
                          uint32_t &attributes) {
    // A count word and three values make the 16 bytes. On an early return the outputs keep what
    // they held before.
    if (!IsValidGuestRange(address, 16)) {
        WARN_LOG(Loader, "Invalid %s export address %08x", which, address);
        CompatReport::SendMessage("Invalid %s export address %08x", which, address);
        return;
    }
    const uint32_t count = ReadGuestU32(address);
    if (count == 0)
        return;
    if (count != 3) {
        WARN_LOG(Loader, "Strange value at %s export: %08x", which, count);
        CompatReport::SendMessage("Strange value at %s export: %08x", which, count);
    }
    priority = ReadGuestU32(address + 4);
    stackSize = ReadGuestU32(address + 8);
    attributes = ReadGuestU32(address + 12);
}

// The module's own start, stop and reboot functions are recognised by NID alone, whatever the
// library name of the entry, and go into the module record. The rest become export records that
// LinkFunctionExport offers to the loaded modules.
void ExportFunction(Module &module, const TableEntry &entry, const std::string &name, uint32_t nid,
                    uint32_t value) {
    GuestModuleRecord &nm = module.nm;
    switch (nid) {
    case kNidModuleStart:
        nm.moduleStartFunc = value;
        return;
    case kNidModuleStop:
        nm.moduleStopFunc = value;
        return;
    case kNidModuleBootStart:
        nm.moduleBootStartFunc = value;
        return;
    case kNidModuleRebootBefore:
        nm.moduleRebootBeforeFunc = value;
        return;
    case kNidModuleRebootPhase:
        nm.moduleRebootPhaseFunc = value;
        return;
    default:
        break;
    }
    FunctionExportRecord record{};
    CopyLibraryName(record.moduleName, name);
    record.symAddress = value;
    record.nid = nid;
    // ExportEntry names an entry without a library name after the module itself. An ordinary
    // function found there is reported but still exported.
    if (entry.nameAddr == 0) {
        WARN_LOG(Loader, "Exporting func from syslib export: %08x", nid);
        CompatReport::SendMessage("Exporting func from syslib export: %08x", nid);
    }
    module.ExportFunctions(record);
}

// The value is the address of the variable and not its content, so the thread parameters and the
// SDK version are read through it, each after its own range check.
void ExportVariable(Module &module, const TableEntry &entry, const std::string &name, uint32_t nid,
                    uint32_t value, LoadState &state) {
    GuestModuleRecord &nm = module.nm;
    switch (nid) {
    case kNidStartThreadParam:
        ReadThreadParameters(value, "module_start_thread_parameter", nm.startThreadPriority, nm.startThreadStackSize,
                             nm.startThreadAttr);
        return;
    case kNidStopThreadParam:
        ReadThreadParameters(value, "module_stop_thread_parameter", nm.stopThreadPriority, nm.stopThreadStackSize,
                             nm.stopThreadAttr);
        return;
    case kNidRebootBeforeThreadParam:
        ReadThreadParameters(value, "module_reboot_before_thread_parameter", nm.rebootBeforeThreadPriority,
                             nm.rebootBeforeThreadStackSize, nm.rebootBeforeThreadAttr);
        return;
    case kNidModuleSdkVersion:
        if (!IsValidGuestRange(value, 4)) {
            WARN_LOG(Loader, "Invalid module SDK version address %08x", value);
            CompatReport::SendMessage("Invalid module SDK version address %08x", value);
            return;
        }
        state.sdkVersion = ReadGuestU32(value);
        DEBUG_LOG(Loader, "Module SDK: %08x", state.sdkVersion);
        return;
    case kNidModuleInfo:
        return;
    default:
        break;
    }
    VariableExportRecord record{};
    CopyLibraryName(record.moduleName, name);
    record.nid = nid;
    record.symAddress = value;
    if (entry.nameAddr == 0) {
        WARN_LOG(Loader, "Exporting var from syslib export: %08x", nid);
        CompatReport::SendMessage("Exporting var from syslib export: %08x", nid);
    }
    module.ExportVariables(record);
}

void ExportEntry(Module &module, const TableEntry &entry, int index, LoadState &state) {
    const uint32_t funcs = entry.funcCount;
    // Entries longer than 4 words carry a 16-bit variable count at offset 16 beside the byte-sized
    // one, and the larger wins: 2 and 300 give 300, more than a byte can hold.
    const uint32_t vars = entry.size > 4 ? std::max<uint32_t>(entry.varCount, entry.Half(16)) : entry.varCount;
    std::string name;
    if (entry.nameAddr == 0)
        name = module.Name();
    else if (IsValidGuestAddress(entry.nameAddr))
        name = ReadGuestText(entry.nameAddr, kLibraryNameLength);
    else
        name = "invalid?";
    const uint32_t resident = entry.Word(12);
    INFO_LOG(Loader, "Exporting ent %d named %s, %d funcs, %d vars, resident %08x", index, name.c_str(), funcs,
             entry.varCount, resident);

    // NIDs of functions then variables, then their values in the same order.
    if (!IsValidGuestRange(resident, (funcs + vars) * 8)) {
        if (funcs + vars != 0) {
            WARN_LOG(Loader, "Invalid export resident address %08x", resident);
            CompatReport::SendMessage("Invalid export resident address %08x", resident);
        }
        return;
    }
    const uint8_t unknown1 = entry.Byte(18);
    const uint8_t unknown2 = entry.Byte(19);
    if (entry.size != 4 && unknown1 != 0 && unknown2 != 0) {
        WARN_LOG(Loader, "Unexpected export module entry size %d, vcountNew=%08x, unknown1=%08x, unknown2=%08x",
                 entry.size, entry.Half(16), unknown1, unknown2);
        CompatReport::SendMessage(
            "Unexpected export module entry size %d, vcountNew=%08x, unknown1=%08x, unknown2=%08x", entry.size,
            entry.Half(16), unknown1, unknown2);
    }
    const auto word = [resident](uint32_t i) { return ReadGuestU32(resident + 4 * i); };
    for (uint32_t i = 0; i < funcs; i++)
        ExportFunction(module, entry, name, word(i), word(funcs + vars + i));
    for (uint32_t j = 0; j < vars; j++)
        ExportVariable(module, entry, name, word(funcs + j), word(funcs + vars + funcs + j), state);
}

void WalkExports(Module &module, uint32_t start, uint32_t end, LoadState &state) {
    if (!TableUsable("export", start, end))
        return;
    TableEntry entry;
    int index = 0;
    for (uint32_t at = start; at < end; at += EntryStep(entry), index++) {
        if (!ReadTableEntry("Export", at, end, entry))
            return;
        if (entry.size == 0) {
            WARN_LOG(Loader, "Invalid export entry size %d", entry.size);
            CompatReport::SendMessage("Invalid export entry size %d", entry.size);
            // The loop still advances both the address and the index, so later entries keep their
            // numbers in the log, and the next one is looked for 16 bytes on.
            continue;
        }
        ExportEntry(module, entry, index, state);
    }
}

// The analyst scans only the module's own block: an image's section size or stub address may
// point anywhere.
void ClampTextToBlock(Module &module) {
    // Summed in 64 bits so that a block ending at the top of the address space does not wrap.
    const uint64_t blockEnd = uint64_t{module.memoryBlockAddr} + module.memoryBlockSize;
    // A start outside the block empties the range. For a block of 0x1000 bytes at 0x08804000, text
    // from 0x08804800 to 0x08809000 is cut to end at 0x08805000. An end below the start is left
    // alone, as DiscoverText scans only when the end exceeds the start.
    if (module.textStart < module.memoryBlockAddr || module.textStart >= blockEnd)
        module.textEnd = module.textStart;
    else if (module.textEnd > blockEnd)
        module.textEnd = static_cast<uint32_t>(blockEnd);
}

// Symbols are loaded even when there is no range to scan, and the analyst is told whether the
// image brought any.
void DiscoverText(Module &module, ElfReader &reader) {
    const bool symbolsLoaded = reader.LoadSymbols();
    // An empty range has nothing to scan.
    if (module.textEnd > module.textStart)
        DiscoverFunctions(module.textStart, module.textEnd, !symbolsLoaded);
}

// Ends a failed load: gives back the guest memory, destroys the object and passes the error on.
// The memory goes first because the module must not be used once the object is destroyed. It
// returns null so that the loader can leave with its result.
Module *Refuse(Module *module, SceUID uid, uint32_t code, uint32_t &error) {
    module->ReleaseMemory();
    kernelObjects.Destroy<Module>(uid);
    error = code;
    return nullptr;
}

// The first word of the bytes, zero-padded when fewer than four.
uint32_t FirstWord(const uint8_t *bytes, size_t length) {
    // Copying the bytes copes with any alignment. With only the bytes 7F 45 the word is 0x0000457F
    // on a little-endian host, which matches neither magic number.
    uint32_t word = 0;
    if (length != 0)
        memcpy(&word, bytes, std::min<size_t>(length, 4));
    return word;
}

}  // namespace

bool IsVersionedLibrary(const char *name) {
    return MatchesOneOf(name, kFakedLibraries) || MatchesOneOf(name, kVersionedLibraries);
}

// Runs the load in an order its steps depend on: placement before the module information, isFake
// before the walks, imports before the text range that their stubs may bound, and exports before
// the entry point that may come from them. On failure it returns null with error set; on success
// error is 0 and the object table holds the module.
Module *__KernelLoadModuleImage(const uint8_t *image, size_t length, uint32_t loadAddress, bool fromTop,
                                std::string *errorText, uint32_t *magic, uint32_t &error) {
    Module *module = new Module();
    const SceUID uid = kernelObjects.Create(module, KernelObjectTable::kFirstCreatorSlot, 0x7FFFFFFF);
    if (uid == 0) {
        // The table did not take the object, so it is deleted directly. Once it has a uid, a
        // failing load has to go through Refuse instead.
        delete module;
        error = kErrorNoObjectSlot;
        return nullptr;
    }
    // From here on the linking walks see this module too, so one of its imports can be met by one
    // of its own exports.
    LoadedModuleSet.insert(uid);
    module->nm = GuestModuleRecord{};

    uint32_t word = FirstWord(image, length);
    if (word == kMagicSceHeader) {
        INFO_LOG(Loader, "~SCE module, skipping header");
        // With fewer than 8 bytes there is no length word, and the largest value makes the next
        // test refuse the image. A header as long as the image leaves no bytes, so FirstWord gives
        // 0 and the magic test refuses it. A length of 0 leaves ~SCE in place, with the same
        // result.
        const uint32_t headerLength = length >= 8 ? FirstWord(image + 4, 4) : 0xFFFFFFFF;
        if (headerLength > length) {
            ERROR_LOG(Loader, "~SCE header length %08x beyond the image (%zu bytes)", headerLength, length);
            CompatReport::SendMessage("~SCE header length %08x beyond the image (%zu bytes)", headerLength, length);
            if (magic)
                *magic = 0;
            if (errorText)
                *errorText = "File corrupt";
            return Refuse(module, uid, kErrorBadImage, error);
        }
        image += headerLength;
        length -= headerLength;
        word = FirstWord(image, length);
    }
    if (magic)
        *magic = word;
    if (word != kMagicElf) {
        ERROR_LOG(Loader, "Wrong magic number %08x", word);
        CompatReport::SendMessage("Wrong magic number %08x", word);
        if (errorText)
            *errorText = "File corrupt";
        return Refuse(module, uid, kErrorBadImage, error);
    }

    ElfReader reader(image, length);
    const uint32_t loaded = reader.LoadInto(loadAddress, fromTop);
    if (loaded != 0) {
        ERROR_LOG(Loader, "LoadInto failed with error %08x", loaded);
        return Refuse(module, uid, loaded, error);
    }
    // Noted as soon as the image is placed, so that a refusal further down has the block on
    // record.
    module->memoryBlockAddr = reader.loadAddress;
    module->memoryBlockSize = reader.totalSize;
    CurrentCpuState->InvalidateCodeRange(module->memoryBlockAddr, module->memoryBlockSize);

    const int infoSection = reader.SectionByName(".rodata.sceModuleInfo", 0);
    uint32_t infoAddr = 0;
    bool infoFound = true;
    if (infoSection >= 0) {
        infoAddr = reader.sectionAddrs[infoSection];
    } else if (reader.SegmentCount() > 0) {
        const Elf32ProgramHeader &first = reader.Segment(0);
        // Without the section, the physical address field of the first segment locates the
        // information as an offset in the file, with its top bit masked off. With paddr
        // 0x80001060, offset 0x60 and a load at 0x08804000 the result is 0x08804000 + 0x1000 =
        // 0x08805000.
        infoAddr = (first.paddr & 0x7FFFFFFF) - first.offset + reader.segmentLoadAddr[0];
    } else {
        infoFound = false;
    }
    if (!infoFound || !IsValidGuestRange(infoAddr, sizeof(ModuleInfoSection))) {
        ERROR_LOG(Loader, "Module information at %08x does not lie in guest memory", infoAddr);
        CompatReport::SendMessage("Module information at %08x does not lie in guest memory", infoAddr);
        return Refuse(module, uid, kErrorBadImage, error);
    }
    ModuleInfoSection info;
    memcpy(&info, GetPointer(infoAddr), sizeof(info));

    GuestModuleRecord &nm = module->nm;
    nm.segmentCount = reader.Header().phnum;
    nm.attribute = info.attribute;
    nm.version[0] = info.version[0];
    nm.version[1] = info.version[1];
    // At most the first four segments are recorded, and an empty one gets address 0 wherever the
    // reader placed it.
    for (int i = 0; i < std::min(4, reader.SegmentCount()); i++) {
        nm.segmentSize[i] = reader.Segment(i).memsz;
        nm.segmentAddr[i] = nm.segmentSize[i] != 0 ? reader.segmentLoadAddr[i] : 0;
    }
    nm.gpValue = info.gp;
    strncpy(nm.name, info.name, kModuleNameLength);

    // One byte more than the field, so that a name of 28 characters is still terminated for strcmp
    // and the log.
    char name[kModuleNameLength + 1] = {};
    memcpy(name, info.name, kModuleNameLength);
    // This has to be known before the walks: ExportFunctions and ExportVariables drop the exports
    // of a faked module, and its code is neither registered nor scanned. Its imports are still
    // linked.
    module->isFake = MatchesOneOf(name, kFakedLibraries);
    if (!module->isFake && module->memoryBlockAddr != 0)
        CurrentSymbolTable->RegisterModule(module->Name().c_str(), module->memoryBlockAddr, module->memoryBlockSize);

    const int textSection = reader.SectionByName(".text", 0);
    if (textSection >= 0) {
        module->textStart = reader.sectionAddrs[textSection];
        module->textEnd = module->textStart + reader.Section(textSection).size;
        nm.textAddress = module->textStart;
        nm.textSize = reader.TotalTextSize();
        ClampTextToBlock(*module);
        if (!module->isFake)
            DiscoverText(*module, reader);
    }

    nm.bssSize = reader.TotalSectionSizeByPrefix(".bss");
    nm.dataSize = reader.TotalDataSize() - nm.bssSize;

    INFO_LOG(Loader, "Module %s: %08x %08x %08x", module->Name().c_str(), info.gp, info.libEntTable,
             info.libStubTable);
    DEBUG_LOG(Loader, "===================================================");

    LoadState state;
    if (WalkImports(*module, info.libStubTable, info.libStubTableEnd, state) && state.needsReport)
        SendLinkingReport(info.libStubTable, info.libStubTableEnd);

    if (textSection < 0) {
        // The code runs up to the first stub; without function imports there is no range.
        module->textStart = module->memoryBlockAddr;
        module->textEnd = state.lowestFirstStub != 0 ? state.lowestFirstStub - 4 : module->textStart;
        ClampTextToBlock(*module);
        if (!module->isFake)
            DiscoverText(*module, reader);
    }

    WalkExports(*module, info.libEntTable, info.libEntTableEnd, state);

    // A faked module gets 0xFFFFFFFF in place of an entry point. For others the image's own entry
    // point wins, and the exported start function, noted in the export walk, stands in when that
    // is 0.
    if (module->isFake)
        nm.entryAddress = 0xFFFFFFFF;
    else
        nm.entryAddress = reader.entryPoint != 0 ? reader.entryPoint : nm.moduleStartFunc;

    if (IsVersionedLibrary(name)) {
        // The first byte is the low one: bytes 05 01 give 0x0105.
        const uint32_t version = info.version[0] | (info.version[1] << 8);
        INFO_LOG(Loader, "Loading module %s with version %04x, devkit %08x", name, version, state.sdkVersion);
        CompatReport::SendMessage("Loading module %s with version %04x, devkit %08x", name, version,
                                  state.sdkVersion);
        if (strcmp(name, "sceMpeg_library") == 0)
            __MpegNoteLibraryVersion(version);
    }

    error = 0;
    return module;
}
