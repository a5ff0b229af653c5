// libFuzzer entry point for module image loading: any bytes as a module image ("~SCE" header
// skip, ELF reader, module information, import and export walks and linking), loaded on fresh
// partitions with an empty module list and a fresh symbol table, then unloaded. A few system rows
// are registered so that imports bind to system calls as well as to missing stubs and to the
// module's own exports. Seeds: fuzz/make-module-image-seeds.sh.
// The kernel reaches most of the core, so the fuzzer is built from the core and all it links.
// fuzz-sources: Core/*.cpp Core/*/*.cpp GPU/*.cpp GPU/Common/*.cpp common/*.cpp framework/*/*.cpp
// fuzz-sources: platform/*.cpp platform/gl/*.cpp
// fuzz-libs: -lpng -lz -ldl -lpthread -lavformat -lavcodec -lswresample -lswscale -lavutil -lxxhash
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Config.h"

namespace {

void Row() {}
const HLETableEntry kRows[] = {
    {0xA0000001, Row, "fuzzRowA", 'x', "x", 0, 0},
    {0xA0000002, Row, "fuzzRowB", 'x', "x", 0, 0},
};
const HLETableEntry kCtrlRows[] = {
    {0x3A622550, Row, "sceCtrlPeekBufferPositive", 'x', "x", 0, 0},
};

// A small user partition keeps images with huge segments quick to refuse or place.
constexpr uint32_t kUserPartitionBytes = 0x200000;

bool Setup() {
    if (!InitGuestMemory(kGuestMinRamSize))
        return false;
    // Known functions are named but nothing is read from or written to the system directory.
    g_Config.bFuncHashMap = false;
    HLETeardown();
    RegisterModuleTable("FakeSysCalls", kFakeSysCallsRowCount, FakeSysCallsTable);
    RegisterModuleTable("FuzzLib", 2, kRows);
    RegisterModuleTable("sceCtrl", 1, kCtrlRows);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = Setup();
    if (!ready)
        return 0;
    // A copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> image(data, data + size);

    kernelObjects.Clear();
    LoadedModuleSet.clear();
    ClearAnalysedFunctions();
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    UserPartitionAllocator.InitRange(kUserPartitionStart, kUserPartitionBytes);
    SymbolTable symbols;
    SymbolTable *const savedSymbols = CurrentSymbolTable;
    CurrentSymbolTable = &symbols;

    std::string errorText;
    uint32_t magic = 0;
    uint32_t error = 0;
    Module *module = __KernelLoadModuleImage(image.data(), image.size(), 0, (size & 1) != 0, &errorText, &magic, error);
    if (module) {
        if (error != 0 || LoadedModuleSet.count(module->GetUID()) != 1)
            __builtin_trap();
        const uint32_t block = module->memoryBlockAddr, blockSize = module->memoryBlockSize;
        const SceUID uid = module->GetUID();
        module->ReleaseMemory();
        kernelObjects.Destroy<Module>(uid);
        // The next input starts from clean memory where this one was placed.
        if (block != 0 && IsValidGuestRange(block, blockSize))
            memset(GetPointer(block), 0, blockSize);
    } else if (error == 0 || !LoadedModuleSet.empty() || kernelObjects.CountLive() != 0) {
        // A refusal leaves no module behind and always says why.
        __builtin_trap();
    }

    CurrentSymbolTable = savedSymbols;
    return 0;
}
