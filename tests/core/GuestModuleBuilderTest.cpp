// The module builder's images checked with binutils' readelf, objdump and nm: the relocatable
// rewrite against ld's own relocation list (the same link left as ld wrote it), and the tables
// against the sections and symbols the tools report.

#include "GuestModuleBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/support/TestSupport.h"

namespace {

using guest_test::BuildGuestModule;
using guest_test::GuestModuleImage;
using guest_test::GuestModuleRecipe;
using test_support::RunShell;
using test_support::ShellQuote;

// One row of `readelf -S`, as ReadSections parses it. `type` stays readelf's text, so a PSP
// relocation section shows up as "LOPROC+0xa0", and `info` of a relocation section is the index of
// the section it applies to.
struct Section {
    int index = 0;
    std::string name, type;
    uint32_t addr = 0, offset = 0, size = 0, info = 0;
};

// One program header as `readelf -l` prints it. The member order is the column order of that
// table, because ReadSegments fills the struct by position; reordering the members would silently
// swap values.
struct Segment {
    std::string type;
    uint32_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0;
};

// One relocation, either from ld's list through ReadRelocs or decoded from a PSP relocation
// section, so that the two lists can be compared directly.
struct Reloc {
    std::string section;  // the relocation section's name
    uint32_t address = 0;
    uint32_t type = 0;
    std::string symbol;
    // The symbol is left out because PSP entries name a segment, not a symbol: decoded entries
    // carry an empty string here and would otherwise never equal ld's.
    bool operator==(const Reloc &o) const {
        return std::tie(section, address, type) == std::tie(o.section, o.address, o.type);
    }
};

// Takes digits with or without a 0x prefix, as readelf uses both: bare in the section table,
// prefixed in the segment table. Text that is no number gives 0.
uint32_t Hex(const std::string &text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16)); }

