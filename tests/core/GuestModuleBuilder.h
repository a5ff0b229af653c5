#pragma once

// Guest module images for the tests, built at test time from C and/or assembly sources with the
// mipsel cross tools: compiled freestanding, linked at 0 (or at a fixed address for the
// executable form) with --emit-relocs, then rewritten into the console's relocatable form.
//
// The image carries the module information record (.rodata.sceModuleInfo), the import tables
// (.lib.stub, .rodata.sceNid, .sceStub.text), the export tables (.lib.ent, .rodata.sceResident)
// and two loadable segments: 0 with the code and read-only data at link address 0, 1 with .data
// and .bss. Sources may add their own entries to .lib.stub and .lib.ent; the module information
// bounds cover them (the generated entries come first).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace guest_test {

// One imported variable: its NID and the places in the sources that take its address, each a
// label and a relocation type (2 word, 5 HI16, 6 LO16).
struct ModuleVariableImportRecipe {
    uint32_t nid = 0;
    std::vector<std::pair<std::string, uint32_t>> relocations;
};

// One import library. Every function becomes an 8-byte stub ("jr ra; nop" until the loader
// fills it) with a global label of the function's name, callable from C.
struct ModuleImportRecipe {
    std::string library;
    std::vector<std::pair<std::string, uint32_t>> functions;  // name, NID
    std::vector<ModuleVariableImportRecipe> variables;
};

// One export library: symbols of the sources with the NIDs they are exported under.
struct ModuleExportRecipe {
    std::string library;
    std::vector<std::pair<std::string, uint32_t>> functions;  // symbol, NID
    std::vector<std::pair<std::string, uint32_t>> variables;  // symbol, NID
};

struct GuestModuleRecipe {
    std::string name;  // at most 27 characters fit the record with its terminator
    uint16_t attributes = 0;
    uint16_t version = 0x0101;
    // Compiled with the console's calling convention (EABI): arguments five to eight in t0-t3.
    std::string cSource;
    std::string asmSource;  // assembled with noreorder and noat, starting in .text
    std::vector<ModuleImportRecipe> imports;
    std::vector<ModuleExportRecipe> exports;
    // Exported in the system export entry; also the ELF entry point. Empty: neither.
    std::string startSymbol = "module_start";
    std::string stopSymbol;  // empty: none
    bool startThreadParams = false;
    uint32_t startPriority = 0, startStackSize = 0, startAttributes = 0;
    bool executable = false;  // e_type 2 at executableAddress, relocations left as ld wrote them
    uint32_t executableAddress = 0x08804000;
};

struct GuestModuleImage {
    std::vector<uint8_t> bytes;
    // Link addresses (add the load address for the relocatable form). Besides the sources'
    // symbols: module_info, __lib_ent_top/__lib_ent_bottom, __lib_stub_top/__lib_stub_bottom,
    // _gp, and the generated table labels __stub_entry_<i>, __stub_nids_<i>, __stub_first_<i>,
    // __ent_entry_<i> (0 is the system export entry), __ent_resident_<i>.
    std::map<std::string, uint32_t> symbols;
    bool ok() const { return !bytes.empty(); }
    // The symbol's link address, or 0xFFFFFFFF when there is no such symbol.
    uint32_t Symbol(const std::string &name) const {
        const auto it = symbols.find(name);
        return it == symbols.end() ? 0xFFFFFFFFu : it->second;
    }
    // Where the byte at a link address lies in `bytes` (to patch a built image), or SIZE_MAX
    // when no loadable segment's file bytes hold it (.bss, outside the image).
    size_t FileOffset(uint32_t linkAddress) const;
};

// The system export NIDs the loader consumes.
constexpr uint32_t kNidModuleStart = 0xD632ACDB;
constexpr uint32_t kNidModuleStop = 0xCEE8593C;
constexpr uint32_t kNidModuleInfo = 0xF01D73A7;
constexpr uint32_t kNidModuleStartThreadParameter = 0x0F7C276C;

// Section and program header type of the console's relocation entries; the relocatable e_type.
constexpr uint32_t kPspRelocationType = 0x700000A0;
constexpr uint16_t kPspRelocatableType = 0xFFA0;

namespace module_builder_detail {

inline uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint16_t Get16(const std::vector<uint8_t> &b, size_t at) {
    uint16_t v = 0;
    memcpy(&v, b.data() + at, 2);
    return v;
}
inline void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
inline void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }

