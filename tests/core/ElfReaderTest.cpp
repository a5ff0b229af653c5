// The ELF reader against the MIPS binutils: a program linked at 0 and turned into the console's
// relocatable form must load at a base word for word as the same program linked there, its
// section table must read as readelf reads it, and damaged images must be refused before any
// guest memory or partition block is touched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/ELF/ElfReader.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "GuestModuleBuilder.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The memcpy works at any byte offset, where a cast pointer would need alignment. Values are taken
// in the host's byte order, so these helpers match the little-endian image fields on a
// little-endian host. The caller must keep at + 4 within the vector.
uint32_t Get32(const Bytes &bytes, size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}
void Put32(Bytes &bytes, size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
void Put16(Bytes &bytes, size_t at, uint16_t v) { memcpy(bytes.data() + at, &v, 2); }

// Returns a copy, so a caller that holds it does not see later edits to the image. The image must
// hold at least a full header.
Elf32Header HeaderOf(const Bytes &image) {
    Elf32Header h;
    memcpy(&h, image.data(), sizeof(h));
    return h;
}
// Gives a byte offset into the image, not a pointer, so tests can add a field offset to it: + 4 is
// p_offset, + 16 p_filesz and + 20 p_memsz. The stride of 32 is the size of an ELF32 program
// header.
size_t SegmentAt(const Bytes &image, int i) { return HeaderOf(image).phoff + 32 * size_t(i); }
// Same idea for section headers, which are 40 bytes each: + 4 is sh_type, + 16 sh_offset, + 20
// sh_size, + 24 sh_link and + 28 sh_info.
size_t SectionAt(const Bytes &image, int i) { return HeaderOf(image).shoff + 40 * size_t(i); }
Elf32SectionHeader SectionOf(const Bytes &image, int i) {
    Elf32SectionHeader s;
    memcpy(&s, image.data() + SectionAt(image, i), sizeof(s));
    return s;
}
Elf32ProgramHeader SegmentOf(const Bytes &image, int i) {
    Elf32ProgramHeader p;
    memcpy(&p, image.data() + SegmentAt(image, i), sizeof(p));
    return p;
}
// A section's name field is an offset into the string section that shstrndx selects. The
// std::string is built up to the terminating zero, so the name must be ended inside the image.
std::string SectionNameOf(const Bytes &image, int i) {
    const Elf32SectionHeader strings = SectionOf(image, HeaderOf(image).shstrndx);
    return reinterpret_cast<const char *>(image.data() + strings.offset + SectionOf(image, i).name);
}
// The search starts at 1 because index 0 is ELF's reserved null section. Callers use the result as
// an index without testing for -1, so the name they ask for has to exist in the linked program.
int SectionIndexOf(const Bytes &image, const std::string &name) {
    for (int i = 1; i < HeaderOf(image).shnum; i++)
        if (SectionNameOf(image, i) == name)
            return i;
    return -1;
}

// Functions with jal, la pairs (several with a low half of 0x8000 or more), a HI16 shared by a
// load and a store, .word pointers into code and data, merged strings, constants, small data
// (a processor-specific flag) and .bss.
const char kProgram[] = R"(
.set noreorder
.set noat
.section .rodata.sceModuleInfo,"a"
.hword 0, 0x0101
.ascii "relocated"
.space 19
.word 0, 0, 0, 0, 0
.section .rodata.str1.1,"aMS",@progbits,1
greeting: .asciz "hello"
.section .rodata
constants: .word 0x11223344, greeting
.text
.globl main
.type main,@function
main:
  addiu $sp, $sp, -8
  sw $ra, 4($sp)
  jal helper
  nop
  la $t0, table
  la $t1, far1
  la $t2, far2
  la $t3, far3
  la $t4, far4+4
  lui $t5, %hi(far5)
  lw $t6, %lo(far5)($t5)
  sw $t6, %lo(far5)($t5)
  jal tail
  nop
  lw $ra, 4($sp)
  jr $ra
  addiu $sp, $sp, 8
.size main,.-main
.type helper,@function
helper:
  la $v0, constants
  jr $ra
  nop
.size helper,.-helper
.type tail,@function
tail:
  j helper
  nop
.size tail,.-tail
.data
table: .word main, helper+4, far1, tail, constants
.word 0x12345678
.section .sdata,"aw"
small: .word main, 0x55
.bss
.space 0x7ef0
far1: .space 0x10
far2: .space 0x7ff0
far3: .space 0x10
far4: .space 0x100
far5: .space 4
)";

// Code and read-only data in one segment, data and .bss in a second, everything from base.
std::string LinkerScript(uint32_t base) {
    char text[600];
    // ALIGN(0x100) makes the distance from base to .data the same in each link only if base is
    // itself a multiple of 0x100. The bases used in the tests are, and a base such as 0x08900080
    // would shift the data against the module linked at 0. A script longer than the buffer would
    // be cut short by snprintf.
    snprintf(text, sizeof(text), R"(PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS {
  . = 0x%08x;
  .text : { *(.text) } :text
  .rodata.sceModuleInfo : { *(.rodata.sceModuleInfo) } :text
  .rodata : { *(.rodata) } :text
  .rodata.str : { *(.rodata.str1.1) } :text
  . = ALIGN(0x100);
  .data : { *(.data) } :data
  .sdata : { *(.sdata) } :data
  .bss : { *(.bss) } :data
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.MIPS.options) }
}
)",
             base);
    return text;
}

struct LinkedProgram {
    Bytes image;
    std::string path;  // of the linked file, for readelf
};

// Assembles and links the program at base, keeping the relocations; empty when the tools failed.
LinkedProgram LinkProgram(const test_support::TempDir &dir, uint32_t base, const std::string &source = kProgram) {
    using test_support::ShellQuote;
    // The base is part of the file names, so links at different bases can share one temporary
    // directory without overwriting each other.
    char name[32];
    snprintf(name, sizeof(name), "at%08x", base);
    const std::string src = dir.Write(std::string(name) + ".s", source);
    const std::string script = dir.Write(std::string(name) + ".ld", LinkerScript(base));
    const std::string obj = dir / (std::string(name) + ".o");
    const std::string elf = dir / (std::string(name) + ".elf");
    int status = -1;
    // With --emit-relocs the linker resolves the words and still keeps the relocation tables,
    // which ToConsoleModule needs. -G0 keeps small data from being reached through the global
    // pointer, and the page sizes of 0x10 keep the segments from being laid out for large pages.
    // Both tools send errors to standard output so that the log holds them.
    const std::string log = test_support::RunShell(
        "mipsel-linux-gnu-as -EL -non_shared -G0 -o " + ShellQuote(obj) + " " + ShellQuote(src) +
            " 2>&1 && mipsel-linux-gnu-ld -EL -G0 --emit-relocs -z max-page-size=0x10 -z common-page-size=0x10"
            " -e main -T " + ShellQuote(script) + " -o " + ShellQuote(elf) + " " + ShellQuote(obj) + " 2>&1",
        &status);
    // EXPECT records the failure with the tools' output but does not leave the function. The empty
    // image returned below is what lets the calling test stop with its own ASSERT.
    EXPECT_EQ(status, 0) << log;
    LinkedProgram program;
    if (status != 0)
        return program;
    const std::string bytes = test_support::ReadFile(elf);
    program.image.assign(bytes.begin(), bytes.end());
    program.path = elf;
    return program;
}

