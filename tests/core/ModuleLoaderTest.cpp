// Loading module images built at test time by the cross tools: the record, the memory block,
// the symbols, the import and export walks with their anomalies, linking to system rows, to
// another module and to missing stubs (run as MIPS code), and tables that lie.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/sceKernelModule.h"
#include "GuestModuleBuilder.h"
#include "KernelTestSupport.h"

namespace {

using guest_test::BuildGuestModule;
using guest_test::GuestModuleImage;
using guest_test::GuestModuleRecipe;
using hle_test::ReportRecorder;
using kernel_test::Records;

// The assembly in OddImportEntriesAreReportedAndTheWalkGoesOn writes this value out as odd_nids,
// so the two have to change together.
constexpr uint32_t kNidAdd = 0xA0000001;
// Works on the emulated registers, as a system call handler does: the first argument is in r[4]
// ($a0) and the result goes to r[2] ($v0). testAddHundred(1) therefore comes back as 0x101, the
// first value the run test expects.
void WrapAddHundred() {
    CurrentCpuState->r[2] = CurrentCpuState->r[4] + 0x100;
}
const HLETableEntry kTestLibRows[] = {
    {kNidAdd, WrapAddHundred, "testAddHundred", 'x', "x", 0, 0},
};
// Makes "sceCtrl" a registered library that has no row for 0x0BADC0DE. The caller's import of that
// NID is then a missing function in a known library, which is reported, while "OtherLib" has no
// table at all and is merely put aside for later.
const HLETableEntry kCtrlRows[] = {
    {0x3A622550, WrapAddHundred, "sceCtrlPeekBufferPositive", 'x', "x", 0, 0},
};

constexpr uint32_t kNidPeerAdd = 0x50000001;
constexpr uint32_t kNidPeerVar = 0x50000002;
constexpr uint32_t kNidSdkVersion = 0x11B97506;
// What an unresolved function stub holds: "jr $ra" with a syscall in its delay slot. 0x03FFFFCC
// ends in the syscall function bits 0x0C, and shifted right by 6 it gives the code 0xFFFFF.
constexpr uint32_t kMissingStub[2] = {0x03E00008, 0x03FFFFCC};

// memcpy allows any byte offset, aligned or not. There is no bounds check, so at + 4 must lie
// within the vector, and the bytes are taken in host order, which matches the little-endian images
// on a little-endian host.
uint32_t Word(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}
void Put(std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    memcpy(bytes.data() + at, &v, 4);
}
// The attribute lets the compiler check the arguments against the format string. It stands on a
// separate declaration because GCC does not accept it in this position on a definition.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 1023 characters without notice. The longest text built here, the four-line
// linking report, stays well below that; a longer expectation would need a bigger buffer.
std::string Format(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// A module whose start function calls a system row, a function of another module and two that
// nothing provides, recording each result, then reports done.
GuestModuleRecipe CallerRecipe() {
    GuestModuleRecipe recipe;
    recipe.name = "LoaderCaller";
    // Stored low byte first in the module's record, so the tests find 0x03 in version[0] and 0x02
    // in version[1].
    recipe.version = 0x0203;
    // counter gives the module an initialised word and zeroed gives it 64 bytes of bss, which the
    // size checks look for. The loop after done() keeps the start function from returning once the
    // results are in.
    recipe.cSource = R"(
extern int record(int);
extern void done(void);
extern int testAddHundred(int);
extern int peerAdd(int);
extern int ctrlMissing(int);
extern int otherMissing(int);
int counter = 5;
int zeroed[16];
int module_start(int argc, void *argp) {
    (void)argc; (void)argp;
    record(testAddHundred(1));
    record(peerAdd(2));
    record(ctrlMissing(3));
    record(otherMissing(4));
    done();
    for (;;) {}
    return 0;
}
int module_stop(int argc, void *argp) { (void)argp; return argc + counter + zeroed[3]; }
)";
    // One library for each way an import can end: system rows (KernelTest and TestLib), another
    // module's export (PeerLib), a known library without the NID (sceCtrl) and a library nobody
    // registered (OtherLib). KernelTest brings two functions and the others one, which makes the
    // six imports the tests count.
    recipe.imports = {
        {"KernelTest", {{"record", kernel_test::kNidRecord}, {"done", kernel_test::kNidDone}}, {}},
        {"TestLib", {{"testAddHundred", kNidAdd}}, {}},
        {"PeerLib", {{"peerAdd", kNidPeerAdd}}, {}},
        {"sceCtrl", {{"ctrlMissing", 0x0BADC0DE}}, {}},
        {"OtherLib", {{"otherMissing", 0x12345678}}, {}},
    };
    recipe.stopSymbol = "module_stop";
    recipe.startThreadParams = true;
    recipe.startPriority = 0x18;
    recipe.startStackSize = 0x2000;
    recipe.startAttributes = 0x80004000;
    return recipe;
}

// The module that exports what the caller imports from "PeerLib": a function and a variable.
GuestModuleRecipe PeerRecipe() {
    GuestModuleRecipe recipe;
    recipe.name = "LoaderPeer";
    // peerAddImpl adds 0x55, a different amount from the system row's 0x100, so a recorded result
    // shows which of the two was reached: peerAdd(2) gives 0x57.
    recipe.cSource = R"(
int peer_value = 0x77;
int peerAddImpl(int x) { return x + 0x55; }
int module_start(int argc, void *argp) { (void)argc; (void)argp; return 0; }
)";
    // The function is exported by NID under a library name, and its own symbol is peerAddImpl, not
    // the importer's peerAdd. Linking can thus succeed only through the library and NID pair.
    recipe.exports = {{"PeerLib", {{"peerAddImpl", kNidPeerAdd}}, {{"peer_value", kNidPeerVar}}}};
    return recipe;
}

