// The module manager's calls reached by guest code through the syscall words of the real
// "ModuleMgrForUser", "ModuleMgrForKernel" and "LoadCoreForKernel" rows, with modules built by
// the mipsel cross tools and read from a host folder mounted as "ms0:".

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "GuestModuleBuilder.h"
#include "HLETestSupport.h"
#include "IoTestSupport.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::GuestModuleImage;
using guest_test::GuestModuleRecipe;
using kernel_test::Arg;
using kernel_test::Return;

// What a module function saw of its own thread.
struct Probe {
    uint32_t value;
    SceUID thread;
    SceUID module;
    int priority;
    uint32_t stackSize;
    uint64_t ticks;
};
std::vector<Probe> &Probes() {
    static std::vector<Probe> probes;
    return probes;
}
void WrapProbe() {
    const Thread *thread = __KernelCurrentThread();
    Probes().push_back({Arg(0), __KernelCurrentThreadId(), __KernelCurrentThreadModule(),
                        thread ? thread->nt.currentPriority : -1, thread ? thread->nt.stackSize : 0,
                        CoreTiming::CurrentTicks()});
    Return(0);
}
// (module id, edge): the first byte of the module's block (edge 0) or the first one past it.
void WrapBlockEdge() {
    uint32_t error = 0;
    const Module *module = kernelObjects.Get<Module>(static_cast<SceUID>(Arg(0)), error);
    Return(!module ? 0 : module->memoryBlockAddr + (Arg(1) != 0 ? module->memoryBlockSize : 0));
}
const HLETableEntry kProbeRows[] = {
    {0x3000, WrapProbe, "probe", 'x', "x", 0, 0},
    {0x3001, WrapBlockEdge, "blockEdge", 'x', "xx", 0, 0},
};

// Replaces every "<prefix>(name)" by the syscall of that row of the module.
std::string WithRows(std::string source, const std::string &prefix, const char *module) {
    const std::string key = prefix + "(";
    for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
        const size_t end = source.find(')', at);
        const std::string name = source.substr(at + key.size(), end - at - key.size());
        const uint32_t nid = FindNIDByName(module, name.c_str());
        EXPECT_NE(nid, 0xFFFFFFFFu) << module << " " << name;
        char op[32];
        snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
        source.replace(at, end + 1 - at, op);
    }
    return source;
}

// MM(...) user rows, MK(...) kernel rows, LC(...) the loader core's, PROBE(...) the test rows.
std::string WithModuleCalls(std::string source) {
    source = WithRows(std::move(source), "MM", "ModuleMgrForUser");
    source = WithRows(std::move(source), "MK", "ModuleMgrForKernel");
    source = WithRows(std::move(source), "LC", "LoadCoreForKernel");
    source = WithRows(std::move(source), "PROBE", "ModMgrTest");
    return io_test::WithIoSyscalls(kernel_test::WithThreadManCalls(std::move(source)));
}

// A module whose start and stop functions report their arguments and return a status made of
// the first argument byte.
GuestModuleRecipe ProbeModule(const std::string &name = "probe") {
    GuestModuleRecipe recipe;
    recipe.name = name;
    recipe.cSource = R"(
void probe(unsigned value);
int module_start(int argc, const char *argp) { probe(argc); return 0x70 + argp[0]; }
int module_stop(int argc, const char *argp) { probe(0x100 + argc); return 0x50 + argp[0]; }
)";
    recipe.stopSymbol = "module_stop";
    recipe.imports = {{"ModMgrTest", {{"probe", 0x3000}}, {}}};
    return recipe;
}

// Guest addresses the programs use; the host fills them before the run.
constexpr uint32_t kData = 0x08A00000;
constexpr uint32_t kPath = kData;          // path texts, 0x80 apart
constexpr uint32_t kArgs = kData + 0x800;  // argument bytes
constexpr uint32_t kWords = kData + 0x900; // result words
constexpr uint32_t kRecords = kData + 0xA00;
constexpr uint32_t kImage = kData + 0x1000;
constexpr uint32_t kRamEnd = 0x0A000000;
constexpr uint32_t kScratchEnd = 0x00014000;

class ModuleManagerTest : public io_test::IoTest {
protected:
    void SetUp() override {
        io_test::IoTest::SetUp();
        RegisterModuleTable("ModMgrTest", 2, kProbeRows);
        Probes().clear();
        // The test program and its data must not be taken by a module or a stack.
        ASSERT_EQ(UserPartitionAllocator.AllocAt(kUserPartitionStart, 0x10000, "test code"), kUserPartitionStart);
        ASSERT_EQ(UserPartitionAllocator.AllocAt(kData, 0x100000, "test data"), kData);
        std::filesystem::create_directories(Host(""));
        // The set outlives the kernel objects of earlier tests.
        __KernelModuleTeardown();
    }
    void TearDown() override {
        __KernelModuleTeardown();
        io_test::IoTest::TearDown();
    }

