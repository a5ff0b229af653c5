#pragma once

// Places a guest executable or module image (32-bit little-endian MIPS ELF) into guest memory:
// checks the header, reserves a partition block, copies the loadable segments, records where
// every section and segment landed and applies the image's relocations, including the console's
// two relocation formats. Every offset, size and index the image gives is checked against the
// image's length and its tables before use.

#include <cstddef>
#include <cstdint>
#include <vector>

// The standard ELF32 layouts.
struct Elf32Header {
    uint8_t ident[16];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint32_t entry;
    uint32_t phoff;
    uint32_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
    uint16_t shstrndx;
};
static_assert(sizeof(Elf32Header) == 52);

struct Elf32ProgramHeader {
    uint32_t type;
    uint32_t offset;
    uint32_t vaddr;
    uint32_t paddr;
    uint32_t filesz;
    uint32_t memsz;
    uint32_t flags;
    uint32_t align;
};
static_assert(sizeof(Elf32ProgramHeader) == 32);

struct Elf32SectionHeader {
    uint32_t name;
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
    uint32_t link;
    uint32_t info;
    uint32_t addralign;
    uint32_t entsize;
};
static_assert(sizeof(Elf32SectionHeader) == 40);

// r_info: bits 0-3 the MIPS relocation type, bits 8-15 the segment r_offset is relative to,
// bits 16-23 the segment whose load address is added.
struct Elf32Relocation {
    uint32_t offset;
    uint32_t info;
};
static_assert(sizeof(Elf32Relocation) == 8);

struct Elf32Symbol {
    uint32_t name;
    uint32_t value;
    uint32_t size;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
};
static_assert(sizeof(Elf32Symbol) == 16);

enum : uint32_t {
    kElfSectionNoBits = 8,
    kElfSectionRel = 9,
    kElfPspRelocation = 0x700000A0,   // section or program header of 8-byte relocation entries
    kElfPspRelocation2 = 0x700000A1,  // program header of the packed stream
    kElfSegmentLoad = 1,
    kElfTypeExecutable = 2,
};

// Errors of LoadInto: 0x80020148 not an ELF image (also one whose tables, segment or section
// data, names or module information lie outside it, one with no loadable segment among the first
// 32 program headers, or a loadable segment with more file bytes than memory bytes), 0x800200D9
// unsupported class or byte order, no room in the partition, or a segment that does not fit the
// block reserved for the span (the block is released again).
// Nothing is reserved or written before these checks pass.
constexpr uint32_t kErrorElfNotAnImage = 0x80020148;
constexpr uint32_t kErrorElfUnsupported = 0x800200D9;

class ElfReader {
public:
    // Program headers past these are not loaded (a warning says so) and take no part in the span.
    static constexpr int kMaxSegments = 32;

    // The image stays the caller's and must outlive the reader.
    ElfReader(const uint8_t *image, size_t length);

    // Load address 0 lets the partition allocator choose (from the top when asked).
    // 0 or one of the errors above.
    uint32_t LoadInto(uint32_t loadAddress, bool fromTop);

    // First section at or after firstSection whose name equals the text (type-0 sections are
    // passed over); -1 when none.
    int SectionByName(const char *name, int firstSection = 0) const;
    // Null for a type-0 section, a missing string table or a name outside it.
    const char *SectionName(int section) const;
    // The section's bytes in the image; null for a bad index or a no-bits section.
    const uint8_t *SectionData(int section) const;

    // Allocated, not writable, not strings.
    uint32_t TotalTextSize() const;
    // Writable and allocated, no processor-specific bits.
    uint32_t TotalDataSize() const;
    uint32_t TotalSectionSizeByPrefix(const char *prefix) const;

    // Feeds .symtab to the symbol table; true when a symbol was added.
    bool LoadSymbols();
    // True when no entry was bad; bad entries (a segment number at or past the segment count or
    // 32, a misaligned or invalid address) are skipped, counted and reported. A HI16 pairs with
    // the next LO16 of the same call.
    bool ApplyRelocations(const Elf32Relocation *relocations, int count);
    // The packed relocation stream of that program header. A command that indexes past its
    // tables or runs past the stream ends it; one naming no loaded segment is skipped.
    void Rel2(int programHeader);

    // The header and tables. The constructor keeps a table only when it lies inside the image
    // (otherwise the table is empty); LoadInto refuses such an image.
    const Elf32Header &Header() const { return header_; }
    int SegmentCount() const { return static_cast<int>(segments_.size()); }
    const Elf32ProgramHeader &Segment(int index) const { return segments_[index]; }
    int SectionCount() const { return static_cast<int>(sections_.size()); }
    const Elf32SectionHeader &Section(int index) const { return sections_[index]; }
    const uint8_t *Image() const { return image_; }
    size_t ImageLength() const { return length_; }

    // Results of LoadInto.
    bool relocatable = false;
    uint32_t entryPoint = 0;
    uint32_t totalSize = 0;
    // 0xFFFFFFFF when the reservation failed.
    uint32_t loadAddress = 0;
    std::vector<uint32_t> sectionOffsets;
    std::vector<uint32_t> sectionAddrs;
    uint32_t segmentLoadAddr[kMaxSegments] = {};

private:
    // Start of the module information in the image, or null.
    const uint8_t *ModuleInfo() const;
    // Every offset, size and name the loader reads lies inside the image.
    bool IsWellFormed() const;

    const uint8_t *image_;
    size_t length_;
    Elf32Header header_{};
    std::vector<Elf32ProgramHeader> segments_;
    std::vector<Elf32SectionHeader> sections_;
};