// Fixture for loading images into guest memory. It registers the system rows the recipes import,
// puts a symbol table of its own in place of the current one, and empties the global set of loaded
// modules on both sides of a test, so that no test sees another's modules.
class ModuleLoaderTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        RegisterModuleTable("TestLib", 1, kTestLibRows);
        RegisterModuleTable("sceCtrl", 1, kCtrlRows);
        // The pointer is global and symbols_ dies with the fixture, so the old table is kept here
        // and put back in TearDown; otherwise the global would be left pointing into a destroyed
        // object.
        savedSymbols_ = CurrentSymbolTable;
        CurrentSymbolTable = &symbols_;
        LoadedModuleSet.clear();
    }
    void TearDown() override {
        LoadedModuleSet.clear();
        CurrentSymbolTable = savedSymbols_;
        kernel_test::KernelTest::TearDown();
    }

    // A failed build is recorded but does not stop the test, since a fatal assertion cannot be
    // used in a function that returns a value. Callers have to check image.ok() with an ASSERT
    // before they use the symbols or bytes.
    static GuestModuleImage Build(const GuestModuleRecipe &recipe) {
        std::string log;
        GuestModuleImage image = BuildGuestModule(recipe, &log);
        if (!image.ok())
            ADD_FAILURE() << "building the module failed (binutils/gcc-mipsel-linux-gnu):\n" << log;
        return image;
    }

    Module *LoadBytes(const std::vector<uint8_t> &bytes, uint32_t loadAddress = 0, bool fromTop = false) {
        // The three outputs start from values no load is expected to give, so a test can tell an
        // output the loader wrote from one it left alone: "unchanged" in errorText_ shows that the
        // loader set no text.
        error_ = 0xDEADBEEF;
        magic_ = 0xDEADBEEF;
        errorText_ = "unchanged";
        return __KernelLoadModuleImage(bytes.data(), bytes.size(), loadAddress, fromTop, &errorText_, &magic_,
                                       error_);
    }
    // Memory goes back before the object is destroyed, and the module pointer is dead afterwards.
    // Tests that compare the free byte count, or load again at the same address, depend on both
    // steps.
    void Unload(Module *module) {
        const SceUID uid = module->GetUID();
        module->ReleaseMemory();
        kernelObjects.Destroy<Module>(uid);
    }
    // Links at address 0 become guest addresses by the module's load address.
    static uint32_t At(const Module *module, const GuestModuleImage &image, const std::string &symbol) {
        // Valid for relocatable images only. An executable's symbols are already guest addresses,
        // so the tests on executables use image.Symbol() directly; adding the block address there
        // would count the base twice.
        return module->memoryBlockAddr + image.Symbol(symbol);
    }
    static std::vector<uint32_t> Words(uint32_t address) {
        return {ReadGuestU32(address), ReadGuestU32(address + 4)};
    }
    // Gives the expected encoding of a two-instruction stub, in the same form as Words(). The
    // resize drops whatever the assembler adds after the pair, and a single instruction would be
    // filled up with 0, which is a nop.
    static std::vector<uint32_t> Gas(const std::string &source) {
        std::vector<uint32_t> words = kernel_test::Assemble(source, 0x08A40000).words;
        words.resize(2);
        return words;
    }
    static std::string SyscallSource(const char *library, uint32_t nid) {
        // EncodeSyscallOp yields the whole instruction word, while the assembler wants just the
        // code field, so the low six function bits are shifted away and the assembler puts them
        // back.
        return Format("jr $ra\nsyscall 0x%x\n", EncodeSyscallOp(library, nid) >> 6);
    }
    // Runs the module's entry as the root thread until it reports done.
    std::vector<uint32_t> RunEntry(const Module *module) {
        // The root thread is started without an entry argument, so the pc has to hold the module's
        // entry before the call.
        CurrentCpuState->pc = module->nm.entryAddress;
        EXPECT_GT(__KernelStartRootThread(0, 0, nullptr, 32, 0x4000, 0), 0);
        __KernelActivateIdleThreads(0);
        EXPECT_TRUE(Run());
        std::vector<uint32_t> values;
        // Values keep the order in which the guest code reported them, so the caller can compare
        // them with the sequence of record() calls in the source.
        for (const auto &record : Records())
            values.push_back(record.value);
        return values;
    }

    // GoogleTest creates a new fixture object for each test, so labels and module ranges start out
    // empty every time.
    SymbolTable symbols_;
    SymbolTable *savedSymbols_ = nullptr;
    uint32_t error_ = 0;
    uint32_t magic_ = 0;
    std::string errorText_;
};

TEST_F(ModuleLoaderTest, ARelocatableModuleGetsItsRecordBlockAndSymbols) {
    const GuestModuleImage image = Build(CallerRecipe());
    ASSERT_TRUE(image.ok());
    Module *module = LoadBytes(image.bytes);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(error_, 0u);
    // The first four bytes of the file, 7F 'E' 'L' 'F', read as a little-endian word.
    EXPECT_EQ(magic_, 0x464C457Fu);
    EXPECT_EQ(errorText_, "unchanged");
    EXPECT_EQ(LoadedModuleSet.count(module->GetUID()), 1u);

    const uint32_t base = module->memoryBlockAddr;
    const GuestModuleRecord &nm = module->nm;
    EXPECT_GE(base, kUserPartitionStart);
    // The allocator and the module's record have to agree on the size, since the block is given
    // back from what the module knows about it.
    EXPECT_EQ(UserPartitionAllocator.BlockSizeAt(base), module->memoryBlockSize);
    EXPECT_EQ(module->Name(), "LoaderCaller");
    EXPECT_EQ(nm.version[0], 0x03);
    EXPECT_EQ(nm.version[1], 0x02);
    EXPECT_EQ(nm.gpValue, At(module, image, "_gp"));
    EXPECT_EQ(nm.entryAddress, At(module, image, "module_start"));
    EXPECT_EQ(nm.moduleStartFunc, At(module, image, "module_start"));
    EXPECT_EQ(nm.moduleStopFunc, At(module, image, "module_stop"));
    EXPECT_EQ(nm.startThreadPriority, 0x18u);
    EXPECT_EQ(nm.startThreadStackSize, 0x2000u);
    EXPECT_EQ(nm.startThreadAttr, 0x80004000u);
    EXPECT_EQ(nm.status, 0u);
    EXPECT_FALSE(module->isFake);

    // The segments and sizes against what readelf says of the same file.
    test_support::TempDir dir;
    // The file is written out so that readelf can measure it independently; the loader is then not
    // checked against its own arithmetic or the builder's.
    const std::string path = dir.Write("caller.prx", std::string(image.bytes.begin(), image.bytes.end()));
    int status = -1;
    const std::string segments = test_support::RunShell("mipsel-linux-gnu-readelf -l -W " + path + " | grep LOAD", &status);
    unsigned vaddr[2] = {}, memsz[2] = {};
    // Position of the line break between the two LOAD lines. The second sscanf starts on it, and
    // the leading blank in the format skips the break and the indentation. Of the columns, the
    // format keeps VirtAddr and MemSiz and passes over the offset, the physical address and the
    // file size.
    const size_t second = segments.find('\n');
    ASSERT_NE(second, std::string::npos) << segments;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(sscanf(segments.c_str() + (i == 0 ? 0 : second), " LOAD %*x %x %*x %*x %x", &vaddr[i], &memsz[i]), 2)
            << segments;
    EXPECT_EQ(nm.segmentCount, 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nm.segmentSize[i], memsz[i]) << i;
        EXPECT_EQ(nm.segmentAddr[i], base + vaddr[i]) << i;
    }
    // A slot past the last loaded segment stays 0, so segmentCount and the address array tell the
    // same story.
    EXPECT_EQ(nm.segmentAddr[2], 0u);
    EXPECT_EQ(nm.bssSize, 64u) << "zeroed[16]";
    EXPECT_GE(nm.dataSize, 4u) << "counter";
    // The blanks around .text in the pattern keep out longer names that end alike, such as
    // .rel.text and .sceStub.text. Parsing starts after the name because the bracketed section
    // number in front of it would upset the format.
    const std::string text = test_support::RunShell("mipsel-linux-gnu-readelf -S -W " + path + " | grep ' .text '", &status);
    unsigned textAddr = 0, textSize = 0;
    ASSERT_EQ(sscanf(text.c_str() + text.find(".text") + 5, " PROGBITS %x %*x %x", &textAddr, &textSize), 2) << text;
    EXPECT_EQ(nm.textAddress, base + textAddr);
    EXPECT_EQ(module->textEnd, base + textAddr + textSize);
    EXPECT_GT(nm.textSize, 0u);
    EXPECT_EQ(module->textStart, nm.textAddress);

    // Registered with the symbol table, its own symbols and the stubs' names in it.
    EXPECT_GE(symbols_.ModuleIndexAt(base), 0);
    EXPECT_STREQ(symbols_.LabelAt(At(module, image, "module_stop")), "module_stop");
    // The label of an import stub comes from the system row's name with "zz_" in front, so it
    // stays distinct from the label of a real function of that name.
    EXPECT_STREQ(symbols_.LabelAt(At(module, image, "testAddHundred")), "zz_testAddHundred");

    // From the top of the partition when asked, at the given address when given.
    Module *high = LoadBytes(image.bytes, 0, true);
    ASSERT_NE(high, nullptr);
    EXPECT_GT(high->memoryBlockAddr, base);
    // The partition is taken as 0x1800000 bytes (24 MB) long, so a block allocated from the top
    // has to end exactly there. The first module is still loaded, which is why this copy must also
    // lie above base.
    EXPECT_EQ(high->memoryBlockAddr + high->memoryBlockSize, kUserPartitionStart + 0x1800000);
    Module *placed = LoadBytes(image.bytes, 0x09000000);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->memoryBlockAddr, 0x09000000u);
    EXPECT_EQ(placed->nm.entryAddress, 0x09000000u + image.Symbol("module_start"));
}

