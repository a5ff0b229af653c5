// Host time of loading and linking one module image: 2 000 function imports (half bound to
// system rows of registered tables, half left as missing-function stubs of libraries the system
// does not know) and 2 000 code relocations (1 000 jumps, 500 HI16/LO16 pairs; the tables' own
// address words add 66 word relocations), in a relocatable image built here at start. Beside it, in the same program and in alternation, the reference: the same
// bytes placed by hand (segment copy, the relocations applied by a plain loop, the stubs
// written), that is the work no loader can avoid. The figure is the load time in ms and its ratio
// to the reference, as a median with its spread over the rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/ELF/ElfReader.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "bench/BenchSupport.h"

namespace {

constexpr int kLibraries = 20;  // the first half known to the system
constexpr int kImportsPerLibrary = 100;
constexpr int kImports = kLibraries * kImportsPerLibrary;
constexpr int kJumps = 1000;
constexpr int kHiLoPairs = 500;
constexpr int kRounds = 15;
constexpr int kReferenceRepeats = 10;
constexpr uint32_t kReferenceAddress = 0x09000000;

// The synthetic image: one loadable segment at link address 0 and one program header of
// relocation entries, no sections.
struct SyntheticImage {
    std::vector<uint8_t> bytes;
    uint32_t segmentOffset = 0;
    uint32_t segmentSize = 0;
    std::vector<Elf32Relocation> relocations;
    std::vector<uint32_t> stubs;  // link addresses
};

void Put32(std::vector<uint8_t> &out, uint32_t offset, uint32_t value) {
    memcpy(out.data() + offset, &value, 4);
}

uint32_t NidOf(int library, int i) {
    return 0x10000000u + static_cast<uint32_t>(library) * 0x1000 + static_cast<uint32_t>(i);
}
std::string LibraryName(int library) {
    return (library < kLibraries / 2 ? "BenchKnown" : "BenchUnknown") + std::to_string(library);
}

SyntheticImage BuildImage() {
    SyntheticImage image;
    std::vector<uint8_t> seg;
    auto alloc = [&seg](size_t bytes) {
        const uint32_t at = static_cast<uint32_t>(seg.size());
        seg.resize(seg.size() + ((bytes + 3) & ~size_t{3}), 0);
        return at;
    };
    auto relocate = [&image](uint32_t address, uint32_t type) {
        image.relocations.push_back({address, type});  // segment 0 relative to segment 0
    };

    // Code: a leaf at 0, the jumps to it, the address pairs of a data word, and a return.
    const uint32_t leaf = alloc(8);
    Put32(seg, leaf, 0x03E00008);  // jr ra
    const uint32_t code = alloc(4 * (2 * kJumps + 2 * kHiLoPairs + 2));
    const uint32_t dataWord = alloc(4);
    for (int i = 0; i < kJumps; i++) {
        Put32(seg, code + 8 * i, 0x0C000000 | (leaf >> 2));  // jal leaf
        relocate(code + 8 * i, 4);
    }
    for (int i = 0; i < kHiLoPairs; i++) {
        const uint32_t at = code + 8 * kJumps + 8 * i;
        Put32(seg, at, 0x3C040000 | (dataWord >> 16));              // lui a0, hi
        Put32(seg, at + 4, 0x24840000 | (dataWord & 0xFFFF));       // addiu a0, a0, lo
        relocate(at, 5);
        relocate(at + 4, 6);
    }
    Put32(seg, code + 8 * kJumps + 8 * kHiLoPairs, 0x03E00008);

    // Import tables: per library its name, NIDs and stubs, then the entries.
    uint32_t names[kLibraries], nids[kLibraries], stubs[kLibraries];
    for (int l = 0; l < kLibraries; l++) {
        const std::string name = LibraryName(l);
        names[l] = alloc(name.size() + 1);
        memcpy(seg.data() + names[l], name.c_str(), name.size());
        nids[l] = alloc(4 * kImportsPerLibrary);
        for (int i = 0; i < kImportsPerLibrary; i++)
            Put32(seg, nids[l] + 4 * i, NidOf(l, i));
    }
    for (int l = 0; l < kLibraries; l++) {
        stubs[l] = alloc(8 * kImportsPerLibrary);
        for (int i = 0; i < kImportsPerLibrary; i++) {
            Put32(seg, stubs[l] + 8 * i, 0x03E00008);
            image.stubs.push_back(stubs[l] + 8 * i);
        }
    }
    // The entries' name, NID and stub words are addresses too: relocated like the rest.
    const uint32_t stubTable = alloc(kLibraries * 20);
    for (int l = 0; l < kLibraries; l++) {
        const uint32_t entry = stubTable + 20 * l;
        Put32(seg, entry, names[l]);
        Put32(seg, entry + 4, 0x00090011);  // version, flags
        Put32(seg, entry + 8, 5u | (static_cast<uint32_t>(kImportsPerLibrary) << 16));
        Put32(seg, entry + 12, nids[l]);
        Put32(seg, entry + 16, stubs[l]);
    }
    // The system export entry: the start function.
    const uint32_t resident = alloc(8);
    Put32(seg, resident, 0xD632ACDB);
    Put32(seg, resident + 4, leaf);
    const uint32_t entTable = alloc(16);
    Put32(seg, entTable + 8, 4u | (1u << 16));
    Put32(seg, entTable + 12, resident);
    const uint32_t info = alloc(52);
    memcpy(seg.data() + info + 4, "BenchModule", 11);
    const uint32_t infoWords[] = {entTable, entTable + 16, stubTable, stubTable + kLibraries * 20};
    for (int i = 0; i < 4; i++)
        Put32(seg, info + 36 + 4 * i, infoWords[i]);
    // The address words of the entries and of the module information.
    for (int l = 0; l < kLibraries; l++)
        for (uint32_t off : {0u, 12u, 16u})
            relocate(stubTable + 20 * l + off, 2);
    relocate(resident + 4, 2);
    relocate(entTable + 12, 2);
    for (int i = 0; i < 4; i++)
        relocate(info + 36 + 4 * i, 2);

    // The file: header, two program headers, the segment, the relocations.
    const uint32_t phoff = 52, segOff = 52 + 2 * 32;
    const uint32_t relOff = segOff + static_cast<uint32_t>(seg.size());
    image.bytes.assign(relOff + image.relocations.size() * 8, 0);
    Elf32Header header{};
    memcpy(header.ident, "\x7F" "ELF\x01\x01\x01", 7);
    header.type = 0xFFA0;
    header.machine = 8;
    header.version = 1;
    header.entry = leaf;
    header.phoff = phoff;
    header.ehsize = 52;
    header.phentsize = 32;
    header.phnum = 2;
    header.shentsize = 40;
    memcpy(image.bytes.data(), &header, sizeof(header));
    const Elf32ProgramHeader load{kElfSegmentLoad, segOff, 0, segOff + info, static_cast<uint32_t>(seg.size()),
                                  static_cast<uint32_t>(seg.size()), 5, 16};
    const Elf32ProgramHeader relocs{kElfPspRelocation, relOff, 0, 0,
                                    static_cast<uint32_t>(image.relocations.size() * 8), 0, 0, 0};
    memcpy(image.bytes.data() + phoff, &load, 32);
    memcpy(image.bytes.data() + phoff + 32, &relocs, 32);
    memcpy(image.bytes.data() + segOff, seg.data(), seg.size());
    memcpy(image.bytes.data() + relOff, image.relocations.data(), image.relocations.size() * 8);
    image.segmentOffset = segOff;
    image.segmentSize = static_cast<uint32_t>(seg.size());
    return image;
}

void BenchRow() {}

// The system rows the known libraries' imports bind to.
std::vector<std::vector<HLETableEntry>> &Rows() {
    static std::vector<std::vector<HLETableEntry>> rows;
    return rows;
}

bool SetUp() {
    static bool memory = InitGuestMemory(kGuestMinRamSize);
    if (!memory)
        return false;
    HLETeardown();
    static std::vector<std::string> names;
    names.clear();
    names.reserve(kLibraries);
    Rows().assign(kLibraries / 2, {});
    for (int l = 0; l < kLibraries / 2; l++) {
        names.push_back(LibraryName(l));
        for (int i = 0; i < kImportsPerLibrary; i++)
            Rows()[l].push_back({NidOf(l, i), BenchRow, "benchRow", 'v', "", 0, 0});
        RegisterModuleTable(names.back().c_str(), kImportsPerLibrary, Rows()[l].data());
    }
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
    return true;
}

void TearDown() {
    kernelObjects.Clear();
    LoadedModuleSet.clear();
    ClearAnalysedFunctions();
    HLETeardown();
    KernelPartitionAllocator.ReleaseAllBlocks();
    UserPartitionAllocator.ReleaseAllBlocks();
}

// The unavoidable work: the segment copied, the relocations applied, the stubs written.
void PlaceByHand(const SyntheticImage &image) {
    memcpy(GetPointer(kReferenceAddress), image.bytes.data() + image.segmentOffset, image.segmentSize);
    uint32_t pendingHi = 0;
    for (const Elf32Relocation &rel : image.relocations) {
        const uint32_t at = kReferenceAddress + rel.offset;
        uint32_t word = ReadGuestU32(at);
        switch (rel.info & 0xF) {
        case 2:
            word += kReferenceAddress;
            break;
        case 4:
            word = (word & 0xFC000000) | ((word + (kReferenceAddress >> 2)) & 0x03FFFFFF);
            break;
        case 5:
            pendingHi = at;
            break;
        case 6: {
            const uint32_t full = ((ReadGuestU32(pendingHi) & 0xFFFF) << 16) +
                                  static_cast<uint32_t>(static_cast<int16_t>(word & 0xFFFF)) + kReferenceAddress;
            WriteGuestU32((ReadGuestU32(pendingHi) & 0xFFFF0000) | (((full >> 16) + ((full >> 15) & 1)) & 0xFFFF),
                          pendingHi);
            word = (word & 0xFFFF0000) | (full & 0xFFFF);
            break;
        }
        default:
            break;
        }
        WriteGuestU32(word, at);
    }
    for (size_t i = 0; i < image.stubs.size(); i++) {
        WriteGuestU32(0x0000000C | (static_cast<uint32_t>(i) << 6), kReferenceAddress + image.stubs[i]);
        WriteGuestU32(0x03E00008, kReferenceAddress + image.stubs[i] + 4);
    }
}

void BM_ModuleLoadAndLink(benchmark::State &state) {
    if (!SetUp()) {
        state.SkipWithError("guest memory could not be set up");
        return;
    }
    const SyntheticImage image = BuildImage();
    using Clock = std::chrono::steady_clock;
    std::vector<double> loadMs, referenceMs, ratios;
    bool linked = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            uint32_t error = 0;
            std::string errorText;
            uint32_t magic = 0;
            const Clock::time_point start = Clock::now();
            Module *module = __KernelLoadModuleImage(image.bytes.data(), image.bytes.size(), 0, false, &errorText,
                                                     &magic, error);
            const double load = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!module || module->importedFuncs.size() != static_cast<size_t>(kImports)) {
                linked = false;
                break;
            }
            // The first stub of a known library holds a system call, of an unknown one not.
            const uint32_t base = module->memoryBlockAddr;
            linked &= (ReadGuestU32(base + image.stubs[0] + 4) & 0xFC00003F) == 0x0000000C;
            module->ReleaseMemory();
            kernelObjects.Destroy<Module>(module->GetUID());
            ClearAnalysedFunctions();

            // The reference is short: timed over several placements for a steadier figure.
            const Clock::time_point refStart = Clock::now();
            for (int i = 0; i < kReferenceRepeats; i++)
                PlaceByHand(image);
            const double reference =
                std::chrono::duration<double, std::milli>(Clock::now() - refStart).count() / kReferenceRepeats;
            loadMs.push_back(load);
            referenceMs.push_back(reference);
            ratios.push_back(load / reference);
        }
    }
    if (!linked || loadMs.empty()) {
        state.SkipWithError("the module did not load and link as built");
        TearDown();
        return;
    }
    state.counters["load_ms"] = bench::Median(loadMs);
    state.counters["load_ms_min"] = *std::min_element(loadMs.begin(), loadMs.end());
    state.counters["load_ms_max"] = *std::max_element(loadMs.begin(), loadMs.end());
    state.counters["ref_ms"] = bench::Median(referenceMs);
    state.counters["ratio_median"] = bench::Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    TearDown();
}
BENCHMARK(BM_ModuleLoadAndLink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
