// libFuzzer entry point for the ELF reader: the input is an image handed to a fresh reader and
// loaded into fresh guest memory and partitions (relocatable at a fixed base, or placed by the
// allocator, as the input's last byte picks), then every section query and the symbol feed run.
// Guest memory is only its valid regions inside a reserved 4 GiB range; the reader checks every
// guest range itself before it touches it, so any refused guest access traps here.
// The instruction read and the disassembler are the plain word read and an empty text: the
// reader only needs the word, and the full tables would bring in the whole interpreter. Problem
// reports only format their text: the real ones would bring in the whole kernel.
// fuzz-sources: Core/ELF/ElfReader.cpp Core/Util/BlockAllocator.cpp Core/Debugger/SymbolMap.cpp Core/MIPS/MIPS.cpp Core/MIPS/MIPSVFPUUtils.cpp Core/MIPS/CodeTranslator.cpp common/*.cpp framework/file/*.cpp framework/util/*.cpp framework/base/timeutil.cpp platform/*.cpp
// fuzz-libs: -lpthread
#include <sys/mman.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/CompatReport.h"
#include "Core/ELF/ElfReader.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"

uint8_t *GuestMemoryBase = nullptr;
uint32_t GuestRamSize = 0x02000000;
void ReportBadGuestRead(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestWrite(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestPointer(uint32_t) { __builtin_trap(); }
void ReportBadGuestRange(uint32_t, uint32_t) { __builtin_trap(); }
uint32_t ReadGuestInstruction(uint32_t address, bool) { return ReadGuestU32(address); }
void DisassembleOpcode(uint32_t, uint32_t, char *out, bool) { out[0] = 0; }
const char *DisassembleAt(uint32_t) { return ""; }
void CheckMemoryWatches(uint32_t, bool, uint32_t, uint32_t) {}
namespace CompatReport {
void SendMessage(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
}
void SendFormattedMessage(const char *, const char *) {}
bool IsFirstReport(const char *) { return false; }
}  // namespace CompatReport

namespace {

struct Region {
    uint32_t start;
    uint32_t size;
};

// Every range the validity rule accepts: RAM, the VRAM window and the scratchpad with their
// mirrors, each as its own private memory (sharing pages between mirrors does not matter here).
constexpr Region kRegions[] = {
    {0x08000000, 0x02000000}, {0x48000000, 0x02000000}, {0x88000000, 0x02000000},
    {0x04000000, 0x00800000}, {0x44000000, 0x00800000}, {0x00010000, 0x00004000},
    {0x40010000, 0x00004000}, {0x80010000, 0x00004000},
};

bool SetUp() {
    void *space = mmap(nullptr, 1ull << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED)
        return false;
    GuestMemoryBase = static_cast<uint8_t *>(space);
    for (const Region &r : kRegions) {
        if (mprotect(GuestMemoryBase + r.start, r.size, PROT_READ | PROT_WRITE) != 0)
            return false;
    }
    return true;
}

// Dropping the pages gives zeroed memory again, at the cost of the pages the last input touched.
void FreshGuestMemory() {
    for (const Region &r : kRegions)
        madvise(GuestMemoryBase + r.start, r.size, MADV_DONTNEED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = SetUp();
    if (!ready)
        abort();
    if (size == 0)
        return 0;
    FreshGuestMemory();
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
    static SymbolTable *symbols = nullptr;
    delete symbols;
    symbols = new SymbolTable();
    CurrentSymbolTable = symbols;

    const uint8_t mode = data[size - 1];
    // An exact-size copy, so that a read past the image is caught.
    const std::vector<uint8_t> image(data, data + size - 1);
    ElfReader reader(image.data(), image.size());
    const uint32_t base = (mode & 1) ? 0x08900000 : 0;
    const uint32_t result = reader.LoadInto(base, (mode & 2) != 0);
    if (result != 0 && result != kErrorElfNotAnImage && result != kErrorElfUnsupported)
        __builtin_trap();
    if (result == 0 && (reader.sectionAddrs.size() != static_cast<size_t>(reader.SectionCount()) ||
                        reader.sectionOffsets.size() != reader.sectionAddrs.size()))
        __builtin_trap();

    for (int i = -1; i <= reader.SectionCount(); i++) {
        const char *name = reader.SectionName(i);
        if (name && reader.SectionByName(name, i) != i)
            __builtin_trap();
        reader.SectionData(i);
    }
    reader.SectionByName(".text", 0);
    reader.TotalTextSize();
    reader.TotalDataSize();
    reader.TotalSectionSizeByPrefix(".bss");
    reader.LoadSymbols();

    KernelPartitionAllocator.ReleaseAllBlocks();
    UserPartitionAllocator.ReleaseAllBlocks();
    return 0;
}