TEST_F(ModuleLoaderTest, ImportsBindToSystemRowsAnotherModulesExportsAndMissingStubsAndRun) {
    const GuestModuleImage peerImage = Build(PeerRecipe());
    const GuestModuleImage callerImage = Build(CallerRecipe());
    ASSERT_TRUE(peerImage.ok() && callerImage.ok());
    ReportRecorder reports;
    // The peer goes in first, so the caller's import finds its export while the caller is being
    // loaded. The opposite order is the subject of the next test.
    Module *peer = LoadBytes(peerImage.bytes);
    ASSERT_NE(peer, nullptr);
    Module *caller = LoadBytes(callerImage.bytes);
    ASSERT_NE(caller, nullptr);

    EXPECT_EQ(Words(At(caller, callerImage, "testAddHundred")), Gas(SyscallSource("TestLib", kNidAdd)));
    // A link to another module is a direct jump in place of the stub's first word, with a nop in
    // the delay slot. peerAddImpl then returns straight to the code that called the stub, because
    // $ra is not touched.
    EXPECT_EQ(Words(At(caller, callerImage, "peerAdd")),
              Gas(Format("j 0x%x\nnop\n", At(peer, peerImage, "peerAddImpl"))));
    for (const char *missing : {"ctrlMissing", "otherMissing"})
        EXPECT_EQ(Words(At(caller, callerImage, missing)), std::vector<uint32_t>(kMissingStub, kMissingStub + 2))
            << missing;
    EXPECT_TRUE(log_->Contains("Unknown syscall in known module: sceCtrl 0x0badc0de"));
    EXPECT_TRUE(log_->Contains("Function (OtherLib,12345678) unresolved, storing for later resolving"));
    // Unresolved imports are recorded too: record, done, testAddHundred, peerAdd, ctrlMissing and
    // otherMissing. Without the records, a module loaded later could not be matched to them.
    EXPECT_EQ(caller->importedFuncs.size(), 6u);
    EXPECT_EQ(peer->exportedFuncs.size(), 1u);
    EXPECT_EQ(peer->exportedVars.size(), 1u);
    // Nothing but the known module's missing NID is an anomaly worth a report.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Unknown syscall in known module: sceCtrl 0x0badc0de"});

    // In order: 1 + 0x100 from the system row, 2 + 0x55 from the peer, and twice the error code
    // that the missing stub's syscall leaves as the result instead of stopping the guest.
    EXPECT_EQ(RunEntry(caller), (std::vector<uint32_t>{0x101, 0x57, 0x8002013A, 0x8002013A}));

    // Unloading the peer turns its link back into a missing stub.
    Unload(peer);
    EXPECT_EQ(Words(At(caller, callerImage, "peerAdd")), std::vector<uint32_t>(kMissingStub, kMissingStub + 2));
}

TEST_F(ModuleLoaderTest, AModuleLoadedLaterSatisfiesWaitingFunctionAndVariableImports) {
    GuestModuleRecipe importerRecipe;
    importerRecipe.name = "LoaderVarUser";
    // Three places use the variable, each in another form: the high half in a lui, the low half in
    // an addiu, and a full data word that already holds the addend 0x10.
    importerRecipe.asmSource = R"(
.globl module_start
module_start:
    jr $ra
    nop
.globl use_hi
use_hi: lui $a0, 0
.globl use_lo
use_lo: addiu $a0, $a0, 0
.data
.globl use_word
use_word: .word 0x10
)";
    // 5, 6 and 2 are the ELF relocation types R_MIPS_HI16, R_MIPS_LO16 and R_MIPS_32. The HI16 is
    // listed before its LO16, since the high half cannot be settled until the low half is known.
    importerRecipe.imports = {{"PeerLib",
                             {{"peerAdd", kNidPeerAdd}},
                             {{kNidPeerVar, {{"use_hi", 5}, {"use_lo", 6}, {"use_word", 2}}}}}};
    const GuestModuleImage importerImage = Build(importerRecipe);
    const GuestModuleImage peerImage = Build(PeerRecipe());
    ASSERT_TRUE(importerImage.ok() && peerImage.ok());

    Module *importer = LoadBytes(importerImage.bytes);
    ASSERT_NE(importer, nullptr);
    const uint32_t hi = At(importer, importerImage, "use_hi"), lo = At(importer, importerImage, "use_lo");
    const uint32_t word = At(importer, importerImage, "use_word");
    // There is one record per place to patch, not one per variable, so a single NID with three
    // relocations counts as three.
    EXPECT_EQ(importer->importedVars.size(), 3u);
    EXPECT_EQ(importer->linkedNames, std::set<std::string>{"PeerLib"});
    EXPECT_TRUE(log_->Contains("Variable (PeerLib,50000002) unresolved, storing for later resolving"));
    EXPECT_EQ(Words(At(importer, importerImage, "peerAdd")), std::vector<uint32_t>(kMissingStub, kMissingStub + 2));
    // Until the exporter arrives, the word keeps its addend; nothing is written over it that would
    // spoil the later sum.
    EXPECT_EQ(ReadGuestU32(word), 0x10u);

    Module *peer = LoadBytes(peerImage.bytes);
    ASSERT_NE(peer, nullptr);
    const uint32_t value = At(peer, peerImage, "peer_value");
    const uint32_t impl = At(peer, peerImage, "peerAddImpl");
    EXPECT_EQ(Words(At(importer, importerImage, "peerAdd")), Gas(Format("j 0x%x\nnop\n", impl)));
    // The assembler's %hi and %lo give the expected pair, including the carry: the addiu
    // sign-extends its half, so %hi is one higher whenever bit 15 of the address is set.
    const std::vector<uint32_t> pair = Gas(Format("lui $a0, %%hi(0x%x)\naddiu $a0, $a0, %%lo(0x%x)\n", value, value));
    EXPECT_EQ(ReadGuestU32(hi), pair[0]);
    EXPECT_EQ(ReadGuestU32(lo), pair[1]);
    EXPECT_EQ(ReadGuestU32(word), value + 0x10);
}