inline std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// Assembler string literal of arbitrary text.
inline std::string AsmString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        char esc[8];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
            snprintf(esc, sizeof(esc), "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The module information record and the import and export tables, as assembly.
inline std::string TablesSource(const GuestModuleRecipe &recipe) {
    std::string s = ".set noreorder\n.set noat\n";
    std::string name = recipe.name.substr(0, 27);

    s += ".section .rodata.sceModuleInfo,\"a\",@progbits\n.align 2\n.globl module_info\nmodule_info:\n";
    s += ".hword " + Hex(recipe.attributes) + ", " + Hex(recipe.version) + "\n";
    s += ".ascii " + AsmString(name) + "\n.space " + std::to_string(28 - name.size()) + "\n";
    s += ".word _gp\n.word __lib_ent_top, __lib_ent_bottom\n.word __lib_stub_top, __lib_stub_bottom\n";

    // Imports: entry, NID table, stubs and variable relocation lists per library.
    for (size_t i = 0; i < recipe.imports.size(); ++i) {
        const ModuleImportRecipe &lib = recipe.imports[i];
        const std::string n = std::to_string(i);
        s += ".section .rodata.sceResident,\"a\",@progbits\n__stub_name_" + n + ": .asciz " +
             AsmString(lib.library) + "\n.align 2\n";
        s += ".section .rodata.sceNid,\"a\",@progbits\n.align 2\n__stub_nids_" + n + ":\n";
        for (const auto &f : lib.functions)
            s += ".word " + Hex(f.second) + "\n";
        if (!lib.variables.empty()) {
            // Each list word holds the place's address >> 2 in its low 26 bits, which is what a
            // 26-bit jump relocation computes, so the loader's own relocation makes it absolute.
            for (size_t v = 0; v < lib.variables.size(); ++v) {
                const std::string list = "__stub_varlist_" + n + "_" + std::to_string(v);
                s += list + ":\n";
                for (size_t r = 0; r < lib.variables[v].relocations.size(); ++r) {
                    const auto &place = lib.variables[v].relocations[r];
                    const std::string word = list + "_" + std::to_string(r);
                    s += word + ": .word " + Hex((place.second & 0x3F) << 26) + "\n.reloc " + word +
                         ", R_MIPS_26, " + place.first + "\n";
                }
                s += ".word 0\n";
            }
            s += "__stub_vars_" + n + ":\n";
            for (size_t v = 0; v < lib.variables.size(); ++v)
                s += ".word __stub_varlist_" + n + "_" + std::to_string(v) + ", " + Hex(lib.variables[v].nid) + "\n";
        }
        s += ".section .sceStub.text,\"ax\",@progbits\n.align 2\n__stub_first_" + n + ":\n";
        for (const auto &f : lib.functions)
            s += ".globl " + f.first + "\n.type " + f.first + ",@function\n" + f.first + ":\njr $ra\nnop\n";
        const bool vars = !lib.variables.empty();
        s += ".section .lib.stub,\"a\",@progbits\n.align 2\n__stub_entry_" + n + ":\n";
        s += ".word __stub_name_" + n + "\n.hword 0x4001, 0x0000\n";
        s += ".byte " + std::string(vars ? "6" : "5") + ", " + std::to_string(lib.variables.size()) + "\n";
        s += ".hword " + std::to_string(lib.functions.size()) + "\n";
        s += ".word __stub_nids_" + n + ", __stub_first_" + n + "\n";
        if (vars)
            s += ".word __stub_vars_" + n + "\n";
    }

    // Exports: entry 0 is the system export entry (no name), then the libraries.
    struct Entry {
        std::string nameLabel;  // empty: address 0
        std::vector<std::pair<std::string, uint32_t>> functions, variables;  // value expression, NID
    };
    std::vector<Entry> entries(1);
    if (!recipe.startSymbol.empty())
        entries[0].functions.push_back({recipe.startSymbol, kNidModuleStart});
    if (!recipe.stopSymbol.empty())
        entries[0].functions.push_back({recipe.stopSymbol, kNidModuleStop});
    entries[0].variables.push_back({"module_info", kNidModuleInfo});
    if (recipe.startThreadParams) {
        s += ".section .rodata.sceResident,\"a\",@progbits\n.align 2\n__module_start_thread_parameter:\n";
        s += ".word 3, " + Hex(recipe.startPriority) + ", " + Hex(recipe.startStackSize) + ", " +
             Hex(recipe.startAttributes) + "\n";
        entries[0].variables.push_back({"__module_start_thread_parameter", kNidModuleStartThreadParameter});
    }
    for (size_t i = 0; i < recipe.exports.size(); ++i) {
        const std::string label = "__ent_name_" + std::to_string(i + 1);
        s += ".section .rodata.sceResident,\"a\",@progbits\n" + label + ": .asciz " +
             AsmString(recipe.exports[i].library) + "\n.align 2\n";
        entries.push_back({label, recipe.exports[i].functions, recipe.exports[i].variables});
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        const std::string n = std::to_string(i);
        s += ".section .rodata.sceResident,\"a\",@progbits\n.align 2\n__ent_resident_" + n + ":\n";
        for (const auto &f : e.functions)
            s += ".word " + Hex(f.second) + "\n";
        for (const auto &v : e.variables)
            s += ".word " + Hex(v.second) + "\n";
        for (const auto &f : e.functions)
            s += ".word " + f.first + "\n";
        for (const auto &v : e.variables)
            s += ".word " + v.first + "\n";
        s += ".section .lib.ent,\"a\",@progbits\n.align 2\n__ent_entry_" + n + ":\n";
        s += ".word " + (e.nameLabel.empty() ? std::string("0") : e.nameLabel) + "\n";
        s += i == 0 ? ".hword 0x0000, 0x8000\n" : ".hword 0x0000, 0x0001\n";
        s += ".byte 4, " + std::to_string(e.variables.size()) + "\n.hword " + std::to_string(e.functions.size()) + "\n";
        s += ".word __ent_resident_" + n + "\n";
    }
    return s;
}

inline std::string LinkerScript(const GuestModuleRecipe &recipe) {
    const uint32_t base = recipe.executable ? recipe.executableAddress : 0;
    std::string s = "OUTPUT_ARCH(mips)\n";
    if (!recipe.startSymbol.empty())
        s += "ENTRY(" + recipe.startSymbol + ")\n";
    s += "PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }\n"
         "SECTIONS {\n  . = " +
         Hex(base) +
         ";\n"
         "  .text : { *(.text .text.*) } :text\n"
         "  .sceStub.text : { *(.sceStub.text) } :text\n"
         "  .lib.ent : { __lib_ent_top = .; *(.lib.ent) __lib_ent_bottom = .; } :text\n"
         "  .lib.stub : { __lib_stub_top = .; *(.lib.stub) __lib_stub_bottom = .; } :text\n"
         "  .rodata.sceModuleInfo : { *(.rodata.sceModuleInfo) } :text\n"
         "  .rodata.sceResident : { *(.rodata.sceResident) } :text\n"
         "  .rodata.sceNid : { *(.rodata.sceNid) } :text\n"
         "  .rodata : { *(.rodata .rodata.* .rodata1) } :text\n"
         "  .data : { _gp = . + 0x7ff0; *(.data .data.* .sdata .sdata.*) } :data\n"
         "  .bss : { *(.sbss .sbss.* .bss .bss.* .scommon COMMON) } :data\n"
         "  /DISCARD/ : { *(.comment) *(.note*) *(.MIPS.abiflags) *(.MIPS.options) *(.reginfo) *(.pdr)"
         " *(.gnu.attributes) *(.mdebug*) *(.eh_frame*) }\n"
         "}\n";
    return s;
}

struct ElfView {
    uint32_t phoff = 0, shoff = 0;
    uint16_t phnum = 0, shnum = 0, shstrndx = 0;
    size_t Ph(int i) const { return phoff + 32u * i; }
    size_t Sh(int i) const { return shoff + 40u * i; }
};

// Reads the tables of ld's output; false when they do not fit the file.
inline bool ViewElf(const std::vector<uint8_t> &b, ElfView *v, std::string *log) {
    if (b.size() < 52 || Get32(b, 0) != 0x464C457F || b[4] != 1 || b[5] != 1) {
        *log += "builder: the linker's output is not a 32-bit little-endian ELF file\n";
        return false;
    }
    v->phoff = Get32(b, 28);
    v->shoff = Get32(b, 32);
    v->phnum = Get16(b, 44);
    v->shnum = Get16(b, 48);
    v->shstrndx = Get16(b, 50);
    if (uint64_t(v->phoff) + 32ull * v->phnum > b.size() || uint64_t(v->shoff) + 40ull * v->shnum > b.size() ||
        v->shstrndx >= v->shnum) {
        *log += "builder: the linker's output has tables outside the file\n";
        return false;
    }
    for (int i = 0; i < v->shnum; ++i) {
        const size_t sh = v->Sh(i);
        if (Get32(b, sh + 4) != 8 && Get32(b, sh + 4) != 0 &&
            uint64_t(Get32(b, sh + 16)) + Get32(b, sh + 20) > b.size()) {
            *log += "builder: section " + std::to_string(i) + " lies outside the file\n";
            return false;
        }
    }
    return true;
}

inline std::string SectionNameAt(const std::vector<uint8_t> &b, const ElfView &v, int index) {
    const size_t strtab = Get32(b, v.Sh(v.shstrndx) + 16);
    const size_t at = strtab + Get32(b, v.Sh(index));
    if (at >= b.size())
        return "";
    return std::string(reinterpret_cast<const char *>(b.data() + at), strnlen(reinterpret_cast<const char *>(b.data() + at), b.size() - at));
}

// Every symbol of .symtab with a name, globals winning over locals of the same name.
inline std::map<std::string, uint32_t> ReadSymbols(const std::vector<uint8_t> &b, const ElfView &v) {
    std::map<std::string, uint32_t> out, globals;
    for (int i = 0; i < v.shnum; ++i) {
        const size_t sh = v.Sh(i);
        if (Get32(b, sh + 4) != 2 || Get32(b, sh + 24) >= v.shnum)
            continue;
        const size_t strOff = Get32(b, v.Sh(Get32(b, sh + 24)) + 16);
        const size_t strSize = Get32(b, v.Sh(Get32(b, sh + 24)) + 20);
        const size_t off = Get32(b, sh + 16), count = Get32(b, sh + 20) / 16;
        for (size_t k = 1; k < count; ++k) {
            const size_t sym = off + 16 * k;
            const uint32_t nameAt = Get32(b, sym);
            const uint8_t type = b[sym + 12] & 0xF, bind = b[sym + 12] >> 4;
            if (nameAt == 0 || nameAt >= strSize || type == 3 || type == 4)  // section, file
                continue;
            const char *name = reinterpret_cast<const char *>(b.data() + strOff + nameAt);
            const std::string text(name, strnlen(name, strSize - nameAt));
            (bind == 0 ? out : globals)[text] = Get32(b, sym + 4);
        }
    }
    for (const auto &g : globals)
        out[g.first] = g.second;
    return out;
}

// ld's executable output at link address 0 into the console's relocatable form: e_type 0xFFA0,
// and every relocation table of an allocated section rewritten in place into a PSP relocation
// section whose entries are relative to their segment and relocate against segment 0.
inline bool MakeRelocatable(std::vector<uint8_t> &b, std::string *log) {
    ElfView v;
    if (!ViewElf(b, &v, log))
        return false;
    std::vector<std::pair<uint32_t, uint32_t>> loads;  // p_vaddr, p_memsz per program header
    for (int i = 0; i < v.phnum; ++i) {
        const size_t ph = v.Ph(i);
        loads.push_back({Get32(b, ph) == 1 ? Get32(b, ph + 8) : 0, Get32(b, ph) == 1 ? Get32(b, ph + 20) : 0});
    }
    if (v.phnum == 0 || Get32(b, v.Ph(0)) != 1 || Get32(b, v.Ph(0) + 8) != 0) {
        *log += "builder: segment 0 is not a loadable segment at link address 0\n";
        return false;
    }
    Put16(b, 16, kPspRelocatableType);
    for (int i = 0; i < v.shnum; ++i) {
        const size_t sh = v.Sh(i);
        const std::string name = SectionNameAt(b, v, i);
        if (name == ".rodata.sceModuleInfo") {
            // Segment 0's physical address names the module information's file offset, for
            // readers of images without section headers.
            Put32(b, v.Ph(0) + 12, Get32(b, v.Ph(0) + 4) + Get32(b, sh + 12));
        }
        if (Get32(b, sh + 4) != 9)
            continue;
        const uint32_t target = Get32(b, sh + 28);
        if (target >= v.shnum || !(Get32(b, v.Sh(target) + 8) & 0x2))
            continue;
        const uint32_t symtab = Get32(b, sh + 24);
        const bool haveSymtab = symtab < v.shnum && Get32(b, v.Sh(symtab) + 4) == 2;
        const size_t off = Get32(b, sh + 16), count = Get32(b, sh + 20) / 8;
        size_t kept = 0;
        for (size_t k = 0; k < count; ++k) {
            const uint32_t offset = Get32(b, off + 8 * k), info = Get32(b, off + 8 * k + 4);
            const uint32_t type = info & 0xFF, symbol = info >> 8;
            if (type != 2 && type != 4 && type != 5 && type != 6) {
                *log += "builder: relocation type " + std::to_string(type) + " at " + Hex(offset) + " in " + name +
                        " is not supported\n";
                return false;
            }
            // A symbol with a fixed value does not move with the module.
            if (haveSymtab && symbol != 0) {
                const size_t sym = Get32(b, v.Sh(symtab) + 16) + 16ull * symbol;
                if (sym + 16 <= b.size() && Get16(b, sym + 14) == 0xFFF1)
                    continue;
            }
            int segment = -1;
            for (size_t s = 0; s < loads.size() && segment < 0; ++s)
                if (offset >= loads[s].first && offset - loads[s].first < loads[s].second)
                    segment = static_cast<int>(s);
            if (segment < 0 || segment > 255) {
                *log += "builder: relocation at " + Hex(offset) + " in " + name + " lies in no loadable segment\n";
                return false;
            }
            Put32(b, off + 8 * kept, offset - loads[segment].first);
            Put32(b, off + 8 * kept + 4, type | (uint32_t(segment) << 8));
            ++kept;
        }
        Put32(b, sh + 4, kPspRelocationType);
        Put32(b, sh + 20, static_cast<uint32_t>(kept * 8));
    }
    return true;
}

// Compiles the C file into a relocatable object, with the console's calling convention (EABI).
inline std::string CompileCommand(const std::string &source, const std::string &object) {
    return "mipsel-linux-gnu-gcc -O1 -G0 -fno-pic -mno-abicalls -march=mips32r2 -mabi=eabi -mfp32 "
           "-ffreestanding -nostdlib -fno-builtin -c -o " +
           test_support::ShellQuote(object) + " " + test_support::ShellQuote(source) + " 2>&1";
}

}  // namespace module_builder_detail