    // Builds the module into the card folder; its image, or an empty one after a failure.
    GuestModuleImage Put(const std::string &file, const GuestModuleRecipe &recipe, const std::string &prefix = "") {
        std::string log;
        GuestModuleImage image = guest_test::BuildGuestModule(recipe, &log);
        EXPECT_TRUE(image.ok()) << "building the module failed (gcc-mipsel-linux-gnu):\n" << log;
        test_support::WriteFile(Host(file), prefix + std::string(image.bytes.begin(), image.bytes.end()));
        return image;
    }
    static void Text(int slot, const std::string &text) { io_test::PutText(kPath + 0x80 * slot, text); }

    bool RunProgram(const std::string &source) {
        if (!Load(WithModuleCalls(source)))
            return false;
        StartRoot("main");
        return Run();
    }
    static Module *ModuleOf(uint32_t id) {
        uint32_t error = 0;
        return kernelObjects.Get<Module>(static_cast<SceUID>(id), error);
    }
};

// Load, start with arguments, a refused second start, stop, a refused second stop, unload: the
// module functions run on threads of the module, their exit statuses reach the caller.
TEST_F(ModuleManagerTest, StartAndStopRunTheModuleFunctionsAndHandTheirStatusToTheCaller) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    memcpy(GetPointer(kArgs), "\x05\x02\x03", 3);
    WriteGuestU32(0xAAAAAAAA, kWords);
    WriteGuestU32(0xAAAAAAAA, kWords + 4);
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 3
    li $a2, 0x08A00800
    li $a3, 0x08A00900
    li $t0, 0
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    li $s1, 0x08A00900
    lw $a0, 0($s1)
    SYS(record)
    move $a0, $s0
    li $a1, 3
    li $a2, 0x08A00800
    li $a3, 0
    li $t0, 0
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 2
    li $a2, 0x08A00801
    li $a3, 0x08A00904
    li $t0, 0
    MM(sceKernelStopModule)
    move $a0, $v0
    SYS(record)
    lw $a0, 4($s1)
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0
    MM(sceKernelStopModule)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    MM(sceKernelUnloadModule)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    MM(sceKernelUnloadModule)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 9u);
    const uint32_t id = got[0];
    EXPECT_GE(id, 0x110u);
    EXPECT_LT(id, 0x80000000u);
    EXPECT_EQ(got[1], id);                 // the start answers the id
    EXPECT_EQ(got[2], 0x75u);              // module_start's status: 0x70 + 5
    EXPECT_EQ(got[3], 0x80020001u);        // already started
    EXPECT_EQ(got[4], 0u);                 // the stop answers 0
    EXPECT_EQ(got[5], 0x52u);              // module_stop's status: 0x50 + 2
    EXPECT_EQ(got[6], 0x80020135u);        // no longer started
    EXPECT_EQ(got[7], id);                 // unloaded
    EXPECT_GE(UsBefore(7), 500);
    EXPECT_LT(UsBefore(7), 510);
    EXPECT_EQ(got[8], kErrorUnknownModule);  // gone
    EXPECT_GE(UsBefore(8), 150);
    EXPECT_LT(UsBefore(8), 160);
    EXPECT_EQ(ModuleOf(id), nullptr);
    EXPECT_TRUE(LoadedModuleSet.empty());

    // Both functions ran on their own threads, which belong to the module, with the default
    // priority and stack.
    ASSERT_EQ(Probes().size(), 2u);
    const SceUID root = kernel_test::Records()[0].thread;
    for (const Probe &probe : Probes()) {
        EXPECT_NE(probe.thread, root);
        EXPECT_EQ(probe.module, static_cast<SceUID>(id));
        EXPECT_EQ(probe.priority, 32);
        EXPECT_EQ(probe.stackSize, 0x40000u);
    }
    EXPECT_EQ(Probes()[0].value, 3u);
    EXPECT_EQ(Probes()[1].value, 0x102u);
    // The threads are gone with their functions.
    EXPECT_EQ(ThreadOf(Probes()[0].thread), nullptr);
    EXPECT_EQ(ThreadOf(Probes()[1].thread), nullptr);
}