// A variable used through three lui/lw groups, the second with a low half past 0x7FFF: every
// word is what ld makes of the same objects linked at the same base, whichever module comes
// first, and unloading the exporter gives back the words of the object.
TEST_F(ModuleLoaderTest, EachHi16OfAnImportedVariableTakesTheCarryOfItsOwnLo16AsLdGivesIt) {
    // The low half is chosen so that the offsets fall on both sides of 0x8000. shared + 0x20 is
    // 0x08A08010, whose low half counts as -0x7FF0, so its lui needs 0x08A1. shared and shared + 8
    // end in 0x7FF0 and 0x7FF8 and need 0x08A0. A carry taken from the wrong LO16 would give a
    // wrong lui in at least one group.
    constexpr uint32_t kShared = 0x08A07FF0;
    constexpr uint32_t kNidShared = 0x50000010;
    const std::string importerCode = R"(
.globl module_start, code_end, hi0, lo0, hi1, lo1, hi2, lo2
module_start:
    jr $ra
    nop
hi0: lui $a0, %hi(shared)
lo0: lw $a1, %lo(shared)($a0)
hi1: lui $a0, %hi(shared+0x20)
lo1: lw $a2, %lo(shared+0x20)($a0)
hi2: lui $a0, %hi(shared+8)
lo2: lw $a3, %lo(shared+8)($a0)
code_end:
)";
    // The 16-byte alignment agrees with 0x08A07FF0, so ld puts the variable exactly at the -Tdata
    // address without padding before it.
    const std::string exporterCode = ".data\n.balign 16\n.globl shared\nshared: .space 0x40\n";

    GuestModuleRecipe importerRecipe;
    importerRecipe.name = "CarryUser";
    // Resolved to 0 here, so that each place keeps just its addend, as in the object.
    importerRecipe.asmSource = "shared = 0\n" + importerCode;
    // The list in the order of the object's relocation table.
    const guest_test::ModuleVariableImportRecipe uses{kNidShared,
                                                      {{"hi0", 5}, {"lo0", 6}, {"hi1", 5}, {"lo1", 6}, {"hi2", 5}, {"lo2", 6}}};
    importerRecipe.imports = {{"SharedLib", {}, {uses}}};
    GuestModuleRecipe exporterRecipe;
    exporterRecipe.name = "CarryOwner";
    exporterRecipe.asmSource = exporterCode;
    exporterRecipe.startSymbol = "";
    exporterRecipe.exports = {{"SharedLib", {}, {{"shared", kNidShared}}}};
    const GuestModuleImage importerImage = Build(importerRecipe);
    const GuestModuleImage exporterImage = Build(exporterRecipe);
    ASSERT_TRUE(importerImage.ok() && exporterImage.ok());
    const uint32_t codeSize = importerImage.Symbol("code_end") - importerImage.Symbol("module_start");

    test_support::TempDir dir;
    using test_support::ShellQuote;
    // noreorder keeps the assembler from moving instructions or filling delay slots, so word i of
    // this object is the same instruction as word i of the module's code.
    const std::string importerSource = dir.Write("importer.s", ".set noreorder\n.set noat\n.text\n" + importerCode);
    const std::string exporterSource = dir.Write("exporter.s", exporterCode);
    // Runs a build command and returns the raw .text words of the file it leaves behind. Only the
    // objcopy output is redirected here, so the commands passed in carry their own 2>&1 for their
    // messages to reach the log.
    auto textWords = [&](const std::string &command, const std::string &file) {
        int status = -1;
        const std::string log = test_support::RunShell(
            command + " && mipsel-linux-gnu-objcopy -O binary -j .text " + ShellQuote(file) + " " +
                ShellQuote(dir / "text.bin") + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << log;
        const std::string bytes = test_support::ReadFile(dir / "text.bin");
        std::vector<uint32_t> words(bytes.size() / 4);
        memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    };
    const std::string assemble = "mipsel-linux-gnu-as -EL -G0 -o " + ShellQuote(dir / "importer.o") + " " +
                                 ShellQuote(importerSource) + " 2>&1 && mipsel-linux-gnu-as -EL -G0 -o " +
                                 ShellQuote(dir / "exporter.o") + " " + ShellQuote(exporterSource) + " 2>&1";
    // Besides giving the unlinked words, this call creates importer.o and exporter.o, which
    // linkedAt needs, so it has to come before any link.
    const std::vector<uint32_t> object = textWords(assemble, dir / "importer.o");
    ASSERT_EQ(object.size() * 4, codeSize);
    const size_t codeInImage = importerImage.FileOffset(importerImage.Symbol("module_start"));
    ASSERT_NE(codeInImage, SIZE_MAX);
    // The rest of the test rests on this: the loaded code must start out with bare addends, as the
    // object does. The words expected after the unload are these same ones.
    for (uint32_t i = 0; i < object.size(); i++)
        ASSERT_EQ(Word(importerImage.bytes, codeInImage + 4 * i), object[i]) << "the module holds the object's code";
    // Links the two objects with the code at base and the variable at kShared, the addresses they
    // have in guest memory, so the words can be compared one to one.
    auto linkedAt = [&](uint32_t base) {
        return textWords(Format("mipsel-linux-gnu-ld -EL -G0 -e module_start -Ttext=0x%08x -Tdata=0x%08x -o %s %s %s "
                                "2>&1",
                                base, kShared, ShellQuote(dir / "linked.elf").c_str(),
                                ShellQuote(dir / "importer.o").c_str(), ShellQuote(dir / "exporter.o").c_str()),
                         dir / "linked.elf");
    };

    for (const bool exporterFirst : {true, false}) {
        SCOPED_TRACE(exporterFirst ? "exporter first" : "importer first");
        log_->Clear();
        // The load address is worked back from the symbol: kShared less its link address puts the
        // variable itself, not the start of the block, at kShared.
        auto loadExporter = [&] { return LoadBytes(exporterImage.bytes, kShared - exporterImage.Symbol("shared")); };
        Module *exporter = exporterFirst ? loadExporter() : nullptr;
        Module *importer = LoadBytes(importerImage.bytes);
        if (!exporterFirst)
            exporter = loadExporter();
        ASSERT_NE(exporter, nullptr);
        ASSERT_NE(importer, nullptr);
        ASSERT_EQ(At(exporter, exporterImage, "shared"), kShared);
        const uint32_t code = At(importer, importerImage, "module_start");

        // The link has to wait until the importer is loaded, because the allocator picks its
        // address, and that address is ld's -Ttext.
        const std::vector<uint32_t> linked = linkedAt(code);
        ASSERT_EQ(linked.size(), object.size());
        for (uint32_t i = 0; i < linked.size(); i++)
            EXPECT_EQ(ReadGuestU32(code + 4 * i), linked[i]) << "word " << i;
        // A high half left without its low half would be mentioned in the log; the words alone
        // might still match by chance.
        EXPECT_FALSE(log_->Contains("HI16"));

        // The exporter goes first, while the importer's code is still in memory to be looked at.
        // Unloading the importer afterwards leaves the second round of the loop with kShared free
        // and no imports waiting.
        Unload(exporter);
        for (uint32_t i = 0; i < object.size(); i++)
            EXPECT_EQ(ReadGuestU32(code + 4 * i), object[i]) << "word " << i << " after the unload";
        Unload(importer);
    }
}