inline size_t GuestModuleImage::FileOffset(uint32_t linkAddress) const {
    namespace d = module_builder_detail;
    d::ElfView v;
    std::string ignored;
    if (!d::ViewElf(bytes, &v, &ignored))
        return SIZE_MAX;
    for (int i = 0; i < v.phnum; ++i) {
        const size_t ph = v.Ph(i);
        const uint32_t vaddr = d::Get32(bytes, ph + 8), filesz = d::Get32(bytes, ph + 16);
        if (d::Get32(bytes, ph) == 1 && linkAddress >= vaddr && linkAddress - vaddr < filesz)
            return d::Get32(bytes, ph + 4) + (linkAddress - vaddr);
    }
    return SIZE_MAX;
}

// Builds the module; an empty image when a tool or the rewrite failed, with the tools' output
// (and the rewrite's complaint) in *toolLog when given.
inline GuestModuleImage BuildGuestModule(const GuestModuleRecipe &recipe, std::string *toolLog = nullptr) {
    using test_support::RunShell;
    using test_support::ShellQuote;
    namespace d = module_builder_detail;
    GuestModuleImage image;
    std::string log;
    test_support::TempDir dir;
    if (!dir.ok()) {
        if (toolLog)
            *toolLog = "builder: no temporary directory\n";
        return image;
    }
    const std::string tables = dir.Write("tables.s", d::TablesSource(recipe));
    const std::string script = dir.Write("module.ld", d::LinkerScript(recipe));
    const std::string elf = dir / "module.elf";
    std::string command;
    std::string objects;
    if (!recipe.cSource.empty()) {
        const std::string src = dir.Write("code.c", recipe.cSource);
        command += d::CompileCommand(src, dir / "code_c.o") + " && ";
        objects += " " + ShellQuote(dir / "code_c.o");
    }
    if (!recipe.asmSource.empty()) {
        const std::string src = dir.Write("code.s", ".set noreorder\n.set noat\n.text\n" + recipe.asmSource + "\n");
        command += "mipsel-linux-gnu-as -EL -G0 -march=mips32r2 -mabi=eabi -mfp32 -o " + ShellQuote(dir / "code_s.o") + " " +
                   ShellQuote(src) + " 2>&1 && ";
        objects += " " + ShellQuote(dir / "code_s.o");
    }
    command += "mipsel-linux-gnu-as -EL -G0 -march=mips32r2 -mabi=eabi -mfp32 -o " + ShellQuote(dir / "tables.o") + " " +
               ShellQuote(tables) + " 2>&1 && ";
    // The generated tables come first in their sections; the sources' own entries follow.
    command += "mipsel-linux-gnu-ld -EL -G0 -q -n -T " + ShellQuote(script) + " -o " + ShellQuote(elf) + " " +
               ShellQuote(dir / "tables.o") + objects + " 2>&1";
    int status = -1;
    log = RunShell(command, &status);
    if (status == 0) {
        const std::string bytes = test_support::ReadFile(elf);
        std::vector<uint8_t> out(bytes.begin(), bytes.end());
        d::ElfView view;
        bool good = d::ViewElf(out, &view, &log);
        if (good)
            image.symbols = d::ReadSymbols(out, view);
        if (good && !recipe.executable)
            good = d::MakeRelocatable(out, &log);
        if (good)
            image.bytes = std::move(out);
        else
            image.symbols.clear();
    }
    if (toolLog)
        *toolLog = log;
    return image;
}