// Start options whose priority and stack size are 0 leave the module's own start thread
// parameters; non-zero ones replace them.
TEST_F(ModuleManagerTest, StartOptionsReplaceOnlyTheThreadParametersTheyGive) {
    GuestModuleRecipe recipe = ProbeModule();
    recipe.startThreadParams = true;
    recipe.startPriority = 0x30;
    recipe.startStackSize = 0x8000;
    Put("params.prx", recipe);
    Text(0, "ms0:/params.prx");
    memset(GetPointer(kArgs), 0, 0x40);
    const uint32_t zeroOptions[5] = {20, 0, 0, 0, 0};
    const uint32_t ownOptions[5] = {20, 0, 0x10000, 0x20, 0};
    memcpy(GetPointer(kWords), zeroOptions, sizeof(zeroOptions));
    memcpy(GetPointer(kWords + 0x20), ownOptions, sizeof(ownOptions));
    ASSERT_TRUE(RunProgram(R"(
main:
    li $s1, 0x08A00900
    li $s2, 0
loop:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $a0, $v0
    li $a1, 1
    li $a2, 0x08A00800
    li $a3, 0
    addu $t0, $s1, $s2
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    li $t1, 0x20
    bne $s2, $t1, loop
    li $s2, 0x20
    SYS(done)
)"));
    ASSERT_EQ(Probes().size(), 2u);
    EXPECT_EQ(Probes()[0].priority, 0x30);
    EXPECT_EQ(Probes()[0].stackSize, 0x8000u);
    EXPECT_EQ(Probes()[1].priority, 0x20);
    EXPECT_EQ(Probes()[1].stackSize, 0x10000u);
}

// A start thread that cannot be made (its stack does not fit) never returns: the caller goes on
// at once with the id and the module stays loaded, not started.
TEST_F(ModuleManagerTest, AStartWithoutAThreadLeavesTheCallerRunning) {
    Put("nostack.prx", ProbeModule());
    Text(0, "ms0:/nostack.prx");
    const uint32_t hugeStack[5] = {20, 0, 0x7FFFFF00, 0x20, 0};
    memcpy(GetPointer(kWords), hugeStack, sizeof(hugeStack));
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0x08A00900
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    EXPECT_TRUE(Probes().empty());
    ASSERT_EQ(kernel_test::Records().size(), 1u);
    const SceUID id = static_cast<SceUID>(kernel_test::Records()[0].value);
    uint32_t error = 0;
    Module *module = kernelObjects.Get<Module>(id, error);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->nm.status, MODULE_STATUS_LOADED);
    EXPECT_TRUE(module->waitingThreads.empty());
}

// The three paths answered without loading give a faked module at once, whose start and stop
// only write 0; the kernel's patcher rows and the NpDrm row behave as the user calls.
TEST_F(ModuleManagerTest, AFakedPathLoadsAtOnceAndItsStartAndStopOnlyWriteZero) {
    Text(0, "flash0:/kd/audiocodec.prx");
    Text(1, "flash0:/kd/libatrac3plus.prx");
    Text(2, "disc0:/PSP_GAME/SYSDIR/UPDATE/EBOOT.BIN");
    WriteGuestU32(0xAAAAAAAA, kWords);
    WriteGuestU32(0xAAAAAAAA, kWords + 4);
    WriteGuestU32(0xAAAAAAAA, kWords + 8);
    ASSERT_TRUE(RunProgram(R"(
main:
    SYS(record)
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00080
    li $a1, 0
    li $a2, 0
    MK(ModuleMgrForKernel_977de386)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00100
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModuleNpDrm)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0x08A00900
    li $t0, 0
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0x08A00904
    li $t0, 0
    MK(ModuleMgrForKernel_50f0c1ec)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0x08A00908
    li $t0, 0
    MM(sceKernelStopModule)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00A00
    li $a1, 16
    li $a2, 0x08A00A40
    MM(sceKernelGetModuleIdList)
    li $t1, 0x08A00A40
    lw $a0, 0($t1)
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 8u);
    const uint32_t id = got[1];
    EXPECT_LT(UsBefore(1), 5) << "answered at once";
    EXPECT_NE(got[2], id);
    EXPECT_NE(got[3], got[2]);
    EXPECT_LT(UsBefore(2), 5);
    EXPECT_LT(UsBefore(3), 5);
    EXPECT_EQ(got[4], id);  // started (faked), twice: no "already started"
    EXPECT_EQ(got[5], id);
    EXPECT_EQ(got[6], 0u);
    EXPECT_EQ(ReadGuestU32(kWords), 0u);
    EXPECT_EQ(ReadGuestU32(kWords + 4), 0u);
    EXPECT_EQ(ReadGuestU32(kWords + 8), 0u);
    EXPECT_EQ(got[7], 0u) << "faked modules are not listed";
    for (uint32_t fake : {got[1], got[2], got[3]}) {
        const Module *module = ModuleOf(fake);
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(module->isFake);
        EXPECT_EQ(module->nm.entryAddress, 0xFFFFFFFFu);
        EXPECT_EQ(module->nm.gpValue, 0xFFFFFFFFu);
        EXPECT_EQ(module->Name(), "");
        EXPECT_EQ(LoadedModuleSet.count(static_cast<SceUID>(fake)), 1u);
    }
    EXPECT_TRUE(log_->Contains("ModuleMgrForKernel_977de386:Not support this patcher"));
    EXPECT_TRUE(log_->Contains("ModuleMgrForKernel_50f0c1ec:Not support this patcher"));
}

