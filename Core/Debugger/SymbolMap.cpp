/*
 * Keeps functions, labels and data symbols twice: permanent maps keyed by module index and
 * module-relative address, and active maps keyed by absolute address for the modules currently
 * registered as loaded. Adding a symbol writes the permanent map and, when its module is active,
 * the active one. Registering or deactivating a module rebuilds the active maps from the permanent
 * ones, so symbols survive an unload and follow a module to a new base. Lookups by address or name
 * read only the active maps. One lock guards all of this; it is recursive because the public
 * methods call each other while holding it.
 */
#include "Core/Debugger/SymbolMap.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

SymbolTable theSymbolTable;

using Lock = std::lock_guard<std::recursive_mutex>;

// Longer names are cut; the result is always NUL-terminated.
void CopyName(char (&dest)[kSymbolNameSize], const char *name) {
    snprintf(dest, sizeof(dest), "%s", name ? name : "");
}

// The relative address of each kind of entry, under one name for the shared add steps.
uint32_t &RelativeAddress(SymbolFunctionEntry &e) { return e.start; }
uint32_t &RelativeAddress(SymbolLabelEntry &e) { return e.address; }
uint32_t &RelativeAddress(SymbolDataEntry &e) { return e.start; }

}  // namespace

// Constant-initialised, so it is set before any constructor runs.
SymbolTable *CurrentSymbolTable = &theSymbolTable;

// Module indices count from 1. Index 0 (absolute symbols) and -1 (no module) both give null, which
// makes ModuleRelativeAddress return the address unchanged.
const SymbolModuleEntry *SymbolTable::ModuleByIndex(int module) const {
    if (module < 1 || static_cast<size_t>(module) > modules_.size())
        return nullptr;
    return &modules_[module - 1];
}

int SymbolTable::ModuleIndexAt(uint32_t address) {
    Lock guard(lock_);
    // The map is keyed by end address, and upper_bound skips an end equal to the address, so ends
    // are exclusive. A module at 0x08804000 of size 0x1000 has key 0x08805000: 0x08804FFF finds
    // it, 0x08805000 does not.
    auto it = activeModuleEnds_.upper_bound(address);
    return it == activeModuleEnds_.end() ? -1 : it->second.index;
}

uint32_t SymbolTable::ModuleRelativeAddress(uint32_t address, int module) {
    Lock guard(lock_);
    if (module == -1)
        module = ModuleIndexAt(address);
    if (const SymbolModuleEntry *entry = ModuleByIndex(module))
        return address - entry->start;
    return address;
}

bool SymbolTable::IsModuleActive(int module) {
    Lock guard(lock_);
    // Module 0 is never registered; its symbols hold absolute addresses and so count as active at
    // any time.
    if (module == 0)
        return true;
    for (const auto &[end, entry] : activeModuleEnds_) {
        if (entry.index == module)
            return true;
    }
    return false;
}

void SymbolTable::RegisterModule(const char *name, uint32_t start, uint32_t size) {
    Lock guard(lock_);
    SymbolModuleEntry entry{};
    CopyName(entry.name, name);
    entry.start = start;
    entry.size = size;

    SymbolModuleEntry *known = nullptr;
    for (SymbolModuleEntry &m : modules_) {
        // Both sides cut alike, so a long name finds its module again.
        if (strcmp(m.name, entry.name) == 0) {
            known = &m;
            break;
        }
    }
    if (known) {
        // The module keeps its index when it is loaded again, and its symbols are stored under
        // that index, so changing the start here is enough to move them all at the rebuild below.
        known->start = start;
        known->size = size;
        entry = *known;
        // A module loaded again at another place must not stay active at the old one too.
        for (auto it = activeModuleEnds_.begin(); it != activeModuleEnds_.end();) {
            if (it->second.index == entry.index)
                it = activeModuleEnds_.erase(it);
            else
                ++it;
        }
    } else {
        entry.index = static_cast<int>(modules_.size()) + 1;
        modules_.push_back(entry);
    }
    activeModuleEnds_.emplace(start + size, entry);
    RebuildActiveMaps();
}

void SymbolTable::DeactivateModule(uint32_t start, uint32_t size) {
    Lock guard(lock_);
    // The key is the sum of start and size, so both must match what was registered; an unknown end
    // removes nothing. The record in modules_ stays, which lets a later load under the same name
    // get its index and symbols back.
    activeModuleEnds_.erase(start + size);
    RebuildActiveMaps();
}

// Besides resolving -1, this sets the flag that turns on the module 0 lookup in AddOrUpdate, so
// the add methods call it before they pass that flag on.
int SymbolTable::ResolveModule(uint32_t address, int module) {
    if (module == -1)
        module = ModuleIndexAt(address);
    // An address that no active module covers is absolute; kept under -1 it would never
    // reach an active map.
    if (module == -1)
        module = 0;
    if (module == 0)
        hasAbsoluteSymbols_ = true;
    return module;
}