std::vector<std::string> Tokens(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// Runs a binutils command and returns what it printed. A failing tool is recorded as a test
// failure but does not stop the test, so the parsers below may get an error text and then find few
// or no rows in it.
std::string Tool(const std::string &command) {
    int status = -1;
    const std::string out = RunShell(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

std::vector<Section> ReadSections(const std::string &path) {
    std::vector<Section> out;
    std::istringstream in(Tool("mipsel-linux-gnu-readelf -S -W " + ShellQuote(path)));
    for (std::string line; std::getline(in, line);) {
        // Table rows start with "[ 1]"; lines without brackets and the "[Nr]" heading are not
        // sections. The index is cut out separately because its padding space would split it into
        // two tokens for numbers below ten.
        const size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos)
            continue;
        const std::vector<std::string> t = Tokens(line.substr(close + 1));
        const int index = atoi(line.substr(open + 1, close - open - 1).c_str());
        // Row 0 is the null section, whose name is blank, so its columns would be shifted by one.
        // Real rows have nine tokens, or ten when the flags column is filled.
        if (index == 0 || t.size() < 9)
            continue;
        Section s;
        s.index = index;
        s.name = t[0];
        s.type = t[1];
        s.addr = Hex(t[2]);
        s.offset = Hex(t[3]);
        s.size = Hex(t[4]);
        // Counted from the end because the flags column before it may be blank: the last three
        // tokens are link, info and alignment in both cases.
        s.info = static_cast<uint32_t>(atoi(t[t.size() - 2].c_str()));
        out.push_back(s);
    }
    return out;
}

// Returns the first section of that name, or nullptr when there is none. The pointer refers into
// the given vector and lasts only as long as its elements stay in place.
const Section *Find(const std::vector<Section> &sections, const std::string &name) {
    for (const Section &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<Segment> ReadSegments(const std::string &path) {
    std::vector<Segment> out;
    std::istringstream in(Tool("mipsel-linux-gnu-readelf -l -W " + ShellQuote(path)));
    // True between the "Type" heading and the next blank line. The section-to-segment mapping that
    // readelf prints afterwards must not be taken for program headers.
    bool table = false;
    for (std::string line; std::getline(in, line);) {
        // The flags column can split into two tokens ("R E"), but it comes after the six values
        // used, so their positions stay fixed.
        const std::vector<std::string> t = Tokens(line);
        if (!t.empty() && t[0] == "Type")
            table = true;
        else if (t.empty())
            table = false;
        else if (table && t.size() >= 7 && t[1].rfind("0x", 0) == 0)
            out.push_back({t[0], Hex(t[1]), Hex(t[2]), Hex(t[3]), Hex(t[4]), Hex(t[5])});
    }
    return out;
}

// Maps readelf's relocation names to the numbers that the PSP entries hold in their low byte. An
// unknown name gives 0xFF, which matches none of the types the builder writes, so it shows up as a
// difference between the lists.
uint32_t TypeNumber(const std::string &name) {
    static const std::map<std::string, uint32_t> types = {
        {"R_MIPS_32", 2}, {"R_MIPS_26", 4}, {"R_MIPS_HI16", 5}, {"R_MIPS_LO16", 6}, {"R_MIPS_16", 1}};
    const auto it = types.find(name);
    return it == types.end() ? 0xFF : it->second;
}

std::vector<Reloc> ReadRelocs(const std::string &path) {
    std::vector<Reloc> out;
    std::istringstream in(Tool("mipsel-linux-gnu-readelf -r -W " + ShellQuote(path)));
    std::string section;
    for (std::string line; std::getline(in, line);) {
        const size_t quote = line.find("Relocation section '");
        if (quote != std::string::npos) {
            // 20 is the length of "Relocation section '", so `begin` is the first character of the
            // name. The name then applies to the rows below it until the next such heading.
            const size_t begin = quote + 20;
            section = line.substr(begin, line.find('\'', begin) - begin);
            continue;
        }
        const std::vector<std::string> t = Tokens(line);
        // Columns are offset, info, type, symbol value and symbol name. A relocation without a
        // symbol ends after the type, hence the empty name. In a linked file the offset column is
        // already a link address, not an offset into the section.
        if (t.size() >= 3 && t[2].rfind("R_MIPS_", 0) == 0)
            out.push_back({section, Hex(t[0]), TypeNumber(t[2]), t.size() >= 5 ? t[4] : ""});
    }
    return out;
}

// Symbol addresses as nm reports them, a second opinion on the builder's own ReadSymbols.
// Undefined symbols have no address column, so they give two tokens and are skipped.
std::map<std::string, uint32_t> ReadNm(const std::string &path) {
    std::map<std::string, uint32_t> out;
    std::istringstream in(Tool("mipsel-linux-gnu-nm " + ShellQuote(path)));
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> t = Tokens(line);
        if (t.size() == 3)
            out[t[2]] = Hex(t[0]);
    }
    return out;
}

// Little-endian word at a file offset, or 0 when the four bytes do not fit. Layout::OffsetOf
// relies on this: it returns the image size for a bad address, which reads as 0 here.
uint32_t Word(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= bytes.size())
        memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The image's view through ld's section table.
struct Layout {
    std::vector<Section> sections;
    std::vector<Segment> segments;
    // Borrowed, not owned: the image bytes must outlive the Layout and stay in the same vector.
    const std::vector<uint8_t> *bytes = nullptr;

    // The file offset of a link address inside a loadable segment's file bytes.
    size_t OffsetOf(uint32_t address) const {
        // Only file bytes count, so an address in .bss fails even though its segment covers it in
        // memory. The failure is recorded and the image size returned, so the caller reads zeros
        // and the test goes on to its other checks.
        for (const Segment &s : segments)
            if (s.type == "LOAD" && address >= s.vaddr && address - s.vaddr < s.filesz)
                return s.offset + (address - s.vaddr);
        ADD_FAILURE() << "address " << std::hex << address << " lies in no segment's file bytes";
        return bytes->size();
    }
    uint32_t At(uint32_t address) const { return Word(*bytes, OffsetOf(address)); }
    // Reads a whole word and keeps its low half, which holds the first two bytes in little-endian
    // order.
    uint16_t Half(uint32_t address) const { return static_cast<uint16_t>(Word(*bytes, OffsetOf(address))); }
    uint8_t Byte(uint32_t address) const {
        const size_t at = OffsetOf(address);
        return at < bytes->size() ? (*bytes)[at] : 0;
    }
    std::string Text(uint32_t address) const {
        // Stops at the terminator or after 64 characters, so a wrong name pointer gives a short
        // mismatch instead of a run through the image.
        std::string out;
        for (uint8_t c; (c = Byte(address)) != 0 && out.size() < 64; ++address)
            out += static_cast<char>(c);
        return out;
    }
};

// Shared by the recipe and the variable import test, so that the table line is compared with the
// value that was fed in.
constexpr uint32_t kVarNid = 0x11223344;

// The module most tests share, chosen so that each kind of table and each supported relocation
// type occurs. `scratch` fills .bss, `counterPtr` gives a word relocation in .data, `abs_ref`
// refers to an absolute symbol whose relocation the rewrite must drop, and the `var_use_*` labels
// mark the places where the imported variable's address goes. Several tests count on the exact
// number of imports, exports and relocation places.
GuestModuleRecipe FullRecipe() {
    GuestModuleRecipe recipe;
    recipe.name = "BuilderTestModule";
    recipe.attributes = 0x0007;
    recipe.version = 0x0102;
    recipe.cSource = R"(
extern int sceIoWrite(int fd, const void *data, int size);
extern int sceKernelDelayThread(unsigned us);
int counter = 7;
int *counterPtr = &counter;
int scratch[8];
static const char greeting[] = "hello from the guest";
__asm__(".globl abs_value\n.set abs_value, 0x1234\n");
int helper(int x) { scratch[x & 7] = x; return x + counter; }
int module_start(int argc, void *argp) {
    (void)argp;
    sceIoWrite(1, greeting, sizeof(greeting) - 1);
    sceKernelDelayThread(100);
    return helper(argc);
}
int module_stop(int argc, void *argp) { (void)argp; return argc; }
)";
    recipe.asmSource = R"(
.globl asm_entry
asm_entry:
    jal helper
    nop
.globl var_use_hi
var_use_hi: lui $a0, 0
.globl var_use_lo
var_use_lo: addiu $a0, $a0, 0
    jr $ra
    nop
.data
.globl var_use_word
var_use_word: .word 0
.globl abs_ref
abs_ref: .word abs_value
)";
    recipe.imports = {
        {"IoFileMgrForUser", {{"sceIoWrite", 0x42EC03AC}}, {}},
        {"ThreadManForUser",
         {{"sceKernelDelayThread", 0xCEADEB47}, {"sceKernelExitThread", 0xAA73C935}},
         {{kVarNid, {{"var_use_hi", 5}, {"var_use_lo", 6}, {"var_use_word", 2}}}}},
    };
    recipe.exports = {{"BuilderLib", {{"helper", 0x11110001}, {"asm_entry", 0x11110002}}, {{"counter", 0x22220001}}}};
    // The stop function and the thread parameters add a second function and a second variable to
    // the system export entry, so its resident table has more than one element of each kind.
    recipe.stopSymbol = "module_stop";
    recipe.startThreadParams = true;
    recipe.startPriority = 0x20;
    recipe.startStackSize = 0x4000;
    recipe.startAttributes = 0x80000000;
    return recipe;
}

// One build of the recipe with the file written for the tools and their parsed view.
// `layout.bytes` points at this object's own `image.bytes`, so a copied Built would still read the
// bytes of the one it was copied from.
struct Built {
    GuestModuleImage image;
    std::string path, log;
    Layout layout;
};

class GuestModuleBuilderTest : public ::testing::Test {
protected:
    // Builds one recipe four times, once for the whole suite since each build runs the cross
    // tools. The tests only read the results: `module_` is the rewritten form, `linked_` its
    // input, and the other two are the same link at other addresses. `executable` stays set after
    // the first build, so the last three skip the rewrite.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test_support::TempDir>();
        GuestModuleRecipe recipe = FullRecipe();
        Make(&module_, recipe, "module.prx");
        // The same link left as ld wrote it: what the rewrite started from.
        recipe.executable = true;
        recipe.executableAddress = 0;
        Make(&linked_, recipe, "linked.elf");
        recipe.executableAddress = 0x08804000;
        Make(&exe_, recipe, "exe.elf");
        recipe.executableAddress = kRelinkAddress;
        Make(&relinked_, recipe, "relinked.elf");
    }
    static void TearDownTestSuite() {
        module_ = linked_ = exe_ = relinked_ = Built();
        dir_.reset();
    }
    // The bytes go back to disk because the builder hands over only a vector and the tools need a
    // path. After a failed build readelf is not run on the empty file; SetUp reports the failure
    // with the log instead.
    static void Make(Built *out, const GuestModuleRecipe &recipe, const std::string &file) {
        out->image = BuildGuestModule(recipe, &out->log);
        out->path = dir_->Write(file, std::string(out->image.bytes.begin(), out->image.bytes.end()));
        if (out->image.ok()) {
            out->layout.sections = ReadSections(out->path);
            out->layout.segments = ReadSegments(out->path);
        }
        // Set even after a failed build. `out` must be an object that stays put, as the static
        // members do.
        out->layout.bytes = &out->image.bytes;
    }
    // A fatal failure here keeps the test body from running, so the tests can use the four images
    // without checking them again.
    void SetUp() override {
        ASSERT_TRUE(module_.image.ok()) << module_.log;
        ASSERT_TRUE(linked_.image.ok()) << linked_.log;
        ASSERT_TRUE(exe_.image.ok()) << exe_.log;
        ASSERT_TRUE(relinked_.image.ok()) << relinked_.log;
    }
    static std::unique_ptr<test_support::TempDir> dir_;
    static Built module_, linked_, exe_, relinked_;
    // Low half 0x7F00: addresses in the image cross 0x8000 there, so HI16 halves must carry.
    static constexpr uint32_t kRelinkAddress = 0x08807F00;
};