// Every refused load, with its code and whether it came after the 500-microsecond delay.
TEST_F(ModuleManagerTest, RefusedLoadsAnswerTheirCodesAfterTheLoadDelay) {
    test_support::WriteFile(Host("empty.prx"), "");
    test_support::WriteFile(Host("junk.prx"), std::string(256, 'j'));
    test_support::WriteFile(Host("PARAM.SFO"), std::string("\0PSF\1\1\0\0", 8) + std::string(64, '\0'));
    Text(0, "ms0:/missing.prx");
    Text(1, "ms0:/empty.prx");
    Text(2, "ms0:/PARAM.SFO");
    Text(3, "ms0:/junk.prx");
    // Load options: size 20, partitions 2, flags 0, then the position byte.
    for (int i = 0; i < 4; i++) {
        const uint32_t words[4] = {20, 2, 2, 0};
        memcpy(GetPointer(kWords + 0x20 * i), words, sizeof(words));
        WriteGuestU32(0, kWords + 0x20 * i + 16);
    }
    WriteGuestU8(2, kWords + 16);          // fixed
    WriteGuestU8(3, kWords + 0x20 + 16);   // aligned
    WriteGuestU8(4, kWords + 0x40 + 16);   // aligned
    WriteGuestU8(5, kWords + 0x60 + 16);   // beyond
    ASSERT_TRUE(RunProgram(R"(
.macro LOADMOD path, options
    li $a0, \path
    li $a1, 0
    li $a2, \options
    MM(sceKernelLoadModule)
    move $a0, $v0
    SYS(record)
.endm
main:
    SYS(record)
    LOADMOD 0x08A00000, 0
    LOADMOD 0x08A00080, 0
    LOADMOD 0x08A00100, 0
    LOADMOD 0x08A00180, 0
    LOADMOD 0x08A00180, 0x08A00900
    LOADMOD 0x08A00180, 0x08A00920
    LOADMOD 0x08A00180, 0x08A00940
    LOADMOD 0x08A00180, 0x08A00960
    LOADMOD 0, 0
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 10u);
    struct Case {
        const char *what;
        uint32_t code;
        bool delayed;
    };
    const Case cases[] = {
        {"missing file", 0x80010002, true},
        {"empty file", 0x80020130, true},
        {"PARAM.SFO", 0xFFFFFFFF, true},
        {"not an ELF image", 0x80020148, true},
        {"fixed position, the file not read", 0x800200D9, true},
        {"aligned position 3", 0x800200E4, true},
        {"aligned position 4", 0x800200E4, true},
        {"position beyond 4", 0x800200D8, true},
        {"name that does not translate", 0x800200D3, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i + 1], cases[i].code);
        if (cases[i].delayed) {
            EXPECT_GE(UsBefore(i + 1), 500);
            EXPECT_LT(UsBefore(i + 1), 510);
        } else {
            EXPECT_LT(UsBefore(i + 1), 5);
        }
    }
    EXPECT_TRUE(log_->Contains("Game tried to load an SFO as a module. Go figure? Magic = 46535000"));
    EXPECT_TRUE(log_->Contains("sceKernelLoadModule(ms0:/junk.prx): invalid position (fixed)"));
    EXPECT_TRUE(log_->Contains("sceKernelLoadModule(ms0:/junk.prx): invalid position (5)"));
    EXPECT_TRUE(__KernelListObjectsByType(Module::kUidType).empty()) << "a refused load leaves no module behind";
    EXPECT_TRUE(LoadedModuleSet.empty());
}

// Position 1 allocates the image from the top of the user partition, position 0 from the bottom.
TEST_F(ModuleManagerTest, PositionHighLoadsTheImageAtTheTopOfThePartition) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    const uint32_t options[5] = {20, 2, 2, 0, 1};
    memcpy(GetPointer(kWords), options, sizeof(options));
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0x08A00900
    MM(sceKernelLoadModule)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 2u);
    const Module *high = ModuleOf(got[0]);
    const Module *low = ModuleOf(got[1]);
    ASSERT_NE(high, nullptr);
    ASSERT_NE(low, nullptr);
    EXPECT_GE(high->memoryBlockAddr, kRamEnd - 0x100000);
    EXPECT_LE(high->memoryBlockAddr + high->memoryBlockSize, kRamEnd);
    EXPECT_GE(low->memoryBlockAddr, kUserPartitionStart + 0x10000);
    EXPECT_LT(low->memoryBlockAddr, kData);
}

