#pragma once

// Names of guest code and data for the debugger and the function analyst. Symbols are kept
// relative to the guest module that holds them, so they follow a module that is loaded again
// at another address; lookups go through "active" maps by absolute address, built from the
// modules that are active now.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Not-found answer of the address lookups.
constexpr uint32_t kNoSymbolAddress = 0xFFFFFFFF;
// Names keep at most this many characters plus the NUL.
constexpr size_t kSymbolNameSize = 128;

// Module index: 1-based position in the module list; 0 is an absolute symbol (no module);
// -1 as an argument asks the table to find the module by address.
struct SymbolFunctionEntry {
    uint32_t start;  // relative to the module's start; absolute for module 0
    uint32_t size;
    int index;       // the function's number, for colouring
    int module;
};

struct SymbolLabelEntry {
    uint32_t address;  // relative as above
    int module;
    char name[kSymbolNameSize];
};

struct SymbolDataEntry {
    uint32_t type;   // as the caller gave it
    uint32_t start;  // relative
    uint32_t size;
    int module;
};

struct SymbolModuleEntry {
    int index;
    uint32_t start;
    uint32_t size;
    char name[kSymbolNameSize];
};

class SymbolTable {
public:
    // A module of a known name keeps its index and takes the new range; either way it is
    // active afterwards.
    void RegisterModule(const char *name, uint32_t start, uint32_t size);
    // The module's symbols stay and come back when it is registered again.
    void DeactivateModule(uint32_t start, uint32_t size);

    // Every function also gets a label of its name.
    void AddFunctionSymbol(const char *name, uint32_t address, uint32_t size, int module);
    // A label that exists keeps its name.
    void AddLabelSymbol(const char *name, uint32_t address, int module);
    void AddDataSymbol(uint32_t address, uint32_t size, uint32_t type, int module);
    void RenameLabel(const char *name, uint32_t address);

    // Start of the active function containing the address, or kNoSymbolAddress.
    uint32_t FunctionStartAt(uint32_t address);
    // Size of the active function starting exactly there, or -1.
    int FunctionSizeAt(uint32_t address);
    // Number of the active function containing the address, or -1.
    int FunctionNumberAt(uint32_t address);
    // Start of the active data symbol containing the address, or kNoSymbolAddress.
    uint32_t DataStartAt(uint32_t address);
    // Name of the active label exactly there, or null. The pointer is valid only until the
    // table changes.
    const char *LabelAt(uint32_t address);
    std::string LabelNameAt(uint32_t address);
    // The label of the function (or else data symbol) containing the address, or "(%08x)".
    std::string DescribeAddress(uint32_t address);
    // The lowest active label whose name matches ignoring case.
    bool LabelAddressByName(const char *name, uint32_t &address);

    // The active module with the smallest end above the address (its start is not compared),
    // or -1.
    int ModuleIndexAt(uint32_t address);
    uint32_t ModuleRelativeAddress(uint32_t address, int module);
    bool IsModuleActive(int module);

    void RebuildActiveMaps();
    void AssignFunctionIndices();

private:
    using Key = std::pair<int, uint32_t>;  // (module index, relative address)

    int ResolveModule(uint32_t address, int module);
    const SymbolModuleEntry *ModuleByIndex(int module) const;

    std::map<uint32_t, SymbolFunctionEntry> activeFunctions_;
    std::map<uint32_t, SymbolLabelEntry> activeLabels_;
    std::map<uint32_t, SymbolDataEntry> activeData_;
    std::map<uint32_t, SymbolModuleEntry> activeModuleEnds_;
    std::map<Key, SymbolFunctionEntry> functions_;
    std::map<Key, SymbolLabelEntry> labels_;
    std::map<Key, SymbolDataEntry> data_;
    std::vector<SymbolModuleEntry> modules_;
    // Operations call each other with it held.
    std::recursive_mutex lock_;
    bool hasAbsoluteSymbols_ = false;
};

// The one table of the process. It points to a table of its own from the start, so that the
// callers (which never test it) always find one; the start-up may point it elsewhere before
// the first module is loaded.
extern SymbolTable *CurrentSymbolTable;
