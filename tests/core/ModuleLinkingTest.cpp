// Linking modules by NID. Function stubs are compared with the words the binutils assembler
// gives for the same instructions and then called from real MIPS code through the interpreter;
// HI16/LO16 variable relocations are compared with the assembler's own %hi/%lo.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/sceKernelModule.h"
#include "KernelTestSupport.h"

namespace {

using kernel_test::Records;
using hle_test::ReportRecorder;

// The system's own library of the tests.
void WrapAddHundred() {
    // Adds 0x100 to the first argument, where the guest's own "exported" adds 0x55. The recorded
    // value therefore shows which one a stub reached: for a0 = 1 it is 0x101 or 0x56.
    CurrentCpuState->r[2] = CurrentCpuState->r[4] + 0x100;
}
constexpr uint32_t kNidAdd = 0xA0000001;
const HLETableEntry kTestLibRows[] = {
    {kNidAdd, WrapAddHundred, "testAddHundred", 'x', "x", 0, 0},
};
// With a single NID registered, "sceCtrl" serves as a library the system knows but whose other
// NIDs it lacks.
const HLETableEntry kCtrlRows[] = {
    {0x3A622550, WrapAddHundred, "sceCtrlPeekBufferPositive", 'x', "x", 0, 0},
};

// The stub of an unbound import: jr $ra with a syscall of code 0xFFFFF in its delay slot, so the
// syscall runs before control returns to the caller. Guest code that calls it gets 0x8002013A.
constexpr uint32_t kMissingWords[2] = {0x03E00008, 0x03FFFFCC};

// Fills a fixed-size name field the way a module file holds it. Text of N or more characters is
// cut at N bytes and leaves no terminator, so readers of the field must bound their reads.
template <size_t N>
void SetName(char (&field)[N], const char *text) {
    memset(field, 0, N);
    memcpy(field, text, strnlen(text, N));
}

// Builds the record for one imported function. The stub address is where the linker writes its two
// words, so it needs eight writable bytes.
FunctionImportRecord FuncImport(const char *library, uint32_t nid, uint32_t stub) {
    FunctionImportRecord record{};
    SetName(record.moduleName, library);
    record.stubAddress = stub;
    record.nid = nid;
    return record;
}
FunctionExportRecord FuncExport(const char *library, uint32_t nid, uint32_t address) {
    FunctionExportRecord record{};
    SetName(record.moduleName, library);
    record.symAddress = address;
    record.nid = nid;
    return record;
}
// Builds the record for one relocated word, not for one variable: code that uses a variable in
// three instructions needs three records with the same NID. Here stubAddress is the word to patch,
// and type selects how: 2 for a full word, 5 for HI16, 6 for LO16.
VariableImportRecord VarImport(const char *library, uint32_t nid, uint32_t reloc, uint8_t type) {
    VariableImportRecord record{};
    SetName(record.moduleName, library);
    record.nid = nid;
    record.stubAddress = reloc;
    record.type = type;
    return record;
}
VariableExportRecord VarExport(const char *library, uint32_t nid, uint32_t address) {
    VariableExportRecord record{};
    SetName(record.moduleName, library);
    record.nid = nid;
    record.symAddress = address;
    return record;
}

// The guest calls three stubs with a0 = 1, 2, 3 and records each v0. "exported" is a function
// another module may export: v0 = a0 + 0x55.
const char *const kCaller = R"(
main:
    jal stub0
    li $a0, 1
    move $a0, $v0
    SYS(record)
    jal stub1
    li $a0, 2
    move $a0, $v0
    SYS(record)
    jal stub2
    li $a0, 3
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
exported:
    jr $ra
    addiu $v0, $a0, 0x55
    .align 3
stub0: .word 0, 0
stub1: .word 0, 0
stub2: .word 0, 0
)";