// Only the ids that fit the list are written; every non-faked module is counted.
TEST_F(ModuleManagerTest, TheIdListWritesWhatFitsAndCountsEveryLoadedModule) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    Text(1, "flash0:/kd/audiocodec.prx");
    for (int i = 0; i < 4; i++)
        WriteGuestU32(0xEEEEEEEE, kRecords + 4 * i);
    ASSERT_TRUE(RunProgram(R"(
.macro LOADMOD path
    li $a0, \path
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $a0, $v0
    SYS(record)
.endm
main:
    LOADMOD 0x08A00080
    LOADMOD 0x08A00000
    LOADMOD 0x08A00000
    LOADMOD 0x08A00000
    li $a0, 0x08A00A00
    li $a1, 8
    li $a2, 0x08A00A40
    MM(sceKernelGetModuleIdList)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], 0u);
    EXPECT_EQ(ReadGuestU32(kRecords), got[1]);
    EXPECT_EQ(ReadGuestU32(kRecords + 4), got[2]);
    EXPECT_EQ(ReadGuestU32(kRecords + 8), 0xEEEEEEEEu) << "written past the list";
    EXPECT_EQ(ReadGuestU32(kRecords + 0x40), 3u);
}

// The record goes out after the caller's size word: 64 bytes leave the attributes, version and
// name alone; 96 bytes write them too; a record that would leave guest memory is refused.
TEST_F(ModuleManagerTest, QueryInfoWritesTheRecordOfTheSizeTheCallerAsksFor) {
    GuestModuleRecipe recipe = ProbeModule("queried");
    recipe.attributes = 0x0007;
    recipe.version = 0x0302;
    Put("probe.prx", recipe);
    Text(0, "ms0:/probe.prx");
    memset(GetPointer(kRecords), 0xCC, 0x100);
    WriteGuestU32(64, kRecords);
    WriteGuestU32(96, kRecords + 0x80);
    // At the end of the scratchpad: 64 bytes fit, 96 do not.
    memset(GetPointer(kScratchEnd - 64), 0xCC, 64);
    WriteGuestU32(96, kScratchEnd - 64);
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $s0
    li $a1, 0x08A00A00
    MM(sceKernelQueryModuleInfo)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0x08A00A80
    MK(sceKernelQueryModuleInfo)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0x00013FC0
    MM(sceKernelQueryModuleInfo)
    move $a0, $v0
    SYS(record)
    li $a0, 0x7777
    li $a1, 0x08A00A80
    MM(sceKernelQueryModuleInfo)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 0xFFFFFFFFu);
    EXPECT_EQ(got[3], kErrorUnknownModule);
    const Module *module = ModuleOf(got[4]);
    ASSERT_NE(module, nullptr);
    const GuestModuleRecord &nm = module->nm;

    for (uint32_t base : {kRecords, kRecords + 0x80}) {
        SCOPED_TRACE(base == kRecords ? "64 bytes" : "96 bytes");
        EXPECT_EQ(ReadGuestU32(base + 4), nm.segmentCount);
        EXPECT_EQ(ReadGuestU32(base + 4), 2u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(ReadGuestU32(base + 8 + 4 * i), nm.segmentAddr[i]);
            EXPECT_EQ(ReadGuestU32(base + 24 + 4 * i), nm.segmentSize[i]);
        }
        EXPECT_EQ(ReadGuestU32(base + 40), nm.entryAddress);
        EXPECT_EQ(ReadGuestU32(base + 44), nm.gpValue);
        EXPECT_EQ(ReadGuestU32(base + 48), nm.textAddress);
        EXPECT_EQ(ReadGuestU32(base + 52), nm.textSize);
        EXPECT_EQ(ReadGuestU32(base + 56), nm.dataSize);
        EXPECT_EQ(ReadGuestU32(base + 60), nm.bssSize);
    }
    EXPECT_NE(nm.textSize, 0u);
    EXPECT_EQ(ReadGuestU32(kRecords), 64u) << "the size word is the caller's";
    for (uint32_t at = kRecords + 64; at < kRecords + 96; at += 4)
        EXPECT_EQ(ReadGuestU32(at), 0xCCCCCCCCu) << "written past 64 bytes at +" << at - kRecords;
    EXPECT_EQ(ReadGuestU32(kRecords + 0x80), 96u);
    EXPECT_EQ(ReadGuestU16(kRecords + 0x80 + 64), 0x0007u);
    EXPECT_EQ(ReadGuestU16(kRecords + 0x80 + 66), 0x0302u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(kRecords + 0x80 + 68)), "queried");
    for (uint32_t at = kScratchEnd - 60; at < kScratchEnd; at += 4)
        EXPECT_EQ(ReadGuestU32(at), 0xCCCCCCCCu) << "a refused record was written";
}