// The steps that adding a function, label or data symbol share. `update` changes an existing
// entry; `fresh` is the entry to insert when there is none.
template <typename Entry, typename Update>
static void AddOrUpdate(std::map<std::pair<int, uint32_t>, Entry> &perModule,
                        std::map<uint32_t, Entry> &active, bool hasAbsoluteSymbols, bool moduleActive,
                        uint32_t address, int module, uint32_t rel, Entry fresh, Update update) {
    auto it = perModule.find({module, rel});
    // A symbol may have been added as absolute before its module was known. Finding it under
    // module 0 lets the code below move it to the module instead of storing it a second time.
    if (it == perModule.end() && hasAbsoluteSymbols)
        it = perModule.find({0, address});

    if (it == perModule.end()) {
        RelativeAddress(fresh) = rel;
        fresh.module = module;
        perModule.emplace(std::make_pair(module, rel), fresh);
        if (moduleActive)
            active.emplace(address, fresh);
        return;
    }

    // Worked on as a copy, because the erase below destroys the entry the iterator refers to.
    Entry updated = it->second;
    update(updated);
    if (updated.module != module) {
        perModule.erase(it);
        updated.module = module;
        RelativeAddress(updated) = rel;
        it = perModule.emplace(std::make_pair(module, rel), updated).first;
    } else {
        it->second = updated;
    }
    auto a = active.find(address);
    // Another module's symbol may hold this address in the active map; it is left alone.
    if (a != active.end() && a->second.module == module)
        a->second = updated;
}

void SymbolTable::AddFunctionSymbol(const char *name, uint32_t address, uint32_t size, int module) {
    Lock guard(lock_);
    module = ResolveModule(address, module);
    const uint32_t rel = ModuleRelativeAddress(address, module);
    SymbolFunctionEntry fresh{};
    fresh.size = size;
    // A provisional number; AssignFunctionIndices renumbers the functions of active modules at the
    // next rebuild.
    fresh.index = static_cast<int>(functions_.size());
    AddOrUpdate(functions_, activeFunctions_, hasAbsoluteSymbols_, IsModuleActive(module), address, module,
                rel, fresh, [size](SymbolFunctionEntry &e) { e.size = size; });
    AddLabelSymbol(name, address, module);
}

void SymbolTable::AddLabelSymbol(const char *name, uint32_t address, int module) {
    Lock guard(lock_);
    module = ResolveModule(address, module);
    const uint32_t rel = ModuleRelativeAddress(address, module);
    SymbolLabelEntry fresh{};
    CopyName(fresh.name, name);
    // The empty update keeps the name of a label that already exists, so adding a function again
    // changes its size but not its label. RenameLabel is the way to change a name.
    AddOrUpdate(labels_, activeLabels_, hasAbsoluteSymbols_, IsModuleActive(module), address, module, rel,
                fresh, [](SymbolLabelEntry &) {});
}

void SymbolTable::AddDataSymbol(uint32_t address, uint32_t size, uint32_t type, int module) {
    Lock guard(lock_);
    module = ResolveModule(address, module);
    const uint32_t rel = ModuleRelativeAddress(address, module);
    SymbolDataEntry fresh{};
    fresh.type = type;
    fresh.size = size;
    AddOrUpdate(data_, activeData_, hasAbsoluteSymbols_, IsModuleActive(module), address, module, rel, fresh,
                [size, type](SymbolDataEntry &e) {
                    e.size = size;
                    e.type = type;
                });
}

void SymbolTable::RenameLabel(const char *name, uint32_t address) {
    Lock guard(lock_);
    auto active = activeLabels_.find(address);
    if (active == activeLabels_.end()) {
        AddLabelSymbol(name, address, -1);
        return;
    }
    // The active entry is keyed by absolute address but stores the relative one, which together
    // with its module forms the key of the permanent entry. Both copies are renamed, or the next
    // rebuild would bring the old name back.
    auto it = labels_.find({active->second.module, active->second.address});
    if (it == labels_.end())
        return;
    CopyName(it->second.name, name);
    if (active->second.module == it->second.module)
        active->second = it->second;
}