// Base for the linking tests. A test loads kCaller, makes modules, imports and exports in the
// order under study, compares the stub words with the assembler's, and finally runs the guest code
// to see where the calls land. The set of loaded modules and the current symbol table are globals,
// so they are emptied or swapped around each test.
class ModuleLinkingTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        RegisterModuleTable("TestLib", 1, kTestLibRows);
        RegisterModuleTable("sceCtrl", 1, kCtrlRows);
        savedSymbols_ = CurrentSymbolTable;
        // The fixture's own table starts empty, so labels found later come from the linking done
        // in the test.
        CurrentSymbolTable = &symbols_;
        LoadedModuleSet.clear();
    }
    void TearDown() override {
        LoadedModuleSet.clear();
        // Restored before the fixture is destroyed, since the global would otherwise point at the
        // dead symbols_ member.
        CurrentSymbolTable = savedSymbols_;
        kernel_test::KernelTest::TearDown();
    }

    // Creates an empty module and lists it as loaded. Create has to come first because it assigns
    // the UID that goes into the set. The object belongs to kernelObjects; a test that unloads one
    // calls ReleaseMemory to unlink it and then Destroy.
    Module *MakeModule(const char *name, bool fake = false) {
        Module *module = new Module();
        kernelObjects.Create(module);
        SetName(module->nm.name, name);
        module->isFake = fake;
        LoadedModuleSet.insert(module->GetUID());
        return module;
    }
    // Reads a stub as the pair of instructions it consists of.
    static std::vector<uint32_t> Words(uint32_t address) {
        return {ReadGuestU32(address), ReadGuestU32(address + 4)};
    }
    // The first two words of the assembler for the source. Stubs do not depend on where they
    // lie (a jump keeps the top bits of its own address, which all guest code here shares), so
    // the source is placed at an aligned address of its own: the linker pads the text around
    // one that is not.
    static std::vector<uint32_t> Gas(const std::string &source) {
        std::vector<uint32_t> words = kernel_test::Assemble(source, 0x08A40000).words;
        // Cuts the assembler's output down to the stub, dropping any padding after it.
        words.resize(2);
        return words;
    }
    // Runs the loaded caller and returns its three results in call order. All three stubs must
    // have been written by then, because main calls each of them whatever the test is about.
    std::vector<uint32_t> RunCallerValues() {
        StartRoot("main");
        EXPECT_TRUE(Run());
        std::vector<uint32_t> values;
        for (const auto &record : Records())
            values.push_back(record.value);
        return values;
    }
    // Gives the assembler source of a system stub. The encoded instruction holds the call's code
    // above its low six bits, so the shift recovers the operand that the assembler expects.
    std::string SyscallSource(const char *library, uint32_t nid) {
        char text[64];
        snprintf(text, sizeof(text), "jr $ra\nsyscall 0x%x\n", EncodeSyscallOp(library, nid) >> 6);
        return text;
    }

    SymbolTable symbols_;
    SymbolTable *savedSymbols_ = nullptr;
};

// Covers both orders: stub0 is imported before the module exports the same NID, stub1 after. Both
// must end up with the system call.
TEST_F(ModuleLinkingTest, TheSystemsOwnFunctionWinsOverAModulesExportAndTheStubCallsIt) {
    ASSERT_TRUE(Load(kCaller));
    ReportRecorder reports;
    Module *importer = MakeModule("importer");
    Module *exporter = MakeModule("exporter");
    ImportFunctionStub(*importer, FuncImport("TestLib", kNidAdd, Symbol("stub0")));
    exporter->ExportFunctions(FuncExport("TestLib", kNidAdd, Symbol("exported")));
    // A later import still prefers the system, although a module's export matches now.
    ImportFunctionStub(*importer, FuncImport("TestLib", kNidAdd, Symbol("stub1")));

    const std::vector<uint32_t> expected = Gas(SyscallSource("TestLib", kNidAdd));
    // Makes sure the assembler really produced code, so that the comparison can't succeed on two
    // empty stubs.
    ASSERT_NE(expected[0], 0u);
    EXPECT_EQ(Words(Symbol("stub0")), expected);
    EXPECT_EQ(Words(Symbol("stub1")), expected);
    EXPECT_TRUE(log_->Contains("Ignoring func export TestLib/a0000001, already implemented in HLE."));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Ignoring func export TestLib/a0000001, already implemented in HLE."});
    EXPECT_EQ(exporter->exportedFuncs.size(), 1u) << "the ignored export stays listed";
    EXPECT_EQ(importer->importedFuncs.size(), 2u);
    EXPECT_EQ(importer->linkedNames, std::set<std::string>{"TestLib"});
    EXPECT_STREQ(symbols_.LabelAt(Symbol("stub0")), "zz_testAddHundred");
    // Two instructions of four bytes.
    EXPECT_EQ(symbols_.FunctionSizeAt(Symbol("stub0")), 8);
    char importing[64];
    snprintf(importing, sizeof(importing), "Importing testAddHundred : %08x", Symbol("stub0"));
    EXPECT_TRUE(log_->Contains(importing)) << importing;

    // This test imports nothing for stub2, which still holds zeros; it gets the missing-function
    // stub so that main's third call returns.
    WriteMissingFunctionStub(Symbol("stub2"));
    // 1 + 0x100 and 2 + 0x100 from the system's function, then the error from the missing stub.
    EXPECT_EQ(RunCallerValues(), (std::vector<uint32_t>{0x101, 0x102, 0x8002013A}));
}