TEST_F(ModuleLoaderTest, HeadersAndMagicsDecideWhetherAnImageLoads) {
    const GuestModuleImage image = Build(PeerRecipe());
    ASSERT_TRUE(image.ok());
    const uint32_t freeBefore = UserPartitionAllocator.GetTotalFreeBytes();

    // "~SCE" with a 0x40-byte header: the ELF at 0x40 loads and is the magic.
    Module *wrapped = LoadBytes(guest_test::WrapInSceHeader(image.bytes, 0x40));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(magic_, 0x464C457Fu);
    EXPECT_TRUE(log_->Contains("~SCE module, skipping header"));
    EXPECT_EQ(wrapped->Name(), "LoaderPeer");
    Unload(wrapped);
    EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), freeBefore);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t magic;
    };
    // Starts with 00 'P' 'S' 'F', which reads as 0x46535000. The padding to 64 bytes makes it long
    // enough that its size is not what gets it refused.
    std::vector<uint8_t> sfo = {0x00, 'P', 'S', 'F', 0x01, 0x01, 0x00, 0x00};
    sfo.resize(64, 0);
    std::vector<uint8_t> beyond = guest_test::WrapInSceHeader(image.bytes, 0x40);
    // The word at offset 4 is the length to skip. One byte more than the image leaves nothing to
    // read behind the header; the exact case sets it equal to the image size and covers the
    // boundary itself. Both give magic 0.
    Put(beyond, 4, static_cast<uint32_t>(beyond.size() + 1));
    std::vector<uint8_t> exact = guest_test::WrapInSceHeader(image.bytes, 0x40);
    Put(exact, 4, static_cast<uint32_t>(exact.size()));
    std::vector<uint8_t> wrappedSfo = guest_test::WrapInSceHeader(sfo, 0x40);
    // The three-byte case shows how a short image is read: the missing top byte counts as 0, so 7F
    // 45 4C gives 0x004C457F and not a read past the end.
    const Case cases[] = {
        {"a PARAM.SFO", sfo, 0x46535000},
        {"a PARAM.SFO behind ~SCE", wrappedSfo, 0x46535000},
        {"three bytes", {0x7F, 'E', 'L'}, 0x004C457F},
        {"a header length beyond the image", beyond, 0},
        {"a header as long as the image", exact, 0},
    };
    for (const Case &c : cases) {
        ReportRecorder reports;
        log_->Clear();
        EXPECT_EQ(LoadBytes(c.bytes), nullptr) << c.what;
        EXPECT_EQ(error_, 0x80020148u) << c.what;
        EXPECT_EQ(magic_, c.magic) << c.what;
        EXPECT_EQ(errorText_, "File corrupt") << c.what;
        EXPECT_EQ(reports.texts().size(), 1u) << c.what;
        EXPECT_TRUE(LoadedModuleSet.empty()) << c.what;
        EXPECT_TRUE(__KernelListObjectsByType(kUidTypeModule).empty()) << c.what;
    }
    // The log is cleared at the start of each case, so this looks at the last one, the header as
    // long as the image.
    EXPECT_TRUE(log_->Contains("Wrong magic number 00000000"));

    // The ELF reader's refusal comes through with its own code; the text stays. An object straight
    // from the compiler (its module information included) has no segment to load.
    std::vector<uint8_t> bigEndian = image.bytes;
    // Byte 5 of an ELF file is its data encoding, and 2 means big-endian. The magic is still
    // right, so the refusal has to come from the ELF reader.
    bigEndian[5] = 2;
    std::string toolLog;
    const std::vector<uint8_t> object = guest_test::CompileGuestObject(
        "const struct { unsigned short attribute, version; char name[28]; unsigned words[5]; } module_info"
        "    __attribute__((section(\".rodata.sceModuleInfo\"))) = {0, 0x0101, \"object\", {0}};\n"
        "int module_start(int argc, void *argp) { (void)argp; return argc; }\n",
        &toolLog);
    ASSERT_FALSE(object.empty()) << toolLog;
    struct Refused {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t loadAddress;
        uint32_t error;
    };
    for (const Refused &c : {Refused{"big-endian", bigEndian, 0, 0x800200D9},
                             Refused{"a compiled object", object, 0x08900000, 0x80020148}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadBytes(c.bytes, c.loadAddress), nullptr);
        EXPECT_EQ(error_, c.error);
        EXPECT_EQ(errorText_, "unchanged");
        EXPECT_TRUE(log_->Contains(Format("LoadInto failed with error %08x", c.error)));
        EXPECT_TRUE(LoadedModuleSet.empty());
        EXPECT_TRUE(__KernelListObjectsByType(kUidTypeModule).empty());
        EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    }
}

TEST_F(ModuleLoaderTest, SystemLibrariesAreFakedOrVersionReportedByName) {
    GuestModuleRecipe recipe = CallerRecipe();
    // The module's SDK version, exported as a variable.
    recipe.asmSource = ".data\n.globl sdk_word\nsdk_word: .word 0x06060010\n";
    // module_stop is exported so that there is a function export to count: one for a module loaded
    // for real, none for a faked one.
    recipe.exports = {{"SdkLib", {{"module_stop", 0x60000001}}, {{"sdk_word", kNidSdkVersion}}}};
    recipe.version = 0x0105;

    struct Case {
        const char *name;
        bool faked;
        bool versioned;
    };
    // The cases separate the two properties: a name can be faked and versioned, versioned only, or
    // neither. "sceMpeg_libraryX" shows that a known name at the start is not enough.
    for (const Case c : {Case{"sceMpeg_library", true, true}, Case{"scePsmf_library", false, true},
                         Case{"sceMpeg_libraryX", false, false}, Case{"LoaderCaller", false, false}}) {
        SCOPED_TRACE(c.name);
        recipe.name = c.name;
        const GuestModuleImage image = Build(recipe);
        ASSERT_TRUE(image.ok());
        ReportRecorder reports;
        log_->Clear();
        Module *module = LoadBytes(image.bytes);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->isFake, c.faked);
        EXPECT_EQ(IsVersionedLibrary(c.name), c.versioned);
        // The version is printed as 0105 from the module's record, and the devkit number is read
        // from the exported sdk_word. The line must be in the log and be reported exactly once, or
        // be in neither place.
        const std::string version = Format("Loading module %s with version 0105, devkit 06060010", c.name);
        EXPECT_EQ(log_->Contains(version), c.versioned);
        const std::vector<std::string> texts = reports.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), version), c.versioned ? 1 : 0);
        if (c.faked) {
            // A faked module has no code to start, so its entry is set to an impossible address
            // instead of module_start.
            EXPECT_EQ(module->nm.entryAddress, 0xFFFFFFFFu);
            EXPECT_LT(symbols_.ModuleIndexAt(module->memoryBlockAddr), 0) << "no symbol module";
            EXPECT_EQ(symbols_.LabelAt(At(module, image, "module_stop")), nullptr) << "no symbols, no analysis";
            EXPECT_TRUE(module->exportedFuncs.empty());
            // Its imports are bound like anyone's.
            EXPECT_EQ(module->importedFuncs.size(), 6u);
            EXPECT_EQ(Words(At(module, image, "testAddHundred")), Gas(SyscallSource("TestLib", kNidAdd)));
        } else {
            EXPECT_EQ(module->nm.entryAddress, At(module, image, "module_start"));
            EXPECT_GE(symbols_.ModuleIndexAt(module->memoryBlockAddr), 0);
            EXPECT_EQ(module->exportedFuncs.size(), 1u);
        }
        // Each build's names go away with it, so that the next may export them again.
        Unload(module);
    }
    // The name has to match in full and in case: one letter short fails, the capital in "_Library"
    // belongs to its entry, and a lower-case "scempeg" is not found.
    EXPECT_FALSE(IsVersionedLibrary("scePsmf_librar"));
    EXPECT_TRUE(IsVersionedLibrary("sceNetAdhocMatching_Library"));
    EXPECT_FALSE(IsVersionedLibrary("scempeg_library"));
}