// The C source compiled as the builder compiles module code, left as the compiler's relocatable
// object: sections and no program headers. Empty when the compiler failed, with its output in
// *toolLog when given.
inline std::vector<uint8_t> CompileGuestObject(const std::string &cSource, std::string *toolLog = nullptr) {
    namespace d = module_builder_detail;
    std::vector<uint8_t> object;
    test_support::TempDir dir;
    if (!dir.ok())
        return object;
    int status = -1;
    const std::string source = dir.Write("object.c", cSource);
    const std::string log = test_support::RunShell(d::CompileCommand(source, dir / "object.o"), &status);
    if (toolLog)
        *toolLog = log;
    if (status == 0) {
        const std::string bytes = test_support::ReadFile(dir / "object.o");
        object.assign(bytes.begin(), bytes.end());
    }
    return object;
}

// A "~SCE" header of headerLength bytes (magic, then the length) before the image.
inline std::vector<uint8_t> WrapInSceHeader(const std::vector<uint8_t> &elf, uint32_t headerLength = 0x40) {
    std::vector<uint8_t> out(headerLength < 8 ? 8 : headerLength, 0);
    module_builder_detail::Put32(out, 0, 0x4543537E);
    module_builder_detail::Put32(out, 4, headerLength);
    out.insert(out.end(), elf.begin(), elf.end());
    return out;
}