// The console's relocatable form of a program linked at 0: every standard relocation table of
// an allocated section becomes a PSP relocation section whose entries name the segment holding
// the word and, as the segment whose address is added, segment 0 (at address 0).
Bytes ToConsoleModule(Bytes image) {
    const Elf32Header header = HeaderOf(image);
    // Offset 16 is e_type. 0xFFA0 replaces the executable type the linker wrote, which is what
    // makes the reader treat the image as relocatable.
    Put16(image, 16, 0xFFA0);
    for (int i = 0; i < header.shnum; i++) {
        const Elf32SectionHeader section = SectionOf(image, i);
        // The info field of a relocation section is the index of the section it applies to, and
        // flag 0x2 marks a section that occupies memory. Tables for sections that are not loaded,
        // such as debug data, keep their standard type.
        if (section.type != kElfSectionRel || !(SectionOf(image, section.info).flags & 0x2))
            continue;
        Put32(image, SectionAt(image, i) + 4, kElfPspRelocation);
        // Each entry is 8 bytes, an offset word followed by an info word. Example: a type 2 entry
        // for address 0x204, with segment 1 starting at 0x200, becomes offset 4 and info
        // 0x00000102.
        for (uint32_t at = section.offset; at < section.offset + section.size; at += 8) {
            const uint32_t offset = Get32(image, at);
            int segment = -1;
            for (int s = 0; s < header.phnum; s++) {
                const Elf32ProgramHeader p = SegmentOf(image, s);
                // The test uses memsz and not filesz, so an address in the zero-filled tail of a
                // segment also counts as part of it.
                if (p.type == kElfSegmentLoad && offset >= p.vaddr && offset < p.vaddr + p.memsz)
                    segment = s;
            }
            EXPECT_GE(segment, 0) << std::hex << offset;
            Put32(image, at, offset - SegmentOf(image, segment).vaddr);
            // Keeping the low byte retains the relocation type and drops the symbol index above
            // it. Bits 8 to 15 get the segment that holds the word, and bits 16 to 23 stay 0,
            // which names segment 0 as the one whose address is added.
            Put32(image, at + 4, (Get32(image, at + 4) & 0xFF) | uint32_t(segment) << 8);
        }
    }
    return image;
}

struct ReadelfSection {
    int index;
    std::string name;
    uint32_t addr;
    uint32_t size;
    std::string flags;
};