// The module's block from its first byte up to, not including, its end.
TEST_F(ModuleManagerTest, IdByAddressFindsTheModuleInsideItsBlockOnly) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $s0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    PROBE(blockEdge)
    move $a0, $v0
    MM(sceKernelGetModuleIdByAddress)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    PROBE(blockEdge)
    addiu $a0, $v0, -1
    MM(sceKernelGetModuleIdByAddress)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    PROBE(blockEdge)
    move $a0, $v0
    MM(sceKernelGetModuleIdByAddress)
    move $a0, $v0
    SYS(record)
    MM(sceKernelGetModuleId)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(got[3], kErrorUnknownModule);
    EXPECT_EQ(got[4], 0u) << "the root thread belongs to no module";
}

// A module function that unloads its own module while it starts is refused after the short
// delay, and the module stays; its own module id is the one sceKernelGetModuleId gives it.
TEST_F(ModuleManagerTest, AModuleIsNotUnloadedWhileItsStartFunctionRuns) {
    GuestModuleRecipe recipe;
    recipe.name = "selfish";
    recipe.cSource = R"(
void probe(unsigned value);
unsigned sceKernelGetModuleId(void);
unsigned sceKernelUnloadModule(unsigned id);
int module_start(int argc, const char *argp) {
    unsigned id = sceKernelGetModuleId();
    probe(id);
    probe(0);
    probe(sceKernelUnloadModule(id));
    return 9;
}
)";
    recipe.imports = {{"ModMgrTest", {{"probe", 0x3000}}, {}},
                    {"ModuleMgrForUser", {{"sceKernelGetModuleId", 0xF0A26395}, {"sceKernelUnloadModule", 0x2E0911AA}}, {}}};
    Put("selfish.prx", recipe);
    Text(0, "ms0:/selfish.prx");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0x08A00900
    li $t0, 0
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    li $t1, 0x08A00900
    lw $a0, 0($t1)
    SYS(record)
    move $a0, $s0
    MM(sceKernelUnloadModule)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 3u);
    const uint32_t id = got[0];
    ASSERT_EQ(Probes().size(), 3u);
    EXPECT_EQ(Probes()[0].value, id);
    EXPECT_EQ(Probes()[2].value, 0x80020135u);
    const int64_t us = static_cast<int64_t>(Probes()[2].ticks - Probes()[1].ticks) / kCyclesPerUs;
    EXPECT_GE(us, 150);
    EXPECT_LT(us, 160);
    EXPECT_EQ(got[1], 9u);
    EXPECT_EQ(got[2], id) << "unloaded once started";
}

// The self stop-and-unload calls with only the main module loaded stop nothing.
TEST_F(ModuleManagerTest, SelfStopUnloadWithOnlyTheMainModuleChangesNothing) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $s0
    SYS(record)
    li $a0, 1
    li $a1, 0
    li $a2, 0
    MM(sceKernelSelfStopUnloadModule)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    li $a1, 0
    li $a2, 0
    li $a3, 0x08A00900
    li $t0, 0
    MM(sceKernelStopUnloadSelfModuleWithStatus)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 0u);
    EXPECT_TRUE(log_->Contains("UNIMPL sceKernelSelfStopUnloadModule(00000001, 00000000, 00000000): game has likely crashed"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceKernelStopUnloadSelfModuleWithStatus(00000001, 00000000, 00000000, "
                               "08a00900, 00000000): game has likely crashed"));
    EXPECT_NE(ModuleOf(got[0]), nullptr);
    EXPECT_TRUE(Probes().empty()) << "no stop function ran";
}

// A module whose start function leaves a worker thread of its own behind; the worker stops and
// unloads the module it belongs to, with status, arguments and options.
GuestModuleRecipe SelfUnloadingModule(bool withStop) {
    GuestModuleRecipe recipe;
    recipe.name = "quitter";
    // Two shims fill the fifth and sixth arguments (t0, t1) that the C code leaves out.
    recipe.cSource = R"(
void probe(unsigned value);
int create_thread(const char *name, void (*entry)(int, void *), int priority, int stack);
int sceKernelStartThread(int thread, int argSize, void *argp);
unsigned stop_unload_self(unsigned code, unsigned argSize, const void *argp, unsigned *status);
unsigned stop_status = 0xABCD;
const unsigned stop_options[5] = {20, 0, 0x9000, 0x28, 0};
static void worker(int argc, void *argp) {
    probe(0x200);
    probe(0x300 + stop_unload_self(3, 1, "\x07", &stop_status));
}
int module_start(int argc, const char *argp) {
    int thread = create_thread("worker", worker, 0x30, 0x1000);
    probe(thread);
    sceKernelStartThread(thread, 0, 0);
    return 0;
}
int module_stop(int argc, const char *argp) { probe(0x100 + argc + argp[0]); return 0x50; }
)";
    recipe.asmSource = R"(
.globl create_thread
create_thread:
    li $t0, 0
    j sceKernelCreateThread
    li $t1, 0