// An unresolved import is kept with its module. A later export searches the loaded modules for
// such imports and rewrites their stubs, so the load order of the two modules does not matter.
TEST_F(ModuleLinkingTest, AnImportFromAnUnknownLibraryWaitsForTheModuleThatExportsIt) {
    ASSERT_TRUE(Load(kCaller));
    ReportRecorder reports;
    Module *importer = MakeModule("importer");
    ImportFunctionStub(*importer, FuncImport("OtherLib", 0x1234, Symbol("stub0")));
    EXPECT_TRUE(log_->Contains("Function (OtherLib,00001234) unresolved, storing for later resolving"));
    EXPECT_EQ(Words(Symbol("stub0")), std::vector<uint32_t>(kMissingWords, kMissingWords + 2));
    // Waiting for another module is normal and is logged without a report, unlike a NID missing
    // from a library the system knows.
    EXPECT_TRUE(reports.texts().empty());
    EXPECT_STREQ(symbols_.LabelAt(Symbol("stub0")), "zz_[UNK: 0x00001234]");

    Module *exporter = MakeModule("exporter");
    exporter->ExportFunctions(FuncExport("OtherLib", 0x1234, Symbol("exported")));
    EXPECT_TRUE(log_->Contains("Resolving function OtherLib/00001234"));
    EXPECT_EQ(exporter->linkedNames, std::set<std::string>{"OtherLib"});
    char jump[64];
    snprintf(jump, sizeof(jump), "j 0x%x\nnop\n", Symbol("exported"));
    const std::vector<uint32_t> expected = Gas(jump);
    EXPECT_EQ(Words(Symbol("stub0")), expected);
    // The same word built by hand: the jump opcode with the target divided by four. A target of
    // 0x08804000 would give 0x0A201000. The zero after it is the nop in the delay slot.
    EXPECT_EQ(Words(Symbol("stub0")), (std::vector<uint32_t>{0x08000000 | Symbol("exported") >> 2, 0}));

    // A module that imports once the export exists is bound to it at once.
    Module *late = MakeModule("late");
    ImportFunctionStub(*late, FuncImport("OtherLib", 0x1234, Symbol("stub1")));
    EXPECT_EQ(Words(Symbol("stub1")), Gas(jump));
    // Its own export satisfies a module's own import too.
    late->ExportFunctions(FuncExport("LateLib", 0x77, Symbol("exported")));
    ImportFunctionStub(*late, FuncImport("LateLib", 0x77, Symbol("stub2")));

    // The stub is a plain jump, so $ra still holds main's return address and "exported" returns
    // straight there: 1, 2 and 3 each plus 0x55.
    EXPECT_EQ(RunCallerValues(), (std::vector<uint32_t>{0x56, 0x57, 0x58}));
}

// The library is known but the NID is not, so the linker writes the missing-function stub at once
// and reports it, instead of logging that it waits for an exporter.
TEST_F(ModuleLinkingTest, ANidTheSystemsModuleLacksGetsTheMissingFunctionStubAndAReport) {
    ASSERT_TRUE(Load(kCaller));
    ReportRecorder reports;
    Module *importer = MakeModule("importer");
    ImportFunctionStub(*importer, FuncImport("sceCtrl", 0xDEAD, Symbol("stub0")));
    ImportFunctionStub(*importer, FuncImport("sceCtrl", 0x3A622550, Symbol("stub1")));
    ImportFunctionStub(*importer, FuncImport("sceCtrl", 0xDEAD, Symbol("stub2")));

    EXPECT_EQ(Words(Symbol("stub0")), (std::vector<uint32_t>{0x03E00008, 0x03FFFFCC}));
    EXPECT_EQ(Words(Symbol("stub1")), Gas(SyscallSource("sceCtrl", 0x3A622550)));
    // The report is not limited to the first occurrence: stub0 and stub2 ask for the same NID, and
    // both are reported.
    EXPECT_EQ(log_->Count("Unknown syscall in known module: sceCtrl 0x0000dead"), 2);
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"Unknown syscall in known module: sceCtrl 0x0000dead",
                                                         "Unknown syscall in known module: sceCtrl 0x0000dead"}));
    EXPECT_FALSE(log_->Contains("unresolved, storing for later resolving"));
    EXPECT_EQ(importer->importedFuncs.size(), 3u) << "kept for a later export";
    // stub1 has a NID that the system does have, so it works between two failing neighbours: 2 +
    // 0x100 = 0x102.
    EXPECT_EQ(RunCallerValues(), (std::vector<uint32_t>{0x8002013A, 0x102, 0x8002013A}));
}