std::unique_ptr<test_support::TempDir> GuestModuleBuilderTest::dir_;
Built GuestModuleBuilderTest::module_, GuestModuleBuilderTest::linked_, GuestModuleBuilderTest::exe_,
    GuestModuleBuilderTest::relinked_;

// The loadable segments as they lie in memory from `base` (bss zeroed).
std::vector<uint8_t> LoadSegments(const Built &b, uint32_t vaddrBias) {
    std::vector<uint8_t> memory;
    for (const Segment &s : b.layout.segments) {
        const uint32_t at = s.vaddr - vaddrBias;
        // Grown by the memory size before the file bytes are copied in, so .bss and any gap
        // between segments stay zero.
        if (memory.size() < at + s.memsz)
            memory.resize(at + s.memsz, 0);
        std::copy(b.image.bytes.begin() + s.offset, b.image.bytes.begin() + s.offset + s.filesz, memory.begin() + at);
    }
    return memory;
}

TEST_F(GuestModuleBuilderTest, RelocatableHeaderSectionsAndSegments) {
    const std::string header = Tool("mipsel-linux-gnu-readelf -h " + ShellQuote(module_.path));
    EXPECT_EQ(module_.log, "") << "a clean build has the tools say nothing";
    EXPECT_NE(header.find("Processor Specific: (ffa0)"), std::string::npos) << header;
    EXPECT_EQ(module_.image.bytes[16] | (module_.image.bytes[17] << 8), 0xFFA0);
    EXPECT_EQ(Word(module_.image.bytes, 24), module_.image.Symbol("module_start")) << "e_entry";

    const std::vector<Section> &s = module_.layout.sections;
    // The module information takes 4 bytes for attributes and version, 28 for the name and five
    // words after it, 52 in all.
    struct Expected {
        const char *name;
        uint32_t size;
    };
    // 1 system + 1 library export entry; a 5-word and a 6-word stub entry; three stubs; NIDs,
    // the variable's relocation list (3 words and its end) and its table line.
    for (const Expected &e : {Expected{".rodata.sceModuleInfo", 52}, Expected{".lib.ent", 32},
                              Expected{".lib.stub", 44}, Expected{".sceStub.text", 24},
                              Expected{".rodata.sceNid", 12 + 16 + 8}}) {
        const Section *found = Find(s, e.name);
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found->type, "PROGBITS") << e.name;
        EXPECT_EQ(found->size, e.size) << e.name;
    }
    for (const char *name : {".text", ".rodata.sceResident", ".rodata", ".data", ".bss", ".symtab"})
        EXPECT_NE(Find(s, name), nullptr) << name;
    EXPECT_EQ(Find(s, ".bss")->type, "NOBITS");

    // Every relocation table of ld's link became a PSP relocation section of the same name
    // for the same section.
    int psp = 0;
    // Section names and indices can be compared directly because both files come from the same
    // link at address 0, and the rewrite changes the tables in place without moving or renumbering
    // sections.
    for (const Section &l : linked_.layout.sections) {
        if (l.type != "REL")
            continue;
        const Section *m = Find(s, l.name);
        ASSERT_NE(m, nullptr) << l.name;
        EXPECT_EQ(m->type, "LOPROC+0xa0") << l.name;
        EXPECT_EQ(m->info, l.info) << l.name;
        ++psp;
    }
    // Keeps the loop from passing on a link that has hardly any relocation tables.
    EXPECT_GE(psp, 5);
    for (const Section &m : s)
        EXPECT_NE(m.type, "REL") << m.name;

    // Code in segment 0 at 0, data in segment 1; the rewrite leaves the loadable bytes alone.
    const std::vector<Segment> &seg = module_.layout.segments;
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0].type, "LOAD");
    EXPECT_EQ(seg[0].vaddr, 0u);
    EXPECT_EQ(seg[1].type, "LOAD");
    EXPECT_EQ(seg[1].vaddr, Find(s, ".data")->addr);
    // The eight ints of `scratch` take memory but no file bytes.
    EXPECT_GT(seg[1].memsz, seg[1].filesz) << ".bss";
    // The same offsets serve both images because the rewrite touches only headers and relocation
    // tables. The tests that disassemble `linked_` to learn about `module_` depend on this
    // equality.
    for (const Segment &g : seg)
        EXPECT_TRUE(std::equal(module_.image.bytes.begin() + g.offset, module_.image.bytes.begin() + g.offset + g.filesz,
                               linked_.image.bytes.begin() + g.offset));
    // Segment 0's physical address is the module information's file offset.
    EXPECT_EQ(seg[0].paddr, Find(s, ".rodata.sceModuleInfo")->offset);
}

