/*
 * Turns an ELF image held in host memory into a loaded guest module. The constructor copies the
 * header and both tables, and LoadInto then checks the image, reserves one guest block, copies the
 * segments and patches them in place. Relocation depends on the segment addresses recorded during
 * the copy, so those steps can't be swapped. ApplyRelocations handles fixed-size entries and Rel2
 * handles a packed command stream, both adding segment load addresses to words already in guest
 * memory. LoadSymbols and the section queries read the same tables, and LoadSymbols also needs the
 * section addresses LoadInto fills in.
 */
#include "Core/ELF/ElfReader.h"

#include <cstring>
#include <string>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Log.h"

namespace {

// ELF section flag bits: a section with the alloc bit occupies memory in the running program.
// Relocation targets and the size totals are filtered on it.
constexpr uint32_t kSectionAlloc = 0x2;
constexpr uint32_t kSectionWrite = 0x1;
constexpr uint32_t kSectionStrings = 0x20;
constexpr uint32_t kKernelModuleAttribute = 0x1000;
// The name follows the attributes and takes 28 bytes, so module information needs 4 + 28 = 32
// readable bytes. IsWellFormed and ModuleInfo both test for that sum.
constexpr uint32_t kModuleNameOffset = 4;
constexpr uint32_t kModuleNameSize = 28;
constexpr int kMaxLoggedBadRelocations = 10;

// [offset, offset + size) inside [0, length), without wrapping.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t length) {
    // The first test keeps length - offset from going below zero. With length 100, offset 90 and
    // size 20, the second test compares 20 with 10 and fails.
    return offset <= length && size <= length - offset;
}

// Copies the bytes out instead of casting the pointer, because values in the image can start at
// odd addresses. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T ReadRaw(const uint8_t *at) {
    T value;
    memcpy(&value, at, sizeof(T));
    return value;
}

const char *OrEmpty(const char *text) { return text ? text : ""; }

uint32_t CurrentPc() { return CurrentCpuState->pc; }

}  // namespace

// Keeps a pointer to the image without copying it, so the buffer must outlive the reader. A null
// image gets length 0, which makes the bounds checks fail without touching the pointer.
ElfReader::ElfReader(const uint8_t *image, size_t length) : image_(image), length_(image ? length : 0) {
    if (length_ < sizeof(Elf32Header))
        return;
    memcpy(&header_, image_, sizeof(header_));
    // A table is kept only when it lies inside the image, so every query stays in bounds even
    // for an image LoadInto refuses.
    if (header_.phnum != 0 && header_.phentsize == sizeof(Elf32ProgramHeader) &&
        FitsIn(header_.phoff, uint64_t(header_.phnum) * sizeof(Elf32ProgramHeader), length_)) {
        segments_.resize(header_.phnum);
        memcpy(segments_.data(), image_ + header_.phoff, segments_.size() * sizeof(Elf32ProgramHeader));
    }
    if (header_.shnum != 0 && header_.shentsize == sizeof(Elf32SectionHeader) &&
        FitsIn(header_.shoff, uint64_t(header_.shnum) * sizeof(Elf32SectionHeader), length_)) {
        sections_.resize(header_.shnum);
        memcpy(sections_.data(), image_ + header_.shoff, sections_.size() * sizeof(Elf32SectionHeader));
    }
}

// Finds the module information inside the image, not in guest memory. A named section takes
// precedence, and the last match wins. Otherwise the first program header's paddr, without its top
// bit, is taken as an image offset: 0x80000100 gives offset 0x100. Returns null when neither
// yields anything.
const uint8_t *ElfReader::ModuleInfo() const {
    const uint8_t *info = nullptr;
    for (int i = 0; i < SectionCount(); i++) {
        const char *name = SectionName(i);
        if (name && strcmp(name, ".rodata.sceModuleInfo") == 0)
            info = SectionData(i);
    }
    if (!info && SegmentCount() > 0) {
        const uint32_t offset = segments_[0].paddr & 0x7FFFFFFF;
        if (FitsIn(offset, kModuleNameOffset + kModuleNameSize, length_))
            info = image_ + offset;
    }
    return info;
}