TEST_F(ModuleLinkingTest, UnloadingAnExporterTurnsTheStubsOfEveryImporterBack) {
    ASSERT_TRUE(Load(kCaller));
    Module *exporter = MakeModule("exporter");
    Module *first = MakeModule("first");
    Module *second = MakeModule("second");
    ImportFunctionStub(*first, FuncImport("SharedLib", 0x42, Symbol("stub0")));
    ImportFunctionStub(*second, FuncImport("SharedLib", 0x42, Symbol("stub1")));
    // A NID of the same library that nobody exports stays missing throughout.
    ImportFunctionStub(*second, FuncImport("SharedLib", 0x43, Symbol("stub2")));
    // One export binds the waiting stubs of both modules, hence two log lines for the same NID.
    exporter->ExportFunctions(FuncExport("SharedLib", 0x42, Symbol("exported")));
    EXPECT_EQ(log_->Count("Resolving function SharedLib/00000042"), 2);
    EXPECT_EQ(Words(Symbol("stub0"))[0], 0x08000000 | Symbol("exported") >> 2);
    EXPECT_EQ(Words(Symbol("stub1"))[0], 0x08000000 | Symbol("exported") >> 2);

    const SceUID uid = exporter->GetUID();
    // Releasing does the unlinking: it takes the module out of the loaded set and puts the
    // missing-function stub back wherever this export was bound. It must run before Destroy, while
    // the module's export list still exists.
    exporter->ReleaseMemory();
    EXPECT_EQ(LoadedModuleSet.count(uid), 0u);
    EXPECT_EQ(log_->Count("Unresolving function SharedLib/00000042"), 2);
    EXPECT_EQ(kernelObjects.Destroy<Module>(uid), 0u);
    const std::vector<uint32_t> missing(kMissingWords, kMissingWords + 2);
    EXPECT_EQ(Words(Symbol("stub0")), missing);
    EXPECT_EQ(Words(Symbol("stub1")), missing);
    EXPECT_EQ(Words(Symbol("stub2")), missing);
    // After the exporter is gone the importers can still make their calls; they get the error
    // value instead of jumping into unloaded code.
    EXPECT_EQ(RunCallerValues(), (std::vector<uint32_t>{0x8002013A, 0x8002013A, 0x8002013A}));
}

// A faked module stands for one whose code the system replaces, so the linker drops its exports
// without listing them and stub0 goes on waiting. Its imports are handled as for any other module.
TEST_F(ModuleLinkingTest, AFakedModuleExportsNothingButItsImportsAreBound) {
    ASSERT_TRUE(Load(kCaller));
    Module *importer = MakeModule("importer");
    ImportFunctionStub(*importer, FuncImport("FakeLib", 0x99, Symbol("stub0")));
    Module *fake = MakeModule("sceFake_library", true);
    fake->ExportFunctions(FuncExport("FakeLib", 0x99, Symbol("exported")));
    fake->ExportVariables(VarExport("FakeLib", 0x98, 0x08900000));
    EXPECT_TRUE(fake->exportedFuncs.empty());
    EXPECT_TRUE(fake->exportedVars.empty());
    EXPECT_TRUE(fake->linkedNames.empty());
    EXPECT_EQ(Words(Symbol("stub0")), std::vector<uint32_t>(kMissingWords, kMissingWords + 2));

    ImportFunctionStub(*fake, FuncImport("TestLib", kNidAdd, Symbol("stub1")));
    ImportFunctionStub(*fake, FuncImport("OwnLib", 0x5, Symbol("stub2")));
    // A real module loaded later binds the import of the faked one, just as it would for an
    // ordinary importer.
    MakeModule("owner")->ExportFunctions(FuncExport("OwnLib", 0x5, Symbol("exported")));
    EXPECT_EQ(fake->importedFuncs.size(), 2u);
    EXPECT_EQ(fake->linkedNames, (std::set<std::string>{"OwnLib", "TestLib"}));
    // stub0 stays missing, stub1 reaches the system (2 + 0x100), and stub2 reaches the real
    // exporter (3 + 0x55).
    EXPECT_EQ(RunCallerValues(), (std::vector<uint32_t>{0x8002013A, 0x102, 0x58}));
}