// Gives the tests an expected section table that does not come from the reader. Section lines are
// recognised by their bracketed index, as in "[ 1] .text PROGBITS ...", and split at white space.
std::vector<ReadelfSection> ReadelfSections(const std::string &path) {
    std::vector<ReadelfSection> sections;
    std::istringstream lines(test_support::RunShell("mipsel-linux-gnu-readelf -S -W " + test_support::ShellQuote(path)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        // The column title line also has brackets, around "Nr", and would make stoi throw.
        if (open == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos)
            continue;
        ReadelfSection s;
        s.index = std::stoi(line.substr(open + 1, close - open - 1));
        std::istringstream fields(line.substr(close + 1));
        std::string type, addr, off, size, es;
        // Section 0 has no name, so its line has one field fewer. Reading it like the others would
        // take the type as the name and shift each number by one column.
        if (s.index == 0) {
            s.name = "";
            fields >> type >> addr >> off >> size >> es;
        } else {
            fields >> s.name >> type >> addr >> off >> size >> es;
        }
        s.addr = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        s.size = static_cast<uint32_t>(std::stoul(size, nullptr, 16));
        // The flags column is empty for some sections; then the link number follows directly.
        std::string flags;
        // Flags are letters and the link number is decimal, so the first character tells the two
        // apart. With "WA 0 0 16" the flags are "WA"; with "0 0 1" they stay empty.
        fields >> flags;
        if (!flags.empty() && !isdigit(static_cast<unsigned char>(flags[0])))
            s.flags = flags;
        sections.push_back(s);
    }
    return sections;
}

// Returns just the first word after the colon, so trailing text such as "(bytes into file)" does
// not reach the number parsing in the callers. An absent field gives an empty string, on which
// stoi and stoul throw.
std::string ReadelfHeaderField(const std::string &path, const std::string &field) {
    std::istringstream lines(test_support::RunShell("mipsel-linux-gnu-readelf -h " + test_support::ShellQuote(path)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(field + ":");
        if (at != std::string::npos) {
            std::istringstream value(line.substr(at + field.size() + 1));
            std::string first;
            value >> first;
            return first;
        }
    }
    return "";
}

// A small image of program headers only: module information (name "tiny") after the segment
// data, found through segment 0's p_paddr.
struct TinySegment {
    uint32_t type;
    uint32_t vaddr;
    // The bytes stored in the file. Their count becomes p_filesz.
    Bytes data;
    // Size in guest memory. A value larger than the data asks the loader for a zero-filled tail.
    uint32_t memsz;
};

// Lays out the header, the program headers, the segment data in order and last 52 bytes of module
// information. The section count stays 0, so the reader cannot find the module information by
// section name and has to use p_paddr.
Bytes BuildTinyImage(const std::vector<TinySegment> &segments, uint16_t type = 0xFFA0, uint16_t attributes = 0) {
    Bytes image(52 + 32 * segments.size());
    // The literal is split because a hex escape takes as many hex digits as follow: "\x7FELF"
    // would read the E as part of the number. The three bytes of 1 are the 32-bit class,
    // little-endian order and the ELF version.
    memcpy(image.data(), "\x7F" "ELF\x01\x01\x01", 7);
    Put16(image, 16, type);
    Put16(image, 18, 8);
    Put32(image, 28, 52);
    Put16(image, 40, 52);
    Put16(image, 42, 32);
    Put16(image, 44, static_cast<uint16_t>(segments.size()));
    Put16(image, 46, 40);
    // The file offsets are gathered while the data is appended and written into the headers
    // afterwards, since the position of the module information is known only once the segments are
    // in place.
    std::vector<uint32_t> offsets;
    for (const TinySegment &s : segments) {
        offsets.push_back(static_cast<uint32_t>(image.size()));
        image.insert(image.end(), s.data.begin(), s.data.end());
    }
    const uint32_t info = static_cast<uint32_t>(image.size());
    image.resize(image.size() + 52);
    Put16(image, info, attributes);
    // The name field starts 4 bytes in, after the attributes and the version. The resize above
    // filled the block with zeros, so the name is terminated.
    memcpy(image.data() + info + 4, "tiny", 4);
    for (size_t i = 0; i < segments.size(); i++) {
        const size_t at = 52 + 32 * i;
        Put32(image, at, segments[i].type);
        Put32(image, at + 4, offsets[i]);
        Put32(image, at + 8, segments[i].vaddr);
        // Only header 0 carries the file offset of the module information. The other headers get
        // 0.
        Put32(image, at + 12, i == 0 ? info : 0);
        Put32(image, at + 16, static_cast<uint32_t>(segments[i].data.size()));
        Put32(image, at + 20, segments[i].memsz);
    }
    return image;
}

Bytes Words(const std::vector<uint32_t> &words) {
    Bytes bytes(words.size() * 4);
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

Bytes Relocations(const std::vector<Elf32Relocation> &entries) {
    Bytes bytes(entries.size() * 8);
    memcpy(bytes.data(), entries.data(), bytes.size());
    return bytes;
}

// Packs an info word with the type in the low byte, the segment holding the word in bits 8 to 15
// and the segment whose address is added in bits 16 to 23. Info(2, 0, 2) is 0x00020002. Both
// numbers must stay below 256 or they spill into the next field.
uint32_t Info(uint32_t type, uint32_t target, uint32_t relative) { return type | target << 8 | relative << 16; }

// Gives each test freshly set up kernel and user partitions, guest memory filled with a known
// pattern, captured log and report texts and a symbol table of its own. Tests call LoadInto on an
// ElfReader and then compare guest memory, the allocators and the captured texts.
class ElfReaderTest : public hle_test::HLETest {
protected:
    // The low 16 bits are zero, so relocating against this base changes high halves and leaves low
    // halves alone. It is also a multiple of 4, as the jump targets computed with kBase / 4 need.
    static constexpr uint32_t kBase = 0x08900000;

    // The base fixture goes first because the lines after it use the guest memory and the
    // partitions.
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        reports_ = std::make_unique<hle_test::ReportRecorder>();
        KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
        UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
        // The global pointer is redirected so that LoadSymbols fills this fixture's table, and the
        // old value is kept for TearDown.
        savedSymbols_ = CurrentSymbolTable;
        CurrentSymbolTable = &symbols_;
        // A pattern where nothing was loaded, so that zero fills and stray writes show.
        FillGuestMemory(kUserPartitionStart, 0xCC, 0x400000);
        FillGuestMemory(kKernelPartitionStart, 0xCC, kKernelPartitionSize);
    }
    void TearDown() override {
        // symbols_ dies with the fixture, so the global must stop pointing at it before that. The
        // blocks that tests left allocated are released below, before the base fixture is torn
        // down.
        CurrentSymbolTable = savedSymbols_;
        reports_.reset();
        log_.reset();
        KernelPartitionAllocator.ReleaseAllBlocks();
        UserPartitionAllocator.ReleaseAllBlocks();
        hle_test::HLETest::TearDown();
    }

    // The guest bytes equal the ELF's loadable segments (zeros past p_filesz), moved by delta.
    static void ExpectSegmentsInMemory(const Bytes &elf, uint32_t delta = 0) {
        const Elf32Header header = HeaderOf(elf);
        for (int s = 0; s < header.phnum; s++) {
            const Elf32ProgramHeader p = SegmentOf(elf, s);
            if (p.type != kElfSegmentLoad)
                continue;
            // Starting from zeros of p_memsz bytes and copying p_filesz over them gives the
            // expected tail. Because the memory held 0xCC before, a tail the loader forgot to
            // clear shows as a mismatch.
            Bytes expected(p.memsz, 0);
            memcpy(expected.data(), elf.data() + p.offset, p.filesz);
            const uint8_t *memory = GetPointerRange(p.vaddr + delta, p.memsz);
            ASSERT_NE(memory, nullptr);
            const auto mismatch = std::mismatch(expected.begin(), expected.end(), memory);
            EXPECT_EQ(mismatch.first, expected.end())
                << "segment " << s << " differs at " << std::hex << p.vaddr + delta + (mismatch.first - expected.begin());
        }
    }

    std::unique_ptr<test_support::LogCapture> log_;
    std::unique_ptr<hle_test::ReportRecorder> reports_;
    SymbolTable symbols_;
    SymbolTable *savedSymbols_ = nullptr;
    test_support::TempDir dir_;
};

TEST_F(ElfReaderTest, RelocatedModuleEqualsTheProgramLinkedAtItsBase) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    const Bytes module = ToConsoleModule(atZero.image);
    // The second base moves every low half across 0x8000 differently from the first.
    for (uint32_t base : {kBase, 0x0897C100u}) {
        SCOPED_TRACE(testing::Message() << std::hex << base);
        const LinkedProgram atBase = LinkProgram(dir_, base);
        ASSERT_FALSE(atBase.image.empty());
        ElfReader reader(module.data(), module.size());
        // A result of 0 means success. The requested address is nonzero, so the block has to start
        // exactly there.
        ASSERT_EQ(reader.LoadInto(base, false), 0u);
        EXPECT_TRUE(reader.relocatable);
        EXPECT_EQ(reader.loadAddress, base);
        EXPECT_EQ(reader.entryPoint, HeaderOf(atBase.image).entry);
        EXPECT_EQ(reader.segmentLoadAddr[0], base);
        // The second segment must keep its distance from the first, as the two links have the same
        // layout relative to their base.
        EXPECT_EQ(reader.segmentLoadAddr[1], SegmentOf(atBase.image, 1).vaddr);
        ExpectSegmentsInMemory(atBase.image);
        for (int i = 1; i < HeaderOf(atBase.image).shnum; i++) {
            const Elf32SectionHeader linked = SectionOf(atBase.image, i);
            // Sections without the 0x2 flag take no memory, so there is no linked address to
            // compare. Indices can be shared between the two images because both come from the
            // same source and script.
            if (linked.flags & 0x2) {
                EXPECT_EQ(reader.sectionAddrs[i], linked.addr) << SectionNameOf(atBase.image, i);
                EXPECT_EQ(reader.sectionOffsets[i], linked.addr - base) << SectionNameOf(atBase.image, i);
            }
        }
        // Equal memory alone would not reveal entries that were refused without effect on the
        // compared bytes, so the log and the reports must be free of complaints too.
        EXPECT_FALSE(log_->Contains("bad relocations")) << base;
        EXPECT_TRUE(reports_->texts().empty());
        // Release succeeding for base confirms that the user partition held a block there.
        EXPECT_TRUE(UserPartitionAllocator.Release(base));
        log_->Clear();
    }
}

TEST_F(ElfReaderTest, SectionQueriesAndHeaderReadAsReadelfReadsThem) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    const Bytes module = ToConsoleModule(atZero.image);
    const std::string modulePath = dir_.Write("module.elf", std::string(module.begin(), module.end()));
    const std::vector<ReadelfSection> sections = ReadelfSections(modulePath);
    // The count includes the null section, which ReadelfSections also returns, so it equals the
    // header's number directly.
    ASSERT_EQ(sections.size(), HeaderOf(module).shnum);

    ElfReader reader(module.data(), module.size());
    // Address 0 leaves the choice of place to the allocator, unlike the fixed bases in the other
    // tests.
    ASSERT_EQ(reader.LoadInto(0, false), 0u);
    EXPECT_EQ(reader.Header().entry, std::stoul(ReadelfHeaderField(modulePath, "Entry point address"), nullptr, 16));
    EXPECT_EQ(reader.SegmentCount(), std::stoi(ReadelfHeaderField(modulePath, "Number of program headers")));
    EXPECT_EQ(reader.SectionCount(), std::stoi(ReadelfHeaderField(modulePath, "Number of section headers")));
    EXPECT_EQ(reader.Header().shstrndx,
              std::stoi(ReadelfHeaderField(modulePath, "Section header string table index")));

    // The expected totals are summed from readelf's flags instead of the reader's own fields. Text
    // is allocated, not writable and not a string section; data is allocated and writable without
    // a processor-specific flag.
    uint32_t text = 0, data = 0, bss = 0, rel = 0;
    bool sawStrings = false, sawProcessorSpecific = false;
    for (const ReadelfSection &s : sections) {
        const bool alloc = s.flags.find('A') != std::string::npos;
        const bool write = s.flags.find('W') != std::string::npos;
        const bool strings = s.flags.find('S') != std::string::npos;
        sawStrings |= strings && alloc;
        sawProcessorSpecific |= s.flags.find('p') != std::string::npos;
        if (alloc && !write && !strings)
            text += s.size;
        if (alloc && write && s.flags.find('p') == std::string::npos)
            data += s.size;
        // rfind with position 0 tests whether the name begins with the prefix, so ".rel.text" and
        // ".rel.data" both count towards ".rel".
        if (s.name.rfind(".bss", 0) == 0)
            bss += s.size;
        if (s.name.rfind(".rel", 0) == 0)
            rel += s.size;
        if (s.index == 0)
            continue;
        EXPECT_STREQ(reader.SectionName(s.index), s.name.c_str());
        EXPECT_EQ(reader.SectionByName(s.name.c_str()), s.index);
        // The second argument is the index where the search starts. Starting one past the only
        // section of that name must find nothing.
        EXPECT_EQ(reader.SectionByName(s.name.c_str(), s.index + 1), -1) << s.name;
    }
    // These three checks guard the test itself: if the program lost its merged strings, small data
    // or .bss, the special cases in the sums would go untested while the comparisons still passed.
    ASSERT_TRUE(sawStrings);
    ASSERT_TRUE(sawProcessorSpecific);
    ASSERT_NE(bss, 0u);
    EXPECT_EQ(reader.TotalTextSize(), text);
    EXPECT_EQ(reader.TotalDataSize(), data);
    EXPECT_EQ(reader.TotalSectionSizeByPrefix(".bss"), bss);
    EXPECT_EQ(reader.TotalSectionSizeByPrefix(".rel"), rel);
    // The null section gives a null pointer rather than an empty name, which is why the loop above
    // skips index 0.
    EXPECT_EQ(reader.SectionName(0), nullptr);
    EXPECT_EQ(reader.SectionByName(".text", reader.SectionCount()), -1);
    EXPECT_EQ(reader.SectionByName("nothing"), -1);

    const int bssIndex = reader.SectionByName(".bss");
    // .bss has a size but no bytes in the file, so there is nothing to point to. For .text the
    // pointer must lead into the caller's buffer itself, not into a copy.
    EXPECT_EQ(reader.SectionData(bssIndex), nullptr);
    const int textIndex = reader.SectionByName(".text");
    EXPECT_EQ(reader.SectionData(textIndex), module.data() + SectionOf(module, textIndex).offset);
    EXPECT_EQ(reader.SectionData(-1), nullptr);
    EXPECT_EQ(reader.SectionData(reader.SectionCount()), nullptr);

    // The span of the two segments, rounded by the allocator since the block was placed freely.
    const Elf32ProgramHeader last = SegmentOf(module, 1);
    // Adding 0xFF and clearing the low 8 bits rounds up to a multiple of 0x100: 0x10123 becomes
    // 0x10200 and 0x10200 stays as it is.
    EXPECT_EQ(reader.totalSize, (last.vaddr + last.memsz + 0xFF) & ~0xFFu);
    EXPECT_EQ(UserPartitionAllocator.BlockSizeAt(reader.loadAddress), reader.totalSize);
}