// The checks that make every later access to the image stay inside it.
bool ElfReader::IsWellFormed() const {
    // The constructor leaves a table empty when it has the wrong entry size or lies outside the
    // image. A nonzero count beside an empty table therefore means the table was rejected.
    if (header_.phnum != 0 && segments_.empty())
        return false;
    if (header_.shnum != 0 && sections_.empty())
        return false;
    for (const Elf32ProgramHeader &segment : segments_) {
        // Applies to all segment types, since relocation segments are read from the image as well
        // as loadable ones.
        if (!FitsIn(segment.offset, segment.filesz, length_))
            return false;
        // LoadInto clears memsz - filesz bytes after the file data. A larger filesz would wrap
        // that difference to a huge count and let the copy run beyond the segment's guest range.
        if (segment.type == kElfSegmentLoad && segment.filesz > segment.memsz)
            return false;
    }
    for (const Elf32SectionHeader &section : sections_) {
        // A no-bits section takes no room in the image, so its offset and size say nothing about
        // readable bytes.
        if (section.type != kElfSectionNoBits && !FitsIn(section.offset, section.size, length_))
            return false;
    }
    // An image without a usable name table is still accepted. SectionName then returns null for
    // its sections and lookups by name find nothing.
    if (header_.shstrndx < sections_.size() && sections_[header_.shstrndx].type != kElfSectionNoBits) {
        const Elf32SectionHeader &strings = sections_[header_.shstrndx];
        for (const Elf32SectionHeader &section : sections_) {
            if (section.type == 0)
                continue;
            // The comparison must come first, because it keeps strings.size - section.name from
            // wrapping. The search then proves that the name ends inside the table.
            if (section.name >= strings.size ||
                !memchr(image_ + strings.offset + section.name, 0, strings.size - section.name))
                return false;
        }
    }
    // The module information, when the image names one, must hold its attributes and name.
    bool namedInfo = false;
    for (int i = 0; i < SectionCount(); i++) {
        const char *name = SectionName(i);
        if (name && strcmp(name, ".rodata.sceModuleInfo") == 0) {
            namedInfo = true;
            // A no-bits section has no data to point at, and one under 32 bytes would let LoadInto
            // read the attributes or name past its end.
            if (sections_[i].type == kElfSectionNoBits ||
                sections_[i].size < kModuleNameOffset + kModuleNameSize)
                return false;
        }
    }
    // With no named section, ModuleInfo falls back to the first segment's paddr. Null here means
    // that fewer than 32 bytes remain at that offset.
    if (!namedInfo && !segments_.empty() && !ModuleInfo())
        return false;
    return true;
}