.globl stop_unload_self
stop_unload_self:
    lui $t0, %hi(stop_options)
    j sceKernelStopUnloadSelfModuleWithStatus
    addiu $t0, $t0, %lo(stop_options)
)";
    if (withStop)
        recipe.stopSymbol = "module_stop";
    recipe.imports = {
        {"ModMgrTest", {{"probe", 0x3000}}, {}},
        {"ThreadManForUser",
         {{"sceKernelCreateThread", FindNIDByName("ThreadManForUser", "sceKernelCreateThread")},
          {"sceKernelStartThread", FindNIDByName("ThreadManForUser", "sceKernelStartThread")}},
         {}},
        {"ModuleMgrForUser", {{"sceKernelStopUnloadSelfModuleWithStatus", 0x8F2DF740}}, {}},
    };
    return recipe;
}

// Loads a bystander (so that the main module is not alone) and the quitter, starts the quitter
// and waits long enough for its worker.
const char *kSelfUnloadProgram = R"(
main:
    li $a0, 0x08A00080
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $s0, $v0
    move $a0, $s0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0
    MM(sceKernelStartModule)
    li $a0, 5000
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 0x08A00A00
    MM(sceKernelQueryModuleInfo)
    move $a0, $v0
    SYS(record)
    SYS(done)
)";

// With a stop function: it runs on a thread with the options' parameters; when it returns the
// module is removed and the worker that waited for it is ended, not left waiting.
TEST_F(ModuleManagerTest, SelfStopUnloadRunsTheStopFunctionThenRemovesTheModuleAndItsWaiter) {
    Put("quitter.prx", SelfUnloadingModule(true));
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/quitter.prx");
    Text(1, "ms0:/probe.prx");
    WriteGuestU32(64, kRecords);
    ASSERT_TRUE(RunProgram(kSelfUnloadProgram));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 2u);
    const uint32_t id = got[0];
    EXPECT_EQ(got[1], kErrorUnknownModule) << "the module is gone";
    EXPECT_EQ(ModuleOf(id), nullptr);
    EXPECT_EQ(LoadedModuleSet.count(static_cast<SceUID>(id)), 0u);
    EXPECT_EQ(LoadedModuleSet.size(), 1u);

    ASSERT_EQ(Probes().size(), 3u) << "the worker never resumed after its call";
    const SceUID worker = static_cast<SceUID>(Probes()[0].value);
    EXPECT_EQ(Probes()[1].value, 0x200u);
    EXPECT_EQ(Probes()[1].thread, worker);
    EXPECT_EQ(Probes()[2].value, 0x108u);  // 0x100 + argument size 1 + first argument byte 7
    EXPECT_NE(Probes()[2].thread, worker);
    EXPECT_EQ(Probes()[2].module, static_cast<SceUID>(id));
    EXPECT_EQ(Probes()[2].priority, 0x28);
    EXPECT_EQ(Probes()[2].stackSize, 0x9000u);
    EXPECT_EQ(ThreadOf(worker), nullptr);
    EXPECT_EQ(ThreadOf(Probes()[2].thread), nullptr);
    EXPECT_TRUE(log_->Contains("game may have crashed"));
}

// Without a stop function the calling thread is ended and the module removed at once.
TEST_F(ModuleManagerTest, SelfStopUnloadWithoutAStopFunctionEndsTheCallerAndRemovesTheModule) {
    Put("quitter.prx", SelfUnloadingModule(false));
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/quitter.prx");
    Text(1, "ms0:/probe.prx");
    WriteGuestU32(64, kRecords);
    ASSERT_TRUE(RunProgram(kSelfUnloadProgram));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], kErrorUnknownModule);
    EXPECT_EQ(ModuleOf(got[0]), nullptr);
    ASSERT_EQ(Probes().size(), 2u) << "the worker ran on after its call";
    EXPECT_EQ(Probes()[1].value, 0x200u);
    EXPECT_EQ(ThreadOf(static_cast<SceUID>(Probes()[0].value)), nullptr);
    EXPECT_TRUE(log_->Contains(
        "sceKernelStopUnloadSelfModuleWithStatus(00000003, 00000001, "));
    EXPECT_TRUE(log_->Contains("no stop func"));
}

// A stop of a module that was never started is refused; so are the calls on an id that is no
// module.
TEST_F(ModuleManagerTest, StopOfANeverStartedModuleAndCallsOnAnUnknownIdAreRefused) {
    Put("probe.prx", ProbeModule());
    Text(0, "ms0:/probe.prx");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0
    MM(sceKernelStopModule)
    move $a0, $v0
    SYS(record)
    li $a0, 0x7777
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0
    MM(sceKernelStartModule)
    move $a0, $v0
    SYS(record)
    li $a0, 0x7777
    li $a1, 0
    li $a2, 0
    li $a3, 0
    li $t0, 0
    MM(sceKernelStopModule)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x80020135, kErrorUnknownModule, kErrorUnknownModule}));
    EXPECT_TRUE(Probes().empty());
}

