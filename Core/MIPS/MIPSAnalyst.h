#pragma once

// The function analyst: splits a loaded module's code into functions without symbol
// information, gives each a hash of its code that survives relocation (jump targets and 16-bit
// immediates are masked out), names the functions it recognises from a map of known hashes and
// hands every function to the replacement installer.
//
// One re-entrant lock guards the function list, the hash index and the known-function map.
// The module loader calls DiscoverFunctions for each loaded module's code, unloading calls
// DropAnalysedFunctions for the freed range, kernel teardown ClearAnalysedFunctions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kAnalysedNameSize = 64;

struct AnalysedFunction {
    uint32_t start = 0;
    uint32_t end = 0;  // the last op: the delay slot after the closing jump
    uint64_t hash = 0;  // valid when hasHash
    uint32_t size = 0;  // end - start + 4
    bool isStraightLeaf = false;  // no conditional branch was seen in it
    bool hasHash = false;
    bool foundInSymbolMap = false;  // the symbol table had a function at start
    char name[kAnalysedNameSize] = {};
};

struct KnownFunction {
    char name[kAnalysedNameSize] = {};
    uint64_t hash = 0;
    uint32_t size = 0;
    bool hardcoded = false;  // from the built-in table; never written to the file
};

// Analyses the inclusive guest range [start, end]. The new functions join those of earlier
// calls; then every function is hashed, named symbols are added when insertSymbols holds, and,
// as the settings FuncHashMap and FuncReplacements say, known names are applied, the
// "knownfuncs.ini" file of the system directory is read and written back and replacements are
// installed. The walk stops at the end of the address space.
void DiscoverFunctions(uint32_t start, uint32_t end, bool insertSymbols);
// Forgets the functions that start in [start, end] and restores the replaced ops there.
void DropAnalysedFunctions(uint32_t start, uint32_t end);
void ClearAnalysedFunctions();

// The name of the known function with exactly this hash and size, or null. Takes no lock; the
// pointer stays valid for the life of the process (known entries are never removed).
const char *FindKnownFunctionName(uint64_t hash, uint32_t size);

// The steps of DiscoverFunctions, for its callers and tests.
void HashAnalysedFunctions();
// The address of an op at or after target that branches back into [funcStart, knownEnd], which
// extends the function to it; 0xFFFFFFFF when none.
uint32_t ScanAheadForJumpBack(uint32_t target, uint32_t funcStart, uint32_t knownEnd);
void LoadBuiltinKnownFunctions();
// Lines "%016llx:%d = %s"; failures only log.
void LoadKnownFunctionFile(const std::string &path);
// An empty path takes the last loaded one. Writes every known entry that is not built in.
void StoreKnownFunctionFile(const std::string &path);
// Known entries from the labels of hashed functions (labels the analyst made itself excepted).
void CollectNamedFunctions();
void ApplyKnownFunctionNames();
void InstallAllReplacements();
void RebuildHashIndex();

// Views for the debugger and tests.
std::vector<AnalysedFunction> CopyAnalysedFunctions();
// Starts of the indexed functions with that hash, in list order.
std::vector<uint32_t> IndexedFunctionStarts(uint64_t hash);
std::vector<KnownFunction> CopyKnownFunctions();
// The process never empties the known-function map; tests start from an empty one.
void ForgetKnownFunctionsForTesting();