// Returns 0 on success or an error code. A nonzero requestedAddress matters only for relocatable
// images, and fromTop only when the allocator picks the place. Relocation problems are logged but
// don't make the load fail.
uint32_t ElfReader::LoadInto(uint32_t requestedAddress, bool fromTop) {
    DEBUG_LOG(Loader, "String section: %i", header_.shstrndx);
    // The length test goes first because the constructor fills the header only when the image is
    // long enough to hold one.
    if (length_ < sizeof(Elf32Header) || memcmp(header_.ident, "\x7F" "ELF", 4) != 0)
        return kErrorElfNotAnImage;
    if (header_.ident[4] == 0) {
        ERROR_LOG(Loader, "Bad ELF, EI_CLASS (fifth byte) is 0x00, should be 0x01 - would lock up a PSP.");
    } else if (header_.ident[4] != 1) {
        return kErrorElfUnsupported;
    }
    // Byte 5 of the identification gives the data encoding, and 1 means little-endian. Multi-byte
    // fields are copied raw with no swapping, so other encodings can't be read.
    if (header_.ident[5] != 1)
        return kErrorElfUnsupported;
    if (!IsWellFormed()) {
        ERROR_LOG(Loader, "ELF image is damaged: a table, segment, section or name lies outside it");
        return kErrorElfNotAnImage;
    }

    // Both lists run parallel to the section table and are indexed by section number. Assigning
    // rather than resizing clears values from an earlier call.
    sectionOffsets.assign(sections_.size(), 0);
    sectionAddrs.assign(sections_.size(), 0);
    // Any type other than executable counts as relocatable, which decides the block's placement,
    // the base address and how LoadSymbols reads symbol values.
    relocatable = header_.type != kElfTypeExecutable;

    const uint8_t *info = ModuleInfo();
    const bool kernelModule = info && (ReadRaw<uint16_t>(info) & kKernelModuleAttribute) != 0;
    std::string blockName = "ELF";
    if (info) {
        const char *name = reinterpret_cast<const char *>(info + kModuleNameOffset);
        blockName += "/";
        // A name that fills all 28 bytes has no terminator, so the length is capped instead of
        // relying on a zero byte.
        blockName.append(name, strnlen(name, kModuleNameSize));
    }

    entryPoint = header_.entry;

    // Only the first kMaxSegments program headers can have a load address.
    const int loadedSegments = SegmentCount() < kMaxSegments ? SegmentCount() : kMaxSegments;
    // Starting from the largest and smallest values lets the first loadable segment set both ends.
    // Segments at 0 with size 0x1000 and at 0x2000 with size 0x500 give a span of 0x2500, gap
    // included.
    uint32_t start = 0xFFFFFFFF;
    uint32_t end = 0;
    bool anyLoadable = false;
    for (int i = 0; i < SegmentCount(); i++) {
        const Elf32ProgramHeader &segment = segments_[i];
        if (segment.type != kElfSegmentLoad)
            continue;
        if (i >= kMaxSegments) {
            WARN_LOG(Loader, "Loadable segment %i beyond the first %i is not loaded", i, kMaxSegments);
            continue;
        }
        anyLoadable = true;
        if (segment.vaddr < start)
            start = segment.vaddr;
        if (segment.vaddr + segment.memsz > end)
            end = segment.vaddr + segment.memsz;
    }
    // With nothing to place the span would wrap to a block just below the load address.
    if (!anyLoadable) {
        ERROR_LOG(Loader, "ELF image has no loadable segment");
        return kErrorElfNotAnImage;
    }
    totalSize = end - start;

    // The kernel partition needs both the module attribute and a start below the user partition.
    // The reference is kept so that a later failure releases the block from the same allocator.
    BlockAllocator &allocator =
        kernelModule && start < kUserPartitionStart ? KernelPartitionAllocator : UserPartitionAllocator;
    // A prerelocated executable has its addresses built in, so it must get exactly the range it
    // was linked for. Only relocatable images can go elsewhere.
    if (!relocatable)
        loadAddress = allocator.AllocAt(start, totalSize, blockName.c_str());
    else if (requestedAddress != 0)
        loadAddress = allocator.AllocAt(requestedAddress + start, totalSize, blockName.c_str());
    else
        loadAddress = allocator.Allocate(totalSize, fromTop, blockName.c_str());
    if (loadAddress == 0xFFFFFFFF) {
        ERROR_LOG(Loader, "Failed to allocate memory for ELF!");
        CompatReport::SendMessage("Failed to allocate memory for ELF!");
        return kErrorElfUnsupported;
    }

    // Stays 0 for executables, whose vaddr values are already final. For relocatable images it is
    // the block's address: a block at 0x08804000 puts vaddr 0x100 at 0x08804100.
    uint32_t baseAddress = 0;
    if (relocatable) {
        DEBUG_LOG(Loader, "Relocatable module");
        entryPoint += loadAddress;
        baseAddress = loadAddress;
    } else {
        DEBUG_LOG(Loader, "Prerelocated executable");
    }

    // Every segment must land inside the block before any byte is written.
    for (int i = 0; i < loadedSegments; i++) {
        const Elf32ProgramHeader &segment = segments_[i];
        if (segment.type != kElfSegmentLoad)
            continue;
        const uint32_t address = baseAddress + segment.vaddr;
        // The end is summed in 64 bits, so a segment near the top of the address space can't wrap
        // round and appear to fit. The lower bound catches a base plus vaddr that wrapped in 32
        // bits.
        if (uint64_t(address) < loadAddress ||
            uint64_t(address) + segment.memsz > uint64_t(loadAddress) + totalSize ||
            !IsValidGuestRange(address, segment.memsz)) {
            ERROR_LOG(Loader, "Segment %i (%08x, size %08x) does not fit the block at %08x, size %08x", i,
                      address, segment.memsz, loadAddress, totalSize);
            // Giving the block back keeps a refused image from holding guest memory. loadAddress
            // then takes the same value that marks a failed allocation.
            allocator.Release(loadAddress);
            loadAddress = 0xFFFFFFFF;
            return kErrorElfUnsupported;
        }
    }

    DEBUG_LOG(Loader, "%i segments:", header_.phnum);
    for (int i = 0; i < SegmentCount(); i++) {
        const Elf32ProgramHeader &segment = segments_[i];
        DEBUG_LOG(Loader, "Type: %08x Vaddr: %08x Filesz: %08x Memsz: %08x ", segment.type, segment.vaddr,
                  segment.filesz, segment.memsz);
        if (segment.type != kElfSegmentLoad || i >= loadedSegments)
            continue;
        const uint32_t address = baseAddress + segment.vaddr;
        // Indexed by program header number, not by a running count of loaded segments, because
        // relocation entries name segments by that number.
        segmentLoadAddr[i] = address;
        uint8_t *dest = GetPointerRange(address, segment.memsz);
        if (dest) {
            // Memory beyond the file data must start as zero. With filesz 0x300 and memsz 0x500,
            // the last 0x200 bytes are cleared and the first 0x300 are copied.
            memset(dest + segment.filesz, 0, segment.memsz - segment.filesz);
            if (segment.filesz != 0)
                memcpy(dest, image_ + segment.offset, segment.filesz);
        }
        // The bytes were written straight through a host pointer, so the watches covering this
        // range are checked explicitly.
        CheckMemoryWatches(address, true, segment.memsz, CurrentPc());
        DEBUG_LOG(Loader, "Loadable Segment Copied to %08x, size %08x", address, segment.memsz);
    }

    allocator.PrintBlockList();

    DEBUG_LOG(Loader, "%i sections:", header_.shnum);
    for (int i = 0; i < SectionCount(); i++) {
        const Elf32SectionHeader &section = sections_[i];
        const uint32_t address = baseAddress + section.addr;
        // The offset is relative to the block, while sectionAddrs holds the guest address. For a
        // relocatable image the offset is simply section.addr; for an executable it is
        // section.addr minus the block's start.
        sectionOffsets[i] = address - loadAddress;
        sectionAddrs[i] = address;
        if (section.flags & kSectionAlloc)
            DEBUG_LOG(Loader, "Data Section found: %s     Sitting at %08x, size %08x", OrEmpty(SectionName(i)),
                      address, section.size);
        else
            DEBUG_LOG(Loader, "NonData Section found: %s     Ignoring (size=%08x) (flags=%08x)",
                      OrEmpty(SectionName(i)), section.size, section.flags);
    }

    DEBUG_LOG(Loader, "Relocations:");
    // Runs after all segments are in place, since an entry can patch one segment using the address
    // of another.
    for (int i = 0; i < SectionCount(); i++) {
        const Elf32SectionHeader &section = sections_[i];
        // The target section only decides whether the entries are used and what is logged.
        // ApplyRelocations finds its addresses from the segment numbers in the entries themselves.
        const int toModify = static_cast<int>(section.info);
        const bool toModifyExists = toModify >= 0 && toModify < SectionCount();
        if (section.type == kElfPspRelocation) {
            if (!toModifyExists) {
                WARN_LOG(Loader, "sectionToModify = %i - ignoring PSP relocation sector %i", toModify, i);
                CompatReport::SendMessage("sectionToModify = %i - ignoring PSP relocation sector %i", toModify, i);
            } else if (!(sections_[toModify].flags & kSectionAlloc)) {
                ERROR_LOG(Loader, "Trying to relocate non-loaded section %s", OrEmpty(SectionName(toModify)));
                CompatReport::SendMessage("Trying to relocate non-loaded section %s", OrEmpty(SectionName(toModify)));
            } else {
                const int count = static_cast<int>(section.size / sizeof(Elf32Relocation));
                DEBUG_LOG(Loader, "%s: Performing %i relocations on %s : offset = %08x", OrEmpty(SectionName(i)),
                          count, OrEmpty(SectionName(toModify)), section.offset);
                // A false result means some entries were skipped. The others have already been
                // applied and stay in memory, so loading goes on.
                if (!ApplyRelocations(reinterpret_cast<const Elf32Relocation *>(image_ + section.offset), count))
                    WARN_LOG(Loader, "LoadInto: Relocs failed, trying anyway");
            }
        } else if (section.type == kElfSectionRel) {
            DEBUG_LOG(Loader, "Traditional relocation section found.");
            if (!relocatable) {
                DEBUG_LOG(Loader, "Binary is prerelocated. Skipping relocations.");
                continue;
            }
            if (!toModifyExists) {
                WARN_LOG(Loader, "sectionToModify = %i - ignoring relocation sector %i", toModify, i);
                CompatReport::SendMessage("sectionToModify = %i - ignoring relocation sector %i", toModify, i);
            } else if (!(sections_[toModify].flags & kSectionAlloc)) {
                ERROR_LOG(Loader, "Trying to relocate non-loaded section %s, ignoring", OrEmpty(SectionName(toModify)));
                CompatReport::SendMessage("Trying to relocate non-loaded section %s, ignoring",
                                          OrEmpty(SectionName(toModify)));
                continue;
            }
            ERROR_LOG(Loader, "Traditional relocations unsupported.");
            CompatReport::SendMessage("Traditional relocations unsupported.");
        }
    }

    // Relocating adds to the word in memory, so applying the same change twice would add the base
    // twice. Segment relocations are read only when the image has no section table.
    if (header_.shnum == 0) {
        for (int i = 0; i < SegmentCount(); i++) {
            const Elf32ProgramHeader &segment = segments_[i];
            if (segment.type == kElfPspRelocation) {
                INFO_LOG(Loader, "Loading segment relocations");
                const int count = static_cast<int>(segment.filesz / sizeof(Elf32Relocation));
                if (!ApplyRelocations(reinterpret_cast<const Elf32Relocation *>(image_ + segment.offset), count))
                    ERROR_LOG(Loader, "LoadInto: Relocs failed, trying anyway (2)");
            } else if (segment.type == kElfPspRelocation2) {
                INFO_LOG(Loader, "Loading segment relocations2");
                Rel2(i);
            }
        }
    }
    return 0;
}