TEST_F(ModuleLinkingTest, AStubOutsideGuestMemoryIsReportedAndNotKept) {
    ReportRecorder reports;
    Module *importer = MakeModule("importer");
    // The last word of RAM is a valid address, but the stub's second word is not.
    const uint32_t stubs[] = {0, 0x09FFFFFC, 0x0A000000};
    for (uint32_t stub : stubs)
        ImportFunctionStub(*importer, FuncImport("TestLib", kNidAdd, stub));
    EXPECT_TRUE(importer->importedFuncs.empty());
    EXPECT_TRUE(importer->linkedNames.empty());
    EXPECT_EQ(log_->Count("Invalid address for syscall stub TestLib a0000001"), 3);
    EXPECT_EQ(reports.texts().size(), 3u);
    // Nothing was written to the first word either, although that word alone would have been in
    // range.
    EXPECT_EQ(ReadGuestU32(0x09FFFFFC), 0u);
}

TEST_F(ModuleLinkingTest, LibraryNamesMatchOnTheirFirst31Characters) {
    ASSERT_TRUE(Load(kCaller));
    Module *importer = MakeModule("importer");
    FunctionImportRecord import = FuncImport("", 0x31, Symbol("stub0"));
    // Overwrites the empty name with a field full of letters, so the linker has to stop at its own
    // limit rather than at a zero byte.
    memset(import.moduleName, 'N', sizeof(import.moduleName));  // no terminator at all
    ImportFunctionStub(*importer, import);
    const std::string name(31, 'N');
    EXPECT_EQ(importer->linkedNames, std::set<std::string>{name});
    // The exporter's name differs from the import's in the 32nd character, which the comparison
    // leaves out, so the two still link.
    MakeModule("exporter")->ExportFunctions(FuncExport((name + "X").c_str(), 0x31, Symbol("exported")));
    EXPECT_EQ(Words(Symbol("stub0"))[0], 0x08000000 | Symbol("exported") >> 2);
}

// Variable relocations. The pairing of HI16 with LO16 lives for the whole process, so each test
// first closes whatever group an earlier test left with one of its own on a scratch word.
class VariableRelocationTest : public ModuleLinkingTest {
protected:
    static constexpr uint32_t kScratch = 0x08A80000;
    void SetUp() override {
        ModuleLinkingTest::SetUp();
        // A lui and an addiu with zero immediates, the instruction pair that a HI16 and a LO16
        // relocation patch.
        WriteGuestU32(0x3C040000, kScratch);
        WriteGuestU32(0x24840000, kScratch + 4);
        // Static, so that the value moves on from test to test: a HI16 still open from an earlier
        // test can't have the same target address and be taken for part of this group.
        static uint32_t unique = 0x09000000;
        unique += 0x10000;
        WriteVariableRelocation(unique, kScratch, 5, false);
        WriteVariableRelocation(unique, kScratch + 4, 6, false);
        // Closing a group left open may itself log a warning, which would upset the tests that
        // look for HI16 messages.
        log_->Clear();
    }
    // The assembler's three words for the source at the (16-byte aligned) address.
    static std::vector<uint32_t> GasAt(const std::string &source, uint32_t address) {
        std::vector<uint32_t> words = kernel_test::Assemble(source, address).words;
        words.resize(3);
        return words;
    }
};