// Import entries written by hand after the generated ones: one of size 0 (16 bytes, the step the
// walk takes over it), one of size 7 with an extra word, then one that still binds.
TEST_F(ModuleLoaderTest, OddImportEntriesAreReportedAndTheWalkGoesOn) {
    GuestModuleRecipe recipe;
    recipe.name = "LoaderOddImports";
    // An entry is a name, version and flags, then a size byte, a variable count byte and a
    // function count, then the NID table and the first stub. The size counts words: 5 for the 20
    // bytes of the last entry, 7 for the 28 of the one before. The zero entry gives no length, so
    // it must be exactly as long as the walk's fixed step or the following entries would be read
    // out of place.
    recipe.asmSource = R"(
.globl module_start
module_start:
    jr $ra
    nop
.section .lib.stub,"a",@progbits
.align 2
.globl zero_entry
zero_entry:
    .word odd_name
    .hword 0x0011, 0x0000
    .byte 0, 0
    .hword 1
    .word odd_nids
.globl seven_entry
seven_entry:
    .word odd_name
    .hword 0x0011, 0x0000
    .byte 7, 0
    .hword 1
    .word odd_nids, odd_stub_b, 0, 0x1234
.globl after_entry
after_entry:
    .word odd_name
    .hword 0x0011, 0x0002
    .byte 5, 0
    .hword 1
    .word odd_nids, odd_stub_c
.section .rodata
odd_name: .asciz "TestLib"
.align 2
odd_nids: .word 0xA0000001
.section .sceStub.text,"ax",@progbits
.align 3
.globl odd_stub_b
odd_stub_b: jr $ra
    nop
.globl odd_stub_c
odd_stub_c: jr $ra
    nop
)";
    // A generated import comes ahead of the hand-written ones, so the walk has bound something
    // before it meets the first odd entry.
    recipe.imports = {{"KernelTest", {{"record", kernel_test::kNidRecord}}, {}}};
    const GuestModuleImage image = Build(recipe);
    ASSERT_TRUE(image.ok());
    ReportRecorder reports;
    Module *module = LoadBytes(image.bytes);
    ASSERT_NE(module, nullptr);

    const std::vector<uint32_t> syscall = Gas(SyscallSource("TestLib", kNidAdd));
    EXPECT_EQ(Words(At(module, image, "odd_stub_b")), syscall);
    EXPECT_EQ(Words(At(module, image, "odd_stub_c")), syscall);
    EXPECT_EQ(module->importedFuncs.size(), 3u) << "the size-0 entry is stepped over, not imported";

    const std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Unexpected module entry size 0");
    EXPECT_EQ(texts[1], "Unexpected module entry with non-zero 7th value 00001234");
    // The linking report: one line per entry, the generated one first.
    const uint32_t nids = At(module, image, "odd_nids");
    // The size-0 line shows nidData as 0 although the entry holds odd_nids: the report still
    // prints name, version and function count, but no table addresses. In the size-7 line, 0 is
    // the variable table and 0x1234 the seventh word.
    const std::string expected =
        Format("Module linking debug info:\n"
               "KernelTest ver=4001, flags=0000, size=5, numVars=0, numFuncs=1, nidData=%08x, firstSym=%08x, "
               "varData=00000000, extra=00000000\n"
               "TestLib ver=0011, flags=0000, size=0, numVars=0, numFuncs=1, nidData=00000000, firstSym=00000000, "
               "varData=00000000, extra=00000000\n"
               "TestLib ver=0011, flags=0000, size=7, numVars=0, numFuncs=1, nidData=%08x, firstSym=%08x, "
               "varData=00000000, extra=00001234\n"
               "TestLib ver=0011, flags=0002, size=5, numVars=0, numFuncs=1, nidData=%08x, firstSym=%08x, "
               "varData=00000000, extra=00000000\n",
               At(module, image, "__stub_nids_0"), At(module, image, "__stub_first_0"), nids,
               At(module, image, "odd_stub_b"), nids, At(module, image, "odd_stub_c"));
    EXPECT_EQ(texts[2], expected);
}

// Export entries written by hand: size 0, a null name, the two variable counts, a thread
// parameter block whose count is 0.
TEST_F(ModuleLoaderTest, OddExportEntriesFollowTheirSizeNameAndCounts) {
    GuestModuleRecipe recipe;
    recipe.name = "LoaderOddExports";
    // A resident table lists function NIDs, then variable NIDs, then the addresses in the same
    // order. In syslib_resident, f1 and v1 belong to the first two NIDs, and the two parameter
    // blocks to the last two. A block holds a count, a priority, a stack size and attributes.
    // WideLib has 1 in the count byte and 3 in the halfword behind its resident pointer.
    recipe.asmSource = R"(
.globl module_start
module_start:
    jr $ra
    nop
.globl f1
f1: jr $ra
    nop
.data
.globl v1
v1: .word 1
.globl v2
v2: .word 2
.globl v3
v3: .word 3
.globl stop_params
stop_params: .word 0, 0x20, 0x1000, 0x8000
.globl reboot_params
reboot_params: .word 2, 0x30, 0x2000, 0x10
.section .lib.ent,"a",@progbits
.align 2
    .word 0
    .hword 0, 0
    .byte 0, 0
    .hword 0
    .word 0
    .word 0
    .hword 0, 0
    .byte 4, 3
    .hword 1
    .word syslib_resident
    .word wide_name
    .hword 0, 1
    .byte 5, 1
    .hword 1
    .word wide_resident
    .hword 3
    .byte 0, 0
.section .rodata
wide_name: .asciz "WideLib"
.align 2
syslib_resident:
    .word 0x70000001, 0x70000002, 0xCF0CC697, 0xF4F4299D
    .word f1, v1, stop_params, reboot_params
wide_resident:
    .word 0x71000001, 0x71000002, 0x71000003, 0x71000004
    .word f1, v1, v2, v3
)";
    const GuestModuleImage image = Build(recipe);
    ASSERT_TRUE(image.ok());
    ReportRecorder reports;
    Module *module = LoadBytes(image.bytes);
    ASSERT_NE(module, nullptr);

    // Entry 0 is the generated system entry, 1 the size-0 one, which still counts.
    EXPECT_TRUE(log_->Contains("Exporting ent 2 named LoaderOddExports, 1 funcs, 3 vars"));
    // The log line prints the count byte, 1, although three variables are taken from the entry
    // further down.
    EXPECT_TRUE(log_->Contains("Exporting ent 3 named WideLib, 1 funcs, 1 vars"));
    const std::vector<std::string> texts = reports.texts();
    // The two thread parameter NIDs are known, so they are not reported as stray system exports;
    // the reboot block is reported just for its count of 2.
    EXPECT_EQ(texts, (std::vector<std::string>{"Invalid export entry size 0", "Exporting func from syslib export: 70000001",
                                               "Exporting var from syslib export: 70000002",
                                               "Strange value at module_reboot_before_thread_parameter export: 00000002"}));

    ASSERT_EQ(module->exportedFuncs.size(), 2u);
    EXPECT_STREQ(module->exportedFuncs[0].moduleName, "LoaderOddExports");
    EXPECT_EQ(module->exportedFuncs[0].nid, 0x70000001u);
    EXPECT_EQ(module->exportedFuncs[0].symAddress, At(module, image, "f1"));
    EXPECT_STREQ(module->exportedFuncs[1].moduleName, "WideLib");
    EXPECT_EQ(module->exportedFuncs[1].symAddress, At(module, image, "f1"));
    // Three variables although the byte count says one: their values follow the 1 + 3 NIDs.
    ASSERT_EQ(module->exportedVars.size(), 4u);
    EXPECT_STREQ(module->exportedVars[0].moduleName, "LoaderOddExports");
    EXPECT_EQ(module->exportedVars[0].symAddress, At(module, image, "v1"));
    // The first variable's address is word 5 of the table, after four NIDs and f1. Had the byte
    // count been used, there would be two NIDs, and v1 would be looked for at word 3, which is a
    // NID.
    for (int j = 0; j < 3; j++) {
        EXPECT_STREQ(module->exportedVars[1 + j].moduleName, "WideLib");
        EXPECT_EQ(module->exportedVars[1 + j].nid, 0x71000002u + j);
        EXPECT_EQ(module->exportedVars[1 + j].symAddress, At(module, image, "v" + std::to_string(j + 1)));
    }
    // A stop-thread block of count 0 sets nothing; an odd count warns and still sets the fields.
    EXPECT_EQ(module->nm.stopThreadPriority, 0u);
    EXPECT_EQ(module->nm.stopThreadStackSize, 0u);
    EXPECT_EQ(module->nm.stopThreadAttr, 0u);
    EXPECT_EQ(module->nm.rebootBeforeThreadPriority, 0x30u);
    EXPECT_EQ(module->nm.rebootBeforeThreadStackSize, 0x2000u);
    EXPECT_EQ(module->nm.rebootBeforeThreadAttr, 0x10u);
}