// Returns a pointer into the image, or null for a bad index, a no-bits section or data outside the
// image. Callers can pass a section number from a file field without checking it first.
const uint8_t *ElfReader::SectionData(int section) const {
    if (section < 0 || section >= SectionCount() || sections_[section].type == kElfSectionNoBits)
        return nullptr;
    if (!FitsIn(sections_[section].offset, sections_[section].size, length_))
        return nullptr;
    return image_ + sections_[section].offset;
}

// A non-null result is always terminated inside the string table, so callers can use it with the C
// string functions. Type 0 sections count as nameless.
const char *ElfReader::SectionName(int section) const {
    if (section < 0 || section >= SectionCount() || sections_[section].type == 0)
        return nullptr;
    const int stringsIndex = header_.shstrndx;
    if (stringsIndex >= SectionCount())
        return nullptr;
    const Elf32SectionHeader &strings = sections_[stringsIndex];
    const uint8_t *table = SectionData(stringsIndex);
    const uint32_t name = sections_[section].name;
    if (!table || name >= strings.size || !memchr(table + name, 0, strings.size - name))
        return nullptr;
    return reinterpret_cast<const char *>(table + name);
}

// The search includes firstSection itself, so passing the previous result plus one finds the next
// section of the same name. Returns -1 when there is none.
int ElfReader::SectionByName(const char *name, int firstSection) const {
    if (firstSection < 0)
        firstSection = 0;
    for (int i = firstSection; i < SectionCount(); i++) {
        const char *candidate = SectionName(i);
        if (candidate && strcmp(candidate, name) == 0)
            return i;
    }
    return -1;
}