TEST_F(ElfReaderTest, SymbolsOfTheTextLandAtTheirRelocatedAddresses) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    Bytes module = ToConsoleModule(atZero.image);
    const LinkedProgram atBase = LinkProgram(dir_, kBase);
    ASSERT_FALSE(atBase.image.empty());
    std::map<std::string, uint32_t> linked;
    std::istringstream nm(test_support::RunShell("mipsel-linux-gnu-nm " + test_support::ShellQuote(atBase.path)));
    for (std::string line; std::getline(nm, line);) {
        unsigned value;
        char kind;
        char name[64];
        // The width of 63 leaves room for the terminating zero in name. Lines without an address
        // do not yield three fields and are left out.
        if (sscanf(line.c_str(), "%x %c %63s", &value, &kind, name) == 3)
            linked[name] = value;
    }

    // "tail" gets a section index no section has: it must be skipped, not read past the table.
    const int symtab = SectionIndexOf(module, ".symtab");
    const Elf32SectionHeader table = SectionOf(module, symtab);
    const Elf32SectionHeader strings = SectionOf(module, table.link);
    // A symbol table entry is 16 bytes: the name offset at 0, the value at 4 and the section index
    // at 14. The table's link field leads to the string section that holds the names.
    for (uint32_t at = table.offset; at < table.offset + table.size; at += 16) {
        const char *name = reinterpret_cast<const char *>(module.data() + strings.offset + Get32(module, at));
        if (strcmp(name, "tail") == 0)
            Put16(module, at + 14, 0xFFF1);
    }

    ElfReader reader(module.data(), module.size());
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    EXPECT_TRUE(reader.LoadSymbols());
    for (const char *name : {"main", "helper"}) {
        const char *label = symbols_.LabelAt(linked[name]);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_STREQ(label, name);
        // The functions are checked through both lookups, because a symbol could have a label at
        // its address without being known as the start of a function.
        EXPECT_EQ(symbols_.FunctionStartAt(linked[name]), linked[name]);
    }
    uint32_t anywhere = 0;
    EXPECT_FALSE(symbols_.LabelAddressByName("tail", anywhere)) << std::hex << anywhere;
}

TEST_F(ElfReaderTest, ExecutableIsPlacedAtItsOwnAddressAndNotRelocated) {
    const LinkedProgram executable = LinkProgram(dir_, 0x08804000);
    ASSERT_FALSE(executable.image.empty());
    // Without ToConsoleModule the linker's own type stays in the header, and that is the type this
    // test depends on.
    ASSERT_EQ(HeaderOf(executable.image).type, kElfTypeExecutable);
    // A load address is ignored for an executable.
    for (uint32_t requested : {0u, kBase}) {
        ElfReader reader(executable.image.data(), executable.image.size());
        ASSERT_EQ(reader.LoadInto(requested, false), 0u);
        EXPECT_FALSE(reader.relocatable);
        EXPECT_EQ(reader.loadAddress, 0x08804000u);
        EXPECT_EQ(reader.entryPoint, HeaderOf(executable.image).entry);
        // BlockSizeAt gives 0xFFFFFFFF where no block is found, so this shows that the
        // executable's memory was reserved and not just written.
        EXPECT_NE(UserPartitionAllocator.BlockSizeAt(0x08804000), 0xFFFFFFFFu);
        ExpectSegmentsInMemory(executable.image);
        EXPECT_TRUE(log_->Contains("Prerelocated executable"));
        EXPECT_TRUE(log_->Contains("Binary is prerelocated. Skipping relocations."));
        // The second round needs the same fixed address again, so the block has to be freed here.
        EXPECT_TRUE(UserPartitionAllocator.Release(0x08804000));
        log_->Clear();
    }
}