// For several target addresses, relocates a lui, an addiu and a lw and compares them with what the
// assembler produces for the same symbol. Releasing the exporter must then subtract exactly what
// was added.
TEST_F(VariableRelocationTest, HiAndLoHalvesMatchTheAssemblersAndAnUnloadRestoresTheWords) {
    constexpr uint32_t kCode = 0x08A00000;
    // Bit 15 of the low half set or not, and a low half of zero.
    const uint32_t addresses[] = {0x08818000, 0x08817FFC, 0x0880FFF0, 0x08900000, 0x089FFFFF};
    const std::string zero = "lui $4, 0\naddiu $4, $4, 0\nlw $5, 0($4)\n";
    const std::vector<uint32_t> unrelocated = GasAt(zero, kCode);
    ASSERT_EQ(unrelocated[0], 0x3C040000u);
    for (uint32_t address : addresses) {
        SCOPED_TRACE(address);
        char source[160];
        snprintf(source, sizeof(source), "sym = 0x%08x\nlui $4, %%hi(sym)\naddiu $4, $4, %%lo(sym)\nlw $5, %%lo(sym)($4)\n",
                 address);
        const std::vector<uint32_t> expected = GasAt(source, kCode);
        ASSERT_NE(expected[0], 0x3C040000u);
        // Every round starts from zero immediates, since relocation adds to what the word already
        // holds.
        for (uint32_t i = 0; i < 3; i++)
            WriteGuestU32(unrelocated[i], kCode + 4 * i);

        // The export exists before the imports, so each ImportVariable call below relocates its
        // word immediately.
        Module *exporter = MakeModule("exporter");
        exporter->ExportVariables(VarExport("DataLib", 0x500, address));
        Module *importer = MakeModule("importer");
        // The order matters: the HI16 comes first and is completed by the LO16 that follows. The
        // second LO16 belongs to the lw, which reuses the same high half.
        const VariableImportRecord imports[] = {VarImport("DataLib", 0x500, kCode, 5),
                                                VarImport("DataLib", 0x500, kCode + 4, 6),
                                                VarImport("DataLib", 0x500, kCode + 8, 6)};
        for (const VariableImportRecord &import : imports) {
            // ImportVariable takes just the record and no module, so the caller has to enter it in
            // the importer's lists. Without these two lines, releasing the exporter would not find
            // the words to restore.
            importer->importedVars.push_back(import);
            importer->linkedNames.insert("DataLib");
            ImportVariable(import);
        }
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(ReadGuestU32(kCode + 4 * i), expected[i]) << i;

        exporter->ReleaseMemory();
        EXPECT_EQ(log_->Count("Unresolving var DataLib/00000500"), 3);
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(ReadGuestU32(kCode + 4 * i), unrelocated[i]) << i;
        kernelObjects.Destroy<Module>(exporter->GetUID());
        importer->ReleaseMemory();
        kernelObjects.Destroy<Module>(importer->GetUID());
        // Cleared so that the count of three above holds for each round on its own.
        log_->Clear();
    }
    EXPECT_FALSE(log_->Contains("HI16"));
}

TEST_F(VariableRelocationTest, TheWordsOfTheWrittenExample) {
    constexpr uint32_t kHi = 0x08A00100;
    constexpr uint32_t kLo = 0x08A00104;
    WriteGuestU32(0x3C040000, kHi);
    WriteGuestU32(0x24840000, kLo);
    // The HI16 can't be computed yet: whether it takes a carry depends on the immediate that its
    // LO16 word already holds.
    WriteVariableRelocation(0x08818000, kHi, 5, false);
    EXPECT_EQ(ReadGuestU32(kHi), 0x3C040000u) << "a HI16 waits for its LO16";
    WriteVariableRelocation(0x08818000, kLo, 6, false);
    // 0x08818000 + 0x8000 = 0x08820000, so the high half is 0x0882. At run time 0x08820000 -
    // 0x8000 gives the address back.
    EXPECT_EQ(ReadGuestU32(kHi), 0x3C040882u);
    EXPECT_EQ(ReadGuestU32(kLo), 0x24848000u);
    // The last argument reverses the relocation. It follows the same pairing, so the HI16 again
    // goes first and changes together with its LO16.
    WriteVariableRelocation(0x08818000, kHi, 5, true);
    WriteVariableRelocation(0x08818000, kLo, 6, true);
    EXPECT_EQ(ReadGuestU32(kHi), 0x3C040000u);
    EXPECT_EQ(ReadGuestU32(kLo), 0x24840000u);

    // A 32-bit word.
    constexpr uint32_t kWord = 0x08A00200;
    // The word's old content is an offset that is kept: 0x10 + 0x08900000 = 0x08900010, and the
    // reversal subtracts the same address again.
    WriteGuestU32(0x00000010, kWord);
    WriteVariableRelocation(0x08900000, kWord, 2, false);
    EXPECT_EQ(ReadGuestU32(kWord), 0x08900010u);
    WriteVariableRelocation(0x08900000, kWord, 2, true);
    EXPECT_EQ(ReadGuestU32(kWord), 0x00000010u);
    EXPECT_FALSE(log_->Contains("HI16"));
}