uint32_t ElfReader::TotalTextSize() const {
    uint32_t total = 0;
    for (const Elf32SectionHeader &section : sections_) {
        // Read-only data counts too, since executable permission isn't tested. Sections flagged as
        // holding strings are left out.
        if ((section.flags & kSectionAlloc) && !(section.flags & kSectionWrite) && !(section.flags & kSectionStrings))
            total += section.size;
    }
    return total;
}

uint32_t ElfReader::TotalDataSize() const {
    uint32_t total = 0;
    for (const Elf32SectionHeader &section : sections_) {
        // The mask also covers the top four flag bits, so a section with one of them set isn't
        // counted. Bits outside the mask are ignored: 0x7 counts, 0x10000003 doesn't.
        if ((section.flags & 0xF0000003) == (kSectionAlloc | kSectionWrite))
            total += section.size;
    }
    return total;
}

uint32_t ElfReader::TotalSectionSizeByPrefix(const char *prefix) const {
    const size_t prefixLength = strlen(prefix);
    uint32_t total = 0;
    for (int i = 0; i < SectionCount(); i++) {
        const char *name = SectionName(i);
        if (name && strncmp(name, prefix, prefixLength) == 0)
            total += sections_[i].size;
    }
    return total;
}

// Call after LoadInto, which sets relocatable and the section addresses used here. Returns true
// only if at least one symbol was added.
bool ElfReader::LoadSymbols() {
    const int symtab = SectionByName(".symtab");
    if (symtab < 0 || !CurrentSymbolTable)
        return false;
    const uint8_t *symbols = SectionData(symtab);
    if (!symbols)
        return false;
    const int stringsIndex = static_cast<int>(sections_[symtab].link);
    const uint8_t *strings = SectionData(stringsIndex);
    // A missing string table gives size 0, so the name check below rejects each function before
    // the null pointer is used. Data symbols are still added because they need no name.
    const uint32_t stringsSize = strings ? sections_[stringsIndex].size : 0;
    const uint32_t count = sections_[symtab].size / sizeof(Elf32Symbol);
    bool added = false;
    for (uint32_t i = 0; i < count; i++) {
        const Elf32Symbol symbol = ReadRaw<Elf32Symbol>(symbols + i * sizeof(Elf32Symbol));
        if (symbol.size == 0)
            continue;
        uint32_t value = symbol.value;
        if (relocatable) {
            // In a relocatable image a value is an offset into its section: 0x40 in a section at
            // 0x08804100 becomes 0x08804140. Reserved section indexes such as the one for absolute
            // symbols have no address here and are skipped.
            if (symbol.shndx >= sectionAddrs.size())
                continue;
            value += sectionAddrs[symbol.shndx];
        }
        // The low four bits hold the ELF symbol type, where 1 is a data object and 2 a function.
        switch (symbol.info & 0xF) {
        case 1:
            CurrentSymbolTable->AddDataSymbol(value, symbol.size, 1, -1);
            added = true;
            break;
        case 2:
            // A function needs its name inside the string table.
            if (symbol.name >= stringsSize || !memchr(strings + symbol.name, 0, stringsSize - symbol.name))
                break;
            CurrentSymbolTable->AddFunctionSymbol(reinterpret_cast<const char *>(strings + symbol.name), value,
                                                  symbol.size, -1);
            added = true;
            break;
        default:
            break;
        }
    }
    return added;
}