TEST_F(GuestModuleBuilderTest, PspRelocationsNameWhatLdRelocated) {
    // ld's list, without the relocation of the absolute symbol (it must not move).
    std::vector<Reloc> expected;
    // Without this the test would still pass if the fixture lost its absolute reference, and the
    // dropping of such entries would go unchecked.
    bool sawAbsolute = false;
    for (const Reloc &r : ReadRelocs(linked_.path)) {
        if (r.symbol == "abs_value") {
            sawAbsolute = true;
            continue;
        }
        expected.push_back(r);
    }
    EXPECT_TRUE(sawAbsolute) << "the fixture no longer links a relocation against an absolute symbol";

    const std::vector<Segment> &seg = module_.layout.segments;
    std::vector<Reloc> decoded;
    std::set<uint32_t> segmentsUsed;
    for (const Section &s : module_.layout.sections) {
        if (s.type != "LOPROC+0xa0")
            continue;
        ASSERT_EQ(s.size % 8, 0u) << s.name;
        for (uint32_t at = s.offset; at < s.offset + s.size; at += 8) {
            const uint32_t offset = Word(module_.image.bytes, at), info = Word(module_.image.bytes, at + 4);
            // The low byte is the type, the next the segment the place lies in, the next the
            // segment relocated against. A word relocation in segment 1 is thus 0x00000102: type
            // 2, place in segment 1, relative to segment 0.
            const uint32_t target = (info >> 8) & 0xFF, relative = (info >> 16) & 0xFF;
            EXPECT_EQ(info >> 24, 0u) << s.name;
            EXPECT_EQ(relative, 0u) << s.name << " relocates against segment 0, the load address";
            ASSERT_LT(target, seg.size()) << s.name;
            EXPECT_LT(offset, seg[target].memsz) << s.name;
            segmentsUsed.insert(target);
            // Adding the segment's link address undoes the subtraction that the rewrite made,
            // which brings the entry back to the address in ld's list.
            decoded.push_back({s.name, seg[target].vaddr + offset, info & 0xFF, ""});
        }
    }
    // Same entries in the same order (a HI16 keeps its LO16 after it).
    EXPECT_EQ(decoded, expected);
    // Both segments must occur; entries in segment 0 alone have the same offset before and after
    // the rewrite and would prove nothing about it.
    EXPECT_EQ(segmentsUsed, (std::set<uint32_t>{0, 1}));
    std::set<uint32_t> types;
    for (const Reloc &r : decoded)
        types.insert(r.type);
    // Exactly the types that MakeRelocatable accepts, so the fixture covers each of them.
    EXPECT_EQ(types, (std::set<uint32_t>{2, 4, 5, 6}));
    // The data word holding &counter is relative to segment 1's start.
    const uint32_t ptr = module_.image.Symbol("counterPtr");
    EXPECT_NE(std::find(decoded.begin(), decoded.end(), Reloc{".rel.data", ptr, 2, ""}), decoded.end());
    // The relocation entry has no addend field: the word itself holds the link address, and the
    // loader adds the load address to it.
    EXPECT_EQ(module_.layout.At(ptr), module_.image.Symbol("counter"));
}