// Executable images (nothing relocated) whose tables are patched in the file.
class ModuleLoaderTablesTest : public ModuleLoaderTest {
protected:
    // Adds a function import and a variable import to the peer module. TestLib's table has a row
    // for the function only, so the variable NID 0x600D stays unresolved; it is there to give the
    // entry a variable table to break.
    static GuestModuleRecipe ExecutableRecipe() {
        GuestModuleRecipe recipe = PeerRecipe();
        recipe.name = "LoaderTables";
        recipe.executable = true;
        recipe.imports = {{"TestLib", {{"testAddHundred", kNidAdd}}, {{0x600D, {{"var_place", 2}}}}}};
        recipe.cSource += "extern int testAddHundred(int);\nint call(int x) { return testAddHundred(x); }\n";
        recipe.asmSource = ".data\n.globl var_place\nvar_place: .word 0\n";
        return recipe;
    }
    void SetUp() override {
        ModuleLoaderTest::SetUp();
        image_ = Build(ExecutableRecipe());
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use image_ without checking it again.
        ASSERT_TRUE(image_.ok());
    }
    // The file offset of a link address of the image.
    size_t Offset(uint32_t address) const { return image_.FileOffset(address); }
    // The offsets used by the tests are 40 for the end of the export table, and 44 and 48 for the
    // start and end of the import table.
    size_t InfoField(int offset) const { return Offset(image_.Symbol("module_info")) + offset; }
    // Link address of the first import entry. The tests patch it at +0 (name), +8 (size and
    // counts), +12 (NID table), +16 (first stub) and +20 (variable table).
    uint32_t StubEntry() const { return image_.Symbol("__stub_entry_0"); }

    GuestModuleImage image_;
};