void SymbolTable::RebuildActiveMaps() {
    Lock guard(lock_);
    activeFunctions_.clear();
    activeLabels_.clear();
    activeData_.clear();

    if (!activeModuleEnds_.empty() && (!functions_.empty() || !labels_.empty() || !data_.empty())) {
        std::map<int, uint32_t> starts;
        for (const auto &[end, module] : activeModuleEnds_)
            starts.emplace(module.index, module.start);

        // Module symbols are shifted by the module's start: relative 0x120 in a module at
        // 0x08804000 becomes 0x08804120. Symbols of inactive modules are passed over. Since
        // emplace keeps the first entry and module 0 sorts first, an absolute symbol wins over a
        // module's symbol at the same address.
        auto fill = [&starts](const auto &perModule, auto &active) {
            for (const auto &[key, entry] : perModule) {
                if (key.first == 0) {
                    active.emplace(key.second, entry);
                } else {
                    auto s = starts.find(key.first);
                    if (s != starts.end())
                        active.emplace(s->second + key.second, entry);
                }
            }
        };
        fill(functions_, activeFunctions_);
        fill(labels_, activeLabels_);
        fill(data_, activeData_);
    }
    AssignFunctionIndices();
}

void SymbolTable::AssignFunctionIndices() {
    Lock guard(lock_);
    int counter = 0;
    for (const auto &[end, module] : activeModuleEnds_) {
        // Keys sort by module and then by relative address, so this visits one module's functions
        // as a single run. The counter continues across modules, which are taken in order of their
        // end addresses.
        for (auto it = functions_.lower_bound({module.index, 0});
             it != functions_.end() && it->first.first == module.index; ++it) {
            it->second.index = counter++;
            // The active copy carries the number that colours and lookups read.
            auto a = activeFunctions_.find(module.start + it->first.second);
            if (a != activeFunctions_.end() && a->second.module == module.index && a->second.start == it->second.start)
                a->second.index = it->second.index;
        }
    }
}

template <typename Entry>
static uint32_t StartContaining(const std::map<uint32_t, Entry> &active, uint32_t address) {
    // Finds the last entry starting at or below the address and tests only that one; an entry of
    // size 0 contains nothing.
    auto it = active.upper_bound(address);
    if (it == active.begin())
        return kNoSymbolAddress;
    --it;
    // Summed in 64 bits so that a range reaching the top of the address space does not wrap: start
    // 0xFFFFFFF0 with size 0x20 ends at 0x100000010, not at 0x10.
    if (static_cast<uint64_t>(address) < static_cast<uint64_t>(it->first) + it->second.size)
        return it->first;
    return kNoSymbolAddress;
}

uint32_t SymbolTable::FunctionStartAt(uint32_t address) {
    Lock guard(lock_);
    return StartContaining(activeFunctions_, address);
}

// Needs the exact start of a function; an address inside one gives -1. FunctionStartAt turns such
// an address into the start.
int SymbolTable::FunctionSizeAt(uint32_t address) {
    Lock guard(lock_);
    auto it = activeFunctions_.find(address);
    return it == activeFunctions_.end() ? -1 : static_cast<int>(it->second.size);
}

int SymbolTable::FunctionNumberAt(uint32_t address) {
    Lock guard(lock_);
    const uint32_t start = FunctionStartAt(address);
    if (start == kNoSymbolAddress)
        return -1;
    return activeFunctions_.find(start)->second.index;
}

uint32_t SymbolTable::DataStartAt(uint32_t address) {
    Lock guard(lock_);
    return StartContaining(activeData_, address);
}

// The pointer leads into the active map's entry, which a rebuild destroys. LabelNameAt copies the
// name while the lock is held, for callers that keep it.
const char *SymbolTable::LabelAt(uint32_t address) {
    Lock guard(lock_);
    auto it = activeLabels_.find(address);
    return it == activeLabels_.end() ? nullptr : it->second.name;
}

std::string SymbolTable::LabelNameAt(uint32_t address) {
    Lock guard(lock_);
    const char *name = LabelAt(address);
    return name ? name : "";
}

std::string SymbolTable::DescribeAddress(uint32_t address) {
    Lock guard(lock_);
    // Functions take precedence over data. The name is that of the containing symbol, without an
    // offset: with a function at 0x08804000 of size 0x20, address 0x08804010 gives the function's
    // label. Without a symbol or a non-empty label the result is "(08804010)".
    uint32_t start = FunctionStartAt(address);
    if (start == kNoSymbolAddress)
        start = DataStartAt(address);
    if (start != kNoSymbolAddress) {
        const char *name = LabelAt(start);
        if (name && name[0])
            return name;
    }
    char text[16];
    snprintf(text, sizeof(text), "(%08x)", address);
    return text;
}

bool SymbolTable::LabelAddressByName(const char *name, uint32_t &address) {
    Lock guard(lock_);
    if (!name)
        return false;
    // A linear scan in address order that ignores case, so among equal names the lowest address
    // wins. On failure the output address is left untouched.
    for (const auto &[at, label] : activeLabels_) {
        if (strcasecmp(label.name, name) == 0) {
            address = at;
            return true;
        }
    }
    return false;
}