TEST_F(ElfReaderTest, KernelModulesGoToTheKernelPartition) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    Bytes module = ToConsoleModule(atZero.image);
    // This is a file offset. The attributes are the first 16-bit field of the module information,
    // so each case can patch them in place before a new reader is created.
    const uint32_t info = SectionOf(module, SectionIndexOf(module, ".rodata.sceModuleInfo")).offset;
    struct Case {
        uint16_t attributes;
        bool fromTop;
        uint32_t low, high;
    };
    // The bit 0x1000 decides the partition. 0x1007 shows that further low bits do not change that,
    // and 0x0FFF that those low bits alone do not select the kernel.
    const Case cases[] = {
        {0x1000, false, kKernelPartitionStart, kKernelPartitionStart + kKernelPartitionSize},
        {0x1007, true, kKernelPartitionStart, kKernelPartitionStart + kKernelPartitionSize},
        {0x0000, false, kUserPartitionStart, kUserPartitionStart + 0x1800000},
        {0x0FFF, true, kUserPartitionStart, kUserPartitionStart + 0x1800000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        Put16(module, info, c.attributes);
        ElfReader reader(module.data(), module.size());
        ASSERT_EQ(reader.LoadInto(0, c.fromTop), 0u);
        EXPECT_GE(reader.loadAddress, c.low);
        EXPECT_LE(reader.loadAddress + reader.totalSize, c.high);
        // From the top the block ends where the partition ends.
        EXPECT_EQ(reader.loadAddress + reader.totalSize == c.high, c.fromTop);
        EXPECT_EQ(reader.entryPoint, reader.loadAddress + HeaderOf(module).entry);
        // The data's first pointer (to main) was relocated against this block.
        const int data = SectionIndexOf(module, ".data");
        // In the module the word holds the address of main as linked at 0, so after loading it
        // must have grown by exactly the load address.
        EXPECT_EQ(ReadGuestU32(reader.sectionAddrs[data]), reader.loadAddress + Get32(module, SectionOf(module, data).offset));
        // Releasing through the expected allocator fails if the block had been reserved in the
        // other one. It also clears the partition for the next case.
        EXPECT_TRUE((c.low == kKernelPartitionStart ? KernelPartitionAllocator : UserPartitionAllocator)
                        .Release(reader.loadAddress));
    }
}

TEST_F(ElfReaderTest, HeaderClassAndByteOrder) {
    const Bytes good = BuildTinyImage({{kElfSegmentLoad, 0, Words({1, 2}), 8}});
    struct Case {
        size_t offset;
        uint8_t value;
        uint32_t result;
    };
    // Offsets 0 and 3 belong to the magic number, 4 is the class and 5 the byte order. A class of
    // 0 is accepted with a log line, while 2 and 3 are refused. The accepted case stands last
    // because it overwrites the pattern at kBase that the refused cases look for.
    const Case cases[] = {
        {0, 0x7E, kErrorElfNotAnImage}, {3, 'f', kErrorElfNotAnImage}, {4, 2, kErrorElfUnsupported},
        {4, 3, kErrorElfUnsupported},   {5, 2, kErrorElfUnsupported},  {5, 0, kErrorElfUnsupported},
        {4, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " = " << int(c.value));
        Bytes image = good;
        image[c.offset] = c.value;
        // Taken before the reader exists, so any reservation made by a refused load would show as
        // a smaller amount.
        const uint32_t free = UserPartitionAllocator.GetTotalFreeBytes();
        ElfReader reader(image.data(), image.size());
        EXPECT_EQ(reader.LoadInto(kBase, false), c.result);
        EXPECT_EQ(log_->Contains("EI_CLASS (fifth byte) is 0x00"), c.offset == 4 && c.value == 0);
        if (c.result != 0) {
            EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), free);
            EXPECT_EQ(ReadGuestU32(kBase), 0xCCCCCCCCu);
        } else {
            EXPECT_EQ(ReadGuestU32(kBase + 4), 2u);
        }
        log_->Clear();
    }
}

TEST_F(ElfReaderTest, SegmentRelocationsOfTypes32And26) {
    // A jal, a word whose 26-bit field wraps into the top bits it must not touch, and pointers
    // relative to both loadable segments (the relocation header sits between them).
    const Bytes code = Words({0x0C000010, 0x0FFFFFFF, 0x00000040, 0x00000000});
    // Segment numbers count program headers of any type. The relocation header is number 1, so the
    // last entry names segment 2 for the data at 0x100.
    const Bytes image = BuildTinyImage({
        {kElfSegmentLoad, 0, code, 0x20},
        {kElfPspRelocation, 0,
         Relocations({{0, Info(4, 0, 0)}, {4, Info(4, 0, 0)}, {8, Info(2, 0, 0)}, {12, Info(2, 0, 2)}}), 0},
        {kElfSegmentLoad, 0x100, Words({7}), 4},
    });
    ElfReader reader(image.data(), image.size());
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    // A jump stores its target divided by 4, so the field grows by kBase / 4 = 0x02240000 and the
    // word becomes 0x0E240010.
    EXPECT_EQ(ReadGuestU32(kBase), 0x0C000010u + kBase / 4);
    // The field 0x3FFFFFF plus 0x2240000 is 0x623FFFF, which is cut to 26 bits as 0x223FFFF. With
    // the opcode bits 0x0C000000 put back, the word is 0x0E23FFFF.
    EXPECT_EQ(ReadGuestU32(kBase + 4), 0x0E23FFFFu);
    EXPECT_EQ(ReadGuestU32(kBase + 8), kBase + 0x40);
    EXPECT_EQ(ReadGuestU32(kBase + 12), kBase + 0x100);
    // The first segment has 0x10 bytes of data and a memory size of 0x20, so this word comes from
    // the zero fill.
    EXPECT_EQ(ReadGuestU32(kBase + 0x10), 0u);
    EXPECT_EQ(ReadGuestU32(kBase + 0x100), 7u);
    EXPECT_TRUE(log_->Contains("Loading segment relocations"));
}

TEST_F(ElfReaderTest, HighHalfIsRoundedForTheSignedLowHalf) {
    // The HI16 needs the LO16 that follows it, other entries in between; the LO16's word is read
    // before that entry relocates it.
    const Bytes image = BuildTinyImage({{kElfSegmentLoad, 0, Words({0x3C010001, 0x00000000, 0x24218000, 0x3C020000,
                                                                    0x8C437FFF}),
                                         0x14}});
    ElfReader reader(image.data(), image.size());
    // The image contains no relocations of its own. Loading it sets up the segment addresses that
    // the direct calls to ApplyRelocations below work with.
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    const std::vector<Elf32Relocation> entries = {{0, Info(5, 0, 0)},  {4, Info(2, 0, 0)},  {8, Info(6, 0, 0)},
                                                  {12, Info(5, 0, 0)}, {16, Info(6, 0, 0)}, {16, Info(0, 0, 0)}};
    EXPECT_TRUE(reader.ApplyRelocations(entries.data(), static_cast<int>(entries.size())));
    // The pair gives 0x10000 - 0x8000 = 0x8000, and with the base 0x08908000. The low half 0x8000
    // counts as negative when the program runs, so the high half must be 0x0891 and not 0x0890.
    EXPECT_EQ(ReadGuestU32(kBase), 0x3C010891u);
    EXPECT_EQ(ReadGuestU32(kBase + 4), kBase);
    EXPECT_EQ(ReadGuestU32(kBase + 8), 0x24218000u);
    // Here the low half is 0x7FFF, which is positive, so 0x08907FFF keeps the high half 0x0890
    // without rounding.
    EXPECT_EQ(ReadGuestU32(kBase + 12), 0x3C020890u);
    // The final entry has type 0, which changes nothing, so the word shows just the LO16 entry's
    // effect. That effect is none, because the low half of kBase is zero.
    EXPECT_EQ(ReadGuestU32(kBase + 16), 0x8C437FFFu);

    // Without a LO16 the high half becomes 0; the pairing does not reach into a later call.
    WriteGuestU32(0x3C010005, kBase);
    const Elf32Relocation lone = {0, Info(5, 0, 0)};
    EXPECT_TRUE(reader.ApplyRelocations(&lone, 1));
    EXPECT_EQ(ReadGuestU32(kBase), 0x3C010000u);
    // The exact comparison also shows that the first call, where both high halves had a partner,
    // made no report.
    EXPECT_EQ(reports_->texts(), std::vector<std::string>{"R_MIPS_HI16: could not find R_MIPS_LO16"});
}