// Against 0x08807FFC a low half of 0 keeps the high half 0x0880 and a low half of 4 carries it
// to 0x0881. A HI16 takes the carry of the first LO16 after it only and the next HI16 starts
// anew: the words ld gives for the same code linked against that address.
TEST_F(VariableRelocationTest, AHiTakesTheCarryOfTheFirstLoAfterItAndTheNextHiStartsAnew) {
    constexpr uint32_t kExport = 0x08807FFC;
    constexpr uint32_t kHiA = 0x08A00100;
    constexpr uint32_t kLoA = 0x08A00104;
    constexpr uint32_t kLoA2 = 0x08A00108;
    constexpr uint32_t kHiB = 0x08A0010C;
    constexpr uint32_t kLoB = 0x08A00110;
    WriteGuestU32(0x3C050000, kHiA);
    WriteGuestU32(0x24A50000, kLoA);
    WriteGuestU32(0x8CA60004, kLoA2);  // lw $6, 4($5): another use of the same high half
    WriteGuestU32(0x3C070000, kHiB);
    WriteGuestU32(0x8CE80004, kLoB);  // lw $8, 4($7)
    WriteVariableRelocation(kExport, kHiA, 5, false);
    WriteVariableRelocation(kExport, kLoA, 6, false);
    EXPECT_EQ(ReadGuestU32(kHiA), 0x3C050880u);
    // 0x7FFC + 0 leaves bit 15 clear, so no carry is needed and the high half stays 0x0880.
    EXPECT_EQ(ReadGuestU32(kLoA), 0x24A57FFCu);
    WriteVariableRelocation(kExport, kLoA2, 6, false);
    EXPECT_EQ(ReadGuestU32(kHiA), 0x3C050880u) << "a second LO16 patches only itself";
    // 0x7FFC + 4 = 0x8000, which would call for a high half of 0x0881, but kHiA was settled by its
    // first LO16.
    EXPECT_EQ(ReadGuestU32(kLoA2), 0x8CA68000u);
    WriteVariableRelocation(kExport, kHiB, 5, false);
    WriteVariableRelocation(kExport, kLoB, 6, false);
    // The new HI16 is paired with an instruction whose offset is 4. The full address is
    // 0x08808000, and its carry gives 0x0881.
    EXPECT_EQ(ReadGuestU32(kHiB), 0x3C070881u);
    EXPECT_EQ(ReadGuestU32(kLoB), 0x8CE88000u);
    EXPECT_EQ(ReadGuestU32(kHiA), 0x3C050880u) << "an earlier group keeps its own carry";
    EXPECT_FALSE(log_->Contains("HI16"));
}

// Two HI16 in a row for different addresses, then a LO16 for a third. Neither high half finds a
// matching low half, so both lui words stay as they were.
TEST_F(VariableRelocationTest, MismatchedAndUnpairedHalvesAreReportedAndOnlyTheLowHalfIsPatched) {
    ReportRecorder reports;
    constexpr uint32_t kHiA = 0x08A00100;
    constexpr uint32_t kHiB = 0x08A00104;
    constexpr uint32_t kLo = 0x08A00108;
    WriteGuestU32(0x3C040000, kHiA);
    WriteGuestU32(0x3C050000, kHiB);
    WriteGuestU32(0x24840010, kLo);
    WriteVariableRelocation(0x08810000, kHiA, 5, false);
    // A HI16 for another address while one is open triggers the report, which names both places.
    // The new one then takes over as the open half.
    WriteVariableRelocation(0x08820000, kHiB, 5, false);
    EXPECT_TRUE(log_->Contains("Unsafe unpaired HI16 variable relocation @ 08a00100 / 08a00104"));
    WriteVariableRelocation(0x08830004, kLo, 6, false);
    EXPECT_TRUE(log_->Contains("HI16 and LO16 imports do not match at 08a00108 for 08820000 (should be 08830004)"));
    EXPECT_EQ(ReadGuestU32(kHiA), 0x3C040000u);
    EXPECT_EQ(ReadGuestU32(kHiB), 0x3C050000u);
    // The LO16 is still applied by itself: 0x0010 + 0x0004 = 0x0014.
    EXPECT_EQ(ReadGuestU32(kLo), 0x24840014u);
    EXPECT_EQ(reports.texts(),
              (std::vector<std::string>{"Unsafe unpaired HI16 variable relocation @ 08a00100 / 08a00104",
                                        "HI16 and LO16 imports do not match at 08a00108 for 08820000 (should be 08830004)"}));
}

TEST_F(VariableRelocationTest, TypesWithoutRelocationLeaveTheWordAndAreReported) {
    ReportRecorder reports;
    constexpr uint32_t kWord = 0x08A00200;
    WriteGuestU32(0x12345678, kWord);
    WriteVariableRelocation(0x08900000, kWord, 0, false);
    WriteVariableRelocation(0x08900000, kWord, 4, false);
    EXPECT_EQ(ReadGuestU32(kWord), 0x12345678u);
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"Var relocation type NONE - 08900000 => 08a00200",
                                                         "Unsupported var relocation type 4 - 08900000 => 08a00200"}));
    // A word that runs past the end of RAM is not touched at all.
    WriteVariableRelocation(0x08900000, 0x09FFFFFE, 2, false);
    // Read as a halfword because just two bytes at this address lie in RAM.
    EXPECT_EQ(ReadGuestU16(0x09FFFFFE), 0u);
    EXPECT_EQ(reports.texts().size(), 3u);
}