TEST_F(ModuleLoaderTablesTest, TablesThatLieAreRefusedOrSkippedAndTheLoadGoesOn) {
    struct Case {
        const char *what;
        size_t at;  // file offset to patch
        uint32_t value;
        const char *report;  // the first report
        bool importBound;
        size_t exports;
    };
    const uint32_t stub = StubEntry();
    // One word is changed per case, and the addresses near the top assume that RAM ends at
    // 0x0A000000. 0x09FFFFFC leaves room for four of a stub's eight bytes, and 0x09FFFFF8 leaves
    // eight where two NIDs and two addresses need sixteen. In 0x00010140 the low byte is the size,
    // 0x40 words or 256 bytes, and the counts stay at one variable and one function.
    const Case cases[] = {
        {"stub table end before its start", InfoField(48), stub - 4, "Invalid import table", false, 1},
        {"stub table start in no memory", InfoField(44), 0x00000100, "Invalid import table", false, 1},
        {"stub table running out of RAM", InfoField(48), 0x0A000004, "Invalid import table", false, 1},
        {"entry longer than the table", InfoField(48), stub + 16, "Import entry at", false, 1},
        {"NID table leaving RAM", Offset(stub + 12), 0x09FFFFFE, "Crazy nidData address 09fffffe", false, 1},
        {"stubs leaving RAM", Offset(stub + 16), 0x09FFFFFC, "Invalid stub range 09fffffc", false, 1},
        {"size 0x40 entry", Offset(stub + 8), 0x00010140, "Import entry at", false, 1},
        {"no NID table for a function", Offset(stub + 12), 0, "Module entry with 1 imports but no valid address",
         false, 1},
        {"no variable table for a variable", Offset(stub + 20), 0,
         "Module entry with 1 var imports but no valid address", true, 1},
        {"export table end before its start", InfoField(40), image_.Symbol("__lib_ent_top") - 4,
         "Invalid export table", true, 0},
        {"export resident table leaving RAM", Offset(image_.Symbol("__ent_entry_1") + 12), 0x09FFFFF8,
         "Invalid export resident address 09fffff8", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that the patches do not add up.
        std::vector<uint8_t> bytes = image_.bytes;
        ASSERT_LT(c.at, bytes.size());
        Put(bytes, c.at, c.value);
        ReportRecorder reports;
        Module *module = LoadBytes(bytes);
        ASSERT_NE(module, nullptr);
        // A bad table costs the module its imports or exports but not the load, so the error has
        // to be 0 in these cases too.
        EXPECT_EQ(error_, 0u);
        ASSERT_FALSE(reports.texts().empty());
        // rfind with position 0 can match only at the start, so this tests for a prefix; the rest
        // of the text holds addresses the table of cases leaves out.
        EXPECT_EQ(reports.texts()[0].rfind(c.report, 0), 0u) << reports.texts()[0];
        const bool bound = Words(image_.Symbol("testAddHundred")) == Gas(SyscallSource("TestLib", kNidAdd));
        EXPECT_EQ(bound, c.importBound);
        EXPECT_EQ(module->exportedFuncs.size(), c.exports);
        // An executable is loaded at its own address, so the block has to be free again before the
        // next case.
        Unload(module);
    }
}

TEST_F(ModuleLoaderTablesTest, BadVariableListsAndNamesAreReadOnlyInsideGuestMemory) {
    // A variable import whose table, list and name run to the end of RAM.
    const uint32_t ramEnd = 0x08000000 + GuestRamSize;
    const uint32_t stub = StubEntry();
    struct Case {
        const char *what;
        uint32_t varTable;
        uint32_t listWord;  // written at ramEnd - 4
        const char *report;
    };
    // A variable table entry takes two words, the list address and the NID. Starting at ramEnd -
    // 4, just one of them is in RAM. Starting at ramEnd - 8, the entry fits, and it is the list
    // that has no room to end.
    const Case cases[] = {
        {"variable table leaving RAM", ramEnd - 4, 0, "Crazy varData address"},
        {"relocation list running off RAM", ramEnd - 8, 0, "Bad relocation list address for nid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image_.bytes;
        Put(bytes, Offset(stub + 20), c.varTable);
        // The list of the second case: its address is the table's last word, the NID follows.
        WriteGuestU32(ramEnd - 4, ramEnd - 8);
        // WriteGuestU32 takes the value first and the address second. This last word of RAM serves
        // twice in the second case: as the NID of the entry and as the first word of its
        // relocation list, which then runs on past the end.
        WriteGuestU32(0x04000123, ramEnd - 4);
        ReportRecorder reports;
        Module *module = LoadBytes(bytes);
        ASSERT_NE(module, nullptr);
        bool found = false;
        // The whole set of reports is searched, since these cases leave open whether another one
        // comes first.
        for (const std::string &text : reports.texts())
            found |= text.rfind(c.report, 0) == 0;
        EXPECT_TRUE(found) << c.report;
        // The variable table is bad, but the function import in the same entry still has to be
        // bound.
        EXPECT_EQ(Words(image_.Symbol("testAddHundred")), Gas(SyscallSource("TestLib", kNidAdd)));
        Unload(module);
    }

    // A library name in the last bytes of RAM without a terminator is cut at the end.
    std::vector<uint8_t> bytes = image_.bytes;
    // The name starts three bytes before the end, so of the four 'A' bytes written below it can
    // hold three, and reading a fourth would leave RAM.
    Put(bytes, Offset(stub), ramEnd - 3);
    WriteGuestU32(0x41414141, ramEnd - 4);
    Module *module = LoadBytes(bytes);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->importedFuncs.size(), 1u);
    EXPECT_STREQ(module->importedFuncs[0].moduleName, "AAA");
}

TEST_F(ModuleLoaderTablesTest, WithoutAnEntryPointTheStartFunctionIsTheEntry) {
    std::vector<uint8_t> bytes = image_.bytes;
    // Offset 24 is the entry point in the ELF header. It must be set to begin with, or clearing it
    // would change nothing and the test would prove nothing.
    ASSERT_NE(Word(bytes, 24), 0u);
    Put(bytes, 24, 0);  // e_entry
    Module *module = LoadBytes(bytes);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->memoryBlockAddr, 0x08804000u) << "an executable is placed at its own address";
    EXPECT_EQ(module->nm.moduleStartFunc, image_.Symbol("module_start"));
    EXPECT_EQ(module->nm.entryAddress, image_.Symbol("module_start"));
}

TEST_F(ModuleLoaderTablesTest, ModuleInformationOutsideGuestMemoryRefusesTheLoad) {
    // The section's address moved out of guest memory: the module goes, with its block.
    std::vector<uint8_t> bytes = image_.bytes;
    // ELF32 header fields: 32 is the offset of the section table, and the word at 48 holds the
    // section count in its low half and the index of the name table in its high half. A section
    // header is 40 bytes, with the name at 0, the address at 12 and the file offset at 16.
    const uint32_t shoff = Word(bytes, 32);
    const uint16_t shnum = static_cast<uint16_t>(Word(bytes, 48));
    const uint16_t shstrndx = static_cast<uint16_t>(Word(bytes, 48) >> 16);
    const uint32_t strings = Word(bytes, shoff + 40 * shstrndx + 16);
    int info = -1;
    for (int i = 0; i < shnum; i++) {
        const char *name = reinterpret_cast<const char *>(bytes.data() + strings + Word(bytes, shoff + 40 * i));
        if (strcmp(name, ".rodata.sceModuleInfo") == 0)
            info = i;
    }
    ASSERT_GE(info, 0);
    const uint32_t freeBefore = UserPartitionAllocator.GetTotalFreeBytes();
    // The first address is inside RAM, but with 20 bytes left, and the information reaches beyond
    // offset 48, so checking its start alone would let it through. The second lies below guest RAM
    // altogether.
    for (const uint32_t address : {0x0A000000u - 20, 0x00000040u}) {
        Put(bytes, shoff + 40 * info + 12, address);
        // A refusal this late comes after memory was taken, so the object list, the loaded set and
        // the free byte count are checked for leftovers. The second address would also suffer from
        // a block leaked by the first.
        EXPECT_EQ(LoadBytes(bytes), nullptr);
        EXPECT_EQ(error_, 0x80020148u);
        EXPECT_TRUE(__KernelListObjectsByType(kUidTypeModule).empty());
        EXPECT_TRUE(LoadedModuleSet.empty());
        EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    }
}

TEST_F(ModuleLoaderTablesTest, WithoutSectionsTheCodeRunsFromTheBlockToTheFirstStub) {
    // No section table: the module information comes from the first segment's physical address.
    const uint32_t infoLink = image_.Symbol("module_info");
    const uint32_t firstStub = image_.Symbol("__stub_first_0");
    struct Case {
        const char *what;
        bool imports;
        uint32_t textEnd;  // 0: the block start
    };
    for (const Case c : {Case{"with a function import", true, firstStub - 4}, Case{"without imports", false, 0}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image_.bytes;
        const uint32_t phoff = Word(bytes, 28);
        const uint32_t segmentVaddr = Word(bytes, phoff + 8);
        // The physical address field has to hold the information's offset in the file: segment
        // offset plus distance into the segment. With a segment at file offset 0x1000 and address
        // 0x08804000, information at 0x08804100 would give 0x1100.
        Put(bytes, phoff + 12, Word(bytes, phoff + 4) + infoLink - segmentVaddr);  // p_paddr
        // The count is the low half of this word; the mask keeps the name table index in the high
        // half as it was.
        Put(bytes, 48, Word(bytes, 48) & 0xFFFF0000);  // e_shnum 0
        if (!c.imports)
            Put(bytes, InfoField(48), Word(bytes, InfoField(44)));
        Module *module = LoadBytes(bytes);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->Name(), "LoaderTables");
        // With no .text section to name, the record's address stays 0, and the code range used by
        // the module falls back to the start of its block.
        EXPECT_EQ(module->nm.textAddress, 0u);
        EXPECT_EQ(module->textStart, module->memoryBlockAddr);
        // The range ends at the last word before the first stub, hence firstStub - 4. Without an
        // import there is no stub to stop at, so start and end are both the block address.
        EXPECT_EQ(module->textEnd, c.textEnd != 0 ? c.textEnd : module->memoryBlockAddr);
        EXPECT_EQ(module->importedFuncs.size(), c.imports ? 1u : 0u);
        Unload(module);
    }
}

}  // namespace