TEST_F(ElfReaderTest, BadEntriesAreSkippedCountedAndTheFirstTenReported) {
    const Bytes image = BuildTinyImage({{kElfSegmentLoad, 0, Words({1, 2, 3, 4}), 0x10}});
    ElfReader reader(image.data(), image.size());
    // The image has one segment, so 0 is the only segment number that the entries below can use
    // without being rejected.
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    std::vector<Elf32Relocation> entries;
    // Segment numbers at or past the segment count (target or relative) and past 32.
    entries.push_back({0, Info(2, 1, 0)});
    entries.push_back({0, Info(2, 0, 1)});
    entries.push_back({0, Info(2, 40, 0)});
    entries.push_back({0, Info(2, 0, 255)});
    // Misaligned for a type that needs alignment.
    for (int i = 0; i < 6; i++)
        entries.push_back({2, Info(6, 0, 0)});
    // The eleventh, outside guest memory: the line that ends the logging.
    entries.push_back({0x10000000, Info(2, 0, 0)});
    // Counted silently, whatever their kind.
    entries.push_back({0, Info(2, 3, 0)});
    // The same faults as before, now past the reporting limit. Together with the misaligned one
    // below they bring the total to 4 + 6 + 1 + 3 = 14.
    entries.push_back({0, Info(2, 0, 3)});
    entries.push_back({6, Info(5, 0, 0)});
    // Standing after the bad entries, it proves that they are skipped one by one and do not end
    // the loop.
    entries.push_back({4, Info(2, 0, 0)});  // the one good entry
    // The result is false as soon as there were bad entries, even though the good entry was
    // applied.
    EXPECT_FALSE(reader.ApplyRelocations(entries.data(), static_cast<int>(entries.size())));
    EXPECT_EQ(log_->Count("Bad segment number"), 4);
    EXPECT_EQ(log_->Count("Suspicious address"), 6);
    EXPECT_EQ(log_->Count("Too many bad relocations, skipping logging"), 1);
    EXPECT_TRUE(log_->Contains("14 bad relocations found!!!"));
    EXPECT_EQ(reports_->texts().size(), 10u);
    EXPECT_EQ(ReadGuestU32(kBase), 1u);
    EXPECT_EQ(ReadGuestU32(kBase + 4), 2u + kBase);

    // Unknown types are reported and leave the word as it is.
    reports_->Clear();
    const Elf32Relocation unknown[] = {{8, Info(3, 0, 0)}, {12, Info(9, 0, 0)}};
    // An unknown type does not count as a bad entry, so the call still returns true.
    EXPECT_TRUE(reader.ApplyRelocations(unknown, 2));
    EXPECT_EQ(ReadGuestU32(kBase + 8), 3u);
    EXPECT_EQ(ReadGuestU32(kBase + 12), 4u);
    EXPECT_EQ(log_->Count("ARGH IT'S AN UNKNOWN RELOCATION"), 2);
    EXPECT_EQ(reports_->texts().size(), 2u);
}

// The packed stream: two loadable segments, three empty headers and the stream as header 5, so
// that segment numbers take 3 bits and 6 and 7 name no segment. 2 flag bits, 2 type bits.
class Rel2Test : public ElfReaderTest {
protected:
    // Builds the stream as four header bytes, the flag table, the type table and then the 16-bit
    // values in little-endian order. Bytes 2 and 3 of the header give the index widths for the two
    // tables.
    static Bytes Stream(const std::vector<uint16_t> &commandsAndValues, uint8_t flagTableSize = 4) {
        Bytes stream = {0, 0, 2, 2};
        // Index 0 of each table is its length byte: flag 4 (base command with a 32-bit value)
        // and type 4 (HI16).
        Bytes flags = {flagTableSize, 0x00, 0x01, 0x11};
        // A size below 4 really shortens the table. A larger one changes just the length byte, so
        // the table claims more bytes than the stream has.
        if (flagTableSize < flags.size())
            flags.resize(flagTableSize);
        const Bytes types = {4, 2, 1, 7};
        stream.insert(stream.end(), flags.begin(), flags.end());
        stream.insert(stream.end(), types.begin(), types.end());
        for (uint16_t v : commandsAndValues) {
            stream.push_back(static_cast<uint8_t>(v));
            stream.push_back(static_cast<uint8_t>(v >> 8));
        }
        return stream;
    }
    // The fields are 2 bits of flag index, 3 of segment, 2 of type index and 9 of signed offset.
    // Command(2, 1, 1, 4) is 2 + 4 + 0x20 + 0x200 = 0x226, and an offset of -0x10 is stored as
    // 0x1F0.
    static uint16_t Command(int flagIndex, int segment, int typeIndex, int rest) {
        return static_cast<uint16_t>(flagIndex | segment << 2 | typeIndex << 5 | (rest & 0x1FF) << 7);
    }
    // The words to relocate begin at 0x10 and are followed by zeros up to 0x40. Segment 1 sits at
    // 0x100, so adding its address gives a different result from adding that of segment 0.
    static Bytes Image(const Bytes &stream) {
        const Bytes code = Words({0, 0, 0, 0, 0x100, 0x200, 0x3C010001, 0x00000010, 0x2421FFF0});
        return BuildTinyImage({{kElfSegmentLoad, 0, code, 0x40},
                               {kElfSegmentLoad, 0x100, Words({0}), 0x10},
                               {0, 0, {}, 0},
                               {0, 0, {}, 0},
                               {0, 0, {}, 0},
                               {kElfPspRelocation2, 0, stream, 0}});
    }
};

TEST_F(Rel2Test, CommandsRelocateThroughBothTables) {
    const Bytes image = Image(Stream({
        Command(0, 0, 0, 0), 0x10, 0,      // base = 0x10 in segment 0 (flag from the length byte)
        Command(2, 0, 1, 0),               // 32-bit, relative to segment 0
        Command(2, 1, 1, 4),               // base 0x14, 32-bit, relative to segment 1
        Command(3, 0, 0, 4), 0x8000,       // base 0x18, HI16 (type from the length byte), lo16 -0x8000
        Command(2, 0, 3, 4),               // base 0x1C, jump target with the top bits 000011
        Command(2, 1, 2, 4),               // base 0x20, LO16 relative to segment 1
        Command(2, 0, 1, -0x10),           // back to 0x10, 32-bit again
    }));
    ElfReader reader(image.data(), image.size());
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    EXPECT_TRUE(log_->Contains("Loading segment relocations2"));
    // Two commands hit this word, the second after stepping back from 0x20, so the base is added
    // twice. This shows that negative offsets work.
    EXPECT_EQ(ReadGuestU32(kBase + 0x10), 0x100 + 2 * kBase);
    EXPECT_EQ(ReadGuestU32(kBase + 0x14), 0x200 + kBase + 0x100);
    // The high half 1 and the lo16 value -0x8000 make 0x8000. With the base that is 0x08908000,
    // which rounds to the high half 0x0891.
    EXPECT_EQ(ReadGuestU32(kBase + 0x18), 0x3C010891u);
    EXPECT_EQ(ReadGuestU32(kBase + 0x1C), 0x0C000010u + kBase / 4);
    // The low half 0xFFF0 plus 0x0100 from segment 1's address is 0x100F0. The carry is dropped
    // and 0x00F0 remains.
    EXPECT_EQ(ReadGuestU32(kBase + 0x20), 0x242100F0u);
    EXPECT_TRUE(reports_->texts().empty());
}