TEST_F(GuestModuleBuilderTest, ModuleInformationRecord) {
    const Layout &l = module_.layout;
    const uint32_t info = module_.image.Symbol("module_info");
    EXPECT_EQ(info, Find(l.sections, ".rodata.sceModuleInfo")->addr);
    EXPECT_EQ(l.Half(info), 0x0007);
    EXPECT_EQ(l.Half(info + 2), 0x0102);
    EXPECT_EQ(l.Text(info + 4), "BuilderTestModule");
    // The name has 17 characters, so bytes 21 to 31 of the record are the 11 bytes of padding that
    // fill its 28-byte field.
    for (uint32_t i = 4 + 17; i < 32; ++i)
        EXPECT_EQ(l.Byte(info + i), 0) << "name padding at " << i;
    // Read by nm from the plain link, so the check of `_gp` does not depend on the builder's own
    // symbol reader.
    const std::map<std::string, uint32_t> nm = ReadNm(linked_.path);
    EXPECT_EQ(l.At(info + 32), nm.at("_gp"));
    const Section *ent = Find(l.sections, ".lib.ent");
    const Section *stub = Find(l.sections, ".lib.stub");
    EXPECT_EQ(l.At(info + 36), ent->addr);
    EXPECT_EQ(l.At(info + 40), ent->addr + ent->size);
    EXPECT_EQ(l.At(info + 44), stub->addr);
    EXPECT_EQ(l.At(info + 48), stub->addr + stub->size);

    // A longer name is cut to leave its terminator.
    GuestModuleRecipe recipe;
    recipe.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    recipe.asmSource = ".globl module_start\nmodule_start: jr $ra\nnop\n";
    std::string log;
    const GuestModuleImage small = BuildGuestModule(recipe, &log);
    ASSERT_TRUE(small.ok()) << log;
    const std::string path = dir_->Write("long.prx", std::string(small.bytes.begin(), small.bytes.end()));
    Layout sl{ReadSections(path), ReadSegments(path), &small.bytes};
    // Of the 36 characters, 27 remain: the alphabet and the first digit. If the terminator were
    // missing, Text would read on into the `_gp` word behind the name.
    EXPECT_EQ(sl.Text(small.Symbol("module_info") + 4), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0");
}

TEST_F(GuestModuleBuilderTest, ImportEntriesNidsAndStubs) {
    const Layout &l = module_.layout;
    const GuestModuleImage &m = module_.image;
    struct Expected {
        // `size` is the entry's length in words, as stored in the entry itself; a library with
        // variables has one word more, the pointer to its variable table.
        std::string library;
        uint8_t size, vars;
        std::vector<std::pair<std::string, uint32_t>> functions;
    };
    const std::vector<Expected> expected = {
        {"IoFileMgrForUser", 5, 0, {{"sceIoWrite", 0x42EC03AC}}},
        {"ThreadManForUser", 6, 1, {{"sceKernelDelayThread", 0xCEADEB47}, {"sceKernelExitThread", 0xAA73C935}}},
    };
    // Starts at the table's lower bound from the module information and steps by each entry's own
    // size, which is how a reader without symbols has to find the entries.
    uint32_t entry = l.At(m.Symbol("module_info") + 44);
    const std::string disassembly = Tool("mipsel-linux-gnu-objdump -d " + ShellQuote(linked_.path));
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.library);
        EXPECT_EQ(l.Text(l.At(entry)), e.library);
        EXPECT_EQ(l.Half(entry + 4), 0x4001);
        EXPECT_EQ(l.Half(entry + 6), 0x0000);
        EXPECT_EQ(l.Byte(entry + 8), e.size);
        EXPECT_EQ(l.Byte(entry + 9), e.vars);
        EXPECT_EQ(l.Half(entry + 10), e.functions.size());
        // NIDs and stubs run in parallel: the i-th NID belongs to the i-th stub, and a stub is two
        // instructions, hence the step of 8 bytes.
        const uint32_t nids = l.At(entry + 12), first = l.At(entry + 16);
        const Section *nidSection = Find(l.sections, ".rodata.sceNid");
        EXPECT_GE(nids, nidSection->addr);
        EXPECT_LT(nids, nidSection->addr + nidSection->size);
        for (size_t i = 0; i < e.functions.size(); ++i) {
            EXPECT_EQ(l.At(nids + 4 * i), e.functions[i].second);
            const uint32_t stub = first + 8 * static_cast<uint32_t>(i);
            EXPECT_EQ(m.Symbol(e.functions[i].first), stub);
            EXPECT_EQ(l.At(stub), 0x03E00008u) << "jr ra";
            EXPECT_EQ(l.At(stub + 4), 0u) << "nop";
            char label[96];
            snprintf(label, sizeof(label), "%08x <%s>:", stub, e.functions[i].first.c_str());
            EXPECT_NE(disassembly.find(label), std::string::npos) << label;
        }
        entry += 4u * e.size;
    }
    // Steps of 20 and 24 bytes must end exactly at the upper bound, 44 bytes on; a leftover or
    // missing entry would show here.
    EXPECT_EQ(entry, l.At(m.Symbol("module_info") + 48));
    // C calls the stub by the function's name.
    char call[64];
    snprintf(call, sizeof(call), "jal\t%x <sceIoWrite>", m.Symbol("sceIoWrite"));
    EXPECT_NE(disassembly.find(call), std::string::npos) << call;
}

TEST_F(GuestModuleBuilderTest, VariableImportRelocationList) {
    const Layout &l = module_.layout;
    const GuestModuleImage &m = module_.image;
    const uint32_t entry = m.Symbol("__stub_entry_1");
    ASSERT_EQ(l.Byte(entry + 8), 6);
    // The sixth word of the entry points at the variable table, whose line holds the address of
    // the relocation list first and the NID second.
    const uint32_t table = l.At(entry + 20);
    EXPECT_EQ(l.At(table + 4), kVarNid);
    const uint32_t list = l.At(table);
    // The list words are 26-bit relocations themselves, so the loader makes their addresses
    // absolute before it reads them.
    std::set<uint32_t> jumpRelocated;
    for (const Reloc &r : ReadRelocs(linked_.path))
        if (r.type == 4)
            jumpRelocated.insert(r.address);
    const std::vector<std::pair<std::string, uint32_t>> places = {{"var_use_hi", 5}, {"var_use_lo", 6}, {"var_use_word", 2}};
    for (size_t i = 0; i < places.size(); ++i) {
        // The low 26 bits are the place's address divided by 4 and the top six its relocation
        // type. A LO16 place at 0x40 is 0x18000010: 0x10 shifted left by 2 gives 0x40, and the top
        // bits give 6.
        const uint32_t word = l.At(list + 4 * static_cast<uint32_t>(i));
        EXPECT_EQ((word & 0x03FFFFFF) << 2, m.Symbol(places[i].first)) << places[i].first;
        EXPECT_EQ(word >> 26, places[i].second) << places[i].first;
        EXPECT_TRUE(jumpRelocated.count(list + 4 * static_cast<uint32_t>(i))) << places[i].first;
    }
    EXPECT_EQ(l.At(list + 12), 0u) << "list end";
}