// Follows variable imports from the check through waiting and relocation to release. A zero NID
// and a bad address are reported when the import is made, while a good import without an exporter
// is logged and waits.
TEST_F(VariableRelocationTest, ImportsAreCheckedThenRelocatedNowOrWhenTheExportComes) {
    ReportRecorder reports;
    Module *importer = MakeModule("importer");
    constexpr uint32_t kWord = 0x08A00300;
    WriteGuestU32(0x00000010, kWord);
    const VariableImportRecord zeroNid = VarImport("VarLib", 0, kWord, 2);
    const VariableImportRecord outside = VarImport("VarLib", 0x7, 0x09FFFFFE, 2);
    const VariableImportRecord good = VarImport("VarLib", 0x7, kWord, 2);
    for (const VariableImportRecord &import : {zeroNid, outside, good}) {
        // The test lists the two refused records too, so the export below also comes across the
        // one with the bad address.
        importer->importedVars.push_back(import);
        importer->linkedNames.insert("VarLib");
        ImportVariable(import);
    }
    EXPECT_TRUE(log_->Contains("Var import with nid = 0, type = 2"));
    EXPECT_TRUE(log_->Contains("Invalid address for var import nid = 00000007, type = 2, addr = 09fffffe"));
    EXPECT_TRUE(log_->Contains("Variable (VarLib,00000007) unresolved, storing for later resolving"));
    EXPECT_EQ(reports.texts().size(), 2u);
    EXPECT_EQ(ReadGuestU32(kWord), 0x10u);

    Module *exporter = MakeModule("exporter");
    exporter->ExportVariables(VarExport("VarLib", 0x7, 0x08900000));
    EXPECT_EQ(ReadGuestU32(kWord), 0x08900010u);
    // Two listed records carry NID 7, so both are tried. The record with NID 0 does not match this
    // export.
    EXPECT_EQ(log_->Count("Resolving var VarLib/00000007"), 2) << "the bad address is refused when it is written";
    EXPECT_EQ(ReadGuestU16(0x09FFFFFE), 0u);

    // A module loaded afterwards finds the export at once.
    Module *late = MakeModule("late");
    constexpr uint32_t kLate = 0x08A00304;
    WriteGuestU32(0x00000020, kLate);
    const VariableImportRecord lateImport = VarImport("VarLib", 0x7, kLate, 2);
    late->importedVars.push_back(lateImport);
    late->linkedNames.insert("VarLib");
    ImportVariable(lateImport);
    EXPECT_EQ(ReadGuestU32(kLate), 0x08900020u);

    // Releasing undoes both words, the one bound when the export came and the one bound on import,
    // and leaves their original offsets 0x10 and 0x20.
    exporter->ReleaseMemory();
    EXPECT_EQ(ReadGuestU32(kWord), 0x10u);
    EXPECT_EQ(ReadGuestU32(kLate), 0x20u);
}

// In a fresh process no HI16 has come yet.
int LoWithoutAnyHiProbe() {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    constexpr uint32_t kLo = 0x08A00108;
    WriteGuestU32(0x24840010, kLo);
    WriteVariableRelocation(0x08830004, kLo, 6, false);
    if (!log.Contains("LO16 without any HI16 variable import at 08a00108 for 08830004"))
        return 1;
    // With no high half to pair with, the low half is still added: 0x0010 + 0x0004 = 0x0014.
    return ReadGuestU32(kLo) == 0x24840014 ? 0 : 2;
}

// Built on ModuleLinkingTest and not on VariableRelocationTest, whose SetUp relocates a HI16 of
// its own and would spoil the condition under test.
TEST_F(ModuleLinkingTest, ALoWithoutAnyHiPatchesOnlyItself) {
    // In this style the child starts the test program afresh instead of continuing from a fork, so
    // HI16 state left by earlier tests in this process is not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once with the probe's result, without running static destructors or
    // exit handlers.
    EXPECT_EXIT(std::_Exit(LoWithoutAnyHiProbe()), testing::ExitedWithCode(0), "");
}

}  // namespace