// Patches guest words one entry at a time and returns false if any entry was skipped for a bad
// segment or address. An unknown type or an unpaired HI16 is logged without affecting the result.
bool ElfReader::ApplyRelocations(const Elf32Relocation *relocations, int count) {
    DEBUG_LOG(Loader, "Loading %i relocations...", count);
    if (count < 1)
        return true;
    // The entries may sit at any byte offset of the image.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(relocations);
    const uint32_t segmentLimit = SegmentCount() < kMaxSegments ? SegmentCount() : kMaxSegments;
    int bad = 0;
    for (int r = 0; r < count; r++) {
        const Elf32Relocation entry = ReadRaw<Elf32Relocation>(bytes + size_t(r) * sizeof(Elf32Relocation));
        // One segment says where the word lies and the other whose load address is added. For info
        // 0x00010005 the type is 5, the word is in segment 0 and the address comes from segment 1.
        const uint32_t targetSegment = (entry.info >> 8) & 0xFF;
        const uint32_t relativeSegment = (entry.info >> 16) & 0xFF;
        if (targetSegment >= segmentLimit || relativeSegment >= segmentLimit) {
            const uint32_t badSegment = targetSegment >= segmentLimit ? targetSegment : relativeSegment;
            if (bad < kMaxLoggedBadRelocations) {
                ERROR_LOG(Loader, "Bad segment number %i", badSegment);
                CompatReport::SendMessage("Bad segment number %i", badSegment);
            }
            bad++;
            continue;
        }
        const uint32_t address = entry.offset + segmentLoadAddr[targetSegment];
        const uint32_t type = entry.info & 0xF;
        // Type 2 patches a full 32-bit value, which may sit at any address. The other types must
        // be aligned to four bytes.
        if (((address & 3) != 0 && type != 2) || !IsValidGuestRange(address, 4)) {
            if (bad < kMaxLoggedBadRelocations) {
                WARN_LOG(Loader, "Suspicious address %08x, skipping reloc, type = %d", address, type);
                CompatReport::SendMessage("Suspicious address %08x, skipping reloc, type = %d", address, type);
            } else if (bad == kMaxLoggedBadRelocations) {
                WARN_LOG(Loader, "Too many bad relocations, skipping logging");
            }
            bad++;
            continue;
        }

        uint32_t word = ReadGuestInstruction(address, true);
        const uint32_t relocateTo = segmentLoadAddr[relativeSegment];
        switch (type) {
        case 0:
        case 7:
            break;
        case 1:
        case 6: {
            // Only the low half changes and a carry out of it is dropped, because the paired HI16
            // accounts for it. With 0x24841234 and a base of 0x08804000, the result is 0x24845234.
            word = (word & 0xFFFF0000) | ((word + relocateTo) & 0xFFFF);
            if (type == 1) {
                char unused[128];
                DisassembleOpcode(word, address, unused, false);
            }
            break;
        }
        case 2:
            word += relocateTo;
            break;
        case 4:
            // A jump holds its target as a word index in 26 bits, so the base is divided by 4.
            // With 0x0C000010 and a base of 0x08804000, 0x02201000 is added, giving 0x0E201010.
            word = (word & 0xFC000000) | ((word + relocateTo / 4) & 0x03FFFFFF);
            break;
        case 5: {
            // The pairing LO16 is searched for in this call's entries only.
            bool found = false;
            uint32_t hi = 0;
            // The search looks only forward, at entries not yet applied, so the LO16 word still
            // has its unrelocated low half. Several HI16 entries can share one LO16 this way.
            for (int t = r + 1; t < count; t++) {
                const Elf32Relocation lo = ReadRaw<Elf32Relocation>(bytes + size_t(t) * sizeof(Elf32Relocation));
                if ((lo.info & 0xF) != 6)
                    continue;
                const uint32_t loAddress = lo.offset + segmentLoadAddr[targetSegment];
                if (!IsValidGuestRange(loAddress, 4)) {
                    ERROR_LOG(Loader, "Bad corrLoAddr %08x", loAddress);
                    continue;
                }
                const int16_t low = static_cast<int16_t>(ReadGuestInstruction(loAddress, true) & 0xFFFF);
                const uint32_t full = (word << 16) + static_cast<uint32_t>(int32_t(low)) + relocateTo;
                // The CPU sign-extends the low half, so the high half must make up for it. High
                // 0x0001, low 0x9000 and base 0x08804000 give 0x0880D000; 0xD000 counts as
                // -0x3000, so the high half becomes 0x0881.
                hi = ((full - static_cast<uint32_t>(int32_t(int16_t(full & 0xFFFF)))) >> 16) & 0xFFFF;
                found = true;
                break;
            }
            if (!found) {
                ERROR_LOG(Loader, "R_MIPS_HI16: could not find R_MIPS_LO16");
                CompatReport::SendMessage("R_MIPS_HI16: could not find R_MIPS_LO16");
            }
            word = (word & 0xFFFF0000) | hi;
            break;
        }
        default: {
            char text[128];
            DisassembleOpcode(word, address, text, false);
            ERROR_LOG(Loader, "ARGH IT'S AN UNKNOWN RELOCATION!!!!!!!! %08x, type=%d : %s", address, type, text);
            CompatReport::SendMessage("ARGH IT'S AN UNKNOWN RELOCATION!!!!!!!! %08x, type=%d : %s", address, type,
                                      text);
            break;
        }
        }
        WriteGuestU32(word, address);
    }
    if (bad != 0)
        WARN_LOG(Loader, "%i bad relocations found!!!", bad);
    return bad == 0;
}