TEST_F(GuestModuleBuilderTest, ExportEntriesAndResidentTables) {
    const Layout &l = module_.layout;
    const GuestModuleImage &m = module_.image;
    const std::map<std::string, uint32_t> nm = ReadNm(linked_.path);
    struct Expected {
        std::string library;  // empty: the system export entry
        std::vector<std::pair<uint32_t, uint32_t>> functions, variables;  // NID, value
    };
    const uint32_t params = nm.at("__module_start_thread_parameter");
    const std::vector<Expected> expected = {
        {"",
         {{0xD632ACDB, nm.at("module_start")}, {0xCEE8593C, nm.at("module_stop")}},
         {{0xF01D73A7, nm.at("module_info")}, {0x0F7C276C, params}}},
        {"BuilderLib", {{0x11110001, nm.at("helper")}, {0x11110002, nm.at("asm_entry")}}, {{0x22220001, nm.at("counter")}}},
    };
    uint32_t entry = l.At(m.Symbol("module_info") + 36);
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.library);
        if (e.library.empty()) {
            EXPECT_EQ(l.At(entry), 0u);
        } else {
            EXPECT_EQ(l.Text(l.At(entry)), e.library);
        }
        EXPECT_EQ(l.Byte(entry + 8), 4);
        // A resident table holds function NIDs, variable NIDs, function values and variable
        // values, in that order. For BuilderLib, with two functions and one variable, words 0 to 2
        // are NIDs, 3 and 4 the functions and 5 the value of `counter`.
        const uint32_t f = static_cast<uint32_t>(e.functions.size()), v = static_cast<uint32_t>(e.variables.size());
        EXPECT_EQ(l.Byte(entry + 9), v);
        EXPECT_EQ(l.Half(entry + 10), f);
        const uint32_t resident = l.At(entry + 12);
        for (uint32_t i = 0; i < f; ++i) {
            EXPECT_EQ(l.At(resident + 4 * i), e.functions[i].first);
            EXPECT_EQ(l.At(resident + 4 * (f + v + i)), e.functions[i].second);
        }
        for (uint32_t j = 0; j < v; ++j) {
            EXPECT_EQ(l.At(resident + 4 * (f + j)), e.variables[j].first);
            EXPECT_EQ(l.At(resident + 4 * (f + v + f + j)), e.variables[j].second);
        }
        // Unlike import entries, these are all four words long, as the size byte checked above
        // says.
        entry += 16;
    }
    EXPECT_EQ(entry, l.At(m.Symbol("module_info") + 40));
    EXPECT_EQ(l.At(params), 3u);
    EXPECT_EQ(l.At(params + 4), 0x20u);
    EXPECT_EQ(l.At(params + 8), 0x4000u);
    EXPECT_EQ(l.At(params + 12), 0x80000000u);
}

TEST_F(GuestModuleBuilderTest, SymbolsAreTheLinkAddresses) {
    const std::map<std::string, uint32_t> nm = ReadNm(linked_.path);
    for (const auto &entry : nm)
        EXPECT_EQ(module_.image.Symbol(entry.first), entry.second) << entry.first;
    // With every nm name already found above, equal counts rule out additional names in the
    // builder's map.
    EXPECT_EQ(module_.image.symbols.size(), nm.size());
    EXPECT_EQ(module_.image.Symbol("abs_value"), 0x1234u);
    EXPECT_EQ(module_.image.Symbol("no_such_symbol"), 0xFFFFFFFFu);
}

TEST_F(GuestModuleBuilderTest, FileOffsetsOfLinkAddresses) {
    const GuestModuleImage &m = module_.image;
    // FileOffset parses the image's own program headers, while OffsetOf uses what readelf printed,
    // so the two agree only if the builder reads the headers correctly.
    for (const char *name : {"module_start", "module_info", "__stub_entry_1", "counter", "var_use_word"})
        EXPECT_EQ(m.FileOffset(m.Symbol(name)), module_.layout.OffsetOf(m.Symbol(name))) << name;
    EXPECT_EQ(m.FileOffset(m.Symbol("scratch")), SIZE_MAX) << ".bss has no file bytes";
    EXPECT_EQ(m.FileOffset(0x08800000), SIZE_MAX);
    // An empty image is too short for an ELF header and must give the sentinel without being read.
    EXPECT_EQ(GuestModuleImage().FileOffset(0), SIZE_MAX);
    // Here the segment does not start at address 0, so a missing subtraction of its link address
    // would show.
    EXPECT_EQ(exe_.image.FileOffset(exe_.image.Symbol("module_info")), exe_.layout.OffsetOf(exe_.image.Symbol("module_info")));
}