TEST_F(Rel2Test, DamagedStreamsStopOrSkipWithoutLeavingTheirData) {
    struct Case {
        const char *what;
        Bytes stream;
        uint32_t wordAt0x10;
    };
    // The expected word tells how far the reader got: 0x100 means that no command touched it,
    // 0x100 + kBase that one valid command was applied. In the first case the bad command is
    // skipped and the next one still runs.
    const Case cases[] = {
        {"segment number past the headers",
         Stream({Command(0, 0, 0, 0), 0x10, 0, Command(2, 6, 1, 0), Command(2, 0, 1, 0)}), 0x100 + kBase},
        {"offset segment past the headers",
         Stream({Command(0, 7, 0, 0), 0x10, 0, Command(2, 0, 1, 0)}), 0x100},
        {"base value cut off", Stream({Command(2, 0, 1, 0x10), Command(0, 0, 0, 0), 0x10}), 0x100 + kBase},
        {"lo16 cut off", Stream({Command(0, 0, 0, 0), 0x10, 0, Command(3, 0, 1, 0)}), 0x100},
        {"flag index past a short table", Stream({Command(3, 0, 1, 0), 0x10, 0, Command(2, 0, 1, 0)}, 3), 0x100},
        {"flag table past the end", Stream({}, 200), 0x100},
        {"odd trailing byte", [] {
             Bytes s = Stream({Command(2, 0, 1, 0x10)});
             // 0x22 is the low byte of Command(2, 0, 1, 0). If the reader completed it with a byte
             // from beyond the stream, it could relocate a further time.
             s.push_back(0x22);
             return s;
         }(),
         0x100 + kBase},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = Image(c.stream);
        ElfReader reader(image.data(), image.size());
        // Damage inside the stream does not make the load fail. Just the remaining or affected
        // relocations are left out.
        ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
        EXPECT_EQ(ReadGuestU32(kBase + 0x10), c.wordAt0x10);
        // Segment 0 ends at 0x40, so this is the first word after it and would show a write that
        // ran over.
        EXPECT_EQ(ReadGuestU32(kBase + 0x40), 0xCCCCCCCCu);
        UserPartitionAllocator.Release(kBase);
    }
}

TEST_F(ElfReaderTest, DamagedImagesAreRefusedBeforeAnythingIsReserved) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    const Bytes good = ToConsoleModule(atZero.image);
    const Elf32Header h = HeaderOf(good);
    const uint32_t length = static_cast<uint32_t>(good.size());
    const int text = SectionIndexOf(good, ".text");
    const int relText = SectionIndexOf(good, ".rel.text");
    const int info = SectionIndexOf(good, ".rodata.sceModuleInfo");
    const Elf32SectionHeader strings = SectionOf(good, h.shstrndx);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> damage;
        size_t keep;  // bytes of the image handed over; 0 = all
    };
    // Both helpers capture the offset and the value by copy, so the functions they return stay
    // valid after the call. The offsets are worked out on the undamaged image.
    auto word = [](size_t at, uint32_t v) { return [=](Bytes &b) { Put32(b, at, v); }; };
    auto half = [](size_t at, uint16_t v) { return [=](Bytes &b) { Put16(b, at, v); }; };
    const Case cases[] = {
        {"shorter than a header", nullptr, 40},
        {"program headers cut off", nullptr, h.phoff + 40},
        {"section headers cut off", nullptr, h.shoff + 40 * h.shnum - 1},
        {"e_phoff past the end", word(28, length - 16), 0},
        {"e_phoff wrapping", word(28, 0xFFFFFFF0), 0},
        {"e_shoff past the end", word(32, length), 0},
        {"e_phnum too large", half(44, 0xFFFF), 0},
        {"e_shnum too large", half(48, 0x7FFF), 0},
        {"e_phentsize not 32", half(42, 31), 0},
        {"e_shentsize not 40", half(46, 0), 0},
        {"p_offset past the end", word(SegmentAt(good, 0) + 4, length), 0},
        {"p_offset + p_filesz wrapping",
         [&](Bytes &b) {
             // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, which would look like a valid end.
             // The memory size is raised so that the check of p_filesz against p_memsz cannot be
             // what refuses the image.
             Put32(b, SegmentAt(b, 1) + 4, 0xFFFFFF00);
             Put32(b, SegmentAt(b, 1) + 16, 0x200);
             Put32(b, SegmentAt(b, 1) + 20, 0x10000);
         },
         0},
        {"p_filesz past the end",
         [&](Bytes &b) {
             // p_memsz is raised along with p_filesz for the same purpose: the end of the file
             // must be the limit that is broken.
             Put32(b, SegmentAt(b, 0) + 16, length);
             Put32(b, SegmentAt(b, 0) + 20, length);
         },
         0},
        {"p_filesz above p_memsz", word(SegmentAt(good, 0) + 20, SegmentOf(good, 0).filesz - 4), 0},
        {"sh_offset of .text past the end", word(SectionAt(good, text) + 16, length), 0},
        {"sh_size of relocations past the end", word(SectionAt(good, relText) + 20, 0x7FFFFFF8), 0},
        {"section-name table past the end", word(SectionAt(good, h.shstrndx) + 16, length - 2), 0},
        {"section name past its table", word(SectionAt(good, text), strings.size), 0},
        {"last name not ended in its table",
         [&](Bytes &b) { b[strings.offset + strings.size - 1] = 'x'; }, 0},
        {"module information too small", word(SectionAt(good, info) + 20, 16), 0},
        {"module information in no bits", word(SectionAt(good, info) + 4, kElfSectionNoBits), 0},
        {"module information past the end", word(SectionAt(good, info) + 16, length - 8), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = good;
        if (c.damage)
            c.damage(image);
        // An exact-size copy, so that any read past the end is caught.
        const Bytes handed(image.begin(), image.begin() + (c.keep ? c.keep : image.size()));
        const uint32_t userFree = UserPartitionAllocator.GetTotalFreeBytes();
        const uint32_t kernelFree = KernelPartitionAllocator.GetTotalFreeBytes();
        ElfReader reader(handed.data(), handed.size());
        // The user and kernel partitions are both compared afterwards, since a damaged image must
        // not reserve memory in either one.
        EXPECT_EQ(reader.LoadInto(kBase, false), kErrorElfNotAnImage);
        EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree);
        EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
        EXPECT_EQ(ReadGuestU32(kBase), 0xCCCCCCCCu);
        // The queries stay inside the image too.
        reader.SectionByName(".text");
        reader.TotalTextSize();
        reader.TotalDataSize();
        reader.TotalSectionSizeByPrefix(".bss");
        reader.LoadSymbols();
    }

    // Without the section, the module information is where segment 0's p_paddr points.
    Bytes tiny = BuildTinyImage({{kElfSegmentLoad, 0, Words({1}), 4}});
    // Offset 12 in the program header is p_paddr. It now leaves 8 bytes before the end of the
    // image, while the module information takes 52.
    Put32(tiny, 52 + 12, static_cast<uint32_t>(tiny.size()) - 8);
    ElfReader reader(tiny.data(), tiny.size());
    EXPECT_EQ(reader.LoadInto(kBase, false), kErrorElfNotAnImage);
    EXPECT_EQ(ReadGuestU32(kBase), 0xCCCCCCCCu);
}