// Decodes a stream that begins with field widths and two lookup tables, followed by 16-bit
// commands with optional extra data. Errors in the layout or a truncated command end the run, but
// words already patched stay patched.
void ElfReader::Rel2(int programHeader) {
    if (programHeader < 0 || programHeader >= SegmentCount())
        return;
    const Elf32ProgramHeader &segment = segments_[programHeader];
    if (!FitsIn(segment.offset, segment.filesz, length_))
        return;
    const uint8_t *data = image_ + segment.offset;
    const uint32_t size = segment.filesz;
    if (size < 5) {
        ERROR_LOG(Loader, "Rel2: stream of %u bytes is too short", size);
        return;
    }
    const uint32_t flagBits = data[2];
    const uint32_t typeBits = data[3];
    uint32_t segmentBits = 1;
    // Finds the fewest bits, at least one, that can number the segments before this one. Program
    // header 3 needs two bits, while header 2 needs one.
    while ((1u << segmentBits) < static_cast<uint32_t>(programHeader))
        segmentBits++;
    // Every field and shift of a command stays within its 16 bits.
    if (flagBits + segmentBits + typeBits > 16) {
        ERROR_LOG(Loader, "Rel2: command fields of %u bits do not fit 16", flagBits + segmentBits + typeBits);
        CompatReport::SendMessage("Rel2: command fields of %u bits do not fit 16", flagBits + segmentBits + typeBits);
        return;
    }
    const uint32_t flagTable = 4;
    // Each table begins with its own size, and that size includes the size byte. The type table
    // therefore starts right where the flag table ends.
    const uint32_t flagTableSize = data[flagTable];
    const uint32_t typeTable = flagTable + flagTableSize;
    if (typeTable >= size) {
        ERROR_LOG(Loader, "Rel2: tables run past the stream's end");
        return;
    }
    const uint32_t typeTableSize = data[typeTable];
    uint32_t pos = typeTable + typeTableSize;
    // Ending exactly at the stream's end is allowed and means there are no commands. Keeping pos
    // at or below size also stops size - pos from wrapping in the readers below.
    if (pos > size) {
        ERROR_LOG(Loader, "Rel2: tables run past the stream's end");
        return;
    }

    const uint32_t segmentLimit = SegmentCount() < kMaxSegments ? SegmentCount() : kMaxSegments;
    auto take16 = [&](uint32_t &out) {
        if (size - pos < 2)
            return false;
        out = ReadRaw<uint16_t>(data + pos);
        pos += 2;
        return true;
    };
    auto take32 = [&](uint32_t &out) {
        if (size - pos < 4)
            return false;
        out = ReadRaw<uint32_t>(data + pos);
        pos += 4;
        return true;
    };
    auto truncated = [&]() { ERROR_LOG(Loader, "Rel2: command runs past the stream's end"); };

    // These values carry over between commands: a position command sets the segment and base, and
    // later commands move the base from there.
    uint32_t offsetSegment = 0;
    uint32_t base = 0;
    uint32_t lo16 = 0;
    int counter = 0;
    while (pos < size) {
        uint32_t command;
        if (!take16(command))
            return truncated();
        // The fields are packed from the low bits up: flag, segment, type. With widths 3, 1 and 4,
        // command 0x00A9 gives flag index 1, segment 1 and type index 10.
        const uint32_t flagIndex = command & ((1u << flagBits) - 1);
        const uint32_t segmentNumber = (command >> flagBits) & ((1u << segmentBits) - 1);
        const uint32_t typeIndex = (command >> (flagBits + segmentBits)) & ((1u << typeBits) - 1);
        if (flagIndex >= flagTableSize || typeIndex >= typeTableSize) {
            ERROR_LOG(Loader, "Rel2: command %04x indexes past its tables", command);
            CompatReport::SendMessage("Rel2: command %04x indexes past its tables", command);
            return;
        }
        const uint32_t flag = data[flagTable + flagIndex];
        const uint32_t type = data[typeTable + typeIndex];

        // With bit 0 clear, the command only sets the position for those that follow. It patches
        // nothing, and its segment field names where the words lie rather than what to add.
        if (!(flag & 0x1)) {
            offsetSegment = segmentNumber;
            switch (flag & 0x6) {
            case 0:
                // The type field isn't needed as such here, so its bits become part of the base
                // along with those above it.
                base = command >> (segmentBits + flagBits);
                break;
            case 4:
                if (!take32(base))
                    return truncated();
                break;
            default:
                ERROR_LOG(Loader, "Rel2: invalid size flag! %x", flag);
                CompatReport::SendMessage("Rel2: invalid size flag! %x", flag);
                base = 0;
                break;
            }
            continue;
        }

        // The bits left above the three fields are a signed distance, so the base can move
        // backwards. With 8 field bits, 0xFCA9 moves it by -4.
        const int32_t signedCommand = static_cast<int16_t>(command);
        const uint32_t shift = segmentBits + typeBits + flagBits;
        switch (flag & 0x6) {
        case 0:
            base += static_cast<uint32_t>(signedCommand >> shift);
            break;
        case 2: {
            uint32_t low;
            if (!take16(low))
                return truncated();
            // The leftover command bits supply the upper half and the next 16 bits the lower. A
            // leftover of 1 followed by 0x0010 moves the base by 0x10010.
            base += (static_cast<uint32_t>(signedCommand >> shift) << 16) | low;
            break;
        }
        case 4:
            // This form replaces the base instead of adding to it.
            if (!take32(base))
                return truncated();
            break;
        default:
            ERROR_LOG(Loader, "Rel2: invalid relocat size flag! %x", flag);
            CompatReport::SendMessage("Rel2: invalid relocat size flag! %x", flag);
            break;
        }

        // Bits 3 to 5 say whether a low half follows in the stream. It is read after any base
        // data, and only type 4 uses it.
        switch (flag & 0x38) {
        case 0:
        case 8:
            lo16 = 0;
            break;
        case 0x10: {
            uint32_t low;
            if (!take16(low))
                return truncated();
            lo16 = static_cast<uint32_t>(int32_t(int16_t(low)));
            break;
        }
        default:
            ERROR_LOG(Loader, "Rel2: invalid lo16 type! %x", flag);
            CompatReport::SendMessage("Rel2: invalid lo16 type! %x", flag);
            break;
        }

        // Checked after all the command's extra data has been read, so skipping the patch leaves
        // pos at the next command and the base correct for later distances.
        if (offsetSegment >= segmentLimit || segmentNumber >= segmentLimit) {
            ERROR_LOG(Loader, "Rel2: bad segment number %u / %u", offsetSegment, segmentNumber);
            CompatReport::SendMessage("Rel2: bad segment number %u / %u", offsetSegment, segmentNumber);
            continue;
        }
        const uint32_t relocateTo = segmentLoadAddr[segmentNumber];
        const uint32_t address = segmentLoadAddr[offsetSegment] + base;
        if (!IsValidGuestRange(address, 4)) {
            WARN_LOG(Loader, "Rel2: bad address %08x, skipping", address);
            CompatReport::SendMessage("Rel2: bad address %08x, skipping", address);
            continue;
        }
        uint32_t word = ReadGuestInstruction(address, true);
        DEBUG_LOG(Loader, "Rel2: %5d: CMD=0x%04X flag=%x type=%d off_seg=%d offset=%08x addr_seg=%d op=%08x\n",
                  counter, command, flag, type, offsetSegment, base, segmentNumber, word);
        switch (type) {
        case 0:
            // Nothing is written, but the base has already moved, so such a command can still
            // shift the position for the next one.
            continue;
        case 1:
        case 5:
            word = (word & 0xFFFF0000) | ((word + relocateTo) & 0xFFFF);
            break;
        case 2:
            word += relocateTo;
            break;
        case 3:
        case 6:
        case 7:
            word = (word & 0xFC000000) |
                   ((word + static_cast<uint32_t>(static_cast<int32_t>(relocateTo) >> 2)) & 0x03FFFFFF);
            // Types 6 and 7 also replace the opcode, making the word a J or a JAL whatever it held
            // before. Type 3 keeps the opcode it finds.
            if (type == 6)
                word = (word & 0x03FFFFFF) | 0x08000000;
            else if (type == 7)
                word = (word & 0x03FFFFFF) | 0x0C000000;
            break;
        case 4: {
            // Does the same job as HI16 in ApplyRelocations, with the low half taken from the
            // stream instead of a paired entry. If bit 15 of the sum is set, adding 0x10000
            // offsets the later sign extension: 0x0880D000 yields 0x0881.
            uint32_t full = (word << 16) + relocateTo + lo16;
            if (full & 0x8000)
                full += 0x10000;
            word = (word & 0xFFFF0000) | (full >> 16);
            break;
        }
        default:
            ERROR_LOG(Loader, "Rel2: unexpected relocation type! %x", type);
            CompatReport::SendMessage("Rel2: unexpected relocation type! %x", type);
            break;
        }
        WriteGuestU32(word, address);
        counter++;
    }
}