// The PSP relocations applied at an address the way the console's loader applies them give
// exactly what ld writes when it links the same sources at that address.
TEST_F(GuestModuleBuilderTest, RelocatedImageMatchesLdsLinkAtThatAddress) {
    const uint32_t base = kRelinkAddress;
    std::vector<uint8_t> memory = LoadSegments(module_, 0);
    const std::vector<Segment> &seg = module_.layout.segments;
    // Gives a writable reference into the loaded memory. An address outside it is recorded as a
    // failure and redirected to index 0, so that a bad entry cannot write beyond the buffer.
    auto word = [&](uint32_t address) -> uint32_t & {
        const uint32_t at = address - base;
        EXPECT_LE(at + 4, memory.size()) << std::hex << address;
        return *reinterpret_cast<uint32_t *>(memory.data() + (at + 4 <= memory.size() ? at : 0));
    };
    for (const Section &s : module_.layout.sections) {
        if (s.type != "LOPROC+0xa0")
            continue;
        const uint32_t count = s.size / 8;
        auto entry = [&](uint32_t k, uint32_t field) { return Word(module_.image.bytes, s.offset + 8 * k + 4 * field); };
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t info = entry(k, 1), type = info & 0xF, target = (info >> 8) & 0xFF;
            // Segment 0 has link address 0, so this is `base` itself for the entries the builder
            // writes.
            const uint32_t relocateTo = base + seg[(info >> 16) & 0xFF].vaddr;
            const uint32_t address = base + seg[target].vaddr + entry(k, 0);
            uint32_t &w = word(address);
            if (type == 2) {
                w += relocateTo;
            } else if (type == 4) {
                // The field counts words, so a quarter of the base is added: a jump to 0x40 holds
                // 0x10, plus 0x02201FC0 gives 0x02201FD0, which is address 0x08807F40. The mask
                // keeps the opcode bits out of the sum.
                w = (w & 0xFC000000) | ((w + relocateTo / 4) & 0x03FFFFFF);
            } else if (type == 6) {
                // A carry out of the low half is dropped here; the HI16 entry has accounted for it
                // already.
                w = (w & 0xFFFF0000) | ((w + relocateTo) & 0xFFFF);
            } else if (type == 5) {
                uint32_t k2 = k + 1;
                // The high half cannot be computed without its low half, and several HI16 entries
                // may share the next LO16. The list is worked through in order, so that LO16 word
                // is still unpatched at this point; patched first, it would have the base added
                // twice.
                while (k2 < count && (entry(k2, 1) & 0xF) != 6)
                    ++k2;
                ASSERT_LT(k2, count) << "HI16 without a later LO16 in " << s.name;
                const uint32_t lo = word(base + seg[target].vaddr + entry(k2, 0));
                // The low half is added as a signed number by the instruction that uses it, so the
                // high half must make up for that. With a zero high half, a low half of 0x0200 and
                // this base, `full` is 0x08808100; its low half counts as -0x7F00, so `hi` becomes
                // 0x0881 rather than 0x0880.
                const uint32_t full = (w << 16) + static_cast<uint32_t>(static_cast<int16_t>(lo & 0xFFFF)) + relocateTo;
                const uint32_t hi = (full - static_cast<uint32_t>(static_cast<int16_t>(full & 0xFFFF))) >> 16;
                w = (w & 0xFFFF0000) | (hi & 0xFFFF);
            } else {
                ADD_FAILURE() << "type " << type;
            }
        }
    }
    const std::vector<uint8_t> expected = LoadSegments(relinked_, base);
    ASSERT_EQ(memory.size(), expected.size());
    // The word at `abs_ref` takes part too: it equals ld's only because its relocation was dropped
    // and 0x1234 did not move with the base.
    for (size_t i = 0; i < memory.size(); i += 4)
        EXPECT_EQ(Word(memory, i), Word(expected, i)) << "at " << std::hex << base + i;
    EXPECT_EQ(Word(module_.image.bytes, 24) + base, relinked_.image.Symbol("module_start")) << "entry";
    // scratch, reached through a HI16/LO16 pair, lies above a 0x8000 low half: the carry case.
    EXPECT_GT(relinked_.image.Symbol("scratch") & 0xFFFF, 0x8000u);
}

TEST_F(GuestModuleBuilderTest, ExecutableFormKeepsLdsRelocationsAtItsAddress) {
    const std::string header = Tool("mipsel-linux-gnu-readelf -h " + ShellQuote(exe_.path));
    EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos) << header;
    const std::vector<Segment> &seg = exe_.layout.segments;
    ASSERT_FALSE(seg.empty());
    EXPECT_EQ(seg[0].vaddr, 0x08804000u);
    EXPECT_EQ(Word(exe_.image.bytes, 24), exe_.image.Symbol("module_start"));
    // The same layout shifted by the address; ld's tables stay as they are.
    for (const char *name : {"module_start", "module_info", "counter", "sceIoWrite", "__lib_stub_top"})
        EXPECT_EQ(exe_.image.Symbol(name), linked_.image.Symbol(name) + 0x08804000u) << name;
    int rel = 0;
    for (const Section &s : exe_.layout.sections) {
        EXPECT_NE(s.type, "LOPROC+0xa0") << s.name;
        rel += s.type == "REL";
    }
    EXPECT_GE(rel, 5);
    // No relocation is needed to read these tables: ld has already written final addresses into
    // them.
    EXPECT_EQ(exe_.layout.At(exe_.image.Symbol("module_info") + 44), exe_.image.Symbol("__lib_stub_top"));
    EXPECT_EQ(exe_.layout.At(exe_.image.Symbol("counterPtr")), exe_.image.Symbol("counter"));
}