// A PBP container: magic, version, then the offsets of PARAM.SFO, ICON0.PNG, ICON1.PMF, PIC0.PNG,
// PIC1.PNG, SND0.AT3, DATA.PSP (byte 32) and DATA.PSAR (byte 36). PARAM.SFO (possibly empty) sits
// right after the 0x28-byte header; DATA.PSP at dataPspOffset, or right after PARAM.SFO when that
// is later (any offset, unaligned ones too); DATA.PSAR is empty at the end.
inline std::vector<uint8_t> WrapInPbp(const std::vector<uint8_t> &elf, uint32_t dataPspOffset = 0x28,
                                      const std::vector<uint8_t> &paramSfo = {}) {
    namespace d = module_builder_detail;
    const uint32_t sfoEnd = 0x28 + static_cast<uint32_t>(paramSfo.size());
    const uint32_t psp = dataPspOffset < sfoEnd ? sfoEnd : dataPspOffset;
    std::vector<uint8_t> out(psp, 0);
    d::Put32(out, 0, 0x50425000);
    d::Put32(out, 4, 0x00010000);
    d::Put32(out, 8, 0x28);
    for (int i = 1; i < 6; ++i)
        d::Put32(out, 8 + 4 * i, sfoEnd);
    d::Put32(out, 32, psp);
    d::Put32(out, 36, psp + static_cast<uint32_t>(elf.size()));
    std::copy(paramSfo.begin(), paramSfo.end(), out.begin() + 0x28);
    out.insert(out.end(), elf.begin(), elf.end());
    return out;
}

}  // namespace guest_test