// An object straight from the compiler has sections but no program headers; another image has
// segments but none to load. With nothing to place nothing is reserved, at a given address or not.
TEST_F(ElfReaderTest, AnImageWithoutALoadableSegmentIsRefusedBeforeAnythingIsReserved) {
    std::string toolLog;
    const Bytes object = guest_test::CompileGuestObject(
        "const struct { unsigned short attribute, version; char name[28]; unsigned words[5]; } module_info"
        "    __attribute__((section(\".rodata.sceModuleInfo\"))) = {0, 0x0101, \"object\", {0}};\n"
        "int module_start(int argc, void *argp) { (void)argp; return argc; }\n",
        &toolLog);
    ASSERT_FALSE(object.empty()) << toolLog;
    // These two checks make sure the compiler's output is the kind of image wanted: sections are
    // present, but there are no program headers.
    ASSERT_EQ(HeaderOf(object).phnum, 0);
    ASSERT_NE(HeaderOf(object).shnum, 0);
    struct Case {
        const char *what;
        Bytes image;
    };
    const Case cases[] = {
        {"a compiled object", object},
        {"only a relocation segment", BuildTinyImage({{kElfPspRelocation, 0, Relocations({{0, Info(2, 0, 0)}}), 8}})},
    };
    for (const Case &c : cases) {
        // Both ways of placing are tried, because a given address and a free choice could reserve
        // memory at different points.
        for (const uint32_t address : {kBase, 0u}) {
            SCOPED_TRACE(testing::Message() << c.what << " at " << std::hex << address);
            log_->Clear();
            const uint32_t userFree = UserPartitionAllocator.GetTotalFreeBytes();
            const uint32_t kernelFree = KernelPartitionAllocator.GetTotalFreeBytes();
            ElfReader reader(c.image.data(), c.image.size());
            EXPECT_EQ(reader.LoadInto(address, false), kErrorElfNotAnImage);
            // The same error code stands for other kinds of damage too, so the log line is needed
            // to show that the missing segment was the cause.
            EXPECT_TRUE(log_->Contains("ELF image has no loadable segment"));
            EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), userFree);
            EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), kernelFree);
        }
    }
}

TEST_F(ElfReaderTest, IndicesOutsideTheTablesAreIgnored) {
    const LinkedProgram atZero = LinkProgram(dir_, 0);
    ASSERT_FALSE(atZero.image.empty());
    Bytes module = ToConsoleModule(atZero.image);
    const int relText = SectionIndexOf(module, ".rel.text");
    const int symtab = SectionIndexOf(module, ".symtab");
    Put32(module, SectionAt(module, relText) + 28, 200);  // sh_info
    Put32(module, SectionAt(module, symtab) + 24, 200);   // sh_link
    ElfReader reader(module.data(), module.size());
    // The load still succeeds: a relocation section with an unusable target is passed over, while
    // the other sections are handled.
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    char line[80];
    snprintf(line, sizeof(line), "sectionToModify = 200 - ignoring PSP relocation sector %d", relText);
    EXPECT_TRUE(log_->Contains(line));
    EXPECT_EQ(reports_->texts(), std::vector<std::string>{line});
    // The text kept its words as linked at 0.
    const Elf32SectionHeader text = SectionOf(module, SectionIndexOf(module, ".text"));
    // Offset 8 is the third instruction of main, the jal to helper. Its target would differ from
    // the file if the table had been applied.
    EXPECT_EQ(ReadGuestU32(kBase + 8), Get32(module, text.offset + 8));
    // Without a string table the functions have no names and are not added.
    EXPECT_FALSE(reader.LoadSymbols());
}

TEST_F(ElfReaderTest, SegmentOutsideItsBlockFailsAndReleasesIt) {
    // A relocatable image whose lowest segment is not at 0: its segment would land past the block.
    const Bytes image = BuildTinyImage({{kElfSegmentLoad, 0x100, Words({1, 2, 3, 4}), 0x10}});
    const uint32_t free = UserPartitionAllocator.GetTotalFreeBytes();
    ElfReader reader(image.data(), image.size());
    // The segment spans 0x10 bytes, which free placement rounds up to a block of 0x100. The
    // segment address 0x100 is added to the block's start, so the segment would begin right where
    // the block ends.
    EXPECT_EQ(reader.LoadInto(0, false), kErrorElfUnsupported);
    EXPECT_EQ(reader.loadAddress, 0xFFFFFFFFu);
    // The block was reserved before the segment was found to lie outside it, so the equal count
    // shows that the failure path gave it back.
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), free);
    EXPECT_EQ(ReadGuestU32(kUserPartitionStart + 0x100), 0xCCCCCCCCu);

    // No room: reported, and nothing reserved either.
    const Bytes huge = BuildTinyImage({{kElfSegmentLoad, 0, Words({1}), 0x4000000}});
    ElfReader hugeReader(huge.data(), huge.size());
    EXPECT_EQ(hugeReader.LoadInto(0, false), kErrorElfUnsupported);
    EXPECT_EQ(hugeReader.loadAddress, 0xFFFFFFFFu);
    // The single entry also shows that the earlier failure, a segment outside its block, made no
    // report.
    EXPECT_EQ(reports_->texts(), std::vector<std::string>{"Failed to allocate memory for ELF!"});
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), free);
}

TEST_F(ElfReaderTest, OnlyTheFirst32ProgramHeadersAreLoaded) {
    // Segment i covers 4 bytes at 4 * i and holds i + 1, so the first 32 fill 0 to 0x7F and the
    // two extra ones would land at 0x80 and 0x84.
    std::vector<TinySegment> segments;
    for (uint32_t i = 0; i < 34; i++)
        segments.push_back({kElfSegmentLoad, 4 * i, Words({i + 1}), 4});
    const Bytes image = BuildTinyImage(segments);
    ElfReader reader(image.data(), image.size());
    ASSERT_EQ(reader.LoadInto(kBase, false), 0u);
    // 32 segments of 4 bytes make 0x80. Headers 32 and 33 must not enlarge the block, and at a
    // given address the size is not rounded up to 0x100.
    EXPECT_EQ(reader.totalSize, 0x80u);
    EXPECT_EQ(reader.segmentLoadAddr[31], kBase + 0x7C);
    EXPECT_EQ(ReadGuestU32(kBase + 0x7C), 32u);
    EXPECT_EQ(ReadGuestU32(kBase + 0x80), 0xCCCCCCCCu);
    // One line for each header left out, here numbers 32 and 33.
    EXPECT_EQ(log_->Count("beyond the first 32 is not loaded"), 2);
}

}  // namespace