TEST_F(GuestModuleBuilderTest, Wrappers) {
    const std::vector<uint8_t> &elf = module_.image.bytes;
    const std::vector<uint8_t> sce = guest_test::WrapInSceHeader(elf);
    ASSERT_EQ(sce.size(), elf.size() + 0x40);
    EXPECT_EQ(Word(sce, 0), 0x4543537Eu);
    EXPECT_EQ(Word(sce, 4), 0x40u);
    EXPECT_TRUE(std::equal(elf.begin(), elf.end(), sce.begin() + 0x40));

    const std::vector<uint8_t> sfo = {'\0', 'P', 'S', 'F', 1, 1, 0, 0};
    // The header's own end, an unaligned offset just behind it and a distant one. Without a
    // PARAM.SFO the requested offset is used unchanged in each case.
    for (const uint32_t offset : {0x28u, 0x2Bu, 0x101u}) {
        SCOPED_TRACE(offset);
        const std::vector<uint8_t> pbp = guest_test::WrapInPbp(elf, offset);
        EXPECT_EQ(Word(pbp, 0), 0x50425000u);
        EXPECT_EQ(Word(pbp, 32), offset) << "DATA.PSP";
        EXPECT_EQ(Word(pbp, 36), offset + elf.size()) << "DATA.PSAR";
        for (int i = 0; i < 6; ++i)
            EXPECT_LE(Word(pbp, 8 + 4 * i), offset) << "file " << i;
        ASSERT_EQ(pbp.size(), offset + elf.size());
        EXPECT_TRUE(std::equal(elf.begin(), elf.end(), pbp.begin() + offset));
    }
    // With a PARAM.SFO the data moves behind it.
    const std::vector<uint8_t> pbp = guest_test::WrapInPbp(elf, 0x28, sfo);
    EXPECT_EQ(Word(pbp, 8), 0x28u);
    EXPECT_EQ(Word(pbp, 12), 0x30u);
    EXPECT_EQ(Word(pbp, 32), 0x30u);
    EXPECT_TRUE(std::equal(sfo.begin(), sfo.end(), pbp.begin() + 0x28));
    EXPECT_TRUE(std::equal(elf.begin(), elf.end(), pbp.begin() + 0x30));
}

TEST(GuestModuleBuilderStandalone, AsmOnlyModuleWithoutImportsOrData) {
    GuestModuleRecipe recipe;
    recipe.name = "Tiny";
    recipe.asmSource = ".globl module_start\nmodule_start:\n    jr $ra\n    li $v0, 0\n";
    std::string log;
    const GuestModuleImage m = BuildGuestModule(recipe, &log);
    ASSERT_TRUE(m.ok()) << log;
    test_support::TempDir dir;
    const std::string path = dir.Write("tiny.prx", std::string(m.bytes.begin(), m.bytes.end()));
    const Layout l{ReadSections(path), ReadSegments(path), &m.bytes};
    const uint32_t info = m.Symbol("module_info");
    EXPECT_EQ(l.At(info + 44), l.At(info + 48)) << "empty import table";
    EXPECT_EQ(l.At(info + 40) - l.At(info + 36), 16u) << "the system export entry alone";
    EXPECT_EQ(m.Symbol("module_start"), 0u);
    // The entry point 0 is module_start; the relocations still name segment 0.
    EXPECT_EQ(Word(m.bytes, 24), 0u);
    for (const Section &s : l.sections) {
        if (s.type != "LOPROC+0xa0")
            continue;
        // Masking off the type leaves the segment bytes: with no data in the module, each place
        // lies in segment 0 too.
        for (uint32_t at = s.offset; at < s.offset + s.size; at += 8)
            EXPECT_EQ(Word(m.bytes, at + 4) & 0xFFFFFF00u, 0u) << s.name;
    }

    // Without a start symbol the system export entry holds the module information alone.
    recipe.startSymbol.clear();
    recipe.asmSource = ".globl some_function\nsome_function:\n    jr $ra\n    nop\n";
    const GuestModuleImage bare = BuildGuestModule(recipe, &log);
    ASSERT_TRUE(bare.ok()) << log;
    const std::string barePath = dir.Write("bare.prx", std::string(bare.bytes.begin(), bare.bytes.end()));
    const Layout b{ReadSections(barePath), ReadSegments(barePath), &bare.bytes};
    const uint32_t entry = b.At(bare.Symbol("module_info") + 36);
    EXPECT_EQ(b.Byte(entry + 9), 1) << "variables";
    EXPECT_EQ(b.Half(entry + 10), 0) << "functions";
    // With no functions the resident table begins directly with the variable NIDs.
    EXPECT_EQ(b.At(b.At(entry + 12)), guest_test::kNidModuleInfo);
}

// The first three cases fail in the compiler, the assembler and the linker. The last two pass all
// the tools and are refused by the rewrite, whose complaint is appended to the same log.
TEST(GuestModuleBuilderStandalone, FailuresGiveAnEmptyImageAndTheToolsOutput) {
    struct Case {
        const char *what;
        std::string cSource, asmSource;
        const char *logText;
    };
    // `logText` ties each failure to its cause, so a case cannot pass because some other step
    // failed. The space after a type number keeps "type 1 " from matching a longer number such as
    // 16.
    const std::vector<Case> cases = {
        {"C that does not compile", "int module_start(void) { return nope; }", "", "nope"},
        {"asm that does not assemble", "", ".globl module_start\nmodule_start: frobnicate $t0\n", "frobnicate"},
        {"no start symbol", "int other(void) { return 0; }", "", "module_start"},
        {"16-bit data relocation", "", ".globl module_start\nmodule_start: jr $ra\nnop\n.data\nhalf: .word 0\n"
                                         ".reloc half, R_MIPS_16, module_start\n",
         "relocation type 1 "},
        {"GP-relative relocation", "", ".globl module_start\nmodule_start: lw $t0, %gp_rel(gpvar)($gp)\njr $ra\nnop\n"
                                       ".data\ngpvar: .word 0\n", "relocation type 7 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuestModuleRecipe recipe;
        recipe.name = "Broken";
        recipe.cSource = c.cSource;
        recipe.asmSource = c.asmSource;
        std::string log;
        const GuestModuleImage m = BuildGuestModule(recipe, &log);
        EXPECT_FALSE(m.ok());
        // Matters most for the rewrite failures, where the symbols had been read already and have
        // to be cleared again.
        EXPECT_TRUE(m.symbols.empty());
        EXPECT_NE(log.find(c.logText), std::string::npos) << log;
    }
}

}  // namespace