// Loading from a descriptor reads from its current position to the end and leaves it open; from
// a buffer, the size bounds the image.
TEST_F(ModuleManagerTest, LoadsFromADescriptorAndFromABuffer) {
    const GuestModuleImage image = Put("padded.prx", ProbeModule(), std::string(16, 'p'));
    ASSERT_TRUE(image.ok());
    ASSERT_LT(image.bytes.size(), 0x80000u);
    memcpy(GetPointer(kImage), image.bytes.data(), image.bytes.size());
    WriteGuestU32(static_cast<uint32_t>(image.bytes.size()), kWords);
    Text(0, "ms0:/padded.prx");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    move $s0, $v0
    move $a0, $s0
    li $a1, 16
    li $a2, 0
    IO(sceIoLseek32)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModuleByID)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    IO(sceIoClose)
    move $a0, $v0
    SYS(record)
    li $a0, 63
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModuleByID)
    move $a0, $v0
    SYS(record)
    li $t1, 0x08A00900
    lw $a0, 0($t1)
    li $a1, 0x08A01000
    li $a2, 0
    li $a3, 0
    MM(sceKernelLoadModuleBufferUsbWlan)
    move $a0, $v0
    SYS(record)
    li $a0, 0x40
    li $a1, 0x08A01000
    li $a2, 0
    li $a3, 0
    MM(sceKernelLoadModuleBufferUsbWlan)
    move $a0, $v0
    SYS(record)
    li $a0, 0x200
    li $a1, 0x09FFFF00
    li $a2, 0
    li $a3, 0
    MM(sceKernelLoadModuleBufferUsbWlan)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const std::vector<uint32_t> got = Results();
    ASSERT_EQ(got.size(), 6u);
    const Module *fromFd = ModuleOf(got[0]);
    ASSERT_NE(fromFd, nullptr);
    EXPECT_EQ(fromFd->Name(), "probe");
    EXPECT_EQ(got[1], 0u) << "the descriptor stayed open";
    EXPECT_EQ(got[2], 0x80020323u);
    const Module *fromBuffer = ModuleOf(got[3]);
    ASSERT_NE(fromBuffer, nullptr);
    EXPECT_EQ(fromBuffer->Name(), "probe");
    EXPECT_NE(got[4] & 0x80000000u, 0u) << "a cut image is refused: " << std::hex << got[4];
    EXPECT_EQ(got[5], 0x800200D3u);
    EXPECT_EQ(LoadedModuleSet.size(), 2u);
}

// Only the system's own module tables are found by name, not loaded guest modules.
TEST_F(ModuleManagerTest, FindModuleByNameLooksAtTheSystemTablesOnly) {
    Put("probe.prx", ProbeModule("guestlib"));
    Text(0, "ms0:/probe.prx");
    Text(1, "sceCtrl");
    Text(2, "guestlib");
    ASSERT_TRUE(RunProgram(R"(
main:
    li $a0, 0x08A00000
    li $a1, 0
    li $a2, 0
    MM(sceKernelLoadModule)
    li $a0, 0x08A00080
    LC(sceKernelFindModuleByName)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08A00100
    LC(sceKernelFindModuleByName)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    LC(sceKernelFindModuleByName)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{1, 0, 0}));
    EXPECT_TRUE(log_->Contains("UNIMPL sceKernelFindModuleByName(sceCtrl)"));
}

// The two tables against their row listing.
class ModuleManagerTablesTest : public hle_test::HLETest {};

TEST_F(ModuleManagerTablesTest, EveryRowHasTheNidNameMasksFlagsAndWrapperOfTheListing) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("kernel/module_manager_tables.txt");
    EXPECT_EQ(rowsSeen["ModuleMgrForUser"], 18);
    EXPECT_EQ(rowsSeen["ModuleMgrForKernel"], 5);
    for (const auto &[table, rows] : rowsSeen) {
        const HLETableEntry *row = GetModuleRecord(FindModuleIndex(table.c_str()))->funcTable;
        for (int i = 0; i < rows; i++)
            EXPECT_EQ(row[i].stackBytesToClear, 0u) << table << " " << i;
    }

    // The kernel's query and list rows are the user calls themselves.
    const HLETableEntry *user = GetModuleRecord(FindModuleIndex("ModuleMgrForUser"))->funcTable;
    const HLETableEntry *kernel = GetModuleRecord(FindModuleIndex("ModuleMgrForKernel"))->funcTable;
    EXPECT_EQ(kernel[3].func, user[9].func);
    EXPECT_EQ(kernel[4].func, user[14].func);
}

}  // namespace
